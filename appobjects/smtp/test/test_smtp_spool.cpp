#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_spool.h"
#include "testenv/temp_folder.h"

using NVel::mint;
using NVel::NQE::NSMTP::CSpoolDecoded;
using NVel::NQE::NSMTP::CSpoolFile;
using NVel::NQE::NSMTP::CSpoolMail;
using NVel::NStr::CStr;

namespace
{
	CStr fg_Str(std::string const &_Text, NVel::NStr::EStrType _Type)
	{
		CStr Result;
		Result.f_AddStr(_Text.data(), mint(_Text.size()), _Type);
		return Result;
	}

	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	CSpoolMail fg_Mail(int _i)
	{
		CSpoolMail Mail;
		Mail.m_RecipientName = fg_Str("R\xE9" "cipient " + std::to_string(_i), NVel::NStr::EStrType_OneUnit);
		Mail.m_RecipientAddress = fg_Str("r" + std::to_string(_i) + "@example.test", NVel::NStr::EStrType_OneUnit);
		Mail.m_Subject = fg_Str("Subject \xE2\x82\xAC " + std::to_string(_i), NVel::NStr::EStrType_Unicode);
		Mail.m_HtmlBody = fg_Str("<p>body " + std::to_string(_i) + "</p>\r\n", NVel::NStr::EStrType_Unicode);
		Mail.m_PlainText = fg_Str("body " + std::to_string(_i) + "\n", NVel::NStr::EStrType_Ansi);
		Mail.m_Importance = _i % 2;
		Mail.m_nAttempts = _i;
		return Mail;
	}

	// Texts with their tags, numbers: the whole record.
	std::string fg_Describe(CSpoolMail const &_Mail)
	{
		std::string Text;
		for (CStr const *pText : {&_Mail.m_RecipientName, &_Mail.m_RecipientAddress, &_Mail.m_Subject, &_Mail.m_HtmlBody, &_Mail.m_PlainText})
			Text += std::to_string(int(pText->f_GetType())) + ":" + fg_Std(*pText) + "|";
		return Text + std::to_string(_Mail.m_Importance) + "|" + std::to_string(_Mail.m_nAttempts);
	}

	struct CEncoded
	{
		std::string m_Bytes;
		std::vector<size_t> m_Ends; // where each record ends
		std::vector<std::string> m_Descriptions;
	};

	CEncoded fg_Encode(int _nMails)
	{
		CEncoded Encoded;
		NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Encoded.m_Bytes);
		for (int i = 0; i < _nMails; ++i)
		{
			CSpoolMail Mail = fg_Mail(i + 1);
			NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Mail, Encoded.m_Bytes);
			Encoded.m_Ends.push_back(Encoded.m_Bytes.size());
			Encoded.m_Descriptions.push_back(fg_Describe(Mail));
		}
		return Encoded;
	}

	CSpoolDecoded fg_Decode(std::string const &_Bytes)
	{
		return NVel::NQE::NSMTP::fg_DecodeSpool(reinterpret_cast<uint8_t const *>(_Bytes.data()), mint(_Bytes.size()));
	}

	std::vector<std::string> fg_Descriptions(CSpoolDecoded const &_Decoded)
	{
		std::vector<std::string> Result;
		for (NVel::umint i = 0; i < _Decoded.m_Mails.f_GetLen(); ++i)
			Result.push_back(fg_Describe(_Decoded.m_Mails[i]));
		return Result;
	}
}

TEST(SMTPSpool, RecordsKeepEveryFieldAndTag)
{
	CEncoded Encoded = fg_Encode(3);
	// An empty text and a large one travel too.
	CSpoolMail Large = fg_Mail(4);
	Large.m_Subject = CStr();
	Large.m_HtmlBody = fg_Str(std::string(300000, 'h'), NVel::NStr::EStrType_Raw);
	NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Large, Encoded.m_Bytes);
	Encoded.m_Descriptions.push_back(fg_Describe(Large));
	EXPECT_EQ(mint(Encoded.m_Bytes.size()) - Encoded.m_Ends.back(), NVel::NQE::NSMTP::fg_SpoolRecordSize(Large));

	CSpoolDecoded Decoded = fg_Decode(Encoded.m_Bytes);
	EXPECT_EQ(Decoded.m_nDamaged, 0) << fg_Std(Decoded.m_FirstFault);
	EXPECT_EQ(fg_Descriptions(Decoded), Encoded.m_Descriptions);
}

// A file cut anywhere: every record that lies whole before the cut comes back, and the cut is
// reported unless it falls between records (such a file reads as a shorter spool; the rename after
// writing keeps a spool from being cut so).
TEST(SMTPSpool, CutAnywhere)
{
	CEncoded Encoded = fg_Encode(3);
	std::vector<size_t> Boundaries = {NVel::NQE::NSMTP::mc_SpoolHeaderLength};
	Boundaries.insert(Boundaries.end(), Encoded.m_Ends.begin(), Encoded.m_Ends.end());
	for (size_t Length = 0; Length <= Encoded.m_Bytes.size(); ++Length)
	{
		CSpoolDecoded Decoded = fg_Decode(Encoded.m_Bytes.substr(0, Length));
		size_t nWhole = 0;
		while (nWhole < Encoded.m_Ends.size() && Encoded.m_Ends[nWhole] <= Length)
			++nWhole;
		std::vector<std::string> Expected(Encoded.m_Descriptions.begin(), Encoded.m_Descriptions.begin() + nWhole);
		ASSERT_EQ(fg_Descriptions(Decoded), Expected) << "cut at " << Length;
		bool bAtBoundary = std::find(Boundaries.begin(), Boundaries.end(), Length) != Boundaries.end();
		ASSERT_EQ(Decoded.m_nDamaged == 0, bAtBoundary) << "cut at " << Length << ": " << fg_Std(Decoded.m_FirstFault);
	}
}

// One changed byte anywhere costs at most the record it lies in, and is always reported.
TEST(SMTPSpool, OneChangedByteCostsAtMostOneMail)
{
	CEncoded Encoded = fg_Encode(3);
	for (size_t Position = 0; Position < Encoded.m_Bytes.size(); ++Position)
	{
		std::string Bytes = Encoded.m_Bytes;
		Bytes[Position] = char(Bytes[Position] ^ 0x5A);
		CSpoolDecoded Decoded = fg_Decode(Bytes);
		ASSERT_GE(Decoded.m_nDamaged, 1) << "byte " << Position;
		std::vector<std::string> Got = fg_Descriptions(Decoded);
		ASSERT_GE(Got.size(), 2u) << "byte " << Position << ": " << fg_Std(Decoded.m_FirstFault);
		// What comes back is original records, in order.
		size_t iOriginal = 0;
		for (auto const &Description : Got)
		{
			while (iOriginal < Encoded.m_Descriptions.size() && Encoded.m_Descriptions[iOriginal] != Description)
				++iOriginal;
			ASSERT_LT(iOriginal, Encoded.m_Descriptions.size()) << "byte " << Position << ": a record that was never written";
			++iOriginal;
		}
	}
}

TEST(SMTPSpool, DamageIsDescribed)
{
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		size_t m_nMails;
		std::string m_FirstFault;
	};
	CEncoded Encoded = fg_Encode(2);
	size_t Second = Encoded.m_Ends[0];
	std::string BadChecksum = Encoded.m_Bytes;
	BadChecksum[Second + 30] ^= 1;
	std::string Garbage = "this is not a spool at all, just text";
	std::vector<CCase> Cases = {
		{"empty file", "", 0, "no spool header at the start"},
		{"text", Garbage, 0, "no spool header at the start"},
		{"payload changed", BadChecksum, 1, "record at offset " + std::to_string(Second) + " does not match its checksum"},
		{"cut in the second record's head", Encoded.m_Bytes.substr(0, Second + 10), 1, "file ends inside a record at offset " + std::to_string(Second)},
		{"cut in the second record's payload", Encoded.m_Bytes.substr(0, Second + 40), 1,
			"record at offset " + std::to_string(Second) + " runs past the end of the file"},
		{"stray bytes between records", Encoded.m_Bytes.substr(0, Second) + "xyz" + Encoded.m_Bytes.substr(Second), 2,
			"unexpected bytes at offset " + std::to_string(Second)},
	};
	for (auto const &Case : Cases)
	{
		CSpoolDecoded Decoded = fg_Decode(Case.m_Bytes);
		EXPECT_EQ(size_t(Decoded.m_Mails.f_GetLen()), Case.m_nMails) << Case.m_pName;
		EXPECT_EQ(fg_Std(Decoded.m_FirstFault), Case.m_FirstFault) << Case.m_pName;
		EXPECT_GE(Decoded.m_nDamaged, 1) << Case.m_pName;
	}
}

namespace
{
	// "S-1-<authority>-<sub>...", for the authorities below 256 that the checks use.
	std::string fg_SidText(PSID _pSid)
	{
		std::string Sid = "S-1-" + std::to_string(int(GetSidIdentifierAuthority(_pSid)->Value[5]));
		for (DWORD j = 0; j < *GetSidSubAuthorityCount(_pSid); ++j)
			Sid += "-" + std::to_string(*GetSidSubAuthority(_pSid, j));
		return Sid;
	}

	// The SIDs that the file's DACL allows anything, as strings ("S-1-1-0" is everyone).
	std::vector<std::string> fg_AllowedSids(std::wstring const &_Path, bool &o_bRead)
	{
		std::vector<std::string> Sids;
		PACL pDacl = nullptr;
		PSECURITY_DESCRIPTOR pDescriptor = nullptr;
		o_bRead = GetNamedSecurityInfoW(_Path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr, &pDescriptor)
			== ERROR_SUCCESS;
		if (!o_bRead || !pDacl)
		{
			o_bRead = o_bRead && pDacl;
			return Sids;
		}
		for (DWORD i = 0; i < pDacl->AceCount; ++i)
		{
			ACE_HEADER *pAce = nullptr;
			if (!GetAce(pDacl, i, reinterpret_cast<void **>(&pAce)) || pAce->AceType != ACCESS_ALLOWED_ACE_TYPE)
				continue;
			Sids.push_back(fg_SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE *>(pAce)->SidStart));
		}
		LocalFree(pDescriptor);
		return Sids;
	}

	std::string fg_OwnSid()
	{
		HANDLE hToken = nullptr;
		OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken);
		alignas(8) char Buffer[512];
		DWORD Length = 0;
		GetTokenInformation(hToken, TokenUser, Buffer, sizeof(Buffer), &Length);
		CloseHandle(hToken);
		return fg_SidText(reinterpret_cast<TOKEN_USER *>(Buffer)->User.Sid);
	}
}

TEST(SMTPSpool, FileWriteReadAndSetAside)
{
	NVelTest::CTempFolder Folder;
	// The folder below is made by the write.
	CSpoolFile Spool(CStr(Folder.f_Framework("Log/EmailSpool.dat").c_str()));
	std::wstring Path = Folder.f_WindowsOf("Log/EmailSpool.dat");
	std::string Bytes;
	bool bLonger = true;
	CStr Error;
	EXPECT_EQ(Spool.f_Read(1000, Bytes, bLonger, Error), CSpoolFile::EReadResult_Absent);
	EXPECT_TRUE(Spool.f_Remove(Error)) << "nothing to remove is no failure";

	CEncoded Encoded = fg_Encode(2);
	ASSERT_TRUE(Spool.f_Write(Encoded.m_Bytes, Error)) << fg_Std(Error);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Encoded.m_Bytes);
	EXPECT_FALSE(NVelTest::fg_Exists(Path + L".tmp"));

	// Only the writing user is allowed in (welcome mails carry initial passwords).
	bool bRead = false;
	std::vector<std::string> Allowed = fg_AllowedSids(Path, bRead);
	ASSERT_TRUE(bRead) << "the file has a DACL";
	EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), fg_OwnSid()), Allowed.end());
	for (char const *pOther : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"})
		EXPECT_EQ(std::find(Allowed.begin(), Allowed.end(), std::string(pOther)), Allowed.end()) << pOther;

	// A crash mid-write leaves a temporary file beside the whole spool: the read goes to the spool
	// and the leftover goes.
	NVelTest::fg_WriteRaw(Path + L".tmp", Encoded.m_Bytes.substr(0, 30));
	ASSERT_EQ(Spool.f_Read(1 << 20, Bytes, bLonger, Error), CSpoolFile::EReadResult_Read);
	EXPECT_EQ(Bytes, Encoded.m_Bytes);
	EXPECT_FALSE(bLonger);
	EXPECT_FALSE(NVelTest::fg_Exists(Path + L".tmp"));

	// A rewrite replaces it whole.
	CEncoded Three = fg_Encode(3);
	ASSERT_TRUE(Spool.f_Write(Three.m_Bytes, Error)) << fg_Std(Error);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Three.m_Bytes);

	ASSERT_EQ(Spool.f_Read(100, Bytes, bLonger, Error), CSpoolFile::EReadResult_Read);
	EXPECT_EQ(Bytes, Three.m_Bytes.substr(0, 100));
	EXPECT_TRUE(bLonger);

	// Set aside twice: two names, nothing lost, no spool left.
	CStr First;
	CStr Second;
	ASSERT_TRUE(Spool.f_SetAside(First, Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_Write(Encoded.m_Bytes, Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_SetAside(Second, Error)) << fg_Std(Error);
	EXPECT_NE(fg_Std(First), fg_Std(Second));
	EXPECT_EQ(fg_Std(First).rfind(Folder.f_Framework("Log/EmailSpool.dat.damaged-"), 0), 0u) << fg_Std(First);
	EXPECT_FALSE(NVelTest::fg_Exists(Path));
	std::wstring FirstPath(Path.substr(0, Path.size() - std::wstring(L"EmailSpool.dat").size()));
	std::string FirstName = fg_Std(First).substr(fg_Std(First).rfind('/') + 1);
	EXPECT_EQ(NVelTest::fg_ReadRaw(FirstPath + std::wstring(FirstName.begin(), FirstName.end())), Three.m_Bytes);
}
