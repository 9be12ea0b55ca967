// The login check of each LDAP connection at the start of its reading, and the reports that go with
// the reading: the LDAP login error report (at most once an hour per connection) and the report that
// the connection works again, the same two for a read cut short at a size limit, and the report of
// what a run holds back from what it did not read (when a hold begins or reads begin to fail) with the
// mail that a hold has ended.
//
// A connection's m_StatusTime is its last good login (its creation time before the first); its
// m_ReportTime is the time of the standing login error report (invalid when none). Both are monotonic
// times (f_Elapsed), so a clock set back does not hold the next hourly report back. A read cut short by
// a size limit ends the run the same way, under the same once-an-hour rule, but says what happened
// (the login worked); such a connection stays in m_CutConnections until a later run reads it to the
// end, so that its next (working) login does not claim the problem is over.

#include "authintegration/sync/directory_sync.h"

#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Texts administrators see: keep them exactly as they are.
		constexpr char const *mc_pUnableTo = "The server has been unable to login to LDAP server '{}' for {} hours {} minutes {} seconds.";
		constexpr char const *mc_pFailedMail = "\r\n\r\nFailed to connect to LDAP server '{}'. The Error(s) was:\r\n\r\n{}\r\n";
		constexpr char const *mc_pFailedLog = "\r\n\r\nFailed to connect to the LDAP server '{}'. The Error(s) was:\r\n";
		constexpr char const *mc_pRetryNote = "Will continue to try to connect periodically and send further error reports. For settings in the settings file "
											  "to be reread the service must be restarted.";
		constexpr char const *mc_pErrorSubject = "Corvane Auth Integration LDAP Login Error Report";
		constexpr char const *mc_pWasUnable = "The server was unable to login to LDAP server '{}' for {} hours {} minutes {} seconds.";
		constexpr char const *mc_pRestored = "\r\n\r\nThe connection to LDAP server '{}' has now been restored.\r\n";
		constexpr char const *mc_pResolvedSubject = "Corvane Auth Integration LDAP Login Error Report - Resolved";
		// A read cut short: the report keeps the subjects above (filters look for them) with texts of its own.
		constexpr char const *mc_pCut =
			"LDAP server '{}' cut its answer to a synchronisation query short at a size limit (or another administrative limit), so the "
			"synchronisation run was ended before anything was paired or changed.\r\n\r\nThe Error(s) was:\r\n\r\n{}\r\n";
		constexpr char const *mc_pCutNote = "Raise the limit for the account the service binds with, or narrow the query. The synchronisation will "
											"keep trying and send further reports.";
		constexpr char const *mc_pCutResolved = "LDAP server '{}' answers the synchronisation's queries to the end again.\r\n";
		constexpr char const *mc_pCutEndedEarly = "The directory cut its answer short at a size limit, so this run was ended before anything was "
												  "paired or changed.";
		constexpr char const *mc_pIncompleteResolved = "The LDAP directories were read completely again.";

		constexpr int64_t mc_ReportSeconds = 3600;

		struct COutage
		{
			int64_t m_Hours;
			int64_t m_Minutes;
			int64_t m_Seconds;
		};

		// Hours are not folded into days.
		COutage fg_Outage(NVel::NTime::CTime const &_Now, NVel::NTime::CTime const &_Since)
		{
			int64_t Seconds = _Now.f_Subtract(_Since).m_Seconds;
			if (Seconds < 0)
				Seconds = 0;
			return {Seconds / 3600, (Seconds % 3600) / 60, Seconds % 60};
		}
	}

	bool CDirectorySync::fp_CheckLogin(CLDAPConnection &_Connection)
	{
		if (!_Connection.f_GetHandle())
		{
			CStr ErrorText;
			if (!_Connection.f_Bind(ErrorText, true))
			{
				fp_LoginFailed(_Connection, ErrorText);
				return false;
			}
		}
		NVel::NTime::CTime Now = m_Services.f_Elapsed();
		if (_Connection.m_ReportTime.f_IsValid() && !m_CutConnections.f_Find(&_Connection))
		{
			fp_SendLDAPLoginResolvedReport(_Connection, Now);
			_Connection.m_ReportTime.f_SetInvalid();
		}
		_Connection.m_StatusTime = Now;
		return true;
	}

	void CDirectorySync::fp_LoginFailed(CLDAPConnection &_Connection, CStr const &_ErrorText)
	{
		NVel::NTime::CTime Now = m_Services.f_Elapsed();
		if (!_Connection.m_ReportTime.f_IsValid() || Now.f_Subtract(_Connection.m_ReportTime).m_Seconds >= mc_ReportSeconds)
		{
			fp_SendLDAPLoginErrorReport(_Connection, _ErrorText, Now);
			_Connection.m_ReportTime = Now;
		}
		m_Services.f_RequestEarlyRetry();
		m_EndedEarly = _ErrorText.f_IsEmpty() ? CStr("LDAP login failed") : _ErrorText;
	}

	void CDirectorySync::fp_ReadCut(CLDAPConnection &_Connection, CLDAPException const &_Exception)
	{
		CStr Error(_Exception.f_GetMessage());
		NVel::NTime::CTime Now = m_Services.f_Elapsed();
		if (!_Connection.m_ReportTime.f_IsValid() || Now.f_Subtract(_Connection.m_ReportTime).m_Seconds >= mc_ReportSeconds)
		{
			CStr Text = fg_Format(mc_pCut, _Connection.f_GetServerName(), Error);
			NVel::NQE::CQEEmailSMTP::CMessage Message;
			Message.f_AddParagraph(Text, "884444");
			Message.f_AddParagraph(mc_pCutNote, "000000");
			m_Services.f_Log(Text);
			if (!m_Services.f_AdminAddress().f_IsEmpty())
				m_Services.f_SendReport(mc_pErrorSubject, 1, Message);
			_Connection.m_ReportTime = Now;
		}
		m_Services.f_RequestEarlyRetry();
		m_EndedEarly = Error + "\r\n" + mc_pCutEndedEarly;
	}

	void CDirectorySync::fp_SendReadCutResolvedReport(CLDAPConnection &_Connection)
	{
		CStr Text = fg_Format(mc_pCutResolved, _Connection.f_GetServerName());
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddParagraph(Text, "448844");
		m_Services.f_Log(Text);
		if (!m_Services.f_AdminAddress().f_IsEmpty())
			m_Services.f_SendReport(mc_pResolvedSubject, 0, Message);
	}

	void CDirectorySync::fp_CountHeldChanges()
	{
		CMStr const DeletedKey("Deleted");
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResource const &Resource = Iterator.f_GetValue();
			int32_t Type = Resource.m_Properties.m_ResourceType;
			if (Resource.m_CheckButton == 0 || (Type != mc_ResourceTypeNormal && Type != mc_ResourceTypeQAAccount) || (Resource.m_LockFlags & mc_LockFlagDeleted))
				continue;
			bool bUserRead = m_Tables.m_LDAPUsers.f_Find(Resource.m_LDAPGUID) != nullptr;
			if (!bUserRead && Resource.m_Properties.m_GuestMarker == -1 && !(Resource.m_LockFlags & mc_LockFlagLocked)
				&& m_ReadCompleteness.f_UserAbsence(Resource.m_LDAPGUID) == CReadCompleteness::EAbsence_Held)
				m_ReadCompleteness.f_CountHeldLock(Resource.m_LDAPGUID);
			if (!bUserRead)
				continue;
			for (auto Groups = Resource.m_Groups.f_GetIterator(); Groups; ++Groups)
			{
				CServerResourceGroup const *pGroup = m_Tables.m_ServerGroups.f_Find(Groups.f_GetKey());
				CLDAPGroupEntry const *pLDAPGroup = pGroup && !pGroup->m_GUID.f_IsEmpty() ? m_Tables.m_LDAPGroups.f_Find(pGroup->m_GUID) : nullptr;
				if (Groups.f_GetValue() == 1 && pLDAPGroup && !pLDAPGroup->f_HasMember(Resource.m_LDAPGUID)
					&& m_ReadCompleteness.f_MemberAbsence(pGroup->m_GUID, Resource.m_LDAPGUID) == CReadCompleteness::EAbsence_Held)
					m_ReadCompleteness.f_CountHeldRemoval(pGroup->m_GUID);
			}
		}
		for (auto Iterator = m_Tables.m_ServerGroups.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResourceGroup const &Group = Iterator.f_GetValue();
			CMStr Id(fg_Format("{}", Group.m_Group));
			if (Group.m_GUID.f_IsEmpty() || m_Tables.m_LDAPGroups.f_Find(Group.m_GUID)
				|| fs_GetResourceGroupMapValue(m_OldGroupMap, DeletedKey, Id, CMStr("0")).f_ToInt(0) != 0)
				continue;
			if (m_ReadCompleteness.f_GroupAbsence(Group.m_GUID) == CReadCompleteness::EAbsence_Held)
				m_ReadCompleteness.f_CountHeldGroupMark(Group.m_GUID);
		}
	}

	void CDirectorySync::fp_ReportReading(bool _bAllRead)
	{
		if (m_ReadCompleteness.f_HasEnded())
		{
			NVel::NQE::CQEEmailSMTP::CMessage Message;
			CStr Text;
			m_ReadCompleteness.f_BuildEndReport(Message, Text);
			m_Services.f_Log(Text);
		}
		m_ReadCompleteness.f_KeepEnds();
		if (m_ReadCompleteness.f_EndMailDue())
		{
			NVel::NQE::CQEEmailSMTP::CMessage Message;
			CStr Text;
			m_ReadCompleteness.f_BuildEndMail(Message, Text);
			if (!m_Services.f_AdminAddress().f_IsEmpty())
				m_Services.f_SendReport(CReadCompleteness::fs_EndSubject(), 0, Message);
			m_ReadCompleteness.f_EndMailSent();
		}
		if (!m_ReadCompleteness.f_Stands())
		{
			// A reading that ended early (a stop, a lost session, a directory it could not log in to) saw
			// nothing of what it did not reach: what stood before is not over, and its report is not due again.
			if (!_bAllRead)
				return;
			if (m_bIncompleteReadReported)
				m_Services.f_Log(mc_pIncompleteResolved);
			m_bIncompleteReadReported = false;
			m_bFailuresReported = false;
			return;
		}
		fp_CountHeldChanges();
		NVel::NQE::CQEEmailSMTP::CMessage Message;
		CStr Text;
		m_ReadCompleteness.f_BuildReport(Message, Text);
		m_Services.f_Log(Text);
		// When a hold begins, or failed reads begin: the same condition in every run must not mail every run.
		bool bNewHold = m_ReadCompleteness.f_AnnounceHolds();
		bool bNewFailures = m_ReadCompleteness.f_HasFailures() && !m_bFailuresReported;
		m_bIncompleteReadReported = true;
		m_bFailuresReported = m_ReadCompleteness.f_HasFailures();
		if ((bNewHold || bNewFailures) && !m_Services.f_AdminAddress().f_IsEmpty())
			m_Services.f_SendReport(CReadCompleteness::fs_ReportSubject(), 1, Message);
	}

	void CDirectorySync::fp_SendLDAPLoginErrorReport(CLDAPConnection &_Connection, CStr const &_ErrorText, NVel::NTime::CTime const &_Now)
	{
		CStr Server = _Connection.f_GetServerName();
		COutage Outage = fg_Outage(_Now, _Connection.m_StatusTime);
		CStr Unable = fg_Format(mc_pUnableTo, Server, Outage.m_Hours, Outage.m_Minutes, Outage.m_Seconds);

		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddParagraph(Unable + fg_Format(mc_pFailedMail, Server, _ErrorText), "884444");
		Message.f_AddParagraph(mc_pRetryNote, "000000");
		m_Services.f_Log(Unable + fg_Format(mc_pFailedLog, Server) + _ErrorText);
		if (!m_Services.f_AdminAddress().f_IsEmpty())
			m_Services.f_SendReport(mc_pErrorSubject, 1, Message);
	}

	void CDirectorySync::fp_SendLDAPLoginResolvedReport(CLDAPConnection &_Connection, NVel::NTime::CTime const &_Now)
	{
		CStr Server = _Connection.f_GetServerName();
		COutage Outage = fg_Outage(_Now, _Connection.m_StatusTime);
		CStr Text = fg_Format(mc_pWasUnable, Server, Outage.m_Hours, Outage.m_Minutes, Outage.m_Seconds) + fg_Format(mc_pRestored, Server);

		NVel::NQE::CQEEmailSMTP::CMessage Message;
		Message.f_AddParagraph(Text, "448844");
		m_Services.f_Log(Text);
		if (!m_Services.f_AdminAddress().f_IsEmpty())
			m_Services.f_SendReport(mc_pResolvedSubject, 0, Message);
	}
}
