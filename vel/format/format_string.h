#pragma once

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_options.h"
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

		// The steps every text argument shares: options (common ones and the case options), case
		// conversion of one-unit and ANSI text, the field layout and the write in the output's encoding.
		template <typename t_CFormat, typename t_CSourceChar>
		void fg_FormatText(typename t_CFormat::COutput &io_Output, mint &io_Position, typename t_CFormat::CFormatChar const *_pOptions,
			t_CFormat &_Format, t_CSourceChar const *_pText, mint _Length, EStrType _TextType, bool _bPlainAppender) noexcept
		{
			using CCommon = TCStrFormatCommon<t_CFormat>;
			using CChar = typename t_CFormat::CChar;
			using CFormatChar = typename t_CFormat::CFormatChar;
			using COutputTraits = typename t_CFormat::COutputTraits;
			static_assert(std::is_same_v<CChar, t_CSourceChar>, "text arguments of this width are not supported by this output yet");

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
					COutputTraits::fs_AppendUnits(io_Output, io_Position, _TextType, _pText + _Start, _Count);
					return;
				}
				CChar Window[128];
				mint Done = 0;
				while (Done < _Count)
				{
					mint Chunk = _Count - Done;
					if (Chunk > mint(sizeof(Window) / sizeof(Window[0])))
						Chunk = mint(sizeof(Window) / sizeof(Window[0]));
					for (mint i = 0; i < Chunk; ++i)
					{
						mint Index = _Start + Done + i;
						CChar Unit = _pText[Index];
						if (CaseMode == ECaseMode_Upper || CaseMode == ECaseMode_Lower || Index == 0)
							Unit = fg_CaseUnit(Unit, CaseMode);
						Window[i] = Unit;
					}
					mint Before = io_Position;
					COutputTraits::fs_AppendUnits(io_Output, io_Position, _TextType, Window, Chunk);
					Done += Chunk;
					// A full output takes nothing more.
					if (io_Position == Before)
						break;
				}
			};

			if (Options.m_Layout & mc_FormatLayout_NoAlign)
				CCommon::fs_AddPlainLayout(io_Output, io_Position, Options, _Length, fWrite);
			else
			{
				(void)_bPlainAppender;   // the C-string and string-object appenders lay out alike
				CCommon::fs_AddAlignedLayout(io_Output, io_Position, Options, _Length, false, fWrite);
			}
		}
	}

	// C-string argument: the pointer and the length counted when it is added (0 for null); tag 1.
	template <typename t_CFormat, typename t_CChar, EStrType t_Type>
	class TCStrFormatType_String final : public TICStrFormatType<t_CFormat>
	{
		using CFormatChar = typename t_CFormat::CFormatChar;

	public:
		using COutput = typename t_CFormat::COutput;
		static constexpr mint mc_ArenaWords = 4;
		static constexpr uintptr_t mc_EntryFlags = 0;

		explicit TCStrFormatType_String(t_CChar *_pText) noexcept
			: m_pText(_pText)
			, m_Length(NFixed::fg_TextLength(_pText))
		{
		}

		void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept override
		{
			NFormat::fg_FormatText<t_CFormat>(io_Output, io_Position, _pOptions, _Format, m_pText, m_Length, t_Type, true);
		}

		mint f_GetInt() const noexcept override
		{
			return NFormat::fg_TextToInt(m_pText);
		}

		float *f_GetFloat(float *o_pValue) const noexcept override
		{
			*o_pValue = float(NFormat::fg_TextToDouble(m_pText));
			return o_pValue;
		}

		double *f_GetDouble(double *o_pValue) const noexcept override
		{
			*o_pValue = NFormat::fg_TextToDouble(m_pText);
			return o_pValue;
		}

		mint f_Visit(CStrFormatVisitor &_Visitor) const override
		{
			return _Visitor.f_VisitText(m_pText ? m_pText : "", t_Type);
		}

	private:
		t_CChar *m_pText;
		mint m_Length;
	};

	// String-object argument by reference (t_bReference = 1): the caller's string is read at every
	// rendering. Here for fixed-capacity char strings; other string kinds add their own members.
	template <typename t_CFormat, typename t_CSource, int t_bReference>
	class TCStrFormatType_TStr;

	template <typename t_CFormat, mint t_SourceCapacity>
	class TCStrFormatType_TStr<t_CFormat, TCStrImp_Fixed<char, t_SourceCapacity>, 1> final : public TICStrFormatType<t_CFormat>
	{
		using CSource = TCStrImp_Fixed<char, t_SourceCapacity>;
		using CFormatChar = typename t_CFormat::CFormatChar;

	public:
		using COutput = typename t_CFormat::COutput;
		static constexpr mint mc_ArenaWords = 3;
		static constexpr uintptr_t mc_EntryFlags = 0;

		explicit TCStrFormatType_TStr(CSource const &_Source) noexcept
			: m_pSource(&_Source)
		{
		}

		void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept override
		{
			// f_GetLen counts an uncounted length once and stores it in the string.
			mint Length = m_pSource->f_GetLen();
			NFormat::fg_FormatText<t_CFormat>(io_Output, io_Position, _pOptions, _Format, m_pSource->f_GetStr(), Length, m_pSource->f_GetType(), false);
		}

		mint f_GetInt() const noexcept override
		{
			return NFormat::fg_TextToInt(m_pSource->f_GetStr());
		}

		float *f_GetFloat(float *o_pValue) const noexcept override
		{
			*o_pValue = float(NFormat::fg_TextToDouble(m_pSource->f_GetStr()));
			return o_pValue;
		}

		double *f_GetDouble(double *o_pValue) const noexcept override
		{
			*o_pValue = NFormat::fg_TextToDouble(m_pSource->f_GetStr());
			return o_pValue;
		}

		mint f_Visit(CStrFormatVisitor &_Visitor) const override
		{
			return _Visitor.f_VisitText(m_pSource->f_GetStr(), m_pSource->f_GetType());
		}

	private:
		CSource const *m_pSource;
	};
}
