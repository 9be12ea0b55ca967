// Texts, recipients and conditions of the synchronisation's mails, built without a mailer.

#include "authintegration/sync/reports/sync_mails.h"

#include "authintegration/integration/test/integration_test_host.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using NVel::umint;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	struct CSeen
	{
		std::string m_To;
		std::string m_Subject;
		std::string m_Text;
		bool operator==(CSeen const &) const = default;
	};

	std::ostream &operator<<(std::ostream &_Stream, CSeen const &_Seen)
	{
		return _Stream << "{" << _Seen.m_To << " | " << _Seen.m_Subject << " | " << _Seen.m_Text << "}";
	}

	std::vector<CSeen> fg_Seen(CSyncMailList const &_Mails)
	{
		std::vector<CSeen> Result;
		for (umint i = 0; i < _Mails.f_GetLen(); ++i)
			Result.push_back({fg_Std(_Mails[i].m_RecipientName) + " <" + fg_Std(_Mails[i].m_RecipientAddress) + ">", fg_Std(_Mails[i].m_Subject),
				fg_Std(_Mails[i].m_Message.f_GetPlainText())});
		return Result;
	}

	CSyncMailUser fg_User()
	{
		CSyncMailUser User;
		User.m_Name = "Anne";
		User.m_AccountName = "Anne";
		User.m_Domain = "corp.test";
		User.m_Email = "anne@corp.test";
		User.m_WelcomeSubject = "Welcome";
		User.m_WelcomeText = "db={0} srv={1} acct={2} pw={3} web={4}";
		User.m_WelcomeTextLDAPPassword = "<your Windows password>";
		User.m_WelcomeTextEitherPassword = " (or your Windows password)";
		User.m_AccountRenameSubject = "Renamed";
		User.m_AccountRenameText = "db={0} srv={1} new={2} old={3} web={4}";
		return User;
	}

	CSyncMailCommon fg_Common()
	{
		return CSyncMailCommon{"Main", "corvane.test", "corvane://corvane.test/", "Admin", "admin@corp.test"};
	}

	constexpr char const *mc_pWelcomeForward =
		"FYI: A user was created by the Corvane Auth Integration, but the user was not sent an welcome email. This message should be forwarded to: ";
	constexpr char const *mc_pRenameForward =
		"FYI: An account was renamed by the Corvane Auth Integration, but the user was not sent an rename email. This message should be forwarded to: ";
}

TEST(SyncMails, ServerAddress)
{
	EXPECT_EQ(fg_Std(fg_ServerAddressText("corvane.test", "50256")), "corvane.test");
	EXPECT_EQ(fg_Std(fg_ServerAddressText("corvane.test", "050256")), "corvane.test"); // read as a number
	EXPECT_EQ(fg_Std(fg_ServerAddressText("corvane.test", "50257")), "corvane.test Port 50257");
}

// The account a directory login types is the directory's name in its domain, never the resource's
// name, which may carry a number (a reserved or taken name) or the domain after a clash; the server's
// own password login names the resource. A mail that holds the password is marked so (the mailer
// never drops it for room).
TEST(SyncMails, WelcomeAccountAndPasswordByLoginMethods)
{
	struct CCase
	{
		int32_t m_Methods;
		char const *m_pDomain;
		char const *m_pBody;
		bool m_bCarriesPassword;
	};
	CCase const c_Cases[] = {
		{3, "corp.test", "db=Main srv=corvane.test acct=corp.test\\Anne pw=Secret1 (or your Windows password) web=corvane://corvane.test/\n", true},
		{2, "corp.test", "db=Main srv=corvane.test acct=corp.test\\Anne pw=<your Windows password> web=corvane://corvane.test/\n", false},
		{2, "", "db=Main srv=corvane.test acct=Anne pw=<your Windows password> web=corvane://corvane.test/\n", false},
		{1, "corp.test", "db=Main srv=corvane.test acct=Anne (2) pw=Secret1 web=corvane://corvane.test/\n", true},
	};
	CSyncMailUser User = fg_User();
	User.m_SendPasswordEmailToAdmin = 0;
	for (CCase const &Case : c_Cases)
	{
		User.m_Domain = Case.m_pDomain;
		CSyncMailList Mails = fg_BuildWelcomeMails(User, fg_Common(), "Anne (2)", "anne@corp.test", "Secret1", Case.m_Methods);
		auto Seen = fg_Seen(Mails);
		ASSERT_EQ(Seen.size(), 1u) << Case.m_Methods;
		EXPECT_EQ(Seen[0], (CSeen{"Anne <anne@corp.test>", "Welcome", Case.m_pBody})) << Case.m_Methods << " " << Case.m_pDomain;
		EXPECT_EQ(Mails[0].m_bCarriesPassword, Case.m_bCarriesPassword) << Case.m_Methods;
		// The account a lost mail's report names: the server's resource, where a new password is set.
		EXPECT_EQ(std::string(Mails[0].m_Account.f_GetStr()), Case.m_bCarriesPassword ? "Anne (2)" : "") << Case.m_Methods;
	}
}

TEST(SyncMails, WelcomeRecipients)
{
	std::string const Body = "db=Main srv=corvane.test acct=Anne pw=pw web=corvane://corvane.test/\n";
	struct CCase
	{
		char const *m_pWhat;
		int32_t m_ToUser;
		int32_t m_ToAdmin;
		char const *m_pUserMail;   // the LDAP user's own address
		char const *m_pGivenMail;  // the caller's address
		std::vector<CSeen> m_Expected;
	};
	std::vector<CCase> const c_Cases = {
		{"user and copy", 1, 1, "anne@corp.test", "", {{"Anne <anne@corp.test>", "Welcome", Body},
			{"Admin <admin@corp.test>", "Corvane account created notification: Welcome", Body + "\n\n\nFYI: This message was sent to Anne <anne@corp.test>.\n"}}},
		{"user only", 1, 0, "anne@corp.test", "", {{"Anne <anne@corp.test>", "Welcome", Body}}},
		{"no address: the administrator is asked to forward", 1, 0, "", "", {{"Admin <admin@corp.test>", "Welcome",
			Body + "\n\n\n" + mc_pWelcomeForward + "Anne <>.\n"}}},
		{"admin only: forwarding heading and the plain subject", 0, 1, "anne@corp.test", "", {{"Admin <admin@corp.test>", "Welcome",
			Body + "\n\n\n" + mc_pWelcomeForward + "Anne <anne@corp.test>.\n"}}},
		{"neither: nothing", 0, 0, "anne@corp.test", "", {}},
		{"the user's address wins over the caller's", 1, 0, "anne@corp.test", "old@corp.test", {{"Anne <anne@corp.test>", "Welcome", Body}}},
		{"an Invalid user address falls back to the caller's", 1, 0, "Invalid", "given@corp.test", {{"Anne <given@corp.test>", "Welcome", Body}}},
	};
	for (CCase const &Case : c_Cases)
	{
		CSyncMailUser User = fg_User();
		User.m_SendPasswordEmailToResource = Case.m_ToUser;
		User.m_SendPasswordEmailToAdmin = Case.m_ToAdmin;
		User.m_Email = Case.m_pUserMail;
		CSyncMailList Mails = fg_BuildWelcomeMails(User, fg_Common(), "Anne", Case.m_pGivenMail, "pw", 1);
		EXPECT_EQ(fg_Seen(Mails), Case.m_Expected) << Case.m_pWhat;
		// The copy and the mail to forward hold the password as the user's own does.
		for (umint i = 0; i < Mails.f_GetLen(); ++i)
		{
			EXPECT_TRUE(Mails[i].m_bCarriesPassword) << Case.m_pWhat << " " << i;
			EXPECT_EQ(std::string(Mails[i].m_Account.f_GetStr()), "Anne") << Case.m_pWhat << " " << i;
		}
	}
}

TEST(SyncMails, RenameRecipients)
{
	std::string const Body = "db=Main srv=corvane.test new=Anne2 old=Anne web=corvane://corvane.test/\n";
	struct CCase
	{
		char const *m_pWhat;
		int32_t m_ToUser;
		int32_t m_ToAdmin;
		char const *m_pUserMail;
		char const *m_pResourceMail;
		std::vector<CSeen> m_Expected;
	};
	std::vector<CCase> const c_Cases = {
		{"user and copy", 1, 1, "", "anne@corp.test", {{"Anne <anne@corp.test>", "Renamed", Body},
			{"Admin <admin@corp.test>", "Corvane account renamed notification: Renamed", Body + "\n\n\nFYI: This message was sent to Anne <anne@corp.test>.\n"}}},
		{"resource address Invalid and none in the directory: administrator only", 1, 1, "", "Invalid", {{"Admin <admin@corp.test>", "Renamed",
			Body + "\n\n\n" + mc_pRenameForward + "Anne <>.\n"}}},
		{"directory address overrides", 1, 0, "new@corp.test", "old@corp.test", {{"Anne <new@corp.test>", "Renamed", Body}}},
		{"neither flag", 0, 0, "", "anne@corp.test", {}},
	};
	for (CCase const &Case : c_Cases)
	{
		CSyncMailUser User = fg_User();
		User.m_SendAccountNameChangeEmailToResource = Case.m_ToUser;
		User.m_SendAccountNameChangeEmailToAdmin = Case.m_ToAdmin;
		User.m_Email = Case.m_pUserMail;
		CSyncMailList Mails = fg_BuildRenameMails(User, fg_Common(), "Anne2", "Anne", Case.m_pResourceMail);
		EXPECT_EQ(fg_Seen(Mails), Case.m_Expected) << Case.m_pWhat;
		for (umint i = 0; i < Mails.f_GetLen(); ++i)
			EXPECT_FALSE(Mails[i].m_bCarriesPassword) << Case.m_pWhat << " " << i;
	}
}

// The mailer is told which mails carry the password: past its queue's limit it keeps the welcome
// mails and drops the rename notice.
TEST(SyncMails, WelcomeMailsReachTheMailerAsCarryingThePassword)
{
	NAuthIntegrationTest::CIntegrationTestHost Host;
	Host.f_Mailer().f_SetQueueLimit(2);
	CSyncMailUser User = fg_User();
	User.m_SendPasswordEmailToAdmin = 0;
	User.m_SendAccountNameChangeEmailToResource = 1;
	User.m_SendAccountNameChangeEmailToAdmin = 0;
	EXPECT_TRUE(fg_SendSyncMails(Host, fg_BuildRenameMails(User, fg_Common(), "Anne2", "Anne", "anne@corp.test")));
	for (int i = 1; i <= 3; ++i)
	{
		User.m_Email = CStr(("user" + std::to_string(i) + "@corp.test").c_str());
		EXPECT_TRUE(fg_SendSyncMails(Host, fg_BuildWelcomeMails(User, fg_Common(), "Anne", "", "pw", 1))) << i;
	}
	EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), 3) << "the three welcome mails, past the limit of two";
	EXPECT_EQ(Host.f_Mailer().f_GetInvariantFault(), nullptr);
}

TEST(SyncMails, BadPlaceholdersDoNotFail)
{
	CSyncMailUser User = fg_User();
	User.m_SendPasswordEmailToAdmin = 0;
	User.m_WelcomeText = "x={9} y={";
	CSyncMailList Mails = fg_BuildWelcomeMails(User, fg_Common(), "Anne", "", "pw", 1);
	ASSERT_EQ(Mails.f_GetLen(), 1u);
	EXPECT_NE(fg_Std(Mails[0].m_Message.f_GetPlainText()).find("x="), std::string::npos);
}

TEST(SyncMails, HeaderInjectionIsRefused)
{
	struct CCase
	{
		char const *m_pName;
		char const *m_pAddress;
		char const *m_pSubject;
		bool m_bToAdmin;
		char const *m_pExpected;
	};
	CCase const c_Cases[] = {
		{"Anne", "anne@corp.test", "Welcome", false, nullptr},
		{"Anne\r\nBcc: x@evil.test", "anne@corp.test", "Welcome", false, "recipient name"},
		{"Anne", "anne@corp.test\r\nBcc: x@evil.test", "Welcome", false, "address"},
		{"Anne", "anne@corp.test>, <x@evil.test", "Welcome", false, "address"},
		{"Anne", "anne@corp.test", "Welcome\nBcc: x@evil.test", false, "subject"},
		{"Admin", "", "Welcome", true, nullptr}, // the administrator's empty address is the mailer's affair
	};
	for (CCase const &Case : c_Cases)
	{
		CSyncMail Mail;
		Mail.m_RecipientName = Case.m_pName;
		Mail.m_RecipientAddress = Case.m_pAddress;
		Mail.m_Subject = Case.m_pSubject;
		Mail.m_bToAdmin = Case.m_bToAdmin;
		char const *pFound = fg_UnsafeMailValue(Mail);
		EXPECT_EQ(std::string(pFound ? pFound : "-"), std::string(Case.m_pExpected ? Case.m_pExpected : "-")) << Case.m_pName << " " << Case.m_pAddress;
	}
}

TEST(SyncMails, UnsafeUserValuesGoToTheAdministratorInstead)
{
	struct CCase
	{
		char const *m_pName;
		char const *m_pMail;
	};
	CCase const c_Cases[] = {
		{"Eve", "eve@corp.test\r\nBcc: x@evil.test"},
		{"Eve\r\nBcc: x@evil.test", "eve@corp.test"},
		{"Eve", "eve@corp.test>, <x@evil.test"},
	};
	for (CCase const &Case : c_Cases)
	{
		CSyncMailUser User = fg_User();
		User.m_Name = Case.m_pName;
		User.m_Email = Case.m_pMail;
		CStr Refused;
		CSyncMailList Mails = fg_BuildWelcomeMails(User, fg_Common(), "Eve", "", "pw", 1, &Refused);
		ASSERT_EQ(Mails.f_GetLen(), 1u) << Case.m_pMail;
		EXPECT_EQ(fg_Std(Mails[0].m_RecipientAddress), "admin@corp.test");
		EXPECT_EQ(fg_Std(Mails[0].m_Subject), "Welcome");
		EXPECT_NE(fg_Std(Mails[0].m_Message.f_GetPlainText()).find("should be forwarded to"), std::string::npos);
		EXPECT_NE(fg_Std(Refused).find("could change the mail's headers"), std::string::npos) << Case.m_pMail;
		EXPECT_EQ(fg_Std(Refused).find('\n'), std::string::npos);
	}
}

// The change log: every piece goes to the log as it is added (a search-result line, which logs itself,
// does not), and the text is kept only while the mail will go out; stage 20 mails it then and empties
// the log either way. Nothing added: nothing mailed, nothing logged.
TEST(SyncMails, ChangeLogIsLoggedAsItGrowsAndKeptOnlyForTheMail)
{
	struct CCase
	{
		bool m_bNotifications;
		char const *m_pAdminAddress;
		bool m_bMailed;
	};
	CCase const c_Cases[] = {
		{true, "admin@corp.test", true},
		{false, "admin@corp.test", false},
		{true, "", false},
	};
	for (auto const &Case : c_Cases)
	{
		NAuthIntegrationTest::CIntegrationTestHost Host;
		Host.m_bSendAdminNotifications = Case.m_bNotifications;
		Host.m_AdminAddress = Case.m_pAdminAddress;
		CChangeLog ChangeLog;
		ChangeLog.f_SetOutput(&Host);

		fg_SendChangeLog(Host, ChangeLog);
		EXPECT_TRUE(Host.m_Log.empty());
		EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), 0);

		ChangeLog += "Results for LDAP user query\r\n";
		ChangeLog.f_AddLogged(CStr("LDAP User: cn=a\r\n"));
		ChangeLog += CStr("Corvane resource 'a' was created.\r\n");
		EXPECT_EQ(Host.m_Log, (std::vector<std::string>{"Change Log:\r\nResults for LDAP user query\r\n", "Change Log:\r\nCorvane resource 'a' was created.\r\n"}));
		EXPECT_TRUE(ChangeLog.f_HasPieces());
		EXPECT_EQ(fg_Std(ChangeLog.f_GetMailText()),
			Case.m_bMailed ? "Results for LDAP user query\r\nLDAP User: cn=a\r\nCorvane resource 'a' was created.\r\n" : "")
			<< Case.m_bNotifications << Case.m_pAdminAddress;

		fg_SendChangeLog(Host, ChangeLog);
		EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), Case.m_bMailed ? 1 : 0) << Case.m_bNotifications << Case.m_pAdminAddress;
		EXPECT_FALSE(ChangeLog.f_HasPieces());
		EXPECT_TRUE(ChangeLog.f_GetMailText().f_IsEmpty());
		EXPECT_EQ(Host.m_Log.size(), 2u) << "stage 20 logs nothing more";
		fg_SendChangeLog(Host, ChangeLog);
		EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), Case.m_bMailed ? 1 : 0);
	}
}

// A change log longer than a mail can carry: the text keeps whole pieces as far as they could still fit
// a message of the limit (3/8 of it: the message holds the text twice, each in Base64), then one line
// saying where the rest is; the log gets every piece. The next run's text starts whole again.
TEST(SyncMails, ChangeLogTextStopsWhereNoMessageCouldCarryItAndNamesTheLog)
{
	struct CCase
	{
		size_t m_Limit; // of the message
		int m_nPieces;
		int m_nKept; // pieces in the text
		bool m_bCut;
	};
	// Each piece is "Corvane resource 'uNN' was created.\r\n": 37 bytes.
	CCase const c_Cases[] = {
		{4000, 5, 5, false},
		{496, 5, 5, false}, // 186 bytes of text: full with 185
		{488, 5, 4, true},  // 183
		{24, 3, 0, true},   // not even one piece fits
	};
	for (auto const &Case : c_Cases)
	{
		NAuthIntegrationTest::CIntegrationTestHost Host;
		Host.m_bSendAdminNotifications = true;
		Host.m_AdminAddress = "admin@corp.test";
		Host.m_LogFileName = "C:/Program/Log/2026-12-15.log";
		CChangeLog ChangeLog;
		ChangeLog.f_SetOutput(&Host);
		ChangeLog.f_SetMailSizeLimit(Case.m_Limit);
		std::string Expected;
		for (int Run = 0; Run < 2; ++Run)
		{
			for (int i = 0; i < Case.m_nPieces; ++i)
			{
				char Piece[64];
				snprintf(Piece, sizeof(Piece), "Corvane resource 'u%02d' was created.\r\n", i);
				ChangeLog += CStr(Piece);
				if (i < Case.m_nKept)
					Expected += Piece;
			}
			if (Case.m_bCut)
				Expected += "...\r\nThe change log is longer than one mail can carry; the remainder can be found in the log file: C:/Program/Log/2026-12-15.log\r\n";
			EXPECT_EQ(fg_Std(ChangeLog.f_GetMailText()), Expected) << Case.m_Limit << " run " << Run;
			EXPECT_EQ(Host.m_Log.size(), size_t(Case.m_nPieces * (Run + 1))) << "every piece is logged";
			fg_SendChangeLog(Host, ChangeLog);
			EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), Run + 1);
			Expected.clear();
		}
	}
}

// The text kept beside the state file for the next start, as a process that ended may leave it: every
// whole record is taken; a damaged one (a changed byte anywhere in it, a torn last record cut by the end
// of the process) costs its own text only, the reading going on at the next whole record, and the mail's
// text says where text is missing; a foreign file gives nothing; a file that cannot be read is left
// alone. Each damage is noted. What was taken is the file's new content, and the file is emptied once
// the mail is journaled.
TEST(SyncMails, ChangeLogKeptForTheNextStart)
{
	std::string const Header(CChangeLog::mc_Header, size_t(CChangeLog::mc_HeaderLength));
	auto fRecord = [](char const *_pKind, std::string const &_Payload) {
		std::string Bytes;
		NVel::NQE::NSMTP::fg_AddSpoolRecord(_pKind, _Payload, Bytes);
		return Bytes;
	};
	std::string const TextA = "LDAP user 'corp\\a' was created.\r\n";
	std::string const TextB = "LDAP user 'corp\\b' was created.\r\n";
	std::string const TextC = "LDAP user 'corp\\c' was renamed.\r\n";
	std::string const A = fRecord("TEXT", TextA);
	std::string const B = fRecord("TEXT", TextB);
	std::string const C = fRecord("TEXT", TextC);
	// A changed byte at a place of a record: its marker, its length, its digest, its text.
	auto fFlip = [](std::string _Bytes, size_t _At) {
		_Bytes[_At] = char(_Bytes[_At] ^ 0x41);
		return _Bytes;
	};
	std::string const Cut = "...\r\nThe change log is longer than one mail can carry; the remainder can be found in the log file: C:/Log/x.log\r\n";
	std::string const Gap = "...\r\nPart of the change log is missing here (its copy kept for this mail was damaged); the log file has every line: C:/Log/x.log\r\n";
	size_t const First = Header.size();
	size_t const Second = Header.size() + A.size();
	struct CCase
	{
		char const *m_pName;
		std::string m_File; // "": none; "/": a folder in its place
		bool m_bLeftover;
		std::string m_Text;
		std::string m_Note; // a part of the note ("": none)
	};
	CCase const c_Cases[] = {
		{"absent", "", false, "", ""},
		{"whole", Header + A + B, true, TextA + TextB, ""},
		{"its header damaged", fFlip(Header, 3) + A + B, true, TextA + TextB, "is damaged: 1 damaged places, the first at byte 0; 16 bytes were passed over"},
		{"the first record's marker", Header + fFlip(A, 1) + B, true, Gap + TextB, "the first at byte " + std::to_string(First)},
		{"the first record's length", Header + fFlip(A, 5) + B, true, Gap + TextB, "the first at byte " + std::to_string(First)},
		{"the first record's digest", Header + fFlip(A, 12) + B, true, Gap + TextB, "the first at byte " + std::to_string(First)},
		{"the middle record's text", Header + A + fFlip(B, 30) + C, true, TextA + Gap + TextC,
			"is damaged: 1 damaged places, the first at byte " + std::to_string(Second) + "; " + std::to_string(B.size()) + " bytes"},
		{"two records", Header + fFlip(A, 30) + B + fFlip(C, 0), true, Gap + TextB + Gap, "is damaged: 2 damaged places, the first at byte " + std::to_string(First)},
		{"torn", Header + A + B.substr(0, B.size() - 5), true, TextA + Gap, "the first at byte " + std::to_string(Second)},
		{"cut", Header + A + fRecord("CUT ", ""), true, TextA + Cut, ""},
		{"foreign", "QE SMTP spool 2\nnot a change log at all", false, "", "the first at byte 0"},
		{"folder", "/", false, "", "could not be read"},
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		NVelTest::CTempFolder Folder;
		std::wstring const Path = Folder.f_WindowsOf(CChangeLog::mc_pFileName);
		if (Case.m_File == "/")
			ASSERT_TRUE(CreateDirectoryW(Path.c_str(), nullptr));
		else if (!Case.m_File.empty())
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Path, Case.m_File));
		NAuthIntegrationTest::CIntegrationTestHost Host;
		Host.m_LogFileName = "C:/Log/x.log";
		CStr const FilePath(Folder.f_Framework(CChangeLog::mc_pFileName).c_str());
		auto pChangeLog = std::make_unique<CChangeLog>();
		pChangeLog->f_SetOutput(&Host);
		CStr Note;
		EXPECT_EQ(pChangeLog->f_SetFile(FilePath, Note), Case.m_bLeftover);
		EXPECT_EQ(fg_Std(pChangeLog->f_GetMailText()), Case.m_Text);
		if (!Case.m_Note.empty())
		{
			EXPECT_NE(fg_Std(Note).find(Case.m_Note), std::string::npos) << fg_Std(Note);
		}
		else
		{
			EXPECT_EQ(fg_Std(Note), "");
		}
		if (Case.m_File == "/")
			continue;

		// What was taken and a new piece, read back by the next start (this process ended); the file is
		// emptied once that start has mailed it.
		*pChangeLog += CStr("LDAP user 'corp\\c' was created.\r\n");
		std::string const Kept = fg_Std(pChangeLog->f_GetMailText());
		pChangeLog.reset();
		CChangeLog Next;
		Next.f_SetOutput(&Host);
		Note = CStr();
		EXPECT_TRUE(Next.f_SetFile(FilePath, Note));
		EXPECT_EQ(fg_Std(Next.f_GetMailText()), Kept);
		EXPECT_EQ(fg_Std(Note), "");
		fg_SendChangeLog(Host, Next);
		EXPECT_EQ(Host.f_Mailer().f_GetPendingCount(), 1);
		EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Header);
	}
}

// The change-log mail as the mail server receives it: a change log too long for one mail is cut after a
// whole line so that the message (headers, plain and HTML parts, each in Base64) is within 2 MB, or
// within the SIZE the server announced in its answer to EHLO when that is smaller, and not far below
// it; the text is the change log's first lines, then the line that names the log. Lines that grow in
// HTML and in UTF-8 are measured as they are sent, not by a fixed ratio. A change log that fits goes
// whole.
TEST(SyncMails, ChangeLogMessageStaysWithinTheLimit)
{
	NVelTest::CSMTPServerPeer Plain("plain");
	NVelTest::CSMTPServerPeer Small("plain", {}, {}, {}, {}, " --size 500000");
	ASSERT_TRUE(Plain.f_IsReady()) << Plain.f_Log();
	ASSERT_TRUE(Small.f_IsReady()) << Small.f_Log();
	std::string const Note = "...\nThe change log is longer than one mail can carry; the remainder can be found in the log file: C:/Program/Log/x.log\n";

	struct CCase
	{
		char const *m_pName;
		NVelTest::CSMTPServerPeer *m_pServer;
		size_t m_Limit;
		char const *m_pPiece; // "{}" is the piece's number
		int m_nPieces;
		bool m_bCut;
	};
	CCase const c_Cases[] = {
		{"2 MB", &Plain, 2 * 1024 * 1024, "LDAP user 'corp\\u{}' was automatically created as Corvane resource 'u{}'.", 40000, true},
		{"SIZE", &Small, 500000, "LDAP user 'corp\\u{}' was automatically created as Corvane resource 'u{}'.", 40000, true},
		{"escaped", &Small, 500000, "Gruppe <\xC3\x84rzte & Co> \"{}\" f\xC3\xBCr M\xC3\xBCller '{}'", 40000, true},
		{"fits", &Small, 500000, "LDAP user 'corp\\u{}' was automatically created as Corvane resource 'u{}'.", 1000, false},
	};
	for (CCase const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		NVel::NQE::CQEEmailSMTP Mailer;
		NVel::NQE::CQEEmailSMTP::CSettings Settings;
		Settings.m_ServerHost = "127.0.0.1";
		Settings.m_ServerPort = Case.m_pServer->f_GetPort();
		Settings.m_SenderName = "Auth Integration";
		Settings.m_SenderAddress = "integration@corp.test";
		// No login: EHLO all the same, whose answer announces the SIZE.
		Mailer.f_SetSettings(Settings);
		NAuthIntegrationTest::CIntegrationTestHost Host(&Mailer);
		Host.m_AdminAddress = "admin@corp.test";
		Host.m_LogFileName = "C:/Program/Log/x.log";
		// A first mail: the mailer has read the server's answer to EHLO before the change log is built.
		int Base = Case.m_pServer->f_GetMessageCount();
		CSyncMessage Hello;
		Hello.f_AddParagraph(CStr("hello"), CStr(CSyncMessage::mc_pColourNote));
		Mailer.f_SendMail(CStr("Admin"), CStr("admin@corp.test"), CStr("hello"), Hello, 0);
		ASSERT_TRUE(Mailer.f_WaitForQueue(30.0));
		EXPECT_EQ(Mailer.f_GetAnnouncedSize(), Case.m_pServer == &Small ? 500000 : 64 * 1024 * 1024);

		CChangeLog ChangeLog;
		ChangeLog.f_SetOutput(&Host);
		std::vector<std::string> Lines;
		for (int i = 0; i < Case.m_nPieces; ++i)
		{
			std::string Line = Case.m_pPiece;
			for (size_t At; (At = Line.find("{}")) != std::string::npos;)
				Line.replace(At, 2, std::to_string(i));
			Lines.push_back(Line);
			std::string Bytes = Line + "\r\n";
			CStr Piece;
			Piece.f_AddStr(Bytes.data(), NVel::mint(Bytes.size()), NVel::NStr::EStrType_Unicode);
			ChangeLog += Piece;
		}
		fg_SendChangeLog(Host, ChangeLog);
		ASSERT_TRUE(Mailer.f_WaitForQueue(60.0));
		ASSERT_EQ(Case.m_pServer->f_GetMessageCount(), Base + 2) << "the change log was not delivered";
		auto Fields = Case.m_pServer->f_WaitForMessage(Base + 2, 10.0);
		ASSERT_TRUE(Fields);
		size_t Size = Case.m_pServer->f_GetRawMessage(Base + 2).size();
		EXPECT_LE(Size, Case.m_Limit);

		// The plain text: the first lines whole and in order, then the note (line ends as LF here).
		std::string Text = (*Fields)["text/plain"];
		for (size_t At; (At = Text.find("\r\n")) != std::string::npos;)
			Text.replace(At, 2, "\n");
		std::string Expected;
		size_t nLines = 0;
		while (nLines < Lines.size() && Expected.size() + Lines[nLines].size() + 1 <= Text.size() && Text.compare(Expected.size(), Lines[nLines].size() + 1, Lines[nLines] + "\n") == 0)
			Expected += Lines[nLines++] + "\n";
		if (Case.m_bCut)
		{
			EXPECT_EQ(Text.substr(Expected.size()), Note + "\n") << "after " << nLines << " lines";
			EXPECT_GT(nLines, 0u);
			// Not cut far short of the limit either.
			EXPECT_GT(Size, Case.m_Limit / 100 * 95) << nLines << " lines";
		}
		else
		{
			EXPECT_EQ(nLines, Lines.size());
			EXPECT_EQ(Text, Expected + "\n");
		}
	}
}
