// The keys of the LDAPServer node and its queries, and the check of a parsed file against every key.

#include "authintegration/settings/settings_keys.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "authintegration/ldap/ldap_bind.h"
#include "vel/format/format.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		using NVel::NRegistry::CRegistryPreserve;
		using EForm = ESettingsForm;

		constexpr double mc_Int32Min = double(std::numeric_limits<int32_t>::min());
		constexpr double mc_Int32Max = double(std::numeric_limits<int32_t>::max());

		// Fixed texts: the keys are what administrators write; the defaults are those of the readers in
		// ldap/ldap_connection.cpp and sync/reading/sync_ldap_queries.cpp.
		constexpr CSettingsKey mc_LDAPServerKeys[] = {
			{"Servers", EForm::Text, "", 0, 0, 0, ""},
			mc_LDAPServersPortKey,
			{"ServersUseSSL", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"ServersSigning", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"ServersEncrypt", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"ServersSASLMethod", EForm::Text, "", 0, 0, 0, ""},
			{"BindMethod", EForm::Text, "Negotiate", 0, 0, 0, ""},
			{"BindDN", EForm::Text, "", 0, 0, 0, ""},
			// Logins checked at once against this server (login/login_directory.h); the default is
			// ldap/server_gate.h's.
			{"ConcurrentLoginChecks", EForm::Integer, "8", 0, 1, 64, ""},
			// How long a login waits for its place at this server (ldap/server_gate.h): the login program waits
			// 10 s for its whole login, so a login placed within 6 s still has the rest for its look-up and its
			// check; clients that wait longer take a larger value. 0: no bound.
			{"LoginQueueSeconds", EForm::Number, "6", 6, 0, 600, " seconds"},
			// For tests only: the searches' time limit shortened (ldap/ldap_connection.h).
			{"TestOnlySearchTimeLimit", EForm::Integer, "0", 0, 0, 3600, " seconds"},
			{"AutocreateResourceGroups", EForm::Node, "", 0, 0, 0, ""},
			{"AutocreateResources", EForm::Node, "", 0, 0, 0, ""},
		};

		// The search of a query and its logging, alike in group and user queries.
		constexpr CSettingsKey mc_SearchKeys[] = {
			{"SearchBase", EForm::Text, "", 0, 0, 0, ""},
			{"SearchScope", EForm::Text, "", 0, 0, 0, ""},
			{"SearchFilter", EForm::Text, "", 0, 0, 0, ""},
			{"LogSearchResults", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"LogSearchResultAttributes", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"LogMaxEmailLines", EForm::Integer, "100", 0, mc_Int32Min, mc_Int32Max, ""},
		};

		constexpr CSettingsKey mc_GroupQueryKeys[] = {
			{"ResourceGroupNameAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceAssignAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceGroupGUIDAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceAssignGUIDAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceAssignRecursive", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoAssignAlreadyCreatedCorvaneResourceGroups", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoRenameResourceGroupsWhenNameChanged", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
		};

		constexpr CSettingsKey mc_UserQueryKeys[] = {
			{"EmailAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceNameAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"DisabledAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"ResourceGUIDAttribute", EForm::Text, "", 0, 0, 0, ""},
			{"DisabledAttributeFlag", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoConvertResourcesToType", EForm::Text, "", 0, 0, 0, ""},
			{"WelcomeSubject", EForm::Text, "", 0, 0, 0, ""},
			{"WelcomeText", EForm::Text, "", 0, 0, 0, ""},
			{"WelcomeTextLDAPPassword", EForm::Text, "", 0, 0, 0, ""},
			{"WelcomeTextEitherPassword", EForm::Text, "", 0, 0, 0, ""},
			{"AccountRenameSubject", EForm::Text, "", 0, 0, 0, ""},
			{"AccountRenameText", EForm::Text, "", 0, 0, 0, ""},
			{"SendPasswordEmailToResource", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"SendPasswordEmailToAdmin", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"SendAccountNameChangeEmailToResource", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"SendAccountNameChangeEmailToAdmin", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoAssignAlreadyCreatedCorvaneResources", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoCreateResources", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoAssignAlreadyCreatedCorvaneGhostResources", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			{"AutoRenameResourcesWhenNameChanged", EForm::Integer, "1", 0, mc_Int32Min, mc_Int32Max, ""},
			// Both login methods; a value that is not a number reads as both too.
			{"DefaultEnabledAuthenticationMethods", EForm::Integer, "3", 3, mc_Int32Min, mc_Int32Max, ""},
			{"RecursiveMemberAttribute", EForm::Text, "member", 0, 0, 0, ""},
			{"ResolveGroupsRecursively", EForm::Integer, "0", 0, mc_Int32Min, mc_Int32Max, ""},
			{"RecursiveResourceObjectClass", EForm::Text, "person", 0, 0, 0, ""},
			{"RecursiveGroupObjectClass", EForm::Text, "group", 0, 0, 0, ""},
		};

		// Fixed texts: where each kind of node stands.
		constexpr char const *mc_pNodeKeys[ESettingsNode_Count] = {"", "LDAPServer", "AutocreateResourceGroups", "AutocreateResources"};

		// Message texts: file, line, key, the node (" in LDAPServer" or ""), and a suggestion or the first
		// line.
		constexpr char mc_pUnknownKey[] = "{}({}): {} is not a setting{}; it is ignored{}";
		constexpr char mc_pRepeatedKey[] = "{}({}): {} is set again{}; the value of line {} is used";
		constexpr char mc_pSuggestion[] = " (did you mean {}?)";
		constexpr char mc_pBelongsInNode[] = " (it belongs in {})";
		constexpr char mc_pBelongsInFile[] = " (it belongs at the file's top level)";

		// Value texts: file, line, key, the value as written, the node, and the rest.
		constexpr char mc_pUnknownScope[] = "{}({}): SearchScope {}{} is none of Base, OneLevel and SubTree (letter case aside); the base entry alone "
											"is searched";
		constexpr char mc_pUnknownBindMethod[] = "{}({}): BindMethod {}{} is none of Simple, Digest, DPA, NTLM, Sicily and Negotiate (letter case "
												 "aside); Negotiate is used";
		// The form the name takes: for the simple method, for the others.
		constexpr char mc_pBindDNWithoutName[] = "{}({}): BindDN{} names no account before its \":\" ({}); no bind is made with it until the value is "
												 "mended and the service restarted";
		constexpr char mc_pBindDNNameSimple[] = "for BindMethod Simple a distinguished name";
		constexpr char mc_pBindDNNameWindows[] = "a user name, as domain\\user or user";
		constexpr char mc_pUnreadableIdentity[] = "{}({}): {} {}{} cannot be read ({}); this query is not run, and the synchronisation changes nothing "
												  "on the server (no account is created, enabled or locked) until the value is mended and the service "
												  "restarted";
		constexpr char mc_pNotANumberReason[] = "not a number";
		constexpr char mc_pBeyond32BitsReason[] = "a mask of more than 32 bits";
		constexpr char mc_pNotAttributeReason[] = "not an attribute name";
		constexpr char mc_pNotAttributeInListReason[] = "{} is not an attribute name";

		constexpr char const *mc_pScopes[] = {"Base", "OneLevel", "SubTree"};
		constexpr char const *mc_pBindMethods[] = {"Simple", "Digest", "DPA", "NTLM", "Sicily", "Negotiate"};

		// The identity keys of the queries: what each must read as.
		enum EIdentityForm
		{
			EIdentityForm_Attribute,
			EIdentityForm_AttributeList,
			EIdentityForm_Mask,
		};
		struct CIdentityKey
		{
			ESettingsNode m_Node;
			char const *m_pKey;
			EIdentityForm m_Form;
		};
		constexpr CIdentityKey mc_IdentityKeys[] = {
			{ESettingsNode_GroupQuery, "ResourceGroupNameAttribute", EIdentityForm_AttributeList},
			{ESettingsNode_GroupQuery, "ResourceGroupGUIDAttribute", EIdentityForm_Attribute},
			{ESettingsNode_GroupQuery, "ResourceAssignGUIDAttribute", EIdentityForm_Attribute},
			{ESettingsNode_UserQuery, "ResourceNameAttribute", EIdentityForm_AttributeList},
			{ESettingsNode_UserQuery, "ResourceGUIDAttribute", EIdentityForm_Attribute},
			{ESettingsNode_UserQuery, "DisabledAttribute", EIdentityForm_Attribute},
			{ESettingsNode_UserQuery, "DisabledAttributeFlag", EIdentityForm_Mask},
		};

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &...p_Args)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(p_Args), ...);
			return Format.f_GetStr();
		}

		// Edits (insert, delete, replace) from one key to the other, ignoring letter case.
		size_t fg_EditDistance(std::string const &_From, std::string const &_To)
		{
			std::vector<size_t> Row(_To.size() + 1);
			for (size_t j = 0; j <= _To.size(); ++j)
				Row[j] = j;
			for (size_t i = 1; i <= _From.size(); ++i)
			{
				size_t Diagonal = Row[0];
				Row[0] = i;
				for (size_t j = 1; j <= _To.size(); ++j)
				{
					size_t Above = Row[j];
					bool bSame = std::tolower((unsigned char)_From[i - 1]) == std::tolower((unsigned char)_To[j - 1]);
					Row[j] = std::min({Row[j] + 1, Row[j - 1] + 1, Diagonal + (bSame ? 0 : 1)});
					Diagonal = Above;
				}
			}
			return Row[_To.size()];
		}

		class CKeyCheck
		{
		public:
			CKeyCheck(CSettingsKeyEntries const &_Keys, CStr const &_FileName)
				: m_Keys(_Keys)
				, m_FileName(_FileName)
			{
			}

			void f_CheckNode(CRegistryPreserve const &_Node, ESettingsNode _Kind)
			{
				CStr Where = _Kind == ESettingsNode_File ? CStr() : CStr(" in ") + mc_pNodeKeys[_Kind];
				CRegistryPreserve const *pPrevious = nullptr;
				// Children come in key order, and those of one key in file order: the first is the one read.
				for (auto Iterator = _Node.f_GetChildIterator(); Iterator; ++Iterator)
				{
					CRegistryPreserve const &Child = *Iterator;
					CStr Key;
					Key = Child.f_GetKey();
					CSettingsKey const *pKey = fp_Find(_Kind, Key);
					bool bRepeated = pPrevious && pPrevious->f_GetKey() == Child.f_GetKey();
					if (!bRepeated)
						pPrevious = &Child;
					if (!pKey)
					{
						m_Found.push_back(
							{Child.f_GetLine(), fg_Format(mc_pUnknownKey, m_FileName, int32_t(Child.f_GetLine()), Key, Where, fp_Hint(_Kind, Key))});
						continue;
					}
					if (pKey->m_Form == ESettingsForm::Node)
					{
						for (int32_t Kind = 0; Kind < ESettingsNode_Count; ++Kind)
						{
							if (Key == mc_pNodeKeys[Kind])
								f_CheckNode(Child, ESettingsNode(Kind));
						}
						continue;
					}
					if (bRepeated)
						m_Found.push_back({Child.f_GetLine(),
							fg_Format(mc_pRepeatedKey, m_FileName, int32_t(Child.f_GetLine()), Key, Where, int32_t(pPrevious->f_GetLine()))});
				}
			}

			void f_Report(CStrVector &o_Messages)
			{
				std::stable_sort(m_Found.begin(), m_Found.end(), [](CFound const &_Left, CFound const &_Right) { return _Left.m_Line < _Right.m_Line; });
				for (CFound const &Found : m_Found)
					o_Messages.f_Insert(Found.m_Text);
			}

		private:
			struct CFound
			{
				uint32_t m_Line;
				CStr m_Text;
			};

			CSettingsKey const *fp_Find(ESettingsNode _Kind, CStr const &_Key) const
			{
				for (CSettingsKeyEntry const &Entry : m_Keys)
				{
					if (Entry.m_Node == _Kind && strcmp(Entry.m_Key.m_pKey, _Key.f_GetStr()) == 0)
						return &Entry.m_Key;
				}
				return nullptr;
			}

			// Where the key belongs when another kind of node reads it; else the nearest key of this node when
			// it is near enough to be a slip: at most two edits, and fewer than a third of the key's letters.
			CStr fp_Hint(ESettingsNode _Kind, CStr const &_Key) const
			{
				CStr Nodes;
				for (int32_t Node = 0; Node < ESettingsNode_Count; ++Node)
				{
					if (Node == _Kind || !fp_Find(ESettingsNode(Node), _Key))
						continue;
					if (Node == ESettingsNode_File)
						return CStr(mc_pBelongsInFile);
					Nodes += Nodes.f_IsEmpty() ? CStr(mc_pNodeKeys[Node]) : CStr(" or ") + mc_pNodeKeys[Node];
				}
				if (!Nodes.f_IsEmpty())
					return fg_Format(mc_pBelongsInNode, Nodes);
				std::string Key = _Key.f_GetStr();
				char const *pBest = nullptr;
				size_t Best = 3;
				for (CSettingsKeyEntry const &Entry : m_Keys)
				{
					if (Entry.m_Node != _Kind)
						continue;
					size_t Distance = fg_EditDistance(Key, Entry.m_Key.m_pKey);
					if (Distance < Best && Distance * 3 < strlen(Entry.m_Key.m_pKey))
					{
						Best = Distance;
						pBest = Entry.m_Key.m_pKey;
					}
				}
				return pBest ? fg_Format(mc_pSuggestion, CStr(pBest)) : CStr();
			}

			CSettingsKeyEntries const &m_Keys;
			CStr m_FileName;
			std::vector<CFound> m_Found;
		};

		void fg_AddKeys(CSettingsKeyEntries &o_Keys, ESettingsNode _Node, CSettingsKey const *_pFirst, CSettingsKey const *_pEnd)
		{
			for (CSettingsKey const *pKey = _pFirst; pKey != _pEnd; ++pKey)
				o_Keys.f_Insert(CSettingsKeyEntry{_Node, *pKey});
		}
	}

	namespace
	{
		bool fg_IsOneOf(CStr const &_Text, char const *const *_pFirst, char const *const *_pEnd)
		{
			for (; _pFirst != _pEnd; ++_pFirst)
			{
				if (NVel::NStr::fg_StrCmpNoCase(_Text.f_GetStr(), *_pFirst) == 0)
					return true;
			}
			return false;
		}

		bool fg_IsIdentityKey(ESettingsNode _Node, char const *_pKey)
		{
			for (CIdentityKey const &Key : mc_IdentityKeys)
			{
				if (Key.m_Node == _Node && strcmp(Key.m_pKey, _pKey) == 0)
					return true;
			}
			return false;
		}

		CSettingsKey const *fg_FindRow(CSettingsKeyEntries const &_Keys, ESettingsNode _Node, char const *_pKey)
		{
			for (CSettingsKeyEntry const &Entry : _Keys)
			{
				if (Entry.m_Node == _Node && strcmp(Entry.m_Key.m_pKey, _pKey) == 0)
					return &Entry.m_Key;
			}
			return nullptr;
		}

		// The value as written, for messages: trimmed, and "" when empty so that the message still reads.
		CStr fg_Written(CRegistryPreserve const &_Value)
		{
			CStr Written;
			Written = _Value.f_GetValue();
			Written = Written.f_Trim();
			return Written.f_IsEmpty() ? CStr("\"\"") : Written;
		}

		// A text value for messages as it reads: in quotes when it is empty or has blanks at either end.
		CStr fg_Shown(CStr const &_Text)
		{
			CStr Trimmed = _Text.f_Trim();
			if (!_Text.f_IsEmpty() && Trimmed.f_GetLen() == _Text.f_GetLen())
				return _Text;
			return CStr("\"") + _Text + "\"";
		}

		CStr fg_ToStrOf(CMStr const &_Value)
		{
			CStr Text;
			Text = _Value;
			return Text;
		}

		// The reason an identity value cannot be read; empty when it can.
		CStr fg_IdentityFault(CIdentityKey const &_Key, CSettingsKeyEntries const &_Keys, CRegistryPreserve const &_Value, int32_t &o_Mask)
		{
			CStr Text;
			Text = _Value.f_GetValue();
			Text = Text.f_Trim();
			switch (_Key.m_Form)
			{
			case EIdentityForm_Attribute:
				// Empty is the documented "none" (no disabled check; for the GUID, entries without one).
				if (Text.f_IsEmpty() || fg_IsAttributeDescription(Text.f_GetStr(), true))
					return CStr();
				return CStr(mc_pNotAttributeReason);
			case EIdentityForm_AttributeList:
			{
				std::string List = Text.f_GetStr();
				size_t Start = 0;
				while (Start <= List.size())
				{
					size_t End = List.find(';', Start);
					if (End == std::string::npos)
						End = List.size();
					std::string Part = List.substr(Start, End - Start);
					size_t First = Part.find_first_not_of(" \t");
					size_t Last = Part.find_last_not_of(" \t");
					Part = First == std::string::npos ? std::string() : Part.substr(First, Last - First + 1);
					if (!Part.empty() && !fg_IsAttributeDescription(Part.c_str(), false))
						return fg_Format(mc_pNotAttributeInListReason, CStr(Part.c_str()));
					Start = End + 1;
				}
				return CStr();
			}
			case EIdentityForm_Mask:
			{
				CSettingsKey const *pRow = fg_FindRow(_Keys, _Key.m_Node, _Key.m_pKey);
				double Value = 0.0;
				if (!pRow || !fg_ParseSettingsNumber(_Value.f_GetValue(), *pRow, Value))
					return CStr(mc_pNotANumberReason);
				// A mask is 32 bits, written as a signed number or not ("4294967295" is every bit).
				if (Value < mc_Int32Min || Value > 4294967295.0)
					return CStr(mc_pBeyond32BitsReason);
				o_Mask = int32_t(uint32_t(int64_t(Value)));
				return CStr();
			}
			}
			return CStr();
		}

		void fg_CheckValues(CRegistryPreserve &io_Node, ESettingsNode _Kind, CSettingsKeyEntries const &_Keys, CStr const &_FileName, CStrVector &o_Messages)
		{
			CStr Where = CStr(" in ") + mc_pNodeKeys[_Kind];
			for (CSettingsKeyEntry const &Entry : _Keys)
			{
				if (Entry.m_Node != _Kind)
					continue;
				CSettingsKey const &Row = Entry.m_Key;
				CMStr Key(Row.m_pKey);
				CRegistryPreserve *pValue = io_Node.f_FindChild(Key);
				if (!pValue)
					continue;
				if (Row.m_Form == ESettingsForm::Node)
				{
					// Same keys stand next to each other, in file order.
					for (CRegistryPreserve *pChild = pValue; pChild && pChild->f_GetKey() == Key; pChild = pChild->f_GetNextSibling())
					{
						for (int32_t Kind = 0; Kind < ESettingsNode_Count; ++Kind)
						{
							if (strcmp(Row.m_pKey, mc_pNodeKeys[Kind]) == 0)
								fg_CheckValues(*pChild, ESettingsNode(Kind), _Keys, _FileName, o_Messages);
						}
					}
					continue;
				}
				if (fg_IsIdentityKey(_Kind, Row.m_pKey))
					continue;
				if (Row.m_Form != ESettingsForm::Text)
				{
					double Used = fg_ReadSettingsNumber(io_Node, Row, _FileName, Where, o_Messages);
					pValue->f_SetValue(CMStr(fg_SettingsNumberText(Used)));
					continue;
				}
				// Compared as the connection and the synchronisation compare: untrimmed, so that a value they
				// do not know is warned about whatever blanks it carries.
				CStr Text;
				Text = pValue->f_GetValue();
				int32_t Line = int32_t(pValue->f_GetLine());
				if (strcmp(Row.m_pKey, "SearchScope") == 0 && !Text.f_IsEmpty() && !fg_IsOneOf(Text, std::begin(mc_pScopes), std::end(mc_pScopes)))
					o_Messages.f_Insert(fg_Format(mc_pUnknownScope, _FileName, Line, fg_Shown(Text), Where));
				// An empty method is no method either: Negotiate, as for any other text.
				else if (strcmp(Row.m_pKey, "BindMethod") == 0 && !fg_IsOneOf(Text, std::begin(mc_pBindMethods), std::end(mc_pBindMethods)))
					o_Messages.f_Insert(fg_Format(mc_pUnknownBindMethod, _FileName, Line, fg_Shown(Text), Where));
				else if (strcmp(Row.m_pKey, "BindDN") == 0 && !Text.f_IsEmpty())
				{
					// The connection refuses to bind without a name (ldap_bind.cpp): said here too, in the start-up
					// report. The value is a secret: only its form is named.
					CStr Method = fg_ToStrOf(io_Node.f_GetValue(CMStr("BindMethod"), CMStr("Negotiate")));
					bool bSimple = NVel::NStr::fg_StrCmpNoCase(Method.f_GetStr(), "Simple") == 0;
					CBindCredentials Credentials = CBindCredentials::fs_Parse(pValue->f_GetValue().f_GetWStr(true));
					if (bSimple ? Credentials.m_Name.f_IsEmpty() : Credentials.m_User.f_IsEmpty())
					{
						CStr Form = bSimple ? mc_pBindDNNameSimple : mc_pBindDNNameWindows;
						o_Messages.f_Insert(fg_Format(mc_pBindDNWithoutName, _FileName, Line, Where, Form));
					}
				}
			}
			if (_Kind == ESettingsNode_GroupQuery || _Kind == ESettingsNode_UserQuery)
			{
				CQueryIdentity Identity = fg_ReadQueryIdentity(io_Node, _Kind, _FileName);
				if (!Identity.m_Error.f_IsEmpty())
					o_Messages.f_Insert(Identity.m_Error);
			}
		}
	}

	bool fg_IsAttributeDescription(char const *_pText, bool _bOptions)
	{
		auto fIsAlpha = [](char _Char) { return (_Char >= 'a' && _Char <= 'z') || (_Char >= 'A' && _Char <= 'Z'); };
		auto fIsDigit = [](char _Char) { return _Char >= '0' && _Char <= '9'; };
		char const *pChar = _pText;
		if (fIsAlpha(*pChar))
		{
			while (fIsAlpha(*pChar) || fIsDigit(*pChar) || *pChar == '-')
				++pChar;
		}
		else if (fIsDigit(*pChar))
		{
			// A numeric OID: numbers separated by single dots.
			for (;;)
			{
				if (!fIsDigit(*pChar))
					return false;
				while (fIsDigit(*pChar))
					++pChar;
				if (*pChar != '.')
					break;
				++pChar;
			}
		}
		else
			return false;
		while (_bOptions && *pChar == ';')
		{
			++pChar;
			if (!fIsAlpha(*pChar) && !fIsDigit(*pChar) && *pChar != '-')
				return false;
			while (fIsAlpha(*pChar) || fIsDigit(*pChar) || *pChar == '-')
				++pChar;
		}
		return *pChar == 0;
	}

	CQueryIdentity fg_ReadQueryIdentity(CRegistryPreserve const &_Query, ESettingsNode _Kind, CStr const &_FileName)
	{
		CQueryIdentity Identity;
		CSettingsKeyEntries Keys = fg_GetSettingsKeys();
		for (CIdentityKey const &Key : mc_IdentityKeys)
		{
			if (Key.m_Node != _Kind)
				continue;
			CRegistryPreserve const *pValue = _Query.f_FindChild(CMStr(Key.m_pKey));
			if (!pValue)
				continue;
			CStr Reason = fg_IdentityFault(Key, Keys, *pValue, Identity.m_DisabledFlag);
			if (Reason.f_IsEmpty())
				continue;
			Identity.m_Error = fg_Format(mc_pUnreadableIdentity, _FileName, int32_t(pValue->f_GetLine()), CStr(Key.m_pKey), fg_Written(*pValue),
				CStr(" in ") + mc_pNodeKeys[_Kind], Reason);
			Identity.m_DisabledFlag = 0;
			return Identity;
		}
		return Identity;
	}

	void fg_CheckNodeValues(CRegistryPreserve &io_LDAPServer, CStr const &_FileName, CStrVector &o_Messages)
	{
		CSettingsKeyEntries Keys = fg_GetSettingsKeys();
		fg_CheckValues(io_LDAPServer, ESettingsNode_LDAPServer, Keys, _FileName, o_Messages);
	}

	char const *fg_GetSettingsNodeKey(ESettingsNode _Node)
	{
		return mc_pNodeKeys[_Node];
	}

	CSettingsKeyEntries fg_GetSettingsKeys()
	{
		CSettingsKeyEntries Keys;
		for (CSettingsKey const &Key : fg_GetFileSettingsKeys())
			Keys.f_Insert(CSettingsKeyEntry{ESettingsNode_File, Key});
		Keys.f_Insert(CSettingsKeyEntry{ESettingsNode_File, CSettingsKey{mc_pNodeKeys[ESettingsNode_LDAPServer], ESettingsForm::Node, "", 0, 0, 0, ""}});
		fg_AddKeys(Keys, ESettingsNode_LDAPServer, std::begin(mc_LDAPServerKeys), std::end(mc_LDAPServerKeys));
		for (ESettingsNode Query : {ESettingsNode_GroupQuery, ESettingsNode_UserQuery})
			fg_AddKeys(Keys, Query, std::begin(mc_SearchKeys), std::end(mc_SearchKeys));
		fg_AddKeys(Keys, ESettingsNode_GroupQuery, std::begin(mc_GroupQueryKeys), std::end(mc_GroupQueryKeys));
		fg_AddKeys(Keys, ESettingsNode_UserQuery, std::begin(mc_UserQueryKeys), std::end(mc_UserQueryKeys));
		return Keys;
	}

	void fg_CheckSettingsKeys(CRegistryPreserve const &_Tree, CStr const &_FileName, CStrVector &o_Messages)
	{
		CSettingsKeyEntries Keys = fg_GetSettingsKeys();
		CKeyCheck Check(Keys, _FileName);
		Check.f_CheckNode(_Tree, ESettingsNode_File);
		Check.f_Report(o_Messages);
	}
}
