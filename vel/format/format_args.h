#pragma once

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// Visitor of a format argument's value: f_Visit calls the operation for the value's kind.
	// Slots 0 and 3 are not called by any argument type.
	class CStrFormatVisitor
	{
	public:
		virtual mint f_VisitReserved0() { return 0; }
		virtual mint f_VisitText(char const *, EStrType) { return 0; }
		virtual mint f_VisitDouble(double) { return 0; }
		virtual mint f_VisitReserved3() { return 0; }
		virtual mint f_VisitInt64(long long) { return 0; }
		virtual mint f_VisitInt32(int32_t) { return 0; }
		virtual mint f_VisitUInt64(unsigned long long) { return 0; }
		virtual mint f_VisitUInt32(uint32_t) { return 0; }

	protected:
		~CStrFormatVisitor() = default;
	};

	// One format argument. Objects live in the format object's arena (or on its heap) and are
	// reached through an entry word: the address with two flags in its low bits.
	template <typename t_CFormat>
	class TICStrFormatType
	{
	public:
		using COutput = typename t_CFormat::COutput;
		using CFormatChar = typename t_CFormat::CFormatChar;

		// Entry flags.
		static constexpr uintptr_t mc_Flag_Heap = 1;         // freed to the format's heap at destruction
		static constexpr uintptr_t mc_Flag_Destruct = 2;     // destructor run at destruction

		virtual ~TICStrFormatType() = default;
		// Writes the value with the options (from after the placeholder's index up to its "}") at the position.
		// Never throws for the fixed outputs; a dynamic output's growth can throw, and that passes through.
		static constexpr bool mc_bNoThrow = t_CFormat::COutputTraits::mc_bNoThrow;
		virtual void f_Format(COutput &io_Output, mint &io_Position, CFormatChar const *_pOptions, t_CFormat &_Format) noexcept(mc_bNoThrow) = 0;
		virtual mint f_GetInt() const noexcept = 0;
		virtual float *f_GetFloat(float *o_pValue) const noexcept = 0;
		virtual double *f_GetDouble(double *o_pValue) const noexcept = 0;
		virtual mint f_Visit(CStrFormatVisitor &_Visitor) const = 0;
	};

	namespace NFormat
	{
		// Text read as a number by the text arguments' value operations (format_args.cpp).
		// Integer: optional sign, "0x"/"0b"/"0o" switch the base, digits wrap; any text may follow; 0 without digits.
		mint fg_TextToInt(char const *_pText) noexcept;
		mint fg_TextToInt(wchar_t const *_pText) noexcept;
		// Decimal floating point; only blanks may follow the number; 0 otherwise.
		double fg_TextToDouble(char const *_pText) noexcept;
		double fg_TextToDouble(wchar_t const *_pText) noexcept;
	}
}
