#pragma once

#include <cstdint>

#include "vel/str/str.h"

namespace NMSVCRuntime
{
	// True when the process has a standard-error handle worth writing to.
	bool fg_IsStdErrUsable() noexcept;
}

namespace NVel::NSys
{
	namespace NPrivate
	{
		// Writes go out in pieces the console and pipes take in one call.
		inline constexpr NVel::mint mc_StdHandlePieceSize = 2047;

		// Calls _fWrite(units, count) for consecutive pieces of at most mc_StdHandlePieceSize units and
		// stops at the first write that fails.
		template <typename t_CUnit, typename t_FWrite>
		void fg_WriteInPieces(t_CUnit const *_pUnits, NVel::mint _nUnits, t_FWrite &&_fWrite)
		{
			while (_nUnits > 0)
			{
				NVel::mint nPiece = _nUnits < mc_StdHandlePieceSize ? _nUnits : mc_StdHandlePieceSize;
				if (!_fWrite(_pUnits, nPiece))
					return;
				_pUnits += nPiece;
				_nUnits -= nPiece;
			}
		}
	}

	// Writes the text (up to its length or its first NUL) to STD_OUTPUT_HANDLE or STD_ERROR_HANDLE: as
	// UTF-16 to a console (its text attributes kept), as UTF-8 to a file or pipe with each "\r\n" written
	// as "\n". Touches only the non-tracked heap and the stack; reports nothing.
	void fg_WriteToStdHandle(NStr::CStrNonTracked const &_Text, uint32_t _StdHandle);
}
