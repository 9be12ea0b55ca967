/*
 * Splits one written definition around a placeholder choice into a fixed head and tail, then
 * streams the head, a line per choice and the tail to a sink. The constructor does the splitting
 * and derives the line prefixes; the const methods only read them. Digest and text share fp_Write,
 * so they agree as long as the caller's enumeration gives the same values in the same order on
 * both passes.
 */
#include "authintegration/sync/changes/user_choices.h"

#include <stdexcept>

#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		constexpr char const *mc_pChoiceKey = "Choice";
		// What stands between the key and the value of a new child.
		constexpr char const *mc_pKeyGap = " ";
		// No directory value holds these control characters; the placeholder must not match anything else.
		constexpr char const *mc_pPlaceholder = "\x01\x02" "choices placeholder" "\x02\x01";

		std::wstring fg_WideOf(CMStr const &_Text)
		{
			return fg_Wide(fg_Str(_Text));
		}

		CMStr fg_Blanks(std::string const &_Text)
		{
			return CMStr(CStr(_Text.c_str()));
		}

		// The key's part of a line, as the writer's line prefix sees it: every character not whitespace a blank.
		std::string fg_KeyLinePrefix()
		{
			return std::string(std::char_traits<char>::length(mc_pChoiceKey), ' ') + mc_pKeyGap;
		}
	}

	CChoicesDefinition::CChoicesDefinition(NVel::NRegistry::CRegistryPreserve const &_Definition, char const *_pPath, bool _bAnyChoice)
		: m_bAnyChoice(_bAnyChoice)
	{
		NVel::NRegistry::CRegistryPreserve Copy(_Definition);
		NVel::NRegistry::CRegistryPreserve &Node = Copy.f_FindOrCreateChild(_pPath);
		// The node is created above even without a choice, so it is still written. The whole
		// output then sits in m_Before, m_After stays empty and fp_Write never calls the
		// enumeration.
		if (!_bAnyChoice)
		{
			m_Before = fg_WideOf(Copy.f_GenerateStr());
			return;
		}
		Node.f_FindOrCreateChild(mc_pChoiceKey, true).f_SetValue(CMStr(mc_pPlaceholder));
		std::wstring const Frame = fg_WideOf(Copy.f_GenerateStr());

		CMStr PlaceholderToken;
		NVel::NRegistry::fg_WriteRegistryToken(CMStr(mc_pPlaceholder), PlaceholderToken, false, CMStr());
		std::wstring const Key = fg_WideOf(CMStr(mc_pChoiceKey)) + fg_WideOf(CMStr(mc_pKeyGap));
		std::wstring const Line = Key + fg_WideOf(PlaceholderToken) + L"\r\n";
		// The match starts at the key, so the indentation the writer put before it stays in
		// m_Before. No match, or a second one, leaves no certain place to cut.
		size_t const Start = Frame.find(Line);
		if (Start == std::wstring::npos || Frame.find(Line, Start + 1) != std::wstring::npos)
			throw std::runtime_error("The custom-settings definition could not be written with the users' choices");
		m_Before = Frame.substr(0, Start);
		m_After = Frame.substr(Start + Line.size());

		// A child's depth: one level per key of the path.
		std::string Tabs(1, '\t');
		// "A/B/Choices" has two separators, so its children get 1 + 2 = 3 tabs; m_LinePrefix adds
		// 7 blanks for "Choice" and the gap.
		for (char const *pChar = _pPath; *pChar; ++pChar)
		{
			if (*pChar == '/')
				Tabs += '\t';
		}
		m_Indentation = fg_Blanks(Tabs);
		m_LinePrefix = fg_Blanks(Tabs + fg_KeyLinePrefix());

		size_t const LastFeed = m_Before.rfind(L'\n');
		size_t const LineStart = LastFeed == std::wstring::npos ? 0 : LastFeed + 1;
		std::string First;
		// Whitespace is kept and any other character becomes one blank, so the prefix is as long
		// as what precedes the first key on its line.
		for (size_t i = LineStart; i < m_Before.size(); ++i)
		{
			wchar_t const Char = m_Before[i];
			First += (Char == 32 || Char == 9 || Char == 10 || Char == 13 || Char == 8) ? char(Char) : ' ';
		}
		m_FirstLinePrefix = fg_Blanks(First + fg_KeyLinePrefix());
	}

	void CChoicesDefinition::fp_Write(FEachChoice const &_fEachChoice, std::function<void(std::wstring const &_Piece)> const &_fOut) const
	{
		_fOut(m_Before);
		if (m_bAnyChoice)
		{
			bool bFirst = true;
			CMStr const Key = CMStr(mc_pChoiceKey) + CMStr(mc_pKeyGap);
			CMStr const LineBreak = "\r\n";
			_fEachChoice(
				[&](CMStr const &_Value)
				{
					// The first line gets no indentation because m_Before already ends with it.
					CMStr Line = bFirst ? Key : m_Indentation + Key;
					NVel::NRegistry::fg_WriteRegistryToken(_Value, Line, false, bFirst ? m_FirstLinePrefix : m_LinePrefix);
					Line += LineBreak;
					bFirst = false;
					_fOut(fg_WideOf(Line));
				});
		}
		_fOut(m_After);
	}

	CDefinitionDigest CChoicesDefinition::f_Digest(FEachChoice const &_fEachChoice) const
	{
		CDefinitionDigest Digest;
		fp_Write(_fEachChoice, [&](std::wstring const &_Piece) { Digest.f_Add(_Piece); });
		return Digest;
	}

	std::wstring CChoicesDefinition::f_Text(FEachChoice const &_fEachChoice, uint64_t _Length) const
	{
		std::wstring Text;
		// The length only sizes the buffer: too small a value costs reallocations, not text.
		Text.reserve(size_t(_Length));
		fp_Write(_fEachChoice, [&](std::wstring const &_Piece) { Text += _Piece; });
		return Text;
	}
}
