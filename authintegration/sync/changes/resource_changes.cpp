// The server's resources follow the LDAP users: classification by their custom settings (stage 10),
// disabled users set aside (11), creation with an initial password and a welcome mail (13), the
// paired resources' type, name, address, enabled state, lock and removed memberships (14), locks for
// resources whose user has gone (15), added memberships (16), the collected property writes (17),
// login methods (18) and the LDAP users published as choices of the definition (19).
//
// What follows from a user or membership the run did not read waits for the verdicts of the reading
// (sync_read_completeness.h): stage 10 gives each managed resource whose user was not read a verdict
// (held, missed once, confirmed: missed by the run before too, or by a hold whose answer was taken as
// real), 15 locks only confirmed ones and 18 leaves the others' login methods as they are; 14 removes a
// membership only when its group's members were not held and the run before missed it too. A user whose
// DisabledAttribute did not come with its entry is neither enabled, disabled, paired nor created.
//
// Property writes are collected: stages 14 and 16 only mark a resource, stage 17 writes each marked
// resource once. Conversions and new passwords are written at once (the password travels with them).
//
// Mails follow the write they report: a welcome mail is queued right after the creation or conversion
// that made its password (the password exists nowhere else, so a later failure of the run must not
// lose it), a rename notice right after the write that carries the new name (stage 17, or the
// conversion's write), so a run that stops before that write sends none and the next run sends it once.
//
// A creation or ghost conversion whose answer never came (a time-out, a dropped session, a killed
// process) may have been carried out: each is recorded before it is sent (sync_doubt_journal.h), and
// the run after it, before stage 12 pairs anything by name and stage 13 creates anything, looks for
// what the call left behind: a resource of exactly the name asked for that carries no GUID (or the
// user's GUID without the managed mark, or the user's own paired resource of that name), or the ghost,
// converted. That resource is paired with the user, gets a new initial password and its welcome mail
// (unless the record says the mail is in the mail journal already); nothing left behind drops the
// record, and the creation or conversion is made again as usual. A record waits for a run that reads
// its user, enabled.
//
// A creation cut short between its writes (the resource made, its GUID written, the managed mark
// ("CheckButton") not) leaves a resource that is only a pairing candidate. Stage 12 pairs it again when
// the user's query lets it pair by name; when it does not, stage 13 finishes that creation instead of
// making the user a second resource. It finishes only what stage 13 itself would have made for a user
// that it is about to create a resource for: a normal or QA-account resource, still unpaired and not
// marked, that carries this user's GUID and the name stage 13 gives (the user's name or a numbered
// form of it). Any other resource that merely carries a user's GUID stays a candidate, as the plain
// order says, and disabled users are never paired by it.

#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "authintegration/sync/changes/user_choices.h"
#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/pairing/fuzzy_pairing.h"
#include "authintegration/sync/reports/sync_mails.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Change-log texts: keep them exactly (case and wording of the type texts included).
		constexpr char const *mc_pCreated = "LDAP user '{}\\{}' was automatically created as Corvane resource '{}'. Type: '{}' Email: '{}'.\r\n";
		constexpr char const *mc_pCreatedQA = "QA Account";
		constexpr char const *mc_pCreatedNormal = "Normal Resource Account";
		constexpr char const *mc_pGhostConverted = "Corvane resource '{}' paired with LDAP user '{}\\{}' was converted from a ghost resource to a {}.\r\n";
		constexpr char const *mc_pConvertedQA = "QA account";
		constexpr char const *mc_pConvertedNormal = "normal resource account";
		constexpr char const *mc_pQAConverted =
			"Corvane resource '{}' paired with LDAP user '{}\\{}' was converted from a QA account to a normal resource account.\r\n";
		constexpr char const *mc_pRenamed = "Corvane resource '{}' paired with LDAP user '{}\\{}' was renamed to '{}'.\r\n";
		constexpr char const *mc_pEmailChanged =
			"The email address for Corvane resource '{}' paired with LDAP user '{}\\{}' was changed from '{}' to '{}'.\r\n";
		constexpr char const *mc_pDisabled =
			"Corvane resource account '{}' paired with LDAP user '{}\\{}' was disabled as a result of the LDAP user being disabled.\r\n";
		constexpr char const *mc_pEnabled =
			"Corvane resource account '{}' paired with LDAP user '{}\\{}' was enabled as a result of the LDAP user being enabled.\r\n";
		constexpr char const *mc_pUnlocked =
			"Corvane resource account '{}' paired with LDAP user '{}\\{}' was unlocked as a result of the LDAP user being paired.\r\n";
		constexpr char const *mc_pRemovedFromGroup = "Corvane resource account '{}' paired with LDAP user '{}\\{}' was removed from resource group {}.\r\n";
		constexpr char const *mc_pLocked =
			"Corvane resource account '{}' paired with LDAP user guid '{}' was locked as a result of the LDAP user being deleted.\r\n";
		constexpr char const *mc_pAddedToGroup = "Corvane resource account '{}' paired with LDAP user '{}\\{}' was added to resource group {}.\r\n";
		constexpr char const *mc_pChoice = "${}:{}\\{}";
		constexpr char const *mc_pChoicesPath = "AdminResourceSettings/Item/Item/Item/Choices";
		constexpr char const *mc_pInvalid = "Invalid";
		// Writes in doubt: a change-log line when what a lost answer left behind is found, log lines else.
		constexpr char const *mc_pDoubtCreated =
			"LDAP user '{}\\{}' was paired with Corvane resource '{}', which a run created for it without seeing the server's answer.\r\n";
		constexpr char const *mc_pDoubtConverted =
			"Corvane resource '{}' paired with LDAP user '{}\\{}' was converted from a ghost resource by a run that did not see the server's answer.\r\n";
		constexpr char const *mc_pDoubtNewPassword = "Corvane resource '{}' was given a new initial password, since its welcome mail may never have been sent.\r\n";
		constexpr char const *mc_pDoubtNotCarried =
			"A run that created Corvane resource '{}' for LDAP user '{}\\{}' did not learn that it was made, and the server holds no such resource: it is made "
			"again.";
		constexpr char const *mc_pDoubtElsewhere =
			"LDAP user '{}\\{}' is paired with Corvane resource '{}', not with '{}' that a run created for it without seeing the server's answer; '{}' is "
			"left as it is.";
		constexpr char const *mc_pDoubtMarkFailed =
			"The file of creations in doubt '{}' could not be written ({}); the next start repeats the welcome mail of Corvane resource '{}' with a new password.";
		constexpr char const *mc_pCreationsWait =
			"The file of creations in doubt '{}' cannot be read, so no resource or resource group is created and no ghost resource converted "
			"in this run (each is recorded there before it is sent); everything else goes ahead, and the file is read again at the next run.";
		constexpr char const *mc_pChoicesWait =
			"The users' choices of the custom settings are not published in this run: {} LDAP users it did not read may still be there, and "
			"what the logins know holds no choice for them. The server keeps the choices it has.";
		constexpr int32_t mc_NewAccountFlags = 73;
		constexpr int32_t mc_AccountFlagEnabled = 1;
		constexpr int32_t mc_SecondFlagConvertedGhost = 1;
		constexpr int32_t mc_SecondFlagNoServerPassword = 8;
		constexpr char const mc_PasswordCharacters[] = "ABCDEFGHIJKLMNOPabcdefghijklmnop0123456789";
		constexpr int32_t mc_nPasswordCharacters = 42;
		constexpr int32_t mc_PasswordLength = 16;

		bool fg_IsSetText(CStr const &_Text)
		{
			return !_Text.f_IsEmpty() && !(_Text == mc_pInvalid);
		}

		// The base itself or "base (n)" (a unique-name form), letter case aside.
		bool fg_IsNameOrNumberedForm(CStr const &_Name, CStr const &_Base)
		{
			if (fg_SameNameNoCase(_Name, _Base))
				return true;
			char const *pName = _Name.f_GetStr();
			mint End = _Name.f_GetLen();
			if (End < 4 || pName[End - 1] != ')')
				return false;
			mint Open = End - 2;
			while (Open > 0 && pName[Open] >= '0' && pName[Open] <= '9')
				--Open;
			if (Open == End - 2 || Open < 1 || pName[Open] != '(' || pName[Open - 1] != ' ')
				return false;
			return fg_SameNameNoCase(_Name.f_Left(Open - 1), _Base);
		}

		void fg_MoveResource(CServerResourceList &io_List, CServerResource &_Resource)
		{
			_Resource.m_ListLink.f_Unlink();
			io_List.f_InsertLast(&_Resource);
		}
	}

	CStr CDirectorySync::fs_GenerateInitialPassword()
	{
		// Bytes from 252 up are drawn again, so each of the 42 characters is equally likely (252 = 6 * 42).
		char Password[mc_PasswordLength + 1] = {};
		int32_t nDone = 0;
		while (nDone < mc_PasswordLength)
		{
			uint8_t Random[32];
			if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, Random, sizeof(Random), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
				throw std::runtime_error("The system's random generator failed");
			for (uint8_t Byte : Random)
			{
				if (Byte >= 252 || nDone == mc_PasswordLength)
					continue;
				Password[nDone++] = mc_PasswordCharacters[Byte % mc_nPasswordCharacters];
			}
		}
		return CStr(Password);
	}

	CStr CDirectorySync::fp_UniqueResourceName(CStr const &_Base)
	{
		// A reserved name counts as taken even when the server has no resource of it: a resource created
		// under it would be passed over by every later run, which would then create it again.
		CStr Candidate = _Base;
		for (int32_t n = 2; m_Tables.m_ServerResourceNames.f_Find(Candidate) || fs_IsReservedResourceName(Candidate); ++n)
			Candidate = fg_Format("{} ({})", _Base, n);
		return Candidate;
	}

	EUserAbsence CDirectorySync::fp_UserAbsenceVerdict(CServerResource const &_Resource)
	{
		CReadCompleteness::EAbsence Absence = m_ReadCompleteness.f_UserAbsence(_Resource.m_LDAPGUID);
		if (Absence == CReadCompleteness::EAbsence_Held)
			return EUserAbsence_Held;
		bool bMissedBefore = m_ReadCompleteness.f_Missed(EMissMark_Lock, uint64_t(uint32_t(_Resource.m_Resource)));
		return Absence == CReadCompleteness::EAbsence_Released || bMissedBefore ? EUserAbsence_Confirmed : EUserAbsence_FirstMiss;
	}

	void CDirectorySync::fp_ClassifyServerResources()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		bool bLockUnmapped = m_Services.f_LockResourcesWithNoMapping();
		m_ReadCompleteness.f_BeginMisses(EMissMark_Lock);
		m_Tables.m_ReadResources.f_ForEach(
			[&](CServerResource &_Resource)
			{
				m_Services.f_SafePoint();
				bool bGhost = _Resource.m_Properties.m_ResourceType == mc_ResourceTypeGhost;
				if (_Resource.m_CheckButton != 0 && !bGhost)
				{
					CLDAPUserEntry *pUser = m_Tables.m_LDAPUsers.f_Find(_Resource.m_LDAPGUID);
					_Resource.m_pLDAPUser = pUser;
					if (pUser)
					{
						fg_MoveResource(m_Tables.m_PairedResources, _Resource);
						if (!pUser->m_pResource || (Session.ResourceGetLockFlags(pUser->m_pResource->m_Resource) & mc_LockFlagDeleted))
							pUser->m_pResource = &_Resource;
						pUser->m_ListLink.f_Unlink();
						return;
					}
					// Stages 15 and 18 act on this verdict only.
					_Resource.m_Absence = fp_UserAbsenceVerdict(_Resource);
					if (!bLockUnmapped)
						_Resource.m_ListLink.f_Unlink();
					else
						fg_MoveResource(m_Tables.m_LockResources, _Resource);
					return;
				}
				if (_Resource.m_bCheckButtonNotSet || bGhost)
					fg_MoveResource(m_Tables.m_CandidateResources, _Resource);
				else
					_Resource.m_ListLink.f_Unlink();
			});
		m_ReadCompleteness.f_EndMisses(EMissMark_Lock);
	}

	void CDirectorySync::fp_SendPendingRenameEmail(CServerResource const &_Resource)
	{
		CPendingRename *pRename = m_PendingRenames.f_Find(_Resource.m_Resource);
		if (!pRename)
			return;
		CPendingRename Rename = *pRename;
		m_PendingRenames.f_Remove(_Resource.m_Resource);
		if (_Resource.m_pLDAPUser)
			fp_SendRenameEmail(*_Resource.m_pLDAPUser, _Resource.m_Name, Rename.m_Address, Rename.m_OldName);
	}

	void CDirectorySync::fp_SetAsideDisabledUsers()
	{
		m_Tables.m_LDAPUserList.f_ForEach(
			[&](CLDAPUserEntry &_User)
			{
				// A user whose state could not be read is neither paired nor created either.
				if (_User.m_bDisabled || _User.m_bDisabledUnknown)
					_User.m_ListLink.f_Unlink();
			});
	}

	CServerResource *CDirectorySync::fp_FindCutCreation(CLDAPUserEntry const &_User)
	{
		CResourceGUIDList *pList = m_Tables.m_ResourceLDAPGUIDs.f_Find(_User.m_GUID);
		if (!pList)
			return nullptr;
		CServerResource *pFound = nullptr;
		pList->f_ForEach(
			[&](CServerResource &_Resource)
			{
				int32_t Type = _Resource.m_Properties.m_ResourceType;
				if (pFound || !_Resource.m_bCheckButtonNotSet || _Resource.m_pLDAPUser || (_Resource.m_LockFlags & mc_LockFlagDeleted)
					|| (Type != mc_ResourceTypeNormal && Type != mc_ResourceTypeQAAccount) || !fg_IsNameOrNumberedForm(_Resource.m_Name, _User.m_Name))
					return;
				pFound = &_Resource;
			});
		return pFound;
	}

	void CDirectorySync::fp_CreateResources()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_Tables.m_LDAPUserList.f_ForEach(
			[&](CLDAPUserEntry &_User)
			{
				if (_User.f_Node().m_AutoCreateResources == 0)
					return;
				if (CServerResource *pCut = fp_FindCutCreation(_User))
				{
					// Its welcome mail went out with the creation; only the pairing is left to write.
					fp_PairResource(*pCut, _User);
					fp_WritePairingSettings(pCut->m_Resource, _User.m_GUID);
					pCut->m_CheckButton = 1;
					pCut->m_bCheckButtonNotSet = 0;
					fp_LoginsFollow(*pCut);
					m_Services.f_SafePoint();
					return;
				}
				if (fp_CreationsWait())
					return;
				CStr Name = fp_UniqueResourceName(_User.m_Name);
				bool bQA = _User.f_Node().m_AutoConvertResourcesToType == 1;
				KVXSdk::KVXResourceProperties Properties;
				Properties.m_Name = fg_Wide(Name);
				Properties.m_EmailAddress = fg_Wide(_User.m_Email);
				Properties.m_AccountFlags = mc_NewAccountFlags;
				Properties.m_ResourceType = bQA ? mc_ResourceTypeQAAccount : mc_ResourceTypeNormal;
				Properties.m_SecondFlags = mc_SecondFlagConvertedGhost;
				Properties.m_GuestMarker = -1;
				CStr Password = fs_GenerateInitialPassword();
				if (fg_SendsWelcomeMail(_User.f_Node().m_Mail))
					fp_MailCommon();
				// On disk before the call: should its answer never come, the next run finds the account by it.
				uint64_t Doubt = fp_BeginDoubt(EDoubtKind_Resource, -1, _User.m_GUID, Name);
				int32_t Id = Session.ResourceCreate(Properties, fg_Wide(Password));
				// From here on the account exists with a password that only this mail carries.
				fp_MailedDoubt(Doubt, fp_SendWelcomeEmail(_User, Name, _User.m_Email, Password, _User.f_Node().m_DefaultEnabledAuthenticationMethods));
				m_Tables.m_ChangeLog +=
					fg_Format(mc_pCreated, _User.m_Key.m_Domain, _User.m_Key.m_Name, Name, CStr(bQA ? mc_pCreatedQA : mc_pCreatedNormal), _User.m_Email);
				fp_WritePairingSettings(Id, _User.m_GUID);
				CServerResource &Resource = fp_ReadServerResource(Id);
				fp_PairResource(Resource, _User);
				// Before the next safe point: the mail's account logs in as soon as a login can be answered.
				fp_LoginsFollow(Resource);
				fp_EndDoubt(Doubt);
				m_Services.f_SafePoint();
			});
	}

	bool CDirectorySync::fp_CreationsWait()
	{
		// Records it may hold must not be overwritten, and a write whose record cannot be kept must not be sent.
		if (!m_bDoubtRecords || !m_Doubts.f_ReadFailed())
			return false;
		if (!m_bCreationsWaitLogged)
		{
			m_bCreationsWaitLogged = true;
			m_Services.f_Log(fg_Format(mc_pCreationsWait, m_Doubts.f_GetPath()));
		}
		return true;
	}

	uint64_t CDirectorySync::fp_BeginDoubt(EDoubtKind _Kind, int32_t _Object, CStr const &_GUID, CStr const &_Name)
	{
		return m_bDoubtRecords ? m_Doubts.f_Begin(_Kind, _Object, _GUID, _Name) : 0;
	}

	void CDirectorySync::fp_MailedDoubt(uint64_t _Doubt, bool _bJournaled)
	{
		auto Found = m_Doubts.f_Records().find(_Doubt);
		if (Found == m_Doubts.f_Records().end())
			return;
		if (!_bJournaled)
		{
			// The mail is in this process's memory only: this process sends no second one, and the next
			// start, which cannot know whether it went out, repeats it with a new password.
			m_Doubts.f_LeaveToNextStart(_Doubt);
			return;
		}
		if (Found->second.m_Kind != EDoubtKind_Resource)
		{
			fp_EndDoubt(_Doubt);
			return;
		}
		CStr Name = Found->second.m_Name;
		CStr Error;
		if (!m_Doubts.f_Mailed(_Doubt, Error))
			m_Services.f_Log(fg_Format(mc_pDoubtMarkFailed, m_Doubts.f_GetPath(), Error, Name));
	}

	void CDirectorySync::fp_EndDoubt(uint64_t _Doubt)
	{
		auto Found = m_Doubts.f_Records().find(_Doubt);
		if (Found == m_Doubts.f_Records().end() || Found->second.m_bLeftToNextStart)
			return;
		CStr Name = Found->second.m_Name;
		CStr Error;
		if (!m_Doubts.f_Done(_Doubt, Error))
			m_Services.f_Log(fg_Format(mc_pDoubtMarkFailed, m_Doubts.f_GetPath(), Error, Name));
	}

	void CDirectorySync::fp_ResolveResourceDoubts()
	{
		// A copy: resolving ends records.
		std::vector<CDoubtRecord> Records;
		for (auto const &[Id, Record] : m_Doubts.f_Records())
		{
			if (!Record.m_bLeftToNextStart && Record.m_Kind != EDoubtKind_Group)
				Records.push_back(Record);
		}
		for (CDoubtRecord const &Record : Records)
		{
			// A user this run did not read, or read disabled (or without its state), waits for a run that
			// reads it enabled, as a creation would.
			CLDAPUserEntry *pUser = m_Tables.m_LDAPUsers.f_Find(Record.m_GUID);
			if (!pUser || pUser->m_bDisabled || pUser->m_bDisabledUnknown)
				continue;
			if (Record.m_Kind == EDoubtKind_Resource)
				fp_ResolveCreationDoubt(Record, *pUser);
			else
				fp_ResolveConversionDoubt(Record, *pUser);
			m_Services.f_SafePoint();
		}
	}

	CServerResource *CDirectorySync::fp_FindLeftBehind(CLDAPUserEntry const &_User, CStr const &_Name)
	{
		// The creation got as far as its pairing writes.
		if (_User.m_pResource && fg_Same(_User.m_pResource->m_Name, _Name))
			return _User.m_pResource;
		// Exactly that name and no GUID, or this user's GUID without the managed mark (the creation cut
		// between its two pairing writes): only a pairing candidate holds either.
		CServerResource *pFound = nullptr;
		m_Tables.m_CandidateResources.f_ForEach(
			[&](CServerResource &_Resource)
			{
				int32_t Type = _Resource.m_Properties.m_ResourceType;
				if (pFound || !fg_Same(_Resource.m_Name, _Name) || (Type != mc_ResourceTypeNormal && Type != mc_ResourceTypeQAAccount)
					|| (_Resource.m_LockFlags & mc_LockFlagDeleted) || !_Resource.m_bCheckButtonNotSet || _Resource.m_pLDAPUser)
					return;
				if (_Resource.m_LDAPGUID.f_IsEmpty() || fg_Same(_Resource.m_LDAPGUID, _User.m_GUID))
					pFound = &_Resource;
			});
		return pFound;
	}

	void CDirectorySync::fp_ResolveCreationDoubt(CDoubtRecord const &_Record, CLDAPUserEntry &_User)
	{
		CServerResource *pResource = fp_FindLeftBehind(_User, _Record.m_Name);
		if (!pResource)
		{
			// The server never carried the call out: stage 13 creates the account as usual.
			m_Services.f_Log(fg_Format(mc_pDoubtNotCarried, _Record.m_Name, _User.m_Key.m_Domain, _User.m_Key.m_Name));
			fp_EndDoubt(_Record.m_Id);
			return;
		}
		if (_User.m_pResource && _User.m_pResource != pResource)
		{
			m_Services.f_Log(
				fg_Format(mc_pDoubtElsewhere, _User.m_Key.m_Domain, _User.m_Key.m_Name, _User.m_pResource->m_Name, pResource->m_Name, pResource->m_Name));
			fp_EndDoubt(_Record.m_Id);
			return;
		}
		if (pResource->m_pLDAPUser != &_User)
		{
			fp_PairResource(*pResource, _User);
			fp_WritePairingSettings(pResource->m_Resource, _User.m_GUID);
			pResource->m_CheckButton = 1;
			pResource->m_bCheckButtonNotSet = 0;
			fp_LoginsFollow(*pResource);
		}
		m_Tables.m_ChangeLog += fg_Format(mc_pDoubtCreated, _User.m_Key.m_Domain, _User.m_Key.m_Name, pResource->m_Name);
		if (_Record.m_bMailed)
		{
			fp_EndDoubt(_Record.m_Id);
			return;
		}
		fp_RepeatWelcome(_Record.m_Id, *pResource, _User, _User.m_Email, _User.f_Node().m_DefaultEnabledAuthenticationMethods);
	}

	void CDirectorySync::fp_ResolveConversionDoubt(CDoubtRecord const &_Record, CLDAPUserEntry &_User)
	{
		CServerResource *pResource = m_Tables.m_ServerResources.f_Find(_Record.m_Object);
		// Still a ghost: the call was not carried out, and stage 14 converts it as usual. Gone, or no
		// longer this user's: nothing of it is left to mail.
		if (!pResource || (pResource->m_LockFlags & mc_LockFlagDeleted) || pResource->m_Properties.m_ResourceType == mc_ResourceTypeGhost
			|| pResource->m_pLDAPUser != &_User || pResource->m_Properties.m_GuestMarker != -1)
		{
			fp_EndDoubt(_Record.m_Id);
			return;
		}
		m_Tables.m_ChangeLog += fg_Format(mc_pDoubtConverted, pResource->m_Name, _User.m_Key.m_Domain, _User.m_Key.m_Name);
		fp_RepeatWelcome(_Record.m_Id, *pResource, _User, pResource->m_Email, pResource->f_GetEnabledMethods());
	}

	void CDirectorySync::fp_RepeatWelcome(uint64_t _Doubt, CServerResource &_Resource, CLDAPUserEntry const &_User, CStr const &_Address, int32_t _Methods)
	{
		// Without a welcome mail a new password would reach nobody either.
		if (!fg_SendsWelcomeMail(_User.f_Node().m_Mail))
		{
			fp_EndDoubt(_Doubt);
			return;
		}
		fp_MailCommon();
		CStr Password = fs_GenerateInitialPassword();
		m_Services.f_Session()->ResourceSetProperties(_Resource.m_Resource, _Resource.m_Properties.f_ToSdk(_Resource.m_Name, _Resource.m_Email), fg_Wide(Password));
		m_Tables.m_ChangeLog += fg_Format(mc_pDoubtNewPassword, _Resource.m_Name);
		fp_MailedDoubt(_Doubt, fp_SendWelcomeEmail(_User, _Resource.m_Name, _Address, Password, _Methods));
		fp_EndDoubt(_Doubt);
	}

	void CDirectorySync::fp_UpdatePairedResources()
	{
		m_ReadCompleteness.f_BeginMisses(EMissMark_Removal);
		while (fp_UpdatePairedResourcesPass())
		{
		}
		m_ReadCompleteness.f_EndMisses(EMissMark_Removal);
	}

	bool CDirectorySync::fp_MayRemoveMember(CServerResource const &_Resource, CServerResourceGroup const &_Group)
	{
		// A member list that may lack members that are still there removes nobody.
		CReadCompleteness::EAbsence Absence = m_ReadCompleteness.f_MemberAbsence(_Group.m_GUID, _Resource.m_LDAPGUID);
		if (Absence == CReadCompleteness::EAbsence_Held)
			return false;
		bool bMissedBefore = m_ReadCompleteness.f_Missed(EMissMark_Removal, (uint64_t(uint32_t(_Resource.m_Resource)) << 32) | uint32_t(_Group.m_Group));
		return Absence == CReadCompleteness::EAbsence_Released || bMissedBefore;
	}

	bool CDirectorySync::fp_UpdatePairedResourcesPass()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		bool bPassChanged = false;
		m_Tables.m_PairedResources.f_ForEach(
			[&](CServerResource &_Resource)
			{
				// Before each resource, written or not: a pass over 100,000 resources that writes nothing
				// must not keep the logins waiting.
				m_Services.f_SafePoint();
				if (_Resource.m_LockFlags & mc_LockFlagDeleted)
					return;
				CResourceProperties &Properties = _Resource.m_Properties;
				bool bWritten = false;
				bool bMarked = false;
				bool bTypeChanged = false;
				CStr Password;
				CStr PendingLine;
				if (Properties.m_GuestMarker == -1 && _Resource.m_pLDAPUser)
				{
					CLDAPUserEntry &User = *_Resource.m_pLDAPUser;
					CStr const &Domain = User.m_Key.m_Domain;
					CStr const &UserName = User.m_Key.m_Name;
					// A conversion gives a new password whose record must be kept first: it waits with the creations.
					if (Properties.m_ResourceType == mc_ResourceTypeGhost && !fp_CreationsWait())
					{
						bool bQA = User.f_Node().m_AutoConvertResourcesToType == 1;
						Properties.m_ResourceType = bQA ? mc_ResourceTypeQAAccount : mc_ResourceTypeNormal;
						Properties.m_SecondFlags |= mc_SecondFlagConvertedGhost;
						Password = fs_GenerateInitialPassword();
						PendingLine = fg_Format(mc_pGhostConverted, _Resource.m_Name, Domain, UserName, CStr(bQA ? mc_pConvertedQA : mc_pConvertedNormal));
						bTypeChanged = true;
					}
					else if (Properties.m_ResourceType == mc_ResourceTypeQAAccount && User.f_Node().m_AutoConvertResourcesToType == 2)
					{
						Properties.m_ResourceType = mc_ResourceTypeNormal;
						PendingLine = fg_Format(mc_pQAConverted, _Resource.m_Name, Domain, UserName);
						bTypeChanged = true;
					}

					if (User.f_Node().m_AutoRenameResourcesWhenNameChanged != 0 && !fg_Same(_Resource.m_Name, User.m_Name) && fg_IsSetText(User.m_Name))
					{
						CStr OldName = _Resource.m_Name;
						m_Tables.f_UnindexServerResourceName(_Resource);
						_Resource.m_Name = fp_UniqueResourceName(User.m_Name);
						m_Tables.f_IndexServerResourceName(_Resource);
						if (!fg_Same(_Resource.m_Name, OldName))
						{
							Properties.f_NameChanged();
							bMarked = true;
							m_Tables.m_ChangeLog += fg_Format(mc_pRenamed, OldName, Domain, UserName, _Resource.m_Name);
							// The notice goes out with the write of the new name, naming the old name that the
							// server still holds (a later pass of this run keeps that one).
							if (Password.f_IsEmpty() && !m_PendingRenames.f_Find(_Resource.m_Resource))
								m_PendingRenames[_Resource.m_Resource] = CPendingRename{OldName, _Resource.m_Email};
						}
					}

					if (!fg_Same(_Resource.m_Email, User.m_Email) && fg_IsSetText(User.m_Email))
					{
						m_Tables.m_ChangeLog += fg_Format(mc_pEmailChanged, _Resource.m_Name, Domain, UserName, _Resource.m_Email, User.m_Email);
						_Resource.m_Email = User.m_Email;
						Properties.f_EmailChanged();
						bMarked = true;
					}

					bool bEnabled = (Properties.m_AccountFlags & mc_AccountFlagEnabled) != 0;
					// What was read applies whatever else the read missed; a state not read changes nothing.
					if (User.m_bDisabledUnknown)
					{
					}
					else if (User.m_bDisabled && bEnabled)
					{
						m_Tables.m_ChangeLog += fg_Format(mc_pDisabled, _Resource.m_Name, Domain, UserName);
						Properties.m_AccountFlags &= ~mc_AccountFlagEnabled;
						bMarked = true;
					}
					else if (!User.m_bDisabled && !bEnabled)
					{
						m_Tables.m_ChangeLog += fg_Format(mc_pEnabled, _Resource.m_Name, Domain, UserName);
						Properties.m_AccountFlags |= mc_AccountFlagEnabled;
						bMarked = true;
					}

					if (_Resource.m_LockFlags & mc_LockFlagLocked)
					{
						m_Tables.m_ChangeLog += fg_Format(mc_pUnlocked, _Resource.m_Name, Domain, UserName);
						_Resource.m_LockFlags &= ~mc_LockFlagLocked;
						Session.ResourceChangeLockFlags(_Resource.m_Resource, mc_LockFlagLocked, 0);
						bWritten = true;
					}
				}

				// Memberships the directory no longer gives (guests too). A membership already removed in
				// this run is not removed (and logged) again by a later pass.
				for (int32_t GroupId : Properties.m_Groups)
				{
					int32_t *pMember = _Resource.m_Groups.f_Find(GroupId);
					if (pMember && *pMember == 0)
						continue;
					CServerResourceGroup *pGroup = m_Tables.m_ServerGroups.f_Find(GroupId);
					if (!pGroup)
					{
						_Resource.m_Groups[GroupId] = 0;
						_Resource.m_bPropertiesChanged = 1;
					}
					else if (pGroup->m_pLDAPGroup && !pGroup->m_pLDAPGroup->f_HasMember(_Resource.m_LDAPGUID) && fp_MayRemoveMember(_Resource, *pGroup))
					{
						_Resource.m_Groups[GroupId] = 0;
						_Resource.m_bPropertiesChanged = 1;
						CLDAPUserEntry const *pUser = _Resource.m_pLDAPUser;
						m_Tables.m_ChangeLog += fg_Format(mc_pRemovedFromGroup, _Resource.m_Name, pUser ? pUser->m_Key.m_Domain : CStr(),
							pUser ? pUser->m_Key.m_Name : CStr(), pGroup->m_Name);
					}
				}

				if (bMarked || bTypeChanged)
				{
					bPassChanged = true;
					if (!Password.f_IsEmpty() || bTypeChanged)
					{
						CLDAPUserEntry const *pUser = _Resource.m_pLDAPUser;
						CPendingRename const *pRename = m_PendingRenames.f_Find(_Resource.m_Resource);
						if (pUser && ((!Password.f_IsEmpty() && fg_SendsWelcomeMail(pUser->f_Node().m_Mail)) || (pRename && fg_SendsRenameMail(pUser->f_Node().m_Mail))))
							fp_MailCommon();
						uint64_t Doubt = pUser && !Password.f_IsEmpty() ? fp_BeginDoubt(EDoubtKind_Conversion, _Resource.m_Resource, pUser->m_GUID, _Resource.m_Name) : 0;
						Session.ResourceSetProperties(_Resource.m_Resource, Properties.f_ToSdk(_Resource.m_Name, _Resource.m_Email), fg_Wide(Password));
						m_Tables.m_ChangeLog += PendingLine;
						if (pUser && !Password.f_IsEmpty())
							fp_MailedDoubt(Doubt, fp_SendWelcomeEmail(*pUser, _Resource.m_Name, _Resource.m_Email, Password, _Resource.f_GetEnabledMethods()));
						fp_SendPendingRenameEmail(_Resource);
						bWritten = true;
					}
					else
						_Resource.m_bPropertiesChanged = 1;
				}
				if (bWritten)
				{
					fp_LoginsFollow(_Resource);
					m_Services.f_SafePoint();
				}
			});
		return bPassChanged;
	}

	void CDirectorySync::fp_LockOrphanedResources()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_Tables.m_LockResources.f_ForEach(
			[&](CServerResource &_Resource)
			{
				// A user the read may have missed, or one missed only once, may still be there.
				if (_Resource.m_Absence != EUserAbsence_Confirmed || _Resource.m_Properties.m_GuestMarker != -1 || (_Resource.m_LockFlags & mc_LockFlagLocked))
					return;
				m_Tables.m_ChangeLog += fg_Format(mc_pLocked, _Resource.m_Name, _Resource.m_LDAPGUID);
				_Resource.m_LockFlags |= mc_LockFlagLocked;
				Session.ResourceChangeLockFlags(_Resource.m_Resource, 0, mc_LockFlagLocked);
				m_Services.f_SafePoint();
			});
	}

	void CDirectorySync::fp_AddMemberships()
	{
		m_Tables.m_PairedGroups.f_ForEach(
			[&](CServerResourceGroup &_Group)
			{
				m_Services.f_SafePoint();
				if (!_Group.m_pLDAPGroup)
					return;
				auto const &Members = _Group.m_pLDAPGroup->m_Members;
				for (umint i = 0; i < Members.f_GetLen(); ++i)
				{
					CResourceGUIDList *pList = m_Tables.m_ResourceLDAPGUIDs.f_Find(Members[i]);
					if (!pList)
						continue;
					pList->f_ForEach(
						[&](CServerResource &_Resource)
						{
							if (!_Resource.m_pLDAPUser || (_Resource.m_LockFlags & mc_LockFlagDeleted))
								return;
							int32_t *pMember = _Resource.m_Groups.f_Find(_Group.m_Group);
							if (pMember && *pMember != 0)
								return;
							_Resource.m_Groups[_Group.m_Group] = 1;
							_Resource.m_bPropertiesChanged = 1;
							m_Tables.m_ChangeLog += fg_Format(mc_pAddedToGroup, _Resource.m_Name, _Resource.m_pLDAPUser->m_Key.m_Domain,
								_Resource.m_pLDAPUser->m_Key.m_Name, _Group.m_Name);
						});
				}
			});
	}

	void CDirectorySync::fp_WriteChangedResources()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		m_Tables.m_PairedResources.f_ForEach(
			[&](CServerResource &_Resource)
			{
				m_Services.f_SafePoint();
				if (!_Resource.m_bPropertiesChanged)
					return;
				_Resource.m_bPropertiesChanged = 0;
				std::vector<int32_t> Groups;
				for (auto Iterator = _Resource.m_Groups.f_GetIterator(); Iterator; ++Iterator)
				{
					if (Iterator.f_GetValue() == 1)
						Groups.push_back(Iterator.f_GetKey());
				}
				_Resource.m_Properties.m_Groups = Groups;
				CPendingRename const *pRename = m_PendingRenames.f_Find(_Resource.m_Resource);
				if (pRename && _Resource.m_pLDAPUser && fg_SendsRenameMail(_Resource.m_pLDAPUser->f_Node().m_Mail))
					fp_MailCommon();
				Session.ResourceSetProperties(_Resource.m_Resource, _Resource.m_Properties.f_ToSdk(_Resource.m_Name, _Resource.m_Email), std::wstring());
				fp_LoginsFollow(_Resource);
				fp_SendPendingRenameEmail(_Resource);
			});
	}

	void CDirectorySync::fp_ApplyLoginMethods()
	{
		KVXSdk::KVXSdkSession &Session = *m_Services.f_Session();
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			m_Services.f_SafePoint();
			CServerResource &Resource = Iterator.f_GetValue();
			if (Resource.m_LockFlags & mc_LockFlagDeleted)
				continue;
			// A managed resource whose user the run did not see counts as unpaired (methods 1): until that
			// absence is confirmed its methods stay as they are rather than open the server's own password login.
			if (Resource.m_Absence == EUserAbsence_Held || Resource.m_Absence == EUserAbsence_FirstMiss)
				continue;
			bool bServerPassword = (Resource.f_GetEnabledMethods() & mc_MethodServerPassword) != 0;
			bool bBitSet = (Resource.m_Properties.m_SecondFlags & mc_SecondFlagNoServerPassword) != 0;
			if (bServerPassword == !bBitSet)
				continue;
			if (bServerPassword)
				Resource.m_Properties.m_SecondFlags &= ~mc_SecondFlagNoServerPassword;
			else
				Resource.m_Properties.m_SecondFlags |= mc_SecondFlagNoServerPassword;
			Session.ResourceSetProperties(Resource.m_Resource, Resource.m_Properties.f_ToSdk(Resource.m_Name, Resource.m_Email), std::wstring());
		}
	}

	bool CDirectorySync::fp_ChoicesKnown()
	{
		// A user the run missed keeps its choice until its absence is confirmed. The logins' copy gives it,
		// unless it never read the user (a start since): the definition is then left as the server holds it.
		auto const &Entries = m_Snapshot.f_Entries();
		NVel::NContainer::TCSet<CStr> Unknown;
		m_ReadCompleteness.f_BeginMisses(EMissMark_Choice);
		for (CReadCompleteness::CNode const &Node : m_ReadCompleteness.f_Nodes())
		{
			if (Node.m_Name.m_Kind != EReadKind_Users)
				continue;
			for (CStr const &GUID : Node.m_Missing)
			{
				if (Entries.f_Find(GUID))
					continue;
				CReadCompleteness::EAbsence Absence = m_ReadCompleteness.f_UserAbsence(GUID);
				bool bMissedBefore = m_ReadCompleteness.f_Missed(EMissMark_Choice, CReadMemory::fs_HashKey(GUID));
				if (Absence == CReadCompleteness::EAbsence_Held || (Absence == CReadCompleteness::EAbsence_Missed && !bMissedBefore))
					Unknown.f_Insert(GUID);
			}
		}
		m_ReadCompleteness.f_EndMisses(EMissMark_Choice);
		// A memory that is not known names no missing user: the managed resources still name theirs.
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResource const &Resource = Iterator.f_GetValue();
			if ((Resource.m_Absence == EUserAbsence_Held || Resource.m_Absence == EUserAbsence_FirstMiss) && !Entries.f_Find(Resource.m_LDAPGUID))
				Unknown.f_Insert(Resource.m_LDAPGUID);
		}
		if (Unknown.f_IsEmpty())
			return true;
		m_Services.f_Log(fg_Format(mc_pChoicesWait, mint(Unknown.f_CountNodes())));
		return false;
	}

	void CDirectorySync::fp_PublishUserChoices()
	{
		if (!fp_ChoicesKnown())
			return;
		// The users the logins know, but those whose absence was confirmed: a user the read may have
		// missed keeps its choice. The text is made twice over, a line at a time: once for its digest, and
		// only when that differs from the registered one, into the one string the server is given.
		auto const &Entries = m_Snapshot.f_Entries();
		bool bAnyChoice = false;
		for (auto Iterator = Entries.f_GetIterator(); Iterator && !bAnyChoice; ++Iterator)
			bAnyChoice = Iterator.f_GetValue().m_State != CUserSnapshot::EEntryState_Gone;
		CChoicesDefinition::FEachChoice const fEachChoice = [&](CChoicesDefinition::FChoice const &_fChoice)
		{
			for (auto Iterator = Entries.f_GetIterator(); Iterator; ++Iterator)
			{
				CUserSnapshot::CEntry const &Entry = Iterator.f_GetValue();
				if (Entry.m_State != CUserSnapshot::EEntryState_Gone)
					_fChoice(CMStr(fg_Format(mc_pChoice, Entry.m_User.m_GUID, Entry.m_User.m_Domain, Entry.m_KeyName)));
				// At 100,000 users a pass takes about a second; a login is answered within it.
				m_Services.f_SafePoint();
			}
		};
		CChoicesDefinition const Definition(m_Services.f_DefinitionTree(), mc_pChoicesPath, bAnyChoice);
		CDefinitionDigest const Digest = Definition.f_Digest(fEachChoice);
		CRegisteredDefinition &Registered = m_Services.f_RegisteredDefinition();
		if (Registered.f_Matches(Digest))
			return;
		m_Services.f_Session()->GlobalRegisterCustomSettings(m_Services.f_Identifier(), Definition.f_Text(fEachChoice, Digest.f_GetLength()));
		Registered.f_Set(Digest);
	}
}
