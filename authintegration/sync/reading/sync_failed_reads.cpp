// What a read the queries led to could not give: a failed read (counted against its node and reported),
// an entry without an attribute it must carry, and a member the directory says does not exist.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Texts of the log and the error report: keep them exactly as they are.
		constexpr char const *mc_pNoEntry = "LDAP Server: '{}' BaseDN: '{}' - the entry was not returned";
		constexpr char const *mc_pNoAttribute = "LDAP Server: '{}' BaseDN: '{}' - the entry was returned without its {} attribute; its enabled state is left as it is";
		// A deleted entry still listed and one an access rule hides from the service's account get the same
		// answer: the text names both.
		constexpr char const *mc_pStaleMember = "The LDAP group '{}' on LDAP server '{}' lists the member '{}', which does not exist or cannot be "
												"read by the service's account (the directory answers no such object): it names nobody and is "
												"left out of the group.";
		// The same member while a hold covers what its absence would change (its group's removals, its
		// query's locks, or every absence of the run).
		constexpr char const *mc_pStaleMemberHeld = "The LDAP group '{}' on LDAP server '{}' lists the member '{}', which does not exist or cannot "
													"be read by the service's account (the directory answers no such object): what would follow "
													"from its absence is held back, as the LDAP Read Error Report says.";
	}

	void CDirectorySync::fp_FailedRead(CLDAPException const &_Exception, CStr const &_DN)
	{
		// The connection's own trouble (server down, time-out, ...) is thrown on here: the run ends.
		m_Services.f_AddErrorToReport(_Exception);
		m_ReadCompleteness.f_FailedRead(CStr(_Exception.f_GetMessage()), _DN);
	}

	void CDirectorySync::fp_FailedRead(CLDAPConnection &_Connection, CStr const &_DN)
	{
		// Reported like a missing entry: the directory answered, but not with the entry that was listed.
		fp_FailedRead(
			CLDAPException(__FILE__, __LINE__, fg_Format(mc_pNoEntry, _Connection.f_GetServerName(), _DN), &_Connection, LDAP_NO_SUCH_OBJECT), _DN);
	}

	void CDirectorySync::fp_StaleMember(CLDAPConnection &_Connection, CStr const &_Group, CStr const &_GroupGUID, CStr const &_MemberDN)
	{
		CStr Text = fg_Format(mc_pStaleMember, _Group, _Connection.f_GetServerName(), _MemberDN);
		if (m_StaleMembers.f_Find(Text))
			return;
		m_StaleMembers.f_Insert(Text);
		CStaleMemberNote &Note = *m_StaleMemberNotes.f_Insert(CStaleMemberNote());
		Note.m_Text = Text;
		Note.m_HeldText = fg_Format(mc_pStaleMemberHeld, _Group, _Connection.f_GetServerName(), _MemberDN);
		Note.m_Id = m_ReadCompleteness.f_StaleMember(_GroupGUID);
	}

	void CDirectorySync::fp_ReportStaleMembers(bool _bStanding)
	{
		NVel::NContainer::TCVector<CStr> Standing;
		bool bAnyHeld = false;
		for (umint i = 0; i < m_StaleMemberNotes.f_GetLen(); ++i)
		{
			CStaleMemberNote const &Note = m_StaleMemberNotes[i];
			bool bHeld = m_ReadCompleteness.f_StaleMemberHeld(Note.m_Id);
			m_Services.f_Log(bHeld ? Note.m_HeldText : Note.m_Text);
			if (bHeld)
				bAnyHeld = true;
			else
				Standing.f_Insert(Note.m_Text);
		}
		// One that is held is not over, only told elsewhere for now: the others are said over once none is.
		if (_bStanding)
			m_Services.f_StandingConditions(Standing, !bAnyHeld);
	}

	void CDirectorySync::fp_FailedAttribute(CLDAPConnection &_Connection, CStr const &_DN, CStr const &_Attribute)
	{
		// An access rule may hide one attribute of an entry that is there: what it would have said is not known.
		CLDAPException Exception(__FILE__, __LINE__, fg_Format(mc_pNoAttribute, _Connection.f_GetServerName(), _DN, _Attribute), &_Connection,
			LDAP_NO_SUCH_ATTRIBUTE);
		m_Services.f_AddErrorToReport(Exception);
		m_ReadCompleteness.f_FailedAttribute(CStr(Exception.f_GetMessage()));
	}
}
