/*
 * Turns a shape text into a tree of CShape nodes with sizes and offsets, then walks that tree
 * beside a value, either to fill raw bytes from JSON or to build JSON from raw bytes. Parsing and
 * layout happen together, so both walks can rely on finished offsets and never change the shape.
 * The two walks switch on the same letters and must stay mirror images: a new letter needs a place
 * in the parser, in fp_Layout and in both walks. Writing leaves empty lists and byte values
 * untouched, so it depends on zeroed destination bytes.
 */
#include "sdkstandin/dll/flat_layout.h"

#include "sdkstandin/wire/base64_text.h"

#include <cstring>

namespace NKVXSdkStandin
{
	namespace
	{
		// Rounds up to a multiple of _Align, which must be a power of two for the mask to work: 20
		// with 8 gives 27 & ~7 = 24, and 24 stays 24.
		size_t fg_AlignUp(size_t _Value, size_t _Align)
		{
			return (_Value + _Align - 1) & ~(_Align - 1);
		}

		class CShapeParser
		{
		public:
			explicit CShapeParser(std::string_view _Text) : m_Text(_Text) {}

			CShape f_Parse()
			{
				// The terminator '\0' marks the top level, the one place where the text may simply
				// end; inside L( or { the end of the text is an error.
				CShape Record = fp_Members('\0');
				// Layout runs once from the root and recurses, because a record's offsets need the
				// sizes of its members first.
				fp_Layout(Record);
				return Record;
			}

		private:
			[[noreturn]] void fp_Fail()
			{
				throw CJsonError("Malformed shape: " + std::string(m_Text));
			}

			CShape fp_Members(char _End)
			{
				CShape Record;
				while (true)
				{
					while (m_Pos < m_Text.size() && m_Text[m_Pos] == ' ')
						++m_Pos;
					if (m_Pos >= m_Text.size())
					{
						if (_End)
							fp_Fail();
						return Record;
					}
					char c = m_Text[m_Pos++];
					if (c == _End)
						return Record;
					CShape Member;
					Member.m_Letter = c;
					if (c == 'L')
					{
						if (m_Pos >= m_Text.size() || m_Text[m_Pos++] != '(')
							fp_Fail();
						// The element is parsed as a record and then unwrapped if it has one
						// member. L(i) has plain integers and L({s I}) the inner record itself,
						// while L(i s s) keeps the record of three. L() is refused.
						CShape Element = fp_Members(')');
						if (Element.m_Members.size() == 1)
							Member.m_Members.push_back(std::move(Element.m_Members[0]));
						else if (!Element.m_Members.empty())
							Member.m_Members.push_back(std::move(Element));
						else
							fp_Fail();
					}
					else if (c == '{')
					{
						// The assignment replaces the whole node, letter included, so the letter
						// is set again afterwards.
						Member = fp_Members('}');
						Member.m_Letter = 'R';
					}
					else if (std::string_view("fiIhsodb").find(c) == std::string_view::npos)
						fp_Fail();
					Record.m_Members.push_back(std::move(Member));
				}
			}

			static void fp_Layout(CShape &_Shape)
			{
				switch (_Shape.m_Letter)
				{
				case 'f':
				case 'i':
					_Shape.m_Size = _Shape.m_Align = 4;
					return;
				case 'h':
					_Shape.m_Size = _Shape.m_Align = 2;
					return;
				case 'I':
				case 's':
				case 'o':
					_Shape.m_Size = _Shape.m_Align = 8;
					return;
				// The 16 bytes sit inline and need no alignment, so they add no padding before
				// them.
				case 'd':
					_Shape.m_Size = 16;
					_Shape.m_Align = 1;
					return;
				case 'L':
				case 'b':
					// The element is reached only through the list's pointer, but its size is the
					// stride of the array, so it must be laid out too.
					if (_Shape.m_Letter == 'L')
						fp_Layout(_Shape.m_Members[0]);
					_Shape.m_Size = 16;
					_Shape.m_Align = 8;
					return;
				default:
					break;
				}
				size_t Offset = 0;
				_Shape.m_Align = 1;
				_Shape.m_Offsets.clear();
				for (CShape &Member : _Shape.m_Members)
				{
					fp_Layout(Member);
					if (Member.m_Letter == 'L' || Member.m_Letter == 'b')
					{
						// The count sits on its own 4-byte boundary; the pointer follows on an 8-byte one.
						Offset = fg_AlignUp(Offset, 4);
						_Shape.m_Offsets.push_back(Offset);
						// For "i b" the count sits at 4 and the pointer at 8, a delta of 4, and
						// the next member starts at 16. With the count at 0 the delta is 8, which
						// is also the default that a list or byte value used directly as a list
						// element keeps.
						Member.m_PointerDelta = fg_PointerAfterCount(Offset) - Offset;
						Offset = fg_PointerAfterCount(Offset) + 8;
						_Shape.m_Align = 8;
						continue;
					}
					Offset = fg_AlignUp(Offset, Member.m_Align);
					_Shape.m_Offsets.push_back(Offset);
					Offset += Member.m_Size;
					if (Member.m_Align > _Shape.m_Align)
						_Shape.m_Align = Member.m_Align;
				}
				// Trailing padding keeps every element of an array aligned: "b i" ends at 20 and
				// takes 24 bytes.
				_Shape.m_Size = fg_AlignUp(Offset, _Shape.m_Align);
			}

			std::string_view m_Text;
			size_t m_Pos = 0;
		};

		// Copying bytes asks nothing of the destination's alignment or type, unlike a cast
		// pointer.
		template <typename t_CType>
		void fg_Put(void *_pDest, t_CType _Value)
		{
			std::memcpy(_pDest, &_Value, sizeof(_Value));
		}

		template <typename t_CType>
		t_CType fg_Get(void const *_pSource)
		{
			t_CType Value;
			std::memcpy(&Value, _pSource, sizeof(Value));
			return Value;
		}

		// Gives 0 to 15, or -1 for any other character, which the caller must test before
		// combining two digits.
		int fg_HexDigit(wchar_t _Char)
		{
			if (_Char >= L'0' && _Char <= L'9')
				return _Char - L'0';
			if (_Char >= L'a' && _Char <= L'f')
				return _Char - L'a' + 10;
			if (_Char >= L'A' && _Char <= L'F')
				return _Char - L'A' + 10;
			return -1;
		}

		int64_t fg_Flag(CJsonValue const &_Value)
		{
			return _Value.f_Type() == CJsonValue::EType_Bool ? (_Value.f_Bool() ? 1 : 0) : _Value.f_Integer();
		}

		void fg_WriteValue(CShape const &_Shape, CJsonValue const &_Value, uint8_t *_pDest, CArena &_Arena)
		{
			switch (_Shape.m_Letter)
			{
			case 'f':
				fg_Put<int32_t>(_pDest, int32_t(fg_Flag(_Value)));
				return;
			case 'i':
				fg_Put<int32_t>(_pDest, int32_t(_Value.f_Integer()));
				return;
			case 'I':
				fg_Put<int64_t>(_pDest, _Value.f_Integer());
				return;
			// Only the low 16 bits are kept, and reading is unsigned: -1 is stored as 65535 and
			// reads back as 65535.
			case 'h':
				fg_Put<uint16_t>(_pDest, uint16_t(_Value.f_Integer()));
				return;
			case 's':
				fg_Put<wchar_t const *>(_pDest, _Value.f_IsNull() ? nullptr : _Arena.f_Text(_Value.f_String()));
				return;
			case 'o':
			{
				void *pRecord = nullptr;
				if (!_Value.f_IsNull())
				{
					CSdkObject *pObject = CSdkObject::fs_New(16, _Value.f_Integer());
					_Arena.f_Hold(pObject);
					pRecord = pObject->f_Record();
				}
				// The record's address goes into the field, not that of the CSdkObject;
				// fg_ReadValue maps it back with fs_Find to recover the server's id.
				fg_Put<void *>(_pDest, pRecord);
				return;
			}
			case 'd':
			{
				std::wstring const &Hex = _Value.f_String();
				if (Hex.size() != 32)
					throw CJsonError("A digest is 32 hexadecimal digits");
				for (size_t i = 0; i < 16; ++i)
				{
					int High = fg_HexDigit(Hex[2 * i]), Low = fg_HexDigit(Hex[2 * i + 1]);
					if (High < 0 || Low < 0)
						throw CJsonError("Bad hexadecimal digit in a digest");
					_pDest[i] = uint8_t(High * 16 + Low);
				}
				return;
			}
			case 'b':
			{
				// Returning without a write leaves length 0 and a null pointer, provided that the
				// destination was zeroed.
				if (_Value.f_IsNull())
					return;
				std::vector<uint8_t> Bytes = fg_Base64Decode(_Value.f_String());
				if (Bytes.empty())
					return;
				auto *pBytes = static_cast<uint8_t *>(_Arena.f_Alloc(Bytes.size()));
				std::memcpy(pBytes, Bytes.data(), Bytes.size());
				fg_Put<uint32_t>(_pDest, uint32_t(Bytes.size()));
				fg_Put<void *>(_pDest + _Shape.m_PointerDelta, pBytes);
				return;
			}
			case 'L':
			{
				auto const &Items = _Value.f_Array();
				if (Items.empty())
					return;
				// The count is stored as a signed 32-bit number, so a longer list could not be
				// expressed.
				if (Items.size() > 0x7FFFFFFF)
					throw CJsonError("List too long");
				CShape const &Element = _Shape.m_Members[0];
				auto *pItems = static_cast<uint8_t *>(_Arena.f_Alloc(Element.m_Size * Items.size()));
				for (size_t i = 0; i < Items.size(); ++i)
					fg_WriteValue(Element, Items[i], pItems + i * Element.m_Size, _Arena);
				fg_Put<int32_t>(_pDest, int32_t(Items.size()));
				fg_Put<void *>(_pDest + _Shape.m_PointerDelta, pItems);
				return;
			}
			default:
			{
				auto const &Items = _Value.f_Array();
				// Members are matched by position alone, so a missing or extra one fails here
				// instead of shifting the rest.
				if (Items.size() != _Shape.m_Members.size())
					throw CJsonError("Record has " + std::to_string(Items.size()) + " members, expected " + std::to_string(_Shape.m_Members.size()));
				for (size_t i = 0; i < Items.size(); ++i)
					fg_WriteValue(_Shape.m_Members[i], Items[i], _pDest + _Shape.m_Offsets[i], _Arena);
				return;
			}
			}
		}

		CJsonValue fg_ReadValue(CShape const &_Shape, uint8_t const *_pSource)
		{
			switch (_Shape.m_Letter)
			{
			case 'f':
				return CJsonValue(fg_Get<int32_t>(_pSource) != 0);
			case 'i':
				return CJsonValue(fg_Get<int32_t>(_pSource));
			case 'I':
				return CJsonValue(fg_Get<int64_t>(_pSource));
			case 'h':
				return CJsonValue(int64_t(fg_Get<uint16_t>(_pSource)));
			case 's':
			{
				// Null and empty text both read as an empty string, so the difference is lost in
				// the JSON.
				auto *pText = fg_Get<wchar_t const *>(_pSource);
				return CJsonValue(std::wstring(pText ? pText : L""));
			}
			case 'o':
			{
				// A pointer that fs_Find does not know, null among them, becomes JSON null.
				CSdkObject *pObject = CSdkObject::fs_Find(fg_Get<void *>(_pSource));
				return pObject ? CJsonValue(pObject->f_ServerId()) : CJsonValue();
			}
			case 'd':
			{
				static char const s_Hex[] = "0123456789abcdef";
				std::wstring Hex;
				for (size_t i = 0; i < 16; ++i)
				{
					Hex += wchar_t(s_Hex[_pSource[i] >> 4]);
					Hex += wchar_t(s_Hex[_pSource[i] & 15]);
				}
				return CJsonValue(Hex);
			}
			case 'b':
			{
				uint32_t Length = fg_Get<uint32_t>(_pSource);
				auto *pBytes = fg_Get<uint8_t const *>(_pSource + _Shape.m_PointerDelta);
				if (!pBytes)
					Length = 0;
				return CJsonValue(fg_Base64Encode(pBytes, Length));
			}
			case 'L':
			{
				int32_t Count = fg_Get<int32_t>(_pSource);
				auto *pItems = fg_Get<uint8_t const *>(_pSource + _Shape.m_PointerDelta);
				CJsonValue Array = CJsonValue::fs_Array();
				// A negative count or a null pointer reads as an empty list, whatever the other
				// field says.
				if (Count <= 0 || !pItems)
					return Array;
				CShape const &Element = _Shape.m_Members[0];
				for (int32_t i = 0; i < Count; ++i)
					Array.f_Append(fg_ReadValue(Element, pItems + size_t(i) * Element.m_Size));
				return Array;
			}
			default:
			{
				CJsonValue Array = CJsonValue::fs_Array();
				for (size_t i = 0; i < _Shape.m_Members.size(); ++i)
					Array.f_Append(fg_ReadValue(_Shape.m_Members[i], _pSource + _Shape.m_Offsets[i]));
				return Array;
			}
			}
		}
	}

	CShape fg_ParseShape(std::string_view _Shape)
	{
		return CShapeParser(_Shape).f_Parse();
	}

	void fg_WriteRecord(CShape const &_Shape, CJsonValue const &_Value, void *_pRecord, CArena &_Arena)
	{
		fg_WriteValue(_Shape, _Value, static_cast<uint8_t *>(_pRecord), _Arena);
	}

	CJsonValue fg_ReadRecord(CShape const &_Shape, void const *_pRecord)
	{
		if (!_pRecord)
			return CJsonValue();
		return fg_ReadValue(_Shape, static_cast<uint8_t const *>(_pRecord));
	}

	CSdkObject *fg_NewRecordObject(CShape const &_Shape, CJsonValue const &_Value)
	{
		CSdkObject *pObject = CSdkObject::fs_New(_Shape.m_Size);
		try
		{
			fg_WriteRecord(_Shape, _Value, pObject->f_Record(), pObject->f_Arena());
		}
		catch (...)
		{
			// A value can fail halfway through; nobody else has the new object yet, so it is
			// released here before the exception goes on.
			pObject->f_Release();
			throw;
		}
		return pObject;
	}
}
