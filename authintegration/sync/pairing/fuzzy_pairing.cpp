/*
 * Scores how alike a server name and a directory name are, and picks from scored candidates the
 * pairs fuzzy mode takes. A name pair goes through tiers: both names are brought to one encoding
 * and compared by bytes, then without case, and only a pair that fails both is measured position
 * by position on its UTF-8 bytes. The equal tiers are negative and the measure is not, so sorting
 * ascending puts equal names ahead of similar ones. Nothing is kept between calls, and the pair
 * order works on indexes alone, which the caller maps back to its own lists.
 */
#include "authintegration/sync/pairing/fuzzy_pairing.h"

#include <algorithm>

#include "vel/runtime/time/double_order.h"
#include "vel/str/mstr.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	using NVel::NContainer::TCVector;

	namespace
	{
		bool fg_IsASCII(CStr const &_Text) noexcept
		{
			char const *pText = _Text.f_GetStr();
			for (mint i = 0, Length = _Text.f_GetLen(); i < Length; ++i)
			{
				// The cast matters where char is signed: a byte such as 0xFC would be negative
				// there and never reach 0x80.
				if (uint8_t(pText[i]) >= 0x80)
					return false;
			}
			return true;
		}

		// Whether UTF-8 text holds a character above 0xFF (a lead byte from 0xC4 on).
		bool fg_HasWideCharacter(CStr const &_Text) noexcept
		{
			char const *pText = _Text.f_GetStr();
			for (mint i = 0, Length = _Text.f_GetLen(); i < Length; ++i)
			{
				// Continuation bytes lie in 0x80 to 0xBF, so only a lead byte can pass this test;
				// 0xC3, the highest lead byte of a Latin-1 character, stays below it.
				if (uint8_t(pText[i]) >= 0xC4)
					return true;
			}
			return false;
		}

		// The same text in the same bytes whatever tag it came with: Latin-1 when every character fits a
		// byte, else UTF-8 (the form the run gives both the server's and the directory's names). Only a
		// text in that form already is taken as it is; the others are rebuilt.
		CStr fg_Canonical(CStr const &_Text)
		{
			NVel::NStr::EStrType Type = _Text.f_GetType();
			if (Type == NVel::NStr::EStrType_OneUnit || Type == NVel::NStr::EStrType_Raw || fg_IsASCII(_Text))
				return _Text;
			if (Type == NVel::NStr::EStrType_Unicode && fg_HasWideCharacter(_Text))
				return _Text;
			return NVel::NStr::CMStr(_Text).f_GetStrEncoded();
		}

		// The text as UTF-8 bytes: what the measure counts. Latin-1 is encoded directly (two bytes for
		// each character from 0x80 on).
		CStr fg_UTF8(CStr const &_Text)
		{
			NVel::NStr::EStrType Type = _Text.f_GetType();
			if (Type == NVel::NStr::EStrType_Unicode || fg_IsASCII(_Text))
				return _Text;
			if (Type != NVel::NStr::EStrType_OneUnit && Type != NVel::NStr::EStrType_Raw)
				return NVel::NStr::CMStr(_Text).f_GetStrEncoded(false, true);
			char const *pText = _Text.f_GetStr();
			mint Length = _Text.f_GetLen();
			// One byte for each character plus one more for each from 0x80 on: "Müller" in Latin-1
			// is 6 bytes and gives 7.
			mint nBytes = Length;
			for (mint i = 0; i < Length; ++i)
				nBytes += uint8_t(pText[i]) >= 0x80 ? 1 : 0;
			CStr Result;
			Result.f_Reserve(nBytes + 1, true);
			char *pOut = Result.f_GetBuffer();
			for (mint i = 0; i < Length; ++i)
			{
				uint8_t Byte = uint8_t(pText[i]);
				// For ü (0xFC) the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x3C = 0xBC.
				if (Byte < 0x80)
					*pOut++ = char(Byte);
				else
				{
					*pOut++ = char(0xC0 | (Byte >> 6));
					*pOut++ = char(0x80 | (Byte & 0x3F));
				}
			}
			Result.f_SetLen(nBytes);
			// The bytes are UTF-8 from here on, so the tag must say so, or a later conversion
			// would encode them a second time.
			Result.f_SetType(NVel::NStr::EStrType_Unicode);
			return Result;
		}

		bool fg_SameNoCase(CStr const &_Left, CStr const &_Right) noexcept
		{
			return NVel::NStr::fg_StrCmpNoCase(_Left.f_GetStr(), _Right.f_GetStr()) == 0;
		}

		bool fg_SameBytes(CStr const &_Left, CStr const &_Right) noexcept
		{
			// The lengths are compared first, so memcmp reads no further than either text goes.
			return _Left.f_GetLen() == _Right.f_GetLen() && std::memcmp(_Left.f_GetStr(), _Right.f_GetStr(), size_t(_Left.f_GetLen())) == 0;
		}
	}

	CFindNoCase fg_FindNoCase(char const *_pHaystack, mint _HaystackLen, char const *_pNeedle, mint _NeedleLen) noexcept
	{
		CFindNoCase Result;
		// An empty needle has no first byte to read; the result keeps its offset of -1.
		if (_NeedleLen <= 0)
			return Result;
		uint32_t First = NVel::NStr::fg_FoldCase(_pNeedle[0]);
		for (mint Position = 0; Position < _HaystackLen; ++Position)
		{
			if (NVel::NStr::fg_FoldCase(_pHaystack[Position]) != First)
				continue;
			mint Length = 1;
			while (Position + Length < _HaystackLen && Length < _NeedleLen
				&& NVel::NStr::fg_FoldCase(_pHaystack[Position + Length]) == NVel::NStr::fg_FoldCase(_pNeedle[Length]))
				++Length;
			// The first occurrence is final, even when a later one would agree on more: "mark"
			// sought in "maxmark" gives offset 0 and length 2, not offset 3 and length 4.
			Result.m_Offset = Position;
			Result.m_Length = Length;
			return Result;
		}
		return Result;
	}

	// Lays matches of the shorter name over the longer one, one record for each byte, then turns
	// what stays uncovered into the score. A score of 0 does not mean equal names: "abc" covers
	// both halves of "abcabc".
	double fg_FuzzyMatchScore(CStr const &_ServerName, CStr const &_LDAPName)
	{
		// Both names as UTF-8: a name that came as Latin-1 is measured in the same bytes as the same name
		// that came as UTF-8, and lengths and positions count those bytes.
		CStr const ServerName = fg_UTF8(_ServerName);
		CStr const LDAPName = fg_UTF8(_LDAPName);
		CStr const *pLonger = &ServerName;
		CStr const *pShorter = &LDAPName;
		if (LDAPName.f_GetLen() > ServerName.f_GetLen())
			std::swap(pLonger, pShorter);
		mint const n = pLonger->f_GetLen();
		// Two empty names end here, which also keeps the division at the end from dividing by
		// zero.
		if (n == 0)
			return 0.0;
		char const *pQ = pLonger->f_GetStr();
		char const *pR = pShorter->f_GetStr();
		mint const nR = pShorter->f_GetLen();

		TCVector<CFuzzyMatching> Records;
		Records.f_SetLen(umint(n));
		for (mint i = 0; i < n; ++i)
			Records[i] = CFuzzyMatching{};

		// Raised before each use, so real matches count from 1 and 0 stays the mark of an
		// uncovered position. Matches that are refused use up a number too.
		int64_t k = 0;
		for (mint i = 0; i < nR; ++i)
		{
			mint p0 = 0;
			while (p0 < n)
			{
				CFindNoCase Found = fg_FindNoCase(pQ + p0, n - p0, pR + i, nR - i);
				// Gives up on this needle, not only on this occurrence. A short agreement early in
				// the longer name therefore hides a full one behind it.
				if (Found.m_Offset < 0 || Found.m_Length < 3)
					break;
				mint const p = p0 + Found.m_Offset;
				mint const m = Found.m_Length;
				++k;
				bool bLongerOwner = false;
				for (mint j = p; j < p + m; ++j)
				{
					// Only a strictly longer owner refuses the match; one of equal length is
					// replaced by the newcomer.
					if (Records[j].m_MatchLength > m)
					{
						bLongerOwner = true;
						break;
					}
				}
				if (!bLongerOwner)
				{
					// Clears what a replaced match would leave outside the new one. With an old
					// match on positions 0 to 3 and a new one on 2 to 6, positions 0 and 1 are
					// reset; otherwise a remnant of 2 would still count as covered with length 4.
					int64_t const a = Records[p].m_MatchNumber;
					for (mint j = p - 1; j >= 0 && Records[j].m_MatchNumber == a; --j)
						Records[j] = CFuzzyMatching{};
					int64_t const b = Records[p + m - 1].m_MatchNumber;
					for (mint j = p + m; j < n && Records[j].m_MatchNumber == b; ++j)
						Records[j] = CFuzzyMatching{};
					for (mint j = p; j < p + m; ++j)
						Records[j] = CFuzzyMatching{k, int64_t(m)};
				}
				// Moves on by one position, not by the match length, so overlapping occurrences
				// are tried as well.
				p0 = p + 1;
			}
		}

		int64_t nUncovered = 0;
		for (mint j = 0; j < n; ++j)
			nUncovered += Records[j].m_MatchLength == 0 ? 1 : 0;
		int64_t Sum = 0;
		// "Mueller" against "Muell": n is 7, 5 positions are covered and 2 are not, so each
		// position adds min(2, 2) or min(7, 2), the sum is 14 and the score 14 / 49, about 0.29.
		for (mint j = 0; j < n; ++j)
			Sum += std::min<int64_t>(int64_t(n) - Records[j].m_MatchLength, nUncovered);
		return double(Sum) / (double(n) * double(n));
	}

	double fg_PairNameScore(CStr const &_ServerName, CStr const &_LDAPName)
	{
		CStr const ServerName = fg_Canonical(_ServerName);
		CStr const LDAPName = fg_Canonical(_LDAPName);
		if (fg_SameBytes(ServerName, LDAPName))
			return -2.0;
		if (fg_SameNoCase(ServerName, LDAPName))
			return -1.0;
		return fg_FuzzyMatchScore(_ServerName, _LDAPName);
	}

	double fg_PairResourceScore(CStr const &_ServerName, CStr const &_LDAPName, CStr const &_ServerEmail, CStr const &_LDAPEmail)
	{
		double Score = fg_PairNameScore(_ServerName, _LDAPName);
		if (_ServerEmail.f_IsEmpty() || _LDAPEmail.f_IsEmpty())
			return Score;
		CStr const ServerEmail = fg_Canonical(_ServerEmail);
		CStr const LDAPEmail = fg_Canonical(_LDAPEmail);
		// Addresses can only improve the score: a name score of 0.29 becomes -2.0 here, and names
		// already at -2.0 stay there when the addresses differ.
		if (fg_SameBytes(ServerEmail, LDAPEmail))
			return Score > -2.0 ? -2.0 : Score;
		if (fg_SameNoCase(ServerEmail, LDAPEmail))
			return Score > -1.0 ? -1.0 : Score;
		return Score;
	}

	bool fg_SameNameNoCase(CStr const &_Left, CStr const &_Right)
	{
		return fg_SameNoCase(fg_Canonical(_Left), fg_Canonical(_Right));
	}

	bool fg_ExactResourceMatch(CStr const &_ServerName, CStr const &_LDAPName, CStr const &_ServerEmail, CStr const &_LDAPEmail)
	{
		if (!_ServerName.f_IsEmpty() && !_LDAPName.f_IsEmpty() && fg_SameNameNoCase(_ServerName, _LDAPName))
			return true;
		return !_ServerEmail.f_IsEmpty() && !_LDAPEmail.f_IsEmpty() && fg_SameNameNoCase(_ServerEmail, _LDAPEmail);
	}

	TCVector<CPairCandidate> fg_FuzzyPairOrder(TCVector<CPairCandidate> const &_Candidates, float _Strength)
	{
		TCVector<CPairCandidate> Sorted = _Candidates;
		auto [pBegin, pEnd] = Sorted.f_GetRange();
		std::stable_sort(pBegin, pEnd,
			[](CPairCandidate const &_Left, CPairCandidate const &_Right) { return NVel::NMisc::fg_DoubleLess(_Left.m_Score, _Right.m_Score); });

		// Taking a pair destroys every candidate of both objects, so the next one taken is the first
		// later candidate whose two objects are both still free.
		mint nLDAP = 0;
		mint nServer = 0;
		for (mint i = 0; i < mint(Sorted.f_GetLen()); ++i)
		{
			// The flag lists are sized by the highest index among the candidates, since the
			// callers' list lengths are not passed in. Indexes must not be negative.
			nLDAP = std::max(nLDAP, Sorted[i].m_iLDAP + 1);
			nServer = std::max(nServer, Sorted[i].m_iServer + 1);
		}
		TCVector<bool> LDAPTaken;
		TCVector<bool> ServerTaken;
		LDAPTaken.f_SetLen(umint(nLDAP));
		ServerTaken.f_SetLen(umint(nServer));
		for (mint i = 0; i < nLDAP; ++i)
			LDAPTaken[i] = false;
		for (mint i = 0; i < nServer; ++i)
			ServerTaken[i] = false;

		TCVector<CPairCandidate> Pairs;
		for (mint i = 0; i < mint(Sorted.f_GetLen()); ++i)
		{
			CPairCandidate const &Candidate = Sorted[i];
			if (LDAPTaken[Candidate.m_iLDAP] || ServerTaken[Candidate.m_iServer])
				continue;
			// The list is sorted, so no later candidate can pass either. Comparing as float lets a
			// score on the limit through: 0.7 as a double is slightly above 0.7f and would be
			// refused.
			if (float(Candidate.m_Score) > _Strength)
				break;
			LDAPTaken[Candidate.m_iLDAP] = true;
			ServerTaken[Candidate.m_iServer] = true;
			Pairs.f_Insert(Candidate);
		}
		return Pairs;
	}
}
