#include "authintegration/sync/directory_sync.h"

#include <stdexcept>

#include "authintegration/sync/state/user_snapshot_file.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Log texts.
		constexpr char const *mc_pLoginsRestored = "The logins are answered from the reading of {} users kept in '{}' until a run reads the directories.";
		constexpr char const *mc_pLoginsNotRestored = "The synchronisation's state file '{}' holds no usable logins' reading ({}); the logins wait for a run.";
		constexpr char const *mc_pNotConfirmed =
			"The server could not be asked for Corvane resource {} of LDAP user '{}\\{}' (kept from an earlier reading): {}. The login takes it as "
			"unpaired.";
		constexpr char const *mc_pStateSectionSetAside =
			"The synchronisation's state file '{}' holds a section that does not decode ({}); it was set aside as '{}'. Until the queries have "
			"been read again with every read succeeding for 24 hours, nothing missing from the directories is taken as gone.";
		constexpr char const *mc_pStateSectionNotSetAside =
			"The synchronisation's state file '{}' holds a section that does not decode ({}) and could not be set aside ({}); it is not "
			"overwritten and is read again at the next run. Until then nothing missing from the directories is taken as gone.";
		constexpr char const *mc_pStateGone =
			"The synchronisation's state file '{}', which could not be read, is no longer there. Until the queries have been read again with "
			"every read succeeding for 24 hours, nothing missing from the directories is taken as gone.";

		bool fg_IsTrimmed(char _Char)
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\r' || _Char == '\n' || _Char == '\b';
		}

		// The text's characters from _Start to _End, trimmed.
		CStr fg_Trim(CStr const &_Text, mint _Start, mint _End)
		{
			char const *pText = _Text.f_GetStr();
			while (_Start < _End && fg_IsTrimmed(pText[_Start]))
				++_Start;
			while (_End > _Start && fg_IsTrimmed(pText[_End - 1]))
				--_End;
			return _Text.f_Extract(_Start, _End - _Start);
		}
	}

	CDirectorySync::CDirectorySync(ICIntegrationServices &_Services)
		: m_Services(_Services)
	{
		m_Tables.m_ChangeLog.f_SetOutput(&m_Services);
	}

	CDirectorySync::~CDirectorySync() = default;

	std::unique_ptr<ICDirectorySync> fg_MakeDirectorySync(ICIntegrationServices &_Services)
	{
		return std::make_unique<CDirectorySync>(_Services);
	}

	void CDirectorySync::f_FullSync()
	{
		try
		{
			fp_FullSync();
		}
		catch (CRunStopped const &)
		{
			// The process may end next: the change log goes to the mail journal now (the file beside the
			// state file keeps it, should the process end before).
			fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
			throw;
		}
		catch (CRunSessionLost const &)
		{
			// The next run may be hours away.
			fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
			throw;
		}
	}

	void CDirectorySync::fp_FullSync()
	{
		if (!m_Services.f_Session())
			throw std::runtime_error("The directory synchronisation needs a server session");
		m_EndedEarly = CStr();
		m_StageClock.f_Start();
		fp_LoadState();
		if (m_bChangeLogLeftover)
		{
			// What a process that ended before its change-log mail left: a mail of its own.
			m_bChangeLogLeftover = false;
			fg_SendChangeLog(m_Services, m_Tables.m_ChangeLog);
		}
		m_StageClock.f_Mark("state file");
		// What the run learns and decides is kept however it ends.
		struct CSave
		{
			CDirectorySync &m_Sync;
			~CSave()
			{
				m_Sync.fp_SaveState();
				m_Sync.fp_LogStages();
			}
		} Save{*this};

		// 1: the group map as it is on the server now.
		fp_ReadGroupMap();
		m_StageClock.f_Mark("group map");
		// 2 (the logins keep their snapshot, and are answered while the tables go)
		m_bSnapshotOfTables = false;
		m_Tables.f_Clear([this] { m_Services.f_SafePoint(); });
		m_StageClock.f_Mark("clearing the tables");
		// 3
		m_bFuzzyMatching = m_Services.f_FuzzyMatchingStrength() > 0.0f;
		// 4: nothing is paired or changed unless every directory could be searched (login, size limit, a
		// query's identity settings).
		// What was read reaches the logins however the run ends.
		m_bServerResourcesRead = false;
		m_RunServersRead.f_SetLen(0);
		m_StaleMembers.f_Clear();
		m_StaleMemberNotes.f_SetLen(0);
		bool bAllRead = false;
		try
		{
			bAllRead = fp_ReadAll();
		}
		catch (...)
		{
			// The error (or stop) that ended the reading is what the caller must see.
			try
			{
				m_ReadCompleteness.f_EndReading(0, false);
				fp_ReportReading(false);
				fp_ReportStaleMembers(false);
				if (m_bServerResourcesRead)
					fp_MergeSnapshot(false);
			}
			catch (...)
			{
			}
			throw;
		}
		CServerPairs Pairs;
		if (bAllRead && m_ReadCompleteness.f_NeedsServerPairs())
			Pairs = fp_ServerPairs();
		else if (bAllRead)
			Pairs.m_nPairedUnlocked = fp_CountPairedUnlocked();
		m_ReadCompleteness.f_EndReading(Pairs, bAllRead);
		fp_ReportReading(bAllRead);
		// Stale members are told of, and said over, only from a reading in which every search succeeded: a
		// branch that could not be searched may answer "no such object" for what is only hidden.
		fp_ReportStaleMembers(bAllRead);
		m_StageClock.f_Mark("reading's verdicts");
		// The logins take what was read now, whatever becomes of the rest of the run.
		if (m_bServerResourcesRead)
			fp_MergeSnapshot(false);
		m_StageClock.f_Mark("logins' copy");
		if (!bAllRead)
			return;
		// 5 - 21
		fp_RunChangeStages();
	}

	void CDirectorySync::fp_LoadState()
	{
		if (m_bStateLoaded)
		{
			// A file of creations in doubt that could not be read blocks creations until it can be.
			if (m_Doubts.f_ReadFailed())
			{
				CStr Note;
				m_Doubts.f_Load(Note);
				if (!Note.f_IsEmpty())
					m_Services.f_Log(Note);
			}
			// A state file that could not be read is tried again at every run.
			if (m_ReadCompleteness.f_MemoryUnreadableNow())
				fp_ReadStateFile();
			return;
		}
		m_bStateLoaded = true;
		CStr Folder = m_Services.f_StateFolder();
		if (Folder.f_IsEmpty())
			return;
		mint Length = Folder.f_GetLen();
		if (Folder.f_GetStr()[Length - 1] != '/' && Folder.f_GetStr()[Length - 1] != '\\')
			Folder += "/";
		m_StateFile.f_SetPath(Folder + CSyncStateFile::mc_pFileName);
		m_Doubts.f_SetPath(Folder + CDoubtJournal::mc_pFileName);
		CStr ChangeLogNote;
		m_bChangeLogLeftover = m_Tables.m_ChangeLog.f_SetFile(Folder + CChangeLog::mc_pFileName, ChangeLogNote);
		if (!ChangeLogNote.f_IsEmpty())
			m_Services.f_Log(ChangeLogNote);
		CStr DoubtNote;
		m_Doubts.f_Load(DoubtNote);
		if (!DoubtNote.f_IsEmpty())
			m_Services.f_Log(DoubtNote);
		fp_ReadStateFile();
	}

	void CDirectorySync::fp_ReadStateFile()
	{
		bool bWasUnreadable = m_ReadCompleteness.f_MemoryUnreadableNow();
		CStr Note;
		switch (m_StateFile.f_Load(Note))
		{
		case CSyncStateFile::ELoad_Absent:
			// Gone while it could not be read: what it held is lost as with a damaged one.
			if (bWasUnreadable)
			{
				Note = fg_Format(mc_pStateGone, m_StateFile.f_GetPath());
				m_ReadCompleteness.f_MemoryDamaged(Note, m_Services.f_Now());
			}
			break;
		case CSyncStateFile::ELoad_Read:
		{
			CStr Fault;
			// The logins' section decodes on its own: a memory section that does not still leaves it.
			if (!m_bLoginsRestored)
			{
				m_bLoginsRestored = true;
				fp_RestoreLogins();
			}
			if (m_ReadCompleteness.f_Memory().f_Load(m_StateFile, Fault))
			{
				m_ReadCompleteness.f_MemoryReadAgain();
				break;
			}
			// Whole as a file, but not as a memory: it is set aside like a damaged one, never overwritten in place.
			CStr NewPath, Error;
			if (m_StateFile.f_SetAside(NewPath, Error))
			{
				Note = fg_Format(mc_pStateSectionSetAside, m_StateFile.f_GetPath(), Fault, NewPath);
				m_ReadCompleteness.f_MemoryDamaged(Note, m_Services.f_Now());
			}
			else
			{
				Note = fg_Format(mc_pStateSectionNotSetAside, m_StateFile.f_GetPath(), Fault, Error);
				m_ReadCompleteness.f_MemoryUnreadable(Note);
			}
			break;
		}
		case CSyncStateFile::ELoad_SetAside:
			m_ReadCompleteness.f_MemoryDamaged(Note, m_Services.f_Now());
			break;
		case CSyncStateFile::ELoad_Failed:
			m_ReadCompleteness.f_MemoryUnreadable(Note);
			break;
		}
		if (!Note.f_IsEmpty())
			m_Services.f_Log(Note);
	}

	void CDirectorySync::fp_RestoreLogins()
	{
		mint nAdded = 0;
		CStr Fault;
		if (!fg_LoadUserSnapshot(m_StateFile, m_Snapshot, nAdded, Fault))
		{
			m_Services.f_Log(fg_Format(mc_pLoginsNotRestored, m_StateFile.f_GetPath(), Fault));
			return;
		}
		if (nAdded == 0)
			return;
		m_bLoginsOpen = true;
		m_Services.f_Log(fg_Format(mc_pLoginsRestored, nAdded, m_StateFile.f_GetPath()));
	}

	void CDirectorySync::fp_SaveState() noexcept
	{
		if (m_StateFile.f_GetPath().f_IsEmpty())
			return;
		try
		{
			CStr Error;
			// A file that could not be read may hold what this process does not know: it is left as it is.
			if (!m_ReadCompleteness.f_MemoryUnreadableNow())
			{
				m_ReadCompleteness.f_Memory().f_Store(m_StateFile);
				fg_StoreUserSnapshot(m_Snapshot, m_StateFile);
				if (!m_StateFile.f_Save(Error))
					m_Services.f_Log(CStr("The synchronisation's state file '") + m_StateFile.f_GetPath() + "' could not be written: " + Error);
			}
			if (!m_Doubts.f_Compact(Error))
				m_Services.f_Log(CStr("The file of creations in doubt '") + m_Doubts.f_GetPath() + "' could not be written: " + Error);
		}
		catch (...)
		{
			// Out of memory: the next run writes it.
		}
	}

	void CDirectorySync::fp_LogStages() noexcept
	{
		try
		{
			m_StageClock.f_Mark("state file");
			if (m_StageClock.f_TotalSeconds() >= mc_StageLogSeconds)
				m_Services.f_Log(CStr("The synchronisation's stages took (seconds, wall/processor): ") + m_StageClock.f_Text());
		}
		catch (...)
		{
		}
	}

	mint CDirectorySync::fp_CountPairedUnlocked() const
	{
		mint nPaired = 0;
		for (auto Iterator = m_Tables.m_ServerResources.f_GetIterator(); Iterator; ++Iterator)
		{
			CServerResource const &Resource = Iterator.f_GetValue();
			if (!Resource.m_LDAPGUID.f_IsEmpty() && Resource.m_Properties.m_GuestMarker == -1 && !(Resource.m_LockFlags & mc_LockFlagLocked))
				++nPaired;
		}
		return nPaired;
	}

	void CDirectorySync::f_ClearTables()
	{
		// The logins keep their entries, as the state file does: the next session answers from them at
		// once, asking the server for each one's resource first (nobody watches it meanwhile).
		m_Snapshot.f_Unconfirm();
		m_bSnapshotOfTables = false;
		m_bLoginsOpen = m_Snapshot.f_GetCount() > 0;
		m_ServersRead.f_Clear();
		m_Tables.f_Clear();
		// The connections go with the session's end; forget them before their addresses are reused.
		m_CutConnections.f_Clear();
	}

	bool CDirectorySync::f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User)
	{
		// A login before the first run of this object takes what the state file kept.
		if (!m_bStateLoaded)
			fp_LoadState();
		CUserSnapshot::CEntry *pEntry = m_Snapshot.f_FindEntry(_GUID);
		if (!pEntry)
			return false;
		bool bAsked = !pEntry->m_bUnconfirmed || fp_ConfirmEntry(*pEntry);
		o_User = pEntry->m_User;
		// The server could not be asked: this login finds no resource (the next one asks again).
		if (!bAsked)
			CUserSnapshot::fs_FillResource(o_User, nullptr, mc_MethodServerPassword);
		return true;
	}

	bool CDirectorySync::f_DirectoryRead(mint _iServer)
	{
		if (_iServer >= 0)
			return m_ServersRead.f_Find(_iServer) != nullptr;
		mint iServer = 0;
		bool bAll = true;
		m_Services.f_PrimaryConnections().f_ForEach([&](CLDAPConnection &) { bAll = bAll && m_ServersRead.f_Find(iServer++) != nullptr; });
		return bAll;
	}

	bool CDirectorySync::fp_ConfirmEntry(CUserSnapshot::CEntry &io_Entry)
	{
		KVXSdk::KVXSdkSession *pSession = m_Services.f_Session();
		CDirectoryUser &User = io_Entry.m_User;
		// Unpaired: the server cannot name a pairing until a run reads its resources.
		if (User.m_Resource == 0)
			return true;
		if (!pSession)
			return false;
		CServerResource Resource;
		try
		{
			fs_TakeAnswer(Resource, User.m_Resource, fs_AskResource(*pSession, m_Services.f_Identifier(), User.m_Resource));
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			m_Services.f_Log(fg_Format(mc_pNotConfirmed, User.m_Resource, User.m_Domain, io_Entry.m_KeyName, fg_Str(_Exception.GetErrorText())));
			return false;
		}
		CUserSnapshot::fs_FillResource(io_Entry, fs_IsManagedFor(Resource, User.m_GUID) ? &Resource : nullptr);
		io_Entry.m_bUnconfirmed = false;
		return true;
	}

	void CDirectorySync::fp_LoginsFollow(CServerResource const &_Resource)
	{
		if (_Resource.m_pLDAPUser)
			m_Snapshot.f_Take(*_Resource.m_pLDAPUser, &_Resource);
	}

	void CDirectorySync::fs_DNToDomain(CLDAPObjectKey &o_Key, CStr const &_DN, CStr const &_Name)
	{
		o_Key.m_Name = _Name;
		o_Key.m_Domain = CStr();
		char const *pText = _DN.f_GetStr();
		mint End = _DN.f_GetLen();
		for (mint Start = 0; Start < End;)
		{
			mint ComponentEnd = Start;
			while (ComponentEnd < End && pText[ComponentEnd] != ',')
				++ComponentEnd;
			mint Equals = Start;
			while (Equals < ComponentEnd && pText[Equals] != '=')
				++Equals;
			if (Equals < ComponentEnd)
			{
				CStr Attribute = fg_Trim(_DN, Start, Equals);
				// Directories differ in the case of the attribute name ("DC=" and "dc=" name the same).
				if (Attribute.f_GetLen() == 2 && (Attribute.f_GetStr()[0] | 0x20) == 'd' && (Attribute.f_GetStr()[1] | 0x20) == 'c')
				{
					if (!o_Key.m_Domain.f_IsEmpty())
						o_Key.m_Domain += ".";
					o_Key.m_Domain += fg_Trim(_DN, Equals + 1, ComponentEnd);
				}
			}
			Start = ComponentEnd + 1;
		}
	}

	CMStr CDirectorySync::fs_GetResourceGroupMapValue(CRegistryMulti const &_Tree, CMStr const &_First, CMStr const &_Second, CMStr const &_Default)
	{
		CRegistryMulti const *pFirst = _Tree.f_FindChild(_First);
		if (!pFirst)
			return _Default;
		CRegistryMulti const *pSecond = pFirst->f_FindChild(_Second);
		if (!pSecond)
			return _Default;
		return pSecond->f_GetValue();
	}

	void CDirectorySync::fs_RemoveResourceGroupMapValue(CRegistryMulti &_Tree, CMStr const &_First, CMStr const &_Second)
	{
		CRegistryMulti *pFirst = _Tree.f_FindChild(_First);
		if (!pFirst)
			return;
		if (CRegistryMulti *pSecond = pFirst->f_FindChild(_Second))
			delete pSecond;
	}
}
