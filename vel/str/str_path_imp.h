#pragma once

// The path-part templates behind the path strings and the Windows path forms, for any TCStr width and heap. Cuts
// keep the source's tag; only '/', '\', ':' and '.' are looked at, all single units in every encoding.

#include <type_traits>

#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NFile::NPrivate
{
	template <typename t_CStr>
	using TCPathChar = typename t_CStr::CChar;

	// A copy with every separator of one kind turned into the other; shares the block when there is none.
	template <typename t_CStr>
	t_CStr fg_PathReplaceSeparator(t_CStr const &_Path, char _From, char _To)
	{
		using CChar = typename t_CStr::CChar;
		CChar const From = CChar(uint8_t(_From));
		CChar const To = CChar(uint8_t(_To));
		t_CStr Copy(_Path);
		mint Length = Copy.f_GetLen();
		auto const *pText = Copy.f_GetStr();
		mint First = 0;
		while (First < Length && pText[First] != From)
			++First;
		if (First == Length)
			return Copy;
		Copy.f_Reserve(Length + 1, false);
		auto *pWrite = Copy.f_GetBuffer();
		for (mint i = First; i < Length; ++i)
		{
			if (pWrite[i] == From)
				pWrite[i] = To;
		}
		return Copy;
	}

	// The framework side: every '\' read as '/'.
	template <typename t_CStr>
	t_CStr fg_PathWithSlashes(t_CStr const &_Path)
	{
		return fg_PathReplaceSeparator(_Path, '\\', '/');
	}

	// The Windows side: every '/' written as '\'.
	template <typename t_CStr>
	t_CStr fg_PathWithBackslashes(t_CStr const &_Path)
	{
		return fg_PathReplaceSeparator(_Path, '/', '\\');
	}

	template <typename t_CChar>
	mint fg_PathFindLast(t_CChar const *_pText, mint _Length, char _Char) noexcept
	{
		for (mint i = _Length - 1; i >= 0; --i)
		{
			if (_pText[i] == t_CChar(_Char))
				return i;
		}
		return -1;
	}

	// Whether the text starts with the 8-bit text, unit for unit.
	template <typename t_CChar>
	bool fg_PathStartsWith(t_CChar const *_pText, mint _Length, char const *_pStart) noexcept
	{
		mint i = 0;
		for (; _pStart[i]; ++i)
		{
			if (i >= _Length || _pText[i] != t_CChar(uint8_t(_pStart[i])))
				return false;
		}
		return true;
	}

	// A path with its separators converted and the position of its last '/' (-1 without one).
	template <typename t_CStr>
	struct TCPathSlashed
	{
		t_CStr m_Path;
		mint m_LastSlash;
	};

	template <typename t_CStr>
	TCPathSlashed<t_CStr> fg_PathSlashed(t_CStr const &_Path)
	{
		TCPathSlashed<t_CStr> Result{fg_PathWithSlashes(_Path), -1};
		Result.m_LastSlash = fg_PathFindLast(Result.m_Path.f_GetStr(), Result.m_Path.f_GetLen(), '/');
		return Result;
	}

	template <typename t_CStr>
	t_CStr fg_PathDirectory(t_CStr const &_Path)
	{
		if (_Path.f_IsEmpty() || (_Path.f_GetLen() == 1 && _Path.f_GetStr()[0] == '/'))
			return t_CStr();
		auto [Path, Slash] = fg_PathSlashed(_Path);
		if (Slash == 0)
			return t_CStr("/");
		if (Slash > 0)
			return Path.f_Left(Slash);
		return t_CStr();
	}

	template <typename t_CStr>
	t_CStr fg_PathFileName(t_CStr const &_Path)
	{
		if (_Path.f_IsEmpty())
			return t_CStr();
		auto [Path, Slash] = fg_PathSlashed(_Path);
		return Slash >= 0 ? Path.f_Extract(Slash + 1) : Path;
	}

	template <typename t_CStr>
	t_CStr fg_PathFileNameNoExtension(t_CStr const &_Path)
	{
		if (_Path.f_IsEmpty())
			return t_CStr();
		auto [Path, Slash] = fg_PathSlashed(_Path);
		mint Dot = fg_PathFindLast(Path.f_GetStr(), Path.f_GetLen(), '.');
		if (Dot > Slash)
			return Path.f_Extract(Slash + 1, Dot - Slash - 1);
		return Path.f_Extract(Slash + 1);
	}

	template <typename t_CStr>
	t_CStr fg_PathRoot(t_CStr const &_Path)
	{
		if (_Path.f_IsEmpty())
			return t_CStr();
		t_CStr Path = fg_PathWithSlashes(_Path);
		mint Length = Path.f_GetLen();
		auto const *pText = Path.f_GetStr();
		if (Length < 2)
			return t_CStr();
		if (pText[1] == ':')
			return Path.f_Left(2);
		if (pText[0] == '/' && pText[1] == '/')
		{
			mint End = 2;
			while (End < Length && pText[End] != '/')
				++End;
			return Path.f_Left(End);
		}
		return t_CStr();
	}

	// The handle of the width a CMStr holds (the null one of that width when it holds another).
	template <typename t_CStr>
	t_CStr const &fg_HeldText(NStr::CMStr const &_String) noexcept
	{
		if constexpr (std::is_same_v<t_CStr, NStr::CStr>)
			return _String.f_GetHeldChar();
		else if constexpr (std::is_same_v<t_CStr, NStr::CWStr>)
			return _String.f_GetHeldWide();
		else
			return _String.f_GetHeldUTF32();
	}

	// The operation on the handle of the width the CMStr holds. A result of one unit per character keeps
	// that width when it goes back into a CMStr.
	template <typename t_CFunctor>
	NStr::CMStr fg_OnHeldWidth(NStr::CMStr const &_String, t_CFunctor &&_Functor)
	{
		switch (_String.f_GetType())
		{
		case NStr::CMStr::EType_Char:
			return NStr::CMStr(_Functor(_String.f_GetHeldChar()));
		case NStr::CMStr::EType_Wide:
			return NStr::CMStr(_Functor(_String.f_GetHeldWide()));
		case NStr::CMStr::EType_UTF32:
			return NStr::CMStr(_Functor(_String.f_GetHeldUTF32()));
		default:
			return NStr::CMStr();
		}
	}
}
