// What a run may conclude from objects missing from its reads: runs of node reads one after another
// against the memory of earlier runs (and, through the state file, of an earlier process), the verdict
// on each absence, the bounded holds on a clock of the test's own, the miss marks, and the reports.

#include "authintegration/sync/sync_read_completeness.h"

#include "vel/runtime/time/calendar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <map>
#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	using EAbsence = CReadCompleteness::EAbsence;
	using EHoldEvent = CReadCompleteness::EHoldEvent;
	constexpr EAbsence Missed = CReadCompleteness::EAbsence_Missed;
	constexpr EAbsence Held = CReadCompleteness::EAbsence_Held;
	constexpr EAbsence Released = CReadCompleteness::EAbsence_Released;

	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	std::string fg_DN(std::string const &_GUID)
	{
		return "cn=" + _GUID + ",ou=x,dc=corp";
	}

	struct CGroupReadSpec
	{
		std::string m_GUID;
		std::vector<std::string> m_Members;
		bool m_bIncomplete = false;
	};

	struct CNodeRead
	{
		std::string m_Key;
		EReadKind m_Kind = EReadKind_Users;
		std::vector<std::string> m_Found = {};
		// DNs (of fg_DN form, or any other text) that failed; "" for a failure of unknown DN.
		std::vector<std::string> m_Failed = {};
		std::vector<CGroupReadSpec> m_Groups = {};
	};

	// The GUIDs "<prefix>0" .. "<prefix>n-1".
	std::vector<std::string> fg_Range(char const *_pPrefix, int _nFrom, int _nTo)
	{
		std::vector<std::string> GUIDs;
		for (int i = _nFrom; i < _nTo; ++i)
			GUIDs.push_back(_pPrefix + std::to_string(i));
		return GUIDs;
	}

	CTime fg_Hours(double _Hours)
	{
		return CTime(1000000 + int64_t(_Hours * 3600), 0);
	}

	void fg_Read(CReadCompleteness &_Record, CTime const &_Now, std::vector<CNodeRead> const &_Nodes, mint _nPaired = 0)
	{
		_Record.f_StartRun(_Now);
		for (CNodeRead const &Node : _Nodes)
		{
			CNodeName Name;
			Name.m_Kind = Node.m_Kind;
			Name.m_Server = "ldap.corp";
			Name.m_SearchBase = CStr(("ou=" + Node.m_Key).c_str());
			Name.m_SearchScope = "OneLevel";
			Name.m_SearchFilter = "(objectClass=*)";
			_Record.f_StartNode(Name, CStr(Node.m_Key.c_str()));
			for (auto const &GUID : Node.m_Found)
				_Record.f_Found(CStr(GUID.c_str()), CStr(fg_DN(GUID).c_str()));
			for (auto const &Group : Node.m_Groups)
			{
				NVel::NContainer::TCVector<CStr> Members;
				for (auto const &Member : Group.m_Members)
					Members.f_Insert(CStr(Member.c_str()));
				_Record.f_GroupRead(CStr(Group.m_GUID.c_str()), CStr(("name of " + Group.m_GUID).c_str()), Members, Group.m_bIncomplete);
			}
			for (auto const &DN : Node.m_Failed)
				_Record.f_FailedRead(CStr(("error reading " + DN).c_str()), CStr(DN.c_str()));
			ASSERT_EQ(_Record.f_GetInvariantFault(), nullptr) << Node.m_Key << " open";
			_Record.f_EndNode();
		}
		_Record.f_EndReading(_nPaired, true);
		ASSERT_EQ(_Record.f_GetInvariantFault(), nullptr);
	}

	EHoldEvent fg_NodeEvent(CReadCompleteness const &_Record, std::string const &_Key)
	{
		for (auto const &Node : _Record.f_Nodes())
		{
			if (fg_Std(Node.m_Key) == _Key)
				return Node.m_Event;
		}
		return CReadCompleteness::EHoldEvent_None;
	}
}

TEST(SyncReadCompleteness, SharplyFewer)
{
	struct CCase
	{
		mint m_nBefore;
		mint m_nNow;
		bool m_bFewer;
	} const c_Cases[] = {
		{0, 0, false}, {1, 0, true}, {4, 0, true}, {5, 1, false}, {10, 9, false}, {10, 6, false}, {10, 5, true}, {40, 35, true}, {60, 55, false},
		{100, 90, false}, {100, 89, true}, {100, 100, false}, {100, 120, false}, {3000, 500, true},
	};
	for (auto const &Case : c_Cases)
		EXPECT_EQ(CReadMemory::fs_SharplyFewer(Case.m_nBefore, Case.m_nNow), Case.m_bFewer) << Case.m_nBefore << " -> " << Case.m_nNow;
}

// Which absences a run holds: run after run against one record, the memory carried along.
TEST(SyncReadCompleteness, WhatEachAbsenceFollowsFrom)
{
	struct CRun
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Nodes;
		std::map<std::string, EAbsence> m_Users;  // GUID -> verdict
		std::map<std::string, EAbsence> m_Groups; // group GUID -> verdict
		std::map<std::string, EAbsence> m_Members; // group GUID -> removals
		bool m_bStands;
	};
	auto People = fg_Range("p", 0, 20);
	auto Staff = fg_Range("s", 0, 4);
	std::vector<CRun> const Runs = {
		{"first finds: nothing is missing",
			{{"people", EReadKind_Users, People}, {"staff", EReadKind_Users, Staff},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4", "p5"}}, {"g1", {"p0"}}}}},
			{{"p0", Missed}}, {}, {}, false},
		{"two gone from twenty: missed, nothing held",
			{{"people", EReadKind_Users, fg_Range("p", 0, 18)}, {"staff", EReadKind_Users, Staff},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4", "p5"}}, {"g1", {"p0"}}}}},
			{{"p18", Missed}, {"p19", Missed}}, {}, {{"g0", Missed}}, false},
		{"a failed read of a DN the memory knows holds that user only",
			{{"people", EReadKind_Users, fg_Range("p", 0, 16), {fg_DN("p17")}}, {"staff", EReadKind_Users, Staff},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4", "p5"}}, {"g1", {"p0"}}}}},
			{{"p16", Missed}, {"p17", Held}}, {}, {}, true},
		{"a failed read of a DN nobody knows holds all the node misses, and only its own",
			{{"people", EReadKind_Users, fg_Range("p", 0, 15), {"cn=stranger,dc=corp"}}, {"staff", EReadKind_Users, fg_Range("s", 0, 3)},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4", "p5"}}, {"g1", {"p0"}}}}},
			{{"p15", Held}, {"p17", Held}, {"s3", Missed}}, {}, {}, true},
		{"a group whose member read failed holds its removals, the other group's go ahead",
			{{"people", EReadKind_Users, fg_Range("p", 0, 17)}, {"staff", EReadKind_Users, fg_Range("s", 0, 3)},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {fg_DN("p9")}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}, true}, {"g1", {"p0"}}}}},
			{}, {}, {{"g0", Held}, {"g1", Missed}}, true},
		{"a group that lost its last member is held; one that lost one of six is not",
			{{"people", EReadKind_Users, fg_Range("p", 0, 17)}, {"staff", EReadKind_Users, fg_Range("s", 0, 3)},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}, {"g1", {}}}}},
			{}, {}, {{"g0", Missed}, {"g1", Held}}, true},
		{"a group gone with its query's answer below the threshold: missed",
			{{"people", EReadKind_Users, fg_Range("p", 0, 17)}, {"staff", EReadKind_Users, fg_Range("s", 0, 3)},
				{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}}}},
			{}, {{"g1", Missed}}, {}, false},
		{"the people hidden: everything they found is held, staff's own absences are not",
			{{"people", EReadKind_Users, {}}, {"staff", EReadKind_Users, fg_Range("s", 0, 2)},
				{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}}}},
			{{"p0", Held}, {"p16", Held}, {"s2", Missed}}, {}, {}, true},
		{"staff finds p3 too",
			{{"people", EReadKind_Users, {}}, {"staff", EReadKind_Users, {"s0", "s1", "p3"}},
				{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}}}},
			{{"p4", Held}}, {}, {}, true},
		{"an object found by two nodes: one that reads completely without it vouches for its absence",
			{{"people", EReadKind_Users, {}}, {"staff", EReadKind_Users, {"s0", "s1"}},
				{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}}}},
			{{"p3", Missed}, {"p4", Held}}, {}, {}, true},
	};
	CReadCompleteness Record;
	int iRun = 0;
	for (CRun const &Run : Runs)
	{
		SCOPED_TRACE(Run.m_pWhat);
		fg_Read(Record, fg_Hours(iRun++), Run.m_Nodes);
		EXPECT_EQ(Record.f_Stands(), Run.m_bStands);
		for (auto const &[GUID, Absence] : Run.m_Users)
			EXPECT_EQ(Record.f_UserAbsence(CStr(GUID.c_str())), Absence) << GUID;
		for (auto const &[GUID, Absence] : Run.m_Groups)
			EXPECT_EQ(Record.f_GroupAbsence(CStr(GUID.c_str())), Absence) << GUID;
		for (auto const &[GUID, Absence] : Run.m_Members)
			EXPECT_EQ(Record.f_MembersAbsence(CStr(GUID.c_str())), Absence) << GUID;
	}
}

// A hold ends when the answer is no longer sharply fewer, or is taken as real once the same answer has
// stood for 24 hours and 3 runs with every read of the node succeeding; a run with a failed read does
// not count, another answer starts the count again. A restart in the middle keeps it.
TEST(SyncReadCompleteness, HoldsAreBoundedAndOutliveARestart)
{
	auto All = fg_Range("p", 0, 10);
	auto Few = fg_Range("p", 0, 2);
	auto Three = fg_Range("p", 0, 3);
	struct CRun
	{
		char const *m_pWhat;
		double m_Hours;
		std::vector<std::string> m_Found;
		std::vector<std::string> m_Failed;
		EHoldEvent m_Event;
		EAbsence m_p9;
		int32_t m_nCleanRunsAtRelease = 0;
		bool m_bRestartBefore = false;
	};
	std::vector<CRun> const Runs = {
		{"found", 0, All, {}, CReadCompleteness::EHoldEvent_None, Missed},
		{"sharply fewer: held from now", 1, Few, {}, CReadCompleteness::EHoldEvent_Started, Held},
		{"the same, a read failed: not counted", 2, Few, {"cn=x"}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"the same, clean (2nd)", 3, Few, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"another smaller answer: counted from here", 4, Three, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"the same after a restart (2nd)", 5, Three, {}, CReadCompleteness::EHoldEvent_Continued, Held, 0, true},
		{"the same (3rd), 2 hours", 6, Three, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"the same (4th), 23.9 hours", 27.9, Three, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"24 hours since its first clean run: taken as real", 28, Three, {}, CReadCompleteness::EHoldEvent_Released, Released, 5},
		{"the smaller answer is the memory now", 29, Three, {}, CReadCompleteness::EHoldEvent_None, Missed},
		{"all back: believed at once", 30, All, {}, CReadCompleteness::EHoldEvent_None, Missed},
		{"sharply fewer again", 31, Few, {}, CReadCompleteness::EHoldEvent_Started, Held},
		{"29 hours, but 2 runs", 60, Few, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"the 3rd run: taken as real", 61, Few, {}, CReadCompleteness::EHoldEvent_Released, Released, 3},
	};
	auto pRecord = std::make_unique<CReadCompleteness>();
	for (CRun const &Run : Runs)
	{
		SCOPED_TRACE(Run.m_pWhat);
		if (Run.m_bRestartBefore)
		{
			CSyncStateFile File;
			pRecord->f_Memory().f_Store(File);
			pRecord = std::make_unique<CReadCompleteness>();
			CStr Fault;
			ASSERT_TRUE(pRecord->f_Memory().f_Load(File, Fault)) << fg_Std(Fault);
		}
		fg_Read(*pRecord, fg_Hours(Run.m_Hours), {{"people", EReadKind_Users, Run.m_Found, Run.m_Failed}});
		EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), Run.m_Event);
		EXPECT_EQ(pRecord->f_UserAbsence(CStr("p9")), Run.m_p9);
		if (Run.m_Event == CReadCompleteness::EHoldEvent_Released)
		{
			ASSERT_EQ(pRecord->f_EndedHolds().size(), 1u);
			EXPECT_EQ(pRecord->f_EndedHolds()[0].m_Hold.m_nCleanRuns, Run.m_nCleanRunsAtRelease);
		}
	}

	// Recovery: held again, then found as before: the hold ends, nothing released.
	fg_Read(*pRecord, fg_Hours(70), {{"people", EReadKind_Users, All}});
	fg_Read(*pRecord, fg_Hours(71), {{"people", EReadKind_Users, {}}});
	EXPECT_EQ(pRecord->f_UserAbsence(CStr("p5")), Held);
	fg_Read(*pRecord, fg_Hours(72), {{"people", EReadKind_Users, All}});
	EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), CReadCompleteness::EHoldEvent_Recovered);
	ASSERT_EQ(pRecord->f_EndedHolds().size(), 1u);
	EXPECT_TRUE(pRecord->f_Memory().m_Holds.f_IsEmpty());
}

// A group's members hold on their own; the group query gone from the settings ends its holds.
TEST(SyncReadCompleteness, GroupMemberHoldsAndQueriesLeftOut)
{
	CReadCompleteness Record;
	std::vector<CGroupReadSpec> Full = {{"g0", {"a", "b"}}, {"g1", {"c"}}};
	fg_Read(Record, fg_Hours(0), {{"groups", EReadKind_Groups, {"g0", "g1"}, {}, Full}});
	// A member list that failed reads left empty holds the removals, but is no answer to hold on.
	fg_Read(Record, fg_Hours(0.5), {{"groups", EReadKind_Groups, {"g0", "g1"}, {"cn=c"}, {{"g0", {"a", "b"}}, {"g1", {}, true}}}});
	EXPECT_EQ(Record.f_MembersAbsence(CStr("g1")), Held);
	EXPECT_TRUE(Record.f_Memory().m_Holds.f_IsEmpty());
	fg_Read(Record, fg_Hours(1), {{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"a", "b"}}, {"g1", {}}}}});
	EXPECT_EQ(Record.f_MembersAbsence(CStr("g1")), Held);
	EXPECT_EQ(Record.f_MembersAbsence(CStr("g0")), Missed);
	EXPECT_FALSE(Record.f_Memory().m_Holds.f_IsEmpty());
	// The query edited: the old one is forgotten and its hold ends (reported as ended).
	fg_Read(Record, fg_Hours(2), {{"groups-edited", EReadKind_Groups, {"g0", "g1"}, {}, Full}});
	EXPECT_EQ(Record.f_EndedHolds().size(), 1u);
	EXPECT_EQ(Record.f_EndedHolds()[0].m_Event, CReadCompleteness::EHoldEvent_Dropped);
	EXPECT_TRUE(Record.f_Memory().m_Holds.f_IsEmpty());
	EXPECT_EQ(Record.f_Memory().m_Nodes.f_Find(CStr("groups")), nullptr);
}

// Without any memory (a new installation, a state file set aside), user queries that all find nobody
// while accounts are paired hold every absence.
TEST(SyncReadCompleteness, NoUsersAtAllWhileAccountsArePaired)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Nodes;
		mint m_nPaired;
		mint m_nWithoutUsers;
	};
	std::vector<CCase> const Cases = {
		{"every user node empty, accounts paired", {{"people", EReadKind_Users}, {"staff", EReadKind_Users}, {"groups", EReadKind_Groups, {"g"}}}, 3, 3},
		{"every user node empty, nothing paired: believed", {{"people", EReadKind_Users}}, 0, 0},
		{"one user node found users", {{"people", EReadKind_Users}, {"staff", EReadKind_Users, {"s0"}}}, 3, 0},
		{"no user node at all", {{"groups", EReadKind_Groups}}, 3, 0},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReadCompleteness Record;
		fg_Read(Record, fg_Hours(0), Case.m_Nodes, Case.m_nPaired);
		EXPECT_EQ(Record.f_PairedWithoutUsers(), Case.m_nWithoutUsers);
		EXPECT_EQ(Record.f_UserAbsence(CStr("anyone")), Case.m_nWithoutUsers > 0 ? Held : Missed);
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		Record.f_BuildReport(Message, Text);
		EXPECT_EQ(fg_Std(Text).find("No LDAP user query found any user") != std::string::npos, Case.m_nWithoutUsers > 0) << fg_Std(Text);
	}
}

// A stage's misses: a key counts as missed twice only when the stage's last collection that went
// through had it; a collection cut short leaves the last one in place.
TEST(SyncReadCompleteness, MissMarks)
{
	CReadCompleteness Record;
	Record.f_BeginMisses(EMissMark_Lock);
	EXPECT_FALSE(Record.f_Missed(EMissMark_Lock, 7));
	EXPECT_FALSE(Record.f_Missed(EMissMark_Lock, 8));
	Record.f_EndMisses(EMissMark_Lock);

	Record.f_BeginMisses(EMissMark_Lock);
	EXPECT_TRUE(Record.f_Missed(EMissMark_Lock, 7));
	// Cut short (a stop): the collection of 7 alone is not kept.
	Record.f_BeginMisses(EMissMark_Lock);
	EXPECT_TRUE(Record.f_Missed(EMissMark_Lock, 8)) << "the collection that went through was lost";
	EXPECT_FALSE(Record.f_Missed(EMissMark_Removal, 8)) << "kinds are apart";
	Record.f_EndMisses(EMissMark_Lock);

	Record.f_BeginMisses(EMissMark_Lock);
	EXPECT_FALSE(Record.f_Missed(EMissMark_Lock, 7)) << "7 was not missed by the last collection";
	Record.f_EndMisses(EMissMark_Lock);
}

TEST(SyncReadCompleteness, ReportNamesNodesHoldsAndFirstErrors)
{
	CReadCompleteness Record;
	fg_Read(Record, fg_Hours(0),
		{{"people", EReadKind_Users, fg_Range("p", 0, 4)}, {"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"a", "b", "c"}}, {"g1", {"a"}}}},
			{"fine", EReadKind_Users, {"f0"}}});
	fg_Read(Record, fg_Hours(1),
		{{"people", EReadKind_Users, {}}, {"groups", EReadKind_Groups, {"g0", "g1"}, {"cn=m1", "cn=m2", "cn=m3"}, {{"g0", {"a"}, true}, {"g1", {}}}},
			{"fine", EReadKind_Users, {"f0"}}});
	ASSERT_TRUE(Record.f_Stands());
	Record.f_CountHeldLock(CStr("p1"));
	Record.f_CountHeldLock(CStr("p2"));
	Record.f_CountHeldRemoval(CStr("g1"));
	EXPECT_TRUE(Record.f_AnnounceHolds());
	EXPECT_FALSE(Record.f_AnnounceHolds()) << "announced twice";

	NVel::NQE::CQEEmailSMTP::CMessage Message;
	CStr Text;
	Record.f_BuildReport(Message, Text);
	std::string Report = fg_Std(Text);
	for (char const *pPart : {
			 "no resource whose LDAP user it may have missed was locked",
			 "LDAP user query on LDAP server 'ldap.corp' (SearchBase = ou=people, SearchScope = OneLevel, SearchFilter = (objectClass=*)):",
			 "It found no users although it found 4 in an earlier run of this service.",
			 "not before ",
			 "Held back for it now: 2 locks, 0 removals from resource groups, 0 resource groups marked deleted.",
			 "LDAP group query on LDAP server 'ldap.corp' (SearchBase = ou=groups, SearchScope = OneLevel, SearchFilter = (objectClass=*)):",
			 "Its group 'name of g1' has no members although it had 1 in an earlier run of this service.",
			 "3 of the entries its search led to could not be read. The first error was:\r\nerror reading cn=m1",
			 "Held back for it now: 0 locks, 1 removals from resource groups, 0 resource groups marked deleted.",
			 "only when two runs in a row missed its LDAP user or membership",
		 })
		EXPECT_NE(Report.find(pPart), std::string::npos) << pPart << "\n" << Report;
	// 24 hours after the first clean run of the smaller answer.
	NVel::NTime::CCalendar Earliest = fg_Hours(25).f_GetCalendar();
	char EarliestLine[64];
	snprintf(EarliestLine, sizeof(EarliestLine), "not before %d-%02d-%02d %02d:%02d UTC", int(Earliest.m_Year), int(Earliest.m_Month),
		int(Earliest.m_DayOfMonth), int(Earliest.m_Hour), int(Earliest.m_Minute));
	EXPECT_NE(Report.find(EarliestLine), std::string::npos) << EarliestLine << "\n" << Report;
	// A node that read completely is not named; the mail holds the same text.
	EXPECT_EQ(Report.find("ou=fine"), std::string::npos);
	EXPECT_EQ(Report.find("error reading cn=m2"), std::string::npos);
	EXPECT_NE(fg_Std(Message.f_GetPlainText()).find("It found no users although it found 4"), std::string::npos);
	EXPECT_STREQ(CReadCompleteness::fs_ReportSubject(), "Corvane Auth Integration LDAP Read Error Report");

	// Back: both holds end, one mail names them.
	fg_Read(Record, fg_Hours(2),
		{{"people", EReadKind_Users, fg_Range("p", 0, 4)}, {"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"a", "b", "c"}}, {"g1", {"a"}}}},
			{"fine", EReadKind_Users, {"f0"}}});
	EXPECT_FALSE(Record.f_Stands());
	NVel::NQE::CQEEmailSMTP::CMessage EndMessage;
	CStr EndText;
	Record.f_BuildEndReport(EndMessage, EndText);
	std::string End = fg_Std(EndText);
	EXPECT_NE(End.find("It finds 4 users again (it found 4 before). Nothing it held back was done."), std::string::npos) << End;
	EXPECT_NE(End.find("Its group 'name of g1' has 1 members again (it had 1 before)."), std::string::npos) << End;
	EXPECT_STREQ(CReadCompleteness::fs_EndSubject(), "Corvane Auth Integration LDAP Read Error Report - Resolved");
}
