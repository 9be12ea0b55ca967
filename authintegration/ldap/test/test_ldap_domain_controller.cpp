// The LDAP connection against Samba's Active Directory domain controller (testenv/samba_dc.h), bound as
// the service account of the Active Directory page: the group of 2,000 members read with its values
// asked in ranges from the start (Samba ranges only when asked), LDAPS within and past the platform
// client's limit of one TLS record per answer message (Samba writes records of 1 KB), a search at the
// domain root with the domain's name resolving, and the bind methods and transports against a domain
// controller at its default policy (simple binds refused over plain LDAP) and one that allows them: the
// Negotiate bind over plain LDAP, which seals its connection, for the service and for users' password
// checks, each check on a connection of its own.
//
// Two instances, each started once: one that allows simple binds over plain LDAP (the Simple rows), one at
// the default policy (Strict). Search time limits over SSL are 4 s: below that Wine's client answers
// "Timeout" by itself now and then.

#include "authintegration/ldap/ldap_error_causes.h"
#include "authintegration/ldap/ldap_password_check.h"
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
#include <thread>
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
	NVelTest::TCProgramPeer<CSambaDC> g_StrictDc([] { return std::make_unique<CSambaDC>(CSambaDC::EBinds::Strict); });

	std::string fg_ServiceBindDN()
	{
		return std::string(CSambaDC::mc_pServiceDN) + ":" + CSambaDC::mc_ServiceAES.m_pPassword;
	}

	// The service account as a Windows method binds it: "SAMBA\kvxsvc:password".
	std::string fg_NegotiateBindDN(char const *_pPassword = CSambaDC::mc_ServiceAES.m_pPassword)
	{
		return std::string(CSambaDC::mc_pNetbiosDomain) + "\\" + CSambaDC::mc_ServiceAES.m_pName + ":" + _pPassword;
	}

	// A server node for the instance with a bind method; _BindDN "" for a connection only connected (a
	// secondary connection's settings).
	CRegistryPreserve fg_MethodSettings(CSambaDC &_Dc, char const *_pMethod, bool _bSSL, std::string const &_BindDN)
	{
		CRegistryPreserve Settings = fg_ServerSettings(_bSSL ? mc_LDAPSPort : mc_LDAPPort, _bSSL, _BindDN, _Dc.f_Address());
		Settings.f_FindOrCreateChild(CMStr("BindMethod")).f_SetValue(CMStr(_pMethod));
		return Settings;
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
// search made between two pages too; the root DSE is read once per handle. Without the control the
// references come, and the client, which follows none, hands them on: the search fails as a read of a
// branch that was not read, after the domain's entries (the row that shows the fixture makes the
// references real).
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
			EXPECT_EQ(Code, uint32_t(LDAP_REFERRAL)) << Text;
			EXPECT_EQ(Connection.f_GetSkippedReferences().f_GetLen(), 3u);
			EXPECT_EQ(Connection.f_GetDomainScope().f_GetReads(), 0);
			// With a taker of what was not read, the domain's entries come, each reference handed to it.
			int nSkipped = 0;
			ASSERT_TRUE(Connection.f_LDAPQuery(Result, CSambaDC::mc_pBaseDN, "(objectClass=organizationalUnit)", "SubTree", fg_Names({"ou"}), fg_Text(1),
				TimeLimit, [&](CStr const &, CLDAPException const &_Failure) {
					EXPECT_EQ(_Failure.f_GetErrorCode(), uint32_t(LDAP_REFERRAL));
					++nSkipped;
				}));
			EXPECT_EQ(fFound(Result), Expected);
			EXPECT_EQ(nSkipped, 3);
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

// The service's bind by each method over plain LDAP and LDAPS, at the domain controller's default policy
// and at one that allows simple binds over plain LDAP. At the default policy the simple bind is refused over
// plain LDAP, with the remedies (Negotiate first), and taken over LDAPS; the Negotiate bind of a
// "DOMAIN\user" BindDN is taken over plain LDAP (it seals the connection) and then reads the group of 2,000
// in ranges, and refused over LDAPS (53: no sealing inside TLS), with the remedy; a wrong password is 49
// with the BindDN's form named; NTLM is the client's own refusal. Every refusal is an answer of a server or
// client that was reached, never "cannot be reached".
TEST(DomainController, BindMethodsAndTransports)
{
	CSambaDC *pStrict = g_StrictDc.f_Get();
	CSambaDC *pRelaxed = g_Dc.f_Get();
	ASSERT_TRUE(pStrict && pRelaxed);
	struct CCase
	{
		char const *m_pWhat;
		CSambaDC *m_pDc;
		char const *m_pMethod;
		bool m_bSSL;
		std::string m_BindDN;
		uint32_t m_Code;
		std::string m_Remedy; // the line after "ldap_bind_s failed: ...\r\n", exactly
	};
	std::string const Strict = pStrict->f_Address();
	std::vector<CCase> const Cases = {
		{"default policy: Simple, plain LDAP", pStrict, "Simple", false, fg_ServiceBindDN(), LDAP_STRONG_AUTH_REQUIRED, fg_StrongAuthRemedy(Strict)},
		{"default policy: Simple, LDAPS", pStrict, "Simple", true, fg_ServiceBindDN(), LDAP_SUCCESS, ""},
		{"default policy: Negotiate, plain LDAP", pStrict, "Negotiate", false, fg_NegotiateBindDN(), LDAP_SUCCESS, ""},
		{"default policy: Negotiate, the domain's DNS name", pStrict, "Negotiate", false,
			std::string(CSambaDC::mc_pDnsDomain) + "\\" + CSambaDC::mc_ServiceAES.m_pName + ":" + CSambaDC::mc_ServiceAES.m_pPassword, LDAP_SUCCESS, ""},
		{"default policy: Negotiate, LDAPS", pStrict, "Negotiate", true, fg_NegotiateBindDN(), LDAP_UNWILLING_TO_PERFORM,
			"LDAP server '" + Strict
				+ "' refuses a Negotiate bind over LDAPS from this client (the bind seals the connection, and the server allows no sealing inside"
				  " TLS): use plain LDAP (ServersUseSSL 0, ServersPort 389), where the bind's sealing protects the connection\r\n"},
		{"default policy: Negotiate, wrong password", pStrict, "Negotiate", false, fg_NegotiateBindDN("Wrong-pw-1"), LDAP_INVALID_CREDENTIALS,
			"LDAP server '" + Strict
				+ "' refused the account or password in BindDN: check both (for BindMethod Negotiate the form is DOMAIN\\user:password); the account"
				  " may also be disabled, locked or expired\r\n"},
		{"default policy: NTLM, plain LDAP", pStrict, "NTLM", false, fg_NegotiateBindDN(), LDAP_PARAM_ERROR,
			"The LDAP client cannot bind with the NTLM method (BindMethod) to LDAP server '" + Strict
				+ "': set BindMethod Negotiate and a BindDN of the form DOMAIN\\user:password, or BindMethod Simple and a distinguished name and"
				  " password in BindDN\r\n"},
		{"simple binds allowed: Simple, plain LDAP", pRelaxed, "Simple", false, fg_ServiceBindDN(), LDAP_SUCCESS, ""},
		{"simple binds allowed: Negotiate, plain LDAP", pRelaxed, "Negotiate", false, fg_NegotiateBindDN(), LDAP_SUCCESS, ""},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CLDAPConnection Connection(fg_MethodSettings(*Case.m_pDc, Case.m_pMethod, Case.m_bSSL, Case.m_BindDN));
		CStr Errors;
		bool bBound = Connection.f_Bind(Errors, true);
		EXPECT_EQ(Connection.f_GetBindResult(), Case.m_Code) << fg_Std(Errors);
		EXPECT_EQ(bBound, Case.m_Code == LDAP_SUCCESS);
		EXPECT_FALSE(fg_IsDirectoryUnreachable(Connection.f_GetBindResult()));
		// A Negotiate bind runs on a thread of its own: it must return in time, never given up against a server that answers.
		EXPECT_EQ(Connection.f_GetGivenUp(), 0);
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
		if (!bBound)
		{
			EXPECT_EQ(fg_Std(Errors), "ldap_bind_s failed: " + fg_Std(Connection.f_GetErrorText(Case.m_Code)) + ": \r\n" + Case.m_Remedy);
			EXPECT_EQ(Connection.f_GetHandle(), nullptr);
			continue;
		}
		try
		{
			EXPECT_EQ(fg_MembersWhole(Connection, Case.m_pDc->f_DN("oncall"), Case.m_bSSL ? mc_SSLTimeLimit : CLDAPConnection::mc_PageTimeLimitSeconds).size(), 3u);
			if (!Case.m_bSSL)
			{
				CRegistryMulti Result;
				ASSERT_TRUE(Connection.f_LDAPReadInRanges(Result, Case.m_pDc->f_DN("all-office").c_str(), "member", false, 1499));
				EXPECT_EQ(fg_OnlyEntryValues(Result, "member").size(), size_t(CSambaDC::mc_nAllOffice));
			}
		}
		catch (CLDAPException const &_Exception)
		{
			ADD_FAILURE() << _Exception.f_GetMessage();
		}
		EXPECT_EQ(Connection.f_GetInvariantFault(), nullptr);
	}

}

// Users' passwords checked by Negotiate at the default policy, one after another, as the login handlers
// bind them ("<DNS domain>\<sAMAccountName>" of the entry found): every right password is accepted, also
// after a wrong one (each check binds on a connection of its own; on one shared connection the server
// answers every bind after the first with 53), a wrong password and a disabled account are 49, refused as
// wrong. The 53 itself is shown on one connection bound twice, and where it stays (Negotiate over LDAPS)
// it is named, never a wrong password; so is the simple bind the policy refuses (8). A domain controller
// that answers nothing costs a check the bind's time-out, not a wait without end, and the next check after
// it answers again is accepted.
TEST(DomainController, NegotiatePasswordChecksEachOnAConnectionOfTheirOwn)
{
	CSambaDC *pDc = g_StrictDc.f_Get();
	ASSERT_TRUE(pDc);
	CLDAPConnection Secondary(fg_MethodSettings(*pDc, "Negotiate", false, ""));
	CStr Errors;
	ASSERT_TRUE(Secondary.f_Bind(Errors, false)) << fg_Std(Errors);
	auto fName = [](char const *_pAccount) {
		return CStr::fs_FromText((std::string(CSambaDC::mc_pDnsDomain) + "\\" + _pAccount).c_str(), NVel::NStr::EStrType_Unicode);
	};
	struct CCase
	{
		char const *m_pWhat;
		char const *m_pAccount; // sAMAccountName (UTF-8)
		char const *m_pPassword;
		EPasswordCheck m_Result;
	} const Cases[] = {
		{"alice", "alice", "Alice-pw-1", EPasswordCheck_Accepted},
		{"bob, right after", "bob", "Bob-pw-1", EPasswordCheck_Accepted},
		{"a UPN of another suffix: bound by the account name", "carol", "Carol-pw-1", EPasswordCheck_Accepted},
		{"no UPN", "dave", "Dave-pw-1", EPasswordCheck_Accepted},
		{"a wrong password", "alice", "Bob-pw-1", EPasswordCheck_Refused},
		{"a name beyond ASCII", "jm\xc3\xbcller", "Juergen-pw-1", EPasswordCheck_Accepted},
		{"a disabled account", "erin", "Erin-pw-1", EPasswordCheck_Refused},
		{"alice again", "alice", "Alice-pw-1", EPasswordCheck_Accepted},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CPasswordCheck Check = fg_CheckPassword(Secondary, CStr(pDc->f_DN(Case.m_pAccount).c_str()), fName(Case.m_pAccount), Case.m_pPassword);
		EXPECT_EQ(Check.m_Result, Case.m_Result) << fg_Std(Check.m_Cause);
		EXPECT_EQ(fg_Std(Check.m_Cause), "");
		// The secondary connection itself is never bound by these checks.
		EXPECT_FALSE(Secondary.f_IsBound());
		EXPECT_EQ(Secondary.f_GetInvariantFault(), nullptr);
	}

	// Why: a second bind on a connection that a Negotiate bind sealed.
	{
		CLDAPConnection Shared(fg_MethodSettings(*pDc, "Negotiate", false, ""));
		ASSERT_TRUE(Shared.f_Bind(Errors, false)) << fg_Std(Errors);
		uint32_t Code = 0;
		EXPECT_TRUE(Shared.f_BindUser(fName("alice"), "Alice-pw-1", &Code)) << Code;
		EXPECT_FALSE(Shared.f_BindUser(fName("bob"), "Bob-pw-1", &Code));
		EXPECT_EQ(Code, uint32_t(LDAP_UNWILLING_TO_PERFORM));
	}

	// Refusals that are not about the password, named with their code and cause.
	struct CRefusal
	{
		char const *m_pWhat;
		char const *m_pMethod;
		bool m_bSSL;
		CStr m_Name;
		std::string m_Cause;
	};
	std::string const Server = "LDAP server '" + pDc->f_Address() + "'";
	CRefusal const Refusals[] = {
		{"Negotiate over LDAPS", "Negotiate", true, fName("alice"),
			Server + ": the bind was refused: " + fg_Std(Secondary.f_GetErrorText(LDAP_UNWILLING_TO_PERFORM)) + " (53). " + Server
				+ " refuses a Negotiate bind over LDAPS from this client (the bind seals the connection, and the server allows no sealing inside TLS):"
				  " use plain LDAP (ServersUseSSL 0, ServersPort 389), where the bind's sealing protects the connection"},
		{"Simple over plain LDAP", "Simple", false, CStr(pDc->f_DN("alice").c_str()),
			Server + ": the bind was refused: " + fg_Std(Secondary.f_GetErrorText(LDAP_STRONG_AUTH_REQUIRED)) + " (8). "
				+ fg_StrongAuthRemedy(pDc->f_Address()).substr(0, fg_StrongAuthRemedy(pDc->f_Address()).size() - 2)},
	};
	for (auto const &Refusal : Refusals)
	{
		SCOPED_TRACE(Refusal.m_pWhat);
		CLDAPConnection Connection(fg_MethodSettings(*pDc, Refusal.m_pMethod, Refusal.m_bSSL, ""));
		ASSERT_TRUE(Connection.f_Bind(Errors, false)) << fg_Std(Errors);
		CPasswordCheck Check = fg_CheckPassword(Connection, CStr(pDc->f_DN("alice").c_str()), fName("alice"), "Alice-pw-1");
		EXPECT_EQ(Check.m_Result, EPasswordCheck_NotChecked);
		EXPECT_EQ(fg_Std(Check.m_Cause), Refusal.m_Cause);
	}

	// Bounded: the check of a domain controller that answers nothing ends within the bind's time-out, and
	// its bind, given up, holds its thread and connection only until the server lets go (Wine's client is
	// not woken by its connection's shut-down while it waits for an answer). The server's gate counts them:
	// sixteen at once are the most, and the next check is answered as timed out without a bind of its own,
	// so a hung server cannot gather threads without end. Once the server answers again, the given-up binds
	// end and a check is accepted. (The fixture's own tools cannot ask a frozen server either: the DN is
	// read before.)
	double const Bound = double(CLDAPConnection::mc_BindTimeoutSeconds) + 12.0;
	CStr const AliceDN(pDc->f_DN("alice").c_str());
	std::string const TimeoutCause = Server + ": " + fg_Std(Secondary.f_GetErrorText(LDAP_TIMEOUT));
	auto fSeconds = [](std::chrono::steady_clock::time_point _Start) {
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
	};
	{
		NVelTest::CFrozenSambaDC Frozen(*pDc, 6 * Bound);
		auto Start = std::chrono::steady_clock::now();
		CPasswordCheck Check = fg_CheckPassword(Secondary, AliceDN, fName("alice"), "Alice-pw-1");
		double Seconds = fSeconds(Start);
		EXPECT_LT(Seconds, Bound);
		EXPECT_GE(Seconds, double(CLDAPConnection::mc_BindTimeoutSeconds) - 1.0) << "not the time-out";
		EXPECT_EQ(Check.m_Result, EPasswordCheck_Unreachable);
		EXPECT_EQ(fg_Std(Check.m_Cause), TimeoutCause);

		// Fifteen more at once, each on a connection of its own to the same server (made here, not on the threads).
		constexpr int c_nMore = 15;
		std::vector<std::unique_ptr<CLDAPConnection>> Connections;
		for (int i = 0; i < c_nMore; ++i)
			Connections.push_back(std::make_unique<CLDAPConnection>(Secondary.f_GetSettings(), Secondary.f_GetGate()));
		CStr const Name = fName("alice");
		std::vector<CPasswordCheck> Checks(c_nMore);
		std::vector<std::thread> Threads;
		Start = std::chrono::steady_clock::now();
		for (int i = 0; i < c_nMore; ++i)
			Threads.emplace_back([&, i] { Checks[i] = fg_CheckPassword(*Connections[i], AliceDN, Name, "Alice-pw-1"); });
		for (auto &Thread : Threads)
			Thread.join();
		EXPECT_LT(fSeconds(Start), Bound);
		for (auto const &Each : Checks)
			EXPECT_EQ(fg_Std(Each.m_Cause), TimeoutCause);

		CServerGate const &Gate = *Secondary.f_GetGate();
		EXPECT_LE(Gate.f_GetGivenUp(), 16);
		EXPECT_TRUE(Gate.f_IsUnreachable());
		EXPECT_EQ(Gate.f_GetInvariantFault(), nullptr);
		if (Gate.f_GetGivenUp() == 16)
		{
			Start = std::chrono::steady_clock::now();
			Check = fg_CheckPassword(Secondary, AliceDN, fName("alice"), "Alice-pw-1");
			EXPECT_LT(fSeconds(Start), double(CLDAPConnection::mc_BindTimeoutSeconds) - 2.0) << "a seventeenth bind was made";
			EXPECT_EQ(Check.m_Result, EPasswordCheck_Unreachable);
			EXPECT_EQ(fg_Std(Check.m_Cause), Server + ": ldap_connect not made: 16 calls to " + Server + " were given up for its silence and have not returned");
		}
		EXPECT_FALSE(Frozen.f_ThawedByWatchdog());
	}
	// The given-up binds end as the server answers them, and the first answer frees the gate's places; until
	// one has, a check may still find sixteen.
	auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	CPasswordCheck Check;
	do
	{
		Check = fg_CheckPassword(Secondary, AliceDN, fName("alice"), "Alice-pw-1");
		if (Check.m_Result == EPasswordCheck_Accepted)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	} while (std::chrono::steady_clock::now() < Deadline);
	EXPECT_EQ(Check.m_Result, EPasswordCheck_Accepted) << fg_Std(Check.m_Cause);
	EXPECT_FALSE(Secondary.f_GetGate()->f_IsUnreachable());
	EXPECT_EQ(Secondary.f_GetGate()->f_GetGivenUp(), 0);
}
