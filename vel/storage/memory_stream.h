#pragma once

// The growable memory stream: bytes written so far end at the length; storage is a byte vector that
// grows by its own power-of-two policy, the first growth taking 2 KB at once.

#include <cstring>

#include "vel/core/heap_combined.h"
#include "vel/core/vector.h"
#include "vel/storage/binary_stream.h"

namespace NVel::NStream
{
	template <typename t_CBase, typename t_CAllocator>
	class TCBinaryStreamMemory : public t_CBase
	{
	public:
		static constexpr mint mc_FirstReserve = 2048;

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			if (_Count <= 0)
				return;
			if (m_Capacity < m_Position + _Count)
				fp_Reserve(m_Position + _Count);
			memcpy(m_pData + m_Position, _pData, size_t(_Count));
			m_Position += _Count;
			if (m_Position > m_Length)
				m_Length = m_Position;
		}

		void f_ConsumeBytes(void *_pData, mint _Count) override
		{
			if (_Count < 0 || m_Length < m_Position + _Count)
				DVelThrowStream("End of stream Overrun");
			if (_Count == 0)
				return;
			memcpy(_pData, m_pData + m_Position, size_t(_Count));
			m_Position += _Count;
		}

		bool f_IsOpen() const override
		{
			return true;
		}
		bool f_IsAtEndOfStream() const override
		{
			return m_Position == m_Length;
		}
		mint f_GetPosition() const override
		{
			return m_Position;
		}
		void f_SetPosition(mint _Position) override
		{
			fp_SetPositionInternal(_Position);
		}
		void f_SetPositionFromEnd(mint _Offset) override
		{
			fp_SetPositionInternal(m_Length + _Offset);
		}
		void f_AddPosition(mint _Offset) override
		{
			fp_SetPositionInternal(m_Position + _Offset);
		}
		bool f_IsValidReadPosition(mint _Position) const override
		{
			return _Position >= 0 && _Position < m_Length;
		}
		void f_Flush(bool) override
		{
		}
		void f_SetBlockSize(mint) override
		{
		}
		mint f_GetLength() const override
		{
			return m_Length;
		}

		// Shrinking keeps storage and position; growing zero-fills the new bytes.
		void f_SetLength(mint _Length) override
		{
			if (_Length <= m_Length)
			{
				if (_Length >= 0)
					m_Length = _Length;
				return;
			}
			if (m_Capacity < _Length)
				fp_Reserve(_Length);
			memset(m_pData + m_Length, 0, size_t(_Length - m_Length));
			m_Length = _Length;
		}

		mint f_GetCapacity() const noexcept
		{
			return m_Capacity;
		}

		unsigned char const *f_GetData() const noexcept
		{
			return m_pData;
		}

	private:
		void fp_Reserve(mint _Size)
		{
			mint Size = _Size;
			if (m_Capacity == 0 && Size < mc_FirstReserve)
				Size = mc_FirstReserve;
			m_Storage.f_SetLen(umint(Size));
			m_Capacity = mint(m_Storage.f_GetLen());
			m_pData = m_Storage.f_GetArray();
		}

		void fp_SetPositionInternal(mint _Position)
		{
			if (_Position < 0)
				DVelThrowStream("Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max");
			m_Position = _Position;
		}

		mint m_Position = 0;
		mint m_Length = 0;
		mint m_Capacity = 0;
		unsigned char *m_pData = nullptr;
		NContainer::TCVector<unsigned char, t_CAllocator> m_Storage;
	};

	using CBinaryStreamMemory = TCBinaryStreamMemory<CBinaryStreamDefault, NMem::CAllocator_Heap>;
}
