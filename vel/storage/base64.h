#pragma once

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks). The stream turns plain bytes
// written to it into characters on a target stream and, opened for reading, the target's characters
// back into bytes. Plain byte p lies in group p / 3, whose four characters start at (p / 3) * 4 on
// the target, so a written stream can be repositioned and rewritten group by group.

#include "vel/core/memory/exception_file.h"
#include "vel/core/containers/vector.h"
#include "vel/storage/binary_stream.h"
#include "vel/str/str.h"

namespace NVel::NDataProcessing
{
	template <typename t_CBase>
	class TCBinaryStream_Base64 : public t_CBase
	{
	public:
		static constexpr int mc_ModeRead = 4;
		static constexpr int mc_ModeWrite = 8;

		TCBinaryStream_Base64() noexcept = default;
		TCBinaryStream_Base64(TCBinaryStream_Base64 const &) = delete;
		TCBinaryStream_Base64 &operator=(TCBinaryStream_Base64 const &) = delete;
		// Writes a pending group; a failure of the target is lost here, so writers close explicitly.
		~TCBinaryStream_Base64();

		// Exactly one of read (4) and write (8). The target is not owned.
		void f_Open(NStream::CBinaryStream &_Target, int _Mode);
		// Writes a pending group back, so the target is complete.
		void f_Close();

		void f_FeedBytes(void const *_pData, mint _Count) override;
		void f_ConsumeBytes(void *_pData, mint _Count) override;
		bool f_IsOpen() const override;
		bool f_IsAtEndOfStream() const override;
		mint f_GetPosition() const override
		{
			return m_Position;
		}
		void f_SetPosition(mint _Position) override
		{
			m_Position = _Position;
		}
		void f_SetPositionFromEnd(mint _Offset) override
		{
			m_Position = m_Length + _Offset;
		}
		void f_AddPosition(mint _Offset) override
		{
			m_Position += _Offset;
		}
		bool f_IsValidReadPosition(mint _Position) const override;
		void f_Flush(bool _bCacheOnly) override;
		void f_SetBlockSize(mint _Size) override;
		mint f_GetLength() const override;
		void f_SetLength(mint _Length) override;

	private:
		// Makes the group of a plain position the held one; returns the position's offset in it.
		mint fp_PrepareBlock(mint _Position, bool _bForWriting);
		void fp_WriteBack();

		NStream::CBinaryStream *m_pTarget = nullptr;
		int m_Mode = 0;
		mint m_GroupStart = -1;
		mint m_Position = 0;
		mint m_Length = 0;
		unsigned char m_Group[3] = {};
		bool m_bDirty = false;
	};

	extern template class TCBinaryStream_Base64<NStream::CBinaryStreamDefault>;

	using CBinaryStream_Base64 = TCBinaryStream_Base64<NStream::CBinaryStreamDefault>;

	// The bytes of an 8-bit string as they are (no conversion by its tag).
	NStr::CStr fg_Base64Encode(NStr::CStr const &_Text);
	NStr::CStr fg_Base64EncodeBytes(NContainer::TCVector<unsigned char> const &_Bytes);
	NStr::CStr fg_Base64Encode(void const *_pData, mint _Count);
}
