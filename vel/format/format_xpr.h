#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_options.h"

namespace NVel::NStr
{
	namespace NFormat
	{
		// What an expression may read besides its own value: the other arguments of the format.
		// An index below 0 takes the format's next sequential index (and advances it).
		struct CXprArguments
		{
			void *m_pFormat;
			// False when the index names no argument or an empty slot.
			bool (*m_fGetInt)(void *_pFormat, mint _Index, mint &o_Value) noexcept;
			bool (*m_fGetDouble)(void *_pFormat, mint _Index, double &o_Value) noexcept;
		};

		// The type an expression computes in: one evaluator per width and signedness, plus double.
		template <typename t_CValue>
		using TCXprValue = std::conditional_t<std::is_floating_point_v<t_CValue>, double,
			std::conditional_t<std::is_signed_v<t_CValue>,
				std::conditional_t<sizeof(t_CValue) == 1, int8_t,
					std::conditional_t<sizeof(t_CValue) == 2, int16_t, std::conditional_t<sizeof(t_CValue) == 4, int32_t, int64_t>>>,
				std::conditional_t<sizeof(t_CValue) == 1, uint8_t,
					std::conditional_t<sizeof(t_CValue) == 2, uint16_t, std::conditional_t<sizeof(t_CValue) == 4, uint32_t, uint64_t>>>>>;

		// Evaluates the text after "XPR" ("(" expression ")" up to the field's "," or "}") against the
		// working value. Returns null with the result in io_Value, or the fault's marker with io_Value 0.
		// Out of line (format_xpr.cpp) for every value type of TCXprValue and for 8- and 16-bit text.
		template <typename t_CValue, typename t_CChar>
		char const *fg_EvaluateXpr(t_CChar const *_pText, t_CValue &io_Value, CXprArguments const &_Arguments) noexcept;

		// Markers beyond the fixed list: the choices left open for integer arithmetic and nesting.
		inline constexpr char mc_XprDivisionByZero[] = "| Division by zero |";
		inline constexpr char mc_XprTooDeep[] = "| Expression nested too deeply |";
		inline constexpr mint mc_XprMaxDepth = 128;

		enum EXprOperator : uint8_t
		{
			EXprOperator_None,
			EXprOperator_Add,
			EXprOperator_Subtract,
			EXprOperator_Multiply,
			EXprOperator_Divide,
			EXprOperator_Remainder
		};

		// Arithmetic of an integer value type: + - * wrap in its width, / and % truncate toward zero.
		template <typename t_CValue>
		struct TCXprArithmetic
		{
			static t_CValue fs_Negate(t_CValue _Value) noexcept
			{
				return t_CValue(uint64_t(0) - uint64_t(_Value));
			}

			// Null, or the marker of a division that has no result.
			static char const *fs_Combine(t_CValue &io_Left, EXprOperator _Operator, t_CValue _Right) noexcept
			{
				switch (_Operator)
				{
				case EXprOperator_Add:
					io_Left = t_CValue(uint64_t(io_Left) + uint64_t(_Right));
					break;
				case EXprOperator_Subtract:
					io_Left = t_CValue(uint64_t(io_Left) - uint64_t(_Right));
					break;
				case EXprOperator_Multiply:
					io_Left = t_CValue(uint64_t(io_Left) * uint64_t(_Right));
					break;
				case EXprOperator_Divide:
				case EXprOperator_Remainder:
					if (_Right == 0)
						return mc_XprDivisionByZero;
					if constexpr (std::is_signed_v<t_CValue>)
					{
						// The most negative value by -1 has no quotient in the type: it wraps, remainder 0.
						if (_Right == t_CValue(-1))
						{
							io_Left = _Operator == EXprOperator_Divide ? fs_Negate(io_Left) : t_CValue(0);
							break;
						}
					}
					io_Left = _Operator == EXprOperator_Divide ? t_CValue(io_Left / _Right) : t_CValue(io_Left % _Right);
					break;
				case EXprOperator_None:
					io_Left = _Right;
					break;
				}
				return nullptr;
			}
		};

		// Double arithmetic is IEEE's: no faults, division by zero gives an infinity or a NaN.
		template <>
		struct TCXprArithmetic<double>
		{
			static double fs_Negate(double _Value) noexcept
			{
				return -_Value;
			}

			static char const *fs_Combine(double &io_Left, EXprOperator _Operator, double _Right) noexcept
			{
				switch (_Operator)
				{
				case EXprOperator_Add:
					io_Left = io_Left + _Right;
					break;
				case EXprOperator_Subtract:
					io_Left = io_Left - _Right;
					break;
				case EXprOperator_Multiply:
					io_Left = io_Left * _Right;
					break;
				case EXprOperator_Divide:
					io_Left = io_Left / _Right;
					break;
				case EXprOperator_Remainder:
					io_Left = std::fmod(io_Left, _Right);
					break;
				case EXprOperator_None:
					io_Left = _Right;
					break;
				}
				return nullptr;
			}
		};

		// One parenthesised group: a running sum, and a product chain opened by each binary + or -.
		template <typename t_CValue>
		struct TCXprAccumulator
		{
			using CArithmetic = TCXprArithmetic<t_CValue>;

			t_CValue m_Sum = 0;
			t_CValue m_Term = 0;
			EXprOperator m_SumOperator = EXprOperator_None;
			EXprOperator m_TermOperator = EXprOperator_None;
			bool m_bNegateNext = false;
			bool m_bTermOpen = false;

			char const *f_Apply(t_CValue _Operand) noexcept
			{
				if (m_bNegateNext)
				{
					_Operand = CArithmetic::fs_Negate(_Operand);
					m_bNegateNext = false;
				}
				char const *pFault;
				if (m_bTermOpen)
				{
					pFault = CArithmetic::fs_Combine(m_Term, m_TermOperator, _Operand);
					m_TermOperator = EXprOperator_None;
				}
				else
				{
					pFault = CArithmetic::fs_Combine(m_Sum, m_SumOperator, _Operand);
					m_SumOperator = EXprOperator_None;
				}
				return pFault;
			}

			char const *f_FoldTerm() noexcept
			{
				if (!m_bTermOpen)
					return nullptr;
				m_bTermOpen = false;
				EXprOperator Operator = m_SumOperator;
				m_SumOperator = EXprOperator_None;
				return CArithmetic::fs_Combine(m_Sum, Operator, m_Term);
			}
		};
	}

	// The XPR option of the numeric formatters: the field prints the value of an expression over its own
	// value ("$"), other arguments ("$n") and numbers, computed in the argument's value type. A fault
	// writes a marker at the field's place and leaves 0 to be printed; nothing is thrown.
	template <typename t_CFormat, typename t_CValue>
	struct TCStrFormatXpr
	{
		using COutput = typename t_CFormat::COutput;
		using COutputTraits = typename t_CFormat::COutputTraits;
		using CFormatChar = typename t_CFormat::CFormatChar;
		using CChar = typename t_CFormat::CChar;
		using CArgument = TICStrFormatType<t_CFormat>;
		static constexpr bool mc_bNoThrow = CArgument::mc_bNoThrow;
		// One per parenthesised group of an expression.
		using CAccumulator = NFormat::TCXprAccumulator<NFormat::TCXprValue<t_CValue>>;

		// What the calling formatter hands over.
		struct CContext
		{
			t_CValue *m_pValue;                           // the working value, read and replaced
			CArgument const *m_pArgument;
			COutput *m_pOutput;
			mint *m_pPosition;
			TCStrFormatFieldOptions<CChar> *m_pOptions;
			t_CFormat *m_pFormat;
		};

		// _pText points just after the "R" of "XPR".
		static void fs_Apply(CArgument const &_Argument, CContext &io_Context, CFormatChar const *_pText) noexcept(mc_bNoThrow)
		{
			using CValue = NFormat::TCXprValue<t_CValue>;
			NFormat::CXprArguments Arguments{io_Context.m_pFormat, &fsp_GetInt, &fsp_GetDouble};
			CValue Value = CValue(*io_Context.m_pValue);
			char const *pMarker = NFormat::fg_EvaluateXpr<CValue>(_pText, Value, Arguments);
			if (pMarker)
			{
				fsp_AppendMarker(*io_Context.m_pOutput, *io_Context.m_pPosition, pMarker);
				*io_Context.m_pValue = t_CValue(0);
				return;
			}
			*io_Context.m_pValue = t_CValue(Value);
		}

	private:
		static void fsp_AppendMarker(COutput &io_Output, mint &io_Position, char const *_pMarker) noexcept(mc_bNoThrow)
		{
			mint Length = 0;
			while (_pMarker[Length])
				++Length;
			COutputTraits::fs_AppendAscii(io_Output, io_Position, _pMarker, Length);
		}

		static CArgument *fsp_Resolve(void *_pFormat, mint _Index) noexcept
		{
			t_CFormat &Format = *static_cast<t_CFormat *>(_pFormat);
			if (_Index < 0)
				_Index = Format.f_TakeNextIndex();
			return Format.f_GetArgument(_Index);
		}

		static bool fsp_GetInt(void *_pFormat, mint _Index, mint &o_Value) noexcept
		{
			CArgument *pArgument = fsp_Resolve(_pFormat, _Index);
			if (!pArgument)
				return false;
			o_Value = pArgument->f_GetInt();
			return true;
		}

		static bool fsp_GetDouble(void *_pFormat, mint _Index, double &o_Value) noexcept
		{
			CArgument *pArgument = fsp_Resolve(_pFormat, _Index);
			if (!pArgument)
				return false;
			pArgument->f_GetDouble(&o_Value);
			return true;
		}
	};

	namespace NFormat
	{
		// Option letters "XP" followed by "R" in either case.
		template <typename t_CFormatChar>
		bool fg_IsXprOption(TCStrFormatOptionCursor<t_CFormatChar> const &_Cursor) noexcept
		{
			return _Cursor.f_Is('X', 'P') && (*_Cursor.m_pValue == t_CFormatChar('R') || *_Cursor.m_pValue == t_CFormatChar('r'));
		}
	}
}
