#pragma once

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// Layout word of the field options.
	inline constexpr uint32_t mc_FormatLayout_WidthMask = 0x3FFFFFFFu;   // minimum width
	inline constexpr uint32_t mc_FormatLayout_Left = 0x40000000u;        // left alignment
	inline constexpr uint32_t mc_FormatLayout_NoAlign = 0x80000000u;     // plain layout (no A+/A-)

	// Field options of one placeholder, built afresh from the type's defaults for every call.
	template <typename t_CChar>
	struct TCStrFormatFieldOptions
	{
		umint m_MaxLength = ~umint(0);
		mint m_Margin = 0;
		uint32_t m_Layout = mc_FormatLayout_NoAlign;
		t_CChar m_Fill = t_CChar(' ');

		mint f_GetWidth() const noexcept
		{
			return mint(m_Layout & mc_FormatLayout_WidthMask);
		}
	};

	// The current option: its upper-cased letters (0 for none) and where its value starts.
	template <typename t_CFormatChar>
	struct TCStrFormatOptionCursor
	{
		t_CFormatChar m_Letter0;
		t_CFormatChar m_Letter1;
		t_CFormatChar const *m_pValue;

		bool f_Is(char _Letter0, char _Letter1 = 0) const noexcept
		{
			return m_Letter0 == t_CFormatChar(_Letter0) && m_Letter1 == t_CFormatChar(_Letter1);
		}
	};

	namespace NFormat
	{
		// a-z and 0xE0-0xFF fold to A-Z and 0xC0-0xDF; nothing else changes.
		template <typename t_CChar>
		constexpr t_CChar fg_UpperOptionUnit(t_CChar _Char) noexcept
		{
			uint32_t Unit = uint32_t(std::make_unsigned_t<t_CChar>(_Char));
			if ((Unit >= 'a' && Unit <= 'z') || (Unit >= 0xE0 && Unit <= 0xFF))
				return t_CChar(Unit - 0x20);
			return _Char;
		}

		// An option letter as a number for a switch over letters: all its bits, so a 16-bit letter is never
		// taken for the 8-bit letter of its low byte.
		template <typename t_CChar>
		constexpr uint32_t fg_OptionLetterCode(t_CChar _Char) noexcept
		{
			return uint32_t(std::make_unsigned_t<t_CChar>(_Char));
		}

		// The one blank set: space, backspace, tab, line feed, carriage return.
		template <typename t_CChar>
		constexpr bool fg_IsBlank(t_CChar _Char) noexcept
		{
			return _Char == t_CChar(' ') || _Char == t_CChar(8) || _Char == t_CChar(9) || _Char == t_CChar(10) || _Char == t_CChar(13);
		}

		template <typename t_CChar>
		constexpr bool fg_IsDigit(t_CChar _Char) noexcept
		{
			return _Char >= t_CChar('0') && _Char <= t_CChar('9');
		}

		// Cuts an option text into options and calls _fApply(cursor) for each one that has a first
		// letter. The text ends at "}" or at its end; null means no options.
		template <typename t_CChar, typename t_FApply>
		void fg_ForEachOption(t_CChar const *_pOptions, t_FApply &&_fApply)
		{
			if (!_pOptions)
				return;
			t_CChar const *pCursor = _pOptions;
			for (;;)
			{
				TCStrFormatOptionCursor<t_CChar> Cursor{0, 0, pCursor};
				t_CChar Char = *pCursor;
				if (Char == 0 || Char == t_CChar('*') || Char == t_CChar(',') || Char == t_CChar('}'))
					Cursor.m_pValue = pCursor;
				else if (fg_IsBlank(Char))
					Cursor.m_pValue = pCursor + 1;
				else
				{
					Cursor.m_Letter0 = fg_UpperOptionUnit(Char);
					t_CChar Next = pCursor[1];
					if (Next == 0 || Next == t_CChar('*') || Next == t_CChar(',') || Next == t_CChar('}') || fg_IsDigit(Next))
						Cursor.m_pValue = pCursor + 1;
					else if (fg_IsBlank(Next))
						Cursor.m_pValue = pCursor + 2;
					else
					{
						Cursor.m_Letter1 = fg_UpperOptionUnit(Next);
						Cursor.m_pValue = pCursor + 2;
					}
				}
				// The value runs to "," (next option), "}" or the end (last option). A fill or separator that
				// is itself "," or "}" is read from the value's first unit by its option, before this cut.
				t_CChar const *pEnd = Cursor.m_pValue;
				while (*pEnd && *pEnd != t_CChar(',') && *pEnd != t_CChar('}'))
					++pEnd;
				if (Cursor.m_Letter0)
					_fApply(Cursor);
				if (*pEnd != t_CChar(','))
					return;
				pCursor = pEnd + 1;
			}
		}
	}

	// The ground every argument type stands on: option numbers, the common options, the unknown-option
	// text, fill and the two field layouts. One instance per format instantiation.
	template <typename t_CFormat>
	struct TCStrFormatCommon
	{
		using COutputTraits = typename t_CFormat::COutputTraits;
		using COutput = typename t_CFormat::COutput;
		using CChar = typename t_CFormat::CChar;
		using CFormatChar = typename t_CFormat::CFormatChar;
		using CFieldOptions = TCStrFormatFieldOptions<CChar>;
		using CCursor = TCStrFormatOptionCursor<CFormatChar>;
		static constexpr bool mc_bNoThrow = COutputTraits::mc_bNoThrow;

		// "*" with digits names an argument, "*" alone (or a negative index) takes the next sequential
		// one; its f_GetInt, or the default when it does not exist. Otherwise the decimal digits (0 for none).
		static mint fs_GetOptionNumber(CFormatChar const *_pValue, t_CFormat &_Format, mint _Default) noexcept
		{
			if (!_pValue)
				return 0;
			if (*_pValue == CFormatChar('*'))
			{
				CFormatChar const *pDigits = _pValue + 1;
				umint Index = 0;
				bool bDigits = false;
				while (NFormat::fg_IsDigit(*pDigits))
				{
					Index = Index * 10 + umint(*pDigits - CFormatChar('0'));
					bDigits = true;
					++pDigits;
				}
				mint Argument = mint(Index);
				if (!bDigits || Argument < 0)
					Argument = _Format.f_TakeNextIndex();
				auto *pArgument = _Format.f_GetArgument(Argument);
				return pArgument ? pArgument->f_GetInt() : _Default;
			}
			umint Value = 0;
			for (CFormatChar const *pDigits = _pValue; NFormat::fg_IsDigit(*pDigits); ++pDigits)
				Value = Value * 10 + umint(*pDigits - CFormatChar('0'));
			return mint(Value);
		}

		// L, SL, M, SM, SJ, SZ, SF, A+, A-. False when the option is not one of them.
		static bool fs_ApplyCommonOption(CCursor const &_Cursor, CFieldOptions &io_Options, t_CFormat &_Format) noexcept
		{
			if (_Cursor.f_Is('L') || _Cursor.f_Is('S', 'L'))
			{
				mint Width = fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0);
				io_Options.m_Layout = (io_Options.m_Layout & ~mc_FormatLayout_WidthMask) | (uint32_t(Width) & mc_FormatLayout_WidthMask);
				return true;
			}
			if (_Cursor.f_Is('M') || _Cursor.f_Is('S', 'M'))
			{
				io_Options.m_MaxLength = umint(fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0x7FFFFFFFFFFFFFFF));
				return true;
			}
			if (_Cursor.f_Is('S', 'J') || _Cursor.f_Is('S', 'Z'))
			{
				uint32_t Width = uint32_t(fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0)) & mc_FormatLayout_WidthMask;
				io_Options.m_Layout = (io_Options.m_Layout & ~mc_FormatLayout_WidthMask) | Width;
				io_Options.m_MaxLength = Width;
				return true;
			}
			if (_Cursor.f_Is('S', 'F'))
			{
				// Whatever unit follows; the end of the text leaves the fill as it was.
				if (*_Cursor.m_pValue)
					io_Options.m_Fill = CChar(*_Cursor.m_pValue);
				return true;
			}
			if (_Cursor.f_Is('A', '+'))
			{
				io_Options.m_Margin = fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0);
				if (io_Options.m_Margin == 0)
					io_Options.m_Layout |= mc_FormatLayout_NoAlign;
				else
					io_Options.m_Layout &= ~mc_FormatLayout_NoAlign;
				return true;
			}
			if (_Cursor.f_Is('A', '-'))
			{
				io_Options.m_Margin = fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0);
				io_Options.m_Layout |= mc_FormatLayout_Left;
				io_Options.m_Layout &= ~mc_FormatLayout_NoAlign;
				return true;
			}
			return false;
		}

		// "| format specifier unknown (XY) |" at the position, unit by unit while it fits. The letters are
		// written as they stand, a 16-bit one as its own unit.
		static void fs_AddUnknownSpecifier(CCursor const &_Cursor, COutput &io_Output, mint &io_Position) noexcept(mc_bNoThrow)
		{
			COutputTraits::fs_AppendAscii(io_Output, io_Position, "| format specifier unknown (", 28);
			fsp_AddOptionLetter(_Cursor.m_Letter0, io_Output, io_Position);
			if (_Cursor.m_Letter1)
				fsp_AddOptionLetter(_Cursor.m_Letter1, io_Output, io_Position);
			COutputTraits::fs_AppendAscii(io_Output, io_Position, ") |", 3);
		}

		static void fs_AddFill(COutput &io_Output, mint &io_Position, CChar _Fill, mint _Count) noexcept(mc_bNoThrow)
		{
			if (_Count > 0)
				COutputTraits::fs_AppendFill(io_Output, io_Position, _Fill, _Count);
		}

		// Plain layout: fill before a text shorter than the width (the maximum length is then not applied);
		// otherwise a text longer than the maximum keeps its last units (its first under left alignment).
		// _fWrite(start, count) writes a part of the value's text.
		template <typename t_FWrite>
		static void fs_AddPlainLayout(COutput &io_Output, mint &io_Position, CFieldOptions const &_Options, mint _Length, t_FWrite &&_fWrite)
		{
			mint Width = _Options.f_GetWidth();
			if (_Length < Width)
			{
				fs_AddFill(io_Output, io_Position, _Options.m_Fill, Width - _Length);
				_fWrite(mint(0), _Length);
			}
			else if (umint(_Length) > _Options.m_MaxLength)
			{
				mint Keep = mint(_Options.m_MaxLength);
				if (_Options.m_Layout & mc_FormatLayout_Left)
					_fWrite(mint(0), Keep);
				else
					_fWrite(_Length - Keep, Keep);
			}
			else
				_fWrite(mint(0), _Length);
		}

		// Aligned layout (after A+ with a margin or A-): the margin on the aligned side, the rest of the
		// width on the other; a negative number's sign stands in a left margin.
		template <typename t_FWrite>
		static void fs_AddAlignedLayout(
			COutput &io_Output, mint &io_Position, CFieldOptions const &_Options, mint _Length, bool _bNegative, t_FWrite &&_fWrite)
		{
			mint Width = _Options.f_GetWidth();
			// A margin counts units like the width and is bounded like it: one read from a value that is no
			// number (NaN, an infinity: -2^63) or any other negative one is none, and the fills cannot overflow.
			mint Margin = _Options.m_Margin;
			if (Margin < 0)
				Margin = 0;
			else if (Margin > mint(mc_FormatLayout_WidthMask))
				Margin = mint(mc_FormatLayout_WidthMask);
			bool bLeft = (_Options.m_Layout & mc_FormatLayout_Left) != 0;
			mint Before;
			mint After;
			if (bLeft)
			{
				Before = Margin;
				if (_bNegative && Margin >= 1)
					Before = Margin - 1;
				After = Width - Before - _Length;
			}
			else
			{
				After = Margin;
				Before = Width - Margin - _Length;
			}
			if (Before < 0)
				Before = 0;
			if (After < 0)
				After = 0;

			umint MaxLength = _Options.m_MaxLength;
			mint Keep = _Length;
			if (Before > 0 || After > 0)
			{
				fs_AddFill(io_Output, io_Position, _Options.m_Fill, Before);
				umint Total = umint(Before) + umint(After) + umint(_Length);
				if (Total > MaxLength)
				{
					umint Fills = umint(Before) + umint(After);
					Keep = MaxLength > Fills ? mint(MaxLength - Fills) : 0;
					if (Keep > _Length)
						Keep = _Length;
				}
			}
			else if (umint(_Length) > MaxLength)
				Keep = mint(MaxLength);

			if (Keep > 0)
			{
				if (bLeft)
					_fWrite(mint(0), Keep);
				else
					_fWrite(_Length - Keep, Keep);
			}
			fs_AddFill(io_Output, io_Position, _Options.m_Fill, After);
		}

		static void fs_AddAligned(
			COutput &io_Output, mint &io_Position, CFieldOptions const &_Options, CChar const *_pText, mint _Length, EStrType _TextType) noexcept(mc_bNoThrow)
		{
			fs_AddAlignedLayout(io_Output, io_Position, _Options, _Length, false, [&](mint _Start, mint _Count) {
				COutputTraits::fs_AppendUnits(io_Output, io_Position, _TextType, _pText + _Start, _Count);
			});
		}

		static void fs_AddAlignedSigned(COutput &io_Output, mint &io_Position, CFieldOptions const &_Options, CChar const *_pText, mint _Length,
			EStrType _TextType, bool _bNegative) noexcept(mc_bNoThrow)
		{
			fs_AddAlignedLayout(io_Output, io_Position, _Options, _Length, _bNegative, [&](mint _Start, mint _Count) {
				COutputTraits::fs_AppendUnits(io_Output, io_Position, _TextType, _pText + _Start, _Count);
			});
		}

		static void fs_AddAlignedPlain(COutput &io_Output, mint &io_Position, CFieldOptions const &_Options, CChar const *_pText, mint _Length) noexcept(mc_bNoThrow)
		{
			fs_AddAligned(io_Output, io_Position, _Options, _pText, _Length, EStrType_OneUnit);
		}

	private:
		static void fsp_AddOptionLetter(CFormatChar _Letter, COutput &io_Output, mint &io_Position) noexcept(mc_bNoThrow)
		{
			uint32_t Code = NFormat::fg_OptionLetterCode(_Letter);
			if constexpr (sizeof(CFormatChar) > 1)
			{
				static_assert(sizeof(CChar) == sizeof(CFormatChar), "16-bit format texts write 16-bit outputs");
				if (Code > 0xFF)
				{
					CChar const Unit = CChar(Code);
					COutputTraits::fs_AppendUnits(io_Output, io_Position, EStrType_Raw, &Unit, 1);
					return;
				}
			}
			char const Narrow = char(Code);
			COutputTraits::fs_AppendAscii(io_Output, io_Position, &Narrow, 1);
		}
	};
}
