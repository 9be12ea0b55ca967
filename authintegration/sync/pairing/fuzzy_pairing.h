#pragma once

// How the synchronisation decides which directory object belongs to which server object when no
// pairing is recorded yet: the similarity score of two names and the order in which pairs are taken.
//
// Score of a pair, lower is better:
//   -2.0  names equal byte for byte
//   -1.0  names equal apart from letter case (fg_StrCmpNoCase folding)
//   0..1  fg_FuzzyMatchScore (0 alike, 1 nothing in common)
// For users the e-mail addresses can only lower it: equal bytes to -2.0, equal apart from case to -1.0.
//
// Exact mode (strength 0 or below): each LDAP object, in list order, takes the first admissible server
// object, in list order, that matches. Fuzzy mode: every admissible pair is scored, the pairs are
// sorted by score (stable: ties keep the order LDAP object first, then server object) and taken best
// first while the score in single precision is not above the strength; an object takes part in at
// most one pair. These two orders are pure functions over indexes so that the stages (which own the
// tables) and the tests share them.
//
// Names are compared as text, not as tagged bytes: the same name that reaches a score once as Latin-1
// and once as UTF-8 scores -2.0, and the measure counts the UTF-8 bytes of both names (so "Müller"
// is 7 bytes long there, whichever tag it came with).
//
// fg_FuzzyMatchScore: every start position of the shorter name is a needle; each occurrence of the
// needle's first byte in the longer name is a possible match, taken when at least 3 bytes agree. A
// position scan stops at the first occurrence that agrees on fewer than 3 bytes. A taken match claims
// its positions unless a longer match already owns one of them, and wipes the matches it overlaps at
// either end. The score is the sum over the longer name's positions of min(n - cover, uncovered) / n².

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;

	// One position of the longer name: which match covers it and that match's length (0, 0 when none).
	struct CFuzzyMatching
	{
		int64_t m_MatchNumber = 0;
		int64_t m_MatchLength = 0;
	};

	struct CFindNoCase
	{
		mint m_Offset = -1; // from the haystack position; -1 when the first byte occurs nowhere
		mint m_Length = 0;  // bytes equal from there on (after folding)
	};

	// The first place at or after _pHaystack whose byte equals the needle's first byte, and how many
	// bytes agree from there. Both texts are given with their lengths (no terminator needed).
	CFindNoCase fg_FindNoCase(char const *_pHaystack, mint _HaystackLen, char const *_pNeedle, mint _NeedleLen) noexcept;

	// 0 alike .. 1 nothing in common, measured on the UTF-8 bytes of both names; with equal lengths the
	// server name is the longer one.
	double fg_FuzzyMatchScore(CStr const &_ServerName, CStr const &_LDAPName);

	// The score of a group pair, and of a resource pair with the e-mail addresses taken into account.
	double fg_PairNameScore(CStr const &_ServerName, CStr const &_LDAPName);
	double fg_PairResourceScore(CStr const &_ServerName, CStr const &_LDAPName, CStr const &_ServerEmail, CStr const &_LDAPEmail);

	struct CPairCandidate
	{
		mint m_iLDAP = 0;
		mint m_iServer = 0;
		double m_Score = 0.0;
	};

	// The pairs fuzzy mode takes, in the order it takes them. The candidates are given in creation
	// order (LDAP object outer, server object inner).
	NVel::NContainer::TCVector<CPairCandidate> fg_FuzzyPairOrder(NVel::NContainer::TCVector<CPairCandidate> const &_Candidates, float _Strength);

	// The pairs exact mode takes: _fMatch(iLDAP, iServer) says whether the pair is admissible and matches.
	template <typename t_FMatch>
	NVel::NContainer::TCVector<CPairCandidate> fg_ExactPairOrder(mint _nLDAP, mint _nServer, t_FMatch const &_fMatch)
	{
		NVel::NContainer::TCVector<CPairCandidate> Pairs;
		NVel::NContainer::TCVector<bool> ServerTaken;
		ServerTaken.f_SetLen(umint(_nServer));
		for (mint iServer = 0; iServer < _nServer; ++iServer)
			ServerTaken[iServer] = false;
		for (mint iLDAP = 0; iLDAP < _nLDAP; ++iLDAP)
		{
			for (mint iServer = 0; iServer < _nServer; ++iServer)
			{
				if (ServerTaken[iServer] || !_fMatch(iLDAP, iServer))
					continue;
				ServerTaken[iServer] = true;
				Pairs.f_Insert(CPairCandidate{iLDAP, iServer, 0.0});
				break;
			}
		}
		return Pairs;
	}

	// Two names equal apart from letter case (fg_StrCmpNoCase folding), whatever tags they came with.
	bool fg_SameNameNoCase(CStr const &_Left, CStr const &_Right);

	// Exact mode's match of a user: names equal apart from case when both are set, else addresses.
	bool fg_ExactResourceMatch(CStr const &_ServerName, CStr const &_LDAPName, CStr const &_ServerEmail, CStr const &_LDAPEmail);
}
