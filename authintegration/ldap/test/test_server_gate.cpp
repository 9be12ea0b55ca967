// The server gate's decisions with a probe whose answers the test gives (a slow server is eased once per
// burst and comes back one answered check at a time; a time-out is decided by the probe; a silent server is
// asked at intervals that double to their cap; a login past its bound is busy unless the gate is deciding;
// a call that waits long has the gate probe once), and the probe itself against real peers (slapd answering
// and frozen, a port that refuses). The gate's invariant is checked after each step.

#include "authintegration/ldap/server_probe.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/frozen_peer.h"
#include "testenv/refusing_port.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using EHealth = CServerGate::EHealth;
using EProbe = CServerGate::EProbe;
using ELane = CServerGate::ELane;

namespace
{
	NVelTest::CSlapd *g_pServer = nullptr;

	class CServer : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pServer = std::make_unique<NVelTest::CSlapd>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pServer = m_pServer.get();
		}
		void TearDown() override
		{
			g_pServer = nullptr;
			m_pServer.reset();
		}

	private:
		std::unique_ptr<NVelTest::CSlapd> m_pServer;
	};

	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CServer);

	double fg_Since(std::chrono::steady_clock::time_point _Start)
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
	}

	// Answers a gate's probes as the test says: the results queued, then _Default; while m_bHold each probe
	// waits until released (or the gate's stop).
	class CScriptedProbe
	{
	public:
		explicit CScriptedProbe(EProbe _Default = EProbe::Answered)
			: m_Default(_Default)
		{
		}
		~CScriptedProbe()
		{
			CloseHandle(m_hRelease);
		}

		CServerGate::FProbe f_Probe()
		{
			return [this](HANDLE _hStop, double, CStr &o_Failure) {
				{
					std::lock_guard<std::mutex> Lock(m_Lock);
					m_Starts.push_back(std::chrono::steady_clock::now());
				}
				if (m_bHold)
				{
					HANDLE Handles[] = {m_hRelease, _hStop};
					WaitForMultipleObjects(_hStop ? 2 : 1, Handles, FALSE, INFINITE);
				}
				std::lock_guard<std::mutex> Lock(m_Lock);
				EProbe Result = m_Default;
				if (!m_Results.empty())
				{
					Result = m_Results.front();
					m_Results.pop_front();
				}
				if (Result != EProbe::Answered)
					o_Failure = "the test's probe met nothing";
				return Result;
			};
		}
		void f_Queue(std::vector<EProbe> const &_Results)
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			m_Results.insert(m_Results.end(), _Results.begin(), _Results.end());
		}
		std::vector<std::chrono::steady_clock::time_point> f_Starts()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_Starts;
		}
		void f_Release()
		{
			SetEvent(m_hRelease);
		}

		std::atomic<bool> m_bHold{false};

	private:
		std::mutex m_Lock;
		std::deque<EProbe> m_Results;
		EProbe m_Default;
		std::vector<std::chrono::steady_clock::time_point> m_Starts;
		HANDLE m_hRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	};

	// A gate deciding by the script, its log lines kept.
	struct CGateUnderTest
	{
		CGateUnderTest(CScriptedProbe &_Probe, CServerGateOptions const &_Options = CServerGateOptions())
			: m_pGate(std::make_shared<CServerGate>(CStr("dc1"), _Options))
		{
			m_pGate->f_SetProbe(_Probe.f_Probe());
			m_pGate->f_SetLog([this](CStr const &_Line) {
				std::lock_guard<std::mutex> Lock(m_Lock);
				m_Lines.push_back(fg_Std(_Line));
			});
		}
		~CGateUnderTest()
		{
			m_pGate->f_Retire();
		}
		size_t f_Lines(std::string const &_Text)
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			size_t n = 0;
			for (std::string const &Line : m_Lines)
				n += Line.find(_Text) != std::string::npos;
			return n;
		}
		std::string f_All()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			std::string All;
			for (std::string const &Line : m_Lines)
				All += Line + "\n";
			return All;
		}
		bool f_AwaitHealth(EHealth _Health, double _Seconds = 60.0)
		{
			auto Start = std::chrono::steady_clock::now();
			while (m_pGate->f_GetHealth() != _Health && fg_Since(Start) < _Seconds)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			return m_pGate->f_GetHealth() == _Health;
		}
		std::string f_Fault()
		{
			char const *pFault = m_pGate->f_GetInvariantFault();
			return pFault ? pFault : "";
		}

		CServerGatePtr m_pGate;
		std::mutex m_Lock;
		std::vector<std::string> m_Lines;
	};
}

// Time-outs while the server answers other calls: the checks are halved at once, once per burst (a call begun
// before the last halving was sent under the old limit), never below one; each answered check gives one place
// back, up to ConcurrentLoginChecks, and the way back is logged once.
TEST(ServerGate, SlowServerIsEasedOncePerBurstAndComesBackOneCheckAtATime)
{
	CScriptedProbe Probe;
	CGateUnderTest Test(Probe);
	CServerGate &Gate = *Test.m_pGate;
	struct CStep
	{
		char const *m_pWhat;
		bool m_bBegunAfterLastHalving;
		int32_t m_Limit;
	};
	CStep const c_Steps[] = {
		{"a burst's first time-out", true, 4},
		{"the same burst's next time-out", false, 4},
		{"a call begun under the new limit", true, 2},
		{"and again", true, 1},
		{"at one", true, 1},
	};
	ULONGLONG BurstStart = GetTickCount64();
	for (CStep const &Step : c_Steps)
	{
		SCOPED_TRACE(Step.m_pWhat);
		// Answered just now: the time-out is slowness.
		Gate.f_Answered();
		ULONGLONG WaitStart = Step.m_bBegunAfterLastHalving ? GetTickCount64() : BurstStart;
		Gate.f_CallTimedOut(CStr("no answer to a bind within 8 s"), WaitStart);
		EXPECT_EQ(Gate.f_GetCheckLimit(), Step.m_Limit);
		EXPECT_EQ(Gate.f_GetHealth(), EHealth::Answering);
		EXPECT_EQ(Test.f_Fault(), "");
	}
	EXPECT_EQ(Test.f_Lines("answered too slowly"), 3u) << Test.f_All();
	EXPECT_EQ(Probe.f_Starts().size(), 0u) << "an answering server was probed for its time-outs";

	// Checks answered one after another: one place back each.
	for (int32_t Expected = 2; Expected <= 8; ++Expected)
	{
		CStr Reason;
		ASSERT_EQ(Gate.f_Enter(ELane::Check, nullptr, 0, Reason), CServerGate::EAdmit_Go);
		Gate.f_Leave(ELane::Check, CServerGate::EAdmit_Go, true);
		EXPECT_EQ(Gate.f_GetCheckLimit(), Expected);
		EXPECT_EQ(Test.f_Fault(), "");
	}
	// A look-up gives none back: only checks show that the server keeps up with checks.
	EXPECT_EQ(Test.f_Lines("keeps up again"), 1u) << Test.f_All();
}

// A time-out with no answer of the server lately: suspect, and the gate's probe decides. Answered: slow, eased,
// never refused; refused at once (the server is down and says so): answering, not eased; silent: unreachable,
// every login refused at once with the reason, which names both what was met.
TEST(ServerGate, ATimeOutIsDecidedByTheProbe)
{
	struct CCase
	{
		EProbe m_Probe;
		EHealth m_Health;
		int32_t m_Limit;
		char const *m_pLine;
	};
	CCase const c_Cases[] = {
		{EProbe::Answered, EHealth::Answering, 4, "answered too slowly"},
		{EProbe::Refused, EHealth::Answering, 8, nullptr},
		{EProbe::Silent, EHealth::Unreachable, 8, "does not answer"},
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(int(Case.m_Probe));
		CScriptedProbe Probe(Case.m_Probe);
		Probe.m_bHold = true;
		CGateUnderTest Test(Probe);
		CServerGate &Gate = *Test.m_pGate;
		Gate.f_CallTimedOut(CStr("no answer to a bind within 8 s"), GetTickCount64());
		EXPECT_EQ(Gate.f_GetHealth(), EHealth::Suspect);
		EXPECT_EQ(Test.f_Fault(), "");
		// A login meanwhile waits for the verdict.
		CServerGate::EAdmit Admitted = CServerGate::EAdmit_Stopped;
		CStr Reason;
		CServerGate::CPlaceWait Waited;
		std::thread Login([&] { Admitted = Gate.f_Enter(ELane::Lookup, nullptr, &Waited, Reason); });
		Probe.f_Release();
		Login.join();
		EXPECT_EQ(Gate.f_AwaitVerdict(nullptr), Case.m_Health);
		EXPECT_EQ(Gate.f_GetCheckLimit(), Case.m_Limit);
		EXPECT_EQ(Test.f_Lines(Case.m_pLine ? Case.m_pLine : "dc1"), Case.m_pLine ? 1u : 0u) << Test.f_All();
		if (Case.m_Health == EHealth::Unreachable)
		{
			EXPECT_EQ(Admitted, CServerGate::EAdmit_Refused);
			std::string Text = fg_Std(Reason);
			EXPECT_NE(Text.find("LDAP server 'dc1' has not answered for"), std::string::npos) << Text;
			EXPECT_NE(Text.find("no answer to a bind within 8 s; the test's probe met nothing"), std::string::npos) << Text;
			EXPECT_EQ(Gate.f_Enter(ELane::Check, nullptr, 0, Reason), CServerGate::EAdmit_Refused);
		}
		else
		{
			EXPECT_EQ(Admitted, CServerGate::EAdmit_Go);
			Gate.f_Leave(ELane::Lookup, Admitted);
		}
		EXPECT_EQ(Test.f_Fault(), "");
	}
}

// A silent server is asked by the gate alone, at intervals that double from the first to the cap (each ±10 %),
// and the first answer ends the outage, logged once.
TEST(ServerGate, SilentServerIsAskedWithBackOffUntilItAnswers)
{
	CServerGateOptions Options;
	Options.m_ProbeSeconds = 0.2;
	Options.m_MaxProbeSeconds = 0.8;
	CScriptedProbe Probe(EProbe::Silent);
	Probe.f_Queue({EProbe::Silent, EProbe::Silent, EProbe::Silent, EProbe::Silent, EProbe::Silent, EProbe::Answered});
	CGateUnderTest Test(Probe, Options);
	Test.m_pGate->f_CallTimedOut(CStr("no connection within 8 s"), GetTickCount64());
	ASSERT_TRUE(Test.f_AwaitHealth(EHealth::Unreachable));
	ASSERT_TRUE(Test.f_AwaitHealth(EHealth::Answering));
	EXPECT_EQ(Test.f_Lines("answers again"), 1u) << Test.f_All();
	EXPECT_EQ(Test.f_Lines("does not answer"), 1u) << Test.f_All();
	auto Starts = Probe.f_Starts();
	ASSERT_EQ(Starts.size(), 6u);
	// After the verdict: 0.2, 0.4, 0.8, then the cap. A loaded machine only makes them longer.
	double const c_Intervals[] = {0.2, 0.4, 0.8, 0.8, 0.8};
	for (size_t i = 1; i < Starts.size(); ++i)
	{
		double Seconds = std::chrono::duration<double>(Starts[i] - Starts[i - 1]).count();
		EXPECT_GE(Seconds, 0.85 * c_Intervals[i - 1]) << "interval " << i;
	}
	EXPECT_EQ(Test.m_pGate->f_GetProbesAnswered(), 1);
	EXPECT_EQ(Test.f_Fault(), "");
}

// A login that finds every place taken waits until it has waited its bound for places in all, then is busy; a
// free place is taken whatever it waited. While the gate probes a call that waits too long, a login past its
// bound waits for the verdict instead (the cause decides its answer), and that wait is not counted.
TEST(ServerGate, WaitForAPlaceIsBoundedUnlessTheGateIsDeciding)
{
	CServerGateOptions Options;
	Options.m_MaxAtOnce = 1;
	Options.m_QueueSeconds = 0.3;
	Options.m_OverdueSeconds = 0.1;
	CScriptedProbe Probe(EProbe::Silent);
	Probe.m_bHold = true;
	CGateUnderTest Test(Probe, Options);
	CServerGate &Gate = *Test.m_pGate;
	CStr Reason;
	// Past its bound already, but a place is free: taken, and nothing added to its wait.
	CServerGate::CPlaceWait LongWait{5.0};
	ASSERT_EQ(Gate.f_Enter(ELane::Check, nullptr, &LongWait, Reason), CServerGate::EAdmit_Go);
	EXPECT_EQ(LongWait.m_Seconds, 5.0);
	// A look-up has its own lane.
	CServerGate::CPlaceWait Fresh;
	ASSERT_EQ(Gate.f_Enter(ELane::Lookup, nullptr, &Fresh, Reason), CServerGate::EAdmit_Go);
	Gate.f_Leave(ELane::Lookup, CServerGate::EAdmit_Go, true);
	// A check finds the place taken: busy once it has waited the bound.
	auto Start = std::chrono::steady_clock::now();
	EXPECT_EQ(Gate.f_Enter(ELane::Check, nullptr, &Fresh, Reason), CServerGate::EAdmit_Busy);
	EXPECT_GE(fg_Since(Start), 0.25);
	EXPECT_GE(Fresh.m_Seconds, 0.3);
	EXPECT_NE(fg_Std(Reason).find("LDAP server 'dc1' had no place for the login, which waited"), std::string::npos) << fg_Std(Reason);
	EXPECT_EQ(Probe.f_Starts().size(), 0u);

	// The check under way waits past the overdue time: the gate probes (and the probe holds).
	int64_t Call = Gate.f_CallBegan();
	auto Wait = std::chrono::steady_clock::now();
	while (Probe.f_Starts().empty() && fg_Since(Wait) < 60.0)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(Probe.f_Starts().size(), 1u);
	std::atomic<bool> bReturned{false};
	CServerGate::EAdmit Admitted = CServerGate::EAdmit_Go;
	CStr LateReason;
	CServerGate::CPlaceWait Late{5.0};
	std::thread Waiting([&] {
		Admitted = Gate.f_Enter(ELane::Check, nullptr, &Late, LateReason);
		bReturned = true;
	});
	// Past its bound: it would be busy at once, but the gate is deciding.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_FALSE(bReturned.load()) << "answered busy while the gate was deciding";
	Probe.f_Release();
	Waiting.join();
	EXPECT_EQ(Admitted, CServerGate::EAdmit_Refused);
	EXPECT_EQ(Late.m_Seconds, 5.0) << "the wait for the verdict was counted as queueing";
	EXPECT_NE(fg_Std(LateReason).find("has not answered for"), std::string::npos) << fg_Std(LateReason);
	Gate.f_CallEnded(Call);
	Gate.f_Leave(ELane::Check, CServerGate::EAdmit_Go);
	EXPECT_EQ(Test.f_Fault(), "");
}

// A stop handle ends a wait for a place at once; a call that waits past the overdue time has the gate probe
// once, not again while that call waits (the probe answered), and again for a call begun after it.
TEST(ServerGate, OverdueCallIsProbedOnceAndAStopEndsAWait)
{
	CServerGateOptions Options;
	Options.m_MaxAtOnce = 1;
	Options.m_OverdueSeconds = 0.1;
	Options.m_QueueSeconds = 0.0;
	CScriptedProbe Probe(EProbe::Answered);
	CGateUnderTest Test(Probe, Options);
	CServerGate &Gate = *Test.m_pGate;
	CStr Reason;
	ASSERT_EQ(Gate.f_Enter(ELane::Check, nullptr, 0, Reason), CServerGate::EAdmit_Go);
	int64_t First = Gate.f_CallBegan();
	auto Wait = std::chrono::steady_clock::now();
	while (Gate.f_GetProbesAnswered() < 1 && fg_Since(Wait) < 60.0)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_EQ(Gate.f_GetProbesAnswered(), 1);
	// The same call waits on: several overdue times pass without another probe.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	EXPECT_EQ(Gate.f_GetProbes(), 1);
	int64_t Second = Gate.f_CallBegan();
	while (Gate.f_GetProbesAnswered() < 2 && fg_Since(Wait) < 60.0)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(Gate.f_GetProbes(), 2);
	EXPECT_EQ(Gate.f_GetHealth(), EHealth::Answering);

	HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CServerGate::EAdmit Admitted = CServerGate::EAdmit_Go;
	std::thread Waiting([&] { Admitted = Gate.f_Enter(ELane::Check, hStop, 0, Reason); });
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	SetEvent(hStop);
	Waiting.join();
	EXPECT_EQ(Admitted, CServerGate::EAdmit_Stopped);
	CloseHandle(hStop);
	Gate.f_CallEnded(First);
	Gate.f_CallEnded(Second);
	Gate.f_Leave(ELane::Check, CServerGate::EAdmit_Go);
	EXPECT_EQ(Gate.f_GetAtOnce(), 0);
	EXPECT_EQ(Test.f_Fault(), "");
}

// The probe itself, against what a server can be: answering, frozen (its connections taken, nothing
// answered), a port that refuses. Only silence is silent, and it costs the probe's own seconds, not a
// call's time-out; a stop ends it at once.
TEST(ServerGate, ProbeOfRealPeers)
{
	ASSERT_TRUE(g_pServer);
	NVelTest::CRefusingPort Refusing;
	struct CCase
	{
		char const *m_pWhat;
		int m_Port;
		bool m_bFreeze;
		EProbe m_Expected;
	};
	CCase const c_Cases[] = {
		{"slapd answering", g_pServer->f_Port(), false, EProbe::Answered},
		{"slapd frozen", g_pServer->f_Port(), true, EProbe::Silent},
		{"a port that refuses", Refusing.f_GetPort(), false, EProbe::Refused},
	};
	double const c_Seconds = 2.0;
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		std::unique_ptr<NVelTest::CFrozenSlapd> pFrozen;
		if (Case.m_bFreeze)
			pFrozen = std::make_unique<NVelTest::CFrozenSlapd>(*g_pServer, 60.0);
		CStr Failure;
		auto Start = std::chrono::steady_clock::now();
		EProbe Result = fg_ProbeRootDSE(fg_ServerSettings(Case.m_Port, false, ""), nullptr, c_Seconds, Failure);
		double Seconds = fg_Since(Start);
		EXPECT_EQ(int(Result), int(Case.m_Expected)) << fg_Std(Failure);
		if (Case.m_Expected == EProbe::Silent)
		{
			EXPECT_EQ(fg_Std(Failure), "no answer to a read of its root DSE within 2 s");
			// Its own seconds, not a call's time-out of 8 s and 2 s.
			EXPECT_LT(Seconds, double(CLDAPConnection::mc_ConnectTimeoutSeconds));
		}
		if (pFrozen)
			EXPECT_FALSE(pFrozen->f_ThawedByWatchdog());
	}
	// A stop handle ends a probe of a silent server at once, whatever time it was given.
	NVelTest::CFrozenSlapd Frozen(*g_pServer, 60.0);
	HANDLE hStop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
	CStr Failure;
	auto Start = std::chrono::steady_clock::now();
	EXPECT_EQ(int(fg_ProbeRootDSE(fg_ServerSettings(g_pServer->f_Port(), false, ""), hStop, 60.0, Failure)), int(EProbe::Silent));
	EXPECT_LT(fg_Since(Start), 30.0);
	CloseHandle(hStop);
	EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
}
