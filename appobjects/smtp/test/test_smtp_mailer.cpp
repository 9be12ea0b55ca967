#include "testenv/cert_store.h" // before the TLS library's headers

#include <gtest/gtest.h>

#include <algorithm>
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

// Every step of the dialogue refused with a temporary and a permanent code: the mail is discarded
// with its line, and the next mail goes on the same connection starting with RSET.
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
				Mailer.f_SendMail(CStr("A"), CStr("first@example.test"), CStr("1"), fg_Message("one"), 0);
				Mailer.f_SendMail(CStr("B"), CStr("second@example.test"), CStr("2"), fg_Message("two"), 0);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << Context;
				auto Lines = fg_LogTexts(Mailer);
				EXPECT_TRUE(fg_HasLine(Lines,
					"EMAIL DISCARDED! expected return code " + std::to_string(Step.m_Expected) + " but return code was " + std::to_string(Code)))
					<< Context << "\n" << fg_Join(Lines);
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Context;
			}
			auto Mails = Peer.f_GetMails();
			bool bFirstDataRefused = Verb == CSMTPScriptPeer::mc_pData;
			ASSERT_EQ(Mails.size(), bFirstDataRefused ? 2u : 1u) << Context;
			EXPECT_NE(Mails.back().find("To: B"), std::string::npos) << Context;
			EXPECT_EQ(Peer.f_GetConnectionCount(), 1) << Context << ": the next mail used the same connection";
			auto Commands = Peer.f_GetCommands();
			EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RSET")), 2) << Context;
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
	uint16_t Port = NVelTest::CLoopbackServer::fs_GetClosedPort();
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
