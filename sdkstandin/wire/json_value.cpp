/*
 * Reads JSON text into a tree of CJsonValue and writes such a tree back as ASCII text. Parsing
 * runs a recursive-descent CParser over the text and builds the tree through the same factories
 * and setters that other callers use. Writing walks the tree twice with one template, first to
 * count the bytes and then to append them. Type mismatches in the typed accessors and malformed
 * input both surface as CJsonError. Texts are held as 16-bit units, so surrogates pass through in
 * both directions.
 */
#include "sdkstandin/wire/json_value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace NKVXSdkStandin
{
	namespace
	{
		// Indexed by the type's numeric value, so the names must stay in the order of EType.
		char const *fg_TypeName(CJsonValue::EType _Type)
		{
			static char const *const s_Names[] = {"null", "bool", "integer", "number", "string", "array", "object"};
			return s_Names[_Type];
		}

		[[noreturn]] void fg_WrongType(CJsonValue::EType _Have, char const *_pWant)
		{
			throw CJsonError(std::string("Expected ") + _pWant + ", found " + fg_TypeName(_Have));
		}

		// All methods share the cursor m_Pos: each starts at the first character of its construct
		// and leaves the cursor just past the last one. The parser only views the text, which must
		// outlive it.
		class CParser
		{
		public:
			explicit CParser(std::string_view _Text) : m_Text(_Text) {}

			CJsonValue f_ParseDocument()
			{
				CJsonValue Value = fp_Value(0);
				fp_SkipBlanks();
				// Only blanks may follow the value: "1 2" fails at byte 2.
				if (m_Pos != m_Text.size())
					fp_Fail("text after the value");
				return Value;
			}

		private:
			[[noreturn]] void fp_Fail(char const *_pWhat)
			{
				throw CJsonError(std::string("Malformed JSON at byte ") + std::to_string(m_Pos) + ": " + _pWhat);
			}

			void fp_SkipBlanks()
			{
				while (m_Pos < m_Text.size() && (m_Text[m_Pos] == ' ' || m_Text[m_Pos] == '\t' || m_Text[m_Pos] == '\r' || m_Text[m_Pos] == '\n'))
					++m_Pos;
			}

			// Moves the cursor only on a match. What follows the word is left to the caller, so
			// "nullx" matches here and then fails on the "x".
			bool fp_Literal(std::string_view _Word)
			{
				if (m_Text.substr(m_Pos, _Word.size()) != _Word)
					return false;
				m_Pos += _Word.size();
				return true;
			}

			CJsonValue fp_Value(int _Depth)
			{
				// Depth grows by one with each enclosing array or object, so this bounds the
				// recursion and with it the stack that hostile or broken input can use.
				if (_Depth > CJsonValue::mc_MaxDepth)
					fp_Fail("nesting too deep");
				fp_SkipBlanks();
				if (m_Pos >= m_Text.size())
					fp_Fail("value expected");
				char c = m_Text[m_Pos];
				if (c == '{')
					return fp_Object(_Depth);
				if (c == '[')
					return fp_Array(_Depth);
				if (c == '"')
					return CJsonValue(fp_String());
				if (fp_Literal("null"))
					return CJsonValue();
				if (fp_Literal("true"))
					return CJsonValue(true);
				if (fp_Literal("false"))
					return CJsonValue(false);
				if (c == '-' || (c >= '0' && c <= '9'))
					return fp_Number();
				fp_Fail("unexpected character");
			}

			CJsonValue fp_Object(int _Depth)
			{
				CJsonValue Object = CJsonValue::fs_Object();
				++m_Pos;
				fp_SkipBlanks();
				if (m_Pos < m_Text.size() && m_Text[m_Pos] == '}')
				{
					++m_Pos;
					return Object;
				}
				while (true)
				{
					// After a comma the loop comes back here and demands a key, so a trailing
					// comma as in {"a":1,} is refused.
					fp_SkipBlanks();
					if (m_Pos >= m_Text.size() || m_Text[m_Pos] != '"')
						fp_Fail("key expected");
					std::wstring Key = fp_String();
					std::string Narrow;
					for (wchar_t Unit : Key)
					{
						// Keys are stored one byte per character. The test sees the decoded units,
						// so an escaped non-ASCII character is refused as well.
						if (Unit >= 0x80)
							fp_Fail("non-ASCII key");
						Narrow += char(Unit);
					}
					fp_SkipBlanks();
					if (m_Pos >= m_Text.size() || m_Text[m_Pos] != ':')
						fp_Fail("':' expected");
					++m_Pos;
					// A repeated key replaces the earlier value in its old place:
					// {"a":1,"b":2,"a":3} yields a = 3, then b = 2.
					Object.f_Set(Narrow, fp_Value(_Depth + 1));
					fp_SkipBlanks();
					if (m_Pos < m_Text.size() && m_Text[m_Pos] == ',')
					{
						++m_Pos;
						continue;
					}
					if (m_Pos < m_Text.size() && m_Text[m_Pos] == '}')
					{
						++m_Pos;
						return Object;
					}
					fp_Fail("',' or '}' expected");
				}
			}

			CJsonValue fp_Array(int _Depth)
			{
				CJsonValue Array = CJsonValue::fs_Array();
				++m_Pos;
				fp_SkipBlanks();
				if (m_Pos < m_Text.size() && m_Text[m_Pos] == ']')
				{
					++m_Pos;
					return Array;
				}
				while (true)
				{
					// An empty array was handled above, so a value is required here, and "[1,]"
					// fails on the bracket.
					Array.f_Append(fp_Value(_Depth + 1));
					fp_SkipBlanks();
					if (m_Pos < m_Text.size() && m_Text[m_Pos] == ',')
					{
						++m_Pos;
						continue;
					}
					if (m_Pos < m_Text.size() && m_Text[m_Pos] == ']')
					{
						++m_Pos;
						return Array;
					}
					fp_Fail("',' or ']' expected");
				}
			}

			unsigned fp_Hex4()
			{
				// Checked once for all four digits, so the loop can read without looking at the
				// end.
				if (m_Pos + 4 > m_Text.size())
					fp_Fail("short \\u escape");
				unsigned Value = 0;
				for (int i = 0; i < 4; ++i)
				{
					char c = m_Text[m_Pos++];
					Value <<= 4;
					if (c >= '0' && c <= '9')
						Value |= unsigned(c - '0');
					else if (c >= 'a' && c <= 'f')
						Value |= unsigned(c - 'a' + 10);
					else if (c >= 'A' && c <= 'F')
						Value |= unsigned(c - 'A' + 10);
					else
						fp_Fail("bad \\u escape");
				}
				return Value;
			}

			// Code points above 0xFFFF become a surrogate pair whatever the width of wchar_t,
			// because the writer emits one escape per 16-bit unit. For 0x1F600 the remainder is
			// 0xF600, which gives 0xD83D and 0xDE00.
			void fp_AppendCodePoint(std::wstring &o_Out, uint32_t _CodePoint)
			{
				if (_CodePoint >= 0x10000)
				{
					_CodePoint -= 0x10000;
					o_Out += wchar_t(0xD800 + (_CodePoint >> 10));
					o_Out += wchar_t(0xDC00 + (_CodePoint & 0x3FF));
				}
				else
					o_Out += wchar_t(_CodePoint);
			}

			// UTF-8 sequence starting at m_Pos; overlong forms, surrogates and truncation are refused.
			uint32_t fp_Utf8()
			{
				// The high bits of the lead byte tell how many continuation bytes follow; its
				// remaining bits start the code point, and each continuation adds six.
				unsigned char Lead = (unsigned char)m_Text[m_Pos];
				int nMore;
				uint32_t CodePoint;
				if (Lead < 0x80)
				{
					++m_Pos;
					return Lead;
				}
				else if ((Lead & 0xE0) == 0xC0)
					nMore = 1, CodePoint = Lead & 0x1F;
				else if ((Lead & 0xF0) == 0xE0)
					nMore = 2, CodePoint = Lead & 0x0F;
				else if ((Lead & 0xF8) == 0xF0)
					nMore = 3, CodePoint = Lead & 0x07;
				else
					fp_Fail("bad UTF-8 lead byte");
				// The cursor stays on the lead byte until the sequence is accepted, so errors
				// report where the sequence begins.
				if (m_Pos + 1 + nMore > m_Text.size())
					fp_Fail("truncated UTF-8");
				for (int i = 1; i <= nMore; ++i)
				{
					unsigned char Next = (unsigned char)m_Text[m_Pos + i];
					if ((Next & 0xC0) != 0x80)
						fp_Fail("bad UTF-8 continuation");
					CodePoint = (CodePoint << 6) | (Next & 0x3F);
				}
				// Smallest code point that needs nMore continuation bytes. The bytes C0 80 decode
				// to 0, below 0x80, and are refused as overlong.
				static uint32_t const s_Minimum[] = {0, 0x80, 0x800, 0x10000};
				if (CodePoint < s_Minimum[nMore] || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
					fp_Fail("invalid UTF-8 sequence");
				m_Pos += 1 + nMore;
				return CodePoint;
			}

			// Reads keys and string values alike; the cursor must be on the opening quote.
			std::wstring fp_String()
			{
				++m_Pos;
				std::wstring Out;
				while (true)
				{
					if (m_Pos >= m_Text.size())
						fp_Fail("unterminated string");
					char c = m_Text[m_Pos];
					if (c == '"')
					{
						++m_Pos;
						return Out;
					}
					// The cast matters where char is signed: UTF-8 bytes would otherwise be
					// negative and count as control characters.
					if ((unsigned char)c < 0x20)
						fp_Fail("control character in string");
					if (c != '\\')
					{
						fp_AppendCodePoint(Out, fp_Utf8());
						continue;
					}
					if (++m_Pos >= m_Text.size())
						fp_Fail("unterminated escape");
					char e = m_Text[m_Pos++];
					switch (e)
					{
					case '"': Out += L'"'; break;
					case '\\': Out += L'\\'; break;
					case '/': Out += L'/'; break;
					case 'b': Out += L'\b'; break;
					case 'f': Out += L'\f'; break;
					case 'n': Out += L'\n'; break;
					case 'r': Out += L'\r'; break;
					case 't': Out += L'\t'; break;
					// The unit is appended as it stands. Two escapes of a pair give the same units
					// as the UTF-8 form, and a lone surrogate is kept so that it can be written
					// back unchanged.
					case 'u': Out += wchar_t(fp_Hex4()); break;
					default: fp_Fail("unknown escape");
					}
				}
			}

			CJsonValue fp_Number()
			{
				size_t Start = m_Pos;
				bool bInteger = true;
				if (m_Text[m_Pos] == '-')
					++m_Pos;
				if (m_Pos >= m_Text.size() || !(m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9'))
					fp_Fail("digit expected");
				// A leading zero ends the integer part, so "01" leaves the "1" behind for the
				// caller to refuse.
				if (m_Text[m_Pos] == '0')
					++m_Pos;
				else
					while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
						++m_Pos;
				if (m_Pos < m_Text.size() && m_Text[m_Pos] == '.')
				{
					// A fraction or an exponent makes the value a double even when it is whole:
					// f_Integer refuses "1.0" and "1e3".
					bInteger = false;
					++m_Pos;
					size_t Digits = m_Pos;
					while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
						++m_Pos;
					if (Digits == m_Pos)
						fp_Fail("fraction digit expected");
				}
				if (m_Pos < m_Text.size() && (m_Text[m_Pos] == 'e' || m_Text[m_Pos] == 'E'))
				{
					bInteger = false;
					++m_Pos;
					if (m_Pos < m_Text.size() && (m_Text[m_Pos] == '+' || m_Text[m_Pos] == '-'))
						++m_Pos;
					size_t Digits = m_Pos;
					while (m_Pos < m_Text.size() && m_Text[m_Pos] >= '0' && m_Text[m_Pos] <= '9')
						++m_Pos;
					if (Digits == m_Pos)
						fp_Fail("exponent digit expected");
				}
				// Copied because strtoll and strtod need a terminating null, which a view does not
				// promise.
				std::string Number(m_Text.substr(Start, m_Pos - Start));
				if (bInteger)
				{
					// strtoll sets errno on overflow but does not clear it on success.
					// 9223372036854775808 is thus refused instead of being clamped to the maximum.
					errno = 0;
					char *pEnd = nullptr;
					long long Value = std::strtoll(Number.c_str(), &pEnd, 10);
					if (errno == ERANGE)
						fp_Fail("integer out of range");
					return CJsonValue(int64_t(Value));
				}
				return CJsonValue(std::strtod(Number.c_str(), nullptr));
			}

			std::string_view m_Text;
			size_t m_Pos = 0;
		};
	}

	// Widens byte by byte without decoding UTF-8, so the text has to be ASCII.
	CJsonValue CJsonValue::fs_Ascii(std::string_view _Value)
	{
		return CJsonValue(std::wstring(_Value.begin(), _Value.end()));
	}

	CJsonValue CJsonValue::fs_Array(std::vector<CJsonValue> _Items)
	{
		CJsonValue Value;
		Value.m_Type = EType_Array;
		Value.m_Items = std::move(_Items);
		return Value;
	}

	// Keeps a view instead of a copy: the caller's text must stay alive and unchanged until the
	// last serialisation is done.
	CJsonValue CJsonValue::fs_Borrowed(std::wstring_view _Text)
	{
		CJsonValue Value;
		Value.m_Type = EType_String;
		Value.m_bBorrowed = true;
		Value.m_Borrowed = _Text;
		return Value;
	}

	CJsonValue CJsonValue::fs_Object()
	{
		CJsonValue Value;
		Value.m_Type = EType_Object;
		return Value;
	}

	bool CJsonValue::f_Bool() const
	{
		if (m_Type != EType_Bool)
			fg_WrongType(m_Type, "bool");
		// A bool is kept in m_Integer and has no field of its own.
		return m_Integer != 0;
	}

	int64_t CJsonValue::f_Integer() const
	{
		if (m_Type != EType_Integer)
			fg_WrongType(m_Type, "integer");
		return m_Integer;
	}

	// Integers are accepted too, since the parser stores "1" as an integer even where a caller
	// wants a number. Beyond 2^53 the conversion may round.
	double CJsonValue::f_Number() const
	{
		if (m_Type == EType_Integer)
			return double(m_Integer);
		if (m_Type != EType_Double)
			fg_WrongType(m_Type, "number");
		return m_Double;
	}

	std::wstring const &CJsonValue::f_String() const
	{
		if (m_Type != EType_String)
			fg_WrongType(m_Type, "string");
		if (m_bBorrowed)
			throw CJsonError("A borrowed text is only written, never read back");
		return m_String;
	}

	std::vector<CJsonValue> const &CJsonValue::f_Array() const
	{
		if (m_Type != EType_Array)
			fg_WrongType(m_Type, "array");
		return m_Items;
	}

	std::vector<CJsonValue> &CJsonValue::f_Array()
	{
		if (m_Type != EType_Array)
			fg_WrongType(m_Type, "array");
		return m_Items;
	}

	// Gives null both for an absent key and for a value that is not an object, unlike the typed
	// accessors, which throw. The result points into this object, so do not hold it across an
	// f_Set.
	CJsonValue const *CJsonValue::f_Find(std::string_view _Key) const
	{
		if (m_Type != EType_Object)
			return nullptr;
		for (auto &Member : m_Members)
		{
			if (Member.first == _Key)
				return &Member.second;
		}
		return nullptr;
	}

	// Adds or replaces, which keeps keys unique and members in the order they were first set; that
	// is also the order they are written in. Each call searches linearly.
	CJsonValue &CJsonValue::f_Set(std::string_view _Key, CJsonValue _Value)
	{
		if (m_Type != EType_Object)
			fg_WrongType(m_Type, "object");
		for (auto &Member : m_Members)
		{
			if (Member.first == _Key)
			{
				Member.second = std::move(_Value);
				return Member.second;
			}
		}
		m_Members.emplace_back(std::string(_Key), std::move(_Value));
		return m_Members.back().second;
	}

	void CJsonValue::f_Append(CJsonValue _Value)
	{
		// Goes through f_Array for its type check, so appending to anything but an array throws.
		f_Array().push_back(std::move(_Value));
	}

	std::string CJsonValue::f_Serialise() const
	{
		std::string Out;
		f_Serialise(Out);
		return Out;
	}

	namespace
	{
		// Counts what a serialisation would write, so that the text is allocated once: a request can
		// carry megabytes (the custom settings' definition with every user's choice).
		struct CSizeCounter
		{
			size_t m_Size = 0;
			// These two overloads stand in for those of std::string that the templates below use.
			// Another kind of append there needs a matching overload here.
			CSizeCounter &operator+=(char)
			{
				++m_Size;
				return *this;
			}
			CSizeCounter &operator+=(std::string_view _Text)
			{
				m_Size += _Text.size();
				return *this;
			}
		};

		template <typename t_COut>
		void fg_SerialiseString(t_COut &o_Out, std::wstring_view _Text)
		{
			static char const s_Hex[] = "0123456789abcdef";
			o_Out += '"';
			for (wchar_t Unit : _Text)
			{
				// Keeps the low 16 bits, which also removes the sign extension where wchar_t is a
				// signed type.
				unsigned u = unsigned(Unit) & 0xFFFF;
				if (u == '"' || u == '\\')
				{
					o_Out += '\\';
					o_Out += char(u);
				}
				else if (u >= 0x20 && u < 0x7F)
					o_Out += char(u);
				else
				{
					o_Out += std::string_view("\\u");
					o_Out += s_Hex[(u >> 12) & 15];
					o_Out += s_Hex[(u >> 8) & 15];
					o_Out += s_Hex[(u >> 4) & 15];
					o_Out += s_Hex[u & 15];
				}
			}
			o_Out += '"';
		}
	}

	void CJsonValue::f_Serialise(std::string &o_Out) const
	{
		CSizeCounter Size;
		fp_Serialise(Size);
		// Appends to what is already there, so the existing length is part of the reservation.
		// Both passes must see the same tree for the count to hold.
		o_Out.reserve(o_Out.size() + Size.m_Size);
		fp_Serialise(o_Out);
	}

	template <typename t_COut>
	void CJsonValue::fp_Serialise(t_COut &o_Out) const
	{
		switch (m_Type)
		{
		case EType_Null:
			o_Out += std::string_view("null");
			break;
		case EType_Bool:
			o_Out += std::string_view(m_Integer ? "true" : "false");
			break;
		case EType_Integer:
			// The temporary string lives until the end of this statement, long enough for the view
			// of it.
			o_Out += std::string_view(std::to_string(m_Integer));
			break;
		case EType_Double:
		{
			// JSON has no form for infinity or NaN; such a value reads back as null.
			if (!std::isfinite(m_Double))
			{
				o_Out += std::string_view("null");
				break;
			}
			char Buffer[40];
			// Seventeen significant digits are enough for a double to read back exactly, and the
			// longest such text fits the buffer easily.
			std::snprintf(Buffer, sizeof(Buffer), "%.17g", m_Double);
			o_Out += std::string_view(Buffer);
			// %.17g writes 2.0 as "2", which would read back as an integer; the suffix keeps it a
			// double.
			if (std::string_view(Buffer).find_first_of(".eEn") == std::string_view::npos)
				o_Out += std::string_view(".0");
			break;
		}
		case EType_String:
			fg_SerialiseString(o_Out, m_bBorrowed ? m_Borrowed : std::wstring_view(m_String));
			break;
		case EType_Array:
		{
			o_Out += '[';
			bool bFirst = true;
			for (auto &Item : m_Items)
			{
				if (!bFirst)
					o_Out += ',';
				bFirst = false;
				Item.fp_Serialise(o_Out);
			}
			o_Out += ']';
			break;
		}
		case EType_Object:
		{
			o_Out += '{';
			bool bFirst = true;
			for (auto &Member : m_Members)
			{
				if (!bFirst)
					o_Out += ',';
				bFirst = false;
				// Keys are stored narrow and widened here so that they share the escaping of
				// string values.
				fg_SerialiseString(o_Out, std::wstring(Member.first.begin(), Member.first.end()));
				o_Out += ':';
				Member.second.fp_Serialise(o_Out);
			}
			o_Out += '}';
			break;
		}
		}
	}

	CJsonValue CJsonValue::fs_Parse(std::string_view _Text)
	{
		// The view need only last for this call, since parsed values own their texts.
		return CParser(_Text).f_ParseDocument();
	}
}
