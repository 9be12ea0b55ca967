// A password login right after the installed service was started again, with 2,500 users paired by
// its earlier runs and 500 people added to the directory meanwhile (the first run after the start
// creates their accounts and mails them), beside the same login on the idle service before the
// restart. Both are timed at the login program (a new process each time, as bench_e2e_login does), so
// the program's own start is in both; beside them, from the start request: the first login answered,
// and the end of the first run (the last of the 500 accounts paired).
//
// A login is answered once the first run has read the directories; its writes go on meanwhile. Until
// the service has opened its session and registered its channel the program is refused at once, and
// tried again.

#include "bench_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"
#include "testenv/flat_directory.h"

namespace
{
	constexpr char const *mc_pUser = "cn=alice,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pPassword = "alice-pw";
	constexpr char const *mc_pAccepted = "Logged in as: alice";
	// The bundled directory's enabled accounts.
	constexpr int mc_nBundledPaired = 283;
	constexpr int mc_nPaired = 2500;
	constexpr int mc_nPending = 500;
	constexpr int mc_nIdleLogins = 7;

	double fg_Median(std::vector<double> _Values)
	{
		std::sort(_Values.begin(), _Values.end());
		return _Values.empty() ? 0.0 : _Values[_Values.size() / 2];
	}

	template <typename t_FDone>
	bool fg_WaitUntil(double _Seconds, t_FDone &&_fDone)
	{
		double Deadline = NVelBench::fg_Now() + _Seconds;
		while (!_fDone())
		{
			if (NVelBench::fg_Now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return true;
	}

	// People "r000".. below ou=People, with GUIDs of their own (the flat directory's sequence is another).
	std::string fg_PendingLdif(int _nUsers)
	{
		std::string Ldif;
		uint32_t State = 0xBE7C4u;
		char Name[16];
		for (int i = 0; i < _nUsers; ++i)
		{
			snprintf(Name, sizeof(Name), "r%03d", i);
			Ldif += std::string("dn: cn=") + Name + ",ou=People,dc=vel,dc=test\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name
				+ "\nsn: " + Name + "\nsAMAccountName: " + Name + "\nmail: " + Name + "@corp.test\nuserAccountControl: 512\nobjectGUID:: "
				+ NVelTest::CSlapd::fs_Base64(NVelTest::CSlapd::fs_NextGUID(State)) + "\n\n";
		}
		return Ldif;
	}

	void fg_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
	{
		for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
			io_Text.replace(Pos, _From.size(), _To);
	}
}

VEL_BENCH(e2e_login_restart)
{
	try
	{
		NVelTest::CTempFolder Out;
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = Out.f_Windows() + L"\\run";
		// No second run while the idle logins are timed.
		Options.m_UpdateInterval = 3600.0;
		// The bundled directory (alice) and flat users to make 2,500 paired, without their ou entries.
		std::string Extra = NVelTest::fg_FlatDirectoryLdif(mc_nPaired - mc_nBundledPaired, 0);
		for (int i = 0; i < 2; ++i)
			Extra.erase(0, Extra.find("\n\n") + 2);
		Options.m_DirectoryLdif =
			NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(NVelTest::CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif")) + "\n" + Extra;
		Options.m_fEditSettings = [](std::string &io_Text) { fg_Replace(io_Text, "LogSearchResults 1", "LogSearchResults 0"); };
		NVelE2E::CE2EEnvironment Environment(Options);
		Environment.f_StartPeers();
		Environment.f_Server().f_ControlOk(R"({"control":"persist","on":false})");
		NVelE2E::CE2ELogins Logins(Environment);
		Environment.f_SeedServer();
		Environment.f_WriteSettings();
		Environment.f_StageProgram();
		Environment.f_InstallAndStartService();
		if (!fg_WaitUntil(900.0, [&] { return Environment.f_ServerCounts().m_nPaired >= mc_nPaired; }))
		{
			NVelBench::fg_Fail("e2e_login_restart: %d of %d users paired after 900 s: nothing measured\n", Environment.f_ServerCounts().m_nPaired, mc_nPaired);
			return;
		}

		// Idle: the first run is over (its change log mailed), no other is due.
		if (!Environment.f_WaitForMail("Corvane Auth Integration Change Log", 1, 300.0))
		{
			NVelBench::fg_Fail("e2e_login_restart: no change log within 300 s of the pairing: nothing measured\n");
			return;
		}
		std::vector<double> Idle, StartOnly;
		for (int i = 0; i < mc_nIdleLogins; ++i)
		{
			double Start = NVelBench::fg_Now();
			std::string Line = Logins.f_PasswordLogin(mc_pUser, mc_pPassword);
			Idle.push_back(NVelBench::fg_Now() - Start);
			if (Line != mc_pAccepted)
			{
				std::string Logs = Environment.f_ReadLogs();
				NVelBench::fg_Fail("e2e_login_restart: the idle login failed (%s): nothing measured; the service's log ends:\n%s\n", Line.c_str(),
					Logs.substr(Logs.size() > 4000 ? Logs.size() - 4000 : 0).c_str());
				return;
			}
			Start = NVelBench::fg_Now();
			Logins.f_StartOnly();
			StartOnly.push_back(NVelBench::fg_Now() - Start);
		}

		// The restart, with 500 people added while the service was stopped.
		Environment.f_StopService();
		Environment.f_Slapd().f_AddLdif(fg_PendingLdif(mc_nPending));
		int64_t Creates = Environment.f_ServerCalls()["ResourceCreate"];
		double Started = NVelBench::fg_Now();
		Environment.f_StartService();
		double Answered = -1.0, Login = -1.0;
		int nAttempts = 0;
		int64_t nCreatedAtAnswer = 0;
		std::string Last;
		while (NVelBench::fg_Now() - Started < 600.0)
		{
			++nAttempts;
			double Start = NVelBench::fg_Now();
			Last = Logins.f_PasswordLogin(mc_pUser, mc_pPassword);
			if (Last == mc_pAccepted)
			{
				Login = NVelBench::fg_Now() - Start;
				Answered = NVelBench::fg_Now() - Started;
				nCreatedAtAnswer = Environment.f_ServerCalls()["ResourceCreate"] - Creates;
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		if (Answered < 0.0)
		{
			NVelBench::fg_Fail("e2e_login_restart: no login accepted within 600 s of the start (last answer: %s)\n", Last.c_str());
			return;
		}
		double RunEnd = -1.0;
		if (fg_WaitUntil(900.0, [&] { return Environment.f_ServerCounts().m_nPaired >= mc_nPaired + mc_nPending; }))
			RunEnd = NVelBench::fg_Now() - Started;
		Environment.f_StopService();

		NVelBench::fg_Note("e2e login restart: users paired before the restart", double(mc_nPaired), "users");
		NVelBench::fg_Note("e2e login restart: accounts the first run after it created before the login was answered", double(nCreatedAtAnswer),
			"of 500");
		NVelBench::fg_Note("e2e login restart: login attempts until one was answered (refused at once before the channel)", double(nAttempts), "attempts");
		NVelBench::fg_Report("password login right after the restart (login program)", Login, "the same login on the idle service (median)", fg_Median(Idle));
		NVelBench::fg_Report("the same, less the login program's own start", Login - fg_Median(StartOnly), "idle, less the program's start",
			fg_Median(Idle) - fg_Median(StartOnly));
		if (RunEnd > 0.0)
			NVelBench::fg_Report("from the start request to the first login answered", Answered, "to the end of the first run (500 accounts paired)", RunEnd);
		else
			NVelBench::fg_Fail("  e2e login restart: the first run did not pair the 500 within 900 s\n");
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("e2e_login_restart: %s\n", _Exception.what());
	}
}
