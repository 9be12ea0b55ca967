// What a run may conclude from objects missing from its reads: runs of node reads one after another
// against the memory of earlier runs (and, through the state file, of an earlier process), the verdict
// on each absence, the bounded holds on a clock of the test's own, the miss marks, and the reports.

#include "authintegration/sync/guard/sync_read_completeness.h"

#include "vel/runtime/time/calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <map>
#include <set>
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
		// Of m_Found, the users the run would neither create nor pair (disabled).
		std::vector<std::string> m_Unpairable = {};
		// Members the directory answers "no such object" for, by the GUID of their group ("" for a group a
		// user node expands): their ids follow in the order of the run's nodes.
		std::vector<std::string> m_Stale = {};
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

	// What the server holds paired: users, groups, and group -> its paired members (GUIDs).
	CServerPairs fg_Pairs(std::vector<std::string> const &_Users, std::vector<std::string> const &_Groups = {},
		std::map<std::string, std::vector<std::string>> const &_Members = {})
	{
		CServerPairs Pairs;
		Pairs.m_nPairedUnlocked = mint(_Users.size());
		for (auto const &GUID : _Users)
			Pairs.m_Users.push_back(CStr(GUID.c_str()));
		for (auto const &GUID : _Groups)
			Pairs.m_Groups.push_back(CStr(GUID.c_str()));
		std::sort(Pairs.m_Users.begin(), Pairs.m_Users.end());
		std::sort(Pairs.m_Groups.begin(), Pairs.m_Groups.end());
		for (auto const &[Group, Members] : _Members)
		{
			CHashSet &Set = Pairs.m_Members[CStr(Group.c_str())];
			for (auto const &Member : Members)
				Set.push_back(CReadMemory::fs_HashKey(CStr(Member.c_str())));
			std::sort(Set.begin(), Set.end());
		}
		return Pairs;
	}

	// _Elapsed: the monotonic time beside _Now (invalid: not known).
	void fg_Read(CReadCompleteness &_Record, CTime const &_Now, std::vector<CNodeRead> const &_Nodes, CServerPairs const &_Pairs, bool _bAllRead = true,
		CTime const &_Elapsed = CTime())
	{
		_Record.f_StartRun(_Now, _Elapsed);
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
			for (auto const &GUID : Node.m_Unpairable)
				_Record.f_CannotPair(CStr(GUID.c_str()));
			for (auto const &Group : Node.m_Stale)
				_Record.f_StaleMember(CStr(Group.c_str()));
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
		_Record.f_EndReading(_Pairs, _bAllRead);
		ASSERT_EQ(_Record.f_GetInvariantFault(), nullptr);
	}

	void fg_Read(CReadCompleteness &_Record, CTime const &_Now, std::vector<CNodeRead> const &_Nodes, mint _nPaired = 0, CTime const &_Elapsed = CTime())
	{
		CServerPairs Pairs;
		Pairs.m_nPairedUnlocked = _nPaired;
		fg_Read(_Record, _Now, _Nodes, Pairs, true, _Elapsed);
	}

	std::string fg_Report(CReadCompleteness const &_Record)
	{
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		_Record.f_BuildReport(Message, Text);
		return fg_Std(Text);
	}

	// The service started again: a new record with the memory the state file kept (without what later
	// builds add, with _bEarlierFile).
	std::unique_ptr<CReadCompleteness> fg_Restarted(CReadCompleteness const &_Record, bool _bEarlierFile = false)
	{
		CSyncStateFile File;
		_Record.f_Memory().f_Store(File);
		if (_bEarlierFile)
			File.f_Remove(CSyncStateFile::ESection_GuardAdditions);
		auto pRecord = std::make_unique<CReadCompleteness>();
		CStr Fault;
		EXPECT_TRUE(pRecord->f_Memory().f_Load(File, Fault)) << fg_Std(Fault);
		return pRecord;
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
		std::map<std::pair<std::string, std::string>, EAbsence> m_Members; // group GUID, member GUID -> its removal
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
			{{"p18", Missed}, {"p19", Missed}}, {}, {{{"g0", "p0"}, Missed}}, false},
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
			{}, {}, {{{"g0", "p5"}, Held}, {{"g1", "p0"}, Missed}}, true},
		{"a group that lost its last member is held; one that lost one of six is not",
			{{"people", EReadKind_Users, fg_Range("p", 0, 17)}, {"staff", EReadKind_Users, fg_Range("s", 0, 3)},
				{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"p0", "p1", "p2", "p3", "p4"}}, {"g1", {}}}}},
			{}, {}, {{{"g0", "p5"}, Missed}, {{"g1", "p0"}, Held}}, true},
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
		for (auto const &[Membership, Absence] : Run.m_Members)
			EXPECT_EQ(Record.f_MemberAbsence(CStr(Membership.first.c_str()), CStr(Membership.second.c_str())), Absence) << Membership.first << " " << Membership.second;
	}
}

// A hold ends when the answer is no longer sharply fewer, or is taken as real once what fell with it has
// stayed missing for 24 hours and 3 runs with every read of the node succeeding; a run with a failed
// read starts the count again, and so does a held object that comes back. A restart in the middle keeps it.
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
		{"the same, a read failed: counted again from the next clean run", 2, Few, {"cn=x"}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"the same, clean (1st)", 3, Few, {}, CReadCompleteness::EHoldEvent_Continued, Held},
		{"one of those it holds is back: counted from here", 4, Three, {}, CReadCompleteness::EHoldEvent_Continued, Held},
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
			pRecord = fg_Restarted(*pRecord);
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

namespace
{
	std::vector<std::string> fg_Join(std::vector<std::string> _Left, std::vector<std::string> const &_Right)
	{
		_Left.insert(_Left.end(), _Right.begin(), _Right.end());
		return _Left;
	}
}

// A hold's clock follows the objects that fell with it, not the rest of its query: a joiner changes
// nothing, a leaver while it stands is held with it and released with it, a held object that comes back
// or a second fall starts it again, and a clean-since time ahead of the run's (a clock set back) counts
// from the run. One that left the run before the fall is no part of it: held while it stands, it goes
// its own way after. Users of a node and members of a group alike.
TEST(SyncReadCompleteness, AHoldsClockFollowsWhatFellWithIt)
{
	using EHold = CReadCompleteness::EHoldEvent;
	constexpr EHold None = CReadCompleteness::EHoldEvent_None;
	constexpr EHold Started = CReadCompleteness::EHoldEvent_Started;
	constexpr EHold Continued = CReadCompleteness::EHoldEvent_Continued;
	constexpr EHold ReleasedNow = CReadCompleteness::EHoldEvent_Released;
	struct CStep
	{
		double m_Hours;
		std::vector<std::string> m_Found;
		EHold m_Event;
		std::map<std::string, EAbsence> m_Verdicts; // users of the node, or members of its group g
	};
	struct CScript
	{
		char const *m_pWhat;
		EReadKind m_Kind; // groups: the steps' found objects are the members of the one group g
		std::vector<CStep> m_Steps;
	};
	auto Rest = fg_Range("p", 50, 100);
	auto Without = [&](std::vector<std::string> _From, std::vector<std::string> const &_Gone) {
		for (auto const &Gone : _Gone)
			_From.erase(std::remove(_From.begin(), _From.end(), Gone), _From.end());
		return _From;
	};
	auto Members = fg_Range("m", 0, 20);
	auto Kept = fg_Range("m", 10, 20);
	std::vector<CScript> const Scripts = {
		{"one leaver or joiner a day: the leavers held with it, all released 24 hours after the fall",
			EReadKind_Users,
			{{0, fg_Range("p", 0, 100), None, {}},
				{1, Rest, Started, {{"p10", Held}}},
				{2, Without(Rest, {"p99"}), Continued, {{"p10", Held}, {"p99", Held}}},
				{3, fg_Join(Without(Rest, {"p99"}), {"n0"}), Continued, {{"p10", Held}, {"p99", Held}}},
				{10, fg_Join(Without(Rest, {"p99", "p98"}), {"n0"}), Continued, {{"p98", Held}}},
				{24.9, fg_Join(Without(Rest, {"p99", "p98"}), {"n0", "n1"}), Continued, {{"p10", Held}}},
				{25, fg_Join(Without(Rest, {"p99", "p98"}), {"n0", "n1"}), ReleasedNow,
					{{"p10", Released}, {"p49", Released}, {"p99", Released}, {"p98", Released}}}}},
		{"one who left the run before the fall: held while it stands, not released with it",
			EReadKind_Users,
			{{0, fg_Range("p", 0, 100), None, {}},
				{1, fg_Range("p", 0, 99), None, {{"p99", Missed}}},
				{2, fg_Range("p", 50, 99), Started, {{"p10", Held}, {"p99", Held}}},
				{25.9, fg_Range("p", 50, 99), Continued, {{"p99", Held}}},
				{26, fg_Range("p", 50, 99), ReleasedNow, {{"p10", Released}, {"p99", Missed}}}}},
		{"a second fall joins the hold and starts its clock again",
			EReadKind_Users,
			{{0, fg_Range("p", 0, 100), None, {}},
				{1, Rest, Started, {{"p10", Held}}},
				{2, fg_Range("p", 70, 100), Continued, {{"p10", Held}, {"p60", Held}}},
				{25, fg_Range("p", 70, 100), Continued, {{"p60", Held}}},
				{26, fg_Range("p", 70, 100), ReleasedNow, {{"p60", Released}, {"p10", Released}}}}},
		{"one it held comes back: counted again from there",
			EReadKind_Users,
			{{0, fg_Range("p", 0, 100), None, {}},
				{1, Rest, Started, {}},
				{2, fg_Join(Rest, {"p0"}), Continued, {{"p10", Held}}},
				{25, fg_Join(Rest, {"p0"}), Continued, {{"p10", Held}}},
				{26, fg_Join(Rest, {"p0"}), ReleasedNow, {{"p10", Released}}}}},
		{"begun with the clock 30 days ahead: counted from when it was set right",
			EReadKind_Users,
			{{0, fg_Range("p", 0, 100), None, {}},
				{720, Rest, Started, {{"p10", Held}}},
				{1, Rest, Continued, {{"p10", Held}}},
				{2, Rest, Continued, {{"p10", Held}}},
				{24.9, Rest, Continued, {{"p10", Held}}},
				{25, Rest, ReleasedNow, {{"p10", Released}}}}},
		{"a group's members: a leaver is held and released with it, a joiner changes nothing",
			EReadKind_Groups,
			{{0, Members, None, {}},
				{1, Kept, Started, {{"m0", Held}}},
				{2, Without(Kept, {"m19"}), Continued, {{"m0", Held}, {"m19", Held}}},
				{3, fg_Join(Without(Kept, {"m19"}), {"m20"}), Continued, {{"m9", Held}, {"m19", Held}}},
				{24.9, fg_Join(Without(Kept, {"m19"}), {"m20"}), Continued, {{"m9", Held}}},
				{25, fg_Join(Without(Kept, {"m19"}), {"m20"}), ReleasedNow, {{"m9", Released}, {"m19", Released}}}}},
	};
	for (CScript const &Script : Scripts)
	{
		SCOPED_TRACE(Script.m_pWhat);
		CReadCompleteness Record;
		for (CStep const &Step : Script.m_Steps)
		{
			SCOPED_TRACE(Step.m_Hours);
			bool bGroup = Script.m_Kind == EReadKind_Groups;
			CNodeRead Node{"node", Script.m_Kind, bGroup ? std::vector<std::string>{"g"} : Step.m_Found};
			if (bGroup)
				Node.m_Groups = {{"g", Step.m_Found}};
			fg_Read(Record, fg_Hours(Step.m_Hours), {Node});
			EHold Event = bGroup ? Record.f_Nodes()[0].m_Groups[0].m_Event : fg_NodeEvent(Record, "node");
			EXPECT_EQ(Event, Step.m_Event);
			for (auto const &[GUID, Verdict] : Step.m_Verdicts)
			{
				CStr Key(GUID.c_str());
				EXPECT_EQ(bGroup ? Record.f_MemberAbsence(CStr("g"), Key) : Record.f_UserAbsence(Key), Verdict) << GUID;
			}
		}
	}
}

// A fall in two steps while its hold stands (an access rule widened, or one change met by two runs): the
// second step is held with the first and measured against what the hold began from, in every later run
// and after a restart; nothing of it is released before the first step's time, and when the people come
// back the hold ends with nothing done. A real departure after it goes the usual way.
TEST(SyncReadCompleteness, AFallThatGrowsWhileAHoldStandsIsHeldWithIt)
{
	auto const All = fg_Range("p", 0, 550);
	auto const First = fg_Range("p", 70, 550);  // 70 hidden
	auto const Second = fg_Range("p", 100, 550); // 30 more
	struct CStep
	{
		char const *m_pWhat;
		double m_Hours;
		std::vector<std::string> m_Found;
		EHoldEvent m_Event;
		mint m_nBefore;   // what the report says it found before
		mint m_nHeld;     // absences held
		bool m_bRestartBefore = false;
	};
	std::vector<CStep> const Steps = {
		{"all found", 0, All, CReadCompleteness::EHoldEvent_None, 0, 0},
		{"70 hidden: held", 1, First, CReadCompleteness::EHoldEvent_Started, 550, 70},
		{"the same", 2, First, CReadCompleteness::EHoldEvent_Continued, 550, 70},
		{"30 more hidden: held with it, against 550", 3, Second, CReadCompleteness::EHoldEvent_Continued, 550, 100},
		{"the same after a restart", 4, Second, CReadCompleteness::EHoldEvent_Continued, 550, 100, true},
		{"the same", 5, Second, CReadCompleteness::EHoldEvent_Continued, 550, 100},
		{"all back: the hold ends", 6, All, CReadCompleteness::EHoldEvent_Recovered, 550, 0},
		{"p549 leaves: missed once", 7, fg_Range("p", 0, 549), CReadCompleteness::EHoldEvent_None, 550, 0},
	};
	auto pRecord = std::make_unique<CReadCompleteness>();
	for (CStep const &Step : Steps)
	{
		SCOPED_TRACE(Step.m_pWhat);
		if (Step.m_bRestartBefore)
			pRecord = fg_Restarted(*pRecord);
		fg_Read(*pRecord, fg_Hours(Step.m_Hours), {{"people", EReadKind_Users, Step.m_Found}});
		ASSERT_EQ(pRecord->f_Nodes().size(), 1u);
		auto const &Node = pRecord->f_Nodes()[0];
		EXPECT_EQ(Node.m_Event, Step.m_Event);
		EXPECT_EQ(mint(Node.m_Held.size()), Step.m_nHeld);
		if (Step.m_nBefore > 0)
		{
			EXPECT_EQ(Node.m_nFoundBefore, Step.m_nBefore);
		}
		for (int i = 0; i < 100; ++i)
		{
			CStr GUID(("p" + std::to_string(i)).c_str());
			EXPECT_EQ(pRecord->f_UserAbsence(GUID), i < Step.m_nHeld ? Held : Missed) << i;
		}
		if (Step.m_Event == CReadCompleteness::EHoldEvent_Continued)
		{
			std::string Report = fg_Report(*pRecord);
			std::string Says = "It found " + std::to_string(Step.m_Found.size()) + " users although it found 550 in an earlier run";
			EXPECT_NE(Report.find(Says), std::string::npos) << Report;
			// Its clock runs from the first step's first clean run: one change met in two runs is one fall.
			auto Iterator = pRecord->f_Memory().m_Holds.f_GetIterator();
			ASSERT_TRUE(Iterator);
			EXPECT_EQ(Iterator.f_GetValue().f_EarliestEnd().m_Seconds, fg_Hours(25).m_Seconds);
		}
		if (Step.m_Event == CReadCompleteness::EHoldEvent_Recovered)
		{
			ASSERT_EQ(pRecord->f_EndedHolds().size(), 1u);
			EXPECT_EQ(pRecord->f_EndedHolds()[0].m_nNow, 550);
		}
	}
	EXPECT_EQ(pRecord->f_UserAbsence(CStr("p549")), Missed);

	// Both steps stay missing: released together, once the first has stood for 24 hours.
	auto pLong = std::make_unique<CReadCompleteness>();
	std::vector<std::pair<double, std::vector<std::string> const *>> const Runs = {{0, &All}, {1, &First}, {3, &Second}, {24.9, &Second}, {25, &Second}};
	for (auto const &[Hours, pFound] : Runs)
		fg_Read(*pLong, fg_Hours(Hours), {{"people", EReadKind_Users, *pFound}});
	EXPECT_EQ(fg_NodeEvent(*pLong, "people"), CReadCompleteness::EHoldEvent_Released);
	EXPECT_EQ(pLong->f_UserAbsence(CStr("p0")), Released);
	EXPECT_EQ(pLong->f_UserAbsence(CStr("p99")), Released);
}

namespace
{
	// One run of a script that follows one user (p9 of p0 .. p19) through the lock stage as the
	// synchronisation runs it: held, or locked when the run right before missed it too (or a hold let it go).
	struct CLeaverRun
	{
		char const *m_pWhat;
		bool m_bFound = false;          // p9 is found
		std::vector<std::string> m_Failed = {}; // DNs that failed
		bool m_bFall = false;           // p0 .. p14 hidden too (a hold)
		bool m_bStage = true;           // the run reaches the lock stage
		bool m_bRestartBefore = false;
		EAbsence m_Verdict = Missed;
		bool m_bLocked = false;
	};

	// Runs the script; true in the run p9's lock went ahead.
	void fg_FollowLeaver(std::vector<CLeaverRun> const &_Runs)
	{
		auto pRecord = std::make_unique<CReadCompleteness>();
		bool bLocked = false;
		int iRun = 0;
		for (CLeaverRun const &Run : _Runs)
		{
			SCOPED_TRACE(Run.m_pWhat);
			if (Run.m_bRestartBefore)
				pRecord = fg_Restarted(*pRecord);
			std::vector<std::string> Found;
			for (int i = Run.m_bFall ? 15 : 0; i < 20; ++i)
			{
				if (i != 9 || Run.m_bFound)
					Found.push_back("p" + std::to_string(i));
			}
			fg_Read(*pRecord, fg_Hours(iRun++), {{"people", EReadKind_Users, Found, Run.m_Failed}});
			bool bLockedNow = false;
			if (!Run.m_bFound)
			{
				EAbsence Verdict = pRecord->f_UserAbsence(CStr("p9"));
				EXPECT_EQ(Verdict, Run.m_Verdict);
				pRecord->f_BeginMisses(EMissMark_Lock);
				if (Verdict != Held)
					bLockedNow = pRecord->f_Missed(EMissMark_Lock, 9) || Verdict == Released;
			}
			else
				pRecord->f_BeginMisses(EMissMark_Lock);
			if (Run.m_bStage)
				pRecord->f_EndMisses(EMissMark_Lock);
			ASSERT_EQ(pRecord->f_GetInvariantFault(), nullptr);
			EXPECT_EQ(bLockedNow && Run.m_bStage, Run.m_bLocked);
			bLocked = bLocked || (bLockedNow && Run.m_bStage);
		}
		EXPECT_TRUE(bLocked) << "never locked";
		// Locked: the leaver is forgotten.
		CNodeMemory const *pMemory = pRecord->f_Memory().m_Nodes.f_Find(CStr("people"));
		ASSERT_NE(pMemory, nullptr);
		EXPECT_TRUE(pMemory->m_Leavers.empty());
	}
}

// An object leaves one by one only through two runs in a row that read its node completely without it: a
// run whose read may have been its (a failed read of its DN, of a DN nobody knows, of the search's base
// when a reference was not followed) or whose node holds keeps it, also when the run before missed it
// once, and across a restart; then the row starts again. A run that ends before the stage breaks the row
// and keeps the leaver known.
TEST(SyncReadCompleteness, ALeaverGoesOnlyThroughTwoCompleteReadsInARow)
{
	std::string const Base = "ou=people";
	struct CScript
	{
		char const *m_pWhat;
		std::vector<CLeaverRun> m_Runs;
	};
	std::vector<CScript> const Scripts = {
		{"two complete reads in a row", {{"found", true}, {"missed once"}, {"missed again: locked", false, {}, false, true, false, Missed, true}}},
		{"missed once, then its branch not read (a reference to the search's base)",
			{{"found", true}, {"missed once"}, {"the branch not read", false, {Base}, false, true, false, Held}, {"read whole: the row starts again"},
				{"read whole again: locked", false, {}, false, true, false, Missed, true}}},
		{"missed once, restarted, then a read of a DN nobody knows failed",
			{{"found", true}, {"missed once"}, {"a DN nobody knows failed", false, {"cn=stranger,dc=corp"}, false, true, true, Held}, {"read whole"},
				{"read whole again: locked", false, {}, false, true, false, Missed, true}}},
		{"missed once, then its own DN failed; another's DN does not hold it",
			{{"found", true}, {"missed once"}, {"its DN failed", false, {fg_DN("p9")}, false, true, false, Held}, {"another's DN failed", false, {fg_DN("p3")}},
				{"read whole: locked", false, {}, false, true, false, Missed, true}}},
		{"missed once, then its node holds a fall of others",
			{{"found", true}, {"missed once"}, {"a fall: held with the rest", false, {}, true, true, false, Held},
				{"the fall held still", false, {}, true, true, false, Held}, {"the others back: the hold ends, missed once"},
				{"missed again: locked", false, {}, false, true, false, Missed, true}}},
		{"a run that ends before the stage: kept, and held by the next runs that cannot read it",
			{{"found", true}, {"missed once"}, {"missed again, the run ends before the stage", false, {}, false, false},
				{"its branch not read", false, {Base}, false, true, false, Held}, {"its branch not read again", false, {Base}, false, true, false, Held},
				{"read whole"},
				{"read whole again: locked", false, {}, false, true, false, Missed, true}}},
		{"found again after one miss: the row starts over",
			{{"found", true}, {"missed once"}, {"found again", true}, {"missed once more"},
				{"its branch not read", false, {Base}, false, true, true, Held}, {"read whole"},
				{"read whole again: locked", false, {}, false, true, false, Missed, true}}},
	};
	for (CScript const &Script : Scripts)
	{
		SCOPED_TRACE(Script.m_pWhat);
		fg_FollowLeaver(Script.m_Runs);
	}
}

// The leavers survive in the state file only as the runs left them: a file that another build wrote a run
// into since keeps its own view (the section's runs are not the file's), and a file without the section
// (an earlier build's) knows no leaver.
TEST(SyncReadCompleteness, LeaversInTheStateFile)
{
	CReadCompleteness Record;
	// p19 leaves people; few's only object is held, and its absence taken as real a day later: few keeps
	// a leaver and has found nothing.
	std::vector<std::pair<double, std::vector<std::string>>> const Few = {{0, {"f0"}}, {1, {}}, {2, {}}, {3, {}}, {25, {}}};
	for (auto const &[Hours, Found] : Few)
		fg_Read(Record, fg_Hours(Hours), {{"people", EReadKind_Users, fg_Range("p", 0, Hours == 0 ? 20 : 19)}, {"few", EReadKind_Users, Found}});
	ASSERT_EQ(fg_NodeEvent(Record, "few"), CReadCompleteness::EHoldEvent_Released);
	CSyncStateFile File;
	Record.f_Memory().f_Store(File);
	auto fLeavers = [](CReadMemory const &_Memory, char const *_pNode) -> std::vector<std::string> {
		std::vector<std::string> GUIDs;
		if (CNodeMemory const *pNode = _Memory.m_Nodes.f_Find(CStr(_pNode)))
		{
			for (CLeaver const &Leaver : pNode->m_Leavers)
				GUIDs.push_back(fg_Std(Leaver.m_GUID));
		}
		return GUIDs;
	};
	{
		CReadMemory Loaded;
		CStr Fault;
		ASSERT_TRUE(Loaded.f_Load(File, Fault)) << fg_Std(Fault);
		EXPECT_EQ(fLeavers(Loaded, "people"), std::vector<std::string>{"p19"});
		EXPECT_EQ(fLeavers(Loaded, "few"), std::vector<std::string>{"f0"});
		EXPECT_EQ(Loaded.m_Nodes.f_Find(CStr("people"))->m_Leavers[0].m_VouchedRun, Loaded.m_nRuns);
		EXPECT_EQ(Loaded.m_Nodes.f_Find(CStr("few"))->m_Leavers[0].m_VouchedRun, -1) << "released in its run, not vouched";
	}
	{
		// A build without leavers read it and ran once: its runs moved on, the leavers' section stayed as it was.
		CReadCompleteness Later;
		CStr Fault;
		ASSERT_TRUE(Later.f_Memory().f_Load(File, Fault));
		fg_Read(Later, fg_Hours(26), {{"people", EReadKind_Users, fg_Range("p", 0, 19)}, {"few", EReadKind_Users, {}}});
		CSyncStateFile Mixed;
		Later.f_Memory().f_Store(Mixed);
		Mixed.f_Set(CSyncStateFile::ESection_Leavers, std::string(*File.f_Find(CSyncStateFile::ESection_Leavers)));
		CReadMemory Loaded;
		ASSERT_TRUE(Loaded.f_Load(Mixed, Fault)) << fg_Std(Fault);
		EXPECT_TRUE(fLeavers(Loaded, "people").empty());
		EXPECT_EQ(Loaded.m_Nodes.f_Find(CStr("few")), nullptr);
	}
	{
		File.f_Remove(CSyncStateFile::ESection_Leavers);
		CReadMemory Loaded;
		CStr Fault;
		ASSERT_TRUE(Loaded.f_Load(File, Fault)) << fg_Std(Fault);
		EXPECT_TRUE(fLeavers(Loaded, "people").empty());
		EXPECT_EQ(Loaded.m_Nodes.f_Find(CStr("few")), nullptr) << "a node that found nothing is no memory without its leavers";
	}
}

// A wall clock set back or forward while the service runs moves the hold's times with it: the hold's
// 24 hours are the time that passed, so it neither ends early nor waits the clock's jump longer. Its
// times stay the wall clock's (its earliest end is what the report shows).
TEST(SyncReadCompleteness, AHoldsSpanIsTheTimeThatPassedWhenTheClockIsMoved)
{
	using EHold = CReadCompleteness::EHoldEvent;
	constexpr EHold None = CReadCompleteness::EHoldEvent_None;
	constexpr EHold Started = CReadCompleteness::EHoldEvent_Started;
	constexpr EHold Continued = CReadCompleteness::EHoldEvent_Continued;
	constexpr EHold ReleasedNow = CReadCompleteness::EHoldEvent_Released;
	struct CStep
	{
		double m_WallHours;
		double m_PassedHours; // on the monotonic clock
		EHold m_Event;
	};
	struct CScript
	{
		char const *m_pWhat;
		double m_EarliestEndWallHours; // after the last step but one
		std::vector<CStep> m_Steps;
	};
	std::vector<CScript> const Scripts = {
		{"set forward 29 hours: released 24 hours after the fall, not at the next runs", 54,
			{{0, 0, None}, {1, 1, Started}, {2, 2, Continued}, {32, 3, Continued}, {33, 4, Continued}, {34, 5, Continued}, {53.9, 24.9, Continued},
				{54, 25, ReleasedNow}}},
		{"set back 10 hours: released 24 hours after the fall, not 34", 15,
			{{0, 0, None}, {1, 1, Started}, {2, 2, Continued}, {-8, 3, Continued}, {-7, 4, Continued}, {14.9, 24.9, Continued}, {15, 25, ReleasedNow}}},
		{"a slewed second is no clock change", 25,
			{{0, 0, None}, {1, 1, Started}, {2, 2, Continued}, {3.0003, 3, Continued}, {24.9, 24.9, Continued}, {25, 25, ReleasedNow}}},
	};
	auto Rest = fg_Range("p", 50, 100);
	for (CScript const &Script : Scripts)
	{
		SCOPED_TRACE(Script.m_pWhat);
		CReadCompleteness Record;
		for (size_t i = 0; i < Script.m_Steps.size(); ++i)
		{
			CStep const &Step = Script.m_Steps[i];
			SCOPED_TRACE(Step.m_PassedHours);
			CNodeRead Node{"node", EReadKind_Users, i == 0 ? fg_Range("p", 0, 100) : Rest};
			fg_Read(Record, fg_Hours(Step.m_WallHours), {Node}, 0, fg_Hours(Step.m_PassedHours).f_Subtract(CTime(500000, 0)));
			EXPECT_EQ(fg_NodeEvent(Record, "node"), Step.m_Event);
			if (Step.m_Event != None)
			{
				EXPECT_EQ(Record.f_UserAbsence(CStr("p10")), Step.m_Event == ReleasedNow ? Released : Held);
			}
			if (i + 2 == Script.m_Steps.size())
			{
				auto Iterator = Record.f_Memory().m_Holds.f_GetIterator();
				ASSERT_TRUE(Iterator);
				EXPECT_EQ(Iterator.f_GetValue().f_EarliestEnd().m_Seconds, fg_Hours(Script.m_EarliestEndWallHours).m_Seconds);
			}
		}
	}
}

// A group's members hold on their own; the group query gone from the settings ends its holds.
TEST(SyncReadCompleteness, GroupMemberHoldsAndQueriesLeftOut)
{
	CReadCompleteness Record;
	std::vector<CGroupReadSpec> Full = {{"g0", {"a", "b"}}, {"g1", {"c"}}};
	fg_Read(Record, fg_Hours(0), {{"groups", EReadKind_Groups, {"g0", "g1"}, {}, Full}});
	// A member list that failed reads left empty holds the removals, but is no answer to hold on.
	fg_Read(Record, fg_Hours(0.5), {{"groups", EReadKind_Groups, {"g0", "g1"}, {"cn=c"}, {{"g0", {"a", "b"}}, {"g1", {}, true}}}});
	EXPECT_EQ(Record.f_MemberAbsence(CStr("g1"), CStr("c")), Held);
	EXPECT_TRUE(Record.f_Memory().m_Holds.f_IsEmpty());
	fg_Read(Record, fg_Hours(1), {{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", {"a", "b"}}, {"g1", {}}}}});
	EXPECT_EQ(Record.f_MemberAbsence(CStr("g1"), CStr("c")), Held);
	EXPECT_EQ(Record.f_MemberAbsence(CStr("g0"), CStr("c")), Missed);
	EXPECT_FALSE(Record.f_Memory().m_Holds.f_IsEmpty());
	// The query edited: the old one is forgotten and its hold ends (reported as ended).
	fg_Read(Record, fg_Hours(2), {{"groups-edited", EReadKind_Groups, {"g0", "g1"}, {}, Full}});
	EXPECT_EQ(Record.f_EndedHolds().size(), 1u);
	EXPECT_EQ(Record.f_EndedHolds()[0].m_Event, CReadCompleteness::EHoldEvent_Dropped);
	EXPECT_TRUE(Record.f_Memory().m_Holds.f_IsEmpty());
	EXPECT_EQ(Record.f_Memory().m_Nodes.f_Find(CStr("groups")), nullptr);
}

// One fault, one end mail: holds that began together and end in successive runs are said over once,
// when nothing stands any more, and that mail names each of them; the log has each end in its run.
TEST(SyncReadCompleteness, HoldsEndingInSuccessiveRunsGiveOneEndMail)
{
	auto People = fg_Range("p", 0, 20);
	std::vector<CGroupReadSpec> Groups = {{"g0", fg_Range("p", 0, 20)}};
	std::vector<CGroupReadSpec> GroupsFell = {{"g0", fg_Range("p", 0, 5)}};
	CReadCompleteness Record;
	fg_Read(Record, fg_Hours(0), {{"people", EReadKind_Users, People}, {"groups", EReadKind_Groups, {"g0"}, {}, Groups}});
	fg_Read(Record, fg_Hours(0.1), {{"people", EReadKind_Users, fg_Range("p", 0, 5)}, {"groups", EReadKind_Groups, {"g0"}, {}, GroupsFell}});
	EXPECT_TRUE(Record.f_AnnounceHolds());
	int nHolds = 0;
	for (auto Iterator = Record.f_Memory().m_Holds.f_GetIterator(); Iterator; ++Iterator)
		++nHolds;
	EXPECT_EQ(nHolds, 2) << "the users' hold and the group's";
	Record.f_KeepEnds();
	EXPECT_FALSE(Record.f_EndMailDue());

	// The users are back, the group's members not yet: the users' hold ends, the mail waits.
	fg_Read(Record, fg_Hours(0.2), {{"people", EReadKind_Users, People}, {"groups", EReadKind_Groups, {"g0"}, {}, GroupsFell}});
	EXPECT_EQ(Record.f_EndedHolds().size(), 1u);
	EXPECT_TRUE(Record.f_HasEnded()) << "the log says the end in its run";
	Record.f_KeepEnds();
	EXPECT_TRUE(Record.f_Stands());
	EXPECT_FALSE(Record.f_EndMailDue()) << "said over while the group's hold stands";

	fg_Read(Record, fg_Hours(0.3), {{"people", EReadKind_Users, People}, {"groups", EReadKind_Groups, {"g0"}, {}, Groups}});
	EXPECT_EQ(Record.f_EndedHolds().size(), 1u);
	Record.f_KeepEnds();
	ASSERT_TRUE(Record.f_EndMailDue());
	NVel::NQE::CQEEmailSMTP::CMessage Message;
	CStr Text;
	Record.f_BuildEndMail(Message, Text);
	std::string Mail = fg_Std(Text);
	EXPECT_NE(Mail.find("ou=people"), std::string::npos) << Mail;
	EXPECT_NE(Mail.find("name of g0"), std::string::npos) << Mail;
	Record.f_EndMailSent();

	fg_Read(Record, fg_Hours(0.4), {{"people", EReadKind_Users, People}, {"groups", EReadKind_Groups, {"g0"}, {}, Groups}});
	Record.f_KeepEnds();
	EXPECT_FALSE(Record.f_EndMailDue()) << "the end mailed twice";
}

// A memory that is not known is not an empty one: every absence is held and announced once, until the
// file is read again, or (set aside as damaged) until a hold's span of runs with every read succeeding
// has rebuilt it; a failed read starts that span again, a run that ended early neither counts nor does.
TEST(SyncReadCompleteness, AMemoryNotKnownHoldsEveryAbsenceUntilItIsKnown)
{
	auto All = fg_Range("p", 0, 10);
	auto Most = fg_Range("p", 0, 9);
	auto fReport = [](CReadCompleteness const &_Record, bool _bEnd) {
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		if (_bEnd)
			_Record.f_BuildEndReport(Message, Text);
		else
			_Record.f_BuildReport(Message, Text);
		return fg_Std(Text);
	};

	// Unreadable: held while it lasts, one announcement, one end.
	{
		CReadCompleteness Record;
		fg_Read(Record, fg_Hours(0), {{"people", EReadKind_Users, All}});
		Record.f_MemoryUnreadable(CStr("The state file 'S' could not be read (in use)."));
		for (double Hours : {1.0, 2.0})
		{
			fg_Read(Record, fg_Hours(Hours), {{"people", EReadKind_Users, Most}});
			EXPECT_EQ(Record.f_UserAbsence(CStr("p9")), Held);
			EXPECT_EQ(Record.f_UserAbsence(CStr("never seen")), Held);
			EXPECT_TRUE(Record.f_Stands());
			EXPECT_EQ(Record.f_AnnounceHolds(), Hours == 1.0) << "announced again";
			EXPECT_NE(fReport(Record, false).find("could not be read (in use).\r\nWhile this lasts no resource is locked"), std::string::npos)
				<< fReport(Record, false);
		}
		Record.f_MemoryReadAgain();
		fg_Read(Record, fg_Hours(3), {{"people", EReadKind_Users, Most}});
		EXPECT_TRUE(Record.f_HasEnded());
		EXPECT_NE(fReport(Record, true).find("could be read again"), std::string::npos) << fReport(Record, true);
		EXPECT_EQ(Record.f_UserAbsence(CStr("p9")), Missed);
		EXPECT_FALSE(Record.f_Stands());
		fg_Read(Record, fg_Hours(4), {{"people", EReadKind_Users, Most}});
		EXPECT_FALSE(Record.f_HasEnded()) << "the end said twice";
	}

	// Set aside as damaged: rebuilt by a hold's span of clean runs, across a restart.
	{
		auto pRecord = std::make_unique<CReadCompleteness>();
		pRecord->f_MemoryDamaged(CStr("The state file 'S' is damaged; it was set aside as 'S.damaged'."), fg_Hours(0));
		struct CRun
		{
			double m_Hours;
			std::vector<std::string> m_Failed;
			bool m_bAllRead;
			bool m_bKnownAfter;
			bool m_bRestartBefore = false;
		} const Runs[] = {
			{1, {}, true, false},
			{2, {"cn=x"}, true, false},     // a failed read: counted again from the next clean run
			{3, {}, true, false},
			{4, {}, false, false},          // ended early: not counted, not started again
			{5, {}, true, false, true},
			{26.9, {}, true, false},
			{27, {}, true, true},
		};
		for (CRun const &Run : Runs)
		{
			SCOPED_TRACE(Run.m_Hours);
			if (Run.m_bRestartBefore)
				pRecord = fg_Restarted(*pRecord);
			CReadCompleteness &Record = *pRecord;
			Record.f_StartRun(fg_Hours(Run.m_Hours));
			Record.f_StartNode(CNodeName(), CStr("people"));
			for (auto const &GUID : All)
				Record.f_Found(CStr(GUID.c_str()), CStr(fg_DN(GUID).c_str()));
			for (auto const &DN : Run.m_Failed)
				Record.f_FailedRead(CStr("error"), CStr(DN.c_str()));
			Record.f_EndNode();
			Record.f_EndReading(0, Run.m_bAllRead);
			ASSERT_EQ(Record.f_GetInvariantFault(), nullptr);
			EXPECT_EQ(Record.f_MemoryUnknown(), !Run.m_bKnownAfter);
			EXPECT_EQ(Record.f_UserAbsence(CStr("gone")), Run.m_bKnownAfter ? Missed : Held);
			EXPECT_EQ(Record.f_AnnounceHolds(), Run.m_Hours == 1.0) << "announced again";
			EXPECT_EQ(Record.f_HasEnded(), Run.m_bKnownAfter);
			if (Run.m_Hours == 3.0)
				EXPECT_NE(fReport(Record, false).find("set aside as 'S.damaged'."), std::string::npos) << fReport(Record, false);
		}
		EXPECT_NE(fReport(*pRecord, true).find("has been rebuilt: the queries were read with every read succeeding for more than 24 hours in 4 runs"),
			std::string::npos)
			<< fReport(*pRecord, true);
	}
}

// Which entries of a user node carried the DisabledAttribute, as the node's query asks it run by run: an
// entry that carried it and comes without it is a failed read (and still one that carried it), one that
// never carried it is enabled, and when none carries it where some did, every entry without it is a
// failed read.
TEST(SyncReadCompleteness, WhatTheEntriesCarryOfTheirDisabledAttribute)
{
	struct CRun
	{
		char const *m_pWhat;
		std::map<std::string, bool> m_Entries; // GUID -> carries the attribute
		std::set<std::string> m_Failed;        // taken as failed reads
		bool m_bRestartWithEarlierFile = false;
	};
	std::vector<CRun> const Runs = {
		{"first read: an entry without it was never seen with it", {{"a", true}, {"b", false}}, {}},
		{"a loses it while c carries it", {{"a", false}, {"b", false}, {"c", true}}, {"a"}},
		{"hidden from every entry", {{"a", false}, {"b", false}, {"c", false}}, {"a", "b", "c"}},
		{"still hidden, a new entry too", {{"a", false}, {"b", false}, {"c", false}, {"d", false}}, {"a", "b", "c", "d"}},
		{"shown again: b never had it, and the hidden runs did not make it one that had", {{"a", true}, {"b", false}, {"c", true}, {"d", true}}, {}},
		{"a file of an earlier build says nothing of it: nothing is presumed", {{"a", false}, {"b", false}, {"c", false}, {"d", false}}, {}, true},
	};
	auto pRecord = std::make_unique<CReadCompleteness>();
	int iRun = 0;
	for (CRun const &Run : Runs)
	{
		SCOPED_TRACE(Run.m_pWhat);
		if (Run.m_bRestartWithEarlierFile)
			pRecord = fg_Restarted(*pRecord, true);
		CReadCompleteness &Record = *pRecord;
		Record.f_StartRun(fg_Hours(iRun++));
		Record.f_StartNode(CNodeName(), CStr("people"));
		Record.f_AttributeAsked();
		std::set<std::string> Failed;
		std::vector<std::string> Lacking;
		bool bAnyCarries = false;
		for (auto const &[GUID, bCarries] : Run.m_Entries)
		{
			CStr Key(GUID.c_str());
			Record.f_Found(Key, CStr(fg_DN(GUID).c_str()));
			if (bCarries)
				bAnyCarries = true;
			else if (Record.f_CarriedBefore(Key))
				Failed.insert(GUID);
			else
				Lacking.push_back(GUID);
		}
		if (!bAnyCarries && !Lacking.empty() && Record.f_AnyCarriedBefore())
			Failed.insert(Lacking.begin(), Lacking.end());
		for (auto const &GUID : Lacking)
			Record.f_LacksAttribute(CStr(GUID.c_str()));
		Record.f_EndNode();
		Record.f_EndReading(0, true);
		ASSERT_EQ(Record.f_GetInvariantFault(), nullptr);
		EXPECT_EQ(Failed, Run.m_Failed);
	}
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

// Queries and groups the memory does not know (a new or edited query, a lost state file, a group met
// first) are compared with what the server holds paired: a fall to none or a sharp fall is held as for a
// known query, on the queries without memory that found none (else on all of them), and goes on as a
// hold of theirs; a small shortfall, or pairs a remembered query answers for, hold nothing.
TEST(SyncReadCompleteness, WithoutMemoryTheServersPairsAreTheMemory)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Known; // read in an earlier run (the memory)
		std::vector<CNodeRead> m_Now;
		CServerPairs m_Pairs;
		std::map<std::string, EAbsence> m_Users;  // absences asked (of objects nobody found now)
		std::map<std::string, EAbsence> m_Groups;
		std::map<std::string, EHoldEvent> m_Events; // node key -> its event
		char const *m_pReport;                      // in the report (null: nothing stands)
	};
	auto const P = fg_Range("p", 0, 10);
	auto const Q = fg_Range("q", 0, 100);
	auto fWith = [](std::vector<std::string> _A, std::vector<std::string> const &_B) {
		_A.insert(_A.end(), _B.begin(), _B.end());
		return _A;
	};
	std::vector<CCase> const Cases = {
		{"an edited user query finds none of its users; the known one vouches for its own",
			{{"people", EReadKind_Users, P}, {"staff", EReadKind_Users, fg_Range("s", 0, 6)}},
			{{"people", EReadKind_Users, fg_Range("p", 0, 9)}, {"staff-edited", EReadKind_Users, {}}}, fg_Pairs(fWith(P, fg_Range("s", 0, 6))),
			{{"s0", Held}, {"s5", Held}, {"p9", Missed}}, {}, {{"staff-edited", CReadCompleteness::EHoldEvent_Started}, {"people", CReadCompleteness::EHoldEvent_None}},
			"It found no users, although the server holds 6 resources paired with LDAP users that no query it remembers found."},
		{"a lost state file, a tenth and more of the paired users hidden", {}, {{"people", EReadKind_Users, fg_Range("q", 0, 80)}}, fg_Pairs(Q),
			{{"q80", Held}, {"q99", Held}}, {}, {{"people", CReadCompleteness::EHoldEvent_Started}},
			"The queries it has no memory of found 80 users, although the server holds 100 resources paired with LDAP users that no query it "
			"remembers found."},
		{"a lost state file, a few users gone: not sharp, believed", {}, {{"people", EReadKind_Users, fg_Range("q", 0, 96)}}, fg_Pairs(Q),
			{{"q96", Missed}}, {}, {{"people", CReadCompleteness::EHoldEvent_None}}, nullptr},
		{"an answer as large as the pairs, new users included, is no fall", {},
			{{"people", EReadKind_Users, fWith(fg_Range("q", 0, 50), fg_Range("new", 0, 200))}}, fg_Pairs(Q), {{"q50", Missed}}, {},
			{{"people", CReadCompleteness::EHoldEvent_None}}, nullptr},
		{"of two queries without memory the one that found none holds", {},
			{{"people", EReadKind_Users, fg_Range("q", 0, 50)}, {"staff", EReadKind_Users, {}}}, fg_Pairs(Q), {{"q50", Held}}, {},
			{{"people", CReadCompleteness::EHoldEvent_None}, {"staff", CReadCompleteness::EHoldEvent_Started}},
			"It found no users, although the server holds 100 resources"},
		{"the only user query, edited, finds nobody: a hold of its own rather than one for good", {}, {{"people-edited", EReadKind_Users, {}}},
			fg_Pairs(P), {{"p0", Held}}, {}, {{"people-edited", CReadCompleteness::EHoldEvent_Started}}, "It found no users, although the server holds 10"},
		{"a mistyped scope: the group query finds no group", {}, {{"groups-typo", EReadKind_Groups, {}}, {"people", EReadKind_Users, P}},
			fg_Pairs(P, fg_Range("g", 0, 3)), {}, {{"g0", Held}, {"g2", Held}}, {{"groups-typo", CReadCompleteness::EHoldEvent_Started}},
			"It found no groups, although the server holds 3 resource groups paired with LDAP groups that no query it remembers found."},
		// Users moved from one branch to another while the old branch's query was edited: the known query
		// answers for the users it finds now, so only the edited query's own pairs are weighed against it.
		{"users a known query now finds are no shortfall of an edited one",
			{{"people", EReadKind_Users, P}, {"staff", EReadKind_Users, fWith(Q, fg_Range("s", 0, 100))}},
			{{"people", EReadKind_Users, fWith(P, Q)}, {"staff-edited", EReadKind_Users, fg_Range("s", 0, 95)}},
			fg_Pairs(fWith(fWith(P, Q), fg_Range("s", 0, 100))), {{"s95", Missed}, {"s99", Missed}}, {},
			{{"staff-edited", CReadCompleteness::EHoldEvent_None}, {"people", CReadCompleteness::EHoldEvent_None}}, nullptr},
		// Like with like: what could stand for a pair (enabled, or paired already) against the pairs; disabled
		// users found beside hidden ones (a leavers' OU) fill no gap.
		{"a lost state file, 100 of 120 paired users hidden beside 100 disabled ones", {},
			{{"people", EReadKind_Users, fWith(fg_Range("q", 0, 20), fg_Range("d", 0, 100)), {}, {}, fg_Range("d", 0, 100)}}, fg_Pairs(fg_Range("q", 0, 120)),
			{{"q20", Held}, {"q119", Held}}, {}, {{"people", CReadCompleteness::EHoldEvent_Started}},
			"The queries it has no memory of found 120 users, 20 of them enabled or paired already, although the server holds 120 resources paired "
			"with LDAP users that no query it remembers found."},
		{"a lost state file, 100 of 120 paired users hidden, nothing disabled", {}, {{"people", EReadKind_Users, fg_Range("q", 0, 20)}},
			fg_Pairs(fg_Range("q", 0, 120)), {{"q20", Held}, {"q119", Held}}, {}, {{"people", CReadCompleteness::EHoldEvent_Started}},
			"The queries it has no memory of found 20 users, although the server holds 120 resources paired with LDAP users that no query it "
			"remembers found."},
		{"an edited query finds only disabled users", {{"people", EReadKind_Users, P}, {"staff", EReadKind_Users, fg_Range("s", 0, 6)}},
			{{"people", EReadKind_Users, P}, {"staff-edited", EReadKind_Users, fg_Range("d", 0, 10), {}, {}, fg_Range("d", 0, 10)}},
			fg_Pairs(fWith(P, fg_Range("s", 0, 6))), {{"s0", Held}, {"s5", Held}}, {}, {{"staff-edited", CReadCompleteness::EHoldEvent_Started}},
			"It found 10 users, none of them enabled or paired already, although the server holds 6 resources paired with LDAP users that no query "
			"it remembers found."},
		{"a new query in place of a removed one, 40 of its 50 paired users hidden beside 60 disabled",
			{{"people", EReadKind_Users, P}, {"staff-old", EReadKind_Users, fg_Range("s", 0, 50)}},
			{{"people", EReadKind_Users, P}, {"staff-new", EReadKind_Users, fWith(fg_Range("s", 0, 10), fg_Range("d", 0, 60)), {}, {}, fg_Range("d", 0, 60)}},
			fg_Pairs(fWith(P, fg_Range("s", 0, 50))), {{"s10", Held}, {"s49", Held}}, {},
			{{"staff-new", CReadCompleteness::EHoldEvent_Started}, {"people", CReadCompleteness::EHoldEvent_None}},
			"The queries it has no memory of found 70 users, 10 of them enabled or paired already, although the server holds 50 resources paired "
			"with LDAP users that no query it remembers found."},
		{"disabled users paired already stand for their pairs", {},
			{{"people", EReadKind_Users, fg_Range("q", 0, 95), {}, {}, fg_Range("q", 0, 30)}}, fg_Pairs(Q), {{"q95", Missed}}, {},
			{{"people", CReadCompleteness::EHoldEvent_None}}, nullptr},
		{"a group found first lists a few paired members among many disabled ones", {},
			{{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", fWith(fg_Range("p", 0, 2), fg_Range("x", 0, 20))}}},
				{"people", EReadKind_Users, fWith(P, fg_Range("x", 0, 20)), {}, {}, fg_Range("x", 0, 20)}},
			fg_Pairs(P, {"g0"}, {{"g0", P}}), {}, {}, {{"groups", CReadCompleteness::EHoldEvent_None}},
			"It lists 22 members, 2 of them enabled users or paired already, although its resource group on the server has 10 members paired with "
			"LDAP users."},
		{"a group found first lists few of its resource group's members", {},
			{{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", fg_Range("p", 0, 2)}}}, {"people", EReadKind_Users, P}},
			fg_Pairs(P, {"g0"}, {{"g0", P}}), {}, {}, {{"groups", CReadCompleteness::EHoldEvent_None}},
			"This service has no memory of the members of its group 'name of g0' (a new or edited query, a group found for the first time, or a state "
			"file that was lost). It lists 2 members, although its resource group on the server has 10 members paired with LDAP users."},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReadCompleteness Record;
		if (!Case.m_Known.empty())
			fg_Read(Record, fg_Hours(0), Case.m_Known, Case.m_Pairs);
		fg_Read(Record, fg_Hours(1), Case.m_Now, Case.m_Pairs);
		for (auto const &[GUID, Absence] : Case.m_Users)
			EXPECT_EQ(Record.f_UserAbsence(CStr(GUID.c_str())), Absence) << GUID;
		for (auto const &[GUID, Absence] : Case.m_Groups)
			EXPECT_EQ(Record.f_GroupAbsence(CStr(GUID.c_str())), Absence) << GUID;
		for (auto const &[Key, Event] : Case.m_Events)
			EXPECT_EQ(fg_NodeEvent(Record, Key), Event) << Key;
		EXPECT_EQ(Record.f_PairedWithoutUsers(), 0);
		EXPECT_EQ(Record.f_Stands(), Case.m_pReport != nullptr);
		if (Case.m_pReport)
		{
			EXPECT_NE(fg_Report(Record).find(Case.m_pReport), std::string::npos) << fg_Report(Record);
		}
	}
}

// A hold begun against the server's pairs goes on as a known query's: across a restart, and bounded
// (taken as real after 24 hours and 3 clean runs); the members' hold likewise. A run that ended early
// teaches the query nothing, so the next complete run still compares it with the server.
TEST(SyncReadCompleteness, AHoldWithoutMemoryGoesOnAsAnyOther)
{
	auto const Q = fg_Range("q", 0, 100);
	CServerPairs const Pairs = fg_Pairs(Q, {"g0"}, {{"g0", Q}});
	std::vector<CNodeRead> const Hidden = {{"people", EReadKind_Users, fg_Range("q", 0, 60)},
		{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", fg_Range("q", 0, 60)}}}};

	auto pRecord = std::make_unique<CReadCompleteness>();
	// Ended early (a second directory down): nothing learnt, nothing held, the comparison waits.
	fg_Read(*pRecord, fg_Hours(0), Hidden, Pairs, false);
	EXPECT_EQ(pRecord->f_Memory().m_Nodes.f_Find(CStr("people")), nullptr);
	for (double Hours : {1.0, 2.0, 3.0, 24.9})
	{
		SCOPED_TRACE(Hours);
		pRecord = fg_Restarted(*pRecord);
		fg_Read(*pRecord, fg_Hours(Hours), Hidden, Pairs);
		EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), Hours == 1.0 ? CReadCompleteness::EHoldEvent_Started : CReadCompleteness::EHoldEvent_Continued);
		EXPECT_EQ(pRecord->f_UserAbsence(CStr("q99")), Held);
		EXPECT_EQ(pRecord->f_MemberAbsence(CStr("g0"), CStr("q99")), Held);
		EXPECT_EQ(pRecord->f_MemberAbsence(CStr("g0"), CStr("q0")), Missed) << "a member still listed";
		EXPECT_EQ(pRecord->f_AnnounceHolds(), Hours == 1.0) << "a hold is announced once";
	}
	fg_Read(*pRecord, fg_Hours(25.5), Hidden, Pairs);
	EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), CReadCompleteness::EHoldEvent_Released);
	EXPECT_EQ(pRecord->f_UserAbsence(CStr("q99")), Released);
	EXPECT_EQ(pRecord->f_MemberAbsence(CStr("g0"), CStr("q99")), Released);
	NVel::NQE::CQEEmailSMTP::CMessage Message;
	CStr Text;
	pRecord->f_BuildEndReport(Message, Text);
	// In the counts its start gave: 60 found of the 100 the server held, 40 missing since.
	for (char const *pPart : {"Its hold began when this service had no memory of the query's earlier answers: the queries it had no memory of found 60 "
							  "users that were enabled or paired already, although the server held 100 resources paired with LDAP users that no query it "
							  "remembered found. 40 of those stayed missing for more than 24 hours in 5 runs with every read succeeding.",
			 "The hold on its group 'name of g0' began when this service had no memory of the group's members: it listed 60 members that were "
			 "enabled users or paired already, although its resource group on the server had 100 members paired with LDAP users. 40 of those "
			 "stayed missing for more than 24 hours in 5 runs with every read succeeding. That answer is taken as real: the removals from its "
			 "resource group go ahead now."})
		EXPECT_NE(fg_Std(Text).find(pPart), std::string::npos) << pPart << "\n" << fg_Std(Text);

	// Found again before the end: the hold ends, nothing was done.
	CReadCompleteness Back;
	fg_Read(Back, fg_Hours(0), Hidden, Pairs);
	fg_Read(Back, fg_Hours(1), {{"people", EReadKind_Users, Q}, {"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", Q}}}}, Pairs);
	EXPECT_EQ(fg_NodeEvent(Back, "people"), CReadCompleteness::EHoldEvent_Recovered);
	EXPECT_FALSE(Back.f_Stands());
}

// A hold begun against the server's pairs counts in its later runs and in its end what its start
// counted: the server's pairs less what it holds still missing, not the query's whole answer. Counted in
// the query's whole answer (1000 disabled users beside 120 paired, 20 of them hidden), the second run
// would find the answer about as large as its memory and end the hold, and the third would lock them.
// Across restarts (the state file keeps the measure), and the same for a group's members.
TEST(SyncReadCompleteness, AHoldBegunAgainstTheServerKeepsItsMeasure)
{
	auto const Paired = fg_Range("q", 0, 120);
	auto const Leavers = fg_Range("d", 0, 1000);
	auto fWith = [](std::vector<std::string> _A, std::vector<std::string> const &_B) {
		_A.insert(_A.end(), _B.begin(), _B.end());
		return _A;
	};
	CServerPairs const Pairs = fg_Pairs(Paired, {"g0"}, {{"g0", Paired}});
	auto fRead = [&](int _nVisible) {
		auto Visible = fg_Range("q", 0, _nVisible);
		return std::vector<CNodeRead>{{"people", EReadKind_Users, fWith(Visible, Leavers), {}, {}, Leavers},
			{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", fWith(Visible, Leavers)}}}};
	};
	struct CEnd
	{
		char const *m_pWhat;
		std::vector<double> m_Hours; // runs with 20 of the 120 hidden
		int m_nVisibleAtEnd;         // the last run's answer (120: all back)
		EHoldEvent m_End;
		std::vector<char const *> m_EndMail;
	};
	std::vector<CEnd> const Cases = {
		{"found again", {1, 2, 3}, 120, CReadCompleteness::EHoldEvent_Recovered,
			{"Its hold began when this service had no memory of the query's earlier answers: the queries it had no memory of found 100 users that "
			 "were enabled or paired already, although the server held 120 resources paired with LDAP users that no query it remembered found. It "
			 "finds 120 of those again. Nothing it held back was done.",
				"The hold on its group 'name of g0' began when this service had no memory of the group's members: it listed 100 members that were "
				"enabled users or paired already, although its resource group on the server had 120 members paired with LDAP users. It lists 120 of "
				"those again. Nothing it held back was done."}},
		{"missing for good", {1, 2, 3, 24.9}, 100, CReadCompleteness::EHoldEvent_Released,
			{"found 100 users that were enabled or paired already, although the server held 120 resources paired with LDAP users that no query it "
			 "remembered found. 20 of those stayed missing for more than 24 hours in 5 runs with every read succeeding. That answer is taken as "
			 "real: what it held back goes ahead now.",
				"it listed 100 members that were enabled users or paired already, although its resource group on the server had 120 members paired "
				"with LDAP users. 20 of those stayed missing for more than 24 hours in 5 runs"}},
	};
	for (CEnd const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		auto pRecord = std::make_unique<CReadCompleteness>();
		for (double Hours : Case.m_Hours)
		{
			SCOPED_TRACE(Hours);
			pRecord = fg_Restarted(*pRecord);
			fg_Read(*pRecord, fg_Hours(Hours), fRead(100), Pairs);
			EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), Hours == 1 ? CReadCompleteness::EHoldEvent_Started : CReadCompleteness::EHoldEvent_Continued);
			EXPECT_EQ(pRecord->f_UserAbsence(CStr("q119")), Held);
			EXPECT_EQ(pRecord->f_MemberAbsence(CStr("g0"), CStr("q119")), Held);
			std::string Report = fg_Report(*pRecord);
			if (Hours == 1)
			{
				for (char const *pPart : {"The queries it has no memory of found 1100 users, 100 of them enabled or paired already, although the server "
										  "holds 120 resources paired with LDAP users that no query it remembers found.",
						 "It lists 1100 members, 100 of them enabled users or paired already, although its resource group on the server has 120 members "
						 "paired with LDAP users."})
					EXPECT_NE(Report.find(pPart), std::string::npos) << pPart << "\n" << Report;
				continue;
			}
			// Every later report logged says what the start said, and how many are still missing.
			for (char const *pPart : {"the queries it had no memory of found 100 users that were enabled or paired already, although the server held "
									  "120 resources paired with LDAP users that no query it remembered found. 20 of those are still missing.",
					 "it listed 100 members that were enabled users or paired already, although its resource group on the server had 120 members paired "
					 "with LDAP users. 20 of those are still missing."})
				EXPECT_NE(Report.find(pPart), std::string::npos) << pPart << "\n" << Report;
			EXPECT_EQ(Report.find("in an earlier run of this service"), std::string::npos) << "counted in another measure\n" << Report;
		}
		pRecord = fg_Restarted(*pRecord);
		fg_Read(*pRecord, fg_Hours(25.5), fRead(Case.m_nVisibleAtEnd), Pairs);
		EXPECT_EQ(fg_NodeEvent(*pRecord, "people"), Case.m_End);
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		pRecord->f_BuildEndReport(Message, Text);
		for (char const *pPart : Case.m_EndMail)
			EXPECT_NE(fg_Std(Text).find(pPart), std::string::npos) << pPart << "\n" << fg_Std(Text);
	}

	// A file of an earlier build, which knew no such measure: the hold goes on as a known query's.
	CReadCompleteness First;
	fg_Read(First, fg_Hours(1), fRead(100), Pairs);
	CSyncStateFile File;
	First.f_Memory().f_Store(File);
	File.f_Remove(CSyncStateFile::ESection_HoldStarts);
	CReadCompleteness Earlier;
	CStr Fault;
	ASSERT_TRUE(Earlier.f_Memory().f_Load(File, Fault)) << fg_Std(Fault);
	int nHolds = 0;
	for (auto Iterator = Earlier.f_Memory().m_Holds.f_GetIterator(); Iterator; ++Iterator, ++nHolds)
	{
		EXPECT_FALSE(Iterator.f_GetValue().m_bFromServer);
		EXPECT_EQ(Iterator.f_GetValue().m_nStartBefore, 0) << "a start it did not keep";
	}
	EXPECT_EQ(nHolds, 2);
}

// The end mail of a known query's hold says the count its start mail said was there before, though users
// joined while it stood.
TEST(SyncReadCompleteness, AnEndMailSaysWhatItsStartSaid)
{
	CReadCompleteness Record;
	fg_Read(Record, fg_Hours(0), {{"people", EReadKind_Users, fg_Range("p", 0, 20)}});
	fg_Read(Record, fg_Hours(1), {{"people", EReadKind_Users, fg_Range("p", 0, 5)}});
	EXPECT_NE(fg_Report(Record).find("It found 5 users although it found 20 in an earlier run of this service."), std::string::npos) << fg_Report(Record);
	auto Joined = fg_Range("new", 0, 10);
	auto fWith = [&](std::vector<std::string> _A) {
		_A.insert(_A.end(), Joined.begin(), Joined.end());
		return _A;
	};
	Record = std::move(*fg_Restarted(Record));
	fg_Read(Record, fg_Hours(2), {{"people", EReadKind_Users, fWith(fg_Range("p", 0, 5))}});
	EXPECT_EQ(fg_NodeEvent(Record, "people"), CReadCompleteness::EHoldEvent_Continued);
	fg_Read(Record, fg_Hours(3), {{"people", EReadKind_Users, fWith(fg_Range("p", 0, 20))}});
	EXPECT_EQ(fg_NodeEvent(Record, "people"), CReadCompleteness::EHoldEvent_Recovered);
	NVel::NQE::CQEEmailSMTP::CMessage Message;
	CStr Text;
	Record.f_BuildEndReport(Message, Text);
	EXPECT_NE(fg_Std(Text).find("It finds 30 users again (it found 20 before). Nothing it held back was done."), std::string::npos) << fg_Std(Text);
}

// A group member the directory answers "no such object" for is told as held exactly where what its
// absence would change is held: its group's removals (a hold, or reads that failed), its user node's
// absences, or every absence of the run; elsewhere it holds nothing back. The report counts the held ones.
TEST(SyncReadCompleteness, AStaleMemberIsHeldWhereItsGroupOrQueryHolds)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Before;
		std::vector<CNodeRead> m_Now;
		mint m_nPaired; // unlocked accounts paired (no users at all: every absence held)
		std::vector<bool> m_Held; // per stale member, in the order of the nodes
		char const *m_pReport;    // null: nothing stands
	};
	auto const P = fg_Range("p", 0, 20);
	std::vector<CCase> const Cases = {
		{"its group's members fell sharply", {{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", P}, {"g1", {"p0"}}}}},
			{{"groups", EReadKind_Groups, {"g0", "g1"}, {}, {{"g0", fg_Range("p", 0, 5)}, {"g1", {"p0"}}}, {}, {"g0", "g0", "g1"}}}, 0,
			{true, true, false},
			"2 members of the groups it read do not exist or cannot be read by the service's account (the directory answers no such object); "
			"what would follow from their absence is held back with the rest (the integration log names each)."},
		{"its group lost one member: no hold", {{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", P}}}},
			{{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", fg_Range("p", 0, 19)}}, {}, {"g0"}}}, 0, {false}, nullptr},
		{"its group's other members could not be read", {{"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", P}}}},
			{{"groups", EReadKind_Groups, {"g0"}, {"cn=p3"}, {{"g0", fg_Range("p", 0, 19), true}}, {}, {"g0"}}}, 0, {true},
			"1 members of the groups it read do not exist"},
		{"a group its user node expands, the node's users fell sharply", {{"people", EReadKind_Users, P}},
			{{"people", EReadKind_Users, fg_Range("p", 0, 5), {}, {}, {}, {""}}}, 0, {true}, "1 members of the groups it read do not exist"},
		{"a group its user node expands, one user gone", {{"people", EReadKind_Users, P}},
			{{"people", EReadKind_Users, fg_Range("p", 0, 19), {}, {}, {}, {""}}}, 0, {false}, nullptr},
		{"no users at all while accounts are paired: every absence held", {},
			{{"people", EReadKind_Users, {}, {}, {}, {}, {""}}, {"groups", EReadKind_Groups, {"g0"}, {}, {{"g0", {}}}, {}, {"g0"}}}, 3, {true, true},
			"2 members of LDAP groups do not exist or cannot be read by the service's account (the directory answers no such object); what would "
			"follow from their absence is held back, as every absence in this run is (the integration log names each)."},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReadCompleteness Record;
		if (!Case.m_Before.empty())
			fg_Read(Record, fg_Hours(0), Case.m_Before);
		fg_Read(Record, fg_Hours(1), Case.m_Now, Case.m_nPaired);
		for (size_t i = 0; i < Case.m_Held.size(); ++i)
			EXPECT_EQ(Record.f_StaleMemberHeld(mint(i)), bool(Case.m_Held[i])) << i;
		EXPECT_FALSE(Record.f_StaleMemberHeld(mint(Case.m_Held.size()))) << "an id the run never gave";
		EXPECT_EQ(Record.f_StaleMemberHeld(-1), Case.m_nPaired > 0) << "one met outside any query";
		EXPECT_EQ(Record.f_Stands(), Case.m_pReport != nullptr);
		if (Case.m_pReport)
			EXPECT_NE(fg_Report(Record).find(Case.m_pReport), std::string::npos) << fg_Report(Record);
	}
}

// A stage's misses: a key counts as missed twice only when the stage's collection of the run right
// before this one had it. A collection cut short leaves the last one in place, for no later run; a run
// that ends before the stage (or reads the object and so does not miss it) breaks the row.
TEST(SyncReadCompleteness, MissMarksCountOnlyInARow)
{
	struct CRun
	{
		char const *m_pWhat;
		bool m_bReachesStage; // the run's stage collects and ends its collection
		std::vector<uint64_t> m_Missed;
		std::vector<uint64_t> m_MissedBefore; // of m_Missed, those the run before missed too
	};
	std::vector<CRun> const Runs = {
		{"7 and 8 missed", true, {7, 8}, {}},
		{"7 missed again: in a row", true, {7}, {7}},
		{"a run that ends before the stage", false, {}, {}},
		{"7 missed after the gap: the row starts again", true, {7}, {}},
		{"cut short part way (a stop): what it collected is not kept", false, {7, 8}, {7}},
		{"8 missed: the run before collected nothing whole", true, {8}, {}},
		{"8 missed again", true, {8}, {8}},
	};
	CReadCompleteness Record;
	int iRun = 0;
	for (CRun const &Run : Runs)
	{
		SCOPED_TRACE(Run.m_pWhat);
		fg_Read(Record, fg_Hours(iRun++), {});
		Record.f_BeginMisses(EMissMark_Lock);
		for (uint64_t Key : Run.m_Missed)
		{
			bool bBefore = std::find(Run.m_MissedBefore.begin(), Run.m_MissedBefore.end(), Key) != Run.m_MissedBefore.end();
			EXPECT_EQ(Record.f_Missed(EMissMark_Lock, Key), bBefore) << Key;
			EXPECT_FALSE(Record.f_Missed(EMissMark_Removal, Key)) << "kinds are apart";
		}
		if (Run.m_bReachesStage)
			Record.f_EndMisses(EMissMark_Lock);
		ASSERT_EQ(Record.f_GetInvariantFault(), nullptr);
	}

	// The row outlives a restart (the state file), and a file of an earlier build, which does not say which
	// run collected its marks, lets none of them count.
	for (bool bEarlierFile : {false, true})
	{
		auto pRestarted = fg_Restarted(Record, bEarlierFile);
		fg_Read(*pRestarted, fg_Hours(20), {});
		EXPECT_EQ(pRestarted->f_Missed(EMissMark_Lock, 8), !bEarlierFile);
	}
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
			 "while it stands, whatever more its query no longer finds is held back with it, counted against what the query found before the "
			 "hold began.",
			 "only when two runs in a row read completely without its LDAP user or membership",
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
