/*
 * Turns one mail into an ordered list of SMTP commands with expected reply codes, then walks that
 * list as reply lines come in. f_BuildCommands fills the list, f_GetNextToSend hands out the head,
 * f_MarkSent blocks it until its reply, and f_OnReplyLine compares the reply with the head and
 * either advances, rewrites the head or returns the kind of refusal. m_Head is an index into
 * m_Commands, so finished commands stay in the vector until the list is cleared. The introduction
 * and AUTH flags outlive a mail, so f_OnConnectionClosed has to be called before a mail is built
 * for a new connection.
 */
#include "appobjects/smtp/smtp_dialogue.h"

#include "appobjects/smtp/smtp_mime.h"
#include "vel/format/format.h"
#include "vel/storage/base64.h"

namespace NVel::NQE::NSMTP
{
	namespace
	{
		using CStr = NStr::CStr;

		// Fixed texts: the owner's log readers look for them.
		constexpr char const *mc_pDiscardPattern = "EMAIL DISCARDED! expected return code {} but return code was {}";
		constexpr char const *mc_pDeferPattern = "EMAIL DEFERRED! expected return code {} but return code was {}, a temporary refusal";
		constexpr char const *mc_pClosingPattern = "Server refused for now with return code {}: closing the connection";
		constexpr char const *mc_pSessionPattern = "expected return code {} to {}, the reply was '{}'";
		constexpr char const *mc_pUnreadablePattern = "'{}' is no reply line";
		constexpr char const *mc_pRefusedPattern = "the mail server answered {} with '{}'";
		constexpr int64_t mc_ClosingCode = 421;
		// RFC 3207 (TLS required first) and RFC 4954 (a login required): whatever step it answers, it is
		// about the session.
		constexpr int64_t mc_SessionRequiredCode = 530;
		// RFC 1870 and RFC 3463 (5.3.4: message too big for the system).
		constexpr int64_t mc_TooLargeCode = 552;
		constexpr char const *mc_pTooLargeStatus = "5.3.4";

		// The expected code is enough to recognise a login step: no other command built here
		// expects 334 or 235. A new command expecting either would be dropped with the login when
		// AUTH is not offered.
		bool fg_IsAuthCode(int64_t _Code) noexcept
		{
			return _Code == 334 || _Code == 235;
		}

		char fg_Upper(char _Char) noexcept
		{
			return (_Char >= 'a' && _Char <= 'z') ? char(_Char - 32) : _Char;
		}
	}

	void CDialogue::fp_AddCommand(CStr const &_Text, int64_t _ExpectedCode, bool _bSecret, bool _bSession)
	{
		CCommand Command;
		Command.m_Text = _Text;
		Command.m_ExpectedCode = _ExpectedCode;
		Command.m_bSecret = _bSecret ? 1 : 0;
		Command.m_bSession = _bSession ? 1 : 0;
		m_Commands.f_Insert(Command);
	}

	// The flag is set on the last element, so this has to follow directly after the insertion.
	void CDialogue::fp_AddEhlo(CStr const &_ServerHost, bool _bHeloFallback)
	{
		fp_AddCommand(CStr("EHLO ") + _ServerHost, 250, false, true);
		m_Commands[m_Commands.f_GetLen() - 1].m_bHeloFallback = _bHeloFallback ? 1 : 0;
	}

	void CDialogue::f_BuildCommands(CSettings const &_Settings, CStr const &_RecipientAddress)
	{
		// Drops what a refused mail left behind and puts m_Head back to 0.
		f_ClearCommands();
		// A fresh connection has nothing to reset, and a server that wants STARTTLS first refuses RSET.
		if (m_bIntroductionDone)
			fp_AddCommand("RSET", 250, false, true);
		else
		{
			m_bAuthOffered = 0;
			bool bStartTLS = _Settings.m_bLoginConfigured && _Settings.m_TLSMode == 2;
			// With STARTTLS to follow, the first EHLO gets no HELO fallback; the second one may
			// have it, since TLS is up by then.
			fp_AddEhlo(_Settings.m_ServerHost, !bStartTLS);
			if (_Settings.m_bLoginConfigured)
			{
				if (bStartTLS)
				{
					fp_AddCommand(mc_pStartTLS, 220, false, true);
					fp_AddEhlo(_Settings.m_ServerHost, true);
				}
				if (!_Settings.m_LoginName.f_IsEmpty())
				{
					fp_AddCommand("AUTH LOGIN", 334, false, true);
					fp_AddCommand(NDataProcessing::fg_Base64Encode(_Settings.m_LoginName), 334, false, true);
					fp_AddCommand(NDataProcessing::fg_Base64Encode(_Settings.m_Password), 235, true, true);
				}
			}
			// Set when the commands are queued, not when the server accepts them. If the
			// introduction fails, f_OnConnectionClosed must clear it, or the next mail would begin
			// with RSET.
			m_bIntroductionDone = 1;
		}
		fp_AddCommand(CStr("MAIL FROM: <") + _Settings.m_SenderAddress + ">", 250);
		fp_AddCommand(CStr("RCPT TO: <") + _RecipientAddress + ">", 250);
		fp_AddCommand("DATA", 354);
		fp_AddCommand(CStr(), 250, true);
		m_Commands[m_Commands.f_GetLen() - 1].m_bData = 1;
	}

	CDialogue::CCommand *CDialogue::f_GetNextToSend(CSettings const &_Settings)
	{
		// Without an offer of LOGIN the three login steps are skipped and the mail goes on at MAIL
		// FROM, whose expected 250 ends the loop. While EHLO is the head nothing is skipped, so
		// its reply can still bring the offer.
		if (_Settings.m_bLoginConfigured && !m_bAuthOffered)
		{
			while (f_HasCommands() && fg_IsAuthCode(m_Commands[umint(m_Head)].m_ExpectedCode))
				++m_Head;
		}
		if (!f_HasCommands())
		{
			f_ClearCommands();
			return nullptr;
		}
		CCommand &Head = m_Commands[umint(m_Head)];
		return Head.m_bSent ? nullptr : &Head;
	}

	void CDialogue::f_MarkSent() noexcept
	{
		if (f_HasCommands())
			m_Commands[umint(m_Head)].m_bSent = 1;
	}

	CDialogue::EAction CDialogue::fp_RemoveHead()
	{
		// May empty the whole list, so a reference to the old head must not be used afterwards.
		++m_Head;
		if (!f_HasCommands())
		{
			f_ClearCommands();
			return EAction_MailSent;
		}
		return EAction_SendNext;
	}

	CDialogue::EAction CDialogue::f_OnReplyLine(CReplyReader::CLine const &_Line, bool _bGreeted)
	{
		if (_Line.m_Code < 0)
		{
			CStr Printable = fg_PrintableText(_Line.m_Text);
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pUnreadablePattern);
			Format.f_AddArgument(Printable);
			m_DiscardText = Format.f_GetStr();
			return EAction_Unreadable;
		}
		// Tested before the check for the last line, because the AUTH line can stand anywhere in a
		// multi-line EHLO reply.
		if (_Line.m_Code == 250 && fs_OffersAuthLogin(_Line.m_Text))
			m_bAuthOffered = 1;
		if (!_Line.m_bLast)
			return EAction_None;
		// Once greeted, a 220 is no greeting and falls through to the comparison with the head,
		// where STARTTLS expects it.
		if (_Line.m_Code == 220 && !_bGreeted)
			return EAction_Greeted;
		// A server that will not serve now: waiting for it to close would hold the mail for nothing.
		if (_Line.m_Code == mc_ClosingCode || (!_bGreeted && fs_IsTemporary(_Line.m_Code)))
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pClosingPattern);
			Format.f_AddArgument(_Line.m_Code);
			m_DiscardText = Format.f_GetStr();
			return EAction_ServerClosing;
		}
		if (!_bGreeted)
			return fp_SessionRefused(220, "the greeting", _Line);
		// A reply with nothing outstanding is ignored. The 421 test stands above this, so a server
		// closing an idle connection is still noticed.
		if (!f_HasCommands())
			return EAction_None;

		CCommand &Head = m_Commands[umint(m_Head)];
		if (Head.m_ExpectedCode != _Line.m_Code)
		{
			// For example, 502 to EHLO leads to HELO, while 530 goes on to the session refusal
			// below.
			if (Head.m_bHeloFallback && _Line.m_Code >= 500 && _Line.m_Code <= 599 && _Line.m_Code != mc_SessionRequiredCode)
			{
				// RFC 5321 4.1.4: a server that does not take EHLO is greeted with HELO; it offers nothing.
				Head.m_Text = CStr("HELO ") + Head.m_Text.f_Right(Head.m_Text.f_GetLen() - 5);
				// Makes f_GetNextToSend hand out the same head again. With the fallback flag
				// cleared, a 5xx to HELO is a session refusal instead of another retry.
				Head.m_bSent = 0;
				Head.m_bHeloFallback = 0;
				m_bAuthOffered = 0;
				return EAction_HeloFallback;
			}
			if (Head.m_bSession || _Line.m_Code == mc_SessionRequiredCode)
			{
				// The login steps after the first carry the name and the password: only the verb is named.
				CStr Step = "AUTH LOGIN";
				if (Head.m_bData)
					Step = "the message";
				else if (!fg_IsAuthCode(Head.m_ExpectedCode))
				{
					// Cut at the first blank: "EHLO host" gives "EHLO", and a 530 to "MAIL FROM:
					// <a>" names just "MAIL".
					Step = Head.m_Text;
					mint iBlank = 0;
					while (iBlank < Step.f_GetLen() && Step.f_GetStr()[iBlank] != ' ')
						++iBlank;
					Step = Step.f_Left(iBlank);
				}
				return fp_SessionRefused(Head.m_ExpectedCode, Step, _Line);
			}
			int64_t Expected = Head.m_ExpectedCode;
			int64_t Received = _Line.m_Code;
			bool bTemporary = fs_IsTemporary(Received);
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(bTemporary ? mc_pDeferPattern : mc_pDiscardPattern);
			Format.f_AddArgument(Expected);
			Format.f_AddArgument(Received);
			m_DiscardText = Format.f_GetStr();
			// Set for refusals of the mail's own commands; a session refusal leaves this code and
			// m_RefusedReason at their earlier values.
			m_RefusedCode = Received;
			{
				// The owner's words: the step (never its argument's whole text: the verb) and the server's line.
				CStr Step = CStr("the message");
				if (!Head.m_bData)
				{
					// "MAIL FROM:<a>" gives "MAIL FROM", "DATA" itself.
					char const *pText = Head.m_Text.f_GetStr();
					mint End = 0;
					while (End < Head.m_Text.f_GetLen() && pText[End] != ':')
						++End;
					Step = Head.m_Text.f_Left(End);
				}
				NStr::TCFormat<NStr::CStrTraits_CStr> Refused(mc_pRefusedPattern);
				Refused.f_AddArgument(Step);
				CStr Reply = fg_PrintableText(_Line.m_Text);
				Refused.f_AddArgument(Reply);
				m_RefusedReason = Refused.f_GetStr();
			}
			// Comes after the texts are set, so they are available for this action too. A 552 to
			// RCPT TO is an ordinary discard, since only the message data is tested for size.
			if (Head.m_bData && fs_IsTooLarge(_Line))
				return EAction_MailTooLarge;
			return bTemporary ? EAction_MailDeferred : EAction_MailDiscarded;
		}
		// STARTTLS stays the head, marked as sent, until f_OnTLSStarted removes it. Removing it
		// here would release the second EHLO before the handshake.
		if (Head.m_Text == mc_pStartTLS)
			return EAction_StartTLS;
		return fp_RemoveHead();
	}

	CDialogue::EAction CDialogue::fp_SessionRefused(int64_t _ExpectedCode, CStr const &_Step, CReplyReader::CLine const &_Line)
	{
		CStr Printable = fg_PrintableText(_Line.m_Text);
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pSessionPattern);
		Format.f_AddArgument(_ExpectedCode);
		Format.f_AddArgument(_Step);
		Format.f_AddArgument(Printable);
		m_DiscardText = Format.f_GetStr();
		return EAction_SessionRefused;
	}

	// Removes whatever is at the head without checking that it is STARTTLS, so call it only after
	// EAction_StartTLS. An empty list, as after a close during the handshake, is tolerated.
	CDialogue::EAction CDialogue::f_OnTLSStarted()
	{
		if (!f_HasCommands())
			return EAction_None;
		return fp_RemoveHead();
	}

	// Length and head are reset together; a head left beyond the end would make the command count
	// wrong. The refusal texts are kept, so they can still be read afterwards.
	void CDialogue::f_ClearCommands()
	{
		m_Commands.f_SetLen(0);
		m_Head = 0;
	}

	// m_bAuthOffered is not touched here; f_BuildCommands resets it when it queues the next
	// introduction.
	void CDialogue::f_OnConnectionClosed()
	{
		f_ClearCommands();
		m_bIntroductionDone = 0;
	}

	// The enhanced status counts only with a 5xx code, so "451 5.3.4" remains a temporary refusal.
	bool CDialogue::fs_IsTooLarge(CReplyReader::CLine const &_Line)
	{
		if (_Line.m_Code == mc_TooLargeCode)
			return true;
		// "554 5.3.4 Message too big for system": the enhanced code right after the reply code.
		return _Line.m_Code >= 500 && _Line.m_Code <= 599 && _Line.m_Text.f_GetLen() >= 9 && _Line.m_Text.f_Extract(4, 5) == mc_pTooLargeStatus;
	}

	// "250-AUTH=LOGIN PLAIN" is read from offset 4: the first word is AUTH, the second LOGIN, so
	// the result is true. Case does not matter.
	bool CDialogue::fs_OffersAuthLogin(CStr const &_Line)
	{
		char const *pText = _Line.f_GetStr();
		mint Length = _Line.f_GetLen();
		if (Length < 4)
			return false;
		// Words of the text after the code and its separator, split at blanks and "=".
		mint Position = 4;
		int32_t iWord = 0;
		while (Position < Length)
		{
			while (Position < Length && (pText[Position] == ' ' || pText[Position] == '='))
				++Position;
			mint Start = Position;
			while (Position < Length && pText[Position] != ' ' && pText[Position] != '=')
				++Position;
			// Only blanks or "=" were left at the end of the line.
			if (Position == Start)
				break;
			// Room for seven characters and the terminator, enough for both words looked for. A
			// longer word cannot match: "CRAM-MD5" has eight, so it is passed over as a mechanism,
			// while as the first word it ends the search.
			char Word[8];
			mint WordLength = Position - Start;
			bool bFits = WordLength < mint(sizeof(Word));
			if (bFits)
			{
				for (mint i = 0; i < WordLength; ++i)
					Word[i] = fg_Upper(pText[Start + i]);
				Word[WordLength] = 0;
			}
			if (iWord == 0)
			{
				if (!bFits || CStr(Word) != "AUTH")
					return false;
			}
			else if (bFits && CStr(Word) == "LOGIN")
				return true;
			++iWord;
		}
		return false;
	}

	char const *CDialogue::f_GetInvariantFault() const noexcept
	{
		// A head equal to the length is valid: it means that no command is left.
		mint Length = mint(m_Commands.f_GetLen());
		if (m_Head < 0 || m_Head > Length)
			return "head outside the command list";
		// Starts at the head, since finished commands before it are rightly marked as sent.
		for (mint i = m_Head; i < Length; ++i)
		{
			CCommand const &Command = m_Commands[umint(i)];
			if (Command.m_ExpectedCode < 100 || Command.m_ExpectedCode > 599)
				return "command without a reply code";
			if (i > m_Head && Command.m_bSent)
				return "a command behind the head was sent";
		}
		return nullptr;
	}
}
