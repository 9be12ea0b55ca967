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

		// One expression: a single pass from left to right, one recursive call and one accumulator per group.
		template <typename t_CValue, typename t_CChar>
		class TCXprEvaluation
		{
		public:
			static char const *fs_Evaluate(t_CChar const *_pText, t_CValue &io_Value, CXprArguments const &_Arguments) noexcept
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
				CState State{io_Value, _Arguments};
				t_CValue Result = fsp_Evaluate(State, pCursor, 0);
				if (State.m_pFault)
				{
					io_Value = 0;
					return State.m_pFault;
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

		private:
			struct CState
			{
				t_CValue m_Own;   // the working value, for "$"
				CXprArguments const &m_Arguments;
				char const *m_pFault = nullptr;
			};

			// The group whose "(" lies just before the cursor; the cursor ends after its ")". A fault is
			// recorded in the state and ends the whole expression.
			static t_CValue fsp_Evaluate(CState &io_State, t_CChar const *&io_pCursor, mint _Depth) noexcept
			{
				t_CChar const *pCursor = io_pCursor;
				if (*pCursor == 0)
					return fsp_Fault(io_State, c_Empty);

				TCXprAccumulator<t_CValue> Accumulator;
				bool bHaveValue = false;
				bool bUnaryPending = false;
				bool bNothingYet = true;
				bool bClosed = false;
				bool bLastWasBinary = false;

				auto fApply = [&](t_CValue _Operand) -> bool {
					if (char const *pFault = Accumulator.f_Apply(_Operand))
					{
						fsp_Fault(io_State, pFault);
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
							return fsp_Fault(io_State, c_ValueWithoutOperator);
						if (_Depth + 1 >= mc_XprMaxDepth)
							return fsp_Fault(io_State, mc_XprTooDeep);
						++pCursor;
						t_CValue Inner = fsp_Evaluate(io_State, pCursor, _Depth + 1);
						if (io_State.m_pFault || !fApply(Inner))
							return 0;
					}
					else if (Char == t_CChar('$'))
					{
						if (bHaveValue)
							return fsp_Fault(io_State, c_ValueWithoutOperator);
						++pCursor;
						t_CValue Operand = io_State.m_Own;
						if (fg_IsDigit(*pCursor))
						{
							umint Index = 0;
							while (fg_IsDigit(*pCursor))
								Index = Index * 10 + umint(*pCursor++ - t_CChar('0'));
							if (!fsp_GetArgument(io_State, mint(Index), Operand))
								return fsp_Fault(io_State, c_ArgumentOutOfRange);
						}
						if (!fApply(Operand))
							return 0;
					}
					else if (fg_IsDigit(Char))
					{
						if (bHaveValue)
							return fsp_Fault(io_State, c_ValueWithoutOperator);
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
						EXprOperator Operator = Char == t_CChar('+') ? EXprOperator_Add : EXprOperator_Subtract;
						if (bHaveValue)
						{
							if (char const *pFault = Accumulator.f_FoldTerm())
								return fsp_Fault(io_State, pFault);
							Accumulator.m_SumOperator = Operator;
							Accumulator.m_bTermOpen = true;
							bBinary = true;
							bHaveValue = false;
						}
						else
						{
							bUnaryPending = true;
							if (Operator == EXprOperator_Subtract)
								Accumulator.m_bNegateNext = !Accumulator.m_bNegateNext;
						}
					}
					else if (Char == t_CChar('*') || Char == t_CChar('/') || Char == t_CChar('%'))
					{
						if (!bHaveValue)
							return fsp_Fault(io_State, c_NoFirstArgument);
						++pCursor;
						EXprOperator Operator = Char == t_CChar('*') ? EXprOperator_Multiply : Char == t_CChar('/') ? EXprOperator_Divide : EXprOperator_Remainder;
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
						return fsp_Fault(io_State, c_Unrecognized);
					}
					bNothingYet = false;
					bLastWasBinary = bBinary;
				}

				if (bNothingYet)
					return fsp_Fault(io_State, c_Empty);
				if (bUnaryPending)
					return fsp_Fault(io_State, c_UnmatchedUnary);
				if (bLastWasBinary)
					return fsp_Fault(io_State, c_NoSecondArgument);
				if (!bClosed)
					return fsp_Fault(io_State, c_NoEndParenthesis);
				if (char const *pFault = Accumulator.f_FoldTerm())
					return fsp_Fault(io_State, pFault);
				io_pCursor = pCursor;
				return Accumulator.m_Sum;
			}

			static t_CValue fsp_Fault(CState &io_State, char const *_pMarker) noexcept
			{
				if (!io_State.m_pFault)
					io_State.m_pFault = _pMarker;
				return 0;
			}

			static bool fsp_GetArgument(CState &io_State, mint _Index, t_CValue &o_Value) noexcept
			{
				CXprArguments const &Arguments = io_State.m_Arguments;
				if constexpr (std::is_floating_point_v<t_CValue>)
					return Arguments.m_fGetDouble(Arguments.m_pFormat, _Index, o_Value);
				else
				{
					mint Value;
					if (!Arguments.m_fGetInt(Arguments.m_pFormat, _Index, Value))
						return false;
					o_Value = t_CValue(Value);
					return true;
				}
			}
		};
	}

	template <typename t_CValue, typename t_CChar>
	char const *fg_EvaluateXpr(t_CChar const *_pText, t_CValue &io_Value, CXprArguments const &_Arguments) noexcept
	{
		return TCXprEvaluation<t_CValue, t_CChar>::fs_Evaluate(_pText, io_Value, _Arguments);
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
