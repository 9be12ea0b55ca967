#pragma once

// Every key the settings file may hold, by the node it belongs in, and the check of a parsed file
// against them. The file's own keys come from the reading table of settings.cpp; the keys of an
// "LDAPServer" node and of its "AutocreateResourceGroups" and "AutocreateResources" queries are read
// by the LDAP connection and the synchronisation, and their rows here name the same defaults.
//
//   file ---- LDAPServer (any number) ---- AutocreateResourceGroups (any number)
//                                     \--- AutocreateResources (any number)
//
// The check warns, with file and line, about a key that no reading looks up at its place (a
// misspelling, a key of another node, a key in another letter case: lookups are exact) and about a key
// given twice in one node, of which the first is used. It changes nothing: the readers still take
// what they find.

#include <cstdint>

#include "authintegration/settings/settings.h"

namespace NAuthIntegration
{
	enum ESettingsNode : int32_t
	{
		ESettingsNode_File,
		ESettingsNode_LDAPServer,
		ESettingsNode_GroupQuery,
		ESettingsNode_UserQuery,
		ESettingsNode_Count
	};

	struct CSettingsKeyEntry
	{
		ESettingsNode m_Node;
		CSettingsKey m_Key;
	};
	using CSettingsKeyEntries = NVel::NContainer::TCVector<CSettingsKeyEntry>;

	// The key under which a node of that kind stands in its parent ("" for the file).
	char const *fg_GetSettingsNodeKey(ESettingsNode _Node);

	// Every row: the file's reading table first, then the nodes' keys in the order of their nodes.
	CSettingsKeyEntries fg_GetSettingsKeys();

	// Warnings, in line order, about keys of the tree that are read nowhere at their place and keys given
	// twice in one node: "AuthIntegrationSettings(12): ...". _FileName names the file in them.
	void fg_CheckSettingsKeys(NVel::NRegistry::CRegistryPreserve const &_Tree, CStr const &_FileName, CStrVector &o_Messages);
}
