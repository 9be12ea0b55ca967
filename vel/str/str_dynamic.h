#pragma once

// The dynamic string's buffer: one pointer to a reference-counted, copy-on-write heap block
// (count, capacity word, length word with the encoding tag, then the text), the building protocol
// (reserve, append at a write position, closing step) and every append and conversion of text of
// any width and tag into it. TCStr (str.h) adds construction, assignment and the text operations.

#include <bit>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <type_traits>
#include <utility>

#include "vel/core/threads/atomic.h"
#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/types.h"
#include "vel/str/str_codec.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// Heap choice of the tracked strings. "Deflauts" is spelled so on purpose: it is the name
	// the rest of the system uses, and it shows as written in type-name texts.
	struct CStrImp_Dynamic_ParamsDeflauts
	{
		using CAllocator = NMem::CAllocator_Heap;
		static constexpr char const *mc_pName = "CStrImp_Dynamic_ParamsDeflauts";
		static constexpr umint fs_GetGranularity() noexcept
		{
			return NMem::CAllocator_Heap::f_GetGranularity();
		}
	};

	// Heap choice of the strings that must not touch the tracked heap (failure reports, the logger).
	struct CStrImp_Dynamic_ParamsNonTracked
	{
		using CAllocator = NMem::CAllocator_NonTrackedHeap;
		static constexpr char const *mc_pName = "CStrImp_Dynamic_ParamsNonTracked";
		static constexpr umint fs_GetGranularity() noexcept
		{
			return 32;
		}
	};

	template <typename t_CChar, typename t_CParams>
	struct TCStrTraits
	{
		using CChar = t_CChar;
		using CParams = t_CParams;
	};

	using CStrTraits_CStr = TCStrTraits<char, CStrImp_Dynamic_ParamsDeflauts>;
	using CStrTraits_CWStr = TCStrTraits<wchar_t, CStrImp_Dynamic_ParamsDeflauts>;
	using CStrTraits_CUStr = TCStrTraits<unsigned long, CStrImp_Dynamic_ParamsDeflauts>;
	using CStrTraits_CStrNonTracked = TCStrTraits<char, CStrImp_Dynamic_ParamsNonTracked>;
	using CStrTraits_CWStrNonTracked = TCStrTraits<wchar_t, CStrImp_Dynamic_ParamsNonTracked>;

	// Header of a string block; the text follows it.
	struct CStrBlockHeader
	{
		TCAtomic<mint> m_RefCount;
		umint m_CapacityWord;   // bits 0-61 capacity in units (terminator included), 62-63 reserved flags
		umint m_LengthWord;     // bits 0-61 length (all ones: not counted), 62-63 the EStrType tag

		CStrBlockHeader(umint _CapacityWord) noexcept
			: m_RefCount(1)
			, m_CapacityWord(_CapacityWord)
			, m_LengthWord(fg_StrLengthWord(mc_StrLengthUncounted, EStrType_OneUnit))
		{
		}

		// Whether other handles share the block, asked by a holder before it writes. An acquire load is
		// enough: a count of 1 seen by a holder cannot rise (only holders copy a handle), and the
		// decrement that brought it to 1 is a full barrier after the other holder's last read.
		bool f_IsShared() const noexcept
		{
			static_assert(sizeof(TCAtomic<mint>) == sizeof(mint), "the counter is one integer");
			return __atomic_load_n(reinterpret_cast<mint const *>(&m_RefCount), __ATOMIC_ACQUIRE) > 1;
		}
	};
	static_assert(sizeof(CStrBlockHeader) == 24, "the text starts 24 bytes into the block");

	inline constexpr umint mc_StrCapacityMask = 0x3FFFFFFFFFFFFFFFull;
	inline constexpr umint mc_StrBlockHeaderSize = sizeof(CStrBlockHeader);

	namespace NPrivate
	{
		struct CStrConstText
		{
			char m_Text[224] = {};
		};

		template <typename... tp_CParts>
		constexpr CStrConstText fg_JoinText(tp_CParts... _pParts) noexcept
		{
			CStrConstText Result;
			mint Out = 0;
			for (char const *pPart : {_pParts...})
			{
				for (; *pPart && Out < mint(sizeof(Result.m_Text)) - 1; ++pPart)
					Result.m_Text[Out++] = *pPart;
			}
			return Result;
		}

		template <typename t_CChar>
		inline constexpr char const *mc_pStrUnitName = "unknown";
		template <>
		inline constexpr char const *mc_pStrUnitName<char> = "char";
		template <>
		inline constexpr char const *mc_pStrUnitName<wchar_t> = "wchar_t";
		template <>
		inline constexpr char const *mc_pStrUnitName<unsigned long> = "unsigned long";

		// The function text of the length exception, naming the instance.
		template <typename t_CTraits>
		inline constexpr CStrConstText mc_StrThrowLengFunction = fg_JoinText("NVel::NStr::TCStrImp_Dynamic<class NVel::NStr::TCStrTraits<",
			mc_pStrUnitName<typename t_CTraits::CChar>, ",class NVel::NStr::", t_CTraits::CParams::mc_pName, "> >::fs_ThrowLengException");

		template <typename t_CChar>
		inline mint fg_TextLengthMax(t_CChar const *_pText, mint _Max) noexcept
		{
			if constexpr (sizeof(t_CChar) == 1)
			{
				// Eight bytes at a time once aligned. An aligned word never crosses a page, so the word that
				// holds the terminator is readable even where the text ends.
				using CWord [[gnu::may_alias]] = uint64_t;
				char const *pStart = reinterpret_cast<char const *>(_pText);
				char const *p = pStart;
				char const *pEnd = pStart + _Max;
				while (p < pEnd && (reinterpret_cast<uintptr_t>(p) & 7))
				{
					if (!*p)
						return p - pStart;
					++p;
				}
				while (pEnd - p >= 8)
				{
					uint64_t Word = *reinterpret_cast<CWord const *>(p);
					if ((Word - 0x0101010101010101ull) & ~Word & 0x8080808080808080ull)
						break;
					p += 8;
				}
				while (p < pEnd && *p)
					++p;
				return p - pStart;
			}
			else
			{
				mint Length = 0;
				while (Length < _Max && _pText[Length])
					++Length;
				return Length;
			}
		}

		template <typename t_CChar>
		inline mint fg_TextLength(t_CChar const *_pText) noexcept
		{
			if (!_pText)
				return 0;
			if constexpr (sizeof(t_CChar) == 1)
				return mint(strlen(reinterpret_cast<char const *>(_pText)));
			else if constexpr (std::is_same_v<t_CChar, wchar_t>)
				return mint(wcslen(_pText));
			else
			{
				mint Length = 0;
				while (_pText[Length])
					++Length;
				return Length;
			}
		}
	}

	template <typename t_CTraits>
	class TCStrImp_Dynamic;

	template <typename t_CTraits>
	class TCStr;
}

namespace NVel::NSys::NStr
{
	// Code inside NVel::NSys that names NStr::X finds this namespace first; the string layer's names
	// are reachable through it too.
	using namespace NVel::NStr;

	// System ANSI text (length -1: NUL-terminated) decoded into a UTF-16 string tagged 2 (ansi_decode.h).
	template <typename t_CParams>
	void fg_SystemDecodeAnsiStr(
		char const *_pText, mint _Length, NVel::NStr::TCStrImp_Dynamic<NVel::NStr::TCStrTraits<wchar_t, t_CParams>> &o_Result);
}

namespace NVel::NStr
{
	template <typename t_CTraits>
	class TCStrImp_Dynamic
	{
		template <typename t_COtherTraits>
		friend class TCStrImp_Dynamic;

	public:
		using CTraits = t_CTraits;
		using CChar = typename t_CTraits::CChar;
		using CParams = typename t_CTraits::CParams;
		using CAllocator = typename CParams::CAllocator;
		using CUnit = std::make_unsigned_t<CChar>;
		using CWideImp = TCStrImp_Dynamic<TCStrTraits<wchar_t, CParams>>;

		static constexpr mint mc_UnitSize = sizeof(CChar);
		static_assert(mc_UnitSize == 1 || mc_UnitSize == 2 || mc_UnitSize == 4, "8, 16 or 32-bit units");
		// Largest capacity request for which 24 + unit size × n still fits in 64 bits.
		static constexpr umint mc_MaxUnits = (~umint(0) - mc_StrBlockHeaderSize) / umint(mc_UnitSize);
		static constexpr CChar mc_EmptyText[1] = {};

		// Null: the empty string.
		constexpr TCStrImp_Dynamic() noexcept = default;

		TCStrImp_Dynamic(TCStrImp_Dynamic const &_Other) noexcept
			: m_pBlock(_Other.m_pBlock)
		{
			if (m_pBlock)
				m_pBlock->m_RefCount.f_Increment();
		}

		TCStrImp_Dynamic(TCStrImp_Dynamic &&_Other) noexcept
			: m_pBlock(_Other.m_pBlock)
		{
			_Other.m_pBlock = nullptr;
		}

		~TCStrImp_Dynamic()
		{
			f_Clear();
		}

		// The other block is referenced before this one is dropped, so assigning a string to itself is harmless.
		TCStrImp_Dynamic &operator=(TCStrImp_Dynamic const &_Other) noexcept
		{
			CStrBlockHeader *pOther = _Other.m_pBlock;
			if (pOther)
				pOther->m_RefCount.f_Increment();
			f_Clear();
			m_pBlock = pOther;
			return *this;
		}

		TCStrImp_Dynamic &operator=(TCStrImp_Dynamic &&_Other) noexcept
		{
			if (this != &_Other)
			{
				f_Clear();
				m_pBlock = _Other.m_pBlock;
				_Other.m_pBlock = nullptr;
			}
			return *this;
		}

		// ---------------------------------------------------------------------------------------------
		// Reading

		CChar const *f_GetStr() const noexcept
		{
			return m_pBlock ? fp_Text() : mc_EmptyText;
		}

		// Counted on first read and stored back (also into a shared block: every counter stores the same value).
		mint f_GetLen() const noexcept
		{
			if (!m_pBlock)
				return 0;
			umint Length = __atomic_load_n(&m_pBlock->m_LengthWord, __ATOMIC_RELAXED) & mc_StrLengthMask;
			if (Length != mc_StrLengthUncounted) [[likely]]
				return mint(Length);
			return fp_CountLength();
		}

		EStrType f_GetType() const noexcept
		{
			return m_pBlock ? fg_StrLengthWordType(__atomic_load_n(&m_pBlock->m_LengthWord, __ATOMIC_RELAXED)) : EStrType_OneUnit;
		}

		mint f_GetCapacity() const noexcept
		{
			return m_pBlock ? mint(m_pBlock->m_CapacityWord & mc_StrCapacityMask) : 0;
		}

		bool f_IsEmpty() const noexcept
		{
			return !m_pBlock || fp_Text()[0] == 0;
		}

		// Handles sharing the block; 0 for null.
		mint f_GetRefCount() const noexcept
		{
			return m_pBlock ? m_pBlock->m_RefCount.f_Load() : 0;
		}

		CStrBlockHeader const *f_GetBlock() const noexcept
		{
			return m_pBlock;
		}

		// Invariant checker for tests: null, or a live block (count >= 1) whose capacity matches the size the
		// heap granted, with no flags, and a NUL at the stored length (or within the capacity when uncounted).
		// Returns the first fault found, or null. While building (before the closing step) the stored length
		// is not maintained: then only a NUL within the capacity is required.
		char const *f_GetInvariantFault(bool _bBuilding = false) const noexcept;

		bool f_CheckInvariants(bool _bBuilding = false) const noexcept
		{
			return f_GetInvariantFault(_bBuilding) == nullptr;
		}

		// ---------------------------------------------------------------------------------------------
		// Block management and the building protocol

		// 24 + unit size × (smallest power of two >= max(n, 2)); throws the length exception when that
		// does not fit in 64 bits.
		static umint fs_GetAllocSize(umint _nUnits)
		{
			if (_nUnits > mc_MaxUnits) [[unlikely]]
				fs_ThrowLengException();
			umint Units = _nUnits < 2 ? 2 : _nUnits;
			if (Units > (umint(1) << 63)) [[unlikely]]
				fs_ThrowLengException();
			Units = std::bit_ceil(Units);
			if (Units > mc_MaxUnits) [[unlikely]]
				fs_ThrowLengException();
			return mc_StrBlockHeaderSize + umint(mc_UnitSize) * Units;
		}

		[[noreturn]] static void fs_ThrowLengException();

		// Makes the block unshared with room for n units (terminator included); returns the capacity.
		mint f_Reserve(mint _nUnits, bool _bDiscard = false)
		{
			if (m_pBlock)
			{
				umint Capacity = m_pBlock->m_CapacityWord & mc_StrCapacityMask;
				if (umint(_nUnits) <= Capacity && !m_pBlock->f_IsShared()) [[likely]]
					return mint(Capacity);
			}
			return fp_Reserve(_nUnits, _bDiscard);
		}

		// The writable text of an unshared block (after a reserve).
		CChar *f_GetBuffer() noexcept
		{
			return fp_Text();
		}

		// The closing step: stores the length (-1: count it), an empty result releases the block, a block
		// much larger than its text is shrunk (keeping 33 spare units).
		void f_SetLen(mint _Length)
		{
			// Fast path: an unshared block that keeps its size.
			if (m_pBlock && _Length > 0 && !m_pBlock->f_IsShared())
			{
				umint CapacityWord = m_pBlock->m_CapacityWord;
				umint Capacity = CapacityWord & mc_StrCapacityMask;
				if (umint(_Length) < Capacity && !(CapacityWord & ~mc_StrCapacityMask))
				{
					fp_Text()[_Length] = 0;
					m_pBlock->m_LengthWord = (m_pBlock->m_LengthWord & ~mc_StrLengthMask) | umint(_Length);
					umint nKeep = umint(_Length) + 1;
					if (nKeep == Capacity || fs_GetTrimSize(nKeep) >= mc_StrBlockHeaderSize + umint(mc_UnitSize) * Capacity) [[likely]]
						return;
				}
			}
			fp_SetLen(_Length);
		}

		// Size the closing step shrinks a block to: n + 33 units by the power-of-two rule, rounded to the granule.
		static umint fs_GetTrimSize(umint _nKeep)
		{
			umint Granule = CParams::fs_GetGranularity();
			return (fs_GetAllocSize(_nKeep + 33) + Granule - 1) & ~(Granule - 1);
		}

		// Drops this handle's reference (freeing the block at the last one) and leaves null.
		void f_Clear() noexcept
		{
			if (CStrBlockHeader *pBlock = m_pBlock)
			{
				m_pBlock = nullptr;
				fs_DropReference(pBlock);
			}
		}

		// Tag of an unshared block.
		void f_SetType(EStrType _Type) noexcept
		{
			m_pBlock->m_LengthWord = (m_pBlock->m_LengthWord & mc_StrLengthMask) | (umint(_Type) << mc_StrTypeShift);
		}

		void f_AddFill(mint &io_Position, CChar _Fill, mint _Count);

		// ---------------------------------------------------------------------------------------------
		// Appends (each a step of the building protocol: reserve, write, terminate, advance the position)

		// Same-width text of known length and tag, combined by the tag rules.
		void f_AddEncoded(mint &io_Position, EStrType _Type, CChar const *_pText, mint _Length);

		// ---------------------------------------------------------------------------------------------
		// Whole-string conversions

		// Tag 0 or 1 replaced by UTF-8 (tag 2); 2 and 3 left alone. Returns 2 after decoding ANSI text,
		// else the requested tag.
		EStrType f_ConvertToUTF8(EStrType _Requested)
			requires(mc_UnitSize == 1);

		// Requested 2: the units, read as code points, rebuilt as UTF-16 tagged 2. Returns the request.
		EStrType f_ConvertTo(EStrType _Requested)
			requires(mc_UnitSize == 2);

	protected:
		// Replaces the text by the reader's code points as UTF-16, tagged 2 (an empty result is null).
		template <typename t_CReader>
		void fp_FromCodePointsUTF16(t_CReader _Reader)
			requires(mc_UnitSize == 2);

		mint fp_Reserve(mint _nUnits, bool _bDiscard);
		// Sets the block to _Size bytes keeping its first n units; n = 1 empties the string.
		void fp_Reallocate(mint _nKeep, umint _Size);
		// Same-width NUL-terminated text.
		void fp_AddCStrEncoded(mint &io_Position, EStrType _Type, CChar const *_pText);
		void fp_AddCStrEncodedNarrow(mint &io_Position, EStrType _Type, char const *_pText)
			requires(mc_UnitSize != 1)
		{
			fp_AddEncodedNarrow(io_Position, _Type, _pText, NPrivate::fg_TextLength(_pText));
		}

		// 32-bit text into an 8-bit or 16-bit string.
		void fp_AddEncodedUTF32(mint &io_Position, EStrType _Type, unsigned long const *_pText, mint _Length)
			requires(mc_UnitSize != 4);

		// UCS-2 units: UTF-8 into an 8-bit string, one unit each into the wider ones.
		void fp_AddUCS2(mint &io_Position, wchar_t const *_pText, mint _Length)
		{
			if constexpr (mc_UnitSize == 1)
				fp_WriteMultiUnit(io_Position, TCStrIterator_Units<wchar_t>(_pText, _pText + _Length));
			else
				fp_WriteUnits(io_Position, TCStrIterator_Units<wchar_t>(_pText, _pText + _Length));
		}

		void fp_MarkUncounted() noexcept
		{
			m_pBlock->m_LengthWord |= mc_StrLengthUncounted;
		}

		void fp_SetLen(mint _Length);
		// Same-width text converted from its tag into this string's encoding.
		void fp_AddConverted(mint &io_Position, EStrType _Type, CChar const *_pText, mint _Length);
		void fp_AddConvertedNarrow(mint &io_Position, EStrType _Type, char const *_pText, mint _Length)
			requires(mc_UnitSize != 1)
		{
			fp_AddEncodedNarrow(io_Position, _Type, _pText, _Length);
		}
		void fp_AddCStrEncodedWide(mint &io_Position, EStrType _Type, wchar_t const *_pText)
			requires(mc_UnitSize != 2)
		{
			fp_AddEncodedWide(io_Position, _Type, _pText, NPrivate::fg_TextLength(_pText));
		}
		void fp_AddConvertedWide(mint &io_Position, EStrType _Type, wchar_t const *_pText, mint _Length)
			requires(mc_UnitSize != 2)
		{
			fp_AddEncodedWide(io_Position, _Type, _pText, _Length);
		}
		void fp_AddLatin1(mint &io_Position, char const *_pText, mint _Length)
		{
			fp_WriteUnits(io_Position, TCStrIterator_Units<char>(_pText, _pText + _Length));
		}
		void fp_AddLatin1AsUTF8(mint &io_Position, char const *_pText, mint _Length)
			requires(mc_UnitSize == 1)
		{
			fp_WriteMultiUnit(io_Position, TCStrIterator_Units<char>(_pText, _pText + _Length));
		}
		void fp_AddLatin1AsUTF16(mint &io_Position, char const *_pText, mint _Length)
			requires(mc_UnitSize == 2)
		{
			fp_WriteMultiUnit(io_Position, TCStrIterator_Units<char>(_pText, _pText + _Length));
		}
		void fp_AddUTF8(mint &io_Position, char const *_pText, mint _Length)
		{
			fp_WriteByWidth(io_Position, TCStrIterator_UTF8(_pText, _pText + _Length));
		}
		void fp_AddUCS2AsUTF16(mint &io_Position, wchar_t const *_pText, mint _Length)
			requires(mc_UnitSize == 2)
		{
			fp_WriteMultiUnit(io_Position, TCStrIterator_Units<wchar_t>(_pText, _pText + _Length));
		}
		void fp_AddUTF16(mint &io_Position, wchar_t const *_pText, mint _Length)
		{
			fp_WriteByWidth(io_Position, TCStrIterator_UTF16(_pText, _pText + _Length));
		}
		void fp_AddUTF32(mint &io_Position, unsigned long const *_pText, mint _Length)
		{
			fp_WriteByWidth(io_Position, TCStrIterator_Units<unsigned long>(_pText, _pText + _Length));
		}
		// 8-bit text into a 16-bit or 32-bit string.
		void fp_AddEncodedNarrow(mint &io_Position, EStrType _Type, char const *_pText, mint _Length)
			requires(mc_UnitSize != 1);
		// 16-bit text into an 8-bit or 32-bit string.
		void fp_AddEncodedWide(mint &io_Position, EStrType _Type, wchar_t const *_pText, mint _Length)
			requires(mc_UnitSize != 2);
		// UTF-8 (8-bit) or UTF-16 (16-bit) out. The target is made UTF-8/UTF-16 first (an 8-bit target tagged
		// raw stays raw); counts, reserves once, writes, tags 2.
		template <typename t_CReader>
		void fp_WriteMultiUnit(mint &io_Position, t_CReader _Reader)
			requires(mc_UnitSize != 4);
		// One unit per code point (cut to the unit's width); the tag stays.
		template <typename t_CReader>
		void fp_WriteUnits(mint &io_Position, t_CReader _Reader);

		CChar *fp_Text() const noexcept
		{
			return reinterpret_cast<CChar *>(m_pBlock + 1);
		}

		static void fs_DropReference(CStrBlockHeader *_pBlock) noexcept
		{
			if (_pBlock->m_RefCount.f_Decrement() == 1)
				CAllocator::f_Free(_pBlock);
		}

		// A fresh block of _Size bytes: count 1, capacity from the granted size, tag 1, length not counted.
		static CStrBlockHeader *fs_AllocBlock(umint _Size)
		{
			umint Size = _Size;
			void *pMemory = CAllocator::f_Alloc(Size);
			return ::new (pMemory) CStrBlockHeader(fs_CapacityFromSize(Size));
		}

		static umint fs_CapacityFromSize(umint _Size) noexcept
		{
			umint Capacity = (_Size - mc_StrBlockHeaderSize) / umint(mc_UnitSize);
			return Capacity > mc_StrCapacityMask ? mc_StrCapacityMask : Capacity;
		}

		// Whether the text lies in this handle's block, where a reserve could move or free it under the reader.
		bool fp_IsInOwnBlock(void const *_pText) const noexcept
		{
			if (!m_pBlock)
				return false;
			char const *pStart = reinterpret_cast<char const *>(fp_Text());
			char const *pText = static_cast<char const *>(_pText);
			return pText >= pStart && pText < pStart + umint(mc_UnitSize) * (m_pBlock->m_CapacityWord & mc_StrCapacityMask);
		}

		// Closes the building at the position when the stored length says otherwise.
		void fp_CloseAt(mint _Position)
		{
			if (f_GetLen() != _Position)
				f_SetLen(_Position);
		}

		mint fp_CountLength() const noexcept;
		mint fp_Unshare(mint _nUnits, bool _bDiscard);

		// Copies units unchanged (same width) and sets the tag.
		void fp_CopyUnits(mint &io_Position, CChar const *_pText, mint _Length, EStrType _Type);
		// Units of another width, each zero-extended or cut to this width; the tag stays.
		template <typename t_CUnit>
		void fp_CastUnits(mint &io_Position, t_CUnit const *_pText, mint _Length);
		// Same-width NUL-terminated text copied in rounds of 32, 64, ... units, then tagged.
		void fp_CopyCStrInRounds(mint &io_Position, CChar const *_pText, EStrType _Type);
		// System ANSI text decoded to UTF-16 (leading U+FEFF skipped) and written by the UTF-16 writer.
		void fp_AddAnsi(mint &io_Position, char const *_pText, mint _Length);

		template <typename t_CReader>
		void fp_WriteByWidth(mint &io_Position, t_CReader _Reader)
		{
			if constexpr (mc_UnitSize == 4)
				fp_WriteUnits(io_Position, _Reader);
			else
				fp_WriteMultiUnit(io_Position, _Reader);
		}

		CStrBlockHeader *m_pBlock = nullptr;
	};
}

#include "vel/str/str_dynamic_imp.h"
