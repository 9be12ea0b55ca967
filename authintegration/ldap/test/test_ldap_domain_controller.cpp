// The LDAP connection against Samba's Active Directory domain controller (testenv/samba_dc.h), bound as
// the service account of the Active Directory page: the group of 2,000 members read with its values
// asked in ranges from the start (Samba ranges only when asked), LDAPS within and past the platform
// client's limit of one TLS record per answer message (Samba writes records of 1 KB), and a domain
// controller that keeps its default refusal of simple binds over plain LDAP.
//
// Two instances, each started once: the usual one for everything but the refusal, a Strict one for it.
// Search time limits over SSL are 4 s: below that Wine's client answers "Timeout" by itself now and then.

#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/test/ldap_test_support.h"

#include "testenv/program_peer.h"
#include "testenv/samba_dc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NLDAPTest;
using NVelTest::CSambaDC;

namespace
{
	constexpr ULONG mc_SSLTimeLimit = 4;
	constexpr int mc_LDAPPort = 389;
	constexpr int mc_LDAPSPort = 636;

	NVelTest::TCProgramPeer<CSambaDC> g_Dc;

	std::string fg_ServiceBindDN()
	{
		return std::string(CSambaDC::mc_pServiceDN) + ":" + CSambaDC::mc_ServiceAES.m_pPassword;
	}

	// A connection to the instance, bound as the service account; null with the failure recorded.
	std::unique_ptr<CLDAPConnection> fg_Bound(CSambaDC &_Dc, bool _bSSL)
	{
		auto pConnection = std::make_unique<CLDAPConnection>(fg_ServerSettings(_bSSL ? mc_LDAPSPort : mc_LDAPPort, _bSSL, fg_ServiceBindDN(), _Dc.f_Address()));
		CStr Errors;
		if (!pConnection->f_Bind(Errors, true))
		{
			ADD_FAILURE() << "bind: " << fg_Std(Errors);
			return nullptr;
		}
		return pConnection;
	}

	NVel::NContainer::TCVector<bool> fg_Text(size_t _n)
	{
		return fg_Flags(std::vector<bool>(_n, false));
	}

	// The values of one attribute of the only entry of a result, in the result's order.
	std::vector<std::string> fg_OnlyEntryValues(CRegistryMulti const &_Result, char const *_pAttribute)
	{
		std::vector<std::string> Values;
		CRegistryMulti const *pEntry = _Result.f_GetFirstChild();
		if (!pEntry || pEntry->f_GetNextSibling())
		{
			ADD_FAILURE() << "not one entry but " << _Result.f_CountChildren();
			return Values;
		}
		CMStr Key(_pAttribute);
		for (auto Iterator = pEntry->f_FindFirstChild(Key); Iterator && Iterator->f_GetKey() == Key; ++Iterator)
			Values.push_back(fg_Std(Iterator->f_GetValue()));
		for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
			EXPECT_EQ(fg_Std(pValue->f_GetKey()).find(';'), std::string::npos) << "a ranged name was kept";
		return Values;
	}

	// Each entry's DN with its member values, from a search's result.
	std::map<std::string, std::vector<std::string>> fg_MembersByEntry(CRegistryMulti const &_Result)
	{
		std::map<std::string, std::vector<std::string>> Members;
		for (CRegistryMulti const *pEntry = _Result.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
		{
			auto &Values = Members[fg_Std(pEntry->f_GetKey())];
			for (auto Iterator = pEntry->f_FindFirstChild(CMStr("member")); Iterator && Iterator->f_GetKey() == CMStr("member"); ++Iterator)
				Values.push_back(fg_Std(Iterator->f_GetValue()));
		}
		return Members;
	}

	// The groups of OU=Groups but the two large ones: 3 to 11 members, 0.3 to 0.8 KB each.
	constexpr char const *mc_pSmallGroups = "(&(objectClass=group)(!(sAMAccountName=all-office))(!(sAMAccountName=field-team)))";

	// The members of a group read in one search (Samba answers a plain "member" whole); a throw when it fails.
	std::vector<std::string> fg_MembersWhole(CLDAPConnection &_Connection, std::string const &_Group, ULONG _TimeLimit)
	{
		CRegistryMulti Result;
		EXPECT_TRUE(_Connection.f_LDAPQuery(Result, _Group.c_str(), "", "", fg_Names({"member"}), fg_Text(1), _TimeLimit));
		return fg_OnlyEntryValues(Result, "member");
	}
}

// The group of 2,000 read with ranges asked from the start, in sizes that need many follow-ups, a few,
// and none: every member once, in the order of the whole answer, under "member"; one request per range.
TEST(DomainController, LargeGroupReadInRanges)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	auto pConnection = fg_Bound(*pDc, false);
	ASSERT_TRUE(pConnection);
	std::string const Group = pDc->f_DN("all-office");
	std::vector<std::string> Whole = fg_MembersWhole(*pConnection, Group, CLDAPConnection::mc_PageTimeLimitSeconds);
	ASSERT_EQ(Whole.size(), size_t(CSambaDC::mc_nAllOffice));
	ASSERT_EQ(std::set<std::string>(Whole.begin(), Whole.end()).size(), Whole.size());

	for (int64_t Size : {100, 333, 1500, 2000, 5000})
	{
		SCOPED_TRACE("ranges of " + std::to_string(Size));
		int64_t nBefore = pConnection->f_GetRangeRequests();
		CRegistryMulti Result;
		try
		{
			ASSERT_TRUE(pConnection->f_LDAPReadInRanges(Result, Group.c_str(), "member", false, Size - 1));
		}
		catch (CLDAPException const &_Exception)
		{
			FAIL() << _Exception.f_GetMessage();
		}
		EXPECT_EQ(fg_OnlyEntryValues(Result, "member"), Whole);
		EXPECT_EQ(pConnection->f_GetRangeRequests() - nBefore, (int64_t(CSambaDC::mc_nAllOffice) + Size - 1) / Size);
		EXPECT_EQ(pConnection->f_GetInvariantFault(), nullptr);
	}
}

// Over LDAPS, where Samba writes the whole answer to a request in records of 1 KB: small users in pages, the
// small groups with their members in pages (as plain LDAP reads them: 0.3 to 0.8 KB each, more than a
// record in pages of more than one), a member batch as the synchronisation asks it (one-level, an OR of 50
// names), and the group of 2,000 too when asked in ranges small enough for one record each. A group whose
// entry spans records (300 members, about 16 KB) ends within the time limit and the grace as a failed read
// naming the likely cause, never in silence, and the connection binds again; or, where the client happens
// to find all its records at once (the platform's client reads such records now and then), it is read
// whole: never fewer members.
TEST(DomainController, LDAPSReadsWhatFitsARecordAndFailsInTimeOnTheRest)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	auto pConnection = fg_Bound(*pDc, true);
	ASSERT_TRUE(pConnection);
	CLDAPConnection &Connection = *pConnection;
	try
	{
		CRegistryMulti Field;
		ASSERT_TRUE(Connection.f_LDAPQuery(Field, CSambaDC::mc_pFieldDN, "(&(objectCategory=person)(objectClass=user))", "OneLevel",
			fg_Names({"sAMAccountName", "objectGUID", "userAccountControl", "mail"}), fg_Flags({false, true, false, false}), mc_SSLTimeLimit));
		EXPECT_EQ(Field.f_CountChildren(), 300);

		CRegistryMulti PlainGroups, SSLGroups;
		auto pPlain = fg_Bound(*pDc, false);
		ASSERT_TRUE(pPlain);
		ASSERT_TRUE(pPlain->f_LDAPQuery(PlainGroups, CSambaDC::mc_pGroupsDN, mc_pSmallGroups, "OneLevel", fg_Names({"member"}), fg_Text(1)));
		ASSERT_EQ(PlainGroups.f_CountChildren(), CSambaDC::mc_nGroups - 2);
		ASSERT_TRUE(Connection.f_LDAPQuery(SSLGroups, CSambaDC::mc_pGroupsDN, mc_pSmallGroups, "OneLevel", fg_Names({"member"}), fg_Text(1), mc_SSLTimeLimit));
		EXPECT_EQ(fg_MembersByEntry(SSLGroups), fg_MembersByEntry(PlainGroups));

		std::string Batch = "(|";
		for (int i = 1; i <= 50; ++i)
		{
			char Name[16];
			snprintf(Name, sizeof(Name), "office%04d", i * 7);
			Batch += std::string("(CN=") + Name + ")";
		}
		CRegistryMulti Members;
		ASSERT_TRUE(Connection.f_LDAPQuery(
			Members, CSambaDC::mc_pOfficeDN, (Batch + ")").c_str(), "OneLevel", fg_Names({"objectGUID", "member"}), fg_Flags({true, false}), mc_SSLTimeLimit));
		EXPECT_EQ(Members.f_CountChildren(), 50);

		EXPECT_EQ(fg_MembersWhole(Connection, pDc->f_DN("oncall"), mc_SSLTimeLimit).size(), 3u);

		CRegistryMulti InRanges;
		ASSERT_TRUE(Connection.f_LDAPReadInRanges(InRanges, pDc->f_DN("all-office").c_str(), "member", false, 9, mc_SSLTimeLimit));
		EXPECT_EQ(fg_OnlyEntryValues(InRanges, "member").size(), size_t(CSambaDC::mc_nAllOffice));
	}
	catch (CLDAPException const &_Exception)
	{
		FAIL() << _Exception.f_GetMessage();
	}
	EXPECT_EQ(Connection.f_GetGivenUp(), 0);

	// 300 members, about 16 KB in one message.
	std::string const Large = pDc->f_DN("field-team");
	CRegistryMulti Read;
	uint32_t Code = 0;
	std::string Text;
	auto Start = std::chrono::steady_clock::now();
	try
	{
		Connection.f_LDAPQuery(Read, Large.c_str(), "", "", fg_Names({"member"}), fg_Text(1), mc_SSLTimeLimit);
	}
	catch (CLDAPException const &_Exception)
	{
		Code = _Exception.f_GetErrorCode();
		Text = _Exception.f_GetMessage();
	}
	double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
	EXPECT_LT(Seconds, double(mc_SSLTimeLimit) + CLDAPThreadCall::mc_GraceSeconds + 5.0);
	if (Text.empty())
		EXPECT_EQ(fg_OnlyEntryValues(Read, "member").size(), 300u);
	else
	{
		// The client hangs (given up: Timeout) or loses the connection (Server Down); either way the text says why.
		EXPECT_TRUE(Code == LDAP_TIMEOUT || Code == LDAP_SERVER_DOWN) << Code << ": " << Text;
		EXPECT_EQ(Text.rfind("LDAP Server: '" + pDc->f_Address() + "' BaseDN: '" + Large + "'", 0), 0u) << Text;
		EXPECT_NE(Text.find("spans more than one TLS record"), std::string::npos) << Text;
		EXPECT_NE(Text.find("1 KB from Samba"), std::string::npos) << Text;
	}
	EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);

	// Bound again, it reads what fits.
	CStr Errors;
	ASSERT_TRUE(Connection.f_Bind(Errors, true)) << fg_Std(Errors);
	EXPECT_EQ(fg_MembersWhole(Connection, pDc->f_DN("oncall"), mc_SSLTimeLimit).size(), 3u);
}

// A subtree search at the domain root while the domain's name resolves, as it does in every real domain:
// the partitions below the root (Configuration, DomainDnsZones, ForestDnsZones) are references to
// samba.test. The domain controller lists the domain-scope control, so every search carries it and no
// reference comes: the search finds exactly the entries of the domain, over plain LDAP and over SSL, a
// search made between two pages too. The same search without the control fails once the name resolves
// (the row that shows the fixture makes the fault real); the root DSE is read once per handle.
TEST(DomainController, DomainRootSearchWithTheNameResolving)
{
	CSambaDC *pDc = g_Dc.f_Get();
	ASSERT_TRUE(pDc);
	auto pName = pDc->f_ResolveDomainName();
	std::set<std::string> Expected;
	for (auto const &Entry : pDc->f_Search(CSambaDC::mc_pBaseDN, "sub", "(objectClass=organizationalUnit)", {"1.1"}))
		Expected.insert(NVelTest::CDirectoryEntry::fs_Lower(Entry.m_DN));
	ASSERT_GE(Expected.size(), 6u);
	auto fFound = [](CRegistryMulti const &_Result) {
		std::set<std::string> Found;
		for (CRegistryMulti const *pEntry = _Result.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
			Found.insert(NVelTest::CDirectoryEntry::fs_Lower(fg_Std(pEntry->f_GetKey())));
		return Found;
	};
	struct CCase
	{
		char const *m_pWhat;
		bool m_bSSL;
		bool m_bControl;
		bool m_bBetweenPages; // a second domain-root search from between the first one's pages
	};
	CCase const Cases[] = {
		{"plain LDAP", false, true, false},
		{"plain LDAP, a search from between pages", false, true, true},
		{"SSL", true, true, false},
		{"plain LDAP without the control", false, false, false},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		auto pConnection = fg_Bound(*pDc, Case.m_bSSL);
		ASSERT_TRUE(pConnection);
		CLDAPConnection &Connection = *pConnection;
		Connection.f_SetDomainScopeControl(Case.m_bControl);
		ULONG TimeLimit = Case.m_bSSL ? mc_SSLTimeLimit : CLDAPConnection::mc_PageTimeLimitSeconds;
		struct CNested
		{
			CLDAPConnection &m_Connection;
			ULONG m_TimeLimit;
			CRegistryMulti m_Result;
			bool m_bDone = false;
		} Nested{Connection, TimeLimit};
		if (Case.m_bBetweenPages)
		{
			Connection.f_SetBetweenPages([pNested = &Nested] {
				if (pNested->m_bDone || !pNested->m_Connection.f_IsInUse())
					return;
				pNested->m_bDone = true;
				pNested->m_Connection.f_LDAPQuery(pNested->m_Result, CSambaDC::mc_pBaseDN, "(objectClass=organizationalUnit)", "SubTree", fg_Names({"ou"}),
					fg_Text(1), pNested->m_TimeLimit);
			});
		}
		CRegistryMulti Result;
		uint32_t Code = 0;
		std::string Text;
		for (int Search = 0; Search < 2; ++Search)
		{
			try
			{
				Connection.f_LDAPQuery(Result, CSambaDC::mc_pBaseDN, "(objectClass=organizationalUnit)", "SubTree", fg_Names({"ou"}), fg_Text(1), TimeLimit);
			}
			catch (CLDAPException const &_Exception)
			{
				Code = _Exception.f_GetErrorCode();
				Text = _Exception.f_GetMessage();
				break;
			}
		}
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		if (!Case.m_bControl)
		{
			EXPECT_EQ(Code, uint32_t(LDAP_SERVER_DOWN)) << Text;
			EXPECT_EQ(Connection.f_GetDomainScope().f_GetReads(), 0);
			continue;
		}
		EXPECT_EQ(Text, "");
		EXPECT_EQ(fFound(Result), Expected);
		EXPECT_EQ(Connection.f_GetDomainScope().f_GetState(), CDomainScope::EState_Listed);
		EXPECT_EQ(Connection.f_GetDomainScope().f_GetReads(), 1);
		if (Case.m_bBetweenPages)
		{
			EXPECT_TRUE(Nested.m_bDone);
			EXPECT_EQ(fFound(Nested.m_Result), Expected);
		}
	}
}

// A domain controller with its default policy refuses the service account's simple bind over plain LDAP:
// the error names the remedies, and the first of them, LDAPS, binds with the same account and reads.
TEST(DomainController, StrictPolicyRefusalNamesTheRemedies)
{
	CSambaDC Strict(CSambaDC::EBinds::Strict);
	CLDAPConnection Plain(fg_ServerSettings(mc_LDAPPort, false, fg_ServiceBindDN(), Strict.f_Address()));
	CStr Errors;
	EXPECT_FALSE(Plain.f_Bind(Errors, true));
	EXPECT_EQ(Plain.f_GetHandle(), nullptr);
	EXPECT_EQ(fg_Std(Errors), "ldap_bind_s failed: " + fg_Std(Plain.f_GetErrorText(LDAP_STRONG_AUTH_REQUIRED)) + ": \r\nLDAP server '" + Strict.f_Address()
								  + "' accepts this bind only over a signed or encrypted connection: set ServersUseSSL 1 and the server's LDAPS port (636;"
									" under Wine for answers whose entries fit one TLS record only, see the LDAP README), or let the server accept simple"
									" binds over plain LDAP (Samba: \"ldap server require strong auth = no\"; a Windows domain controller: its LDAP server"
									" signing requirements policy set to none)\r\n");
	EXPECT_EQ(Plain.f_GetInvariantFault(), nullptr);

	auto pSecure = fg_Bound(Strict, true);
	ASSERT_TRUE(pSecure);
	try
	{
		EXPECT_EQ(fg_MembersWhole(*pSecure, Strict.f_DN("oncall"), mc_SSLTimeLimit).size(), 3u);
	}
	catch (CLDAPException const &_Exception)
	{
		FAIL() << _Exception.f_GetMessage();
	}

	// A Negotiate bind (sealed, through the host's NTLM helper) meets the policy over plain LDAP. The client
	// has no asynchronous form of it: it runs on a thread of its own, bounded, and must bind as it did on the
	// caller's.
	CRegistryPreserve Settings = fg_ServerSettings(mc_LDAPPort, false, std::string("SAMBA\\") + CSambaDC::mc_ServiceAES.m_pName + ":"
		+ CSambaDC::mc_ServiceAES.m_pPassword, Strict.f_Address());
	Settings.f_FindOrCreateChild(CMStr("BindMethod")).f_SetValue(CMStr("Negotiate"));
	CLDAPConnection Negotiate(Settings);
	ASSERT_TRUE(Negotiate.f_Bind(Errors, true)) << fg_Std(Errors);
	EXPECT_EQ(Negotiate.f_GetGivenUp(), 0);
	try
	{
		EXPECT_EQ(fg_MembersWhole(Negotiate, Strict.f_DN("oncall"), mc_SSLTimeLimit).size(), 3u);
	}
	catch (CLDAPException const &_Exception)
	{
		FAIL() << _Exception.f_GetMessage();
	}
}
