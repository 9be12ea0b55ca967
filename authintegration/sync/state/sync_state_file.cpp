// The synchronisation's state file: see sync_state_file.h.

#include "authintegration/sync/state/sync_state_file.h"

#include <cstring>

#include "authintegration/sync/sync_text.h"
#include "vel/storage/md5.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Log texts.
		constexpr char const *mc_pNoHeader = "no state header at the start";
		constexpr char const *mc_pShort = "the file ends before its digest";
		constexpr char const *mc_pDigest = "the file does not match its digest";
		constexpr char const *mc_pPastEnd = "the section at offset {} runs past the end";
		constexpr char const *mc_pTwice = "the section at offset {} repeats tag {}";
		constexpr char const *mc_pTooLong = "the file is longer than {} bytes";
		constexpr char const *mc_pSetAside =
			"The synchronisation's state file '{}' is damaged ({}); it was set aside as '{}'. Until the queries have been read again with every "
			"read succeeding for 24 hours, nothing missing from the directories is taken as gone.";
		constexpr char const *mc_pNotSetAside =
			"The synchronisation's state file '{}' is damaged ({}) and could not be set aside ({}); it is not overwritten and is read again at the "
			"next run. Until then nothing missing from the directories is taken as gone.";
		constexpr char const *mc_pUnreadable = "The synchronisation's state file '{}' could not be read ({}); it is not overwritten and is read again "
											   "at the next run. Until then nothing missing from the directories is taken as gone.";

		// A section is a u32 tag, a u32 payload length and the payload, so 10 bytes of payload
		// take 18 in the file. One MD5 digest of 16 bytes closes the whole file.
		constexpr mint mc_SectionHead = 8;
		constexpr mint mc_DigestLength = 16;

		void fg_AddU32(std::string &o_Bytes, uint32_t _Value)
		{
			CStateWriter::fs_AddU32(o_Bytes, _Value);
		}

		uint32_t fg_ReadU32(uint8_t const *_pData)
		{
			return CStateWriter::fs_ReadU32(_pData);
		}
	}

	void CStateWriter::fs_AddU32(std::string &o_Bytes, uint32_t _Value)
	{
		// Written byte by byte, low byte first, so the file does not depend on the machine's byte
		// order: 0x01020304 becomes 04 03 02 01.
		char Bytes[4] = {char(_Value), char(_Value >> 8), char(_Value >> 16), char(_Value >> 24)};
		o_Bytes.append(Bytes, 4);
	}

	uint32_t CStateWriter::fs_ReadU32(uint8_t const *_pData)
	{
		// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
		// more would be shifted into the sign bit.
		return uint32_t(_pData[0]) | (uint32_t(_pData[1]) << 8) | (uint32_t(_pData[2]) << 16) | (uint32_t(_pData[3]) << 24);
	}

	void CStateWriter::f_U32(uint32_t _Value)
	{
		fg_AddU32(m_Bytes, _Value);
	}

	void CStateWriter::f_U64(uint64_t _Value)
	{
		// Low half first, as CStateReader::f_U64 expects.
		fg_AddU32(m_Bytes, uint32_t(_Value));
		fg_AddU32(m_Bytes, uint32_t(_Value >> 32));
	}

	void CStateWriter::f_Text(CStr const &_Text)
	{
		// The string's type goes in front of its length and bytes, so that f_Text of the reader
		// can rebuild the text with the same type. An empty text takes 5 bytes.
		m_Bytes += char(uint8_t(_Text.f_GetType()));
		fg_AddU32(m_Bytes, uint32_t(_Text.f_GetLen()));
		m_Bytes.append(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	bool CStateReader::f_U32(uint32_t &o_Value)
	{
		// A failure sticks: once m_bGood is false every later read fails too, so a caller can
		// chain reads and test the last result.
		if (!m_bGood || m_pEnd - m_pData < 4)
			return m_bGood = false;
		o_Value = fg_ReadU32(m_pData);
		m_pData += 4;
		return true;
	}

	bool CStateReader::f_U64(uint64_t &o_Value)
	{
		// o_Value is set only when both halves were read.
		uint32_t Low = 0, High = 0;
		if (!f_U32(Low) || !f_U32(High))
			return false;
		o_Value = uint64_t(Low) | (uint64_t(High) << 32);
		return true;
	}

	bool CStateReader::f_I64(int64_t &o_Value)
	{
		uint64_t Value = 0;
		if (!f_U64(Value))
			return false;
		o_Value = int64_t(Value);
		return true;
	}

	bool CStateReader::f_Text(CStr &o_Text)
	{
		// 5 bytes are the type and the length, the least a text can take.
		if (!m_bGood || m_pEnd - m_pData < 5)
			return m_bGood = false;
		uint8_t Tag = m_pData[0];
		mint Length = fg_ReadU32(m_pData + 1);
		// The length is compared with what is left after those 5 bytes before anything is
		// consumed. A type above the last known one is refused, since the cast below would
		// otherwise make an invalid EStrType. On failure o_Text keeps its old value.
		if (Tag > NVel::NStr::EStrType_Raw || m_pEnd - m_pData - 5 < Length)
			return m_bGood = false;
		m_pData += 5;
		o_Text = CStr();
		if (Length > 0)
			o_Text.f_AddStr(reinterpret_cast<char const *>(m_pData), Length, NVel::NStr::EStrType(Tag));
		m_pData += Length;
		return true;
	}

	bool CStateReader::f_Count(uint32_t &o_Count, mint _MinBytes)
	{
		if (!f_U32(o_Count))
			return false;
		// Refuses a count that the remaining bytes cannot hold, before a caller loops or reserves
		// by it: with 40 bytes left and at least 8 per element, 5 passes and 6 fails. Dividing
		// avoids the overflow that multiplying the count could bring. A _MinBytes of 0 skips the
		// test.
		if (_MinBytes > 0 && mint(o_Count) > (m_pEnd - m_pData) / _MinBytes)
			return m_bGood = false;
		return true;
	}

	CSyncStateFile::CSyncStateFile(CStr const &_Path)
		: m_File(_Path)
	{
	}

	// Null when the tag is absent. The pointer leads into m_Sections, so it must not be used after
	// f_Remove of that tag, f_Load or f_SetAside.
	std::string const *CSyncStateFile::f_Find(uint32_t _Tag) const
	{
		auto Found = m_Sections.find(_Tag);
		return Found == m_Sections.end() ? nullptr : &Found->second;
	}

	// Replaces an earlier payload of the same tag. This changes memory only; f_Save brings it to
	// the file.
	void CSyncStateFile::f_Set(uint32_t _Tag, std::string &&_Payload)
	{
		m_Sections[_Tag] = static_cast<std::string &&>(_Payload);
	}

	void CSyncStateFile::f_Remove(uint32_t _Tag)
	{
		m_Sections.erase(_Tag);
	}

	std::string CSyncStateFile::fs_Encode(CSections const &_Sections)
	{
		std::string Bytes(mc_Header, size_t(mc_HeaderLength));
		for (auto const &[Tag, Payload] : _Sections)
		{
			fg_AddU32(Bytes, Tag);
			fg_AddU32(Bytes, uint32_t(Payload.size()));
			Bytes += Payload;
		}
		// Taken before the digest itself is appended, so it covers the header and every section;
		// fs_Decode computes it over the same range.
		NVel::NDataProcessing::CDigest_MD5 Digest = NVel::NDataProcessing::fg_DigestMD5(Bytes.data(), mint(Bytes.size()));
		Bytes.append(reinterpret_cast<char const *>(Digest.m_Bytes), size_t(mc_DigestLength));
		return Bytes;
	}

	// All or nothing: o_Sections is emptied first and filled only after the last section has
	// passed, so a failure never leaves part of a state behind. A file with no sections is valid.
	bool CSyncStateFile::fs_Decode(uint8_t const *_pData, mint _Count, CSections &o_Sections, CStr &o_Fault)
	{
		o_Sections.clear();
		if (_Count < mc_HeaderLength || std::memcmp(_pData, mc_Header, size_t(mc_HeaderLength)) != 0)
		{
			o_Fault = mc_pNoHeader;
			return false;
		}
		if (_Count < mc_HeaderLength + mc_DigestLength)
		{
			o_Fault = mc_pShort;
			return false;
		}
		// The sections end where the digest begins. The digest is compared before any section
		// length is read.
		mint End = _Count - mc_DigestLength;
		NVel::NDataProcessing::CDigest_MD5 Digest = NVel::NDataProcessing::fg_DigestMD5(_pData, End);
		if (std::memcmp(Digest.m_Bytes, _pData + End, size_t(mc_DigestLength)) != 0)
		{
			o_Fault = mc_pDigest;
			return false;
		}
		CSections Sections;
		for (mint Position = mc_HeaderLength; Position < End;)
		{
			// The first test makes sure 8 bytes of head are there, which the second needs both to
			// read the length and to subtract without going below zero. A payload of length 0 is
			// allowed.
			if (End - Position < mc_SectionHead || fg_ReadU32(_pData + Position + 4) > End - Position - mc_SectionHead)
			{
				o_Fault = fg_Format(mc_pPastEnd, Position);
				return false;
			}
			uint32_t Tag = fg_ReadU32(_pData + Position);
			mint Length = fg_ReadU32(_pData + Position + 4);
			// emplace does not overwrite, so a repeated tag shows as bNew false and is refused
			// instead of one payload silently winning.
			auto [Place, bNew] = Sections.emplace(Tag, std::string(reinterpret_cast<char const *>(_pData + Position + mc_SectionHead), size_t(Length)));
			if (!bNew)
			{
				o_Fault = fg_Format(mc_pTwice, Position, Tag);
				return false;
			}
			Position += mc_SectionHead + Length;
		}
		o_Sections = static_cast<CSections &&>(Sections);
		return true;
	}

	// Sections are present only after ELoad_Read; the other results leave them empty. f_Save does
	// not look at the result, so after ELoad_Failed it is up to the caller not to save over the
	// file.
	CSyncStateFile::ELoad CSyncStateFile::f_Load(CStr &o_Note)
	{
		m_Sections.clear();
		m_OnDisk.clear();
		o_Note = CStr();
		if (!m_File.f_IsSet())
			return ELoad_Absent;
		std::string Bytes;
		bool bLonger = false;
		CStr Error;
		switch (m_File.f_Read(mc_MaxBytes, Bytes, bLonger, Error))
		{
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Absent:
			return ELoad_Absent;
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Failed:
			o_Note = fg_Format(mc_pUnreadable, m_File.f_GetPath(), Error);
			return ELoad_Failed;
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Read:
			break;
		}
		CStr Fault;
		if (bLonger)
			Fault = fg_Format(mc_pTooLong, mc_MaxBytes);
		else if (fs_Decode(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()), m_Sections, Fault))
		{
			// Kept so that f_Save can tell whether anything has changed.
			m_OnDisk = static_cast<std::string &&>(Bytes);
			return ELoad_Read;
		}
		m_Sections.clear();
		CStr NewPath;
		if (!m_File.f_SetAside(NewPath, Error))
		{
			o_Note = fg_Format(mc_pNotSetAside, m_File.f_GetPath(), Fault, Error);
			return ELoad_Failed;
		}
		o_Note = fg_Format(mc_pSetAside, m_File.f_GetPath(), Fault, NewPath);
		return ELoad_SetAside;
	}

	bool CSyncStateFile::f_SetAside(CStr &o_NewPath, CStr &o_Error)
	{
		// Clearing m_OnDisk along with the sections makes the next f_Save write a new file, since
		// encoded bytes always hold at least a digest and so never equal an empty string.
		m_Sections.clear();
		m_OnDisk.clear();
		m_File.f_Close();
		return m_File.f_SetAside(o_NewPath, o_Error);
	}

	bool CSyncStateFile::f_Save(CStr &o_Error)
	{
		if (!m_File.f_IsSet())
			return true;
		std::string Bytes = fs_Encode(m_Sections);
		// An unchanged state costs no write. The comparison is with the bytes last read or written
		// by this object, not with the file as it is now.
		if (Bytes == m_OnDisk)
			return true;
		// Not kept open between saves: the state is written a few times a run, and a person may look at it.
		bool bWritten = m_File.f_Replace(Bytes, o_Error);
		m_File.f_Close();
		if (!bWritten)
			return false;
		// Updated only after a successful write, so a failed save is tried again by the next call.
		m_OnDisk = static_cast<std::string &&>(Bytes);
		return true;
	}
}
