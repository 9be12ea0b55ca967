#pragma once

// Server writes whose outcome may be unknown: a creation (of a resource or a resource group) or a ghost
// conversion whose answer never came (a time-out, a dropped session, a process killed while it waited).
// The server may have carried the call out: a resource would then exist that nobody knows the password
// of, or a group that the next run, not pairing by name, would create a second time ("Dev (2)"). So
// each such write is recorded before it is sent, in a file beside the state file, and the record
// stays until everything that follows from the write is safe:
//
//   resource creation    BEGN before ResourceCreate; MAIL once the welcome mail is in the mail
//                        journal (f_SendMail returned true); DONE once the pairing is written
//   ghost conversion     BEGN before the ResourceSetProperties that converts it; DONE once its
//                        welcome mail is in the mail journal
//   group creation       BEGN before ResourceGroupCreate; DONE once a group map that pairs it is
//                        written on the server
//
// The next run resolves every record still open before it pairs or creates anything
// (resource_changes.cpp, group_changes.cpp): it looks for what the call left behind and drops the
// record when the call left nothing.
//
// Why a file of its own and appends: a first run creates thousands of accounts, and each record is
// written twice or three times. Rewriting the state file whole for each (it holds every GUID the
// queries found) would cost a temporary file, a flush and a rename per record; an append is one
// write to an open file. Appends are not flushed, as the mail journal's are not: a process killed
// after a write loses nothing the system took (a machine that loses power may lose the last records,
// as it may lose the last mails). The file is rewritten whole (temporary file, flush, rename) only
// when it is opened and when a run finds finished records in it.
//
//   file    = header record*
//   header  = "KVXSyncDoubt v1\n"                                  16 bytes
//   record  = kind[4] u32 payload-length md5(payload)[16] payload   little-endian
//   BEGN    = u64 id, u32 what (1 resource, 2 conversion, 3 group), i32 object (the converted
//             resource's id, else -1), text GUID key, text name asked for
//   MAIL    = u64 id                                               the welcome mail is journaled
//   DONE    = u64 id                                               nothing left in doubt
//
// Each record is whole or damaged on its own (its digest). A damaged record or one that runs past
// the end ends the reading: the records before it are taken, the file is set aside for a person
// ("<name>.damaged-<local time>") with a log line, and a new one holds what was taken. A file that
// cannot be read at all is left as it is and read again at the next run; meanwhile nothing is begun, so
// the writes that need a record wait (CDirectorySync::fp_CreationsWait) while the rest of a run goes on.
// Without a path (tests, benchmarks without a folder) the records are kept in memory only.

#include <cstdint>
#include <map>
#include <string>

#include "appobjects/smtp/smtp_spool.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::NStr::CStr;

	enum EDoubtKind : uint32_t
	{
		EDoubtKind_Resource = 1,
		EDoubtKind_Conversion = 2,
		EDoubtKind_Group = 3,
	};

	struct CDoubtRecord
	{
		uint64_t m_Id = 0;
		EDoubtKind m_Kind = EDoubtKind_Resource;
		// The converted resource's id; -1 for creations.
		int32_t m_Object = -1;
		CStr m_GUID;
		CStr m_Name;
		// The welcome mail is in the mail journal (resource creations).
		bool m_bMailed = false;
		// Left to the next start: this process holds the mail in memory only (the mail journal could not
		// be written), so it must not send another; a new process cannot know whether it went out.
		bool m_bLeftToNextStart = false;
	};

	class CDoubtJournal
	{
	public:
		static constexpr char const *mc_pFileName = "SyncDoubt.dat";
		static constexpr char const mc_Header[] = "KVXSyncDoubt v1\n";
		static constexpr mint mc_HeaderLength = 16;
		static constexpr mint mc_RecordHead = NVel::NQE::NSMTP::mc_SpoolRecordHead;
		// Larger files are taken for damaged (a record is well under 1 KB; a first run of 100,000
		// creations writes about 30 MB before its first compaction).
		static constexpr mint mc_MaxBytes = mint(256) * 1024 * 1024;

		using CRecords = std::map<uint64_t, CDoubtRecord>;

		// An empty path keeps the records in memory only.
		explicit CDoubtJournal(CStr const &_Path = CStr());

		CStr const &f_GetPath() const
		{
			return m_File.f_GetPath();
		}
		// Another file (before f_Load); the records held are forgotten.
		void f_SetPath(CStr const &_Path)
		{
			m_File.f_SetPath(_Path);
			m_Records.clear();
			m_nFinishedInFile = 0;
			m_ReadError = CStr();
		}

		// Reads the file: the records still open are taken, the file is rewritten with them alone.
		// o_Note is a log line for anything but a plain read or an absent file. A file that could not be
		// read is not overwritten: f_Begin fails until a later f_Load reads it (f_ReadFailed).
		void f_Load(CStr &o_Note);
		bool f_ReadFailed() const
		{
			return !m_ReadError.f_IsEmpty();
		}

		// The record is in the file when this returns; throws when it cannot be written (then the write it
		// stands for must not be sent).
		uint64_t f_Begin(EDoubtKind _Kind, int32_t _Object, CStr const &_GUID, CStr const &_Name);
		// Marks that fail to be written leave the record open in the file, so the next start resolves it
		// again (a second welcome mail, never none); o_Error says why.
		bool f_Mailed(uint64_t _Id, CStr &o_Error);
		bool f_Done(uint64_t _Id, CStr &o_Error);
		// The record stays in the file for the next start, and this process resolves it no more.
		void f_LeaveToNextStart(uint64_t _Id);

		// The open records; those left to the next start are not this process's to resolve.
		CRecords const &f_Records() const
		{
			return m_Records;
		}
		bool f_HasOpen() const;

		// Rewrites the file with the open records alone when it holds finished ones.
		bool f_Compact(CStr &o_Error);

		// Null when sound.
		char const *f_GetInvariantFault() const;

		static void fs_EncodeBegin(CDoubtRecord const &_Record, std::string &o_Bytes);
		static void fs_EncodeMark(char const *_pKind, uint64_t _Id, std::string &o_Bytes);
		// The records still open after the file's bytes; false with o_Fault (a position and what is
		// wrong) at a damaged place, the records before it in o_Records.
		static bool fs_Decode(uint8_t const *_pData, mint _Count, CRecords &o_Records, uint64_t &o_MaxId, mint &o_nFinished, CStr &o_Fault);

	private:
		bool fp_Append(std::string const &_Bytes, CStr &o_Error);
		std::string fp_Encode() const;

		NVel::NQE::NSMTP::CSpoolFile m_File;
		CRecords m_Records;
		uint64_t m_NextId = 1;
		// Records of the file that are finished (their DONE is in it).
		mint m_nFinishedInFile = 0;
		CStr m_ReadError;
	};
}
