#include "vel/format/format_float.h"

#include <cmath>
#include <cstring>

namespace NVel::NStr::NFormat
{
	namespace
	{
		constexpr int c_MinPower = -323;
		constexpr int c_MaxPower = 308;

		// 10^n as the nearest double, for every n a finite double can reach: what an exact pow returns,
		// without its cost.
		constexpr double c_PowersOfTen[c_MaxPower - c_MinPower + 1] = {
			1e-323, 1e-322, 1e-321, 1e-320, 1e-319, 1e-318, 1e-317, 1e-316,
			1e-315, 1e-314, 1e-313, 1e-312, 1e-311, 1e-310, 1e-309, 1e-308,
			1e-307, 1e-306, 1e-305, 1e-304, 1e-303, 1e-302, 1e-301, 1e-300,
			1e-299, 1e-298, 1e-297, 1e-296, 1e-295, 1e-294, 1e-293, 1e-292,
			1e-291, 1e-290, 1e-289, 1e-288, 1e-287, 1e-286, 1e-285, 1e-284,
			1e-283, 1e-282, 1e-281, 1e-280, 1e-279, 1e-278, 1e-277, 1e-276,
			1e-275, 1e-274, 1e-273, 1e-272, 1e-271, 1e-270, 1e-269, 1e-268,
			1e-267, 1e-266, 1e-265, 1e-264, 1e-263, 1e-262, 1e-261, 1e-260,
			1e-259, 1e-258, 1e-257, 1e-256, 1e-255, 1e-254, 1e-253, 1e-252,
			1e-251, 1e-250, 1e-249, 1e-248, 1e-247, 1e-246, 1e-245, 1e-244,
			1e-243, 1e-242, 1e-241, 1e-240, 1e-239, 1e-238, 1e-237, 1e-236,
			1e-235, 1e-234, 1e-233, 1e-232, 1e-231, 1e-230, 1e-229, 1e-228,
			1e-227, 1e-226, 1e-225, 1e-224, 1e-223, 1e-222, 1e-221, 1e-220,
			1e-219, 1e-218, 1e-217, 1e-216, 1e-215, 1e-214, 1e-213, 1e-212,
			1e-211, 1e-210, 1e-209, 1e-208, 1e-207, 1e-206, 1e-205, 1e-204,
			1e-203, 1e-202, 1e-201, 1e-200, 1e-199, 1e-198, 1e-197, 1e-196,
			1e-195, 1e-194, 1e-193, 1e-192, 1e-191, 1e-190, 1e-189, 1e-188,
			1e-187, 1e-186, 1e-185, 1e-184, 1e-183, 1e-182, 1e-181, 1e-180,
			1e-179, 1e-178, 1e-177, 1e-176, 1e-175, 1e-174, 1e-173, 1e-172,
			1e-171, 1e-170, 1e-169, 1e-168, 1e-167, 1e-166, 1e-165, 1e-164,
			1e-163, 1e-162, 1e-161, 1e-160, 1e-159, 1e-158, 1e-157, 1e-156,
			1e-155, 1e-154, 1e-153, 1e-152, 1e-151, 1e-150, 1e-149, 1e-148,
			1e-147, 1e-146, 1e-145, 1e-144, 1e-143, 1e-142, 1e-141, 1e-140,
			1e-139, 1e-138, 1e-137, 1e-136, 1e-135, 1e-134, 1e-133, 1e-132,
			1e-131, 1e-130, 1e-129, 1e-128, 1e-127, 1e-126, 1e-125, 1e-124,
			1e-123, 1e-122, 1e-121, 1e-120, 1e-119, 1e-118, 1e-117, 1e-116,
			1e-115, 1e-114, 1e-113, 1e-112, 1e-111, 1e-110, 1e-109, 1e-108,
			1e-107, 1e-106, 1e-105, 1e-104, 1e-103, 1e-102, 1e-101, 1e-100,
			1e-99, 1e-98, 1e-97, 1e-96, 1e-95, 1e-94, 1e-93, 1e-92,
			1e-91, 1e-90, 1e-89, 1e-88, 1e-87, 1e-86, 1e-85, 1e-84,
			1e-83, 1e-82, 1e-81, 1e-80, 1e-79, 1e-78, 1e-77, 1e-76,
			1e-75, 1e-74, 1e-73, 1e-72, 1e-71, 1e-70, 1e-69, 1e-68,
			1e-67, 1e-66, 1e-65, 1e-64, 1e-63, 1e-62, 1e-61, 1e-60,
			1e-59, 1e-58, 1e-57, 1e-56, 1e-55, 1e-54, 1e-53, 1e-52,
			1e-51, 1e-50, 1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44,
			1e-43, 1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36,
			1e-35, 1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28,
			1e-27, 1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20,
			1e-19, 1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12,
			1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4,
			1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4,
			1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12,
			1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20,
			1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28,
			1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36,
			1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44,
			1e45, 1e46, 1e47, 1e48, 1e49, 1e50, 1e51, 1e52,
			1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59, 1e60,
			1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68,
			1e69, 1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76,
			1e77, 1e78, 1e79, 1e80, 1e81, 1e82, 1e83, 1e84,
			1e85, 1e86, 1e87, 1e88, 1e89, 1e90, 1e91, 1e92,
			1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99, 1e100,
			1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108,
			1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
			1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124,
			1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132,
			1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140,
			1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148,
			1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156,
			1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164,
			1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172,
			1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180,
			1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188,
			1e189, 1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196,
			1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204,
			1e205, 1e206, 1e207, 1e208, 1e209, 1e210, 1e211, 1e212,
			1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
			1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228,
			1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236,
			1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244,
			1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252,
			1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260,
			1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268,
			1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276,
			1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284,
			1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292,
			1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299, 1e300,
			1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
		};

		double fg_PowerOfTen(mint _Exponent) noexcept
		{
			if (_Exponent < c_MinPower)
				return 0.0;
			if (_Exponent > c_MaxPower)
				return HUGE_VAL;
			return c_PowersOfTen[_Exponent - c_MinPower];
		}

		// No count can sensibly ask for more zeros than a string can hold; this keeps the arithmetic clear
		// of overflow when an option number comes from an argument.
		constexpr mint c_MaxCount = mint(1) << 40;

		mint fg_ClampCount(mint _Count) noexcept
		{
			return _Count > c_MaxCount ? c_MaxCount : _Count;
		}

		constexpr char c_DigitPairs[] =
			"00010203040506070809101112131415161718192021222324252627282930313233343536373839"
			"40414243444546474849505152535455565758596061626364656667686970717273747576777879"
			"8081828384858687888990919293949596979899";

		constexpr umint c_WholePowersOfTen[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
			100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
			1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};

		// Decimal digits of _Value at o_pDigits (at least one, at most 20); returns their count.
		mint fg_WriteDecimal(char *o_pDigits, umint _Value) noexcept
		{
			// Digit count from the bit length (1233 / 4096 is just above log10(2)), corrected by one compare.
			int Bits = 64 - __builtin_clzll(_Value | 1);
			int Estimate = (Bits * 1233) >> 12;
			mint Count = Estimate + (_Value >= c_WholePowersOfTen[Estimate] ? 1 : 0);
			if (Count == 0)
				Count = 1;
			char *pOut = o_pDigits + Count;
			while (_Value >= 100)
			{
				umint Pair = _Value % 100;
				_Value /= 100;
				pOut -= 2;
				std::memcpy(pOut, c_DigitPairs + Pair * 2, 2);
			}
			if (_Value >= 10)
				std::memcpy(pOut - 2, c_DigitPairs + _Value * 2, 2);
			else
				pOut[-1] = char('0' + _Value);
			return Count;
		}

		// The digits of m scaled by 10^s and rounded half up. Subnormal values, and powers beyond the double
		// range, are applied as two factors so that no product overflows or loses the value.
		umint fg_ScaleAndRound(double _Magnitude, mint _Scale, bool _bSubnormal) noexcept
		{
			double Scaled;
			if (_bSubnormal || _Scale > c_MaxPower || _Scale < c_MinPower)
			{
				mint Half = _Scale >= 0 ? _Scale / 2 : -((-_Scale + 1) / 2);
				Scaled = _Magnitude * fg_PowerOfTen(Half) * fg_PowerOfTen(_Scale - Half);
			}
			else
				Scaled = _Magnitude * fg_PowerOfTen(_Scale);
			Scaled += 0.5;
			constexpr double c_Two63 = 9223372036854775808.0;
			if (!(Scaled >= 0.0))
				return 0;
			if (Scaled >= 2.0 * c_Two63)
				return ~umint(0);   // cannot happen with a sound exponent; never undefined
			if (Scaled >= c_Two63)
				return umint(Scaled - c_Two63) + (umint(1) << 63);
			return umint(Scaled);
		}

		// floor(log10(m)): estimated from the binary exponent and held to 10^e <= m < 10^(e+1) against the
		// powers the scaling uses. An estimate a hair on the wrong side of a power of ten (as a log10 can
		// give for exact powers) would otherwise give one digit too many (and, with 19 digits, a product
		// beyond 64 bits) or one too few.
		mint fg_DecimalExponent(double _Magnitude, uint32_t _ExponentField, uint64_t _Mantissa) noexcept
		{
			mint Binary = _ExponentField ? mint(_ExponentField) - 1023 : -1074 + (63 - __builtin_clzll(_Mantissa));
			// 78913 / 2^18 is just above log10(2); the shift floors negative products too.
			mint Exponent = (Binary * 78913) >> 18;
			while (Exponent <= c_MaxPower && _Magnitude >= fg_PowerOfTen(Exponent + 1))
				++Exponent;
			while (Exponent >= c_MinPower && _Magnitude < fg_PowerOfTen(Exponent))
				--Exponent;
			return Exponent;
		}

		// Appends to the body; what would pass its end is dropped (the sizes above say it never does).
		struct CBodyWriter
		{
			CFloatText &m_Text;

			void f_Add(char const *_pText, mint _Length) noexcept
			{
				mint Room = CFloatText::mc_BodyCapacity - m_Text.m_BodyLength;
				if (_Length > Room)
					_Length = Room;
				char *pOut = m_Text.m_Body + m_Text.m_BodyLength;
				for (mint i = 0; i < _Length; ++i)
					pOut[i] = _pText[i];
				if (_Length > 0)
					m_Text.m_BodyLength += _Length;
			}

			// Up to 20 digits from a buffer with at least 24 readable bytes: one fixed-size copy, the length
			// then set (the body has slack for the overrun).
			void f_AddDigits(char const *_pDigits, mint _Length) noexcept
			{
				if (_Length <= 0)
					return;
				if (_Length > CFloatText::mc_BodyCapacity - m_Text.m_BodyLength || _Length > 24)
				{
					f_Add(_pDigits, _Length);
					return;
				}
				std::memcpy(m_Text.m_Body + m_Text.m_BodyLength, _pDigits, 24);
				m_Text.m_BodyLength += _Length;
			}

			void f_Add(char _Char) noexcept
			{
				if (m_Text.m_BodyLength < CFloatText::mc_BodyCapacity)
					m_Text.m_Body[m_Text.m_BodyLength++] = _Char;
			}

			void f_AddZeros(mint _Count) noexcept
			{
				while (_Count > 0 && m_Text.m_BodyLength < CFloatText::mc_BodyCapacity)
				{
					m_Text.m_Body[m_Text.m_BodyLength++] = '0';
					--_Count;
				}
			}
		};

		constexpr char c_Denormal[] = "#denorm";
	}

	void fg_BuildFloatText(double _Value, CFloatOptions const &_Options, CFloatText &o_Text) noexcept
	{
		o_Text.m_BodyLength = 0;
		o_Text.m_Zeros = 0;
		o_Text.m_pSuffix = nullptr;
		o_Text.m_SuffixLength = 0;
		CBodyWriter Body{o_Text};

		uint64_t Bits;
		std::memcpy(&Bits, &_Value, sizeof(Bits));
		bool const bSignBit = (Bits >> 63) != 0;
		uint32_t const ExponentField = uint32_t(Bits >> 52) & 0x7FF;
		uint64_t const Mantissa = Bits & ((uint64_t(1) << 52) - 1);
		uint32_t const Flags = _Options.m_Flags;
		uint32_t const Notation = (Flags & mc_Float_NotationMask) >> mc_Float_NotationShift;

		if (bSignBit)
			Body.f_Add('-');
		else if (Flags & mc_Float_AlwaysSign)
			Body.f_Add('+');

		if (ExponentField == 0x7FF)
		{
			if (Mantissa == 0)
				Body.f_Add((Flags & mc_Float_ShowInfinity) ? "Inf" : "0.0", 3);
			else if (Flags & mc_Float_ShowNaN)
				Body.f_Add((Mantissa & (uint64_t(1) << 51)) ? "QNaN" : "SNaN", 4);
			else
				Body.f_Add("0.0", 3);
			return;
		}

		mint ExactDigits = fg_ClampCount(_Options.m_ExactDigits);
		mint MaxDigits = fg_ClampCount(_Options.m_MaxDigits);
		mint ExactFraction = fg_ClampCount(_Options.m_ExactFraction);
		mint MaxFraction = fg_ClampCount(_Options.m_MaxFraction);
		bool bExponent = Notation == EFloatNotation_ExponentUpper || Notation == EFloatNotation_ExponentLower;
		bool const bAutomatic = Notation == EFloatNotation_AutoUpper || Notation == EFloatNotation_AutoLower;
		char const ExponentLetter = (Notation == EFloatNotation_ExponentLower || Notation == EFloatNotation_AutoLower) ? 'e' : 'E';

		// Automatic notation pads nothing; in exponent notation fraction digits count from the first digit.
		if (bAutomatic)
		{
			if (ExactDigits > 0)
				ExactDigits = -1;
			if (ExactFraction > 0)
				ExactFraction = -1;
		}
		else if (bExponent)
		{
			if (ExactFraction > 0)
			{
				ExactDigits = ExactFraction + 1;
				ExactFraction = -1;
			}
			if (MaxFraction > 0)
			{
				MaxDigits = MaxFraction + 1;
				MaxFraction = -1;
			}
		}

		mint const Digits = MaxDigits >= 0 ? MaxDigits : ExactDigits;
		mint const FractionLimit = MaxFraction >= 0 ? MaxFraction : ExactFraction;
		// Digits kept after the first significant one: 15 significant by default, 19 with "B".
		mint After = (Digits >= 1 && Digits <= 15) ? Digits - 1 : Digits == -2 ? 18 : 14;

		double const Magnitude = std::fabs(_Value);
		char DigitText[48] = {};   // room for the fixed-size copies of CBodyWriter::f_AddDigits
		mint nDigits;
		mint Exponent;
		if (Magnitude == 0.0)
		{
			DigitText[0] = '0';
			nDigits = 1;
			After = 0;
			Exponent = 0;
		}
		else
		{
			Exponent = fg_DecimalExponent(Magnitude, ExponentField, Mantissa);
			if (FractionLimit >= 0 && After - Exponent > FractionLimit)
				After = After < FractionLimit + Exponent ? After : FractionLimit + Exponent;
			umint Rounded = fg_ScaleAndRound(Magnitude, After - Exponent, ExponentField == 0);
			nDigits = fg_WriteDecimal(DigitText, Rounded);
			if (Flags & mc_Float_DropZeros)
			{
				while (nDigits > 0 && DigitText[nDigits - 1] == '0')
				{
					--nDigits;
					--After;
				}
			}
		}

		// Digits before the point: 0 or below when zeros follow the point, above nDigits when zeros end the integer.
		mint const Before = nDigits - After + Exponent;
		if (bAutomatic)
			bExponent = Before < 0 || Before > nDigits + 3;

		if (bExponent)
		{
			Body.f_Add(nDigits > 0 ? DigitText[0] : '0');
			if (nDigits > 1)
			{
				Body.f_Add('.');
				Body.f_AddDigits(DigitText + 1, nDigits - 1);
			}
			Body.f_Add(ExponentLetter);
			mint Power = Before - 1;
			if (Power < 0)
				Body.f_Add('-');
			else if (Power > 0 && (bSignBit || (Flags & mc_Float_AlwaysSign)))
				Body.f_Add('+');
			char PowerText[24];
			Body.f_Add(PowerText, fg_WriteDecimal(PowerText, umint(Power < 0 ? -Power : Power)));
		}
		else
		{
			if (Before > nDigits)
			{
				Body.f_AddDigits(DigitText, nDigits);
				Body.f_AddZeros(Before - nDigits);
				if (ExactFraction > 0)
				{
					Body.f_Add('.');
					o_Text.m_Zeros = ExactFraction;
				}
				else if (ExactDigits > 0)
				{
					if (ExactDigits > Before)
					{
						Body.f_Add('.');
						o_Text.m_Zeros = ExactDigits - Before;
					}
				}
				else if (ExactFraction < 0 && ExactDigits < 0)
					Body.f_Add(".0", 2);
			}
			else if (Before < 0)
			{
				Body.f_Add('0');
				if (nDigits == 0)
				{
					if (ExactFraction > 0)
					{
						Body.f_Add('.');
						o_Text.m_Zeros = ExactFraction;
					}
				}
				else
				{
					Body.f_Add('.');
					Body.f_AddZeros(-Before);
					Body.f_AddDigits(DigitText, nDigits);
					mint const FractionDigits = nDigits - Before;
					if (ExactFraction >= 0)
						o_Text.m_Zeros = ExactFraction > FractionDigits ? ExactFraction - FractionDigits : 0;
					else if (ExactDigits >= 0)
						o_Text.m_Zeros = ExactDigits > nDigits ? ExactDigits - nDigits : 0;
				}
			}
			else
			{
				if (Before == 0)
					Body.f_Add('0');
				else
					Body.f_AddDigits(DigitText, Before);
				mint const Rest = nDigits - Before;
				if (ExactFraction > 0)
				{
					Body.f_Add('.');
					Body.f_AddDigits(DigitText + Before, Rest);
					o_Text.m_Zeros = ExactFraction > Rest ? ExactFraction - Rest : 0;
				}
				else if (ExactDigits > 0)
				{
					if (nDigits > Before || ExactDigits > nDigits)
					{
						Body.f_Add('.');
						Body.f_AddDigits(DigitText + Before, Rest);
						o_Text.m_Zeros = ExactDigits > nDigits ? ExactDigits - nDigits : 0;
					}
				}
				else if (Before < nDigits)
				{
					Body.f_Add('.');
					Body.f_AddDigits(DigitText + Before, Rest);
				}
				else if (ExactFraction < 0 && ExactDigits < 0)
					Body.f_Add(".0", 2);
			}

			// FR: only what follows the point; padding zeros always follow it.
			if (Flags & mc_Float_FractionOnly)
			{
				char const *pPoint = static_cast<char const *>(std::memchr(o_Text.m_Body, '.', size_t(o_Text.m_BodyLength)));
				if (pPoint)
				{
					mint Keep = o_Text.m_BodyLength - (pPoint + 1 - o_Text.m_Body);
					std::memmove(o_Text.m_Body, pPoint + 1, size_t(Keep));
					o_Text.m_BodyLength = Keep;
				}
				else
				{
					o_Text.m_BodyLength = 0;
					o_Text.m_Zeros = 0;
				}
			}
		}

		if ((Flags & mc_Float_ShowDenormal) && ExponentField == 0 && Mantissa != 0)
		{
			o_Text.m_pSuffix = c_Denormal;
			o_Text.m_SuffixLength = mint(sizeof(c_Denormal) - 1);
		}
	}
}
