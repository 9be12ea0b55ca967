#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "appobjects/smtp/smtp_spool.h"
#include "vel/storage/md5.h"
#include "testenv/peer_process.h"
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
		Mail.m_Id = uint64_t(_i);
		Mail.m_QueuedMilliseconds = 1700000000000 + _i;
		Mail.m_RecipientName = fg_Str("R\xE9" "cipient " + std::to_string(_i), NVel::NStr::EStrType_OneUnit);
		Mail.m_RecipientAddress = fg_Str("r" + std::to_string(_i) + "@example.test", NVel::NStr::EStrType_OneUnit);
		Mail.m_Subject = fg_Str("Subject \xE2\x82\xAC " + std::to_string(_i), NVel::NStr::EStrType_Unicode);
		Mail.m_HtmlBody = fg_Str("<p>body " + std::to_string(_i) + "</p>\r\n", NVel::NStr::EStrType_Unicode);
		Mail.m_PlainText = fg_Str("body " + std::to_string(_i) + "\n", NVel::NStr::EStrType_Ansi);
		Mail.m_Importance = _i % 2;
		Mail.m_nAttempts = _i;
		Mail.m_AgeFromMilliseconds = Mail.m_QueuedMilliseconds + 1000 * _i;
		Mail.m_bCarriesPassword = _i % 2 == 0;
		if (Mail.m_bCarriesPassword)
			Mail.m_Account = fg_Str("account-" + std::to_string(_i), NVel::NStr::EStrType_Unicode);
		return Mail;
	}

	// Texts with their tags, numbers: the whole record.
	std::string fg_Describe(CSpoolMail const &_Mail)
	{
		std::string Text;
		for (CStr const *pText : {&_Mail.m_RecipientName, &_Mail.m_RecipientAddress, &_Mail.m_Subject, &_Mail.m_Account, &_Mail.m_HtmlBody, &_Mail.m_PlainText})
			Text += std::to_string(int(pText->f_GetType())) + ":" + fg_Std(*pText) + "|";
		return Text + std::to_string(_Mail.m_Importance) + "|" + std::to_string(_Mail.m_nAttempts) + "|" + std::to_string(_Mail.m_Id) + "|"
			+ std::to_string(_Mail.m_QueuedMilliseconds) + "|" + std::to_string(_Mail.m_AgeFromMilliseconds) + "|" + (_Mail.m_bCarriesPassword ? "P" : "-")
			+ (_Mail.m_bLostMailReport ? "R" : "-");
	}

	struct CEncoded
	{
		std::string m_Bytes;
		std::vector<size_t> m_Ends; // where each mail's record ends
		std::vector<std::string> m_Descriptions;
	};

	// A header, a TIME record, the mails.
	CEncoded fg_Encode(int _nMails)
	{
		CEncoded Encoded;
		NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Encoded.m_Bytes);
		NVel::NQE::NSMTP::fg_EncodeSpoolTime(1700000000000, Encoded.m_Bytes);
		for (int i = 0; i < _nMails; ++i)
		{
			CSpoolMail Mail = fg_Mail(i + 1);
			NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Mail, Encoded.m_Bytes);
			Encoded.m_Ends.push_back(Encoded.m_Bytes.size());
			Encoded.m_Descriptions.push_back(fg_Describe(Mail));
		}
		return Encoded;
	}

	std::string fg_Done(uint64_t _Id)
	{
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolDone(_Id, Bytes);
		return Bytes;
	}

	// Where the fields that name a mail lie in its MAIL record (offsets in the file).
	struct CNamePlaces
	{
		size_t m_Start = 0;
		size_t m_Flags = 0; // the 4 bytes of the flags
		size_t m_NamesFrom = 0; // the recipient name's head ...
		size_t m_NamesTo = 0; // ... to the subject's end
		size_t m_End = 0;
	};

	CNamePlaces fg_NamePlaces(CSpoolMail const &_Mail, size_t _Start)
	{
		CNamePlaces Places;
		Places.m_Start = _Start;
		Places.m_Flags = _Start + 24 + 24;
		Places.m_NamesFrom = _Start + 24 + 36;
		Places.m_NamesTo = Places.m_NamesFrom + 15 + size_t(_Mail.m_RecipientName.f_GetLen() + _Mail.m_RecipientAddress.f_GetLen() + _Mail.m_Subject.f_GetLen());
		Places.m_End = _Start + size_t(NVel::NQE::NSMTP::fg_SpoolRecordSize(_Mail));
		return Places;
	}

	// The lost mails as "address|subject|P" ("?" when not named), in file order.
	std::vector<std::string> fg_LostNames(CSpoolDecoded const &_Decoded)
	{
		std::vector<std::string> Result;
		for (NVel::umint i = 0; i < _Decoded.m_Lost.f_GetLen(); ++i)
		{
			auto const &Lost = _Decoded.m_Lost[i];
			Result.push_back(Lost.m_bNamed ? fg_Std(Lost.m_RecipientAddress) + "|" + fg_Std(Lost.m_Subject) + "|" + (Lost.m_bCarriesPassword ? "P" : "-") : "?");
		}
		return Result;
	}

	std::string fg_Named(CSpoolMail const &_Mail)
	{
		return fg_Std(_Mail.m_RecipientAddress) + "|" + fg_Std(_Mail.m_Subject) + "|" + (_Mail.m_bCarriesPassword ? "P" : "-");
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
	Large.m_Id = 0xFFFFFFFF00000004ull;
	Large.m_QueuedMilliseconds = -5;
	Large.m_AgeFromMilliseconds = -7;
	Large.m_Subject = CStr();
	Large.m_HtmlBody = fg_Str(std::string(300000, 'h'), NVel::NStr::EStrType_Raw);
	NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Large, Encoded.m_Bytes);
	Encoded.m_Descriptions.push_back(fg_Describe(Large));
	EXPECT_EQ(mint(Encoded.m_Bytes.size()) - Encoded.m_Ends.back(), NVel::NQE::NSMTP::fg_SpoolRecordSize(Large));
	// A Lost Mail Report keeps its flag and its list (in the account's place).
	CSpoolMail Report = fg_Mail(5);
	Report.m_bLostMailReport = true;
	Report.m_Account = fg_Str("2024-01-31 08:03:09\tr1@example.test\tWelcome\trefused\trefused\tP\tcarol\r\n", NVel::NStr::EStrType_Unicode);
	size_t ReportStart = Encoded.m_Bytes.size();
	NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Report, Encoded.m_Bytes);
	Encoded.m_Descriptions.push_back(fg_Describe(Report));

	CSpoolDecoded Decoded = fg_Decode(Encoded.m_Bytes);
	EXPECT_EQ(Decoded.m_nDamaged, 0) << fg_Std(Decoded.m_FirstFault);
	EXPECT_EQ(fg_Descriptions(Decoded), Encoded.m_Descriptions);

	// Torn, the report is a lost mail named as a mail is, its list taken for no account.
	CSpoolDecoded Torn = fg_Decode(Encoded.m_Bytes.substr(0, Encoded.m_Bytes.size() - 5));
	ASSERT_EQ(Torn.m_Lost.f_GetLen(), 1u);
	EXPECT_EQ(size_t(Torn.m_Lost[0].m_Position), ReportStart);
	EXPECT_EQ(fg_Std(Torn.m_Lost[0].m_RecipientAddress), "r5@example.test");
	EXPECT_TRUE(Torn.m_Lost[0].m_Account.f_IsEmpty()) << fg_Std(Torn.m_Lost[0].m_Account);
}

// The journal's records: a DONE record takes its mail out wherever it stands, the mails' order is the
// file's whatever their ids, and a DONE of a mail never read (its record damaged) clears nothing.
TEST(SMTPSpool, DoneRecordsTakeMailsOut)
{
	std::string Header;
	NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Header);
	auto fMail = [](int _i, uint64_t _Id) {
		CSpoolMail Mail = fg_Mail(_i);
		Mail.m_Id = _Id;
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Mail, Bytes);
		return Bytes;
	};
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		std::vector<uint64_t> m_Pending; // ids, in the order read
		mint m_nDamaged;
		uint64_t m_MaxId;
	};
	std::vector<CCase> Cases = {
		{"nothing gone", Header + fMail(1, 1) + fMail(2, 2), {1, 2}, 0, 2},
		{"the first gone", Header + fMail(1, 1) + fMail(2, 2) + fg_Done(1), {2}, 0, 2},
		{"gone before the next was queued", Header + fMail(1, 1) + fg_Done(1) + fMail(2, 2), {2}, 0, 2},
		{"all gone", Header + fMail(1, 1) + fMail(2, 2) + fg_Done(2) + fg_Done(1), {}, 0, 2},
		{"ids out of order (a mail sent back to the head)", Header + fMail(2, 7) + fMail(1, 3) + fg_Done(7), {3}, 0, 7},
		{"a DONE of a mail never read", Header + fMail(1, 1) + fg_Done(9), {1}, 0, 1},
		{"the same id twice", Header + fMail(1, 4) + fMail(2, 4), {4}, 1, 4},
		{"a MAIL without an id", Header + fMail(1, 0), {}, 1, 0},
	};
	for (auto const &Case : Cases)
	{
		CSpoolDecoded Decoded = fg_Decode(Case.m_Bytes);
		std::vector<uint64_t> Pending;
		for (NVel::umint i = 0; i < Decoded.m_Mails.f_GetLen(); ++i)
			Pending.push_back(Decoded.m_Mails[i].m_Id);
		EXPECT_EQ(Pending, Case.m_Pending) << Case.m_pName;
		EXPECT_EQ(Decoded.m_nDamaged, Case.m_nDamaged) << Case.m_pName << ": " << fg_Std(Decoded.m_FirstFault);
		EXPECT_EQ(Decoded.m_MaxId, Case.m_MaxId) << Case.m_pName;
		EXPECT_EQ(Decoded.m_Version, 4) << Case.m_pName;
	}
}

namespace
{
	// A MAIL record as an earlier version wrote it: 1 without the id and the time, 2 without the flags
	// and the age-from, 3 without the account.
	std::string fg_EarlierRecord(int _Version, CSpoolMail const &_Mail)
	{
		std::string Payload;
		auto fU32 = [&](uint32_t _Value) { Payload.append({char(_Value), char(_Value >> 8), char(_Value >> 16), char(_Value >> 24)}); };
		if (_Version >= 2)
		{
			fU32(uint32_t(_Mail.m_Id));
			fU32(uint32_t(_Mail.m_Id >> 32));
			fU32(uint32_t(uint64_t(_Mail.m_QueuedMilliseconds)));
			fU32(uint32_t(uint64_t(_Mail.m_QueuedMilliseconds) >> 32));
		}
		fU32(uint32_t(_Mail.m_nAttempts));
		fU32(uint32_t(_Mail.m_Importance));
		if (_Version == 3)
		{
			fU32(_Mail.m_bCarriesPassword ? 1 : 0);
			fU32(uint32_t(uint64_t(_Mail.m_AgeFromMilliseconds)));
			fU32(uint32_t(uint64_t(_Mail.m_AgeFromMilliseconds) >> 32));
		}
		for (CStr const *pText : {&_Mail.m_RecipientName, &_Mail.m_RecipientAddress, &_Mail.m_Subject, &_Mail.m_HtmlBody, &_Mail.m_PlainText})
		{
			Payload += char(pText->f_GetType());
			fU32(uint32_t(pText->f_GetLen()));
			Payload += fg_Std(*pText);
		}
		std::string Bytes;
		NVel::NQE::NSMTP::fg_AddSpoolRecord("MAIL", Payload, Bytes);
		return Bytes;
	}
}

// Spools of earlier versions are still read. The first (written whole at a stop: no ids, no times, no
// DONE records): its mails in order, numbered from 1, their times unknown. The second: its ids and
// queued times, no mail that carries a password (it did not know), the age counting from the queued
// time; the latest queued time is the last the file shows its writer running.
TEST(SMTPSpool, EarlierVersionsAreRead)
{
	for (int Version : {1, 2, 3})
	{
		SCOPED_TRACE(Version);
		std::string Bytes = "QE SMTP spool " + std::to_string(Version) + "\n";
		std::vector<std::string> Expected;
		for (int i = 1; i <= 2; ++i)
		{
			CSpoolMail Mail = fg_Mail(i + 1);
			Mail.m_Id = uint64_t(Version == 1 ? i : 10 + i);
			Bytes += fg_EarlierRecord(Version, Mail);
			if (Version == 1)
				Mail.m_QueuedMilliseconds = 0;
			if (Version < 3)
			{
				Mail.m_AgeFromMilliseconds = Mail.m_QueuedMilliseconds;
				Mail.m_bCarriesPassword = false;
			}
			// No version before the fourth knew the account.
			Mail.m_Account = CStr();
			Expected.push_back(fg_Describe(Mail));
		}
		if (Version >= 2)
			Bytes += fg_Done(11);
		CSpoolDecoded Decoded = fg_Decode(Bytes);
		EXPECT_EQ(Decoded.m_Version, Version);
		EXPECT_EQ(Decoded.m_nDamaged, 0) << fg_Std(Decoded.m_FirstFault);
		if (Version >= 2)
			Expected.erase(Expected.begin());
		EXPECT_EQ(fg_Descriptions(Decoded), Expected);
		EXPECT_EQ(Decoded.m_LastRunMilliseconds, Version == 1 ? 0 : Version == 2 ? fg_Mail(3).m_QueuedMilliseconds : fg_Mail(3).m_AgeFromMilliseconds);
		// Without its header the records still tell their version.
		CSpoolDecoded Headless = fg_Decode(Bytes.substr(NVel::NQE::NSMTP::mc_SpoolHeaderLength));
		EXPECT_EQ(fg_Descriptions(Headless), Expected);
		EXPECT_EQ(fg_Std(Headless.m_FirstFault), "no spool header at the start");
	}
}

// The last time the file shows its writer running: its latest TIME record, or a mail's age-from when
// that is later (a record written after the last TIME record). Gone mails tell it too.
TEST(SMTPSpool, LastRunningTime)
{
	std::string Header;
	NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Header);
	auto fTime = [](int64_t _Milliseconds) {
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolTime(_Milliseconds, Bytes);
		return Bytes;
	};
	auto fMail = [](int _i, int64_t _AgeFrom) {
		CSpoolMail Mail = fg_Mail(_i);
		Mail.m_AgeFromMilliseconds = _AgeFrom;
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolRecord(Mail, Bytes);
		return Bytes;
	};
	std::string ShortTime;
	NVel::NQE::NSMTP::fg_AddSpoolRecord("TIME", std::string(4, '\1'), ShortTime);
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		int64_t m_LastRun;
		size_t m_nMails;
		std::string m_Fault;
	};
	std::vector<CCase> Cases = {
		{"nothing", Header, 0, 0, ""},
		{"a mail alone", Header + fMail(1, 5000), 5000, 1, ""},
		{"a TIME record after the mail", Header + fMail(1, 5000) + fTime(9000), 9000, 1, ""},
		{"a mail after the TIME record", Header + fTime(9000) + fMail(1, 12000), 12000, 1, ""},
		{"the latest of several", Header + fTime(9000) + fTime(7000) + fMail(1, 5000), 9000, 1, ""},
		{"a gone mail", Header + fTime(9000) + fMail(1, 12000) + fg_Done(1), 12000, 0, ""},
		{"a TIME record of the wrong length", Header + fMail(1, 5000) + ShortTime + fMail(2, 6000), 6000, 2,
			"record at offset " + std::to_string(Header.size() + fMail(1, 5000).size()) + " does not hold a time"},
	};
	for (auto const &Case : Cases)
	{
		CSpoolDecoded Decoded = fg_Decode(Case.m_Bytes);
		EXPECT_EQ(Decoded.m_LastRunMilliseconds, Case.m_LastRun) << Case.m_pName;
		EXPECT_EQ(size_t(Decoded.m_Mails.f_GetLen()), Case.m_nMails) << Case.m_pName;
		EXPECT_EQ(fg_Std(Decoded.m_FirstFault), Case.m_Fault) << Case.m_pName;
	}
}

// A file cut anywhere: every record that lies whole before the cut comes back, and the cut is
// reported unless it falls between records (such a file reads as a shorter spool; the rename after
// writing keeps a spool from being cut so). A cut inside a mail's record costs that mail, which is
// listed as lost: by its recipient and subject when the cut left them, else unnamed.
TEST(SMTPSpool, CutAnywhere)
{
	CEncoded Encoded = fg_Encode(3);
	std::vector<size_t> Boundaries = {
		NVel::NQE::NSMTP::mc_SpoolHeaderLength, NVel::NQE::NSMTP::mc_SpoolHeaderLength + NVel::NQE::NSMTP::mc_SpoolTimeSize};
	Boundaries.insert(Boundaries.end(), Encoded.m_Ends.begin(), Encoded.m_Ends.end());
	std::vector<CNamePlaces> Places;
	for (int i = 0; i < 3; ++i)
		Places.push_back(fg_NamePlaces(fg_Mail(i + 1), Boundaries[size_t(i) + 1]));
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

		std::vector<std::string> Lost;
		for (int i = 0; i < 3; ++i)
		{
			if (Length > Places[size_t(i)].m_Start && Length < Places[size_t(i)].m_End)
				Lost.push_back(Length >= Places[size_t(i)].m_NamesTo ? fg_Named(fg_Mail(i + 1)) : "?");
		}
		ASSERT_EQ(fg_LostNames(Decoded), Lost) << "cut at " << Length;
	}
}

// One changed byte anywhere costs at most the record it lies in, and is always reported. A mail it
// costs is listed as lost, exactly once; by its own recipient, subject and password flag whenever the
// byte lies outside the fields that hold them.
TEST(SMTPSpool, OneChangedByteCostsAtMostOneMail)
{
	CEncoded Encoded = fg_Encode(3);
	std::vector<CNamePlaces> Places;
	size_t Start = NVel::NQE::NSMTP::mc_SpoolHeaderLength + NVel::NQE::NSMTP::mc_SpoolTimeSize;
	for (int i = 0; i < 3; ++i)
	{
		Places.push_back(fg_NamePlaces(fg_Mail(i + 1), Start));
		Start = Encoded.m_Ends[size_t(i)];
	}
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
		std::vector<std::string> Lost = fg_LostNames(Decoded);
		ASSERT_EQ(Lost.size(), Encoded.m_Descriptions.size() - Got.size()) << "byte " << Position << ": every mail missing is listed once";
		for (int i = 0; i < 3; ++i)
		{
			CNamePlaces const &Mail = Places[size_t(i)];
			if (Position < Mail.m_Start || Position >= Mail.m_End)
				continue;
			ASSERT_EQ(Lost.size(), 1u) << "byte " << Position;
			if (Position >= Mail.m_NamesFrom && Position < Mail.m_NamesTo)
				continue;
			std::string Named = fg_Named(fg_Mail(i + 1));
			if (Position >= Mail.m_Flags && Position < Mail.m_Flags + 4)
				Named.pop_back(), Named += Lost[0].back();
			EXPECT_EQ(Lost[0], Named) << "byte " << Position;
		}
	}
}

// A mail that had gone (its DONE record read) is no loss when its record is damaged; a damaged DONE
// record costs no mail (the mail is read, and sent again); a record too short for a mail is no mail.
TEST(SMTPSpool, DamageThatLosesNoMail)
{
	std::string Header;
	NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Header);
	auto fMail = [](int _i) {
		std::string Bytes;
		NVel::NQE::NSMTP::fg_EncodeSpoolRecord(fg_Mail(_i), Bytes);
		return Bytes;
	};
	std::string One = fMail(1);
	std::string DamagedOne = One;
	DamagedOne[One.size() - 3] ^= 1;
	std::string Done2 = fg_Done(2);
	std::string DamagedDone2 = Done2;
	DamagedDone2[Done2.size() - 1] ^= 1;
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		size_t m_nMails;
		std::vector<std::string> m_Lost;
	};
	std::vector<CCase> Cases = {
		{"a gone mail's record damaged", Header + DamagedOne + fMail(2) + fg_Done(1), 1, {}},
		{"a pending mail's record damaged", Header + DamagedOne + fMail(2) + fg_Done(2), 0, {fg_Named(fg_Mail(1))}},
		{"a DONE record damaged", Header + fMail(1) + fMail(2) + DamagedDone2, 2, {}},
		{"a few stray bytes", Header + fMail(1) + "xyz" + fMail(2), 2, {}},
		{"a MAIL record whose payload is no mail", Header + fMail(1) + [] {
			std::string Bytes;
			NVel::NQE::NSMTP::fg_AddSpoolRecord("MAIL", std::string(40, 'x'), Bytes);
			return Bytes;
		}(), 1, {"?"}},
	};
	for (auto const &Case : Cases)
	{
		CSpoolDecoded Decoded = fg_Decode(Case.m_Bytes);
		EXPECT_GE(Decoded.m_nDamaged, 1) << Case.m_pName;
		EXPECT_EQ(size_t(Decoded.m_Mails.f_GetLen()), Case.m_nMails) << Case.m_pName;
		EXPECT_EQ(fg_LostNames(Decoded), Case.m_Lost) << Case.m_pName;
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
	ASSERT_TRUE(Spool.f_Replace(Encoded.m_Bytes, Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_IsOpen());
	EXPECT_FALSE(NVelTest::fg_Exists(Path + L".tmp"));
	// Open for appending; others may read it meanwhile.
	ASSERT_TRUE(Spool.f_Append(fg_Done(1), Error)) << fg_Std(Error);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Encoded.m_Bytes + fg_Done(1));
	ASSERT_TRUE(Spool.f_Truncate(mint(Encoded.m_Bytes.size()), Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_Append(fg_Done(2), Error)) << fg_Std(Error);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Encoded.m_Bytes + fg_Done(2));
	ASSERT_TRUE(Spool.f_Truncate(mint(Encoded.m_Bytes.size()), Error)) << fg_Std(Error);
	Spool.f_Close();
	EXPECT_FALSE(Spool.f_Append(fg_Done(1), Error)) << "closed";
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Encoded.m_Bytes);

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
	ASSERT_TRUE(Spool.f_Replace(Three.m_Bytes, Error)) << fg_Std(Error);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Path), Three.m_Bytes);

	ASSERT_EQ(Spool.f_Read(100, Bytes, bLonger, Error), CSpoolFile::EReadResult_Read);
	EXPECT_EQ(Bytes, Three.m_Bytes.substr(0, 100));
	EXPECT_TRUE(bLonger);

	// Set aside twice: two names, nothing lost, no spool left.
	CStr First;
	CStr Second;
	ASSERT_TRUE(Spool.f_SetAside(First, Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_Replace(Encoded.m_Bytes, Error)) << fg_Std(Error);
	ASSERT_TRUE(Spool.f_SetAside(Second, Error)) << fg_Std(Error);
	EXPECT_NE(fg_Std(First), fg_Std(Second));
	EXPECT_EQ(fg_Std(First).rfind(Folder.f_Framework("Log/EmailSpool.dat.damaged-"), 0), 0u) << fg_Std(First);
	EXPECT_FALSE(NVelTest::fg_Exists(Path));
	std::wstring FirstPath(Path.substr(0, Path.size() - std::wstring(L"EmailSpool.dat").size()));
	std::string FirstName = fg_Std(First).substr(fg_Std(First).rfind('/') + 1);
	EXPECT_EQ(NVelTest::fg_ReadRaw(FirstPath + std::wstring(FirstName.begin(), FirstName.end())), Three.m_Bytes);
}

// The note of lost mails is appended to, made with the owner-only DACL when missing, and read back
// whole; a path that is a folder fails with the system's reason.
TEST(SMTPSpool, AppendOnceAndAFolderInTheWay)
{
	NVelTest::CTempFolder Folder;
	CSpoolFile Note(CStr(Folder.f_Framework("Lost.txt").c_str()));
	CStr Error;
	ASSERT_TRUE(Note.f_AppendOnce("first\r\n", Error)) << fg_Std(Error);
	ASSERT_TRUE(Note.f_AppendOnce("second\r\n", Error)) << fg_Std(Error);
	EXPECT_FALSE(Note.f_IsOpen());
	EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("Lost.txt")), "first\r\nsecond\r\n");
	bool bRead = false;
	std::vector<std::string> Allowed = fg_AllowedSids(Folder.f_WindowsOf("Lost.txt"), bRead);
	ASSERT_TRUE(bRead);
	EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), fg_OwnSid()), Allowed.end());
	for (char const *pOther : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"})
		EXPECT_EQ(std::find(Allowed.begin(), Allowed.end(), std::string(pOther)), Allowed.end()) << pOther;

	ASSERT_TRUE(CreateDirectoryW(Folder.f_WindowsOf("EmailSpool.dat").c_str(), nullptr));
	CSpoolFile Blocked(CStr(Folder.f_Framework("EmailSpool.dat").c_str()));
	std::string Bytes;
	bool bLonger = false;
	EXPECT_EQ(Blocked.f_Read(1000, Bytes, bLonger, Error), CSpoolFile::EReadResult_Failed);
	EXPECT_NE(fg_Std(Error).find("Windows returned an error from CreateFileW"), std::string::npos) << fg_Std(Error);
	EXPECT_FALSE(Blocked.f_Replace(fg_Encode(1).m_Bytes, Error));
	EXPECT_FALSE(Blocked.f_IsOpen());
	EXPECT_FALSE(NVelTest::fg_Exists(Folder.f_WindowsOf("EmailSpool.dat.tmp"))) << "no temporary file left";
}

// Bytes that hold no record are no mail. Zeros written behind sound records (a file a crash extended,
// 100 MB of them appended) or between two records cost nothing; a file with neither our header nor a
// whole record, and not all zeros, could not be read at all: that is said, since what it held is not
// known from it; a file of zeros (or none) held nothing.
TEST(SMTPSpool, ZerosAreNoMailAndJunkIsUnreadable)
{
	CEncoded Three = fg_Encode(3);
	std::string Header;
	NVel::NQE::NSMTP::fg_EncodeSpoolHeader(Header);
	std::string Junk;
	uint32_t Seed = 7;
	for (size_t i = 0; i < Three.m_Bytes.size(); ++i)
	{
		Seed = Seed * 1103515245u + 12345u;
		Junk += char(Seed >> 24);
	}
	std::string One;
	NVel::NQE::NSMTP::fg_EncodeSpoolRecord(fg_Mail(1), One);
	std::string Two;
	NVel::NQE::NSMTP::fg_EncodeSpoolRecord(fg_Mail(2), Two);
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		size_t m_nMails;
		std::vector<std::string> m_Lost;
		bool m_bDamaged;
		bool m_bUnreadable;
	};
	std::vector<CCase> Cases = {
		{"one zero byte behind the records", Three.m_Bytes + std::string(1, '\0'), 3, {}, true, false},
		{"a record's length of zeros behind the records", Three.m_Bytes + std::string(40, '\0'), 3, {}, true, false},
		{"a megabyte of zeros behind the records", Three.m_Bytes + std::string(1 << 20, '\0'), 3, {}, true, false},
		{"zeros between two records", Header + One + std::string(300, '\0') + Two, 2, {}, true, false},
		{"junk in place of the whole file", Junk, 0, {}, true, true},
		{"our header, then junk", Header + Junk, 0, {"?"}, true, false},
		{"a file of zeros", std::string(4096, '\0'), 0, {}, true, false},
		{"an empty file", std::string(), 0, {}, true, false},
		{"nothing but the header", Header, 0, {}, false, false},
	};
	for (auto const &Case : Cases)
	{
		CSpoolDecoded Decoded = fg_Decode(Case.m_Bytes);
		EXPECT_EQ(Decoded.m_nDamaged != 0, Case.m_bDamaged) << Case.m_pName;
		EXPECT_EQ(size_t(Decoded.m_Mails.f_GetLen()), Case.m_nMails) << Case.m_pName;
		EXPECT_EQ(fg_LostNames(Decoded), Case.m_Lost) << Case.m_pName;
		EXPECT_EQ(Decoded.m_bUnreadable, Case.m_bUnreadable) << Case.m_pName;
	}
}

// The names journal: the mails pending (a NAME without a DONE) in order, with their account; trusted
// only when it reads whole from its header on.
TEST(SMTPSpool, NamesJournal)
{
	using NVel::NQE::NSMTP::CSpoolName;
	auto fName = [](uint64_t _Id, bool _bPassword) {
		std::string Bytes;
		auto fText = [](std::string const &_Text) { return fg_Str(_Text, NVel::NStr::EStrType_Unicode); };
		CSpoolName Name{_Id, _bPassword, _bPassword ? fText("acct-" + std::to_string(_Id)) : CStr(), fText("r" + std::to_string(_Id) + "@example.test"),
			fText("subject " + std::to_string(_Id))};
		NVel::NQE::NSMTP::fg_EncodeSpoolName(Name, Bytes);
		return Bytes;
	};
	std::string Header;
	NVel::NQE::NSMTP::fg_EncodeSpoolNamesHeader(Header);
	std::string Damaged = fName(3, true);
	Damaged.back() ^= 1;
	struct CCase
	{
		char const *m_pName;
		std::string m_Bytes;
		bool m_bSound;
		std::string m_Pending; // "id:account:address:subject" joined by ","
	};
	std::vector<CCase> Cases = {
		{"names and gone mails", Header + fName(1, true) + fName(2, false) + fg_Done(1) + fName(3, true), true,
			"2::r2@example.test:subject 2,3:acct-3:r3@example.test:subject 3"},
		{"nothing but the header", Header, true, ""},
		{"a damaged record", Header + fName(1, true) + Damaged, false, "1:acct-1:r1@example.test:subject 1"},
		{"cut inside a record", Header + fName(1, true) + fName(2, true).substr(0, 20), false, "1:acct-1:r1@example.test:subject 1"},
		{"no header", fName(1, true), false, ""},
		{"the spool's header", std::string(NVel::NQE::NSMTP::mc_SpoolHeader) + fName(1, true), false, ""},
		{"the same id twice", Header + fName(1, true) + fName(1, true), false, "1:acct-1:r1@example.test:subject 1"},
	};
	for (auto const &Case : Cases)
	{
		auto Names = NVel::NQE::NSMTP::fg_DecodeSpoolNames(reinterpret_cast<uint8_t const *>(Case.m_Bytes.data()), mint(Case.m_Bytes.size()));
		EXPECT_EQ(Names.m_bSound, Case.m_bSound) << Case.m_pName;
		std::string Pending;
		for (NVel::umint i = 0; i < Names.m_Pending.f_GetLen(); ++i)
		{
			auto const &Name = Names.m_Pending[i];
			Pending += (Pending.empty() ? "" : ",") + std::to_string(Name.m_Id) + ":" + fg_Std(Name.m_Account) + ":" + fg_Std(Name.m_RecipientAddress) + ":"
				+ fg_Std(Name.m_Subject);
			EXPECT_EQ(Name.m_bCarriesPassword, !Name.m_Account.f_IsEmpty()) << Case.m_pName;
		}
		EXPECT_EQ(Pending, Case.m_Pending) << Case.m_pName;
	}
}

namespace
{
	// The Unix mode of a file as stat prints it ("600"), read by a Linux process: under Wine it is what
	// the host's other users are allowed, whatever the DACL says.
	std::string fg_UnixMode(std::wstring const &_Path)
	{
		NVelTest::CTempFolder Out;
		std::string Log = NVelTest::CPeerProcess::fs_ToUnixPath(Out.f_WindowsOf("stat.log"));
		NVelTest::CPeerProcess Stat("stat -c %a " + NVelTest::CPeerProcess::fs_ShellQuote(NVelTest::CPeerProcess::fs_ToUnixPath(_Path)), Log);
		std::optional<int> Exit = Stat.f_WaitExit(120.0);
		std::string Text = Stat.f_Log();
		while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
			Text.pop_back();
		return Exit && *Exit == 0 ? Text : "stat failed: " + Text;
	}
}

// A damaged spool set aside keeps to its owner whatever rights the file had: one written over by
// another hand, open to everybody, is set aside with the owner-only DACL (it may hold passwords), and
// under Wine with the spool's own mode (a DACL set on the renamed file made it 0770, the group's too).
TEST(SMTPSpool, SetAsideFileIsTheOwnersAlone)
{
	NVelTest::CTempFolder Folder;
	std::wstring Path = Folder.f_WindowsOf("EmailSpool.dat");
	PSECURITY_DESCRIPTOR pOpen = nullptr;
	ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)(A;;FA;;;BU)", SDDL_REVISION_1, &pOpen, nullptr));
	HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
	DWORD nWritten = 0;
	WriteFile(hFile, "junk", 4, &nWritten, nullptr);
	CloseHandle(hFile);
	bool bOpened = SetFileSecurityW(Path.c_str(), DACL_SECURITY_INFORMATION, pOpen);
	LocalFree(pOpen);
	ASSERT_TRUE(bOpened) << GetLastError();
	bool bRead = false;
	std::vector<std::string> Before = fg_AllowedSids(Path, bRead);
	ASSERT_TRUE(bRead);
	ASSERT_NE(std::find(Before.begin(), Before.end(), std::string("S-1-1-0")), Before.end()) << "the file is open to everybody before: " << ::testing::PrintToString(Before);

	CSpoolFile Spool(CStr(Folder.f_Framework("EmailSpool.dat").c_str()));
	CStr NewPath;
	CStr Error;
	ASSERT_TRUE(Spool.f_SetAside(NewPath, Error));
	EXPECT_TRUE(Error.f_IsEmpty()) << fg_Std(Error);
	std::string Name = fg_Std(NewPath).substr(fg_Std(NewPath).rfind('/') + 1);
	std::vector<std::string> After = fg_AllowedSids(Folder.f_WindowsOf(Name), bRead);
	ASSERT_TRUE(bRead) << Name;
	// As the platform shows a file the spool writes owner-only itself (Wine adds its SYSTEM).
	CSpoolFile Reference(CStr(Folder.f_Framework("Reference.dat").c_str()));
	ASSERT_TRUE(Reference.f_Replace("x", Error)) << fg_Std(Error);
	Reference.f_Close();
	std::vector<std::string> OwnerOnly = fg_AllowedSids(Folder.f_WindowsOf("Reference.dat"), bRead);
	EXPECT_EQ(After, OwnerOnly) << Name;
	EXPECT_NE(std::find(After.begin(), After.end(), fg_OwnSid()), After.end());
	for (char const *pOther : {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"})
		EXPECT_EQ(std::find(After.begin(), After.end(), std::string(pOther)), After.end()) << pOther;
	EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf(Name)), "junk");
	EXPECT_FALSE(NVelTest::fg_Exists(Path)) << "the damaged file itself is gone";
	std::string Mode = fg_UnixMode(Folder.f_WindowsOf(Name));
	EXPECT_EQ(Mode, fg_UnixMode(Folder.f_WindowsOf("Reference.dat"))) << "not the mode the spool's own files get";
	EXPECT_TRUE(Mode.size() == 3 && Mode[1] == '0' && Mode[2] == '0') << Mode << ": readable by others than the owner (the test runner starts the "
																			 "wineserver under umask 077)";
}
