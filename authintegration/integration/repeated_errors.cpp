// The books of repeated cycle errors; the rules are in the header.

#include "authintegration/integration/repeated_errors.h"

#include "authintegration/integration/retry_timing.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace NAuthIntegration
{
	using NVel::NStr::CStr;
	using NVel::NTime::CTime;

	namespace
	{
		// Keeps two separate books keyed by text, cycle errors in m_Entries and standing
		// conditions in m_StandingEntries, and tells the caller which to mail now. An error is
		// entered and counted by f_Occurred and leaves through f_Completed; a condition is
		// entered, counted and retired by f_Standing, which parks mailed ones in m_Over until they
		// are said over. Both books number their entries from m_NextSequence. The caller passes in
		// the time and must send what is returned, because the books already count it as mailed.
		// Nothing here takes a lock.
		int64_t fg_WholeSeconds(CTime const &_Now, CTime const &_Then)
		{
			int64_t Seconds = _Now.f_Subtract(_Then).m_Seconds;
			return Seconds < 0 ? 0 : Seconds;
		}
	}

	// A text mailed at second 0 and met again at 600, 1200 and 3600: the two in between return
	// m_bMail false with counts 1 and 2, the last returns true with count 3 and starts a new
	// period from 3600.
	CRepeatedErrors::COccurrence CRepeatedErrors::f_Occurred(CStr const &_Text, CTime const &_Now)
	{
		COccurrence Occurrence;
		if (CEntry *pEntry = m_Entries.f_Find(_Text))
		{
			Occurrence.m_bRepeat = true;
			++pEntry->m_nTotal;
			++pEntry->m_nSinceMail;
			int64_t Since = fg_WholeSeconds(_Now, pEntry->m_LastMailed);
			// A clock set back counts as a period passed: better one mail too many than none for hours.
			bool bClockBack = _Now.f_Subtract(pEntry->m_LastMailed).m_Seconds < 0;
			if (Since < mc_MailPeriodSeconds && !bClockBack)
			{
				Occurrence.m_nSinceLastMail = pEntry->m_nSinceMail;
				Occurrence.m_SecondsSinceLastMail = Since;
				Occurrence.m_NextMail = fg_AddSaturating(pEntry->m_LastMailed, CTime(mc_MailPeriodSeconds, 0));
				return Occurrence;
			}
			Occurrence.m_bMail = true;
			Occurrence.m_nSinceLastMail = pEntry->m_nSinceMail;
			Occurrence.m_SecondsSinceLastMail = Since;
			pEntry->m_LastMailed = _Now;
			// Cleared only after the count was copied out: the occurrence being mailed closes the
			// old period, and the next one counts as 1.
			pEntry->m_nSinceMail = 0;
			Occurrence.m_NextMail = fg_AddSaturating(_Now, CTime(mc_MailPeriodSeconds, 0));
			return Occurrence;
		}

		// Room is made before the insertion, so the bound holds and no entry is removed while the
		// reference below is in use.
		if (m_nEntries >= mc_MaxTexts)
			fp_DropOldest();
		CEntry &Entry = m_Entries[_Text];
		Entry.m_First = _Now;
		Entry.m_LastMailed = _Now;
		Entry.m_nTotal = 1;
		Entry.m_nSinceMail = 0;
		Entry.m_Sequence = m_NextSequence++;
		++m_nEntries;
		Occurrence.m_bMail = true;
		Occurrence.m_NextMail = fg_AddSaturating(_Now, CTime(mc_MailPeriodSeconds, 0));
		return Occurrence;
	}

	NVel::NContainer::TCVector<CRepeatedErrors::CResolved> CRepeatedErrors::f_Completed(CTime const &_Now)
	{
		NVel::NContainer::TCVector<CResolved> Resolved;
		if (m_Entries.f_IsEmpty())
			return Resolved;
		std::vector<std::pair<uint64_t, CResolved>> Items;
		for (auto Iterator = m_Entries.f_GetIterator(); Iterator; ++Iterator)
		{
			CEntry const &Entry = Iterator.f_GetValue();
			CResolved Item;
			Item.m_Text = Iterator.f_GetKey();
			Item.m_nOccurrences = Entry.m_nTotal;
			Item.m_Seconds = fg_WholeSeconds(_Now, Entry.m_First);
			Items.emplace_back(Entry.m_Sequence, Item);
		}
		std::sort(Items.begin(), Items.end(), [](auto const &_A, auto const &_B) { return _A.first < _B.first; });
		for (auto const &Item : Items)
			Resolved.f_Insert(Item.second);
		// m_NextSequence runs on, because standing conditions still hold numbers drawn from it.
		m_Entries.f_Clear();
		m_nEntries = 0;
		return Resolved;
	}

	bool CRepeatedErrors::fs_HourPassed(CTime const &_Since, CTime const &_Now)
	{
		// A clock set back counts as an hour passed, as for the errors.
		int64_t Seconds = _Now.f_Subtract(_Since).m_Seconds;
		// A time that was never set counts as an hour passed, so a first mail does not wait.
		return !_Since.f_IsValid() || Seconds >= mc_MailPeriodSeconds || Seconds < 0;
	}

	bool CRepeatedErrors::fp_AnyMailedStands() const
	{
		for (auto Iterator = m_StandingEntries.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_bMailed)
				return true;
		}
		return false;
	}

	// The order of the steps matters: the named texts are entered first, the unnamed retired next,
	// and only then is it decided what to mail, on the books as this run leaves them.
	CRepeatedErrors::CStandingOutcome CRepeatedErrors::f_Standing(NVel::NContainer::TCVector<CStr> const &_Texts, bool _bComplete, CTime const &_Now)
	{
		CStandingOutcome Outcome;
		NVel::NContainer::TCSet<CStr> Named;
		for (NVel::umint i = 0; i < _Texts.f_GetLen(); ++i)
		{
			CStr const &Text = _Texts[i];
			// A text listed twice in one run still counts as one run.
			if (Named.f_Find(Text))
				continue;
			Named.f_Insert(Text);
			if (CStanding *pEntry = m_StandingEntries.f_Find(Text))
			{
				++pEntry->m_nRuns;
				continue;
			}
			if (m_nStanding >= mc_MaxStanding)
			{
				// The one seen first goes: should it come back, it counts as new.
				auto Oldest = m_StandingEntries.f_GetIterator();
				for (auto Iterator = m_StandingEntries.f_GetIterator(); Iterator; ++Iterator)
				{
					if (Iterator.f_GetValue().m_Sequence < Oldest.f_GetValue().m_Sequence)
						Oldest = Iterator;
				}
				m_StandingEntries.f_RemoveAt(Oldest);
				--m_nStanding;
			}
			CStanding &Entry = m_StandingEntries[Text];
			Entry.m_First = _Now;
			Entry.m_nRuns = 1;
			Entry.m_Sequence = m_NextSequence++;
			++m_nStanding;
			// Back before it was said over: it was mailed, and it simply stands again.
			for (NVel::umint k = 0; k < m_Over.f_GetLen(); ++k)
			{
				if (!(m_Over[k].m_Resolved.m_Text == Text))
					continue;
				// Named by 4 runs before, it now stands at 5. The old sequence comes back too, so
				// the condition keeps its place in later mails; the number drawn above stays
				// unused.
				Entry.m_First = m_Over[k].m_First;
				Entry.m_nRuns = m_Over[k].m_Resolved.m_nOccurrences + 1;
				Entry.m_Sequence = m_Over[k].m_Sequence;
				Entry.m_bMailed = true;
				m_Over.f_Remove(k, 1);
				break;
			}
		}
		if (_bComplete)
		{
			// The loop header does not step on: f_RemoveAt leaves the iterator at the following
			// entry, so only kept entries are stepped over by hand.
			for (auto Iterator = m_StandingEntries.f_GetIterator(); Iterator;)
			{
				if (Named.f_Find(Iterator.f_GetKey()))
				{
					++Iterator;
					continue;
				}
				CStanding const &Entry = Iterator.f_GetValue();
				if (Entry.m_bMailed)
				{
					// Copied before f_RemoveAt, which ends the entry that Entry refers to.
					COver &Over = *m_Over.f_Insert(COver());
					Over.m_Sequence = Entry.m_Sequence;
					Over.m_First = Entry.m_First;
					Over.m_Ended = _Now;
					Over.m_Resolved.m_Text = Iterator.f_GetKey();
					Over.m_Resolved.m_nOccurrences = Entry.m_nRuns;
					Over.m_Resolved.m_Seconds = fg_WholeSeconds(_Now, Entry.m_First);
				}
				m_StandingEntries.f_RemoveAt(Iterator);
				--m_nStanding;
			}
		}

		// Taken once, after the retiring and before new texts are marked, and used for both mails.
		// If the only mailed condition ends in the run that first meets another, the new and the
		// over mail both go out now.
		bool bMailedStands = fp_AnyMailedStands();
		if (!bMailedStands || fs_HourPassed(m_LastStandingMail, _Now))
		{
			std::vector<std::pair<uint64_t, CStr>> New;
			for (auto Iterator = m_StandingEntries.f_GetIterator(); Iterator; ++Iterator)
			{
				if (!Iterator.f_GetValue().m_bMailed)
					New.emplace_back(Iterator.f_GetValue().m_Sequence, Iterator.f_GetKey());
			}
			std::sort(New.begin(), New.end(), [](auto const &_A, auto const &_B) { return _A.first < _B.first; });
			for (auto const &[Sequence, Text] : New)
			{
				m_StandingEntries.f_Find(Text)->m_bMailed = true;
				Outcome.m_New.f_Insert(Text);
			}
			// Only a real mail restarts the hour; a run with nothing new must not push it back.
			if (!New.empty())
				m_LastStandingMail = _Now;
		}
		// Retired conditions are appended, so the first has waited longest; once it is due, the
		// later ones go out with it.
		if (!m_Over.f_IsEmpty() && (!bMailedStands || fs_HourPassed(m_Over[0].m_Ended, _Now)))
		{
			std::vector<COver> Over(m_Over.f_GetArray(), m_Over.f_GetArray() + m_Over.f_GetLen());
			std::sort(Over.begin(), Over.end(), [](COver const &_A, COver const &_B) { return _A.m_Sequence < _B.m_Sequence; });
			for (COver const &Item : Over)
				Outcome.m_Over.f_Insert(Item.m_Resolved);
			m_Over.f_SetLen(0);
		}
		return Outcome;
	}

	void CRepeatedErrors::fp_DropOldest()
	{
		auto Oldest = m_Entries.f_GetIterator();
		for (auto Iterator = m_Entries.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_Sequence < Oldest.f_GetValue().m_Sequence)
				Oldest = Iterator;
		}
		if (Oldest)
		{
			m_Entries.f_RemoveAt(Oldest);
			--m_nEntries;
		}
	}

	char const *CRepeatedErrors::f_GetInvariantFault() const
	{
		NVel::mint nCounted = 0;
		for (auto Iterator = m_Entries.f_GetIterator(); Iterator; ++Iterator)
		{
			CEntry const &Entry = Iterator.f_GetValue();
			++nCounted;
			// The first occurrence is mailed at once, so the count since the last mail stays below
			// the total.
			if (Entry.m_nTotal < 1 || Entry.m_nSinceMail < 0 || Entry.m_nSinceMail >= Entry.m_nTotal)
				return "a repeated error's counts disagree (total, occurrences since its last mail)";
			if (!Entry.m_First.f_IsValid() || !Entry.m_LastMailed.f_IsValid())
				return "a repeated error has no first or last mail time";
			if (Entry.m_Sequence >= m_NextSequence)
				return "a repeated error's order lies ahead of the books";
		}
		if (nCounted != m_nEntries)
			return "the repeated errors' count differs from its entries";
		if (m_nEntries > mc_MaxTexts)
			return "more repeated errors are kept than the bound";
		NVel::mint nStanding = 0;
		for (auto Iterator = m_StandingEntries.f_GetIterator(); Iterator; ++Iterator)
		{
			++nStanding;
			if (Iterator.f_GetValue().m_nRuns < 1 || !Iterator.f_GetValue().m_First.f_IsValid())
				return "a standing condition was never seen";
			if (Iterator.f_GetValue().m_Sequence >= m_NextSequence)
				return "a standing condition's order lies ahead of the books";
		}
		if (nStanding != m_nStanding || m_nStanding > mc_MaxStanding)
			return "the standing conditions' count differs from its entries or the bound";
		// f_Standing takes a returning text out of m_Over; one in both would be said over while it
		// stands.
		for (NVel::umint i = 0; i < m_Over.f_GetLen(); ++i)
		{
			if (m_StandingEntries.f_Find(m_Over[i].m_Resolved.m_Text))
				return "a condition waiting to be said over still stands";
		}
		return nullptr;
	}
}
