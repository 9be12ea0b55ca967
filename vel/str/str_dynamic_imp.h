/*
 * Appends text to a reference-counted block at a write position the caller holds, and leaves it
 * terminated after each step. An append goes by the width and tag of the source: units are copied
 * directly, or a reader yields code points that a writer counts, reserves for once and stores. A
 * reserve may replace a shared or too small block, so text pointers taken before it may be stale.
 * The stored length is not updated while building, so f_SetLen must close it.
 */
#pragma once

// Out-of-line members of TCStrImp_Dynamic (included by str_dynamic.h): the slow paths of the block
// management and the appends, writers and conversions.

#include "vel/str/str_dynamic.h"

namespace NVel::NStr
{
	// fs_GetAllocSize calls this before any block is allocated or replaced. With 16-bit units a
	// request of 2^62 + 1 rounds up to 2^63, whose byte size no longer fits in 64 bits.
	template <typename t_CTraits>
	[[noreturn, gnu::noinline, gnu::cold]] void TCStrImp_Dynamic<t_CTraits>::fs_ThrowLengException()
	{
		throw NException::TCException<NException::CNormalExceptionTag>("CException", "core/general/vel_str_imp_dynamicstr", 303,
			NPrivate::mc_StrThrowLengFunction<t_CTraits>.m_Text, "String size would exceed maximum size that can be held in a mint");
	}

	template <typename t_CTraits>
	char const *TCStrImp_Dynamic<t_CTraits>::f_GetInvariantFault(bool _bBuilding) const noexcept
	{
		if (!m_pBlock)
			return nullptr;
		if (m_pBlock->m_RefCount.f_Load() < 1)
			return "reference count below 1";
		if (m_pBlock->m_CapacityWord & ~mc_StrCapacityMask)
			return "reserved capacity flags set";
		umint Capacity = m_pBlock->m_CapacityWord & mc_StrCapacityMask;
		if (Capacity < 1)
			return "capacity 0";
		umint Granted = CAllocator::f_GetSize(m_pBlock);
		if (Granted < mc_StrBlockHeaderSize || fs_CapacityFromSize(Granted) != Capacity)
			return "capacity differs from the heap's granted size";
		CChar const *pText = fp_Text();
		umint Length = m_pBlock->m_LengthWord & mc_StrLengthMask;
		if (Length == mc_StrLengthUncounted || _bBuilding)
		{
			for (umint i = 0; i < Capacity; ++i)
			{
				if (pText[i] == 0)
					return nullptr;
			}
			return "uncounted text without terminator";
		}
		if (Length + 1 > Capacity)
			return "length + 1 above capacity";
		if (pText[Length] != 0)
			return "no NUL at the stored length";
		return nullptr;
	}

	template <typename t_CTraits>
	mint TCStrImp_Dynamic<t_CTraits>::fp_CountLength() const noexcept
	{
		umint Capacity = m_pBlock->m_CapacityWord & mc_StrCapacityMask;
		// The scan stops one unit short of the capacity, so even text without a terminator gives
		// at most capacity - 1.
		mint Length = NPrivate::fg_TextLengthMax(fp_Text(), mint(Capacity ? Capacity - 1 : 0));
		umint Word = __atomic_load_n(&m_pBlock->m_LengthWord, __ATOMIC_RELAXED);
		__atomic_store_n(&m_pBlock->m_LengthWord, (Word & ~mc_StrLengthMask) | umint(Length), __ATOMIC_RELAXED);
		return Length;
	}

	// Slow path of f_Reserve: allocates the first block, grows an unshared one or has a shared one
	// copied. A negative count becomes a huge unsigned one, fails the capacity test and ends in
	// the length exception.
	template <typename t_CTraits>
	[[gnu::noinline]] mint TCStrImp_Dynamic<t_CTraits>::fp_Reserve(mint _nUnits, bool _bDiscard)
	{
		umint Capacity = m_pBlock ? (m_pBlock->m_CapacityWord & mc_StrCapacityMask) : 0;
		if (umint(_nUnits) <= Capacity)
		{
			if (!m_pBlock)
				return 0;
			if (!m_pBlock->f_IsShared())
				return mint(Capacity);
			return fp_Unshare(_nUnits, _bDiscard);
		}
		if (!m_pBlock)
		{
			m_pBlock = fs_AllocBlock(fs_GetAllocSize(umint(_nUnits)));
			fp_Text()[0] = 0;
			return f_GetCapacity();
		}
		if (m_pBlock->f_IsShared())
			return fp_Unshare(_nUnits, _bDiscard);

		umint Size = fs_GetAllocSize(umint(_nUnits));
		umint Flags = m_pBlock->m_CapacityWord & ~mc_StrCapacityMask;
		if (!_bDiscard)
		{
			// The heap takes the new block before freeing the old one: a failure leaves the string as it was.
			m_pBlock = static_cast<CStrBlockHeader *>(CAllocator::f_Resize(m_pBlock, Size));
			m_pBlock->m_CapacityWord = fs_CapacityFromSize(Size) | Flags;
		}
		else
		{
			// A fresh block first, then the old one freed: the heaps' own reallocation frees first, which
			// would leave this handle on a freed block when the allocation fails.
			CStrBlockHeader *pNew = fs_AllocBlock(Size);
			pNew->m_CapacityWord |= Flags;
			CAllocator::f_Free(m_pBlock);
			m_pBlock = pNew;
			// The fresh block is uncounted and tagged 1, so a caller that discards must set the
			// tag itself, as fp_FromCodePointsUTF16 does.
			fp_Text()[0] = 0;
		}
		return f_GetCapacity();
	}

	// Replaces a shared block by a private copy. The new block is allocated first, so a failed
	// allocation leaves the handle on the old one. The request may be smaller than the old text,
	// which is then cut.
	template <typename t_CTraits>
	mint TCStrImp_Dynamic<t_CTraits>::fp_Unshare(mint _nUnits, bool _bDiscard)
	{
		CStrBlockHeader *pOld = m_pBlock;
		CStrBlockHeader *pNew = fs_AllocBlock(fs_GetAllocSize(umint(_nUnits)));
		umint NewCapacity = pNew->m_CapacityWord;
		umint OldCapacity = pOld->m_CapacityWord & mc_StrCapacityMask;
		umint LengthWord = __atomic_load_n(&pOld->m_LengthWord, __ATOMIC_RELAXED);
		pNew->m_CapacityWord |= pOld->m_CapacityWord & ~mc_StrCapacityMask;
		CChar *pNewText = reinterpret_cast<CChar *>(pNew + 1);
		if (!_bDiscard)
		{
			umint Length = LengthWord & mc_StrLengthMask;
			// An uncounted text may end anywhere, so the whole old capacity is copied; otherwise
			// the length plus its terminator is enough.
			umint nCopy = Length == mc_StrLengthUncounted ? OldCapacity : Length + 1;
			// Text of 100 units going into a capacity of 16 copies 16 units, and the last is then
			// overwritten by NUL, leaving 15.
			if (nCopy > NewCapacity)
			{
				// Cut short: keep the copy terminated and its length honest.
				nCopy = NewCapacity;
				LengthWord |= mc_StrLengthUncounted;
			}
			memcpy(pNewText, reinterpret_cast<CChar const *>(pOld + 1), size_t(nCopy) * sizeof(CChar));
			if (nCopy == NewCapacity)
				pNewText[NewCapacity - 1] = 0;
		}
		else
		{
			pNewText[0] = 0;
			LengthWord |= mc_StrLengthUncounted;
		}
		pNew->m_LengthWord = LengthWord;
		m_pBlock = pNew;
		// This comes last, because the other holders may have let go meanwhile and the call may
		// then free the block just read.
		fs_DropReference(pOld);
		return mint(NewCapacity);
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_Reallocate(mint _nKeep, umint _Size)
	{
		if (_nKeep <= 1 || !m_pBlock)
		{
			f_Clear();
			return;
		}
		if (!m_pBlock->f_IsShared())
		{
			umint Size = _Size;
			umint Flags = m_pBlock->m_CapacityWord & ~mc_StrCapacityMask;
			m_pBlock = static_cast<CStrBlockHeader *>(CAllocator::f_Resize(m_pBlock, Size));
			umint Capacity = fs_CapacityFromSize(Size);
			m_pBlock->m_CapacityWord = Capacity | Flags;
			if (umint(_nKeep) > Capacity)
			{
				// A size too small for the units to keep: the text is cut, but stays terminated.
				fp_Text()[Capacity - 1] = 0;
				fp_MarkUncounted();
			}
			return;
		}
		CStrBlockHeader *pOld = m_pBlock;
		CStrBlockHeader *pNew = fs_AllocBlock(_Size);
		// The copy is limited by both blocks. Its last unit is then forced to NUL: keeping 6 units
		// gives five of text and a terminator.
		umint nCopy = umint(_nKeep) < pNew->m_CapacityWord ? umint(_nKeep) : pNew->m_CapacityWord;
		umint OldCapacity = pOld->m_CapacityWord & mc_StrCapacityMask;
		nCopy = nCopy < OldCapacity ? nCopy : OldCapacity;
		CChar *pNewText = reinterpret_cast<CChar *>(pNew + 1);
		memcpy(pNewText, reinterpret_cast<CChar const *>(pOld + 1), size_t(nCopy) * sizeof(CChar));
		pNewText[nCopy - 1] = 0;
		pNew->m_LengthWord = (pOld->m_LengthWord & ~mc_StrLengthMask) | mc_StrLengthUncounted;
		m_pBlock = pNew;
		fs_DropReference(pOld);
	}

	// Takes what the fast path in f_SetLen leaves: a null string, a zero or negative length, a
	// shared block, a length that does not fit, or a block worth shrinking.
	template <typename t_CTraits>
	[[gnu::noinline]] void TCStrImp_Dynamic<t_CTraits>::fp_SetLen(mint _Length)
	{
		if (!m_pBlock)
			return;
		if (_Length == 0)
		{
			if (!(m_pBlock->m_CapacityWord & ~mc_StrCapacityMask))
				f_Clear();
			return;
		}
		if (m_pBlock->f_IsShared())
			fp_Reserve((_Length < 0 ? f_GetLen() : _Length) + 1, false);

		umint Capacity = m_pBlock->m_CapacityWord & mc_StrCapacityMask;
		if (_Length < 0)
		{
			// f_GetLen would return a stored length as it is, so the word is marked uncounted to
			// force a new scan for the terminator.
			fp_MarkUncounted();
			_Length = f_GetLen();
			if (_Length == 0)
			{
				if (!(m_pBlock->m_CapacityWord & ~mc_StrCapacityMask))
					f_Clear();
				return;
			}
		}
		else
		{
			if (umint(_Length) >= Capacity)
				_Length = mint(Capacity) - 1;
			fp_Text()[_Length] = 0;
			m_pBlock->m_LengthWord = (m_pBlock->m_LengthWord & ~mc_StrLengthMask) | umint(_Length);
		}

		umint nKeep = umint(_Length) + 1;
		if (nKeep == Capacity || (m_pBlock->m_CapacityWord & ~mc_StrCapacityMask))
			return;
		// Example with 8-bit units and a 32-byte granule: length 10 keeps 11 units, 11 + 33 rounds
		// up to 64, and 24 + 64 = 88 bytes becomes 96. A 128-byte block is shrunk, a 96-byte one
		// stays.
		umint Size = fs_GetTrimSize(nKeep);
		if (Size < mc_StrBlockHeaderSize + umint(mc_UnitSize) * Capacity)
			fp_Reallocate(mint(nKeep), Size);
	}

	// Negative counts act as 0. A count of 0 on an existing block still ends the text at the
	// position. The tag is left alone and the length word is not updated, so f_SetLen must follow.
	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::f_AddFill(mint &io_Position, CChar _Fill, mint _Count)
	{
		if (_Count <= 0 && !m_pBlock)
			return;
		if (_Count < 0)
			_Count = 0;
		f_Reserve(io_Position + _Count + 1, false);
		CChar *pText = fp_Text();
		for (mint i = 0; i < _Count; ++i)
			pText[io_Position + i] = _Fill;
		io_Position += _Count;
		pText[io_Position] = 0;
	}

	// -------------------------------------------------------------------------------------------------
	// Copies

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_CopyUnits(mint &io_Position, CChar const *_pText, mint _Length, EStrType _Type)
	{
		// Nothing to copy leaves a null string null, but an existing block is still made private,
		// terminated at the position and tagged.
		if (_Length <= 0)
		{
			if (!m_pBlock)
				return;
			_Length = 0;
		}
		// _pText must not point into this block, which the reserve may move or free; f_AddEncoded,
		// fp_AddCStrEncoded and fp_AddConverted check for that first.
		f_Reserve(io_Position + _Length + 1, false);
		CChar *pOut = fp_Text() + io_Position;
		if (umint(_Length) * sizeof(CChar) > 8)
			memcpy(pOut, _pText, size_t(_Length) * sizeof(CChar));
		else
		{
			for (mint i = 0; i < _Length; ++i)
				pOut[i] = _pText[i];
		}
		pOut[_Length] = 0;
		io_Position += _Length;
		f_SetType(_Type);
	}

	template <typename t_CTraits>
	template <typename t_CUnit>
	void TCStrImp_Dynamic<t_CTraits>::fp_CastUnits(mint &io_Position, t_CUnit const *_pText, mint _Length)
	{
		if (_Length <= 0)
		{
			if (!m_pBlock)
				return;
			_Length = 0;
		}
		f_Reserve(io_Position + _Length + 1, false);
		CChar *pOut = fp_Text() + io_Position;
		// Going through the unsigned type prevents sign extension: the byte 0xE9 becomes 0x00E9,
		// not 0xFFE9. A narrower target keeps the low bits, so 0x20AC becomes 0xAC.
		for (mint i = 0; i < _Length; ++i)
			pOut[i] = CChar(std::make_unsigned_t<t_CUnit>(_pText[i]));
		pOut[_Length] = 0;
		io_Position += _Length;
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_CopyCStrInRounds(mint &io_Position, CChar const *_pText, EStrType _Type)
	{
		// Copying and searching for the end go together, so the text is not measured beforehand.
		// With capacities of exactly 32 and 128, 100 units from position 0 go as 31 and then 69:
		// the second reserve asks for 31 + 64 = 95.
		mint Round = 32;
		for (;;)
		{
			mint Capacity = f_Reserve(io_Position + Round, false);
			CChar *pOut = fp_Text();
			mint Room = Capacity - 1 - io_Position;
			mint Count = NPrivate::fg_TextLengthMax(_pText, Room);
			memcpy(pOut + io_Position, _pText, size_t(Count) * sizeof(CChar));
			io_Position += Count;
			_pText += Count;
			pOut[io_Position] = 0;
			if (!*_pText)
				break;
			Round *= 2;
		}
		f_SetType(_Type);
	}

	// -------------------------------------------------------------------------------------------------
	// Same-width appends

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::f_AddEncoded(mint &io_Position, EStrType _Type, CChar const *_pText, mint _Length)
	{
		if (fp_IsInOwnBlock(_pText)) [[unlikely]]
		{
			// Text of this very block: read it from a private copy, since the reserve may move or free the block.
			TCStrImp_Dynamic Copy;
			mint CopyPosition = 0;
			// Only the units matter here: the copy's tag is not used, and _Type goes along with
			// the second call. The copy lies in another block, so that call does not take this
			// branch again.
			Copy.fp_CopyUnits(CopyPosition, _pText, _Length, EStrType_Raw);
			f_AddEncoded(io_Position, _Type, Copy.f_GetStr(), CopyPosition);
			return;
		}
		if (_Length <= 0 && !m_pBlock)
			return;

		// The tags are ordered ANSI 0, one-unit 1, Unicode 2, raw 3, and the side with the lower
		// tag is the one to convert. A null string counts as tag 1.
		EStrType Own = f_GetType();
		if (_Type == EStrType_Raw || _Type == Own)
		{
			fp_CopyUnits(io_Position, _pText, _Length, Own);
			return;
		}
		if (io_Position == 0)
		{
			fp_CopyUnits(io_Position, _pText, _Length, _Type);
			return;
		}
		if (Own > _Type)
		{
			fp_AddConverted(io_Position, _Type, _pText, _Length);
			return;
		}
		// The string's tag is the lower one: it is converted first (the 32-bit string only takes the tag).
		fp_CloseAt(io_Position);
		// Conversion reads the stored length, hence the close above. An 8-bit ANSI string given
		// one-unit text comes back as UTF-8, so Result is 2 while _Type is 1 and the text must be
		// converted too.
		EStrType Result = _Type;
		if constexpr (mc_UnitSize == 1)
			Result = f_ConvertToUTF8(_Type);
		else if constexpr (mc_UnitSize == 2)
			Result = f_ConvertTo(_Type);
		// Conversion can change the length: the one-unit byte 0xE9 becomes the two bytes C3 A9.
		io_Position = f_GetLen();
		if (Result != _Type)
			fp_AddConverted(io_Position, _Type, _pText, _Length);
		else
			fp_CopyUnits(io_Position, _pText, _Length, _Type);
	}

	// Text from another block that can be copied unchanged goes in rounds without being measured;
	// the rest is measured and passed to f_AddEncoded. A null pointer adds nothing.
	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddCStrEncoded(mint &io_Position, EStrType _Type, CChar const *_pText)
	{
		if (!_pText)
			return;
		if (fp_IsInOwnBlock(_pText)) [[unlikely]]
		{
			f_AddEncoded(io_Position, _Type, _pText, NPrivate::fg_TextLength(_pText));
			return;
		}
		if (!*_pText && !m_pBlock)
			return;
		EStrType Own = f_GetType();
		if (_Type == EStrType_Raw || _Type == Own)
			fp_CopyCStrInRounds(io_Position, _pText, Own);
		else if (io_Position == 0)
			fp_CopyCStrInRounds(io_Position, _pText, _Type);
		else
			f_AddEncoded(io_Position, _Type, _pText, NPrivate::fg_TextLength(_pText));
	}

	// The tag of the text picks the reader, and the tag of the string picks the form that is
	// written.
	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddConverted(mint &io_Position, EStrType _Type, CChar const *_pText, mint _Length)
	{
		if (fp_IsInOwnBlock(_pText)) [[unlikely]]
		{
			TCStrImp_Dynamic Copy;
			mint CopyPosition = 0;
			Copy.fp_CopyUnits(CopyPosition, _pText, _Length, EStrType_Raw);
			fp_AddConverted(io_Position, _Type, Copy.f_GetStr(), CopyPosition);
			return;
		}
		if (_Length < 0)
			_Length = 0;
		EStrType Own = f_GetType();
		// At position 0 one-unit text can stay one-unit whatever the old tag, because
		// fp_WriteUnits closes a block of another tag there.
		bool bEmpty = !m_pBlock || io_Position == 0;
		if constexpr (mc_UnitSize == 1)
		{
			switch (_Type)
			{
			case EStrType_OneUnit:
				if (bEmpty || Own == EStrType_OneUnit)
					fp_AddLatin1(io_Position, _pText, _Length);
				else
					fp_AddLatin1AsUTF8(io_Position, _pText, _Length);
				return;
			case EStrType_Unicode:
				{
					mint Mark = fg_UTF8MarkLength(_pText, _Length);
					fp_AddUTF8(io_Position, _pText + Mark, _Length - Mark);
					return;
				}
			case EStrType_Raw:
				fp_CopyUnits(io_Position, _pText, _Length, Own);
				return;
			case EStrType_Ansi:
				fp_AddAnsi(io_Position, _pText, _Length);
				return;
			}
		}
		else if constexpr (mc_UnitSize == 2)
		{
			switch (_Type)
			{
			case EStrType_OneUnit:
				if (bEmpty || Own == EStrType_OneUnit)
					fp_AddUCS2(io_Position, _pText, _Length);
				else
					fp_AddUCS2AsUTF16(io_Position, _pText, _Length);
				return;
			case EStrType_Unicode:
				{
					mint Mark = fg_UTF16MarkLength(_pText, _Length);
					fp_AddUTF16(io_Position, _pText + Mark, _Length - Mark);
					return;
				}
			case EStrType_Ansi:
			case EStrType_Raw:
				fp_CopyUnits(io_Position, _pText, _Length, Own);
				return;
			}
		}
		else
		{
			if (_Type == EStrType_OneUnit)
				fp_AddUTF32(io_Position, _pText, _Length);
			else
				fp_CopyUnits(io_Position, _pText, _Length, Own);
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Appends across widths

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddEncodedNarrow(mint &io_Position, EStrType _Type, char const *_pText, mint _Length)
		requires(mc_UnitSize != 1)
	{
		if (_Length < 0)
			_Length = 0;
		switch (_Type)
		{
		case EStrType_Raw:
			fp_CastUnits(io_Position, _pText, _Length);
			return;
		case EStrType_OneUnit:
			if (mc_UnitSize == 4 || !m_pBlock || io_Position == 0 || f_GetType() == EStrType_OneUnit)
			{
				fp_AddLatin1(io_Position, _pText, _Length);
				// The block can still be null, since empty text allocates nothing for a null
				// string, and f_SetType does not check.
				if (m_pBlock && mc_UnitSize == 2)
					f_SetType(EStrType_OneUnit);
			}
			else if constexpr (mc_UnitSize == 2)
				fp_AddLatin1AsUTF16(io_Position, _pText, _Length);
			return;
		case EStrType_Unicode:
			{
				// The bytes F0 9F 98 80 give the pair D83D DE00 in a 16-bit string and the single
				// unit 0x1F600 in a 32-bit one.
				mint Mark = fg_UTF8MarkLength(_pText, _Length);
				fp_AddUTF8(io_Position, _pText + Mark, _Length - Mark);
				return;
			}
		case EStrType_Ansi:
			fp_AddAnsi(io_Position, _pText, _Length);
			return;
		}
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddEncodedWide(mint &io_Position, EStrType _Type, wchar_t const *_pText, mint _Length)
		requires(mc_UnitSize != 2)
	{
		if (_Length < 0)
			_Length = 0;
		switch (_Type)
		{
		case EStrType_Raw:
			fp_CastUnits(io_Position, _pText, _Length);
			return;
		case EStrType_Ansi:
			// 16-bit ANSI text does not occur; its units are taken as code points (as raw units by the 32-bit string).
			if constexpr (mc_UnitSize == 4)
				fp_CastUnits(io_Position, _pText, _Length);
			else
				fp_AddUCS2(io_Position, _pText, _Length);
			return;
		case EStrType_OneUnit:
			// Each unit is taken as a code point: 0x20AC becomes E2 82 AC in an 8-bit string and
			// one unit in a 32-bit one.
			fp_AddUCS2(io_Position, _pText, _Length);
			return;
		case EStrType_Unicode:
			{
				mint Mark = fg_UTF16MarkLength(_pText, _Length);
				fp_AddUTF16(io_Position, _pText + Mark, _Length - Mark);
				return;
			}
		}
	}

	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddEncodedUTF32(mint &io_Position, EStrType _Type, unsigned long const *_pText, mint _Length)
		requires(mc_UnitSize != 4)
	{
		if (_Length < 0)
			_Length = 0;
		if (_Type == EStrType_Raw)
			fp_CastUnits(io_Position, _pText, _Length);
		else
			fp_AddUTF32(io_Position, _pText, _Length); // 32-bit text of tag 0 or 2 does not occur: read as code points
	}

	// The temporary has the same heap choice as this string, so a non-tracked string gets its
	// decoded text in a non-tracked block. It must live until fp_AddUTF16 returns, which reads
	// from that block.
	template <typename t_CTraits>
	void TCStrImp_Dynamic<t_CTraits>::fp_AddAnsi(mint &io_Position, char const *_pText, mint _Length)
	{
		CWideImp Wide;
		NSys::NStr::fg_SystemDecodeAnsiStr(_pText, _Length, Wide);
		wchar_t const *pWide = Wide.f_GetStr();
		mint WideLength = Wide.f_GetLen();
		mint Mark = fg_UTF16MarkLength(pWide, WideLength);
		fp_AddUTF16(io_Position, pWide + Mark, WideLength - Mark);
	}

	// -------------------------------------------------------------------------------------------------
	// Writers

	template <typename t_CTraits>
	template <typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fp_WriteMultiUnit(mint &io_Position, t_CReader _Reader)
		requires(mc_UnitSize != 4)
	{
		// Conversion works on the stored length, which earlier appends may have left behind, so
		// the string is closed at the position first. _Reader must not read from this block, which
		// may be freed here.
		if (f_GetType() != EStrType_Unicode && m_pBlock)
		{
			fp_CloseAt(io_Position);
			if constexpr (mc_UnitSize == 1)
				f_ConvertToUTF8(EStrType_Unicode);
			else
				f_ConvertTo(EStrType_Unicode);
			io_Position = f_GetLen();
		}

		// A copy of the reader runs first to count, so one reserve covers the whole text. U+20AC
		// counts 3 units in UTF-8 and 1 in UTF-16; code point 0 ends both passes.
		t_CReader Counter = _Reader;
		mint nUnits = 0;
		for (uint32_t CodePoint = Counter.f_Next(); CodePoint; CodePoint = Counter.f_Next())
			nUnits += mc_UnitSize == 1 ? fg_UTF8Length(CodePoint) : fg_UTF16Length(CodePoint);
		if (nUnits == 0 && !m_pBlock)
			return;

		mint Capacity = f_Reserve(io_Position + nUnits + 1, false);
		CChar *pText = fp_Text();
		CChar *pCursor = pText + io_Position;
		CChar *pEnd = pText + Capacity - 1;
		for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
		{
			bool bFits;
			if constexpr (mc_UnitSize == 1)
				bFits = fg_EncodeUTF8(CodePoint, pCursor, pEnd);
			else
				bFits = fg_EncodeUTF16(CodePoint, pCursor, pEnd);
			if (!bFits)
				break;
		}
		*pCursor = 0;
		io_Position = pCursor - pText;
		if (mc_UnitSize != 1 || f_GetType() != EStrType_Raw)
			f_SetType(EStrType_Unicode);
	}

	template <typename t_CTraits>
	template <typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fp_WriteUnits(mint &io_Position, t_CReader _Reader)
	{
		// A string of another tag is closed here first: at position 0 that releases it, so one-unit
		// text never lands in a block still tagged for another encoding.
		if (m_pBlock && f_GetType() != EStrType_OneUnit)
			f_SetLen(io_Position);

		// The tag is not set here: a fresh block starts with tag 1, and a block kept past position
		// 0 stays as it is tagged.
		t_CReader Counter = _Reader;
		mint nUnits = 0;
		while (Counter.f_Next())
			++nUnits;
		if (nUnits == 0 && !m_pBlock)
			return;

		f_Reserve(io_Position + nUnits + 1, false);
		CChar *pOut = fp_Text() + io_Position;
		for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
			*pOut++ = CChar(CodePoint);
		*pOut = 0;
		io_Position += nUnits;
	}

	// -------------------------------------------------------------------------------------------------
	// Whole-string conversions

	template <typename t_CTraits>
	EStrType TCStrImp_Dynamic<t_CTraits>::f_ConvertToUTF8(EStrType _Requested)
		requires(mc_UnitSize == 1)
	{
		EStrType Own = f_GetType();
		if (!m_pBlock || Own == EStrType_Unicode || Own == EStrType_Raw)
			return _Requested;
		CChar const *pText = fp_Text();
		mint Length = f_GetLen();
		// Built in a second string, because the readers still read this one's block. An exception
		// leaves this string's text untouched, and other handles on the old block keep theirs.
		TCStrImp_Dynamic New;
		mint Position = 0;
		if (Own == EStrType_OneUnit)
			New.fp_WriteMultiUnit(Position, TCStrIterator_Units<char>(pText, pText + Length));
		else
		{
			CWideImp Wide;
			NSys::NStr::fg_SystemDecodeAnsiStr(pText, Length, Wide);
			wchar_t const *pWide = Wide.f_GetStr();
			mint WideLength = Wide.f_GetLen();
			mint Mark = fg_UTF16MarkLength(pWide, WideLength);
			New.fp_WriteMultiUnit(Position, TCStrIterator_UTF16(pWide + Mark, pWide + WideLength));
		}
		New.f_SetLen(Position);
		if (New.m_pBlock)
			New.f_SetType(EStrType_Unicode);
		*this = std::move(New);
		return Own == EStrType_Ansi ? EStrType_Unicode : _Requested;
	}

	template <typename t_CTraits>
	EStrType TCStrImp_Dynamic<t_CTraits>::f_ConvertTo(EStrType _Requested)
		requires(mc_UnitSize == 2)
	{
		if (_Requested != EStrType_Unicode || !m_pBlock || f_GetType() == EStrType_Unicode)
			return _Requested;
		CChar const *pText = fp_Text();
		// The reader runs over this block, and fp_FromCodePointsUTF16 discards the text of the
		// string it fills, so a separate string takes the result.
		TCStrImp_Dynamic New;
		New.fp_FromCodePointsUTF16(TCStrIterator_Units<wchar_t>(pText, pText + f_GetLen()));
		*this = std::move(New);
		return _Requested;
	}

	template <typename t_CTraits>
	template <typename t_CReader>
	void TCStrImp_Dynamic<t_CTraits>::fp_FromCodePointsUTF16(t_CReader _Reader)
		requires(mc_UnitSize == 2)
	{
		t_CReader Counter = _Reader;
		mint nUnits = 0;
		for (uint32_t CodePoint = Counter.f_Next(); CodePoint; CodePoint = Counter.f_Next())
			nUnits += fg_UTF16Length(CodePoint);
		if (nUnits == 0)
		{
			f_Clear();
			return;
		}
		mint Capacity = f_Reserve(nUnits + 1, true);
		CChar *pText = fp_Text();
		CChar *pCursor = pText;
		CChar *pEnd = pText + Capacity - 1;
		for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
		{
			if (!fg_EncodeUTF16(CodePoint, pCursor, pEnd))
				break;
		}
		*pCursor = 0;
		f_SetLen(pCursor - pText);
		// f_SetLen releases the block for length 0, and the tag comes last because a discarding
		// reserve can leave tag 1.
		if (m_pBlock)
			f_SetType(EStrType_Unicode);
	}
}

#include "vel/runtime/system/ansi_decode.h"

namespace NVel::NStr
{
	// The five instances are compiled once (str_dynamic.cpp); other instances are made where used.
	extern template class TCStrImp_Dynamic<CStrTraits_CStr>;
	// Each declaration needs its matching definition in str_dynamic.cpp; without one the
	// out-of-line members are left unresolved at link time.
	extern template class TCStrImp_Dynamic<CStrTraits_CWStr>;
	extern template class TCStrImp_Dynamic<CStrTraits_CUStr>;
	extern template class TCStrImp_Dynamic<CStrTraits_CStrNonTracked>;
	extern template class TCStrImp_Dynamic<CStrTraits_CWStrNonTracked>;
}
