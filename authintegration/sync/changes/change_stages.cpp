// Stages 5-21 of a full run, in their fixed order, and the two mails the resource stages send.
//
//    5 classify server groups          12 pair users and resources        17 write changed properties
//    6 pair groups                     13 create resources (welcome)      18 login methods
//    7 create groups                   14 update paired resources         19 publish the user choices
//    8 follow group renames               (rename notices)                20 change-log mail and log
//    9 mark vanished groups            15 lock orphaned resources         21 write the group map
//   10 classify server resources       16 add memberships
//   11 set aside disabled users
//
// An SDK failure ends the run where it happens (the worker cycle reports it); what was changed on the
// server stays. The group map is written after stage 9 already (group_changes.cpp says why). The
// stages that act on an object's absence ask the run's read verdicts (sync_read_completeness.h) and the
// miss marks, one absence at a time: 9 (groups marked deleted), 10 (the verdict on each managed
// resource whose user was not read, which 15 locks and 18 leaves alone until confirmed), 14
// (removals from groups) and the logins' entries of users the run missed (the merge after 18, whose
// list of users 19 publishes; 19 publishes nothing while a user it missed, not confirmed gone, has no
// entry to give its choice). Creations and ghost conversions (7, 13, 14) wait while the file of
// creations in doubt cannot be read; the other stages go on.
//
// Safe points (ICIntegrationServices::f_SafePoint) sit between two server writes of the apply loops,
// where nothing is half done: never between the two pairing writes of one resource, nor between a
// write and the mail that reports it. The worker answers logins there and may end the run with
// CRunStopped; the next run completes the work without duplicates. A stop or a failure inside the
// group stages writes the group map as far as they got (the groups they created are recorded), so the
// next run pairs those groups instead of creating them again; a creation whose answer never came is
// found by its record of a write in doubt (sync_doubt_journal.h), resolved after stage 5 for groups and
// after stage 11 for resources, before anything is paired or created.
//
// The logins' snapshot takes the run's tables after stage 18: from there on the tables say what the
// server holds (every resource write of the run is done) and stages 19-21 change nothing a login reads.
// Before that, each pairing, creation and resource write of stages 12-17 reaches it as it is made
// (fp_LoginsFollow), before the run's next safe point: a welcome mail's account logs in at once.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reports/sync_mails.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		CStr fg_Setting(ICIntegrationServices &_Services, char const *_pKey, char const *_pDefault)
		{
			CMStr Default(_pDefault);
			return fg_Str(CMStr(_Services.f_Settings().f_GetValue(_pKey, Default)));
		}

		// Asks the server for its outside name and web address (a failure there ends the run).
		CSyncMailCommon fg_MailCommon(ICIntegrationServices &_Services)
		{
			KVXSdk::KVXSdkSession &Session = *_Services.f_Session();
			CSyncMailCommon Common;
			Common.m_Database = fg_Setting(_Services, "CorvaneDatabase", "");
			Common.m_ServerAddress = fg_ServerAddressText(fg_Str(Session.GlobalGetServerInternetName()), fg_Setting(_Services, "CorvanePort", "50256"));
			Common.m_WebAddress = fg_Str(Session.UtilGetCorvaneURL(std::wstring()));
			Common.m_AdminName = _Services.f_AdminName();
			Common.m_AdminAddress = _Services.f_AdminAddress();
			return Common;
		}
	}

	CSyncMailCommon const &CDirectorySync::fp_MailCommon()
	{
		if (!m_pMailCommon)
			m_pMailCommon = std::make_unique<CSyncMailCommon>(fg_MailCommon(m_Services));
		return *m_pMailCommon;
	}

	bool CDirectorySync::fp_SendWelcomeEmail(CLDAPUserEntry const &_User, CStr const &_ResourceName, CStr const &_Address, CStr const &_Password, int32_t _Methods)
	{
		if (!fg_SendsWelcomeMail(_User.f_Node().m_Mail))
			return true;
		CStr Refused;
		CSyncMailList Mails = fg_BuildWelcomeMails(fg_SyncMailUser(_User), fp_MailCommon(), _ResourceName, _Address, _Password, _Methods, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		return fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_SendRenameEmail(CLDAPUserEntry const &_User, CStr const &_NewName, CStr const &_Address, CStr const &_OldName)
	{
		if (!fg_SendsRenameMail(_User.f_Node().m_Mail))
			return;
		CStr Refused;
		CSyncMailList Mails = fg_BuildRenameMails(fg_SyncMailUser(_User), fp_MailCommon(), _NewName, _OldName, _Address, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_MergeSnapshot(bool _bPaired)
	{
		if (!_bPaired)
		{
			// Before the change stages: each user with the managed resource that carries its GUID (the first,
			// unless the server reports that one deleted), as stage 10 will pair them; a user the run did not
			// read keeps its entry, with that resource as the server holds it now.
			NVel::NContainer::TCMap<CStr, CServerResource const *> Pairing;
			m_Tables.m_ReadResources.f_ForEach(
				[&](CServerResource &_Resource)
				{
					if (!fs_IsManagedFor(_Resource, _Resource.m_LDAPGUID))
						return;
					CServerResource const *&pPaired = Pairing[_Resource.m_LDAPGUID];
					if (!pPaired || (pPaired->m_LockFlags & mc_LockFlagDeleted))
						pPaired = &_Resource;
				});
			auto fPaired = [&](CStr const &_GUID) -> CServerResource const * {
				CServerResource const **ppResource = Pairing.f_Find(_GUID);
				return ppResource ? *ppResource : nullptr;
			};
			m_Snapshot.f_Merge(
				m_Tables, [&](CLDAPUserEntry const &_User) { return fPaired(_User.m_GUID); },
				[&](CStr const &_GUID, CServerResource const *&o_pResource)
				{
					o_pResource = fPaired(_GUID);
					return CUserSnapshot::EMissed_Refresh;
				});
			m_bSnapshotOfTables = false;
			m_bLoginsOpen = true;
			for (umint i = 0; i < m_RunServersRead.f_GetLen(); ++i)
				m_ServersRead.f_Insert(m_RunServersRead[i]);
			return;
		}

		// After the stages: an entry the run missed follows the verdict on its user's absence.
		m_ReadCompleteness.f_BeginMisses(EMissMark_Entry);
		m_Snapshot.f_Merge(
			m_Tables, [](CLDAPUserEntry const &_User) -> CServerResource const * { return _User.m_pResource; },
			[&](CStr const &_GUID, CServerResource const *&o_pResource)
			{
				CReadCompleteness::EAbsence Absence = m_ReadCompleteness.f_UserAbsence(_GUID);
				if (Absence == CReadCompleteness::EAbsence_Held)
					return CUserSnapshot::EMissed_Keep;
				bool bMissedBefore = m_ReadCompleteness.f_Missed(EMissMark_Entry, CReadMemory::fs_HashKey(_GUID));
				if (Absence == CReadCompleteness::EAbsence_Missed && !bMissedBefore)
					return CUserSnapshot::EMissed_Keep;
				// Gone: the entry follows the resource that carries the GUID (locked by now), if any.
				if (CResourceGUIDList *pList = m_Tables.m_ResourceLDAPGUIDs.f_Find(_GUID))
				{
					pList->f_ForEach(
						[&](CServerResource &_Resource)
						{
							if (!o_pResource || _Resource.m_Absence == EUserAbsence_Confirmed)
								o_pResource = &_Resource;
						});
				}
				return o_pResource ? CUserSnapshot::EMissed_Gone : CUserSnapshot::EMissed_Drop;
			});
		m_ReadCompleteness.f_EndMisses(EMissMark_Entry);
		m_bSnapshotOfTables = true;
		m_bLoginsOpen = true;
	}

	void CDirectorySync::fp_RunChangeStages()
	{
		m_WrittenGroupMapText = m_GroupMapText;
		m_pMailCommon.reset();
		m_PendingRenames.f_Clear();
		m_GroupDoubts.f_SetLen(0);
		m_bCreationsWaitLogged = false;

		fp_ClassifyServerGroups();
		m_StageClock.f_Mark("classify groups");
		fp_ResolveGroupDoubts();
		m_StageClock.f_Mark("group doubts");
		fp_PairGroups();
		m_StageClock.f_Mark("pair groups");
		try
		{
			fp_CreateServerGroups();
			m_StageClock.f_Mark("create groups");
			fp_FollowGroupRenames();
			m_StageClock.f_Mark("group renames");
			fp_MarkVanishedGroups();
			m_StageClock.f_Mark("vanished groups");
		}
		catch (...)
		{
			// The groups created so far exist only on the server: record them now, however the run ends,
			// or the next run (which may not pair by name) would create them again. A session that is gone
			// writes nothing: their records of creations in doubt stay, and the next run finds them by name.
			try
			{
				if (m_Services.f_Session())
				{
					fp_RecordGroupPairings();
					fp_WriteGroupMap();
					fp_EndGroupDoubts();
				}
			}
			catch (...)
			{
			}
			throw;
		}
		fp_WriteGroupMap();
		fp_EndGroupDoubts();
		m_StageClock.f_Mark("group map written");

		fp_ClassifyServerResources();
		m_StageClock.f_Mark("classify resources");
		fp_SetAsideDisabledUsers();
		m_StageClock.f_Mark("disabled users");
		fp_ResolveResourceDoubts();
		m_StageClock.f_Mark("resource doubts");
		fp_PairResources();
		m_StageClock.f_Mark("pair resources");
		fp_CreateResources();
		m_StageClock.f_Mark("create resources");
		fp_UpdatePairedResources();
		m_StageClock.f_Mark("update resources");
		fp_LockOrphanedResources();
		m_StageClock.f_Mark("lock orphans");
		fp_AddMemberships();
		m_StageClock.f_Mark("memberships");
		fp_WriteChangedResources();
		m_StageClock.f_Mark("write resources");
		fp_ApplyLoginMethods();
		m_StageClock.f_Mark("login methods");
		fp_MergeSnapshot(true);
		m_StageClock.f_Mark("logins' copy after the changes");
		fp_PublishUserChoices();
		m_StageClock.f_Mark("user choices");

		fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
		fp_WriteGroupMap();
		fp_EndGroupDoubts();
		m_StageClock.f_Mark("change log and group map");
	}
}
