// The books of repeated cycle errors as pure rules: which occurrence is mailed, with which count, and
// what a completed cycle resolves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authintegration/integration/repeated_errors.h"

namespace
{
	using NAuthIntegration::CRepeatedErrors;
	using NVel::NStr::CStr;
	using NVel::NTime::CTime;

	constexpr int64_t mc_Start = 13'400'000'000;

	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	TEST(RepeatedErrors, MailedOnceAnHourWithTheCountAndResolvedTogether)
	{
		struct CStep
		{
			int64_t m_At; // seconds after the start
			char const *m_pText;
			bool m_bMail;
			bool m_bRepeat;
			int64_t m_nSinceLastMail;
			int64_t m_SecondsSinceLastMail;
		} const Steps[] = {
			{0, "A", true, false, 1, 0},
			{60, "A", false, true, 1, 60},
			{120, "B", true, false, 1, 0}, // a different text: at once
			{3599, "A", false, true, 2, 3599},
			{3600, "A", true, true, 3, 3600}, // an hour after its mail: mailed with the two unmailed before it
			{3660, "A", false, true, 1, 60},
			{3720, "B", true, true, 1, 3600},
		};
		CRepeatedErrors Errors;
		for (auto const &Step : Steps)
		{
			SCOPED_TRACE(std::to_string(Step.m_At) + " " + Step.m_pText);
			auto Occurrence = Errors.f_Occurred(CStr(Step.m_pText), CTime(mc_Start + Step.m_At, 0));
			EXPECT_EQ(Occurrence.m_bMail, Step.m_bMail);
			EXPECT_EQ(Occurrence.m_bRepeat, Step.m_bRepeat);
			EXPECT_EQ(Occurrence.m_nSinceLastMail, Step.m_nSinceLastMail);
			EXPECT_EQ(Occurrence.m_SecondsSinceLastMail, Step.m_SecondsSinceLastMail);
			EXPECT_EQ(Errors.f_GetInvariantFault(), nullptr);
		}

		auto Resolved = Errors.f_Completed(CTime(mc_Start + 4000, 0));
		ASSERT_EQ(Resolved.f_GetLen(), 2u);
		EXPECT_EQ(fg_Std(Resolved[0].m_Text), "A");
		EXPECT_EQ(Resolved[0].m_nOccurrences, 5);
		EXPECT_EQ(Resolved[0].m_Seconds, 4000);
		EXPECT_EQ(fg_Std(Resolved[1].m_Text), "B");
		EXPECT_EQ(Resolved[1].m_nOccurrences, 2);
		EXPECT_EQ(Resolved[1].m_Seconds, 3880);
		EXPECT_TRUE(Errors.f_IsEmpty());
		EXPECT_EQ(Errors.f_Completed(CTime(mc_Start + 4001, 0)).f_GetLen(), 0u) << "resolved once";
		// After the resolution the same text is new again.
		EXPECT_TRUE(Errors.f_Occurred(CStr("A"), CTime(mc_Start + 4002, 0)).m_bMail);
		EXPECT_EQ(Errors.f_GetInvariantFault(), nullptr);
	}

	TEST(RepeatedErrors, ClockSetBackMailsRatherThanWaiting)
	{
		CRepeatedErrors Errors;
		EXPECT_TRUE(Errors.f_Occurred(CStr("A"), CTime(mc_Start, 0)).m_bMail);
		EXPECT_TRUE(Errors.f_Occurred(CStr("A"), CTime(mc_Start - 7200, 0)).m_bMail);
		EXPECT_FALSE(Errors.f_Occurred(CStr("A"), CTime(mc_Start - 7100, 0)).m_bMail);
		EXPECT_EQ(Errors.f_GetInvariantFault(), nullptr);
	}

	// Texts that differ each time (an identifier in them) cannot grow the books without bound: the one
	// seen first goes, and counts as new when it comes back.
	TEST(RepeatedErrors, BoundedBooksDropTheOldestText)
	{
		CRepeatedErrors Errors;
		for (NVel::mint i = 0; i <= CRepeatedErrors::mc_MaxTexts; ++i)
		{
			EXPECT_TRUE(Errors.f_Occurred(CStr(("text " + std::to_string(i)).c_str()), CTime(mc_Start + i, 0)).m_bMail);
			EXPECT_EQ(Errors.f_GetInvariantFault(), nullptr);
		}
		EXPECT_FALSE(Errors.f_Occurred(CStr("text 1"), CTime(mc_Start + 100, 0)).m_bMail) << "still kept";
		auto Again = Errors.f_Occurred(CStr("text 0"), CTime(mc_Start + 100, 0));
		EXPECT_TRUE(Again.m_bMail) << "dropped, so new again";
		EXPECT_EQ(Again.m_nSinceLastMail, 1);
		EXPECT_EQ(Errors.f_Completed(CTime(mc_Start + 200, 0)).f_GetLen(), NVel::umint(CRepeatedErrors::mc_MaxTexts));
		EXPECT_EQ(Errors.f_GetInvariantFault(), nullptr);
	}

	// Standing conditions: only counted while they stand (for good, on some peers); new ones mailed
	// together, at once in a new episode, else an hour after the last such mail; over when a run that
	// looked everywhere no longer meets them, said at once when none that was mailed stands, else after an
	// hour; one never mailed goes without a word, one back before it was said over simply stands again. A
	// run that did not look everywhere ends none, and a completed cycle resolves none.
	TEST(RepeatedErrors, StandingConditionsMailedTogetherAndOverWhenGone)
	{
		struct CRun
		{
			int64_t m_At;
			std::vector<char const *> m_Texts;
			bool m_bComplete;
			std::vector<char const *> m_New;
			std::vector<std::pair<char const *, int64_t>> m_Over; // text, runs that met it
		} const Runs[] = {
			{0, {"A", "B", "A"}, true, {"A", "B"}, {}},
			{60, {"A", "B", "C"}, true, {}, {}},          // C waits for the hour since the last mail
			{120, {"A", "C"}, true, {}, {}},              // B is over, but A still stands: B waits
			{300, {"A"}, false, {}, {}},                  // looked in part: nothing is over
			{3600, {"A", "C"}, true, {"C"}, {}},          // an hour since the mail: C now; B has waited 3480 s
			{3720, {"A", "C"}, true, {}, {{"B", 2}}},     // B has waited an hour
			{3800, {}, true, {}, {{"A", 6}, {"C", 4}}},   // nothing mailed stands any more: at once
			{3900, {"D", "H"}, true, {"D", "H"}, {}},     // a new episode: at once
			{3950, {"D", "H", "E"}, true, {}, {}},
			{4000, {"D", "H", "F"}, true, {}, {}},        // E over before it was mailed: no word of it
			{4010, {"H", "F"}, true, {}, {}},             // D over, waiting while H stands
			{4020, {"H", "F", "D"}, true, {}, {}},        // D back before it was said over: it stands, mailed
			{7500, {"H", "F", "D"}, true, {"F"}, {}},       // an hour since the last mail
			{7600, {}, true, {}, {{"D", 5}, {"H", 6}, {"F", 4}}},
		};
		CRepeatedErrors Book;
		for (auto const &Run : Runs)
		{
			SCOPED_TRACE(Run.m_At);
			NVel::NContainer::TCVector<CStr> Texts;
			for (char const *pText : Run.m_Texts)
				Texts.f_Insert(CStr(pText));
			auto Outcome = Book.f_Standing(Texts, Run.m_bComplete, CTime(mc_Start + Run.m_At, 0));
			std::vector<std::string> New;
			for (NVel::umint i = 0; i < Outcome.m_New.f_GetLen(); ++i)
				New.push_back(fg_Std(Outcome.m_New[i]));
			EXPECT_EQ(New, std::vector<std::string>(Run.m_New.begin(), Run.m_New.end()));
			std::vector<std::pair<std::string, int64_t>> Over;
			for (NVel::umint i = 0; i < Outcome.m_Over.f_GetLen(); ++i)
				Over.emplace_back(fg_Std(Outcome.m_Over[i].m_Text), Outcome.m_Over[i].m_nOccurrences);
			std::vector<std::pair<std::string, int64_t>> Expected;
			for (auto const &[pText, nRuns] : Run.m_Over)
				Expected.emplace_back(pText, nRuns);
			EXPECT_EQ(Over, Expected);
			EXPECT_EQ(Book.f_GetInvariantFault(), nullptr);
			// The cycle's own errors are apart: a completed cycle leaves the conditions standing.
			EXPECT_EQ(Book.f_Completed(CTime(mc_Start + Run.m_At, 0)).f_GetLen(), 0u);
		}
		EXPECT_EQ(Book.f_CountStanding(), 0);
	}
}
