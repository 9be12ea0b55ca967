#pragma once

// What the synchronisation tells people: welcome mails for created or converted resources, rename
// notices, and the change log at the end of a run. (The LDAP login reports belong to the login check,
// sync_login_check.cpp.)
//
// Building and sending are apart: the fg_Build* functions turn a user, the server's common values and
// the event into the mails to send (recipient, subject, body, importance) and the log text, so their
// texts are tested without a mailer; fg_SendSyncMails hands them to the mailer.
//
// Recipients of the welcome mail and the rename notice:
//   user flag on, address known   -> the user; then, with the admin flag, a copy to the administrator
//                                    ending in "FYI: This message was sent to ..."
//   admin flag on, or user flag on
//   but no address                -> the administrator only, asked to forward it
// The user's own e-mail address (unless empty or "Invalid") overrides the caller's.
//
// Directory values end up in mail headers (the user's name and address). A user whose name or address
// holds a line break or control character, or whose address the mailer would refuse, gets no mail:
// the administrator gets it to forward, and the log one line naming the refused value.
// fg_SendSyncMails checks every mail once more before handing it over.

#include <cstdint>

#include "appobjects/smtp/smtp_message.h"
#include "authintegration/sync/reports/change_log.h"
#include "authintegration/sync/reports/sync_mail_settings.h"
#include "authintegration/sync/sync_tables.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	class ICIntegrationServices;

	using NVel::NStr::CStr;
	using CSyncMessage = NVel::NQE::CQEEmailMessage;

	// The part of an LDAP user (and of its query node) that the mails use.
	struct CSyncMailUser : CUserMailSettings
	{
		CStr m_Name;        // the LDAP user's name ("name@domain" after a clash)
		CStr m_AccountName; // the name read from its name attributes, which the user logs in with
		CStr m_Domain;      // the DNS domain of its DN
		CStr m_Email;
	};

	CSyncMailUser fg_SyncMailUser(CLDAPUserEntry const &_User);

	// The account a welcome mail names for a directory login: "domain\name", or the name alone for an
	// entry without a domain; the login's domain-and-user form finds it as sAMAccountName in that domain
	// (so the account logs in when the query's ResourceNameAttribute reads sAMAccountName). Never the
	// resource's name, which may carry a number ("Administrator (2)") or the domain after a clash.
	CStr fg_DirectoryAccountText(CSyncMailUser const &_User);

	// Values common to every welcome and rename mail of one run.
	struct CSyncMailCommon
	{
		CStr m_Database;      // CorvaneDatabase
		CStr m_ServerAddress; // fg_ServerAddressText
		CStr m_WebAddress;    // the server's web address
		CStr m_AdminName;
		CStr m_AdminAddress;
	};

	struct CSyncMail
	{
		CStr m_RecipientName;
		CStr m_RecipientAddress;
		CStr m_Subject;
		CSyncMessage m_Message;
		int32_t m_Importance = 0;
		bool m_bToAdmin = false;
		// Its body holds an initial password: the mailer never drops it for room.
		bool m_bCarriesPassword = false;
		// The server account whose initial password it holds: what a report of its loss names.
		CStr m_Account;
	};

	using CSyncMailList = NVel::NContainer::TCVector<CSyncMail>;

	// Whether a welcome mail or a rename notice goes to anybody at all under these switches.
	inline bool fg_SendsWelcomeMail(CUserMailSettings const &_Settings)
	{
		return _Settings.m_SendPasswordEmailToResource != 0 || _Settings.m_SendPasswordEmailToAdmin != 0;
	}
	inline bool fg_SendsRenameMail(CUserMailSettings const &_Settings)
	{
		return _Settings.m_SendAccountNameChangeEmailToResource != 0 || _Settings.m_SendAccountNameChangeEmailToAdmin != 0;
	}

	// The server's outside name, followed by " Port " and the port when CorvanePort (read as a decimal
	// number) is not 50256.
	CStr fg_ServerAddressText(CStr const &_InternetName, CStr const &_PortSetting);

	// o_pRefused gets a log line when the user's own mail is withheld as unsafe (the administrator then
	// gets the mail to forward).
	CSyncMailList fg_BuildWelcomeMails(CSyncMailUser const &_User, CSyncMailCommon const &_Common, CStr const &_ResourceName,
		CStr const &_Address, CStr const &_Password, int32_t _Methods, CStr *o_pRefused = nullptr);
	CSyncMailList fg_BuildRenameMails(CSyncMailUser const &_User, CSyncMailCommon const &_Common, CStr const &_NewName,
		CStr const &_OldName, CStr const &_Address, CStr *o_pRefused = nullptr);

	// Null when the mail may be handed to the mailer; else which value would reach a header unsafely.
	char const *fg_UnsafeMailValue(CSyncMail const &_Mail);

	// Hands the mails to the mailer, each unsafe one replaced by a log line.
	// True when the mailer took every mail into its journal (refused mails count as taken: they are
	// logged and never sent).
	bool fg_SendSyncMails(ICIntegrationServices &_Services, CSyncMailList const &_Mails);

	// Stage 20, and the end of a run that a stop or a lost session ended: mails the change log (when
	// notifications are on and an address is set: its lines were logged as they were made), cut to the
	// change log's size limit or the SIZE the mail server announced, whichever is smaller; then empties
	// it. Nothing at all when nothing was added.
	void fg_SendChangeLog(ICIntegrationServices &_Services, CChangeLog &io_ChangeLog);
}

