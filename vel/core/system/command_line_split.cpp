#include "vel/core/system/command_line_split.h"

#include "vel/runtime/system/command_line.h"

namespace NVel
{
	namespace
	{
		constexpr bool fg_IsBlank(char _Char) noexcept
		{
			return _Char == 8 || _Char == 9 || _Char == 10 || _Char == 13 || _Char == 32;
		}

		// The one scan behind counting and filling. Without a destination nothing is written; with one,
		// each argument is built in o_pScratch (room for the whole line) and stored.
		mint fg_Scan(char const *_pText, mint _Length, NStr::EStrType _Type, char *o_pScratch, NStr::CStr *o_pArguments)
		{
			mint Count = 0;
			mint Current = 0;
			bool bQuoted = false;
			bool bSeparated = false;

			auto fPut = [&](char _Char) {
				if (o_pScratch)
					o_pScratch[Current] = _Char;
				++Current;
			};
			auto fEndArgument = [&] {
				if (o_pArguments)
				{
					NStr::CStr &Argument = o_pArguments[Count];
					Argument = NStr::CStr();
					if (Current)
						Argument.f_AddStr(o_pScratch, Current, _Type);
				}
				++Count;
				Current = 0;
			};

			mint i = 0;
			while (i < _Length)
			{
				char Char = _pText[i];
				if (fg_IsBlank(Char) && !bQuoted)
				{
					fEndArgument();
					while (i < _Length && fg_IsBlank(_pText[i]))
						++i;
					bSeparated = true;
					continue;
				}
				if (Char == '"')
				{
					bQuoted = !bQuoted;
					++i;
					continue;
				}
				if (Char == '\\' && i + 1 < _Length)
				{
					char Next = _pText[i + 1];
					char Escaped = Next == '\\' ? '\\' : Next == '"' ? '"' : Next == 'n' ? '\n' : 0;
					if (Escaped)
					{
						fPut(Escaped);
						i += 2;
						continue;
					}
				}
				fPut(Char);
				++i;
			}
			// Blanks at the end leave an empty last argument, as blanks at the start leave an empty first.
			if (Current || bSeparated)
				fEndArgument();
			return Count;
		}
	}

	mint fg_SplitCommandLine(NStr::CStr const &_CommandLine, NStr::CStr *o_pArguments)
	{
		mint Length = _CommandLine.f_GetLen();
		if (!Length)
			return 0;
		char const *pText = _CommandLine.f_GetStr();
		NStr::EStrType Type = _CommandLine.f_GetType();
		if (!o_pArguments)
			return fg_Scan(pText, Length, Type, nullptr, nullptr);
		NContainer::TCVector<char> Scratch;
		Scratch.f_SetLen(umint(Length), true);
		return fg_Scan(pText, Length, Type, Scratch.f_GetArray(), o_pArguments);
	}

	void CCommandLine::f_Fetch()
	{
		f_Set(NSys::fg_Process_GetCommandLine());
	}

	void CCommandLine::f_Set(NStr::CStr const &_CommandLine)
	{
		m_CommandLine = _CommandLine;
		m_Arguments.f_SetLen(0);
		mint Count = fg_SplitCommandLine(m_CommandLine, nullptr);
		if (Count == 0)
			return;
		m_Arguments.f_SetLen(umint(Count), true);
		fg_SplitCommandLine(m_CommandLine, m_Arguments.f_GetArray());
	}

	void CCommandLine::f_Clear() noexcept
	{
		m_Arguments.f_SetLen(0);
		m_CommandLine = NStr::CStr();
	}
}
