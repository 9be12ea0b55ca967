#pragma once

// The growable memory stream: bytes written so far end at the length; storage is a byte vector that
// grows by its own power-of-two policy, the first growth taking 2 KB at once. Packets and records are
// built here in the 4-byte serialised forms, whose words go straight into the storage.

#include <cstring>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/containers/vector.h"
#include "vel/storage/memory_stream_base.h"

namespace NVel::NStream
{
	template <typename t_CBase, typename t_CAllocator>
	class TCBinaryStreamMemory : public TCBinaryStreamMemoryBase<t_CBase, true>
	{
	public:
		static constexpr mint mc_FirstReserve = 2048;

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			if (_Count < 0)
				return;
			// Even a write of nothing ends at the position: a position past the end becomes the length.
			unsigned char *pOut = fp_MakeRoom(_Count);
			if (_Count > 0)
				memcpy(pOut, _pData, size_t(_Count));
			fp_Advance(_Count);
		}

		// Shrinking keeps storage and position; growing zero-fills the new bytes.
		void f_SetLength(mint _Length) override
		{
			if (_Length <= this->m_Length)
			{
				if (_Length >= 0)
					this->m_Length = _Length;
				return;
			}
			if (this->m_Capacity < _Length)
				fp_Reserve(_Length);
			memset(this->m_pData + this->m_Length, 0, size_t(_Length - this->m_Length));
			this->m_Length = _Length;
		}

		// ---------------------------------------------------------------------------------------------
		// Serialised forms (count width 4, byte order 1); the readers are in the common base.

		// A length word (tag << 30 | length), then the bytes without terminator.
		template <typename t_CTraits>
			requires(NStr::TCStr<t_CTraits>::mc_UnitSize == 1)
		void f_WriteStr(NStr::TCStr<t_CTraits> const &_String)
		{
			fp_WriteStr(_String.f_GetStr(), _String.f_GetLen(), _String.f_GetType());
		}

		// A 4-byte count, then each string.
		template <typename t_CTraits, typename... tp_CVectorArgs>
		void f_WriteStrVector(NContainer::TCVector<NStr::TCStr<t_CTraits>, tp_CVectorArgs...> const &_Strings)
		{
			umint Count = _Strings.f_GetLen();
			NPrivate::fg_CheckCount32(Count);
			fp_WriteWord32(uint32_t(Count));
			for (auto const &String : _Strings)
				f_WriteStr(String);
		}

		// A 4-byte length, then the bytes.
		template <typename... tp_CVectorArgs>
		void f_WriteBytes(NContainer::TCVector<unsigned char, tp_CVectorArgs...> const &_Bytes)
		{
			f_WriteBytes(_Bytes.f_GetArray(), mint(_Bytes.f_GetLen()));
		}

		void f_WriteBytes(void const *_pData, mint _Count)
		{
			NPrivate::fg_CheckCount32(umint(_Count));
			fp_WriteWordAndBytes(uint32_t(_Count), _pData, _Count);
		}

	private:
		void fp_Reserve(mint _Size)
		{
			mint Size = _Size;
			if (this->m_Capacity == 0 && Size < mc_FirstReserve)
				Size = mc_FirstReserve;
			m_Storage.f_SetLen(umint(Size));
			this->m_Capacity = mint(m_Storage.f_GetLen());
			this->m_pData = m_Storage.f_GetArray();
		}

		// Room for n bytes at the position; returns where they go.
		unsigned char *fp_MakeRoom(mint _Count)
		{
			if (this->m_Capacity < this->m_Position + _Count)
				fp_Reserve(this->m_Position + _Count);
			return this->m_pData + this->m_Position;
		}

		void fp_Advance(mint _Count) noexcept
		{
			this->m_Position += _Count;
			if (this->m_Position > this->m_Length)
				this->m_Length = this->m_Position;
		}

		void fp_WriteWord32(uint32_t _Word)
		{
			memcpy(fp_MakeRoom(4), &_Word, 4);
			fp_Advance(4);
		}

		void fp_WriteWordAndBytes(uint32_t _Word, void const *_pData, mint _Count)
		{
			unsigned char *pOut = fp_MakeRoom(4 + _Count);
			memcpy(pOut, &_Word, 4);
			if (_Count)
				memcpy(pOut + 4, _pData, size_t(_Count));
			fp_Advance(4 + _Count);
		}

		void fp_WriteStr(char const *_pText, mint _Length, NStr::EStrType _Type)
		{
			NPrivate::fg_CheckStrLength(_Length);
			fp_WriteWordAndBytes(uint32_t(fg_StrLengthWord(4, _Type, umint(_Length))), _pText, _Length);
		}

		NContainer::TCVector<unsigned char, t_CAllocator> m_Storage;
	};

	using CBinaryStreamMemory = TCBinaryStreamMemory<CBinaryStreamDefault, NMem::CAllocator_Heap>;
}
