#pragma once

// A stream over bytes the caller owns and keeps alive: set up either to read existing bytes (length =
// their count, capacity 0) or to write into a prepared buffer (length 0, capacity = its size). It never
// grows or frees the bytes. Packets and the embedded image are read through it.

#include <cstring>

#include "vel/core/memory/heap_combined.h"
#include "vel/storage/memory_stream_base.h"

namespace NVel::NStream
{
	template <typename t_CBase, typename t_CAllocator>
	class TCBinaryStreamMemoryPtr : public TCBinaryStreamMemoryBase<t_CBase, false>
	{
	public:
		TCBinaryStreamMemoryPtr() noexcept = default;

		TCBinaryStreamMemoryPtr(void const *_pData, mint _Length) noexcept
		{
			f_OpenRead(_pData, _Length);
		}

		// Reading: the bytes stay untouched, every write throws.
		void f_OpenRead(void const *_pData, mint _Length) noexcept
		{
			fp_Set(static_cast<unsigned char *>(const_cast<void *>(_pData)), _Length > 0 ? _Length : 0, 0);
		}

		// Writing into a buffer of _Capacity bytes, from empty.
		void f_OpenWrite(void *_pData, mint _Capacity) noexcept
		{
			fp_Set(static_cast<unsigned char *>(_pData), 0, _Capacity > 0 ? _Capacity : 0);
		}

		void f_Close() noexcept
		{
			fp_Set(nullptr, 0, 0);
		}

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			if (_Count < 0 || this->m_Capacity - this->m_Position < _Count)
				DVelThrowStream("End of stream Overrun");
			if (_Count == 0)
				return;
			memcpy(this->m_pData + this->m_Position, _pData, size_t(_Count));
			this->m_Position += _Count;
			if (this->m_Position > this->m_Length)
				this->m_Length = this->m_Position;
		}

		// Growing zero-fills the new bytes; never beyond the capacity.
		void f_SetLength(mint _Length) override
		{
			if (_Length > this->m_Capacity)
				DVelThrowStream("End of stream Overrun");
			if (_Length < 0)
				return;
			if (_Length > this->m_Length)
				memset(this->m_pData + this->m_Length, 0, size_t(_Length - this->m_Length));
			this->m_Length = _Length;
		}

	private:
		void fp_Set(unsigned char *_pData, mint _Length, mint _Capacity) noexcept
		{
			this->m_pData = _pData;
			this->m_Position = 0;
			this->m_Length = _Length;
			this->m_Capacity = _Capacity;
		}
	};

	using CBinaryStreamMemoryPtr = TCBinaryStreamMemoryPtr<CBinaryStreamDefault, NMem::CAllocator_Heap>;
}
