// The record of how completely a run read the directories: a run of node reads after another, with
// the memory of what each query found carried from run to run, and the report of an incomplete run.

#include "authintegration/sync/sync_read_completeness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	using EKind = CReadCompleteness::EKind;

	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	struct CNodeRead
	{
		char const *m_pKey;
		EKind m_Kind;
		mint m_nFound;
		mint m_nMembers;
		int m_nFailed;
	};

	struct CRun
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Nodes;
		bool m_bComplete;
		std::vector<std::string> m_FellEmpty; // keys
	};

	void fg_Read(CReadCompleteness &_Record, std::vector<CNodeRead> const &_Nodes)
	{
		_Record.f_StartRun();
		for (CNodeRead const &Node : _Nodes)
		{
			CReadCompleteness::CNodeName Name;
			Name.m_Kind = Node.m_Kind;
			Name.m_Server = "ldap.corp";
			Name.m_SearchBase = CStr((std::string("ou=") + Node.m_pKey).c_str());
			Name.m_SearchScope = "OneLevel";
			Name.m_SearchFilter = "(objectClass=*)";
			_Record.f_StartNode(Name, Node.m_pKey);
			for (int i = 0; i < Node.m_nFailed; ++i)
				_Record.f_FailedRead(CStr((std::string("error ") + std::to_string(i + 1) + " of " + Node.m_pKey).c_str()));
			ASSERT_EQ(_Record.f_GetInvariantFault(), nullptr) << Node.m_pKey << " open";
			_Record.f_EndNode(Node.m_nFound, Node.m_nMembers);
		}
	}
}

TEST(SyncReadCompleteness, RunsAgainstTheMemoryOfEarlierRuns)
{
	EKind const Users = CReadCompleteness::EKind_Users;
	EKind const Groups = CReadCompleteness::EKind_Groups;
	std::vector<CRun> const Runs = {
		{"nothing known yet: empty answers are believed", {{"people", Users, 0, 0, 0}, {"groups", Groups, 0, 0, 0}}, true, {}},
		{"first finds", {{"people", Users, 5, 0, 0}, {"groups", Groups, 2, 7, 0}}, true, {}},
		{"the users vanish", {{"people", Users, 0, 0, 0}, {"groups", Groups, 2, 7, 0}}, false, {"people"}},
		{"still none: an empty answer does not become the memory", {{"people", Users, 0, 0, 0}, {"groups", Groups, 2, 7, 0}}, false, {"people"}},
		{"the groups lose every member", {{"people", Users, 3, 0, 0}, {"groups", Groups, 2, 0, 0}}, false, {"groups"}},
		{"the groups vanish", {{"people", Users, 3, 0, 0}, {"groups", Groups, 0, 0, 0}}, false, {"groups"}},
		{"fewer, but some: believed", {{"people", Users, 1, 0, 0}, {"groups", Groups, 1, 1, 0}}, true, {}},
		{"another query is not this one", {{"people", Users, 1, 0, 0}, {"people-edited", Users, 0, 0, 0}}, true, {}},
		{"failed reads", {{"people", Users, 1, 0, 2}, {"groups", Groups, 1, 1, 0}}, false, {}},
		{"a node without a read is complete on its own", {{"people", Users, 1, 0, 0}}, true, {}},
	};
	CReadCompleteness Record;
	for (CRun const &Run : Runs)
	{
		SCOPED_TRACE(Run.m_pWhat);
		fg_Read(Record, Run.m_Nodes);
		EXPECT_EQ(Record.f_GetInvariantFault(), nullptr);
		EXPECT_EQ(Record.f_IsComplete(), Run.m_bComplete);
		std::vector<std::string> FellEmpty;
		int nFailed = 0;
		for (umint i = 0; i < Record.f_Nodes().f_GetLen(); ++i)
		{
			if (Record.f_Nodes()[i].m_bFellEmpty)
				FellEmpty.push_back(fg_Std(Record.f_Nodes()[i].m_Key));
		}
		for (CNodeRead const &Node : Run.m_Nodes)
			nFailed += Node.m_nFailed;
		EXPECT_EQ(FellEmpty, Run.m_FellEmpty);
		EXPECT_EQ(Record.f_CountFailedReads(), nFailed);
	}
}

TEST(SyncReadCompleteness, ReportNamesNodesCountsAndFirstErrors)
{
	CReadCompleteness Record;
	fg_Read(Record, {{"people", CReadCompleteness::EKind_Users, 4, 0, 0}, {"groups", CReadCompleteness::EKind_Groups, 2, 9, 0}});
	fg_Read(Record, {{"people", CReadCompleteness::EKind_Users, 0, 0, 0}, {"groups", CReadCompleteness::EKind_Groups, 2, 3, 3},
						{"fine", CReadCompleteness::EKind_Users, 8, 0, 0}});
	ASSERT_FALSE(Record.f_IsComplete());

	NVel::NQE::CQEEmailSMTP::CMessage Message;
	CStr Text;
	Record.f_BuildReport(Message, Text);
	std::string Report = fg_Std(Text);
	for (char const *pPart : {
			 "no resource was locked or disabled, no resource was removed from a resource group and no resource group was marked deleted",
			 "LDAP user query on LDAP server 'ldap.corp' (SearchBase = ou=people, SearchScope = OneLevel, SearchFilter = (objectClass=*)):",
			 "It found no users although it found 4 in an earlier run of this service.",
			 "LDAP group query on LDAP server 'ldap.corp' (SearchBase = ou=groups, SearchScope = OneLevel, SearchFilter = (objectClass=*)):",
			 "3 of the entries its search led to could not be read. The first error was:\r\nerror 1 of groups",
			 "This report is not sent again while the directories stay incomplete",
		 })
		EXPECT_NE(Report.find(pPart), std::string::npos) << pPart << "\n" << Report;
	// A node that read completely is not named; the mail holds the same text.
	EXPECT_EQ(Report.find("ou=fine"), std::string::npos);
	EXPECT_EQ(Report.find("error 2 of groups"), std::string::npos);
	EXPECT_NE(fg_Std(Message.f_GetPlainText()).find("It found no users although it found 4"), std::string::npos);
	EXPECT_STREQ(CReadCompleteness::fs_ReportSubject(), "Corvane Auth Integration LDAP Read Error Report");
}

TEST(SyncReadCompleteness, FailedReadOutsideANodeStillCounts)
{
	CReadCompleteness Record;
	Record.f_StartRun();
	Record.f_FailedRead(CStr());
	EXPECT_FALSE(Record.f_IsComplete());
	EXPECT_EQ(Record.f_CountFailedReads(), 1);
	EXPECT_EQ(Record.f_GetInvariantFault(), nullptr);
	Record.f_StartRun();
	EXPECT_TRUE(Record.f_IsComplete());
}

// Without a memory (the first run after a restart) only an empty set of users, with unlocked paired
// accounts on the server, is taken for a failed read.
TEST(SyncReadCompleteness, NoUsersAtAllWhileAccountsArePaired)
{
	EKind const Users = CReadCompleteness::EKind_Users;
	EKind const Groups = CReadCompleteness::EKind_Groups;
	struct CCase
	{
		char const *m_pWhat;
		std::vector<CNodeRead> m_Nodes;
		mint m_nPaired;
		mint m_nWithoutUsers;
	};
	std::vector<CCase> const Cases = {
		{"every user node empty, accounts paired", {{"people", Users, 0, 0, 0}, {"staff", Users, 0, 0, 0}, {"groups", Groups, 2, 4, 0}}, 3, 3},
		{"every user node empty, nothing paired: believed", {{"people", Users, 0, 0, 0}}, 0, 0},
		{"one user node found users", {{"people", Users, 0, 0, 0}, {"staff", Users, 1, 0, 0}}, 3, 0},
		{"no user node at all", {{"groups", Groups, 0, 0, 0}}, 3, 0},
	};
	for (CCase const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReadCompleteness Record;
		fg_Read(Record, Case.m_Nodes);
		Record.f_EndReading(Case.m_nPaired);
		EXPECT_EQ(Record.f_GetInvariantFault(), nullptr);
		EXPECT_EQ(Record.f_PairedWithoutUsers(), Case.m_nWithoutUsers);
		EXPECT_EQ(Record.f_IsComplete(), Case.m_nWithoutUsers == 0);
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		Record.f_BuildReport(Message, Text);
		EXPECT_EQ(fg_Std(Text).find("No LDAP user query found any user") != std::string::npos, Case.m_nWithoutUsers > 0) << fg_Std(Text);
		// The next run starts without the verdict.
		Record.f_StartRun();
		EXPECT_TRUE(Record.f_IsComplete());
	}
}
