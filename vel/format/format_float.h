#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_options.h"
#include "vel/format/format_xpr.h"

namespace NVel::NStr
{
	namespace NFormat
	{
		// Flags of a floating-point field.
		inline constexpr uint32_t mc_Float_AlwaysSign = 0x001;     // N+
		inline constexpr uint32_t mc_Float_NotationShift = 1;      // bits 1-3: EFloatNotation
		inline constexpr uint32_t mc_Float_NotationMask = 0x00E;
		inline constexpr uint32_t mc_Float_ShowInfinity = 0x010;
		inline constexpr uint32_t mc_Float_ShowNaN = 0x020;
		inline constexpr uint32_t mc_Float_ShowDenormal = 0x040;   // "#denorm" after subnormal values
		inline constexpr uint32_t mc_Float_FractionOnly = 0x080;   // FR
		inline constexpr uint32_t mc_Float_DropZeros = 0x100;      // FA
		inline constexpr uint32_t mc_Float_DefaultFlags = mc_Float_ShowInfinity | mc_Float_ShowNaN | mc_Float_DropZeros;

		enum EFloatNotation : uint32_t
		{
			EFloatNotation_Fixed = 0,
			EFloatNotation_ExponentUpper = 1,
			EFloatNotation_ExponentLower = 2,
			EFloatNotation_AutoUpper = 3,
			EFloatNotation_AutoLower = 4
		};

		// The type's own options; -1 is unset for every count, -2 in m_ExactDigits is "B" (19 digits).
		struct CFloatOptions
		{
			uint32_t m_Flags = mc_Float_DefaultFlags;
			mint m_ExactDigits = -1;     // FD
			mint m_MaxDigits = -1;       // FM
			mint m_ExactFraction = -1;   // FE
			mint m_MaxFraction = -1;     // FN

			void f_SetNotation(EFloatNotation _Notation) noexcept
			{
				m_Flags = (m_Flags & ~mc_Float_NotationMask) | (uint32_t(_Notation) << mc_Float_NotationShift);
			}
		};

		// The text of one value: a body, then a run of zeros, then a suffix. Only padding zeros asked for
		// by FE/FD can grow without bound, and they always end the number, so they are kept as a count:
		// no text needs a heap, whatever the options ask.
		struct CFloatText
		{
			static constexpr mint mc_BodyCapacity = 400;   // sign, "0.", 324 zeros, 20 digits and more fit
			static constexpr mint mc_BodySlack = 24;       // fixed-size digit copies may write past the text

			char m_Body[mc_BodyCapacity + mc_BodySlack];
			mint m_BodyLength = 0;
			mint m_Zeros = 0;
			char const *m_pSuffix = nullptr;
			mint m_SuffixLength = 0;

			mint f_GetLength() const noexcept
			{
				return m_BodyLength + m_Zeros + m_SuffixLength;
			}

			// Calls _fPart(text, length) for the pieces of [_Start, _Start + _Count); a null text is a run of zeros.
			template <typename t_FPart>
			void f_ForEachPart(mint _Start, mint _Count, t_FPart &&_fPart) const
			{
				mint End = _Start + _Count;
				auto fPiece = [&](mint _PieceStart, mint _PieceLength, char const *_pText) {
					mint From = _Start > _PieceStart ? _Start : _PieceStart;
					mint To = End < _PieceStart + _PieceLength ? End : _PieceStart + _PieceLength;
					if (To > From)
						_fPart(_pText ? _pText + (From - _PieceStart) : nullptr, To - From);
				};
				fPiece(0, m_BodyLength, m_Body);
				fPiece(m_BodyLength, m_Zeros, nullptr);
				fPiece(m_BodyLength + m_Zeros, m_SuffixLength, m_pSuffix);
			}
		};

		// The text of _Value by the options (format_float.cpp).
		void fg_BuildFloatText(double _Value, CFloatOptions const &_Options, CFloatText &o_Text) noexcept;

		// The value as the integer operations see it: truncated; NaN and what lies outside the signed
		// 64-bit range give its most negative value.
		inline mint fg_FloatToInt(double _Value) noexcept
		{
			if (_Value >= -9223372036854775808.0 && _Value < 9223372036854775808.0)
				return mint(_Value);
			return mint(umint(1) << 63);
		}
	}

	// Floating-point argument: the caller's float or double, read at every rendering.
	template <typename t_CFormat, typename t_CValue = double>
	class TCStrFormatType_Float final : public TICStrFormatType<t_CFormat>
	{
		static_assert(std::is_floating_point_v<t_CValue>, "floating-point arguments only");
		using CBase = TICStrFormatType<t_CFormat>;
		using CCommon = TCStrFormatCommon<t_CFormat>;
		using CChar = typename t_CFormat::CChar;
		using CFormatChar = typename t_CFormat::CFormatChar;
		using COutputTraits = typename t_CFormat::COutputTraits;
		using CXpr = TCStrFormatXpr<t_CFormat, double>;
		using CCursor = TCStrFormatOptionCursor<CFormatChar>;

	public:
		using COutput = typename t_CFormat::COutput;

		static constexpr mint mc_ArenaWords = 3;
		static constexpr uintptr_t mc_EntryFlags = 0;

		explicit TCStrFormatType_Float(t_CValue const &_Value) noexcept
			: m_pValue(&_Value)
		{
		}

		void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept(CBase::mc_bNoThrow) override
		{
			TCStrFormatFieldOptions<CChar> Options;
			NFormat::CFloatOptions Float;
			double Value = double(*m_pValue);

			NFormat::fg_ForEachOption(_pOptions, [&](CCursor const &_Cursor) {
				if (fsp_ApplyFloatOption(_Cursor, Float, _Format))
					return;
				if (NFormat::fg_IsXprOption(_Cursor))
				{
					typename CXpr::CContext Context{&Value, this, &io_Output, &io_Position, &Options, &_Format};
					CXpr::fs_Apply(*this, Context, _Cursor.m_pValue + 1);
					return;
				}
				if (CCommon::fs_ApplyCommonOption(_Cursor, Options, _Format))
					return;
				CCommon::fs_AddUnknownSpecifier(_Cursor, io_Output, io_Position);
			});

			NFormat::CFloatText Text;
			NFormat::fg_BuildFloatText(Value, Float, Text);

			EStrType OutputType = COutputTraits::fs_GetType(io_Output);
			auto fWrite = [&](mint _Start, mint _Count) {
				Text.f_ForEachPart(_Start, _Count, [&](char const *_pPart, mint _Length) {
					if (_pPart)
						fsp_AppendAscii(io_Output, io_Position, OutputType, _pPart, _Length);
					else
						CCommon::fs_AddFill(io_Output, io_Position, CChar('0'), _Length);
				});
			};
			if (Options.m_Layout & mc_FormatLayout_NoAlign)
				CCommon::fs_AddPlainLayout(io_Output, io_Position, Options, Text.f_GetLength(), fWrite);
			else
				CCommon::fs_AddAlignedLayout(io_Output, io_Position, Options, Text.f_GetLength(), std::signbit(Value), fWrite);
		}

		mint f_GetInt() const noexcept override
		{
			return NFormat::fg_FloatToInt(double(*m_pValue));
		}

		float *f_GetFloat(float *o_pValue) const noexcept override
		{
			*o_pValue = float(*m_pValue);
			return o_pValue;
		}

		double *f_GetDouble(double *o_pValue) const noexcept override
		{
			*o_pValue = double(*m_pValue);
			return o_pValue;
		}

		mint f_Visit(CStrFormatVisitor &_Visitor) const override
		{
			return _Visitor.f_VisitDouble(double(*m_pValue));
		}

	private:
		// FF, FD, FM, FE, FN, FA, FR, FS, FH and N+. False for anything else.
		static bool fsp_ApplyFloatOption(CCursor const &_Cursor, NFormat::CFloatOptions &io_Float, t_CFormat &_Format) noexcept
		{
			CFormatChar const *pValue = _Cursor.m_pValue;
			if (_Cursor.f_Is('N', '+'))
			{
				io_Float.m_Flags |= NFormat::mc_Float_AlwaysSign;
				return true;
			}
			if (_Cursor.m_Letter0 != CFormatChar('F'))
				return false;
			switch (NFormat::fg_OptionLetterCode(_Cursor.m_Letter1))
			{
			case 'F':
				// The notation letter keeps its case: the usual lower-case forms ("{ffe}", "{ffs}") write the
				// exponent as "E", the upper-case ones as "e".
				switch (*pValue)
				{
				case CFormatChar('F'):
				case CFormatChar('f'):
					io_Float.f_SetNotation(NFormat::EFloatNotation_Fixed);
					return true;
				case CFormatChar('e'):
					io_Float.f_SetNotation(NFormat::EFloatNotation_ExponentUpper);
					return true;
				case CFormatChar('E'):
					io_Float.f_SetNotation(NFormat::EFloatNotation_ExponentLower);
					return true;
				case CFormatChar('s'):
					io_Float.f_SetNotation(NFormat::EFloatNotation_AutoUpper);
					return true;
				case CFormatChar('S'):
					io_Float.f_SetNotation(NFormat::EFloatNotation_AutoLower);
					return true;
				default:
					return false;
				}
			case 'D':
				{
					CFormatChar Third = NFormat::fg_UpperOptionUnit(*pValue);
					if (Third == CFormatChar('B'))
						io_Float.m_ExactDigits = -2;
					else if (Third == CFormatChar('S'))
						io_Float.m_ExactDigits = -1;
					else
						io_Float.m_ExactDigits = CCommon::fs_GetOptionNumber(pValue, _Format, -1);
					return true;
				}
			case 'M':
				io_Float.m_MaxDigits = CCommon::fs_GetOptionNumber(pValue, _Format, -1);
				return true;
			case 'E':
				io_Float.m_ExactFraction = CCommon::fs_GetOptionNumber(pValue, _Format, -1);
				return true;
			case 'N':
				io_Float.m_MaxFraction = CCommon::fs_GetOptionNumber(pValue, _Format, -1);
				return true;
			case 'A':
				fsp_SetFlag(io_Float, NFormat::mc_Float_DropZeros, CCommon::fs_GetOptionNumber(pValue, _Format, 0) != 0);
				return true;
			case 'R':
				fsp_SetFlag(io_Float, NFormat::mc_Float_FractionOnly, CCommon::fs_GetOptionNumber(pValue, _Format, 0) != 0);
				return true;
			case 'S':
			case 'H':
				{
					uint32_t Flag;
					CFormatChar Third = NFormat::fg_UpperOptionUnit(*pValue);
					if (Third == CFormatChar('D'))
						Flag = NFormat::mc_Float_ShowDenormal;
					else if (Third == CFormatChar('I'))
						Flag = NFormat::mc_Float_ShowInfinity;
					else if (Third == CFormatChar('N'))
						Flag = NFormat::mc_Float_ShowNaN;
					else
						return false;
					fsp_SetFlag(io_Float, Flag, _Cursor.m_Letter1 == CFormatChar('S'));
					return true;
				}
			default:
				return false;
			}
		}

		static void fsp_SetFlag(NFormat::CFloatOptions &io_Float, uint32_t _Flag, bool _bSet) noexcept
		{
			if (_bSet)
				io_Float.m_Flags |= _Flag;
			else
				io_Float.m_Flags &= ~_Flag;
		}

		// The text is ASCII: wide outputs get one unit per character.
		static void fsp_AppendAscii(COutput &io_Output, mint &io_Position, EStrType _Type, char const *_pText, mint _Length) noexcept(CBase::mc_bNoThrow)
		{
			if constexpr (std::is_same_v<CChar, char>)
				COutputTraits::fs_AppendUnits(io_Output, io_Position, _Type, _pText, _Length);
			else
			{
				CChar Units[64];
				while (_Length > 0)
				{
					mint Chunk = _Length < 64 ? _Length : 64;
					for (mint i = 0; i < Chunk; ++i)
						Units[i] = CChar(static_cast<unsigned char>(_pText[i]));
					COutputTraits::fs_AppendUnits(io_Output, io_Position, _Type, Units, Chunk);
					_pText += Chunk;
					_Length -= Chunk;
				}
			}
		}

		t_CValue const *m_pValue;
	};
}
