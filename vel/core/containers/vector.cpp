/*
 * Holds the vector's non-template parts: the throws for a bad index or range and for a refused
 * capacity, and the builder of the function text that the header caches and passes to the second
 * throw.
 */
#include "vel/core/containers/vector.h"

namespace NVel::NContainer
{
	void CVectorBoundsCheck::fs_CheckBounds()
	{
		throw CExceptionListBoundCheck(CExceptionListBoundCheck::mc_pClassName, mc_pVectorSourceFile, 58,
			"NVel::NContainer::CVectorBoundsCheck::fs_CheckBounds", "Tried to access element outside list");
	}

	namespace NPrivate
	{
		void fg_ThrowVectorOutOfMemory(char const *_pFunction, int32_t _Line)
		{
			using NException::CExceptionMemory;
			throw CExceptionMemory(CExceptionMemory::mc_pClassName, mc_pVectorSourceFile, _Line, _pFunction, "Out of memory trying to allocate objects in vector");
		}

		void fg_BuildVectorFunctionText(char const *const (&_pArguments)[5], char const *_pMember, char *o_pBuffer, mint _BufferSize) noexcept
		{
			if (_BufferSize <= 0)
				return;
			mint Out = 0;
			auto fPut = [&](char _Char)
			{
				// Text past the limit is dropped, keeping one slot for the terminator: with a size
				// of 4, Out stops at 3.
				if (Out < _BufferSize - 1)
					o_pBuffer[Out++] = _Char;
			};
			auto fPutText = [&](char const *_pText)
			{
				for (; *_pText; ++_pText)
				{
					// The older spelling of nested templates closes with "> >".
					if (*_pText == '>' && Out > 0 && o_pBuffer[Out - 1] == '>')
						fPut(' ');
					fPut(*_pText);
				}
			};
			fPutText("NVel::NContainer::TCVector<");
			for (mint i = 0; i < 5; ++i)
			{
				if (i)
					fPut(',');
				fPutText(_pArguments[i]);
			}
			// Sent through fPutText so that a last argument ending in "<16>" closes as "<16> >".
			fPutText(">");
			fPut(':');
			fPut(':');
			for (char const *pChar = _pMember; *pChar; ++pChar)
				fPut(*pChar);
			o_pBuffer[Out] = 0;
		}
	}
}
