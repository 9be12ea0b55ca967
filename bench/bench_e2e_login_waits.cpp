// Logins at once in the installed service, against a healthy directory and a frozen one, and a stop
// during a freeze. The logins go straight through the simulated server (bench_sim_logins.h: one batch of
// start packets on one client session, each its own protocol instance, the answers read from the
// client's inbox as they come), so what is timed is the service's, not a login program's start.
//
//   slapd with the bundled directory (the start's run, then none while the logins are timed):
//     20 password logins at once (20 accounts): the last answer, median of 3 rounds, beside one login
//       alone (median of 5): what 20 at once cost against one (the service checks at most
//       ConcurrentLoginChecks, 8, at once per server);
//     slapd stopped with SIGSTOP, 32 logins at once: the slowest answer beside one login's time-out
//       (8 s and 2 s): at most 8 wait for the silence, the server's gate refuses the rest once one met it;
//     slapd frozen again and 32 logins under way: -StopService beside the idle service's -StopService;
//   Samba's domain controller at its default policy with the Active Directory page's worked settings
//   (Negotiate: each password checked by a sealed bind of the user's on a connection of its own), the
//   first run of its 2,300 users awaited: 20 logins at once of 20 accounts (bulk users given a password
//   first), and of 5 accounts 4 times each, beside one alone; bare Negotiate binds at once from this
//   process (4, 8 and 20, fresh client connections, no service) beside one, and the 8 again with a
//   Kerberos configuration that asks DNS beside the session's own (which never does); and the 20
//   accounts again after a restart with ConcurrentLoginChecks 4.
//
// Each part prints the machine's load (/proc/loadavg, 1, 5 and 15 minutes) beside its figures.

#include "bench_linux_process.h"
#include "bench_runner.h"
#include "bench_service_watch.h"
#include "bench_sim_logins.h"

#include <windows.h>
#include <winldap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "authintegration/ldap/ldap_connection.h"
#include "e2e/environment/e2e_environment.h"
#include "testenv/bind_hold_proxy.h"
#include "testenv/frozen_peer.h"
#include "testenv/program_run.h"
#include "testenv/samba_dc.h"
#include "testenv/service_control.h"
#include "testenv/slapd.h"

namespace
{
	using CLogins = std::vector<std::pair<std::string, std::string>>;

	// A login's look-up waits at most 8 s for a silent server, and the call the grace of 2 s more.
	constexpr double mc_OneLoginTimeOut = 10.0;
	constexpr int mc_nAtOnce = 20;
	constexpr int mc_nFrozen = 32;
	constexpr double mc_AnswerSeconds = 180.0;

	std::string fg_Load()
	{
		std::string Load = NVelBench::fg_ReadLinuxFile("/proc/loadavg");
		size_t End = Load.find(' ', Load.find(' ', Load.find(' ') + 1) + 1);
		return Load.substr(0, End);
	}

	double fg_Median(std::vector<double> _Values)
	{
		if (_Values.empty())
			return -1.0;
		std::sort(_Values.begin(), _Values.end());
		return _Values[_Values.size() / 2];
	}

	class CLoginRig
	{
	public:
		explicit CLoginRig(NVelE2E::CE2EEnvironment &_Environment)
			: m_Environment(_Environment)
			, m_Control(_Environment.f_Server().f_Port())
		{
			m_Client = m_Control.f_Request(R"({"control":"open_client"})").f_Find("client")->f_Integer();
		}

		// The answers of these logins made at once, by protocol instance from 0.
		std::vector<NVelBench::CLoginAnswer> f_AtOnce(CLogins const &_Logins, double _Seconds = mc_AnswerSeconds)
		{
			uint64_t First = m_NextInstance;
			m_NextInstance += _Logins.size();
			auto Answers = NVelBench::fg_LoginsAtOnce(m_Control, m_Client, _Logins, First, _Seconds);
			return fp_InOrder(Answers, First, _Logins.size());
		}

		// Sent, not waited for: the instance of the first and when they went.
		std::pair<uint64_t, double> f_Send(CLogins const &_Logins)
		{
			uint64_t First = m_NextInstance;
			m_NextInstance += _Logins.size();
			return {First, NVelBench::fg_SendLoginsAtOnce(m_Control, m_Client, _Logins, First)};
		}
		std::vector<NVelBench::CLoginAnswer> f_Collect(uint64_t _First, size_t _nLogins, double _Start, double _Seconds)
		{
			return fp_InOrder(NVelBench::fg_CollectAnswers(m_Control, m_Client, _nLogins, _Start, _Seconds), _First, _nLogins);
		}

		// One login alone, median of _nTimes; negative when one was not accepted (o_Refusal says why).
		double f_One(std::pair<std::string, std::string> const &_Login, int _nTimes, std::string &o_Refusal)
		{
			std::vector<double> Times;
			for (int i = 0; i < _nTimes; ++i)
			{
				auto Answer = f_AtOnce({_Login})[0];
				if (!Answer.m_bAccepted)
				{
					o_Refusal = Answer.m_Seconds < 0 ? "no answer" : Answer.m_Text;
					return -1.0;
				}
				Times.push_back(Answer.m_Seconds);
			}
			return fg_Median(Times);
		}

		// _Logins at once, _nRounds times: the median round's last answer; negative when one was not accepted.
		double f_AllAtOnce(CLogins const &_Logins, int _nRounds, std::string &o_Refusal)
		{
			std::vector<double> Lasts;
			for (int Round = 0; Round < _nRounds; ++Round)
			{
				double Last = 0.0;
				for (auto const &Answer : f_AtOnce(_Logins))
				{
					if (!Answer.m_bAccepted)
					{
						o_Refusal = Answer.m_Seconds < 0 ? "no answer" : Answer.m_Text;
						return -1.0;
					}
					Last = std::max(Last, Answer.m_Seconds);
				}
				Lasts.push_back(Last);
			}
			return fg_Median(Lasts);
		}

		// -StopService as an operator types it: its seconds (negative when it failed).
		double f_StopWithProgram()
		{
			NVelTest::CTempFolder Folder;
			double Start = NVelBench::fg_Now();
			long ExitCode = NVelTest::fg_RunProgram(L"\"" + m_Environment.f_ProgramPath() + L"\" -StopService " + NVelTest::fg_WideAscii(m_Environment.f_ServiceName()),
				120.0, Folder.f_WindowsOf("out.txt"));
			double Seconds = NVelBench::fg_Now() - Start;
			bool bStopped = NVelTest::fg_QueryService(m_Environment.f_ServiceName()).m_State == SERVICE_STOPPED;
			return ExitCode == 0 && bStopped ? Seconds : -1.0;
		}

	private:
		static std::vector<NVelBench::CLoginAnswer> fp_InOrder(std::map<uint64_t, NVelBench::CLoginAnswer> const &_Answers, uint64_t _First, size_t _nLogins)
		{
			std::vector<NVelBench::CLoginAnswer> InOrder(_nLogins);
			for (auto const &[Instance, Answer] : _Answers)
				if (Instance >= _First && Instance < _First + _nLogins)
					InOrder[size_t(Instance - _First)] = Answer;
			return InOrder;
		}

		NVelE2E::CE2EEnvironment &m_Environment;
		NVelBench::CControlLine m_Control;
		int64_t m_Client = 0;
		uint64_t m_NextInstance = 1;
	};

	// The service installed on the environment, its first run awaited: false (said) when it did not come.
	bool fg_StartService(NVelE2E::CE2EEnvironment &_Environment, NVelBench::CServiceWatch &_Watch, char const *_pWhat)
	{
		_Environment.f_InstallAndStartService();
		if (_Watch.f_WaitForRuns(1, 1800.0))
			return true;
		NVelBench::fg_Fail("e2e_login_waits: no first run against %s within 1800 s: not measured\n", _pWhat);
		return false;
	}

	// 20 at once against one alone: the figures and their ratio, with the load.
	struct CAtOnce
	{
		double m_One = -1.0;
		double m_All = -1.0;
	};
	CAtOnce fg_AtOnce(CLoginRig &_Rig, char const *_pWhat, CLogins const &_Logins)
	{
		CAtOnce Result;
		std::string Refusal;
		// Warm: the logins' kept connections are made by the first.
		if (_Rig.f_One(_Logins[0], 1, Refusal) < 0 || (Result.m_One = _Rig.f_One(_Logins[0], 5, Refusal)) < 0
			|| (Result.m_All = _Rig.f_AllAtOnce(_Logins, 3, Refusal)) < 0)
		{
			NVelBench::fg_Fail("  e2e_login_waits, %s: a login was not accepted (%s): not measured\n", _pWhat, Refusal.c_str());
			return CAtOnce();
		}
		std::string What = std::to_string(_Logins.size()) + " password logins at once, " + _pWhat + " (the last answer)";
		NVelBench::fg_Report(What.c_str(), Result.m_All, "one login alone (median of 5)", Result.m_One, "s");
		std::printf("  %-60s %s\n", "  machine load (1, 5, 15 min)", fg_Load().c_str());
		return Result;
	}

	// The bundled directory's accounts from user002 on, without the disabled ones (every 17th).
	CLogins fg_SlapdLogins(int _nLogins)
	{
		CLogins Logins;
		char Name[16];
		for (int i = 2; int(Logins.size()) < _nLogins; ++i)
		{
			if (i % 17 == 0)
				continue;
			snprintf(Name, sizeof(Name), "user%03d", i);
			Logins.emplace_back(std::string("cn=") + Name + ",ou=People,dc=vel,dc=test", std::string("pw") + Name);
		}
		return Logins;
	}

	CAtOnce fg_Slapd()
	{
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\slapd");
		Options.m_fEditSettings = NVelBench::fg_QuietSettings;
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		NVelBench::fg_PrepareService(Environment);
		NVelBench::CServiceWatch Watch(Environment);
		if (!fg_StartService(Environment, Watch, "slapd"))
			return CAtOnce();
		CLoginRig Rig(Environment);
		CAtOnce Healthy = fg_AtOnce(Rig, "slapd", fg_SlapdLogins(mc_nAtOnce));
		if (Healthy.m_One < 0)
			return Healthy;

		// Frozen: 32 at once.
		CLogins const Frozen = fg_SlapdLogins(mc_nFrozen);
		{
			NVelTest::CFrozenSlapd Freeze(Environment.f_Slapd(), 600.0);
			auto Answers = Rig.f_AtOnce(Frozen);
			double Slowest = 0.0;
			int nAnswered = 0, nUnreachable = 0;
			for (auto const &Answer : Answers)
			{
				nAnswered += Answer.m_Seconds >= 0;
				nUnreachable += Answer.m_Text.find("the directory cannot be reached") != std::string::npos;
				Slowest = std::max(Slowest, Answer.m_Seconds);
			}
			NVelBench::fg_Report("32 password logins at once, slapd frozen (the slowest answer)", Slowest, "one login's time-out (8 s and 2 s)", mc_OneLoginTimeOut, "s");
			std::printf("  %-60s %d of %d, %d as \"the directory cannot be reached\"\n", "  answered", nAnswered, mc_nFrozen, nUnreachable);
			std::printf("  %-60s %s\n", "  machine load (1, 5, 15 min)", fg_Load().c_str());
		}

		// A stop with 32 logins under way against the frozen directory, beside the idle service's stop.
		double Idle = Rig.f_StopWithProgram();
		int64_t Enums = Environment.f_ServerCalls()["ResourceEnum"];
		Environment.f_StartService();
		std::string Refusal;
		if (Idle < 0 || !Environment.f_WaitForRuns(Enums, 1, 1800.0) || Rig.f_One(Frozen[0], 1, Refusal) < 0)
		{
			NVelBench::fg_Fail("  e2e_login_waits: the idle stop or the start after it failed (%s): the stop during a freeze not measured\n", Refusal.c_str());
			return Healthy;
		}
		{
			NVelTest::CFrozenSlapd Freeze(Environment.f_Slapd(), 600.0);
			auto [First, Start] = Rig.f_Send(Frozen);
			// Under way: 8 waiting for the silence, the rest for a place.
			std::this_thread::sleep_for(std::chrono::seconds(2));
			double Stop = Rig.f_StopWithProgram();
			auto Answers = Rig.f_Collect(First, Frozen.size(), Start, NVelBench::fg_Now() - Start + 10.0);
			int nStopping = 0, nAnswered = 0;
			for (auto const &Answer : Answers)
			{
				nAnswered += Answer.m_Seconds >= 0;
				nStopping += Answer.m_Text.find("the service is stopping") != std::string::npos;
			}
			if (Stop < 0)
				NVelBench::fg_Fail("  e2e_login_waits: -StopService during the freeze failed\n");
			else
				NVelBench::fg_Report("-StopService with 32 logins under way, slapd frozen", Stop, "-StopService of the idle service", Idle, "s");
			std::printf("  %-60s %d of %d, %d as \"the service is stopping\"\n", "  answered", nAnswered, mc_nFrozen, nStopping);
			std::printf("  %-60s %s\n", "  machine load (1, 5, 15 min)", fg_Load().c_str());
		}
		return Healthy;
	}

	// _nAtOnce bare Negotiate binds of _User at once, each on a fresh client connection of its own thread in
	// this process, no service between: the slowest, or negative when one was refused.
	double fg_BareNegotiateBinds(std::string const &_Address, std::string const &_User, std::string const &_Password, int _nAtOnce)
	{
		std::vector<double> Times(size_t(_nAtOnce), -1.0);
		std::vector<std::thread> Threads;
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < _nAtOnce; ++i)
			Threads.emplace_back([&, i] {
				NAuthIntegration::CWStr Host{NVel::NStr::CStr(_Address.c_str())};
				NAuthIntegration::CWStr User{NVel::NStr::CStr(_User.c_str())};
				NAuthIntegration::CWStr Domain{NVel::NStr::CStr(NVelTest::CSambaDC::mc_pDnsDomain)};
				NAuthIntegration::CWStr Password{NVel::NStr::CStr(_Password.c_str())};
				LDAP *pHandle = ldap_initW(const_cast<PWCHAR>(Host.f_GetStr()), 389);
				ULONG Version = LDAP_VERSION3;
				ldap_set_optionW(pHandle, LDAP_OPT_PROTOCOL_VERSION, &Version);
				SEC_WINNT_AUTH_IDENTITY_W Identity;
				NAuthIntegration::CLDAPConnection::fs_BuildWindowsIdentity(Domain, User, Password, Identity);
				if (ldap_bind_sW(pHandle, nullptr, reinterpret_cast<PWCHAR>(&Identity), LDAP_AUTH_NEGOTIATE) == LDAP_SUCCESS)
					Times[size_t(i)] = NVelBench::fg_Now() - Start;
				ldap_unbind(pHandle);
			});
		for (auto &Thread : Threads)
			Thread.join();
		double Slowest = 0.0;
		for (double Time : Times)
		{
			if (Time < 0)
				return -1.0;
			Slowest = std::max(Slowest, Time);
		}
		return Slowest;
	}

	struct CSambaFigures
	{
		CAtOnce m_Distinct; // 20 accounts
		CAtOnce m_Repeated; // 5 accounts, each 4 times
		CAtOnce m_FourAtOnce; // 20 accounts, ConcurrentLoginChecks 4
	};
	CSambaFigures fg_Samba()
	{
		using NVelTest::CSambaDC;
		CSambaFigures Figures;
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\samba");
		Options.m_Directory = NVelE2E::EDirectory::SambaDC;
		Options.m_fEditSettings = NVelBench::fg_QuietSettings;
		NVelE2E::CE2EEnvironment Environment(std::move(Options));
		NVelBench::fg_PrepareService(Environment);
		// 20 bulk users with a password (they have none), none of them disabled (every 125th is).
		CLogins Distinct;
		char Name[16];
		for (int i = 1; Distinct.size() < size_t(mc_nAtOnce); ++i)
		{
			snprintf(Name, sizeof(Name), "office%04d", i);
			Environment.f_SambaDC().f_SetPassword(Name, "Office-pw-1");
			Distinct.emplace_back(std::string(CSambaDC::mc_pNetbiosDomain) + "\\" + Name, "Office-pw-1");
		}
		NVelBench::CServiceWatch Watch(Environment);
		if (!fg_StartService(Environment, Watch, "Samba"))
			return Figures;
		CLoginRig Rig(Environment);
		Figures.m_Distinct = fg_AtOnce(Rig, "Samba by Negotiate, 20 accounts", Distinct);
		CLogins Accounts;
		for (auto const &Account : CSambaDC::mc_Accounts)
		{
			std::string Named = Account.m_pName;
			bool bAscii = std::all_of(Named.begin(), Named.end(), [](char _Char) { return _Char > ' ' && _Char < 127 && _Char != '\\' && _Char != '"'; });
			if (!Account.m_bDisabled && bAscii && Accounts.size() < 5)
				Accounts.emplace_back(std::string(CSambaDC::mc_pNetbiosDomain) + "\\" + Named, Account.m_pPassword);
		}
		CLogins Repeated;
		while (Repeated.size() < size_t(mc_nAtOnce))
			Repeated.push_back(Accounts[Repeated.size() % Accounts.size()]);
		Figures.m_Repeated = fg_AtOnce(Rig, "Samba by Negotiate, 5 accounts 4 times each", Repeated);

		// Below the service: bare Negotiate binds at once in one process.
		std::string const Address = Environment.f_SambaDC().f_Address();
		std::vector<double> Ones;
		for (int i = 0; i < 5; ++i)
			Ones.push_back(fg_BareNegotiateBinds(Address, "alice", CSambaDC::mc_Accounts[0].m_pPassword, 1));
		auto fRounds = [&](int _nAtOnce) {
			std::vector<double> Rounds;
			for (int i = 0; i < 3; ++i)
				Rounds.push_back(fg_BareNegotiateBinds(Address, "alice", CSambaDC::mc_Accounts[0].m_pPassword, _nAtOnce));
			return Rounds;
		};
		auto fRefused = [](std::vector<double> const &_Times) { return *std::min_element(_Times.begin(), _Times.end()) < 0; };
		std::vector<double> Eight;
		for (int nAtOnce : {4, 8, 20})
		{
			std::vector<double> Rounds = fRounds(nAtOnce);
			if (nAtOnce == 8)
				Eight = Rounds;
			std::string What = std::to_string(nAtOnce) + " bare Negotiate binds at once, one process (the slowest, median of 3)";
			if (fRefused(Rounds) || fRefused(Ones))
				NVelBench::fg_Fail("  e2e_login_waits: a bare Negotiate bind was refused\n");
			else
				NVelBench::fg_Report(What.c_str(), fg_Median(Rounds), "one bare Negotiate bind (median of 5)", fg_Median(Ones), "s");
		}
		// The same 8 with a Kerberos configuration that asks DNS (an empty one: the host's defaults), as the
		// session had before scripts/kerberos_files.sh: each bind's Kerberos attempt asks the machine's
		// resolver six times for the realm's KDCs, and the test machines' resolver drops what comes beyond
		// about 50 at once, which glibc asks again only after 5 s. Read again at each bind, so the file is
		// swapped under this process and put back.
		char const *pConfig = std::getenv("KRB5_CONFIG");
		std::wstring Config = pConfig && *pConfig ? NVelTest::CPeerProcess::fs_ToWindowsPath(pConfig) : std::wstring();
		std::string Kept = Config.empty() ? std::string() : NVelTest::fg_ReadRaw(Config);
		if (!Kept.empty() && NVelTest::fg_WriteRaw(Config, ""))
		{
			std::vector<double> Rounds = fRounds(8);
			NVelTest::fg_WriteRaw(Config, Kept);
			if (fRefused(Rounds) || Eight.empty() || fRefused(Eight))
				NVelBench::fg_Fail("  e2e_login_waits: a bare Negotiate bind was refused\n");
			else
				NVelBench::fg_Report("8 bare binds at once, a Kerberos configuration that asks DNS", fg_Median(Rounds), "the same, the session's (no DNS)",
					fg_Median(Eight), "s");
		}
		std::printf("  %-60s %s\n", "  machine load (1, 5, 15 min)", fg_Load().c_str());

		// The same 20 accounts with at most 4 checks at once.
		std::string Settings = Environment.f_SettingsText();
		size_t Node = Settings.find("LDAPServer\n{\n");
		if (Node == std::string::npos)
			return Figures;
		Settings.insert(Node + 13, "\tConcurrentLoginChecks 4\n");
		Environment.f_StopService();
		if (!NVelTest::fg_WriteRaw(Environment.f_OutFolder() + L"\\program\\AuthIntegrationSettings", Settings))
			return Figures;
		int64_t Enums = Environment.f_ServerCalls()["ResourceEnum"];
		Environment.f_StartService();
		if (!Environment.f_WaitForRuns(Enums, 1, 1800.0))
		{
			NVelBench::fg_Fail("  e2e_login_waits: no run after the restart with ConcurrentLoginChecks 4\n");
			return Figures;
		}
		Figures.m_FourAtOnce = fg_AtOnce(Rig, "Samba by Negotiate, 20 accounts, ConcurrentLoginChecks 4", Distinct);
		return Figures;
	}
}

VEL_BENCH(e2e_login_waits)
{
	try
	{
		std::printf("  %-60s %s\n", "e2e login waits: machine load at the start (1, 5, 15 min)", fg_Load().c_str());
		CAtOnce Slapd = fg_Slapd();
		CSambaFigures Samba = fg_Samba();
		for (auto const &[pWhat, Figures] : {std::make_pair("20 at once against one login, Samba by Negotiate (20 accounts)", Samba.m_Distinct),
				 std::make_pair("20 at once against one login, Samba by Negotiate (5 accounts)", Samba.m_Repeated),
				 std::make_pair("20 at once against one login, Samba by Negotiate (4 checks at once)", Samba.m_FourAtOnce)})
		{
			if (Slapd.m_One > 0 && Figures.m_One > 0)
				NVelBench::fg_Report(pWhat, Figures.m_All / Figures.m_One, "the same, slapd", Slapd.m_All / Slapd.m_One, "x");
		}
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_login_waits: %s\n", _Exception.what());
	}
}

namespace
{
	// A wave of password logins at once against the domain controller: right passwords, and every tenth
	// login a wrong one, and how each was answered.
	struct CWave
	{
		int m_nLogins = 0;
		int m_nRight = 0;
		int m_nAccepted = 0;            // right passwords accepted
		int m_nWrongRefused = 0;        // wrong passwords answered "Incorrect user name or password."
		int m_nWrongAccepted = 0;       // a fault whenever it is not 0
		int m_nRightRefusedAsWrong = 0; // a fault whenever it is not 0
		int m_nBusy = 0;
		int m_nSlow = 0;
		int m_nUnreachable = 0;
		int m_nOther = 0;
		int m_nUnanswered = 0;
		double m_Slowest = 0.0;
		std::string m_FirstOther;
	};

	CWave fg_Wave(CLoginRig &_Rig, CLogins const &_Accounts, int _nLogins)
	{
		CLogins Logins;
		std::vector<bool> Right;
		for (int i = 0; i < _nLogins; ++i)
		{
			auto Login = _Accounts[size_t(i) % _Accounts.size()];
			bool bRight = i % 10 != 9;
			if (!bRight)
				Login.second = "Wrong-pw-9";
			Logins.push_back(Login);
			Right.push_back(bRight);
		}
		CWave Wave;
		Wave.m_nLogins = _nLogins;
		auto Answers = _Rig.f_AtOnce(Logins);
		for (size_t i = 0; i < Answers.size(); ++i)
		{
			auto const &Answer = Answers[i];
			Wave.m_nRight += Right[i];
			if (Answer.m_Seconds < 0)
			{
				++Wave.m_nUnanswered;
				continue;
			}
			Wave.m_Slowest = std::max(Wave.m_Slowest, Answer.m_Seconds);
			bool bWrongAnswer = Answer.m_Text.find("Incorrect user name or password") != std::string::npos;
			if (Answer.m_bAccepted)
				(Right[i] ? Wave.m_nAccepted : Wave.m_nWrongAccepted) += 1;
			else if (bWrongAnswer)
				(Right[i] ? Wave.m_nRightRefusedAsWrong : Wave.m_nWrongRefused) += 1;
			else if (Answer.m_Text.find("too busy") != std::string::npos)
				++Wave.m_nBusy;
			else if (Answer.m_Text.find("answered too slowly") != std::string::npos)
				++Wave.m_nSlow;
			else if (Answer.m_Text.find("cannot be reached") != std::string::npos)
				++Wave.m_nUnreachable;
			else
			{
				++Wave.m_nOther;
				if (Wave.m_FirstOther.empty())
					Wave.m_FirstOther = Answer.m_Text;
			}
		}
		return Wave;
	}

	// One login alone (median of 5) and ten one after another (logins per second): the comparisons of a round.
	struct CAlone
	{
		double m_One = -1.0;
		double m_PerSecond = -1.0;
	};
	CAlone fg_Alone(CLoginRig &_Rig, CLogins const &_Accounts)
	{
		CAlone Alone;
		std::string Refusal;
		if ((Alone.m_One = _Rig.f_One(_Accounts[0], 5, Refusal)) < 0)
		{
			NVelBench::fg_Fail("  e2e_login_waves: a login alone was not accepted (%s)\n", Refusal.c_str());
			return Alone;
		}
		double Start = NVelBench::fg_Now();
		for (int i = 0; i < 10; ++i)
		{
			if (!_Rig.f_AtOnce({_Accounts[size_t(i) % _Accounts.size()]})[0].m_bAccepted)
			{
				NVelBench::fg_Fail("  e2e_login_waves: a login one after another was not accepted\n");
				return CAlone();
			}
		}
		Alone.m_PerSecond = 10.0 / (NVelBench::fg_Now() - Start);
		return Alone;
	}

	// Waves of 20, 50 and 100 at once beside the round's comparisons; every fault of a guard fails the case.
	void fg_Waves(CLoginRig &_Rig, CLogins const &_Accounts, char const *_pHost)
	{
		CAlone Alone = fg_Alone(_Rig, _Accounts);
		if (Alone.m_One < 0)
			return;
		for (int nLogins : {20, 50, 100})
		{
			CWave Wave = fg_Wave(_Rig, _Accounts, nLogins);
			std::string What = std::to_string(nLogins) + " Negotiate logins at once, " + _pHost;
			std::printf("  %s: right passwords accepted %d of %d; wrong ones refused %d of %d; too busy %d, too slowly %d, cannot be reached %d, "
						"other %d, unanswered %d%s%s\n",
				What.c_str(), Wave.m_nAccepted, Wave.m_nRight, Wave.m_nWrongRefused, Wave.m_nLogins - Wave.m_nRight, Wave.m_nBusy, Wave.m_nSlow,
				Wave.m_nUnreachable, Wave.m_nOther, Wave.m_nUnanswered, Wave.m_FirstOther.empty() ? "" : ": ", Wave.m_FirstOther.c_str());
			if (Wave.m_Slowest > 0.0)
			{
				NVelBench::fg_Report((What + ", logins a second").c_str(), double(Wave.m_nLogins) / Wave.m_Slowest, "one after another", Alone.m_PerSecond, "/s");
				NVelBench::fg_Report((What + ", the slowest answer").c_str(), Wave.m_Slowest, "one login alone (median of 5)", Alone.m_One, "s");
			}
			std::printf("  %-60s %s\n", "  machine load (1, 5, 15 min)", fg_Load().c_str());
			if (Wave.m_nWrongAccepted || Wave.m_nRightRefusedAsWrong || Wave.m_nUnanswered || Wave.m_nOther || Wave.m_nLogins == 0)
				NVelBench::fg_Fail("  e2e_login_waves, %s: a wrong password accepted, a right one refused as wrong, or a login not answered\n", What.c_str());
		}
	}
}

// Waves of Negotiate password logins at once (20, 50 and 100, every tenth with a wrong password) against
// Samba's domain controller at its default policy, straight through the simulated server (bench_sim_logins.h):
// once as the machine is, and once with the domain controller's binds slowed by a proxy in front of it that
// lets them through one at a time (testenv/bind_hold_proxy.h), so that eight checks at once, the default,
// outlast the bind's time-out (8 s and 2 s) while searches are answered at once: a host too busy for the
// checks it is sent. Each wave prints its answers by kind (right passwords accepted, the goal being all),
// its logins a second beside logins made one after another, and its slowest answer beside one login alone,
// with the machine's load. The settings are the Active Directory page's (ConcurrentLoginChecks 8,
// LoginQueueSeconds 6).
void fg_LoginWaves()
{
	using NVelTest::CSambaDC;
	std::printf("  %-60s %s\n", "e2e login waves: machine load at the start (1, 5, 15 min)", fg_Load().c_str());
	NVelTest::CTempFolder Out;
	NVelE2E::CE2EOptions Options = NVelBench::fg_RestartRunOptions(Out.f_Windows() + L"\\waves");
	Options.m_Directory = NVelE2E::EDirectory::SambaDC;
	Options.m_fEditSettings = NVelBench::fg_QuietSettings;
	NVelE2E::CE2EEnvironment Environment(std::move(Options));
	NVelBench::fg_PrepareService(Environment);
	CLogins Accounts;
	char Name[16];
	for (int i = 1; Accounts.size() < size_t(mc_nAtOnce); ++i)
	{
		snprintf(Name, sizeof(Name), "office%04d", i);
		Environment.f_SambaDC().f_SetPassword(Name, "Office-pw-1");
		Accounts.emplace_back(std::string(CSambaDC::mc_pNetbiosDomain) + "\\" + Name, "Office-pw-1");
	}
	NVelBench::CServiceWatch Watch(Environment);
	if (!fg_StartService(Environment, Watch, "Samba"))
	{
		NVelBench::fg_Fail("  e2e_login_waves: the service's first run did not come\n");
		return;
	}
	{
		CLoginRig Rig(Environment);
		fg_Waves(Rig, Accounts, "as the machine is");
	}

	// The same behind the proxy: the service asks 127.0.0.1 at the proxy's port, the proxy the domain controller.
	NVelTest::CBindHoldProxy Proxy(389, Environment.f_SambaDC().f_Address());
	std::string Settings = Environment.f_SettingsText();
	std::string const Server = "Servers \"" + Environment.f_SambaDC().f_Address() + "\"";
	size_t Position = Settings.find(Server);
	size_t Port = Settings.find("ServersPort 389");
	if (Position == std::string::npos || Port == std::string::npos)
	{
		NVelBench::fg_Fail("  e2e_login_waves: the settings name no domain controller to put the proxy before\n");
		return;
	}
	Settings.replace(Port, 15, "ServersPort " + std::to_string(Proxy.f_Port()));
	Settings.replace(Position, Server.size(), "Servers \"127.0.0.1\"");
	Environment.f_StopService();
	int64_t Enums = Environment.f_ServerCalls()["ResourceEnum"];
	if (!NVelTest::fg_WriteRaw(Environment.f_OutFolder() + L"\\program\\AuthIntegrationSettings", Settings))
	{
		NVelBench::fg_Fail("  e2e_login_waves: cannot write the settings\n");
		return;
	}
	Environment.f_StartService();
	if (!Environment.f_WaitForRuns(Enums, 1, 1800.0))
	{
		NVelBench::fg_Fail("  e2e_login_waves: no run through the proxy\n");
		return;
	}
	CLoginRig Rig(Environment);
	// Warm (the look-up connections bound), then how many bind requests one check makes (Negotiate: two or three).
	std::string Refusal;
	int Binds = Proxy.f_Binds();
	if (Rig.f_One(Accounts[0], 1, Refusal) < 0 || Rig.f_One(Accounts[1], 1, Refusal) < 0)
	{
		NVelBench::fg_Fail("  e2e_login_waves: a login through the proxy was not accepted (%s)\n", Refusal.c_str());
		return;
	}
	Binds = Proxy.f_Binds();
	Rig.f_One(Accounts[2], 1, Refusal);
	int PerCheck = std::max(1, Proxy.f_Binds() - Binds);
	// Eight checks at once take 1.2 times a bind's wait (8 s and 2 s): the later ones time out.
	double Serial = 1.2 * (double(NAuthIntegration::CLDAPConnection::mc_BindTimeoutSeconds) + 2.0) / (8.0 * PerCheck);
	std::printf("  %-60s %d bind requests a check, %.2f s each, one at a time\n", "  the proxy's binds", PerCheck, Serial);
	Proxy.f_Serial(Serial);
	fg_Waves(Rig, Accounts, "binds one at a time");
}

VEL_BENCH(e2e_login_waves)
{
	try
	{
		fg_LoginWaves();
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("  e2e_login_waves: %s\n", _Exception.what());
	}
}
