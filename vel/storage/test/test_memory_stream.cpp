#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/storage/memory_stream.h"

using NVel::mint;
using NVel::NStream::CBinaryStreamMemory;

namespace
{
	std::string fg_Message(NVel::NException::CException const &_Exception)
	{
		return _Exception.f_GetMessage();
	}

	// Records the size of every write, to see how a copy between streams is cut.
	struct CRecordingStream : CBinaryStreamMemory
	{
		std::vector<mint> m_Writes;

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			m_Writes.push_back(_Count);
			CBinaryStreamMemory::f_FeedBytes(_pData, _Count);
		}
	};
}

TEST(MemoryStream, FirstGrowthTakesTwoKilobytes)
{
	CBinaryStreamMemory Stream;
	EXPECT_EQ(Stream.f_GetCapacity(), 0);
	Stream.f_FeedBytes("0123456789", 10);
	EXPECT_EQ(Stream.f_GetCapacity(), 2048);
	EXPECT_EQ(Stream.f_GetLength(), 10);
	EXPECT_EQ(Stream.f_GetPosition(), 10);
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());
}

TEST(MemoryStream, ReadsAndSeeks)
{
	CBinaryStreamMemory Stream;
	Stream.f_FeedBytes("abcdef", 6);
	Stream.f_SetPositionFromEnd(-2);
	char Bytes[3] = {};
	Stream.f_ConsumeBytes(Bytes, 2);
	EXPECT_STREQ(Bytes, "ef");
	EXPECT_TRUE(Stream.f_IsAtEndOfStream());

	// Reading past the end throws and moves nothing.
	try
	{
		Stream.f_ConsumeBytes(Bytes, 1);
		FAIL() << "no exception";
	}
	catch (NVel::NException::CException const &_Exception)
	{
		EXPECT_EQ(fg_Message(_Exception), "End of stream Overrun");
	}
	EXPECT_EQ(Stream.f_GetPosition(), 6);

	try
	{
		Stream.f_SetPosition(-1);
		FAIL() << "no exception";
	}
	catch (NVel::NException::CException const &_Exception)
	{
		EXPECT_EQ(fg_Message(_Exception), "Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max");
		// The throw site by its path from the project root, the same on every machine.
		EXPECT_STREQ(_Exception.f_GetFile(), "vel/storage/memory_stream_base.h");
	}
	EXPECT_EQ(Stream.f_GetPosition(), 6);

	// Past the end is accepted; a write there extends the stream.
	Stream.f_SetPosition(11);
	Stream.f_FeedBytes("z", 1);
	EXPECT_EQ(Stream.f_GetLength(), 12);
	Stream.f_AddPosition(-12);
	EXPECT_EQ(Stream.f_GetPosition(), 0);
	EXPECT_TRUE(Stream.f_IsValidReadPosition(11));
	EXPECT_FALSE(Stream.f_IsValidReadPosition(12));
}

TEST(MemoryStream, EmptyWritePastTheEndExtendsTheLength)
{
	// A write of no bytes still ends at the position: the length becomes the larger of the two.
	CBinaryStreamMemory Stream;
	Stream.f_FeedBytes("ab", 2);
	Stream.f_SetPosition(3000);
	Stream.f_FeedBytes("", 0);
	EXPECT_EQ(Stream.f_GetLength(), 3000);
	EXPECT_EQ(Stream.f_GetPosition(), 3000);
	EXPECT_GE(Stream.f_GetCapacity(), 3000);
	Stream.f_SetPosition(0);
	std::vector<char> Bytes(3000);
	Stream.f_ConsumeBytes(Bytes.data(), 3000);
	EXPECT_EQ(std::string(Bytes.data(), 2), "ab");

	// Before the end nothing changes.
	Stream.f_SetPosition(1);
	Stream.f_FeedBytes(nullptr, 0);
	EXPECT_EQ(Stream.f_GetLength(), 3000);
	EXPECT_EQ(Stream.f_GetPosition(), 1);
}

TEST(MemoryStream, SetLengthZeroFillsGrowth)
{
	CBinaryStreamMemory Stream;
	Stream.f_FeedBytes("ab", 2);
	Stream.f_SetLength(1);
	EXPECT_EQ(Stream.f_GetLength(), 1);
	EXPECT_EQ(Stream.f_GetPosition(), 2);
	Stream.f_SetLength(3000);
	EXPECT_EQ(Stream.f_GetLength(), 3000);
	EXPECT_EQ(Stream.f_GetData()[0], 'a');
	EXPECT_EQ(Stream.f_GetData()[1], 0);
	EXPECT_EQ(Stream.f_GetData()[2999], 0);
}

TEST(MemoryStream, FeedFromStreamCopiesInKilobytePieces)
{
	CBinaryStreamMemory Source;
	std::vector<unsigned char> Bytes(2500);
	for (size_t i = 0; i < Bytes.size(); ++i)
		Bytes[i] = (unsigned char)(i * 7);
	Source.f_FeedBytes(Bytes.data(), mint(Bytes.size()));
	Source.f_SetPosition(0);

	CRecordingStream Target;
	Target.f_FeedFromStream(Source, 2500);
	EXPECT_EQ(Target.m_Writes, (std::vector<mint>{1024, 1024, 452}));
	ASSERT_EQ(Target.f_GetLength(), 2500);
	EXPECT_EQ(memcmp(Target.f_GetData(), Bytes.data(), Bytes.size()), 0);
	EXPECT_EQ(Target.f_GetCountWidth(), 4);
	EXPECT_EQ(Target.f_GetByteOrder(), 1);
}
