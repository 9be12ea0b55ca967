// The mail spool: see smtp_spool.h.

#include "appobjects/smtp/smtp_spool.h"

#include <windows.h>

#include <cstring>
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

		constexpr char mc_Marker[4] = {'M', 'A', 'I', 'L'};
		constexpr mint mc_PayloadFixed = 8;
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

		bool fg_DecodePayload(uint8_t const *_pData, mint _Count, CSpoolMail &o_Mail)
		{
			if (_Count < mc_PayloadFixed)
				return false;
			uint8_t const *pEnd = _pData + _Count;
			o_Mail.m_nAttempts = int32_t(fg_ReadU32(_pData));
			o_Mail.m_Importance = int32_t(fg_ReadU32(_pData + 4));
			uint8_t const *p = _pData + mc_PayloadFixed;
			bool bOk = fg_ReadText(p, pEnd, o_Mail.m_RecipientName) && fg_ReadText(p, pEnd, o_Mail.m_RecipientAddress)
				&& fg_ReadText(p, pEnd, o_Mail.m_Subject) && fg_ReadText(p, pEnd, o_Mail.m_HtmlBody) && fg_ReadText(p, pEnd, o_Mail.m_PlainText);
			return bOk && p == pEnd && o_Mail.m_nAttempts >= 0;
		}

		// The next record marker at or after _Position; _Count when there is none.
		mint fg_FindMarker(uint8_t const *_pData, mint _Count, mint _Position) noexcept
		{
			for (mint i = _Position; i + 4 <= _Count; ++i)
			{
				if (memcmp(_pData + i, mc_Marker, 4) == 0)
					return i;
			}
			return _Count;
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

		private:
			// 8-byte units: the token record holds a pointer, the ACL wants its own alignment.
			std::vector<uint64_t> m_User;
			std::vector<uint64_t> m_Acl;
			SECURITY_DESCRIPTOR m_Descriptor{};
			SECURITY_ATTRIBUTES m_Attributes{};
			bool m_bValid = false;
		};
	}

	mint fg_SpoolRecordSize(CSpoolMail const &_Mail)
	{
		return mc_SpoolRecordHead + mc_PayloadFixed + 5 * mc_TextHead + _Mail.m_RecipientName.f_GetLen() + _Mail.m_RecipientAddress.f_GetLen()
			+ _Mail.m_Subject.f_GetLen() + _Mail.m_HtmlBody.f_GetLen() + _Mail.m_PlainText.f_GetLen();
	}

	void fg_EncodeSpoolHeader(std::string &o_Bytes)
	{
		o_Bytes.append(mc_SpoolHeader, size_t(mc_SpoolHeaderLength));
	}

	void fg_EncodeSpoolRecord(CSpoolMail const &_Mail, std::string &o_Bytes)
	{
		std::string Payload;
		Payload.reserve(size_t(fg_SpoolRecordSize(_Mail) - mc_SpoolRecordHead));
		fg_AddU32(Payload, uint32_t(_Mail.m_nAttempts));
		fg_AddU32(Payload, uint32_t(_Mail.m_Importance));
		fg_AddText(Payload, _Mail.m_RecipientName);
		fg_AddText(Payload, _Mail.m_RecipientAddress);
		fg_AddText(Payload, _Mail.m_Subject);
		fg_AddText(Payload, _Mail.m_HtmlBody);
		fg_AddText(Payload, _Mail.m_PlainText);

		NDataProcessing::CDigest_MD5 Digest = NDataProcessing::fg_DigestMD5(Payload.data(), mint(Payload.size()));
		o_Bytes.append(mc_Marker, 4);
		fg_AddU32(o_Bytes, uint32_t(Payload.size()));
		o_Bytes.append(reinterpret_cast<char const *>(Digest.m_Bytes), 16);
		o_Bytes += Payload;
	}

	CSpoolDecoded fg_DecodeSpool(uint8_t const *_pData, mint _Count)
	{
		CSpoolDecoded Result;
		auto fDamage = [&](CStr const &_Fault) {
			if (Result.m_nDamaged++ == 0)
				Result.m_FirstFault = _Fault;
		};

		mint Position = 0;
		if (_Count >= mc_SpoolHeaderLength && memcmp(_pData, mc_SpoolHeader, size_t(mc_SpoolHeaderLength)) == 0)
			Position = mc_SpoolHeaderLength;
		else
		{
			// Not ours, or its head was damaged: whatever records are in it are still looked for.
			fDamage(CStr(mc_pNoHeader));
			Position = fg_FindMarker(_pData, _Count, 0);
		}

		while (Position < _Count)
		{
			if (_Count - Position < 4 || memcmp(_pData + Position, mc_Marker, 4) != 0)
			{
				fDamage(fg_Format(mc_pStrayBytes, Position));
				Position = fg_FindMarker(_pData, _Count, Position + 1);
				continue;
			}
			if (_Count - Position < mc_SpoolRecordHead)
			{
				fDamage(fg_Format(mc_pTruncated, Position));
				break;
			}
			mint Length = fg_ReadU32(_pData + Position + 4);
			uint8_t const *pPayload = _pData + Position + mc_SpoolRecordHead;
			if (Length > _Count - Position - mc_SpoolRecordHead)
			{
				fDamage(fg_Format(mc_pPastEnd, Position));
				Position = fg_FindMarker(_pData, _Count, Position + 1);
				continue;
			}
			NDataProcessing::CDigest_MD5 Digest = NDataProcessing::fg_DigestMD5(pPayload, Length);
			if (memcmp(Digest.m_Bytes, _pData + Position + 8, 16) != 0)
			{
				fDamage(fg_Format(mc_pChecksum, Position));
				Position = fg_FindMarker(_pData, _Count, Position + 1);
				continue;
			}
			CSpoolMail Mail;
			if (fg_DecodePayload(pPayload, Length, Mail))
				Result.m_Mails.f_Insert(static_cast<CSpoolMail &&>(Mail));
			else
				fDamage(fg_Format(mc_pBadPayload, Position));
			Position += mc_SpoolRecordHead + Length;
		}
		return Result;
	}

	CSpoolFile::CSpoolFile(CStr const &_Path)
		: m_Path(_Path)
	{
	}

	CSpoolFile::EReadResult CSpoolFile::f_Read(mint _Limit, std::string &o_Bytes, bool &o_bLonger, CStr &o_Error) const
	{
		o_Bytes.clear();
		o_bLonger = false;
		std::wstring Path = fg_WindowsPath(m_Path);
		// A write that never reached its rename; the spool beside it is the last whole one.
		DeleteFileW((Path + L".tmp").c_str());

		HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

	bool CSpoolFile::f_Write(std::string const &_Bytes, CStr &o_Error) const
	{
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
			DeleteFileW(Temporary.c_str());
		return bOk;
	}

	bool CSpoolFile::f_Remove(CStr &o_Error) const
	{
		std::wstring Path = fg_WindowsPath(m_Path);
		if (DeleteFileW(Path.c_str()))
			return true;
		DWORD Error = GetLastError();
		if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND)
			return true;
		o_Error = fg_WindowsError("DeleteFileW", Error);
		return false;
	}

	bool CSpoolFile::f_SetAside(CStr &o_NewPath, CStr &o_Error) const
	{
		NTime::CCalendar Local = NTime::fg_GetLocalTime().f_GetCalendar();
		CStr Base = fg_Format("{}.damaged-{}{sj2,sf0}{sj2,sf0}-{sj2,sf0}{sj2,sf0}{sj2,sf0}", m_Path, Local.m_Year, Local.m_Month, Local.m_DayOfMonth,
			Local.m_Hour, Local.m_Minute, Local.m_Second);
		std::wstring Path = fg_WindowsPath(m_Path);
		for (int32_t i = 0; i < 100; ++i)
		{
			CStr NewPath = i == 0 ? Base : fg_Format("{}-{}", Base, i);
			if (MoveFileExW(Path.c_str(), fg_WindowsPath(NewPath).c_str(), MOVEFILE_WRITE_THROUGH))
			{
				o_NewPath = NewPath;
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
