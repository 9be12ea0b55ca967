/*
 * Tests the client side of an SMTP conversation without a network, by feeding scripted server
 * lines to a CDialogue and comparing what it sends, how it ends and the text it leaves. One step
 * runs the same way throughout: f_BuildCommands queues the commands for a mail, f_GetNextToSend
 * gives the one to send, f_MarkSent makes it the one awaiting a reply, and f_OnReplyLine turns a
 * parsed line into the next action. The dialogue also remembers, from mail to mail, whether the
 * connection has been introduced, so a test that reuses one object sees a different first command
 * than one with a fresh object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appobjects/smtp/smtp_dialogue.h"

using NVel::mint;
using NVel::NQE::NSMTP::CDialogue;
using NVel::NQE::NSMTP::CReplyReader;
using NVel::NQE::NSMTP::CSettings;
using NVel::NStr::CStr;

namespace
{
	// Copies by pointer and length, so the result does not depend on a terminating null, and gives
	// gtest a type it can compare and print.
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	// The login and password are fixed because the expected transcripts hold their Base64 forms:
	// "user" goes out as dXNlcg== and "secret" as c2VjcmV0. Changing either here means changing
	// the tables too. Mode 2 with a login brings a STARTTLS step, mode 0 does not.
	CSettings fg_Settings(bool _bLogin, int32_t _TLSMode)
	{
		CSettings Settings;
		Settings.m_ServerHost = "mail.test";
		Settings.m_SenderAddress = "svc@mail.test";
		Settings.m_bLoginConfigured = _bLogin ? 1 : 0;
		Settings.m_LoginName = _bLogin ? "user" : "";
		Settings.m_Password = _bLogin ? "secret" : "";
		Settings.m_TLSMode = _TLSMode;
		return Settings;
	}

	// Plays the mailer's part: sends what the dialogue gives, answers with the scripted replies in
	// order and records what went out and how the mail ended.
	struct CTranscript
	{
		std::vector<std::string> m_Sent;
		// Positions in m_Sent of the commands flagged secret, kept apart so that the sent texts
		// can be compared as plain strings.
		std::vector<int> m_SecretIndexes;
		// Stays EAction_None when the replies run out before the dialogue reports an end, so a
		// script that is too short fails the comparison with the expected end.
		CDialogue::EAction m_End = CDialogue::EAction_None;
		std::string m_Discard;
		// Counts the reply that ended the play as well, so it equals the script's length only if
		// no reply was left over.
		size_t m_nRepliesUsed = 0;
	};

	// Sends at most one command, and does nothing when the dialogue has none ready. The client
	// therefore waits for a reply after each command; nothing is pipelined.
	void fg_SendNext(CDialogue &_Dialogue, CSettings const &_Settings, CTranscript &_Transcript)
	{
		if (CDialogue::CCommand *pCommand = _Dialogue.f_GetNextToSend(_Settings))
		{
			// The index is taken before the command is appended, so the current size is the
			// position it is about to get.
			if (pCommand->m_bSecret)
				_Transcript.m_SecretIndexes.push_back(int(_Transcript.m_Sent.size()));
			// The mailer streams the data itself.
			_Transcript.m_Sent.push_back(pCommand->m_bData ? std::string("<data>") : fg_Std(pCommand->m_Text));
			// From here on the next final reply is matched against this command. Without the call
			// the dialogue would not know that the command is awaiting its answer.
			_Dialogue.f_MarkSent();
		}
	}

	// Runs one mail from its first command to its end. The dialogue comes from the caller and is
	// not reset here, so a second call on the same object plays the next mail on the same
	// connection.
	CTranscript fg_Play(CDialogue &_Dialogue, CSettings const &_Settings, std::vector<std::string> const &_Replies)
	{
		CTranscript Transcript;
		_Dialogue.f_BuildCommands(_Settings, CStr("rcpt@mail.test"));
		// The first command goes out before any reply is read. The connection counts as already
		// greeted, so the scripts hold no 220 greeting; a 220 in them answers STARTTLS.
		fg_SendNext(_Dialogue, _Settings, Transcript);
		for (auto const &Reply : _Replies)
		{
			++Transcript.m_nRepliesUsed;
			// The second argument says that the greeting has been received. With false the same
			// line would be judged as the greeting itself.
			CDialogue::EAction Action = _Dialogue.f_OnReplyLine(CReplyReader::fs_ParseLine(Reply.data(), mint(Reply.size())), true);
			// Checked after each line, not just at the end, so a broken internal state is reported
			// with the reply that caused it.
			EXPECT_EQ(_Dialogue.f_GetInvariantFault(), nullptr) << "after " << Reply;
			// No handshake takes place: TLS is reported as started at once, and the action that
			// comes back replaces this one. It falls through to the test below, which sends the
			// second EHLO, as a server's offers must be asked for again over TLS.
			if (Action == CDialogue::EAction_StartTLS)
				Action = _Dialogue.f_OnTLSStarted();
			// EAction_None is left out on purpose: after a continuation line such as
			// "250-mail.test" the reply is not complete, and sending then would put the commands
			// one ahead of the replies.
			if (Action == CDialogue::EAction_SendNext || Action == CDialogue::EAction_HeloFallback)
				fg_SendNext(_Dialogue, _Settings, Transcript);
			else if (Action != CDialogue::EAction_None)
			{
				// Whatever is left ends the mail, a success included. The text is read before the
				// commands are cleared, and the loop stops, so later replies stay uncounted.
				Transcript.m_End = Action;
				Transcript.m_Discard = fg_Std(_Dialogue.f_GetDiscardText());
				_Dialogue.f_ClearCommands();
				break;
			}
		}
		return Transcript;
	}

	// Pairs by position with mc_EnvelopeReplies below: MAIL and RCPT expect 250, DATA expects 354,
	// and the message itself expects 250 again. A step added to one list needs its counterpart in
	// the other.
	std::vector<std::string> const mc_Envelope = {"MAIL FROM: <svc@mail.test>", "RCPT TO: <rcpt@mail.test>", "DATA", "<data>"};
	std::vector<std::string> const mc_EnvelopeReplies = {"250 ok", "250 ok", "354 go", "250 queued"};

	// The first list is taken by value and serves as the working copy, so the shared envelope
	// lists stay unchanged.
	std::vector<std::string> fg_Join(std::vector<std::string> _First, std::vector<std::string> const &_Second)
	{
		_First.insert(_First.end(), _Second.begin(), _Second.end());
		return _First;
	}
}

TEST(SMTPDialogue, Transcripts)
{
	struct CCase
	{
		char const *m_pName;
		bool m_bLogin;
		int32_t m_TLSMode;
		std::vector<std::string> m_Replies;
		std::vector<std::string> m_Sent;
		CDialogue::EAction m_End;
		// Compared only in rows that do not end in EAction_MailSent.
		char const *m_pDiscard;
	};
	// The replies and the sent commands of a row must balance. In the STARTTLS row there are nine
	// session lines and four envelope replies, thirteen in all; three are continuation lines,
	// which leaves ten final replies for the ten commands expected. For the mail's own commands
	// the code picks the end: 451 defers, 550 discards, while 421 and 530 are taken out first, as
	// they concern the server or the session.
	std::vector<CCase> Cases = {
		// A fresh connection starts with the introduction: no RSET, which a server that wants STARTTLS first
		// would refuse. EHLO with or without a login, so that a SIZE is learned either way.
		{"plain", false, 0, fg_Join({"250 hello"}, mc_EnvelopeReplies), fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"TLS mode without login stays plain", false, 2, fg_Join({"250 hello"}, mc_EnvelopeReplies), fg_Join({"EHLO mail.test"}, mc_Envelope),
			CDialogue::EAction_MailSent, ""},
		{"STARTTLS and AUTH LOGIN", true, 2,
			fg_Join({"250-mail.test", "250 STARTTLS", "220 go ahead", "250-mail.test", "250-AUTH PLAIN LOGIN", "250 SIZE 1000", "334 VXNlcm5hbWU6",
						"334 UGFzc3dvcmQ6", "235 ok"},
				mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test", "STARTTLS", "EHLO mail.test", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, mc_Envelope), CDialogue::EAction_MailSent,
			""},
		{"AUTH not offered: no login steps", true, 0, fg_Join({"250-mail.test", "250 SIZE 10"}, mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"old AUTH= form", true, 0, fg_Join({"250-mail.test", "250 AUTH=LOGIN", "334 a", "334 b", "235 ok"}, mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"replies without text", true, 0, {"250-", "250-AUTH LOGIN", "250", "334", "334", "235", "250", "250", "354", "250"},
			fg_Join({"EHLO mail.test", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		// The replies to the mail's own commands decide its fate.
		{"recipient refused", false, 0, {"250 hello", "250 ok", "550 no such user"},
			{"EHLO mail.test", "MAIL FROM: <svc@mail.test>", "RCPT TO: <rcpt@mail.test>"}, CDialogue::EAction_MailDiscarded,
			"EMAIL DISCARDED! expected return code 250 but return code was 550"},
		{"recipient refused without text", false, 0, {"250", "250", "550"}, {"EHLO mail.test", "MAIL FROM: <svc@mail.test>", "RCPT TO: <rcpt@mail.test>"},
			CDialogue::EAction_MailDiscarded, "EMAIL DISCARDED! expected return code 250 but return code was 550"},
		{"temporary failure at DATA", false, 0, {"250 hello", "250 ok", "250 ok", "451 later"},
			{"EHLO mail.test", "MAIL FROM: <svc@mail.test>", "RCPT TO: <rcpt@mail.test>", "DATA"}, CDialogue::EAction_MailDeferred,
			"EMAIL DEFERRED! expected return code 354 but return code was 451, a temporary refusal"},
		{"temporary refusal of the message after the data", false, 0, fg_Join({"250 hello", "250 ok", "250 ok", "354 go"}, {"452 full"}),
			fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailDeferred,
			"EMAIL DEFERRED! expected return code 250 but return code was 452, a temporary refusal"},
		{"message refused after the data", false, 0, fg_Join({"250 hello", "250 ok", "250 ok", "354 go"}, {"554 spam"}),
			fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailDiscarded, "EMAIL DISCARDED! expected return code 250 but return code was 554"},
		{"server closing", false, 0, {"250 hello", "421 shutting down"}, {"EHLO mail.test", "MAIL FROM: <svc@mail.test>"},
			CDialogue::EAction_ServerClosing, "Server refused for now with return code 421: closing the connection"},
		// The replies to the session's commands are the session's: the mail is kept whatever the code.
		{"530 to EHLO asks for TLS, not for HELO", false, 0, {"530 Must issue a STARTTLS command first"}, {"EHLO mail.test"},
			CDialogue::EAction_SessionRefused, "expected return code 250 to EHLO, the reply was '530 Must issue a STARTTLS command first'"},
		{"EHLO refused for now", false, 0, {"451 later"}, {"EHLO mail.test"}, CDialogue::EAction_SessionRefused,
			"expected return code 250 to EHLO, the reply was '451 later'"},
		// A server that does not know EHLO (RFC 5321 4.1.4) is greeted with HELO and offers nothing: no AUTH
		// steps. Where STARTTLS must follow, that would send in the clear: the session is refused instead.
		{"EHLO refused: HELO", false, 0, fg_Join({"502 5.5.1 not implemented", "250 hello"}, mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test", "HELO mail.test"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"EHLO refused with a login and no TLS: HELO without AUTH", true, 0, fg_Join({"500 what", "250 hello"}, mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test", "HELO mail.test"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"EHLO refused where STARTTLS must follow", true, 2, {"502 not implemented"}, {"EHLO mail.test"}, CDialogue::EAction_SessionRefused,
			"expected return code 250 to EHLO, the reply was '502 not implemented'"},
		{"EHLO refused over TLS: HELO there", true, 2, fg_Join({"250-mail.test", "250 STARTTLS", "220 go", "502 no", "250 hi"}, mc_EnvelopeReplies),
			fg_Join({"EHLO mail.test", "STARTTLS", "EHLO mail.test", "HELO mail.test"}, mc_Envelope), CDialogue::EAction_MailSent, ""},
		{"HELO refused too", false, 0, {"502 no", "501 bad hello"}, {"EHLO mail.test", "HELO mail.test"}, CDialogue::EAction_SessionRefused,
			"expected return code 250 to HELO, the reply was '501 bad hello'"},
		// A refusal of the message for its size is told apart from the others: the mailer cuts the mail.
		{"message too large", false, 0, fg_Join({"250 hello", "250 ok", "250 ok", "354 go"}, {"552 Error: Too much mail data"}),
			fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailTooLarge, "EMAIL DISCARDED! expected return code 250 but return code was 552"},
		{"message too large, as its enhanced status says", false, 0, fg_Join({"250 hello", "250 ok", "250 ok", "354 go"}, {"554 5.3.4 too big"}),
			fg_Join({"EHLO mail.test"}, mc_Envelope), CDialogue::EAction_MailTooLarge, "EMAIL DISCARDED! expected return code 250 but return code was 554"},
		{"552 to RCPT TO is no size refusal", false, 0, {"250 hello", "250 ok", "552 mailbox full"},
			{"EHLO mail.test", "MAIL FROM: <svc@mail.test>", "RCPT TO: <rcpt@mail.test>"}, CDialogue::EAction_MailDiscarded,
			"EMAIL DISCARDED! expected return code 250 but return code was 552"},
		{"STARTTLS refused", true, 2, {"250-mail.test", "250 STARTTLS", "454 TLS not available"}, {"EHLO mail.test", "STARTTLS"},
			CDialogue::EAction_SessionRefused, "expected return code 220 to STARTTLS, the reply was '454 TLS not available'"},
		{"login name refused: the step is named, not the name", true, 0, {"250-mail.test", "250 AUTH LOGIN", "334 a", "535 no"},
			{"EHLO mail.test", "AUTH LOGIN", "dXNlcg=="}, CDialogue::EAction_SessionRefused, "expected return code 334 to AUTH LOGIN, the reply was '535 no'"},
		{"wrong password", true, 0, {"250-mail.test", "250 AUTH LOGIN", "334 a", "334 b", "535 5.7.8 bad"},
			{"EHLO mail.test", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, CDialogue::EAction_SessionRefused,
			"expected return code 235 to AUTH LOGIN, the reply was '535 5.7.8 bad'"},
		{"temporary refusal of the password", true, 0, {"250-mail.test", "250 AUTH LOGIN", "334 a", "334 b", "454 try later"},
			{"EHLO mail.test", "AUTH LOGIN", "dXNlcg==", "c2VjcmV0"}, CDialogue::EAction_SessionRefused,
			"expected return code 235 to AUTH LOGIN, the reply was '454 try later'"},
		// RFC 3207 and RFC 4954: a 530 is about the session at any step.
		{"530 to MAIL FROM", false, 0, {"250 hello", "530 5.7.0 Authentication required"}, {"EHLO mail.test", "MAIL FROM: <svc@mail.test>"},
			CDialogue::EAction_SessionRefused, "expected return code 250 to MAIL, the reply was '530 5.7.0 Authentication required'"},
		{"530 to the message", false, 0, fg_Join({"250 hello", "250 ok", "250 ok", "354 go"}, {"530"}), fg_Join({"EHLO mail.test"}, mc_Envelope),
			CDialogue::EAction_SessionRefused, "expected return code 250 to the message, the reply was '530'"},
		{"a line that is no reply line", false, 0, {"ok"}, {"EHLO mail.test"}, CDialogue::EAction_Unreadable, "'ok' is no reply line"},
		{"continuation lines are not matched", false, 0, fg_Join({"500-no", "250 hello"}, mc_EnvelopeReplies), fg_Join({"EHLO mail.test"}, mc_Envelope),
			CDialogue::EAction_MailSent, ""},
	};
	for (auto const &Case : Cases)
	{
		// A new dialogue for each row, so that each starts as a fresh connection with EHLO and no
		// row depends on the one before.
		CDialogue Dialogue;
		CSettings Settings = fg_Settings(Case.m_bLogin, Case.m_TLSMode);
		CTranscript Transcript = fg_Play(Dialogue, Settings, Case.m_Replies);
		EXPECT_EQ(Transcript.m_Sent, Case.m_Sent) << Case.m_pName;
		EXPECT_EQ(Transcript.m_End, Case.m_End) << Case.m_pName;
		bool bRefused = Case.m_End != CDialogue::EAction_MailSent;
		// For a mail that was sent the text is compared with itself, which leaves it unchecked;
		// for the other ends it must match the row exactly.
		EXPECT_EQ(Transcript.m_Discard, bRefused ? Case.m_pDiscard : Transcript.m_Discard) << Case.m_pName;
		// Catches a dialogue that ends too early: the play stops at the first end, so a script of
		// four replies ended by the third would give 3 here.
		EXPECT_EQ(Transcript.m_nRepliesUsed, Case.m_Replies.size()) << Case.m_pName << ": every reply was used";
		// Looks at the flagged commands only. A login name flagged as secret would fail here,
		// since dXNlcg== is neither of the two allowed texts.
		for (int Index : Transcript.m_SecretIndexes)
		{
			std::string const &Secret = Transcript.m_Sent[size_t(Index)];
			EXPECT_TRUE(Secret == "c2VjcmV0" || Secret == "<data>") << Case.m_pName << ": only the password and the data are secret: " << Secret;
		}
	}
}

TEST(SMTPDialogue, IntroductionOncePerConnection)
{
	CDialogue Dialogue;
	CSettings Settings = fg_Settings(true, 2);
	// The first EHLO reply does not list STARTTLS, yet mode 2 with a login sends it all the same.
	// If the step were skipped, "220 go" would meet AUTH LOGIN, which wants 334, and the session
	// would be refused.
	std::vector<std::string> First =
		fg_Join({"250-x", "250 AUTH LOGIN", "220 go", "250-x", "250 AUTH LOGIN", "334 a", "334 b", "235 ok"}, mc_EnvelopeReplies);
	EXPECT_EQ(fg_Play(Dialogue, Settings, First).m_End, CDialogue::EAction_MailSent);
	EXPECT_TRUE(Dialogue.f_IsIntroductionDone());

	// The next mail on the same connection: RSET and the envelope only.
	CTranscript Second = fg_Play(Dialogue, Settings, fg_Join({"250 reset"}, mc_EnvelopeReplies));
	EXPECT_EQ(Second.m_Sent, fg_Join({"RSET"}, mc_Envelope));

	// How each end leaves the next mail, the mailer closing the connection where the action says so: a
	// mail's own refusal keeps the connection (RSET next), an end of the session starts a new one.
	struct CCase
	{
		char const *m_pName;
		std::vector<std::string> m_Replies;
		CDialogue::EAction m_End;
		char const *m_pNext; // the next mail's first command
	};
	std::vector<CCase> Cases = {
		{"EHLO refused for now", {"450 hello later"}, CDialogue::EAction_SessionRefused, "EHLO mail.test"},
		{"HELO refused after EHLO", {"502 no", "501 bad hello"}, CDialogue::EAction_SessionRefused, "EHLO mail.test"},
		{"RSET refused", {"250 hello", "250 ok", "250 ok", "354 go", "250 queued", "530 STARTTLS first"}, CDialogue::EAction_SessionRefused,
			"EHLO mail.test"},
		{"the server closing", {"250 hello", "421 bye"}, CDialogue::EAction_ServerClosing, "EHLO mail.test"},
		{"an unreadable line", {"250 hello", "2"}, CDialogue::EAction_Unreadable, "EHLO mail.test"},
		{"the message too large", {"250 hello", "250 ok", "250 ok", "354 go", "552 too much"}, CDialogue::EAction_MailTooLarge, "RSET"},
		{"sender refused", {"250 hello", "550 sender"}, CDialogue::EAction_MailDiscarded, "RSET"},
		{"sender refused for now", {"250 hello", "451 sender later"}, CDialogue::EAction_MailDeferred, "RSET"},
	};
	// No login and mode 0 keep the introduction to a single EHLO, so a whole mail takes exactly
	// five replies: one for EHLO and four for the envelope.
	CSettings Plain = fg_Settings(false, 0);
	for (auto const &Case : Cases)
	{
		CDialogue Fresh;
		// The RSET row plays a whole mail first.
		std::vector<std::string> Replies = Case.m_Replies;
		// Five replies complete one mail, so a sixth belongs to the RSET of the next. A new row
		// with more than five replies is split in the same way, its first five having to be a mail
		// that succeeds.
		if (Replies.size() > 5)
		{
			fg_Play(Fresh, Plain, std::vector<std::string>(Replies.begin(), Replies.begin() + 5));
			Replies.erase(Replies.begin(), Replies.begin() + 5);
		}
		CTranscript Transcript = fg_Play(Fresh, Plain, Replies);
		EXPECT_EQ(Transcript.m_End, Case.m_End) << Case.m_pName;
		// Stands in for the mailer closing the connection. The three ends left out are about one
		// mail only, so the introduction still holds and RSET comes next.
		if (Case.m_End != CDialogue::EAction_MailDiscarded && Case.m_End != CDialogue::EAction_MailDeferred
			&& Case.m_End != CDialogue::EAction_MailTooLarge)
			Fresh.f_OnConnectionClosed();
		Fresh.f_BuildCommands(Plain, CStr("r@x"));
		// An assertion that stops the test, because the next line reads command 0, which an empty
		// list does not have.
		ASSERT_GT(Fresh.f_GetCommandCount(), 0) << Case.m_pName;
		EXPECT_EQ(fg_Std(Fresh.f_GetCommand(0).m_Text), Case.m_pNext) << Case.m_pName;
	}
}

// One dialogue takes all the lines in turn, and no commands are queued until f_BuildCommands
// below. Until then the outcome rests on the line and on the flag that says whether the greeting
// was received.
TEST(SMTPDialogue, GreetingAndStrayReplies)
{
	CDialogue Dialogue;
	// Measures the literal up to its terminating null, so the parser gets the line without it and
	// without a line ending.
	auto fParse = [](char const *_pLine) { return CReplyReader::fs_ParseLine(_pLine, mint(std::string(_pLine).size())); };
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("220 hello"), false), CDialogue::EAction_Greeted);
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("220"), false), CDialogue::EAction_Greeted) << "a greeting without text";
	// Any other greeting but a temporary one: the server does not serve this session.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("554-go"), false), CDialogue::EAction_None) << "only the last line of a reply counts";
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("554 go away"), false), CDialogue::EAction_SessionRefused);
	EXPECT_EQ(fg_Std(Dialogue.f_GetDiscardText()), "expected return code 220 to the greeting, the reply was '554 go away'");
	// A success code is not enough: only 220 is a greeting, so 250 in its place is refused just as
	// 554 is.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("250 hi"), false), CDialogue::EAction_SessionRefused);
	// A temporary refusal in place of the greeting, and a 421 at any time: the server will not serve now.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("421 too busy"), false), CDialogue::EAction_ServerClosing);
	// The first digit separates this from the 554 above: a 4xx greeting means closing for now, a
	// 5xx one a refused session. The same 450 after the greeting, with nothing queued, has no
	// effect, as checked below.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("450 later"), false), CDialogue::EAction_ServerClosing);
	EXPECT_EQ(fg_Std(Dialogue.f_GetDiscardText()), "Server refused for now with return code 450: closing the connection");
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("421-going"), true), CDialogue::EAction_None) << "only the last line of a reply counts";
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("421 idle too long"), true), CDialogue::EAction_ServerClosing);
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("450 stray"), true), CDialogue::EAction_None) << "greeted, no commands: only logged";
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("250 stray"), true), CDialogue::EAction_None);
	// Two characters cannot hold a three-digit code, so the line is unreadable whether or not the
	// greeting has come.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("22"), false), CDialogue::EAction_Unreadable);
	EXPECT_EQ(fg_Std(Dialogue.f_GetDiscardText()), "'22' is no reply line");
	// Three characters long, so the length alone does not rule it out; the third is not a digit.
	// In the text it appears as a question mark.
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("25\x01"), true), CDialogue::EAction_Unreadable);
	EXPECT_EQ(fg_Std(Dialogue.f_GetDiscardText()), "'25?' is no reply line") << "control characters never reach the log";

	// A 220 once greeted is matched against the head like any other reply: EHLO's, the session's.
	CSettings Settings = fg_Settings(false, 0);
	Dialogue.f_BuildCommands(Settings, CStr("r@x"));
	// The returned command is not needed, but the order of build, get and mark is: it leaves EHLO
	// awaiting its 250, so that the 220 below has something to be matched against.
	Dialogue.f_GetNextToSend(Settings);
	Dialogue.f_MarkSent();
	EXPECT_EQ(Dialogue.f_OnReplyLine(fParse("220 again"), true), CDialogue::EAction_SessionRefused);

	// The message data is the last command: never logged, answered by 250.
	Dialogue.f_BuildCommands(Settings, CStr("r@x"));
	CDialogue::CCommand const &Data = Dialogue.f_GetCommand(Dialogue.f_GetCommandCount() - 1);
	EXPECT_TRUE(Data.m_bData && Data.m_bSecret);
	// The reply after the message text, not the 354 that DATA gets before it.
	EXPECT_EQ(Data.m_ExpectedCode, 250);
}

TEST(SMTPDialogue, AuthOffer)
{
	struct CCase
	{
		char const *m_pLine;
		bool m_bOffers;
	};
	// The keyword must be the whole first word after the code, in either case and followed by a
	// space or "=", and LOGIN must be a whole word somewhere after it. So "AUTHX LOGIN" and "AUTH
	// LOGINX" offer nothing, while LOGIN may stand between other mechanisms. A bare "250" has no
	// text to search and gives false.
	CCase Cases[] = {
		{"250-AUTH LOGIN", true},
		{"250-AUTH PLAIN LOGIN CRAM-MD5", true},
		{"250 auth login", true},
		{"250-AUTH=LOGIN PLAIN", true},
		{"250-AUTH PLAIN", false},
		{"250-AUTHX LOGIN", false},
		{"250-SIZE LOGIN", false},
		{"250-LOGINAUTH", false},
		{"250-AUTH LOGINX", false},
		{"250", false},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(CDialogue::fs_OffersAuthLogin(CStr(Case.m_pLine)), Case.m_bOffers) << Case.m_pLine;
}
