#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mail_queue.h"
#include "vel/runtime/time/clock.h"
#include "testenv/temp_folder.h"

using NVel::mint;
using NVel::NQE::NSMTP::CMailPointer;
using NVel::NQE::NSMTP::CMailQueue;
using NVel::NQE::NSMTP::CQueuedMail;
using NVel::NStr::CStr;

namespace
{
	class CTestClock final : public NVel::NQE::NSMTP::ICMailClock
	{
	public:
		double f_Now() override
		{
			return m_Now;
		}
		double m_Now = 1.7e9;
	};

	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	CMailPointer fg_Mail(int _i, size_t _BodyBytes = 200)
	{
		CMailPointer pMail(new CQueuedMail);
		pMail->m_RecipientAddress = CStr(("r" + std::to_string(_i) + "@example.test").c_str());
		pMail->m_RecipientName = pMail->m_RecipientAddress;
		pMail->m_Subject = CStr(("mail " + std::to_string(_i)).c_str());
		pMail->m_Message.f_AddPreformatted(CStr(std::string(_BodyBytes, char('a' + _i % 26)).c_str()), false);
		return pMail;
	}

	// A queue on a spool folder of its own, whose file is read back after every step.
	struct CQueueFixture
	{
		CQueueFixture()
			: m_Queue(m_Clock, [this](int32_t, CStr const &_Text) { m_Lines.push_back(fg_Std(_Text)); })
		{
			m_Queue.f_SetSpoolFolder(CStr(m_Folder.f_Framework().c_str()));
		}

		// The subjects the spool file holds as pending, sorted.
		std::vector<std::string> f_Spooled()
		{
			std::string Bytes = NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("EmailSpool.dat"));
			auto Decoded = NVel::NQE::NSMTP::fg_DecodeSpool(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
			EXPECT_EQ(Decoded.m_nDamaged, 0) << fg_Std(Decoded.m_FirstFault);
			std::vector<std::string> Subjects;
			for (NVel::umint i = 0; i < Decoded.m_Mails.f_GetLen(); ++i)
				Subjects.push_back(fg_Std(Decoded.m_Mails[i].m_Subject));
			std::sort(Subjects.begin(), Subjects.end());
			return Subjects;
		}
		mint f_FileBytes()
		{
			return mint(NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf("EmailSpool.dat")).size());
		}
		bool f_HasLine(std::string const &_Start)
		{
			return std::any_of(m_Lines.begin(), m_Lines.end(), [&](std::string const &_Line) { return _Line.rfind(_Start, 0) == 0; });
		}

		NVelTest::CTempFolder m_Folder;
		CTestClock m_Clock;
		std::vector<std::string> m_Lines;
		CMailQueue m_Queue;
	};
}

// Every way a mail enters and leaves the queue, at random, against a model: after every step the
// spool file holds the pending mails (the file is what a killed process leaves), never more bytes than
// its limit, and the queue's own checks hold. The limit is small, so the file is written whole often
// (gone mails' records taking the room) and the oldest mails are dropped for room. With mails that
// carry a password among them: none of those is ever dropped, every mail f_Add said was kept is in the
// file while pending, and every mail it did not keep has its line (a report mail refused, or one that
// carries a password kept in memory only).
TEST(SMTPMailQueue, SpoolHoldsThePendingMailsAfterEveryStep)
{
	struct CCase
	{
		char const *m_pName;
		uint32_t m_PasswordShare; // of 8 new mails
	};
	for (CCase const &Case : {CCase{"report mails only", 0}, CCase{"with mails that carry a password", 3}})
	{
		for (uint32_t Seed : {1u, 2u, 3u})
		{
			SCOPED_TRACE(std::string(Case.m_pName) + ", seed " + std::to_string(Seed));
			CQueueFixture Fixture;
			CMailQueue &Queue = Fixture.m_Queue;
			mint const Limit = 6000;
			Queue.f_SetSpoolLimit(Limit);
			Queue.f_OpenSpool();
			std::mt19937 Random(Seed);
			// The model: subjects pending, those that carry a password, those f_Add said it kept.
			std::set<std::string> Pending;
			std::set<std::string> Password;
			std::set<std::string> Kept;
			int nNext = 0;
			bool bCurrent = false;
			size_t nNotKept = 0;
			auto fSubjectOf = [](std::string const &_Line) {
				size_t Start = _Line.find("'mail ") + 1;
				return _Line.substr(Start, _Line.find('\'', Start) - Start);
			};
			for (int Step = 0; Step < 600; ++Step)
			{
				int Action = int(Random() % 8);
				if (Action <= 2)
				{
					// Some mails are large: three of them fill the spool.
					size_t Body = Random() % 5 == 0 ? 1500 : 150;
					CMailPointer pMail = fg_Mail(nNext, Body);
					pMail->m_bCarriesPassword = Random() % 8 < Case.m_PasswordShare;
					std::string Subject = fg_Std(pMail->m_Subject);
					if (pMail->m_bCarriesPassword)
						Password.insert(Subject);
					++nNext;
					size_t nLinesBefore = Fixture.m_Lines.size();
					bool bKept = Queue.f_Add(static_cast<CMailPointer &&>(pMail));
					Pending.insert(Subject);
					if (bKept)
						Kept.insert(Subject);
					bool bExplained = bKept;
					// Dropped for room: each with its line, oldest first; never one that carries a password.
					for (size_t i = nLinesBefore; i < Fixture.m_Lines.size(); ++i)
					{
						std::string const &Line = Fixture.m_Lines[i];
						std::string Named = fSubjectOf(Line);
						if (Line.rfind("EMAIL NOT SPOOLED! the mail to r", 0) == 0)
						{
							ASSERT_EQ(Named, Subject) << Line;
							ASSERT_TRUE(Password.count(Named)) << Line;
							bExplained = true;
							continue;
						}
						ASSERT_EQ(Line.rfind("EMAIL DROPPED! spool limit of 6000 bytes reached", 0), 0u) << Line;
						ASSERT_FALSE(Password.count(Named)) << "dropped for room: " << Line;
						bExplained = bExplained || Named == Subject;
						Pending.erase(Named);
					}
					EXPECT_TRUE(bExplained) << "step " << Step << ": not kept without a line";
					nNotKept += bKept ? 0 : 1;
				}
				else if (Action == 3 && !bCurrent)
					bCurrent = Queue.f_TakeNext() != nullptr;
				else if (Action == 4 && bCurrent)
				{
					Pending.erase(fg_Std(Queue.f_GetCurrent()->m_Subject));
					Queue.f_OnSent();
					bCurrent = false;
				}
				else if (Action == 5 && bCurrent)
				{
					Pending.erase(fg_Std(Queue.f_GetCurrent()->m_Subject));
					Queue.f_OnDiscarded(CStr("EMAIL DISCARDED! expected return code 250 but return code was 550"));
					bCurrent = false;
				}
				else if (Action == 6 && bCurrent)
				{
					Queue.f_OnDeferred();
					bCurrent = false;
				}
				else if (Action == 7)
				{
					Queue.f_OnConnectionFailed();
					bCurrent = false;
					// Past every pause: the mails kept for later are due again.
					Fixture.m_Clock.m_Now += 1000.0;
				}
				ASSERT_EQ(Queue.f_GetInvariantFault(), nullptr) << "step " << Step;
				std::vector<std::string> Spooled = Fixture.f_Spooled();
				if (Case.m_PasswordShare == 0)
				{
					ASSERT_EQ(Spooled, std::vector<std::string>(Pending.begin(), Pending.end())) << "step " << Step;
				}
				else
				{
					for (auto const &Subject : Spooled)
						ASSERT_TRUE(Pending.count(Subject)) << "step " << Step << ": " << Subject << " is not pending";
					for (auto const &Subject : Pending)
					{
						if (Kept.count(Subject))
						{
							ASSERT_TRUE(std::binary_search(Spooled.begin(), Spooled.end(), Subject)) << "step " << Step << ": " << Subject;
						}
					}
				}
				ASSERT_LE(Fixture.f_FileBytes(), Limit) << "step " << Step;
				ASSERT_EQ(Queue.f_GetPendingCount(), mint(Pending.size())) << "step " << Step;
			}
			EXPECT_TRUE(Fixture.f_HasLine("EMAIL DROPPED! spool limit")) << "the limit was never reached: the case proves less";
			if (Case.m_PasswordShare != 0)
			{
				EXPECT_GT(nNotKept, 0u) << "no mail was left without a record: the case proves less";
			}
		}
	}
}

// A 4xx to one mail makes that mail wait its own pause, growing with its attempts; the mails behind it
// go meanwhile. The queue's pause after failed connections grows to 15 minutes and a mail accepted
// resets it. A mail past five days goes at the next look, with a line naming it.
TEST(SMTPMailQueue, Timing)
{
	CQueueFixture Fixture;
	CMailQueue &Queue = Fixture.m_Queue;
	CTestClock &Clock = Fixture.m_Clock;
	Queue.f_OpenSpool();
	Queue.f_Add(fg_Mail(1));
	Queue.f_Add(fg_Mail(2));

	struct CStep
	{
		char const *m_pWhat;
		double m_Advance;
		char const *m_pTaken; // the subject f_TakeNext gives, "" for none
	};
	ASSERT_NE(Queue.f_TakeNext(), nullptr);
	Queue.f_OnDeferred(); // mail 1: 30 s
	CStep const Steps[] = {
		{"mail 1 waits, mail 2 goes", 0.0, "mail 2"},
		{"mail 1 not yet due", 29.0, ""},
		{"mail 1 due after its 30 s", 1.0, "mail 1"},
	};
	for (auto const &Step : Steps)
	{
		Clock.m_Now += Step.m_Advance;
		CQueuedMail *pTaken = Queue.f_TakeNext();
		EXPECT_EQ(pTaken ? fg_Std(pTaken->m_Subject) : std::string(), Step.m_pTaken) << Step.m_pWhat;
		if (pTaken && fg_Std(pTaken->m_Subject) == "mail 2")
			Queue.f_OnSent();
	}
	// Mail 1 refused again: 60 s now.
	Queue.f_OnDeferred();
	Clock.m_Now += 59.0;
	EXPECT_EQ(Queue.f_TakeNext(), nullptr);
	Clock.m_Now += 1.0;
	ASSERT_NE(Queue.f_TakeNext(), nullptr);
	EXPECT_EQ(Queue.f_GetCurrent()->m_nAttempts, 2);

	// The queue's pause: 30, 60, ... 900, 900 s; each connection is due only once it is over.
	std::vector<double> Pauses;
	for (int i = 0; i < 7; ++i)
	{
		EXPECT_TRUE(Queue.f_IsConnectDue()) << i;
		Queue.f_OnConnectionFailed();
		double Pause = Queue.f_GetSecondsToNextDue(true);
		Pauses.push_back(Pause);
		Clock.m_Now += Pause - 1.0;
		EXPECT_FALSE(Queue.f_IsConnectDue()) << i;
		Clock.m_Now += 1.0;
	}
	EXPECT_EQ(Pauses, (std::vector<double>{30, 60, 120, 240, 480, 900, 900}));
	ASSERT_NE(Queue.f_TakeNext(), nullptr);
	Queue.f_OnSent();
	Queue.f_Add(fg_Mail(3));
	EXPECT_TRUE(Queue.f_IsConnectDue());
	Queue.f_OnConnectionFailed();
	EXPECT_EQ(Queue.f_GetSecondsToNextDue(true), 30.0) << "reset by the mail accepted";

	// Five days after it was queued the mail goes, named, and leaves the spool.
	Clock.m_Now += 5 * 86400.0;
	EXPECT_EQ(Queue.f_TakeNext(), nullptr);
	EXPECT_TRUE(Fixture.f_HasLine("EMAIL DISCARDED! mail to r3@example.test with the subject 'mail 3' not accepted within 5 days of being queued"));
	EXPECT_EQ(Queue.f_GetPendingCount(), 0);
	EXPECT_TRUE(Fixture.f_Spooled().empty());
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
}

namespace
{
	CMailPointer fg_PasswordMail(int _i, size_t _BodyBytes = 200)
	{
		CMailPointer pMail = fg_Mail(_i, _BodyBytes);
		pMail->m_Subject = CStr(("welcome " + std::to_string(_i)).c_str());
		pMail->m_bCarriesPassword = true;
		return pMail;
	}

	// The queues of one spool folder one after another, each a start of the process.
	struct CStarts
	{
		// A queue opened on the folder; _bReport: with the report address.
		void f_Start(std::optional<CMailQueue> &o_Queue, bool _bReport)
		{
			o_Queue.emplace(m_Clock, [this](int32_t, CStr const &_Text) { m_Lines.push_back(fg_Std(_Text)); });
			o_Queue->f_SetSpoolFolder(CStr(m_Folder.f_Framework().c_str()));
			if (_bReport)
				o_Queue->f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Lost Mail Report"));
			o_Queue->f_OpenSpool();
			EXPECT_EQ(o_Queue->f_GetInvariantFault(), nullptr);
		}

		NVelTest::CTempFolder m_Folder;
		CTestClock m_Clock;
		std::vector<std::string> m_Lines;
	};

	// The subjects of the queue in the order it sends them; the queue is emptied.
	std::vector<std::string> fg_SendAll(CMailQueue &_Queue)
	{
		std::vector<std::string> Sent;
		while (CQueuedMail *pMail = _Queue.f_TakeNext())
		{
			Sent.push_back(fg_Std(pMail->m_Subject));
			_Queue.f_OnSent();
		}
		return Sent;
	}
}

// Welcome mails past the queue's limit: they stay (the queue past its limit), the oldest report mail
// goes for them, and a new report mail is refused while they alone fill it. Each drop has its line.
TEST(SMTPMailQueue, MailsThatCarryAPasswordStayPastTheQueueLimit)
{
	CQueueFixture Fixture;
	CMailQueue &Queue = Fixture.m_Queue;
	Queue.f_SetQueueLimit(3);
	Queue.f_OpenSpool();
	EXPECT_TRUE(Queue.f_Add(fg_Mail(1)));
	EXPECT_TRUE(Queue.f_Add(fg_PasswordMail(2)));
	EXPECT_TRUE(Queue.f_Add(fg_Mail(3)));
	for (int i = 4; i <= 8; ++i)
		EXPECT_TRUE(Queue.f_Add(fg_PasswordMail(i))) << i;
	EXPECT_FALSE(Queue.f_Add(fg_Mail(9))) << "refused: no room left by the welcome mails";
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
	EXPECT_EQ(Fixture.m_Lines, (std::vector<std::string>{
								   "EMAIL DROPPED! mail queue full (3 mails); the oldest mail, to r1@example.test, was dropped",
								   "EMAIL DROPPED! mail queue full (3 mails); the oldest mail without an initial password, to r3@example.test, was dropped",
								   "EMAIL DROPPED! mail queue full (3 mails); the oldest mail without an initial password, to r9@example.test, was dropped",
							   }));
	std::vector<std::string> Welcome = {"welcome 2", "welcome 4", "welcome 5", "welcome 6", "welcome 7", "welcome 8"};
	EXPECT_EQ(Fixture.f_Spooled(), Welcome);
	EXPECT_EQ(fg_SendAll(Queue), Welcome);
	EXPECT_TRUE(Fixture.f_Spooled().empty());
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
}

// The spool's limit: the mails that carry a password take the room of the oldest report mails; one
// that still finds none stays queued in memory only (f_Add says so), a new report mail is refused.
// What the spool holds is read back by the next start with the mark kept: those mails stay there past
// a queue limit of one.
TEST(SMTPMailQueue, MailsThatCarryAPasswordTakeTheSpoolsRoom)
{
	CQueueFixture Fixture;
	CMailQueue &Queue = Fixture.m_Queue;
	// Room for three records of this size beside the header and a time record (the opening wrote
	// those two).
	Queue.f_OpenSpool();
	ASSERT_TRUE(Queue.f_Add(fg_Mail(0)));
	mint RecordBytes = Fixture.f_FileBytes() - 16 - 32;
	ASSERT_EQ(fg_SendAll(Queue).size(), 1u);
	Queue.f_SetSpoolLimit(16 + 32 + 3 * RecordBytes + RecordBytes / 2);
	Fixture.m_Lines.clear();

	struct CStep
	{
		bool m_bPassword;
		int m_i;
		bool m_bKept;
		char const *m_pLine; // its start, or null
		std::vector<std::string> m_Spooled;
	};
	std::vector<CStep> const Steps = {
		{false, 1, true, nullptr, {"mail 1"}},
		{false, 2, true, nullptr, {"mail 1", "mail 2"}},
		{true, 3, true, nullptr, {"mail 1", "mail 2", "welcome 3"}},
		{true, 4, true, "EMAIL DROPPED! spool limit of ", {"mail 2", "welcome 3", "welcome 4"}},
		{true, 5, true, "EMAIL DROPPED! spool limit of ", {"welcome 3", "welcome 4", "welcome 5"}},
		{true, 6, false, "EMAIL NOT SPOOLED! the mail to r6@example.test with the subject 'welcome 6' carries an initial password",
			{"welcome 3", "welcome 4", "welcome 5"}},
		{false, 7, false, "EMAIL DROPPED! spool limit of ", {"welcome 3", "welcome 4", "welcome 5"}},
	};
	for (auto const &Step : Steps)
	{
		Fixture.m_Lines.clear();
		EXPECT_EQ(Queue.f_Add(Step.m_bPassword ? fg_PasswordMail(Step.m_i) : fg_Mail(Step.m_i)), Step.m_bKept) << Step.m_i;
		if (Step.m_pLine)
		{
			ASSERT_EQ(Fixture.m_Lines.size(), 1u) << Step.m_i;
			EXPECT_EQ(Fixture.m_Lines[0].rfind(Step.m_pLine, 0), 0u) << Fixture.m_Lines[0];
		}
		else
			EXPECT_TRUE(Fixture.m_Lines.empty()) << Step.m_i << ": " << Fixture.m_Lines[0];
		EXPECT_EQ(Fixture.f_Spooled(), Step.m_Spooled) << Step.m_i;
		EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr) << Step.m_i;
	}
	EXPECT_NE(Fixture.m_Lines[0].find("the new mail, to r7@example.test with the subject 'mail 7', was refused"), std::string::npos);
	EXPECT_EQ(Queue.f_GetPendingCount(), 4) << "the three spooled, the one in memory";

	// The next start. The spool is let go without a stop.
	Queue.f_ForgetAll();
	CTestClock Clock;
	std::vector<std::string> Lines;
	CMailQueue Next(Clock, [&](int32_t, CStr const &_Text) { Lines.push_back(fg_Std(_Text)); });
	Next.f_SetQueueLimit(1);
	Next.f_SetSpoolFolder(CStr(Fixture.m_Folder.f_Framework().c_str()));
	Next.f_OpenSpool();
	EXPECT_EQ(Next.f_GetInvariantFault(), nullptr);
	EXPECT_EQ(fg_SendAll(Next), (std::vector<std::string>{"welcome 3", "welcome 4", "welcome 5"}));
}

// The age limit counts the time a mail waited while a mailer ran: a mail kept in the spool while no
// mailer ran for six days is tried after the start, and discarded once its waiting adds up to five
// days. A stop notes its time; a killed process's waiting counts up to the last time it noted (at
// most mc_TimeMarkSeconds before it died).
TEST(SMTPMailQueue, TheAgeCountsTheTimeAMailerRan)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bStopped;  // a stop; else the process is killed
		double m_Slack;   // of the first run's waiting that may not count
	};
	for (CCase const &Case : {CCase{"stopped", true, 0.0}, CCase{"killed", false, CMailQueue::mc_TimeMarkSeconds}})
	{
		SCOPED_TRACE(Case.m_pName);
		NVelTest::CTempFolder Folder;
		CTestClock Clock;
		std::vector<std::string> Lines;
		auto fLog = [&](int32_t, CStr const &_Text) { Lines.push_back(fg_Std(_Text)); };
		auto fStart = [&](std::optional<CMailQueue> &o_Queue) {
			o_Queue.emplace(Clock, fLog);
			o_Queue->f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			o_Queue->f_OpenSpool();
		};
		// The mailer thread's loop: it notes that it runs, tries, fails.
		auto fRun = [&](CMailQueue &_Queue, double _Seconds) {
			for (double Done = 0.0; Done < _Seconds; Done += 300.0)
			{
				Clock.m_Now += _Seconds - Done < 300.0 ? _Seconds - Done : 300.0;
				_Queue.f_NoteRunning();
				if (_Queue.f_TakeNext())
					_Queue.f_OnConnectionFailed();
			}
		};
		double const Day = 86400.0;
		{
			std::optional<CMailQueue> Queue;
			fStart(Queue);
			ASSERT_TRUE(Queue->f_Add(fg_Mail(1)));
			fRun(*Queue, 3 * Day);
			if (Case.m_bStopped)
				Queue->f_KeepForExit();
		}
		Clock.m_Now += 6 * Day;
		std::optional<CMailQueue> Queue;
		fStart(Queue);
		CQueuedMail *pMail = Queue->f_TakeNext();
		ASSERT_NE(pMail, nullptr) << "tried after the start";
		Queue->f_OnConnectionFailed();
		// Just short of five days of waiting.
		fRun(*Queue, 2 * Day - 60.0);
		EXPECT_EQ(Queue->f_GetPendingCount(), 1);
		// A start and a stop in between count nothing either.
		Queue->f_KeepForExit();
		Queue.reset();
		Clock.m_Now += Day;
		fStart(Queue);
		EXPECT_EQ(Queue->f_GetPendingCount(), 1);
		fRun(*Queue, 30.0);
		EXPECT_EQ(Queue->f_GetPendingCount(), 1);
		Clock.m_Now += 30.0 + Case.m_Slack + 1.0;
		EXPECT_EQ(Queue->f_TakeNext(), nullptr);
		EXPECT_EQ(Queue->f_GetPendingCount(), 0);
		EXPECT_TRUE(std::find(Lines.begin(), Lines.end(),
						"EMAIL DISCARDED! mail to r1@example.test with the subject 'mail 1' not accepted within 5 days of being queued")
			!= Lines.end());
		EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
	}
}

// The mailer's own clock is the wall clock when it is made and then the time that passes: the process's
// clock set forward by days discards no mail as too old, set back by hours holds none back.
TEST(SMTPMailQueue, TheSystemMailClockIgnoresAClockSetForwardOrBack)
{
	NVel::NTime::CRuntimeClock &Runtime = NVel::NTime::fg_GetRuntimeClock();
	ASSERT_EQ(Runtime.f_GetTestSystemTimeOffset(), 0);
	NVel::NTime::CTime const Wall = Runtime.f_GetTime();
	NVel::NTime::CTime const Monotonic = Runtime.f_GetMonotonicTime();
	// Seconds the process's wall clock is ahead of the time that passed since the start.
	auto fMoved = [&] {
		return Runtime.f_GetTime().f_Subtract(Wall).f_GetSecondsDouble() - Runtime.f_GetMonotonicTime().f_Subtract(Monotonic).f_GetSecondsDouble();
	};

	NVelTest::CTempFolder Folder;
	NVel::NQE::NSMTP::CSystemMailClock Clock;
	std::vector<std::string> Lines;
	CMailQueue Queue(Clock, [&](int32_t, CStr const &_Text) { Lines.push_back(fg_Std(_Text)); });
	Queue.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
	Queue.f_OpenSpool();
	// Long against the test's own time on a loaded machine.
	double const Pause = 600.0;
	Queue.f_SetFirstPause(Pause);
	ASSERT_TRUE(Queue.f_Add(fg_Mail(1)));
	ASSERT_NE(Queue.f_TakeNext(), nullptr);
	// A 4xx: the mail waits its first pause.
	Queue.f_OnDeferred();
	for (double Offset : {6 * 86400.0, -3 * 3600.0, 0.0})
	{
		SCOPED_TRACE(Offset);
		Runtime.f_SetTestSystemTimeOffset(int64_t(std::llround(Offset * 1e7)));
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (std::fabs(fMoved() - Offset) > 60.0 && std::chrono::steady_clock::now() < Deadline)
			Sleep(20);
		ASSERT_LT(std::fabs(fMoved() - Offset), 60.0) << "the process's clock did not take the change";
		EXPECT_EQ(Queue.f_TakeNext(), nullptr) << "still within its pause";
		EXPECT_EQ(Queue.f_GetPendingCount(), 1) << "discarded";
		double Wait = Queue.f_GetSecondsToNextDue(false);
		EXPECT_GT(Wait, 0.0);
		EXPECT_LE(Wait, Pause) << "held back by the clock's change";
	}
	EXPECT_EQ(Runtime.f_GetTestSystemTimeOffset(), 0);
	for (std::string const &Line : Lines)
		EXPECT_EQ(Line.find("EMAIL DISCARDED!"), std::string::npos) << Line;
	EXPECT_EQ(Queue.f_GetInvariantFault(), nullptr);
}

// Losses of mails that carry a password, at random among every other step (room, deferrals, failed
// connections, reports sent, refused or deferred in turn), on a spool small enough to be written whole
// often: after every step the queue's checks hold (one report at most takes losses) and the spool file
// is sound; in the end every lost account is listed in a report that went or in the note for the next
// start, no report is ever listed by another, and nothing f_TakeDiscarded hands over is a password.
TEST(SMTPMailQueue, EveryLostPasswordIsReportedOrNoted)
{
	for (uint32_t Seed : {1u, 2u, 3u, 4u})
	{
		SCOPED_TRACE("seed " + std::to_string(Seed));
		CQueueFixture Fixture;
		CMailQueue &Queue = Fixture.m_Queue;
		Queue.f_SetSpoolLimit(8000);
		Queue.f_SetQueueLimit(12);
		Queue.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Lost Mail Report"));
		Queue.f_OpenSpool();
		std::mt19937 Random(Seed);
		std::set<std::string> Lost;     // accounts whose mails were discarded
		std::string Reported;           // the lines of every report that went
		int nNext = 0;
		bool bCurrent = false;
		auto fAccount = [](int _i) { return "acct" + std::to_string(_i); };
		for (int Step = 0; Step < 800; ++Step)
		{
			int Action = int(Random() % 9);
			if (Action <= 2)
			{
				CMailPointer pMail = fg_Mail(nNext, Random() % 6 == 0 ? 1200 : 120);
				pMail->m_bCarriesPassword = Random() % 2 == 0;
				if (pMail->m_bCarriesPassword)
					pMail->m_Account = CStr(fAccount(nNext).c_str());
				++nNext;
				Queue.f_Add(static_cast<CMailPointer &&>(pMail));
			}
			else if (Action == 3 && !bCurrent)
				bCurrent = Queue.f_TakeNext() != nullptr;
			else if (Action == 4 && bCurrent)
			{
				CQueuedMail *pCurrent = Queue.f_GetCurrent();
				if (pCurrent->m_bLostMailReport)
					Reported += fg_Std(pCurrent->m_ReportLines);
				Queue.f_OnSent();
				bCurrent = false;
			}
			else if ((Action == 5 || Action == 8) && bCurrent)
			{
				CQueuedMail *pCurrent = Queue.f_GetCurrent();
				if (pCurrent->m_bCarriesPassword)
					Lost.insert(fg_Std(pCurrent->m_Account));
				Queue.f_OnDiscarded(CStr("EMAIL DISCARDED! expected return code 250 but return code was 550"), CStr("refused"));
				bCurrent = false;
			}
			else if (Action == 6 && bCurrent)
			{
				Queue.f_OnDeferred();
				bCurrent = false;
			}
			else if (Action == 7)
			{
				Queue.f_OnConnectionFailed();
				bCurrent = false;
				Fixture.m_Clock.m_Now += 100.0;
			}
			char const *pFault = Queue.f_GetInvariantFault();
			ASSERT_EQ(pFault, nullptr) << "step " << Step << ": " << pFault << " action " << Action << " pending " << Queue.f_GetPendingCount() << " current " << bCurrent;
			std::string Bytes = NVelTest::fg_ReadRaw(Fixture.m_Folder.f_WindowsOf("EmailSpool.dat"));
			auto Decoded = NVel::NQE::NSMTP::fg_DecodeSpool(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
			ASSERT_EQ(Decoded.m_nDamaged, 0) << "step " << Step << ": " << fg_Std(Decoded.m_FirstFault);
		}
		// Everything left goes, past every hold and pause.
		for (int i = 0; i < 10000 && Queue.f_GetPendingCount() > 0; ++i)
		{
			Fixture.m_Clock.m_Now += 100.0;
			if (!bCurrent)
				bCurrent = Queue.f_TakeNext() != nullptr;
			if (!bCurrent)
				continue;
			if (Queue.f_GetCurrent()->m_bLostMailReport)
				Reported += fg_Std(Queue.f_GetCurrent()->m_ReportLines);
			Queue.f_OnSent();
			bCurrent = false;
		}
		ASSERT_EQ(Queue.f_GetPendingCount(), 0);
		std::string Note = NVelTest::fg_ReadRaw(Fixture.m_Folder.f_WindowsOf("EmailSpoolLost.txt"));
		EXPECT_FALSE(Lost.empty());
		for (auto const &Account : Lost)
		{
			std::string Field = "\trefused\tP\t" + Account + "\r\n";
			EXPECT_TRUE(Reported.find(Field) != std::string::npos || Note.find(Field) != std::string::npos) << Account << " is in no report";
		}
		EXPECT_EQ(Reported.find("Lost Mail Report"), std::string::npos) << "a report listed by a report";
		mint nMore = 0;
		auto Discarded = Queue.f_TakeDiscarded(nMore);
		for (NVel::umint i = 0; i < Discarded.f_GetLen(); ++i)
			EXPECT_EQ(fg_Std(Discarded[i].m_Reason).find("aaaa"), std::string::npos);
	}
}

// Welcome mails pending at a stop carry their accounts through the next opening, which writes the spool
// and the names journal again: whatever befalls them afterwards (refused for good, past the age limit,
// their spool torn in the last record or overwritten at a later opening), the loss names each account.
TEST(SMTPMailQueue, TheAccountOutlivesEveryOpening)
{
	enum EFate
	{
		EFate_Refused,
		EFate_AgedOut,
		EFate_Torn,
		EFate_Overwritten,
	};
	struct CRow
	{
		char const *m_pName;
		EFate m_Fate;
		std::vector<std::string> m_Named; // the accounts the losses name, in order
	};
	std::vector<std::string> const Accounts = {"carol", "dave", "erin", "frank"};
	std::vector<CRow> const Rows = {
		{"refused after the opening", EFate_Refused, {"carol"}},
		{"past the age limit after the opening", EFate_AgedOut, Accounts},
		{"the spool torn in its last record, opened again", EFate_Torn, {"frank"}},
		{"the spool overwritten, opened again", EFate_Overwritten, Accounts},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		CStarts Starts;
		NVelTest::CTempFolder &Folder = Starts.m_Folder;
		CTestClock &Clock = Starts.m_Clock;
		auto fStart = [&](std::optional<CMailQueue> &o_Queue) { Starts.f_Start(o_Queue, true); };
		{
			std::optional<CMailQueue> First;
			fStart(First);
			for (size_t i = 0; i < Accounts.size(); ++i)
			{
				CMailPointer pMail = fg_PasswordMail(int(i));
				pMail->m_Account = CStr(Accounts[i].c_str());
				ASSERT_TRUE(First->f_Add(static_cast<CMailPointer &&>(pMail)));
			}
		}
		// The start after the stop: the opening writes both files whole.
		std::optional<CMailQueue> Queue;
		fStart(Queue);
		ASSERT_EQ(Queue->f_GetPendingCount(), mint(Accounts.size()));
		std::vector<std::string> Named;
		if (Row.m_Fate == EFate_Refused || Row.m_Fate == EFate_AgedOut)
		{
			if (Row.m_Fate == EFate_Refused)
			{
				ASSERT_NE(Queue->f_TakeNext(), nullptr);
				Queue->f_OnDiscarded(CStr("EMAIL DISCARDED! expected return code 250 but return code was 550"), CStr("refused"));
			}
			else
			{
				Clock.m_Now += CMailQueue::mc_MaxAge + 1.0;
				// The report of the four waits its hold: nothing is due.
				EXPECT_EQ(Queue->f_TakeNext(), nullptr);
			}
			mint nMore = 0;
			auto Discarded = Queue->f_TakeDiscarded(nMore);
			for (NVel::umint i = 0; i < Discarded.f_GetLen(); ++i)
				Named.push_back(fg_Std(Discarded[i].m_Account));
			std::string Note = NVelTest::fg_ReadRaw(Folder.f_WindowsOf("EmailSpoolLost.txt"));
			for (auto const &Account : Row.m_Named)
				EXPECT_NE(Note.find("\tP\t" + Account + "\r\n"), std::string::npos) << Note;
		}
		else
		{
			Queue.reset();
			std::wstring Spool = Folder.f_WindowsOf("EmailSpool.dat");
			std::string Bytes = NVelTest::fg_ReadRaw(Spool);
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Spool, Row.m_Fate == EFate_Torn ? Bytes.substr(0, Bytes.size() - 100) : std::string(Bytes.size(), 'x')));
			fStart(Queue);
			auto Damage = Queue->f_TakeSpoolDamage();
			for (NVel::umint i = 0; i < Damage.m_Lost.f_GetLen(); ++i)
				Named.push_back(fg_Std(Damage.m_Lost[i].m_Account));
		}
		EXPECT_EQ(Named, Row.m_Named);
		EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
	}
}

namespace
{
	// The records of a journal file (the spool's framing) after its 16-byte header: where each begins.
	std::vector<size_t> fg_RecordStarts(std::string const &_Bytes)
	{
		std::vector<size_t> Starts;
		for (size_t At = 16; At + 24 <= _Bytes.size();)
		{
			Starts.push_back(At);
			uint32_t Length = uint32_t(uint8_t(_Bytes[At + 4])) | (uint32_t(uint8_t(_Bytes[At + 5])) << 8) | (uint32_t(uint8_t(_Bytes[At + 6])) << 16)
				| (uint32_t(uint8_t(_Bytes[At + 7])) << 24);
			At += 24 + Length;
		}
		return Starts;
	}
}

// A spool cut inside its last record, a welcome mail's, beside a names journal that is whole, one record
// behind (a process killed between the spool's append and the journal's), or not there: the torn mail is
// named with its account every time, once. A record cut before its names reads is one mail lost without
// a name, unless the journal names it.
TEST(SMTPMailQueue, ATornRecordIsNamedWhateverTheJournalHolds)
{
	enum EJournal
	{
		EJournal_Whole,
		EJournal_OneBehind,
		EJournal_Absent,
	};
	struct CRow
	{
		char const *m_pName;
		EJournal m_Journal;
		bool m_bCutEarly; // inside the record's head, before its names
		std::vector<std::string> m_Lost; // "account" of each lost mail, "?" for one without a name
	};
	std::vector<CRow> const Rows = {
		{"the journal whole", EJournal_Whole, false, {"erin"}},
		{"the journal a record behind", EJournal_OneBehind, false, {"erin"}},
		{"no journal", EJournal_Absent, false, {"erin"}},
		{"cut before its names, the journal whole", EJournal_Whole, true, {"erin"}},
		{"cut before its names, the journal a record behind", EJournal_OneBehind, true, {"?"}},
		{"cut before its names, no journal", EJournal_Absent, true, {"?"}},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		CStarts Starts;
		NVelTest::CTempFolder &Folder = Starts.m_Folder;
		std::vector<std::string> &Lines = Starts.m_Lines;
		auto fStart = [&](std::optional<CMailQueue> &o_Queue) { Starts.f_Start(o_Queue, false); };
		{
			std::optional<CMailQueue> Queue;
			fStart(Queue);
			int i = 0;
			for (char const *pAccount : {"carol", "dave", "erin"})
			{
				CMailPointer pMail = fg_PasswordMail(i++);
				pMail->m_Account = CStr(pAccount);
				ASSERT_TRUE(Queue->f_Add(static_cast<CMailPointer &&>(pMail)));
			}
		}
		std::wstring SpoolPath = Folder.f_WindowsOf("EmailSpool.dat");
		std::wstring NamesPath = Folder.f_WindowsOf("EmailSpoolNames.dat");
		std::string Spool = NVelTest::fg_ReadRaw(SpoolPath);
		std::string Names = NVelTest::fg_ReadRaw(NamesPath);
		std::vector<size_t> SpoolRecords = fg_RecordStarts(Spool);
		std::vector<size_t> NameRecords = fg_RecordStarts(Names);
		ASSERT_EQ(Spool.compare(SpoolRecords.back(), 4, "MAIL"), 0) << "the spool ends with erin's record";
		ASSERT_EQ(Names.compare(NameRecords.back(), 4, "NAME"), 0) << "the journal ends with erin's name";
		size_t Cut = SpoolRecords.back() + (Row.m_bCutEarly ? 20 : 24 + 120);
		ASSERT_LT(Cut, Spool.size());
		ASSERT_TRUE(NVelTest::fg_WriteRaw(SpoolPath, Spool.substr(0, Cut)));
		if (Row.m_Journal == EJournal_OneBehind)
			ASSERT_TRUE(NVelTest::fg_WriteRaw(NamesPath, Names.substr(0, NameRecords.back())));
		else if (Row.m_Journal == EJournal_Absent)
			ASSERT_TRUE(DeleteFileW(NamesPath.c_str()));

		std::optional<CMailQueue> Queue;
		fStart(Queue);
		auto Damage = Queue->f_TakeSpoolDamage();
		std::vector<std::string> Lost;
		for (NVel::umint i = 0; i < Damage.m_Lost.f_GetLen(); ++i)
			Lost.push_back(Damage.m_Lost[i].m_RecipientAddress.f_IsEmpty() ? "?" : fg_Std(Damage.m_Lost[i].m_Account));
		EXPECT_EQ(Lost, Row.m_Lost);
		EXPECT_EQ(Queue->f_GetPendingCount(), 2) << "carol's and dave's mails are read whole";
		size_t nLostLines = size_t(std::count_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("EMAIL LOST! ", 0) == 0; }));
		EXPECT_EQ(nLostLines, 1u) << "one line for the torn mail";
		std::string Note = NVelTest::fg_ReadRaw(Folder.f_WindowsOf("EmailSpoolLost.txt"));
		EXPECT_EQ(Note.find("\tP\terin\r\n") != std::string::npos, Row.m_Lost[0] == "erin") << Note;
		EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
	}
}

// A Lost Mail Report waits in the spool when the process stops (or dies) before it goes: the next start
// sends that report, with its list, and no second one for the lines the note still holds; once it went,
// the note is gone. A report refused at the next start puts its list back into the note, for the start
// after, and the owner is told of its accounts.
TEST(SMTPMailQueue, AReportInTheSpoolGoesOnceAfterAStop)
{
	for (bool bRefusedAfter : {false, true})
	{
		SCOPED_TRACE(bRefusedAfter ? "the report refused after the start" : "the report sent after the start");
		CStarts Starts;
		NVelTest::CTempFolder &Folder = Starts.m_Folder;
		auto fStart = [&](std::optional<CMailQueue> &o_Queue) { Starts.f_Start(o_Queue, true); };
		{
			std::optional<CMailQueue> Queue;
			fStart(Queue);
			for (int i = 0; i < 2; ++i)
			{
				CMailPointer pMail = fg_PasswordMail(i);
				pMail->m_Account = CStr(i == 0 ? "carol" : "dave");
				ASSERT_TRUE(Queue->f_Add(static_cast<CMailPointer &&>(pMail)));
				ASSERT_NE(Queue->f_TakeNext(), nullptr);
				Queue->f_OnDiscarded(CStr("EMAIL DISCARDED! expected return code 250 but return code was 550"), CStr("refused"));
			}
			// The report holds for further losses: the process ends meanwhile, without a stop.
			ASSERT_EQ(Queue->f_GetPendingCount(), 1);
			EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
		}
		std::string Note = NVelTest::fg_ReadRaw(Folder.f_WindowsOf("EmailSpoolLost.txt"));
		ASSERT_NE(Note.find("\tP\tcarol\r\n"), std::string::npos) << Note;
		ASSERT_NE(Note.find("\tP\tdave\r\n"), std::string::npos) << Note;

		std::optional<CMailQueue> Queue;
		fStart(Queue);
		ASSERT_EQ(Queue->f_GetPendingCount(), 1) << "the report in the spool, and no second one from the note";
		CQueuedMail *pReport = Queue->f_TakeNext();
		ASSERT_NE(pReport, nullptr);
		EXPECT_TRUE(pReport->m_bLostMailReport);
		EXPECT_EQ(fg_Std(pReport->m_RecipientAddress), "admin@example.test");
		std::string Text = fg_Std(pReport->m_Message.f_GetPlainText());
		EXPECT_EQ(Text.rfind("Initial passwords lost, of these accounts: carol, dave.", 0), 0u) << Text;
		if (!bRefusedAfter)
		{
			Queue->f_OnSent();
			EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpoolLost.txt"))) << "the note goes with the report that went";
		}
		else
		{
			Queue->f_OnDiscarded(CStr("EMAIL DISCARDED! expected return code 250 but return code was 550"), CStr("refused"));
			mint nMore = 0;
			auto Discarded = Queue->f_TakeDiscarded(nMore);
			ASSERT_EQ(Discarded.f_GetLen(), 1u);
			EXPECT_TRUE(Discarded[0].m_bLostMailReport);
			EXPECT_EQ(fg_Std(Discarded[0].m_Account), "carol, dave");
			EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("EmailSpoolLost.txt")), Note) << "the list waits in the note, once";
		}
		EXPECT_EQ(Queue->f_GetPendingCount(), 0);
		EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
	}
}

// A process that ended between a loss's note line and the mail's DONE record leaves the mail in the
// spool and its loss in the note; one killed while it appended to the note leaves a line cut short, or
// an empty note. The next start sends the mail again and reports nothing of it (its line goes from the
// note), so a mail that is delivered after all is never reported lost; a line whose mail is not in the
// spool is reported as ever, and no note is left behind once the report went.
TEST(SMTPMailQueue, ALossNotedWhileItsMailIsStillInTheSpoolIsNotReported)
{
	// As a refusal notes them: one for the mail left in the spool, one for a mail gone before.
	std::string const Stale = "2024-01-31 08:03:09\tr1@example.test\twelcome 1\tthe mail server answered RCPT TO with '550 x'\trefused\tP\tcarol\r\n";
	std::string const Other = "2024-01-31 08:03:10\tr2@example.test\twelcome 2\tthe mail server answered RCPT TO with '550 x'\trefused\tP\tdave\r\n";
	struct CRow
	{
		char const *m_pName;
		std::string m_Note;
		bool m_bReport; // dave's loss is reported
	};
	std::vector<CRow> const Rows = {
		{"the line of the mail in the spool, beside another loss", Stale + Other, true},
		{"the line of the mail in the spool, cut short", Other + Stale.substr(0, 30), true},
		{"an empty note", "", false},
		{"only the line of the mail in the spool", Stale, false},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		CStarts Starts;
		{
			std::optional<CMailQueue> Queue;
			Starts.f_Start(Queue, true);
			CMailPointer pMail = fg_PasswordMail(1);
			pMail->m_Account = CStr("carol");
			ASSERT_TRUE(Queue->f_Add(static_cast<CMailPointer &&>(pMail)));
		}
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Starts.m_Folder.f_WindowsOf("EmailSpoolLost.txt"), Row.m_Note));

		std::optional<CMailQueue> Queue;
		Starts.f_Start(Queue, true);
		if (Row.m_bReport)
		{
			EXPECT_EQ(NVelTest::fg_ReadRaw(Starts.m_Folder.f_WindowsOf("EmailSpoolLost.txt")), Other);
		}
		else
			EXPECT_FALSE(NVelTest::fg_Exists(Starts.m_Folder.f_WindowsOf("EmailSpoolLost.txt")));
		std::vector<std::string> Sent;
		while (CQueuedMail *pMail = Queue->f_TakeNext())
		{
			if (pMail->m_bLostMailReport)
			{
				std::string Text = fg_Std(pMail->m_Message.f_GetPlainText());
				EXPECT_EQ(Text.rfind("Initial passwords lost, of these accounts: dave.", 0), 0u) << Text;
			}
			Sent.push_back(fg_Std(pMail->m_Subject));
			Queue->f_OnSent();
		}
		std::sort(Sent.begin(), Sent.end());
		std::vector<std::string> Expected = {"welcome 1"};
		if (Row.m_bReport)
			Expected.insert(Expected.begin(), "Lost Mail Report");
		EXPECT_EQ(Sent, Expected);
		EXPECT_FALSE(NVelTest::fg_Exists(Starts.m_Folder.f_WindowsOf("EmailSpoolLost.txt")));
		EXPECT_EQ(Queue->f_GetInvariantFault(), nullptr);
	}
}
