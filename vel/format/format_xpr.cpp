#include "vel/format/format_xpr.h"

#include <cmath>

namespace NVel::NStr::NFormat
{
	namespace
	{
		constexpr char c_MustBeWithin[] = "| xpr must be within () |";
		constexpr char c_MissingOrExtra[] = "| Missing ( or extra characters |";
		constexpr char c_Empty[] = "| Empty expression |";
		constexpr char c_ValueWithoutOperator[] = "| Value without operator |";
		constexpr char c_ArgumentOutOfRange[] = "| Argument out of range |";
		constexpr char c_NoFirstArgument[] = "| Operator without first argument |";
		constexpr char c_Unrecognized[] = "| Unrecognized operator |";
		constexpr char c_UnmatchedUnary[] = "| Unmatched unary operator |";
		constexpr char c_NoSecondArgument[] = "| Operator without second argument |";
		constexpr char c_NoEndParenthesis[] = "| No end parenthesis |";

		enum EOperator : uint8_t
		{
			EOperator_None,
			EOperator_Add,
			EOperator_Subtract,
			EOperator_Multiply,
			EOperator_Divide,
			EOperator_Remainder
		};

		// The characters that end a number: the expression's own punctuation.
		template <typename t_CChar>
		bool fg_IsStop(t_CChar _Char) noexcept
		{
			switch (_Char)
			{
			case t_CChar('('):
			case t_CChar(')'):
			case t_CChar('+'):
			case t_CChar('-'):
			case t_CChar('*'):
			case t_CChar('/'):
			case t_CChar('%'):
			case t_CChar('$'):
				return true;
			default:
				return false;
			}
		}

		template <typename t_CChar>
		bool fg_EndsNumber(t_CChar _Char) noexcept
		{
			return _Char == 0 || fg_IsStop(_Char) || fg_IsBlank(_Char);
		}

		template <typename t_CChar>
		umint fg_DigitValue(t_CChar _Char) noexcept
		{
			if (_Char >= t_CChar('0') && _Char <= t_CChar('9'))
				return umint(_Char - t_CChar('0'));
			if (_Char >= t_CChar('a') && _Char <= t_CChar('z'))
				return umint(_Char - t_CChar('a')) + 10;
			if (_Char >= t_CChar('A') && _Char <= t_CChar('Z'))
				return umint(_Char - t_CChar('A')) + 10;
			return 99;
		}

		// Integer number at a digit: decimal, or "0x"/"0b"/"0o" with their digits; wraps in 64 bits and the
		// caller cuts it to its width. A foreign character right after it makes the number 0 and leaves the
		// cursor at that character; no digit after a prefix reads as 0.
		template <typename t_CChar>
		umint fg_ReadInteger(t_CChar const *&io_pCursor) noexcept
		{
			t_CChar const *pCursor = io_pCursor;
			umint Base = 10;
			if (pCursor[0] == t_CChar('0'))
			{
				t_CChar Prefix = pCursor[1];
				if (Prefix == t_CChar('x') || Prefix == t_CChar('X'))
					Base = 16;
				else if (Prefix == t_CChar('b') || Prefix == t_CChar('B'))
					Base = 2;
				else if (Prefix == t_CChar('o') || Prefix == t_CChar('O'))
					Base = 8;
				if (Base != 10)
					pCursor += 2;
			}
			umint Value = 0;
			bool bDigits = false;
			for (;; ++pCursor)
			{
				t_CChar Char = *pCursor;
				if (fg_EndsNumber(Char))
					break;
				umint Digit = fg_DigitValue(Char);
				if (Digit >= Base)
				{
					io_pCursor = pCursor;
					return 0;
				}
				Value = Value * Base + Digit;
				bDigits = true;
			}
			io_pCursor = pCursor;
			return bDigits ? Value : 0;
		}

		// Decimal number at a digit: digits, "." and digits, "E"/"e" and digits. No exponent sign: "+" and
		// "-" stop the number, and an exponent mark without digits reads as 0. A foreign character right
		// after it makes the number 0 and leaves the cursor at its first digit.
		template <typename t_CChar>
		double fg_ReadDouble(t_CChar const *&io_pCursor) noexcept
		{
			t_CChar const *pCursor = io_pCursor;
			double Integer = 0.0;
			while (fg_IsDigit(*pCursor))
				Integer = Integer * 10.0 + double(*pCursor++ - t_CChar('0'));
			double Fraction = 0.0;
			if (*pCursor == t_CChar('.'))
			{
				++pCursor;
				double Digits = 0.0;
				double Scale = 1.0;
				while (fg_IsDigit(*pCursor))
				{
					Digits = Digits * 10.0 + double(*pCursor++ - t_CChar('0'));
					Scale *= 10.0;
				}
				// One division keeps short fractions exact to the last bit.
				Fraction = Digits / Scale;
			}
			double Exponent = 0.0;
			bool bValid = true;
			if (*pCursor == t_CChar('e') || *pCursor == t_CChar('E'))
			{
				++pCursor;
				bool bExponentDigits = false;
				while (fg_IsDigit(*pCursor))
				{
					Exponent = Exponent * 10.0 + double(*pCursor++ - t_CChar('0'));
					bExponentDigits = true;
				}
				bValid = bExponentDigits;
			}
			if (!fg_EndsNumber(*pCursor))
				return 0.0;   // cursor stays at the first digit
			io_pCursor = pCursor;
			if (!bValid)
				return 0.0;
			return (Integer + Fraction) * std::pow(10.0, Exponent);
		}

		template <typename t_CValue>
		struct TCArithmetic
		{
			using CUnsigned = std::make_unsigned_t<t_CValue>;

			static t_CValue fs_Negate(t_CValue _Value) noexcept
			{
				return t_CValue(uint64_t(0) - uint64_t(_Value));
			}

			// Null, or the marker of a division that has no result.
			static char const *fs_Combine(t_CValue &io_Left, EOperator _Operator, t_CValue _Right) noexcept
			{
				switch (_Operator)
				{
				case EOperator_Add:
					io_Left = t_CValue(uint64_t(io_Left) + uint64_t(_Right));
					break;
				case EOperator_Subtract:
					io_Left = t_CValue(uint64_t(io_Left) - uint64_t(_Right));
					break;
				case EOperator_Multiply:
					io_Left = t_CValue(uint64_t(io_Left) * uint64_t(_Right));
					break;
				case EOperator_Divide:
				case EOperator_Remainder:
					if (_Right == 0)
						return mc_XprDivisionByZero;
					if constexpr (std::is_signed_v<t_CValue>)
					{
						// The most negative value by -1 has no quotient in the type: it wraps, remainder 0.
						if (_Right == t_CValue(-1))
						{
							io_Left = _Operator == EOperator_Divide ? fs_Negate(io_Left) : t_CValue(0);
							break;
						}
					}
					io_Left = _Operator == EOperator_Divide ? t_CValue(io_Left / _Right) : t_CValue(io_Left % _Right);
					break;
				case EOperator_None:
					io_Left = _Right;
					break;
				}
				return nullptr;
			}
		};

		template <>
		struct TCArithmetic<double>
		{
			static double fs_Negate(double _Value) noexcept
			{
				return -_Value;
			}

			static char const *fs_Combine(double &io_Left, EOperator _Operator, double _Right) noexcept
			{
				switch (_Operator)
				{
				case EOperator_Add:
					io_Left = io_Left + _Right;
					break;
				case EOperator_Subtract:
					io_Left = io_Left - _Right;
					break;
				case EOperator_Multiply:
					io_Left = io_Left * _Right;
					break;
				case EOperator_Divide:
					io_Left = io_Left / _Right;
					break;
				case EOperator_Remainder:
					io_Left = std::fmod(io_Left, _Right);
					break;
				case EOperator_None:
					io_Left = _Right;
					break;
				}
				return nullptr;
			}
		};

		// One parenthesised group: a running sum, and a product chain opened by each binary + or -.
		template <typename t_CValue>
		struct TCAccumulator
		{
			using CArithmetic = TCArithmetic<t_CValue>;

			t_CValue m_Sum = 0;
			t_CValue m_Term = 0;
			EOperator m_SumOperator = EOperator_None;
			EOperator m_TermOperator = EOperator_None;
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
					m_TermOperator = EOperator_None;
				}
				else
				{
					pFault = CArithmetic::fs_Combine(m_Sum, m_SumOperator, _Operand);
					m_SumOperator = EOperator_None;
				}
				return pFault;
			}

			char const *f_FoldTerm() noexcept
			{
				if (!m_bTermOpen)
					return nullptr;
				m_bTermOpen = false;
				EOperator Operator = m_SumOperator;
				m_SumOperator = EOperator_None;
				return CArithmetic::fs_Combine(m_Sum, Operator, m_Term);
			}
		};

		template <typename t_CValue, typename t_CChar>
		class TCEvaluator
		{
		public:
			TCEvaluator(t_CValue _Own, CXprArguments const &_Arguments) noexcept
				: m_Own(_Own)
				, m_Arguments(_Arguments)
			{
			}

			char const *m_pFault = nullptr;

			// The group whose "(" lies just before the cursor; the cursor ends after its ")".
			t_CValue f_Group(t_CChar const *&io_pCursor, mint _Depth) noexcept
			{
				t_CChar const *pCursor = io_pCursor;
				if (*pCursor == 0)
					return fp_Fault(c_Empty);

				TCAccumulator<t_CValue> Accumulator;
				bool bHaveValue = false;
				bool bUnaryPending = false;
				bool bNothingYet = true;
				bool bClosed = false;
				bool bLastWasBinary = false;

				auto fApply = [&](t_CValue _Operand) -> bool {
					if (char const *pFault = Accumulator.f_Apply(_Operand))
					{
						fp_Fault(pFault);
						return false;
					}
					bHaveValue = true;
					bUnaryPending = false;
					return true;
				};

				for (;;)
				{
					while (fg_IsBlank(*pCursor))
						++pCursor;
					t_CChar Char = *pCursor;
					if (Char == 0)
						break;
					if (Char == t_CChar(')'))
					{
						// Not a token: "(1+)" still ends on its dangling operator.
						++pCursor;
						bClosed = true;
						break;
					}
					bool bBinary = false;
					if (Char == t_CChar('('))
					{
						if (bHaveValue)
							return fp_Fault(c_ValueWithoutOperator);
						if (_Depth + 1 >= mc_XprMaxDepth)
							return fp_Fault(mc_XprTooDeep);
						++pCursor;
						t_CValue Inner = f_Group(pCursor, _Depth + 1);
						if (m_pFault || !fApply(Inner))
							return 0;
					}
					else if (Char == t_CChar('$'))
					{
						if (bHaveValue)
							return fp_Fault(c_ValueWithoutOperator);
						++pCursor;
						t_CValue Operand = m_Own;
						if (fg_IsDigit(*pCursor))
						{
							umint Index = 0;
							while (fg_IsDigit(*pCursor))
								Index = Index * 10 + umint(*pCursor++ - t_CChar('0'));
							if (!fp_GetArgument(mint(Index), Operand))
								return fp_Fault(c_ArgumentOutOfRange);
						}
						if (!fApply(Operand))
							return 0;
					}
					else if (fg_IsDigit(Char))
					{
						if (bHaveValue)
							return fp_Fault(c_ValueWithoutOperator);
						t_CValue Operand;
						if constexpr (std::is_floating_point_v<t_CValue>)
							Operand = fg_ReadDouble(pCursor);
						else
							Operand = t_CValue(fg_ReadInteger(pCursor));
						if (!fApply(Operand))
							return 0;
					}
					else if (Char == t_CChar('+') || Char == t_CChar('-'))
					{
						++pCursor;
						EOperator Operator = Char == t_CChar('+') ? EOperator_Add : EOperator_Subtract;
						if (bHaveValue)
						{
							if (char const *pFault = Accumulator.f_FoldTerm())
								return fp_Fault(pFault);
							Accumulator.m_SumOperator = Operator;
							Accumulator.m_bTermOpen = true;
							bBinary = true;
							bHaveValue = false;
						}
						else
						{
							bUnaryPending = true;
							if (Operator == EOperator_Subtract)
								Accumulator.m_bNegateNext = !Accumulator.m_bNegateNext;
						}
					}
					else if (Char == t_CChar('*') || Char == t_CChar('/') || Char == t_CChar('%'))
					{
						if (!bHaveValue)
							return fp_Fault(c_NoFirstArgument);
						++pCursor;
						EOperator Operator = Char == t_CChar('*') ? EOperator_Multiply : Char == t_CChar('/') ? EOperator_Divide : EOperator_Remainder;
						if (Accumulator.m_bTermOpen)
							Accumulator.m_TermOperator = Operator;
						else
							Accumulator.m_SumOperator = Operator;
						bBinary = true;
						bHaveValue = false;
					}
					else
					{
						++pCursor;
						return fp_Fault(c_Unrecognized);
					}
					bNothingYet = false;
					bLastWasBinary = bBinary;
				}

				if (bNothingYet)
					return fp_Fault(c_Empty);
				if (bUnaryPending)
					return fp_Fault(c_UnmatchedUnary);
				if (bLastWasBinary)
					return fp_Fault(c_NoSecondArgument);
				if (!bClosed)
					return fp_Fault(c_NoEndParenthesis);
				if (char const *pFault = Accumulator.f_FoldTerm())
					return fp_Fault(pFault);
				io_pCursor = pCursor;
				return Accumulator.m_Sum;
			}

		private:
			t_CValue fp_Fault(char const *_pMarker) noexcept
			{
				if (!m_pFault)
					m_pFault = _pMarker;
				return 0;
			}

			bool fp_GetArgument(mint _Index, t_CValue &o_Value) noexcept
			{
				if constexpr (std::is_floating_point_v<t_CValue>)
					return m_Arguments.m_fGetDouble(m_Arguments.m_pFormat, _Index, o_Value);
				else
				{
					mint Value;
					if (!m_Arguments.m_fGetInt(m_Arguments.m_pFormat, _Index, Value))
						return false;
					o_Value = t_CValue(Value);
					return true;
				}
			}

			t_CValue m_Own;
			CXprArguments const &m_Arguments;
		};
	}

	template <typename t_CValue, typename t_CChar>
	char const *fg_EvaluateXpr(t_CChar const *_pText, t_CValue &io_Value, CXprArguments const &_Arguments) noexcept
	{
		t_CChar const *pCursor = _pText;
		while (fg_IsBlank(*pCursor))
			++pCursor;
		if (*pCursor != t_CChar('('))
		{
			io_Value = 0;
			return c_MustBeWithin;
		}
		++pCursor;
		TCEvaluator<t_CValue, t_CChar> Evaluator(io_Value, _Arguments);
		t_CValue Result = Evaluator.f_Group(pCursor, 0);
		if (Evaluator.m_pFault)
		{
			io_Value = 0;
			return Evaluator.m_pFault;
		}
		while (fg_IsBlank(*pCursor))
			++pCursor;
		if (*pCursor != t_CChar(',') && *pCursor != t_CChar('}'))
		{
			io_Value = 0;
			return c_MissingOrExtra;
		}
		io_Value = Result;
		return nullptr;
	}

#define VEL_FORMAT_XPR_INSTANTIATE(t_CValue) \
	template char const *fg_EvaluateXpr<t_CValue, char>(char const *, t_CValue &, CXprArguments const &) noexcept; \
	template char const *fg_EvaluateXpr<t_CValue, wchar_t>(wchar_t const *, t_CValue &, CXprArguments const &) noexcept;

	VEL_FORMAT_XPR_INSTANTIATE(int8_t)
	VEL_FORMAT_XPR_INSTANTIATE(uint8_t)
	VEL_FORMAT_XPR_INSTANTIATE(int16_t)
	VEL_FORMAT_XPR_INSTANTIATE(uint16_t)
	VEL_FORMAT_XPR_INSTANTIATE(int32_t)
	VEL_FORMAT_XPR_INSTANTIATE(uint32_t)
	VEL_FORMAT_XPR_INSTANTIATE(int64_t)
	VEL_FORMAT_XPR_INSTANTIATE(uint64_t)
	VEL_FORMAT_XPR_INSTANTIATE(double)

#undef VEL_FORMAT_XPR_INSTANTIATE
}
