// First RDNs of distinguished names and the filter terms made from them: what is taken apart, what is
// refused (and so read by its DN instead), and that a term says exactly the value.

#include "authintegration/ldap/ldap_dn.h"

#include <gtest/gtest.h>

#include <string>

using namespace NAuthIntegration;

// Checks three helpers for LDAP names by running them over tables of literal cases. The splitter
// takes a wide DN and gives the type and value of its first RDN as narrow strings and the rest as
// a wide parent, or refuses. The term builder makes an equality filter from a type and a raw
// value, so a value the splitter yields can be put in a filter. The comparison folds ASCII letters
// only. The tests share no state and can run in any order.
TEST(LDAPDN, FirstRDN)
{
	struct CCase
	{
		wchar_t const *m_pDN;
		bool m_bTaken;
		char const *m_pType;
		// A C string ends at its first NUL, so a value that holds one can't be written here in
		// full.
		char const *m_pValue; // UTF-8
		wchar_t const *m_pParent;
	};
	// An escaped comma belongs to the value: "cn=Smith\, John,ou=P" splits at the second comma.
	// Hex pairs are bytes that must form UTF-8 together, so \C3\B6 is taken, while \C3 alone and
	// the overlong \C0\80 are refused.
	CCase const c_Cases[] = {
		{L"cn=u00001,ou=People,dc=vel,dc=test", true, "cn", "u00001", L"ou=People,dc=vel,dc=test"},
		{L"CN=Smith\\2C John,OU=People,DC=x", true, "CN", "Smith, John", L"OU=People,DC=x"},
		{L"cn=Smith\\, John,ou=P", true, "cn", "Smith, John", L"ou=P"},
		{L"cn=a\\+b\\\"c\\\\d\\<e\\>f\\;g\\=h,ou=P", true, "cn", "a+b\"c\\d<e>f;g=h", L"ou=P"},
		{L"cn=eq=ual,ou=P", true, "cn", "eq=ual", L"ou=P"},
		{L"cn=star*(paren),ou=P", true, "cn", "star*(paren)", L"ou=P"},
		{L"cn=\\#hash,ou=P", true, "cn", "#hash", L"ou=P"},
		{L"cn=\\ lead and trail\\ ,ou=P", true, "cn", " lead and trail ", L"ou=P"},
		{L"cn=trail\\20,ou=P", true, "cn", "trail ", L"ou=P"},
		{L"cn=J\u00f6rg,ou=P", true, "cn", "J\xc3\xb6rg", L"ou=P"},
		{L"cn=J\\C3\\B6rg,ou=P", true, "cn", "J\xc3\xb6rg", L"ou=P"},
		{L"cn=\u65e5\u672c,ou=P", true, "cn", "\xe6\x97\xa5\xe6\x9c\xac", L"ou=P"},
		{L"cn=\U0001F600,ou=P", true, "cn", "\xf0\x9f\x98\x80", L"ou=P"},
		{L"cn=nul\\00,ou=P", true, "cn", "nul", L"ou=P"}, // and the NUL, added below
		{L"cn=a, ou=People , dc=x ", true, "cn", "a", L"ou=People , dc=x"},
		{L"2.5.4.3=oid,ou=P", true, "2.5.4.3", "oid", L"ou=P"},
		{L"x-custom1=v,ou=P", true, "x-custom1", "v", L"ou=P"},
		// Refused: another RDN form, an old or doubtful syntax, no parent, bytes that are not UTF-8.
		{L"cn=multi+sn=valued,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=#04024869,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=\"quoted\",ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=semi;colon,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=a<b,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=bad\\escape,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=half\\4,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=\\C3,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=\\C0\\80,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn= lead,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=trail ,ou=P", false, nullptr, nullptr, nullptr},
		{L" cn=a,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn =a,ou=P", false, nullptr, nullptr, nullptr},
		{L"1cn=a,ou=P", false, nullptr, nullptr, nullptr},
		{L"1..2=a,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=,ou=P", false, nullptr, nullptr, nullptr},
		{L"cn=only", false, nullptr, nullptr, nullptr},
		{L"cn=a,", false, nullptr, nullptr, nullptr},
		{L"cn=a, ", false, nullptr, nullptr, nullptr},
		{L"novalue", false, nullptr, nullptr, nullptr},
		{L"", false, nullptr, nullptr, nullptr},
		{L"cn=\xD800x,ou=P", false, nullptr, nullptr, nullptr},
	};
	for (auto const &Case : c_Cases)
	{
		std::wstring DN = Case.m_pDN;
		CFirstRDN RDN;
		bool bTaken = fg_SplitFirstRDN(DN.c_str(), DN.size(), RDN);
		// Narrowing cuts characters beyond ASCII, so this text serves only for messages and the
		// search for "nul" below.
		std::string Label(DN.begin(), DN.end());
		EXPECT_EQ(bTaken, Case.m_bTaken) << Label;
		// Refused rows hold null pointers, which must not reach the comparisons below.
		if (!Case.m_bTaken || !bTaken)
			continue;
		EXPECT_EQ(RDN.m_Type, Case.m_pType) << Label;
		std::string Value = Case.m_pValue;
		if (Label.find("nul") != std::string::npos)
			Value.push_back('\0');
		EXPECT_EQ(RDN.m_Value, Value) << Label;
		EXPECT_TRUE(RDN.m_Parent == Case.m_pParent) << Label;
	}
}

TEST(LDAPDN, FilterTermsSayTheValueAndNothingElse)
{
	struct CCase
	{
		// A std::string keeps its length, so the "nul" row can carry its NUL into the term.
		std::string m_Value;
		char const *m_pTerm;
	};
	// Escapes are made per byte, in lower-case hex: the two bytes of "ö" become \c3\b6. Characters
	// special only in a DN, such as the comma and plus, stay as they are.
	CCase const c_Cases[] = {
		{"u00001", "(cn=u00001)"},
		{"a*b", "(cn=a\\2ab)"},
		{"*", "(cn=\\2a)"},
		{"(x)", "(cn=\\28x\\29)"},
		{"back\\slash", "(cn=back\\5cslash)"},
		{std::string("nul\0", 4), "(cn=nul\\00)"},
		{"tab\there", "(cn=tab\\09here)"},
		{"J\xc3\xb6rg", "(cn=J\\c3\\b6rg)"},
		{"Smith, John+\"<>;=#", "(cn=Smith, John+\"<>;=#)"},
		{"|(objectClass=*)", "(cn=|\\28objectClass=\\2a\\29)"},
	};
	for (auto const &Case : c_Cases)
		EXPECT_EQ(fg_EqualityFilterTerm("cn", Case.m_Value), Case.m_pTerm) << Case.m_Value;
}

TEST(LDAPDN, CaseOfASCIILettersOnly)
{
	EXPECT_TRUE(fg_SameIgnoringASCIICase(std::wstring(L"OU=People,DC=x"), std::wstring(L"ou=people,dc=X")));
	// Ä and ä differ only in case, but lie outside ASCII and so count as different.
	EXPECT_FALSE(fg_SameIgnoringASCIICase(std::wstring(L"ou=\u00c4"), std::wstring(L"ou=\u00e4")));
	// A trailing blank counts; nothing is trimmed before comparing.
	EXPECT_FALSE(fg_SameIgnoringASCIICase(std::wstring(L"ou=a"), std::wstring(L"ou=a ")));
	EXPECT_TRUE(fg_SameIgnoringASCIICase(std::string("CN"), std::string("cn")));
	EXPECT_FALSE(fg_SameIgnoringASCIICase(std::string("cn"), std::string("sn")));
}
