#include "vel/runtime/system/ansi_decode.h"

#include <windows.h>

#include <climits>

#include "vel/runtime/system/system_error.h"

namespace NVel::NSys::NStr
{
	namespace NAnsiDecodePrivate
	{
		namespace
		{
			[[noreturn]] void fg_ThrowDecodeFailed(uint32_t _ErrorCode)
			{
				NVel::NStr::TCStrImp_Fixed<char, 256> Message("Windows returned an error from MultiByteToWideChar: ");
				NVel::NStr::TCStrImp_Fixed<char, 256> ErrorText = fg_GetSystemErrorStr(_ErrorCode);
				mint Position = Message.f_GetLen();
				Message.f_AppendCounted(Position, ErrorText.f_GetType(), ErrorText.f_GetStr(), ErrorText.f_GetLen());
				throw NException::CExceptionSystemImplementation(NException::CExceptionSystemImplementation::mc_pClassName,
					"core/runtime/vel_runtime_msvc", __LINE__, DVelFunctionName, Message);
			}
		}

		mint fg_AnsiToWideLength(char const *_pText, mint _Length)
		{
			// The system takes an int length; larger texts are not decodable in one call.
			if (_Length > INT_MAX)
				fg_ThrowDecodeFailed(ERROR_INVALID_PARAMETER);
			int nUnits = MultiByteToWideChar(CP_ACP, 0, _pText, int(_Length), nullptr, 0);
			if (nUnits <= 0)
				fg_ThrowDecodeFailed(GetLastError());
			return nUnits;
		}

		mint fg_AnsiToWide(char const *_pText, mint _Length, wchar_t *o_pBuffer, mint _Capacity)
		{
			int Capacity = _Capacity > INT_MAX ? INT_MAX : int(_Capacity);
			int nUnits = MultiByteToWideChar(CP_ACP, 0, _pText, int(_Length), o_pBuffer, Capacity);
			if (nUnits <= 0)
				fg_ThrowDecodeFailed(GetLastError());
			return nUnits;
		}
	}

	void fg_SystemDecodeAnsiStr(char const *_pText, NVel::NStr::TCStrImp_Dynamic<NVel::NStr::CStrTraits_CWStr> &o_Result)
	{
		fg_SystemDecodeAnsiStr(_pText, -1, o_Result);
	}

	void fg_SystemDecodeAnsiStr(char const *_pText, NVel::NStr::TCStrImp_Dynamic<NVel::NStr::CStrTraits_CWStrNonTracked> &o_Result)
	{
		fg_SystemDecodeAnsiStr(_pText, -1, o_Result);
	}
}
