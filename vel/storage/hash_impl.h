#pragma once

// The hash object of a block hash (MD5): chaining state, bytes fed, and a block buffer for the bytes
// that do not yet fill a block. A plain value: build it on the stack, feed it, take the digest. The
// algorithm type supplies the state, the block transform and the padding.

#include <cstdint>
#include <cstring>

#include "vel/core/types.h"

namespace NVel::NDataProcessing
{
	template <mint t_Size>
	struct TCHashDigest
	{
		static constexpr mint mc_Size = t_Size;
		unsigned char m_Bytes[t_Size];

		bool operator==(TCHashDigest const &) const noexcept = default;
	};

	// Cleared so that the compiler cannot drop the stores of an object about to die.
	inline void fg_WipeMemory(void *_pData, mint _Size) noexcept
	{
		memset(_pData, 0, size_t(_Size));
		asm volatile("" : : "r"(_pData) : "memory");
	}

	template <typename t_CImpl>
	class TCHashImpl
	{
	public:
		static constexpr mint mc_BlockSize = t_CImpl::mc_BlockSize;
		using CState = typename t_CImpl::CState;
		using CDigest = typename t_CImpl::CDigest;

		TCHashImpl() noexcept
		{
			t_CImpl::fs_Init(m_State);
		}

		TCHashImpl(TCHashImpl const &) noexcept = default;
		TCHashImpl &operator=(TCHashImpl const &) noexcept = default;

		~TCHashImpl()
		{
			fg_WipeMemory(&m_State, sizeof(m_State));
			fg_WipeMemory(m_Block, sizeof(m_Block));
		}

		void f_Update(void const *_pData, mint _Count)
		{
			if (_Count <= 0)
				return;
			m_nTotal += umint(_Count);
			if (_Count < mc_BlockSize - m_nWaiting) [[likely]]
			{
				memcpy(m_Block + m_nWaiting, _pData, size_t(_Count));
				m_nWaiting += _Count;
				return;
			}
			fp_UpdateBlocks(static_cast<unsigned char const *>(_pData), _Count);
		}

		// The digest of everything fed so far; the padding goes into a copy, so feeding may go on.
		void f_Final(CDigest &o_Digest) const
		{
			TCHashImpl Copy(*this);
			Copy.fp_Pad();
			t_CImpl::fs_GetDigest(Copy.m_State, o_Digest);
		}

		CDigest f_Final() const
		{
			CDigest Digest;
			f_Final(Digest);
			return Digest;
		}

		umint f_GetTotal() const noexcept
		{
			return m_nTotal;
		}

	private:
		// At least the rest of a block: complete the waiting block, transform whole blocks (in place when
		// the data is aligned for word reads), keep the tail. Out of line: the slow path.
		void fp_UpdateBlocks(unsigned char const *_pData, mint _Count);
		// 0x80, zeros up to the length field, then the algorithm's length field.
		void fp_Pad();

		CState m_State;
		umint m_nTotal = 0;
		unsigned char m_Block[mc_BlockSize] = {};
		mint m_nWaiting = 0;
	};

	template <typename t_CImpl>
	void TCHashImpl<t_CImpl>::fp_UpdateBlocks(unsigned char const *_pData, mint _Count)
	{
		if (m_nWaiting)
		{
			mint nFill = mc_BlockSize - m_nWaiting;
			memcpy(m_Block + m_nWaiting, _pData, size_t(nFill));
			t_CImpl::fs_Transform(m_State, m_Block, 1);
			_pData += nFill;
			_Count -= nFill;
			m_nWaiting = 0;
		}
		mint nBlocks = _Count / mc_BlockSize;
		if (nBlocks)
		{
			if ((reinterpret_cast<umint>(_pData) & 3) == 0)
				t_CImpl::fs_Transform(m_State, _pData, nBlocks);
			else
			{
				for (mint i = 0; i < nBlocks; ++i)
				{
					memcpy(m_Block, _pData + i * mc_BlockSize, size_t(mc_BlockSize));
					t_CImpl::fs_Transform(m_State, m_Block, 1);
				}
			}
			_pData += nBlocks * mc_BlockSize;
			_Count -= nBlocks * mc_BlockSize;
		}
		memcpy(m_Block, _pData, size_t(_Count));
		m_nWaiting = _Count;
	}

	template <typename t_CImpl>
	void TCHashImpl<t_CImpl>::fp_Pad()
	{
		unsigned char Padding[mc_BlockSize * 2] = {0x80};
		mint LengthOffset = mc_BlockSize - t_CImpl::mc_LengthFieldSize;
		mint nPad = m_nWaiting < LengthOffset ? LengthOffset - m_nWaiting : mc_BlockSize + LengthOffset - m_nWaiting;
		unsigned char LengthField[t_CImpl::mc_LengthFieldSize];
		t_CImpl::fs_GetLengthField(m_nTotal, LengthField);
		f_Update(Padding, nPad);
		f_Update(LengthField, sizeof(LengthField));
	}
}
