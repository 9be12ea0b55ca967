#pragma once

// Members by primary group. Active Directory keeps a user out of the member values of the user's
// primary group: the user's primaryGroupID names the group by its RID (the last sub-authority of the
// group's objectSid) instead. "Domain Users" of a 2,300-user domain lists 3 values in member; a group
// made primary for a user loses that user's member value. Read by its member values alone, such a group
// falls to nearly none and its users leave it on the server two runs later, with no line or mail.
//
// So a group of a directory that is a domain controller's (its entry carries objectSid) has as members
// its member values and the entries whose primaryGroupID is its RID, in its own domain: searched below
// the domain's naming context (the DN from its first DC component on, with the domain-scope control as
// every search of a domain controller has it) and kept only when the entry's objectSid is of the group's
// domain (the same RID names another group in every other domain of a forest). A group entry without
// objectSid (slapd's groupOfNames) has none: it is read as before.
//
// Reading, per group query node:
//   f_Want(group DN, objectSid)    each group the node will expand: its search's groups, and the nested
//                                  groups the member reads found (groupType marks an entry as a group)
//   f_ReadWanted()                 one paged subtree search per domain and up to mc_BatchTerms RIDs,
//                                  "(|(primaryGroupID=513)(primaryGroupID=1105)...)", asking for the
//                                  member GUID attribute, objectSid and primaryGroupID; taken page by page
//   f_Members(group DN, objectSid) the GUIDs of its primary members (read now, alone, when not wanted
//                                  before), or the failure of that read
// A search that fails is a failed read of each group it was for (the caller reports it against the group
// and holds the group's removals, as for a member that could not be read); after a failure that means
// the connection is gone or hung, no further search is sent and every group still to read shares it.
// Nothing is logged or reported here.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "authintegration/ldap/ldap_connection.h"
#include "vel/core/containers/function.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	// An objectSid taken apart: the domain's part (revision, authority and every sub-authority but the
	// last, as bytes) and the RID.
	struct CDomainSID
	{
		std::string m_Domain;
		uint32_t m_RID = 0;
	};
	// The Base64 text of an objectSid's bytes (how a query returns a binary attribute); false when it is
	// no SID with at least one sub-authority.
	bool fg_ParseSID(CStr const &_Base64, CDomainSID &o_SID);
	// The DN from its first DC component on ("" when it has none); an escaped comma is no separator.
	CStr fg_DomainNamingContext(CStr const &_DN);
	// What a search must ask for so that a group entry says it may have members by primary group (objectSid,
	// and groupType to tell a group found as a member); each added once.
	void fg_AskPrimaryGroupAttributes(NVel::NContainer::TCVector<CStr> &io_Names, NVel::NContainer::TCVector<bool> &io_Binary);
	// A user node that expands groups takes whole entries, not GUIDs: the entries whose primary group is this
	// group, in its own domain, with the attributes asked (and objectSid), appended to o_Entries, searched page
	// by page (_fSafePoint between pages). False when the group has none to read (no valid objectSid, no domain
	// in its DN); a failed search throws its CLDAPException.
	bool fg_ReadPrimaryMemberEntries(CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID, NVel::NContainer::TCVector<CStr> const &_Names,
		NVel::NContainer::TCVector<bool> const &_Binary, NVel::NFunctional::TCFunction<void()> const &_fSafePoint, CRegistryMulti &o_Entries);

	class CPrimaryGroupMembers
	{
	public:
		static constexpr char const *mc_pSIDAttribute = "objectSid";
		static constexpr char const *mc_pGroupTypeAttribute = "groupType";
		static constexpr char const *mc_pPrimaryGroupAttribute = "primaryGroupID";
		static constexpr NVel::mint mc_BatchTerms = 50;

		struct CRead
		{
			bool m_bFailed = false;
			CStr m_FailureText;
			uint32_t m_FailureCode = 0;
			// The members' GUID key texts, in the order the directory sent them.
			NVel::NContainer::TCVector<CStr> m_GUIDs;
		};

		// _fSafePoint is called before each search and between pages (where the run answers logins).
		CPrimaryGroupMembers(CLDAPConnection &_Connection, CStr const &_MemberGUIDAttribute, NVel::NFunctional::TCFunction<void()> &&_fSafePoint);

		void f_Want(CStr const &_GroupDN, CStr const &_SID);
		void f_ReadWanted();
		// Null for a group that has no members by primary group to read (no valid objectSid, no domain in
		// its DN); else its read, made now when no search has been made for it yet.
		CRead const *f_Members(CStr const &_GroupDN, CStr const &_SID);

		// Searches sent (tests and the stage clock's counts).
		NVel::mint f_GetSearches() const noexcept
		{
			return m_nSearches;
		}

	private:
		struct CKey
		{
			CStr m_Base;
			std::string m_Domain;
			uint32_t m_RID = 0;
		};
		static bool fsp_Key(CStr const &_GroupDN, CStr const &_SID, CKey &o_Key);
		static std::string fsp_Text(CKey const &_Key);
		// One search for these keys (all of one base and domain).
		void fp_Search(std::vector<CKey> const &_Keys);

		CLDAPConnection &m_Connection;
		CStr m_MemberGUIDAttribute;
		NVel::NFunctional::TCFunction<void()> m_fSafePoint;
		std::map<std::string, CRead> m_Reads;
		std::vector<CKey> m_Wanted;
		// Set after a failure that leaves nothing to ask: every later read shares it.
		bool m_bStopped = false;
		CStr m_StopText;
		uint32_t m_StopCode = 0;
		NVel::mint m_nSearches = 0;
	};
}
