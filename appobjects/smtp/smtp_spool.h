#pragma once

// The mail spool: the journal of the mail queue, one file beside the logs. A record is appended when
// a mail is queued and another when it leaves the queue (sent, discarded or dropped), so a process
// that dies at any point leaves every mail it had queued in the file; the next start sends those
// again. The file holds mail bodies, and welcome mails carry initial passwords: it is written with a
// DACL that grants the writing user alone, and its content never reaches a log line (the texts here
// name positions and counts only).
//
//   file    = header record*
//   header  = "QE SMTP spool 4\n"                                  16 bytes
//   record  = kind[4] u32 payload-length md5(payload)[16] payload   little-endian
//   kind    = "MAIL" | "DONE" | "TIME"
//   MAIL    = u64 id, i64 queued (ms since 1970, UTC), i32 attempts, i32 importance, u32 flags
//             (1: carries an initial password; 2: a Lost Mail Report), i64 age-from (ms since 1970,
//             UTC), text recipient-name, text recipient-address, text subject, text account (whose
//             initial password it carries; empty for other mails; for a Lost Mail Report the note lines
//             it lists, smtp_lost_mail_note.h), text html-body, text plain-text
//   DONE    = u64 id                                               the mail with that id has gone
//   TIME    = i64 ms since 1970, UTC                               the writer was running then
//   text    = u8 encoding tag, u32 byte count, bytes
//
// The age limit counts the time a mail waited while a mailer was running, not the time between a stop
// and the next start. A mail's age-from is the time its age counts from in the writer's clock; the
// latest time the file shows its writer running (its TIME records, and any age-from, which lies before
// the record's writing) ends the age the file gives a mail: the reader's age-from is its own time less
// that age. A whole write begins with a TIME record, and the writer appends one now and then while
// mails are pending and at a stop: a killed writer's last stretch counts in part.
//
// The flag 2 came later within the fourth version: a reader that does not know it takes a report for a
// plain mail and its list for no account, which is what that reader did with every report.
//
// Earlier versions are still read. The third ("QE SMTP spool 3\n") has MAIL records without the
// account. The second ("QE SMTP spool 2\n") has MAIL records without the flags
// and the age-from: a mail's age counts from its queued time to the latest queued time in the file
// (the file shows no more of its writer's running). The first ("QE SMTP spool 1\n", written whole at
// a stop) has MAIL records without the id and the times and no DONE records: its mails are numbered in
// file order, their age counts from the reading.
//
// Decoding never stops at a fault: a bad header, a record whose checksum does not match, or one
// that runs past the end is counted as damage and the search goes on at the next record marker, so
// one damaged spot costs at most the records it touches (a lost DONE record means a mail sent again,
// a lost MAIL record a mail lost). Each stretch between the last whole record and the next is read
// once more for what it cost: every record in it that is no DONE or TIME record is a lost mail, named
// by its recipient address, subject and account as far as its own field lengths still lead to them
// (never its body). A lost mail whose DONE record was read had gone already and is not counted. A
// stretch of zero bytes holds no record (a file extended by a crash, or zeros written behind it): it
// is damage, but no mail. A file without our header in which no whole record is found and which is
// not all zeros could not be read at all (m_bUnreadable): what it held is not known from it.
//
// The names journal ("EmailSpoolNames.dat" beside the spool) repeats, for every pending mail, the few
// names a report needs, so that a spool overwritten or cut beyond reading still tells which mails it
// held (and which accounts' initial passwords with them). It is written in step with the spool (the
// same ids; appended after the spool's record, written whole after the spool's whole writes) and
// trusted only when the spool is found damaged and the journal itself reads whole:
//
//   file    = "QE SMTP names 1\n" record*                         16 bytes, then the spool's framing
//   NAME    = u64 id, u32 flags (1: carries an initial password), text account, text recipient-address,
//             text subject
//   DONE    = u64 id
//
// Appends are single writes to the open file: a process killed
// between two of them leaves whole records. A whole new content (at the start, and when the file
// holds more gone mails than pending ones) goes to "<name>.tmp", is flushed, then renamed over the
// spool: a crash mid-write leaves the previous spool whole (the leftover is removed at the next read).

#include <cstdint>
#include <string>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	struct CSpoolMail
	{
		uint64_t m_Id = 0;
		// 0: not known (a first-version record).
		int64_t m_QueuedMilliseconds = 0;
		// The age limit counts from this time; 0: not known (a first-version record).
		int64_t m_AgeFromMilliseconds = 0;
		// Never dropped for room (smtp_mail_queue.h).
		bool m_bCarriesPassword = false;
		NStr::CStr m_RecipientName;
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
		// Whose initial password it carries (empty: not known, or no password); for a Lost Mail Report, the
		// note lines it lists.
		NStr::CStr m_Account;
		bool m_bLostMailReport = false;
		NStr::CStr m_HtmlBody;
		NStr::CStr m_PlainText;
		int32_t m_Importance = 0;
		int32_t m_nAttempts = 0;
	};

	// A mail whose record was damaged: what its record still gives (its fields may be damaged too).
	struct CSpoolLost
	{
		// Where its record began.
		mint m_Position = 0;
		// The recipient address and the subject were read.
		bool m_bNamed = false;
		bool m_bCarriesPassword = false;
		// 0: not read.
		uint64_t m_Id = 0;
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
		NStr::CStr m_Account;
	};

	struct CSpoolDecoded
	{
		// The mails still pending (a MAIL record without a DONE record), in file order.
		NContainer::TCVector<CSpoolMail> m_Mails;
		// Damaged spots (each may have cost records); the first one's description.
		mint m_nDamaged = 0;
		NStr::CStr m_FirstFault;
		uint64_t m_MaxId = 0;
		// MAIL and DONE records read whole.
		mint m_nRecords = 0;
		// 1 to 4 from the header; 0 when the header is missing.
		int32_t m_Version = 0;
		// No header and no whole record in bytes that are not all zeros: nothing could be read.
		bool m_bUnreadable = false;
		// The ids of the DONE records read (mails gone before any damage).
		NContainer::TCVector<uint64_t> m_DoneIds;
		// The latest time the file shows its writer running (ms since 1970, UTC); 0: none.
		int64_t m_LastRunMilliseconds = 0;
		// The mails the damage cost, in file order.
		NContainer::TCVector<CSpoolLost> m_Lost;
	};

	inline constexpr char const mc_SpoolHeader[] = "QE SMTP spool 4\n";
	inline constexpr char const mc_SpoolHeaderVersion3[] = "QE SMTP spool 3\n";
	inline constexpr char const mc_SpoolHeaderVersion2[] = "QE SMTP spool 2\n";
	inline constexpr char const mc_SpoolHeaderVersion1[] = "QE SMTP spool 1\n";
	inline constexpr mint mc_SpoolHeaderLength = 16;
	inline constexpr mint mc_SpoolRecordHead = 24;
	inline constexpr mint mc_SpoolDoneSize = mc_SpoolRecordHead + 8;
	inline constexpr mint mc_SpoolTimeSize = mc_SpoolRecordHead + 8;

	// The framing of one record, shared by the journals kept beside the spool: a 4-byte marker, the
	// payload's length (32 bits, little-endian), the payload's MD5, the payload.
	void fg_AddSpoolRecord(char const *_pMarker, std::string const &_Payload, std::string &o_Bytes);
	enum ESpoolRecord
	{
		ESpoolRecord_Whole,
		ESpoolRecord_Truncated, // fewer bytes left than a record's head
		ESpoolRecord_PastEnd, // the length runs past the end
		ESpoolRecord_Digest, // the payload does not match its digest
	};
	// Checks the record at _Position (its marker is the caller's); o_Length is its payload's length.
	ESpoolRecord fg_CheckSpoolRecord(uint8_t const *_pData, mint _Count, mint _Position, mint &o_Length) noexcept;

	// The bytes one mail's MAIL record takes in the file.
	mint fg_SpoolRecordSize(CSpoolMail const &_Mail);
	void fg_EncodeSpoolHeader(std::string &o_Bytes);
	void fg_EncodeSpoolRecord(CSpoolMail const &_Mail, std::string &o_Bytes);
	void fg_EncodeSpoolDone(uint64_t _Id, std::string &o_Bytes);
	void fg_EncodeSpoolTime(int64_t _Milliseconds, std::string &o_Bytes);
	CSpoolDecoded fg_DecodeSpool(uint8_t const *_pData, mint _Count);

	// The names journal.
	struct CSpoolName
	{
		uint64_t m_Id = 0;
		bool m_bCarriesPassword = false;
		NStr::CStr m_Account;
		NStr::CStr m_RecipientAddress;
		NStr::CStr m_Subject;
	};
	struct CSpoolNames
	{
		// The header was read and every record after it is whole: the pending names can be trusted.
		bool m_bSound = false;
		// NAME records without a DONE record, in file order.
		NContainer::TCVector<CSpoolName> m_Pending;
	};
	inline constexpr char const mc_SpoolNamesHeader[] = "QE SMTP names 1\n";
	void fg_EncodeSpoolNamesHeader(std::string &o_Bytes);
	void fg_EncodeSpoolName(CSpoolName const &_Name, std::string &o_Bytes);
	CSpoolNames fg_DecodeSpoolNames(uint8_t const *_pData, mint _Count);

	// "20240131-080309", local time: the stamp in the names of the files set beside the spool.
	NStr::CStr fg_SpoolFileTimeText();

	// A file of the spool folder at one path (framework form, '/' separators), created with the
	// owner-only DACL. The spool keeps it open for appending while the mailer uses it.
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
		~CSpoolFile();
		CSpoolFile(CSpoolFile const &) = delete;
		CSpoolFile &operator=(CSpoolFile const &) = delete;

		NStr::CStr const &f_GetPath() const noexcept
		{
			return m_Path;
		}
		// Closes the file of the path before.
		void f_SetPath(NStr::CStr const &_Path)
		{
			f_Close();
			m_Path = _Path;
		}
		bool f_IsSet() const noexcept
		{
			return !m_Path.f_IsEmpty();
		}
		bool f_IsOpen() const noexcept
		{
			return m_hFile != nullptr;
		}

		// At most _Limit bytes; o_bLonger when the file holds more. A leftover temporary file goes first.
		EReadResult f_Read(mint _Limit, std::string &o_Bytes, bool &o_bLonger, NStr::CStr &o_Error) const;
		// The whole content: temporary file with the owner-only DACL, flushed, renamed over the file,
		// which is then open for appending (closed when anything failed). The folder is made when missing.
		bool f_Replace(std::string const &_Bytes, NStr::CStr &o_Error);
		// One write at the end of the open file.
		bool f_Append(std::string const &_Bytes, NStr::CStr &o_Error);
		// Appends to the file, which is made (owner-only) when missing; need not be open.
		bool f_AppendOnce(std::string const &_Bytes, NStr::CStr &o_Error);
		enum ECreateResult
		{
			ECreateResult_Created,
			ECreateResult_Exists, // there is a file of that name: nothing was written
			ECreateResult_Failed, // o_Error says why
		};
		// A new file (owner-only) with the bytes; never one that is there.
		ECreateResult f_Create(std::string const &_Bytes, NStr::CStr &o_Error);
		// The open file cut to its first _Length bytes; appends go on from there.
		bool f_Truncate(mint _Length, NStr::CStr &o_Error);
		void f_Close() noexcept;
		// True when there is no file afterwards.
		bool f_Remove(NStr::CStr &o_Error);
		// Set aside as "<name>.damaged-<local time>[-n]" for a person to look at: copied into a new file with
		// the owner-only DACL (it may hold initial passwords, and a file written by another hand may have any
		// rights), then removed. Without room for a copy it is renamed, its rights set afterwards, which need
		// not make it the owner's alone (smtp_spool.cpp says why). True once set aside; o_Error is set also
		// then, when the file may be readable by others than its owner, and says why.
		bool f_SetAside(NStr::CStr &o_NewPath, NStr::CStr &o_Error);

	private:
		bool fp_Open(NStr::CStr &o_Error);
		// The bytes into the file opened with the disposition (OPEN_ALWAYS, CREATE_NEW); m_bExisted: it failed
		// because the file is there.
		bool fp_WriteOnce(std::string const &_Bytes, uint32_t _Disposition, NStr::CStr &o_Error);

		NStr::CStr m_Path;
		void *m_hFile = nullptr;
		bool m_bExisted = false;
	};
}
