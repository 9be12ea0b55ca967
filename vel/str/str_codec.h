#pragma once

// The one set of text codecs of the framework: UTF-8 and UTF-16 encoders, the lenient code-point
// readers and the byte-order-mark checks. The dynamic and the fixed-capacity strings both use these,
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

	// Lenient UTF-8 reader: a continuation byte where a character should start is skipped; the bytes
	// after a lead byte are taken by their low six bits without being checked; a NUL or the end cuts a
	// sequence short (the bits read so far are returned, the NUL is not consumed). 0 at the end.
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
			while (m_pCurrent < m_pEnd)
			{
				uint32_t Byte = *m_pCurrent++;
				if (Byte < 0x80)
					return Byte;
				if (Byte < 0xC0)
					continue;
				// Leading one bits of the lead byte (2 to 8); the low 24 bits keep the operand non-zero.
				uint32_t nOnes = uint32_t(__builtin_clz(~(Byte << 24)));
				uint32_t Value = Byte == 0xFF ? Byte : (Byte & ((1u << (7 - nOnes)) - 1));
				for (uint32_t i = 1; i < nOnes; ++i)
				{
					if (m_pCurrent >= m_pEnd || *m_pCurrent == 0)
						break;
					Value = (Value << 6) | (*m_pCurrent++ & 0x3F);
				}
				return Value;
			}
			return 0;
		}
	};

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
