// Records of server writes in doubt: see sync_doubt_journal.h.

#include "authintegration/sync/state/sync_doubt_journal.h"

#include <cstring>
#include <stdexcept>

#include "authintegration/sync/state/sync_state_file.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Keeps the writes in doubt twice: as open records in m_Records and as a log of BEGN, MAIL
		// and DONE records in a file. f_Load replays the log into the map and rewrites the file
		// with the open records alone. f_Begin, f_Mailed and f_Done then change the map and append
		// their record through fp_Append, which first rebuilds the file from the map when it is
		// not open. What the map holds at the moment of an append therefore decides what such a
		// rebuilt file contains. f_Compact rebuilds it too, to shed finished records.
		constexpr char const mc_KindBegin[] = "BEGN";
		constexpr char const mc_KindMailed[] = "MAIL";
		constexpr char const mc_KindDone[] = "DONE";

		constexpr char const *mc_pNoHeader = "no header at the start";
		constexpr char const *mc_pPastEnd = "the record at offset {} runs past the end";
		constexpr char const *mc_pDigest = "the record at offset {} does not match its digest";
		constexpr char const *mc_pBadRecord = "the record at offset {} does not decode";
		constexpr char const *mc_pTooLong = "the file is longer than {} bytes";
		constexpr char const *mc_pSetAside = "The file of creations in doubt '{}' is damaged ({}); it was set aside as '{}', and the {} records before "
											 "the damage are kept.";
		constexpr char const *mc_pNotSetAside =
			"The file of creations in doubt '{}' is damaged ({}) and could not be set aside ({}); the {} records before the damage are kept.";
		constexpr char const *mc_pUnreadable = "The file of creations in doubt '{}' could not be read ({}); nothing was taken from it.";
		constexpr char const *mc_pNotRewritten = "The file of creations in doubt '{}' could not be written ({}).";
		constexpr char const *mc_pBeginFailed = "The record of a creation could not be written to '{}' ({}); nothing is created until it can be";

	}

	CDoubtJournal::CDoubtJournal(CStr const &_Path)
		: m_File(_Path)
	{
	}

	// The fields go out in the order fs_Decode reads them, so both must change together. m_bMailed
	// is not in the payload: fp_Encode writes it as a MAIL record of its own.
	void CDoubtJournal::fs_EncodeBegin(CDoubtRecord const &_Record, std::string &o_Bytes)
	{
		CStateWriter Payload;
		Payload.f_U64(_Record.m_Id);
		Payload.f_U32(uint32_t(_Record.m_Kind));
		// A creation's -1 is stored as 0xFFFFFFFF, which the cast in fs_Decode turns back into -1.
		Payload.f_U32(uint32_t(_Record.m_Object));
		Payload.f_Text(_Record.m_GUID);
		Payload.f_Text(_Record.m_Name);
		NVel::NQE::NSMTP::fg_AddSpoolRecord(mc_KindBegin, Payload.f_Bytes(), o_Bytes);
	}

	void CDoubtJournal::fs_EncodeMark(char const *_pKind, uint64_t _Id, std::string &o_Bytes)
	{
		CStateWriter Payload;
		Payload.f_U64(_Id);
		NVel::NQE::NSMTP::fg_AddSpoolRecord(_pKind, Payload.f_Bytes(), o_Bytes);
	}

	// Replays the records in file order: BEGN 1, BEGN 2, MAIL 2, DONE 1 leaves record 2 with its
	// mail mark, o_MaxId 2 and o_nFinished 1. A header with nothing after it is a whole file
	// without records.
	bool CDoubtJournal::fs_Decode(uint8_t const *_pData, mint _Count, CRecords &o_Records, uint64_t &o_MaxId, mint &o_nFinished, CStr &o_Fault)
	{
		o_Records.clear();
		o_MaxId = 0;
		o_nFinished = 0;
		if (_Count < mc_HeaderLength || std::memcmp(_pData, mc_Header, size_t(mc_HeaderLength)) != 0)
		{
			o_Fault = mc_pNoHeader;
			return false;
		}
		for (mint Position = mc_HeaderLength; Position < _Count;)
		{
			mint Length = 0;
			NVel::NQE::NSMTP::ESpoolRecord Check = NVel::NQE::NSMTP::fg_CheckSpoolRecord(_pData, _Count, Position, Length);
			// The next record is found through this one's length, which a damaged record cannot
			// vouch for, so reading stops here rather than skipping ahead.
			if (Check != NVel::NQE::NSMTP::ESpoolRecord_Whole)
			{
				o_Fault = fg_Format(Check == NVel::NQE::NSMTP::ESpoolRecord_Digest ? mc_pDigest : mc_pPastEnd, Position);
				return false;
			}
			char const *pKind = reinterpret_cast<char const *>(_pData + Position);
			uint8_t const *pPayload = _pData + Position + mc_RecordHead;
			std::string Payload(reinterpret_cast<char const *>(pPayload), size_t(Length));
			CStateReader Reader(Payload);
			uint64_t Id = 0;
			bool bGood = Reader.f_U64(Id);
			if (bGood && std::memcmp(pKind, mc_KindBegin, 4) == 0)
			{
				CDoubtRecord Record;
				Record.m_Id = Id;
				uint32_t Kind = 0, Object = 0;
				// f_AtEnd refuses a payload with bytes left over, and a second BEGN for an id
				// still open counts as damage, so a record must never be written twice.
				bGood = Reader.f_U32(Kind) && Reader.f_U32(Object) && Reader.f_Text(Record.m_GUID) && Reader.f_Text(Record.m_Name) && Reader.f_AtEnd()
					&& Kind >= EDoubtKind_Resource && Kind <= EDoubtKind_Group && !o_Records.count(Id);
				Record.m_Kind = EDoubtKind(Kind);
				Record.m_Object = int32_t(Object);
				if (bGood)
					o_Records[Id] = Record;
			}
			else if (bGood && std::memcmp(pKind, mc_KindMailed, 4) == 0)
			{
				// A mark of a record already finished (or never begun) changes nothing.
				if ((bGood = Reader.f_AtEnd()) && o_Records.count(Id))
					o_Records[Id].m_bMailed = true;
			}
			else if (bGood && std::memcmp(pKind, mc_KindDone, 4) == 0)
			{
				// A DONE without an open record is accepted but not counted; fp_Append leaves one
				// behind when f_Done finds the file closed.
				if ((bGood = Reader.f_AtEnd()) && o_Records.erase(Id))
					++o_nFinished;
			}
			else
				bGood = false;
			if (!bGood)
			{
				o_Fault = fg_Format(mc_pBadRecord, Position);
				return false;
			}
			// Finished records count as well, so a new id cannot match one already used in these
			// bytes.
			if (Id > o_MaxId)
				o_MaxId = Id;
			// A MAIL at offset 16 has a head of 24 bytes and a payload of 8, so the next record
			// starts at 48.
			Position += mc_RecordHead + Length;
		}
		return true;
	}

	// Finished records are gone from the map and so from the result. m_bLeftToNextStart is not
	// written, which is why the next start sees such a record as an ordinary open one.
	std::string CDoubtJournal::fp_Encode() const
	{
		std::string Bytes(mc_Header, size_t(mc_HeaderLength));
		for (auto const &[Id, Record] : m_Records)
		{
			fs_EncodeBegin(Record, Bytes);
			if (Record.m_bMailed)
				fs_EncodeMark(mc_KindMailed, Id, Bytes);
		}
		return Bytes;
	}

	void CDoubtJournal::f_Load(CStr &o_Note)
	{
		m_Records.clear();
		m_nFinishedInFile = 0;
		m_ReadError = CStr();
		o_Note = CStr();
		if (!m_File.f_IsSet())
			return;
		std::string Bytes;
		bool bLonger = false;
		CStr Error;
		switch (m_File.f_Read(mc_MaxBytes, Bytes, bLonger, Error))
		{
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Absent:
			return;
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Failed:
			// Records it may hold must not be overwritten: nothing is begun until a read succeeds.
			m_ReadError = Error;
			o_Note = fg_Format(mc_pUnreadable, m_File.f_GetPath(), Error);
			return;
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Read:
			break;
		}
		uint64_t MaxId = 0;
		mint nFinished = 0;
		CStr Fault;
		// A file over the limit is not decoded at all, so no record is taken from it; a damaged
		// one still yields the records before the damage.
		bool bWhole = !bLonger && fs_Decode(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()), m_Records, MaxId, nFinished, Fault);
		if (bLonger)
			Fault = fg_Format(mc_pTooLong, mc_MaxBytes);
		// Ids need to differ only within one file: with 1 to 5 begun and 5 alone still open, the
		// next is 6, while a file without records starts again at 1.
		m_NextId = MaxId + 1;
		if (!bWhole)
		{
			CStr NewPath;
			if (m_File.f_SetAside(NewPath, Error))
				o_Note = fg_Format(mc_pSetAside, m_File.f_GetPath(), Fault, NewPath, mint(m_Records.size()));
			else
				o_Note = fg_Format(mc_pNotSetAside, m_File.f_GetPath(), Fault, Error, mint(m_Records.size()));
		}
		// The file from here on holds the open records alone, and stays open for appends.
		if (!m_File.f_Replace(fp_Encode(), Error))
		{
			CStr Line = fg_Format(mc_pNotRewritten, m_File.f_GetPath(), Error);
			o_Note = o_Note.f_IsEmpty() ? Line : o_Note + " " + Line;
		}
	}

	// True also when there is no path, as the map is then the only store. On false the caller's
	// change is not known to be in the file.
	bool CDoubtJournal::fp_Append(std::string const &_Bytes, CStr &o_Error)
	{
		if (!m_File.f_IsSet())
			return true;
		if (!m_ReadError.f_IsEmpty())
		{
			o_Error = CStr("the file could not be read: ") + m_ReadError;
			return false;
		}
		if (!m_File.f_IsOpen())
		{
			// First record of a new file, or the file could not be written before: it holds the open
			// records (this one's comes with it when it is a BEGN).
			if (!m_File.f_Replace(fp_Encode(), o_Error))
				return false;
			// The rebuilt file came from the open records alone, so it holds no finished ones.
			m_nFinishedInFile = 0;
		}
		if (m_File.f_Append(_Bytes, o_Error))
			return true;
		// A write that failed part way may have left a torn record: the next append starts a new file.
		m_File.f_Close();
		return false;
	}

	uint64_t CDoubtJournal::f_Begin(EDoubtKind _Kind, int32_t _Object, CStr const &_GUID, CStr const &_Name)
	{
		CDoubtRecord Record;
		Record.m_Id = m_NextId;
		Record.m_Kind = _Kind;
		Record.m_Object = _Object;
		Record.m_GUID = _GUID;
		Record.m_Name = _Name;
		std::string Bytes;
		fs_EncodeBegin(Record, Bytes);
		CStr Error;
		// Read before fp_Append, which may open the file itself and so change the answer.
		bool bOpen = m_File.f_IsOpen();
		if (!bOpen)
			m_Records[Record.m_Id] = Record; // the new file's content includes it
		// With the file closed, the rebuilt content already holds this BEGN. Appending it again
		// would repeat the id, and fs_Decode would take the file for damaged there.
		if (!fp_Append(bOpen ? Bytes : std::string(), Error))
		{
			// Takes back the early insertion, so that a later rebuild does not write a creation
			// that was never sent. m_NextId has not moved, and the id is used again.
			m_Records.erase(Record.m_Id);
			CStr Text = fg_Format(mc_pBeginFailed, m_File.f_GetPath(), Error);
			throw std::runtime_error(std::string(Text.f_GetStr(), size_t(Text.f_GetLen())));
		}
		m_Records[Record.m_Id] = Record;
		++m_NextId;
		return Record.m_Id;
	}

	bool CDoubtJournal::f_Mailed(uint64_t _Id, CStr &o_Error)
	{
		auto Found = m_Records.find(_Id);
		if (Found == m_Records.end())
			return true;
		// Set before the append, so that a rebuild includes the mark even if this write fails. A
		// MAIL that then appears twice does no harm, as decoding just sets the flag again.
		Found->second.m_bMailed = true;
		std::string Bytes;
		fs_EncodeMark(mc_KindMailed, _Id, Bytes);
		return fp_Append(Bytes, o_Error);
	}

	bool CDoubtJournal::f_Done(uint64_t _Id, CStr &o_Error)
	{
		// Erased before the append, so that a rebuild leaves the record out. If the append fails,
		// the record is gone from memory but may still be open in the file until the next rebuild.
		// An unknown id counts as done.
		if (!m_Records.erase(_Id))
			return true;
		std::string Bytes;
		fs_EncodeMark(mc_KindDone, _Id, Bytes);
		if (!fp_Append(Bytes, o_Error))
			return false;
		++m_nFinishedInFile;
		return true;
	}

	void CDoubtJournal::f_LeaveToNextStart(uint64_t _Id)
	{
		// Memory only: nothing is appended, and f_Records still returns the record, so callers
		// have to look at the flag.
		auto Found = m_Records.find(_Id);
		if (Found != m_Records.end())
			Found->second.m_bLeftToNextStart = true;
	}

	bool CDoubtJournal::f_HasOpen() const
	{
		for (auto const &[Id, Record] : m_Records)
		{
			if (!Record.m_bLeftToNextStart)
				return true;
		}
		return false;
	}

	bool CDoubtJournal::f_Compact(CStr &o_Error)
	{
		// A closed file needs no compaction here, because the next append rebuilds it from the
		// open records anyway.
		if (!m_File.f_IsSet() || m_nFinishedInFile == 0 || !m_File.f_IsOpen())
			return true;
		if (!m_File.f_Replace(fp_Encode(), o_Error))
			return false;
		m_nFinishedInFile = 0;
		return true;
	}

	char const *CDoubtJournal::f_GetInvariantFault() const
	{
		for (auto const &[Id, Record] : m_Records)
		{
			if (Id != Record.m_Id || Id == 0 || Id >= m_NextId)
				return "a record's id is not its key, or not below the next id";
			if (Record.m_GUID.f_IsEmpty())
				return "a record without a GUID";
			// Both sides must agree: a conversion has an object of 0 or more, and the other kinds
			// have a negative one.
			if ((Record.m_Kind == EDoubtKind_Conversion) != (Record.m_Object >= 0))
				return "a conversion without its resource, or a creation with one";
			if (Record.m_bMailed && Record.m_Kind != EDoubtKind_Resource)
				return "a mail mark on a record that is not a resource creation";
		}
		return nullptr;
	}
}
