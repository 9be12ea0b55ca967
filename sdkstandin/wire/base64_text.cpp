/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters, through a 24-bit
 * group. Encoding indexes the alphabet with six bits at a time, and fg_Digit is the inverse lookup
 * for decoding. Malformed text throws CJsonError, the same type the JSON parser throws.
 */
#include "sdkstandin/wire/base64_text.h"

#include "sdkstandin/wire/json_value.h"

namespace NKVXSdkStandin
{
	namespace
	{
		char const s_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

		int fg_Digit(wchar_t _Char)
		{
			if (_Char >= L'A' && _Char <= L'Z')
				return _Char - L'A';
			if (_Char >= L'a' && _Char <= L'z')
				return _Char - L'a' + 26;
			if (_Char >= L'0' && _Char <= L'9')
				return _Char - L'0' + 52;
			if (_Char == L'+')
				return 62;
			if (_Char == L'/')
				return 63;
			return -1;
		}
	}

	std::wstring fg_Base64Encode(uint8_t const *_pData, size_t _Length)
	{
		std::wstring Out;
		// Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
		Out.reserve((_Length + 2) / 3 * 4);
		for (size_t i = 0; i < _Length; i += 3)
		{
			uint32_t Group = uint32_t(_pData[i]) << 16;
			if (i + 1 < _Length)
				Group |= uint32_t(_pData[i + 1]) << 8;
			if (i + 2 < _Length)
				Group |= _pData[i + 2];
			Out += wchar_t(s_Alphabet[(Group >> 18) & 63]);
			Out += wchar_t(s_Alphabet[(Group >> 12) & 63]);
			Out += i + 1 < _Length ? wchar_t(s_Alphabet[(Group >> 6) & 63]) : L'=';
			Out += i + 2 < _Length ? wchar_t(s_Alphabet[Group & 63]) : L'=';
		}
		return Out;
	}

	std::vector<uint8_t> fg_Base64Decode(std::wstring const &_Text)
	{
		if (_Text.size() % 4 != 0)
			throw CJsonError("Base64 text length is not a multiple of 4");
		std::vector<uint8_t> Out;
		Out.reserve(_Text.size() / 4 * 3);
		for (size_t i = 0; i < _Text.size(); i += 4)
		{
			int nPad = 0;
			uint32_t Group = 0;
			for (size_t j = 0; j < 4; ++j)
			{
				wchar_t c = _Text[i + j];
				int Digit;
				// Padding is accepted only in the last two places of the final group; the nPad
				// test below refuses a digit after it, as in "QQ=A".
				if (c == L'=' && i + 4 == _Text.size() && j >= 2)
				{
					++nPad;
					Digit = 0;
				}
				else
				{
					Digit = fg_Digit(c);
					if (Digit < 0 || nPad)
						throw CJsonError("Bad Base64 character");
				}
				Group = (Group << 6) | uint32_t(Digit);
			}
			Out.push_back(uint8_t(Group >> 16));
			// "QQ==" gives the group 0x410000 with nPad 2, so only the byte 0x41 is written.
			if (nPad < 2)
				Out.push_back(uint8_t(Group >> 8));
			if (nPad < 1)
				Out.push_back(uint8_t(Group));
		}
		return Out;
	}
}
