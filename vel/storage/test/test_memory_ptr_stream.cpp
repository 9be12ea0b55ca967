/*
 * Checks a stream laid over a buffer that the caller provides, once set up for reading and once
 * for writing. The read setup has a length but no capacity, so writes and length changes are
 * refused; the write setup starts at length 0 and can grow to its capacity but not beyond. In
 * both, seeking past the current length throws, and the refused calls checked for it leave
 * position, length or bytes as they were.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/test/stream_test.h"

using NVel::mint;
using NVel::NStream::CBinaryStreamMemoryPtr;
using NVelStreamTest::fg_Thrown;

TEST(MemoryPtrStream, ReadSetupRefusesWritesAndSeeksPastTheEnd)
{
	char const Data[] = "abcdef";
	// The array holds seven bytes; passing 6 keeps the terminator out of the stream.
	CBinaryStreamMemoryPtr Stream(Data, 6);
	EXPECT_EQ(Stream.f_GetCapacity(), 0);
	EXPECT_EQ(Stream.f_GetLength(), 6);

	struct CCase
	{
		char const *m_pWhat;
		void (*m_fDo)(CBinaryStreamMemoryPtr &);
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{"write", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_FeedBytes("x", 1); }, "End of stream Overrun"},
		{"read past the end", [](CBinaryStreamMemoryPtr &_Stream) {
			 char Bytes[4];
			 _Stream.f_ConsumeBytes(Bytes, 4);
		 },
			"End of stream Overrun"},
		{"seek before the start", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_SetPosition(-1); },
			"Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max"},
		{"seek past the end", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_SetPosition(6 + 5); }, "Position is past end of stream"},
		{"seek one past the end from the end", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_SetPositionFromEnd(1); }, "Position is past end of stream"},
		{"add before the start", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_AddPosition(-4); },
			"Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max"},
		{"set length on a read setup", [](CBinaryStreamMemoryPtr &_Stream) { _Stream.f_SetLength(2); }, "End of stream Overrun"},
	};
	for (auto const &Case : Cases)
	{
		// Position 3 makes the cases bite: reading 4 would end at 7, one past the length, and
		// adding -4 would give -1. The one-byte write would fit inside the data, so it is the
		// setup that refuses it.
		Stream.f_SetPosition(3);
		EXPECT_EQ(fg_Thrown([&] { Case.m_fDo(Stream); }), Case.m_pMessage) << Case.m_pWhat;
		EXPECT_EQ(Stream.f_GetPosition(), 3) << Case.m_pWhat;
		EXPECT_EQ(Stream.f_GetLength(), 6) << Case.m_pWhat;
	}
	EXPECT_STREQ(Data, "abcdef");

	Stream.f_SetPositionFromEnd(0);
	EXPECT_EQ(Stream.f_GetPosition(), 6);
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());
	Stream.f_SetPositionFromEnd(-2);
	char Bytes[3] = {};
	Stream.f_ConsumeBytes(Bytes, 2);
	EXPECT_STREQ(Bytes, "ef");
	// A valid read position needs a byte at it, so 6 fails here although seeking to 6 is allowed.
	EXPECT_TRUE(Stream.f_IsValidReadPosition(5));
	EXPECT_FALSE(Stream.f_IsValidReadPosition(6));
	EXPECT_FALSE(Stream.f_IsValidReadPosition(-1));
}

TEST(MemoryPtrStream, WriteSetupFillsThePreparedBufferOnly)
{
	char Buffer[8];
	// The stream gets only 6 of the 8 bytes; the last two dots would show a write past the
	// capacity.
	memset(Buffer, '.', sizeof(Buffer));
	CBinaryStreamMemoryPtr Stream;
	Stream.f_OpenWrite(Buffer, 6);
	EXPECT_EQ(Stream.f_GetLength(), 0);
	Stream.f_FeedBytes("abcd", 4);
	EXPECT_EQ(Stream.f_GetLength(), 4);

	// A write that does not fit copies nothing.
	EXPECT_EQ(fg_Thrown([&] { Stream.f_FeedBytes("xyz", 3); }), "End of stream Overrun");
	// Three more bytes would reach 7 of 6. A partial copy would have left "xy" after "abcd".
	EXPECT_EQ(std::string(Buffer, 8), "abcd....");
	EXPECT_EQ(Stream.f_GetPosition(), 4);

	// Overwriting inside keeps the length; growing zero-fills up to the capacity and no further.
	Stream.f_SetPosition(1);
	Stream.f_FeedBytes("B", 1);
	EXPECT_EQ(Stream.f_GetLength(), 4);
	Stream.f_SetLength(6);
	// The explicit size of 8 keeps the zeros in the expected string, which would otherwise end at
	// the first one.
	EXPECT_EQ(std::string(Buffer, 8), std::string("aBcd\0\0..", 8));
	EXPECT_EQ(fg_Thrown([&] { Stream.f_SetLength(7); }), "End of stream Overrun");
	Stream.f_SetLength(2);
	EXPECT_EQ(Stream.f_GetLength(), 2);
	// Position 3 is within the capacity of 6, so the limit for seeking is the length, now 2.
	EXPECT_EQ(fg_Thrown([&] { Stream.f_SetPosition(3); }), "Position is past end of stream");

	Stream.f_Close();
	EXPECT_EQ(Stream.f_GetLength(), 0);
	EXPECT_EQ(Stream.f_GetCapacity(), 0);
	EXPECT_EQ(fg_Thrown([&] { Stream.f_FeedBytes("x", 1); }), "End of stream Overrun");
}
