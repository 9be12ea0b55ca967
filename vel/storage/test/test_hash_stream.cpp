/*
 * Checks a stream adapter that passes the bytes written to it into an MD5 hash. The first test
 * sends one record through the common stream interface twice, into memory and into a hash, and
 * requires the digest of the stored bytes. The second requires that reading, positioning and
 * length calls throw and leave the hash unfed, and that writing throws while no hash is attached.
 */
#include <gtest/gtest.h>

#include <string>

#include "vel/storage/hash_stream.h"
#include "vel/storage/memory_stream.h"
#include "vel/storage/stream_serialise.h"
#include "vel/storage/test/stream_test.h"

using NVel::mint;
using namespace NVel::NDataProcessing;
using NVel::NStream::CBinaryStreamMemory;
using NVelStreamTest::fg_Thrown;

TEST(HashStream, HashesExactlyTheBytesARecordWouldBeWrittenAs)
{
	// The same record into a memory stream and into the hash: the hash is the digest of those bytes.
	auto fWrite = [](NVel::NStream::CBinaryStream &_Stream) {
		NVel::NStream::fg_FeedInt(_Stream, uint32_t(0xABCD0102));
		NVel::NStream::fg_FeedInt(_Stream, int64_t(-5));
		NVel::NStream::fg_FeedCount(_Stream, 3);
		_Stream.f_FeedBytes("xyz", 3);
	};
	CBinaryStreamMemory Memory;
	fWrite(Memory);

	CHash_MD5 Hash;
	CBinaryStreamHash_MD5 Stream(&Hash);
	EXPECT_TRUE(Stream.f_IsOpen());
	fWrite(Stream);
	EXPECT_TRUE(Hash.f_Final() == fg_DigestMD5(Memory.f_GetData(), Memory.f_GetLength()));

	// A copy from another stream lands in the hash too.
	Memory.f_SetPosition(0);
	CHash_MD5 Copied;
	// Reopening points the same stream at a second hash. The first one keeps its state, so its
	// digest can be taken again below as the expected value.
	Stream.f_Open(&Copied);
	Stream.f_FeedFromStream(Memory, Memory.f_GetLength());
	EXPECT_TRUE(Copied.f_Final() == Hash.f_Final());
	EXPECT_EQ(Stream.f_GetCountWidth(), 4);
	EXPECT_EQ(Stream.f_GetByteOrder(), 1);
	// Nothing is compared for these two calls; an exception from either would fail the test.
	Stream.f_Flush(false);
	Stream.f_SetBlockSize(4096);
}

TEST(HashStream, EverythingButWritingIsRefused)
{
	CHash_MD5 Hash;
	CBinaryStreamHash_MD5 Stream(&Hash);
	char Byte = 0;
	struct CCase
	{
		char const *m_pWhat;
		// A plain function pointer is enough because the lambdas capture nothing; the stream and
		// the read target come in as arguments.
		void (*m_fDo)(CBinaryStreamHash_MD5 &, char &);
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{"read", [](CBinaryStreamHash_MD5 &_Stream, char &_Byte) { _Stream.f_ConsumeBytes(&_Byte, 1); }, "Stream does not support reading"},
		{"at end", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_IsAtEndOfStream(); }, "Stream does not support positioning"},
		{"position", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_GetPosition(); }, "Stream does not support positioning"},
		{"seek", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_SetPosition(0); }, "Stream does not support positioning"},
		{"seek from end", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_SetPositionFromEnd(0); }, "Stream does not support positioning"},
		{"add", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_AddPosition(1); }, "Stream does not support positioning"},
		{"valid read position", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_IsValidReadPosition(0); }, "Stream does not support positioning"},
		{"length", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_GetLength(); }, "Stream does not have a length"},
		{"set length", [](CBinaryStreamHash_MD5 &_Stream, char &) { _Stream.f_SetLength(0); }, "Not supported"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Thrown([&] { Case.m_fDo(Stream, Byte); }), Case.m_pMessage) << Case.m_pWhat;
	// A refused call that still hashed a byte would raise this total.
	EXPECT_EQ(Hash.f_GetTotal(), 0u);

	// Without a hash attached, writing has nowhere to go.
	CBinaryStreamHash_MD5 Detached;
	EXPECT_FALSE(Detached.f_IsOpen());
	EXPECT_EQ(fg_Thrown([&] { Detached.f_FeedBytes("a", 1); }), "Stream not open");
	Stream.f_Close();
	EXPECT_EQ(fg_Thrown([&] { Stream.f_FeedBytes("a", 1); }), "Stream not open");

	// The checks above compare the message only, so the exception is caught directly here to check
	// its class name.
	try
	{
		Detached.f_FeedBytes("a", 1);
		FAIL() << "no exception";
	}
	catch (NVel::NException::CException const &_Exception)
	{
		EXPECT_STREQ(_Exception.f_GetClassName(), "CException");
	}
}
