#pragma once

// The SMTP dialogue of one mail: the command list with the reply code each command expects, sent
// strictly one at a time, and what each reply line means for it. No socket and no thread: the mailer
// feeds reply lines in and does what the returned action says.
//
//   greeting (mailer state 1 -> 2 on 220)
//        |
//   first mail of a connection: the introduction
//        EHLO host 250 [STARTTLS 220, EHLO host 250] [AUTH LOGIN 334, name 334, password 235]
//        (STARTTLS and AUTH only with a login configured)
//   a later mail on the same connection: RSET 250
//
// EHLO always, so that the server's SIZE is learned with or without a login (RFC 1870). A server that
// refuses EHLO permanently (5xx, RFC 5321 4.1.4) is greeted with HELO instead (EAction_HeloFallback),
// unless STARTTLS was to follow: a mail that must go over TLS never goes in the clear, so that refusal
// is the session's. A 530 to EHLO stays the session's too (it asks for TLS or a login, not for HELO).
//        |
//   MAIL FROM:<sender> 250 -> RCPT TO:<recipient> 250 -> DATA 354 -> text CR LF "." 250 -> mail sent
//
// A server that requires STARTTLS first (RFC 3207) answers 530 to anything but EHLO, NOOP, STARTTLS and
// QUIT before TLS: that is why nothing precedes the introduction on a fresh connection.
//
// A final reply line whose code differs from the head's expected code ends the mail's dialogue. Who
// it is about decides what becomes of the mail:
//
//   421 (any time, greeting included)   the server is closing: the connection goes, the mail is kept
//   other 4xx greeting                  the same: a temporary refusal of the whole connection
//   any other greeting but 220, any     the session's (EAction_SessionRefused): the connection goes, the
//   unexpected reply to RSET, HELO,     mail is kept and the mailer says so as it does for a server it
//   EHLO, STARTTLS or AUTH, and a 530   cannot reach; the mail has nothing to do with it (a wrong
//   (RFC 3207, RFC 4954) to any step    password, TLS required) and would fare no better next time
//   other 4xx to MAIL, RCPT, DATA or    temporary refusal: the mail is kept for a later attempt
//   the message
//   552 (or 5.3.4) to the message       too large (EAction_MailTooLarge): the mailer cuts the mail
//   5xx and anything else to those      permanent: the mail is discarded ("EMAIL DISCARDED! ...")
//   a line that is no reply line        EAction_Unreadable: the connection goes, the mail is kept
//
// Kept or discarded by its own refusal, the next mail starts on the same connection with RSET. Every
// end that closes the connection leaves the introduction to the next connection. The AUTH steps are
// sent only when a 250 line of the EHLO reply offered the LOGIN mechanism.

#include <cstdint>

#include "appobjects/smtp/smtp_reply_reader.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	struct CSettings
	{
		NStr::CStr m_ServerHost;
		int64_t m_ServerPort = 25;
		NStr::CStr m_SenderName;
		NStr::CStr m_SenderAddress;
		int32_t m_bLoginConfigured = 0; // the owner sets it when the login name is not empty
		NStr::CStr m_LoginName;
		NStr::CStr m_Password;
		int32_t m_TLSMode = 0; // 0 none, 1 TLS from the first byte, 2 STARTTLS
	};

	class CDialogue
	{
	public:
		struct CCommand
		{
			NStr::CStr m_Text; // without line end
			int64_t m_ExpectedCode = 0;
			int32_t m_bSent = 0;
			// The password and the message data never reach a log line.
			int32_t m_bSecret = 0;
			// RSET, HELO, EHLO, STARTTLS and the login steps: a refusal is the session's, not the mail's.
			int32_t m_bSession = 0;
			// The message data and its ending dot, sent by the mailer from the mail.
			int32_t m_bData = 0;
			// An EHLO that becomes HELO when the server refuses it.
			int32_t m_bHeloFallback = 0;
		};

		enum EAction
		{
			EAction_None,         // only logged
			EAction_Greeted,      // state 2: start the next mail
			EAction_SendNext,     // send f_GetNextToSend when it gives a command
			EAction_StartTLS,     // STARTTLS accepted: handshake, then f_OnTLSStarted
			EAction_MailSent,     // the last command was accepted
			EAction_MailDiscarded, // a permanent refusal (f_GetDiscardText says which)
			EAction_MailDeferred, // a temporary refusal (f_GetDiscardText says which): keep the mail
			EAction_ServerClosing, // 421 or a 4xx greeting (f_GetDiscardText says which): close, keep the mail
			// The session refused (f_GetDiscardText says how, without the server): close, keep the mail.
			EAction_SessionRefused,
			// A line that is no reply line (f_GetDiscardText says which, without the server): close, keep
			// the mail.
			EAction_Unreadable,
			// EHLO refused: the head is HELO now, to be sent; the server announced nothing.
			EAction_HeloFallback,
			// The message refused for its size (f_GetDiscardText says so, as a discard would).
			EAction_MailTooLarge,
		};

		static constexpr char const *mc_pStartTLS = "STARTTLS";

		// Fills the command list of a mail. The last command, the message data (m_bData), has no text:
		// the mailer streams the message itself (CMessageWriter), its ending dot included.
		void f_BuildCommands(CSettings const &_Settings, NStr::CStr const &_RecipientAddress);

		// The head when it still has to be sent, after dropping the AUTH steps that the server did not
		// offer; null when the list is empty or the head waits for its reply.
		CCommand *f_GetNextToSend(CSettings const &_Settings);
		void f_MarkSent() noexcept;
		bool f_HasCommands() const noexcept
		{
			return f_GetCommandCount() > 0;
		}
		mint f_GetCommandCount() const noexcept
		{
			return mint(m_Commands.f_GetLen()) - m_Head;
		}
		CCommand const &f_GetCommand(mint _Index) const
		{
			return m_Commands[umint(m_Head + _Index)];
		}

		// One reply line; _bGreeted is whether the mailer's state is 2.
		EAction f_OnReplyLine(CReplyReader::CLine const &_Line, bool _bGreeted);
		// After the handshake that followed STARTTLS: the head goes, the next command follows.
		EAction f_OnTLSStarted();

		// The log line of the last refusal; for a refused session or an unreadable line, what happened,
		// for the mailer's line that names the server.
		NStr::CStr const &f_GetDiscardText() const noexcept
		{
			return m_DiscardText;
		}
		// The code of the last refusal of a mail's command.
		int64_t f_GetRefusedCode() const noexcept
		{
			return m_RefusedCode;
		}
		// The last refusal of a mail's command for people: "the mail server answered RCPT TO with '550 ...'".
		NStr::CStr const &f_GetRefusedReason() const noexcept
		{
			return m_RefusedReason;
		}

		// The mail ended one way or another.
		void f_ClearCommands();
		// The connection closed: the next mail introduces itself again.
		void f_OnConnectionClosed();

		// The mail's data has been sent and its reply not read yet: the server may have taken the mail.
		bool f_IsAwaitingDataReply() const noexcept
		{
			return f_GetCommandCount() == 1 && f_GetCommand(0).m_bData && f_GetCommand(0).m_bSent;
		}

		bool f_IsAuthOffered() const noexcept
		{
			return m_bAuthOffered != 0;
		}
		bool f_IsIntroductionDone() const noexcept
		{
			return m_bIntroductionDone != 0;
		}

		// Null when sound: only the head may have been sent, and every command has a reply code.
		char const *f_GetInvariantFault() const noexcept;

		// A reply code that refuses for now (RFC 5321 4.2.1: 4yz, transient negative completion).
		static bool fs_IsTemporary(int64_t _Code) noexcept
		{
			return _Code >= 400 && _Code <= 499;
		}

		// Whether a refusal of the message is for its size: 552, or the enhanced status 5.3.4.
		static bool fs_IsTooLarge(CReplyReader::CLine const &_Line);
		// Whether a 250 line offers AUTH with the LOGIN mechanism ("AUTH LOGIN PLAIN", "AUTH=LOGIN").
		static bool fs_OffersAuthLogin(NStr::CStr const &_Line);

	private:
		void fp_AddCommand(NStr::CStr const &_Text, int64_t _ExpectedCode, bool _bSecret = false, bool _bSession = false);
		void fp_AddEhlo(NStr::CStr const &_ServerHost, bool _bHeloFallback);
		EAction fp_RemoveHead();
		EAction fp_SessionRefused(int64_t _ExpectedCode, NStr::CStr const &_Step, CReplyReader::CLine const &_Line);

		NContainer::TCVector<CCommand> m_Commands;
		mint m_Head = 0;
		int32_t m_bAuthOffered = 0;
		int32_t m_bIntroductionDone = 0;
		NStr::CStr m_DiscardText;
		int64_t m_RefusedCode = 0;
		NStr::CStr m_RefusedReason;
	};
}
