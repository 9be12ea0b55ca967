// The mail settings kept for a start whose settings file cannot be read.

#include <gtest/gtest.h>

#include <string>

#include "authintegration/settings/settings_kept_mail.h"
#include "testenv/temp_folder.h"

using namespace NAuthIntegration;
using NVelTest::CTempFolder;

namespace
{
	CKeptMailSettings fg_Example()
	{
		CKeptMailSettings Settings;
		Settings.m_Email.m_Server = "mail.example.com";
		Settings.m_Email.m_Port = 587;
		Settings.m_Email.m_FromName = "Auth \"Integration\"";
		Settings.m_Email.m_FromEmail = "ai@example.com";
		Settings.m_Email.m_LoginName = "mailer";
		Settings.m_Email.m_Password = "p4ss word\\x";
		Settings.m_Email.m_bLogin = true;
		Settings.m_Email.m_SecurityMode = EEmailSecurity_Tls;
		Settings.m_AdminEmail = "admin@example.com";
		Settings.m_AdminName = "The Admin";
		return Settings;
	}

	TEST(KeptMailSettings, RoundTripWithoutThePasswordInTheFile)
	{
		CTempFolder Folder;
		CStr Path(Folder.f_Framework().c_str());
		CKeptMailSettings Kept;
		CStr Error;
		// Nothing kept yet: no settings, and no error to tell.
		EXPECT_FALSE(fg_ReadKeptMailSettings(Path, Kept, Error));
		EXPECT_TRUE(Error.f_IsEmpty());

		CKeptMailSettings const Example = fg_Example();
		ASSERT_TRUE(fg_KeepMailSettings(Path, Example, Error)) << Error.f_GetStr();
		std::string File = NVelTest::fg_ReadRaw(Folder.f_WindowsOf(mc_pKeptMailSettingsFileName));
		EXPECT_NE(File.find("mail.example.com"), std::string::npos) << File;
		EXPECT_EQ(File.find("p4ss"), std::string::npos) << File;

		ASSERT_TRUE(fg_ReadKeptMailSettings(Path, Kept, Error)) << Error.f_GetStr();
		EXPECT_TRUE(Kept == Example);
		EXPECT_STREQ(Kept.m_Email.m_Password.f_GetStr(), "p4ss word\\x");

		// The same settings again: the file is left as it is (its sealed bytes differ at every sealing).
		ASSERT_TRUE(fg_KeepMailSettings(Path, Example, Error));
		EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf(mc_pKeptMailSettingsFileName)), File);
		// Other settings replace it.
		CKeptMailSettings Other = Example;
		Other.m_Email.m_Port = 25;
		ASSERT_TRUE(fg_KeepMailSettings(Path, Other, Error));
		ASSERT_TRUE(fg_ReadKeptMailSettings(Path, Kept, Error));
		EXPECT_EQ(Kept.m_Email.m_Port, 25);
	}

	// A copy whose password does not unseal still gives the rest; a copy that does not parse gives an
	// error and nothing.
	TEST(KeptMailSettings, DamagedCopies)
	{
		CTempFolder Folder;
		CStr Path(Folder.f_Framework().c_str());
		CStr Error;
		ASSERT_TRUE(fg_KeepMailSettings(Path, fg_Example(), Error));
		std::wstring File = Folder.f_WindowsOf(mc_pKeptMailSettingsFileName);
		std::string Text = NVelTest::fg_ReadRaw(File);
		size_t Sealed = Text.find("SealedPassword ");
		ASSERT_NE(Sealed, std::string::npos);
		size_t Digit = Text.find_first_of("0123456789abcdef", Sealed + 15);
		ASSERT_NE(Digit, std::string::npos);
		Text[Digit + 40] = Text[Digit + 40] == '0' ? '1' : '0';
		ASSERT_TRUE(NVelTest::fg_WriteRaw(File, Text));
		CKeptMailSettings Kept;
		ASSERT_TRUE(fg_ReadKeptMailSettings(Path, Kept, Error));
		EXPECT_STREQ(Kept.m_Email.m_Server.f_GetStr(), "mail.example.com");
		EXPECT_TRUE(Kept.m_Email.m_Password.f_IsEmpty());

		ASSERT_TRUE(NVelTest::fg_WriteRaw(File, "Server {\n"));
		EXPECT_FALSE(fg_ReadKeptMailSettings(Path, Kept, Error));
		EXPECT_FALSE(Error.f_IsEmpty());
	}

	TEST(KeptMailSettings, SealAndUnseal)
	{
		CStr Secret;
		EXPECT_TRUE(fg_SealSecret(CStr()).f_IsEmpty());
		CStr Sealed = fg_SealSecret(CStr("s3cret"));
		ASSERT_FALSE(Sealed.f_IsEmpty());
		EXPECT_EQ(std::string(Sealed.f_GetStr()).find("s3cret"), std::string::npos);
		ASSERT_TRUE(fg_UnsealSecret(Sealed, Secret));
		EXPECT_STREQ(Secret.f_GetStr(), "s3cret");
		for (char const *pBad : {"", "abc", "zz", "00"})
		{
			SCOPED_TRACE(pBad);
			EXPECT_FALSE(fg_UnsealSecret(CStr(pBad), Secret));
		}
	}
}
