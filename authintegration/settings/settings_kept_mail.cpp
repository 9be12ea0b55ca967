// The kept mail settings: registry text through the spool's owner-only file, the password sealed.

#include "authintegration/settings/settings_kept_mail.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "appobjects/smtp/smtp_spool.h"
#include "vel/storage/md5.h"
#include "vel/core/memory/exception.h"

namespace NAuthIntegration
{
	namespace
	{
		using NVel::NRegistry::CRegistryPreserve;

		// Fixed texts: the file's keys.
		constexpr char mc_pServer[] = "Server";
		constexpr char mc_pPort[] = "Port";
		constexpr char mc_pFromName[] = "FromName";
		constexpr char mc_pFromEmail[] = "FromEmail";
		constexpr char mc_pLoginName[] = "LoginName";
		constexpr char mc_pSealedPassword[] = "SealedPassword";
		constexpr char mc_pSecurityMode[] = "SecurityMode";
		constexpr char mc_pAdminEmail[] = "AdminEmail";
		constexpr char mc_pAdminName[] = "AdminName";
		// The last line: "Digest " and 32 hex digits, the MD5 of the bytes before it.
		constexpr char mc_pDigestLine[] = "Digest ";
		// An MD5 digest is 16 bytes, and each byte gives two hex digits.
		constexpr size_t mc_DigestDigits = 32;
		// Used to judge a copy without a digest line. A key added here makes such copies count as
		// damaged when they lack it.
		char const *const mc_pKeys[] = {mc_pServer, mc_pPort, mc_pFromName, mc_pFromEmail, mc_pLoginName, mc_pSealedPassword, mc_pSecurityMode,
			mc_pAdminEmail, mc_pAdminName};
		// Why a copy is damaged.
		constexpr char mc_pNoDigest[] = "it has no digest line at its end, and is not a whole copy of an earlier version either (cut short?)";
		constexpr char mc_pBadDigest[] = "its digest does not match its content";
		// Ties the sealed bytes to this use: a blob sealed for something else does not unseal here.
		constexpr char mc_pEntropy[] = "AuthIntegration kept mail settings";
		constexpr size_t mc_MaxBytes = 64 * 1024;

		// The blob points into the constant itself, so it must not be freed. Sealing and unsealing
		// have to pass the same bytes: with a changed text, passwords already kept no longer
		// unseal. The terminating zero is not counted.
		DATA_BLOB fg_Entropy()
		{
			DATA_BLOB Entropy;
			Entropy.pbData = (BYTE *)mc_pEntropy;
			Entropy.cbData = DWORD(sizeof(mc_pEntropy) - 1);
			return Entropy;
		}

		// A key that is absent reads as an empty text, so callers cannot tell it from a key
		// written empty.
		CStr fg_Value(CRegistryPreserve const &_Tree, char const *_pKey)
		{
			CStr Value;
			Value = _Tree.f_GetValue(CMStr(_pKey), CMStr(""));
			return Value;
		}

		void fg_Set(CRegistryPreserve &o_Tree, char const *_pKey, CStr const &_Value)
		{
			o_Tree.f_FindOrCreateChild(CMStr(_pKey)).f_SetValue(CMStr(_Value));
		}

		CStr fg_IntText(int32_t _Value)
		{
			return CStr(std::to_string(_Value).c_str());
		}

		// Two digits per byte, the high half first: 0x3F gives "3f". The digits are lower case,
		// and fg_CheckDigest compares them as exact text.
		std::string fg_DigestHex(char const *_pData, size_t _Count)
		{
			static constexpr char c_Digits[] = "0123456789abcdef";
			NVel::NDataProcessing::CDigest_MD5 Digest = NVel::NDataProcessing::fg_DigestMD5(_pData, NVel::mint(_Count));
			std::string Hex;
			for (uint8_t Byte : Digest.m_Bytes)
			{
				Hex += c_Digits[Byte >> 4];
				Hex += c_Digits[Byte & 15];
			}
			return Hex;
		}

		// The content before the digest line when the digest matches; o_bLegacy when the copy has no
		// digest line at all (then every key must be there: fg_ReadFile checks). False, with o_Error, when
		// damaged.
		bool fg_CheckDigest(std::string &io_Bytes, bool &o_bLegacy, CStr &o_Error)
		{
			o_bLegacy = false;
			// The line feed in the search text makes only the start of a line match, so "Digest "
			// within a value is not taken for the digest line. Searching from the end finds the
			// last such line.
			size_t Line = io_Bytes.rfind(std::string("\n") + mc_pDigestLine);
			// The added 1 steps over the line feed, which therefore belongs to the digested
			// content. When nothing was found, a copy that begins with the digest line still
			// counts, with Line at 0 and no content before it.
			Line = Line == std::string::npos ? (io_Bytes.rfind(mc_pDigestLine, 0) == 0 ? 0 : std::string::npos) : Line + 1;
			if (Line == std::string::npos)
			{
				o_bLegacy = true;
				return true;
			}
			size_t Digits = Line + sizeof(mc_pDigestLine) - 1;
			std::string Rest = io_Bytes.substr(Digits);
			// Line breaks after the digits are dropped; anything else left there makes the size
			// differ from 32 and the copy damaged.
			while (!Rest.empty() && (Rest.back() == '\n' || Rest.back() == '\r'))
				Rest.pop_back();
			if (Rest.size() != mc_DigestDigits || Rest != fg_DigestHex(io_Bytes.data(), Line))
			{
				o_Error = CStr(mc_pBadDigest);
				return false;
			}
			// Only the registry text stays, so the parser does not meet the digest line.
			io_Bytes.resize(Line);
			return true;
		}

		// o_Settings is left untouched until every check of the content has passed, so a false
		// return gives no partial settings. An absent copy and a failed read both return with
		// o_bDamaged false.
		bool fg_ReadFile(CStr const &_Folder, CKeptMailSettings &o_Settings, bool &o_bSealedPasswordRead, bool &o_bLegacy, bool &o_bDamaged,
			CStr &o_Error)
		{
			o_bDamaged = false;
			o_bLegacy = false;
			NVel::NQE::NSMTP::CSpoolFile File(fg_KeptMailSettingsPath(_Folder));
			std::string Bytes;
			bool bLonger = false;
			switch (File.f_Read(mc_MaxBytes, Bytes, bLonger, o_Error))
			{
			case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Absent:
				return false;
			case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Failed:
				return false;
			case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Read:
				break;
			}
			// What follows read is damaged: it was there and is not what was written.
			o_bDamaged = true;
			if (bLonger)
			{
				o_Error = CStr("the file is too long");
				return false;
			}
			if (!fg_CheckDigest(Bytes, o_bLegacy, o_Error))
				return false;
			// Without a digest, whole only when the last line ended (a cut inside a value leaves the key
			// with part of its value), the text parses and every key is there.
			if (o_bLegacy && (Bytes.empty() || Bytes.back() != '\n'))
			{
				o_Error = CStr(mc_pNoDigest);
				return false;
			}
			CRegistryPreserve Tree;
			try
			{
				Tree.f_ParseStr(CMStr(Bytes.c_str()));
			}
			catch (NVel::NException::CExceptionBase const &_Exception)
			{
				o_Error = _Exception.f_GetErrorStr();
				if (o_bLegacy)
					o_Error = CStr(mc_pNoDigest) + ": " + o_Error;
				return false;
			}
			if (o_bLegacy)
			{
				for (char const *pKey : mc_pKeys)
				{
					if (!Tree.f_FindChild(CMStr(pKey)))
					{
						o_Error = CStr(mc_pNoDigest);
						return false;
					}
				}
			}
			// No later step returns false: a password that does not unseal is told through
			// o_bSealedPasswordRead alone.
			o_bDamaged = false;
			CEmailSettings &Email = o_Settings.m_Email;
			Email.m_Server = fg_Value(Tree, mc_pServer);
			// Port 25 applies when the key is missing, and is also the fallback handed to the
			// number conversion.
			Email.m_Port = Tree.f_GetValue(CMStr(mc_pPort), CMStr("25")).f_ToInt(25);
			Email.m_FromName = fg_Value(Tree, mc_pFromName);
			Email.m_FromEmail = fg_Value(Tree, mc_pFromEmail);
			Email.m_LoginName = fg_Value(Tree, mc_pLoginName);
			// The file has no key for this flag; it follows from whether a login name was kept.
			Email.m_bLogin = !Email.m_LoginName.f_IsEmpty();
			// A mode not written reads as unknown: the mailer then keeps the mail rather than send it in the clear.
			Email.m_SecurityMode = Tree.f_GetValue(CMStr(mc_pSecurityMode), CMStr("-1")).f_ToInt(EEmailSecurity_Unknown);
			o_Settings.m_AdminEmail = fg_Value(Tree, mc_pAdminEmail);
			o_Settings.m_AdminName = fg_Value(Tree, mc_pAdminName);
			CStr Sealed = fg_Value(Tree, mc_pSealedPassword);
			// An empty sealed text means that no password was set, and counts as read. The
			// unsealing is tried only for a text that is not empty.
			o_bSealedPasswordRead = Sealed.f_IsEmpty() || fg_UnsealSecret(Sealed, Email.m_Password);
			if (!o_bSealedPasswordRead)
				Email.m_Password = CStr();
			return true;
		}
	}

	// fg_KeepMailSettings skips the write when this holds, so a new field must be compared here
	// too, or a change to it alone would not reach the file.
	bool CKeptMailSettings::operator==(CKeptMailSettings const &_Other) const
	{
		CEmailSettings const &A = m_Email;
		CEmailSettings const &B = _Other.m_Email;
		return A.m_Server == B.m_Server && A.m_Port == B.m_Port && A.m_FromName == B.m_FromName && A.m_FromEmail == B.m_FromEmail
			&& A.m_LoginName == B.m_LoginName && A.m_Password == B.m_Password && A.m_bLogin == B.m_bLogin && A.m_SecurityMode == B.m_SecurityMode
			&& m_AdminEmail == _Other.m_AdminEmail && m_AdminName == _Other.m_AdminName;
	}

	CStr fg_KeptMailSettingsPath(CStr const &_Folder)
	{
		return _Folder + "/" + mc_pKeptMailSettingsFileName;
	}

	// The result is empty both for an empty secret and for a refusal, so a caller must look at the
	// secret to tell them apart, as fg_KeepMailSettings does.
	CStr fg_SealSecret(CStr const &_Secret)
	{
		if (_Secret.f_IsEmpty())
			return CStr();
		DATA_BLOB In;
		In.pbData = (BYTE *)_Secret.f_GetStr();
		In.cbData = DWORD(_Secret.f_GetLen());
		DATA_BLOB Entropy = fg_Entropy();
		DATA_BLOB Out{};
		// With this flag the call fails instead of showing a prompt. As the local machine flag is
		// not given, the sealed bytes are bound to the account that runs this.
		if (!CryptProtectData(&In, nullptr, &Entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &Out))
			return CStr();
		static constexpr char c_Digits[] = "0123456789abcdef";
		std::string Hex;
		Hex.reserve(size_t(Out.cbData) * 2);
		for (DWORD i = 0; i < Out.cbData; ++i)
		{
			Hex += c_Digits[Out.pbData[i] >> 4];
			Hex += c_Digits[Out.pbData[i] & 15];
		}
		SecureZeroMemory(Out.pbData, Out.cbData);
		// CryptProtectData allocates the output buffer, and the caller has to release it with
		// LocalFree.
		LocalFree(Out.pbData);
		return CStr(Hex.c_str());
	}

	bool fg_UnsealSecret(CStr const &_Sealed, CStr &o_Secret)
	{
		std::string Hex = _Sealed.f_GetStr();
		if (Hex.empty() || Hex.size() % 2)
			return false;
		// Takes just the lower-case digits that fg_SealSecret writes; any other character gives -1
		// and ends the unsealing.
		auto fDigit = [](char _Char) -> int {
			if (_Char >= '0' && _Char <= '9')
				return _Char - '0';
			if (_Char >= 'a' && _Char <= 'f')
				return _Char - 'a' + 10;
			return -1;
		};
		std::string Bytes;
		for (size_t i = 0; i < Hex.size(); i += 2)
		{
			int High = fDigit(Hex[i]);
			int Low = fDigit(Hex[i + 1]);
			if (High < 0 || Low < 0)
				return false;
			// "a7" gives 10 * 16 + 7 = 167, the byte 0xA7.
			Bytes += char(High * 16 + Low);
		}
		DATA_BLOB In;
		In.pbData = (BYTE *)Bytes.data();
		In.cbData = DWORD(Bytes.size());
		DATA_BLOB Entropy = fg_Entropy();
		DATA_BLOB Out{};
		if (!CryptUnprotectData(&In, nullptr, &Entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &Out))
			return false;
		// Cleared first because the next call appends. On the failing paths above, o_Secret keeps
		// what it held.
		o_Secret = CStr();
		// The length is passed because the unsealed bytes carry no terminating zero: sealing
		// counted the text alone.
		o_Secret.f_AddStr((char const *)Out.pbData, NVel::mint(Out.cbData), NVel::NStr::EStrType_OneUnit);
		// This buffer holds the password in the clear, so it is wiped before it is released;
		// freeing alone would leave the bytes in memory.
		SecureZeroMemory(Out.pbData, Out.cbData);
		LocalFree(Out.pbData);
		return true;
	}

	bool fg_KeepMailSettings(CStr const &_Folder, CKeptMailSettings const &_Settings, CStr &o_Error)
	{
		CKeptMailSettings Kept;
		bool bSealedRead = false;
		bool bLegacy = false;
		bool bDamaged = false;
		CStr ReadError;
		// Equal settings are not enough to skip the write. A password that did not unseal is
		// sealed again, and a copy without a digest is written again with one. A read error is not
		// passed on, since the new copy replaces the old.
		if (fg_ReadFile(_Folder, Kept, bSealedRead, bLegacy, bDamaged, ReadError) && bSealedRead && !bLegacy && Kept == _Settings)
			return true;
		CEmailSettings const &Email = _Settings.m_Email;
		CRegistryPreserve Tree;
		fg_Set(Tree, mc_pServer, Email.m_Server);
		fg_Set(Tree, mc_pPort, fg_IntText(Email.m_Port));
		fg_Set(Tree, mc_pFromName, Email.m_FromName);
		fg_Set(Tree, mc_pFromEmail, Email.m_FromEmail);
		fg_Set(Tree, mc_pLoginName, Email.m_LoginName);
		CStr Sealed = fg_SealSecret(Email.m_Password);
		// An empty seal is an error only when there was a password to seal.
		if (!Email.m_Password.f_IsEmpty() && Sealed.f_IsEmpty())
		{
			// Better no copy than a password in the clear.
			o_Error = CStr("the password cannot be sealed");
			return false;
		}
		fg_Set(Tree, mc_pSealedPassword, Sealed);
		fg_Set(Tree, mc_pSecurityMode, fg_IntText(Email.m_SecurityMode));
		fg_Set(Tree, mc_pAdminEmail, _Settings.m_AdminEmail);
		fg_Set(Tree, mc_pAdminName, _Settings.m_AdminName);
		CStr Text;
		Text = Tree.f_GenerateStr();
		std::string Content(Text.f_GetStr(), size_t(Text.f_GetLen()));
		// The digest line must begin a line to be found again. The line feed is added before the
		// digest is taken, so it is covered by it.
		if (!Content.empty() && Content.back() != '\n')
			Content += "\n";
		// The right side is worked out before anything is appended, so the digest covers exactly
		// the bytes before its own line, the same range that fg_CheckDigest hashes.
		Content += mc_pDigestLine + fg_DigestHex(Content.data(), Content.size()) + "\n";
		NVel::NQE::NSMTP::CSpoolFile File(fg_KeptMailSettingsPath(_Folder));
		bool bWritten = File.f_Replace(Content, o_Error);
		File.f_Close();
		return bWritten;
	}

	bool fg_ReadKeptMailSettings(CStr const &_Folder, CKeptMailSettings &o_Settings, CStr &o_Error, bool *o_pDamaged)
	{
		// Not passed to the caller: when the password does not unseal, the result is still true
		// and the password is empty.
		bool bSealedRead = false;
		bool bLegacy = false;
		bool bDamaged = false;
		bool bRead = fg_ReadFile(_Folder, o_Settings, bSealedRead, bLegacy, bDamaged, o_Error);
		if (o_pDamaged)
			*o_pDamaged = !bRead && bDamaged;
		return bRead;
	}
}
