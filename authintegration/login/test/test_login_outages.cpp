// Password logins while a directory does not answer (slapd frozen with SIGSTOP: its connections stay up,
// nothing answers): each login's directory steps run on a thread of their own, at most the server's places
// (ConcurrentLoginChecks, 8) at once, and once one of them met the silence the server's gate refuses the
// others at once with its reason. So 32 logins at once are all answered within about one login's time-out,
// the logins of a second server that answers are never held, a stop with logins queued answers every one
// of them in moments, and after the thaw the gate's probe finds the server answering again.

#include "authintegration/login/test/login_test_host.h"
#include "testenv/frozen_peer.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace NLoginTest;

namespace
{
	CSimServer *g_pSim = nullptr;
	CSlapd *g_pFirst = nullptr;
	CSlapd *g_pSecond = nullptr;

	constexpr int mc_nPeople = 32;
	constexpr char const *mc_pUnreachable = "Authentication failed (the directory cannot be reached)";
	// One login's wait for a silent server: the look-up's time limit (or the bind's) and the grace after it.
	double const c_OneTimeOut = double(CLDAPConnection::mc_LoginTimeLimitSeconds) + CLDAPThreadCall::mc_GraceSeconds;

	std::string fg_Name(char _Server, int _i)
	{
		return std::string(1, _Server) + std::to_string(100 + _i);
	}

	// 16 GUID bytes of a person: the server's letter and the number, spread over the bytes.
	std::string fg_GUID(char _Server, int _i)
	{
		std::string GUID(16, '\0');
		for (int b = 0; b < 16; ++b)
			GUID[size_t(b)] = char(uint8_t(_Server) * 7 + _i * 13 + b * 31);
		return GUID;
	}

	std::string fg_People(char _Server)
	{
		std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
		for (int i = 0; i < mc_nPeople; ++i)
			Ldif += fg_Person(fg_Name(_Server, i), fg_GUID(_Server, i), fg_Name(_Server, i) + "-pw", fg_DN(fg_Name(_Server, i)));
		return Ldif;
	}

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pFirst = std::make_unique<CSlapd>();
				m_pSecond = std::make_unique<CSlapd>();
				m_pFirst->f_AddLdif(fg_People('a'));
				m_pSecond->f_AddLdif(fg_People('b'));
				m_pSim = std::make_unique<CSimServer>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSim = m_pSim.get();
			g_pFirst = m_pFirst.get();
			g_pSecond = m_pSecond.get();
		}
		void TearDown() override
		{
			g_pSim = nullptr;
			g_pFirst = g_pSecond = nullptr;
			m_pSim.reset();
			m_pFirst.reset();
			m_pSecond.reset();
		}

	private:
		std::unique_ptr<CSimServer> m_pSim;
		std::unique_ptr<CSlapd> m_pFirst;
		std::unique_ptr<CSlapd> m_pSecond;
	};

	auto *g_pPeers = ::testing::AddGlobalTestEnvironment(new CPeers);

	double fg_Since(std::chrono::steady_clock::time_point _Start)
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
	}

	class CLoginOutages : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(g_pSim && g_pFirst && g_pSecond);
			m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
			m_pHost->f_AddServer(*g_pFirst);
			m_pHost->f_AddServer(*g_pSecond);
			for (char Server : {'a', 'b'})
			{
				for (int i = 0; i < mc_nPeople; ++i)
					m_pHost->f_AddUser(fg_GUIDKey(fg_GUID(Server, i)), CLoginTestHost::fs_Paired(fp_Resource(Server, i), fg_Name(Server, i).c_str()));
			}
			m_Client = m_pHost->f_OpenClient();
		}

		void TearDown() override
		{
			m_pHost.reset();
		}

		static int32_t fp_Resource(char _Server, int _i)
		{
			return (_Server == 'a' ? 1000 : 2000) + _i;
		}

		// Logins of these people sent at once (each processed by the session, none answered yet), ids from _FirstId.
		void fp_SendLogins(char _Server, int _nPeople, uint64_t _FirstId)
		{
			for (int i = 0; i < _nPeople; ++i)
			{
				std::string Name = fg_Name(_Server, i);
				m_pHost->f_SendOnly(m_Client, fg_StartPacket(_FirstId + uint64_t(i), fg_PasswordStart(fg_DN(Name).c_str(), (Name + "-pw").c_str())));
			}
		}

		// The answers, by protocol instance id: the resource's name when accepted, else the failure's text.
		std::map<uint64_t, std::string> fp_Answers()
		{
			std::map<uint64_t, std::string> Answers;
			for (CPacket const &Packet : m_pHost->f_Inbox(m_Client))
			{
				std::string Text = fg_Std(Packet.m_Text);
				bool bAccepted = Packet.m_Header.m_MessageType == EMessageType_PasswordSuccess;
				EXPECT_TRUE(Answers.emplace(Packet.m_Header.m_ProtocolInstance, bAccepted ? "as " + Text : Text).second)
					<< "two answers to " << Packet.m_Header.m_ProtocolInstance;
			}
			return Answers;
		}

		// A login made until it is accepted (the gate asks a server known silent again every few seconds).
		double fp_LoginUntilAccepted(char _Server, int _i, uint64_t _Id)
		{
			auto Start = std::chrono::steady_clock::now();
			std::string Name = fg_Name(_Server, _i);
			while (fg_Since(Start) < 30.0)
			{
				m_pHost->f_Send(m_Client, fg_StartPacket(_Id, fg_PasswordStart(fg_DN(Name).c_str(), (Name + "-pw").c_str())));
				auto Answers = fp_Answers();
				if (Answers[_Id] == "as " + Name)
					return fg_Since(Start);
				EXPECT_EQ(Answers[_Id], mc_pUnreachable);
				std::this_thread::sleep_for(std::chrono::milliseconds(250));
			}
			ADD_FAILURE() << "no login of " << Name << " accepted within 30 s";
			return fg_Since(Start);
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};
}

// 32 logins at once while the first server is frozen: the first eight wait for it, one login's time-out,
// and the rest are refused at once when the first time-out tells the gate; every one is answered as the
// directory's failure within about one login's time-out, none as a wrong password. Meanwhile a credential
// resolution is answered at once. After the thaw a login is accepted as soon as the gate's probe is due.
TEST_F(CLoginOutages, FrozenDirectoryAnswersThirtyTwoLoginsWithinOneTimeOut)
{
	// Warm: the look-up's and the password's connections to the first server are kept from here.
	EXPECT_LT(fp_LoginUntilAccepted('a', 0, 1), 5.0);
	double Slowest = 0.0;
	{
		NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
		auto Start = std::chrono::steady_clock::now();
		fp_SendLogins('a', mc_nPeople, 100);
		m_pHost->f_Settle();
		Slowest = fg_Since(Start);
		std::map<uint64_t, std::string> Answers = fp_Answers();
		ASSERT_EQ(Answers.size(), size_t(mc_nPeople));
		for (auto const &[Id, Answer] : Answers)
			EXPECT_EQ(Answer, mc_pUnreachable) << Id;
		// Within about one time-out, not one after the other: 32 in sequence would take 32 of them.
		EXPECT_LT(Slowest, 1.5 * c_OneTimeOut + 2.0) << "the slowest of 32 logins";
		EXPECT_GE(Slowest, double(CLDAPConnection::mc_LoginTimeLimitSeconds) - 1.0) << "no login waited for the silence";
		// Most were refused by the gate, with the silence it keeps.
		size_t nKnownSilent = m_pHost->f_LogLines("has not answered for").size();
		EXPECT_GE(nKnownSilent, size_t(mc_nPeople - 8)) << ::testing::PrintToString(m_pHost->m_Log);
		EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));

		// Known silent: a resolution is answered at once.
		auto ResolveStart = std::chrono::steady_clock::now();
		m_pHost->f_Resolve(fg_DN(fg_Name('a', 1)), fg_Name('a', 1) + "-pw");
		EXPECT_LT(fg_Since(ResolveStart), 2.0);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}
	// Thawed: accepted once the probe is due (every 3 s), within a few seconds.
	EXPECT_LT(fp_LoginUntilAccepted('a', 2, 200), 10.0);
	std::printf("32 logins against a frozen directory: slowest answer %.1f s, one login's time-out %.1f s\n", Slowest, c_OneTimeOut);
}

// The first server is frozen and known silent (a login met its time-out); the second answers. Its logins,
// 20 at once, are answered at once and accepted (a distinguished name is asked of the servers in order: the
// first one's gate refuses at once, the second holds it), and the first server's logins keep being refused
// at once meanwhile.
TEST_F(CLoginOutages, OneSilentServerHoldsNoLoginOfAnother)
{
	NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
	auto Start = std::chrono::steady_clock::now();
	fp_SendLogins('a', 1, 300);
	m_pHost->f_Settle();
	EXPECT_GE(fg_Since(Start), double(CLDAPConnection::mc_LoginTimeLimitSeconds) - 1.0) << "the first login did not meet the silence";
	EXPECT_EQ(fp_Answers()[300], mc_pUnreachable);

	Start = std::chrono::steady_clock::now();
	fp_SendLogins('b', 20, 400);
	fp_SendLogins('a', 4, 500);
	m_pHost->f_Settle();
	double Seconds = fg_Since(Start);
	std::map<uint64_t, std::string> Answers = fp_Answers();
	ASSERT_EQ(Answers.size(), 24u);
	for (int i = 0; i < 20; ++i)
		EXPECT_EQ(Answers[400 + uint64_t(i)], "as " + fg_Name('b', i));
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(Answers[500 + uint64_t(i)], mc_pUnreachable);
	EXPECT_LT(Seconds, 5.0) << "the second server's logins waited for the first";
	EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	std::printf("20 logins of a second server while the first is silent: %.2f s\n", Seconds);
}

// The first server frozen and known silent, and its probe due (its interval passed since the silence was
// found): the second server's logins do not take the probe, which would hold one of them for a time-out
// (a distinguished name is asked of the servers in order, and the first would have let it through to wait
// for the silence). They are answered at once, and the probe stays due for the login that needs the first
// server, which waits for its silence.
TEST_F(CLoginOutages, ProbeOfASilentServerIsLeftToALoginThatNeedsIt)
{
	NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
	fp_SendLogins('a', 1, 700);
	m_pHost->f_Settle();
	EXPECT_EQ(fp_Answers()[700], mc_pUnreachable);
	std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(CServerGateOptions().m_ProbeSeconds * 1000) + 500));

	auto Start = std::chrono::steady_clock::now();
	fp_SendLogins('b', 4, 800);
	m_pHost->f_Settle();
	double Seconds = fg_Since(Start);
	std::map<uint64_t, std::string> Answers = fp_Answers();
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(Answers[800 + uint64_t(i)], "as " + fg_Name('b', i));
	EXPECT_LT(Seconds, c_OneTimeOut / 2) << "a login of the second server waited for the first one's silence";

	Start = std::chrono::steady_clock::now();
	fp_SendLogins('a', 1, 900);
	m_pHost->f_Settle();
	EXPECT_EQ(fp_Answers()[900], mc_pUnreachable);
	EXPECT_GE(fg_Since(Start), double(CLDAPConnection::mc_LoginTimeLimitSeconds) - 1.0) << "the first server's login did not probe it";
	EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	std::printf("4 logins of a second server with the first one's probe due: %.2f s\n", Seconds);
}

// A stop with logins under way and queued (the first server frozen): every one is answered at once as the
// service stopping, and the stop takes moments, not the logins' time-outs.
TEST_F(CLoginOutages, StopAnswersTheLoginsUnderWay)
{
	NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
	size_t nEnds = m_pHost->f_ProtocolEnds().size();
	fp_SendLogins('a', mc_nPeople, 600);
	// Under way: some wait for the server, the rest for a place.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	ASSERT_GT(m_pHost->m_pHandlers->f_GetUnfinished(), 0);
	auto Start = std::chrono::steady_clock::now();
	m_pHost->m_pHandlers->f_StopChecks();
	double Seconds = fg_Since(Start);
	EXPECT_LT(Seconds, 2.0) << "the stop waited for the logins";
	EXPECT_EQ(m_pHost->m_pHandlers->f_GetUnfinished(), 0);
	std::map<uint64_t, std::string> Answers = fp_Answers();
	ASSERT_EQ(Answers.size(), size_t(mc_nPeople));
	for (auto const &[Id, Answer] : Answers)
		EXPECT_EQ(Answer, "Authentication failed (the service is stopping)") << Id;
	// Each ended on the server side too, with no resource.
	std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
	ASSERT_EQ(Ends.size(), nEnds + size_t(mc_nPeople));
	for (size_t i = nEnds; i < Ends.size(); ++i)
		EXPECT_EQ(Ends[i].m_Resource, 0);
	EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	std::printf("a stop with %d logins under way: %.2f s\n", mc_nPeople, Seconds);
}
