#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mail_queue.h"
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
// spool file holds exactly the pending mails (the file is what a killed process leaves), never more
// bytes than its limit, and the queue's own checks hold. The limit is small, so the file is written
// whole often (gone mails' records taking the room) and the oldest mails are dropped for room.
TEST(SMTPMailQueue, SpoolHoldsExactlyThePendingMailsAfterEveryStep)
{
	for (uint32_t Seed : {1u, 2u, 3u})
	{
		SCOPED_TRACE(Seed);
		CQueueFixture Fixture;
		CMailQueue &Queue = Fixture.m_Queue;
		mint const Limit = 6000;
		Queue.f_SetSpoolLimit(Limit);
		Queue.f_OpenSpool();
		std::mt19937 Random(Seed);
		std::set<std::string> Pending; // the model: subjects
		int nNext = 0;
		bool bCurrent = false;
		for (int Step = 0; Step < 600; ++Step)
		{
			int Action = int(Random() % 8);
			if (Action <= 2)
			{
				// Some mails are large: three of them fill the spool.
				size_t Body = Random() % 5 == 0 ? 1500 : 150;
				CMailPointer pMail = fg_Mail(nNext, Body);
				std::string Subject = fg_Std(pMail->m_Subject);
				++nNext;
				size_t nLinesBefore = Fixture.m_Lines.size();
				EXPECT_TRUE(Queue.f_Add(static_cast<CMailPointer &&>(pMail))) << "step " << Step;
				Pending.insert(Subject);
				// Dropped for room: each with its line, oldest first.
				for (size_t i = nLinesBefore; i < Fixture.m_Lines.size(); ++i)
				{
					std::string const &Line = Fixture.m_Lines[i];
					ASSERT_EQ(Line.rfind("EMAIL DROPPED! spool limit of 6000 bytes reached; the oldest mail, to r", 0), 0u) << Line;
					size_t Start = Line.find("'mail ") + 1;
					Pending.erase(Line.substr(Start, Line.find('\'', Start) - Start));
				}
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
			ASSERT_EQ(Fixture.f_Spooled(), std::vector<std::string>(Pending.begin(), Pending.end())) << "step " << Step;
			ASSERT_LE(Fixture.f_FileBytes(), Limit) << "step " << Step;
			ASSERT_EQ(Queue.f_GetPendingCount(), mint(Pending.size())) << "step " << Step;
		}
		EXPECT_TRUE(Fixture.f_HasLine("EMAIL DROPPED! spool limit")) << "the limit was never reached: the case proves less";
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
