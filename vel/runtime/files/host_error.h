#pragma once

// Failure texts of the host file functions: a pattern filled with its arguments on the non-tracked heap,
// so a failure can be described while the tracked heap is in doubt.

#include <cstdint>

#include "vel/core/memory/exception_file.h"
#include "vel/format/format.h"
#include "vel/format/format_mstr.h"
#include "vel/runtime/system/system_error.h"
#include "vel/str/str.h"

namespace NVel::NSys::NFile
{
	// A handle's wide path as handed to the message formatter.
	struct CHostName
	{
		wchar_t const *m_pText;
		mint m_Length;
	};

	namespace NPrivate
	{
		template <typename t_CFormat>
		void fg_AddHostArgument(t_CFormat &o_Format, CHostName const &_Name) noexcept
		{
			o_Format.f_AddArgument(_Name.m_pText, _Name.m_Length);
		}

		template <typename t_CFormat, typename t_CArgument>
		void fg_AddHostArgument(t_CFormat &o_Format, t_CArgument const &_Argument) noexcept
		{
			o_Format.f_AddArgument(_Argument);
		}

		template <typename... tp_CArgument>
		NStr::CStrNonTracked fg_FormatHostMessage(char const *_pPattern, tp_CArgument const &..._Arguments)
		{
			NStr::TCFormat<NStr::CStrTraits_CStrNonTracked> Format(_pPattern);
			(fg_AddHostArgument(Format, _Arguments), ...);
			return Format.f_GetStr();
		}
	}

	// Throws t_CException in the named function with the pattern filled from the arguments (which outlive
	// the call, so integers are taken by reference).
	template <typename t_CException = NException::CExceptionFile, typename... tp_CArgument>
	[[noreturn]] void fg_ThrowHost(char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pPattern, tp_CArgument const &..._Arguments)
	{
		NStr::CStrNonTracked Message = NPrivate::fg_FormatHostMessage(_pPattern, _Arguments...);
		throw t_CException(t_CException::mc_pClassName, _pFile, _Line, _pFunction, Message);
	}
}

#define DVelThrowHost(d_Function, ...) ::NVel::NSys::NFile::fg_ThrowHost(__FILE__, __LINE__, d_Function, __VA_ARGS__)
