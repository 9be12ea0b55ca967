// The mail spool and its files: see smtp_spool.h.

#include "appobjects/smtp/smtp_spool.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/runtime/files/path_parts.h"
#include "vel/runtime/system/system_error.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"
#include "vel/storage/md5.h"
#include "vel/str/mstr.h"

namespace NVel::NQE::NSMTP
{
	namespace
	{
		using CStr = NStr::CStr;

		// Fixed texts: they reach the e-mail log through the mailer's lines.
		constexpr char const *mc_pNoHeader = "no spool header at the start";
		constexpr char const *mc_pStrayBytes = "unexpected bytes at offset {}";
		constexpr char const *mc_pPastEnd = "record at offset {} runs past the end of the file";
		constexpr char const *mc_pChecksum = "record at offset {} does not match its checksum";
		constexpr char const *mc_pBadPayload = "record at offset {} does not hold a mail";
		constexpr char const *mc_pTruncated = "file ends inside a record at offset {}";
		constexpr char const *mc_pWindowsError = "Windows returned an error from {}: {}";
		constexpr char const *mc_pNotOpen = "the spool file is not open";
		constexpr char const *mc_pRenamedInstead =
			"it could not be copied into a file of its owner's alone ({}) and was renamed instead: it keeps rights of its own, which may let others "
			"read it";

		constexpr char const *mc_pRepeated = "record at offset {} repeats a mail read before";
		constexpr char const *mc_pBadDone = "record at offset {} does not name a mail";
		constexpr char const *mc_pBadTime = "record at offset {} does not hold a time";
		constexpr char mc_MailMarker[4] = {'M', 'A', 'I', 'L'};
		constexpr char mc_DoneMarker[4] = {'D', 'O', 'N', 'E'};
		constexpr char mc_TimeMarker[4] = {'T', 'I', 'M', 'E'};
		constexpr char mc_NameMarker[4] = {'N', 'A', 'M', 'E'};
		constexpr mint mc_PayloadFixed = 36;
		constexpr mint mc_PayloadFixedVersion2 = 24;
		constexpr mint mc_PayloadFixedVersion1 = 8;
		constexpr uint32_t mc_FlagCarriesPassword = 1;
		constexpr uint32_t mc_FlagLostMailReport = 2;
		constexpr mint mc_TextHead = 5;

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &..._Args)
		{
			NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(_Args), ...);
			return Format.f_GetStr();
		}

		CStr fg_WindowsError(char const *_pFunction, DWORD _Error)
		{
			return fg_Format(mc_pWindowsError, _pFunction, CStr(NSys::fg_GetSystemErrorStr(_Error)));
		}

		void fg_AddU32(std::string &o_Bytes, uint32_t _Value)
		{
			char Bytes[4] = {char(_Value), char(_Value >> 8), char(_Value >> 16), char(_Value >> 24)};
			o_Bytes.append(Bytes, 4);
		}

		uint32_t fg_ReadU32(uint8_t const *_pData) noexcept
		{
			return uint32_t(_pData[0]) | (uint32_t(_pData[1]) << 8) | (uint32_t(_pData[2]) << 16) | (uint32_t(_pData[3]) << 24);
		}

		void fg_AddText(std::string &o_Bytes, CStr const &_Text)
		{
			o_Bytes += char(uint8_t(_Text.f_GetType()));
			fg_AddU32(o_Bytes, uint32_t(_Text.f_GetLen()));
			o_Bytes.append(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
		}

		bool fg_ReadText(uint8_t const *&io_pData, uint8_t const *_pEnd, CStr &o_Text)
		{
			if (_pEnd - io_pData < mc_TextHead)
				return false;
			uint8_t Tag = io_pData[0];
			mint Length = fg_ReadU32(io_pData + 1);
			io_pData += mc_TextHead;
			if (Tag > NStr::EStrType_Raw || _pEnd - io_pData < Length)
				return false;
			o_Text = CStr();
			if (Length > 0)
				o_Text.f_AddStr(reinterpret_cast<char const *>(io_pData), Length, NStr::EStrType(Tag));
			io_pData += Length;
			return true;
		}

		void fg_AddU64(std::string &o_Bytes, uint64_t _Value)
		{
			fg_AddU32(o_Bytes, uint32_t(_Value));
			fg_AddU32(o_Bytes, uint32_t(_Value >> 32));
		}

		uint64_t fg_ReadU64(uint8_t const *_pData) noexcept
		{
			return uint64_t(fg_ReadU32(_pData)) | (uint64_t(fg_ReadU32(_pData + 4)) << 32);
		}

		// A MAIL payload of the given version (1: no id and times; 2: no flags and age-from; 3: no account).
		bool fg_DecodeMail(uint8_t const *_pData, mint _Count, int32_t _Version, CSpoolMail &o_Mail)
		{
			// Nothing of an attempt at another version stays behind.
			o_Mail = CSpoolMail();
			mint Fixed = _Version == 1 ? mc_PayloadFixedVersion1 : _Version == 2 ? mc_PayloadFixedVersion2 : mc_PayloadFixed;
			if (_Count < Fixed)
				return false;
			uint8_t const *pEnd = _pData + _Count;
			uint8_t const *p = _pData;
			if (_Version != 1)
			{
				o_Mail.m_Id = fg_ReadU64(p);
				o_Mail.m_QueuedMilliseconds = int64_t(fg_ReadU64(p + 8));
				// Its age counts from its queued time, as the second version had it.
				o_Mail.m_AgeFromMilliseconds = o_Mail.m_QueuedMilliseconds;
				p += 16;
			}
			o_Mail.m_nAttempts = int32_t(fg_ReadU32(p));
			o_Mail.m_Importance = int32_t(fg_ReadU32(p + 4));
			p += 8;
			if (_Version >= 3)
			{
				uint32_t Flags = fg_ReadU32(p);
				o_Mail.m_bCarriesPassword = (Flags & mc_FlagCarriesPassword) != 0;
				o_Mail.m_bLostMailReport = (Flags & mc_FlagLostMailReport) != 0;
				o_Mail.m_AgeFromMilliseconds = int64_t(fg_ReadU64(p + 4));
				p += 12;
			}
			bool bOk = fg_ReadText(p, pEnd, o_Mail.m_RecipientName) && fg_ReadText(p, pEnd, o_Mail.m_RecipientAddress)
				&& fg_ReadText(p, pEnd, o_Mail.m_Subject) && (_Version < 4 || fg_ReadText(p, pEnd, o_Mail.m_Account))
				&& fg_ReadText(p, pEnd, o_Mail.m_HtmlBody) && fg_ReadText(p, pEnd, o_Mail.m_PlainText);
			return bOk && p == pEnd && o_Mail.m_nAttempts >= 0 && (_Version == 1 || o_Mail.m_Id != 0);
		}

		// Longest names a lost mail's record is believed to give: beyond them its lengths are damaged.
		constexpr mint mc_MaxLostAddress = 1024;
		constexpr mint mc_MaxLostSubject = 4096;

		// The names of a MAIL payload of the given version that may be damaged or cut: its fixed fields
		// and the first three texts (four from the fourth version on: the account, when it still reads),
		// each as far as its own length leads within _Count bytes.
		bool fg_ReadLostNames(uint8_t const *_pData, mint _Count, int32_t _Version, CSpoolLost &o_Lost)
		{
			mint Fixed = _Version == 1 ? mc_PayloadFixedVersion1 : _Version == 2 ? mc_PayloadFixedVersion2 : mc_PayloadFixed;
			if (_Count < Fixed)
				return false;
			uint8_t const *pEnd = _pData + _Count;
			uint8_t const *p = _pData + Fixed;
			CStr Name;
			CStr Address;
			CStr Subject;
			if (!fg_ReadText(p, pEnd, Name) || !fg_ReadText(p, pEnd, Address) || !fg_ReadText(p, pEnd, Subject) || Address.f_IsEmpty()
				|| Address.f_GetLen() > mc_MaxLostAddress || Subject.f_GetLen() > mc_MaxLostSubject)
			{
				return false;
			}
			o_Lost.m_bNamed = true;
			o_Lost.m_RecipientAddress = Address;
			o_Lost.m_Subject = Subject;
			CStr Account;
			if (_Version >= 4 && fg_ReadText(p, pEnd, Account) && Account.f_GetLen() <= mc_MaxLostAddress)
				o_Lost.m_Account = Account;
			if (_Version != 1)
				o_Lost.m_Id = fg_ReadU64(_pData);
			if (_Version >= 3)
			{
				uint32_t Flags = fg_ReadU32(_pData + 24);
				o_Lost.m_bCarriesPassword = (Flags & mc_FlagCarriesPassword) != 0;
				// A report's account text is the list it carries, no account.
				if (Flags & mc_FlagLostMailReport)
					o_Lost.m_Account = CStr();
			}
			return true;
		}

		bool fg_IsZero(uint8_t const *_pData, mint _Count) noexcept
		{
			for (mint i = 0; i < _Count; ++i)
			{
				if (_pData[i] != 0)
					return false;
			}
			return true;
		}

		bool fg_IsMarker(uint8_t const *_pData) noexcept
		{
			return memcmp(_pData, mc_MailMarker, 4) == 0 || memcmp(_pData, mc_DoneMarker, 4) == 0 || memcmp(_pData, mc_TimeMarker, 4) == 0;
		}

		// The next record marker at or after _Position; _Count when there is none.
		mint fg_FindMarker(uint8_t const *_pData, mint _Count, mint _Position) noexcept
		{
			for (mint i = _Position; i + 4 <= _Count; ++i)
			{
				if (fg_IsMarker(_pData + i))
					return i;
			}
			return _Count;
		}

		// The mails a damaged stretch [_Start, _End) held. Each record in it that does not begin as a DONE or
		// a TIME record (or is too short for a mail) is taken as one, named when its fields still read;
		// the next record is where its length leads, when a marker stands there. _bUnnamed: a record whose
		// names do not read counts too (not in a file without our header, which may be no spool at all).
		void fg_NoteLost(uint8_t const *_pData, mint _Start, mint _End, int32_t _Version, bool _bUnnamed, CSpoolDecoded &o_Decoded)
		{
			mint Position = _Start;
			while (Position < _End)
			{
				mint Left = _End - Position;
				// Zeros to the end: a file extended without its data, or zeros written behind it; no mail.
				if (fg_IsZero(_pData + Position, Left))
					return;
				// A record cut inside its marker still shows how it began.
				bool bMail = memcmp(_pData + Position, mc_MailMarker, size_t(Left < 4 ? Left : 4)) == 0;
				bool bOther = Left >= 4 && !bMail && fg_IsMarker(_pData + Position);
				if (bOther || (!bMail && Left <= mc_SpoolDoneSize))
				{
					// A lost DONE record means a mail sent again, a lost TIME record nothing.
					Position += mc_SpoolDoneSize;
					continue;
				}
				CSpoolLost Lost;
				Lost.m_Position = Position;
				if (Left > mc_SpoolRecordHead)
				{
					uint8_t const *pPayload = _pData + Position + mc_SpoolRecordHead;
					mint Count = Left - mc_SpoolRecordHead;
					if (_Version != 0)
						fg_ReadLostNames(pPayload, Count, _Version, Lost);
					else
					{
						for (int32_t Version = 4; Version >= 1 && !Lost.m_bNamed; --Version)
							fg_ReadLostNames(pPayload, Count, Version, Lost);
					}
				}
				if (Lost.m_bNamed || _bUnnamed)
					o_Decoded.m_Lost.f_Insert(static_cast<CSpoolLost &&>(Lost));
				if (Left < mc_SpoolRecordHead)
					return;
				mint Length = fg_ReadU32(_pData + Position + 4);
				if (Length > Left - mc_SpoolRecordHead)
					return;
				mint Next = Position + mc_SpoolRecordHead + Length;
				if (Next < _End && (_End - Next < 4 || !fg_IsMarker(_pData + Next)))
					return;
				Position = Next;
			}
		}

		std::wstring fg_WindowsPath(CStr const &_Path)
		{
			NStr::CWStr Wide = NStr::CMStr(_Path).f_GetWStrUTF16();
			std::wstring Result(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
			for (wchar_t &Char : Result)
			{
				if (Char == L'/')
					Char = L'\\';
			}
			return Result;
		}

		// A security descriptor whose protected DACL grants the process's user alone (the owner).
		class COwnerOnlySecurity
		{
		public:
			COwnerOnlySecurity()
			{
				HANDLE hToken = nullptr;
				if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
					return;
				DWORD Length = 0;
				GetTokenInformation(hToken, TokenUser, nullptr, 0, &Length);
				m_User.resize((Length + 7) / 8);
				bool bUser = Length > 0 && GetTokenInformation(hToken, TokenUser, m_User.data(), Length, &Length);
				CloseHandle(hToken);
				if (!bUser)
					return;
				PSID pUser = reinterpret_cast<TOKEN_USER *>(m_User.data())->User.Sid;
				DWORD AclLength = DWORD(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(pUser));
				m_Acl.resize((AclLength + 7) / 8);
				PACL pAcl = reinterpret_cast<PACL>(m_Acl.data());
				m_bValid = InitializeAcl(pAcl, AclLength, ACL_REVISION) && AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, pUser)
					&& InitializeSecurityDescriptor(&m_Descriptor, SECURITY_DESCRIPTOR_REVISION) && SetSecurityDescriptorOwner(&m_Descriptor, pUser, FALSE)
					&& SetSecurityDescriptorDacl(&m_Descriptor, TRUE, pAcl, FALSE)
					&& SetSecurityDescriptorControl(&m_Descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
				m_Attributes.nLength = sizeof(m_Attributes);
				m_Attributes.lpSecurityDescriptor = &m_Descriptor;
				m_Attributes.bInheritHandle = FALSE;
			}

			// Null when the descriptor could not be built: the file is not written then.
			SECURITY_ATTRIBUTES *f_Get() noexcept
			{
				return m_bValid ? &m_Attributes : nullptr;
			}
			SECURITY_DESCRIPTOR *f_GetDescriptor() noexcept
			{
				return m_bValid ? &m_Descriptor : nullptr;
			}

		private:
			// 8-byte units: the token record holds a pointer, the ACL wants its own alignment.
			std::vector<uint64_t> m_User;
			std::vector<uint64_t> m_Acl;
			SECURITY_DESCRIPTOR m_Descriptor{};
			SECURITY_ATTRIBUTES m_Attributes{};
			bool m_bValid = false;
		};
	}

	namespace
	{
		enum ECopy
		{
			ECopy_Copied,
			ECopy_Exists, // a file of the new name is there: nothing was done
			ECopy_Failed, // o_Error says why; no new file is left
		};

		// _From's bytes into the new file _To, made with the owner-only DACL and flushed.
		ECopy fg_CopyToNewOwnerOnly(std::wstring const &_From, std::wstring const &_To, CStr &o_Error)
		{
			COwnerOnlySecurity Security;
			if (!Security.f_Get())
			{
				o_Error = fg_WindowsError("the owner-only security descriptor", GetLastError());
				return ECopy_Failed;
			}
			HANDLE hTo = CreateFileW(_To.c_str(), GENERIC_WRITE, 0, Security.f_Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
			if (hTo == INVALID_HANDLE_VALUE)
			{
				DWORD Error = GetLastError();
				if (Error == ERROR_FILE_EXISTS || Error == ERROR_ALREADY_EXISTS)
					return ECopy_Exists;
				o_Error = fg_WindowsError("CreateFileW", Error);
				return ECopy_Failed;
			}
			HANDLE hFrom = CreateFileW(_From.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
			bool bOk = hFrom != INVALID_HANDLE_VALUE;
			if (!bOk)
				o_Error = fg_WindowsError("CreateFileW", GetLastError());
			std::vector<char> Buffer(bOk ? 1 << 20 : 0);
			while (bOk)
			{
				DWORD nRead = 0;
				if (!ReadFile(hFrom, Buffer.data(), DWORD(Buffer.size()), &nRead, nullptr))
				{
					o_Error = fg_WindowsError("ReadFile", GetLastError());
					bOk = false;
					break;
				}
				if (nRead == 0)
					break;
				DWORD nWritten = 0;
				if (!WriteFile(hTo, Buffer.data(), nRead, &nWritten, nullptr) || nWritten != nRead)
				{
					o_Error = fg_WindowsError("WriteFile", GetLastError());
					bOk = false;
				}
			}
			// On disk before the original goes.
			if (bOk && !FlushFileBuffers(hTo))
			{
				o_Error = fg_WindowsError("FlushFileBuffers", GetLastError());
				bOk = false;
			}
			if (hFrom != INVALID_HANDLE_VALUE)
				CloseHandle(hFrom);
			CloseHandle(hTo);
			if (!bOk)
				DeleteFileW(_To.c_str());
			return bOk ? ECopy_Copied : ECopy_Failed;
		}
	}

	void fg_AddSpoolRecord(char const *_pMarker, std::string const &_Payload, std::string &o_Bytes)
	{
		NDataProcessing::CDigest_MD5 Digest = NDataProcessing::fg_DigestMD5(_Payload.data(), mint(_Payload.size()));
		o_Bytes.append(_pMarker, 4);
		fg_AddU32(o_Bytes, uint32_t(_Payload.size()));
		o_Bytes.append(reinterpret_cast<char const *>(Digest.m_Bytes), 16);
		o_Bytes += _Payload;
	}

	ESpoolRecord fg_CheckSpoolRecord(uint8_t const *_pData, mint _Count, mint _Position, mint &o_Length) noexcept
	{
		o_Length = 0;
		if (_Count - _Position < mc_SpoolRecordHead)
			return ESpoolRecord_Truncated;
		o_Length = fg_ReadU32(_pData + _Position + 4);
		if (o_Length > _Count - _Position - mc_SpoolRecordHead)
			return ESpoolRecord_PastEnd;
		NDataProcessing::CDigest_MD5 Digest = NDataProcessing::fg_DigestMD5(_pData + _Position + mc_SpoolRecordHead, o_Length);
		return memcmp(Digest.m_Bytes, _pData + _Position + 8, 16) == 0 ? ESpoolRecord_Whole : ESpoolRecord_Digest;
	}

	mint fg_SpoolRecordSize(CSpoolMail const &_Mail)
	{
		return mc_SpoolRecordHead + mc_PayloadFixed + 6 * mc_TextHead + _Mail.m_RecipientName.f_GetLen() + _Mail.m_RecipientAddress.f_GetLen()
			+ _Mail.m_Subject.f_GetLen() + _Mail.m_Account.f_GetLen() + _Mail.m_HtmlBody.f_GetLen() + _Mail.m_PlainText.f_GetLen();
	}

	void fg_EncodeSpoolHeader(std::string &o_Bytes)
	{
		o_Bytes.append(mc_SpoolHeader, size_t(mc_SpoolHeaderLength));
	}

	void fg_EncodeSpoolRecord(CSpoolMail const &_Mail, std::string &o_Bytes)
	{
		// Written in place, its head filled in last: a change log of many megabytes is not held a
		// second time as a payload of its own.
		size_t Start = o_Bytes.size();
		o_Bytes.reserve(Start + size_t(fg_SpoolRecordSize(_Mail)));
		o_Bytes.append(size_t(mc_SpoolRecordHead), '\0');
		fg_AddU64(o_Bytes, _Mail.m_Id);
		fg_AddU64(o_Bytes, uint64_t(_Mail.m_QueuedMilliseconds));
		fg_AddU32(o_Bytes, uint32_t(_Mail.m_nAttempts));
		fg_AddU32(o_Bytes, uint32_t(_Mail.m_Importance));
		fg_AddU32(o_Bytes, (_Mail.m_bCarriesPassword ? mc_FlagCarriesPassword : 0) | (_Mail.m_bLostMailReport ? mc_FlagLostMailReport : 0));
		fg_AddU64(o_Bytes, uint64_t(_Mail.m_AgeFromMilliseconds));
		fg_AddText(o_Bytes, _Mail.m_RecipientName);
		fg_AddText(o_Bytes, _Mail.m_RecipientAddress);
		fg_AddText(o_Bytes, _Mail.m_Subject);
		fg_AddText(o_Bytes, _Mail.m_Account);
		fg_AddText(o_Bytes, _Mail.m_HtmlBody);
		fg_AddText(o_Bytes, _Mail.m_PlainText);
		size_t PayloadStart = Start + size_t(mc_SpoolRecordHead);
		size_t PayloadLength = o_Bytes.size() - PayloadStart;
		NDataProcessing::CDigest_MD5 Digest = NDataProcessing::fg_DigestMD5(o_Bytes.data() + PayloadStart, mint(PayloadLength));
		std::string Head(mc_MailMarker, 4);
		fg_AddU32(Head, uint32_t(PayloadLength));
		Head.append(reinterpret_cast<char const *>(Digest.m_Bytes), 16);
		o_Bytes.replace(Start, Head.size(), Head);
	}

	void fg_EncodeSpoolDone(uint64_t _Id, std::string &o_Bytes)
	{
		std::string Payload;
		fg_AddU64(Payload, _Id);
		fg_AddSpoolRecord(mc_DoneMarker, Payload, o_Bytes);
	}

	void fg_EncodeSpoolTime(int64_t _Milliseconds, std::string &o_Bytes)
	{
		std::string Payload;
		fg_AddU64(Payload, uint64_t(_Milliseconds));
		fg_AddSpoolRecord(mc_TimeMarker, Payload, o_Bytes);
	}

	CSpoolDecoded fg_DecodeSpool(uint8_t const *_pData, mint _Count)
	{
		CSpoolDecoded Result;
		// The damaged stretch being passed over: from where a record was due to the next whole one.
		mint DamagedFrom = -1;
		auto fDamage = [&](CStr const &_Fault, mint _Position) {
			if (Result.m_nDamaged++ == 0)
				Result.m_FirstFault = _Fault;
			if (DamagedFrom < 0)
				DamagedFrom = _Position;
		};
		std::set<uint64_t> DoneIds;
		auto fEndDamage = [&](mint _End) {
			if (DamagedFrom >= 0 && DamagedFrom < _End)
				fg_NoteLost(_pData, DamagedFrom, _End, Result.m_Version, Result.m_Version != 0, Result);
			DamagedFrom = -1;
		};

		mint Position = 0;
		if (_Count >= mc_SpoolHeaderLength && memcmp(_pData, mc_SpoolHeader, size_t(mc_SpoolHeaderLength)) == 0)
			Result.m_Version = 4;
		else if (_Count >= mc_SpoolHeaderLength && memcmp(_pData, mc_SpoolHeaderVersion3, size_t(mc_SpoolHeaderLength)) == 0)
			Result.m_Version = 3;
		else if (_Count >= mc_SpoolHeaderLength && memcmp(_pData, mc_SpoolHeaderVersion2, size_t(mc_SpoolHeaderLength)) == 0)
			Result.m_Version = 2;
		else if (_Count >= mc_SpoolHeaderLength && memcmp(_pData, mc_SpoolHeaderVersion1, size_t(mc_SpoolHeaderLength)) == 0)
			Result.m_Version = 1;
		if (Result.m_Version != 0)
			Position = mc_SpoolHeaderLength;
		else
		{
			// Not ours, or its head was damaged: whatever records are in it are still looked for. The
			// first record was due behind the header's place.
			fDamage(CStr(mc_pNoHeader), _Count < mc_SpoolHeaderLength ? _Count : mc_SpoolHeaderLength);
			Position = fg_FindMarker(_pData, _Count, 0);
		}

		// Pending mails by id, with their place in file order; a DONE record clears the place.
		NContainer::TCVector<CSpoolMail> Mails;
		NContainer::TCVector<uint8_t> Gone;
		std::map<uint64_t, mint> Index;
		std::set<uint64_t> Seen;
		while (Position < _Count)
		{
			if (_Count - Position < 4 || !fg_IsMarker(_pData + Position))
			{
				fDamage(fg_Format(mc_pStrayBytes, Position), Position);
				Position = fg_FindMarker(_pData, _Count, Position + 1);
				continue;
			}
			mint Length = 0;
			ESpoolRecord Check = fg_CheckSpoolRecord(_pData, _Count, Position, Length);
			if (Check == ESpoolRecord_Truncated)
			{
				fDamage(fg_Format(mc_pTruncated, Position), Position);
				break;
			}
			if (Check != ESpoolRecord_Whole)
			{
				fDamage(fg_Format(Check == ESpoolRecord_PastEnd ? mc_pPastEnd : mc_pChecksum, Position), Position);
				Position = fg_FindMarker(_pData, _Count, Position + 1);
				continue;
			}
			fEndDamage(Position);
			mint RecordEnd = Position + mc_SpoolRecordHead + Length;
			uint8_t const *pPayload = _pData + Position + mc_SpoolRecordHead;
			if (memcmp(_pData + Position, mc_TimeMarker, 4) == 0)
			{
				if (Length != 8)
					fDamage(fg_Format(mc_pBadTime, Position), Position);
				else
				{
					int64_t Time = int64_t(fg_ReadU64(pPayload));
					if (Time > Result.m_LastRunMilliseconds)
						Result.m_LastRunMilliseconds = Time;
				}
				fEndDamage(RecordEnd);
				Position = RecordEnd;
				continue;
			}
			if (memcmp(_pData + Position, mc_DoneMarker, 4) == 0)
			{
				if (Length != 8)
					fDamage(fg_Format(mc_pBadDone, Position), Position);
				else
				{
					++Result.m_nRecords;
					uint64_t Id = fg_ReadU64(pPayload);
					if (DoneIds.insert(Id).second)
						Result.m_DoneIds.f_Insert(Id);
					// A DONE of a mail not read (its record damaged) has nothing left to clear.
					auto iMail = Index.find(Id);
					if (iMail != Index.end())
					{
						Gone[umint(iMail->second)] = 1;
						Index.erase(iMail);
					}
				}
				fEndDamage(RecordEnd);
				Position = RecordEnd;
				continue;
			}
			CSpoolMail Mail;
			// Without a header the payload tells its version.
			bool bRead = Result.m_Version != 0 ? fg_DecodeMail(pPayload, Length, Result.m_Version, Mail)
											   : fg_DecodeMail(pPayload, Length, 4, Mail) || fg_DecodeMail(pPayload, Length, 3, Mail)
					|| fg_DecodeMail(pPayload, Length, 2, Mail) || fg_DecodeMail(pPayload, Length, 1, Mail);
			if (!bRead)
				fDamage(fg_Format(mc_pBadPayload, Position), Position);
			else
			{
				if (Mail.m_Id == 0)
					Mail.m_Id = Result.m_MaxId + 1;
				if (!Seen.insert(Mail.m_Id).second)
					fDamage(fg_Format(mc_pRepeated, Position), Position);
				else
				{
					++Result.m_nRecords;
					if (Mail.m_Id > Result.m_MaxId)
						Result.m_MaxId = Mail.m_Id;
					// Written after that time, by a writer that was running.
					if (Mail.m_AgeFromMilliseconds > Result.m_LastRunMilliseconds)
						Result.m_LastRunMilliseconds = Mail.m_AgeFromMilliseconds;
					Index[Mail.m_Id] = mint(Mails.f_GetLen());
					Mails.f_Insert(static_cast<CSpoolMail &&>(Mail));
					Gone.f_Insert(uint8_t(0));
				}
			}
			// A whole MAIL record that could not be taken is a mail lost.
			fEndDamage(RecordEnd);
			Position = RecordEnd;
		}
		fEndDamage(_Count);
		Result.m_bUnreadable = Result.m_Version == 0 && Result.m_nRecords == 0 && !fg_IsZero(_pData, _Count);
		for (umint i = 0; i < Mails.f_GetLen(); ++i)
		{
			if (!Gone[i])
				Result.m_Mails.f_Insert(static_cast<CSpoolMail &&>(Mails[i]));
		}
		// A mail whose DONE record was read had left the queue before the damage.
		NContainer::TCVector<CSpoolLost> Lost;
		for (umint i = 0; i < Result.m_Lost.f_GetLen(); ++i)
		{
			if (Result.m_Lost[i].m_Id == 0 || DoneIds.count(Result.m_Lost[i].m_Id) == 0)
				Lost.f_Insert(static_cast<CSpoolLost &&>(Result.m_Lost[i]));
		}
		Result.m_Lost = static_cast<NContainer::TCVector<CSpoolLost> &&>(Lost);
		return Result;
	}

	void fg_EncodeSpoolNamesHeader(std::string &o_Bytes)
	{
		o_Bytes.append(mc_SpoolNamesHeader, size_t(mc_SpoolHeaderLength));
	}

	void fg_EncodeSpoolName(CSpoolName const &_Name, std::string &o_Bytes)
	{
		std::string Payload;
		fg_AddU64(Payload, _Name.m_Id);
		fg_AddU32(Payload, _Name.m_bCarriesPassword ? mc_FlagCarriesPassword : 0);
		fg_AddText(Payload, _Name.m_Account);
		fg_AddText(Payload, _Name.m_RecipientAddress);
		fg_AddText(Payload, _Name.m_Subject);
		fg_AddSpoolRecord(mc_NameMarker, Payload, o_Bytes);
	}

	CSpoolNames fg_DecodeSpoolNames(uint8_t const *_pData, mint _Count)
	{
		CSpoolNames Result;
		if (_Count < mc_SpoolHeaderLength || memcmp(_pData, mc_SpoolNamesHeader, size_t(mc_SpoolHeaderLength)) != 0)
			return Result;
		std::map<uint64_t, mint> Index;
		NContainer::TCVector<CSpoolName> Names;
		NContainer::TCVector<uint8_t> Gone;
		bool bSound = true;
		mint Position = mc_SpoolHeaderLength;
		while (Position < _Count && bSound)
		{
			mint Length = 0;
			if (_Count - Position < 4 || fg_CheckSpoolRecord(_pData, _Count, Position, Length) != ESpoolRecord_Whole)
			{
				bSound = false;
				break;
			}
			uint8_t const *pPayload = _pData + Position + mc_SpoolRecordHead;
			if (memcmp(_pData + Position, mc_DoneMarker, 4) == 0 && Length == 8)
			{
				auto iName = Index.find(fg_ReadU64(pPayload));
				if (iName != Index.end())
				{
					Gone[umint(iName->second)] = 1;
					Index.erase(iName);
				}
			}
			else if (memcmp(_pData + Position, mc_NameMarker, 4) == 0 && Length >= 12)
			{
				CSpoolName Name;
				Name.m_Id = fg_ReadU64(pPayload);
				Name.m_bCarriesPassword = (fg_ReadU32(pPayload + 8) & mc_FlagCarriesPassword) != 0;
				uint8_t const *p = pPayload + 12;
				uint8_t const *pEnd = pPayload + Length;
				if (Name.m_Id == 0 || Index.count(Name.m_Id) != 0 || !fg_ReadText(p, pEnd, Name.m_Account) || !fg_ReadText(p, pEnd, Name.m_RecipientAddress)
					|| !fg_ReadText(p, pEnd, Name.m_Subject) || p != pEnd)
				{
					bSound = false;
					break;
				}
				Index[Name.m_Id] = mint(Names.f_GetLen());
				Names.f_Insert(static_cast<CSpoolName &&>(Name));
				Gone.f_Insert(uint8_t(0));
			}
			else
			{
				bSound = false;
				break;
			}
			Position += mc_SpoolRecordHead + Length;
		}
		Result.m_bSound = bSound;
		for (umint i = 0; i < Names.f_GetLen(); ++i)
		{
			if (!Gone[i])
				Result.m_Pending.f_Insert(static_cast<CSpoolName &&>(Names[i]));
		}
		return Result;
	}

	CSpoolFile::CSpoolFile(CStr const &_Path)
		: m_Path(_Path)
	{
	}

	CSpoolFile::~CSpoolFile()
	{
		f_Close();
	}

	void CSpoolFile::f_Close() noexcept
	{
		if (m_hFile)
			CloseHandle(m_hFile);
		m_hFile = nullptr;
	}

	bool CSpoolFile::fp_Open(CStr &o_Error)
	{
		f_Close();
		// Shared for reading only: a second writer on the same spool would interleave records.
		HANDLE hFile = CreateFileW(fg_WindowsPath(m_Path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
		{
			o_Error = fg_WindowsError("CreateFileW", GetLastError());
			return false;
		}
		LARGE_INTEGER Zero{};
		if (!SetFilePointerEx(hFile, Zero, nullptr, FILE_END))
		{
			o_Error = fg_WindowsError("SetFilePointerEx", GetLastError());
			CloseHandle(hFile);
			return false;
		}
		m_hFile = hFile;
		return true;
	}

	bool CSpoolFile::f_Append(std::string const &_Bytes, CStr &o_Error)
	{
		if (!m_hFile)
		{
			o_Error = CStr(mc_pNotOpen);
			return false;
		}
		size_t Done = 0;
		while (Done < _Bytes.size())
		{
			DWORD Piece = _Bytes.size() - Done > 0x1000000 ? 0x1000000 : DWORD(_Bytes.size() - Done);
			DWORD nWritten = 0;
			if (!WriteFile(m_hFile, _Bytes.data() + Done, Piece, &nWritten, nullptr) || nWritten != Piece)
			{
				o_Error = fg_WindowsError("WriteFile", GetLastError());
				return false;
			}
			Done += nWritten;
		}
		return true;
	}

	bool CSpoolFile::f_AppendOnce(std::string const &_Bytes, CStr &o_Error)
	{
		return fp_WriteOnce(_Bytes, OPEN_ALWAYS, o_Error);
	}

	CSpoolFile::ECreateResult CSpoolFile::f_Create(std::string const &_Bytes, CStr &o_Error)
	{
		if (fp_WriteOnce(_Bytes, CREATE_NEW, o_Error))
			return ECreateResult_Created;
		return m_bExisted ? ECreateResult_Exists : ECreateResult_Failed;
	}

	bool CSpoolFile::fp_WriteOnce(std::string const &_Bytes, uint32_t _Disposition, CStr &o_Error)
	{
		m_bExisted = false;
		COwnerOnlySecurity Security;
		if (!Security.f_Get())
		{
			o_Error = fg_WindowsError("the owner-only security descriptor", GetLastError());
			return false;
		}
		HANDLE hFile =
			CreateFileW(fg_WindowsPath(m_Path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, Security.f_Get(), _Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
		{
			DWORD Error = GetLastError();
			m_bExisted = Error == ERROR_FILE_EXISTS || Error == ERROR_ALREADY_EXISTS;
			o_Error = fg_WindowsError("CreateFileW", Error);
			return false;
		}
		DWORD nWritten = 0;
		bool bOk = WriteFile(hFile, _Bytes.data(), DWORD(_Bytes.size()), &nWritten, nullptr) && nWritten == DWORD(_Bytes.size());
		if (!bOk)
			o_Error = fg_WindowsError("WriteFile", GetLastError());
		CloseHandle(hFile);
		return bOk;
	}

	bool CSpoolFile::f_Truncate(mint _Length, CStr &o_Error)
	{
		if (!m_hFile)
		{
			o_Error = CStr(mc_pNotOpen);
			return false;
		}
		LARGE_INTEGER Position{};
		Position.QuadPart = _Length;
		if (!SetFilePointerEx(m_hFile, Position, nullptr, FILE_BEGIN) || !SetEndOfFile(m_hFile))
		{
			o_Error = fg_WindowsError("SetEndOfFile", GetLastError());
			return false;
		}
		return true;
	}

	CSpoolFile::EReadResult CSpoolFile::f_Read(mint _Limit, std::string &o_Bytes, bool &o_bLonger, CStr &o_Error) const
	{
		o_Bytes.clear();
		o_bLonger = false;
		std::wstring Path = fg_WindowsPath(m_Path);
		// A write that never reached its rename; the spool beside it is the last whole one.
		DeleteFileW((Path + L".tmp").c_str());

		// The spool may be open for appending (by this process, or a test looking at it).
		HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
		{
			DWORD Error = GetLastError();
			if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND)
				return EReadResult_Absent;
			o_Error = fg_WindowsError("CreateFileW", Error);
			return EReadResult_Failed;
		}
		LARGE_INTEGER Size{};
		if (!GetFileSizeEx(hFile, &Size))
		{
			o_Error = fg_WindowsError("GetFileSizeEx", GetLastError());
			CloseHandle(hFile);
			return EReadResult_Failed;
		}
		mint ToRead = Size.QuadPart > _Limit ? _Limit : mint(Size.QuadPart);
		o_bLonger = Size.QuadPart > _Limit;
		o_Bytes.resize(size_t(ToRead));
		mint Done = 0;
		while (Done < ToRead)
		{
			DWORD Piece = ToRead - Done > 0x1000000 ? 0x1000000 : DWORD(ToRead - Done);
			DWORD nRead = 0;
			if (!ReadFile(hFile, o_Bytes.data() + Done, Piece, &nRead, nullptr))
			{
				o_Error = fg_WindowsError("ReadFile", GetLastError());
				CloseHandle(hFile);
				o_Bytes.clear();
				return EReadResult_Failed;
			}
			if (nRead == 0)
				break;
			Done += nRead;
		}
		o_Bytes.resize(size_t(Done));
		CloseHandle(hFile);
		return EReadResult_Read;
	}

	bool CSpoolFile::f_Replace(std::string const &_Bytes, CStr &o_Error)
	{
		// Windows renames nothing over an open file.
		f_Close();
		std::wstring Path = fg_WindowsPath(m_Path);
		std::wstring Temporary = Path + L".tmp";
		try
		{
			NStr::CMStr Folder = NFile::fg_GetDirectory(NStr::CMStr(m_Path));
			if (!Folder.f_IsEmpty())
				NSys::NFile::fg_CreateDirectoryHelper(Folder);
		}
		catch (NException::CExceptionBase const &)
		{
			// The open below names the failure when the folder is really missing.
		}

		COwnerOnlySecurity Security;
		if (!Security.f_Get())
		{
			o_Error = fg_WindowsError("the owner-only security descriptor", GetLastError());
			return false;
		}
		DeleteFileW(Temporary.c_str());
		// A new file, so that the descriptor is applied (an existing file keeps its own).
		HANDLE hFile = CreateFileW(Temporary.c_str(), GENERIC_WRITE, 0, Security.f_Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
		{
			o_Error = fg_WindowsError("CreateFileW", GetLastError());
			return false;
		}
		size_t Done = 0;
		bool bOk = true;
		while (bOk && Done < _Bytes.size())
		{
			DWORD Piece = _Bytes.size() - Done > 0x1000000 ? 0x1000000 : DWORD(_Bytes.size() - Done);
			DWORD nWritten = 0;
			bOk = WriteFile(hFile, _Bytes.data() + Done, Piece, &nWritten, nullptr) && nWritten == Piece;
			if (!bOk)
				o_Error = fg_WindowsError("WriteFile", GetLastError());
			Done += nWritten;
		}
		if (bOk && !FlushFileBuffers(hFile))
		{
			o_Error = fg_WindowsError("FlushFileBuffers", GetLastError());
			bOk = false;
		}
		CloseHandle(hFile);
		if (bOk && !MoveFileExW(Temporary.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
		{
			o_Error = fg_WindowsError("MoveFileExW", GetLastError());
			bOk = false;
		}
		if (!bOk)
		{
			DeleteFileW(Temporary.c_str());
			return false;
		}
		return fp_Open(o_Error);
	}

	bool CSpoolFile::f_Remove(CStr &o_Error)
	{
		f_Close();
		std::wstring Path = fg_WindowsPath(m_Path);
		if (DeleteFileW(Path.c_str()))
			return true;
		DWORD Error = GetLastError();
		if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND)
			return true;
		o_Error = fg_WindowsError("DeleteFileW", Error);
		return false;
	}

	CStr fg_SpoolFileTimeText()
	{
		NTime::CCalendar Local = NTime::fg_GetLocalTime().f_GetCalendar();
		return fg_Format("{}{sj2,sf0}{sj2,sf0}-{sj2,sf0}{sj2,sf0}{sj2,sf0}", Local.m_Year, Local.m_Month, Local.m_DayOfMonth, Local.m_Hour, Local.m_Minute,
			Local.m_Second);
	}

	bool CSpoolFile::f_SetAside(CStr &o_NewPath, CStr &o_Error)
	{
		f_Close();
		CStr Base = fg_Format("{}.damaged-{}", m_Path, fg_SpoolFileTimeText());
		std::wstring Path = fg_WindowsPath(m_Path);
		auto fName = [&](int32_t _i) { return _i == 0 ? Base : fg_Format("{}-{}", Base, _i); };
		// Copied into a new file made with the owner-only DACL, as the spool itself is, and the original
		// removed. A rename keeps the file's own rights, which need not be ours (a file copied or written
		// over by another hand may be readable by anybody), and rights set on a file that exists are not
		// the same under Wine: there the DACL of an existing file becomes its mode without the
		// wineserver's umask, the group's bits included (0770 where the spool, made new, is 0700).
		CStr CopyError;
		for (int32_t i = 0; i < 100; ++i)
		{
			CStr NewPath = fName(i);
			ECopy Copy = fg_CopyToNewOwnerOnly(Path, fg_WindowsPath(NewPath), CopyError);
			if (Copy == ECopy_Exists)
				continue;
			if (Copy == ECopy_Failed)
				break;
			if (!DeleteFileW(Path.c_str()))
			{
				DWORD Error = GetLastError();
				DeleteFileW(fg_WindowsPath(NewPath).c_str());
				o_Error = fg_WindowsError("DeleteFileW", Error);
				return false;
			}
			o_NewPath = NewPath;
			return true;
		}
		if (CopyError.f_IsEmpty())
			CopyError = fg_WindowsError("CreateFileW", ERROR_ALREADY_EXISTS);
		// No copy (a full disk has no room for one): renamed in place, its rights set as far as that goes.
		for (int32_t i = 0; i < 100; ++i)
		{
			CStr NewPath = fName(i);
			if (MoveFileExW(Path.c_str(), fg_WindowsPath(NewPath).c_str(), MOVEFILE_WRITE_THROUGH))
			{
				o_NewPath = NewPath;
				o_Error = fg_Format(mc_pRenamedInstead, CopyError);
				COwnerOnlySecurity Security;
				if (!Security.f_GetDescriptor())
					o_Error += CStr("; ") + fg_WindowsError("the owner-only security descriptor", GetLastError());
				else if (!SetFileSecurityW(fg_WindowsPath(NewPath).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
							 Security.f_GetDescriptor()))
					o_Error += CStr("; ") + fg_WindowsError("SetFileSecurityW", GetLastError());
				return true;
			}
			DWORD Error = GetLastError();
			if (Error != ERROR_ALREADY_EXISTS && Error != ERROR_FILE_EXISTS)
			{
				o_Error = fg_WindowsError("MoveFileExW", Error);
				return false;
			}
		}
		o_Error = fg_WindowsError("MoveFileExW", ERROR_ALREADY_EXISTS);
		return false;
	}
}
