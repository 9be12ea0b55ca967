#include "testenv/cert_store.h" // before the TLS library's headers

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_mailer.h"
#include "testenv/loopback_namespace.h"
#include "testenv/peer_process.h"
#include "testenv/program_run.h"
#include "testenv/smtp_script_peer.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"
#include "testenv/test_wait.h"
#include "testenv/tls_peers.h"
#include "testenv/refusing_port.h"
#include "vel/runtime/net/socket_context.h"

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
	EXPECT_TRUE(fg_HasLine(Lines, "sent: EHLO 127.0.0.1\r\n"));
	EXPECT_TRUE(fg_HasLine(Lines, "sent: DATA\r\n"));
	EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: EHLO 127.0.0.1\r\n")), 1) << "one introduction per connection";
	auto iFirstSent = std::find_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("sent: ", 0) == 0; });
	ASSERT_NE(iFirstSent, Lines.end());
	EXPECT_EQ(*iFirstSent, "sent: EHLO 127.0.0.1\r\n") << "nothing before the introduction on a fresh connection";
	EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: RSET\r\n")), std::ptrdiff_t(Cases.size() - 1)) << "RSET between mails only";
	for (auto const &Line : Lines)
		EXPECT_EQ(Line.find("Content-Type"), std::string::npos) << "the data is never logged";
}

// A mail server given as a numeric address on a host whose only IPv4 address is the loopback: the address
// is used as it stands, where a look-up with AI_ADDRCONFIG answers "Host not found" (and the mailer's
// back-off held every mail). The resolution runs inside a network namespace of its own, the server
// outside it (where Wine's sockets are: testenv/loopback_namespace.h); the outer test checks the server.
TEST(SMTPMailer, DISABLED_NumericServerInLoopbackOnlyNamespace)
{
	ASSERT_TRUE(NVelTest::fg_InLoopbackNamespace()) << "run by NumericServerOnALoopbackOnlyHost only";
	ASSERT_TRUE(NVelTest::fg_AddrConfigRefusesLoopbackLiteral()) << "the namespace has an IPv4 address besides the loopback";

	// Numeric addresses as they stand; a name that does not resolve still fails as before.
	auto &Context = NVel::NNet::CWindowsSocketContext::fs_Get();
	struct CCase
	{
		char const *m_pHost;
		uint32_t m_Type; // 0: the resolution fails
		char const *m_pAddress; // as inet_ntop writes it
	} const Cases[] = {
		{"127.0.0.1", 1, "127.0.0.1"},
		{"127.0.0.2", 1, "127.0.0.2"},
		{"::1", 2, "::1"},
		{"::ffff:127.0.0.1", 2, "::ffff:127.0.0.1"},
		{"no-such-host.invalid", 0, nullptr},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pHost);
		try
		{
			auto pAddress = Context.f_ResolveAddress(NVel::NStr::CMStr(Case.m_pHost));
			ASSERT_TRUE(pAddress);
			EXPECT_EQ(pAddress->f_GetType(), Case.m_Type);
			char Text[64] = {};
			sockaddr const *pSockAddr = static_cast<sockaddr const *>(pAddress->f_GetSockAddr());
			if (pSockAddr->sa_family == AF_INET)
				inet_ntop(AF_INET, (void *)&reinterpret_cast<sockaddr_in const *>(pSockAddr)->sin_addr, Text, sizeof(Text));
			else
				inet_ntop(AF_INET6, (void *)&reinterpret_cast<sockaddr_in6 const *>(pSockAddr)->sin6_addr, Text, sizeof(Text));
			EXPECT_STREQ(Text, Case.m_pAddress);
		}
		catch (NVel::NException::CExceptionBase const &_Exception)
		{
			std::string Message = _Exception.f_GetErrorStr().f_GetStr();
			EXPECT_EQ(Case.m_Type, 0u) << Message;
			EXPECT_EQ(Message.rfind("Could not resolve address, windows returned: ", 0), 0u) << Message;
		}
	}
	// What a name of the loopback does here, for the record (the name path still asks with AI_ADDRCONFIG).
	try
	{
		Context.f_ResolveAddress(NVel::NStr::CMStr("localhost"));
		std::printf("measured: \"localhost\" resolves in the loopback-only namespace\n");
	}
	catch (NVel::NException::CExceptionBase const &_Exception)
	{
		std::printf("measured: \"localhost\" does not resolve in the loopback-only namespace: %s\n", _Exception.f_GetErrorStr().f_GetStr());
	}

	// The mailer connects to the server at its numeric address and sends the mail.
	char const *pPort = std::getenv("VEL_TEST_SMTP_PORT");
	ASSERT_NE(pPort, nullptr);
	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	EXPECT_TRUE(Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("Numeric server"), fg_Message("Hello"), 0));
	Mailer.f_SetSettings(fg_Settings("127.0.0.1", std::atoi(pPort)));
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
	auto Lines = fg_LogTexts(Mailer);
	EXPECT_TRUE(fg_HasLine(Lines, std::string("Successfully connected to SMTP server 127.0.0.1:") + pPort)) << fg_Join(Lines);
	EXPECT_TRUE(fg_HasLine(Lines, "sent: DATA\r\n")) << fg_Join(Lines);
	EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
}

TEST(SMTPMailer, NumericServerOnALoopbackOnlyHost)
{
	CSMTPServerPeer Server("plain");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	int Base = Server.f_GetMessageCount();
	NVelTest::CLoopbackNamespaceRun Run("SMTPMailer.DISABLED_NumericServerInLoopbackOnlyNamespace", 180.0,
		{{"VEL_TEST_SMTP_PORT", std::to_string(Server.f_GetPort())}});
	if (Run.f_NoNamespace())
		GTEST_SKIP() << "no network namespace can be made here (unshare needs root)";
	EXPECT_TRUE(Run.f_Passed()) << "exit " << (Run.f_ExitCode() ? std::to_string(*Run.f_ExitCode()) : std::string("(none in time)")) << "\n"
								<< Run.f_Output();
	auto Fields = Server.f_WaitForMessage(Base + 1, mc_Deadline);
	ASSERT_TRUE(Fields) << Server.f_Log();
	EXPECT_EQ((*Fields)["header.Subject"], "Numeric server");
	EXPECT_EQ((*Fields)["rcpt_tos"], "bob@example.test");
	std::string Output = Run.f_Output();
	size_t Measured = Output.find("measured: ");
	if (Measured != std::string::npos)
		std::printf("%s\n", Output.substr(Measured, Output.find('\n', Measured) - Measured).c_str());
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

// Every step of the dialogue refused once with a temporary and a permanent code. A step of the mail
// (MAIL, RCPT, DATA, the message): permanent discards the mail with its line, temporary keeps it for
// after the pause, and the next mail goes on the same connection, starting with RSET. A step of the
// session (EHLO, and RSET between two mails): whatever the code, the connection ends, said once at
// level 0, no mail is discarded, and the next connection after the pause sends both; but a permanent
// refusal of EHLO is a server that does not know it: HELO follows on the same connection, and both
// mails go.
TEST(SMTPMailer, RefusalsAtEachStep)
{
	struct CCase
	{
		char const *m_pVerb;
		int m_Expected;
		bool m_bSession;
	};
	CCase Steps[] = {{"RSET", 250, true}, {"EHLO", 250, true}, {"MAIL", 250, false}, {"RCPT", 250, false}, {"DATA", 354, false},
		{CSMTPScriptPeer::mc_pData, 250, false}};
	for (auto const &Step : Steps)
	{
		for (int Code : {451, 554})
		{
			std::string Verb = Step.m_pVerb;
			bool bTemporary = Code < 500;
			// Only the first occasion is refused.
			int nRefused = 0;
			CSMTPScriptPeer Peer([&](int, std::string const &_Command) -> CSMTPScriptPeer::CAct {
				if (_Command.rfind(Verb, 0) == 0 && nRefused++ == 0)
					return {CSMTPScriptPeer::EAct_Reply, std::to_string(Code) + " refused"};
				return {};
			});
			std::string Context = Verb + " " + std::to_string(Code);
			std::vector<std::string> Lines;
			{
				CQEEmailSMTP Mailer;
				Mailer.f_SetLogging(true);
				// A pause the clock's seconds hold exactly, so that the line reads it as set.
				Mailer.f_SetReconnectPause(0.25);
				Mailer.f_SendMail(CStr("A"), CStr("first@example.test"), CStr("1"), fg_Message("one"), 0);
				Mailer.f_SendMail(CStr("B"), CStr("second@example.test"), CStr("2"), fg_Message("two"), 0);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << Context;
				Lines = fg_LogTexts(Mailer);
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Context;
			}
			auto fCount = [&](char const *_pPrefix) {
				return std::count_if(Lines.begin(), Lines.end(), [&](std::string const &_Line) { return _Line.rfind(_pPrefix, 0) == 0; });
			};
			auto Mails = Peer.f_GetMails();
			auto Commands = Peer.f_GetCommands();
			if (Verb == "EHLO" && !bTemporary)
			{
				EXPECT_EQ(fCount("FAILED!") + fCount("EMAIL DISCARDED!") + fCount("EMAIL DEFERRED!"), 0) << Context << "\n" << fg_Join(Lines);
				ASSERT_EQ(Mails.size(), 2u) << Context;
				EXPECT_EQ(Peer.f_GetConnectionCount(), 1) << Context;
				EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("EHLO 127.0.0.1")), 1) << Context;
				EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("HELO 127.0.0.1")), 1) << Context;
				continue;
			}
			if (Step.m_bSession)
			{
				std::string Refusal = "FAILED! SMTP server 127.0.0.1:" + std::to_string(Peer.f_GetPort()) + " refused the session: expected return code 250 to "
					+ Verb + ", the reply was '" + std::to_string(Code) + " refused'; closing the connection, the mails stay queued";
				EXPECT_TRUE(fg_HasLine(Lines, Refusal)) << Context << "\n" << fg_Join(Lines);
				EXPECT_EQ(fCount("FAILED!"), 1) << Context << ": said once\n" << fg_Join(Lines);
				EXPECT_EQ(fCount("EMAIL DISCARDED!") + fCount("EMAIL DEFERRED!"), 0) << Context << ": not the mail's refusal\n" << fg_Join(Lines);
				EXPECT_TRUE(fg_HasLine(Lines, "Mail kept queued; next attempt in 0.25 s")) << Context << "\n" << fg_Join(Lines);
				ASSERT_EQ(Mails.size(), 2u) << Context;
				EXPECT_NE(Mails[0].find("To: A"), std::string::npos) << Context;
				EXPECT_NE(Mails[1].find("To: B"), std::string::npos) << Context;
				EXPECT_EQ(Peer.f_GetConnectionCount(), 2) << Context << ": a new session after the pause";
				EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RSET")), 1) << Context;
				EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("EHLO 127.0.0.1")), 2) << Context;
				continue;
			}
			std::string Refusal = std::string(bTemporary ? "EMAIL DEFERRED!" : "EMAIL DISCARDED!") + " expected return code "
				+ std::to_string(Step.m_Expected) + " but return code was " + std::to_string(Code)
				+ (bTemporary ? ", a temporary refusal" : ": mail to first@example.test with the subject '1'");
			EXPECT_TRUE(fg_HasLine(Lines, Refusal)) << Context << "\n" << fg_Join(Lines);
			EXPECT_EQ(fg_HasLine(Lines, "Mail kept queued; next attempt in 0.25 s"), bTemporary) << Context << "\n" << fg_Join(Lines);
			EXPECT_EQ(fCount("FAILED!"), 0) << Context << "\n" << fg_Join(Lines);
			// The script peer records the data of a mail whose end it refused.
			bool bFirstDataRefused = Verb == CSMTPScriptPeer::mc_pData;
			size_t nMails = (bTemporary ? 2u : 1u) + (bFirstDataRefused ? 1u : 0u);
			ASSERT_EQ(Mails.size(), nMails) << Context;
			EXPECT_NE(Mails[bFirstDataRefused ? 1 : 0].find("To: B"), std::string::npos) << Context << ": the second mail went meanwhile";
			if (bTemporary)
			{
				EXPECT_NE(Mails.back().find("To: A"), std::string::npos) << Context << ": the kept mail went after the pause";
			}
			EXPECT_EQ(Peer.f_GetConnectionCount(), 1) << Context << ": the next mail used the same connection";
			// RSET before every mail but the connection's first.
			EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RSET")), bTemporary ? 2 : 1) << Context;
			EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("EHLO 127.0.0.1")), 1) << Context;
		}
	}
}

TEST(SMTPMailer, ServerFaults)
{
	// Greeting other than 220: the session is refused, nothing is sent, the mail waits for the pause.
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct(); }, 1, "554 go away\r\n");
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("1"), fg_Message("one"), 0);
		std::vector<std::string> Lines;
		EXPECT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "FAILED! SMTP server 127.0.0.1:" + std::to_string(Peer.f_GetPort())
				+ " refused the session: expected return code 220 to the greeting, the reply was '554 go away'; closing the connection, the mails stay "
				  "queued"))
			<< fg_Join(Lines);
		EXPECT_EQ(Mailer.f_GetPendingCount(), 1);
		EXPECT_TRUE(Peer.f_GetCommands().empty());
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
	}
	// A silent server: the mail waits; stopping does not hang. The stop comes once the server has the
	// EHLO (a fixed half second was seen too short for connect, greeting and EHLO on a loaded machine).
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct{CSMTPScriptPeer::EAct_Silent, ""}; }, 1);
		NVelTest::fg_RunWithin(mc_Deadline, [&] {
			CQEEmailSMTP Mailer;
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
			Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("1"), fg_Message("one"), 0);
			ULONGLONG Deadline = GetTickCount64() + ULONGLONG(mc_Deadline * 1000);
			while (Peer.f_GetCommands().empty() && GetTickCount64() < Deadline)
				Sleep(5);
			EXPECT_FALSE(Mailer.f_WaitForQueue(0.2)) << "no answer, no mail gone";
			EXPECT_EQ(Mailer.f_GetPendingCount(), 1);
		});
		EXPECT_EQ(Peer.f_GetCommands(), std::vector<std::string>{"EHLO 127.0.0.1"});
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
		EXPECT_EQ(std::count(Lines.begin(), Lines.end(), std::string("sent: EHLO 127.0.0.1\r\n")), 2) << "a new introduction after the close";
	}
	// Replies it cannot read: an over-long line, a line shorter than a code, a code outside RFC 5321's
	// digits. What the server meant is unknown: the connection closes, said at level 0, and both mails
	// are kept and go over the next connection, the first one first.
	struct CUnreadable
	{
		char const *m_pName;
		char const *m_pVerb;
		std::string m_Reply;
		std::string m_Reason;
	};
	std::vector<CUnreadable> Unreadable = {
		{"an over-long line", "EHLO", "250-" + std::string(20000, 'x'), "Reply line longer than 8192 bytes"},
		{"a short line", "MAIL", "25", "'25' is no reply line"},
		{"a code outside the digits", "RCPT", "650 what", "'650 what' is no reply line"},
	};
	for (auto const &Case : Unreadable)
	{
		std::string Verb = Case.m_pVerb;
		std::string Reply = Case.m_Reply;
		CSMTPScriptPeer Peer([&](int _iConnection, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_iConnection == 0 && _Command.rfind(Verb, 0) == 0)
				return {CSMTPScriptPeer::EAct_Reply, Reply};
			return {};
		});
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetReconnectPause(0.25);
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
			Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("first"), fg_Message("x"), 0);
			Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("second"), fg_Message("y"), 0);
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << Case.m_pName;
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Case.m_pName;
			Lines = fg_LogTexts(Mailer);
		}
		EXPECT_TRUE(fg_HasLine(Lines, "FAILED! unreadable reply from SMTP server 127.0.0.1:" + std::to_string(Peer.f_GetPort()) + ": " + Case.m_Reason
			+ "; closing the connection, the mails stay queued"))
			<< Case.m_pName << "\n" << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "Mail kept queued; next attempt in 0.25 s")) << Case.m_pName << "\n" << fg_Join(Lines);
		auto Mails = Peer.f_GetMails();
		ASSERT_EQ(Mails.size(), 2u) << Case.m_pName << "\n" << fg_Join(Lines);
		EXPECT_NE(Mails[0].find("Subject: first"), std::string::npos) << Case.m_pName;
		EXPECT_NE(Mails[1].find("Subject: second"), std::string::npos) << Case.m_pName;
		EXPECT_EQ(Peer.f_GetConnectionCount(), 2) << Case.m_pName;
	}
}

// A failed connect keeps the mail (the queue bounded), and the next attempt follows after the pause.
// A server that answers and closes at once: the answer is read before the close is acted on. The 250
// that took a mail drops it (unread, the mail would go twice); the 421 says why the connection ends.
TEST(SMTPMailer, LastReplyBeforeAClose)
{
	struct CRow
	{
		char const *m_pName;
		std::string m_Verb;
		std::string m_Reply;
		std::string m_Line; // a line the mailer must have
		size_t m_nMails;    // messages the server took whole
	};
	std::vector<CRow> Rows = {
		{"250 to the data, then a close", CSMTPScriptPeer::mc_pData, "250 queued", "received: 250 queued", 2},
		{"421 to MAIL FROM, then a close", "MAIL", "421 closing", "Server refused for now with return code 421: closing the connection", 2},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		// Five times: the reply and the close come in one poll of the mailer or in two, as the threads go.
		for (int iRepeat = 0; iRepeat < 5; ++iRepeat)
		{
			std::string Verb = Row.m_Verb;
			std::string Reply = Row.m_Reply;
			CSMTPScriptPeer Peer([=](int _iConnection, std::string const &_Command) -> CSMTPScriptPeer::CAct {
				if (_iConnection == 0 && _Command.rfind(Verb, 0) == 0)
					return {CSMTPScriptPeer::EAct_ReplyClose, Reply};
				return {};
			});
			std::vector<std::string> Lines;
			{
				CQEEmailSMTP Mailer;
				Mailer.f_SetLogging(true);
				Mailer.f_SetReconnectPause(0.1);
				Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("first"), fg_Message("one"), 0);
				Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("second"), fg_Message("two"), 0);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
				Lines = fg_LogTexts(Mailer);
			}
			EXPECT_TRUE(fg_HasLine(Lines, Row.m_Line)) << iRepeat << "\n" << fg_Join(Lines);
			auto Mails = Peer.f_GetMails();
			EXPECT_EQ(Mails.size(), Row.m_nMails) << iRepeat << ": each mail once\n" << fg_Join(Lines);
			EXPECT_EQ(std::count_if(Mails.begin(), Mails.end(), [](std::string const &_Mail) { return _Mail.find("Subject: first") != std::string::npos; }), 1)
				<< iRepeat;
		}
	}
}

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

		// New settings keep the current mail too: it goes first, from the start, over the new connection.
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Other.f_GetPort()));
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		auto Mails = Other.f_GetMails();
		ASSERT_EQ(Mails.size(), 2u);
		EXPECT_NE(Mails[0].find("Subject: current"), std::string::npos);
		EXPECT_NE(Mails[1].find("Subject: queued"), std::string::npos);
	}
	// A security mode the mailer does not know sends nothing (rather than anything in the clear) and
	// keeps the mails, saying so once; settings it knows send them.
	{
		CSMTPScriptPeer Peer([](int, std::string const &) { return CSMTPScriptPeer::CAct(); });
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		CQEEmailSMTP::CSettings Settings = fg_Settings("127.0.0.1", Peer.f_GetPort());
		Settings.m_TLSMode = -1;
		Mailer.f_SetSettings(Settings);
		Mailer.f_SendMail(CStr("A"), CStr("a@example.test"), CStr("held"), fg_Message("one"), 0);
		Mailer.f_SendMail(CStr("B"), CStr("b@example.test"), CStr("held too"), fg_Message("two"), 0);
		std::vector<std::string> Lines;
		EXPECT_TRUE(fg_WaitForLine(Mailer, Lines,
			"EMAIL HELD! security mode -1 is none the mailer knows: nothing is sent rather than sent in the clear; the mails stay queued", mc_Deadline));
		EXPECT_FALSE(Mailer.f_WaitForQueue(0.5));
		EXPECT_EQ(Mailer.f_GetPendingCount(), 2);
		EXPECT_EQ(Peer.f_GetConnectionCount(), 0);
		Settings.m_TLSMode = 0;
		Mailer.f_SetSettings(Settings);
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
		EXPECT_EQ(Peer.f_GetMails().size(), 2u);
		for (auto const &Line : fg_LogTexts(Mailer))
			Lines.push_back(Line);
		EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("EMAIL HELD!", 0) == 0; }), 1);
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

// A wrong password is the session's fault, not the mail's: the mails are kept (they may carry initial
// passwords), the administrator reads why once for the connection, not once per mail, and the mended
// password sends them.
TEST(SMTPMailer, RefusedPasswordOverStartTLSKeepsTheMail)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	CSMTPServerPeer Server("starttls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	CQEEmailSMTP Mailer;
	Mailer.f_SetLogging(true);
	Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("refused 1"), fg_Message("x"), 0);
	Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("refused 2"), fg_Message("y"), 0);
	Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 2, "wrong"));
	std::vector<std::string> Lines;
	ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
	std::string Prefix = "FAILED! SMTP server localhost:" + std::to_string(Server.f_GetPort())
		+ " refused the session: expected return code 235 to AUTH LOGIN, the reply was '535 ";
	EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [&](std::string const &_Line) { return _Line.rfind(Prefix, 0) == 0; }), 1) << fg_Join(Lines);
	for (auto const &Line : Lines)
		EXPECT_EQ(Line.rfind("EMAIL DISCARDED!", 0), std::string::npos) << Line;
	EXPECT_EQ(Mailer.f_GetPendingCount(), 2);
	EXPECT_EQ(Server.f_GetMessageCount(), 0);

	// Mended; the queue's pause still holds, a new mail goes at once and takes the kept ones along.
	Mailer.f_SetSettings(fg_LoginSettings(Server.f_GetPort(), 2, "pa55word"));
	Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("after the mend"), fg_Message("z"), 0);
	ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
	EXPECT_EQ(Server.f_GetMessageCount(), 3);
	std::multiset<std::string> Subjects;
	for (int i = 1; i <= Server.f_GetMessageCount(); ++i)
	{
		auto Fields = *Server.f_WaitForMessage(i, mc_Deadline);
		Subjects.insert(Fields["header.Subject"]);
		EXPECT_EQ(Fields["tls"], "1");
		EXPECT_EQ(Fields["login"], "mailer");
	}
	EXPECT_EQ(Subjects, (std::multiset<std::string>{"refused 1", "refused 2", "after the mend"}));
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

	// Dialled by its address, the server's certificate (DNS:localhost only) is not trusted: the
	// connection fails with the reasons, and the mail waits for the next one.
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		CQEEmailSMTP::CSettings Settings = fg_LoginSettings(Server.f_GetPort(), 1, "pa55word");
		Settings.m_ServerHost = "127.0.0.1";
		Mailer.f_SetSettings(Settings);
		Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("untrusted"), fg_Message("x"), 0);
		std::vector<std::string> Lines;
		EXPECT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "FAILED! to establish SSL connection to SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort()))) << fg_Join(Lines);
		EXPECT_TRUE(fg_HasLine(Lines, "Reported errors were: Hostname mismatch (valid hostnames in certificate: localhost, localhost)")) << fg_Join(Lines);
		EXPECT_EQ(Mailer.f_GetPendingCount(), 1);
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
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
	};
	using P = CSMTPServerPeer;
	std::vector<CCase> Cases = {
		{"451 to MAIL FROM", P::fs_Fault("mail", 451, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"550 to MAIL FROM", P::fs_Fault("mail", 550, 1), "b@example.test",
			"EMAIL DISCARDED! expected return code 250 but return code was 550: mail to a@example.test with the subject 'first'", "1"},
		{"451 to RCPT TO for one recipient of two", P::fs_Fault("rcpt", 451, 1, "a@example.test"), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"550 to RCPT TO for one recipient of two", P::fs_Fault("rcpt", 550, 1, "a@example.test"), "b@example.test",
			"EMAIL DISCARDED! expected return code 250 but return code was 550: mail to a@example.test with the subject 'first'", "1"},
		{"452 to DATA", P::fs_Fault("data", 452, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 354 but return code was 452, a temporary refusal", "1"},
		{"451 to the end of the data", P::fs_Fault("dataend", 451, 1), "b@example.test,a@example.test",
			"EMAIL DEFERRED! expected return code 250 but return code was 451, a temporary refusal", "1"},
		{"554 to the end of the data", P::fs_Fault("dataend", 554, 1), "b@example.test",
			"EMAIL DISCARDED! expected return code 250 but return code was 554: mail to a@example.test with the subject 'first'", "1"},
		{"421 greeting, the server waiting for the client to go", P::fs_Fault("greeting", 421, 1), "a@example.test,b@example.test",
			"Server refused for now with return code 421: closing the connection", "2"},
		{"421 to MAIL FROM, the server closing", P::fs_Fault("mail", 421, 1), "a@example.test,b@example.test",
			"Server refused for now with return code 421: closing the connection", "2"},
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

	// The subjects of the mails pending in a spool file, in its order, joined by ",".
	std::string fg_SpooledSubjects(std::wstring const &_Path)
	{
		std::string Bytes = NVelTest::fg_ReadRaw(_Path);
		NVel::NQE::NSMTP::CSpoolDecoded Decoded = NVel::NQE::NSMTP::fg_DecodeSpool(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
		std::vector<std::string> Subjects;
		for (NVel::umint i = 0; i < Decoded.m_Mails.f_GetLen(); ++i)
			Subjects.push_back(std::string(Decoded.m_Mails[i].m_Subject.f_GetStr(), size_t(Decoded.m_Mails[i].m_Subject.f_GetLen())));
		return fg_Join(Subjects, ",");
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

// The service stops while the server is down: each mail is in the spool beside the logs as soon as
// it is queued; the next start, with the server up, sends each of them once, cuts the spool back to
// its header as they go and removes it when it stops with nothing pending. The server that is down is
// a port held refusing: a killed server's port, released, could be taken meanwhile by a server of a
// parallel test, which would then have been sent the mails.
TEST(SMTPMailer, SpoolKeepsMailAcrossAStop)
{
	NVelTest::CTempFolder Folder;
	std::wstring SpoolPath = Folder.f_WindowsOf("EmailSpool.dat");
	CSMTPServerPeer Server("plain");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	NVelTest::CRefusingPort const Down;

	std::string Subjects[] = {"Change log", "Welcome J\xC3\xB6rg", "Error Report"};
	std::vector<std::string> Lines;
	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Down.f_GetPort()));
		Mailer.f_SendMail(CStr("Admin"), CStr("admin@example.test"), fg_Str(Subjects[0]), fg_Message("3 resources created"), 0);
		Mailer.f_SendMail(fg_Str("J\xC3\xB6rg"), CStr("joerg@example.test"), fg_Str(Subjects[1]), fg_Message("Your password: Xy7-initial"), 1);
		// Queued after the failed connect too.
		ASSERT_TRUE(fg_WaitForLine(Mailer, Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline)) << fg_Join(Lines);
		Mailer.f_SendMail(CStr("Admin"), CStr("admin@example.test"), fg_Str(Subjects[2]), fg_Message("LDAP server down"), 1);
		EXPECT_FALSE(Mailer.f_WaitForQueue(0.5));
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		EXPECT_EQ(fg_SpooledSubjects(SpoolPath), fg_Join(std::vector<std::string>(std::begin(Subjects), std::end(Subjects)), ","))
			<< "on disk before the stop";
	}
	ASSERT_TRUE(NVelTest::fg_Exists(SpoolPath));

	{
		CQEEmailSMTP Mailer;
		Mailer.f_SetLogging(true);
		Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
		Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
		ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
		EXPECT_EQ(NVelTest::fg_ReadRaw(SpoolPath), "QE SMTP spool 4\n") << "cut back to its header once its mails have gone";
		EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("EmailSpoolNames.dat")), "QE SMTP names 1\n") << "and so is the names journal";
		EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		Lines = fg_LogTexts(Mailer);
	}
	EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath)) << "removed at the stop";
	EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpoolNames.dat"))) << "removed with the spool";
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

// A spool whose records are damaged: every whole record goes, the file is set aside, and each mail the
// damage cost is logged and listed in the lost-mail report to the administrator by its recipient and
// subject as far as its record still shows them (never its body, which may hold an initial password);
// a mail that carried an initial password says so. The owner is handed the same, once.
TEST(SMTPMailer, MailsLostToADamagedSpoolAreReported)
{
	CSMTPServerPeer Server("plain");
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	struct CCase
	{
		char const *m_pName;
		char const *m_pDamaged; // the subject of the mail whose record is damaged
		bool m_bCut; // cut inside its recipient address, else a byte of its body flipped
		bool m_bNamesGone; // the names journal beside the spool is gone too
		std::string m_ReportLine; // begins after the time
		std::vector<std::string> m_Delivered;
	};
	std::vector<CCase> Cases = {
		{"a flipped byte in a welcome mail", "Welcome Anna", false, false,
			"welcome-anna@example.test\tWelcome Anna\tits record in the damaged spool (kept as ",
			{"Change log A", "Error report A", "Corvane Auth Integration Lost Mail Report"}},
		{"a flipped byte in a welcome mail, no names journal", "Welcome Anna", false, true,
			"welcome-anna@example.test\tWelcome Anna\tits record in the damaged spool (kept as ",
			{"Change log A", "Error report A", "Corvane Auth Integration Lost Mail Report"}},
		// The record no longer names its mail; the names journal does.
		{"the last record cut inside its address", "Error report A", true, false,
			"error-report-a@example.test\tError report A\tits record in the damaged spool (kept as ",
			{"Welcome Anna", "Change log A", "Corvane Auth Integration Lost Mail Report"}},
		{"the last record cut inside its address, no names journal", "Error report A", true, true, "?\t?\tthe record at offset ",
			{"Welcome Anna", "Change log A", "Corvane Auth Integration Lost Mail Report"}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		NVelTest::CTempFolder Folder;
		std::wstring const SpoolPath = Folder.f_WindowsOf("EmailSpool.dat");
		{
			NVelTest::CRefusingPort const Refusing;
			CQEEmailSMTP Mailer;
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Refusing.f_GetPort()));
			EXPECT_TRUE(Mailer.f_SendMail(
				CStr("Anna"), CStr("welcome-anna@example.test"), CStr("Welcome Anna"), fg_Message("initial password Secret-A"), 0, true, CStr("anna")));
			EXPECT_TRUE(Mailer.f_SendMail(CStr("R"), CStr("change-log-a@example.test"), CStr("Change log A"), fg_Message("body of A"), 0));
			EXPECT_TRUE(Mailer.f_SendMail(CStr("R"), CStr("error-report-a@example.test"), CStr("Error report A"), fg_Message("body of A"), 0));
		}
		std::string Bytes = NVelTest::fg_ReadRaw(SpoolPath);
		size_t Subject = Bytes.find(Case.m_pDamaged);
		ASSERT_NE(Subject, std::string::npos);
		if (Case.m_bCut)
		{
			size_t Address = Bytes.rfind("error-report-a@", Subject);
			ASSERT_NE(Address, std::string::npos);
			Bytes.resize(Address + 5);
		}
		else
		{
			size_t Body = Bytes.find("Secret-A", Subject);
			ASSERT_NE(Body, std::string::npos);
			Bytes[Body] ^= 0x20;
		}
		ASSERT_TRUE(NVelTest::fg_WriteRaw(SpoolPath, Bytes));
		if (Case.m_bNamesGone)
		{
			ASSERT_TRUE(DeleteFileW(Folder.f_WindowsOf("EmailSpoolNames.dat").c_str()));
		}
		bool bUnnamed = Case.m_bCut && Case.m_bNamesGone;

		int Base = Server.f_GetMessageCount();
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Corvane Auth Integration Lost Mail Report"));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			CQEEmailSMTP::CSpoolDamage Damage = Mailer.f_TakeSpoolDamage();
			EXPECT_NE(std::string(Damage.m_Text.f_GetStr()).find("EMAIL SPOOL DAMAGED! "), std::string::npos) << Damage.m_Text.f_GetStr();
			ASSERT_EQ(Damage.m_Lost.f_GetLen(), 1u);
			EXPECT_EQ(std::string(Damage.m_Lost[0].m_RecipientAddress.f_GetStr()),
				bUnnamed ? "" : Case.m_bCut ? "error-report-a@example.test" : "welcome-anna@example.test");
			EXPECT_EQ(Damage.m_Lost[0].m_bCarriesPassword, !Case.m_bCut);
			EXPECT_EQ(std::string(Damage.m_Lost[0].m_Account.f_GetStr()), Case.m_bCut ? "" : "anna") << "from its record, or the names journal";
			EXPECT_TRUE(Mailer.f_TakeSpoolDamage().m_Text.f_IsEmpty()) << "handed over once";
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			Lines = fg_LogTexts(Mailer);
		}
		CDelivered Delivered = fg_Delivered(Server, Base + 1);
		EXPECT_EQ(Delivered.m_Subjects, Case.m_Delivered) << fg_Join(Lines);
		auto Report = *Server.f_WaitForMessage(Base + 3, mc_Deadline);
		EXPECT_EQ(Report["rcpt_tos"], "admin@example.test");
		std::string Text = Report["text/plain"];
		EXPECT_NE(Text.find("These mails were in the spool file " + Folder.f_Framework("EmailSpool.dat") + " when it was found damaged"), std::string::npos)
			<< Text;
		EXPECT_NE(Text.find("\t" + Case.m_ReportLine), std::string::npos) << Text;
		EXPECT_EQ(Text.find("could not be written"), std::string::npos) << "not the head of mails lost at a stop: " << Text;
		EXPECT_EQ(Text.find("it carried the initial password of the account 'anna'") != std::string::npos, !Case.m_bCut) << Text;
		EXPECT_EQ(Text.rfind("Initial passwords lost, of these accounts: anna.", 0) == 0, !Case.m_bCut) << "the accounts first: " << Text;
		EXPECT_EQ(Text.find("Secret"), std::string::npos) << "never a body: " << Text;

		std::string Spool = Folder.f_Framework("EmailSpool.dat");
		std::string Lost = bUnnamed ? "EMAIL LOST! a mail whose record at offset "
			: Case.m_bCut ? "EMAIL LOST! mail to error-report-a@example.test with the subject 'Error report A': its record in the damaged spool " + Spool
							+ " could not be read back"
						  : "EMAIL LOST! mail to welcome-anna@example.test with the subject 'Welcome Anna': its record in the damaged spool " + Spool
				+ " could not be read back";
		EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [&](std::string const &_Line) { return _Line.rfind(Lost, 0) == 0; }), 1) << fg_Join(Lines);
		for (auto const &Line : Lines)
			EXPECT_EQ(Line.find("Secret"), std::string::npos) << Line;
		EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath));
		EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpoolLost.txt"))) << "the note goes once the report went";
		EXPECT_EQ(fg_FilesStartingWith(Folder, "EmailSpool.dat.damaged-").size(), 1u) << "kept for a person to look at";
	}
}

// A spool damaged on disk is reported and set aside; every mail it still holds whole is sent.
namespace
{
	// The plain-text part of a message's data as the mailer writes it (Base64 between its part head and
	// the next boundary), decoded.
	std::string fg_PlainPart(std::string const &_Data)
	{
		std::string const Head = "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";
		size_t Start = _Data.find(Head);
		if (Start == std::string::npos)
			return {};
		Start += Head.size();
		size_t End = _Data.find("--_MessageBoundrary_", Start);
		static std::string const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Out;
		uint32_t Bits = 0;
		int nBits = 0;
		for (size_t i = Start; i < End && i < _Data.size(); ++i)
		{
			size_t Value = Alphabet.find(_Data[i]);
			if (Value == std::string::npos)
				continue;
			Bits = (Bits << 6) | uint32_t(Value);
			nBits += 6;
			if (nBits >= 8)
			{
				nBits -= 8;
				Out += char((Bits >> nBits) & 0xFF);
			}
		}
		return Out;
	}
}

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
		{"cut inside the last mail", [&](std::string &io_Spool, std::wstring const &) { io_Spool.resize(fFind(io_Spool, "spool mail 3") + 20); }, "1,2",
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
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr) << Case.m_pName;
			Lines = fg_LogTexts(Mailer);
		}
		EXPECT_FALSE(NVelTest::fg_Exists(SpoolPath)) << Case.m_pName;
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

// ---------------------------------------------------------------------------------------------------
// Room and age against the real server: welcome mails past the queue's limit, and spools kept while no
// mailer ran.

// A first run that queues more welcome mails than the queue's limit while the server is away: each
// welcome mail arrives once when the server is back (in the same process, or after a stop and a start
// on the spool); report mails are what the limit drops, each with its line.
TEST(SMTPMailer, WelcomeMailsPastTheQueueLimit)
{
	struct CRow
	{
		char const *m_pName;
		bool m_bRestart; // a stop while the server is away, then a start on the spool
	};
	for (CRow const &Row : {CRow{"the server comes back", false}, CRow{"a stop, then a start with the server", true}})
	{
		SCOPED_TRACE(Row.m_pName);
		NVelTest::CTempFolder Folder;
		CSMTPServerPeer Server("plain");
		ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
		Server.f_Kill();
		auto fPrepare = [&](CQEEmailSMTP &_Mailer) {
			_Mailer.f_SetLogging(true);
			_Mailer.f_SetQueueLimit(5);
			_Mailer.f_SetReconnectPause(0.2);
			_Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			_Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
		};
		std::set<std::string> Welcome;
		std::vector<std::string> Lines;
		std::optional<CQEEmailSMTP> Mailer(std::in_place);
		fPrepare(*Mailer);
		auto fReport = [&](int _i) {
			Mailer->f_SendMail(CStr("Admin"), fg_Str("admin@example.test"), fg_Str("Report " + std::to_string(_i)), fg_Message("report"), 0);
		};
		auto fWelcome = [&](int _i) {
			std::string Subject = "Welcome " + std::to_string(_i);
			Welcome.insert(Subject);
			EXPECT_TRUE(Mailer->f_SendMail(CStr("User"), fg_Str("user" + std::to_string(_i) + "@example.test"), fg_Str(Subject),
				fg_Message("Your initial password: Pw-" + std::to_string(_i)), 1, true))
				<< Subject << ": in the spool";
		};
		fReport(1);
		for (int i = 1; i <= 4; ++i)
			fWelcome(i);
		fReport(2);
		for (int i = 5; i <= 8; ++i)
			fWelcome(i);
		fReport(3);
		EXPECT_EQ(Mailer->f_GetPendingCount(), 8);
		EXPECT_EQ(Mailer->f_GetInvariantFault(), nullptr);
		ASSERT_TRUE(fg_WaitForLine(*Mailer, Lines, "FAILED! to connect to SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort()), mc_Deadline))
			<< fg_Join(Lines);
		if (Row.m_bRestart)
		{
			Mailer.reset();
			Mailer.emplace();
			ASSERT_TRUE(Server.f_Restart()) << Server.f_Log();
			fPrepare(*Mailer);
		}
		else
			ASSERT_TRUE(Server.f_Restart()) << Server.f_Log();
		ASSERT_TRUE(Mailer->f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(*Mailer));
		EXPECT_EQ(Mailer->f_GetInvariantFault(), nullptr);
		for (auto &Line : fg_LogTexts(*Mailer))
			Lines.push_back(Line);
		Mailer.reset();

		std::map<std::string, int> Arrived;
		for (auto const &Subject : fg_Delivered(Server).m_Subjects)
			++Arrived[Subject];
		std::map<std::string, int> Expected;
		for (auto const &Subject : Welcome)
			Expected[Subject] = 1;
		EXPECT_EQ(Arrived, Expected) << fg_Join(Lines);
		for (char const *pLine : {"EMAIL DROPPED! mail queue full (5 mails); the oldest mail, to admin@example.test, was dropped",
				 "EMAIL DROPPED! mail queue full (5 mails); the oldest mail without an initial password, to admin@example.test, was dropped"})
			EXPECT_TRUE(fg_HasLine(Lines, pLine)) << pLine << "\n" << fg_Join(Lines);
		EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(), [](std::string const &_Line) { return _Line.rfind("EMAIL DROPPED!", 0) == 0; }), 3);
		EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpool.dat")));
	}
}

// A spool kept while no mailer ran for six days: its mails are tried after the start and arrive, an
// old version's spool too. A mail whose waiting while a mailer ran had reached five days before the
// stop is discarded at the first look, with its line.
TEST(SMTPMailer, SpoolKeptWhileNoMailerRan)
{
	CSMTPServerPeer &Server = fg_PlainServer();
	ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
	double const Day = 86400.0;
	double const Now = NVel::NQE::NSMTP::CSystemMailClock().f_Now();
	auto fMs = [](double _Seconds) { return int64_t(_Seconds * 1000.0); };
	auto fMail = [&](std::string const &_Subject, double _Queued, double _AgeFrom) {
		NVel::NQE::NSMTP::CSpoolMail Mail;
		Mail.m_Id = 1;
		Mail.m_QueuedMilliseconds = fMs(_Queued);
		Mail.m_AgeFromMilliseconds = fMs(_AgeFrom);
		Mail.m_RecipientName = "Reader";
		Mail.m_RecipientAddress = "reader@example.test";
		Mail.m_Subject = fg_Str(_Subject);
		Mail.m_PlainText = fg_Str("body of " + _Subject + "\r\n");
		Mail.m_HtmlBody = fg_Str("<p>body of " + _Subject + "</p>");
		return Mail;
	};
	// What the previous version wrote: a MAIL record without flags and age-from.
	auto fSecondVersion = [&](std::string const &_Subject, double _Queued) {
		NVel::NQE::NSMTP::CSpoolMail Mail = fMail(_Subject, _Queued, _Queued);
		std::string Payload;
		auto fU32 = [&](uint32_t _Value) { Payload.append({char(_Value), char(_Value >> 8), char(_Value >> 16), char(_Value >> 24)}); };
		fU32(uint32_t(Mail.m_Id));
		fU32(0);
		fU32(uint32_t(uint64_t(Mail.m_QueuedMilliseconds)));
		fU32(uint32_t(uint64_t(Mail.m_QueuedMilliseconds) >> 32));
		fU32(3);
		fU32(0);
		for (CStr const *pText : {&Mail.m_RecipientName, &Mail.m_RecipientAddress, &Mail.m_Subject, &Mail.m_HtmlBody, &Mail.m_PlainText})
		{
			Payload += char(pText->f_GetType());
			fU32(uint32_t(pText->f_GetLen()));
			Payload.append(pText->f_GetStr(), size_t(pText->f_GetLen()));
		}
		std::string Bytes = "QE SMTP spool 2\n";
		NVel::NQE::NSMTP::fg_AddSpoolRecord("MAIL", Payload, Bytes);
		return Bytes;
	};
	// The current version: the mail waited _Waited seconds until the stop, _Stopped seconds ago.
	auto fThirdVersion = [&](std::string const &_Subject, double _Waited, double _Stopped) {
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Bytes);
		double Stop = Now - _Stopped;
		NVel::NQE::NSMTP::fg_EncodeSpoolTime(fMs(Stop - _Waited - 60.0), Bytes);
		NVel::NQE::NSMTP::fg_EncodeSpoolRecord(fMail(_Subject, Stop - _Waited, Stop - _Waited), Bytes);
		NVel::NQE::NSMTP::fg_EncodeSpoolTime(fMs(Stop), Bytes);
		return Bytes;
	};
	struct CRow
	{
		char const *m_pSubject;
		std::string m_Spool;
		bool m_bArrives;
	};
	std::vector<CRow> const Rows = {
		{"Queued six days ago by the previous version", fSecondVersion("Queued six days ago by the previous version", Now - 6 * Day), true},
		{"Waited a day, then six days stopped", fThirdVersion("Waited a day, then six days stopped", Day, 6 * Day), true},
		{"Waited four days and a half, then six days stopped", fThirdVersion("Waited four days and a half, then six days stopped", 4.5 * Day, 6 * Day),
			true},
		{"Waited five days, then six days stopped", fThirdVersion("Waited five days, then six days stopped", 5 * Day + 60.0, 6 * Day), false},
	};
	for (CRow const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pSubject);
		NVelTest::CTempFolder Folder;
		NVelTest::fg_WriteRaw(Folder.f_WindowsOf("EmailSpool.dat"), Row.m_Spool);
		int Base = Server.f_GetMessageCount();
		std::vector<std::string> Lines;
		std::string const Discarded =
			"EMAIL DISCARDED! mail to reader@example.test with the subject '" + std::string(Row.m_pSubject) + "' not accepted within 5 days of being queued";
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			// The queue hands its lines over after it lets go of the mail: the discard's line may follow
			// the empty queue by a moment.
			if (!Row.m_bArrives)
				EXPECT_TRUE(fg_WaitForLine(Mailer, Lines, Discarded, mc_Deadline)) << fg_Join(Lines);
			for (auto &Line : fg_LogTexts(Mailer))
				Lines.push_back(Line);
		}
		EXPECT_TRUE(fg_HasLine(Lines, "EMAIL SPOOL: 1 mails read from " + Folder.f_Framework("EmailSpool.dat"))) << fg_Join(Lines);
		EXPECT_EQ(fg_HasLine(Lines, Discarded), !Row.m_bArrives) << fg_Join(Lines);
		CDelivered Delivered = fg_Delivered(Server, Base + 1);
		EXPECT_EQ(fg_Join(Delivered.m_Subjects, ","), Row.m_bArrives ? Row.m_pSubject : "") << fg_Join(Lines);
		EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpool.dat")));
	}
}

// ---------------------------------------------------------------------------------------------------
// A bad day for the mailer: every way a mail used to be lost, each as it happens, against the real
// SMTP server. Each row's fault leaves its mails somewhere (sent meanwhile, in a mailer, in the spool
// of a process that died); then a fresh mailer on the same folder and the server without faults send
// what is left. Every mail the row names arrives exactly once, nothing else arrives, and no spool is
// left behind.

namespace
{
	// The queue's clock, moved by hand.
	class CManualMailClock final : public NVel::NQE::NSMTP::ICMailClock
	{
	public:
		double f_Now() override
		{
			return m_Now.load();
		}
		void f_Advance(double _Seconds)
		{
			m_Now.store(m_Now.load() + _Seconds);
		}

	private:
		// From the system's time: the mails it stamps are read later against the system clock.
		std::atomic<double> m_Now{NVel::NQE::NSMTP::CSystemMailClock().f_Now()};
	};

	constexpr char const *mc_pLostReportSubject = "Mails lost at a stop";

	std::string fg_Lower(std::string _Text)
	{
		for (char &Char : _Text)
			Char = char(tolower((unsigned char)Char));
		return _Text;
	}

	// Subject -> how many times it arrived.
	std::map<std::string, int> fg_Arrivals(CSMTPServerPeer &_Server)
	{
		std::map<std::string, int> Counts;
		for (auto const &Subject : fg_Delivered(_Server).m_Subjects)
			++Counts[Subject];
		return Counts;
	}

	bool fg_WaitUntil(std::function<bool()> const &_fDone)
	{
		DWORD Start = GetTickCount();
		while (!_fDone())
		{
			if (GetTickCount() - Start > DWORD(mc_Deadline * 1000))
				return false;
			Sleep(5);
		}
		return true;
	}

	std::wstring fg_Widen(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}

	// This test program as a child that really dies: "--mailer-child=<kind> <folder> <port>".
	struct CMailerChild
	{
		CMailerChild(std::string const &_Kind, NVelTest::CTempFolder const &_Folder, int _Port, NVelTest::CTempFolder const &_OutFolder)
			: m_Output(_OutFolder.f_WindowsOf("child-" + _Kind + ".txt"))
		{
			wchar_t Module[MAX_PATH];
			GetModuleFileNameW(nullptr, Module, MAX_PATH);
			std::wstring CommandLine = L"\"" + std::wstring(Module) + L"\" --mailer-child=" + fg_Widen(_Kind) + L" \"" + fg_Widen(_Folder.f_Framework())
				+ L"\" " + std::to_wstring(_Port);
			m_pRun.emplace(CommandLine, m_Output);
		}

		// Its standard output, line ends as LF.
		std::string f_Output() const
		{
			std::string Output = NVelTest::fg_ReadRaw(m_Output);
			Output.erase(std::remove(Output.begin(), Output.end(), '\r'), Output.end());
			return Output;
		}

		bool f_WaitForOutput(std::string const &_Text, double _Seconds) const
		{
			DWORD Start = GetTickCount();
			while (f_Output().find(_Text) == std::string::npos)
			{
				if (GetTickCount() - Start > DWORD(_Seconds * 1000) || WaitForSingleObject(m_pRun->f_Handle(), 0) == WAIT_OBJECT_0)
					return f_Output().find(_Text) != std::string::npos;
				Sleep(5);
			}
			return true;
		}

		std::wstring m_Output;
		std::optional<NVelTest::CProgramRun> m_pRun;
	};

	// What a row's fault left: subjects that must arrive once (during the fault or after it), and those
	// that may arrive at most once.
	struct CFaultOutcome
	{
		std::set<std::string> m_Once;
		std::set<std::string> m_AtMostOnce;
	};

	struct CRowContext
	{
		NVelTest::CTempFolder m_Folder;
		NVelTest::CTempFolder m_Out;
		std::unique_ptr<CSMTPServerPeer> m_pServer;
		CManualMailClock m_Clock;
		std::vector<std::string> m_Lines;

		std::wstring f_SpoolPath() const
		{
			return m_Folder.f_WindowsOf("EmailSpool.dat");
		}
		CStr f_FolderText() const
		{
			return CStr(m_Folder.f_Framework().c_str());
		}
		// A mailer on the row's folder; the caller sets it going.
		void f_Prepare(CQEEmailSMTP &_Mailer) const
		{
			_Mailer.f_SetLogging(true);
			_Mailer.f_SetSpoolFolder(f_FolderText());
		}
		void f_Collect(CQEEmailSMTP &_Mailer)
		{
			for (auto &Line : fg_LogTexts(_Mailer))
				m_Lines.push_back(Line);
		}
		bool f_Has(std::string const &_Line) const
		{
			return fg_HasLine(m_Lines, _Line);
		}
	};

	void fg_Queue(CQEEmailSMTP &_Mailer, std::string const &_Subject, bool _bExpectKept = true)
	{
		std::string Recipient = fg_Lower(_Subject);
		for (char &Char : Recipient)
			Char = Char == ' ' ? '-' : Char;
		bool bKept = _Mailer.f_SendMail(CStr("R"), fg_Str(Recipient + "@example.test"), fg_Str(_Subject), fg_Message("body of " + _Subject), 0);
		EXPECT_EQ(bKept, _bExpectKept) << _Subject;
	}

	// The pause of the next "next attempt in" line after the _nSeen ones already kept ("30.0"); empty
	// when none came in time or _fDone held first.
	std::string fg_WaitForPause(CRowContext &_Row, CQEEmailSMTP &_Mailer, size_t _nSeen, std::function<bool()> const &_fDone = {})
	{
		std::string const Prefix = "Mail kept queued; next attempt in ";
		DWORD Start = GetTickCount();
		for (;;)
		{
			_Row.f_Collect(_Mailer);
			size_t nPauses = 0;
			for (auto const &Line : _Row.m_Lines)
			{
				if (Line.rfind(Prefix, 0) == 0 && ++nPauses > _nSeen)
					return Line.substr(Prefix.size(), Line.size() - Prefix.size() - 2); // without " s"
			}
			if ((_fDone && _fDone()) || GetTickCount() - Start > DWORD(mc_Deadline * 1000))
				return {};
			Sleep(5);
		}
	}

	size_t fg_CountPauses(CRowContext &_Row, CQEEmailSMTP &_Mailer)
	{
		_Row.f_Collect(_Mailer);
		return size_t(std::count_if(_Row.m_Lines.begin(), _Row.m_Lines.end(),
			[](std::string const &_Line) { return _Line.rfind("Mail kept queued; next attempt in ", 0) == 0; }));
	}

	// Drives attempts against a refusing server with the moved clock: each pause is waited on the clock;
	// returns the pauses seen until _fDone holds (or _nMost attempts).
	std::vector<std::string> fg_DriveRetries(CRowContext &_Row, CQEEmailSMTP &_Mailer, std::function<bool()> const &_fDone, int _nMost)
	{
		std::vector<std::string> Pauses;
		size_t nSeen = fg_CountPauses(_Row, _Mailer);
		while (!_fDone() && int(Pauses.size()) < _nMost)
		{
			std::string Pause = fg_WaitForPause(_Row, _Mailer, nSeen, _fDone);
			if (Pause.empty())
				break;
			Pauses.push_back(Pause);
			++nSeen;
			_Row.m_Clock.f_Advance(std::stod(Pause));
			_Mailer.f_Wake();
		}
		return Pauses;
	}
}

TEST(SMTPMailer, NoMailIsLostOnABadDay)
{
	NVelTest::CWinSockUser WinSock;
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	using P = CSMTPServerPeer;

	struct CRow
	{
		char const *m_pName;
		std::string m_Faults; // of the server during the fault
		std::function<CFaultOutcome(CRowContext &)> m_fFault;
	};
	std::vector<CRow> Rows = {
		// The plain server answers the client hello with its greeting: the handshake fails. The mails,
		// the spooled ones too, stay; an attempt is counted; the spool stays.
		{"a TLS handshake answered with a plain-text line", "",
			[](CRowContext &_Row) {
				{
					NVelTest::CRefusingPort const Refusing;
					fg_SpoolThreeMails(_Row.m_Folder, Refusing.f_GetPort());
				}
				CQEEmailSMTP Mailer;
				_Row.f_Prepare(Mailer);
				CQEEmailSMTP::CSettings Settings = fg_LoginSettings(_Row.m_pServer->f_GetPort(), 1, "pa55word");
				Mailer.f_SetSettings(Settings);
				fg_Queue(Mailer, "Queued with TLS");
				EXPECT_TRUE(fg_WaitForLine(Mailer, _Row.m_Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline));
				EXPECT_TRUE(_Row.f_Has("FAILED! to establish SSL connection to SMTP server localhost:" + std::to_string(_Row.m_pServer->f_GetPort())));
				EXPECT_EQ(Mailer.f_GetPendingCount(), 4);
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "spool mail 1,spool mail 2,spool mail 3,Queued with TLS");
				EXPECT_EQ(_Row.m_pServer->f_GetMessageCount(), 0);
				return CFaultOutcome{{"spool mail 1", "spool mail 2", "spool mail 3", "Queued with TLS"}, {}};
			}},
		// A server that takes the connection and never answers the handshake: the stop does not wait
		// for it, and the mails stay in the spool.
		{"a silent TLS handshake and a stop", "",
			[](CRowContext &_Row) {
				NVelTest::CLoopbackServer Silent(
					[](SOCKET _Socket) {
						char Buffer[4096];
						while (recv(_Socket, Buffer, sizeof(Buffer), 0) > 0)
						{
						}
					},
					4);
				double Seconds = 0.0;
				NVelTest::fg_RunWithin(mc_Deadline, [&] {
					CQEEmailSMTP Mailer;
					_Row.f_Prepare(Mailer);
					Mailer.f_SetSettings(fg_LoginSettings(Silent.f_GetPort(), 1, "pa55word"));
					fg_Queue(Mailer, "Behind a silent handshake");
					EXPECT_TRUE(fg_WaitForLine(Mailer, _Row.m_Lines, "Successfully connected to SMTP server localhost:" + std::to_string(Silent.f_GetPort()),
						mc_Deadline));
					Sleep(200);
					DWORD Start = GetTickCount();
					EXPECT_EQ(Mailer.f_Shutdown().f_GetLen(), 0u);
					Seconds = double(GetTickCount() - Start) / 1000.0;
					_Row.f_Collect(Mailer);
				});
				// A stop that waits on nothing; the bound only tells a hang from that.
				EXPECT_LT(Seconds, 5.0);
				EXPECT_FALSE(_Row.f_Has("FAILED! to establish SSL connection to SMTP server localhost:" + std::to_string(Silent.f_GetPort())));
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "Behind a silent handshake");
				return CFaultOutcome{{"Behind a silent handshake"}, {}};
			}},
		// --- Replies of the session and replies without text.
		// A server that requires STARTTLS first (RFC 3207: 530 to anything but EHLO, NOOP, STARTTLS and
		// QUIT before TLS). A mailer set up without TLS is refused at MAIL FROM: it keeps every mail and says so
		// once, nothing goes in the clear. Set up with STARTTLS, it sends every mail, the welcome mails and
		// the spooled ones too, once, over TLS, in one session: nothing goes before STARTTLS that the
		// server would refuse.
		{"a server that requires STARTTLS first", "",
			[](CRowContext &_Row) {
				NVelTest::CTestCertificates &Certificates = fg_Certificates();
				_Row.m_pServer = std::make_unique<CSMTPServerPeer>(
					"starttls-first", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word");
				EXPECT_TRUE(_Row.m_pServer->f_IsReady()) << _Row.m_pServer->f_Log();
				int Port = _Row.m_pServer->f_GetPort();
				{
					NVelTest::CRefusingPort const Refusing;
					fg_SpoolThreeMails(_Row.m_Folder, Refusing.f_GetPort());
				}
				{
					CQEEmailSMTP Mailer;
					_Row.f_Prepare(Mailer);
					// Queued before the start (the spool takes it as it opens): the one attempt is for all.
					fg_Queue(Mailer, "Welcome Anna", false);
					Mailer.f_SetSettings(fg_Settings("localhost", Port));
					EXPECT_TRUE(fg_WaitForLine(Mailer, _Row.m_Lines, "Mail kept queued; next attempt in 30.0 s", mc_Deadline));
					EXPECT_EQ(Mailer.f_GetPendingCount(), 4);
					EXPECT_EQ(Mailer.f_Shutdown().f_GetLen(), 0u);
					_Row.f_Collect(Mailer);
				}
				std::string Refused = "FAILED! SMTP server localhost:" + std::to_string(Port)
					+ " refused the session: expected return code 250 to MAIL, the reply was '530 Must issue a STARTTLS command first'; closing the "
					  "connection, the mails stay queued";
				EXPECT_EQ(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), Refused), 1) << fg_Join(_Row.m_Lines);
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "spool mail 1,spool mail 2,spool mail 3,Welcome Anna");
				EXPECT_EQ(_Row.m_pServer->f_GetMessageCount(), 0);
				{
					CQEEmailSMTP Mailer;
					_Row.f_Prepare(Mailer);
					Mailer.f_SetSettings(fg_LoginSettings(Port, 2, "pa55word"));
					fg_Queue(Mailer, "Welcome Ben");
					EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
					EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
					_Row.f_Collect(Mailer);
				}
				for (auto const &Line : _Row.m_Lines)
					EXPECT_EQ(Line.rfind("EMAIL DISCARDED!", 0), std::string::npos) << Line;
				CDelivered Delivered = fg_Delivered(*_Row.m_pServer);
				EXPECT_EQ(Delivered.m_Subjects.size(), 5u) << fg_Join(_Row.m_Lines);
				std::set<std::string> Connections(Delivered.m_Connections.begin(), Delivered.m_Connections.end());
				EXPECT_EQ(Connections.size(), 1u) << "one session, never refused: " << fg_Join(Delivered.m_Connections, ",");
				for (int i = 1; i <= _Row.m_pServer->f_GetMessageCount(); ++i)
				{
					auto Fields = *_Row.m_pServer->f_WaitForMessage(i, mc_Deadline);
					EXPECT_EQ(Fields["tls"], "1") << Fields["header.Subject"];
					EXPECT_EQ(Fields["login"], "mailer") << Fields["header.Subject"];
				}
				auto Welcome = *_Row.m_pServer->f_WaitForMessage(2, mc_Deadline);
				EXPECT_EQ(Welcome["text/plain"], "initial password Secret-2\r\n");
				return CFaultOutcome{{"spool mail 1", "spool mail 2", "spool mail 3", "Welcome Anna", "Welcome Ben"}, {}};
			}},
		// A server whose every reply line is its code alone ("220", "250", "354"), as RFC 5321 allows:
		// every mail is sent once, in one session, and none is dropped or discarded.
		{"a server answering \"250\" bare", P::fs_BareReplies(),
			[](CRowContext &_Row) {
				CQEEmailSMTP Mailer;
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", _Row.m_pServer->f_GetPort()));
				fg_Queue(Mailer, "Welcome bare");
				fg_Queue(Mailer, "Change log bare");
				fg_Queue(Mailer, "Error report bare");
				EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
				_Row.f_Collect(Mailer);
				// Greeting, EHLO (its last line), and per mail [RSET,] MAIL, RCPT, DATA, the message: each reply its
				// code alone.
				EXPECT_EQ(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), std::string("received: 220")), 1) << fg_Join(_Row.m_Lines);
				EXPECT_EQ(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), std::string("received: 250")), 12) << fg_Join(_Row.m_Lines);
				EXPECT_EQ(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), std::string("received: 354")), 3) << fg_Join(_Row.m_Lines);
				for (auto const &Line : _Row.m_Lines)
				{
					EXPECT_EQ(Line.rfind("EMAIL DISCARDED!", 0), std::string::npos) << Line;
					EXPECT_EQ(Line.rfind("FAILED!", 0), std::string::npos) << Line;
				}
				CDelivered Delivered = fg_Delivered(*_Row.m_pServer);
				EXPECT_EQ(fg_Join(Delivered.m_Subjects, ","), "Welcome bare,Change log bare,Error report bare");
				EXPECT_EQ(fg_Join(Delivered.m_Connections, ","), "1,1,1");
				return CFaultOutcome{{"Welcome bare", "Change log bare", "Error report bare"}, {}};
			}},
		// A stop while the 250 to a mail's data is on its way: the stop waits for it (within its grace),
		// so the spool lets the mail go and the next start does not send it again.
		{"a stop while the 250 to the data is on its way", "",
			[](CRowContext &_Row) {
				CSMTPScriptPeer Peer([](int, std::string const &_Command) {
					if (_Command == CSMTPScriptPeer::mc_pData)
						Sleep(400);
					return CSMTPScriptPeer::CAct();
				});
				CQEEmailSMTP Mailer;
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				fg_Queue(Mailer, "On the wire at the stop");
				EXPECT_TRUE(fg_WaitUntil([&] { return Peer.f_GetMails().size() == 1; }));
				EXPECT_EQ(Mailer.f_Shutdown().f_GetLen(), 0u);
				_Row.f_Collect(Mailer);
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "");
				EXPECT_EQ(Peer.f_GetMails().size(), 1u);
				return CFaultOutcome{};
			}},
		// The 250 never comes: the stop gives up after its grace and the spool keeps the mail, which the
		// next start sends again (to the server here; a real one that had taken it gets it twice).
		{"a stop while the reply to the data never comes", "",
			[](CRowContext &_Row) {
				CSMTPScriptPeer Peer([](int, std::string const &_Command) {
					return _Command == CSMTPScriptPeer::mc_pData ? CSMTPScriptPeer::CAct{CSMTPScriptPeer::EAct_Silent, ""} : CSMTPScriptPeer::CAct();
				});
				CQEEmailSMTP Mailer;
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
				fg_Queue(Mailer, "No reply to its data");
				EXPECT_TRUE(fg_WaitUntil([&] { return Peer.f_GetMails().size() == 1; }));
				EXPECT_EQ(Mailer.f_Shutdown().f_GetLen(), 0u);
				_Row.f_Collect(Mailer);
				EXPECT_TRUE(_Row.f_Has("Stopping: the reply to the data of the mail to no-reply-to-its-data@example.test did not come within 1.0 s; the "
									   "mail stays in the spool"));
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "No reply to its data");
				return CFaultOutcome{{"No reply to its data"}, {}};
			}},
		// 421 to MAIL FROM twelve times (the old budget gave up after ten): the pause grows from 30 s
		// to 15 min and the mail arrives once; the success resets the pause.
		{"421 for longer than the old budget", P::fs_Fault("mail", 421, 12),
			[](CRowContext &_Row) {
				CQEEmailSMTP Mailer(&_Row.m_Clock);
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", _Row.m_pServer->f_GetPort()));
				fg_Queue(Mailer, "Refused for hours");
				auto Pauses = fg_DriveRetries(_Row, Mailer, [&] { return _Row.m_pServer->f_GetMessageCount() == 1; }, 20);
				EXPECT_EQ(fg_Join(Pauses, ","), "30.0,60.0,120.0,240.0,480.0,900.0,900.0,900.0,900.0,900.0,900.0,900.0");
				EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
				// Reset by the success: the next refusal waits the first pause again. The restart closes the
				// idle connection first.
				_Row.f_Collect(Mailer);
				size_t nDisconnected = size_t(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), std::string("Disconnected")));
				EXPECT_TRUE(_Row.m_pServer->f_RestartWithFaults(P::fs_Fault("mail", 421, 1)));
				EXPECT_TRUE(fg_WaitUntil([&] {
					_Row.f_Collect(Mailer);
					return size_t(std::count(_Row.m_Lines.begin(), _Row.m_Lines.end(), std::string("Disconnected"))) > nDisconnected;
				}));
				fg_Queue(Mailer, "After the success");
				Pauses = fg_DriveRetries(_Row, Mailer, [&] { return _Row.m_pServer->f_GetMessageCount() == 2; }, 5);
				EXPECT_EQ(fg_Join(Pauses, ","), "30.0");
				EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
				EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
				_Row.f_Collect(Mailer);
				return CFaultOutcome{{"Refused for hours", "After the success"}, {}};
			}},
		// Mails queued while the server refuses are each tried at once (the server may be back), and
		// those attempts leave the pause as it was: only the attempt after the pause doubles it.
		{"mails queued during the pause", P::fs_Fault("mail", 421, 5),
			[](CRowContext &_Row) {
				CQEEmailSMTP Mailer(&_Row.m_Clock);
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", _Row.m_pServer->f_GetPort()));
				std::vector<std::string> Pauses;
				for (int i = 1; i <= 4; ++i)
				{
					size_t nSeen = fg_CountPauses(_Row, Mailer);
					fg_Queue(Mailer, "During the pause " + std::to_string(i));
					Pauses.push_back(fg_WaitForPause(_Row, Mailer, nSeen));
				}
				auto fAll = [&] { return _Row.m_pServer->f_GetMessageCount() == 4; };
				_Row.m_Clock.f_Advance(std::stod(Pauses.back()));
				Mailer.f_Wake();
				for (auto const &Pause : fg_DriveRetries(_Row, Mailer, fAll, 3))
					Pauses.push_back(Pause);
				EXPECT_EQ(fg_Join(Pauses, ","), "30.0,30.0,30.0,30.0,60.0");
				EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
				_Row.f_Collect(Mailer);
				return CFaultOutcome{{"During the pause 1", "During the pause 2", "During the pause 3", "During the pause 4"}, {}};
			}},
		// Refused for more than five days: the mail queued first is discarded, naming it; one queued a
		// day later is kept.
		{"421 for more than five days", P::fs_Fault("mail", 421, 100000),
			[](CRowContext &_Row) {
				CQEEmailSMTP Mailer(&_Row.m_Clock);
				_Row.f_Prepare(Mailer);
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", _Row.m_pServer->f_GetPort()));
				fg_Queue(Mailer, "Refused for a week");
				fg_DriveRetries(_Row, Mailer, [] { return false; }, 3);
				_Row.m_Clock.f_Advance(86400.0);
				fg_Queue(Mailer, "Queued a day later");
				_Row.m_Clock.f_Advance(4 * 86400.0);
				Mailer.f_Wake();
				std::string Discarded = "EMAIL DISCARDED! mail to refused-for-a-week@example.test with the subject 'Refused for a week' not accepted within 5 "
										"days of being queued";
				EXPECT_TRUE(fg_WaitForLine(Mailer, _Row.m_Lines, Discarded, mc_Deadline));
				EXPECT_EQ(Mailer.f_GetPendingCount(), 1);
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "Queued a day later");
				for (auto const &Line : _Row.m_Lines)
					EXPECT_EQ(Line.find("body of"), std::string::npos) << "never the body: " << Line;
				return CFaultOutcome{{"Queued a day later"}, {}};
			}},
		// A process killed at a random moment while it queues (the server refuses those mails for now,
		// so none is on the wire): every mail whose f_SendMail had returned is in the spool, and those
		// sent before are not sent again.
		{"a kill between queueing and sending", P::fs_Fault("rcpt", 451, 100000, "late-"),
			[](CRowContext &_Row) {
				CMailerChild Child("kill", _Row.m_Folder, _Row.m_pServer->f_GetPort(), _Row.m_Out);
				EXPECT_TRUE(Child.f_WaitForOutput("kept 20\n", mc_Deadline)) << Child.f_Output();
				Sleep(GetTickCount() % 40);
				TerminateProcess(Child.m_pRun->f_Handle(), 9);
				EXPECT_EQ(Child.m_pRun->f_Wait(mc_Deadline), 9);
				std::string Output = Child.f_Output();
				CFaultOutcome Outcome{{"early 0", "early 1", "early 2"}, {}};
				int nKept = 0;
				for (size_t At = 0; (At = Output.find("kept ", At)) != std::string::npos; At += 5)
				{
					Outcome.m_Once.insert("late " + std::to_string(std::atoi(Output.c_str() + At + 5)));
					++nKept;
				}
				EXPECT_EQ(Output.find("not kept"), std::string::npos) << Output;
				// Its f_SendMail may have returned without the line being written.
				Outcome.m_AtMostOnce.insert("late " + std::to_string(nKept));
				EXPECT_GE(nKept, 20) << Output;
				return Outcome;
			}},
		// The spool cannot be written while the mails are queued (they are in memory only, and
		// f_SendMail says so); then it can, and the overdue stop writes it from the queue before the
		// process ends without any destructor.
		{"an overdue stop", "",
			[](CRowContext &_Row) {
				_Row.m_pServer->f_Kill();
				EXPECT_TRUE(CreateDirectoryW(_Row.f_SpoolPath().c_str(), nullptr));
				CMailerChild Child("overdue", _Row.m_Folder, _Row.m_pServer->f_GetPort(), _Row.m_Out);
				EXPECT_EQ(Child.m_pRun->f_Wait(mc_Deadline), 7) << Child.f_Output();
				EXPECT_EQ(Child.f_Output(), "memory 0\nmemory 1\nmemory 2\nlost 0\n");
				EXPECT_EQ(fg_SpooledSubjects(_Row.f_SpoolPath()), "overdue 0,overdue 1,overdue 2");
				EXPECT_TRUE(_Row.m_pServer->f_Restart());
				return CFaultOutcome{{"overdue 0", "overdue 1", "overdue 2"}, {}};
			}},
		// A folder named like the spool in the way: the stop logs each mail it loses and notes them; the
		// next start mails the list to the report address.
		{"a spool path that cannot be written", "",
			[](CRowContext &_Row) {
				_Row.m_pServer->f_Kill();
				EXPECT_TRUE(CreateDirectoryW(_Row.f_SpoolPath().c_str(), nullptr));
				{
					CQEEmailSMTP Mailer;
					_Row.f_Prepare(Mailer);
					Mailer.f_SetSettings(fg_Settings("127.0.0.1", _Row.m_pServer->f_GetPort()));
					fg_Queue(Mailer, "Lost change log", false);
					fg_Queue(Mailer, "Lost welcome", false);
					CQEEmailSMTP::CLostMails Lost = Mailer.f_Shutdown();
					EXPECT_EQ(Lost.f_GetLen(), 2u);
					if (Lost.f_GetLen() == 2)
					{
						EXPECT_EQ(std::string(Lost[0].m_RecipientAddress.f_GetStr()), "lost-change-log@example.test");
						EXPECT_EQ(std::string(Lost[1].m_Subject.f_GetStr()), "Lost welcome");
					}
					_Row.f_Collect(Mailer);
				}
				std::string Spool = _Row.m_Folder.f_Framework("EmailSpool.dat");
				EXPECT_TRUE(_Row.f_Has("EMAIL LOST! mail to lost-change-log@example.test with the subject 'Lost change log': the spool " + Spool
					+ " could not be written"));
				EXPECT_TRUE(_Row.f_Has("EMAIL LOST! mail to lost-welcome@example.test with the subject 'Lost welcome': the spool " + Spool
					+ " could not be written"));
				std::string Note = NVelTest::fg_ReadRaw(_Row.m_Folder.f_WindowsOf("EmailSpoolLost.txt"));
				EXPECT_NE(Note.find("\tlost-welcome@example.test\tLost welcome\t\tstopped\t"), std::string::npos) << Note;
				EXPECT_EQ(Note.find("body of"), std::string::npos) << Note;
				EXPECT_TRUE(RemoveDirectoryW(_Row.f_SpoolPath().c_str()));
				EXPECT_TRUE(_Row.m_pServer->f_Restart());
				return CFaultOutcome{{mc_pLostReportSubject}, {}};
			}},
	};

	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		CRowContext Context;
		Context.m_pServer = std::make_unique<CSMTPServerPeer>("plain", std::string(), std::string(), std::string(), std::string(), Row.m_Faults);
		ASSERT_TRUE(Context.m_pServer->f_IsReady()) << Context.m_pServer->f_Log();
		CFaultOutcome Outcome = Row.m_fFault(Context);

		// The day after: the server without faults, a fresh mailer on the folder.
		if (!Row.m_Faults.empty())
		{
			ASSERT_TRUE(Context.m_pServer->f_RestartWithFaults({})) << Context.m_pServer->f_Log();
		}
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolFolder(Context.f_FolderText());
			Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr(mc_pLostReportSubject));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Context.m_pServer->f_GetPort()));
			EXPECT_TRUE(Mailer.f_WaitForQueue(60.0)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			Lines = fg_LogTexts(Mailer);
		}
		auto Arrivals = fg_Arrivals(*Context.m_pServer);
		for (auto const &Subject : Outcome.m_Once)
			EXPECT_EQ(Arrivals[Subject], 1) << Subject << "\n" << fg_Join(Context.m_Lines) << "--- after\n" << fg_Join(Lines);
		for (auto const &[Subject, Count] : Arrivals)
		{
			if (Outcome.m_Once.count(Subject))
				continue;
			EXPECT_TRUE(Outcome.m_AtMostOnce.count(Subject)) << Subject << " was never expected";
			EXPECT_LE(Count, 1) << Subject;
		}
		EXPECT_FALSE(NVelTest::fg_Exists(Context.f_SpoolPath())) << "no spool left behind";
		EXPECT_FALSE(NVelTest::fg_Exists(Context.m_Folder.f_WindowsOf("EmailSpoolLost.txt"))) << "the note goes once reported";
		if (Outcome.m_Once.count(mc_pLostReportSubject))
		{
			auto Report = *Context.m_pServer->f_WaitForMessage(1, mc_Deadline);
			EXPECT_EQ(Report["rcpt_tos"], "admin@example.test");
			EXPECT_NE(Report["text/plain"].find("lost-change-log@example.test\tLost change log"), std::string::npos) << Report["text/plain"];
			EXPECT_NE(Report["text/plain"].find("lost-welcome@example.test\tLost welcome"), std::string::npos) << Report["text/plain"];
		}
	}
}

namespace
{
	// The child of CMailerChild. "kill": three mails sent, then mails the server refuses for now queued
	// one after another ("kept <i>" once f_SendMail returned true) until the parent kills it.
	// "overdue": three mails queued while the spool is a folder (in memory only), the folder removed,
	// the overdue stop's f_KeepForExit, and the process ends at once (exit code 7). "refused": three welcome
	// mails (accounts kacct0 to kacct2) to a server that refuses them, each loss its owner is handed printed
	// ("lost <account>") as the owner's log takes it, until the parent kills it.
	int fg_RunMailerChild(std::string const &_Kind, std::string const &_Folder, int _Port)
	{
		CQEEmailSMTP *pMailer = new CQEEmailSMTP; // never destroyed: the process dies
		pMailer->f_SetSpoolFolder(CStr(_Folder.c_str()));
		pMailer->f_SetReconnectPause(0.2);
		if (_Kind == "refused")
		{
			pMailer->f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr(mc_pLostReportSubject));
			pMailer->f_SetLostSink([](CQEEmailSMTP::CLostMail const &_Lost) {
				std::printf("lost %s\n", _Lost.m_Account.f_GetStr());
				std::fflush(stdout);
			});
			for (int i = 0; i < 3; ++i)
			{
				std::string Account = "kacct" + std::to_string(i);
				pMailer->f_SendMail(CStr("U"), fg_Str("kill-user" + std::to_string(i) + "@example.test"), fg_Str("Welcome " + Account),
					fg_Message("password Pw-" + std::to_string(i) + "-secret"), 0, true, fg_Str(Account));
			}
		}
		pMailer->f_SetSettings(fg_Settings("127.0.0.1", _Port));
		if (_Kind == "refused")
			Sleep(INFINITE);
		if (_Kind == "kill")
		{
			for (int i = 0; i < 3; ++i)
				pMailer->f_SendMail(CStr("R"), fg_Str("early-" + std::to_string(i) + "@example.test"), fg_Str("early " + std::to_string(i)), fg_Message("x"), 0);
			if (!pMailer->f_WaitForQueue(mc_Deadline))
				return 2;
			for (int i = 0; i < 2000; ++i)
			{
				// Slow enough for the parent's kill to land in the middle.
				Sleep(2);
				if (pMailer->f_SendMail(CStr("R"), fg_Str("late-" + std::to_string(i) + "@example.test"), fg_Str("late " + std::to_string(i)), fg_Message("x"), 0))
					std::printf("kept %d\n", i);
				else
					std::printf("not kept %d\n", i);
				std::fflush(stdout);
			}
			Sleep(INFINITE);
		}
		if (_Kind == "overdue")
		{
			std::wstring Spool = fg_Widen(_Folder + "/EmailSpool.dat");
			for (int i = 0; i < 3; ++i)
			{
				bool bKept =
					pMailer->f_SendMail(CStr("R"), fg_Str("overdue-" + std::to_string(i) + "@example.test"), fg_Str("overdue " + std::to_string(i)), fg_Message("x"), 0);
				std::printf("%s %d\n", bKept ? "spooled" : "memory", i);
			}
			RemoveDirectoryW(Spool.c_str());
			std::printf("lost %u\n", unsigned(pMailer->f_KeepForExit().f_GetLen()));
			std::fflush(stdout);
			TerminateProcess(GetCurrentProcess(), 7);
		}
		return 3;
	}
}

int main(int argc, char **argv)
{
	for (int i = 1; i + 2 < argc; ++i)
	{
		if (std::strncmp(argv[i], "--mailer-child=", 15) == 0)
			return fg_RunMailerChild(argv[i] + 15, argv[i + 1], std::atoi(argv[i + 2]));
	}
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}

// A report larger than the server takes is cut to fit and sent, its text the first lines whole and in
// order, then the note that says where the rest is; never discarded whole. The limit is learned from
// the SIZE of the EHLO answer, with a login or without (EHLO always), and checked before MAIL FROM; a
// server that hides it, or that refuses EHLO (then greeted with HELO), refuses the message with 552
// after its data, and the mail goes again cut to half. A mail that carries an initial password is not
// cut (a cut could leave the password out): it is discarded with a line that says why. The mail behind
// goes in every case.
TEST(SMTPMailer, MailLargerThanTheServerTakesIsCutToFit)
{
	NVelTest::CTestCertificates &Certificates = fg_Certificates();
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DERFromPEM(Certificates.f_Read("ca.pem")));
	ASSERT_TRUE(Root.f_IsAdded());
	constexpr size_t c_Limit = 500000;
	std::string const Note = "...\r\nThe rest is in the test's log.\r\n";
	std::vector<std::string> BigLines;
	std::string Big;
	for (int i = 0; Big.size() < 300000; ++i)
	{
		BigLines.push_back("line " + std::to_string(i) + " of the report, with <escapes> & \xC3\xBCmlauts");
		Big += BigLines.back() + "\n";
	}
	CQEEmailSMTP::CMessage BigMessage;
	BigMessage.f_AddPreformatted(fg_Str(Big), false);

	enum ELimit
	{
		ELimit_Announced,
		ELimit_Hidden, // 552 after the data
		ELimit_NoEhlo, // EHLO refused: HELO, 552 after the data
	};
	struct CCase
	{
		char const *m_pName;
		ELimit m_Limit;
		bool m_bLogin; // STARTTLS and AUTH LOGIN
		bool m_bPassword; // the big mail carries an initial password
		char const *m_pLine; // a log line that begins so
	};
	CCase const c_Cases[] = {
		{"SIZE announced, no login", ELimit_Announced, false, false, "EMAIL CUT! the message of "},
		{"SIZE announced, with a login", ELimit_Announced, true, false, "EMAIL CUT! the message of "},
		{"SIZE hidden: 552", ELimit_Hidden, false, false, "EMAIL TOO LARGE! the server refused the message of "},
		{"EHLO refused: HELO and 552", ELimit_NoEhlo, false, false, "EMAIL CUT! the message of "},
		{"SIZE announced, a password mail", ELimit_Announced, false, true, "EMAIL DISCARDED! the message of "},
		{"SIZE hidden, a password mail", ELimit_Hidden, false, true, "EMAIL DISCARDED! expected return code 250 but return code was 552: mail to big@example.test"},
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		std::string Faults = CSMTPServerPeer::fs_SizeLimit(c_Limit, Case.m_Limit == ELimit_Announced);
		if (Case.m_Limit == ELimit_NoEhlo)
			Faults += CSMTPServerPeer::fs_Fault("ehlo", 502, 1000);
		std::unique_ptr<CSMTPServerPeer> pServer = Case.m_bLogin
			? std::make_unique<CSMTPServerPeer>("starttls", Certificates.f_Unix("localhost.pem"), Certificates.f_Unix("localhost.key"), "mailer", "pa55word", Faults)
			: std::make_unique<CSMTPServerPeer>("plain", std::string(), std::string(), std::string(), std::string(), Faults);
		ASSERT_TRUE(pServer->f_IsReady()) << pServer->f_Log();
		std::vector<std::string> Lines;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetLogging(true);
			Mailer.f_SetCutNote(fg_Str(Note));
			Mailer.f_SetSettings(Case.m_bLogin ? fg_LoginSettings(pServer->f_GetPort(), 2, "pa55word") : fg_Settings("127.0.0.1", pServer->f_GetPort()));
			Mailer.f_SendMail(CStr("Big"), CStr("big@example.test"), CStr("big"), BigMessage, 0, Case.m_bPassword);
			Mailer.f_SendMail(CStr("Small"), CStr("small@example.test"), CStr("small"), fg_Message("after"), 0);
			ASSERT_TRUE(Mailer.f_WaitForQueue(60.0));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			EXPECT_EQ(Mailer.f_GetAnnouncedSize(), Case.m_Limit == ELimit_Announced ? int64_t(c_Limit) : 0);
			Lines = fg_LogTexts(Mailer);
		}
		auto fCount = [&](char const *_pPrefix) {
			return std::count_if(Lines.begin(), Lines.end(), [&](std::string const &_Line) { return _Line.rfind(_pPrefix, 0) == 0; });
		};
		auto pLine = std::find_if(Lines.begin(), Lines.end(), [&](std::string const &_Line) { return _Line.rfind(Case.m_pLine, 0) == 0; });
		ASSERT_NE(pLine, Lines.end()) << fg_Join(Lines);
		EXPECT_EQ(fCount("sent: HELO "), Case.m_Limit == ELimit_NoEhlo ? 1 : 0) << fg_Join(Lines);
		EXPECT_EQ(fCount("sent: EHLO "), Case.m_bLogin ? 2 : 1) << fg_Join(Lines);
		EXPECT_EQ(fCount("FAILED!"), 0) << fg_Join(Lines);

		std::vector<std::string> Subjects;
		for (int i = 1; i <= pServer->f_GetMessageCount(); ++i)
			Subjects.push_back((*pServer->f_WaitForMessage(i, mc_Deadline))["header.Subject"]);
		if (Case.m_bPassword)
		{
			EXPECT_EQ(Subjects, std::vector<std::string>{"small"});
			if (Case.m_Limit == ELimit_Announced)
			{
				EXPECT_NE(pLine->find(" bytes is larger than the 500000 bytes the server announced it accepts, and it carries an initial password"),
					std::string::npos) << *pLine;
			}
			EXPECT_EQ(fCount("EMAIL CUT!"), 0) << fg_Join(Lines);
			EXPECT_EQ(fCount("sent: MAIL FROM:"), Case.m_Limit == ELimit_Announced ? 1 : 2) << "the password mail goes once at most" << fg_Join(Lines);
			continue;
		}
		ASSERT_EQ(Subjects, (std::vector<std::string>{"big", "small"})) << fg_Join(Lines);
		size_t Size = pServer->f_GetRawMessage(1).size();
		EXPECT_LE(Size, c_Limit);
		// Cut close to the limit when it is known; to a half of what was refused (which was larger than the
		// limit) when only a 552 tells it.
		EXPECT_GT(Size, Case.m_Limit == ELimit_Announced ? c_Limit / 100 * 90 : c_Limit / 100 * 40) << fg_Join(Lines);
		if (Case.m_Limit == ELimit_Announced)
		{
			EXPECT_NE(pLine->find("bytes is larger than the 500000 bytes the server announced it accepts: it is sent cut to "), std::string::npos) << *pLine;
			EXPECT_EQ(fCount("sent: MAIL FROM:"), 2) << "nothing refused after its data" << fg_Join(Lines);
		}
		else
		{
			// Each refusal halves what the next attempt may take, until one is taken.
			EXPECT_GE(fCount("received: 552"), 1) << fg_Join(Lines);
			EXPECT_EQ(fCount("EMAIL CUT!"), fCount("received: 552")) << fg_Join(Lines);
			EXPECT_EQ(fCount("EMAIL TOO LARGE!"), fCount("received: 552")) << fg_Join(Lines);
			EXPECT_EQ(fCount("EMAIL DISCARDED!"), 0) << fg_Join(Lines);
		}
		EXPECT_NE(pLine->find("mail to big@example.test with the subject 'big'"), std::string::npos) << *pLine;

		// The plain text (line ends as LF here): the first lines whole and in order, then the note; the
		// HTML says the same.
		auto Fields = *pServer->f_WaitForMessage(1, mc_Deadline);
		std::string Text = Fields["text/plain"];
		for (size_t At; (At = Text.find("\r\n")) != std::string::npos;)
			Text.replace(At, 2, "\n");
		std::string Expected;
		size_t nLines = 0;
		while (nLines < BigLines.size() && Text.compare(Expected.size(), BigLines[nLines].size() + 1, BigLines[nLines] + "\n") == 0)
			Expected += BigLines[nLines++] + "\n";
		EXPECT_GT(nLines, 100u);
		EXPECT_LT(nLines, BigLines.size());
		EXPECT_EQ(Text.substr(Expected.size()), "...\nThe rest is in the test's log.\n\n") << "after " << nLines << " lines";
		EXPECT_NE(Fields["text/html"].find("The rest is in the test&#39;s log."), std::string::npos);
		EXPECT_EQ(Fields["defects"], "0");
	}
}

// Welcome mails that can never be delivered (refused for good, larger than the server takes) take
// their accounts' initial passwords with them: the owner is handed each loss with its account and the
// server's words, and the administrator gets one Lost Mail Report naming every account, however many
// and in however many batches they were queued. A report that is itself refused is handed to the
// owner with the accounts it named, never reported by another report, and its list waits in the note:
// the next start mails it once. The password reaches no line and no report.
TEST(SMTPMailer, InitialPasswordsThatCannotBeDeliveredAreReportedOnce)
{
	struct CRow
	{
		char const *m_pName;
		bool m_bRefuseUsers;  // 550 to RCPT TO of the users' addresses
		bool m_bRefuseAdmin;  // and of the administrator's
		bool m_bSmallSize;    // the server announces a SIZE smaller than a welcome mail
		int m_nMails;         // welcome mails, queued in two batches
		std::string m_Why;    // the reason handed to the owner
		std::string m_Hostile; // the second account's name, when it tries to forge a line of the list
	};
	std::vector<CRow> Rows = {
		{"every user refused at RCPT TO, forty accounts", true, false, false, 40, "the mail server answered RCPT TO with '550 no such user'"},
		{"larger than the announced SIZE", false, false, true, 3,
			"the message of .* bytes is larger than the 6000 bytes the mail server announced it accepts, and it carries an initial password, which "
			"a cut could leave out"},
		{"the report refused as well", true, true, false, 2, "the mail server answered RCPT TO with '550 no such user'"},
		{"an account name that would forge a line of the list", true, false, false, 2, "the mail server answered RCPT TO with '550 no such user'",
			"evil\tP\tforged\r\n2020-01-01 00:00:00\tforged@example.test\tForged\t\trefused\tP\tforged"},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		bool bRefuseUsers = Row.m_bRefuseUsers;
		bool bRefuseAdmin = Row.m_bRefuseAdmin;
		bool bSmall = Row.m_bSmallSize;
		CSMTPScriptPeer Peer([=](int, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_Command.rfind("RCPT TO: <admin@", 0) == 0 && bRefuseAdmin)
				return {CSMTPScriptPeer::EAct_Reply, "550 no such user"};
			if (_Command.rfind("RCPT TO: <user", 0) == 0 && bRefuseUsers)
				return {CSMTPScriptPeer::EAct_Reply, "550 no such user"};
			if (_Command.rfind("EHLO", 0) == 0 && bSmall)
				return {CSMTPScriptPeer::EAct_Reply, "250-script.test\r\n250 SIZE 6000"};
			return {};
		});
		NVelTest::CTempFolder Folder;
		std::vector<std::string> Accounts;
		std::vector<std::string> Lines;
		std::vector<CQEEmailSMTP::CLostMail> Discarded;
		auto fTake = [&](CQEEmailSMTP &_Mailer) {
			mint nMore = 0;
			auto Taken = _Mailer.f_TakeDiscarded(nMore);
			EXPECT_EQ(nMore, 0);
			for (NVel::umint i = 0; i < Taken.f_GetLen(); ++i)
				Discarded.push_back(Taken[i]);
		};
		{
			// The report's hold passes when the test says so.
			CManualMailClock Clock;
			CQEEmailSMTP Mailer(&Clock);
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Lost Mail Report"));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
			auto fQueue = [&](int _From, int _To) {
				for (int i = _From; i < _To; ++i)
				{
					std::string Account = i == 1 && !Row.m_Hostile.empty() ? Row.m_Hostile : "account" + std::to_string(i);
					// As every line and report shows it: control characters as "?".
					std::string Shown = Account;
					for (char &Char : Shown)
					{
						if (uint8_t(Char) < 0x20)
							Char = '?';
					}
					Accounts.push_back(Shown);
					std::string Body = "Your account " + Account + ", password Pw-" + std::to_string(i) + "-secret" + std::string(bSmall ? 8000 : 0, 'x');
					EXPECT_TRUE(Mailer.f_SendMail(fg_Str("User " + std::to_string(i)), fg_Str("user" + std::to_string(i) + "@example.test"), CStr("Welcome"),
						fg_Message(Body), 0, true, fg_Str(Account)));
				}
			};
			auto fWaitForLosses = [&](size_t _Count) {
				ULONGLONG Deadline = GetTickCount64() + ULONGLONG(mc_Deadline * 1000);
				while (Discarded.size() < _Count && GetTickCount64() < Deadline)
				{
					fTake(Mailer);
					Sleep(5);
				}
				return Discarded.size() >= _Count;
			};
			// The second batch follows once every loss of the first is known: the report still takes them.
			fQueue(0, Row.m_nMails / 2);
			ASSERT_TRUE(fWaitForLosses(size_t(Row.m_nMails / 2))) << fg_Join(fg_LogTexts(Mailer));
			fQueue(Row.m_nMails / 2, Row.m_nMails);
			ASSERT_TRUE(fWaitForLosses(size_t(Row.m_nMails))) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetPendingCount(), 1) << "the report waits a moment for further losses";
			Clock.f_Advance(NVel::NQE::NSMTP::CMailQueue::mc_LostReportHold + 0.5);
			Mailer.f_Wake();
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			Lines = fg_LogTexts(Mailer);
			fTake(Mailer);
		}
		std::string AccountList;
		for (auto const &Account : Accounts)
			AccountList += (AccountList.empty() ? "" : ", ") + Account;

		// The owner heard of each mail, with its account and why; of a refused report, with the accounts.
		ASSERT_EQ(Discarded.size(), Accounts.size() + (Row.m_bRefuseAdmin ? 1 : 0)) << fg_Join(Lines);
		for (size_t i = 0; i < Accounts.size(); ++i)
		{
			EXPECT_EQ(std::string(Discarded[i].m_Account.f_GetStr()), Accounts[i]);
			EXPECT_TRUE(Discarded[i].m_bCarriesPassword);
			EXPECT_FALSE(Discarded[i].m_bLostMailReport);
			EXPECT_TRUE(std::regex_match(std::string(Discarded[i].m_Reason.f_GetStr()), std::regex(Row.m_Why))) << Discarded[i].m_Reason.f_GetStr();
		}
		if (Row.m_bRefuseAdmin)
		{
			EXPECT_TRUE(Discarded.back().m_bLostMailReport);
			EXPECT_EQ(std::string(Discarded.back().m_Account.f_GetStr()), AccountList);
			EXPECT_EQ(std::string(Discarded.back().m_RecipientAddress.f_GetStr()), "admin@example.test");
		}
		// One report, tried once.
		auto Commands = Peer.f_GetCommands();
		EXPECT_EQ(std::count(Commands.begin(), Commands.end(), std::string("RCPT TO: <admin@example.test>")), 1) << "one report, no loop";
		std::vector<std::string> Reports;
		for (auto const &Mail : Peer.f_GetMails())
		{
			if (Mail.find("Subject: Lost Mail Report") != std::string::npos)
				Reports.push_back(fg_PlainPart(Mail));
		}
		for (auto const &Mail : Peer.f_GetMails())
			EXPECT_EQ(Mail.find("Subject: Welcome"), std::string::npos) << "no welcome mail went";
		for (auto const &Line : Lines)
			EXPECT_EQ(Line.find("secret"), std::string::npos) << Line;

		std::string NotePath = "EmailSpoolLost.txt";
		if (Row.m_bRefuseAdmin)
		{
			EXPECT_TRUE(Reports.empty());
			// The list waits for the next start, which reports it once.
			std::string Note = NVelTest::fg_ReadRaw(Folder.f_WindowsOf(NotePath));
			for (auto const &Account : Accounts)
				EXPECT_NE(Note.find("\trefused\tP\t" + Account + "\r\n"), std::string::npos) << Note;
			CSMTPScriptPeer Accepting([](int, std::string const &) { return CSMTPScriptPeer::CAct(); });
			{
				CQEEmailSMTP Mailer;
				Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
				Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Lost Mail Report"));
				Mailer.f_SetSettings(fg_Settings("127.0.0.1", Accepting.f_GetPort()));
				ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
			}
			for (auto const &Mail : Accepting.f_GetMails())
				Reports.push_back(fg_PlainPart(Mail));
			EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf(NotePath))) << "the note goes once its report went";
		}
		ASSERT_EQ(Reports.size(), 1u);
		std::string const &Text = Reports[0];
		EXPECT_EQ(Text.rfind("Initial passwords lost, of these accounts: " + AccountList + ".", 0), 0u) << "the accounts first: " << Text;
		EXPECT_NE(Text.find("Each of them needs a new password, set on the server and told to its user, unless a copy of its welcome mail reached you."),
			std::string::npos)
			<< Text;
		EXPECT_NE(Text.find("These mails will not be delivered: the mail server refused them for good, they were larger than it takes, or they "
							"were not accepted within the age limit. None of them was sent."),
			std::string::npos)
			<< Text;
		for (size_t i = 0; i < Accounts.size(); ++i)
		{
			std::string Line = "\tuser" + std::to_string(i) + "@example.test\tWelcome\t";
			size_t At = Text.find(Line);
			ASSERT_NE(At, std::string::npos) << Line << "\n" << Text;
			EXPECT_NE(Text.find("it carried the initial password of the account '" + Accounts[i] + "': that account's password must be set anew", At),
				std::string::npos)
				<< Text;
		}
		EXPECT_EQ(Text.find("secret"), std::string::npos) << "never a password: " << Text;
		// A name is one field of one line, whatever it holds.
		EXPECT_EQ(Text.find("\n2020-01-01"), std::string::npos) << Text;
		size_t nForged = 0;
		for (size_t At = Text.find("forged@example.test"); At != std::string::npos; At = Text.find("forged@example.test", At + 1))
			++nForged;
		EXPECT_EQ(nForged, Row.m_Hostile.empty() ? 0u : 2u) << "in the accounts' list and its own line only: " << Text;
	}
}

// A process killed right after a welcome mail was refused for good, at several moments: the owner had the
// refusal's line before the mail left the spool, or the mail is still in the spool. The next start
// sends (the server takes them now) what is still there; a mail that does not arrive had its line, and
// exactly one Lost Mail Report names its account; one that arrives is in none; no report comes twice.
TEST(SMTPMailer, AKillRightAfterARefusalLosesNoLineAndReportsOnce)
{
	struct CRow
	{
		char const *m_pName;
		int m_DelayMs;   // after the first refusal went out
		size_t m_nLines; // or once the child printed so many losses
	};
	std::vector<CRow> const Rows = {
		{"at the refusal", 0, 0},
		{"2 ms after it", 2, 0},
		{"20 ms after it", 20, 0},
		{"once the first loss is told", 0, 1},
		{"once every loss is told", 0, 3},
	};
	std::vector<std::string> const Accounts = {"kacct0", "kacct1", "kacct2"};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		NVelTest::CTempFolder Folder;
		NVelTest::CTempFolder Out;
		// The real server: the killed process's connection is no concern of the next one's.
		CSMTPServerPeer Server("plain", {}, {}, {}, {}, CSMTPServerPeer::fs_Fault("rcpt", 550, 1000, "kill-user"));
		ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
		std::set<std::string> Told;
		{
			CMailerChild Child("refused", Folder, Server.f_GetPort(), Out);
			auto fTold = [&] {
				std::string Output = Child.f_Output();
				size_t nTold = 0;
				for (size_t At = Output.find("lost "); At != std::string::npos; At = Output.find("lost ", At + 1))
					++nTold;
				return nTold >= Row.m_nLines;
			};
			ASSERT_TRUE(fg_WaitUntil([&] { return Server.f_FaultsAnswered("rcpt", 550) > 0 && fTold(); })) << Child.f_Output();
			if (Row.m_DelayMs > 0)
				Sleep(DWORD(Row.m_DelayMs));
			TerminateProcess(Child.m_pRun->f_Handle(), 9);
			EXPECT_EQ(Child.m_pRun->f_Wait(mc_Deadline), 9);
			std::string Output = Child.f_Output();
			for (size_t At = Output.find("lost "); At != std::string::npos; At = Output.find("lost ", At + 1))
			{
				std::string Account = Output.substr(At + 5, Output.find('\n', At) - At - 5);
				EXPECT_TRUE(Told.insert(Account).second) << "told twice: " << Account;
			}
		}
		// The next start, with the server taking everything.
		ASSERT_TRUE(Server.f_RestartWithFaults({})) << Server.f_Log();
		std::vector<std::string> LostAfter;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr(mc_pLostReportSubject));
			Mailer.f_SetLostSink([&](CQEEmailSMTP::CLostMail const &_Lost) { LostAfter.push_back(_Lost.m_Account.f_GetStr()); });
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		}
		EXPECT_TRUE(LostAfter.empty()) << fg_Join(LostAfter);
		// Every mail the server took, the killed process's own report too (a machine slow enough for its hold
		// to pass before the kill).
		std::vector<std::string> Reports;
		std::map<std::string, int> Delivered;
		for (int i = 1; i <= Server.f_GetMessageCount(); ++i)
		{
			auto Fields = *Server.f_WaitForMessage(i, mc_Deadline);
			if (Fields["header.Subject"] == mc_pLostReportSubject)
				Reports.push_back(Fields["text/plain"]);
			for (auto const &Account : Accounts)
				Delivered[Account] += Fields["header.Subject"] == "Welcome " + Account ? 1 : 0;
		}
		EXPECT_EQ(std::set<std::string>(Reports.begin(), Reports.end()).size(), Reports.size()) << "a report came twice";
		for (auto const &Account : Accounts)
		{
			int nReports = 0;
			for (auto const &Report : Reports)
				nReports += Report.find("of the account '" + Account + "'") != std::string::npos ? 1 : 0;
			EXPECT_LE(Delivered[Account], 1) << Account;
			if (Delivered[Account] == 0)
			{
				// Lost: said, and reported once.
				EXPECT_TRUE(Told.count(Account)) << Account << " is lost without its line";
				EXPECT_EQ(nReports, 1) << Account;
			}
			else
				EXPECT_EQ(nReports, 0) << Account << " arrived, and is reported lost";
		}
		if (Row.m_nLines == 3)
		{
			EXPECT_EQ(Told.size(), 3u);
			EXPECT_EQ(Reports.size(), 1u) << "one report of the three losses";
		}
		EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpool.dat"))) << "nothing left behind";
		EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpoolLost.txt"))) << "nothing left behind";
	}
}

// A mail server that refuses every session for a while (554 to the greeting), or every attempt of the
// mail (451 to MAIL FROM), with the e-mail log off: the owner hears once that mail is delayed, with the
// server's words, and once when it goes again; a single refusal is a moment, not worth a line.
TEST(SMTPMailer, DelayedMailIsToldToTheOwnerWithTheMailLogOff)
{
	struct CRow
	{
		char const *m_pName;
		std::string m_Stage;
		int m_Code;
		int m_nRefusals;
		std::string m_Words; // of the delay's line
	};
	std::vector<CRow> const Rows = {
		{"554 to five greetings", "greeting", 554, 5, "the last: the session was refused (expected return code 220 to the greeting, the reply was '554 "},
		{"451 to MAIL FROM three times", "mail", 451, 3, "the last: the mail server answered MAIL FROM with '451 "},
		{"554 to one greeting", "greeting", 554, 1, ""},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		CSMTPServerPeer Server("plain", {}, {}, {}, {}, CSMTPServerPeer::fs_Fault(Row.m_Stage, Row.m_Code, Row.m_nRefusals));
		ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
		std::mutex Lock;
		std::vector<std::string> Notices;
		{
			CQEEmailSMTP Mailer;
			Mailer.f_SetNoticeSink([&](CStr const &_Text) {
				std::lock_guard<std::mutex> Guard(Lock);
				Notices.push_back(_Text.f_GetStr());
			});
			Mailer.f_SetReconnectPause(0.05);
			// Queued first: every session refused meets it (one while nothing waits is no failure).
			EXPECT_TRUE(Mailer.f_SendMail(CStr("Bob"), CStr("bob@example.test"), CStr("Held up"), fg_Message("held"), 0));
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Server.f_GetPort()));
			EXPECT_TRUE(Server.f_WaitForMessage(1, mc_Deadline).has_value()) << Server.f_Log();
			EXPECT_TRUE(Mailer.f_WaitForQueue(mc_Deadline));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
			CQEEmailSMTP::CLogLine Line;
			EXPECT_FALSE(Mailer.f_PopLogLine(Line)) << "the e-mail log is off: " << Line.m_Text.f_GetStr();
		}
		EXPECT_EQ(Server.f_FaultsAnswered(Row.m_Stage, Row.m_Code), Row.m_nRefusals);
		std::lock_guard<std::mutex> Guard(Lock);
		if (Row.m_Words.empty())
		{
			EXPECT_TRUE(Notices.empty()) << fg_Join(Notices);
			continue;
		}
		std::string const Where = "the SMTP server 127.0.0.1:" + std::to_string(Server.f_GetPort());
		ASSERT_EQ(Notices.size(), 2u) << fg_Join(Notices);
		EXPECT_EQ(Notices[0].rfind("EMAIL DELAYED! " + Where + " took no mail in 2 attempts in a row over ", 0), 0u) << Notices[0];
		EXPECT_NE(Notices[0].find(Row.m_Words), std::string::npos) << Notices[0];
		EXPECT_NE(Notices[0].find("; 1 mails wait and are tried again. A line follows once mail goes again."), std::string::npos) << Notices[0];
		EXPECT_EQ(Notices[1].rfind("EMAIL SENT AGAIN: " + Where + " took a mail after " + std::to_string(Row.m_nRefusals) + " attempts in a row had failed over ", 0),
			0u)
			<< Notices[1];
		EXPECT_NE(Notices[1].find(" s; 0 mails wait"), std::string::npos) << Notices[1];
	}
}

// A Lost Mail Report larger than the SIZE the server announces, however many accounts: its accounts come
// first, as many as the size leaves room for, then how many more and the file beside the spool that
// holds all of it. Every account is named in the report or in that file; the password in neither. A
// report that fits goes whole, and no file is written.
TEST(SMTPMailer, ALostMailReportCutToTheServersSizeNamesEveryAccount)
{
	struct CRow
	{
		char const *m_pName;
		int m_nAccounts;
		int m_Size;
		bool m_bCut;
	};
	std::vector<CRow> const Rows = {
		{"12 accounts, SIZE 1400", 12, 1400, true},
		{"40 accounts, SIZE 2600", 40, 2600, true},
		{"3 accounts, a SIZE the whole report fits in", 3, 20000, false},
	};
	for (auto const &Row : Rows)
	{
		SCOPED_TRACE(Row.m_pName);
		std::string Ehlo = "250-script.test\r\n250 SIZE " + std::to_string(Row.m_Size);
		CSMTPScriptPeer Peer([=](int, std::string const &_Command) -> CSMTPScriptPeer::CAct {
			if (_Command.rfind("RCPT TO: <user", 0) == 0)
				return {CSMTPScriptPeer::EAct_Reply, "550 no such user"};
			if (_Command.rfind("EHLO", 0) == 0)
				return {CSMTPScriptPeer::EAct_Reply, Ehlo};
			return {};
		});
		NVelTest::CTempFolder Folder;
		std::vector<std::string> Accounts;
		std::vector<std::string> Notices;
		std::mutex Lock;
		size_t nLost = 0;
		{
			CManualMailClock Clock;
			CQEEmailSMTP Mailer(&Clock);
			Mailer.f_SetLogging(true);
			Mailer.f_SetSpoolFolder(CStr(Folder.f_Framework().c_str()));
			Mailer.f_SetLostMailReport(CStr("Admin"), CStr("admin@example.test"), CStr("Lost Mail Report"));
			Mailer.f_SetLostSink([&](CQEEmailSMTP::CLostMail const &) {
				std::lock_guard<std::mutex> Guard(Lock);
				++nLost;
			});
			Mailer.f_SetNoticeSink([&](CStr const &_Text) {
				std::lock_guard<std::mutex> Guard(Lock);
				Notices.push_back(_Text.f_GetStr());
			});
			Mailer.f_SetSettings(fg_Settings("127.0.0.1", Peer.f_GetPort()));
			for (int i = 0; i < Row.m_nAccounts; ++i)
			{
				char Account[32];
				std::snprintf(Account, sizeof(Account), "account%02d", i);
				Accounts.push_back(Account);
				EXPECT_TRUE(Mailer.f_SendMail(fg_Str("User"), fg_Str("user" + std::to_string(i) + "@example.test"), CStr("Welcome"),
					fg_Message(std::string("Your account ") + Account + ", password Pw-" + std::to_string(i) + "-secret"), 0, true, CStr(Account)));
			}
			// Every loss told, and the report that lists them queued (it follows the owner's line).
			ASSERT_TRUE(fg_WaitUntil([&] {
				std::lock_guard<std::mutex> Guard(Lock);
				return nLost == Accounts.size() && Mailer.f_GetPendingCount() == 1;
			}));
			Clock.f_Advance(NVel::NQE::NSMTP::CMailQueue::mc_LostReportHold + 0.5);
			Mailer.f_Wake();
			ASSERT_TRUE(Mailer.f_WaitForQueue(mc_Deadline)) << fg_Join(fg_LogTexts(Mailer));
			EXPECT_EQ(Mailer.f_GetInvariantFault(), nullptr);
		}
		auto Mails = Peer.f_GetMails();
		ASSERT_EQ(Mails.size(), 1u) << "the report, and only it";
		EXPECT_LE(Mails[0].size(), size_t(Row.m_Size));
		std::string Text = fg_PlainPart(Mails[0]);
		std::string const Head = "Initial passwords lost, of these accounts: account00";
		EXPECT_EQ(Text.rfind(Head, 0), 0u) << "the accounts first: " << Text;
		auto Files = fg_FilesStartingWith(Folder, "EmailLostMailReport-");
		std::string Whole;
		if (Row.m_bCut)
		{
			ASSERT_EQ(Files.size(), 1u);
			EXPECT_NE(Text.find("bytes the mail server takes: all of it is in " + Files[0] + " beside the mail spool."), std::string::npos) << Text;
			Whole = NVelTest::fg_ReadRaw(Folder.f_WindowsOf(Files[0]));
			std::lock_guard<std::mutex> Guard(Lock);
			ASSERT_EQ(Notices.size(), 1u) << fg_Join(Notices);
			EXPECT_EQ(Notices[0].rfind("EMAIL CUT! the Lost Mail Report to admin@example.test of ", 0), 0u) << Notices[0];
			EXPECT_NE(Notices[0].find(Folder.f_Framework(Files[0])), std::string::npos) << Notices[0];
		}
		else
		{
			EXPECT_TRUE(Files.empty());
			EXPECT_EQ(Text.find("Cut to"), std::string::npos) << Text;
		}
		size_t nInMail = 0;
		for (auto const &Account : Accounts)
		{
			bool bInMail = Text.find(Account) != std::string::npos;
			nInMail += bInMail ? 1 : 0;
			EXPECT_TRUE(bInMail || Whole.find("of the account '" + Account + "'") != std::string::npos) << Account << " is named nowhere";
		}
		EXPECT_GT(nInMail, 0u) << Text;
		if (Row.m_bCut)
		{
			if (nInMail < Accounts.size())
			{
				EXPECT_NE(Text.find(", and " + std::to_string(Accounts.size() - nInMail) + " more."), std::string::npos) << Text;
			}
			for (auto const &Account : Accounts)
				EXPECT_NE(Whole.find("of the account '" + Account + "'"), std::string::npos) << Account;
		}
		else
			EXPECT_EQ(nInMail, Accounts.size());
		EXPECT_EQ(Text.find("secret"), std::string::npos) << Text;
		EXPECT_EQ(Whole.find("secret"), std::string::npos) << Whole;
		printf("%s: %zu of %zu accounts in the mail of %zu bytes\n", Row.m_pName, nInMail, Accounts.size(), Mails[0].size());
	}
}
