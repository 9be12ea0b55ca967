#include "testenv/cert_store.h" // before the TLS library's headers

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mailer.h"
#include "testenv/peer_process.h"
#include "testenv/smtp_script_peer.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"
#include "testenv/test_wait.h"
#include "testenv/tls_peers.h"
#include "testenv/refusing_port.h"

using NVel::mint;
using NVel::NQE::CQEEmailSMTP;
using NVel::NStr::CStr;
using NVelTest::CPeerProcess;
using NVelTest::CSMTPScriptPeer;
using NVelTest::CSMTPServerPeer;

namespace
{
	constexpr double mc_Deadline = 30.0;

	CStr fg_Str(std::string const &_Text, NVel::NStr::EStrType _Type = NVel::NStr::EStrType_Unicode)
	{
		CStr Result;
		Result.f_AddStr(_Text.data(), mint(_Text.size()), _Type);
		return Result;
	}

	CQEEmailSMTP::CSettings fg_Settings(std::string const &_Host, int _Port)
	{
		CQEEmailSMTP::CSettings Settings;
		Settings.m_ServerHost = fg_Str(_Host, NVel::NStr::EStrType_OneUnit);
		Settings.m_ServerPort = _Port;
		Settings.m_SenderName = "Integration Service";
		Settings.m_SenderAddress = "service@example.test";
		return Settings;
	}

	CQEEmailSMTP::CMessage fg_Message(std::string const &_Text)
	{
		CQEEmailSMTP::CMessage Message;
		Message.f_AddParagraph(fg_Str(_Text), CStr(CQEEmailSMTP::CMessage::mc_pColourNote));
		return Message;
	}

	std::vector<std::string> fg_LogTexts(CQEEmailSMTP &_Mailer)
	{
		std::vector<std::string> Texts;
		CQEEmailSMTP::CLogLine Line;
		while (_Mailer.f_PopLogLine(Line))
			Texts.push_back(std::string(Line.m_Text.f_GetStr(), size_t(Line.m_Text.f_GetLen())));
		return Texts;
	}

	bool fg_HasLine(std::vector<std::string> const &_Lines, std::string const &_Text)
	{
		return std::find(_Lines.begin(), _Lines.end(), _Text) != _Lines.end();
	}

	std::string fg_Join(std::vector<std::string> const &_Lines)
	{
		std::string Text;
		for (auto const &Line : _Lines)
			Text += Line + "\n";
		return Text;
	}

	// Waits until a log line with the text has been kept (lines read are collected in io_Lines).
	bool fg_WaitForLine(CQEEmailSMTP &_Mailer, std::vector<std::string> &io_Lines, std::string const &_Text, double _Seconds)
	{
		DWORD Start = GetTickCount();
		for (;;)
		{
			for (auto &Line : fg_LogTexts(_Mailer))
				io_Lines.push_back(Line);
			if (fg_HasLine(io_Lines, _Text))
				return true;
			if (GetTickCount() - Start > DWORD(_Seconds * 1000))
				return false;
			Sleep(5);
		}
	}

	// The plain server, started once for the whole program.
	CSMTPServerPeer &fg_PlainServer()
	{
		static std::unique_ptr<CSMTPServerPeer> s_pServer = std::make_unique<CSMTPServerPeer>("plain");
		return *s_pServer;
	}
}

// Mails of every kind through the real server, each parsed back by Python's e-mail package.
TEST(SMTPMailer, DeliversToTheRealServer)
{
	CSMTPServerPeer &Server = fg_PlainServer();
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	int Base = Server.f_GetMessageCount();

	struct CCase
	{
		char const *m_pName;
		std::string m_RecipientName;
		std::string m_Subject;
		std::string m_Body;
		int32_t m_Importance;
		std::string m_ExpectedName;    // as Python decodes it
		std::string m_ExpectedSubject; // as Python decodes it
	};
	std::string LongSubject = "A rather long subject line that has to be folded over several lines of the header "
							  "\xE2\x80\x94 with a dash and more words at the end";
	std::vector<CCase> Cases = {
		{"ascii", "Bob", "Plain subject", "Hello Bob", 0, "Bob", "Plain subject"},
		{"latin-1", "J\xC3\xB6rg M\xC3\xBCller", "Gr\xC3\xBC\xC3\x9F" "e", "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e", 1, "J\xC3\xB6rg M\xC3\xBCller",
			"Gr\xC3\xBC\xC3\x9F" "e"},
		{"cyrillic", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xA2\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82", 0,
			"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
		{"cjk", "\xE5\xB1\xB1\xE7\x94\xB0", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x9C\xAC\xE6\x96\x87", 0, "\xE5\xB1\xB1\xE7\x94\xB0",
			"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
		{"above 16 bits", "Smiley \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 party", "\xF0\x9D\x84\x9E music", 0, "Smiley \xF0\x9F\x98\x80",
			"\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 party"},
		{"long subject", "Bob", LongSubject, "x", 0, "Bob", LongSubject},
		{"name with specials", "Smith, John (IT)", "s", "x", 0, "Smith, John (IT)", "s"},
		{"subject with a line end", "Bob", "Hi\r\nBcc: victim@example.test", "x", 0, "Bob", "Hi\r\nBcc: victim@example.test"},
		{"dot-led body lines", "Bob", "dots", ".\n..\n.end", 0, "Bob", "dots"},
		{"empty subject", "", "", "", 0, "bob@example.test", ""},
	};

	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	for (auto const &Case : Cases)
		EXPECT_TRUE(Mailer.f_SendMail(fg_Str(Case.m_RecipientName), CStr("bob@example.test"), fg_Str(Case.m_Subject), fg_Message(Case.m_Body),
			Case.m_Importance));
	// Queued before the settings: sent once the thread runs.
	Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
	EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);

	for (size_t i = 0; i < Cases.size(); ++i)
	{
		auto const &Case = Cases[i];
		auto Fields = Server.f_WaitForMessage(Base + int(i) + 1, mc_Deadline);
		ASSERT_TRUE(Fields) << Case.m_pName;
		auto &F = *Fields;
		EXPECT_EQ(F["parse_error"], "") << Case.m_pName;
		EXPECT_EQ(F["defects"], "0") << Case.m_pName;
		EXPECT_EQ(F["mail_from"], "service@example.test") << Case.m_pName;
		EXPECT_EQ(F["rcpt_tos"], "bob@example.test") << Case.m_pName;
		EXPECT_EQ(F["name.To"], Case.m_ExpectedName) << Case.m_pName;
		EXPECT_EQ(F["address.To"], "bob@example.test") << Case.m_pName;
		EXPECT_EQ(F["name.From"], "Integration Service") << Case.m_pName;
		EXPECT_EQ(F["address.From"], "service@example.test") << Case.m_pName;
		EXPECT_EQ(F["header.Subject"], Case.m_ExpectedSubject) << Case.m_pName;
		EXPECT_EQ(F["count.Subject"], "1") << Case.m_pName;
		EXPECT_EQ(F["header.X-Mailer"], "Tessora") << Case.m_pName;
		EXPECT_EQ(F["header.Importance"], Case.m_Importance ? "High" : "") << Case.m_pName;
		EXPECT_EQ(F["header.Return-Path"], "<service@example.test>") << Case.m_pName;
		EXPECT_EQ(F["count.Date"], "1") << Case.m_pName;
		EXPECT_EQ(F["content_type"], "multipart/alternative") << Case.m_pName;
		EXPECT_EQ(F["parts"], "text/plain,text/html") << Case.m_pName;
		std::string Plain = Case.m_Body;
		for (size_t At = 0; (At = Plain.find('\n', At)) != std::string::npos; At += 2)
			Plain.insert(At, "\r");
		EXPECT_EQ(F["text/plain"], Plain + "\r\n") << Case.m_pName;
		EXPECT_NE(F["text/html"].find("<body>"), std::string::npos) << Case.m_pName;
	}

	// The trace: the dialogue is logged, the message data never.
	auto Lines = fg_LogTexts(Mailer);
	EXPECT_TRUE(fg_HasLine(Lines, "Connecting to SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort()))) << fg_Join(Lines);
	EXPECT_TRUE(fg_HasLine(Lines, "Successfully connected to SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort()))) << fg_Join(Lines);
	EXPECT_TRUE(fg_HasLine(Lines, "sent: RSET\r\n"));
	EXPECT_TRUE(fg_HasLine(Lines, "sent: HELO 127.0.0.1\r\n"));
	EXPECT_TRUE(fg_HasLine(Lines, "sent: DATA\r\n"));
	EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: HELO 127.0.0.1\r\n")), 1) << "one introduction per connection";
	for (auto const &Line : Lines)
		EXPECT_EQ(Line.find("Content-Type"), std::string::npos) << "the data is never logged";
}

TEST(SMTPMailer, LargeBodyAndHtml)
{
	CSMTPServerPeer &Server = fg_PlainServer();
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	int Base = Server.f_GetMessageCount();

	// 5 MB of varied lines, one of them led by a dot.
	std::string Big;
	for (int i = 0; Big.size() < 5 * 1024 * 1024; ++i)
		Big += "line " + std::to_string(i) + " \xC3\xA4\xE2\x82\xAC " + std::string(size_t(i % 97), char('a' + i % 26)) + "\n";
	Big += ".\n";
	CQEEmailSMTP::CMessage BigMessage;
	BigMessage.f_AddPreformatted(fg_Str(Big), false);

	CQEEmailSMTP::CMessage Html;
	Html.f_AddHeading(CStr("Report <1> & \"more\""), CStr(CQEEmailSMTP::CMessage::mc_pColourFailure));
	Html.f_AddParagraph(CStr("it's 5 > 4"), CStr(CQEEmailSMTP::CMessage::mc_pColourSuccess));
	Html.f_AddLinkLines(CStr("see https://example.test/a?b=1&c=2 now"));
	Html.f_AddPreformatted(CStr("\tindented"), true);

	CQEEmailSMTP Mailer;
	Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
	Mailer.f_SendMail(CStr("Big"), CStr("big@example.test"), CStr("big"), BigMessage, 0);
	Mailer.f_SendMail(CStr("Html"), CStr("html@example.test"), CStr("html"), Html, 0);
	ASSERT_TRUE(Mailer.f_WaitForQueue(120.0));

	auto BigFields = Server.f_WaitForMessage(Base + 1, mc_Deadline);
	ASSERT_TRUE(BigFields);
	std::string BigPlain = Big;
	for (size_t At = 0; (At = BigPlain.find('\n', At)) != std::string::npos; At += 2)
		BigPlain.insert(At, "\r");
	EXPECT_EQ((*BigFields)["text/plain"].size(), BigPlain.size() + 2);
	EXPECT_TRUE((*BigFields)["text/plain"] == BigPlain + "\r\n") << "the 5 MB body arrives intact";

	auto HtmlFields = Server.f_WaitForMessage(Base + 2, mc_Deadline);
	ASSERT_TRUE(HtmlFields);
	std::string const &Body = (*HtmlFields)["text/html"];
	char const *Expected[] = {
		"<p><font size=\"2\" face=\"Verdana\" color=\"#884444\"><b>Report &#60;1&#62; &#38; &#34;more&#34;</b></font>\r\n</p>\r\n",
		"<p><font size=\"2\" face=\"Verdana\" color=\"#448844\">\r\nit&#39;s 5 &#62; 4<br>\r\n</font></p>\r\n",
		"<font size=\"2\" face=\"Verdana\">see&nbsp;<a href=\"https://example.test/a?b=1&#38;c=2\">https://example.test/a?b=1&#38;c=2</a>&nbsp;now\r\n</font><br>\r\n",
		"<font size=\"2\" face=\"Verdana\">&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;indented\r\n</font><br>\r\n",
		"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>",
	};
	for (char const *pPiece : Expected)
		EXPECT_NE(Body.find(pPiece), std::string::npos) << pPiece << "\nin\n" << Body;
}

TEST(SMTPMailer, RefusesAddressesThatChangeCommands)
{
	CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct(); });
	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
	char const *Refused[] = {"bob@example.test>\r\nRCPT TO: <eve@example.test", "<bob@example.test>", "bob @example.test", "bob@example.test\n"};
	for (char const *pAddress : Refused)
		EXPECT_FALSE(Mailer.f_SendMail(CStr("Bob"), CStr(pAddress), CStr("s"), fg_Message("x"), 0)) << pAddress;
	auto Lines = fg_LogTexts(Mailer);
	EXPECT_TRUE(fg_HasLine(Lines, "EMAIL REFUSED! recipient address with a control character, an angle bracket or a blank: bob@example.test>??RCPT TO: <eve@example.test"))
		<< fg_Join(Lines);

	EXPECT_TRUE(Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("s"), fg_Message("x"), 0));
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
	auto Commands = Peer.f_GetCommands();
	EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RCPT TO: <bob@example.test>")), 1);
	EXPECT_EQ(Peer.f_GetMails().size(), 1u);
}

// Every step of the dialogue refused once with a temporary and a permanent code. Permanent: the
// mail is discarded with its line. Temporary: the mail is kept and sent after the pause. Either way
// the next mail goes on the same connection, starting with RSET.
TEST(SMTPMailer, RefusalsAtEachStep)
{
	struct CCase
	{
		char const *m_pVerb;
		int m_Expected;
	};
	CCase Steps[] = {{"RSET", 250}, {"HELO", 250}, {"MAIL", 250}, {"RCPT", 250}, {"DATA", 354}, {CSMTPScriptPeer::mc_pData, 250}};
	for (auto const &Step : Steps)
	{
		for (int Code : {451, 554})
		{
			std::string Verb = Step.m_pVerb;
			bool bTemporary = Code < 500;
			// Only the first mail is refused.
			int nRefused = 0;
			CSMTPScriptPeer Peer([&](int, std::string const &_Command) -> CSMTPScriptPeer::CAct {
				if (_Command.rfind(Verb, 0) == 0 && nRefused++ == 0)
					return {CSMTPScriptPeer::EAct_Reply, std::to_string(Code) + " refused"};
				return {};
			});
			std::string Context = Verb + " " + std::to_string(Code);
			{
				CQEEmailSMTP Mailer;
				Mailer.f_SetLogging(true);
				Mailer.f_SetReconnectPause(0.3);
				Mailer.f_SendMail(CStr("A"), CStr("first@example.test"), CStr("1"), fg_Message("one"), 0);
				Mailer.f_SendMail(CStr("B"), CStr("second@example.test"), CStr("2"), fg_Message("two"), 0);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << Context;
				auto Lines = fg_LogTexts(Mailer);
				std::string Refusal = std::string(bTemporary ? "EMAIL DEFERRED!" : "EMAIL DISCARDED!") + " expected return code "
					+ std::to_string(Step.m_Expected) + " but return code was " + std::to_string(Code) + (bTemporary ? ", a temporary refusal" : "");
				EXPECT_TRUE(fg_HasLine(Lines, Refusal)) << Context << "\n" << fg_Join(Lines);
				EXPECT_EQ(fg_HasLine(Lines, "Mail kept queued; next attempt in 0.3 s"), bTemporary) << Context << "\n" << fg_Join(Lines);
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Context;
			}
			// The script peer records the data of a mail whose end it refused.
			auto Mails = Peer.f_GetMails();
			bool bFirstDataRefused = Verb == CSMTPScriptPeer::mc_pData;
			size_t nMails = (bTemporary ? 2u : 1u) + (bFirstDataRefused ? 1u : 0u);
			ASSERT_EQ(Mails.size(), nMails) << Context;
			EXPECT_NE(Mails[bFirstDataRefused ? 1 : 0].find("To: B"), std::string::npos) << Context << ": the second mail went meanwhile";
			if (bTemporary)
			{
				EXPECT_NE(Mails.back().find("To: A"), std::string::npos) << Context << ": the kept mail went after the pause";
			}
			EXPECT_EQ(Peer.f_GetConnectionCount(), 1) << Context << ": the next mail used the same connection";
			auto Commands = Peer.f_GetCommands();
			EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RSET")), bTemporary ? 3 : 2) << Context;
			// Refused before the introduction was through: the next mail introduces itself again.
			EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("HELO 127.0.0.1")), Verb == "HELO" ? 2 : 1) << Context;
		}
	}
}

TEST(SMTPMailer, ServerFaults)
{
	// Greeting other than 220: the mailer waits and sends nothing.
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct(); }, 1, "554 go away\r\n");
		CQEEmailSMTP Mailer;
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("1"), fg_Message("one"), 0);
		EXPECT_FALSE(Mailer.f_WaitForQueue(0.5));
		EXPECT_TRUE(Peer.f_GetCommands().empty());
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
	}
	// A silent server: the mail waits; stopping does not hang.
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct{CSMTPScriptPeer::EAct_Silent, ""}; }, 1);
		NVelTest::fg_RunWithin(mc_Deadline, [&] {
			CQEEmailSMTP Mailer;
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
			Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("1"), fg_Message("one"), 0);
			EXPECT_FALSE(Mailer.f_WaitForQueue(0.5));
			EXPECT_EQ(Mailer.f_GetPendingCount(), 1);
		});
		EXPECT_EQ(Peer.f_GetCommands(), std::vector<std::string>{"RSET"});
	}
	// A close in the middle of the data: the mail is sent again from the start on a new connection.
	{
		CSMTPScriptPeer Peer([](int _iConnection, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_iConnection == 0 && _Command == "DATA")
				return {CSMTPScriptPeer::EAct_CloseInData, ""};
			return {};
		});
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetReconnectPause(0.2);
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("resent"), fg_Message(std::string(200000, 'z')), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Lines = fg_LogTexts(Mailer);
		EXPECT_EQ(Peer.f_GetConnectionCount(), 2) << fg_Join(Lines);
		ASSERT_EQ(Peer.f_GetMails().size(), 1u);
		EXPECT_NE(Peer.f_GetMails()[0].find("Subject: resent"), std::string::npos);
		EXPECT_TRUE(fg_HasLine(Lines, "Disconnected")) << fg_Join(Lines);
		EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: HELO 127.0.0.1\r\n")), 2) << "a new introduction after the close";
	}
	// An over-long reply line: the connection closes and the mail is discarded; the next mail goes
	// on a new connection.
	{
		CSMTPScriptPeer Peer([](int _iConnection, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_iConnection == 0 && _Command.rfind("HELO", 0) == 0)
				return {CSMTPScriptPeer::EAct_Reply, "250-" + std::string(20000, 'x')};
			return {};
		});
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetReconnectPause(0.2);
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("first"), fg_Message("x"), 0);
		Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("second"), fg_Message("y"), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Lines = fg_LogTexts(Mailer);
		EXPECT_TRUE(fg_HasLine(Lines, "Reply line longer than 8192 bytes: closing the connection, mail to a@example.test discarded")) << fg_Join(Lines);
		ASSERT_EQ(Peer.f_GetMails().size(), 1u);
		EXPECT_NE(Peer.f_GetMails()[0].find("Subject: second"), std::string::npos);
		EXPECT_EQ(Peer.f_GetConnectionCount(), 2);
	}
	// A reply line shorter than four characters drops the mail without a line.
	{
		int nShort = 0;
		CSMTPScriptPeer Peer([&](int, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_Command.rfind("MAIL", 0) == 0 && nShort++ == 0)
				return {CSMTPScriptPeer::EAct_Reply, "25"};
			return {};
		});
		CQEEmailSMTP Mailer;
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("first"), fg_Message("x"), 0);
		Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("second"), fg_Message("y"), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		ASSERT_EQ(Peer.f_GetMails().size(), 1u);
		EXPECT_NE(Peer.f_GetMails()[0].find("Subject: second"), std::string::npos);
	}
}

// A failed connect keeps the mail (the queue bounded), and the next attempt follows after the pause.
TEST(SMTPMailer, FailedConnectKeepsTheQueue)
{
	NVelTest::CWinSockUser WinSock;
	std::optional<NVelTest::CRefusingPort> Refusing(std::in_place);
	uint16_t Port = Refusing->f_GetPort();
	// Declared first: the mailer goes before the server that it may still be connected to.
	std::optional<CSMTPScriptPeer> Peer;
	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	Mailer.f_SetQueueLimit(3);
	Mailer.f_SetReconnectPause(0.5);
	for (int i = 0; i < 5; ++i)
		Mailer.f_SendMail(CStr("R"), fg_Str("r" + std::to_string(i) + "@example.test"), fg_Str("mail " + std::to_string(i)), fg_Message("x"), 0);
	std::vector<std::string> Lines;
	EXPECT_TRUE(fg_HasLine(fg_LogTexts(Mailer), "EMAIL DROPPED! mail queue full (3 mails); the oldest mail, to r1@example.test, was dropped"));
	EXPECT_EQ(Mailer.f_GetPendingCount(), 3);
	EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);

	Mailer.f_SetSettings(fg_Settings("127.0.0.1", Port));
	ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "FAILED! to connect to SMTP server 127.0.0.1:" + std::to_string(Port), mc_Deadline)) << fg_Join(Lines);
	EXPECT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 0.5 s", 1.0)) << fg_Join(Lines);
	EXPECT_EQ(Mailer.f_GetPendingCount(), 3) << "the mail stays queued";
	// A second attempt follows after the pause.
	Lines.clear();
	EXPECT_TRUE(fg_WaitForLine(Mailer, Lines, "FAILED! to connect to SMTP server 127.0.0.1:" + std::to_string(Port), mc_Deadline)) << fg_Join(Lines);
	EXPECT_EQ(Mailer.f_GetPendingCount(), 3);

	// The server appears on that port: the next attempt delivers the three, in order.
	Refusing.reset();
	Peer.emplace([](int, std::string const &) { return CSMTPScriptPeer::CAct(); }, 8, "220 script.test ready\r\n", Port);
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
	auto Mails = Peer->f_GetMails();
	ASSERT_EQ(Mails.size(), 3u);
	for (int i = 0; i < 3; ++i)
		EXPECT_NE(Mails[size_t(i)].find("Subject: mail " + std::to_string(i + 2)), std::string::npos);
	EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
}

TEST(SMTPMailer, SettingsAndEmptyHost)
{
	// An empty host drops every mail at once, without a line.
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("1"), fg_Message("one"), 0);
		Mailer.f_SetSettings(CQEEmailSMTP::CSettings());
		EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		EXPECT_TRUE(fg_LogTexts(Mailer).empty());
	}
	// Logging off keeps no line at all; waiting 0 s returns at once.
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct{CSMTPScriptPeer::EAct_Silent, ""}; }, 2);
		CSMTPScriptPeer Other([](int, std::string const &) { return CSMTPScriptPeer::CAct(); });
		CQEEmailSMTP Mailer;
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("current"), fg_Message("one"), 0);
		// The first mail becomes current against the silent server; the second waits in the queue.
		DWORD Start = GetTickCount();
		while (Peer.f_GetCommands().empty() && GetTickCount() - Start < 20000)
			Sleep(5);
		Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("queued"), fg_Message("two"), 0);
		EXPECT_FALSE(Mailer.f_WaitForQueue(0.0));
		EXPECT_TRUE(fg_LogTexts(Mailer).empty());

		// New settings free the current mail and keep the queued one.
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Other.f_GetPort()));
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Mails = Other.f_GetMails();
		ASSERT_EQ(Mails.size(), 1u);
		EXPECT_NE(Mails[0].find("Subject: queued"), std::string::npos);
	}
}

namespace
{
	// The CA certificate in DER form, for the Windows store.
	std::string fg_DERFromPEM(std::string const &_PEM)
	{
		DWORD Length = 0;
		if (!CryptStringToBinaryA(_PEM.c_str(), DWORD(_PEM.size()), CRYPT_STRING_BASE64HEADER, nullptr, &Length, nullptr, nullptr))
			return {};
		std::string DER(Length, '\0');
		CryptStringToBinaryA(_PEM.c_str(), DWORD(_PEM.size()), CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE *>(DER.data()), &Length, nullptr, nullptr);
		DER.resize(Length);
		return DER;
	}

	// The test CA and server certificates, made once per program.
	NVelTest::CTestCertificates &fg_Certificates()
	{
		static NVelTest::CTestCertificates s_Certificates;
		return s_Certificates;
	}

	CQEEmailSMTP::CSettings fg_LoginSettings(int _Port, int32_t _TLSMode, std::string const &_Password)
	{
		CQEEmailSMTP::CSettings Settings = fg_Settings("localhost", _Port);
		Settings.m_bLoginConfigured = 1;
		Settings.m_LoginName = "mailer";
		Settings.m_Password = fg_Str(_Password, NVel::NStr::EStrType_OneUnit);
		Settings.m_TLSMode = _TLSMode;
		return Settings;
	}
}

TEST(SMTPMailer, StartTLSAndLogin)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	CSMTPServerPeer Server("starttls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	std::string Where = "localhost:" + std::to_string(Server.f_GetPort());

	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 2, "pa55word"));
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), fg_Str("Gesch\xC3\xBCtzt"), fg_Message("secret body"), 0);
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("second"), fg_Message("two"), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		auto Lines = fg_LogTexts(Mailer);
		EXPECT_TRUE(fg_HasLine(Lines, "Successfully established SSL connection to SMTP server " + Where)) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "sent: STARTTLS\r\n")) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "sent: AUTH LOGIN\r\n")) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "sent: bWFpbGVy\r\n")) << fg_Join(Lines);
		EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: AUTH LOGIN\r\n")), 1) << "the second mail needs no new login";
		for (auto const &Line : Lines)
			EXPECT_EQ(Line.find("cGE1NXdvcmQ="), std::string::npos) << "the password is never logged";
	}
	for (int i = 1; i <= 2; ++i)
	{
		auto Fields = Server.f_WaitForMessage(i, mc_Deadline);
		ASSERT_TRUE(Fields) << Server.f_Log();
		EXPECT_EQ((*Fields)["tls"], "1");
		EXPECT_EQ((*Fields)["login"], "mailer");
	}
	EXPECT_EQ((*Server.f_WaitForMessage(1, 0))["header.Subject"], "Gesch\xC3\xBCtzt");

	EXPECT_EQ(Server.f_GetMessageCount(), 2);
}

TEST(SMTPMailer, RefusedPasswordOverStartTLSDiscardsTheMail)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	CSMTPServerPeer Server("starttls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 2, "wrong"));
	Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("refused"), fg_Message("x"), 0);
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
	auto Lines = fg_LogTexts(Mailer);
	EXPECT_TRUE(fg_HasLine(Lines, "EMAIL DISCARDED! expected return code 235 but return code was 535")) << fg_Join(Lines);
	EXPECT_EQ(Server.f_GetMessageCount(), 0);
}

TEST(SMTPMailer, TLSFromTheFirstByte)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	CSMTPServerPeer Server("tls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();

	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 1, "pa55word"));
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("implicit"), fg_Message("x"), 1);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Lines = fg_LogTexts(Mailer);
		EXPECT_FALSE(fg_HasLine(Lines, "sent: STARTTLS\r\n")) << fg_Join(Lines);
	}
	auto Fields = Server.f_WaitForMessage(1, mc_Deadline);
	ASSERT_TRUE(Fields) << Server.f_Log();
	EXPECT_EQ((*Fields)["tls"], "1");
	EXPECT_EQ((*Fields)["login"], "mailer");
	EXPECT_EQ((*Fields)["header.Importance"], "High");

	// Dialled by its address, the server's certificate (DNS:localhost only) is not trusted: the mail
	// is dropped with the reasons.
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		CQEEmailSMTP::CSettings Settings = fg_LoginSettings(Server.f_GetPort(), 1, "pa55word");
		Settings.m_ServerHost = "127.0.0.1";
		Mailer.f_SetSettings(Settings);
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("untrusted"), fg_Message("x"), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Lines = fg_LogTexts(Mailer);
		EXPECT_TRUE(fg_HasLine(Lines, "FAILED! to establish SSL connection to SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort()))) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "Reported errors were: Hostname mismatch (valid hostnames in certificate: localhost, localhost)")) << fg_Join(Lines);
	}
	EXPECT_EQ(Server.f_GetMessageCount(), 1);
}

namespace
{
	// The delivered messages from _First on (numbered from 1), each as its "rcpt_tos" and "connection".
	struct CDelivered
	{
		std::vector<std::string> m_Recipients;
		std::vector<std::string> m_Connections;
		std::vector<std::string> m_Subjects;
	};

	CDelivered fg_Delivered(CSMTPServerPeer &_Server, int _First = 1)
	{
		CDelivered Delivered;
		for (int i = _First; i <= _Server.f_GetMessageCount(); ++i)
		{
			auto Fields = _Server.f_WaitForMessage(i, mc_Deadline);
			if (!Fields)
				break;
			Delivered.m_Recipients.push_back((*Fields)["rcpt_tos"]);
			Delivered.m_Connections.push_back((*Fields)["connection"]);
			Delivered.m_Subjects.push_back((*Fields)["header.Subject"]);
		}
		return Delivered;
	}

	std::string fg_Join(std::vector<std::string> const &_Texts, char const *_pSeparator)
	{
		std::string Text;
		for (auto const &Item : _Texts)
			Text += (Text.empty() ? "" : _pSeparator) + Item;
		return Text;
	}
}

// Refusals by the real server, temporary and permanent, decided per case: a temporary one keeps the
// mail (delivered once, later), a permanent one discards it with its line; the other mail goes on.
TEST(SMTPMailer, TemporaryAndPermanentRefusalsOfTheRealServer)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Faults;
		std::string m_Delivered;  // recipients in delivery order
		std::string m_Line;       // a log line the case must have
		std::string m_Connection; // of the last message
		int32_t m_MaxAttempts = CQEEmailSMTP::mc_DefaultMaxAttempts;
	};
	using P = CSMTPServerPeer;
	std::vector<CCase> Cases = {
		{"451 to MAIL FROM", P::fs_Fault("mail", 451, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"550 to MAIL FROM", P::fs_Fault("mail", 550, 1), "b@example.test", "EMAIL DISCARDED! expected return code 250 but return code was 550", "1"},
		{"451 to RCPT TO for one recipient of two", P::fs_Fault("rcpt", 451, 1, "a@example.test"), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"550 to RCPT TO for one recipient of two", P::fs_Fault("rcpt", 550, 1, "a@example.test"), "b@example.test",
			"EMAIL DISCARDED! expected return code 250 but return code was 550", "1"},
		{"452 to DATA", P::fs_Fault("data", 452, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 354 but return code was 452, a temporary refusal", "1"},
		{"451 to the end of the data", P::fs_Fault("dataend", 451, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"554 to the end of the data", P::fs_Fault("dataend", 554, 1), "b@example.test", "EMAIL DISCARDED! expected return code 250 but return code was 554",
			"1"},
		{"421 greeting, the server waiting for the client to go", P::fs_Fault("greeting", 421, 1), "a@example.test,b@example.test",
			"Server refused for now with return code 421: closing the connection", "2"},
		{"421 to MAIL FROM, the server closing", P::fs_Fault("mail", 421, 1), "a@example.test,b@example.test",
			"Server refused for now with return code 421: closing the connection", "2"},
		{"451 to every RCPT TO for one recipient: given up after the attempts", P::fs_Fault("rcpt", 451, 1000, "a@example.test"), "b@example.test",
			"EMAIL DISCARDED! mail to a@example.test not accepted after 3 attempts", "1", 3},
	};
	for (auto const &Case : Cases)
	{
		CSMTPServerPeer Server("plain", {}, {}, {}, {}, Case.m_Faults);
		ASSERT_TRUE(Server.f_IsReady()) << Case.m_pName << Server.f_Log();
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetReconnectPause(0.3);
			Mailer.f_SetMaxAttempts(Case.m_MaxAttempts);
			Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("first"), fg_Message("one"), 0);
			Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("second"), fg_Message("two"), 0);
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			// Each case is judged on its own: one that hangs does not hide the others.
			EXPECT_TRUE(Mailer.f_WaitForQueue(60.0)) << Case.m_pName << "\n" << fg_Join(fg_LogTexts(Mailer)) << Server.f_Log();
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Case.m_pName;
			Lines = fg_LogTexts(Mailer);
		}
		EXPECT_TRUE(fg_HasLine(Lines, Case.m_Line)) << Case.m_pName << "\n" << fg_Join(Lines);
		CDelivered Delivered = fg_Delivered(Server);
		EXPECT_EQ(fg_Join(Delivered.m_Recipients, ","), Case.m_Delivered) << Case.m_pName << ": every kept mail arrives once\n" << fg_Join(Lines);
		if (!Delivered.m_Connections.empty())
		{
			EXPECT_EQ(Delivered.m_Connections.back(), Case.m_Connection) << Case.m_pName;
		}
		bool bDiscards = Case.m_Delivered.find("a@") == std::string::npos;
		EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("EMAIL DISCARDED!", 0) == 0; }),
			bDiscards ? 1 : 0)
			<< Case.m_pName << "\n" << fg_Join(Lines);
	}
}

// A mail queued when the server is back is sent at once, not after the reconnect pause that follows a
// failure: after the server closed the connection, and after a connect that failed.
TEST(SMTPMailer, NewMailConnectsAtOnce)
{
	// Well under the 30 s pause the mailer keeps after a failure.
	constexpr double mc_Prompt = 10.0;
	for (bool bAfterFailedConnect : {false, true})
	{
		char const *pContext = bAfterFailedConnect ? "after a failed connect" : "after the server closed the connection";
		CSMTPServerPeer Server("plain");
		ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
		std::string Where = "127.0.0.1:" + std::to_string(Server.f_GetPort());
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		ASSERT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		std::vector<std::string> Lines;
		if (bAfterFailedConnect)
		{
			Server.f_Kill();
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("kept"), fg_Message("one"), 0);
			ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
		}
		else
		{
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Successfully connected to SMTP server " + Where, mc_Deadline)) << fg_Join(Lines);
			Server.f_Kill();
			ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Disconnected", mc_Deadline)) << fg_Join(Lines);
		}
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << pContext;
		ASSERT_TRUE(Server.f_Restart()) << Server.f_Log();
		Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("new"), fg_Message("two"), 0);
		int nExpected = bAfterFailedConnect ? 2 : 1;
		if (!Server.f_WaitForMessage(nExpected, mc_Prompt))
		{
			ADD_FAILURE() << pContext << ": not sent within " << mc_Prompt << " s\n" << fg_Join(Lines) << fg_Join(fg_LogTexts(Mailer));
			continue;
		}
		CDelivered Delivered = fg_Delivered(Server);
		EXPECT_EQ(fg_Join(Delivered.m_Subjects, ","), bAfterFailedConnect ? "kept,new" : "new") << pContext;
		EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << pContext;
	}
}

// Plain text behind the server's 220 to STARTTLS would be read after the handshake as if the TLS
// server had sent it: the connection is closed before the handshake, the mail kept and sent over the
// next connection.
TEST(SMTPMailer, StartTLSWithBytesBehindThe220)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	CSMTPServerPeer Server("starttls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word",
		CSMTPServerPeer::fs_Fault("starttls", 220, 1, "250 AUTH injected"));
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();

	std::vector<std::string> Lines;
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetReconnectPause(0.5);
		Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 2, "pa55word"));
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("after STARTTLS"), fg_Message("x"), 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer)) << Server.f_Log();
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		Lines = fg_LogTexts(Mailer);
	}
	EXPECT_TRUE(fg_HasLine(Lines, "FAILED! 19 bytes arrived behind the 220 reply to STARTTLS, before the TLS handshake: closing the connection"))
		<< fg_Join(Lines);
	EXPECT_TRUE(fg_HasLine(Lines, "Mail kept queued; next attempt in 0.5 s")) << fg_Join(Lines);
	EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("Successfully established SSL connection to SMTP server localhost:")
		+ std::to_string(Server.f_GetPort())), 1) << "no handshake on the first connection\n" << fg_Join(Lines);
	ASSERT_EQ(Server.f_GetMessageCount(), 1) << fg_Join(Lines);
	auto Fields = *Server.f_WaitForMessage(1, mc_Deadline);
	EXPECT_EQ(Fields["connection"], "2") << "not sent over the connection that carried the bytes";
	EXPECT_EQ(Fields["tls"], "1");
	EXPECT_EQ(Fields["login"], "mailer");
	EXPECT_EQ(Fields["header.Subject"], "after STARTTLS");
}

namespace
{
	// Names in the folder that begin with _Prefix.
	std::vector<std::string> fg_FilesStartingWith(NVelTest::CTempFolder const &_Folder, std::string const &_Prefix)
	{
		std::vector<std::string> Names;
		WIN32_FIND_DATAW Data;
		HANDLE hFind = FindFirstFileW((_Folder.f_Windows() + L"\\*").c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return Names;
		do
		{
			std::string Name;
			for (wchar_t const *p = Data.cFileName; *p; ++p)
				Name += char(*p);
			if (Name.rfind(_Prefix, 0) == 0)
				Names.push_back(Name);
		} while (FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Names;
	}

	bool fg_WaitUntilGone(std::wstring const &_Path, double _Seconds)
	{
		DWORD Start = GetTickCount();
		while (NVelTest::fg_Exists(_Path))
		{
			if (GetTickCount() - Start > DWORD(_Seconds * 1000))
				return false;
			Sleep(10);
		}
		return true;
	}

	// Three mails kept by a mailer that never reached its server, in the spool of _Folder.
	void fg_SpoolThreeMails(NVelTest::CTempFolder const &_Folder, uint16_t _DeadPort)
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSpoolFolder(CStr(_Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", _DeadPort));
		for (int i = 1; i <= 3; ++i)
		{
			Mailer.f_SendMail(CStr("Reader"), fg_Str("r" + std::to_string(i) + "@example.test"), fg_Str("spool mail " + std::to_string(i)),
				fg_Message("initial password Secret-" + std::to_string(i)), i == 2 ? 1 : 0);
		}
		std::vector<std::string> Lines;
		fg_WaitForLine(Mailer, Lines, "FAILED! to connect to SMTP server 127.0.0.1:" + std::to_string(_DeadPort), mc_Deadline);
	}
}

// The service stops while the server is down: the queued mails go to the spool beside the logs;
// the next start, with the server up, sends each of them once and removes the spool.
TEST(SMTPMailer, SpoolKeepsMailAcrossAStop)
{
	NVelTest::CTempFolder Folder;
	std::wstring SpoolPath = Folder.f_WindowsOf("EmailSpool.dat");
	CSMTPServerPeer Server("plain");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	Server.f_Kill();

	std::string Subjects[] = {"Change log", "Welcome J\xC3\xB6rg", "Error Report"};
	std::vector<std::string> Lines;
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
		Mailer.f_SendMail(CStr("Admin"), CStr("admin@example.test"), fg_Str(Subjects[0]), fg_Message("3 resources created"), 0);
		Mailer.f_SendMail(fg_Str("J\xC3\xB6rg"), CStr("joerg@example.test"), fg_Str(Subjects[1]), fg_Message("Your password: Xy7-initial"), 1);
		// Queued after the failed connect too.
		ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
		Mailer.f_SendMail(CStr("Admin"), CStr("admin@example.test"), fg_Str(Subjects[2]), fg_Message("LDAP server down"), 1);
		EXPECT_FALSE(Mailer.f_WaitForQueue(0.5));
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath)) << "written at the stop";
	}
	ASSERT_TRUE(NVelTest::fg_Exists(SpoolPath));

	ASSERT_TRUE(Server.f_Restart()) << Server.f_Log();
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
		EXPECT_TRUE(fg_WaitUntilGone(SpoolPath, mc_Deadline)) << "removed once its mails have gone";
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		Lines = fg_LogTexts(Mailer);
	}
	EXPECT_TRUE(fg_HasLine(Lines, "EMAIL SPOOL: 3 mails read from " + Folder.f_Framework("EmailSpool.dat"))) << fg_Join(Lines);
	for (auto const &Line : Lines)
		EXPECT_EQ(Line.find("Xy7-initial"), std::string::npos) << "no body in the log: " << Line;
	CDelivered Delivered = fg_Delivered(Server);
	ASSERT_EQ(Delivered.m_Subjects.size(), 3u) << fg_Join(Lines);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(Delivered.m_Subjects[size_t(i)], Subjects[i]);
	auto Welcome = *Server.f_WaitForMessage(2, mc_Deadline);
	EXPECT_EQ(Welcome["name.To"], "J\xC3\xB6rg");
	EXPECT_EQ(Welcome["header.Importance"], "High");
	EXPECT_EQ(Welcome["text/plain"], "Your password: Xy7-initial\r\n");
	EXPECT_NE(Welcome["text/html"].find("Your password: Xy7-initial"), std::string::npos);
	EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath));

	// A later stop with nothing queued leaves no spool behind.
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
	}
	EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath));
	EXPECT_EQ(Server.f_GetMessageCount(), 3);
}

// A spool damaged on disk is reported and set aside; every mail it still holds whole is sent.
TEST(SMTPMailer, DamagedSpool)
{
	CSMTPServerPeer &Server = fg_PlainServer();
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	NVelTest::CWinSockUser WinSock;
	NVelTest::CRefusingPort const Refusing;
	uint16_t DeadPort = Refusing.f_GetPort();

	struct CCase
	{
		char const *m_pName;
		std::function<void(std::string &io_Spool, std::wstring const &_Path)> m_fDamage;
		std::string m_Delivered; // subjects' numbers
		std::string m_Fault;     // the first damage named, empty: none
		// The reading mailer's spool limit for the spool as written; none: the default.
		std::function<mint(std::string const &_Spool)> m_fSpoolLimit = {};
	};
	auto fFind = [](std::string const &_Bytes, std::string const &_Text) { return _Bytes.find(_Text); };
	std::vector<CCase> Cases = {
		{"cut inside the last mail", [](std::string &io_Spool, std::wstring const &) { io_Spool.resize(io_Spool.size() - 7); }, "1,2",
			"runs past the end of the file"},
		{"a byte of the middle mail changed",
			[&](std::string &io_Spool, std::wstring const &) { io_Spool[fFind(io_Spool, "spool mail 2") + 3] ^= 0x20; }, "1,3",
			"does not match its checksum"},
		{"its head overwritten", [](std::string &io_Spool, std::wstring const &) { io_Spool.replace(0, 8, "garbage!"); }, "1,2,3",
			"no spool header at the start"},
		{"not a spool at all", [](std::string &io_Spool, std::wstring const &) { io_Spool = "a text file that someone saved here\r\n"; }, "",
			"no spool header at the start"},
		{"longer than the limit", [](std::string &, std::wstring const &) {}, "1", "the file is longer than the limit of ",
			// Room for the first mail and part of the second.
			[&](std::string const &_Spool) { return mint(fFind(_Spool, "spool mail 2") + 8); }},
		// Not damage: a write that never reached its rename left a partial temporary file beside the spool.
		{"a crash during a write",
			[](std::string &io_Spool, std::wstring const &_Path) { NVelTest::fg_WriteRaw(_Path + L".tmp", io_Spool.substr(0, io_Spool.size() / 2)); },
			"1,2,3", ""},
	};
	for (auto const &Case : Cases)
	{
		NVelTest::CTempFolder Folder;
		std::wstring SpoolPath = Folder.f_WindowsOf("EmailSpool.dat");
		fg_SpoolThreeMails(Folder, DeadPort);
		std::string Spool = NVelTest::fg_ReadRaw(SpoolPath);
		ASSERT_NE(Spool.find("spool mail 3"), std::string::npos) << Case.m_pName << ": three mails in the spool";
		mint SpoolLimit = Case.m_fSpoolLimit ? Case.m_fSpoolLimit(Spool) : CQEEmailSMTP::mc_DefaultSpoolLimit;
		Case.m_fDamage(Spool, SpoolPath);
		NVelTest::fg_WriteRaw(SpoolPath, Spool);

		int Base = Server.f_GetMessageCount();
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolLimit(SpoolLimit);
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << Case.m_pName << "\n" << fg_Join(fg_LogTexts(Mailer));
			EXPECT_TRUE(fg_WaitUntilGone(SpoolPath, mc_Deadline)) << Case.m_pName;
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Case.m_pName;
			Lines = fg_LogTexts(Mailer);
		}
		CDelivered Delivered = fg_Delivered(Server, Base + 1);
		std::vector<std::string> Numbers;
		for (auto const &Subject : Delivered.m_Subjects)
			Numbers.push_back(Subject.substr(Subject.rfind(' ') + 1));
		EXPECT_EQ(fg_Join(Numbers, ","), Case.m_Delivered) << Case.m_pName << "\n" << fg_Join(Lines);

		auto Damaged = fg_FilesStartingWith(Folder, "EmailSpool.dat.damaged-");
		auto iReport = std::find_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("EMAIL SPOOL DAMAGED! ", 0) == 0; });
		if (Case.m_Fault.empty())
		{
			EXPECT_TRUE(Damaged.empty()) << Case.m_pName;
			EXPECT_EQ(iReport, Lines.end()) << Case.m_pName;
			EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath + L".tmp")) << Case.m_pName;
			continue;
		}
		ASSERT_NE(iReport, Lines.end()) << Case.m_pName << "\n" << fg_Join(Lines);
		EXPECT_NE(iReport->find(Case.m_Fault), std::string::npos) << Case.m_pName << ": " << *iReport;
		EXPECT_NE(iReport->find(std::to_string(std::count(Case.m_Delivered.begin(), Case.m_Delivered.end(), ',') + !Case.m_Delivered.empty())
					  + " mails recovered"),
			std::string::npos)
			<< *iReport;
		// Set aside as it was found, for a person to look at.
		ASSERT_EQ(Damaged.size(), 1u) << Case.m_pName;
		EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf(Damaged[0])), Spool) << Case.m_pName;
		EXPECT_TRUE(fg_HasLine(Lines, "EMAIL SPOOL: the damaged file was set aside as " + Folder.f_Framework(Damaged[0]))) << fg_Join(Lines);
	}
}
