/*
 * Encodes plain bytes into Base64 characters on a target stream and decodes them back, one group
 * of three bytes at a time. f_FeedBytes and f_ConsumeBytes both ask fp_PrepareBlock for the group
 * of m_Position, which it keeps in m_Group. Feeding marks that group dirty, and fp_WriteBack
 * encodes it once another group is needed or the stream closes. The free functions at the end run
 * the same stream over the buffer of a result string, so there is one encoder to maintain.
 */
#include "vel/storage/base64.h"

#include "vel/storage/memory_ptr_stream.h"

namespace NVel::NDataProcessing
{
	namespace
	{
		constexpr char mc_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		constexpr int8_t mc_Padding = 64;
		constexpr int8_t mc_Invalid = -1;

		// Maps a character to its six-bit value, such as 'A' to 0 and '/' to 63. Built from
		// mc_Alphabet at compile time, so encoding and decoding cannot drift apart.
		struct CDecodeTable
		{
			int8_t m_Values[256];

			constexpr CDecodeTable()
				: m_Values{}
			{
				for (int i = 0; i < 256; ++i)
					m_Values[i] = mc_Invalid;
				// Stops at 64 entries so that the terminating null of mc_Alphabet stays invalid.
				for (int i = 0; i < 64; ++i)
					m_Values[(unsigned char)mc_Alphabet[i]] = int8_t(i);
				m_Values[(unsigned char)'='] = mc_Padding;
			}
		};

		constexpr CDecodeTable mc_DecodeTable;

		using CFileException = NException::CExceptionFile;
	}

	template <typename t_CBase>
	TCBinaryStream_Base64<t_CBase>::~TCBinaryStream_Base64()
	{
		// The write-back inside f_Close can throw, and an exception leaving a destructor would end
		// the program.
		try
		{
			f_Close();
		}
		catch (...)
		{
		}
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_Open(NStream::CBinaryStream &_Target, int _Mode)
	{
		// Checked before f_Close, so a wrong mode leaves a stream that is already open as it was.
		if (_Mode != mc_ModeRead && _Mode != mc_ModeWrite)
			DVelThrow(CFileException, "You must open the file either with read or write access not both at the same time");
		f_Close();

		mint Length = 0;
		_Target.f_SetPosition(0);
		if (_Mode == mc_ModeRead)
		{
			// The padding at the end tells how many bytes the last group holds. A text shorter than one
			// group holds none (and has no two characters before its end to look at).
			mint nCharacters = _Target.f_GetLength();
			if (nCharacters >= 4)
			{
				unsigned char Last[2];
				_Target.f_SetPositionFromEnd(-2);
				_Target.f_ConsumeBytes(Last, 2);
				// Eight characters stand for 6 bytes, or 5 if they end in "=" and 4 if they end in
				// "==". The last but one is tested first because "==" has padding in both places.
				Length = (nCharacters / 4) * 3;
				if (mc_DecodeTable.m_Values[Last[0]] == mc_Padding)
					Length -= 2;
				else if (mc_DecodeTable.m_Values[Last[1]] == mc_Padding)
					Length -= 1;
				_Target.f_SetPosition(0);
			}
		}

		// Set only after the target has been measured: if it throws above, this stream simply
		// stays closed.
		m_pTarget = &_Target;
		m_Mode = _Mode;
		m_GroupStart = -1;
		m_Position = 0;
		m_Length = Length;
		m_bDirty = false;
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_Close()
	{
		// If the target throws here, the mode, the target and the dirty mark all stay, so a later
		// close tries the same group again.
		if (m_bDirty)
			fp_WriteBack();
		m_Mode = 0;
		m_pTarget = nullptr;
		m_GroupStart = -1;
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_FeedBytes(void const *_pData, mint _Count)
	{
		if (m_Mode != mc_ModeWrite)
			DVelThrow(CFileException, "File was not opened for write.");
		if (_Count > 0 && m_Position < 0)
			DVelThrow(CFileException, "Write before start of file");
		unsigned char const *pData = static_cast<unsigned char const *>(_pData);
		// Each pass stays inside one group: 4 bytes written at position 4 go as 2 at offset 1 and
		// then 2 at offset 0 of the next group.
		while (_Count > 0)
		{
			mint Offset = fp_PrepareBlock(m_Position, true);
			mint nCopy = 3 - Offset < _Count ? 3 - Offset : _Count;
			memcpy(m_Group + Offset, pData, size_t(nCopy));
			pData += nCopy;
			m_Position += nCopy;
			m_bDirty = true;
			// fp_WriteBack works out the padding from m_Length, so it must already cover the bytes
			// just copied.
			if (m_Position > m_Length)
				m_Length = m_Position;
			_Count -= nCopy;
		}
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_ConsumeBytes(void *_pData, mint _Count)
	{
		if (m_Mode != mc_ModeRead)
			DVelThrow(CFileException, "File was not opened for read.");
		// Checked against the decoded length first: the last group's undecoded bytes are not data.
		if (_Count < 0 || (_Count > 0 && (m_Position < 0 || _Count > m_Length - m_Position)))
			DVelThrow(CFileException, "Read past end of file");
		unsigned char *pData = static_cast<unsigned char *>(_pData);
		// An invalid character in a later group throws from here after earlier groups were copied
		// out and m_Position has moved past them.
		while (_Count > 0)
		{
			mint Offset = fp_PrepareBlock(m_Position, false);
			mint nCopy = 3 - Offset < _Count ? 3 - Offset : _Count;
			memcpy(pData, m_Group + Offset, size_t(nCopy));
			pData += nCopy;
			m_Position += nCopy;
			_Count -= nCopy;
		}
	}

	template <typename t_CBase>
	bool TCBinaryStream_Base64<t_CBase>::f_IsOpen() const
	{
		return m_Mode != 0 && m_pTarget && m_pTarget->f_IsOpen();
	}

	template <typename t_CBase>
	bool TCBinaryStream_Base64<t_CBase>::f_IsAtEndOfStream() const
	{
		if (m_Mode == mc_ModeRead)
			return m_Position >= m_Length;
		return !m_pTarget || m_pTarget->f_IsAtEndOfStream();
	}

	template <typename t_CBase>
	bool TCBinaryStream_Base64<t_CBase>::f_IsValidReadPosition(mint _Position) const
	{
		if (m_Mode == mc_ModeRead)
			return _Position >= 0 && _Position < m_Length;
		return m_pTarget && m_pTarget->f_IsValidReadPosition(_Position);
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_Flush(bool _bCacheOnly)
	{
		if (m_pTarget)
			m_pTarget->f_Flush(_bCacheOnly);
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_SetBlockSize(mint _Size)
	{
		if (m_pTarget)
			m_pTarget->f_SetBlockSize(_Size);
	}

	template <typename t_CBase>
	mint TCBinaryStream_Base64<t_CBase>::f_GetLength() const
	{
		if (m_Mode != mc_ModeWrite || !m_pTarget)
			return m_Length;
		// A held group may not be on the target yet.
		mint Length = (m_pTarget->f_GetLength() / 4) * 3;
		// After seven bytes written to an empty target, two groups are there as 8 characters,
		// which gives 6; the held third group makes it 7.
		if (m_Position > Length)
			Length = m_Position;
		if (m_Length > Length)
			Length = m_Length;
		return Length;
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::f_SetLength(mint)
	{
		DVelThrowStream("Not supported");
	}

	// Position 7 belongs to the group starting at byte 6, whose characters start at 8, and the
	// returned offset is 1.
	template <typename t_CBase>
	mint TCBinaryStream_Base64<t_CBase>::fp_PrepareBlock(mint _Position, bool _bForWriting)
	{
		// The first test matters: without it a m_GroupStart of -1 would pass as holding positions
		// 0 and 1.
		if (m_GroupStart >= 0 && _Position >= m_GroupStart && _Position < m_GroupStart + 3)
			return _Position - m_GroupStart;
		// m_Group has the only copy of the changed bytes, so they must reach the target before it
		// is reused.
		if (m_bDirty)
			fp_WriteBack();

		// Not held until it is complete: a failed read must not leave stale bytes looking valid.
		m_GroupStart = -1;
		mint GroupStart = (_Position / 3) * 3;
		mint FirstCharacter = (_Position / 3) * 4;
		if (m_pTarget->f_GetLength() < FirstCharacter + 4)
		{
			if (!_bForWriting)
				DVelThrow(CFileException, "Read past end of file");
			// Zeros matter for a group that stays partly filled, since its unused low bits go into
			// the last character before the padding.
			m_Group[0] = m_Group[1] = m_Group[2] = 0;
			m_GroupStart = GroupStart;
			return _Position - GroupStart;
		}

		unsigned char Characters[4];
		m_pTarget->f_SetPosition(FirstCharacter);
		m_pTarget->f_ConsumeBytes(Characters, 4);
		int Values[4];
		for (int i = 0; i < 4; ++i)
		{
			Values[i] = mc_DecodeTable.m_Values[Characters[i]];
			if (Values[i] == mc_Invalid)
				DVelThrow(CFileException, "Invalid Base64 character");
		}
		// Bytes behind padding are not data; cleared so a rewrite of the group encodes no leftovers.
		m_Group[0] = (unsigned char)((Values[0] << 2 | Values[1] >> 4) & 0xFF);
		m_Group[1] = 0;
		m_Group[2] = 0;
		// For "TWE=" the values are 19, 22 and 4, and the second byte is (22 << 4 | 4 >> 2) & 0xFF
		// = 97, 'a'. The mask drops the bits that already went into the first byte.
		if (Values[2] != mc_Padding)
		{
			m_Group[1] = (unsigned char)((Values[1] << 4 | Values[2] >> 2) & 0xFF);
			if (Values[3] != mc_Padding)
				m_Group[2] = (unsigned char)((Values[2] << 6 | Values[3]) & 0xFF);
		}
		m_GroupStart = GroupStart;
		return _Position - GroupStart;
	}

	template <typename t_CBase>
	void TCBinaryStream_Base64<t_CBase>::fp_WriteBack()
	{
		unsigned char const *pGroup = m_Group;
		char Characters[4] = {
			mc_Alphabet[pGroup[0] >> 2],
			mc_Alphabet[(pGroup[0] & 3) << 4 | pGroup[1] >> 4],
			mc_Alphabet[(pGroup[1] & 15) << 2 | pGroup[2] >> 6],
			mc_Alphabet[pGroup[2] & 63],
		};
		// With a length of 7 the group at 6 holds one byte and ends in "==", while the group at 0
		// counts 7 and gets no padding. A lone 'M' (77) becomes "TQ==".
		mint nInGroup = m_Length - m_GroupStart;
		if (nInGroup <= 2)
			Characters[3] = '=';
		if (nInGroup <= 1)
			Characters[2] = '=';
		m_pTarget->f_SetPosition((m_GroupStart / 3) * 4);
		m_pTarget->f_FeedBytes(Characters, 4);
		m_bDirty = false;
	}

	// The member bodies are in this source only, so a further base class needs its own
	// instantiation here.
	template class TCBinaryStream_Base64<NStream::CBinaryStreamDefault>;

	NStr::CStr fg_Base64Encode(void const *_pData, mint _Count)
	{
		NStr::CStr Result;
		if (_Count <= 0)
			return Result;
		// Rounded up to whole groups: 4 bytes need 8 characters.
		mint nCharacters = ((_Count + 2) / 3) * 4;
		char *pCharacters = Result.f_GetWriteBuffer(nCharacters);
		if (!pCharacters)
			DVelThrow(NException::CExceptionMemory, "Out of memory for Base64 text");
		// Declared before the encoder, so it is destroyed after it; the encoder's destructor may
		// still write to its target.
		NStream::CBinaryStreamMemoryPtr Target;
		Target.f_OpenWrite(pCharacters, nCharacters);
		CBinaryStream_Base64 Encoder;
		Encoder.f_Open(Target, CBinaryStream_Base64::mc_ModeWrite);
		Encoder.f_FeedBytes(_pData, _Count);
		// Closing by hand puts the last group into the buffer before the length is set, and lets a
		// failure reach the caller.
		Encoder.f_Close();
		Result.f_SetLen(nCharacters);
		return Result;
	}

	NStr::CStr fg_Base64Encode(NStr::CStr const &_Text)
	{
		return fg_Base64Encode(_Text.f_GetStr(), _Text.f_GetLen());
	}

	NStr::CStr fg_Base64EncodeBytes(NContainer::TCVector<unsigned char> const &_Bytes)
	{
		return fg_Base64Encode(_Bytes.f_GetArray(), mint(_Bytes.f_GetLen()));
	}
}
