// The similarity score and the two pairing orders, as tables.

#include "authintegration/sync/pairing/fuzzy_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NAuthIntegration;
using NVel::NContainer::TCVector;

namespace
{
	std::vector<std::pair<mint, mint>> fg_Pairs(TCVector<CPairCandidate> const &_Pairs)
	{
		std::vector<std::pair<mint, mint>> Result;
		for (umint i = 0; i < _Pairs.f_GetLen(); ++i)
			Result.emplace_back(_Pairs[i].m_iLDAP, _Pairs[i].m_iServer);
		return Result;
	}
}

TEST(FuzzyPairing, Scores)
{
	struct CCase
	{
		char const *m_pServer;
		char const *m_pLDAP;
		double m_Expected;
	};
	CCase const c_Cases[] = {
		// Worked values.
		{"John Smith", "Smith John", 0.1},
		{"jsmith", "John Smith", 0.5},
		{"Sales", "Sales Team", 0.5},
		{"abc", "xyz", 1.0},
		// Exact names beat everything, letter case next.
		{"Sales", "Sales", -2.0},
		{"Sales", "SALES", -1.0},
		{"\xC4rger", "\xE4rger", -1.0}, // 0xC0-0xDF fold like A-Z
		// An empty name against any other name has nothing in common.
		{"", "Anne", 1.0},
		{"Anne", "", 1.0},
		// The first occurrence of "ab" agrees on 2 bytes only: the scan of that needle stops there and
		// the later full "abcdef" is never seen; only "cdef" counts (5 of 9 positions uncovered).
		{"abxabcdef", "abcdef", 45.0 / 81.0},
		// Matches shorter than 3 bytes count for nothing.
		{"abXY", "abZW", 1.0},
		// Exactly 3 agreeing bytes are a match: 3 of 4 covered, U = 1.
		{"abcd", "abcx", 4.0 / 16.0},
	};
	for (CCase const &Case : c_Cases)
		EXPECT_NEAR(fg_PairNameScore(Case.m_pServer, Case.m_pLDAP), Case.m_Expected, 1e-12) << Case.m_pServer << " / " << Case.m_pLDAP;
}

// Names outside ASCII reach the score as Latin-1 (every character fits a byte) or as UTF-8; the
// measure counts UTF-8 bytes either way, and the exact and case steps compare the text, not the tag.
TEST(FuzzyPairing, NonASCIINamesScoreTheSameWhateverTheirTag)
{
	struct CCase
	{
		char const *m_pServerLatin1;
		char const *m_pServerUTF8;
		char const *m_pLDAPLatin1;
		char const *m_pLDAPUTF8;
		double m_Expected;
	};
	CCase const c_Cases[] = {
		// "Müller" is 7 UTF-8 bytes; "Mül" (4 bytes) covers 4 of them: (4 * 3 + 3 * 3) / 49.
		{"M\xFCller", "M\xC3\xBCller", "M\xFCl", "M\xC3\xBCl", 21.0 / 49.0},
		{"Jos\xE9 P\xE9rez", "Jos\xC3\xA9 P\xC3\xA9rez", "Jose Perez", "Jose Perez", 72.0 / 144.0},
		{"Ren\xE9" "e", "Ren\xC3\xA9" "e", "Renee", "Renee", 18.0 / 36.0},
		{"\xC5sa \xD6" "berg", "\xC3\x85sa \xC3\x96" "berg", "\xC5sa Oberg", "\xC3\x85sa Oberg", 22.0 / 121.0},
		// The same text in either tag is the same name; letter case folds as for the name indexes.
		{"M\xFCller", "M\xC3\xBCller", "M\xFCller", "M\xC3\xBCller", -2.0},
		{"\xD6" "BERG", "\xC3\x96" "BERG", "\xF6" "berg", "\xC3\xB6" "berg", -1.0},
	};
	for (CCase const &Case : c_Cases)
	{
		CStr const Server[] = {CStr(Case.m_pServerLatin1), CStr(Case.m_pServerUTF8, NVel::NStr::EStrType_Unicode)};
		CStr const LDAP[] = {CStr(Case.m_pLDAPLatin1), CStr(Case.m_pLDAPUTF8, NVel::NStr::EStrType_Unicode)};
		for (int iServer = 0; iServer < 2; ++iServer)
		{
			for (int iLDAP = 0; iLDAP < 2; ++iLDAP)
			{
				EXPECT_NEAR(fg_PairNameScore(Server[iServer], LDAP[iLDAP]), Case.m_Expected, 1e-12)
					<< Case.m_pServerUTF8 << " / " << Case.m_pLDAPUTF8 << " tags " << iServer << iLDAP;
				if (Case.m_Expected >= 0.0)
				{
					EXPECT_NEAR(fg_FuzzyMatchScore(Server[iServer], LDAP[iLDAP]), Case.m_Expected, 1e-12) << Case.m_pServerUTF8;
				}
			}
		}
	}
	EXPECT_TRUE(fg_ExactResourceMatch(CStr("\xD6" "berg"), CStr("\xC3\xB6" "berg", NVel::NStr::EStrType_Unicode), "", ""));
	EXPECT_TRUE(fg_SameNameNoCase(CStr("J\xD6RG"), CStr("J\xC3\xB6rg", NVel::NStr::EStrType_Unicode)));
}

TEST(FuzzyPairing, StrengthOnNonASCIINames)
{
	// At 0.45 "Müller" takes "Mül" (0.43) and "José Pérez" does not take "Jose Perez" (0.5).
	TCVector<CPairCandidate> Candidates;
	Candidates.f_Insert(CPairCandidate{0, 0, fg_PairNameScore("Jos\xE9 P\xE9rez", "Jose Perez")});
	Candidates.f_Insert(CPairCandidate{1, 1, fg_PairNameScore("M\xFCller", "M\xFCl")});
	EXPECT_EQ(fg_Pairs(fg_FuzzyPairOrder(Candidates, 0.45f)), (std::vector<std::pair<mint, mint>>{{1, 1}}));
}

TEST(FuzzyPairing, LaterMatchWipesTheNeighbourItTouches)
{
	// "defg" covers 4..7; the later "abc" at 0..2 clears the uncovered record 3 beside it and stops at
	// the "defg" run; 7 of 8 positions covered, U = 1, every position contributes 1.
	EXPECT_NEAR(fg_FuzzyMatchScore("abcXdefg", "defgYabc"), 8.0 / 64.0, 1e-12);
	// A shorter later match inside a longer one leaves the records alone: "Smith" then "mith", "ith".
	EXPECT_NEAR(fg_FuzzyMatchScore("xSmith", "Smith"), (5.0 * 1 + 1.0 * 1) / 36.0, 1e-12);
}

TEST(FuzzyPairing, FindNoCase)
{
	struct CCase
	{
		char const *m_pHaystack;
		char const *m_pNeedle;
		mint m_Offset;
		mint m_Length;
	};
	CCase const c_Cases[] = {
		{"John Smith", "smith", 5, 5},
		{"John Smith", "SMITHY", 5, 5}, // stops at the end of the haystack
		{"abab", "abX", 0, 2},          // the first occurrence, not the best
		{"abc", "z", -1, 0},
		{"", "a", -1, 0},
	};
	for (CCase const &Case : c_Cases)
	{
		CFindNoCase Found = fg_FindNoCase(Case.m_pHaystack, mint(strlen(Case.m_pHaystack)), Case.m_pNeedle, mint(strlen(Case.m_pNeedle)));
		EXPECT_EQ(Found.m_Offset, Case.m_Offset) << Case.m_pHaystack << " / " << Case.m_pNeedle;
		EXPECT_EQ(Found.m_Length, Case.m_Length) << Case.m_pHaystack << " / " << Case.m_pNeedle;
	}
}

TEST(FuzzyPairing, ResourceScoresCountTheAddress)
{
	struct CCase
	{
		char const *m_pServer;
		char const *m_pLDAP;
		char const *m_pServerMail;
		char const *m_pLDAPMail;
		double m_Expected;
	};
	CCase const c_Cases[] = {
		{"abc", "xyz", "a@x.test", "a@x.test", -2.0},
		{"abc", "xyz", "A@X.test", "a@x.test", -1.0},
		{"abc", "abc", "A@X.test", "a@x.test", -2.0}, // never raised
		{"abc", "xyz", "", "", 1.0},
		{"abc", "xyz", "a@x.test", "", 1.0},
		{"abc", "xyz", "a@x.test", "b@x.test", 1.0}, // addresses are never scored by the measure
	};
	for (CCase const &Case : c_Cases)
		EXPECT_EQ(fg_PairResourceScore(Case.m_pServer, Case.m_pLDAP, Case.m_pServerMail, Case.m_pLDAPMail), Case.m_Expected) << Case.m_pServer;
}

TEST(FuzzyPairing, ExactResourceMatch)
{
	EXPECT_TRUE(fg_ExactResourceMatch("anne", "ANNE", "", ""));
	EXPECT_TRUE(fg_ExactResourceMatch("old", "new", "Anne@X.test", "anne@x.test"));
	EXPECT_FALSE(fg_ExactResourceMatch("", "", "", ""));
	EXPECT_FALSE(fg_ExactResourceMatch("", "", "a@x", ""));
	EXPECT_FALSE(fg_ExactResourceMatch("anne", "ann", "", ""));
}

TEST(FuzzyPairing, FuzzyOrder)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<CPairCandidate> m_Candidates; // creation order
		float m_Strength;
		std::vector<std::pair<mint, mint>> m_Expected;
	};
	std::vector<CCase> const c_Cases = {
		{"better pair wins the shared object", {{0, 0, 0.3}, {1, 0, 0.1}, {0, 1, 0.2}}, 0.5f, {{1, 0}, {0, 1}}},
		{"ties keep creation order", {{0, 0, 0.2}, {1, 0, 0.2}, {1, 1, 0.2}}, 0.5f, {{0, 0}, {1, 1}}},
		{"a score equal to the strength is taken", {{0, 0, 0.2}}, 0.2f, {{0, 0}}},
		{"above the strength never pairs", {{0, 0, 0.5}, {1, 1, 0.2}}, 0.2f, {{1, 1}}},
		// Above 0.1f as a double, equal to it in single precision: taken.
		{"compared in single precision", {{0, 0, 0.100000002}}, 0.1f, {{0, 0}}},
		{"exact names beat case, case beats fuzzy", {{0, 0, 0.0}, {0, 1, -1.0}, {0, 2, -2.0}, {1, 1, 0.0}}, 0.5f, {{0, 2}, {1, 1}}},
		{"after a pair the next free candidate is taken even when worse", {{0, 0, 0.1}, {0, 1, 0.05}, {1, 1, 0.3}}, 0.5f, {{0, 1}}},
		{"no candidates", {}, 0.5f, {}},
	};
	for (CCase const &Case : c_Cases)
	{
		TCVector<CPairCandidate> Candidates;
		for (CPairCandidate const &Candidate : Case.m_Candidates)
			Candidates.f_Insert(Candidate);
		EXPECT_EQ(fg_Pairs(fg_FuzzyPairOrder(Candidates, Case.m_Strength)), Case.m_Expected) << Case.m_pWhat;
	}
}

TEST(FuzzyPairing, StrengthSeparatesTheWorkedPairs)
{
	// With strength 0.2 John Smith pairs with Smith John (0.1) but jsmith stays unpaired (0.5).
	TCVector<CPairCandidate> Candidates;
	Candidates.f_Insert(CPairCandidate{0, 0, fg_PairNameScore("Smith John", "John Smith")});
	Candidates.f_Insert(CPairCandidate{1, 1, fg_PairNameScore("jsmith", "John Smith")});
	EXPECT_EQ(fg_Pairs(fg_FuzzyPairOrder(Candidates, 0.2f)), (std::vector<std::pair<mint, mint>>{{0, 0}}));
}

TEST(FuzzyPairing, ExactOrder)
{
	// LDAP 0 and 1 both match server 0 and 1; LDAP 0 takes server 0 (first in list order) although
	// server 1 also matches; LDAP 1 then takes server 1; LDAP 2 matches only the taken server 0.
	auto fMatch = [](mint _iLDAP, mint _iServer) { return _iLDAP < 2 || _iServer == 0; };
	EXPECT_EQ(fg_Pairs(fg_ExactPairOrder(3, 2, fMatch)), (std::vector<std::pair<mint, mint>>{{0, 0}, {1, 1}}));
	EXPECT_TRUE(fg_ExactPairOrder(0, 3, fMatch).f_IsEmpty());
}
