#include "vel/str/str_fixed.h"
#include "vel/str/str_codec.h"

#include <windows.h>

#include <cstring>

namespace NVel::NStr::NFixed
{
	namespace
	{
		using CReaderUTF8 = TCStrIterator_UTF8;
		using CReaderUTF16 = TCStrIterator_UTF16Base<wchar_t>;
		template <typename t_CUnit>
		using CReaderUnits = TCStrIterator_Units<t_CUnit>;

		template <typename t_CChar>
		EStrType fg_GetType(TCStrFixedView<t_CChar> const &_View) noexcept
		{
			return fg_StrLengthWordType(*_View.m_pLengthWord);
		}

		template <typename t_CChar>
		void fg_SetType(TCStrFixedView<t_CChar> const &_View, EStrType _Type) noexcept
		{
			*_View.m_pLengthWord = (*_View.m_pLengthWord & mc_StrLengthMask) | (umint(_Type) << mc_StrTypeShift);
		}

		// Terminates at the position and stores it as the length.
		template <typename t_CChar>
		void fg_Close(TCStrFixedView<t_CChar> const &_View, mint _Position) noexcept
		{
			_View.m_pText[_Position] = 0;
			*_View.m_pLengthWord = fg_StrLengthWord(umint(_Position), fg_GetType(_View));
		}

		template <typename t_CChar>
		bool fg_ValidPosition(TCStrFixedView<t_CChar> const &_View, mint _Position) noexcept
		{
			return _Position >= 0 && _Position < _View.m_Capacity;
		}

		// A copy cut by the capacity must not end inside a character: half a UTF-8 sequence or a lone
		// high surrogate would corrupt the text. Raw and one-unit text is cut anywhere.
		mint fg_CharacterBoundary(char const *_pText, mint _Count) noexcept
		{
			mint Count = _Count;
			while (Count > 0 && _Count - Count < 6 && (static_cast<unsigned char>(_pText[Count]) & 0xC0) == 0x80)
				--Count;
			return (static_cast<unsigned char>(_pText[Count]) & 0xC0) == 0x80 ? _Count : Count;
		}

		mint fg_CharacterBoundary(wchar_t const *_pText, mint _Count) noexcept
		{
			uint16_t Last = uint16_t(_pText[_Count - 1]);
			uint16_t Next = uint16_t(_pText[_Count]);
			if (Last >= 0xD800 && Last <= 0xDBFF && Next >= 0xDC00 && Next <= 0xDFFF)
				return _Count - 1;
			return _Count;
		}

		template <typename t_CChar>
		void fg_CopyUnits(TCStrFixedView<t_CChar> const &_View, mint &io_Position, t_CChar const *_pText, mint _Length, EStrType _TextType) noexcept
		{
			mint Room = _View.m_Capacity - 1 - io_Position;
			mint Count = _Length < Room ? _Length : Room;
			if (Count > 0 && Count < _Length && _TextType == EStrType_Unicode)
				Count = fg_CharacterBoundary(_pText, Count);
			if (Count > 0)
			{
				memmove(_View.m_pText + io_Position, _pText, size_t(Count) * sizeof(t_CChar));
				io_Position += Count;
			}
			fg_Close(_View, io_Position);
		}

		// Writes code points as UTF-8 until the reader ends, a code point 0, or one that does not fit whole.
		template <typename t_CReader>
		void fg_WriteUTF8(TCStrFixedView<char> const &_View, mint &io_Position, t_CReader &_Reader) noexcept
		{
			char *pCursor = _View.m_pText + io_Position;
			char *pEnd = _View.m_pText + _View.m_Capacity - 1;
			for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
			{
				if (!fg_EncodeUTF8(CodePoint, pCursor, pEnd))
					break;
			}
			io_Position = pCursor - _View.m_pText;
			fg_Close(_View, io_Position);
		}

		template <typename t_CReader>
		void fg_WriteUTF16(TCStrFixedView<wchar_t> const &_View, mint &io_Position, t_CReader &_Reader) noexcept
		{
			wchar_t *pCursor = _View.m_pText + io_Position;
			wchar_t *pEnd = _View.m_pText + _View.m_Capacity - 1;
			for (uint32_t CodePoint = _Reader.f_Next(); CodePoint; CodePoint = _Reader.f_Next())
			{
				if (!fg_EncodeUTF16(CodePoint, pCursor, pEnd))
					break;
			}
			io_Position = pCursor - _View.m_pText;
			fg_Close(_View, io_Position);
		}

		// System ANSI text decoded through a stack buffer. Every ANSI character takes at least as many
		// UTF-8 bytes as it had bytes, so no more than the capacity's worth of input can ever be written.
		void fg_WriteAnsiAsUTF8(TCStrFixedView<char> const &_View, mint &io_Position, char const *_pText, mint _Length) noexcept
		{
			mint Input = _Length < _View.m_Capacity ? _Length : _View.m_Capacity;
			if (Input <= 0)
			{
				fg_Close(_View, io_Position);
				return;
			}
			wchar_t *pWide = static_cast<wchar_t *>(__builtin_alloca(size_t(Input) * sizeof(wchar_t)));
			int nWide = MultiByteToWideChar(CP_ACP, 0, _pText, int(Input), pWide, int(Input));
			if (nWide < 0)
				nWide = 0;
			CReaderUTF16 Reader{pWide, pWide + nWide};
			if (nWide > 0 && uint16_t(pWide[0]) == 0xFEFF)
				++Reader.m_pCurrent;
			fg_WriteUTF8(_View, io_Position, Reader);
		}

		mint fg_CountUnits(char const *_pText, mint _Capacity) noexcept
		{
			mint Units = 0;
			while (Units < _Capacity && _pText[Units])
				++Units;
			return Units;
		}

		mint fg_CountUnits(wchar_t const *_pText, mint _Capacity) noexcept
		{
			mint Units = 0;
			while (Units < _Capacity && _pText[Units])
				++Units;
			return Units;
		}

		template <typename t_CChar>
		bool fg_IsTrimUnit(t_CChar _Char) noexcept
		{
			return _Char == t_CChar(0x20) || _Char == t_CChar(0x08) || _Char == t_CChar(0x09) || _Char == t_CChar(0x0A) || _Char == t_CChar(0x0D);
		}

		template <typename t_CChar>
		void fg_TrimImp(TCStrFixedView<t_CChar> const &_View) noexcept
		{
			t_CChar *pText = _View.m_pText;
			mint Length = fg_CountUnits(pText, _View.m_Capacity - 1);
			if (Length == 0)
				return;
			while (Length > 0 && fg_IsTrimUnit(pText[Length - 1]))
				pText[--Length] = 0;
			mint Leading = 0;
			while (Leading < Length && fg_IsTrimUnit(pText[Leading]))
				++Leading;
			if (Leading >= Length)
				pText[0] = 0;
			else if (Leading > 0)
				memmove(pText, pText + Leading, size_t(Length - Leading + 1) * sizeof(t_CChar));
			*_View.m_pLengthWord = fg_StrLengthWord(mc_StrLengthUncounted, fg_GetType(_View));
		}
	}

	// ---------------------------------------------------------------------------------------------
	// Fill, both widths

	namespace
	{
		template <typename t_CChar>
		void fg_AppendFillImp(TCStrFixedView<t_CChar> const &_View, mint &io_Position, t_CChar _Fill, mint _Count) noexcept
		{
			if (!fg_ValidPosition(_View, io_Position))
				return;
			mint Room = _View.m_Capacity - 1 - io_Position;
			if (_Count > Room)
				_Count = Room;
			for (mint i = 0; i < _Count; ++i)
				_View.m_pText[io_Position + i] = _Fill;
			if (_Count > 0)
				io_Position += _Count;
			fg_Close(_View, io_Position);
		}
	}

	void fg_AppendFill(TCStrFixedView<char> const &_View, mint &io_Position, char _Fill, mint _Count) noexcept
	{
		fg_AppendFillImp(_View, io_Position, _Fill, _Count);
	}

	void fg_AppendFill(TCStrFixedView<wchar_t> const &_View, mint &io_Position, wchar_t _Fill, mint _Count) noexcept
	{
		fg_AppendFillImp(_View, io_Position, _Fill, _Count);
	}

	// ---------------------------------------------------------------------------------------------
	// 8-bit outputs

	void fg_ConvertToUnicode(TCStrFixedView<char> const &_View, mint &io_Position) noexcept
	{
		if (io_Position < 0)
			io_Position = 0;
		if (io_Position > _View.m_Capacity - 1)
			io_Position = _View.m_Capacity - 1;
		EStrType Type = fg_GetType(_View);
		char *pText = _View.m_pText;
		if (Type == EStrType_OneUnit)
		{
			// Latin-1 to UTF-8 in place, back to front: each character's bytes land at or after its old place.
			mint Room = _View.m_Capacity - 1;
			mint nChars = 0;
			mint OutLength = 0;
			for (; nChars < io_Position; ++nChars)
			{
				mint Bytes = (unsigned char)pText[nChars] < 0x80 ? 1 : 2;
				if (OutLength + Bytes > Room)
					break;
				OutLength += Bytes;
			}
			mint Out = OutLength;
			for (mint i = nChars - 1; i >= 0; --i)
			{
				unsigned char Byte = (unsigned char)pText[i];
				if (Byte < 0x80)
					pText[--Out] = char(Byte);
				else
				{
					pText[--Out] = char(0x80 | (Byte & 0x3F));
					pText[--Out] = char(0xC0 | (Byte >> 6));
				}
			}
			io_Position = OutLength;
			fg_SetType(_View, EStrType_Unicode);
			fg_Close(_View, io_Position);
			return;
		}
		if (Type == EStrType_Ansi)
		{
			mint Input = io_Position;
			wchar_t *pWide = static_cast<wchar_t *>(__builtin_alloca(size_t(Input + 1) * sizeof(wchar_t)));
			int nWide = Input > 0 ? MultiByteToWideChar(CP_ACP, 0, pText, int(Input), pWide, int(Input)) : 0;
			if (nWide < 0)
				nWide = 0;
			CReaderUTF16 Reader{pWide, pWide + nWide};
			if (nWide > 0 && uint16_t(pWide[0]) == 0xFEFF)
				++Reader.m_pCurrent;
			fg_SetType(_View, EStrType_Unicode);
			io_Position = 0;
			fg_WriteUTF8(_View, io_Position, Reader);
			return;
		}
		// UTF-8 stays; raw text is never converted.
		fg_Close(_View, io_Position);
	}

	void fg_AppendConverted(TCStrFixedView<char> const &_View, mint &io_Position, EStrType _SourceType, char const *_pText, mint _Length) noexcept
	{
		if (!fg_ValidPosition(_View, io_Position))
			return;
		if (!_pText || _Length <= 0 || io_Position >= _View.m_Capacity - 1)
		{
			fg_Close(_View, io_Position);
			return;
		}
		switch (_SourceType)
		{
		case EStrType_Raw:
			fg_CopyUnits(_View, io_Position, _pText, _Length, EStrType_Raw);
			return;
		case EStrType_OneUnit:
			{
				if (fg_GetType(_View) == EStrType_OneUnit)
				{
					fg_CopyUnits(_View, io_Position, _pText, _Length, EStrType_OneUnit);
					return;
				}
				fg_ConvertToUnicode(_View, io_Position);
				CReaderUnits<char> Reader{_pText, _pText + _Length};
				fg_WriteUTF8(_View, io_Position, Reader);
				return;
			}
		case EStrType_Unicode:
			{
				char const *pStart = _pText;
				if (_Length >= 3 && (unsigned char)_pText[0] == 0xEF && (unsigned char)_pText[1] == 0xBB && (unsigned char)_pText[2] == 0xBF)
					pStart += 3;
				fg_ConvertToUnicode(_View, io_Position);
				CReaderUTF8 Reader{pStart, _pText + _Length};
				fg_WriteUTF8(_View, io_Position, Reader);
				return;
			}
		case EStrType_Ansi:
			fg_ConvertToUnicode(_View, io_Position);
			fg_WriteAnsiAsUTF8(_View, io_Position, _pText, _Length);
			return;
		}
	}


	void fg_AppendWide(TCStrFixedView<char> const &_View, mint &io_Position, EStrType _TextType, wchar_t const *_pText, mint _Length) noexcept
	{
		if (!fg_ValidPosition(_View, io_Position))
			return;
		if (!_pText || _Length <= 0 || io_Position >= _View.m_Capacity - 1)
		{
			fg_Close(_View, io_Position);
			return;
		}
		if (_TextType == EStrType_Raw)
		{
			// The low byte of each unit, under the output's own tag.
			mint Room = _View.m_Capacity - 1 - io_Position;
			mint Count = _Length < Room ? _Length : Room;
			for (mint i = 0; i < Count; ++i)
				_View.m_pText[io_Position + i] = char(_pText[i] & 0xFF);
			io_Position += Count;
			fg_Close(_View, io_Position);
			return;
		}
		fg_ConvertToUnicode(_View, io_Position);
		if (_TextType == EStrType_Unicode)
		{
			CReaderUTF16 Reader{_pText, _pText + _Length};
			if (uint16_t(_pText[0]) == 0xFEFF)
				++Reader.m_pCurrent;
			fg_WriteUTF8(_View, io_Position, Reader);
		}
		else
		{
			// One unit per character (and 16-bit text of no other meaning): units read as code points.
			CReaderUnits<wchar_t> Reader{_pText, _pText + _Length};
			fg_WriteUTF8(_View, io_Position, Reader);
		}
	}

	void fg_Trim(TCStrFixedView<char> const &_View) noexcept
	{
		fg_TrimImp(_View);
	}

	// ---------------------------------------------------------------------------------------------
	// 16-bit outputs

	void fg_ConvertToUnicode(TCStrFixedView<wchar_t> const &_View, mint &io_Position) noexcept
	{
		if (io_Position < 0)
			io_Position = 0;
		if (io_Position > _View.m_Capacity - 1)
			io_Position = _View.m_Capacity - 1;
		// 16-bit units read as code points are already UTF-16.
		fg_SetType(_View, EStrType_Unicode);
		fg_Close(_View, io_Position);
	}

	void fg_AppendConverted(
		TCStrFixedView<wchar_t> const &_View, mint &io_Position, EStrType _SourceType, wchar_t const *_pText, mint _Length) noexcept
	{
		if (!fg_ValidPosition(_View, io_Position))
			return;
		if (!_pText || _Length <= 0 || io_Position >= _View.m_Capacity - 1)
		{
			fg_Close(_View, io_Position);
			return;
		}
		switch (_SourceType)
		{
		case EStrType_Ansi:
		case EStrType_Raw:
			fg_CopyUnits(_View, io_Position, _pText, _Length, EStrType_Raw);
			return;
		case EStrType_OneUnit:
			{
				if (fg_GetType(_View) == EStrType_OneUnit)
				{
					fg_CopyUnits(_View, io_Position, _pText, _Length, EStrType_OneUnit);
					return;
				}
				fg_ConvertToUnicode(_View, io_Position);
				CReaderUnits<wchar_t> Reader{_pText, _pText + _Length};
				fg_WriteUTF16(_View, io_Position, Reader);
				return;
			}
		case EStrType_Unicode:
			{
				fg_ConvertToUnicode(_View, io_Position);
				CReaderUTF16 Reader{_pText, _pText + _Length};
				if (uint16_t(_pText[0]) == 0xFEFF)
					++Reader.m_pCurrent;
				fg_WriteUTF16(_View, io_Position, Reader);
				return;
			}
		}
	}

	// Both widths append by the same tag rules; the conversions they call differ per width.
	template <typename t_CChar>
	void fg_AppendCountedAnyWidth(
		TCStrFixedView<t_CChar> const &_View, mint &io_Position, EStrType _TextType, t_CChar const *_pText, mint _Length, bool _bAdoptWhenEmpty) noexcept
	{
		if (!fg_ValidPosition(_View, io_Position))
			return;
		if (!_pText || _Length <= 0 || io_Position >= _View.m_Capacity - 1)
		{
			fg_Close(_View, io_Position);
			return;
		}
		EStrType Type = fg_GetType(_View);
		if (_TextType == EStrType_Raw || _TextType == Type)
			fg_CopyUnits(_View, io_Position, _pText, _Length, _TextType);
		else if (io_Position == 0 && _bAdoptWhenEmpty)
		{
			fg_SetType(_View, _TextType);
			fg_CopyUnits(_View, io_Position, _pText, _Length, _TextType);
		}
		else if (Type > _TextType)
			fg_AppendConverted(_View, io_Position, _TextType, _pText, _Length);
		else
		{
			fg_ConvertToUnicode(_View, io_Position);
			if (fg_GetType(_View) == _TextType)
				fg_CopyUnits(_View, io_Position, _pText, _Length, _TextType);
			else
				fg_AppendConverted(_View, io_Position, _TextType, _pText, _Length);
		}
	}

	void fg_AppendCounted(
		TCStrFixedView<char> const &_View, mint &io_Position, EStrType _TextType, char const *_pText, mint _Length, bool _bAdoptWhenEmpty) noexcept
	{
		fg_AppendCountedAnyWidth(_View, io_Position, _TextType, _pText, _Length, _bAdoptWhenEmpty);
	}

	void fg_AppendCounted(
		TCStrFixedView<wchar_t> const &_View, mint &io_Position, EStrType _TextType, wchar_t const *_pText, mint _Length, bool _bAdoptWhenEmpty) noexcept
	{
		fg_AppendCountedAnyWidth(_View, io_Position, _TextType, _pText, _Length, _bAdoptWhenEmpty);
	}

	void fg_Trim(TCStrFixedView<wchar_t> const &_View) noexcept
	{
		fg_TrimImp(_View);
	}
}
