#pragma once

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_options.h"
#include "vel/str/str.h"
#include "vel/str/str_fixed.h"

namespace NVel::NStr
{
	namespace NFormat
	{
		// Case modes of a text field.
		enum ECaseMode : uint32_t
		{
			ECaseMode_None = 0,
			ECaseMode_Upper = 1,
			ECaseMode_Lower = 2,
			ECaseMode_FirstUpper = 3,
			ECaseMode_FirstLower = 4
		};

		template <typename t_CChar>
		constexpr t_CChar fg_CaseUnit(t_CChar _Char, ECaseMode _Mode) noexcept
		{
			uint32_t Unit = uint32_t(std::make_unsigned_t<t_CChar>(_Char));
			if (_Mode == ECaseMode_Upper || _Mode == ECaseMode_FirstUpper)
			{
				if ((Unit >= 0x61 && Unit <= 0x7A) || (Unit >= 0xE0 && Unit <= 0xFF))
					return t_CChar(Unit - 0x20);
			}
			else if (_Mode == ECaseMode_Lower || _Mode == ECaseMode_FirstLower)
			{
				if ((Unit >= 0x41 && Unit <= 0x5A) || (Unit >= 0xC0 && Unit <= 0xDF))
					return t_CChar(Unit + 0x20);
			}
			return _Char;
		}

		// Whether an output takes text of this unit width (8-bit outputs of the dynamic kind also take 16-bit text).
		template <typename t_CFormat, typename t_CSourceChar>
		inline constexpr bool mc_bFormatTakesText = t_CFormat::COutputTraits::template mc_bTakesUnits<t_CSourceChar>;

		// Source units at the position, by the output's appender for that width.
		template <typename t_CFormat, typename t_CSourceChar>
		void fg_AppendSource(typename t_CFormat::COutput &io_Output, mint &io_Position, EStrType _TextType, t_CSourceChar const *_pText,
			mint _Length) noexcept(t_CFormat::COutputTraits::mc_bNoThrow)
		{
			using COutputTraits = typename t_CFormat::COutputTraits;
			if constexpr (sizeof(t_CSourceChar) == sizeof(typename t_CFormat::CChar))
				COutputTraits::fs_AppendUnits(io_Output, io_Position, _TextType, reinterpret_cast<typename t_CFormat::CChar const *>(_pText), _Length);
			else
				COutputTraits::fs_AppendForeign(io_Output, io_Position, _TextType, _pText, _Length);
		}

		// The steps every text argument shares: options (common ones and the case options), case
		// conversion of one-unit and ANSI text, the field layout and the write in the output's encoding.
		// Lengths, widths and cuts count source units.
		template <typename t_CFormat, typename t_CSourceChar>
		void fg_FormatText(typename t_CFormat::COutput &io_Output, mint &io_Position, typename t_CFormat::CFormatChar const *_pOptions,
			t_CFormat &_Format, t_CSourceChar const *_pText, mint _Length, EStrType _TextType) noexcept(t_CFormat::COutputTraits::mc_bNoThrow)
		{
			using CCommon = TCStrFormatCommon<t_CFormat>;
			using CChar = typename t_CFormat::CChar;
			using CFormatChar = typename t_CFormat::CFormatChar;
			static_assert(mc_bFormatTakesText<t_CFormat, t_CSourceChar>, "this output does not take text of this width");

			TCStrFormatFieldOptions<CChar> Options;
			ECaseMode CaseMode = ECaseMode_None;
			fg_ForEachOption(_pOptions, [&](TCStrFormatOptionCursor<CFormatChar> const &_Cursor) {
				if (CCommon::fs_ApplyCommonOption(_Cursor, Options, _Format))
					return;
				if (_Cursor.f_Is('C', 'U'))
					CaseMode = ECaseMode_Upper;
				else if (_Cursor.f_Is('C', 'L'))
					CaseMode = ECaseMode_Lower;
				else if (_Cursor.f_Is('C', 'C'))
					CaseMode = ECaseMode_FirstUpper;
				else if (_Cursor.f_Is('C', 'D'))
					CaseMode = ECaseMode_FirstLower;
				else
					CCommon::fs_AddUnknownSpecifier(_Cursor, io_Output, io_Position);
			});

			if (!_pText)
				_Length = 0;
			// UTF-8/UTF-16 and raw text are never case-converted.
			if (_TextType != EStrType_Ansi && _TextType != EStrType_OneUnit)
				CaseMode = ECaseMode_None;

			// Writes units [_Start, _Start + _Count) of the (converted) text. The conversion goes through a
			// small stack window, so no text needs a heap; modes 3 and 4 touch only unit 0 of the whole text.
			auto fWrite = [&](mint _Start, mint _Count) {
				if (_Count <= 0)
					return;
				if (CaseMode == ECaseMode_None)
				{
					fg_AppendSource<t_CFormat>(io_Output, io_Position, _TextType, _pText + _Start, _Count);
					return;
				}
				t_CSourceChar Window[128];
				mint Done = 0;
				while (Done < _Count)
				{
					mint Chunk = _Count - Done;
					if (Chunk > mint(sizeof(Window) / sizeof(Window[0])))
						Chunk = mint(sizeof(Window) / sizeof(Window[0]));
					for (mint i = 0; i < Chunk; ++i)
					{
						mint Index = _Start + Done + i;
						t_CSourceChar Unit = _pText[Index];
						if (CaseMode == ECaseMode_Upper || CaseMode == ECaseMode_Lower || Index == 0)
							Unit = fg_CaseUnit(Unit, CaseMode);
						Window[i] = Unit;
					}
					mint Before = io_Position;
					fg_AppendSource<t_CFormat>(io_Output, io_Position, _TextType, Window, Chunk);
					Done += Chunk;
					// A full output takes nothing more.
					if (io_Position == Before)
						break;
				}
			};

			if (Options.m_Layout & mc_FormatLayout_NoAlign)
				CCommon::fs_AddPlainLayout(io_Output, io_Position, Options, _Length, fWrite);
			else
				CCommon::fs_AddAlignedLayout(io_Output, io_Position, Options, _Length, false, fWrite);
		}

		// The visitor's text operation takes 8-bit text: 16-bit text goes through a temporary char string
		// (UTF-8 for tags 1 and 2, low bytes for raw text).
		template <typename t_CChar>
		mint fg_VisitText(CStrFormatVisitor &_Visitor, t_CChar const *_pText, mint _Length, EStrType _TextType)
		{
			if constexpr (sizeof(t_CChar) == 1)
				return _Visitor.f_VisitText(_pText ? reinterpret_cast<char const *>(_pText) : "", _TextType);
			else
			{
				TCStr<CStrTraits_CStrNonTracked> Text;
				if (_pText && _Length > 0)
					Text.f_AddStr(reinterpret_cast<wchar_t const *>(_pText), _Length, _TextType);
				return _Visitor.f_VisitText(Text.f_GetStr(), Text.f_GetType());
			}
		}
	}

	// The part every text argument shares: the derived type says where its text, length and tag come
	// from (f_GetSourceText, f_GetSourceLength, f_GetSourceType); the length is asked first, so an
	// uncounted length is counted before the text is read.
	template <typename t_CFormat, typename t_CDerived>
	class TCStrFormatTypeText : public TICStrFormatType<t_CFormat>
	{
		using CBase = TICStrFormatType<t_CFormat>;
		using CFormatChar = typename t_CFormat::CFormatChar;

	public:
		using COutput = typename t_CFormat::COutput;
		static constexpr mint mc_ArenaWords = 3;
		static constexpr uintptr_t mc_EntryFlags = 0;

		void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept(CBase::mc_bNoThrow) override
		{
			mint Length = fp_Derived().f_GetSourceLength();
			NFormat::fg_FormatText<t_CFormat>(
				io_Output, io_Position, _pOptions, _Format, fp_Derived().f_GetSourceText(), Length, fp_Derived().f_GetSourceType());
		}

		// The value operations read the text up to its terminator.
		mint f_GetInt() const noexcept override
		{
			return NFormat::fg_TextToInt(fp_Derived().f_GetSourceText());
		}

		float *f_GetFloat(float *o_pValue) const noexcept override
		{
			*o_pValue = float(NFormat::fg_TextToDouble(fp_Derived().f_GetSourceText()));
			return o_pValue;
		}

		double *f_GetDouble(double *o_pValue) const noexcept override
		{
			*o_pValue = NFormat::fg_TextToDouble(fp_Derived().f_GetSourceText());
			return o_pValue;
		}

		mint f_Visit(CStrFormatVisitor &_Visitor) const override
		{
			mint Length = fp_Derived().f_GetSourceLength();
			return NFormat::fg_VisitText(_Visitor, fp_Derived().f_GetSourceText(), Length, fp_Derived().f_GetSourceType());
		}

	private:
		t_CDerived const &fp_Derived() const noexcept
		{
			return static_cast<t_CDerived const &>(*this);
		}
	};

	// C-text argument: the pointer and the length counted when it is added (0 for null), or given with it;
	// 8-bit text (tag 1) for every output, 16-bit text (UCS-2) for the outputs that take it.
	template <typename t_CFormat, typename t_CChar, EStrType t_Type>
	class TCStrFormatType_String final : public TCStrFormatTypeText<t_CFormat, TCStrFormatType_String<t_CFormat, t_CChar, t_Type>>
	{
	public:
		static constexpr mint mc_ArenaWords = 4;

		explicit TCStrFormatType_String(t_CChar *_pText) noexcept
			: m_pText(_pText)
			, m_Length(NPrivate::fg_TextLength(_pText))
		{
		}

		// Counted text; a negative length or a null pointer is the empty text.
		TCStrFormatType_String(t_CChar *_pText, mint _Length) noexcept
			: m_pText(_pText)
			, m_Length(_pText && _Length > 0 ? _Length : 0)
		{
		}

		t_CChar *f_GetSourceText() const noexcept
		{
			return m_pText;
		}
		mint f_GetSourceLength() const noexcept
		{
			return m_Length;
		}
		EStrType f_GetSourceType() const noexcept
		{
			return t_Type;
		}

	private:
		t_CChar *m_pText;
		mint m_Length;
	};

	// String-object argument: by reference (t_bReference = 1), the caller's string is read at every
	// rendering (text, length and tag; an uncounted length is counted once and stored back); owned
	// (0), the argument holds a string of its own (format_mstr.h).
	template <typename t_CFormat, typename t_CSource, int t_bReference>
	class TCStrFormatType_TStr;

	// Fixed-capacity char strings and dynamic strings of either heap, 8 or 16-bit (a null handle is the
	// empty text with tag 1).
	template <typename t_CFormat, typename t_CSource>
	class TCStrFormatType_TStr<t_CFormat, t_CSource, 1> final : public TCStrFormatTypeText<t_CFormat, TCStrFormatType_TStr<t_CFormat, t_CSource, 1>>
	{
	public:
		explicit TCStrFormatType_TStr(t_CSource const &_Source) noexcept
			: m_pSource(&_Source)
		{
		}

		auto f_GetSourceText() const noexcept
		{
			return m_pSource->f_GetStr();
		}
		mint f_GetSourceLength() const noexcept
		{
			return m_pSource->f_GetLen();
		}
		EStrType f_GetSourceType() const noexcept
		{
			return m_pSource->f_GetType();
		}

	private:
		t_CSource const *m_pSource;
	};
}
