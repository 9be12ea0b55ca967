/*
 * Implements a string that holds its text in one of three unit widths, or nothing at all, with
 * m_Type telling which handle is alive. Assignment from another string class looks at that
 * string's type tag and any leading mark, decodes where needed, and builds the new value in a
 * separate object before the current one is replaced. Finished text enters through fp_Take, which
 * swaps the live handle and does no decoding of its own. Readers dispatch on the held width, while
 * appending first widens the target so that no incoming unit has to be cut. The tags matter on the
 * way out too: encoded results are tagged so that assigning them back selects the matching
 * decoder.
 */
#include "vel/str/mstr.h"

#include "vel/str/str_number.h"

#include "vel/runtime/system/ansi_decode.h"
#include "vel/storage/binary_stream.h"

namespace NVel::NStr
{
	namespace
	{
		// A new tag-1 string of the given units, each zero-extended or cut to the string's width.
		template <typename t_CStr, typename t_CUnit>
		t_CStr fg_BuildCast(t_CUnit const *_pText, mint _Count, EStrType _Type = EStrType_OneUnit)
		{
			using CChar = typename t_CStr::CChar;
			using CUnit = std::make_unsigned_t<CChar>;
			t_CStr Result;
			// A zero or negative count gives a default string, and the requested _Type is then not
			// applied.
			if (_Count <= 0)
				return Result;
			Result.f_Reserve(_Count + 1, true);
			CChar *pOut = Result.f_GetBuffer();
			// Going through the code point keeps a negative char from being sign-extended: byte
			// 0xE9 becomes the wide unit 0x00E9. In the other direction only the low bits survive,
			// so 0x20AC cut to a char is 0xAC.
			for (mint i = 0; i < _Count; ++i)
				pOut[i] = CChar(CUnit(NPrivate::fg_UnitCodePoint(_pText[i])));
			Result.f_SetLen(_Count);
			if (Result.f_GetBlock())
				Result.f_SetType(_Type);
			return Result;
		}

		// A new tag-1 string of _Count code points from a reader.
		template <typename t_CStr, typename t_CReader>
		t_CStr fg_BuildFromReader(t_CReader _Reader, mint _Count)
		{
			using CChar = typename t_CStr::CChar;
			t_CStr Result;
			if (_Count <= 0)
				return Result;
			Result.f_Reserve(_Count + 1, true);
			CChar *pOut = Result.f_GetBuffer();
			// The caller must have counted with the same decoding rules from the same start,
			// because the reader is not asked here whether its input has ended. It is taken by
			// value, so the caller's own reader does not move.
			for (mint i = 0; i < _Count; ++i)
				pOut[i] = CChar(_Reader.f_Next());
			Result.f_SetLen(_Count);
			return Result;
		}

		template <typename t_CUnit>
		uint32_t fg_MaxCodePoint(t_CUnit const *_pText) noexcept
		{
			uint32_t Max = 0;
			// Runs to the terminating zero and not to a length, so the text must be terminated.
			// Empty text gives 0.
			for (; *_pText; ++_pText)
			{
				uint32_t CodePoint = NPrivate::fg_UnitCodePoint(*_pText);
				if (CodePoint > Max)
					Max = CodePoint;
			}
			return Max;
		}

		bool fg_IsHighSurrogate(uint32_t _Unit) noexcept
		{
			return _Unit >= 0xD800 && _Unit <= 0xDBFF;
		}

		bool fg_IsLowSurrogate(uint32_t _Unit) noexcept
		{
			return _Unit >= 0xDC00 && _Unit <= 0xDFFF;
		}
	}

	// ---------------------------------------------------------------------------------------------------
	// Lifetime and type

	CMStr &CMStr::operator=(CMStr const &_Other) noexcept
	{
		// Equal tags mean the same handle is alive on both sides, so it can be assigned directly.
		// Self-assignment ends here as well, and two objects without text have nothing to copy.
		if (m_Type == _Other.m_Type)
		{
			switch (m_Type)
			{
			case EType_Char:
				m_Str = _Other.m_Str;
				break;
			case EType_Wide:
				m_WStr = _Other.m_WStr;
				break;
			case EType_UTF32:
				m_UStr = _Other.m_UStr;
				break;
			default:
				break;
			}
			return *this;
		}
		// The other's reference is taken before this one is dropped: the two may share a block.
		CMStr Copy(_Other);
		*this = std::move(Copy);
		return *this;
	}

	// Makes the handle for _Type the live one. When the tag already matches, the present text
	// stays, so callers either assign the handle next or start from an object that holds nothing.
	void CMStr::f_ClearForType(int32_t _Type) noexcept
	{
		if (m_Type == _Type)
			return;
		// The release runs while m_Type still names the old handle; only afterwards is the new one
		// constructed in place.
		fp_ReleaseHandle();
		m_Type = _Type;
		switch (_Type)
		{
		case EType_Char:
			::new (&m_Str) CStr();
			break;
		case EType_Wide:
			::new (&m_WStr) CWStr();
			break;
		case EType_UTF32:
			::new (&m_UStr) CUStr();
			break;
		default:
			// An unknown tag ends as EType_None, so that m_Type does not name a handle that was
			// never constructed.
			m_Type = EType_None;
			break;
		}
	}

	// Only ever goes to a wider type; a request for the same or a narrower width does nothing. The
	// comparison relies on the type values ascending with the width. Units are zero-extended, not
	// decoded: the char 0xE9 becomes the wide unit 0x00E9.
	void CMStr::f_Widen(int32_t _Type)
	{
		if (m_Type >= _Type)
			return;
		// Without old text there is nothing to convert, and an empty handle of the wanted width is
		// enough.
		if (m_Type == EType_None)
		{
			f_ClearForType(_Type);
			return;
		}
		// The old text stays referenced by this object until the wider copy is built.
		if (_Type == EType_Wide)
			fp_Take(fg_BuildCast<CWStr>(m_Str.f_GetStr(), m_Str.f_GetLen()));
		else if (m_Type == EType_Char)
			fp_Take(fg_BuildCast<CUStr>(m_Str.f_GetStr(), m_Str.f_GetLen()));
		else
			fp_Take(fg_BuildCast<CUStr>(m_WStr.f_GetStr(), m_WStr.f_GetLen()));
	}

	// Stores finished text as it is, looking at neither tag nor mark. The argument must not be
	// this object's own handle, since f_ClearForType may release that before the move.
	void CMStr::fp_Take(CStr &&_String) noexcept
	{
		f_ClearForType(EType_Char);
		m_Str = std::move(_String);
	}

	void CMStr::fp_Take(CWStr &&_String) noexcept
	{
		f_ClearForType(EType_Wide);
		m_WStr = std::move(_String);
	}

	void CMStr::fp_Take(CUStr &&_String) noexcept
	{
		f_ClearForType(EType_UTF32);
		m_UStr = std::move(_String);
	}

	// ---------------------------------------------------------------------------------------------------
	// Filling

	CMStr::CMStr(char const *_pText)
	{
		// m_Str exists only once the tag is EType_Char, so this must come before the assignment.
		f_ClearForType(EType_Char);
		m_Str = _pText;
	}

	CMStr::CMStr(CStr const &_String)
	{
		fp_AssignChar(_String);
	}

	CMStr::CMStr(CWStr const &_String)
	{
		fp_AssignWide(_String);
	}

	CMStr::CMStr(CUStr const &_String)
	{
		*this = _String;
	}

	CMStr::CMStr(NStream::CBinaryStream &_Stream)
	{
		fp_ReadStream(_Stream);
	}

	CMStr &CMStr::operator=(char const *_pText)
	{
		// The current text is replaced only after Result is built, so _pText may point into this
		// very string.
		CMStr Result(_pText);
		*this = std::move(Result);
		return *this;
	}

	CMStr &CMStr::operator=(CStr const &_String)
	{
		fp_AssignChar(_String);
		return *this;
	}

	CMStr &CMStr::operator=(CWStr const &_String)
	{
		fp_AssignWide(_String);
		return *this;
	}

	CMStr &CMStr::operator=(CStrNonTracked const &_String)
	{
		CStr Tracked;
		// The tag has to travel with the units, because fp_AssignChar chooses between keeping and
		// decoding them by that tag.
		Tracked.f_SetUnits(_String.f_GetStr(), _String.f_GetLen(), _String.f_GetType());
		fp_AssignChar(Tracked);
		return *this;
	}

	CMStr &CMStr::operator=(CUStr const &_String)
	{
		// One-unit text is kept at 32 bits with any leading 0xFEFF still in it. Non-empty Unicode
		// text is stored in the narrowest width that fits: a highest code point of 0x1F600 stays
		// 32-bit, 0x20AC gives wide text and 0xE9 gives char text. Everything else is copied at 32
		// bits.
		CMStr Result;
		if (_String.f_GetType() == EStrType_OneUnit)
			Result.fp_Take(CUStr(_String));
		else if (_String.f_GetType() == EStrType_Unicode && !_String.f_IsEmpty())
		{
			// Code points are already whole: only a leading mark is dropped and the width narrowed.
			unsigned long const *pText = _String.f_GetStr();
			mint Length = _String.f_GetLen();
			if (*pText == 0xFEFF)
			{
				++pText;
				--Length;
			}
			// Measured behind the mark, since 0xFEFF itself would otherwise rule out the char
			// width. Text made of the mark alone measures 0 and ends as an empty char string.
			uint32_t Max = fg_MaxCodePoint(pText);
			if (Max > 0xFFFF)
				Result.fp_Take(fg_BuildCast<CUStr>(pText, Length));
			else if (Max > 0xFF)
				Result.fp_Take(fg_BuildCast<CWStr>(pText, Length));
			else
				Result.fp_Take(fg_BuildCast<CStr>(pText, Length));
		}
		else
			Result.fp_Take(fg_BuildCast<CUStr>(_String.f_GetStr(), _String.f_GetLen()));
		*this = std::move(Result);
		return *this;
	}

	void CMStr::f_SetStr(wchar_t const *_pText, mint _Count)
	{
		// Null, empty text or a zero count leaves the old value standing. A negative count means
		// up to the terminator.
		if (!_pText || !*_pText || _Count == 0)
			return;
		if (_Count < 0)
			_Count = NPrivate::fg_TextLength(_pText);
		// The decoder finds the end by the terminator, so a counted piece of a longer text needs
		// its own copy first. Passing that copy as the source as well lets the decoder take it
		// over when nothing has to change.
		CWStr Units = fg_BuildCast<CWStr>(_pText, _Count);
		*this = fsp_DecodeUTF16(Units.f_GetStr(), &Units);
	}

	// Empty text under any tag empties the CMStr, and raw bytes are kept as Latin-1: leaving the old
	// value in place would make an assignment silently do nothing.
	template <typename t_CStr>
	void CMStr::fp_AssignUnits(t_CStr const &_String)
	{
		using CChar = typename t_CStr::CChar;
		constexpr bool c_bWide = sizeof(CChar) == 2;
		CMStr Result;
		EStrType Type = _String.f_GetType();
		mint Length = _String.f_GetLen();
		CChar const *pText = _String.f_GetStr();
		if (_String.f_IsEmpty())
			Result.f_ClearForType(c_bWide ? EType_Wide : EType_Char);
		else
		{
			bool bMark;
			if constexpr (c_bWide)
				bMark = fg_UTF16MarkLength(pText, Length) != 0;
			else
				bMark = fg_UTF8MarkLength(pText, Length) != 0;
			// A leading mark outweighs the one-unit tag: the bytes EF BB BF 41 are decoded as
			// UTF-8 and give the single character A.
			if (Type == EStrType_OneUnit && bMark)
				Type = EStrType_Unicode;
			switch (Type)
			{
			case EStrType_OneUnit:
				Result.fp_Take(t_CStr(_String));
				break;
			case EStrType_Unicode:
				{
					// The copy carries the one-unit tag, which the decoders require before they
					// take over their source. The original, tagged Unicode, would fail that test.
					t_CStr Copy = fg_BuildCast<t_CStr>(pText, Length);
					if constexpr (c_bWide)
						Result = fsp_DecodeUTF16(Copy.f_GetStr(), &Copy);
					else
						Result = fsp_DecodeUTF8(Copy.f_GetStr(), &Copy);
				}
				break;
			case EStrType_Ansi:
				{
					// ANSI bytes carried in wide units: their low bytes are the code page's bytes.
					CStr Narrow = fg_BuildCast<CStr>(pText, Length);
					CWStr Wide;
					NSys::NStr::fg_SystemDecodeAnsiStr(Narrow.f_GetStr(), Narrow.f_GetLen(), Wide);
					// The decoded text passes through the tag dispatch once more, this time under
					// the tag that Wide carries.
					Result.fp_AssignWide(Wide);
				}
				break;
			default:
				Result.fp_Take(fg_BuildCast<t_CStr>(pText, Length));
				break;
			}
		}
		*this = std::move(Result);
	}

	void CMStr::fp_AssignChar(CStr const &_String)
	{
		fp_AssignUnits(_String);
	}

	void CMStr::fp_AssignWide(CWStr const &_String)
	{
		fp_AssignUnits(_String);
	}

	// ---------------------------------------------------------------------------------------------------
	// Decoders: count and classify first, then build once in the narrowest width

	CMStr CMStr::fsp_DecodeUTF8(char const *_pText, CStr const *_pSource)
	{
		// Works in two passes: the first counts the characters and finds the width they need, the
		// second decodes into a buffer of exactly that size. The text ends at its first zero,
		// whatever length _pSource reports.
		CMStr Result;
		if (!_pText)
			_pText = "";
		mint Length = NPrivate::fg_TextLength(_pText);
		bool bMark = false;
		if (mint MarkLength = fg_UTF8MarkLength(_pText, Length))
		{
			_pText += MarkLength;
			Length -= MarkLength;
			bMark = true;
		}

		bool bHighByte = false;
		bool b16Bit = false;
		bool b32Bit = false;
		mint nCharacters = 0;
		TCStrIterator_UTF8 Reader(_pText, _pText + Length);
		for (;;)
		{
			if (Reader.m_pCurrent >= Reader.m_pEnd)
				break;
			// Looks at the first byte of each sequence, which is enough to tell plain ASCII from
			// text that needs decoding, as every multi-byte sequence starts at 0x80 or above.
			if (*Reader.m_pCurrent >= 0x80)
				bHighByte = true;
			uint32_t CodePoint = Reader.f_Next();
			if (CodePoint == 0)
				break;
			// Bytes that are not UTF-8 come as U+FFFD: 16 bits.
			if (CodePoint >= 0x100)
				b16Bit = true;
			if (CodePoint > 0xFFFF)
				b32Bit = true;
			++nCharacters;
		}

		// The counting reader is used up, so decoding starts again from the first byte behind the
		// mark.
		TCStrIterator_UTF8 Decoder(_pText, _pText + Length);
		// The bytes C3 A9 are U+00E9 and give one char unit, E2 82 AC is U+20AC and gives a wide
		// unit, and F0 9F 98 80 is U+1F600 and needs 32 bits. Plain ASCII is not decoded at all:
		// an unmarked one-unit source is taken as it stands, while a marked one must be copied
		// because its own text still begins with the mark.
		if (b32Bit)
			Result.fp_Take(fg_BuildFromReader<CUStr>(Decoder, nCharacters));
		else if (bHighByte && b16Bit)
			Result.fp_Take(fg_BuildFromReader<CWStr>(Decoder, nCharacters));
		else if (bHighByte)
			Result.fp_Take(fg_BuildFromReader<CStr>(Decoder, nCharacters));
		else if (!bMark && _pSource && _pSource->f_GetType() == EStrType_OneUnit)
			Result.fp_Take(CStr(*_pSource));
		else
			Result.fp_Take(fg_BuildCast<CStr>(_pText, Length));
		return Result;
	}

	CMStr CMStr::fsp_DecodeUTF16(wchar_t const *_pText, CWStr const *_pSource)
	{
		// Counts first and builds afterwards, like the UTF-8 decoder. A surrogate pair forces 32
		// bits, since it always stands for a code point above 0xFFFF: D83D DE00 counts as one
		// character, U+1F600.
		CMStr Result;
		if (!_pText)
			_pText = L"";
		mint Length = NPrivate::fg_TextLength(_pText);
		bool bMark = false;
		if (mint MarkLength = fg_UTF16MarkLength(_pText, Length))
		{
			_pText += MarkLength;
			Length -= MarkLength;
			bMark = true;
		}

		bool b16Bit = false;
		bool b32Bit = false;
		mint nCharacters = 0;
		for (mint i = 0; i < Length; ++i)
		{
			uint32_t Unit = uint16_t(_pText[i]);
			if (fg_IsHighSurrogate(Unit))
			{
				// A pair is one character; an unpaired high surrogate is not counted.
				if (i + 1 < Length && fg_IsLowSurrogate(uint16_t(_pText[i + 1])))
				{
					b32Bit = true;
					++nCharacters;
					++i;
				}
				// Skipping the width test keeps a lone high surrogate from forcing wide text. The
				// units 0041 D800 therefore count one character and end as the char string "A".
				continue;
			}
			if (Unit >= 0x100)
				b16Bit = true;
			++nCharacters;
		}

		if (b32Bit)
			Result.fp_Take(fg_BuildFromReader<CUStr>(TCStrIterator_UTF16(_pText, _pText + Length), nCharacters));
		else if (b16Bit)
		{
			// The source still contains the mark if there was one, so it can be taken over only
			// when unmarked. Either way the units are kept one for one and nCharacters is not
			// used.
			if (!bMark && _pSource && _pSource->f_GetType() == EStrType_OneUnit)
				Result.fp_Take(CWStr(*_pSource));
			else
				Result.fp_Take(fg_BuildCast<CWStr>(_pText, Length));
		}
		else
		{
			// Latin-1: an unpaired high surrogate is dropped as on the 32-bit path, instead of turning
			// into the unrelated character of its low byte.
			CStr Narrow;
			// No pair can occur on this branch, so the loop below skips the same units the count
			// left out, and nOut ends equal to nCharacters.
			if (nCharacters > 0)
			{
				Narrow.f_Reserve(nCharacters + 1, true);
				char *pOut = Narrow.f_GetBuffer();
				mint nOut = 0;
				for (mint i = 0; i < Length; ++i)
				{
					uint32_t Unit = uint16_t(_pText[i]);
					if (!fg_IsHighSurrogate(Unit))
						pOut[nOut++] = char(Unit);
				}
				Narrow.f_SetLen(nOut);
			}
			Result.fp_Take(std::move(Narrow));
		}
		return Result;
	}

	// Marks: 32-bit ones first (FF FE 00 00 would otherwise read as a 16-bit mark), then UTF-8, then
	// 16-bit ones; unmarked bytes are Latin-1.
	void CMStr::fp_ReadStream(NStream::CBinaryStream &_Stream)
	{
		// Consumes the stream from its current position. The first bytes are read as a probe, then
		// each branch sets the position to where its text begins. The string itself changes only
		// at the end, when Result is complete.
		CMStr Result;
		mint Start = _Stream.f_GetPosition();
		// A position beyond the end would give a negative size, which is treated as no bytes.
		mint nBytes = _Stream.f_GetLength() - Start;
		if (nBytes < 0)
			nBytes = 0;
		unsigned char Mark[4] = {};
		mint nMark = nBytes < 4 ? nBytes : 4;
		if (nMark > 0)
			_Stream.f_ConsumeBytes(Mark, nMark);

		// Four bytes are required, so a stream holding only FF FE falls through to the 16-bit
		// branch.
		bool bUTF32LE = nBytes >= 4 && Mark[0] != 0 && Mark[0] == 0xFF && Mark[1] == 0xFE && Mark[2] == 0 && Mark[3] == 0;
		bool bUTF32BE = nBytes >= 4 && Mark[0] == 0 && Mark[1] == 0 && Mark[2] == 0xFE && Mark[3] == 0xFF;
		if (bUTF32LE || bUTF32BE)
		{
			_Stream.f_SetPosition(Start + 4);
			// A trailing partial unit is left unread: 14 bytes are the mark, two whole units and 2
			// bytes over.
			mint nUnits = (nBytes - 4) / 4;
			CUStr Units;
			if (nUnits > 0)
			{
				Units.f_Reserve(nUnits + 1, true);
				unsigned long *pUnits = Units.f_GetBuffer();
				_Stream.f_ConsumeBytes(pUnits, nUnits * 4);
				// f_SetLen(-1) below takes the length from the terminator, so the terminator must
				// be in place first.
				pUnits[nUnits] = 0;
				if (bUTF32BE)
				{
					// Zero reads the same in both byte orders, so the swap can stop at the first
					// one, which is also where the text will end.
					for (mint i = 0; i < nUnits && pUnits[i]; ++i)
						pUnits[i] = __builtin_bswap32(uint32_t(pUnits[i]));
				}
				Units.f_SetLen(-1);
			}
			// Text from a 32-bit stream keeps its 32-bit width even if it would fit a narrower
			// one.
			Result.fp_Take(std::move(Units));
		}
		else if (nBytes >= 3 && fg_UTF8MarkLength(reinterpret_cast<char const *>(Mark), nMark))
		{
			_Stream.f_SetPosition(Start + 3);
			CStr Bytes;
			mint nText = nBytes - 3;
			if (nText > 0)
			{
				Bytes.f_Reserve(nText + 1, true);
				_Stream.f_ConsumeBytes(Bytes.f_GetBuffer(), nText);
				Bytes.f_GetBuffer()[nText] = 0;
				Bytes.f_SetLen(-1);
			}
			Result = fsp_DecodeUTF8(Bytes.f_GetStr(), &Bytes);
		}
		else if (nBytes >= 2 && ((Mark[0] == 0xFF && Mark[1] == 0xFE) || (Mark[0] == 0xFE && Mark[1] == 0xFF)))
		{
			bool bBigEndian = Mark[0] == 0xFE;
			_Stream.f_SetPosition(Start + 2);
			// An odd last byte is ignored: 7 bytes are the mark, two units and one byte over.
			mint nUnits = (nBytes - 2) / 2;
			CWStr Units;
			if (nUnits > 0)
			{
				Units.f_Reserve(nUnits + 1, true);
				wchar_t *pUnits = Units.f_GetBuffer();
				_Stream.f_ConsumeBytes(pUnits, nUnits * 2);
				pUnits[nUnits] = 0;
				if (bBigEndian)
				{
					for (mint i = 0; i < nUnits && pUnits[i]; ++i)
						pUnits[i] = wchar_t(__builtin_bswap16(uint16_t(pUnits[i])));
				}
				Units.f_SetLen(-1);
			}
			Result = fsp_DecodeUTF16(Units.f_GetStr(), &Units);
		}
		else
		{
			// The probed bytes belong to the text here, so reading starts over from the original
			// position.
			_Stream.f_SetPosition(Start);
			CStr Bytes;
			if (nBytes > 0)
			{
				Bytes.f_Reserve(nBytes + 1, true);
				_Stream.f_ConsumeBytes(Bytes.f_GetBuffer(), nBytes);
				Bytes.f_GetBuffer()[nBytes] = 0;
				Bytes.f_SetLen(-1);
			}
			// Taken without decoding, so each byte is one character; the bytes C3 A9 stay two
			// characters and do not become U+00E9. A zero byte ends the text.
			Result.fp_Take(std::move(Bytes));
		}
		*this = std::move(Result);
	}

	// ---------------------------------------------------------------------------------------------------
	// Reading out

	mint CMStr::f_GetLen() const noexcept
	{
		// Counts units of the held width. U+1F600 counts as one in 32-bit text but as two where
		// wide text holds it as a surrogate pair.
		switch (m_Type)
		{
		case EType_Char:
			return m_Str.f_GetLen();
		case EType_Wide:
			return m_WStr.f_GetLen();
		case EType_UTF32:
			return m_UStr.f_GetLen();
		default:
			return 0;
		}
	}

	uint32_t CMStr::f_GetCharAt(mint _Index) const noexcept
	{
		// The index is not checked against the length; the caller must keep it inside the text.
		return f_VisitText([&](auto const *_pText) { return NPrivate::fg_UnitCodePoint(_pText[_Index]); });
	}

	namespace
	{
		template <typename t_CStr>
		void fg_ReplaceUnits(t_CStr &io_String, uint32_t _From, uint32_t _To)
		{
			using CChar = typename t_CStr::CChar;
			mint Length = io_String.f_GetLen();
			if (Length <= 0)
				return;
			// The present text is edited in place and has to survive this call, unlike in the
			// builders, which reserve for new content.
			io_String.f_Reserve(Length + 1);
			CChar *pText = io_String.f_GetBuffer();
			for (mint i = 0; pText[i]; ++i)
			{
				if (NPrivate::fg_UnitCodePoint(pText[i]) == _From)
					pText[i] = CChar(_To);
			}
			// Replacing '/' by zero in "a/b/c" leaves "a" with length 1.
			if (_To == 0)
				io_String.f_SetLen(-1); // the text now ends at the first replaced character
		}
	}

	CMStr &CMStr::f_ReplaceChar(char _From, char _To)
	{
		// Goes through uint8_t so that a char of 0xE9 matches U+00E9 and not a sign-extended
		// value.
		uint32_t From = uint8_t(_From);
		uint32_t To = uint8_t(_To);
		fp_VisitHeld([&](auto &_Held) { fg_ReplaceUnits(_Held, From, To); });
		return *this;
	}

	int32_t CMStr::f_ToInt(int32_t _Default) const noexcept
	{
		// Without text there is nothing to parse and the default is returned directly; otherwise
		// the parser receives it as its fallback.
		if (m_Type == EType_None)
			return _Default;
		return f_VisitText([&](auto const *_pText) { return fg_ParseNumber<int32_t>(_pText, _Default, decltype(_pText)(nullptr), 1, 10); });
	}

	float CMStr::f_ToFloat(float _Default) const noexcept
	{
		if (m_Type == EType_None)
			return _Default;
		return f_VisitText([&](auto const *_pText) { return fg_ParseNumber<float>(_pText, _Default, decltype(_pText)(nullptr), 1); });
	}

	CStr CMStr::f_GetCharStr() const
	{
		// Held char text is returned with its tag. Wider text is cut unit by unit, so U+20AC comes
		// out as the byte 0xAC; f_GetStrEncoded is the variant that keeps such characters.
		if (m_Type == EType_Char)
			return m_Str;
		return f_VisitText([&](auto const *_pText) { return fg_BuildCast<CStr>(_pText, f_GetLen()); });
	}

	CStr CMStr::fp_GetCharStrInto(CStr &io_Work) const
	{
		// io_Work is written only when a conversion is needed; for char text it keeps its old
		// content.
		if (m_Type == EType_Char)
			return m_Str;
		io_Work = f_GetCharStr();
		return io_Work;
	}

	CWStr CMStr::fp_GetWStrUnits() const
	{
		// Wide text is returned as held. 32-bit units are cut to 16 bits and not split into pairs:
		// U+1F600 becomes F600, where f_GetWStr would give D83D DE00.
		if (m_Type == EType_Wide)
			return m_WStr;
		return f_VisitText([&](auto const *_pText) { return fg_BuildCast<CWStr>(_pText, f_GetLen()); });
	}

	CStr CMStr::f_GetStrEncoded(CStr &io_Work, bool _bMark, bool _bForceUTF8) const
	{
		io_Work.f_Clear();
		if (m_Type == EType_None)
			return io_Work;
		mint Length = f_GetLen();
		f_VisitText([&](auto const *_pText) {
			// Unless UTF-8 is forced, text up to 0xFF is returned one byte per character, and
			// _bMark then has no effect.
			uint32_t Max = fg_MaxCodePoint(_pText);
			if (!_bForceUTF8 && Max <= 0xFF)
			{
				io_Work = fg_BuildCast<CStr>(_pText, Length);
				return;
			}
			// UTF-8: surrogates of 16-bit text are encoded one by one, as the units they are.
			mint nBytes = _bMark ? 3 : 0;
			// The exact size is summed before anything is written, because it fixes both the
			// buffer and the encoder's end pointer. U+00E9 followed by U+20AC takes 2 + 3 bytes,
			// or 8 with the mark.
			for (mint i = 0; i < Length; ++i)
				nBytes += fg_UTF8Length(NPrivate::fg_UnitCodePoint(_pText[i]));
			if (nBytes == 0)
				return;
			io_Work.f_Reserve(nBytes + 1, true);
			char *pCursor = io_Work.f_GetBuffer();
			char *pEnd = pCursor + nBytes;
			if (_bMark)
			{
				*pCursor++ = char(0xEF);
				*pCursor++ = char(0xBB);
				*pCursor++ = char(0xBF);
			}
			for (mint i = 0; i < Length; ++i)
				fg_EncodeUTF8(NPrivate::fg_UnitCodePoint(_pText[i]), pCursor, pEnd);
			io_Work.f_SetLen(nBytes);
			// With this tag, assigning the result to a CMStr decodes it as UTF-8; a one-unit tag
			// would keep the bytes as separate characters unless a mark came first.
			io_Work.f_SetType(EStrType_Unicode);
		});
		return io_Work;
	}

	CWStr CMStr::f_GetWStr(bool _bUTF16) const
	{
		// The flag only selects the tag, and only for text whose units all fit in 16 bits; the
		// units themselves are the same either way.
		EStrType Type = _bUTF16 ? EStrType_Unicode : EStrType_OneUnit;
		switch (m_Type)
		{
		case EType_Char:
			return fg_BuildCast<CWStr>(m_Str.f_GetStr(), m_Str.f_GetLen(), Type);
		case EType_Wide:
			return fg_BuildCast<CWStr>(m_WStr.f_GetStr(), m_WStr.f_GetLen(), Type);
		case EType_UTF32:
			break;
		default:
			return CWStr();
		}
		unsigned long const *pText = m_UStr.f_GetStr();
		mint Length = m_UStr.f_GetLen();
		if (fg_MaxCodePoint(pText) <= 0xFFFF)
			return fg_BuildCast<CWStr>(pText, Length, Type);
		mint nUnits = 0;
		// Code points above 0xFFFF take two units, so "A" followed by U+1F600 needs three.
		for (mint i = 0; i < Length; ++i)
			nUnits += fg_UTF16Length(uint32_t(pText[i]));
		CWStr Result;
		Result.f_Reserve(nUnits + 1, true);
		wchar_t *pCursor = Result.f_GetBuffer();
		wchar_t *pEnd = pCursor + nUnits;
		for (mint i = 0; i < Length; ++i)
			fg_EncodeUTF16(uint32_t(pText[i]), pCursor, pEnd);
		Result.f_SetLen(nUnits);
		// Text containing pairs is tagged Unicode even when _bUTF16 is false, since its units are
		// no longer one character each.
		Result.f_SetType(EStrType_Unicode);
		return Result;
	}

	CWStr CMStr::f_GetWStrUTF16() const
	{
		CWStr Result = f_GetWStr(false);
		// Split text already carries the Unicode tag and is not converted a second time; a result
		// without a block is returned as it is.
		if (Result.f_GetBlock() && Result.f_GetType() != EStrType_Unicode)
			Result.f_ConvertTo(EStrType_Unicode);
		return Result;
	}

	// ---------------------------------------------------------------------------------------------------
	// Operations

	CMStr &CMStr::operator+=(CMStr const &_Other)
	{
		if (_Other.m_Type == EType_None)
			return *this;
		// Held first: the other may be this object or share its block.
		CMStr Other(_Other);
		// The target takes the wider of the two widths and never becomes narrower: char "a" plus a
		// wide U+20AC gives wide text of two units.
		f_Widen(Other.m_Type > m_Type ? Other.m_Type : m_Type);
		Other.f_VisitText([&](auto const *_pText) {
			mint Length = Other.f_GetLen();
			// The outer visit fixes the source width and the inner one the target width. After the
			// widening above, the target units are at least as wide as the source units.
			fp_VisitHeld([&](auto &_Held) { fg_StrAddUnitsCast(_Held, _pText, Length); });
		});
		return *this;
	}

	CMStr &CMStr::f_AddChar(char _Char)
	{
		// Gives an object without text a char handle to append to; any held text keeps its width.
		f_Widen(EType_Char);
		unsigned char Unit = (unsigned char)_Char;
		fp_VisitHeld([&](auto &_Held) { fg_StrAddUnitsCast(_Held, &Unit, 1); });
		return *this;
	}

	void CMStr::f_AppendCharsTo(CStr &io_String) const
	{
		f_VisitText([&](auto const *_pText) { fg_StrAddUnitsCast(io_String, _pText, f_GetLen()); });
	}

	CMStr CMStr::f_Left(mint _Count) const
	{
		return fp_Cut([&](auto const &_String) { return _String.f_Left(_Count); });
	}

	CMStr CMStr::f_Extract(mint _Position, mint _Count) const
	{
		return fp_Cut([&](auto const &_String) { return _String.f_Extract(_Position, _Count); });
	}

	CMStr CMStr::f_Extract(mint _Position) const
	{
		return fp_Cut([&](auto const &_String) { return _String.f_Extract(_Position); });
	}

	CMStr CMStr::f_TrimRight() const
	{
		return fp_Cut([&](auto const &_String) { return _String.f_TrimRight(); });
	}

	mint CMStr::f_FindCharReverse(char _Char) const noexcept
	{
		uint32_t CodePoint = (unsigned char)_Char;
		mint Length = f_GetLen();
		return f_VisitText([&](auto const *_pText) -> mint {
			// Empty text starts at -1, so the loop is skipped and the result is -1. The index
			// found counts units of the held width.
			for (mint i = Length - 1; i >= 0; --i)
			{
				if (NPrivate::fg_UnitCodePoint(_pText[i]) == CodePoint)
					return i;
			}
			return -1;
		});
	}

	// Gives the first '/', which for "ab/c/d" is 2, or -1 when the text has none.
	mint CMStr::f_FindSlash() const noexcept
	{
		return f_VisitText([&](auto const *_pText) -> mint {
			for (mint i = 0; _pText[i]; ++i)
			{
				if (NPrivate::fg_UnitCodePoint(_pText[i]) == '/')
					return i;
			}
			return -1;
		});
	}

	// Narrowed results are taken as they are: going through the decoding assignment would read a
	// leading U+00EF U+00BB U+00BF as a UTF-8 mark, or drop a leading U+FEFF.
	void CMStr::f_Narrow()
	{
		if (m_Type != EType_Wide && m_Type != EType_UTF32)
			return;
		mint Length = f_GetLen();
		// _pText points into the handle that fp_Take is about to replace. This works because
		// fg_BuildCast has finished its copy before fp_Take runs.
		f_VisitText([&](auto const *_pText) {
			uint32_t Max = fg_MaxCodePoint(_pText);
			// Empty text keeps its width, and text with a code point above 0xFFFF has no narrower
			// one.
			if (Max == 0 || Max > 0xFFFF)
				return;
			// A 32-bit text whose highest code point is 0xE9 becomes char text and one with 0x20AC
			// becomes wide. Wide text with 0x20AC matches neither case and stays as it is.
			if (Max < 0x100)
				fp_Take(fg_BuildCast<CStr>(_pText, Length));
			else if (m_Type == EType_UTF32)
				fp_Take(fg_BuildCast<CWStr>(_pText, Length));
		});
	}

	CStrNonTracked fg_StrNonTrackedFromMStr(CMStr const &_String)
	{
		CStr Encoded = _String.f_GetStrEncoded(false, false);
		CStrNonTracked Result;
		// The tag is copied along with the bytes, as it alone tells one-byte characters from UTF-8
		// when the result is later assigned to a CMStr.
		Result.f_SetUnits(Encoded.f_GetStr(), Encoded.f_GetLen(), Encoded.f_GetType());
		return Result;
	}

	CStrNonTracked fg_StrNonTrackedFromStream(NStream::CBinaryStream &_Stream)
	{
		return fg_StrNonTrackedFromMStr(CMStr(_Stream));
	}

	// The string classes are instantiated where CMStr is unknown; their members that reach across widths are
	// instantiated here.
	template int64_t TCStr<CStrTraits_CStr>::f_Compare(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CStr>::f_CompareNoCase(CMStr const &) const noexcept;
	template mint TCStr<CStrTraits_CStr>::f_Find(CMStr const &) const noexcept;
	template TCStr<CStrTraits_CStr> &TCStr<CStrTraits_CStr>::f_AddStrRaw(unsigned long const *, mint);
	template TCStr<CStrTraits_CStr> &TCStr<CStrTraits_CStr>::operator=(CMStr const &);
	template TCStr<CStrTraits_CStr> TCStr<CStrTraits_CStr>::fs_CreateRaw(wchar_t const *, mint);
	template int64_t TCStr<CStrTraits_CWStr>::f_Compare(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CWStr>::f_CompareNoCase(CMStr const &) const noexcept;
	template mint TCStr<CStrTraits_CWStr>::f_Find(CMStr const &) const noexcept;
	template TCStr<CStrTraits_CWStr> &TCStr<CStrTraits_CWStr>::f_AddStrRaw(unsigned long const *, mint);
	template TCStr<CStrTraits_CWStr> &TCStr<CStrTraits_CWStr>::operator=(CMStr const &);
	// Each of these lines emits code for exactly the signature it names. A call to a combination
	// not listed links only if that member is instantiated somewhere else.
	template int64_t TCStr<CStrTraits_CUStr>::f_Compare(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CUStr>::f_CompareNoCase(CMStr const &) const noexcept;
	template mint TCStr<CStrTraits_CUStr>::f_Find(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CStrNonTracked>::f_Compare(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CStrNonTracked>::f_CompareNoCase(CMStr const &) const noexcept;
	template mint TCStr<CStrTraits_CStrNonTracked>::f_Find(CMStr const &) const noexcept;
	template TCStr<CStrTraits_CStrNonTracked> &TCStr<CStrTraits_CStrNonTracked>::f_AddStrRaw(unsigned long const *, mint);
	template TCStr<CStrTraits_CStrNonTracked> &TCStr<CStrTraits_CStrNonTracked>::operator=(CMStr const &);
	template TCStr<CStrTraits_CStrNonTracked> TCStr<CStrTraits_CStrNonTracked>::fs_CreateRaw(wchar_t const *, mint);
	template int64_t TCStr<CStrTraits_CWStrNonTracked>::f_Compare(CMStr const &) const noexcept;
	template int64_t TCStr<CStrTraits_CWStrNonTracked>::f_CompareNoCase(CMStr const &) const noexcept;
	template mint TCStr<CStrTraits_CWStrNonTracked>::f_Find(CMStr const &) const noexcept;
	template TCStr<CStrTraits_CWStrNonTracked> &TCStr<CStrTraits_CWStrNonTracked>::f_AddStrRaw(unsigned long const *, mint);
	template TCStr<CStrTraits_CWStrNonTracked> &TCStr<CStrTraits_CWStrNonTracked>::operator=(CMStr const &);
}
