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
// disabling and membership removals of 14, 15, the unread managed resources in 18, and 19.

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

		// Asks the server for its outside name and web address (each mail, as a failure there ends the run).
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

	void CDirectorySync::fp_SendWelcomeEmail(CServerResource const &_Resource, CStr const &_Address, CStr const &_Password, int32_t _Methods)
	{
		CLDAPUserEntry const *pUser = _Resource.m_pLDAPUser;
		if (!pUser || (pUser->m_Node.m_Mail.m_SendPasswordEmailToResource == 0 && pUser->m_Node.m_Mail.m_SendPasswordEmailToAdmin == 0))
			return;
		CStr Refused;
		CSyncMailList Mails = fg_BuildWelcomeMails(fg_MailUser(*pUser), fg_MailCommon(m_Services), _Resource.m_Name, _Address, _Password, _Methods, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_SendRenameEmail(CServerResource const &_Resource, CStr const &_Address, CStr const &_OldName)
	{
		CLDAPUserEntry const *pUser = _Resource.m_pLDAPUser;
		if (!pUser || (pUser->m_Node.m_Mail.m_SendAccountNameChangeEmailToResource == 0 && pUser->m_Node.m_Mail.m_SendAccountNameChangeEmailToAdmin == 0))
			return;
		CStr Refused;
		CSyncMailList Mails = fg_BuildRenameMails(fg_MailUser(*pUser), fg_MailCommon(m_Services), _Resource.m_Name, _OldName, _Address, &Refused);
		if (!Refused.f_IsEmpty())
			m_Services.f_Log(Refused);
		fg_SendSyncMails(m_Services, Mails);
	}

	void CDirectorySync::fp_RunChangeStages()
	{
		m_WrittenGroupMapText = m_GroupMapText;

		fp_ClassifyServerGroups();
		fp_PairGroups();
		fp_CreateServerGroups();
		fp_FollowGroupRenames();
		fp_MarkVanishedGroups();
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
		// Choices of users an incomplete read missed would vanish from the administrators' lists.
		if (fp_AbsenceKnown())
			fp_PublishUserChoices();

		fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
		fp_WriteGroupMap();
	}
}
