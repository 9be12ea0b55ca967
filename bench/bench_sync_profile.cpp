// What a login waits for during a run, and what a run holds in memory, seen from inside: the full
// synchronisation in this process against real peers (the demo's directory settings, a generated
// directory of VEL_BENCH_SYNC_USERS users, default 10,000, and a tenth as many groups), a first run
// into an empty server and then a run with nothing changed.
//
// Logins: the worker answers them at the run's safe points, so a login that arrives during a run
// waits for the next one. Every gap between two safe points is timed (from the run's start to the
// first, and from the last to the run's end, included): their median, 95th percentile and largest are
// what a login's wait inside the service is made of, set beside the run's whole time.
//
// Memory: this process's resident set as Linux counts it (the peak reset before each run through
// /proc/self/clear_refs), sampled at the safe points: its peak in each run above the level the run
// began at, and the level when the run ended.

#include "bench_linux_process.h"
#include "bench_runner.h"

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/test/sync_scenario_host.h"
#include "testenv/flat_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
	std::string fg_Settings(int _Port)
	{
		std::string Suffix = NVelTest::CSlapd::mc_pSuffix;
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + NVelTest::CSlapd::mc_pRootDN + ":"
			+ NVelTest::CSlapd::mc_pRootPassword + "\"\n\tAutocreateResourceGroups\n\t{\n\t\tSearchBase \"ou=Groups," + Suffix
			+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=groupOfNames)\"\n\t\tResourceGroupNameAttribute cn\n"
			  "\t\tResourceAssignAttribute member\n\t\tResourceGroupGUIDAttribute objectGUID\n\t\tResourceAssignGUIDAttribute objectGUID\n"
			  "\t\tResourceAssignRecursive 1\n\t}\n\tAutocreateResources\n\t{\n\t\tSearchBase \"ou=People,"
			+ Suffix
			+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tEmailAttribute mail\n\t\tResourceNameAttribute "
			  "\"sAMAccountName;cn\"\n\t\tResourceGUIDAttribute objectGUID\n\t\tDisabledAttribute userAccountControl\n\t\tDisabledAttributeFlag 2\n"
			  "\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n\t}\n}\n";
	}

	double fg_OwnStatusKB(char const *_pField)
	{
		int Pid = NVelBench::fg_OwnLinuxPid();
		return Pid ? NVelBench::fg_LinuxProcessStatusKB(Pid, _pField) : -1.0;
	}

	// The kernel's peak resident set of this process starts again from the current one.
	void fg_ResetPeak()
	{
		int Pid = NVelBench::fg_OwnLinuxPid();
		if (!Pid)
			return;
		std::wstring Path = NVelTest::CPeerProcess::fs_ToWindowsPath("/proc/" + std::to_string(Pid) + "/clear_refs");
		HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
			return;
		DWORD Written = 0;
		WriteFile(hFile, "5", 1, &Written, nullptr);
		CloseHandle(hFile);
	}

	struct CSample
	{
		double m_Seconds;
		double m_KB;
	};

	// Where a gap ended: seconds into the run, and the LDAP requests and session uses made by then.
	struct CGapEnd
	{
		double m_Gap = 0.0;
		double m_At = 0.0;
		int64_t m_nLDAPRequests = 0;
		int64_t m_nSessionUses = 0;
	};

	struct CProfile
	{
		std::vector<CGapEnd> m_Largest; // the five largest gaps
		std::vector<CSample> m_Samples; // resident set every 50 ms of the run
		std::vector<double> m_Gaps;
		double m_Total = 0.0;
		double m_StartKB = 0.0;
		double m_PeakKB = 0.0;
		double m_EndKB = 0.0;
		double m_LargestAt = 0.0; // seconds into the run where the largest gap ended
		int64_t m_nLDAPRequests = 0; // of the connections, by the run's end (all runs so far)
		int64_t m_nSessionUses = 0;
	};

	double fg_Percentile(std::vector<double> _Values, double _Fraction)
	{
		if (_Values.empty())
			return 0.0;
		std::sort(_Values.begin(), _Values.end());
		size_t Index = size_t(_Fraction * double(_Values.size() - 1) + 0.5);
		return _Values[Index];
	}

	CProfile fg_ProfileRun(NSyncTest::CScenarioHost &_Host, NAuthIntegration::CDirectorySync &_Sync)
	{
		CProfile Profile;
		fg_ResetPeak();
		Profile.m_StartKB = fg_OwnStatusKB("VmRSS");
		double Start = NVelBench::fg_Now();
		double Last = Start;
		double Largest = 0.0;
		double NextSample = Start;
		int64_t nSessionUses = 0;
		_Host.m_fOnSession = [&] { ++nSessionUses; };
		auto fRequests = [&] {
			int64_t nRequests = 0;
			_Host.f_PrimaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) { nRequests += _Connection.f_GetSearchRequests(); });
			return nRequests;
		};
		auto fNote = [&](double _Gap, double _At) {
			if (Profile.m_Largest.size() == 5 && _Gap <= Profile.m_Largest.back().m_Gap)
				return;
			CGapEnd End{_Gap, _At, fRequests(), nSessionUses};
			Profile.m_Largest.insert(std::upper_bound(Profile.m_Largest.begin(), Profile.m_Largest.end(), End,
										 [](CGapEnd const &_Left, CGapEnd const &_Right) { return _Left.m_Gap > _Right.m_Gap; }),
				End);
			if (Profile.m_Largest.size() > 5)
				Profile.m_Largest.pop_back();
		};
		_Host.m_fOnSafePoint = [&] {
			double Now = NVelBench::fg_Now();
			if (Now >= NextSample)
			{
				Profile.m_Samples.push_back({Now - Start, fg_OwnStatusKB("VmRSS")});
				NextSample = Now + 0.05;
				Now = NVelBench::fg_Now();
			}
			Profile.m_Gaps.push_back(Now - Last);
			if (Now - Last > Largest)
			{
				Largest = Now - Last;
				Profile.m_LargestAt = Now - Start;
			}
			fNote(Now - Last, Now - Start);
			Last = Now;
		};
		_Sync.f_FullSync();
		double End = NVelBench::fg_Now();
		Profile.m_Gaps.push_back(End - Last);
		fNote(End - Last, End - Start);
		Profile.m_Total = End - Start;
		_Host.m_fOnSafePoint = nullptr;
		_Host.m_fOnSession = nullptr;
		Profile.m_nLDAPRequests = fRequests();
		Profile.m_nSessionUses = nSessionUses;
		Profile.m_PeakKB = fg_OwnStatusKB("VmHWM");
		Profile.m_EndKB = fg_OwnStatusKB("VmRSS");
		return Profile;
	}

	void fg_Print(char const *_pRun, CProfile const &_Profile)
	{
		char What[160];
		snprintf(What, sizeof(What), "sync profile %s: whole run", _pRun);
		NVelBench::fg_Note(What, _Profile.m_Total * 1000.0, "ms");
		snprintf(What, sizeof(What), "sync profile %s: safe points", _pRun);
		NVelBench::fg_Note(What, double(_Profile.m_Gaps.size() - 1), "points");
		snprintf(What, sizeof(What), "sync profile %s: gap between safe points, median", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(_Profile.m_Gaps, 0.5) * 1e6, "us");
		snprintf(What, sizeof(What), "sync profile %s: gap, 95th percentile", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(_Profile.m_Gaps, 0.95) * 1e6, "us");
		snprintf(What, sizeof(What), "sync profile %s: gap, 99.9th percentile", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(_Profile.m_Gaps, 0.999) * 1e6, "us");
		// A login arrives at a random moment and waits for the next safe point: the waits of 100,000 such
		// moments spread evenly over the run.
		std::vector<double> Ends;
		double Sum = 0.0;
		for (double Gap : _Profile.m_Gaps)
			Ends.push_back(Sum += Gap);
		std::vector<double> Waits;
		for (int i = 0; i < 100000; ++i)
		{
			double At = Sum * (i + 0.5) / 100000.0;
			Waits.push_back(*std::lower_bound(Ends.begin(), Ends.end(), At) - At);
		}
		snprintf(What, sizeof(What), "sync profile %s: a login's wait for a safe point, median", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(Waits, 0.5) * 1e6, "us");
		snprintf(What, sizeof(What), "sync profile %s: a login's wait, 95th percentile", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(Waits, 0.95) * 1e6, "us");
		snprintf(What, sizeof(What), "sync profile %s: a login's wait, 99th percentile", _pRun);
		NVelBench::fg_Note(What, fg_Percentile(Waits, 0.99) * 1e6, "us");
		snprintf(What, sizeof(What), "sync profile %s: largest gap", _pRun);
		NVelBench::fg_Report(What, fg_Percentile(_Profile.m_Gaps, 1.0), "the whole run", _Profile.m_Total);
		snprintf(What, sizeof(What), "sync profile %s: largest gap ended at", _pRun);
		NVelBench::fg_Note(What, _Profile.m_LargestAt * 1000.0, "ms into the run");
		for (CGapEnd const &Gap : _Profile.m_Largest)
			std::printf("  sync profile %s: a large gap: %.1f ms, ended %.3f s into the run, at LDAP request %lld of %lld, session use %lld of %lld\n",
				_pRun, Gap.m_Gap * 1000.0, Gap.m_At, (long long)Gap.m_nLDAPRequests, (long long)_Profile.m_nLDAPRequests, (long long)Gap.m_nSessionUses,
				(long long)_Profile.m_nSessionUses);
		snprintf(What, sizeof(What), "sync profile %s: resident set at the start", _pRun);
		NVelBench::fg_Note(What, _Profile.m_StartKB / 1024.0, "MB");
		snprintf(What, sizeof(What), "sync profile %s: peak above the start", _pRun);
		NVelBench::fg_Note(What, (_Profile.m_PeakKB - _Profile.m_StartKB) / 1024.0, "MB");
		snprintf(What, sizeof(What), "sync profile %s: at the end above the start", _pRun);
		NVelBench::fg_Note(What, (_Profile.m_EndKB - _Profile.m_StartKB) / 1024.0, "MB");
		// The resident set through the run, twenty points (the largest sample of each twentieth).
		if (_Profile.m_Samples.empty())
			return;
		std::printf("  sync profile %s: resident set above the start through the run (MB):", _pRun);
		size_t iSample = 0;
		for (int Part = 1; Part <= 20; ++Part)
		{
			double Until = _Profile.m_Total * Part / 20.0;
			double Largest = -1.0;
			for (; iSample < _Profile.m_Samples.size() && _Profile.m_Samples[iSample].m_Seconds <= Until; ++iSample)
				Largest = std::max(Largest, _Profile.m_Samples[iSample].m_KB);
			if (Largest < 0.0)
				std::printf(" -");
			else
				std::printf(" %.0f", (Largest - _Profile.m_StartKB) / 1024.0);
		}
		std::printf("\n");
	}
}

VEL_BENCH(sync_profile)
{
	int nUsers = NVelTest::fg_SyncBenchUsers();
	try
	{
		NVelTest::CSlapd Slapd;
		Slapd.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, nUsers / 10));
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
		NVel::NQE::CQEEmailSMTP Mailer; // never started: no mail is sent (welcome mails are off, no admin address)
		NSyncTest::CScenarioHost Host(Server, Mailer, fg_Settings(Slapd.f_Port()));
		Host.m_AdminAddress = "";
		NAuthIntegration::CDirectorySync Sync(Host);
		NVelBench::fg_Note("sync profile users", double(nUsers), "users");
		fg_Print("first run", fg_ProfileRun(Host, Sync));
		fg_Print("no-change run", fg_ProfileRun(Host, Sync));
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sync_profile: %s\n", _Exception.what());
	}
}
