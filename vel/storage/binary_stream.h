#pragma once

// The byte stream interface every reader and writer goes through, and the default base that every
// concrete stream derives from. Positions, lengths and counts are mint.

#include "vel/core/memory/exception.h"
#include "vel/core/types.h"

namespace NVel::NStream
{
	class CBinaryStream
	{
	public:
		virtual void f_FeedBytes(void const *_pData, mint _Count) = 0;
		virtual void f_ConsumeBytes(void *_pData, mint _Count) = 0;
		virtual bool f_IsOpen() const = 0;
		virtual bool f_IsAtEndOfStream() const = 0;
		virtual mint f_GetPosition() const = 0;
		virtual void f_SetPosition(mint _Position) = 0;
		// To length + offset: 0 is the end, negative before it.
		virtual void f_SetPositionFromEnd(mint _Offset) = 0;
		virtual void f_AddPosition(mint _Offset) = 0;
		virtual bool f_IsValidReadPosition(mint _Position) const = 0;
		// _bCacheOnly: only the stream's own buffer, not the host's.
		virtual void f_Flush(bool _bCacheOnly) = 0;
		virtual void f_SetBlockSize(mint _Size) = 0;
		virtual mint f_GetLength() const = 0;
		virtual void f_SetLength(mint _Length) = 0;
		// Width in bytes of serialised count and length words.
		virtual int f_GetCountWidth() const = 0;
		// 1: integers serialised as stored (little-endian); 2 or more: byte-swapped.
		virtual int f_GetByteOrder() const = 0;
		virtual void f_FeedFromStream(CBinaryStream &_Source, mint _Count) = 0;
		virtual ~CBinaryStream() = default;
	};

	class CBinaryStreamDefault : public CBinaryStream
	{
	public:
		int f_GetCountWidth() const override
		{
			return 4;
		}

		int f_GetByteOrder() const override
		{
			return 1;
		}

		// Through a 1 KB stack buffer, so any pair of streams can copy without either exposing storage.
		void f_FeedFromStream(CBinaryStream &_Source, mint _Count) override;
	};

	// Every stream failure: the plain framework exception with the class text "CException".
	[[noreturn]] void fg_ThrowStreamException(char const *_pFile, int32_t _Line, char const *_pFunction, char const *_pMessage);
}

#define DVelThrowStream(d_Message) ::NVel::NStream::fg_ThrowStreamException(__FILE__, __LINE__, DVelFunctionName, d_Message)
