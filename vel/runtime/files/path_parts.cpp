#include "vel/runtime/files/path_parts.h"

#include "vel/str/str_path_imp.h"
#include "vel/str/str_compare.h"

namespace NVel::NFile
{
	using NPrivate::fg_OnHeldWidth;

	NStr::CMStr fg_GetDirectory(NStr::CMStr const &_Path)
	{
		NStr::CMStr Result = fg_OnHeldWidth(_Path, [](auto const &_Held) { return NPrivate::fg_PathDirectory(_Held); });
		if (Result.f_GetType() != NStr::CMStr::EType_Char && Result.f_GetLen() == 1 && Result.f_GetCharAt(0) == '/')
			return NStr::CMStr("/"); // made here, not cut out of the input: 8-bit
		return Result;
	}

	NStr::CWStr fg_GetDirectory(NStr::CWStr const &_Path)
	{
		return NPrivate::fg_PathDirectory(_Path);
	}

	NStr::CWStrNonTracked fg_GetDirectoryNonTracked(NStr::CWStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathDirectory(_Path);
	}

	NStr::CStrNonTracked fg_GetDirectoryNonTracked(NStr::CStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathDirectory(_Path);
	}

	NStr::CMStr fg_GetFileName(NStr::CMStr const &_Path)
	{
		return fg_OnHeldWidth(_Path, [](auto const &_Held) { return NPrivate::fg_PathFileName(_Held); });
	}

	NStr::CWStr fg_GetFileName(NStr::CWStr const &_Path)
	{
		return NPrivate::fg_PathFileName(_Path);
	}

	NStr::CWStrNonTracked fg_GetFileNameNonTracked(NStr::CWStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathFileName(_Path);
	}

	NStr::CStrNonTracked fg_GetFileNameNonTracked(NStr::CStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathFileName(_Path);
	}

	NStr::CStrNonTracked fg_GetFileNameNoExtensionNonTracked(NStr::CStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathFileNameNoExtension(_Path);
	}

	NStr::CMStr fg_GetPathRoot(NStr::CMStr const &_Path)
	{
		return fg_OnHeldWidth(_Path, [](auto const &_Held) { return NPrivate::fg_PathRoot(_Held); });
	}

	NStr::CWStr fg_GetPathRoot(NStr::CWStr const &_Path)
	{
		return NPrivate::fg_PathRoot(_Path);
	}

	NStr::CWStrNonTracked fg_GetPathRootNonTracked(NStr::CWStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathRoot(_Path);
	}

	NStr::CStrNonTracked fg_GetPathRootNonTracked(NStr::CStrNonTracked const &_Path)
	{
		return NPrivate::fg_PathRoot(_Path);
	}
}

namespace NVel::NStr
{
	namespace
	{
		template <typename t_CUnit>
		int64_t fg_StrCmpNoCaseNWalk(t_CUnit const *_pText, char const *_pPrefix, mint _Count) noexcept
		{
			// A null text or prefix reads as the empty text.
			static constexpr t_CUnit c_Empty[1] = {};
			if (!_pText)
				_pText = c_Empty;
			if (!_pPrefix)
				_pPrefix = "";
			if (_Count < 1)
				_Count = 1;
			for (mint i = 0; i < _Count; ++i)
			{
				uint32_t Text = fg_FoldCase(_pText[i]);
				uint32_t Prefix = fg_FoldCase(_pPrefix[i]);
				if (Text == 0)
					return Prefix == 0 ? 0 : -1;
				if (Prefix == 0)
					return 1;
				if (Text != Prefix)
					return 2 * (int64_t(Text) - int64_t(Prefix));
			}
			return 0;
		}
	}

	int64_t fg_StrCmpNoCaseN(char const *_pText, char const *_pPrefix, mint _Count) noexcept
	{
		return fg_StrCmpNoCaseNWalk(_pText, _pPrefix, _Count);
	}

	int64_t fg_StrCmpNoCaseN(wchar_t const *_pText, char const *_pPrefix, mint _Count) noexcept
	{
		return fg_StrCmpNoCaseNWalk(_pText, _pPrefix, _Count);
	}

	int64_t fg_StrCmpNoCaseN(unsigned long const *_pText, char const *_pPrefix, mint _Count) noexcept
	{
		return fg_StrCmpNoCaseNWalk(_pText, _pPrefix, _Count);
	}

	int64_t fg_StrCmpNoCaseN(CMStr const &_Text, char const *_pPrefix, mint _Count) noexcept
	{
		return _Text.f_VisitText([&](auto const *_pText) { return fg_StrCmpNoCaseNWalk(_pText, _pPrefix, _Count); });
	}
}
