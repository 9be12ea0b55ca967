#pragma once

// Block header layouts of the heap engine (heap.h) and what an engine instance is made of.
// Block addresses are header addresses; the user pointer follows the header, 16-byte aligned.

#include <cstdint>

#include "vel/core/types.h"

namespace NVel::NMem
{
	namespace NHeapPrivate
	{
		// Header words of the 2- and 4-byte layouts sit at odd places; these keep such accesses defined.
		inline umint fg_LoadWord(umint _Address) noexcept
		{
			umint Value;
			__builtin_memcpy(&Value, reinterpret_cast<void const *>(_Address), sizeof(Value));
			return Value;
		}
		inline void fg_StoreWord(umint _Address, umint _Value) noexcept
		{
			__builtin_memcpy(reinterpret_cast<void *>(_Address), &_Value, sizeof(_Value));
		}
	}

	// 2-byte (7-bit fields) and 4-byte (15-bit fields) headers: size of this block and of the previous
	// one in units, a free bit and a sentinel bit; both bits set mark an extended free block, one too
	// large for the size field, which keeps its end address at block offset 24 and a back pointer in
	// the 8 bytes before the next header (whose previous-size field is then 0).
	template <typename t_CWord, unsigned t_FieldBits, umint t_TrailingMargin, umint t_LeadingMargin, bool t_bSpareKeepsLowest>
	struct TCHeapLayoutPacked
	{
		using CWord = t_CWord;

		static constexpr umint mc_HeaderSize = sizeof(CWord);
		static constexpr umint mc_FieldMask = (umint(1) << t_FieldBits) - 1;
		static constexpr unsigned mc_PrevShift = t_FieldBits;
		static constexpr umint mc_FreeBit = umint(1) << (2 * t_FieldBits);
		static constexpr umint mc_SentinelBit = umint(1) << (2 * t_FieldBits + 1);
		static constexpr umint mc_StateBits = mc_FreeBit | mc_SentinelBit;
		static constexpr umint mc_PrevMask = mc_FieldMask << t_FieldBits;

		static constexpr umint mc_LargestBlock = mc_FieldMask * 16;
		static constexpr bool mc_bHasExtended = true;
		static constexpr umint mc_ExtendedLimit = (mc_FieldMask + 1) * 16;
		static constexpr umint mc_LinkOffset = 8;
		static constexpr umint mc_EndOffset = 24;
		static constexpr umint mc_KeptBytes = 24;
		static constexpr umint mc_KeptBytesExtended = 32;
		static constexpr umint mc_StartSentinelOffset = 16 - mc_HeaderSize;
		static constexpr umint mc_TrailingMargin = t_TrailingMargin;
		static constexpr umint mc_LeadingMargin = t_LeadingMargin;
		static constexpr bool mc_bSpareKeepsLowest = t_bSpareKeepsLowest;
		static constexpr umint mc_StartSentinelWord = mc_SentinelBit | 1;

		static umint fs_Read(umint _Block) noexcept
		{
			CWord Word;
			__builtin_memcpy(&Word, reinterpret_cast<void const *>(_Block), sizeof(Word));
			return Word;
		}
		static void fs_Write(umint _Block, umint _Word) noexcept
		{
			CWord Word = CWord(_Word);
			__builtin_memcpy(reinterpret_cast<void *>(_Block), &Word, sizeof(Word));
		}

		static bool fs_IsInUse(umint _Block) noexcept
		{
			return !(fs_Read(_Block) & mc_StateBits);
		}
		static bool fs_IsFree(umint _Block) noexcept
		{
			return fs_Read(_Block) & mc_FreeBit;
		}
		static bool fs_IsSentinel(umint _Block) noexcept
		{
			return (fs_Read(_Block) & mc_StateBits) == mc_SentinelBit;
		}
		static bool fs_IsExtended(umint _Block) noexcept
		{
			return (fs_Read(_Block) & mc_StateBits) == mc_StateBits;
		}

		// Size from the size field (in-use and ordinary free blocks).
		static umint fs_GetFieldSize(umint _Block) noexcept
		{
			return (fs_Read(_Block) & mc_FieldMask) * 16;
		}
		static umint fs_GetSize(umint _Block) noexcept
		{
			umint Word = fs_Read(_Block);
			if ((Word & mc_StateBits) == mc_StateBits)
				return NHeapPrivate::fg_LoadWord(_Block + mc_EndOffset) - _Block;
			return (Word & mc_FieldMask) * 16;
		}
		static umint fs_GetStoredEnd(umint _Block) noexcept
		{
			return NHeapPrivate::fg_LoadWord(_Block + mc_EndOffset);
		}

		static umint fs_GetPrevField(umint _Block) noexcept
		{
			return (fs_Read(_Block) >> mc_PrevShift) & mc_FieldMask;
		}
		static umint fs_GetBackPointer(umint _Block) noexcept
		{
			return NHeapPrivate::fg_LoadWord(_Block - 8);
		}
		static umint fs_GetPrevious(umint _Block) noexcept
		{
			umint Units = fs_GetPrevField(_Block);
			return Units ? _Block - Units * 16 : fs_GetBackPointer(_Block);
		}
		static void fs_SetPrevField(umint _Block, umint _Units) noexcept
		{
			fs_Write(_Block, (fs_Read(_Block) & ~mc_PrevMask) | (_Units << mc_PrevShift));
		}

		// Keeps the previous-size field.
		static void fs_SetInUse(umint _Block, umint _Size) noexcept
		{
			fs_Write(_Block, (fs_Read(_Block) & mc_PrevMask) | (_Size / 16));
		}
		static void fs_SetFree(umint _Block, umint _Size) noexcept
		{
			umint Prev = fs_Read(_Block) & mc_PrevMask;
			if (_Size >= mc_ExtendedLimit)
			{
				fs_Write(_Block, Prev | mc_StateBits);
				NHeapPrivate::fg_StoreWord(_Block + mc_EndOffset, _Block + _Size);
			}
			else
				fs_Write(_Block, Prev | mc_FreeBit | (_Size / 16));
		}
		static void fs_WriteFree(umint _Block, umint _Size, umint _PrevUnits) noexcept
		{
			fs_Write(_Block, _PrevUnits << mc_PrevShift);
			fs_SetFree(_Block, _Size);
		}
		// The next block learns of a block of this size: its previous-size field, or 0 and the back pointer.
		static void fs_SetNextPrevious(umint _Block, umint _Size) noexcept
		{
			umint Next = _Block + _Size;
			if (_Size >= mc_ExtendedLimit)
			{
				fs_SetPrevField(Next, 0);
				NHeapPrivate::fg_StoreWord(Next - 8, _Block);
			}
			else
				fs_SetPrevField(Next, _Size / 16);
		}

		static void fs_WriteStartSentinel(umint _ChunkStart) noexcept
		{
			fs_Write(_ChunkStart + mc_StartSentinelOffset, mc_StartSentinelWord);
		}
		static void fs_WriteEndSentinel(umint _Header) noexcept
		{
			fs_Write(_Header, mc_SentinelBit);
		}
	};

	// 16-byte header, two words: (size in units << 1 | free), (previous size in units << 1 | sentinel).
	// No extended form: the fields hold any size.
	struct CHeapLayoutArchSize
	{
		static constexpr umint mc_HeaderSize = 16;
		static constexpr umint mc_LargestBlock = 0xFFFFFFFFFFFFFFEEull;
		static constexpr bool mc_bHasExtended = false;
		static constexpr umint mc_ExtendedLimit = 0;
		static constexpr umint mc_LinkOffset = 16;
		static constexpr umint mc_EndOffset = 24;
		static constexpr umint mc_KeptBytes = 32;
		static constexpr umint mc_KeptBytesExtended = 32;
		static constexpr umint mc_StartSentinelOffset = 0;
		static constexpr umint mc_TrailingMargin = 48;
		static constexpr umint mc_LeadingMargin = 48;
		static constexpr bool mc_bSpareKeepsLowest = true;

		static umint &fs_Word0(umint _Block) noexcept
		{
			return *reinterpret_cast<umint *>(_Block);
		}
		static umint &fs_Word1(umint _Block) noexcept
		{
			return *reinterpret_cast<umint *>(_Block + 8);
		}

		static bool fs_IsInUse(umint _Block) noexcept
		{
			return !((fs_Word0(_Block) | fs_Word1(_Block)) & 1);
		}
		static bool fs_IsFree(umint _Block) noexcept
		{
			return fs_Word0(_Block) & 1;
		}
		static bool fs_IsSentinel(umint _Block) noexcept
		{
			return !(fs_Word0(_Block) & 1) && (fs_Word1(_Block) & 1);
		}
		static bool fs_IsExtended(umint) noexcept
		{
			return false;
		}
		static umint fs_GetFieldSize(umint _Block) noexcept
		{
			return (fs_Word0(_Block) >> 1) * 16;
		}
		static umint fs_GetSize(umint _Block) noexcept
		{
			return (fs_Word0(_Block) >> 1) * 16;
		}
		static umint fs_GetStoredEnd(umint _Block) noexcept
		{
			return _Block + fs_GetSize(_Block);
		}
		static umint fs_GetPrevField(umint _Block) noexcept
		{
			return fs_Word1(_Block) >> 1;
		}
		static umint fs_GetBackPointer(umint) noexcept
		{
			return 0;
		}
		static umint fs_GetPrevious(umint _Block) noexcept
		{
			return _Block - fs_GetPrevField(_Block) * 16;
		}
		static void fs_SetPrevField(umint _Block, umint _Units) noexcept
		{
			fs_Word1(_Block) = (fs_Word1(_Block) & 1) | (_Units << 1);
		}
		static void fs_SetInUse(umint _Block, umint _Size) noexcept
		{
			fs_Word0(_Block) = (_Size / 16) << 1;
		}
		static void fs_SetFree(umint _Block, umint _Size) noexcept
		{
			fs_Word0(_Block) = ((_Size / 16) << 1) | 1;
		}
		static void fs_WriteFree(umint _Block, umint _Size, umint _PrevUnits) noexcept
		{
			fs_Word0(_Block) = ((_Size / 16) << 1) | 1;
			fs_Word1(_Block) = _PrevUnits << 1;
		}
		static void fs_SetNextPrevious(umint _Block, umint _Size) noexcept
		{
			fs_SetPrevField(_Block + _Size, _Size / 16);
		}
		static void fs_WriteStartSentinel(umint _ChunkStart) noexcept
		{
			fs_Word0(_ChunkStart) = 2;
			fs_Word1(_ChunkStart) = 1;
		}
		static void fs_WriteEndSentinel(umint _Header) noexcept
		{
			fs_Word0(_Header) = 0;
			fs_Word1(_Header) = 1;
		}
	};

	// 2-byte headers: blocks up to 2032 bytes, free blocks of 2048 and more extended. Spare chunks keep
	// their lowest reservation.
	using CHeapLayout8Bit = TCHeapLayoutPacked<uint16_t, 7, 42, 70, true>;
	// 4-byte headers: blocks up to 524272 bytes, free blocks of 524288 and more extended. Spare chunks
	// keep their highest reservation.
	using CHeapLayout16Bit = TCHeapLayoutPacked<uint32_t, 15, 44, 68, false>;

	// What an engine instance is made of: a header layout, the chunk size (rounded up to the
	// allocation granularity when used), the page-allocator policy and the address hint of its
	// reservations (0 or 2 top-down, 1 bottom-up).
	template <typename t_CLayout, umint t_ChunkSize, typename t_CPageAllocator, uintptr_t t_AddressHint>
	struct TCHeapEngineParams
	{
		using CLayout = t_CLayout;
		using CPageAllocator = t_CPageAllocator;
		static constexpr umint mc_ChunkSize = t_ChunkSize;
		static constexpr uintptr_t mc_AddressHint = t_AddressHint;
	};
}
