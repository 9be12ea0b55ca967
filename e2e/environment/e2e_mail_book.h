#pragma once

// The mails the SMTP test server kept, read once each and counted by subject and recipient: a suite
// that makes thousands of welcome mails asks "did each arrive once?" many times, and reading every
// parsed message again for each question would cost minutes under Wine.
//
//   CE2EMailBook Book(Environment.f_Smtp());
//   Book.f_Update();                                      // reads the messages that arrived since
//   Book.f_Count("Welcome to the project server", "alice@vel.test");
//   Book.f_CountFrom(Mark, "Corvane Auth Integration Error Report");   // only those after a mark

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testenv/smtp_server_peer.h"

namespace NVelE2E
{
	struct CE2EMail
	{
		std::string m_Subject;
		std::string m_Recipients; // the envelope's RCPT TO addresses, comma-separated
		std::string m_Text;       // the plain-text part
	};

	class CE2EMailBook
	{
	public:
		explicit CE2EMailBook(NVelTest::CSMTPServerPeer &_Smtp)
			: m_Smtp(_Smtp)
		{
		}

		// Reads every message that has arrived since the last call; the number of messages kept so far.
		int f_Update()
		{
			int Count = m_Smtp.f_GetMessageCount();
			while (int(m_Mails.size()) < Count)
			{
				auto Fields = m_Smtp.f_WaitForMessage(int(m_Mails.size()) + 1, 5.0);
				CE2EMail Mail;
				if (Fields)
				{
					Mail.m_Subject = (*Fields)["header.Subject"];
					Mail.m_Recipients = (*Fields)["rcpt_tos"];
					Mail.m_Text = (*Fields)["text/plain"];
				}
				else
					Mail.m_Subject = "(unreadable)";
				m_Mails.push_back(Mail);
			}
			return int(m_Mails.size());
		}

		// Mails from index _From (0-based, as f_Update counts) whose subject is _Subject (exactly: a report's
		// subject is the start of its "- Resolved" one) and, when given, whose recipients are exactly
		// _Recipient.
		int f_CountFrom(int _From, std::string const &_Subject, std::string const &_Recipient = {})
		{
			f_Update();
			int Count = 0;
			for (size_t i = size_t(_From); i < m_Mails.size(); ++i)
				Count += m_Mails[i].m_Subject == _Subject && (_Recipient.empty() || m_Mails[i].m_Recipients == _Recipient);
			return Count;
		}

		// Mails from index _From with the subject _Subject whose text holds _Text.
		int f_CountWithText(int _From, std::string const &_Subject, std::string const &_Text)
		{
			f_Update();
			int Count = 0;
			for (size_t i = size_t(_From); i < m_Mails.size(); ++i)
				Count += m_Mails[i].m_Subject == _Subject && m_Mails[i].m_Text.find(_Text) != std::string::npos;
			return Count;
		}

		int f_Count(std::string const &_Subject, std::string const &_Recipient = {})
		{
			return f_CountFrom(0, _Subject, _Recipient);
		}

		// Recipient -> how many mails with the subject _Subject (exactly, as f_CountFrom) it got, from index
		// _From.
		std::map<std::string, int> f_PerRecipient(int _From, std::string const &_Subject)
		{
			f_Update();
			std::map<std::string, int> Counts;
			for (size_t i = size_t(_From); i < m_Mails.size(); ++i)
				if (m_Mails[i].m_Subject == _Subject)
					++Counts[m_Mails[i].m_Recipients];
			return Counts;
		}

		// Waits until at least _nWanted mails from _From have the subject _Subject (and go to _Recipient when
		// given), at most _Seconds; the count reached.
		int f_WaitFor(int _From, std::string const &_Subject, int _nWanted, double _Seconds, std::string const &_Recipient = {})
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			for (;;)
			{
				int Count = f_CountFrom(_From, _Subject, _Recipient);
				if (Count >= _nWanted || std::chrono::steady_clock::now() >= Deadline)
					return Count;
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			}
		}

		// Subjects from index _From, one a line (for failure messages).
		std::string f_Subjects(int _From)
		{
			f_Update();
			std::string Text;
			for (size_t i = size_t(_From); i < m_Mails.size(); ++i)
				Text += "  " + std::to_string(i + 1) + ": " + m_Mails[i].m_Subject + " -> " + m_Mails[i].m_Recipients + "\n";
			return Text;
		}

		// Subject and text of the mails from index _From with the subject _Subject (for failure messages).
		std::string f_Texts(int _From, std::string const &_Subject)
		{
			f_Update();
			std::string Text;
			for (size_t i = size_t(_From); i < m_Mails.size(); ++i)
				if (m_Mails[i].m_Subject == _Subject)
					Text += "  --- " + std::to_string(i + 1) + ": " + m_Mails[i].m_Subject + " -> " + m_Mails[i].m_Recipients + "\n" + m_Mails[i].m_Text + "\n";
			return Text;
		}

		CE2EMail const &f_Mail(int _Index)
		{
			return m_Mails[size_t(_Index)];
		}

	private:
		NVelTest::CSMTPServerPeer &m_Smtp;
		std::vector<CE2EMail> m_Mails;
	};
}
