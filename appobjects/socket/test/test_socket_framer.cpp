// The receive framing without a socket: a table of byte streams, each fed whole, one byte at a
// time, and split at every position, must give the same lines or messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appobjects/socket/socket_framer.h"

using NVel::mint;
using NVel::NNet::CSocketFramer;

namespace
{
	// Hands out prepared reads one per call; 0 when none is left (as a socket that would block).
	struct CScriptedReader
	{
		// Each string is one read as a socket would deliver it. f_Read does not join two of them,
		// so the split points chosen by a test reach the framer unchanged.
		std::vector<std::string> m_Reads;
		size_t m_iNext = 0;
		size_t m_Offset = 0; // within the current read when the caller asked for less
		// When set, f_Read gives -1, a failed read, instead of 0 once the reads are used up.
		bool m_bFail = false;

		mint f_Read(uint8_t *o_pData, mint _Count)
		{
			if (m_iNext >= m_Reads.size())
				return m_bFail ? -1 : 0;
			std::string const &Read = m_Reads[m_iNext];
			// The caller may ask for less than the current string holds. With "first\r" and a
			// count of 4 this call gives "firs", the next one gives "t\r", and only then does
			// m_iNext move on.
			mint n = std::min<mint>(_Count, mint(Read.size() - m_Offset));
			memcpy(o_pData, Read.data() + m_Offset, size_t(n));
			m_Offset += size_t(n);
			if (m_Offset == Read.size())
			{
				++m_iNext;
				m_Offset = 0;
			}
			return n;
		}
	};

	struct CFeedResult
	{
		std::vector<std::string> m_Messages;
		CSocketFramer::EResult m_Last = CSocketFramer::EResult_None;
	};

	// Receives until the reads are used up; checks the framer after every call.
	CFeedResult fg_Feed(CSocketFramer &_Framer, CScriptedReader &_Reader)
	{
		CFeedResult Result;
		CSocketFramer::FRead fRead = [&_Reader](uint8_t *o_pData, mint _Count) { return _Reader.f_Read(o_pData, _Count); };
		// The bound ends the loop even if the framer keeps returning without using up its reads,
		// so such a run stops instead of hanging.
		for (int Guard = 0; Guard < 100000; ++Guard)
		{
			char *pText = nullptr;
			mint Length = -1;
			Result.m_Last = _Framer.f_Receive(fRead, pText, Length);
			char const *pFault = _Framer.f_GetInvariantFault();
			EXPECT_EQ(pFault, nullptr) << pFault;
			if (Result.m_Last != CSocketFramer::EResult_Message)
			{
				// EResult_None only says that no whole message is there yet, so feeding goes on
				// while reads are left. Any other result that is not a message ends the loop at
				// once and stays in m_Last for the test to check.
				if (_Reader.m_iNext >= _Reader.m_Reads.size() || Result.m_Last != CSocketFramer::EResult_None)
					break;
				continue;
			}
			// The text is copied before the next f_Receive, so the results do not depend on how
			// long pText stays valid. The explicit length keeps NUL bytes inside a message.
			Result.m_Messages.emplace_back(pText, size_t(Length));
		}
		return Result;
	}

	std::vector<std::vector<std::string>> fg_Partitions(std::string const &_Bytes)
	{
		// A stream of n bytes gives n + 1 partitions: whole, single bytes, and n - 1 splits in
		// two. The 8 bytes of "250 OK\r\n" give 9.
		std::vector<std::vector<std::string>> Result;
		Result.push_back({_Bytes});
		std::vector<std::string> OneByOne;
		for (char Char : _Bytes)
			OneByOne.emplace_back(1, Char);
		Result.push_back(OneByOne);
		for (size_t Split = 1; Split < _Bytes.size(); ++Split)
			Result.push_back({_Bytes.substr(0, Split), _Bytes.substr(Split)});
		return Result;
	}

	std::string fg_Prefixed(std::string const &_Payload)
	{
		// The prefix is the 32-bit length in the host's own byte order. On a little-endian machine
		// "abc" becomes 03 00 00 00 followed by the three letters, and an empty payload is four
		// zero bytes.
		uint32_t Length = uint32_t(_Payload.size());
		std::string Result(reinterpret_cast<char const *>(&Length), 4);
		return Result + _Payload;
	}
}

TEST(SocketFramer, LinesSurviveEveryPartition)
{
	// The expected lines fix the rules: a carriage return ends a line even without a line feed, a
	// line feed without one is data, and an unfinished tail is not handed out.
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		std::vector<std::string> m_Lines;
	} const c_Cases[] = {
		{"one line", "250 OK\r\n", {"250 OK"}},
		{"two lines in one read", "220 hello\r\n250 next\r\n", {"220 hello", "250 next"}},
		{"empty lines", "\r\n\r\nx\r\n", {"", "", "x"}},
		{"partial tail kept", "a\r\nbc", {"a"}},
		{"lone carriage return", "a\rb\r\n", {"a", "b"}},
		{"line feed alone is data", "a\nb\r\n", {"a\nb"}},
	};
	for (auto const &Case : c_Cases)
	{
		for (auto const &Reads : fg_Partitions(Case.m_Bytes))
		{
			// Each partition gets a new framer, so nothing buffered by one can help or spoil the
			// next.
			CSocketFramer Framer(true);
			CScriptedReader Reader{Reads};
			CFeedResult Result = fg_Feed(Framer, Reader);
			EXPECT_EQ(Result.m_Messages, Case.m_Lines) << Case.m_pName << " in " << Reads.size() << " reads";
		}
	}
}

TEST(SocketFramer, LineFeedAfterCarriageReturnInLaterReadIsDropped)
{
	// The line feed that opens the second read belongs to the line already handed out. If it were
	// kept, the second line would read "\nsecond"; if the last one were kept, f_GetReceived would
	// be 1.
	CSocketFramer Framer(true);
	CScriptedReader Reader{{"first\r", "\nsecond\r", "\n"}};
	CFeedResult Result = fg_Feed(Framer, Reader);
	EXPECT_EQ(Result.m_Messages, (std::vector<std::string>{"first", "second"}));
	EXPECT_EQ(Framer.f_GetReceived(), 0);
}

TEST(SocketFramer, LongLineGrowsTargetInSteps)
{
	std::string Line(200000, 'x');
	CSocketFramer Framer(true);
	CScriptedReader Reader{{Line, "\r\n"}};
	CFeedResult Result = fg_Feed(Framer, Reader);
	ASSERT_EQ(Result.m_Messages.size(), 1u);
	EXPECT_EQ(Result.m_Messages[0], Line);
	// 61,440 bytes fit the first target; each further 65,536 needs one step.
	EXPECT_EQ(Framer.f_GetTarget() % CSocketFramer::mc_TargetStep, 0);
	// The target must hold the 200,000 characters and the two bytes of the line end.
	EXPECT_GE(Framer.f_GetTarget(), mint(Line.size()) + 2);
	EXPECT_GE(Framer.f_GetBufferLength(), Framer.f_GetTarget() + CSocketFramer::mc_Spare);
}

TEST(SocketFramer, EndlessLineIsCutOff)
{
	CSocketFramer Framer(true);
	CScriptedReader Reader;
	// Eight chunks of 1 MiB without a line end are twice the 4 MiB limit, so the framer has to
	// give up while reads are still left.
	std::string Chunk(1 << 20, 'y');
	for (int i = 0; i < 8; ++i)
		Reader.m_Reads.push_back(Chunk);
	CFeedResult Result = fg_Feed(Framer, Reader);
	EXPECT_TRUE(Result.m_Messages.empty());
	EXPECT_EQ(Result.m_Last, CSocketFramer::EResult_TooLong);
	// The buffer may pass the limit by at most one growth step and the spare room, however much
	// more the peer would send.
	EXPECT_LE(Framer.f_GetBufferLength(), CSocketFramer::mc_MaxLineLength + CSocketFramer::mc_TargetStep + CSocketFramer::mc_Spare);
	EXPECT_EQ(Framer.f_GetLimitText(), "Received line is longer than 4194304 bytes, connection closed");
}

TEST(SocketFramer, MessagesSurviveEveryPartition)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		std::vector<std::string> m_Messages;
	} const c_Cases[] = {
		{"one", fg_Prefixed("abc"), {"abc"}},
		{"empty payload", fg_Prefixed(""), {""}},
		{"empty between two", fg_Prefixed("x") + fg_Prefixed("") + fg_Prefixed("yz"), {"x", "", "yz"}},
		{"binary with CR and NUL", fg_Prefixed(std::string("\r\n\0\xff", 4)), {std::string("\r\n\0\xff", 4)}},
	};
	for (auto const &Case : c_Cases)
	{
		for (auto const &Reads : fg_Partitions(Case.m_Bytes))
		{
			CSocketFramer Framer(false);
			CScriptedReader Reader{Reads};
			CFeedResult Result = fg_Feed(Framer, Reader);
			EXPECT_EQ(Result.m_Messages, Case.m_Messages) << Case.m_pName << " in " << Reads.size() << " reads";
		}
	}
}

TEST(SocketFramer, LengthBeyondLimitIsRefused)
{
	CSocketFramer Framer(false);
	// One more than the limit of 67,108,864, so this also fixes that the limit is exact.
	uint32_t Length = uint32_t(CSocketFramer::mc_MaxMessageLength + 1);
	CScriptedReader Reader{{std::string(reinterpret_cast<char const *>(&Length), 4) + "data"}};
	CFeedResult Result = fg_Feed(Framer, Reader);
	EXPECT_EQ(Result.m_Last, CSocketFramer::EResult_TooLong);
	// A buffer below 1 MiB shows that the length is refused before room for the announced 64 MiB
	// is made.
	EXPECT_LT(Framer.f_GetBufferLength(), 1 << 20);
	EXPECT_EQ(Framer.f_GetLimitText(), "Received message length 67108865 is larger than 67108864 bytes, connection closed");
}

TEST(SocketFramer, FailedReadKeepsWhatCameBefore)
{
	CSocketFramer Framer(true);
	// Four bytes without a line end, then -1: the failure must be reported, and the four bytes
	// must still be counted as received.
	CScriptedReader Reader{{"half"}};
	Reader.m_bFail = true;
	CFeedResult Result = fg_Feed(Framer, Reader);
	EXPECT_EQ(Result.m_Last, CSocketFramer::EResult_Failed);
	EXPECT_TRUE(Result.m_Messages.empty());
	EXPECT_EQ(Framer.f_GetReceived(), 4);
}
