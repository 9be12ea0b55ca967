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
//
// The values of a node's keys are checked as the file's own keys are (fg_CheckNodeValues): a number
// that is not one or lies outside its range, a SearchScope or BindMethod the connection does not know,
// each a warning with what is used; the node then holds the numbers used, so that its readers take
// what the warning said. The keys that decide who gets an account and who is disabled (the name, GUID
// and disabled attributes and the disabled flag) have no value to fall back on: one that cannot be
// read stops its query (fg_ReadQueryIdentity), which the synchronisation then does not run.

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

	// Warnings about the values of an "LDAPServer" node and its queries, in key order per node, and the
	// errors of its queries' identity keys; the node is left holding the numbers used.
	void fg_CheckNodeValues(NVel::NRegistry::CRegistryPreserve &io_LDAPServer, CStr const &_FileName, CStrVector &o_Messages);

	// What a query node says about who its entries are: its disabled flag when every identity key reads,
	// else the error naming the first that does not ("AuthIntegrationSettings(12): DisabledAttributeFlag
	// two in AutocreateResources ..."). _Kind is ESettingsNode_GroupQuery or ESettingsNode_UserQuery.
	struct CQueryIdentity
	{
		CStr m_Error;
		// The mask of the disabled attribute's value (user queries): 32 bits, written signed or not.
		int32_t m_DisabledFlag = 0;
	};
	CQueryIdentity fg_ReadQueryIdentity(NVel::NRegistry::CRegistryPreserve const &_Query, ESettingsNode _Kind, CStr const &_FileName);

	// An LDAP attribute description: a name (a letter, then letters, digits and hyphens) or a dotted
	// numeric OID, with ";option" parts when _bOptions.
	bool fg_IsAttributeDescription(char const *_pText, bool _bOptions);
}
