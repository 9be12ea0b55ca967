// The mail settings kept for a start whose settings file cannot be read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authintegration/settings/settings_kept_mail.h"
#include "vel/storage/md5.h"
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

	std::string fg_DigestHex(std::string const &_Bytes)
	{
		NVel::NDataProcessing::CDigest_MD5 Digest = NVel::NDataProcessing::fg_DigestMD5(_Bytes.data(), NVel::mint(_Bytes.size()));
		std::string Hex;
		for (uint8_t Byte : Digest.m_Bytes)
		{
			Hex += "0123456789abcdef"[Byte >> 4];
			Hex += "0123456789abcdef"[Byte & 15];
		}
		return Hex;
	}

	// A copy whose password does not unseal (another account or machine sealed it), the copy otherwise
	// whole, still gives the rest.
	TEST(KeptMailSettings, PasswordThatDoesNotUnseal)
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
		size_t DigestLine = Text.rfind("\nDigest ") + 1;
		Text = Text.substr(0, DigestLine);
		Text += "Digest " + fg_DigestHex(Text) + "\n";
		ASSERT_TRUE(NVelTest::fg_WriteRaw(File, Text));
		CKeptMailSettings Kept;
		bool bDamaged = true;
		ASSERT_TRUE(fg_ReadKeptMailSettings(Path, Kept, Error, &bDamaged)) << Error.f_GetStr();
		EXPECT_FALSE(bDamaged);
		EXPECT_STREQ(Kept.m_Email.m_Server.f_GetStr(), "mail.example.com");
		EXPECT_STREQ(Kept.m_AdminEmail.f_GetStr(), "admin@example.com");
		EXPECT_TRUE(Kept.m_Email.m_Password.f_IsEmpty());
	}

	// A damaged copy gives nothing and says why: cut anywhere short of its end, a changed byte anywhere
	// (a value, a key, the sealed password, the digest), or no longer registry text. A copy written
	// before the digest was kept is taken when whole (every key, its last line ended), and written
	// again with a digest by the next reading that keeps the same settings.
	TEST(KeptMailSettings, DamagedCopies)
	{
		CTempFolder Folder;
		CStr Path(Folder.f_Framework().c_str());
		CStr Error;
		ASSERT_TRUE(fg_KeepMailSettings(Path, fg_Example(), Error));
		std::wstring File = Folder.f_WindowsOf(mc_pKeptMailSettingsFileName);
		std::string const Whole = NVelTest::fg_ReadRaw(File);
		size_t const DigestLine = Whole.rfind("\nDigest ") + 1;
		ASSERT_GT(DigestLine, 1u);
		std::string const Legacy = Whole.substr(0, DigestLine);
		auto fFlip = [](std::string _Text, std::string const &_At, size_t _nBytes) {
			size_t At = _Text.find(_At);
			for (size_t i = 0; i < _nBytes && At + i < _Text.size(); ++i)
				_Text[At + i] = char(_Text[At + i] ^ 0x01);
			return _Text;
		};
		struct CCase
		{
			char const *m_pName;
			std::string m_Text;
			bool m_bRead;
		};
		std::vector<CCase> Cases = {
			{"whole", Whole, true},
			{"cut to half", Whole.substr(0, Whole.size() / 2), false},
			{"cut inside the digest", Whole.substr(0, Whole.size() - 5), false},
			{"cut before the digest line, inside the last value", Whole.substr(0, DigestLine - 3), false},
			{"12 bytes of the server flipped", fFlip(Whole, "mail.example.com", 12), false},
			{"the administrator's address changed", fFlip(Whole, "admin@", 1), false},
			{"a key changed", fFlip(Whole, "AdminEmail", 1), false},
			{"the sealed password changed", fFlip(Whole, "SealedPassword", 20), false},
			{"the digest changed", fFlip(Whole, "Digest ", 9), false},
			{"no registry text", "Server {\n", false},
			{"an earlier version's whole copy", Legacy, true},
			{"an earlier version's copy cut inside its last value", Legacy.substr(0, Legacy.size() - 3), false},
			{"an earlier version's copy without a key", Legacy.substr(0, Legacy.find("AdminName")), false},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			ASSERT_TRUE(NVelTest::fg_WriteRaw(File, Case.m_Text));
			CKeptMailSettings Kept;
			bool bDamaged = false;
			Error = CStr();
			EXPECT_EQ(fg_ReadKeptMailSettings(Path, Kept, Error, &bDamaged), Case.m_bRead) << Error.f_GetStr();
			EXPECT_EQ(bDamaged, !Case.m_bRead);
			EXPECT_EQ(Error.f_IsEmpty(), Case.m_bRead) << Error.f_GetStr();
			if (Case.m_bRead)
			{
				EXPECT_TRUE(Kept == fg_Example());
			}
		}

		// The earlier version's copy is written again with its digest.
		ASSERT_TRUE(NVelTest::fg_WriteRaw(File, Legacy));
		ASSERT_TRUE(fg_KeepMailSettings(Path, fg_Example(), Error));
		std::string Again = NVelTest::fg_ReadRaw(File);
		EXPECT_NE(Again.rfind("\nDigest "), std::string::npos) << Again;
		CKeptMailSettings Kept;
		EXPECT_TRUE(fg_ReadKeptMailSettings(Path, Kept, Error));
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
