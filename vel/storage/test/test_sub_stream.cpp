#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/storage/memory_stream.h"
#include "vel/storage/sub_stream.h"
#include "vel/storage/test/stream_test.h"

using NVel::mint;
using NVel::NStream::CBinaryStreamMemory;
using NVel::NStream::CBinaryStreamSubStream;
using NVelStreamTest::fg_Thrown;

namespace
{
	// A target of n bytes, byte i holding i & 0xFF.
	struct CTarget
	{
		CBinaryStreamMemory m_Stream;

		explicit CTarget(mint _Length)
		{
			for (mint i = 0; i < _Length; ++i)
			{
				unsigned char Byte = (unsigned char)i;
				m_Stream.f_FeedBytes(&Byte, 1);
			}
		}
	};
}

TEST(SubStream, BoundedWindowPositionsAreRelative)
{
	CTarget Target(200);
	CBinaryStreamSubStream Window(&Target.m_Stream, 100, 50);
	EXPECT_TRUE(Window.f_IsOpen());
	EXPECT_EQ(Window.f_GetLength(), 50);

	Window.f_SetPosition(0);
	EXPECT_EQ(Window.f_GetPosition(), 0);
	EXPECT_EQ(Target.m_Stream.f_GetPosition(), 100);
	unsigned char Byte = 0;
	Window.f_ConsumeBytes(&Byte, 1);
	EXPECT_EQ(Byte, 100);

	Window.f_SetPositionFromEnd(0);
	EXPECT_EQ(Window.f_GetPosition(), 50);
	EXPECT_TRUE(Window.f_IsAtEndOfStream());
	Window.f_SetPositionFromEnd(-2);
	EXPECT_EQ(Target.m_Stream.f_GetPosition(), 148);
	EXPECT_FALSE(Window.f_IsAtEndOfStream());
	Window.f_AddPosition(2);
	EXPECT_EQ(Window.f_GetPosition(), 50);

	EXPECT_TRUE(Window.f_IsValidReadPosition(49));
	EXPECT_FALSE(Window.f_IsValidReadPosition(50));
	EXPECT_FALSE(Window.f_IsValidReadPosition(-1));

	// Each refusal leaves the target where it stood.
	struct CCase
	{
		char const *m_pWhat;
		mint m_Position;
		void (*m_fDo)(CBinaryStreamSubStream &);
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{"seek past the window", 0, [](CBinaryStreamSubStream &_Window) { _Window.f_SetPosition(51); }, "Trying to seek outside of stream"},
		{"seek before the window", 0, [](CBinaryStreamSubStream &_Window) { _Window.f_SetPosition(-1); }, "Trying to seek outside of stream"},
		{"seek after the end", 0, [](CBinaryStreamSubStream &_Window) { _Window.f_SetPositionFromEnd(1); }, "Trying to seek outside of stream"},
		{"seek from the end before the start", 0, [](CBinaryStreamSubStream &_Window) { _Window.f_SetPositionFromEnd(-51); },
			"Trying to seek outside of stream"},
		{"add past the window", 10, [](CBinaryStreamSubStream &_Window) { _Window.f_AddPosition(41); }, "Trying to seek outside of stream"},
		{"add before the window", 10, [](CBinaryStreamSubStream &_Window) { _Window.f_AddPosition(-11); }, "Trying to seek outside of stream"},
		{"read at the window end", 50, [](CBinaryStreamSubStream &_Window) {
			 unsigned char Byte;
			 _Window.f_ConsumeBytes(&Byte, 1);
		 },
			"Trying to read outside of stream"},
		{"read across the window end", 48, [](CBinaryStreamSubStream &_Window) {
			 unsigned char Bytes[3];
			 _Window.f_ConsumeBytes(Bytes, 3);
		 },
			"Trying to read outside of stream"},
		{"write across the window end", 49, [](CBinaryStreamSubStream &_Window) { _Window.f_FeedBytes("ab", 2); }, "Trying to write outside of stream"},
	};
	for (auto const &Case : Cases)
	{
		Window.f_SetPosition(Case.m_Position);
		EXPECT_EQ(fg_Thrown([&] { Case.m_fDo(Window); }), Case.m_pMessage) << Case.m_pWhat;
		EXPECT_EQ(Window.f_GetPosition(), Case.m_Position) << Case.m_pWhat;
	}
	EXPECT_EQ(Target.m_Stream.f_GetData()[149], 149);

	// Writing inside the window writes the target.
	Window.f_SetPosition(49);
	Window.f_FeedBytes("z", 1);
	EXPECT_EQ(Target.m_Stream.f_GetData()[149], 'z');
}

TEST(SubStream, LengthFollowsTheTarget)
{
	CTarget Short(120);
	CBinaryStreamSubStream Bounded(&Short.m_Stream, 100, 50);
	EXPECT_EQ(Bounded.f_GetLength(), 20);

	CTarget Target(200);
	CBinaryStreamSubStream Unbounded(&Target.m_Stream, 100);
	EXPECT_EQ(Unbounded.f_GetLength(), 100);
	Unbounded.f_SetPositionFromEnd(0);
	EXPECT_EQ(Target.m_Stream.f_GetPosition(), 200);
	EXPECT_EQ(Unbounded.f_GetPosition(), 100);
	EXPECT_TRUE(Unbounded.f_IsAtEndOfStream());
	Unbounded.f_SetPositionFromEnd(-2);
	EXPECT_EQ(Unbounded.f_GetPosition(), 98);
	EXPECT_EQ(fg_Thrown([&] { Unbounded.f_SetPositionFromEnd(-101); }), "Trying to seek outside of stream");
	// Unbounded above: the target decides.
	Unbounded.f_SetPosition(500);
	EXPECT_EQ(Target.m_Stream.f_GetPosition(), 600);
	EXPECT_FALSE(Unbounded.f_IsValidReadPosition(100));
	EXPECT_TRUE(Unbounded.f_IsValidReadPosition(99));

	// The target's length becomes start + n.
	Unbounded.f_SetLength(10);
	EXPECT_EQ(Target.m_Stream.f_GetLength(), 110);
	EXPECT_EQ(Unbounded.f_GetLength(), 10);
}

TEST(SubStream, WithoutTargetNothingIsForwarded)
{
	CBinaryStreamSubStream Window;
	EXPECT_FALSE(Window.f_IsOpen());
	EXPECT_EQ(fg_Thrown([&] { Window.f_GetLength(); }), "Stream not open");
	EXPECT_EQ(fg_Thrown([&] { Window.f_FeedBytes("a", 1); }), "Stream not open");
	EXPECT_EQ(fg_Thrown([&] { Window.f_SetPosition(0); }), "Stream not open");

	CTarget Target(4);
	Window.f_Open(&Target.m_Stream, 1, 2);
	EXPECT_TRUE(Window.f_IsOpen());
	Window.f_Close();
	EXPECT_FALSE(Window.f_IsOpen());
	EXPECT_EQ(Window.f_GetWindowLength(), -1);
}
