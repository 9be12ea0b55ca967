#pragma once

// The mail spool: the mails still queued when the mailer stops, kept in one file beside the logs
// and sent at the next start. The file holds mail bodies, and welcome mails carry initial
// passwords: it is written with a DACL that grants the writing user alone, and its content never
// reaches a log line (the texts here name positions and counts only).
//
//   file    = header record*
//   header  = "QE SMTP spool 1\n"                                  16 bytes
//   record  = "MAIL" u32 payload-length md5(payload)[16] payload   little-endian
//   payload = i32 attempts, i32 importance, text recipient-name, text recipient-address,
//             text subject, text html-body, text plain-text
//   text    = u8 encoding tag, u32 byte count, bytes
//
// Decoding never stops at a fault: a bad header, a record whose checksum does not match, or one
// that runs past the end is counted as damage and the search goes on at the next "MAIL" marker, so
// one damaged spot costs at most the records it touches. Writing goes to "<name>.tmp", is flushed,
// then renamed over the spool: a crash mid-write leaves the previous spool whole (the leftover
// temporary file is removed at the next read).

#include <cstdint>
#include <string>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	struct CSpoolMail
	{
		NStr::CStr m_RecipientName;
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
		NStr::CStr m_HtmlBody;
		NStr::CStr m_PlainText;
		int32_t m_Importance = 0;
		int32_t m_nAttempts = 0;
	};

	struct CSpoolDecoded
	{
		NContainer::TCVector<CSpoolMail> m_Mails;
		// Damaged spots (each may have cost records); the first one's description.
		mint m_nDamaged = 0;
		NStr::CStr m_FirstFault;
	};

	inline constexpr char const mc_SpoolHeader[] = "QE SMTP spool 1\n";
	inline constexpr mint mc_SpoolHeaderLength = 16;
	inline constexpr mint mc_SpoolRecordHead = 24;

	// The bytes one mail takes in the file.
	mint fg_SpoolRecordSize(CSpoolMail const &_Mail);
	void fg_EncodeSpoolHeader(std::string &o_Bytes);
	void fg_EncodeSpoolRecord(CSpoolMail const &_Mail, std::string &o_Bytes);
	CSpoolDecoded fg_DecodeSpool(uint8_t const *_pData, mint _Count);

	// The spool file at one path (framework form, '/' separators).
	class CSpoolFile
	{
	public:
		enum EReadResult
		{
			EReadResult_Absent,
			EReadResult_Read,
			EReadResult_Failed, // o_Error says why; the file stays where it is
		};

		explicit CSpoolFile(NStr::CStr const &_Path = {});

		NStr::CStr const &f_GetPath() const noexcept
		{
			return m_Path;
		}
		bool f_IsSet() const noexcept
		{
			return !m_Path.f_IsEmpty();
		}

		// At most _Limit bytes; o_bLonger when the file holds more. A leftover temporary file goes first.
		EReadResult f_Read(mint _Limit, std::string &o_Bytes, bool &o_bLonger, NStr::CStr &o_Error) const;
		// Temporary file with the owner-only DACL, flushed, renamed over the spool. The folder is made
		// when missing.
		bool f_Write(std::string const &_Bytes, NStr::CStr &o_Error) const;
		// True when there is no spool afterwards.
		bool f_Remove(NStr::CStr &o_Error) const;
		// Renamed to "<name>.damaged-<local time>[-n]" and kept for a person to look at.
		bool f_SetAside(NStr::CStr &o_NewPath, NStr::CStr &o_Error) const;

	private:
		NStr::CStr m_Path;
	};
}
