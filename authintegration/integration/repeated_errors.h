#pragma once

// The errors that end a cycle (an SDK, framework, run-time or LDAP connection failure), as they are
// mailed: a server call that keeps failing must not fill the administrator's mailbox.
//
//   text seen first ---------------------------> mailed at once
//   same text again within the hour -----------> logged only; counted
//   same text again an hour after its last mail -> mailed, with the count since that mail
//   a different text --------------------------> mailed at once (its own entry)
//   a cycle completes what had failed ---------> every outstanding text is resolved: one mail
//
// "Completes" is decided by the worker: a connected cycle that got past the retry wait and ran its
// publication and synchronisation without an exception. A run that was stopped or lost its session
// resolves nothing. Decide, then apply: this class only keeps the books and says what to mail; the
// worker logs, builds and sends the mails.
//
// The books hold at most mc_MaxTexts texts; beyond that the one seen first is dropped (its next
// occurrence counts as new and is mailed).
//
// Standing conditions are kept apart: states of a peer that are no failure of the service but want the
// administrator's eye (a directory group that lists a member that does not exist). A run names every
// one it meets (f_Standing). A text seen again is only counted: it stands as long as nobody mends the
// peer, which may be for good, and an hourly mail would be noise. New texts are mailed together: at
// once when none that was mailed stands (a new episode), else with the first run an hour after the
// last such mail, so that a fault met part way through a run and then whole gives one mail. After a run
// that looked everywhere, the texts it no longer named are over: those that were mailed are said over
// together, at once when none that was mailed stands any more, else once the first of them has waited an
// hour; one that was never mailed goes without a word. A completed cycle resolves none of them: the
// condition, not the cycle, decides. At most mc_MaxStanding are kept.

#include <cstdint>

#include "vel/core/containers/map.h"
#include "vel/core/containers/vector.h"
#include "vel/runtime/time/time.h"
#include "vel/str/str.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	class CRepeatedErrors
	{
	public:
		static constexpr int64_t mc_MailPeriodSeconds = 3600;
		static constexpr NVel::mint mc_MaxTexts = 64;

		struct COccurrence
		{
			bool m_bMail = false;
			// The text was seen before (and not resolved since).
			bool m_bRepeat = false;
			// Occurrences since the text was last mailed, this one included (1 for a new text).
			int64_t m_nSinceLastMail = 1;
			// Whole seconds since that mail (0 for a new text).
			int64_t m_SecondsSinceLastMail = 0;
			// When it may be mailed again (the last mail plus the period).
			NVel::NTime::CTime m_NextMail;
		};

		struct CResolved
		{
			NVel::NStr::CStr m_Text;
			int64_t m_nOccurrences = 0;
			// Whole seconds from the first occurrence to the completed cycle.
			int64_t m_Seconds = 0;
		};

		COccurrence f_Occurred(NVel::NStr::CStr const &_Text, NVel::NTime::CTime const &_Now);
		// A cycle completed: every outstanding text, oldest first; the books are then empty (of errors).
		NVel::NContainer::TCVector<CResolved> f_Completed(NVel::NTime::CTime const &_Now);

		static constexpr NVel::mint mc_MaxStanding = 4096;
		struct CStandingOutcome
		{
			// To be mailed now as new, in the order first seen.
			NVel::NContainer::TCVector<NVel::NStr::CStr> m_New;
			// To be mailed now as over (m_nOccurrences: the runs that named it), in the order first seen.
			NVel::NContainer::TCVector<CResolved> m_Over;
		};
		// The standing texts one run met; _bComplete: the run looked everywhere, so the others are over.
		CStandingOutcome f_Standing(NVel::NContainer::TCVector<NVel::NStr::CStr> const &_Texts, bool _bComplete, NVel::NTime::CTime const &_Now);

		bool f_IsEmpty() const noexcept
		{
			return m_Entries.f_IsEmpty();
		}
		NVel::mint f_CountStanding() const noexcept
		{
			return m_nStanding;
		}

		// Null when sound.
		char const *f_GetInvariantFault() const;

	private:
		struct CEntry
		{
			NVel::NTime::CTime m_First;
			NVel::NTime::CTime m_LastMailed;
			int64_t m_nTotal = 0;
			int64_t m_nSinceMail = 0;
			// Order of first sight, for the resolved mail and for dropping the oldest.
			uint64_t m_Sequence = 0;
		};

		void fp_DropOldest();

		NVel::NContainer::TCMap<NVel::NStr::CStr, CEntry> m_Entries;
		NVel::mint m_nEntries = 0;
		uint64_t m_NextSequence = 0;
		struct CStanding
		{
			NVel::NTime::CTime m_First;
			int64_t m_nRuns = 0;
			uint64_t m_Sequence = 0;
			bool m_bMailed = false;
		};
		struct COver
		{
			uint64_t m_Sequence = 0;
			NVel::NTime::CTime m_First;
			NVel::NTime::CTime m_Ended;
			CResolved m_Resolved;
		};
		static bool fs_HourPassed(NVel::NTime::CTime const &_Since, NVel::NTime::CTime const &_Now);
		bool fp_AnyMailedStands() const;

		NVel::NContainer::TCMap<NVel::NStr::CStr, CStanding> m_StandingEntries;
		NVel::mint m_nStanding = 0;
		// Over, mailed once: waiting to be said over.
		NVel::NContainer::TCVector<COver> m_Over;
		NVel::NTime::CTime m_LastStandingMail;
	};
}
