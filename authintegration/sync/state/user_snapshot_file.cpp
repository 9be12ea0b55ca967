// The logins' reading in the state file: see user_snapshot_file.h.

#include "authintegration/sync/state/user_snapshot_file.h"

#include <cstring>
#include <vector>

namespace NAuthIntegration
{
	namespace
	{
		// The loader refuses any other number, so a change of the layout below needs a new one.
		constexpr uint32_t mc_Format = 1;
		constexpr uint32_t mc_MarkDisabled = 1;
		constexpr uint32_t mc_MarkKeyNameIsName = 2;
		constexpr uint32_t mc_MarkResourceNameIsName = 4;
		constexpr uint32_t mc_StateShift = 8;
		// Comes to 0x307. The loader refuses an entry with any bit outside it.
		constexpr uint32_t mc_KnownMarks = mc_MarkDisabled | mc_MarkKeyNameIsName | mc_MarkResourceNameIsName | (3u << mc_StateShift);
		// The least an entry takes: two empty texts and eight 32-bit fields.
		constexpr mint mc_MinEntryBytes = 2 * 5 + 8 * 4;

		// The same text, encoding tag included (a restored entry must name the user as it was read).
		bool fg_SameText(CStr const &_Left, CStr const &_Right)
		{
			return _Left.f_GetType() == _Right.f_GetType() && _Left.f_GetLen() == _Right.f_GetLen()
				&& std::memcmp(_Left.f_GetStr(), _Right.f_GetStr(), size_t(_Left.f_GetLen())) == 0;
		}

		void fg_I32(CStateWriter &o_Writer, int32_t _Value)
		{
			// Negative values survive the cast both ways: a guest marker of -1 is stored as
			// 0xFFFFFFFF and read back as -1.
			o_Writer.f_U32(uint32_t(_Value));
		}

		bool fg_I32(CStateReader &io_Reader, int32_t &o_Value)
		{
			uint32_t Value = 0;
			if (!io_Reader.f_U32(Value))
				return false;
			o_Value = int32_t(Value);
			return true;
		}
	}

	void fg_StoreUserSnapshot(CUserSnapshot const &_Snapshot, CSyncStateFile &o_File)
	{
		auto const &Entries = _Snapshot.f_Entries();
		// Domain texts by first appearance; users of one node share the text, so the last one found is
		// tried first.
		std::vector<CStr> Domains;
		// One domain index per entry, in map order. The writing loop walks the same map again and
		// picks them by position, so the snapshot must not change in between.
		std::vector<uint32_t> DomainOf;
		DomainOf.reserve(size_t(_Snapshot.f_GetCount()));
		for (auto Iterator = Entries.f_GetIterator(); Iterator; ++Iterator)
		{
			CStr const &Domain = Iterator.f_GetValue().m_User.m_Domain;
			// The size stands for "not found" and is also the index a new domain gets: with two
			// known, the third becomes index 2.
			size_t iDomain = Domains.size();
			for (size_t i = Domains.size(); i-- > 0;)
			{
				if (fg_SameText(Domains[i], Domain))
				{
					iDomain = i;
					break;
				}
			}
			if (iDomain == Domains.size())
				Domains.push_back(Domain);
			DomainOf.push_back(uint32_t(iDomain));
		}

		CStateWriter Writer;
		Writer.f_U32(mc_Format);
		Writer.f_U32(uint32_t(Domains.size()));
		for (CStr const &Domain : Domains)
			Writer.f_Text(Domain);
		Writer.f_U32(uint32_t(DomainOf.size()));
		size_t iEntry = 0;
		for (auto Iterator = Entries.f_GetIterator(); Iterator; ++Iterator, ++iEntry)
		{
			CUserSnapshot::CEntry const &Entry = Iterator.f_GetValue();
			CDirectoryUser const &User = Entry.m_User;
			bool bKeyName = fg_SameText(Entry.m_KeyName, User.m_Name);
			bool bResourceName = fg_SameText(User.m_ResourceName, User.m_Name);
			// A disabled, kept user whose key name equals the name and whose resource name differs
			// gets 1 + 2 + 256 = 259.
			uint32_t Marks = (User.m_bDisabled ? mc_MarkDisabled : 0) | (bKeyName ? mc_MarkKeyNameIsName : 0)
				| (bResourceName ? mc_MarkResourceNameIsName : 0) | (uint32_t(Entry.m_State) << mc_StateShift);
			Writer.f_Text(User.m_GUID);
			Writer.f_Text(User.m_Name);
			Writer.f_U32(DomainOf[iEntry]);
			Writer.f_U32(Marks);
			// A text equal to the name is left out and its mark tells the loader to copy the name,
			// so mark and text must be decided by the same flag.
			if (!bKeyName)
				Writer.f_Text(Entry.m_KeyName);
			fg_I32(Writer, User.m_Resource);
			if (!bResourceName)
				Writer.f_Text(User.m_ResourceName);
			// The loader reads these five in exactly this order. The lock mark is not stored, as
			// it follows from the lock flags.
			for (int32_t Value : {User.m_EnabledMethods, Entry.m_NodeMethods, User.m_LockFlags, User.m_GuestMarker, User.m_AccountFlags})
				fg_I32(Writer, Value);
		}
		// Hands the bytes to the store in memory; the disk is written by the store's f_Save.
		o_File.f_Set(CSyncStateFile::ESection_UserSnapshot, static_cast<std::string &&>(Writer.f_Bytes()));
	}

	bool fg_LoadUserSnapshot(CSyncStateFile const &_File, CUserSnapshot &io_Snapshot, mint &o_nAdded, CStr &o_Fault)
	{
		o_nAdded = 0;
		std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_UserSnapshot);
		if (!pBytes)
			return true;
		CStateReader Reader(*pBytes);
		uint32_t Format = 0;
		if (!Reader.f_U32(Format) || Format != mc_Format)
		{
			o_Fault = "the logins' section has an unknown format";
			return false;
		}
		uint32_t nDomains = 0;
		// An empty text takes 5 bytes, so a count too large for the rest of the section fails
		// here, before the vector below is sized by it.
		Reader.f_Count(nDomains, 5);
		std::vector<CStr> Domains(Reader.f_IsGood() ? nDomains : 0);
		for (CStr &Domain : Domains)
			Reader.f_Text(Domain);
		uint32_t nEntries = 0;
		Reader.f_Count(nEntries, mc_MinEntryBytes);
		// Entries gather here first, so every failing return leaves io_Snapshot as it was.
		CUserSnapshot Loaded;
		for (uint32_t i = 0; i < nEntries && Reader.f_IsGood(); ++i)
		{
			CUserSnapshot::CEntry Entry;
			CDirectoryUser &User = Entry.m_User;
			uint32_t iDomain = 0, Marks = 0;
			// A short read leaves the loop without a message; the f_AtEnd test below reports it.
			if (!Reader.f_Text(User.m_GUID) || !Reader.f_Text(User.m_Name) || !Reader.f_U32(iDomain) || !Reader.f_U32(Marks))
				break;
			// Marks of 259 give 259 >> 8 = 1, a kept entry. Two bits can also hold 3, which is no
			// state and is refused next.
			uint32_t State = Marks >> mc_StateShift & 3u;
			// The index is checked before it is used on Domains just below.
			if (iDomain >= nDomains || (Marks & ~mc_KnownMarks) != 0 || State > CUserSnapshot::EEntryState_Gone || User.m_GUID.f_IsEmpty())
			{
				o_Fault = "the logins' section holds an entry that does not decode";
				return false;
			}
			User.m_Domain = Domains[iDomain];
			User.m_bDisabled = (Marks & mc_MarkDisabled) != 0;
			// Not read by this session.
			Entry.m_State = State == CUserSnapshot::EEntryState_Gone ? CUserSnapshot::EEntryState_Gone : CUserSnapshot::EEntryState_Kept;
			Entry.m_bUnconfirmed = true;
			if (Marks & mc_MarkKeyNameIsName)
				Entry.m_KeyName = User.m_Name;
			else
				Reader.f_Text(Entry.m_KeyName);
			fg_I32(Reader, User.m_Resource);
			if (Marks & mc_MarkResourceNameIsName)
				User.m_ResourceName = User.m_Name;
			else
				Reader.f_Text(User.m_ResourceName);
			// The result is dropped on purpose: a failed read makes all later ones fail, which
			// ends the loop and fails the f_AtEnd test. The chain fixes the order of the reads.
			fg_I32(Reader, User.m_EnabledMethods) && fg_I32(Reader, Entry.m_NodeMethods) && fg_I32(Reader, User.m_LockFlags)
				&& fg_I32(Reader, User.m_GuestMarker) && fg_I32(Reader, User.m_AccountFlags);
			User.m_bLocked = (User.m_LockFlags & mc_LockFlagLocked) != 0;
			if (User.m_Resource < 0)
			{
				o_Fault = "the logins' section holds an entry that does not decode";
				return false;
			}
			// A GUID twice means the bytes are not what was written.
			if (!Loaded.f_Insert(static_cast<CUserSnapshot::CEntry &&>(Entry)))
			{
				o_Fault = "the logins' section holds a user twice";
				return false;
			}
		}
		// Catches both a read that failed anywhere above and bytes left over after the last entry.
		if (!Reader.f_AtEnd())
		{
			o_Fault = "the logins' section does not decode";
			return false;
		}
		// Finds entries that decode but contradict themselves, such as resource 0 with lock flags
		// set.
		if (char const *pFault = Loaded.f_GetInvariantFault())
		{
			o_Fault = CStr("the logins' section is not a sound snapshot (") + pFault + ")";
			return false;
		}
		for (auto Iterator = Loaded.f_Entries().f_GetIterator(); Iterator; ++Iterator)
		{
			// Copied because the walk gives const entries and f_Insert moves from its argument.
			CUserSnapshot::CEntry Entry = Iterator.f_GetValue();
			// Users already in the snapshot keep their entry and are not counted: 5 loaded with 2
			// already there gives 3.
			o_nAdded += io_Snapshot.f_Insert(static_cast<CUserSnapshot::CEntry &&>(Entry)) ? 1 : 0;
		}
		return true;
	}
}
