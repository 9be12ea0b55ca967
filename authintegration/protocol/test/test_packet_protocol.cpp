// Receiving packets through the protocol with a recording host in place of the integration object:
// dispatch by type, the exception path, the sweep and its timing, the failure answer and its log
// line, sessions kept apart, the table's bounds, and a fuzz of random and mutated packets.

#include "authintegration/protocol/packet_protocol.h"
#include "authintegration/protocol/test/protocol_test.h"
#include "sdk/exception/sdk_exception.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

using namespace NAuthIntegrationTest;

namespace
{
	std::wstring const c_Channel = L"corvane.authintegration";

	class CFakeContext : public CProtocolContext
	{
	public:
		CFakeContext(bool _bComplete, char const *_pName, char const *_pDomain, uint32_t _Status)
			: m_bComplete(_bComplete), m_Name(_pName), m_Domain(_pDomain), m_Status(_Status)
		{
		}
		void f_GetAccount(CStr &io_Name, CStr &io_Domain) const override
		{
			if (!m_bComplete)
				return;
			io_Name = m_Name;
			io_Domain = m_Domain;
		}
		uint32_t f_GetLastStatus() const override
		{
			return m_Status;
		}
		bool m_bComplete;
		CStr m_Name;
		CStr m_Domain;
		uint32_t m_Status;
	};

	struct CSent
	{
		int64_t m_Session;
		CBytes m_Bytes;
		int32_t m_Flag;
	};

	struct CEnded
	{
		CBytes m_Key;
		int32_t m_Resource;
		int64_t m_Session;
	};

	// Stands in for the integration object. Its handlers do what the login handlers must at least do
	// with the table: a Windows start adds an instance (a duplicate is refused with a failure); a
	// continue from a session without that instance is refused; otherwise the token is read and the
	// step recorded. A password start is refused.
	class CRecordingHost : public ICProtocolHost
	{
	public:
		void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override
		{
			if (m_bSendFails)
				throw KVXSdk::KVXSdkException(5);
			m_Sent.push_back({_ClientSession, _Packet.m_Data, _Packet.m_Value});
		}
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) override
		{
			m_Ended.push_back({_Key, _Resource, _ClientSession});
		}
		void f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override
		{
			m_Calls.push_back("windows " + fg_Std(_Start.m_Database));
			m_LastStart = _Start;
			if (!m_pProtocol->f_AddInstance(_ClientSession, _Header.m_ProtocolInstance, std::make_unique<CFakeContext>(false, "", "", 0x80090308)))
				m_pProtocol->f_SendFailure(CMStr("Protocol Already Exists"), _ClientSession, _Header.m_ProtocolInstance, CStr());
		}
		void f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) override
		{
			m_Calls.push_back(_Header.m_MessageType == EMessageType_Final ? "final" : "continue");
			if (!m_pProtocol->f_Instances().f_Find(_ClientSession, _Header.m_ProtocolInstance))
			{
				m_pProtocol->f_SendFailure(CMStr("Unknown Protocol"), _ClientSession, _Header.m_ProtocolInstance, CStr());
				return;
			}
			CPacketBytes Token;
			_Stream.f_ReadBytes(Token);
			m_Tokens.push_back(fg_Std(Token));
		}
		void f_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override
		{
			m_Calls.push_back("password " + fg_Std(_Start.m_UserName));
			m_LastStart = _Start;
			m_pSeenStart = &_Start;
			if (m_bPasswordThrows)
				throw std::runtime_error("password handler failed");
			m_pProtocol->f_SendFailure(CMStr("Login refused"), _ClientSession, _Header.m_ProtocolInstance, CStr());
		}
		void f_Log(CStr const &_Line) override
		{
			m_Log.push_back(fg_Std(_Line));
		}
		void f_ReportException(CStr const &_Text) override
		{
			m_Reports.push_back(fg_Std(_Text));
		}
		double f_Now() override
		{
			return m_Now;
		}

		CPacketProtocol *m_pProtocol = nullptr;
		double m_Now = 1000.0;
		bool m_bSendFails = false;
		std::vector<CSent> m_Sent;
		std::vector<CEnded> m_Ended;
		std::vector<std::string> m_Calls;
		std::vector<std::string> m_Log;
		std::vector<std::string> m_Reports;
		std::vector<CBytes> m_Tokens;
		CStart m_LastStart;
		CStart const *m_pSeenStart = nullptr;
		bool m_bPasswordThrows = false;
	};

	class CProtocolTest : public ::testing::Test
	{
	protected:
		CProtocolTest()
		{
			m_Host.m_pProtocol = &m_Protocol;
		}

		void fp_Receive(int64_t _Session, CBytes const &_Packet, std::wstring const &_Channel = c_Channel)
		{
			m_Protocol.f_OnPacketReceived(_Channel, _Session, _Packet.data(), mint(_Packet.size()));
			EXPECT_EQ(fg_Std(m_Protocol.f_Instances().f_GetInvariantFault()), "");
		}

		void fp_Start(int64_t _Session, uint64_t _Id)
		{
			fp_Receive(_Session, fg_StartPacket(_Id, fg_WindowsStart({1})));
		}

		bool fp_Has(int64_t _Session, uint64_t _Id)
		{
			return m_Protocol.f_Instances().f_Find(_Session, _Id) != nullptr;
		}

		// Every packet sent so far is a failure answer; returns their reasons.
		std::vector<std::string> fp_FailureReasons()
		{
			std::vector<std::string> Reasons;
			for (auto const &Sent : m_Host.m_Sent)
			{
				auto Result = fg_DecodePacket(Sent.m_Bytes.data(), mint(Sent.m_Bytes.size()));
				EXPECT_TRUE(Result.m_bValid);
				EXPECT_EQ(Result.m_Packet.m_Header.m_MessageType, EMessageType_Failure);
				EXPECT_EQ(Sent.m_Flag, 1);
				Reasons.push_back(fg_Std(Result.m_Packet.m_Text));
			}
			return Reasons;
		}

		CRecordingHost m_Host;
		CPacketProtocol m_Protocol{m_Host, c_Channel};
	};

	std::string const c_FrameworkLead = "An Exception occurred during authentication packet processing. The exception was:\r\n\r\n";
	std::string const c_StdLead = "An exception occurred during authentication packet processing. The exception was:\r\n\r\n";
}

TEST_F(CProtocolTest, DispatchByType)
{
	CBytes Windows = fg_StartPacket(1, fg_WindowsStart({1, 2}));
	CBytes Type3 = Windows;
	Type3[12] = 3;
	struct CCase
	{
		char const *m_pName;
		std::wstring m_Channel;
		CBytes m_Packet;
		std::vector<std::string> m_Calls;
		std::vector<std::string> m_Log;
		std::vector<std::string> m_Reports;
	} const c_Cases[] = {
		{"Windows start", c_Channel, Windows, {"windows Projects"}, {}, {}},
		{"password start", c_Channel, fg_StartPacket(2, fg_PasswordStart("jdoe", "pw")), {"password jdoe"},
			{"Failed authentication attempt: Login refused "}, {}},
		{"another channel", L"corvane.Authintegration", Windows, {}, {}, {}},
		{"continue without instance", c_Channel, fg_TokenPacket(EMessageType_Continue, 5, {1}), {"continue"},
			{"Failed authentication attempt: Unknown Protocol "}, {}},
		{"final without instance", c_Channel, fg_TokenPacket(EMessageType_Final, 5, {1}), {"final"},
			{"Failed authentication attempt: Unknown Protocol "}, {}},
		{"type 5 from a client", c_Channel, fg_HeaderOnly(EMessageType_PasswordSuccess, 1), {}, {"Received a unprocessed message of type: 5"}, {}},
		{"type 0 from a client", c_Channel, fg_HeaderOnly(EMessageType_Failure, 1), {}, {"Received a unprocessed message of type: 0"}, {}},
		{"type -1", c_Channel, fg_HeaderOnly(-1, 1), {}, {"Received a unprocessed message of type: 4294967295"}, {}},
		{"11 bytes", c_Channel, CBytes(11, 1), {}, {}, {c_FrameworkLead + "End of stream Overrun\r\n"}},
		{"authentication type 3", c_Channel, Type3, {}, {}, {c_FrameworkLead + "Unknown authentication type\r\n"}},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CRecordingHost Host;
		CPacketProtocol Protocol(Host, c_Channel);
		Host.m_pProtocol = &Protocol;
		Protocol.f_OnPacketReceived(Case.m_Channel, 77, Case.m_Packet.data(), mint(Case.m_Packet.size()));
		EXPECT_EQ(Host.m_Calls, Case.m_Calls);
		EXPECT_EQ(Host.m_Log, Case.m_Log);
		EXPECT_EQ(Host.m_Reports, Case.m_Reports);
	}
}

TEST_F(CProtocolTest, StartMessageReachesTheHandlerWhole)
{
	fp_Receive(42, fg_StartPacket(9, fg_WindowsStart({0xaa, 0xbb})));
	EXPECT_EQ(fg_Std(m_Host.m_LastStart.m_ClientAddress), "10.0.0.7");
	EXPECT_EQ(m_Host.m_LastStart.m_ClientPort, 50123u);
	EXPECT_EQ(fg_Std(m_Host.m_LastStart.m_Token), (CBytes{0xaa, 0xbb}));
	EXPECT_TRUE(fp_Has(42, 9));

	fp_Receive(42, fg_TokenPacket(EMessageType_Continue, 9, {3, 4}));
	fp_Receive(42, fg_TokenPacket(EMessageType_Final, 9, {5}));
	EXPECT_EQ(m_Host.m_Tokens, (std::vector<CBytes>{{3, 4}, {5}}));
	EXPECT_TRUE(m_Host.m_Sent.empty());
}

TEST_F(CProtocolTest, OneSessionCannotTouchAnothersProtocol)
{
	fp_Start(1, 100);
	// Same identifier, other session: its own instance, not a duplicate.
	fp_Start(2, 100);
	EXPECT_TRUE(fp_Has(1, 100));
	EXPECT_TRUE(fp_Has(2, 100));
	EXPECT_TRUE(m_Host.m_Sent.empty());

	// Session 3 continues and fails an identifier it never started: 1 and 2 keep theirs.
	fp_Receive(3, fg_TokenPacket(EMessageType_Final, 100, {1}));
	EXPECT_EQ(fp_FailureReasons(), std::vector<std::string>{"Unknown Protocol"});
	EXPECT_EQ(m_Host.m_Sent[0].m_Session, 3);
	EXPECT_TRUE(fp_Has(1, 100));
	EXPECT_TRUE(fp_Has(2, 100));

	// A duplicate start within one session is refused, and that failure ends the instance.
	fp_Start(1, 100);
	EXPECT_EQ(fp_FailureReasons().back(), "Protocol Already Exists");
	EXPECT_FALSE(fp_Has(1, 100));
	EXPECT_TRUE(fp_Has(2, 100));
}

TEST_F(CProtocolTest, ShortContinueOfARunningInstanceIsReportedAndLeavesIt)
{
	fp_Start(7, 1);
	fp_Receive(7, fg_HeaderOnly(EMessageType_Continue, 1));
	EXPECT_EQ(m_Host.m_Reports, std::vector<std::string>{c_FrameworkLead + "End of stream Overrun\r\n"});
	EXPECT_TRUE(m_Host.m_Sent.empty());
	EXPECT_TRUE(m_Host.m_Ended.empty());
	EXPECT_TRUE(fp_Has(7, 1));
}

TEST_F(CProtocolTest, SweepTiming)
{
	m_Host.m_Now = 1000.0;
	fp_Start(1, 1);                 // due at 1900
	m_Host.m_Now = 1001.5;
	fp_Start(1, 2);                 // due at 1901.5

	// 899 s after the first: both stay.
	m_Host.m_Now = 1899.0;
	fp_Receive(1, fg_HeaderOnly(9, 0));
	EXPECT_TRUE(fp_Has(1, 1));

	// Exactly 900 s is not more than 900 s.
	m_Host.m_Now = 1900.0;
	fp_Receive(1, fg_HeaderOnly(9, 0));
	EXPECT_TRUE(fp_Has(1, 1));

	// A packet whose handling throws sweeps nothing, even what is due.
	m_Host.m_Now = 1900.5;
	fp_Receive(1, CBytes(3, 0));
	EXPECT_TRUE(fp_Has(1, 1));
	EXPECT_EQ(m_Host.m_Reports.size(), 1u);

	// A continue that comes late is handled first, then its own instance is swept.
	fp_Receive(1, fg_TokenPacket(EMessageType_Continue, 1, {8}));
	EXPECT_EQ(m_Host.m_Tokens, std::vector<CBytes>{{8}});
	EXPECT_FALSE(fp_Has(1, 1));
	EXPECT_TRUE(fp_Has(1, 2));
	EXPECT_EQ(std::count(m_Host.m_Log.begin(), m_Host.m_Log.end(), "Removed an abandoned/timed out protocol"), 1);
	EXPECT_EQ(m_Host.m_Log.back(), "Removed an abandoned/timed out protocol");
	EXPECT_TRUE(m_Host.m_Sent.empty());

	// Packets of another channel do not sweep.
	m_Host.m_Now = 5000.0;
	CBytes Other = fg_HeaderOnly(9, 0);
	m_Protocol.f_OnPacketReceived(L"other", 1, Other.data(), mint(Other.size()));
	EXPECT_TRUE(fp_Has(1, 2));
	fp_Receive(1, Other);
	EXPECT_EQ(m_Protocol.f_Instances().f_GetCount(), 0);
}

TEST_F(CProtocolTest, StartTimeIsNeverRefreshed)
{
	fp_Start(1, 1);
	for (double Now : {1300.0, 1600.0, 1899.0})
	{
		m_Host.m_Now = Now;
		fp_Receive(1, fg_TokenPacket(EMessageType_Continue, 1, {1}));
	}
	m_Host.m_Now = 1900.25;
	fp_Receive(1, fg_TokenPacket(EMessageType_Continue, 1, {1}));
	EXPECT_FALSE(fp_Has(1, 1));
}

TEST_F(CProtocolTest, FailureAnswerAndLogLine)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bInstance;
		bool m_bComplete;
		char const *m_pName_;
		char const *m_pDomain;
		char const *m_pLog;
	} const c_Cases[] = {
		{"no instance", false, false, "", "", "Failed authentication attempt: Denied detail"},
		{"context not complete", true, false, "x", "y",
			"Failed authentication attempt: Denied(account: Unknown-Domain\\Unknown-Name, WinSSPI Code 0x8009030c) detail"},
		{"user with a domain", true, true, "jdoe", "EXAMPLE",
			"Failed authentication attempt: Denied(account: EXAMPLE\\jdoe, WinSSPI Code 0x8009030c) detail"},
		{"user with an empty domain", true, true, "jdoe", "",
			"Failed authentication attempt: Denied(account: jdoe, WinSSPI Code 0x8009030c) detail"},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CRecordingHost Host;
		CPacketProtocol Protocol(Host, c_Channel);
		if (Case.m_bInstance)
			Protocol.f_AddInstance(5, 0x1122, std::make_unique<CFakeContext>(Case.m_bComplete, Case.m_pName_, Case.m_pDomain, 0x8009030C));
		Protocol.f_SendFailure(CMStr("Denied"), 5, 0x1122, "detail");
		EXPECT_EQ(Host.m_Log, std::vector<std::string>{Case.m_pLog});
		ASSERT_EQ(Host.m_Sent.size(), 1u);
		EXPECT_EQ(Host.m_Sent[0].m_Session, 5);
		auto Answer = fg_DecodePacket(Host.m_Sent[0].m_Bytes.data(), mint(Host.m_Sent[0].m_Bytes.size()));
		ASSERT_TRUE(Answer.m_bValid);
		EXPECT_EQ(Answer.m_Packet.m_Header.m_ProtocolInstance, 0x1122u);
		EXPECT_EQ(fg_Std(Answer.m_Packet.m_Text), "Denied");
		ASSERT_EQ(Host.m_Ended.size(), 1u);
		EXPECT_TRUE(Host.m_Ended[0].m_Key.empty());
		EXPECT_EQ(Host.m_Ended[0].m_Resource, 0);
		EXPECT_EQ(Host.m_Ended[0].m_Session, 5);
		EXPECT_EQ(Protocol.f_Instances().f_GetCount(), 0);
	}
}

TEST_F(CProtocolTest, FailedSendEndsNothing)
{
	fp_Start(4, 8);
	m_Host.m_bSendFails = true;
	fp_Receive(4, fg_StartPacket(8, fg_WindowsStart({1})));   // duplicate: the refusal cannot be sent
	EXPECT_TRUE(m_Host.m_Ended.empty());
	EXPECT_TRUE(fp_Has(4, 8));
	ASSERT_EQ(m_Host.m_Reports.size(), 1u);
	EXPECT_EQ(m_Host.m_Reports[0].rfind(c_StdLead, 0), 0u) << m_Host.m_Reports[0];
	EXPECT_GT(m_Host.m_Reports[0].size(), c_StdLead.size() + 2);
	EXPECT_EQ(m_Host.m_Reports[0].substr(m_Host.m_Reports[0].size() - 2), "\r\n");
}

TEST_F(CProtocolTest, FloodsStayWithinTheBounds)
{
	// One session: its oldest go first, other sessions keep theirs.
	fp_Start(99, 1);
	mint const PerSession = CProtocolInstances::mc_MaxPerSession;
	for (uint64_t Id = 0; Id < uint64_t(PerSession) + 10; ++Id)
	{
		m_Host.m_Now += 0.001;
		fp_Start(1, Id);
	}
	EXPECT_EQ(m_Protocol.f_Instances().f_GetSessionCount(1), PerSession);
	EXPECT_FALSE(fp_Has(1, 9));
	EXPECT_TRUE(fp_Has(1, 10));
	EXPECT_TRUE(fp_Has(1, uint64_t(PerSession) + 9));
	EXPECT_TRUE(fp_Has(99, 1));
	EXPECT_EQ(std::count(m_Host.m_Log.begin(), m_Host.m_Log.end(), "Removed the oldest protocol: too many protocols in progress"), 10);

	// Many sessions: the whole table holds its bound, the oldest of all go first.
	mint const Max = CProtocolInstances::mc_MaxInstances;
	CBytes Start = fg_StartPacket(5, fg_WindowsStart({1}));
	for (int64_t Session = 1000; Session < 1000 + Max; ++Session)
	{
		m_Protocol.f_OnPacketReceived(c_Channel, Session, Start.data(), mint(Start.size()));
		if (Session % 256 == 0)
			ASSERT_EQ(fg_Std(m_Protocol.f_Instances().f_GetInvariantFault()), "");
	}
	ASSERT_EQ(fg_Std(m_Protocol.f_Instances().f_GetInvariantFault()), "");
	EXPECT_EQ(m_Protocol.f_Instances().f_GetCount(), Max);
	EXPECT_FALSE(fp_Has(99, 1));
	EXPECT_EQ(m_Protocol.f_Instances().f_GetSessionCount(1), 0);
	EXPECT_TRUE(fp_Has(1000, 5));
	EXPECT_TRUE(m_Host.m_Sent.empty());
}

TEST_F(CProtocolTest, InstanceTableFollowsAModel)
{
	// Random adds, removals and sweeps against a plain map of what should be there.
	std::mt19937_64 Random(28);
	std::map<std::pair<int64_t, uint64_t>, double> Model;
	CProtocolInstances Table;
	double Now = 0.0;
	for (int Step = 0; Step < 20000; ++Step)
	{
		Now += double(Random() % 100) / 10.0;
		int64_t Session = int64_t(Random() % 4);
		uint64_t Id = Random() % 40;
		switch (Random() % 4)
		{
		case 0:
		case 1:
		{
			mint nEvicted = 0;
			bool bNew = Table.f_Add(Session, Id, Now, nullptr, nEvicted) != nullptr;
			EXPECT_EQ(nEvicted, 0);
			EXPECT_EQ(bNew, Model.emplace(std::make_pair(Session, Id), Now).second);
			break;
		}
		case 2:
			EXPECT_EQ(Table.f_Remove(Session, Id), Model.erase({Session, Id}) == 1);
			break;
		case 3:
		{
			mint nExpected = std::erase_if(Model, [&](auto const &_Entry) { return Now - _Entry.second > 900.0; });
			EXPECT_EQ(Table.f_Sweep(Now), nExpected);
			break;
		}
		}
		ASSERT_EQ(fg_Std(Table.f_GetInvariantFault()), "") << "step " << Step;
		ASSERT_EQ(Table.f_GetCount(), mint(Model.size())) << "step " << Step;
	}
}

// 120,000 random and mutated packets through decode and dispatch: only failure answers go out, no
// exception escapes, the table keeps its bounds.
TEST_F(CProtocolTest, Fuzz)
{
	std::mt19937_64 Random(0x28);
	std::vector<CBytes> Seeds = {
		fg_StartPacket(1, fg_WindowsStart({1, 2, 3})),
		fg_StartPacket(2, fg_PasswordStart("jdoe", "pw")),
		fg_TokenPacket(EMessageType_Continue, 1, {4, 5}),
		fg_TokenPacket(EMessageType_Final, 1, {6}),
		fg_HeaderOnly(EMessageType_PasswordSuccess, 3),
	};
	int const c_Count = 120000;
	mint MaxCount = 0;
	for (int i = 0; i < c_Count; ++i)
	{
		CBytes Packet = Seeds[Random() % Seeds.size()];
		switch (Random() % 6)
		{
		case 0:   // random bytes
			Packet.resize(Random() % 64);
			for (auto &Byte : Packet)
				Byte = uint8_t(Random());
			break;
		case 1:   // truncated
			Packet.resize(Random() % (Packet.size() + 1));
			break;
		case 2:   // a huge or lying length word somewhere after the header
			if (Packet.size() >= 16)
			{
				uint32_t Word = Random() % 2 ? 0xffffffffu - uint32_t(Random() % 8) : uint32_t(Random() % 64);
				memcpy(Packet.data() + 12 + Random() % (Packet.size() - 15), &Word, 4);
			}
			break;
		case 3:   // another type
		{
			int32_t Type = int32_t(Random() % 9) - 1;
			memcpy(Packet.data(), &Type, 4);
			break;
		}
		case 4:   // flipped bytes
			for (int n = 0; n < 3; ++n)
				Packet[Random() % Packet.size()] ^= uint8_t(1 << (Random() % 8));
			break;
		default:  // another identifier
		{
			uint64_t Id = Random() % 128;
			memcpy(Packet.data() + 4, &Id, 8);
			break;
		}
		}
		m_Host.m_Now += 0.01;
		// A few dozen sessions, so packets often come from the wrong one.
		m_Protocol.f_OnPacketReceived(c_Channel, int64_t(Random() % 40), Packet.data(), mint(Packet.size()));
		MaxCount = std::max(MaxCount, m_Protocol.f_Instances().f_GetCount());
		if (i % 1000 == 0)
			ASSERT_EQ(fg_Std(m_Protocol.f_Instances().f_GetInvariantFault()), "") << "packet " << i;
	}
	EXPECT_LE(MaxCount, CProtocolInstances::mc_MaxInstances);
	EXPECT_GT(MaxCount, 0);
	for (auto const &Sent : m_Host.m_Sent)
	{
		auto Result = fg_DecodePacket(Sent.m_Bytes.data(), mint(Sent.m_Bytes.size()));
		ASSERT_TRUE(Result.m_bValid);
		ASSERT_EQ(Result.m_Packet.m_Header.m_MessageType, EMessageType_Failure);
	}
	// Every kind of outcome happened.
	EXPECT_GT(m_Host.m_Sent.size(), 1000u);
	EXPECT_GT(m_Host.m_Reports.size(), 1000u);
	EXPECT_GT(m_Host.m_Tokens.size(), 100u);
	for (auto const &Report : m_Host.m_Reports)
		ASSERT_TRUE(Report.rfind(c_FrameworkLead, 0) == 0) << Report;
}

// The start message the handler saw holds no password afterwards, also when the handler threw.
TEST_F(CProtocolTest, PasswordIsClearedAfterItsHandler)
{
	for (bool bThrows : {false, true})
	{
		SCOPED_TRACE(bThrows ? "handler throws" : "handler returns");
		m_Host.m_bPasswordThrows = bThrows;
		fp_Receive(4, fg_StartPacket(3, fg_PasswordStart("ann", "secret-pw")));
		EXPECT_EQ(fg_Std(m_Host.m_LastStart.m_Password), "secret-pw");
		ASSERT_NE(m_Host.m_pSeenStart, nullptr);
		EXPECT_EQ(m_Host.m_pSeenStart->m_Password.f_GetLen(), 0);
		EXPECT_EQ(m_Host.m_pSeenStart->m_UserName.f_GetLen(), 0);
		EXPECT_EQ(m_Host.m_Reports.size(), bThrows ? 1u : 0u);
	}
}
