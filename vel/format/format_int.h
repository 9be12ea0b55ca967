/*
 * Renders an integer or pointer argument as text and hands the same value to other fields and
 * visitors as a number. A rendering starts from the defaults in the options type, lets the field's
 * options change them one by one, turns the value into digits in a local buffer, and passes that
 * text to the shared plain or aligned layout. The value is fetched through one accessor, which
 * hides whether the object holds the caller's variable by address or a copy of its own.
 */
#pragma once

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_options.h"
#include "vel/format/format_xpr.h"

namespace NVel::NStr
{
	// Defaults of an integer field: decimal, no width, no limit, blank fill.
	template <typename t_CValue>
	struct TCStrFormatType_Int_OptionsStatic
	{
		static constexpr uint32_t mc_Base = 10;
		static constexpr uint32_t mc_Width = 0;
		// The largest umint, so the layouts' test for a text longer than the limit cannot succeed
		// until an option lowers it.
		static constexpr umint mc_MaxLength = ~umint(0);
		static constexpr char mc_Fill = ' ';
	};

	template <typename t_CFormat, typename t_CValue>
	struct TCStringFormatter
	{
		// Defaults of a pointer field: 16 lower-case hexadecimal digits with leading zeros.
		struct CPtrOptions
		{
			static constexpr uint32_t mc_Base = 16;
			static constexpr uint32_t mc_Width = 16;
			// A 64-bit value needs at most 16 hexadecimal digits, so the limit cuts nothing by
			// default. If NB or NS makes the text longer, the plain layout keeps its last 16
			// units.
			static constexpr umint mc_MaxLength = 16;
			static constexpr char mc_Fill = '0';
		};
	};

	// Integer or pointer argument. t_CValue is "X const &" for integers (the caller's variable is read
	// at every rendering) or the value type itself for pointers (copied when added).
	template <typename t_CFormat, typename t_CValue, typename t_COptions>
	class TCStrFormatType_Int final : public TICStrFormatType<t_CFormat>
	{
		using CBase = TICStrFormatType<t_CFormat>;
		using CValue = std::remove_cvref_t<t_CValue>;
		using CUnsigned = std::make_unsigned_t<CValue>;
		using CCommon = TCStrFormatCommon<t_CFormat>;
		using CChar = typename t_CFormat::CChar;
		using CFormatChar = typename t_CFormat::CFormatChar;
		using COutputTraits = typename t_CFormat::COutputTraits;
		using CXpr = TCStrFormatXpr<t_CFormat, CValue>;
		// Decides both how the value is held and whether the entry is marked for destruction.
		static constexpr bool mc_bReference = std::is_reference_v<t_CValue>;
		static_assert(std::is_integral_v<CValue>, "integer arguments only");

	public:
		using COutput = typename t_CFormat::COutput;

		static constexpr mint mc_ArenaWords = 3;
		// Pointer arguments are destroyed (their destructor does nothing); integers are not.
		static constexpr uintptr_t mc_EntryFlags = mc_bReference ? 0 : CBase::mc_Flag_Destruct;

		explicit TCStrFormatType_Int(CValue const &_Value) noexcept
			: m_Value(fs_Hold(_Value))
		{
		}

		void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept(CBase::mc_bNoThrow) override
		{
			TCStrFormatFieldOptions<CChar> Options;
			Options.m_MaxLength = t_COptions::mc_MaxLength;
			// The width shares a word with the layout flags. NoAlign stays set until A- or a
			// non-zero A+ clears it.
			Options.m_Layout = mc_FormatLayout_NoAlign | t_COptions::mc_Width;
			Options.m_Fill = CChar(t_COptions::mc_Fill);
			uint32_t Base = t_COptions::mc_Base;
			bool bUpper = false;
			bool bAlwaysSign = false;
			CChar Separator = 0;
			// A local copy: expression options get its address, and the digits are made from it
			// only after the last option has run.
			CValue Value = fp_Get();

			// Options apply in text order, so a later one overrides an earlier one. Each return
			// ends just the current option. Text for an unknown option is written at once and so
			// lands before the number.
			NFormat::fg_ForEachOption(_pOptions, [&](TCStrFormatOptionCursor<CFormatChar> const &_Cursor) {
				if (CCommon::fs_ApplyCommonOption(_Cursor, Options, _Format))
					return;
				if (_Cursor.m_Letter0 == CFormatChar('N'))
				{
					switch (NFormat::fg_OptionLetterCode(_Cursor.m_Letter1))
					{
					case '+':
						bAlwaysSign = true;
						return;
					case 'B':
						Base = 2;
						return;
					case 'O':
						Base = 8;
						return;
					case 'H':
						Base = 16;
						return;
					case 'F':
						{
							CFormatChar Third = NFormat::fg_UpperOptionUnit(*_Cursor.m_pValue);
							if (Third == CFormatChar('B'))
								Base = 2;
							else if (Third == CFormatChar('H'))
								Base = 16;
							else if (Third == CFormatChar('N'))
								Base = 10;
							else if (Third == CFormatChar('O'))
								Base = 8;
							else
							{
								mint Wanted = CCommon::fs_GetOptionNumber(_Cursor.m_pValue, _Format, 10);
								// The digit set has 36 characters, and a base of 0 or 1 would
								// divide by zero or never finish the digit loop. NF40 gives 36; NF
								// without digits reads as 0 and gives 2.
								Base = Wanted < 2 ? 2 : Wanted > 36 ? 36 : uint32_t(Wanted);
							}
							return;
						}
					case 'C':
						// NC alone or NC1 selects upper case, NC0 lower case.
						bUpper = *_Cursor.m_pValue != CFormatChar('0');
						return;
					case 'S':
						// Takes the unit itself, so "NS," groups with a comma, whereas NT takes a
						// character code: NT46 groups with a full stop. Zero means no separator.
						Separator = CChar(*_Cursor.m_pValue);
						return;
					case 'T':
						Separator = CChar(CCommon::fs_GetOptionNumber(_Cursor.m_pValue, _Format, 0));
						return;
					default:
						// An N option with another second letter is still tried as an expression
						// before it is reported as unknown.
						break;
					}
				}
				if (NFormat::fg_IsXprOption(_Cursor))
				{
					typename CXpr::CContext Context{&Value, this, &io_Output, &io_Position, &Options, &_Format};
					CXpr::fs_Apply(*this, Context, _Cursor.m_pValue + 1);
					return;
				}
				CCommon::fs_AddUnknownSpecifier(_Cursor, io_Output, io_Position);
			});

			// Right to left into a local buffer: 64 binary digits, 21 separators and a sign fit.
			CChar Digits[96];
			mint End = mint(sizeof(Digits) / sizeof(Digits[0]));
			mint Start = End;
			bool bNegative = false;
			CUnsigned Magnitude = CUnsigned(Value);
			if constexpr (std::is_signed_v<CValue>)
			{
				if (Value < 0)
				{
					bNegative = true;
					// Negating in unsigned arithmetic also works for the most negative value,
					// which has no positive counterpart: an 8-bit -128 becomes 128.
					Magnitude = CUnsigned(CUnsigned(0) - CUnsigned(Value));
				}
			}
			char const *pDigitSet = bUpper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
			mint nDigits = 0;
			// The body runs at least once, so zero gives "0".
			do
			{
				// Groups are three digits counted from the right in whatever base. Testing before
				// a further digit is stored leaves no separator at either end: 1234567 gives
				// 1,234,567 and 123 stays as it is.
				if (Separator && nDigits > 0 && nDigits % 3 == 0)
					Digits[--Start] = Separator;
				Digits[--Start] = CChar(pDigitSet[Magnitude % Base]);
				Magnitude = CUnsigned(Magnitude / Base);
				++nDigits;
			} while (Magnitude != 0);
			// The sign goes in last because the buffer fills backwards. With N+, zero becomes
			// "+0".
			if (bNegative)
				Digits[--Start] = CChar('-');
			else if (bAlwaysSign)
				Digits[--Start] = CChar('+');

			CChar const *pText = Digits + Start;
			mint Length = End - Start;
			EStrType OutputType = COutputTraits::fs_GetType(io_Output);
			// The aligned layout is told about the minus so that it can stand in a left margin:
			// with width 8 and A-3, -42 gets two fills before it and 42 gets three, which lines up
			// their digits.
			if (Options.m_Layout & mc_FormatLayout_NoAlign)
			{
				CCommon::fs_AddPlainLayout(io_Output, io_Position, Options, Length, [&](mint _Start, mint _Count) {
					COutputTraits::fs_AppendUnits(io_Output, io_Position, OutputType, pText + _Start, _Count);
				});
			}
			else if constexpr (std::is_signed_v<CValue>)
				CCommon::fs_AddAlignedSigned(io_Output, io_Position, Options, pText, Length, OutputType, bNegative);
			else
				CCommon::fs_AddAligned(io_Output, io_Position, Options, pText, Length, OutputType);
		}

		// Also serves options that use "*": fs_GetOptionNumber calls it to take a width, base or
		// limit from this argument.
		mint f_GetInt() const noexcept override
		{
			// Widened with the value's own signedness; 64-bit unsigned values keep their bits.
			return mint(fp_Get());
		}

		float *f_GetFloat(float *o_pValue) const noexcept override
		{
			*o_pValue = float(f_GetInt());
			return o_pValue;
		}

		double *f_GetDouble(double *o_pValue) const noexcept override
		{
			*o_pValue = double(f_GetInt());
			return o_pValue;
		}

		mint f_Visit(CStrFormatVisitor &_Visitor) const override
		{
			CValue Value = fp_Get();
			// Chosen by size, so differently named 64-bit types share one call. Narrower values
			// widen to 32 bits with their sign kept: an 8-bit -5 arrives as the int32_t -5.
			if constexpr (sizeof(CValue) == 8)
			{
				if constexpr (std::is_signed_v<CValue>)
					return _Visitor.f_VisitInt64((long long)Value);
				else
					return _Visitor.f_VisitUInt64((unsigned long long)Value);
			}
			else if constexpr (std::is_signed_v<CValue>)
				return _Visitor.f_VisitInt32(int32_t(Value));
			else
				return _Visitor.f_VisitUInt32(uint32_t(Value));
		}

	private:
		using CHeld = std::conditional_t<mc_bReference, CValue const *, CValue>;

		// In the reference case only the address is kept, so the caller's variable must outlive
		// the last rendering.
		static CHeld fs_Hold(CValue const &_Value) noexcept
		{
			if constexpr (mc_bReference)
				return &_Value;
			else
				return _Value;
		}

		CValue fp_Get() const noexcept
		{
			if constexpr (mc_bReference)
				return *m_Value;
			else
				return m_Value;
		}

		CHeld m_Value;
	};
}
