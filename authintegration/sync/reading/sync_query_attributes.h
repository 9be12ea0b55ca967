#pragma once

// What the directory-side reading shares: a query node's settings, the attribute list a query sends, and
// the values read from a result entry (a registry tree keyed by DN, one child per value).

#include <cstdint>

#include "authintegration/guid/guid_forms.h"
#include "authintegration/sync/sync_text.h"
#include "vel/core/containers/vector.h"
#include "vel/storage/registry.h"

namespace NAuthIntegration::NSyncQuery
{
	using namespace NSyncText;
	using NVel::mint;
	using NVel::umint;
	using NVel::NContainer::TCVector;
	using NVel::NRegistry::CRegistryMulti;
	using NVel::NRegistry::CRegistryPreserve;

	inline constexpr char const *mc_pObjectClass = "objectClass";
	// Nesting deeper than this is not followed (logged).
	inline constexpr int32_t mc_MaxNesting = 32;

	inline CMStr const mc_Invalid(mc_pInvalidGUID);
	inline CMStr const mc_Empty("");

	CStr fg_Setting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault);
	int32_t fg_IntSetting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault, int32_t _Fallback = 0);
	// The ";"-separated attribute names, each trimmed; empty names dropped (they name nothing).
	TCVector<CStr> fg_NameAttributes(CStr const &_List);

	// A query that needs no attribute asks for "1.1", the standard way to ask for none (an empty
	// attribute name is no valid description for every server, and no name at all asks for all).
	inline constexpr char const *mc_pNoAttributes = "1.1";

	// The attribute list of a query; empty names are left out with their flags.
	struct CAttributes
	{
		TCVector<CStr> m_Names;
		TCVector<bool> m_Binary;

		void f_Add(CStr const &_Name, bool _bBinary)
		{
			if (_Name.f_IsEmpty())
				return;
			m_Names.f_Insert(_Name);
			m_Binary.f_Insert(_bBinary);
		}

		// Adds a name not asked for yet (names compare without case, as the connection matches them).
		void f_AddNew(CStr const &_Name, bool _bBinary)
		{
			if (f_Find(_Name) < 0)
				f_Add(_Name, _bBinary);
		}

		mint f_Find(CStr const &_Name) const
		{
			for (umint i = 0; i < m_Names.f_GetLen(); ++i)
			{
				if (NVel::NStr::fg_StrCmpNoCase(m_Names[i].f_GetStr(), _Name.f_GetStr()) == 0)
					return mint(i);
			}
			return -1;
		}

		// Whether a search with this list brings the attribute the way a read asking for it alone
		// would: asked for with the same binary flag (the connection takes the first equal name's).
		bool f_Brings(CStr const &_Name, bool _bBinary) const
		{
			if (_Name.f_IsEmpty())
				return true;
			mint Index = f_Find(_Name);
			return Index >= 0 && m_Binary[umint(Index)] == _bBinary;
		}

		// The list to send: "1.1" when it names nothing.
		CAttributes f_ToSend() const
		{
			if (!m_Names.f_IsEmpty())
				return *this;
			CAttributes None;
			None.f_Add(mc_pNoAttributes, false);
			return None;
		}
	};

	// The attribute's first value, or the default (also for no attribute name).
	CStr fg_First(CRegistryMulti const &_Entry, CStr const &_Attribute, CMStr const &_Default);
	// The first name attribute (in list order) whose first value is not empty.
	CStr fg_FindName(CRegistryMulti const &_Entry, TCVector<CStr> const &_NameAttributes);

	// The entry of a base query (its only child), or null when the server returned none.
	inline CRegistryMulti const *fg_OnlyEntry(CRegistryMulti const &_Result)
	{
		return _Result.f_GetFirstChild();
	}

	// Appends the entries of _Source to _Result, each value as a child of its own: a Multi merge would
	// fold the values of a multi-valued attribute into one, and an entry's first values must stay the
	// ones the directory sent first.
	void fg_AppendEntries(CRegistryMulti &o_Result, CRegistryMulti const &_Source);
	bool fg_Contains(CRegistryMulti const &_Entry, char const *_pAttribute, CStr const &_Value);

	// The entries of a result tree, in its order, for f_VisitNamedEntries.
	inline auto fg_TreeEntries(CRegistryMulti const &_Found)
	{
		return [&_Found](auto &&_fVisit) {
			for (CRegistryMulti const *pFound = _Found.f_GetFirstChild(); pFound; pFound = pFound->f_GetNextSibling())
				_fVisit(*pFound);
		};
	}
}
