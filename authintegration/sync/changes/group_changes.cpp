// The server's resource groups follow the LDAP groups: classification by the group map (stage 5),
// creation for unpaired LDAP groups (7), renames of paired groups (8), the " (deleted)" mark of groups
// whose LDAP group vanished (9), and the group map written back (21).
//
// Life of a pairing in the map ("GUID"/id = GUID key text, "Deleted"/id = "1"):
//   paired ........................ GUID set, no Deleted
//   LDAP group gone (next run) .... renamed "name (deleted)", Deleted = 1, GUID kept
//   GUID found again .............. paired again, Deleted removed (renamed back with AutoRename)
//   still gone .................... unpaired (a pairing candidate), name left alone
//
// Beyond the plain order: the map is written as soon as the group stages are done, not only at the
// end of the run, and when they end early for any reason. A run that fails later (resources, mails)
// would otherwise leave the groups it created unrecorded, and the next run would create them a second
// time. A creation whose answer never came is recorded before it is sent (sync_doubt_journal.h); the
// next run, after stage 5, pairs its LDAP group with the unpaired server group of exactly the name
// asked for that the map gives no GUID, and drops the record when there is none (then stage 7 creates
// the group as usual). The record ends once a map that records the group is written.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/sync_text.h"

#include <vector>

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Change-log texts: administrators read and filter them; keep them exactly.
		constexpr char const *mc_pGroupCreated = "LDAP group '{}\\{}' was automatically created as Corvane resource group '{}'.\r\n";
		constexpr char const *mc_pGroupRenamed = "Corvane resource group '{}' paired with LDAP group '{}\\{}' was renamed to '{}'.\r\n";
		constexpr char const *mc_pGroupVanished =
			"The LDAP group paired with Corvane resource group '{}' was deleted and the Corvane resource group has been renamed to '{}'.\r\n";
		constexpr char const *mc_pNumbered = "{} ({})";
		constexpr char const *mc_pDeleted = "{} (deleted)";
		constexpr char const *mc_pDeletedNumbered = "{} (deleted {})";
		constexpr char const *mc_pGroupDoubtNotCarried =
			"A run that created Corvane resource group '{}' for LDAP group '{}\\{}' did not learn that it was made, and the server holds no such group: it is "
			"made again.";

		template <typename t_CList, typename t_CMember>
		void fg_MoveTo(t_CList &io_List, t_CMember &_Member, NVel::NContainer::CLinkedListLink &_Link)
		{
			_Link.f_Unlink();
			io_List.f_InsertLast(&_Member);
		}

		CMStr fg_IdText(int32_t _Id)
		{
			return CMStr(fg_Format("{}", _Id));
		}
	}

	CStr CDirectorySync::fp_UniqueGroupName(CStr const &_Base, bool _bDeleted)
	{
		CStr Candidate = _bDeleted ? fg_Format(mc_pDeleted, _Base) : _Base;
		for (int32_t n = 2; m_Tables.m_ServerGroupNames.f_Find(Candidate); ++n)
			Candidate = _bDeleted ? fg_Format(mc_pDeletedNumbered, _Base, n) : fg_Format(mc_pNumbered, _Base, n);
		return Candidate;
	}

	void CDirectorySync::fp_ClassifyServerGroups()
	{
		m_Tables.m_ReadGroups.f_ForEach(
			[&](CServerResourceGroup &_Group)
			{
				CMStr Id = fg_IdText(_Group.m_Group);
				bool bDeleted = fs_GetResourceGroupMapValue(m_OldGroupMap, "Deleted", Id, "0").f_ToInt(0) != 0;
				if (bDeleted)
					m_NewGroupMap.f_AddChild("Deleted").f_SetChildValue(Id, "1");
				if (CLDAPGroupEntry *pLDAPGroup = m_Tables.m_LDAPGroups.f_Find(_Group.m_GUID))
				{
					_Group.m_pLDAPGroup = pLDAPGroup;
					fg_MoveTo(m_Tables.m_PairedGroups, _Group, _Group.m_ListLink);
					pLDAPGroup->m_UnpairedLink.f_Unlink();
				}
				else if (_Group.m_GUID.f_IsEmpty() || bDeleted)
					fg_MoveTo(m_Tables.m_UnpairedGroups, _Group, _Group.m_ListLink);
				else
					fg_MoveTo(m_Tables.m_VanishedGroups, _Group, _Group.m_ListLink);
			});
	}

	void CDirectorySync::fp_ResolveGroupDoubts()
	{
		std::vector<CDoubtRecord> Records;
		for (auto const &[Id, Record] : m_Doubts.f_Records())
		{
			if (Record.m_Kind == EDoubtKind_Group)
				Records.push_back(Record);
		}
		for (CDoubtRecord const &Record : Records)
		{
			// Not read in this run: the record waits for a run that reads it.
			CLDAPGroupEntry *pLDAPGroup = m_Tables.m_LDAPGroups.f_Find(Record.m_GUID);
			if (!pLDAPGroup)
				continue;
			// Paired through the map: a map that records it was written after all.
			if (!pLDAPGroup->m_UnpairedLink.f_IsLinked())
			{
				fp_EndDoubt(Record.m_Id);
				continue;
			}
			CServerResourceGroup *pFound = nullptr;
			m_Tables.m_UnpairedGroups.f_ForEach(
				[&](CServerResourceGroup &_Group)
				{
					if (!pFound && _Group.m_GUID.f_IsEmpty() && fg_Same(_Group.m_Name, Record.m_Name))
						pFound = &_Group;
				});
			if (!pFound)
			{
				m_Services.f_Log(fg_Format(mc_pGroupDoubtNotCarried, Record.m_Name, pLDAPGroup->m_Key.m_Domain, pLDAPGroup->m_Key.m_Name));
				fp_EndDoubt(Record.m_Id);
				continue;
			}
			fp_PairGroup(*pFound, *pLDAPGroup);
			m_GroupDoubts.f_Insert(Record.m_Id);
		}
	}

	void CDirectorySync::fp_EndGroupDoubts()
	{
		for (NVel::umint i = 0; i < m_GroupDoubts.f_GetLen(); ++i)
			fp_EndDoubt(m_GroupDoubts[i]);
		m_GroupDoubts.f_SetLen(0);
	}

	void CDirectorySync::fp_CreateServerGroups()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_Tables.m_UnpairedLDAPGroups.f_ForEach(
			[&](CLDAPGroupEntry &_LDAPGroup)
			{
				if (fp_CreationsWait())
					return;
				CStr Name = fp_UniqueGroupName(_LDAPGroup.m_Name, false);
				KVXSdk::KVXResourceGroupProperties Properties;
				Properties.m_Name = fg_Wide(Name);
				uint64_t Doubt = fp_BeginDoubt(EDoubtKind_Group, -1, _LDAPGroup.m_GUID, Name);
				int32_t Id = Session.ResourceGroupCreate(Properties);
				// A group left out of the tables is left out of the map: nothing for a record to find either.
				if (m_Tables.m_ServerGroups.f_Find(Id))
				{
					fp_EndDoubt(Doubt);
					return;
				}
				CStr ReturnedName = fg_Str(Session.ResourceGroupGetProperties(Id).m_Name);
				if (m_Tables.m_ServerGroupNames.f_Find(ReturnedName))
				{
					fp_EndDoubt(Doubt);
					return;
				}
				CServerResourceGroup &Group = m_Tables.m_ServerGroups[Id];
				Group.m_Group = Id;
				Group.m_Name = ReturnedName;
				Group.m_pLDAPGroup = &_LDAPGroup;
				Group.m_GUID = _LDAPGroup.m_GUID;
				m_Tables.f_IndexServerGroupName(Group);
				m_Tables.m_PairedGroups.f_InsertLast(&Group);
				// Ended once a map that records it is written (a failure before that leaves it to the next run).
				if (Doubt)
					m_GroupDoubts.f_Insert(Doubt);
				_LDAPGroup.m_UnpairedLink.f_Unlink();
				m_Tables.m_ChangeLog += fg_Format(mc_pGroupCreated, _LDAPGroup.m_Key.m_Domain, _LDAPGroup.m_Key.m_Name, ReturnedName);
				if (!m_Tables.m_ServerGroupGUIDs.f_Find(Group.m_GUID))
					m_Tables.f_IndexServerGroupGUID(Group);
				m_Services.f_SafePoint();
			});
	}

	void CDirectorySync::fp_FollowGroupRenames()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_Tables.m_PairedGroups.f_ForEach(
			[&](CServerResourceGroup &_Group)
			{
				CLDAPGroupEntry &LDAPGroup = *_Group.m_pLDAPGroup;
				bool bWritten = false;
				if (LDAPGroup.m_AutoRenameResourceGroupsWhenNameChanged != 0 && !fg_Same(_Group.m_Name, LDAPGroup.m_Name))
				{
					CStr OldName = _Group.m_Name;
					m_Tables.f_UnindexServerGroupName(_Group);
					_Group.m_Name = fp_UniqueGroupName(LDAPGroup.m_Name, false);
					m_Tables.f_IndexServerGroupName(_Group);
					if (!fg_Same(_Group.m_Name, OldName))
					{
						m_Tables.m_ChangeLog += fg_Format(mc_pGroupRenamed, OldName, LDAPGroup.m_Key.m_Domain, LDAPGroup.m_Key.m_Name, _Group.m_Name);
						KVXSdk::KVXResourceGroupProperties Properties = Session.ResourceGroupGetProperties(_Group.m_Group);
						Properties.m_Name = fg_Wide(_Group.m_Name);
						Session.ResourceGroupSetProperties(_Group.m_Group, Properties);
						bWritten = true;
					}
				}
				fp_RecordGroupPairing(_Group);
				if (bWritten)
					m_Services.f_SafePoint();
			});
	}

	void CDirectorySync::fp_RecordGroupPairing(CServerResourceGroup &_Group)
	{
		CMStr Id = fg_IdText(_Group.m_Group);
		m_NewGroupMap.f_AddChild("GUID").f_SetChildValue(Id, CMStr(_Group.m_GUID));
		fs_RemoveResourceGroupMapValue(m_NewGroupMap, "Deleted", Id);
	}

	void CDirectorySync::fp_RecordGroupPairings()
	{
		m_Tables.m_PairedGroups.f_ForEach([&](CServerResourceGroup &_Group) { fp_RecordGroupPairing(_Group); });
	}

	void CDirectorySync::fp_MarkVanishedGroups()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_ReadCompleteness.f_BeginMisses(EMissMark_GroupMark);
		m_Tables.m_VanishedGroups.f_ForEach(
			[&](CServerResourceGroup &_Group)
			{
				// A group the read may have missed, or one missed only once, may still be there: it keeps its
				// name and its pairing.
				CReadCompleteness::EAbsence Absence = m_ReadCompleteness.f_GroupAbsence(_Group.m_GUID);
				if (Absence == CReadCompleteness::EAbsence_Held)
					return;
				bool bMissedBefore = m_ReadCompleteness.f_Missed(EMissMark_GroupMark, uint64_t(uint32_t(_Group.m_Group)));
				if (Absence == CReadCompleteness::EAbsence_Missed && !bMissedBefore)
					return;
				CStr OldName = _Group.m_Name;
				m_Tables.f_UnindexServerGroupName(_Group);
				_Group.m_Name = fp_UniqueGroupName(OldName, true);
				m_Tables.f_IndexServerGroupName(_Group);
				m_NewGroupMap.f_AddChild("Deleted").f_SetChildValue(fg_IdText(_Group.m_Group), "1");
				if (!fg_Same(_Group.m_Name, OldName))
				{
					m_Tables.m_ChangeLog += fg_Format(mc_pGroupVanished, OldName, _Group.m_Name);
					KVXSdk::KVXResourceGroupProperties Properties = Session.ResourceGroupGetProperties(_Group.m_Group);
					Properties.m_Name = fg_Wide(_Group.m_Name);
					Session.ResourceGroupSetProperties(_Group.m_Group, Properties);
					m_Services.f_SafePoint();
				}
			});
		m_ReadCompleteness.f_EndMisses(EMissMark_GroupMark);
	}

	void CDirectorySync::fp_WriteGroupMap()
	{
		// A top-level node whose last entry was removed ("Deleted" after a group came back) is left out,
		// so that equal pairings always give equal text and an unchanged run writes nothing.
		CRegistryMulti Written;
		for (auto *pNode = m_NewGroupMap.f_GetFirstChild(); pNode; pNode = pNode->f_GetNextSibling())
		{
			if (pNode->f_HasChildren())
				Written.f_AddChild(pNode->f_GetKey(), true) = *pNode;
		}
		CMStr Text = Written.f_GenerateStr();
		if (Text == m_WrittenGroupMapText)
			return;
		KVXSdk::KVXCustomSettingsValue Value;
		Value.m_Value = fg_Wide(fg_Str(Text));
		m_Services.f_Session()->GlobalSetCustomSettingsValue(m_Services.f_Identifier(), mc_pGroupMapPath, Value);
		m_WrittenGroupMapText = Text;
	}
}
