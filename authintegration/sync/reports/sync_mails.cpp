/*
 * Builds the welcome and rename mails of a user and hands them, like the change-log mail, to the
 * mailer. For a user's mails, fg_SyncMailUser flattens the directory entry, a build function fills
 * the text and picks the address, and fg_Dispatch decides who gets which version. fg_SendSyncMails
 * then checks each finished mail once more before it goes to the mailer. The change log goes
 * separately: fg_SendChangeLog takes its body, sends it and clears the log according to the
 * mailer's answer.
 */
#include "authintegration/sync/reports/sync_mails.h"

#include "appobjects/smtp/smtp_mime.h"
#include "authintegration/services/integration_services.h"
#include "vel/format/format.h"

#include <string>

namespace NAuthIntegration
{
	namespace
	{
		// Fixed texts: administrators filter and forward these mails by them; keep them exactly as they
		// are (including "an welcome" and "an rename").
		constexpr char const *mc_pColourFailure = "884444";
		constexpr char const *mc_pDefaultPort = "50256";
		constexpr char const *mc_pPortSuffix = "{} Port {}";
		constexpr char const *mc_pInvalid = "Invalid";
		constexpr char const *mc_pSentTo = "FYI: This message was sent to {} <{}>.";
		constexpr char const *mc_pWelcomeForward = "FYI: A user was created by the Corvane Auth Integration, but the user was not sent an welcome "
												   "email. This message should be forwarded to: {} <{}>.";
		constexpr char const *mc_pRenameForward = "FYI: An account was renamed by the Corvane Auth Integration, but the user was not sent an rename "
												  "email. This message should be forwarded to: {} <{}>.";
		constexpr char const *mc_pWelcomeAdminSubject = "Corvane account created notification: ";
		constexpr char const *mc_pRenameAdminSubject = "Corvane account renamed notification: ";
		constexpr char const *mc_pChangeLogSubject = "Corvane Auth Integration Change Log";
		constexpr char const *mc_pRefusedMail = "Mail to '{}' with the subject '{}' not sent: its {} could change the mail's headers";

		// The fold adds the arguments from left to right, so their order at the call decides which
		// placeholder each one fills.
		template <typename... tp_CArgs>
		CStr fg_Format(CStr const &_Pattern, tp_CArgs const &...p_Args)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_Pattern.f_GetStr());
			(Format.f_AddArgument(p_Args), ...);
			return Format.f_GetStr();
		}

		// "Invalid" stands for a missing address just as an empty string does.
		bool fg_IsSet(CStr const &_Address)
		{
			return !_Address.f_IsEmpty() && !(_Address == mc_pInvalid);
		}

		void fg_AddBlankLines(CSyncMessage &io_Message)
		{
			for (int i = 0; i < 3; ++i)
				io_Message.f_AddPreformatted(CStr(), false);
		}

		CStr fg_Printable(CStr const &_Text);

		// Holds a pointer to the user's subject, not a copy: the CSyncMailUser it was built from
		// must outlive the plan.
		struct CMailPlan
		{
			int32_t m_ToUser;
			int32_t m_ToAdmin;
			CStr const *m_pUserSubject;
			char const *m_pAdminSubjectPrefix;
			char const *m_pForwardHeading;
		};

		// The common dispatch of the welcome mail and the rename notice.
		CSyncMailList fg_Dispatch(CSyncMailUser const &_User, CSyncMailCommon const &_Common, CMailPlan const &_Plan, CSyncMessage &io_Body,
			CStr const &_Address, CStr *o_pRefused)
		{
			// With a usable address and both switches on, two mails result: the user's and the
			// administrator's copy. With m_ToUser 1, m_ToAdmin 0 and an empty address there is
			// still one, the administrator's to forward, so the user's mail is not silently
			// dropped. With m_ToUser 0 and m_ToAdmin 1 it is that one too.
			CSyncMailList Mails;
			// A user whose name or address would reach the headers unsafely is treated as unreachable: the
			// administrator gets the mail to forward, and the caller a note for the log.
			CSyncMail Probe;
			Probe.m_RecipientName = _User.m_Name;
			Probe.m_RecipientAddress = _Address;
			Probe.m_Subject = *_Plan.m_pUserSubject;
			// Checked only when the user is to be mailed at all; otherwise o_pRefused stays
			// untouched.
			char const *pUnsafe = _Plan.m_ToUser != 0 && !_Address.f_IsEmpty() ? fg_UnsafeMailValue(Probe) : nullptr;
			if (pUnsafe && o_pRefused)
				*o_pRefused = fg_Format(mc_pRefusedMail, fg_Printable(_Address), fg_Printable(Probe.m_Subject), CStr(pUnsafe));
			if (_Plan.m_ToUser != 0 && !_Address.f_IsEmpty() && !pUnsafe)
			{
				CSyncMail &ToUser = *Mails.f_Insert(CSyncMail{});
				ToUser.m_RecipientName = _User.m_Name;
				ToUser.m_RecipientAddress = _Address;
				ToUser.m_Subject = *_Plan.m_pUserSubject;
				// Copied before the lines below extend io_Body: the note for the administrator
				// must not show up in the user's mail.
				ToUser.m_Message = io_Body;
				if (_Plan.m_ToAdmin != 0)
				{
					fg_AddBlankLines(io_Body);
					io_Body.f_AddHeading(fg_Format(mc_pSentTo, _User.m_Name, _Address), mc_pColourFailure);
					CSyncMail &Copy = *Mails.f_Insert(CSyncMail{});
					Copy.m_RecipientName = _Common.m_AdminName;
					Copy.m_RecipientAddress = _Common.m_AdminAddress;
					Copy.m_Subject = CStr(_Plan.m_pAdminSubjectPrefix) + *_Plan.m_pUserSubject;
					Copy.m_Message = io_Body;
					Copy.m_bToAdmin = true;
				}
			}
			else if (_Plan.m_ToAdmin != 0 || _Plan.m_ToUser != 0)
			{
				fg_AddBlankLines(io_Body);
				io_Body.f_AddHeading(fg_Format(_Plan.m_pForwardHeading, _User.m_Name, _Address), mc_pColourFailure);
				CSyncMail &Forward = *Mails.f_Insert(CSyncMail{});
				Forward.m_RecipientName = _Common.m_AdminName;
				Forward.m_RecipientAddress = _Common.m_AdminAddress;
				// The user's own subject without the administrator's prefix, unlike the copy
				// above, as this mail is meant to be passed on.
				Forward.m_Subject = *_Plan.m_pUserSubject;
				Forward.m_Message = io_Body;
				Forward.m_bToAdmin = true;
			}
			return Mails;
		}

		// Control characters shown as "?", so that a log line never carries a raw line break.
		CStr fg_Printable(CStr const &_Text)
		{
			// Built with the explicit length, so a zero byte inside the text becomes "?" too and
			// cannot end the string early at c_str().
			std::string Shown(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
			for (char &Char : Shown)
			{
				// Without the cast, a platform with signed char would see bytes from 0x80 up as
				// negative and mask every UTF-8 letter beyond ASCII.
				if (uint8_t(Char) < 0x20 || Char == 0x7F)
					Char = '?';
			}
			return CStr(Shown.c_str());
		}

		bool fg_HasControl(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			for (NVel::mint i = 0; i < _Text.f_GetLen(); ++i)
			{
				if (uint8_t(pText[i]) < 0x20 || pText[i] == 0x7F)
					return true;
			}
			return false;
		}
	}

	CStr fg_ServerAddressText(CStr const &_InternetName, CStr const &_PortSetting)
	{
		// Compared as a number written out again, not as the setting's own spelling. Port 50256
		// gives the bare name; 1234 gives "name Port 1234".
		int32_t Port = NVel::NStr::CMStr(_PortSetting).f_ToInt(0);
		CStr PortText = fg_Format("{}", Port);
		if (PortText == mc_pDefaultPort)
			return _InternetName;
		return fg_Format(mc_pPortSuffix, _InternetName, Port);
	}

	CSyncMailUser fg_SyncMailUser(CLDAPUserEntry const &_User)
	{
		CSyncMailUser User;
		// Assigns only the base part, which brings over all mail texts and switches of the node at
		// once; the user's own fields follow.
		static_cast<CUserMailSettings &>(User) = _User.f_Node().m_Mail;
		User.m_Name = _User.m_Name;
		User.m_AccountName = _User.m_Key.m_Name;
		User.m_Domain = _User.m_Key.m_Domain;
		User.m_Email = _User.m_Email;
		return User;
	}

	CStr fg_DirectoryAccountText(CSyncMailUser const &_User)
	{
		return _User.m_Domain.f_IsEmpty() ? _User.m_AccountName : _User.m_Domain + "\\" + _User.m_AccountName;
	}

	CSyncMailList fg_BuildWelcomeMails(CSyncMailUser const &_User, CSyncMailCommon const &_Common, CStr const &_ResourceName,
		CStr const &_Address, CStr const &_Password, int32_t _Methods, CStr *o_pRefused)
	{
		if (_User.m_SendPasswordEmailToResource == 0 && _User.m_SendPasswordEmailToAdmin == 0)
			return {};
		// The address in the user's entry wins; _Address is only the fallback.
		CStr Address = fg_IsSet(_User.m_Email) ? _User.m_Email : _Address;

		CStr Account = _ResourceName;
		// Bit 2 names the directory account instead of the resource, so both 2 and 3 do.
		if (_Methods & 2)
			Account = fg_DirectoryAccountText(_User);
		CStr PasswordText = _Password;
		// For 3 the password is followed by the node's extra text; for 2 the node's text replaces
		// it and _Password is not mailed; any other value mails the password alone.
		if (_Methods == 3)
			PasswordText = _Password + _User.m_WelcomeTextEitherPassword;
		else if (_Methods == 2)
			PasswordText = _User.m_WelcomeTextLDAPPassword;

		CSyncMessage Body;
		// The order of the arguments is a contract with the configured texts: database, server
		// address, account, password, web address.
		Body.f_AddLinkLines(fg_Format(_User.m_WelcomeText, _Common.m_Database, _Common.m_ServerAddress, Account, PasswordText, _Common.m_WebAddress));
		CMailPlan Plan{_User.m_SendPasswordEmailToResource, _User.m_SendPasswordEmailToAdmin, &_User.m_WelcomeSubject, mc_pWelcomeAdminSubject,
			mc_pWelcomeForward};
		CSyncMailList Mails = fg_Dispatch(_User, _Common, Plan, Body, Address, o_pRefused);
		// Every one of them holds the text with the password: each is the account's only copy of it.
		bool bCarriesPassword = _Methods != 2 && !_Password.f_IsEmpty();
		// Marked here and not in fg_Dispatch, which also serves the rename mails.
		for (NVel::umint i = 0; i < Mails.f_GetLen(); ++i)
		{
			Mails[i].m_bCarriesPassword = bCarriesPassword;
			// The resource's name: where the administrator sets a new password when the mail is lost.
			Mails[i].m_Account = bCarriesPassword ? _ResourceName : CStr();
		}
		return Mails;
	}

	CSyncMailList fg_BuildRenameMails(CSyncMailUser const &_User, CSyncMailCommon const &_Common, CStr const &_NewName,
		CStr const &_OldName, CStr const &_Address, CStr *o_pRefused)
	{
		if (_User.m_SendAccountNameChangeEmailToResource == 0 && _User.m_SendAccountNameChangeEmailToAdmin == 0)
			return {};
		// Emptied so that fg_Dispatch sees no address and takes the forwarding branch.
		CStr Address = _Address == mc_pInvalid ? CStr() : _Address;
		if (fg_IsSet(_User.m_Email))
			Address = _User.m_Email;

		CSyncMessage Body;
		Body.f_AddLinkLines(fg_Format(_User.m_AccountRenameText, _Common.m_Database, _Common.m_ServerAddress, _NewName, _OldName, _Common.m_WebAddress));
		CMailPlan Plan{_User.m_SendAccountNameChangeEmailToResource, _User.m_SendAccountNameChangeEmailToAdmin, &_User.m_AccountRenameSubject,
			mc_pRenameAdminSubject, mc_pRenameForward};
		return fg_Dispatch(_User, _Common, Plan, Body, Address, o_pRefused);
	}

	// Returns null when the mail may go, else the word that fills "its {}" in mc_pRefusedMail; the
	// first value that fails is the one named.
	char const *fg_UnsafeMailValue(CSyncMail const &_Mail)
	{
		if (fg_HasControl(_Mail.m_RecipientName))
			return "recipient name";
		if (fg_HasControl(_Mail.m_Subject))
			return "subject";
		// The administrator's own address may be empty: the mailer decides about that one.
		if (_Mail.m_bToAdmin && _Mail.m_RecipientAddress.f_IsEmpty())
			return nullptr;
		if (fg_HasControl(_Mail.m_RecipientAddress) || !NVel::NQE::NSMTP::fg_IsSafeAddress(_Mail.m_RecipientAddress))
			return "address";
		return nullptr;
	}

	// False once the mailer returns false for at least one mail; the remaining mails are still
	// tried. A refused mail is logged and skipped without affecting the result.
	bool fg_SendSyncMails(ICIntegrationServices &_Services, CSyncMailList const &_Mails)
	{
		bool bJournaled = true;
		for (NVel::umint i = 0; i < _Mails.f_GetLen(); ++i)
		{
			CSyncMail const &Mail = _Mails[i];
			if (char const *pUnsafe = fg_UnsafeMailValue(Mail))
			{
				_Services.f_Log(fg_Format(mc_pRefusedMail, fg_Printable(Mail.m_RecipientAddress), fg_Printable(Mail.m_Subject), CStr(pUnsafe)));
				continue;
			}
			if (!_Services.f_Mailer().f_SendMail(
					Mail.m_RecipientName, Mail.m_RecipientAddress, Mail.m_Subject, Mail.m_Message, Mail.m_Importance, Mail.m_bCarriesPassword, Mail.m_Account))
				bJournaled = false;
		}
		return bJournaled;
	}

	void fg_SendChangeLog(ICIntegrationServices &_Services, CChangeLog &io_ChangeLog)
	{
		if (!io_ChangeLog.f_HasPieces())
			return;
		// Stays true when no mail is due, so f_Clear then empties the file as well.
		bool bJournaled = true;
		if (_Services.f_SendAdminNotifications() && !_Services.f_AdminAddress().f_IsEmpty() && !io_ChangeLog.f_GetMailText().f_IsEmpty())
		{
			// Within the SIZE the mail server announced, when it is smaller than the change log's own limit.
			NVel::umint Limit = io_ChangeLog.f_GetMailSizeLimit();
			int64_t Announced = _Services.f_Mailer().f_GetAnnouncedSize();
			// Zero or a negative value leaves the log's own limit, and testing the sign first
			// keeps -1 from turning into a huge unsigned number. With a limit of 2097152, an
			// announced 1000000 wins, while 10000000 changes nothing.
			if (Announced > 0 && uint64_t(Announced) < uint64_t(Limit))
				Limit = NVel::umint(Announced);
			CSyncMessage Body = io_ChangeLog.f_TakeMailBody(Limit);
			bJournaled = _Services.f_Mailer().f_SendMail(_Services.f_AdminName(), _Services.f_AdminAddress(), mc_pChangeLogSubject, Body, 0);
		}
		// Only after the send: until here the file still holds the text, so a process that ends in
		// between does not lose it. With false the file keeps it for the next start.
		io_ChangeLog.f_Clear(bJournaled);
	}
}
