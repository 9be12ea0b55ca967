#pragma once

// The synchronisation's state that outlives the process: one file beside the mail spool (the Log
// folder), a small store of typed sections. Each owner encodes and decodes its own section; the store
// only keeps them whole.
//
//   file    = header section* digest
//   header  = "KVXSyncState v1\n"                                 16 bytes
//   section = u32 tag, u32 payload-length, payload                little-endian
//   digest  = md5(header and every section)[16]
//
// A file is taken whole or not at all: a wrong header or digest, a section that runs past the end or
// a tag met twice makes it damaged. A damaged file is set aside ("<name>.damaged-<local time>") for a
// person to look at; it is never read in part. What the owner makes of a file it lost (set aside, or
// not readable at all) is the owner's: the synchronisation takes it for a memory not known.
// Sections of tags this build does not know are kept and written back unchanged, so that a state a
// later build added survives a run of this one.
//
// Writing goes through the mail spool's file (appobjects/smtp/smtp_spool.h): a temporary file with a
// DACL that grants the service's account alone, flushed, then renamed over the state, so a crash
// mid-write leaves the previous state whole. A save writes only when the bytes differ from the last
// ones written or read.

#include <cstdint>
#include <map>
#include <string>

#include "appobjects/smtp/smtp_spool.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::NStr::CStr;

	// Little-endian fields of a section's payload.
	class CStateWriter
	{
	public:
		static void fs_AddU32(std::string &o_Bytes, uint32_t _Value);
		static uint32_t fs_ReadU32(uint8_t const *_pData);

		void f_U32(uint32_t _Value);
		void f_U64(uint64_t _Value);
		void f_I64(int64_t _Value)
		{
			f_U64(uint64_t(_Value));
		}
		// Encoding tag, byte count, bytes.
		void f_Text(CStr const &_Text);
		std::string &f_Bytes()
		{
			return m_Bytes;
		}

	private:
		std::string m_Bytes;
	};

	// Reads what CStateWriter wrote. A read past the end, or a text with an unknown encoding tag, fails
	// and every later read fails too: check f_IsGood (or the last read) once at the end.
	class CStateReader
	{
	public:
		explicit CStateReader(std::string const &_Bytes)
			: m_pData(reinterpret_cast<uint8_t const *>(_Bytes.data()))
			, m_pEnd(m_pData + _Bytes.size())
		{
		}
		bool f_U32(uint32_t &o_Value);
		bool f_U64(uint64_t &o_Value);
		bool f_I64(int64_t &o_Value);
		bool f_Text(CStr &o_Text);
		// A count that must fit in what is left, at _MinBytes each.
		bool f_Count(uint32_t &o_Count, mint _MinBytes);
		bool f_IsGood() const
		{
			return m_bGood;
		}
		bool f_AtEnd() const
		{
			return m_bGood && m_pData == m_pEnd;
		}

	private:
		uint8_t const *m_pData;
		uint8_t const *m_pEnd;
		bool m_bGood = true;
	};

	class CSyncStateFile
	{
	public:
		// Stored in the file: never renumber. Owners: sync_read_memory.cpp (1-3, 8-10), user_snapshot_file.cpp (16).
		// Sections 8-10 add what later builds keep of the things 1-3 describe, so 1-3 keep the form earlier
		// builds read (and 8 the form of the builds that wrote it before 9 came).
		enum ESection : uint32_t
		{
			ESection_NodeMemory = 1,
			ESection_Holds = 2,
			ESection_MissMarks = 3,
			ESection_GuardAdditions = 8,
			ESection_HoldStarts = 9,
			ESection_Leavers = 10,
			ESection_UserSnapshot = 16,
		};

		enum ELoad
		{
			ELoad_Absent,
			ELoad_Read,
			ELoad_SetAside, // damaged: moved away, nothing taken from it
			ELoad_Failed,   // could not be read (or not moved away): nothing taken from it
		};

		// The file's name in the Log folder.
		static constexpr char const *mc_pFileName = "SyncState.dat";
		static constexpr char const mc_Header[] = "KVXSyncState v1\n";
		static constexpr mint mc_HeaderLength = 16;
		// Larger files are taken for damaged (a state of 100,000 users takes a few MB).
		static constexpr mint mc_MaxBytes = mint(512) * 1024 * 1024;

		using CSections = std::map<uint32_t, std::string>;

		// An empty path keeps the state in memory only (nothing read or written).
		explicit CSyncStateFile(CStr const &_Path = CStr());

		CStr const &f_GetPath() const
		{
			return m_File.f_GetPath();
		}
		// Another file; what this object held of the last one is forgotten.
		void f_SetPath(CStr const &_Path)
		{
			m_File.f_SetPath(_Path);
			m_Sections.clear();
			m_OnDisk.clear();
		}

		// Reads the file into the sections (emptied first). o_Note is the log line for anything but a
		// plain read or an absent file.
		ELoad f_Load(CStr &o_Note);

		std::string const *f_Find(uint32_t _Tag) const;
		void f_Set(uint32_t _Tag, std::string &&_Payload);
		void f_Remove(uint32_t _Tag);

		// Writes the sections when they differ from what the file holds; false with o_Error when the
		// write failed (the file then keeps its last whole state).
		bool f_Save(CStr &o_Error);
		// A file whose sections do not make sense to their owner: moved away like a damaged one, and the
		// sections forgotten. False (the file where it was) when it could not be moved.
		bool f_SetAside(CStr &o_NewPath, CStr &o_Error);

		static std::string fs_Encode(CSections const &_Sections);
		// False with o_Fault (a position and what is wrong) when the bytes are not a whole state.
		static bool fs_Decode(uint8_t const *_pData, mint _Count, CSections &o_Sections, CStr &o_Fault);

	private:
		NVel::NQE::NSMTP::CSpoolFile m_File;
		CSections m_Sections;
		// The bytes the file holds as far as this object knows (read or last written).
		std::string m_OnDisk;
	};
}
