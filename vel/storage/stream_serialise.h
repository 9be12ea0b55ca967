#pragma once

// Serialised forms shared by every reader and writer: integers in the stream's byte order, count words
// of the stream's count width, and the length word of a string (encoding tag in the top two bits).
// The 4-byte string, string-vector and byte-vector forms of the memory streams build on these.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vel/storage/binary_stream.h"
#include "vel/str/str.h"

namespace NVel::NStream
{
	template <typename t_CInt>
	constexpr t_CInt fg_ByteSwap(t_CInt _Value) noexcept
	{
		static_assert(std::is_integral_v<t_CInt>);
		using CUnsigned = std::make_unsigned_t<t_CInt>;
		CUnsigned Value = CUnsigned(_Value);
		if constexpr (sizeof(t_CInt) == 1)
			return _Value;
		else if constexpr (sizeof(t_CInt) == 2)
			return t_CInt(__builtin_bswap16(Value));
		else if constexpr (sizeof(t_CInt) == 4)
			return t_CInt(__builtin_bswap32(Value));
		else
			return t_CInt(__builtin_bswap64(Value));
	}

	// An integer in the stream's byte order (1: as stored, little-endian; 2 or more: byte-swapped).
	template <typename t_CInt>
	void fg_FeedInt(CBinaryStream &_Stream, t_CInt _Value)
	{
		if (_Stream.f_GetByteOrder() >= 2)
			_Value = fg_ByteSwap(_Value);
		_Stream.f_FeedBytes(&_Value, mint(sizeof(_Value)));
	}

	template <typename t_CInt>
	t_CInt fg_ConsumeInt(CBinaryStream &_Stream)
	{
		t_CInt Value;
		_Stream.f_ConsumeBytes(&Value, mint(sizeof(Value)));
		if (_Stream.f_GetByteOrder() >= 2)
			Value = fg_ByteSwap(Value);
		return Value;
	}

	// A count word of the stream's width (1, 2, 4 or 8 bytes); the count is cut to that width.
	void fg_FeedCount(CBinaryStream &_Stream, umint _Count);
	umint fg_ConsumeCount(CBinaryStream &_Stream);

	// Largest length a string length word of a width holds: 63, 0x3FFF, 0x3FFFFFFF, 2^62 - 1.
	constexpr umint fg_StrLengthWordMax(int _Width) noexcept
	{
		return (umint(1) << (_Width * 8 - 2)) - 1;
	}

	// Tag in the top two bits, the length saturated below them.
	constexpr umint fg_StrLengthWord(int _Width, NStr::EStrType _Type, umint _Length) noexcept
	{
		umint Max = fg_StrLengthWordMax(_Width);
		return umint(_Type) << (_Width * 8 - 2) | (_Length < Max ? _Length : Max);
	}

	constexpr NStr::EStrType fg_StrLengthWordType(int _Width, umint _Word) noexcept
	{
		return NStr::EStrType((_Word >> (_Width * 8 - 2)) & 3);
	}

	constexpr umint fg_StrLengthWordLength(int _Width, umint _Word) noexcept
	{
		return _Word & fg_StrLengthWordMax(_Width);
	}

	namespace NPrivate
	{
		// The 4-byte forms are read straight out of contiguous bytes (the memory streams' storage). Each
		// reader checks the whole form against the readable end before it moves io_Position or allocates,
		// so a short or lying packet throws "End of stream Overrun" and leaves the stream as it was.

		inline uint32_t fg_PeekWord32(unsigned char const *_pData, mint _Position, mint _Length)
		{
			if (_Position < 0 || _Length - _Position < 4)
				DVelThrowStream("End of stream Overrun");
			uint32_t Word;
			memcpy(&Word, _pData + _Position, 4);
			return Word;
		}

		// A string of the bytes and tag as they arrived; text in the system code page becomes Latin-1
		// or UTF-8 at once.
		NStr::CStr fg_MakeReceivedStr(char const *_pText, mint _Length, NStr::EStrType _Type);

		void fg_ReadStr(unsigned char const *_pData, mint &io_Position, mint _Length, NStr::CStr &o_String);

		template <typename t_CVector>
		void fg_ReadStrVector(unsigned char const *_pData, mint &io_Position, mint _Length, t_CVector &o_Strings)
		{
			mint Position = io_Position;
			uint32_t Count = fg_PeekWord32(_pData, Position, _Length);
			Position += 4;
			// Every string takes at least its 4-byte word.
			if (mint(Count) > (_Length - Position) / 4)
				DVelThrowStream("End of stream Overrun");
			t_CVector Strings;
			Strings.f_SetLen(Count);
			for (uint32_t i = 0; i < Count; ++i)
				fg_ReadStr(_pData, Position, _Length, Strings[i]);
			o_Strings = static_cast<t_CVector &&>(Strings);
			io_Position = Position;
		}

		template <typename t_CVector>
		void fg_ReadBytes(unsigned char const *_pData, mint &io_Position, mint _Length, t_CVector &o_Bytes)
		{
			uint32_t Count = fg_PeekWord32(_pData, io_Position, _Length);
			if (mint(Count) > _Length - io_Position - 4)
				DVelThrowStream("End of stream Overrun");
			o_Bytes.f_SetLen(Count);
			if (Count)
				memcpy(o_Bytes.f_GetArray(), _pData + io_Position + 4, Count);
			io_Position += 4 + mint(Count);
		}

		// The 4-byte forms cannot describe more than their word holds: refuse rather than write a form
		// that reads back as something else.
		inline void fg_CheckStrLength(mint _Length)
		{
			if (umint(_Length) > fg_StrLengthWordMax(4))
				DVelThrowStream("String is too long for its serialised form");
		}

		inline void fg_CheckCount32(umint _Count)
		{
			if (_Count > 0xFFFFFFFFu)
				DVelThrowStream("Count is too large for its serialised form");
		}
	}
}
