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
// server stays. The group map is written after stage 9 already (group_changes.cpp says why). After an
// incomplete read (fp_AbsenceKnown false) the stages that act on an object's absence hold back: 9, the
// disabling and membership removals of 14, 15, the unread managed resources in 18, and 19; and the
// logins keep the snapshot of the last complete run, which still has the users the read missed.
//
// Safe points (ICIntegrationServices::f_SafePoint) sit between two server writes of the apply loops,
// where nothing is half done: never between the two pairing writes of one resource, nor between a
// write and the mail that reports it. The worker answers logins there and may end the run with
// CRunStopped; the next run completes the work without duplicates. A stop inside the group stages
// writes the group map as far as they got (the groups they created are recorded), so the next run
// pairs those groups instead of creating them again.
//
// The logins' snapshot is taken after stage 18: from there on the tables say what the server holds
// (every resource write of the run is done) and stages 19-21 change nothing a login reads.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/sync_mails.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		CSyncMailUser fg_MailUser(CLDAPUserEntry const &_User)
		{
			CSyncMailUser User;
			static_cast<CUserMailSettings &>(User) = _User.m_Node.m_Mail;
			User.m_Name = _User.m_Name;
			User.m_Domain = _User.m_Key.m_Domain;
			User.m_Email = _User.m_Email;
			return User;
		}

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

	void CDirectorySync::fp_SendWelcomeEmail(CLDAPUserEntry const &_User, CStr const &_ResourceName, CStr const &_Address, CStr const &_Password, int32_t _Methods)
	{
		if (!fg_SendsWelcomeMail(_User.m_Node.m_Mail))
			return;
		CStr Refused;
		CSyncMailList Mails = fg_BuildWelcomeMails(fg_MailUser(_User), fp_MailCommon(), _ResourceName, _Address, _Password, _Methods, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_SendRenameEmail(CLDAPUserEntry const &_User, CStr const &_NewName, CStr const &_Address, CStr const &_OldName)
	{
		if (!fg_SendsRenameMail(_User.m_Node.m_Mail))
			return;
		CStr Refused;
		CSyncMailList Mails = fg_BuildRenameMails(fg_MailUser(_User), fp_MailCommon(), _NewName, _OldName, _Address, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_TakeSnapshot()
	{
		m_Snapshot.f_Build(m_Tables);
		m_bSnapshotOfTables = true;
		m_bHasCompleteRun = true;
	}

	void CDirectorySync::fp_RunChangeStages()
	{
		m_WrittenGroupMapText = m_GroupMapText;
		m_pMailCommon.reset();
		m_PendingRenames.f_Clear();

		fp_ClassifyServerGroups();
		fp_PairGroups();
		try
		{
			fp_CreateServerGroups();
			fp_FollowGroupRenames();
			fp_MarkVanishedGroups();
		}
		catch (CRunStopped const &)
		{
			// The groups created so far exist only on the server: record them now, or the next run
			// (which may not pair by name) would create them again.
			fp_RecordGroupPairings();
			fp_WriteGroupMap();
			throw;
		}
		fp_WriteGroupMap();

		fp_ClassifyServerResources();
		fp_SetAsideDisabledUsers();
		fp_PairResources();
		fp_CreateResources();
		fp_UpdatePairedResources();
		fp_LockOrphanedResources();
		fp_AddMemberships();
		fp_WriteChangedResources();
		fp_ApplyLoginMethods();
		// Users an incomplete read missed would vanish from the logins and from the administrators'
		// choice lists.
		if (fp_AbsenceKnown())
		{
			fp_TakeSnapshot();
			fp_PublishUserChoices();
		}

		fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
		fp_WriteGroupMap();
	}
}
