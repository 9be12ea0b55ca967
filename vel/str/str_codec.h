#pragma once

// The one set of text codecs of the framework: UTF-8 and UTF-16 encoders, the code-point readers
// and the byte-order-mark checks. The dynamic and the fixed-capacity strings both use these,
// so both read and write malformed text the same way.

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"

namespace NVel::NStr
{
	// Bytes of a code point in UTF-8, six-byte forms included for values beyond Unicode.
	constexpr mint fg_UTF8Length(uint32_t _CodePoint) noexcept
	{
		if (_CodePoint < 0x80)
			return 1;
		if (_CodePoint < 0x800)
			return 2;
		if (_CodePoint < 0x10000)
			return 3;
		if (_CodePoint < 0x200000)
			return 4;
		if (_CodePoint < 0x4000000)
			return 5;
		return 6;
	}

	constexpr mint fg_UTF16Length(uint32_t _CodePoint) noexcept
	{
		return _CodePoint > 0xFFFF ? 2 : 1;
	}

	// Writes the code point as UTF-8 at io_pCursor and advances it; false, writing nothing, when the
	// bytes would pass _pEnd. Surrogates and values above U+10FFFF are written by the same table.
	inline bool fg_EncodeUTF8(uint32_t _CodePoint, char *&io_pCursor, char *_pEnd) noexcept
	{
		uint32_t c = _CodePoint;
		if (c < 0x80)
		{
			if (_pEnd - io_pCursor < 1)
				return false;
			*io_pCursor++ = char(c);
			return true;
		}
		mint nBytes = fg_UTF8Length(c);
		if (_pEnd - io_pCursor < nBytes)
			return false;
		static constexpr unsigned char c_Lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
		static constexpr uint32_t c_LeadMask[7] = {0, 0, 0x1F, 0x0F, 0x07, 0x03, 0x01};
		mint Shift = 6 * (nBytes - 1);
		*io_pCursor++ = char(c_Lead[nBytes] | ((c >> Shift) & c_LeadMask[nBytes]));
		while (Shift > 0)
		{
			Shift -= 6;
			*io_pCursor++ = char(0x80 | ((c >> Shift) & 0x3F));
		}
		return true;
	}

	// One unit below 0x10000, else a surrogate pair (exact for values up to U+10FFFF; larger values
	// are cut to 16 bits in the high unit). False, writing nothing, when it does not fit.
	template <typename t_CUnit>
	inline bool fg_EncodeUTF16(uint32_t _CodePoint, t_CUnit *&io_pCursor, t_CUnit *_pEnd) noexcept
	{
		static_assert(sizeof(t_CUnit) == 2);
		if (_CodePoint < 0x10000)
		{
			if (_pEnd - io_pCursor < 1)
				return false;
			*io_pCursor++ = t_CUnit(_CodePoint);
			return true;
		}
		if (_pEnd - io_pCursor < 2)
			return false;
		*io_pCursor++ = t_CUnit((0xD7C0 + (_CodePoint >> 10)) & 0xFFFF);
		*io_pCursor++ = t_CUnit(0xDC00 | (_CodePoint & 0x3FF));
		return true;
	}

	// What a reader gives for bytes that are not UTF-8.
	constexpr uint32_t mc_ReplacementCharacter = 0xFFFD;

	// UTF-8 reader. Text is checked where it comes in: bytes that are not well-formed UTF-8 never decode
	// to the character they imitate (an over-long "*" must not reach a filter as "*"). Each maximal
	// ill-formed part becomes one U+FFFD, as the platform's own conversion does:
	//   lead bytes C0, C1, F5 to FF, and continuation bytes where a character should start;
	//   over-long forms (E0 80-9F, F0 80-8F), surrogates (ED A0-BF), values past U+10FFFF (F4 90-BF);
	//   a lead byte whose continuation bytes are missing, cut by another byte, a NUL or the end: the
	//   byte that cut it is read again as the start of the next character (a NUL then ends the text).
	// 0 at the end.
	struct TCStrIterator_UTF8
	{
		unsigned char const *m_pCurrent;
		unsigned char const *m_pEnd;

		TCStrIterator_UTF8(char const *_pText, char const *_pEnd) noexcept
			: m_pCurrent(reinterpret_cast<unsigned char const *>(_pText))
			, m_pEnd(reinterpret_cast<unsigned char const *>(_pEnd))
		{
		}

		uint32_t f_Next() noexcept
		{
			if (m_pCurrent >= m_pEnd)
				return 0;
			uint32_t Byte = *m_pCurrent++;
			if (Byte < 0x80)
				return Byte;
			uint32_t nMore;
			uint32_t Value;
			// The range of the first continuation byte; the later ones are 80 to BF.
			uint32_t Lower = 0x80;
			uint32_t Upper = 0xBF;
			if (Byte >= 0xC2 && Byte <= 0xDF)
			{
				nMore = 1;
				Value = Byte & 0x1F;
			}
			else if (Byte >= 0xE0 && Byte <= 0xEF)
			{
				nMore = 2;
				Value = Byte & 0x0F;
				if (Byte == 0xE0)
					Lower = 0xA0;
				else if (Byte == 0xED)
					Upper = 0x9F;
			}
			else if (Byte >= 0xF0 && Byte <= 0xF4)
			{
				nMore = 3;
				Value = Byte & 0x07;
				if (Byte == 0xF0)
					Lower = 0x90;
				else if (Byte == 0xF4)
					Upper = 0x8F;
			}
			else
				return mc_ReplacementCharacter;
			for (uint32_t i = 0; i < nMore; ++i)
			{
				if (m_pCurrent >= m_pEnd)
					return mc_ReplacementCharacter;
				uint32_t Next = *m_pCurrent;
				if (Next < Lower || Next > Upper)
					return mc_ReplacementCharacter;
				++m_pCurrent;
				Value = (Value << 6) | (Next & 0x3F);
				Lower = 0x80;
				Upper = 0xBF;
			}
			return Value;
		}
	};

	// The position of the first byte that is not part of well-formed UTF-8 (the reader above would
	// replace it), or -1 when the text is well formed. A NUL counts as a character here.
	inline mint fg_FindIllFormedUTF8(char const *_pText, mint _Length) noexcept
	{
		TCStrIterator_UTF8 Reader(_pText, _pText + _Length);
		while (Reader.m_pCurrent < Reader.m_pEnd)
		{
			unsigned char const *pStart = Reader.m_pCurrent;
			if (Reader.f_Next() != mc_ReplacementCharacter)
				continue;
			// A real U+FFFD is EF BF BD.
			if (Reader.m_pCurrent - pStart == 3 && pStart[0] == 0xEF)
				continue;
			return mint(reinterpret_cast<char const *>(pStart) - _pText);
		}
		return -1;
	}

	// UTF-16 reader: pairs joined; a high surrogate not followed by a low one is skipped (never reading
	// past the end); a lone low surrogate is passed on. 0 at the end.
	template <typename t_CUnit>
	struct TCStrIterator_UTF16Base
	{
		static_assert(sizeof(t_CUnit) == 2);
		t_CUnit const *m_pCurrent;
		t_CUnit const *m_pEnd;

		TCStrIterator_UTF16Base(t_CUnit const *_pText, t_CUnit const *_pEnd) noexcept
			: m_pCurrent(_pText)
			, m_pEnd(_pEnd)
		{
		}

		uint32_t f_Next() noexcept
		{
			while (m_pCurrent < m_pEnd)
			{
				uint32_t Unit = uint16_t(*m_pCurrent++);
				if (Unit < 0xD800 || Unit > 0xDBFF)
					return Unit;
				if (m_pCurrent < m_pEnd)
				{
					uint32_t Low = uint16_t(*m_pCurrent);
					if (Low >= 0xDC00 && Low <= 0xDFFF)
					{
						++m_pCurrent;
						return 0x10000 + ((Unit - 0xD800) << 10) + (Low - 0xDC00);
					}
				}
			}
			return 0;
		}
	};

	using TCStrIterator_UTF16 = TCStrIterator_UTF16Base<wchar_t>;

	// One unit per code point: Latin-1 bytes, UCS-2 units, 32-bit units; units read unsigned.
	template <typename t_CUnit>
	struct TCStrIterator_Units
	{
		t_CUnit const *m_pCurrent;
		t_CUnit const *m_pEnd;

		TCStrIterator_Units(t_CUnit const *_pText, t_CUnit const *_pEnd) noexcept
			: m_pCurrent(_pText)
			, m_pEnd(_pEnd)
		{
		}

		uint32_t f_Next() noexcept
		{
			if (m_pCurrent >= m_pEnd)
				return 0;
			return uint32_t(std::make_unsigned_t<t_CUnit>(*m_pCurrent++));
		}
	};

	// Byte-order marks: the number of units to skip at the start of a text.
	inline mint fg_UTF8MarkLength(char const *_pText, mint _Length) noexcept
	{
		return _Length >= 3 && (unsigned char)_pText[0] == 0xEF && (unsigned char)_pText[1] == 0xBB && (unsigned char)_pText[2] == 0xBF ? 3 : 0;
	}

	template <typename t_CUnit>
	inline mint fg_UTF16MarkLength(t_CUnit const *_pText, mint _Length) noexcept
	{
		return _Length >= 1 && uint16_t(_pText[0]) == 0xFEFF ? 1 : 0;
	}
}
