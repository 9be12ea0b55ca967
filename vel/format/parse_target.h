#pragma once

// Parse targets: one per variable handed to a TCStrParse. A target reads one value at the input
// cursor into the caller's variable; the placeholder's options choose the base or the escapes.

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/str.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	template <typename t_CParse>
	class TICStrParseType
	{
	public:
		// Entry flags, as for the format arguments.
		static constexpr uintptr_t mc_Flag_Heap = 1;       // freed to the parse object's heap at destruction
		static constexpr uintptr_t mc_Flag_Destruct = 2;   // destructor run at destruction

		virtual ~TICStrParseType() = default;
		virtual mint f_GetInt() const noexcept = 0;
		virtual float *f_GetFloat(float *o_pValue) const noexcept = 0;
		virtual double *f_GetDouble(double *o_pValue) const noexcept = 0;
		// At most _BufferLength - 1 characters and a terminator; returns min(text length, buffer length).
		virtual mint f_GetText(char *o_pBuffer, mint _BufferLength) const noexcept = 0;
		// Reads a value at io_pInput into the variable and advances the cursor. _pOptions runs from the
		// placeholder's option text to the end of the pattern; the unit after its "}" is the stop character.
		virtual void f_Parse(char const *&io_pInput, char const *_pOptions, t_CParse &_Parse, EStrType _InputType) = 0;
	};

	class CStrParseBase;
	using CStrParseTarget = TICStrParseType<CStrParseBase>;

	namespace NParse
	{
		// The pattern unit after the placeholder's closing brace: the next literal, "{" when another
		// placeholder follows, 0 at the end of the pattern.
		char fg_StopCharacter(char const *_pOptions) noexcept;

		// Option number of a parse option: "*n" or "*" refers to a target (its f_GetInt, or the default
		// when it is missing or empty); otherwise the decimal digits, 0 without any.
		mint fg_GetOptionNumber(char const *_pValue, CStrParseBase &_Parse, mint _Default) noexcept;

		// Base chosen by the N options of a number placeholder; _fCut narrows an NF number to the target's width.
		mint fg_GetNumberBase(char const *_pOptions, CStrParseBase &_Parse, mint (*_fCut)(mint)) noexcept;
	}

	// Number targets: unsigned 32-bit, unsigned 16-bit and signed 64-bit variables. The variable's
	// value is kept when the input has no digits.
	template <typename t_CValue>
	class TCStrParseType_Number final : public CStrParseTarget
	{
	public:
		static constexpr mint mc_ArenaWords = 3;
		static constexpr uintptr_t mc_EntryFlags = 0;

		explicit TCStrParseType_Number(t_CValue &_Value) noexcept
			: m_pValue(&_Value)
		{
		}

		mint f_GetInt() const noexcept override
		{
			return mint(*m_pValue);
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
		mint f_GetText(char *o_pBuffer, mint _BufferLength) const noexcept override
		{
			if (_BufferLength <= 0)
				return 0;
			o_pBuffer[0] = 0;
			return 1;
		}
		void f_Parse(char const *&io_pInput, char const *_pOptions, CStrParseBase &_Parse, EStrType _InputType) override;

	private:
		t_CValue *m_pValue;
	};

	extern template class TCStrParseType_Number<unsigned int>;
	extern template class TCStrParseType_Number<unsigned short>;
	extern template class TCStrParseType_Number<long long>;

	// String target: the text up to the stop character, optionally with backslash escapes.
	class CStrParseType_String final : public CStrParseTarget
	{
	public:
		static constexpr mint mc_ArenaWords = 3;
		static constexpr uintptr_t mc_EntryFlags = 0;

		explicit CStrParseType_String(CStr &_Value) noexcept
			: m_pValue(&_Value)
		{
		}

		mint f_GetInt() const noexcept override;
		float *f_GetFloat(float *o_pValue) const noexcept override;
		double *f_GetDouble(double *o_pValue) const noexcept override;
		mint f_GetText(char *o_pBuffer, mint _BufferLength) const noexcept override;
		void f_Parse(char const *&io_pInput, char const *_pOptions, CStrParseBase &_Parse, EStrType _InputType) override;

	private:
		CStr *m_pValue;
	};
}
