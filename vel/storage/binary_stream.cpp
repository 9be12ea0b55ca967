/*
 * Copies bytes from one stream to another in pieces of at most 1024, so 2500 go as 1024, 1024 and
 * 452, and throws stream failures as CException.
 */
#include "vel/storage/binary_stream.h"

namespace NVel::NStream
{
	void CBinaryStreamDefault::f_FeedFromStream(CBinaryStream &_Source, mint _Count)
	{
		unsigned char Buffer[1024];
		while (_Count > 0)
		{
			mint nBytes = _Count < mint(sizeof(Buffer)) ? _Count : mint(sizeof(Buffer));
			_Source.f_ConsumeBytes(Buffer, nBytes);
			f_FeedBytes(Buffer, nBytes);
			_Count -= nBytes;
		}
	}

	void fg_ThrowStreamException(char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pMessage)
	{
		throw NException::CException("CException", _pFile, _Line, _pFunction, _pMessage);
	}
}
