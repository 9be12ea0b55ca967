// The bad day, first half: the directory's faults (access rules and restrictions changed live, the
// state file lost during a hold, queries the memory does not know, ranged members whose follow-ups
// fail, slapd stopped under logins) and the mail server's (4xx, gone, gone while the service stops).
// The fixture and what every test asserts: e2e/environment/e2e_faults_fixture.h.

#include "e2e/environment/e2e_faults_fixture.h"

#include <gtest/gtest.h>

#include "testenv/log_follower.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
	using namespace NVelE2EFaults;

	// The first runs (the standard state waits for them): the server is built once and then left alone.
	// It runs first, so the counts are the bundled directory's.
	TEST_F(CFaultsEndToEnd, FirstRunsSettleTheServer)
	{
		// Another run with nothing to do after the quiet one the standard state waited for.
		int64_t Writes = f_Writes();
		ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
		EXPECT_EQ(f_Writes(), Writes);
		EXPECT_EQ(f_Snapshot().f_LostSince(ms_Baseline), "");
		// The bundled directory through the bind account: 283 enabled accounts paired, 7 groups.
		EXPECT_EQ(Env().f_ServerCounts().m_nPaired, 283);
		EXPECT_EQ(ms_Baseline.m_Groups.size(), 7u);
	}

	// Reads that fail or come back short, at any point of a run: a run that did not see an account takes
	// nothing for gone. Each row's fault lasts the given time from the moment a run begins reading (so
	// it meets that run mid-read and the runs after it from their start), or, with no time, until two
	// runs have gone through with it.
	TEST_F(CFaultsEndToEnd, DirectoryReadFaultsChangeNothing)
	{
		struct CRow
		{
			char const *m_pName;
			std::string (*m_fApply)();
			std::string (*m_fRemove)();
			double m_Seconds;
			// The mail that says so, once while it lasts (nullptr: the kind of report is not the point).
			char const *m_pReport;
			// A query answers with nobody (no error): its hold begins, and ends once the fault is gone.
			bool m_bHold;
		} const Rows[] = {
			{"every person hidden from the bind account (the search finds none)", fg_HidePeople, fg_ShowAll, 0.0, mc_pReadError, true},
			{"reads refused (olcRestrict: read) for 8 s", fg_RestrictRead, fg_Unrestrict, 8.0, nullptr, false},
			{"persons answer noSuchObject for 8 s", fg_HidePeople, fg_ShowAll, 8.0, nullptr, true},
			{"the people branch hidden for 25 s", fg_HidePeopleBranch, fg_ShowAll, 25.0, nullptr, false},
		};
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("directory fault: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int64_t Writes = f_Writes();
			ASSERT_TRUE(f_WaitForRunReading());
			Env().f_Slapd().f_ModifyConfig(Row.m_fApply());
			auto Applied = Clock::now();
			int64_t EnumsAtFault = f_Enums();
			if (Row.m_Seconds > 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(Row.m_Seconds * 1000)));
			else
				EXPECT_TRUE(f_WaitForRuns(EnumsAtFault, 3)) << "runs that find nobody must still complete\n" << f_LogTail();
			f_ExpectServerKept("while the fault lasts");
			Env().f_Slapd().f_ModifyConfig(Row.m_fRemove());
			fs_Say("  removed after " + std::to_string(int(fg_SecondsSince(Applied))) + " s; " + std::to_string(f_Enums() - EnumsAtFault)
				+ " runs reached the server meanwhile");

			// Back by itself: whole runs again, and nothing was written at any time.
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2)) << f_LogTail();
			if (Row.m_bHold)
			{
				EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			}
			f_ExpectServerKept("after the fault");
			EXPECT_EQ(f_Writes(), Writes) << "the server was written to";
			if (Row.m_pReport)
			{
				EXPECT_GE(Mails().f_CountFrom(MailMark, Row.m_pReport), 1) << f_SubjectsFrom(MailMark);
			}
			// Each report of the row is said over before the next row begins (its last mail is its end): an
			// end that comes a run later must not be counted as the next row's.
			for (char const *pReport : {mc_pReadError, mc_pErrorReport})
			{
				if (Mails().f_CountFrom(MailMark, pReport) > 0)
					EXPECT_TRUE(fg_WaitUntil([&] { return f_LastMailIsEnd(MailMark, pReport); }, mc_MailSeconds)) << f_SubjectsFrom(MailMark);
			}
			// However many runs met it, each report is mailed once and ended once. The read report comes
			// again only for a hold or failed reads that began in a later run than the first one (the fault
			// meets its first run mid-read, and where in that run depends on the machine's pace): each
			// later one names what no earlier one of the row named, and no more ends come than reports.
			std::map<std::string, int> Subjects;
			for (int i = MailMark; i < Mails().f_Update(); ++i)
				++Subjects[Mails().f_Mail(i).m_Subject];
			std::string const ReadEnd = std::string(mc_pReadError) + " - Resolved";
			for (auto const &[Subject, Count] : Subjects)
			{
				if (Subject == mc_pReadError)
					EXPECT_EQ(f_RepeatedReportFault(MailMark, mc_pReadError), "") << f_SubjectsFrom(MailMark);
				else if (Subject == ReadEnd)
					EXPECT_LE(Count, Subjects[mc_pReadError]) << Subject << "\n" << f_SubjectsFrom(MailMark);
				else
					EXPECT_EQ(Count, 1) << Subject << "\n" << f_SubjectsFrom(MailMark);
			}
			fs_Say("  " + std::to_string(Mails().f_Update() - MailMark) + " mails");
		}
	}

	// The synchronisation's state file lost while a hold stands (every person hidden from the bind account,
	// so every paired account's user is missing): replaced with random bytes, or a folder put in its place,
	// while the service is stopped. After the start nothing is locked however many runs go by (a memory
	// taken as empty locked them all at the second run), the read report says so once, and the folder is
	// never replaced; once it is gone the file is read again, which is said once. Between rows the good
	// file is put back, so the memory the other tests meet is a known one.
	TEST_F(CFaultsEndToEnd, StateFileLostDuringAHoldLocksNothing)
	{
		struct CRow
		{
			char const *m_pName;
			bool m_bFolder;
		} const Rows[] = {
			{"replaced with random bytes", false},
			{"a folder in its place", true},
		};
		std::wstring const Path = Env().f_LogFolder() + L"\\SyncState.dat";
		auto fIsFolder = [](std::wstring const &_Path) {
			DWORD Attributes = GetFileAttributesW(_Path.c_str());
			return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY);
		};
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("state file lost during a hold: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			Env().f_Slapd().f_ModifyConfig(fg_HidePeople());
			ASSERT_TRUE(f_WaitForRuns(f_Enums(), 3)) << f_LogTail();
			ASSERT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			f_ExpectServerKept("while the hold stands");

			Env().f_StopService();
			std::string const Good = NVelTest::fg_ReadRaw(Path);
			ASSERT_NE(Good, "<missing>");
			if (Row.m_bFolder)
			{
				ASSERT_TRUE(MoveFileW(Path.c_str(), (Path + L".kept").c_str()));
				ASSERT_TRUE(CreateDirectoryW(Path.c_str(), nullptr));
			}
			else
			{
				std::string Random(Good.size(), '\0');
				uint32_t State = 0x5EEDu;
				for (char &Byte : Random)
				{
					State = State * 1664525u + 1013904223u;
					Byte = char(State >> 24);
				}
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Random));
			}
			MailMark = Mails().f_Update();
			int64_t Enums = f_Enums();
			Env().f_StartService();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			f_ExpectServerKept("after a start without the state file");
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_bFolder ? "could not be read" : "is damaged"), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			if (Row.m_bFolder)
			{
				EXPECT_TRUE(fIsFolder(Path)) << "the folder was replaced";
				ASSERT_TRUE(RemoveDirectoryW(Path.c_str()));
				ASSERT_TRUE(MoveFileW((Path + L".kept").c_str(), Path.c_str()));
				EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
				EXPECT_EQ(Mails().f_CountWithText(MailMark, std::string(mc_pReadError) + " - Resolved", "could be read again"), 1);
				EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
				f_ExpectServerKept("with the state file read again");
				EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pReadError), 1) << "the hold it kept was announced again\n" << f_SubjectsFrom(MailMark);
			}
			else
			{
				WIN32_FIND_DATAW Data;
				HANDLE hFind = FindFirstFileW((Path + L".damaged-*").c_str(), &Data);
				EXPECT_NE(hFind, INVALID_HANDLE_VALUE) << "the damaged file was not set aside";
				if (hFind != INVALID_HANDLE_VALUE)
					FindClose(hFind);
			}

			// Shown again, with the good file back: the hold it kept ends, said once.
			Env().f_StopService();
			if (!Row.m_bFolder)
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Good));
			Env().f_Slapd().f_ModifyConfig(fg_ShowAll());
			MailMark = Mails().f_Update();
			Env().f_StartService();
			EXPECT_EQ(Mails().f_WaitFor(MailMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			f_ExpectServerKept("after the people are shown again");
		}
	}

	// Queries the memory does not know, compared with what the server holds paired: the state file removed
	// while the service was stopped and an access rule hiding 100 people (user100 .. user199) from the
	// service's account; the group query's SearchScope mistyped ("Sub", which is warned and searches the
	// base alone); the user query's filter edited to match nothing. However many runs go by nothing is
	// locked, removed or renamed "(deleted)", the hold is mailed once, and it ends once the fault is
	// mended. The hidden people's groups hold their removals: the read report tells of the members it
	// cannot read, the log names each as held, and no error report says that they hold nothing back.
	TEST_F(CFaultsEndToEnd, QueriesWithoutMemoryHoldAndMailOnce)
	{
		std::wstring const StatePath = Env().f_LogFolder() + L"\\SyncState.dat";
		std::string const HideHundred = fg_AclLdif(std::string("to dn.children=\"") + mc_pPeople + "\" filter=(cn=user1*) by dn.exact=\"" + mc_pBindDN
			+ "\" none by * break");
		auto fEdited = [](std::string _Text, std::string const &_From, std::string const &_To) {
			size_t At = _Text.find(_From);
			if (At == std::string::npos)
				throw std::runtime_error("no " + _From + " in the settings");
			return _Text.replace(At, _From.size(), _To);
		};
		struct CRow
		{
			char const *m_pName;
			std::function<void()> m_fBreak;
			std::function<void()> m_fMend;
			char const *m_pHold; // what the read report says
			char const *m_pPaired; // and of what the server holds
		};
		std::vector<CRow> const Rows = {
			{"the state file removed while the service was stopped, 100 people hidden",
				[&]
				{
					Env().f_StopService();
					ASSERT_TRUE(NVelTest::fg_WaitServiceState(Env().f_ServiceName(), SERVICE_STOPPED, mc_RunSeconds));
					ASSERT_TRUE(DeleteFileW(StatePath.c_str()));
					Env().f_Slapd().f_ModifyConfig(HideHundred);
					Env().f_StartService();
				},
				// Mended while the service is stopped too: a run that met the rule's removal part way reads some of
				// the hidden members as "no such object" and the rest as members, a shortfall too small to hold on,
				// and tells those members in an error report of its own, as it should for such a directory.
				[&]
				{
					Env().f_StopService();
					ASSERT_TRUE(NVelTest::fg_WaitServiceState(Env().f_ServiceName(), SERVICE_STOPPED, mc_RunSeconds));
					Env().f_Slapd().f_ModifyConfig(fg_ShowAll());
					Env().f_StartService();
				},
				"The queries it has no memory of found ", " resources paired with LDAP users that no query it remembers found."},
			{"the group query's SearchScope mistyped",
				[&] { f_RestartWithSettings(fEdited(ms_SettingsText, "SearchScope \"SubTree\"", "SearchScope \"Sub\"")); },
				[&] { f_RestartWithSettings(ms_SettingsText); },
				"It found no groups, although the server holds ", " resource groups paired with LDAP groups that no query it remembers found."},
			{"the user query's filter edited to match nothing",
				[&] { f_RestartWithSettings(fEdited(ms_SettingsText, "(objectClass=inetOrgPerson)", "(objectClass=nothingOfTheKind)")); },
				[&] { f_RestartWithSettings(ms_SettingsText); },
				"It found no users, although the server holds ", " resources paired with LDAP users that no query it remembers found."},
		};
		for (size_t iRow = 0; iRow < Rows.size(); ++iRow)
		{
			CRow const &Row = Rows[iRow];
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("query without memory: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			size_t const nHeldLines = fg_Count(Env().f_ReadLogs(), "what would follow from its absence is held back");
			int64_t Enums = f_Enums();
			Row.m_fBreak();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			f_ExpectServerKept("while the fault lasts");
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pReadError, 1, mc_MailSeconds), 1) << f_SubjectsFrom(MailMark);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, "This service has no memory of the query's earlier answers"), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_pHold), 1) << Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, Row.m_pPaired), 1) << Mails().f_Texts(MailMark, mc_pReadError);
			if (iRow == 0)
			{
				// Each hidden member told as held: counted in the read report, every one in the log.
				EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError,
							  "members of the groups it read do not exist or cannot be read by the service's account (the directory answers no such "
							  "object); what would follow from their absence is held back with the rest"),
					1)
					<< Mails().f_Texts(MailMark, mc_pReadError);
				EXPECT_GT(fg_Count(Env().f_ReadLogs(), "what would follow from its absence is held back") - nHeldLines, 20u);
			}

			int EndMark = Mails().f_Update();
			Row.m_fMend();
			EXPECT_EQ(Mails().f_WaitFor(EndMark, std::string(mc_pReadError) + " - Resolved", 1, mc_MailSeconds), 1) << f_SubjectsFrom(EndMark);
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2)) << f_LogTail();
			f_ExpectServerKept("after the fault is mended");
			// However many runs met it, each report was mailed once.
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pReadError), 1) << f_SubjectsFrom(MailMark);
			int nErrorReports = Mails().f_CountFrom(MailMark, mc_pErrorReport);
			// Mailed after anything the faulty runs mailed: no error report told of the hidden members another way.
			if (iRow == 0)
				EXPECT_EQ(nErrorReports, 0) << Mails().f_Texts(MailMark, mc_pErrorReport);
			if (nErrorReports > 0)
			{
				EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pErrorResolved, nErrorReports, mc_MailSeconds), nErrorReports) << f_SubjectsFrom(MailMark);
			}
		}
	}

	// Group members that come in ranges (a ranging proxy in front of the directory, cutting past 50 as a
	// domain controller does past 1,500), whose follow-ups fail each way: never advancing, refused as
	// busy, answered without the entry, answered "no such object". The group that cannot be read whole
	// (Sales) is a failed read of it and of the group above it (Staff): a member who left it stays its
	// member on the server while it lasts, and no mail names it a member that does not exist. The run goes
	// on with everything else: a group read whole (Databases) loses its leaver, a new person is created.
	// Once the follow-ups work again, the leaver goes.
	TEST_F(CFaultsEndToEnd, RangeFollowUpFaultsHoldOnlyThatGroup)
	{
		NVelTest::CRangeProxy Proxy(Env().f_Slapd().f_Port(), 50);
		std::string Settings = ms_SettingsText;
		size_t At = Settings.find("\tServersPort ");
		ASSERT_NE(At, std::string::npos);
		Settings.replace(At, Settings.find('\n', At) - At, "\tServersPort " + std::to_string(Proxy.f_Port()));
		f_RestartWithSettings(Settings);
		ASSERT_TRUE(f_WaitForQuietRun()) << f_LogTail();
		f_ExpectServerKept("read through the ranging proxy");
		ASSERT_GT(Proxy.f_FollowUps(), 0) << "nothing came in ranges";

		auto fMemberOf = [](CServerSnapshot const &_Server, std::string const &_Person, char const *_pGroup) {
			std::string GroupId;
			for (auto const &[Id, Line] : _Server.m_Groups)
				if (fg_Split(Line, '|')[2] == _pGroup)
					GroupId = std::to_string(Id);
			for (auto const &[Id, Line] : _Server.m_Resources)
			{
				auto Fields = fg_Split(Line, '|');
				if (Fields[2] == _Person)
				{
					auto Groups = fg_Split(Fields[8], ',');
					return std::find(Groups.begin(), Groups.end(), GroupId) != Groups.end();
				}
			}
			return false;
		};
		auto fMembership = [](std::string const &_Person, char const *_pChange) {
			std::string Ldif;
			for (char const *pGroup : {"Sales", "Databases"})
				Ldif += "dn: cn=" + std::string(pGroup) + ",ou=Groups," + mc_pSuffix + "\nchangetype: modify\n" + _pChange + ": member\nmember: cn=" + _Person
					+ "," + mc_pPeople + "\n\n";
			return Ldif;
		};
		uint32_t Seed = 0x4A9Eu;
		for (char const *pFault : {"stuck", "busy", "noentry", "gone"})
		{
			SCOPED_TRACE(pFault);
			fs_Say(std::string("range follow-ups fail: ") + pFault);
			std::string const Prefix = std::string("rng") + pFault;
			std::string const Leaver = Prefix + "0";
			std::string const Joiner = Prefix + "j0";
			int const nPaired = Env().f_ServerCounts().m_nPaired;
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif(Prefix, 1, Seed++));
			Env().f_Slapd().f_ModifyLdif(fMembership(Leaver, "add"));
			ASSERT_TRUE(f_WaitForPaired(nPaired + 1)) << f_LogTail();
			ASSERT_TRUE(f_WaitForQuietRun()) << f_LogTail();
			ms_Baseline = f_Snapshot();
			ASSERT_TRUE(fMemberOf(ms_Baseline, Leaver, "Sales") && fMemberOf(ms_Baseline, Leaver, "Databases"));

			int MailMark = Mails().f_Update();
			Proxy.f_SetFault(pFault, "member");
			Env().f_Slapd().f_ModifyLdif(fMembership(Leaver, "delete"));
			Env().f_Slapd().f_AddLdif(fg_PeopleLdif(Prefix + "j", 1, Seed++));
			int64_t Enums = f_Enums();
			EXPECT_TRUE(f_WaitForPaired(nPaired + 2)) << "the run did not go on: the new person was not created\n" << f_LogTail();
			EXPECT_TRUE(f_WaitForRuns(Enums, 4)) << f_LogTail();
			CServerSnapshot During = f_Snapshot();
			EXPECT_TRUE(fMemberOf(During, Leaver, "Sales")) << "removed from a group that could not be read whole";
			EXPECT_FALSE(fMemberOf(During, Leaver, "Databases")) << "a group read whole kept its leaver\n" << f_LogTail();
			EXPECT_EQ(During.f_Locked(), ms_Baseline.f_Locked());
			EXPECT_EQ(During.f_LostSince(ms_Baseline).find("removed: "), std::string::npos) << During.f_LostSince(ms_Baseline);
			// The read report names the first failed read; the error report each of them.
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pReadError, "' - the values of member could not be read whole: "), 1)
				<< Mails().f_Texts(MailMark, mc_pReadError);
			EXPECT_GE(Mails().f_CountWithText(MailMark, mc_pErrorReport, "cn=Sales,ou=Groups,dc=vel,dc=test' - the values of member could not be read whole"),
				1)
				<< Mails().f_Texts(MailMark, mc_pErrorReport);
			for (char const *pSubject : {mc_pReadError, mc_pErrorReport})
				EXPECT_EQ(Mails().f_CountWithText(MailMark, pSubject, "lists the member"), 0) << Mails().f_Texts(MailMark, pSubject);

			Proxy.f_SetFault("none");
			EXPECT_TRUE(fg_WaitUntil([&] { return !fMemberOf(f_Snapshot(), Leaver, "Sales"); }, 4 * mc_RunSeconds)) << f_LogTail();
			ASSERT_TRUE(f_WaitForQuietRun()) << f_LogTail();
		}
		f_RestartWithSettings(ms_SettingsText);
	}

	// The mail server refusing for a while, going away, and away while the service stops with mail
	// waiting: every welcome mail and every change log arrives, once.
	TEST_F(CFaultsEndToEnd, MailFaultsLoseNoMailAndSendNoneTwice)
	{
		auto &Smtp = Env().f_Smtp();
		enum EFault
		{
			EFault_Refuses,     // MAIL FROM answered 451 three times
			EFault_Away,        // the server killed while the run mails, back 10 s after the run
			EFault_AwayAtStop   // killed; the service stopped with the mail waiting; both started again
		};
		struct CRow
		{
			char const *m_pName;
			EFault m_Fault;
			char const *m_pPrefix;
			int m_nUsers;
		} const Rows[] = {
			{"MAIL FROM answered 451, then accepted", EFault_Refuses, "refused", 12},
			{"the mail server away while a run mails", EFault_Away, "away", 12},
			{"the service stopped while its mail waits for the mail server", EFault_AwayAtStop, "spooled", 12},
		};
		uint32_t Seed = 0x5EED5u;
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			fs_Say(std::string("mail fault: ") + Row.m_pName);
			int MailMark = Mails().f_Update();
			int nPaired = Env().f_ServerCounts().m_nPaired;
			int nStartups = 0;
			if (Row.m_Fault == EFault_Refuses)
				ASSERT_TRUE(Smtp.f_RestartWithFaults(NVelTest::CSMTPServerPeer::fs_Fault("mail", 451, 3)));
			else
				Smtp.f_Kill();
			int FaultsBefore = Smtp.f_FaultsAnswered("mail", 451);
			f_AddPeople(Row.m_pPrefix, Row.m_nUsers, Seed += 0x2222u);
			ASSERT_TRUE(f_WaitForPaired(nPaired + Row.m_nUsers)) << f_LogTail();
			// The run that created them has ended (its change log is queued).
			ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
			if (Row.m_Fault == EFault_Away)
			{
				std::this_thread::sleep_for(std::chrono::seconds(10));
				ASSERT_TRUE(Smtp.f_RestartWithFaults({}));
			}
			else if (Row.m_Fault == EFault_AwayAtStop)
			{
				Env().f_StopService();
				ASSERT_TRUE(Smtp.f_RestartWithFaults({}));
				Env().f_StartService();
				nStartups = 1;
			}

			auto Recipients = fg_Recipients(Row.m_pPrefix, Row.m_nUsers);
			EXPECT_TRUE(f_WaitForWelcomeMails(MailMark, Recipients)) << f_SubjectsFrom(MailMark) << f_LogTail();
			// A start's first run also mails a change log: the log of what its searches found.
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pChangeLog, 1 + nStartups, mc_MailSeconds), 1 + nStartups);
			EXPECT_EQ(Mails().f_WaitFor(MailMark, mc_pStartup, nStartups, mc_MailSeconds), nStartups);
			// Nothing comes twice, also after a while (a mail sent again would follow its first copy).
			EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
			std::this_thread::sleep_for(std::chrono::seconds(5));
			EXPECT_EQ(f_WelcomeMailFault(MailMark, Recipients), "");
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pChangeLog), 1 + nStartups) << f_SubjectsFrom(MailMark) << Mails().f_Texts(MailMark, mc_pChangeLog);
			std::string Created = std::string("was automatically created as Corvane resource '") + Row.m_pPrefix + "0'";
			EXPECT_EQ(Mails().f_CountWithText(MailMark, mc_pChangeLog, Created), 1) << Mails().f_Texts(MailMark, mc_pChangeLog);
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pStartup), nStartups) << f_SubjectsFrom(MailMark);
			if (Row.m_Fault == EFault_Refuses)
			{
				EXPECT_EQ(Smtp.f_FaultsAnswered("mail", 451), FaultsBefore + 3) << "the refusals were not met";
			}
			CServerSnapshot Now = f_Snapshot();
			EXPECT_EQ(Now.f_LostSince(ms_Baseline), "");
			EXPECT_EQ(Now.f_AddedSince(ms_Baseline).size(), size_t(Row.m_nUsers));
			EXPECT_EQ(Now.f_GetInvariantFault(), "");
			ms_Baseline = Now;
		}
	}

	// Welcome mails the mail server refuses for good, the service killed right after the first refusal:
	// each lost account has its "EMAIL DISCARDED!" line in the service's log (in the file before the mail
	// leaves the spool; a mail still in the spool is sent again by the next start and refused again) and
	// exactly one Lost Mail Report names it. Then, with the e-mail log off, a mail server that refuses
	// every session (554 to its greeting) is said once in the service's log, and once when mail goes again.
	TEST_F(CFaultsEndToEnd, LostWelcomeMailsAreNamedInTheLogAndInOneReport)
	{
		constexpr char const *pReport = "Corvane Auth Integration Lost Mail Report";
		auto &Smtp = Env().f_Smtp();
		std::string const &Name = Env().f_ServiceName();
		int const nUsers = 4;
		int MailMark = Mails().f_Update();
		int nPaired = Env().f_ServerCounts().m_nPaired;
		NVelTest::CLogFollower Log(Env().f_LogFolder());
		Log.f_ReadNew();
		std::string Logged;

		fs_Say("welcome mails refused for good, the service killed right after the first refusal");
		// The administrator's first mails are put off for now (451), so that the Lost Mail Report still waits
		// for them when the kill comes: a report whose 250 has come when the process dies, before it leaves
		// the spool, is sent again like any mail.
		ASSERT_TRUE(Smtp.f_RestartWithFaults(NVelTest::CSMTPServerPeer::fs_Fault("rcpt", 550, 1000, "lostkill")
			+ NVelTest::CSMTPServerPeer::fs_Fault("rcpt", 451, 2 * nUsers, "admin@vel.test")));
		int Refused = Smtp.f_FaultsAnswered("rcpt", 550);
		f_AddPeople("lostkill", nUsers, 0x10578u);
		// A look every few milliseconds: the kill itself takes a moment more.
		auto Begun = Clock::now();
		while (Smtp.f_FaultsAnswered("rcpt", 550) == Refused && fg_SecondsSince(Begun) < f_RunBound())
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		ASSERT_GT(Smtp.f_FaultsAnswered("rcpt", 550), Refused) << f_LogTail();
		auto RefusedAt = Clock::now();
		DWORD ProcessId = NVelTest::fg_QueryService(Name).m_ProcessId;
		std::string KillOutput;
		ASSERT_TRUE(NVelE2E::fg_KillHard(" -Service " + Name, &KillOutput)) << KillOutput;
		double KilledAfter = fg_SecondsSince(RefusedAt);
		ASSERT_TRUE(NVelTest::fg_WaitProcessEnd(ProcessId, 30.0));
		Logged += Log.f_ReadNew();
		char Said[200];
		snprintf(Said, sizeof(Said), "  killed %.2f s after the first refusal: %d refusals, %zu of their lines in the log", KilledAfter,
			Smtp.f_FaultsAnswered("rcpt", 550) - Refused, fg_Count(Logged, "EMAIL DISCARDED! The mail to lostkill"));
		fs_Say(Said);
		// Wine's service manager still reports the service running; -StartService starts it again.
		EXPECT_EQ(NVelTest::fg_RunProgram(L"\"" + Env().f_ProgramPath() + L"\" -StartService " + NVelTest::fg_WideAscii(Name), 120.0), 0);
		ASSERT_TRUE(f_WaitForPaired(nPaired + nUsers)) << f_LogTail();
		std::vector<std::string> Accounts;
		for (int i = 0; i < nUsers; ++i)
			Accounts.push_back("lostkill" + std::to_string(i));
		auto fLine = [](std::string const &_Account) {
			return "EMAIL DISCARDED! The mail to " + _Account + "@vel.test with the subject '" + mc_pWelcome
				+ "' will not be delivered: the mail server answered RCPT TO with '550 test fault'. It carried the initial password of the account '" + _Account
				+ "'";
		};
		auto fReports = [&](std::string const &_Account) { return Mails().f_CountWithText(MailMark, pReport, "of the account '" + _Account + "'"); };
		EXPECT_TRUE(fg_WaitUntil(
			[&] {
				Logged += Log.f_ReadNew();
				return std::all_of(
					Accounts.begin(), Accounts.end(), [&](std::string const &_Account) { return Logged.find(fLine(_Account)) != std::string::npos && fReports(_Account) > 0; });
			},
			mc_MailSeconds))
			<< f_LogTail() << Mails().f_Texts(MailMark, pReport);
		// A report mailed twice would follow its first copy.
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		std::this_thread::sleep_for(std::chrono::seconds(5));
		Logged += Log.f_ReadNew();
		for (auto const &Account : Accounts)
		{
			EXPECT_GE(fg_Count(Logged, fLine(Account)), 1u) << Account;
			EXPECT_EQ(fReports(Account), 1) << Account << "\n" << Mails().f_Texts(MailMark, pReport);
			EXPECT_EQ(Mails().f_CountFrom(MailMark, mc_pWelcome, Account + "@vel.test"), 0) << Account;
		}

		fs_Say("a mail server that refuses every session, the e-mail log off");
		std::string Settings = ms_SettingsText;
		size_t At = Settings.find("EmailEnableLogging 1");
		ASSERT_NE(At, std::string::npos);
		Settings.replace(At, 20, "EmailEnableLogging 0");
		// Three: a session refused before the start-up report is queued is no failure (nothing waited).
		ASSERT_TRUE(Smtp.f_RestartWithFaults(NVelTest::CSMTPServerPeer::fs_Fault("greeting", 554, 3)));
		int Refusals = Smtp.f_FaultsAnswered("greeting", 554);
		int StartMark = Mails().f_Update();
		Log.f_ReadNew();
		Logged.clear();
		f_RestartWithSettings(Settings);
		// From the new start on (the service before it wrote its last e-mail log lines as it stopped).
		NVelTest::CLogFollower MailLog(Env().f_OutFolder() + L"\\program\\LogEmail");
		MailLog.f_ReadNew();
		std::string const Where = "the SMTP server 127.0.0.1:" + std::to_string(Smtp.f_GetPort());
		EXPECT_TRUE(fg_WaitUntil(
			[&] {
				Logged += Log.f_ReadNew();
				return Logged.find("EMAIL SENT AGAIN: " + Where) != std::string::npos;
			},
			mc_MailSeconds))
			<< f_LogTail();
		EXPECT_GE(Smtp.f_FaultsAnswered("greeting", 554) - Refusals, 2);
		EXPECT_EQ(fg_Count(Logged, "EMAIL DELAYED! " + Where + " took no mail in 2 attempts in a row over "), 1u) << Logged;
		EXPECT_EQ(fg_Count(Logged, "the last: the session was refused (expected return code 220 to the greeting, the reply was '554 "), 1u) << Logged;
		EXPECT_EQ(fg_Count(Logged, "EMAIL SENT AGAIN: " + Where), 1u) << Logged;
		EXPECT_EQ(MailLog.f_ReadNew(), "") << "the e-mail log is off";
		EXPECT_EQ(Mails().f_WaitFor(StartMark, mc_pStartup, 1, mc_MailSeconds), 1) << f_SubjectsFrom(StartMark);
	}

	// slapd stopped: a password login that cannot be checked says that the directory is away, not that
	// the password is wrong; once slapd is back the next login succeeds. The service runs here with an
	// update interval of an hour, so no run comes between (the login connects again by itself).
	TEST_F(CFaultsEndToEnd, LoginWhileTheDirectoryIsStoppedIsADirectoryFailure)
	{
		int64_t Enums = f_Enums();
		f_RestartWithUpdateInterval(3600.0);
		// The start's own run; after it, none for an hour.
		ASSERT_TRUE(f_WaitForRuns(Enums, 1));
		std::string Before = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		ASSERT_EQ(Before.rfind(mc_pLoggedIn, 0), 0u) << Before << "\n" << f_LogTail();
		int64_t EnumsBefore = f_Enums();

		Env().f_Slapd().f_Stop();
		std::string Away = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		Env().f_Slapd().f_Restart();
		std::string Back = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		fs_Say("slapd stopped: \"" + Away + "\"; back: \"" + Back + "\"");
		EXPECT_NE(Away.find(mc_pDirectoryAway), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pWrongPassword), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pLoggedIn), std::string::npos) << Away;
		EXPECT_EQ(Back, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_EQ(f_Enums(), EnumsBefore) << "a run came between";

		f_RestartWithUpdateInterval(mc_UpdateInterval);
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		f_ExpectServerKept("after the directory came back");
	}

	// Two directories, the second stopped while the service is down: each run after the start ends at the
	// second directory's login and changes nothing, but the logins are answered from the first run's
	// reading of the first directory: alice logs in, and a user of the second gets "the directory cannot
	// be reached", never a wrong password.
	TEST_F(CFaultsEndToEnd, SecondDirectoryDownLeavesTheFirstsLoginsWorking)
	{
		NVelTest::CSlapd Second;
		uint32_t Seed = 0x2D2D2Du;
		Second.f_AddLdif(std::string("dn: ") + mc_pBindDN + "\nobjectClass: person\ncn: syncreader\nsn: syncreader\nuserPassword: " + mc_pBindPassword
			+ "\n\ndn: " + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n" + fg_PeopleLdif("zed", 1, Seed));
		// The second server: the first one's bind account and user query (the second holds no groups).
		std::string const &Text = ms_SettingsText;
		size_t Node = Text.find("LDAPServer\n{");
		ASSERT_NE(Node, std::string::npos);
		std::string SecondNode = Text.substr(Node);
		size_t Groups = SecondNode.find("\tAutocreateResourceGroups");
		SecondNode.erase(Groups, SecondNode.find("\tAutocreateResources\n") - Groups);
		size_t Port = SecondNode.find("\tServersPort ");
		SecondNode.replace(Port, SecondNode.find('\n', Port) - Port, "\tServersPort " + std::to_string(Second.f_Port()));
		int nPaired = Env().f_ServerCounts().m_nPaired;
		f_RestartWithSettings(Text + SecondNode);
		ASSERT_TRUE(f_WaitForPaired(nPaired + 1)) << "the second directory's user was not paired\n" << f_LogTail();
		ASSERT_TRUE(f_WaitForRuns(f_Enums(), 2));
		std::string const Zed = std::string("cn=zed0,") + mc_pPeople;
		ASSERT_EQ(ms_pLogins->f_PasswordLogin(Zed, "pwzed0"), std::string(mc_pLoggedIn) + "zed0") << f_LogTail();
		ms_Baseline = f_Snapshot();
		int MailMark = Mails().f_Update();

		fs_Say("second directory stopped, service restarted");
		Env().f_StopService();
		Second.f_Stop();
		int64_t Enums = f_Enums();
		Env().f_StartService();
		// The first run has read the first directory once it enumerates the server's resources.
		ASSERT_TRUE(f_WaitForRuns(Enums, 1)) << f_LogTail();
		std::string Alice = ms_pLogins->f_PasswordLogin(mc_pAlice, mc_pAlicePassword);
		std::string Away = ms_pLogins->f_PasswordLogin(Zed, "pwzed0");
		// From here on (the start's publication and the logins' answers are calls that count as writes).
		int64_t Writes = f_Writes();
		fs_Say("  alice: \"" + Alice + "\"; a user of the stopped directory: \"" + Away + "\"");
		EXPECT_EQ(Alice, std::string(mc_pLoggedIn) + "alice") << f_LogTail();
		EXPECT_NE(Away.find(mc_pDirectoryAway), std::string::npos) << Away;
		EXPECT_EQ(Away.find(mc_pWrongPassword), std::string::npos) << Away;
		EXPECT_TRUE(f_WaitForRuns(f_Enums(), 2));
		f_ExpectServerKept("while the second directory is down");
		EXPECT_EQ(f_Writes(), Writes) << "the server was written to";
		EXPECT_EQ(Mails().f_CountFrom(MailMark, "Corvane Auth Integration LDAP Login Error Report"), 1) << f_SubjectsFrom(MailMark);

		// Back, and then left out of the settings: the second directory's user is locked (two runs later).
		Second.f_Restart();
		EXPECT_EQ(Mails().f_WaitFor(MailMark, "Corvane Auth Integration LDAP Login Error Report - Resolved", 1, 120.0), 1) << f_SubjectsFrom(MailMark);
		f_RestartWithSettings(ms_SettingsText);
		EXPECT_TRUE(fg_WaitUntil([&] { return f_Snapshot().f_Locked() == ms_Baseline.f_Locked() + 1; }, mc_RunSeconds)) << f_LogTail();
	}
}
