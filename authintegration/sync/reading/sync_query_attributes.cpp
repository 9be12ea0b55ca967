/*
 * Turns a query node's settings and the entries of a search result into plain values. Settings are
 * read by key with a default, and a list of name attributes is split once and then tried in order
 * on each entry. Entries are trees whose children are attribute values, so an attribute with
 * several values appears as several children of the same key.
 */
#include "authintegration/sync/reading/sync_query_attributes.h"

namespace NAuthIntegration::NSyncQuery
{
	CStr fg_Setting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault)
	{
		return fg_Str(_Node.f_GetValue(CMStr(_pKey), CMStr(_pDefault)));
	}

	// _pDefault stands in for a missing setting, _Fallback for a text that gives no number.
	int32_t fg_IntSetting(CRegistryPreserve const &_Node, char const *_pKey, char const *_pDefault, int32_t _Fallback)
	{
		return _Node.f_GetValue(CMStr(_pKey), CMStr(_pDefault)).f_ToInt(_Fallback);
	}

	TCVector<CStr> fg_NameAttributes(CStr const &_List)
	{
		TCVector<CStr> Names;
		TCVector<CWStr> Parts = fg_SplitSemicolonList(CWStr(_List));
		for (umint i = 0; i < Parts.f_GetLen(); ++i)
		{
			if (!Parts[i].f_IsEmpty())
				Names.f_Insert(fg_Str(CMStr(Parts[i])));
		}
		return Names;
	}

	// The default replaces a missing attribute only; one that is present but empty gives an empty
	// text.
	CStr fg_First(CRegistryMulti const &_Entry, CStr const &_Attribute, CMStr const &_Default)
	{
		if (_Attribute.f_IsEmpty())
			return fg_Str(_Default);
		CRegistryMulti const *pValue = _Entry.f_FindChild(CMStr(_Attribute));
		return fg_Str(pValue ? pValue->f_GetValue() : _Default);
	}

	// The first name attribute (in list order) whose first value is not empty.
	CStr fg_FindName(CRegistryMulti const &_Entry, TCVector<CStr> const &_NameAttributes)
	{
		for (umint i = 0; i < _NameAttributes.f_GetLen(); ++i)
		{
			CStr Value = fg_First(_Entry, _NameAttributes[i], mc_Empty);
			if (!Value.f_IsEmpty())
				return Value;
		}
		return CStr();
	}

	void fg_AppendEntries(CRegistryMulti &o_Result, CRegistryMulti const &_Source)
	{
		for (CRegistryMulti const *pEntry = _Source.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
		{
			CRegistryMulti &Out = o_Result.f_AddChild(pEntry->f_GetKey());
			for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
				Out.f_AddChild(pValue->f_GetKey(), true).f_SetValue(pValue->f_GetValue());
		}
	}

	bool fg_Contains(CRegistryMulti const &_Entry, char const *_pAttribute, CStr const &_Value)
	{
		CMStr Attribute(_pAttribute);
		// Relies on children of equal key being adjacent: the walk ends at the first other key.
		for (auto Iterator = _Entry.f_FindFirstChild(Attribute); Iterator && Iterator->f_GetKey() == Attribute; ++Iterator)
		{
			if (fg_Same(fg_Str(Iterator->f_GetValue()), _Value))
				return true;
		}
		return false;
	}
}
