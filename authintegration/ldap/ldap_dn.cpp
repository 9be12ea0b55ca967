// The first RDN of a DN, and filter terms; the rules are in the header.

#include "authintegration/ldap/ldap_dn.h"

namespace NAuthIntegration
{
	namespace
	{
		bool fg_IsHex(wchar_t _Char)
		{
			return (_Char >= '0' && _Char <= '9') || (_Char >= 'a' && _Char <= 'f') || (_Char >= 'A' && _Char <= 'F');
		}

		// Call this only for a character fg_IsHex accepted: whatever is neither a digit nor a-f is
		// computed as if it were A-F.
		int fg_HexValue(wchar_t _Char)
		{
			if (_Char >= '0' && _Char <= '9')
				return _Char - '0';
			if (_Char >= 'a' && _Char <= 'f')
				return _Char - 'a' + 10;
			return _Char - 'A' + 10;
		}

		bool fg_IsBlank(wchar_t _Char)
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\r' || _Char == '\n';
		}

		// The branch taken fixes the byte count, and the lead byte's high bits announce it: U+00E9
		// becomes C3 A9. Surrogates are not checked here; fg_SplitFirstRDN joins or refuses them
		// before calling.
		void fg_AppendUTF8(std::string &io_Text, uint32_t _CodePoint)
		{
			if (_CodePoint < 0x80)
				io_Text += char(_CodePoint);
			else if (_CodePoint < 0x800)
			{
				io_Text += char(0xC0 | (_CodePoint >> 6));
				io_Text += char(0x80 | (_CodePoint & 0x3F));
			}
			else if (_CodePoint < 0x10000)
			{
				io_Text += char(0xE0 | (_CodePoint >> 12));
				io_Text += char(0x80 | ((_CodePoint >> 6) & 0x3F));
				io_Text += char(0x80 | (_CodePoint & 0x3F));
			}
			else
			{
				io_Text += char(0xF0 | (_CodePoint >> 18));
				io_Text += char(0x80 | ((_CodePoint >> 12) & 0x3F));
				io_Text += char(0x80 | ((_CodePoint >> 6) & 0x3F));
				io_Text += char(0x80 | (_CodePoint & 0x3F));
			}
		}

		// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
		bool fg_IsUTF8(std::string const &_Text)
		{
			size_t i = 0;
			while (i < _Text.size())
			{
				uint8_t Lead = uint8_t(_Text[i]);
				size_t nMore;
				uint32_t CodePoint;
				if (Lead < 0x80)
				{
					++i;
					continue;
				}
				else if (Lead >= 0xC2 && Lead <= 0xDF)
				{
					// C0 and C1 match no branch, as they could only begin an overlong form;
					// two-byte sequences therefore need no range check below.
					nMore = 1;
					CodePoint = Lead & 0x1F;
				}
				else if (Lead >= 0xE0 && Lead <= 0xEF)
				{
					nMore = 2;
					CodePoint = Lead & 0x0F;
				}
				else if (Lead >= 0xF0 && Lead <= 0xF4)
				{
					nMore = 3;
					CodePoint = Lead & 0x07;
				}
				else
					return false;
				// i + nMore is the index of the sequence's last byte, so E2 82 at the end of the
				// text (0 + 2 >= 2) is refused before anything past the end is read.
				if (i + nMore >= _Text.size())
					return false;
				for (size_t k = 1; k <= nMore; ++k)
				{
					uint8_t Next = uint8_t(_Text[i + k]);
					if ((Next & 0xC0) != 0x80)
						return false;
					CodePoint = (CodePoint << 6) | (Next & 0x3F);
				}
				// The lead byte alone does not rule these out: E0 80 80 decodes to 0 (overlong),
				// ED A0 80 to D800 (a surrogate) and F4 90 80 80 to 110000 (too high).
				if ((nMore == 2 && CodePoint < 0x800) || (nMore == 3 && (CodePoint < 0x10000 || CodePoint > 0x10FFFF))
					|| (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
					return false;
				i += nMore + 1;
			}
			return true;
		}

		// A descriptor (a letter, then letters, digits and "-") or a numeric OID.
		bool fg_IsAttributeType(std::string const &_Type)
		{
			if (_Type.empty())
				return false;
			auto fIsAlpha = [](char _Char) { return (_Char >= 'a' && _Char <= 'z') || (_Char >= 'A' && _Char <= 'Z'); };
			auto fIsDigit = [](char _Char) { return _Char >= '0' && _Char <= '9'; };
			if (fIsAlpha(_Type[0]))
			{
				for (char Char : _Type)
				{
					if (!fIsAlpha(Char) && !fIsDigit(Char) && Char != '-')
						return false;
				}
				return true;
			}
			// number *("." number), no empty parts
			bool bDigitBefore = false;
			for (char Char : _Type)
			{
				if (fIsDigit(Char))
					bDigitBefore = true;
				else if (Char == '.' && bDigitBefore)
					bDigitBefore = false;
				else
					return false;
			}
			return bDigitBefore;
		}

		template <typename t_CChar>
		t_CChar fg_Lower(t_CChar _Char)
		{
			return (_Char >= 'A' && _Char <= 'Z') ? t_CChar(_Char + 32) : _Char;
		}
	}

	bool fg_SplitFirstRDN(wchar_t const *_pDN, size_t _Length, CFirstRDN &o_RDN)
	{
		o_RDN = CFirstRDN();
		size_t i = 0;
		// The type, up to "=".
		while (i < _Length && _pDN[i] != '=')
		{
			// Keeps the narrowing to char lossless; a wider character could otherwise turn into a
			// valid ASCII letter.
			if (_pDN[i] >= 0x80)
				return false;
			o_RDN.m_Type += char(_pDN[i]);
			++i;
		}
		// A blank around the type, as in "cn =x", is refused here too, because fg_IsAttributeType
		// allows none.
		if (i == _Length || !fg_IsAttributeType(o_RDN.m_Type))
			return false;
		++i;
		// Only the raw character is tested: a value starting with "\#" or "\20" begins with a
		// backslash and goes on to the loop.
		if (i == _Length || _pDN[i] == '#' || fg_IsBlank(_pDN[i]))
			return false;

		std::string &Value = o_RDN.m_Value;
		bool bLastEscaped = false;
		bool bEnded = false;
		while (i < _Length)
		{
			wchar_t Char = _pDN[i];
			if (Char == ',')
			{
				// Tells a stop at the separating comma from running out of text, which would mean
				// a DN without a parent.
				bEnded = true;
				++i;
				break;
			}
			bLastEscaped = false;
			if (Char == '\\')
			{
				if (i + 1 >= _Length)
					return false;
				wchar_t Next = _pDN[i + 1];
				// Hex pairs can be tried first because none of the characters in the switch below
				// is a hex digit.
				if (fg_IsHex(Next))
				{
					if (i + 2 >= _Length || !fg_IsHex(_pDN[i + 2]))
						return false;
					// Gives one byte, not one character: "\2C" is 2 * 16 + 12 = 44, a comma, while
					// a non-ASCII letter takes several escapes, such as "\C3\A9".
					Value += char(fg_HexValue(Next) * 16 + fg_HexValue(_pDN[i + 2]));
					i += 3;
				}
				else
				{
					switch (Next)
					{
					case ' ':
					case '"':
					case '#':
					case '+':
					case ',':
					case ';':
					case '<':
					case '=':
					case '>':
					case '\\':
						Value += char(Next);
						break;
					default:
						return false;
					}
					i += 2;
				}
				bLastEscaped = true;
				continue;
			}
			// Unescaped, these mean another RDN form or an old syntax: not taken apart here.
			if (Char == '+' || Char == '"' || Char == ';' || Char == '<' || Char == '>' || Char == 0)
				return false;
			if (Char >= 0xD800 && Char <= 0xDBFF)
			{
				if (i + 1 >= _Length || _pDN[i + 1] < 0xDC00 || _pDN[i + 1] > 0xDFFF)
					return false;
				// Each half of the pair carries ten bits: D83D DE00 gives 10000 + F400 + 200 =
				// 1F600 (hexadecimal).
				fg_AppendUTF8(Value, 0x10000 + ((uint32_t(Char) - 0xD800) << 10) + (uint32_t(_pDN[i + 1]) - 0xDC00));
				i += 2;
				continue;
			}
			if (Char >= 0xDC00 && Char <= 0xDFFF)
				return false;
			fg_AppendUTF8(Value, uint32_t(Char));
			++i;
		}
		// The break left i one past the comma, so with a non-empty value the character at i - 2 in
		// the next check is the value's last.
		if (!bEnded || Value.empty())
			return false;
		// A blank before the "," that was not escaped: insignificant to some servers, not to others.
		if (!bLastEscaped && fg_IsBlank(_pDN[i - 2]))
			return false;
		// Checked on the whole value, since escapes can supply arbitrary bytes and one character
		// may be spread over several of them.
		if (!fg_IsUTF8(Value))
			return false;

		size_t Start = i;
		size_t End = _Length;
		while (Start < End && fg_IsBlank(_pDN[Start]))
			++Start;
		while (End > Start && fg_IsBlank(_pDN[End - 1]))
			--End;
		// Catches "cn=x," and "cn=x,  ", where a comma was found but no parent follows.
		if (Start == End)
			return false;
		// The parent is copied as written, with its escapes kept and its syntax unchecked.
		o_RDN.m_Parent.assign(_pDN + Start, End - Start);
		return true;
	}

	std::string fg_EqualityFilterTerm(std::string const &_Type, std::string const &_Value)
	{
		static char const c_Digits[] = "0123456789abcdef";
		std::string Term = "(" + _Type + "=";
		for (char Char : _Value)
		{
			// char may be signed; without this cast a byte such as C3 could be negative and index
			// outside c_Digits.
			uint8_t Byte = uint8_t(Char);
			if (Byte < 0x20 || Byte >= 0x7F || Char == '*' || Char == '(' || Char == ')' || Char == '\\')
			{
				Term += '\\';
				Term += c_Digits[Byte >> 4];
				Term += c_Digits[Byte & 15];
			}
			else
				Term += Char;
		}
		return Term + ")";
	}

	// Compares spelling only: parents that write the same name with different escapes, "\2C" and
	// "\,", count as different.
	bool fg_SameIgnoringASCIICase(std::wstring const &_Left, std::wstring const &_Right)
	{
		if (_Left.size() != _Right.size())
			return false;
		for (size_t i = 0; i < _Left.size(); ++i)
		{
			if (fg_Lower(_Left[i]) != fg_Lower(_Right[i]))
				return false;
		}
		return true;
	}

	bool fg_SameIgnoringASCIICase(std::string const &_Left, std::string const &_Right)
	{
		if (_Left.size() != _Right.size())
			return false;
		for (size_t i = 0; i < _Left.size(); ++i)
		{
			if (fg_Lower(_Left[i]) != fg_Lower(_Right[i]))
				return false;
		}
		return true;
	}
}
