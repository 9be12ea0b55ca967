// Password logins while a directory does not answer (slapd frozen with SIGSTOP: its connections stay up,
// nothing answers) and while it answers slowly (a proxy that holds binds and lets searches through). Each
// login's directory steps run on a thread of their own, and the server's gate decides by a probe of its own
// (a read of the root DSE on a fresh connection) whether a server that leaves a call waiting is silent or
// slow: a silent one has every login refused at once with its reason until the gate's background probe
// finds it again, a slow one has its checks eased, and no login waits for a place longer than
// LoginQueueSeconds. The tests wait for events (answers, the gate's state, its log lines) and compare what
// they must time with one login's time-out.

#include "authintegration/login/test/login_test_host.h"
#include "testenv/bind_hold_proxy.h"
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
	constexpr char const *mc_pSlow = "Authentication failed (the directory answered too slowly)";
	constexpr char const *mc_pBusy = "Authentication failed (the service is too busy: try again shortly)";
	constexpr char const *mc_pStopping = "Authentication failed (the service is stopping)";
	// One login's wait for a silent server: the look-up's time limit (or the bind's) and the grace after it.
	double const c_OneTimeOut = double(CLDAPConnection::mc_LoginTimeLimitSeconds) + CLDAPThreadCall::mc_GraceSeconds;
	// Past a bind's time-out and its grace: a bind held this long is given up.
	constexpr double mc_PastTheTimeOut = 14.0;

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
			fp_AddUsers();
			m_Client = m_pHost->f_OpenClient();
		}

		void TearDown() override
		{
			if (m_pHost)
			{
				for (CLDAPConnection *pConnection = m_pHost->m_Secondary.f_GetFirstMember(); pConnection;
					 pConnection = CLDAPSecondaryList::fs_GetNextMember(pConnection))
					EXPECT_EQ(fg_Std(pConnection->f_GetGate()->f_GetInvariantFault()), "");
			}
			m_pHost.reset();
		}

		void fp_AddUsers()
		{
			for (char Server : {'a', 'b'})
			{
				for (int i = 0; i < mc_nPeople; ++i)
					m_pHost->f_AddUser(fg_GUIDKey(fg_GUID(Server, i)), CLoginTestHost::fs_Paired(fp_Resource(Server, i), fg_Name(Server, i).c_str()));
			}
		}

		// A host whose only directory is the first slapd behind a proxy that holds binds, with these keys of the
		// server's node; warmed by _nWarm logins at once (each look-up connection they bind is kept).
		void fp_UseProxy(NVelTest::CBindHoldProxy &_Proxy, std::map<std::string, std::string> const &_Keys, int _nWarm)
		{
			m_pHost.reset();
			m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
			m_pHost->f_AddServerAt(_Proxy.f_Port(), "Simple", std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword, true, mc_pPeople, _Keys);
			fp_AddUsers();
			m_Client = m_pHost->f_OpenClient();
			_Proxy.f_Hold(0.0);
			fp_SendLogins('a', _nWarm, 9000);
			m_pHost->f_Settle();
			std::map<uint64_t, std::string> Answers = fp_Answers();
			for (int i = 0; i < _nWarm; ++i)
				ASSERT_EQ(Answers[9000 + uint64_t(i)], "as " + fg_Name('a', i)) << "the warm-up failed";
		}

		static int32_t fp_Resource(char _Server, int _i)
		{
			return (_Server == 'a' ? 1000 : 2000) + _i;
		}

		CServerGate &fp_Gate(int _iServer)
		{
			CLDAPConnection *pConnection = m_pHost->m_Secondary.f_GetFirstMember();
			for (int i = 0; i < _iServer; ++i)
				pConnection = CLDAPSecondaryList::fs_GetNextMember(pConnection);
			return *pConnection->f_GetGate();
		}

		// The answers until _n have come (they reach the client's inbox after the service sent them), or _Seconds.
		std::map<uint64_t, std::string> fp_AnswersUntil(size_t _n, double _Seconds)
		{
			std::map<uint64_t, std::string> Answers;
			auto Start = std::chrono::steady_clock::now();
			do
			{
				for (auto const &[Id, Answer] : fp_Answers())
					EXPECT_TRUE(Answers.emplace(Id, Answer).second) << "two answers to " << Id;
				if (Answers.size() < _n)
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
			} while (Answers.size() < _n && fg_Since(Start) < _Seconds);
			return Answers;
		}

		// Waits until the gate's health is _Health: true when it came within _Seconds.
		static bool fp_AwaitHealth(CServerGate &_Gate, CServerGate::EHealth _Health, double _Seconds)
		{
			auto Start = std::chrono::steady_clock::now();
			while (_Gate.f_GetHealth() != _Health && fg_Since(Start) < _Seconds)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			return _Gate.f_GetHealth() == _Health;
		}

		// The login of one person sent (processed by the session, not answered yet).
		void fp_SendLogin(char _Server, int _i, uint64_t _Id)
		{
			std::string Name = fg_Name(_Server, _i);
			m_pHost->f_SendOnly(m_Client, fg_StartPacket(_Id, fg_PasswordStart(fg_DN(Name).c_str(), (Name + "-pw").c_str())));
		}

		// Logins of these people sent at once, ids from _FirstId.
		void fp_SendLogins(char _Server, int _nPeople, uint64_t _FirstId)
		{
			for (int i = 0; i < _nPeople; ++i)
				fp_SendLogin(_Server, i, _FirstId + uint64_t(i));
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

		// One login, settled: its answer and its seconds.
		std::pair<std::string, double> fp_Login(char _Server, int _i, uint64_t _Id)
		{
			auto Start = std::chrono::steady_clock::now();
			fp_SendLogin(_Server, _i, _Id);
			m_pHost->f_Settle();
			double Seconds = fg_Since(Start);
			return {fp_Answers()[_Id], Seconds};
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		int64_t m_Client = 0;
	};
}

// 32 logins at once while the first server is frozen: the first eight wait for it, and the server's gate,
// whose probe finds no answer while they wait, refuses them and the rest with its reason before their own
// time-outs. Every one is answered as the directory's failure, none as a wrong password; meanwhile a credential
// resolution is answered from the gate's state without a wait.
TEST_F(CLoginOutages, FrozenDirectoryAnswersThirtyTwoLoginsWithinOneTimeOut)
{
	// Warm: the look-up's and the password's connections to the first server are kept from here.
	fp_SendLogins('a', 1, 1);
	m_pHost->f_Settle();
	ASSERT_EQ(fp_Answers()[1], "as " + fg_Name('a', 0));
	CServerGate &Gate = fp_Gate(0);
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
		EXPECT_EQ(Gate.f_GetHealth(), CServerGate::EHealth::Unreachable);
		// Found by the gate's probe, once, and every login refused with its reason.
		EXPECT_EQ(m_pHost->f_GateLines("does not answer").size(), 1u) << ::testing::PrintToString(m_pHost->f_GateLines(""));
		EXPECT_GE(m_pHost->f_LogLines("has not answered for").size(), size_t(mc_nPeople)) << ::testing::PrintToString(m_pHost->m_Log);
		EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
		// Not one after the other, and none waited out its own time-out.
		EXPECT_LT(Slowest, c_OneTimeOut) << "a login waited for its own time-out";

		// Known silent: a resolution is answered from the gate's state (a wait for the silence would be a time-out).
		auto ResolveStart = std::chrono::steady_clock::now();
		m_pHost->f_Resolve(fg_DN(fg_Name('a', 1)), fg_Name('a', 1) + "-pw");
		EXPECT_LT(fg_Since(ResolveStart), c_OneTimeOut / 2);
		EXPECT_EQ(m_pHost->f_ResolveEnds().back().m_Resource, 0);
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}
	std::printf("32 logins against a frozen directory: slowest answer %.1f s, one login's time-out %.1f s\n", Slowest, c_OneTimeOut);
}

// During an outage, logins that come one at a time, a few seconds apart (users who try again), are each
// answered at once from the gate's state: none is the probe, which runs on the gate's own thread meanwhile
// (its count grows while no login is under way). Thawed, the background probe finds the server again without
// any login, and the next login is accepted at its first try.
TEST_F(CLoginOutages, LoneLoginsDuringAnOutageAreAnsweredAtOnceAndTheProbeFindsTheServer)
{
	fp_SendLogins('a', 1, 1);
	m_pHost->f_Settle();
	ASSERT_EQ(fp_Answers()[1], "as " + fg_Name('a', 0));
	CServerGate &Gate = fp_Gate(0);
	{
		NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
		// The first login meets the silence; the gate's probe decides while it waits.
		auto [First, FirstSeconds] = fp_Login('a', 1, 10);
		EXPECT_EQ(First, mc_pUnreachable);
		ASSERT_EQ(Gate.f_GetHealth(), CServerGate::EHealth::Unreachable);
		// One login every few seconds, each past the gate's first probe interval (under the rule before, each such
		// login was the probe and waited out a time-out).
		std::vector<double> Seconds;
		int64_t ProbesBefore = Gate.f_GetProbes();
		for (int i = 0; i < 4; ++i)
		{
			std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(CServerGateOptions().m_ProbeSeconds * 1000) + 500));
			size_t nRefusals = m_pHost->f_LogLines("has not answered for").size();
			auto [Answer, Time] = fp_Login('a', 2 + i, 20 + uint64_t(i));
			EXPECT_EQ(Answer, mc_pUnreachable);
			EXPECT_EQ(m_pHost->f_LogLines("has not answered for").size(), nRefusals + 1) << "not refused from the gate's state";
			Seconds.push_back(Time);
		}
		for (double Time : Seconds)
			EXPECT_LT(Time, c_OneTimeOut / 4) << "a lone login waited for the silent server";
		// The gate asked by itself meanwhile, with no login under way, and met no answer.
		EXPECT_GT(Gate.f_GetProbes(), ProbesBefore) << "the gate did not probe by itself";
		EXPECT_EQ(Gate.f_GetProbesAnswered(), 0);
		std::printf("lone logins during an outage: the first %.2f s, then %.2f %.2f %.2f %.2f s\n", FirstSeconds, Seconds[0], Seconds[1], Seconds[2],
			Seconds[3]);
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}
	// Thawed: the gate's own probe finds it (within its longest interval), with no login in between.
	size_t nLogins = m_pHost->f_ProtocolEnds().size();
	EXPECT_TRUE(fp_AwaitHealth(Gate, CServerGate::EHealth::Answering, 2 * CServerGateOptions().m_MaxProbeSeconds));
	EXPECT_EQ(m_pHost->f_ProtocolEnds().size(), nLogins);
	EXPECT_EQ(m_pHost->f_GateLines("answers again").size(), 1u) << ::testing::PrintToString(m_pHost->f_GateLines(""));
	EXPECT_GE(Gate.f_GetProbesAnswered(), 1);
	auto [Answer, Time] = fp_Login('a', 9, 90);
	EXPECT_EQ(Answer, "as " + fg_Name('a', 9));
}

// The first server is frozen and known silent (a login met it); the second answers. Its logins, 20 at once,
// are answered and accepted (a distinguished name is asked of the servers in order: the first one's gate
// refuses at once, the second holds it), and the first server's logins keep being refused at once meanwhile.
TEST_F(CLoginOutages, OneSilentServerHoldsNoLoginOfAnother)
{
	NVelTest::CFrozenSlapd Frozen(*g_pFirst, 120.0);
	fp_SendLogins('a', 1, 300);
	m_pHost->f_Settle();
	EXPECT_EQ(fp_Answers()[300], mc_pUnreachable);
	ASSERT_EQ(fp_Gate(0).f_GetHealth(), CServerGate::EHealth::Unreachable);

	auto Start = std::chrono::steady_clock::now();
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
	EXPECT_LT(Seconds, c_OneTimeOut / 2) << "the second server's logins waited for the first";
	EXPECT_EQ(fp_Gate(1).f_GetHealth(), CServerGate::EHealth::Answering);
	EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	std::printf("20 logins of a second server while the first is silent: %.2f s\n", Seconds);
}

// A server whose binds are held past their time-out while it answers searches at once (a host too busy for
// the checks it is sent): the checks time out, and the gate's probe, answered, names it slow, not
// unreachable. The eight logins of the burst are answered "the directory answered too slowly", the checks
// are halved once for the burst (one log line), and once the binds go through again every right password is
// accepted and the checks come back to ConcurrentLoginChecks (one line). No password is taken for wrong.
TEST_F(CLoginOutages, SlowChecksAreEasedNotRefusedAsUnreachable)
{
	NVelTest::CBindHoldProxy Proxy(g_pFirst->f_Port());
	ASSERT_NO_FATAL_FAILURE(fp_UseProxy(Proxy, {}, 8));
	CServerGate &Gate = fp_Gate(0);
	ASSERT_EQ(Gate.f_GetCheckLimit(), 8);

	Proxy.f_Hold(mc_PastTheTimeOut);
	int nHeld = Proxy.f_Held();
	fp_SendLogins('a', 8, 100);
	m_pHost->f_Settle();
	std::map<uint64_t, std::string> Answers = fp_Answers();
	ASSERT_EQ(Answers.size(), 8u);
	for (auto const &[Id, Answer] : Answers)
		EXPECT_EQ(Answer, mc_pSlow) << Id;
	EXPECT_EQ(Proxy.f_Held() - nHeld, 8) << "the checks' binds were not the ones held";
	EXPECT_EQ(Gate.f_GetHealth(), CServerGate::EHealth::Answering);
	EXPECT_EQ(Gate.f_GetCheckLimit(), 4);
	EXPECT_EQ(m_pHost->f_GateLines("answered too slowly").size(), 1u) << ::testing::PrintToString(m_pHost->f_GateLines(""));
	EXPECT_EQ(m_pHost->f_GateLines("does not answer").size(), 0u);
	EXPECT_GE(Gate.f_GetProbesAnswered(), 1);
	EXPECT_EQ(m_pHost->f_LogLines("the directory answered too slowly: LDAP server").size(), 8u) << ::testing::PrintToString(m_pHost->m_Log);
	EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));

	// It keeps up again: every right password is accepted, and each answered check gives a place back.
	Proxy.f_Hold(0.0);
	fp_SendLogins('a', 8, 200);
	m_pHost->f_Settle();
	Answers = fp_Answers();
	ASSERT_EQ(Answers.size(), 8u);
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(Answers[200 + uint64_t(i)], "as " + fg_Name('a', i));
	EXPECT_EQ(Gate.f_GetCheckLimit(), 8);
	EXPECT_EQ(m_pHost->f_GateLines("keeps up again").size(), 1u);
	EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
}

// One check at a time, a bind held a few seconds (within its time-out), and logins queued behind it with a
// bound of two seconds: the first is accepted when its bind goes through; the others, which waited the bound
// for a place, are answered "too busy" and never reach the server (the proxy saw one held bind).
TEST_F(CLoginOutages, QueuedLoginPastItsBoundIsAnsweredBusy)
{
	NVelTest::CBindHoldProxy Proxy(g_pFirst->f_Port());
	ASSERT_NO_FATAL_FAILURE(fp_UseProxy(Proxy, {{"ConcurrentLoginChecks", "1"}, {"LoginQueueSeconds", "2"}}, 1));
	Proxy.f_Hold(5.0);
	int nHeld = Proxy.f_Held();
	fp_SendLogins('a', 3, 100);
	m_pHost->f_Settle();
	std::map<uint64_t, std::string> Answers = fp_Answers();
	ASSERT_EQ(Answers.size(), 3u);
	int nAccepted = 0, nBusy = 0;
	for (auto const &[Id, Answer] : Answers)
	{
		nAccepted += Answer.rfind("as ", 0) == 0;
		nBusy += Answer == mc_pBusy;
	}
	EXPECT_EQ(nAccepted, 1) << ::testing::PrintToString(Answers);
	EXPECT_EQ(nBusy, 2) << ::testing::PrintToString(Answers);
	EXPECT_EQ(Proxy.f_Held() - nHeld, 1) << "a login past its bound was checked all the same";
	EXPECT_EQ(m_pHost->f_LogLines("had no place for the login, which waited").size(), 2u) << ::testing::PrintToString(m_pHost->m_Log);
	EXPECT_FALSE(m_pHost->f_Logged("Refused password login"));
}

// A stop with logins under way and queued (binds held far past their time-out, no bound on the queue): every
// one is answered at once as the service stopping, and the stop takes moments, not the logins' time-outs.
TEST_F(CLoginOutages, StopAnswersTheLoginsUnderWay)
{
	NVelTest::CBindHoldProxy Proxy(g_pFirst->f_Port());
	ASSERT_NO_FATAL_FAILURE(fp_UseProxy(Proxy, {{"LoginQueueSeconds", "0"}}, 8));
	Proxy.f_Hold(120.0);
	size_t nEnds = m_pHost->f_ProtocolEnds().size();
	fp_SendLogins('a', mc_nPeople, 600);
	// Under way: eight binds held, the rest waiting for a place.
	CServerGate &Gate = fp_Gate(0);
	auto Wait = std::chrono::steady_clock::now();
	while (Gate.f_GetAtOnce(CServerGate::ELane::Check) < 8 && fg_Since(Wait) < 60.0)
	{
		// The worker's step between a login's look-up and its check.
		m_pHost->m_pHandlers->f_AnswerFinished();
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_EQ(Gate.f_GetAtOnce(CServerGate::ELane::Check), 8);
	ASSERT_EQ(m_pHost->m_pHandlers->f_GetUnfinished(), mint(mc_nPeople));
	auto Start = std::chrono::steady_clock::now();
	m_pHost->m_pHandlers->f_StopChecks();
	double Seconds = fg_Since(Start);
	EXPECT_LT(Seconds, c_OneTimeOut / 2) << "the stop waited for the logins";
	EXPECT_EQ(m_pHost->m_pHandlers->f_GetUnfinished(), 0);
	std::map<uint64_t, std::string> Answers = fp_AnswersUntil(size_t(mc_nPeople), 60.0);
	ASSERT_EQ(Answers.size(), size_t(mc_nPeople));
	for (auto const &[Id, Answer] : Answers)
		EXPECT_EQ(Answer, mc_pStopping) << Id;
	// Each ended on the server side too, with no resource.
	std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
	ASSERT_EQ(Ends.size(), nEnds + size_t(mc_nPeople));
	for (size_t i = nEnds; i < Ends.size(); ++i)
		EXPECT_EQ(Ends[i].m_Resource, 0);
	std::printf("a stop with %d logins under way: %.2f s\n", mc_nPeople, Seconds);
}
