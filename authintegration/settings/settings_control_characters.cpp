// Names and credentials holding control characters (see the header).

#include "authintegration/settings/settings_control_characters.h"

#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		using NVel::NRegistry::CRegistryPreserve;

		// Fixed texts: the keys are what administrators write.
		constexpr char const *mc_TopLevelKeys[] = {"CorvaneHost", "CorvaneDatabase", "CorvaneUser", "CorvanePassword", "EmailServer",
			"EmailServerLoginName", "EmailServerLoginPassword", "EmailsFromEmail", "EmailSendAdminEmailsTo", "LDAPAuthTarget"};
		constexpr char const *mc_LDAPServerKeys[] = {"Servers", "ServersSASLMethod", "BindDN"};
		constexpr char const *mc_pLDAPServer = "LDAPServer";
		constexpr char const *mc_pWarning = "{}({}): {} holds {} after reading (inside quotes a backslash starts an escape: \\t, \\n, \\r, \\\" or "
											"\\\\); a backslash is written \\\\, as in \"DOMAIN\\\\user:password\"";

		// "a tab", "a line feed and a carriage return", ...; empty without control characters.
		CStr fg_ControlCharacters(CMStr const &_Value)
		{
			CStr Text;
			Text = _Value;
			bool bTab = false, bLineFeed = false, bReturn = false, bOther = false;
			char const *pText = Text.f_GetStr();
			for (NVel::mint i = 0; i < Text.f_GetLen(); ++i)
			{
				// The cast keeps bytes of 0x80 and above, such as those of UTF-8 letters, out of
				// the range test below. As a signed char they would be negative, and so below
				// 0x20.
				uint8_t Char = uint8_t(pText[i]);
				bTab = bTab || Char == 9;
				bLineFeed = bLineFeed || Char == 10;
				bReturn = bReturn || Char == 13;
				bOther = bOther || ((Char < 0x20 || Char == 0x7F) && Char != 9 && Char != 10 && Char != 13);
			}
			// One slot for each flag, so the four names always fit. They are listed in this fixed
			// order, whatever their order in the value.
			char const *pNames[4];
			int nNames = 0;
			if (bTab)
				pNames[nNames++] = "a tab";
			if (bLineFeed)
				pNames[nNames++] = "a line feed";
			if (bReturn)
				pNames[nNames++] = "a carriage return";
			if (bOther)
				pNames[nNames++] = "another control character";
			CStr Names;
			// Three names join as "a tab, a line feed and a carriage return": the first takes no
			// separator, the middle one a comma and the last " and ". With two names the second is
			// also the last, so no comma appears.
			for (int i = 0; i < nNames; ++i)
				Names += CStr(i == 0 ? "" : i == nNames - 1 ? " and " : ", ") + pNames[i];
			return Names;
		}

		// The key array is taken by reference so that its length is deduced; the two lists passed
		// in differ in length.
		template <size_t tf_nKeys>
		void fg_CheckNode(CRegistryPreserve const &_Node, char const *const (&_Keys)[tf_nKeys], CStr const &_FileName, CStrVector &o_Messages)
		{
			for (char const *pKey : _Keys)
			{
				CRegistryPreserve const *pChild = _Node.f_FindChild(CMStr(pKey));
				if (!pChild)
					continue;
				CStr Characters = fg_ControlCharacters(pChild->f_GetValue());
				if (Characters.f_IsEmpty())
					continue;
				int32_t Line = int32_t(pChild->f_GetLine());
				CStr Key(pKey);
				// Arguments fill the braces of mc_pWarning in the order they are added: file,
				// line, key, characters. A change to that text must keep this order.
				NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pWarning);
				Format.f_AddArgument(_FileName);
				Format.f_AddArgument(Line);
				Format.f_AddArgument(Key);
				Format.f_AddArgument(Characters);
				o_Messages.f_Insert(Format.f_GetStr());
			}
		}
	}

	void fg_CheckControlCharacters(CRegistryPreserve const &_Tree, CStr const &_FileName, CStrVector &o_Messages)
	{
		fg_CheckNode(_Tree, mc_TopLevelKeys, _FileName, o_Messages);
		// A file can hold several LDAPServer nodes, so all children are walked instead of finding
		// one by key.
		for (CRegistryPreserve *pNode = _Tree.f_GetFirstChild(); pNode; pNode = pNode->f_GetNextSibling())
		{
			if (pNode->f_GetKey() == CMStr(mc_pLDAPServer))
				fg_CheckNode(*pNode, mc_LDAPServerKeys, _FileName, o_Messages);
		}
	}
}
