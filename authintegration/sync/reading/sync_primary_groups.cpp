// Members by primary group (header).

#include "authintegration/sync/reading/sync_primary_groups.h"

#include "authintegration/ldap/ldap_password_check.h"
#include "vel/str/mstr.h"

#include <algorithm>

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pSubTree = "SubTree";

		CStr fg_Str(CMStr const &_Text)
		{
			CStr Text;
			Text = _Text;
			return Text;
		}

		// Shifts ASCII capitals only ('D', 68, becomes 'd', 100); every other byte, such as those
		// of an umlaut in UTF-8, passes unchanged.
		char fg_Lower(char _Char)
		{
			return _Char >= 'A' && _Char <= 'Z' ? char(_Char + 32) : _Char;
		}

		// Standard Base64 with padding, as the connection writes binary values; false on anything else.
		bool fg_Base64Bytes(CStr const &_Text, std::string &o_Bytes)
		{
			o_Bytes.clear();
			uint32_t Group = 0;
			int nBits = 0;
			int nPadding = 0;
			for (char const *pChar = _Text.f_GetStr(); *pChar; ++pChar)
			{
				char Char = *pChar;
				int Value = Char >= 'A' && Char <= 'Z' ? Char - 'A'
					: Char >= 'a' && Char <= 'z'       ? Char - 'a' + 26
					: Char >= '0' && Char <= '9'       ? Char - '0' + 52
					: Char == '+'                      ? 62
					: Char == '/'                      ? 63
													   : -1;
				// Padding adds no bits and is only counted; once one '=' was seen, any further
				// letter or digit is refused by the check below.
				if (Char == '=')
				{
					++nPadding;
					continue;
				}
				if (Value < 0 || nPadding)
					return false;
				// Each character adds 6 bits, and a byte is written as soon as 8 are waiting.
				// "AQU=" has the values 0, 16 and 20: after two characters 12 bits wait, 16 >> 4
				// gives byte 1 and 4 bits stay; the third makes 10 bits, 1044 >> 2 = 261, and the
				// mask leaves 5. The mask drops bits that were already written.
				Group = Group << 6 | uint32_t(Value);
				nBits += 6;
				if (nBits >= 8)
				{
					nBits -= 8;
					o_Bytes += char(Group >> nBits & 0xFF);
				}
			}
			// The length is checked last, so o_Bytes may hold bytes although the result is false;
			// callers must look at the result first.
			return (_Text.f_GetLen() % 4) == 0;
		}
	}

	// o_SID is written only after every check has passed, so a false result leaves it untouched.
	// With five sub-authorities the length must be 8 + 4 * 5 = 28 bytes: the RID starts at byte
	// 24, and the domain's part is byte 0 plus bytes 2 to 23.
	bool fg_ParseSID(CStr const &_Base64, CDomainSID &o_SID)
	{
		if (_Base64.f_IsEmpty())
			return false;
		std::string Text;
		if (!fg_Base64Bytes(_Base64, Text))
			return false;
		// The step through uint8_t matters where char is signed: a byte of 0x80 or more would
		// otherwise widen to a negative number and spoil the count and the RID.
		auto Bytes = [&](mint _At) { return uint8_t(Text[size_t(_At)]); };
		// Revision 1, a count of sub-authorities, a 6-byte authority, then the sub-authorities (32 bits each,
		// little-endian), the last of which is the RID.
		mint Length = mint(Text.size());
		if (Length < 12 || Bytes(0) != 1)
			return false;
		mint nSub = Bytes(1);
		if (nSub < 1 || Length != 8 + 4 * nSub)
			return false;
		mint RIDAt = Length - 4;
		// The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
		o_SID.m_RID = uint32_t(Bytes(RIDAt)) | uint32_t(Bytes(RIDAt + 1)) << 8 | uint32_t(Bytes(RIDAt + 2)) << 16 | uint32_t(Bytes(RIDAt + 3)) << 24;
		// The count byte changes with the RID cut off: the domain's part is kept without it.
		o_SID.m_Domain.assign(1, char(Bytes(0)));
		for (mint i = 2; i < RIDAt; ++i)
			o_SID.m_Domain += char(Bytes(i));
		return true;
	}

	// Walks the DN once and tests for a DC component at the start and after each unescaped comma.
	// "CN=a\,dc=b,DC=example,DC=com" gives "DC=example,DC=com": the backslash makes the loop step
	// over the first comma, so the "dc=b" inside the name is not taken for a component.
	CStr fg_DomainNamingContext(CStr const &_DN)
	{
		char const *pText = _DN.f_GetStr();
		mint Length = _DN.f_GetLen();
		auto fIsDC = [&](mint _At) {
			while (_At < Length && pText[_At] == ' ')
				++_At;
			// The length test comes first so that the three reads stay inside the text. A space is
			// accepted after the name as well as '=', so "DC = example" counts too.
			return _At + 3 <= Length && fg_Lower(pText[_At]) == 'd' && fg_Lower(pText[_At + 1]) == 'c' && (pText[_At + 2] == '=' || pText[_At + 2] == ' ');
		};
		auto fFrom = [&](mint _At) {
			while (_At < Length && pText[_At] == ' ')
				++_At;
			return CStr::fs_FromText(std::string(pText + _At, size_t(Length - _At)).c_str(), _DN.f_GetType());
		};
		if (fIsDC(0))
			return fFrom(0);
		for (mint i = 0; i < Length; ++i)
		{
			// An escaped character (also the first of two hexadecimal digits) is never a separator.
			if (pText[i] == '\\')
			{
				++i;
				continue;
			}
			if (pText[i] == ',' && fIsDC(i + 1))
				return fFrom(i + 1);
		}
		return CStr();
	}

	CPrimaryGroupMembers::CPrimaryGroupMembers(CLDAPConnection &_Connection, CStr const &_MemberGUIDAttribute,
		NVel::NFunctional::TCFunction<void()> &&_fSafePoint)
		: m_Connection(_Connection)
		, m_MemberGUIDAttribute(_MemberGUIDAttribute)
		, m_fSafePoint(std::move(_fSafePoint))
	{
	}

	// The shared gate of f_Want and f_Members: both treat a group as having no primary members to
	// read when its SID does not parse or its DN has no DC component. On false, o_Key may be
	// partly filled and must not be used.
	bool CPrimaryGroupMembers::fsp_Key(CStr const &_GroupDN, CStr const &_SID, CKey &o_Key)
	{
		CDomainSID SID;
		if (!fg_ParseSID(_SID, SID))
			return false;
		o_Key.m_Base = fg_DomainNamingContext(_GroupDN);
		o_Key.m_Domain = SID.m_Domain;
		o_Key.m_RID = SID.m_RID;
		return !o_Key.m_Base.f_IsEmpty();
	}

	std::string CPrimaryGroupMembers::fsp_Text(CKey const &_Key)
	{
		// Bases compare without case (as DNs of one domain are written in either), domains and RIDs exactly.
		std::string Text;
		for (char const *pChar = _Key.m_Base.f_GetStr(); *pChar; ++pChar)
			Text += fg_Lower(*pChar);
		// The RID goes last and as digits, so the last 0x1F is always the separator before it,
		// even if the domain's raw bytes contain that value. f_ReadWanted cuts there to sort by
		// base and domain alone.
		return Text + '\x1f' + _Key.m_Domain + '\x1f' + std::to_string(_Key.m_RID);
	}

	// Only queues the group; nothing is sent before f_ReadWanted. A key that already has a read, a
	// failed one included, is not queued again, and neither is one that is already waiting.
	void CPrimaryGroupMembers::f_Want(CStr const &_GroupDN, CStr const &_SID)
	{
		CKey Key;
		if (!fsp_Key(_GroupDN, _SID, Key))
			return;
		std::string Text = fsp_Text(Key);
		if (m_Reads.count(Text))
			return;
		for (CKey const &Wanted : m_Wanted)
		{
			if (fsp_Text(Wanted) == Text)
				return;
		}
		m_Wanted.push_back(Key);
	}

	void CPrimaryGroupMembers::f_ReadWanted()
	{
		std::vector<CKey> Wanted = std::move(m_Wanted);
		// A moved-from vector has unspecified contents, so it is emptied explicitly before new
		// groups can be queued.
		m_Wanted.clear();
		// One search per base and domain, up to mc_BatchTerms RIDs each.
		std::stable_sort(Wanted.begin(), Wanted.end(), [](CKey const &_Left, CKey const &_Right) {
			std::string Left = fsp_Text(_Left), Right = fsp_Text(_Right);
			return Left.substr(0, Left.rfind('\x1f')) < Right.substr(0, Right.rfind('\x1f'));
		});
		std::vector<CKey> Batch;
		auto fFlush = [&] {
			if (!Batch.empty())
				fp_Search(Batch);
			Batch.clear();
		};
		for (CKey const &Key : Wanted)
		{
			// Compares with the first key of the batch only, which is enough because the sort put
			// equal bases and domains next to each other.
			bool bSame = !Batch.empty() && Batch.front().m_Domain == Key.m_Domain
				&& NVel::NStr::fg_StrCmpNoCase(Batch.front().m_Base.f_GetStr(), Key.m_Base.f_GetStr()) == 0;
			// The batch is sent before the key that does not fit is added: 120 RIDs of one domain
			// go out as 50, 50 and 20, the last 20 by the flush after the loop.
			if (!bSame || mint(Batch.size()) >= mc_BatchTerms)
				fFlush();
			Batch.push_back(Key);
		}
		fFlush();
	}

	// The returned pointer stays valid while other groups are read, since std::map does not move
	// its elements; it belongs to this object and must not outlive it.
	CPrimaryGroupMembers::CRead const *CPrimaryGroupMembers::f_Members(CStr const &_GroupDN, CStr const &_SID)
	{
		CKey Key;
		if (!fsp_Key(_GroupDN, _SID, Key))
			return nullptr;
		std::string Text = fsp_Text(Key);
		auto Found = m_Reads.find(Text);
		if (Found == m_Reads.end())
		{
			fp_Search({Key});
			// This lookup finds the key even after a failed or refused search, because fp_Search
			// creates the element before it does anything else.
			Found = m_Reads.find(Text);
		}
		return &Found->second;
	}

	// The keys must not be empty and must share one base and domain: both are taken from the first
	// key and applied to all of them.
	void CPrimaryGroupMembers::fp_Search(std::vector<CKey> const &_Keys)
	{
		// RID -> the read it fills (one base and domain per search).
		std::map<uint32_t, CRead *> ByRID;
		for (CKey const &Key : _Keys)
		{
			// The addresses kept in ByRID stay good while further keys are inserted, as map
			// elements do not move. Anything an earlier read left under the key is discarded.
			CRead &Read = m_Reads[fsp_Text(Key)];
			Read = CRead();
			ByRID[Key.m_RID] = &Read;
		}
		// Marks every group of this search as failed and drops GUIDs that earlier pages brought,
		// so a partial list cannot pass for a complete one.
		auto fFail = [&](CStr const &_Text, uint32_t _Code) {
			for (auto &[RID, pRead] : ByRID)
			{
				pRead->m_bFailed = true;
				pRead->m_FailureText = _Text;
				pRead->m_FailureCode = _Code;
				pRead->m_GUIDs.f_SetLen(0);
			}
		};
		if (m_bStopped)
		{
			fFail(m_StopText, m_StopCode);
			return;
		}
		std::string Filter;
		for (auto const &[RID, pRead] : ByRID)
			Filter += "(" + std::string(mc_pPrimaryGroupAttribute) + "=" + std::to_string(RID) + ")";
		// A single RID is sent as plain "(primaryGroupID=513)"; only two or more need the OR
		// around them.
		if (ByRID.size() > 1)
			Filter = "(|" + Filter + ")";
		NVel::NContainer::TCVector<CStr> Names;
		NVel::NContainer::TCVector<bool> Binary;
		// Names and Binary run in parallel and must grow together. objectSid is asked for as
		// binary because fg_ParseSID expects its Base64 text.
		Names.f_Insert(m_MemberGUIDAttribute);
		Binary.f_Insert(true);
		Names.f_Insert(CStr(mc_pSIDAttribute));
		Binary.f_Insert(true);
		Names.f_Insert(CStr(mc_pPrimaryGroupAttribute));
		Binary.f_Insert(false);

		std::string const &Domain = _Keys.front().m_Domain;
		// The page callback reaches these locals through one pointer, so it must not be called
		// after this function has returned.
		struct CPageContext
		{
			CPrimaryGroupMembers &m_This;
			std::map<uint32_t, CRead *> &m_ByRID;
			std::string const &m_Domain;
		} Context{*this, ByRID, Domain};
		m_fSafePoint();
		++m_nSearches;
		try
		{
			m_Connection.f_LDAPQueryPages(_Keys.front().m_Base, CStr(Filter.c_str()), CStr(mc_pSubTree), Names, Binary, [pContext = &Context](CRegistryMulti &_Page) {
				CMStr const GUIDName(pContext->m_This.m_MemberGUIDAttribute);
				CMStr const SIDName(mc_pSIDAttribute);
				CMStr const PrimaryName(mc_pPrimaryGroupAttribute);
				for (CRegistryMulti const *pEntry = _Page.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
				{
					CRegistryMulti const *pPrimary = pEntry->f_FindChild(PrimaryName);
					CRegistryMulti const *pGUID = pEntry->f_FindChild(GUIDName);
					if (!pPrimary || !pGUID)
						continue;
					// One search serves several groups, and primaryGroupID says which of them the
					// entry belongs to. The fallback of -1 turns into 4294967295, which finds no
					// read unless that very RID was asked for.
					auto Found = pContext->m_ByRID.find(uint32_t(pPrimary->f_GetValue().f_ToInt(-1)));
					if (Found == pContext->m_ByRID.end())
						continue;
					// The same RID in another domain of the forest names another group.
					CDomainSID SID;
					CRegistryMulti const *pSID = pEntry->f_FindChild(SIDName);
					// An entry whose objectSid does not parse is skipped like one of another
					// domain; an entry that carries none is kept.
					if (pSID && (!fg_ParseSID(fg_Str(pSID->f_GetValue()), SID) || SID.m_Domain != pContext->m_Domain))
						continue;
					Found->second->m_GUIDs.f_Insert(fg_Str(pGUID->f_GetValue()));
				}
				pContext->m_This.m_fSafePoint();
			});
		}
		catch (CLDAPException const &_Exception)
		{
			CStr Text(_Exception.f_GetMessage());
			uint32_t Code = _Exception.f_GetErrorCode();
			fFail(Text, Code);
			// Gone or hung: every later search would fail or wait the same way.
			if (fg_IsConnectionLost(Code) || Code == LDAP_TIMEOUT)
			{
				// Reads that finished earlier keep their GUIDs; only searches from here on are
				// answered with this text and code.
				m_bStopped = true;
				m_StopText = Text;
				m_StopCode = Code;
			}
		}
	}

	namespace
	{
		// Keeps the two lists the same length. A name already present, in any case, keeps its
		// place and its binary flag, whatever _bBinary says here.
		void fg_AddAttribute(NVel::NContainer::TCVector<CStr> &io_Names, NVel::NContainer::TCVector<bool> &io_Binary, char const *_pName, bool _bBinary)
		{
			for (umint i = 0; i < io_Names.f_GetLen(); ++i)
			{
				if (NVel::NStr::fg_StrCmpNoCase(io_Names[i].f_GetStr(), _pName) == 0)
					return;
			}
			io_Names.f_Insert(CStr(_pName));
			io_Binary.f_Insert(_bBinary);
		}
	}

	void fg_AskPrimaryGroupAttributes(NVel::NContainer::TCVector<CStr> &io_Names, NVel::NContainer::TCVector<bool> &io_Binary)
	{
		fg_AddAttribute(io_Names, io_Binary, CPrimaryGroupMembers::mc_pSIDAttribute, true);
		fg_AddAttribute(io_Names, io_Binary, CPrimaryGroupMembers::mc_pGroupTypeAttribute, false);
	}

	// Works without the cache of CPrimaryGroupMembers, so each call with a usable group sends a
	// search. On false nothing was sent and o_Entries is unchanged; when the search throws,
	// entries of the pages before it are already in o_Entries.
	bool fg_ReadPrimaryMemberEntries(CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID, NVel::NContainer::TCVector<CStr> const &_Names,
		NVel::NContainer::TCVector<bool> const &_Binary, NVel::NFunctional::TCFunction<void()> const &_fSafePoint, CRegistryMulti &o_Entries)
	{
		CDomainSID Group;
		CStr Base = fg_DomainNamingContext(_GroupDN);
		if (!fg_ParseSID(_SID, Group) || Base.f_IsEmpty())
			return false;
		// Copied because objectSid may have to be added for the domain check below, while the
		// caller's lists stay as they are.
		NVel::NContainer::TCVector<CStr> Names = _Names;
		NVel::NContainer::TCVector<bool> Binary = _Binary;
		fg_AddAttribute(Names, Binary, CPrimaryGroupMembers::mc_pSIDAttribute, true);
		std::string Filter = "(" + std::string(CPrimaryGroupMembers::mc_pPrimaryGroupAttribute) + "=" + std::to_string(Group.m_RID) + ")";
		struct CPageContext
		{
			std::string const &m_Domain;
			NVel::NFunctional::TCFunction<void()> const &m_fSafePoint;
			CRegistryMulti &m_Entries;
		} Context{Group.m_Domain, _fSafePoint, o_Entries};
		_fSafePoint();
		_Connection.f_LDAPQueryPages(Base, CStr(Filter.c_str()), CStr(mc_pSubTree), Names, Binary, [pContext = &Context](CRegistryMulti &_Page) {
			CMStr const SIDName(CPrimaryGroupMembers::mc_pSIDAttribute);
			for (CRegistryMulti const *pEntry = _Page.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
			{
				// The same RID in another domain of the forest names another group.
				CDomainSID SID;
				CRegistryMulti const *pSID = pEntry->f_FindChild(SIDName);
				if (pSID && (!fg_ParseSID(fg_Str(pSID->f_GetValue()), SID) || SID.m_Domain != pContext->m_Domain))
					continue;
				CRegistryMulti &Out = pContext->m_Entries.f_AddChild(pEntry->f_GetKey());
				for (CRegistryMulti const *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
					Out.f_AddChild(pValue->f_GetKey(), true).f_SetValue(pValue->f_GetValue());
			}
			pContext->m_fSafePoint();
		});
		return true;
	}
}

// The synchronisation's side: what its searches ask for, and the node's groups filled.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	namespace
	{
		// A text administrators read in the log and the error report: keep it as it is.
		constexpr char const *mc_pPrimaryFailed = "LDAP Server: '{}' BaseDN: '{}' - the members whose primary group it is could not be read: {}";
	}

	void CDirectorySync::fp_AskPrimaryGroupAttributes(NVel::NContainer::TCVector<CStr> &io_Names, NVel::NContainer::TCVector<bool> &io_Binary) const
	{
		if (m_bPrimaryGroups)
			fg_AskPrimaryGroupAttributes(io_Names, io_Binary);
	}

	// Queues every group first and reads once at the end, so that groups of one domain share
	// searches. m_pPrimaryGroups must be set here, as it is not tested; without _bRecursive the
	// second loop does not run.
	void CDirectorySync::fp_ReadPrimaryGroups(CRegistryMulti const &_Found, bool _bRecursive)
	{
		CMStr const SID(CPrimaryGroupMembers::mc_pSIDAttribute);
		for (CRegistryMulti const *pEntry = _Found.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
		{
			if (CRegistryMulti const *pSID = pEntry->f_FindChild(SID))
				m_pPrimaryGroups->f_Want(NSyncText::fg_Str(pEntry->f_GetKey()), NSyncText::fg_Str(pSID->f_GetValue()));
		}
		// The nested groups the member reads met (the rest are read when they are met).
		for (auto Iterator = m_MemberReads.f_GetIterator(); _bRecursive && Iterator; ++Iterator)
		{
			CMemberRead const &Read = Iterator.f_GetValue();
			if (Read.m_bGroup && !Read.m_SID.f_IsEmpty())
				m_pPrimaryGroups->f_Want(NSyncText::fg_Str(Iterator.f_GetKey()), Read.m_SID);
		}
		m_pPrimaryGroups->f_ReadWanted();
	}

	// Adds to the members the group already has. Without m_pPrimaryGroups, or for a group with no
	// primary members to read, the group stays as it is; io_bIncomplete is only ever set, not
	// cleared.
	void CDirectorySync::fp_AddPrimaryMembers(CLDAPGroupEntry &_Group, CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID, bool &io_bIncomplete)
	{
		if (!m_pPrimaryGroups)
			return;
		CPrimaryGroupMembers::CRead const *pRead = m_pPrimaryGroups->f_Members(_GroupDN, _SID);
		if (!pRead)
			return;
		if (pRead->m_bFailed)
		{
			// A failed read of the group (its removals held), as a member that could not be read; the
			// connection's own trouble ends the run there.
			io_bIncomplete = true;
			// The failure is wrapped in a new exception that names server and group but keeps the
			// original code, so the cause can still be told apart by its number.
			fp_FailedRead(CLDAPException(__FILE__, __LINE__, NSyncText::fg_Format(mc_pPrimaryFailed, _Connection.f_GetServerName(), _GroupDN, pRead->m_FailureText),
							  &_Connection, pRead->m_FailureCode),
				_GroupDN);
			return;
		}
		for (umint i = 0; i < pRead->m_GUIDs.f_GetLen(); ++i)
			_Group.m_Members.f_Insert(pRead->m_GUIDs[i]);
	}

	// Reports a failed search instead of passing it on, so the caller continues with whatever
	// o_Entries holds, pages read before the failure included. Exceptions of other types still
	// leave.
	void CDirectorySync::fp_ReadPrimaryEntries(CRegistryMulti &o_Entries, CLDAPConnection &_Connection, CStr const &_GroupDN, CStr const &_SID,
		NVel::NContainer::TCVector<CStr> const &_Names, NVel::NContainer::TCVector<bool> const &_Binary)
	{
		try
		{
			fg_ReadPrimaryMemberEntries(_Connection, _GroupDN, _SID, _Names, _Binary, [this] { m_Services.f_SafePoint(); }, o_Entries);
		}
		catch (CLDAPException const &_Exception)
		{
			fp_FailedRead(CLDAPException(__FILE__, __LINE__,
							  NSyncText::fg_Format(mc_pPrimaryFailed, _Connection.f_GetServerName(), _GroupDN, CStr(_Exception.f_GetMessage())), &_Connection,
							  _Exception.f_GetErrorCode()),
				_GroupDN);
		}
	}
}
