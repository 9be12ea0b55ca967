#pragma once

// CMStr: text held in one of three unit widths (8, 16 or 32 bits), filled in the narrowest width that
// holds every character when it comes from outside text. Copies share one reference-counted string.
// Type 0 holds nothing and reads as the empty text everywhere.

#include <cstdint>
#include <new>
#include <utility>

#include "vel/core/types.h"
#include "vel/str/str.h"
#include "vel/str/str_cross_width.h"

namespace NVel::NStream
{
	class CBinaryStream;
}

namespace NVel::NStr
{
	class CMStr
	{
	public:
		enum EType : int32_t
		{
			EType_None = 0,
			EType_Char = 1,
			EType_Wide = 2,
			EType_UTF32 = 3
		};

		CMStr() noexcept
		{
		}

		CMStr(CMStr const &_Other) noexcept
			: m_Type(_Other.m_Type)
		{
			fp_ConstructHandle(_Other);
		}

		CMStr(CMStr &&_Other) noexcept
			: m_Type(_Other.m_Type)
		{
			m_pBlock = _Other.m_pBlock;
			_Other.m_pBlock = nullptr;
			_Other.m_Type = EType_None;
		}

		~CMStr()
		{
			fp_ReleaseHandle();
		}

		CMStr &operator=(CMStr const &_Other) noexcept;
		CMStr &operator=(CMStr &&_Other) noexcept
		{
			if (this != &_Other)
			{
				fp_ReleaseHandle();
				m_Type = _Other.m_Type;
				m_pBlock = _Other.m_pBlock;
				_Other.m_pBlock = nullptr;
				_Other.m_Type = EType_None;
			}
			return *this;
		}

		// Element operations for containers: copies share the source's block; destruction leaves type 0.
		static void fs_CopyConstruct(CMStr *o_pTarget, CMStr const &_Source) noexcept
		{
			::new (o_pTarget) CMStr(_Source);
		}
		static void fs_CopyConstructArray(CMStr *o_pTarget, CMStr const *_pSource, mint _Count) noexcept
		{
			for (mint i = 0; i < _Count; ++i)
				::new (o_pTarget + i) CMStr(_pSource[i]);
		}
		static void fs_DestructArray(CMStr *io_pElements, mint _Count) noexcept
		{
			for (mint i = 0; i < _Count; ++i)
				io_pElements[i].fp_ReleaseHandle();
		}

		// 8-bit C text as Latin-1, not decoded.
		CMStr(char const *_pText);
		// Decoded by the string's tag into the narrowest width.
		CMStr(CStr const &_String);
		CMStr(CWStr const &_String);
		CMStr(CUStr const &_String);
		// Everything from the stream's position to its end, decoded by the byte-order mark at its start.
		explicit CMStr(NStream::CBinaryStream &_Stream);

		CMStr &operator=(char const *_pText);
		CMStr &operator=(CStr const &_String);
		CMStr &operator=(CWStr const &_String);
		CMStr &operator=(CStrNonTracked const &_String);
		// Tag 1 shares the block (type 3); tag 2 is held in the narrowest width; other tags one code point
		// per unit, type 3.
		CMStr &operator=(CUStr const &_String);

		// n units of UTF-16 text (n < 0: up to the NUL) in the narrowest width; an empty text or n = 0
		// leaves the value as it was.
		void f_SetStr(wchar_t const *_pText, mint _Count);

		// -------------------------------------------------------------------------------------------------
		// Reading

		int32_t f_GetType() const noexcept
		{
			return m_Type;
		}

		// The held handle of a width (null when another type is held).
		CStr const &f_GetHeldChar() const noexcept
		{
			return m_Type == EType_Char ? fp_Str() : mc_NullStr;
		}
		CWStr const &f_GetHeldWide() const noexcept
		{
			return m_Type == EType_Wide ? fp_WStr() : mc_NullWStr;
		}
		CUStr const &f_GetHeldUTF32() const noexcept
		{
			return m_Type == EType_UTF32 ? fp_UStr() : mc_NullUStr;
		}

		bool f_IsEmpty() const noexcept
		{
			return m_Type == EType_None || !m_pBlock || f_GetCharAt(0) == 0;
		}
		bool f_IsZeroLength() const noexcept
		{
			return m_Type == EType_None || !m_pBlock || f_GetLen() == 0;
		}
		// Characters held.
		mint f_GetLen() const noexcept;
		// The code point at an index below the length (the terminator at the length).
		uint32_t f_GetCharAt(mint _Index) const noexcept;

		// Calls the functor with the held text as a NUL-terminated unit pointer of its width (8-bit empty
		// text for type 0), so cross-width work reads the text in place.
		template <typename t_CFunctor>
		decltype(auto) f_VisitText(t_CFunctor &&_Functor) const
		{
			switch (m_Type)
			{
			case EType_Wide:
				return _Functor(fp_WStr().f_GetStr());
			case EType_UTF32:
				return _Functor(fp_UStr().f_GetStr());
			case EType_Char:
				return _Functor(fp_Str().f_GetStr());
			default:
				return _Functor(CStr::mc_EmptyText + 0);
			}
		}

		CStr f_GetCharStr() const;
		// Latin-1 where allowed and possible, else UTF-8 (tag 2); built in the work string.
		CStr f_GetStrEncoded(CStr &io_Work, bool _bMark, bool _bForceUTF8) const;
		CStr f_GetStrEncoded(bool _bMark = false, bool _bForceUTF8 = false) const
		{
			CStr Work;
			return f_GetStrEncoded(Work, _bMark, _bForceUTF8);
		}
		// _bUTF16 chooses tag 2 or 1; characters above 0xFFFF always give UTF-16 (tag 2).
		CWStr f_GetWStr(bool _bUTF16 = false) const;
		CWStr f_GetWStrUTF16() const;

		// The text read as a base-10 integer or floating-point number, trailing text allowed; the default
		// when there is none (type 0 included).
		int32_t f_ToInt(int32_t _Default = 0) const noexcept;
		float f_ToFloat(float _Default = 0.0f) const noexcept;

		// -------------------------------------------------------------------------------------------------
		// Comparison, concatenation, substrings

		int64_t f_Compare(CMStr const &_Other) const noexcept
		{
			return _Other.f_VisitText([&](auto const *_pRight) {
				return f_VisitText([&](auto const *_pLeft) { return int64_t(fg_StrCmp(_pLeft, _pRight)); });
			});
		}
		bool operator==(CMStr const &_Other) const noexcept
		{
			return f_Compare(_Other) == 0;
		}
		bool operator!=(CMStr const &_Other) const noexcept
		{
			return f_Compare(_Other) != 0;
		}

		CMStr &operator+=(CMStr const &_Other);
		// Latin-1 text, not decoded.
		CMStr &operator+=(char const *_pText)
		{
			return *this += CMStr(_pText);
		}
		CMStr operator+(CMStr const &_Right) const
		{
			CMStr Result(*this);
			Result += _Right;
			return Result;
		}
		// One character 0 to 0xFF in the present width (type 0 becomes type 1).
		CMStr &f_AddChar(char _Char);

		CMStr f_Left(mint _Count) const;
		CMStr f_Extract(mint _Position, mint _Count) const;
		CMStr f_Extract(mint _Position) const;
		CMStr f_TrimRight() const;

		// Position of the last character equal to the code point of the byte, or −1.
		mint f_FindCharReverse(char _Char) const noexcept;
		mint f_FindSlash() const noexcept;

		// Appends the characters' low 8 bits to an 8-bit string; its tag stays.
		void f_AppendCharsTo(CStr &io_String) const;

		// Every character equal to the code point of one byte becomes that of another, in place (the
		// block made private first); up to the first NUL.
		CMStr &f_ReplaceChar(char _From, char _To);

		// Back to the narrowest width that holds every character.
		void f_Narrow();

		// -------------------------------------------------------------------------------------------------
		// Type changes

		// Null text of the given type (0 to 3); nothing when the type is already that one.
		void f_ClearForType(int32_t _Type) noexcept;
		// At least the given width, in place, each character keeping its code point; type 0 becomes empty text.
		void f_Widen(int32_t _Type);

	protected:
		// NUL-terminated UTF-8 / UTF-16 text; the source is the string holding the text (tag 1) or null.
		static CMStr fsp_DecodeUTF8(char const *_pText, CStr const *_pSource);
		static CMStr fsp_DecodeUTF16(wchar_t const *_pText, CWStr const *_pSource);

	private:
		CStr fp_GetCharStrInto(CStr &io_Work) const;
		CWStr fp_GetWStrUnits() const;

		static inline CStr const mc_NullStr;
		static inline CWStr const mc_NullWStr;
		static inline CUStr const mc_NullUStr;

		// The handle of every width is one block pointer; the union names it by the held type.
		CStr &fp_Str() noexcept
		{
			return m_Str;
		}
		CStr const &fp_Str() const noexcept
		{
			return m_Str;
		}
		CWStr &fp_WStr() noexcept
		{
			return m_WStr;
		}
		CWStr const &fp_WStr() const noexcept
		{
			return m_WStr;
		}
		CUStr &fp_UStr() noexcept
		{
			return m_UStr;
		}
		CUStr const &fp_UStr() const noexcept
		{
			return m_UStr;
		}

		void fp_ConstructHandle(CMStr const &_Other) noexcept
		{
			switch (m_Type)
			{
			case EType_Char:
				::new (&m_Str) CStr(_Other.m_Str);
				break;
			case EType_Wide:
				::new (&m_WStr) CWStr(_Other.m_WStr);
				break;
			case EType_UTF32:
				::new (&m_UStr) CUStr(_Other.m_UStr);
				break;
			default:
				m_pBlock = nullptr;
				break;
			}
		}

		void fp_ReleaseHandle() noexcept
		{
			switch (m_Type)
			{
			case EType_Char:
				m_Str.~CStr();
				break;
			case EType_Wide:
				m_WStr.~CWStr();
				break;
			case EType_UTF32:
				m_UStr.~CUStr();
				break;
			default:
				break;
			}
			m_pBlock = nullptr;
			m_Type = EType_None;
		}

		// Takes a built string as the held text of its width, without decoding.
		void fp_Take(CStr &&_String) noexcept;
		void fp_Take(CWStr &&_String) noexcept;
		void fp_Take(CUStr &&_String) noexcept;

		// A new CMStr of the same type holding the cut of the held string (type 0 gives type 0).
		template <typename t_CFunctor>
		CMStr fp_Cut(t_CFunctor &&_Cut) const
		{
			CMStr Result;
			switch (m_Type)
			{
			case EType_Char:
				Result.fp_Take(_Cut(m_Str));
				break;
			case EType_Wide:
				Result.fp_Take(_Cut(m_WStr));
				break;
			case EType_UTF32:
				Result.fp_Take(_Cut(m_UStr));
				break;
			default:
				break;
			}
			return Result;
		}

		void fp_AssignChar(CStr const &_String);
		void fp_AssignWide(CWStr const &_String);
		template <typename t_CStr>
		void fp_AssignUnits(t_CStr const &_String);
		// Calls the functor with the held string of the present width; nothing for type 0.
		template <typename t_CFunctor>
		void fp_VisitHeld(t_CFunctor &&_Functor)
		{
			switch (m_Type)
			{
			case EType_Char:
				_Functor(m_Str);
				break;
			case EType_Wide:
				_Functor(m_WStr);
				break;
			case EType_UTF32:
				_Functor(m_UStr);
				break;
			default:
				break;
			}
		}
		void fp_ReadStream(NStream::CBinaryStream &_Stream);

		int32_t m_Type = EType_None;
		union
		{
			void *m_pBlock = nullptr;
			CStr m_Str;
			CWStr m_WStr;
			CUStr m_UStr;
		};
	};

	static_assert(sizeof(CStr) == sizeof(void *) && sizeof(CWStr) == sizeof(void *) && sizeof(CUStr) == sizeof(void *));

	// The 8-bit form (Latin-1 where possible, else UTF-8) as a non-tracked string; the bodies of the
	// non-tracked string's constructors from a CMStr and from a stream (decoded by its byte-order mark).
	CStrNonTracked fg_StrNonTrackedFromMStr(CMStr const &_String);
	CStrNonTracked fg_StrNonTrackedFromStream(NStream::CBinaryStream &_Stream);

	inline CMStr operator+(char const *_pLeft, CMStr const &_Right)
	{
		return CMStr(_pLeft) + _Right;
	}
	inline CMStr operator+(CMStr const &_Left, char const *_pRight)
	{
		return _Left + CMStr(_pRight);
	}

	// -------------------------------------------------------------------------------------------------
	// A string of one width against a CMStr, each read in its own width.

	template <typename t_CTraits>
	int64_t fg_Compare(TCStr<t_CTraits> const &_Left, CMStr const &_Right) noexcept
	{
		return _Right.f_VisitText([&](auto const *_pRight) { return int64_t(fg_StrCmp(_Left.f_GetStr(), _pRight)); });
	}

	template <typename t_CTraits>
	int64_t fg_CompareNoCase(TCStr<t_CTraits> const &_Left, CMStr const &_Right) noexcept
	{
		return _Right.f_VisitText([&](auto const *_pRight) { return int64_t(fg_StrCmpNoCase(_Left.f_GetStr(), _pRight)); });
	}

	// The empty text (left) against a CMStr without regard to case: −1 when it holds a character.
	inline int64_t fg_CompareNoCaseEmpty(CMStr const &_Right) noexcept
	{
		return _Right.f_IsEmpty() ? 0 : -1;
	}

	// Position of the CMStr's text in the string, in the string's units, or −1 (type 0 gives −1).
	template <typename t_CTraits>
	mint fg_Find(TCStr<t_CTraits> const &_Searched, CMStr const &_Sought) noexcept
	{
		if (_Sought.f_GetType() == CMStr::EType_None)
			return -1;
		return _Sought.f_VisitText([&](auto const *_pSought) { return fg_StrFind(_Searched.f_GetStr(), _pSought); });
	}

	// -------------------------------------------------------------------------------------------------
	// TCStr members that need CMStr complete

	template <typename t_CTraits>
	int64_t TCStr<t_CTraits>::f_Compare(CMStr const &_Other) const noexcept
	{
		return fg_Compare(*this, _Other);
	}

	template <typename t_CTraits>
	int64_t TCStr<t_CTraits>::f_CompareNoCase(CMStr const &_Other) const noexcept
	{
		return fg_CompareNoCase(*this, _Other);
	}

	template <typename t_CTraits>
	mint TCStr<t_CTraits>::f_Find(CMStr const &_Sought) const noexcept
	{
		return fg_Find(*this, _Sought);
	}

	template <typename t_CTraits>
	TCStr<t_CTraits> &TCStr<t_CTraits>::f_AddStrRaw(unsigned long const *_pText, mint _Count)
		requires(mc_UnitSize != 4)
	{
		fg_StrAddRaw(*this, _pText, _Count);
		return *this;
	}

	template <typename t_CTraits>
	TCStr<t_CTraits> TCStr<t_CTraits>::fs_CreateRaw(wchar_t const *_pText, mint _Count)
		requires(mc_UnitSize == 1)
	{
		TCStr Result;
		if (!_pText)
			return Result;
		fg_StrAddUnitsCast(Result, _pText, _Count < 0 ? NPrivate::fg_TextLength(_pText) : _Count);
		return Result;
	}

	template <typename t_CTraits>
	TCStr<t_CTraits> &TCStr<t_CTraits>::operator=(CMStr const &_String)
		requires(mc_UnitSize != 4)
	{
		if constexpr (mc_UnitSize == 1)
		{
			if (_String.f_GetType() == CMStr::EType_Char)
				*this = _String.f_GetHeldChar();
			else
				*this = _String.f_GetStrEncoded();
		}
		else
			*this = _String.f_GetWStr();
		return *this;
	}
}
