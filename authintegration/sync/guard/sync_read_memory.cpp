// The memory of the directory reads: see sync_read_memory.h.
//
// Sections (little-endian, texts as CStateWriter writes them):
//   1 node memory  u32 nodes; per node: key, u32 kind, u32 found, per found: GUID, u64 DN hash;
//                  u32 groups, per group: GUID, u64 members, u64 hash
//   2 holds        u32 holds; per hold: key, node key, u32 kind, server, search base, scope, filter, group GUID,
//                  group name, u64 count before, time start, u64 answer count, u64 answer hash,
//                  time clean since, u32 clean runs, u32 announced   (time = i64 seconds, u64 fraction)
//   3 miss marks   u32 kinds; per kind: u32 kind, u32 keys, u64 key...
//   8 additions    u32 form (1); u64 runs;
//                  u32 kinds; per kind: u32 kind, i64 run, u32 keys
//                  u32 unknown; when 1: reason, time start, time clean since, u32 clean runs, u32 announced
//                  u32 holds; per hold: key, time start, u32 known, set
//                  u32 nodes; per node: key, u64 found print hash, u32 carriage known, set;
//                             u32 groups, per group: GUID, u64 print hash, set
//                  (set = u32 count, u64 hash...)
//   9 hold starts  u32 form (1); u32 holds; per hold: key, time start, u64 count before at the start,
//                  u32 begun against the server's pairs, u64 found at the start
//  10 leavers      u32 form (1); u64 runs; u32 nodes; per node: key, u32 kind, u64 found print hash,
//                  u32 leavers, per leaver: GUID, u64 DN hash, i64 run that last vouched
//
// Sections 1-3 keep the form earlier builds read and write; what section 8 adds to one of their items is
// taken only while the item is still what section 8 describes (its count, print or start), so a file
// that an earlier build wrote in between is read as that build left it. Section 10 is taken only when
// no other build ran since it was written (its runs are section 8's), and a node that keeps leavers
// alone is written there only: sections 1 and 8 hold no node that found nothing, as earlier builds
// want.

#include "authintegration/sync/guard/sync_read_memory.h"

#include <algorithm>
#include <cstring>

#include "vel/storage/md5.h"

namespace NAuthIntegration
{
	namespace
	{
		// Turns the memory of the directory reads into sections of the state file and back, and
		// gives the hashes, prints and thresholds it is compared by. f_Store writes each section
		// with a writer of its own. f_Load fills a fresh memory from sections 1 to 3, then lays
		// the additions, the hold starts and the leavers over it in that order, because the last
		// two lean on the held sets and the run count that the additions bring. The result
		// replaces the present memory only once f_GetInvariantFault finds nothing wrong. Writers
		// and loaders must walk the same fields in the same order, so a change to one needs its
		// match in the other.
		constexpr char const *mc_pKeySeparator = "\x1f";


		void fg_WriteTime(CStateWriter &o_Writer, CTime const &_Time)
		{
			o_Writer.f_I64(_Time.m_Seconds);
			o_Writer.f_U64(uint64_t(_Time.m_Fraction));
		}

		bool fg_ReadTime(CStateReader &io_Reader, CTime &o_Time)
		{
			uint64_t Fraction = 0;
			// On failure o_Time may already hold the new seconds with its old fraction, so a
			// caller must look at the result, or at the reader's state, before it uses the time.
			if (!io_Reader.f_I64(o_Time.m_Seconds) || !io_Reader.f_U64(Fraction))
				return false;
			o_Time.m_Fraction = NVel::umint(Fraction);
			return true;
		}

		void fg_WriteSet(CStateWriter &o_Writer, CHashSet const &_Set)
		{
			o_Writer.f_U32(uint32_t(_Set.size()));
			for (uint64_t Hash : _Set)
				o_Writer.f_U64(Hash);
		}

		bool fg_ReadSet(CStateReader &io_Reader, CHashSet &o_Set)
		{
			uint32_t nHashes = 0;
			// The 8 is the size of one stored hash. The set is sized only after the count was
			// accepted, and its order is not looked at here: f_GetInvariantFault does that for the
			// sets a load keeps.
			if (!io_Reader.f_Count(nHashes, 8))
				return false;
			o_Set.resize(nHashes);
			for (uint32_t i = 0; i < nHashes; ++i)
			{
				if (!io_Reader.f_U64(o_Set[i]))
					return false;
			}
			return true;
		}

		bool fg_IsSet(CHashSet const &_Set)
		{
			for (size_t i = 1; i < _Set.size(); ++i)
			{
				// Strictly smaller, so a repeated hash fails as well as a wrong order: {3, 7}
				// passes, {3, 3} and {7, 3} do not. Sets of no or one hash pass without a
				// comparison.
				if (!(_Set[i - 1] < _Set[i]))
					return false;
			}
			return true;
		}

		// The print of GUIDs sorted byte-wise, each taken from an item by _fGUID (no copy of them is made).
		template <typename t_CItems, typename t_FGUID>
		CAnswerPrint fg_PrintOf(t_CItems const &_Items, t_FGUID &&_fGUID)
		{
			NVel::NDataProcessing::CHash_MD5 Hash;
			for (auto const &Item : _Items)
			{
				CStr const &GUID = _fGUID(Item);
				// Each GUID goes in behind its length, as four bytes with the lowest first, so
				// that the borders between texts count: "ab", "c" gives other input than "a",
				// "bc". Changing this changes the prints, and the found prints stored in sections
				// 8 and 10 would no longer match.
				uint8_t Length[4] = {uint8_t(GUID.f_GetLen()), uint8_t(GUID.f_GetLen() >> 8), uint8_t(GUID.f_GetLen() >> 16), uint8_t(GUID.f_GetLen() >> 24)};
				Hash.f_Update(Length, 4);
				Hash.f_Update(GUID.f_GetStr(), GUID.f_GetLen());
			}
			CAnswerPrint Print;
			Print.m_nObjects = mint(_Items.size());
			Print.m_Hash = NVel::NDataProcessing::fg_FoldDigest64(Hash.f_Final());
			return Print;
		}

		CAnswerPrint fg_FoundPrint(std::vector<CFoundObject> const &_Found)
		{
			// The return type is spelled out because a lambda would otherwise return the CStr by
			// value, one copy per object. Only GUIDs enter the print, so an object whose DN
			// changed leaves it the same.
			return fg_PrintOf(_Found, [](CFoundObject const &_Object) -> CStr const & { return _Object.m_GUID; });
		}

		// Sections 1 and 8 keep what earlier builds can read: a node memory that found something.
		bool fg_OlderBuildsKeep(CNodeMemory const &_Node)
		{
			// A node with leavers alone gives false here. f_Store asks this both when it counts
			// the nodes and when it writes them, so the count in front always fits the items
			// behind it.
			return !_Node.m_Found.empty() || !_Node.m_Members.f_IsEmpty();
		}

		bool fg_ReadKind(CStateReader &io_Reader, EReadKind &o_Kind)
		{
			uint32_t Kind = 0;
			// A number above EReadKind_Users is refused before the cast, and o_Kind then keeps the
			// value it came with.
			if (!io_Reader.f_U32(Kind) || Kind > uint32_t(EReadKind_Users))
				return false;
			o_Kind = EReadKind(Kind);
			return true;
		}
	}

	bool CReadMemory::fs_SharplyFewer(mint _nBefore, mint _nNow)
	{
		// Nothing before, or no fall at all, is never sharp; past this line the difference is
		// above zero.
		if (_nBefore <= 0 || _nNow >= _nBefore)
			return false;
		mint nFewer = _nBefore - _nNow;
		// Falling to nothing counts whatever the size, so 2 to 0 is sharp. Otherwise both limits
		// must be met: 50 to 45 is not sharp (5 * 10 is not more than 50), 50 to 44 is (60 > 50
		// and 6 >= 5), and 30 to 26 is not, since 4 is under mc_MinFewer though it is more than a
		// tenth.
		return _nNow == 0 || (nFewer * 10 > _nBefore && nFewer >= mc_MinFewer);
	}

	uint64_t CReadMemory::fs_HashDN(CStr const &_DN)
	{
		// Directories answer a DN in the case it was written in, member values in theirs.
		std::string Folded(_DN.f_GetStr(), size_t(_DN.f_GetLen()));
		for (char &Char : Folded)
		{
			// Only A to Z are folded, so "CN=Bob" and "cn=bob" hash alike while bytes outside
			// ASCII go in as they are. The folding does not depend on the locale, which keeps
			// stored hashes comparable between runs.
			if (Char >= 'A' && Char <= 'Z')
				Char = char(Char + 32);
		}
		return NVel::NDataProcessing::fg_FoldDigest64(NVel::NDataProcessing::fg_DigestMD5(Folded.data(), mint(Folded.size())));
	}

	uint64_t CReadMemory::fs_HashKey(CStr const &_Text)
	{
		// No folding here, unlike fs_HashDN: two GUID texts that differ only in letter case get
		// different hashes.
		return NVel::NDataProcessing::fg_FoldDigest64(NVel::NDataProcessing::fg_DigestMD5(_Text.f_GetStr(), _Text.f_GetLen()));
	}

	CAnswerPrint CReadMemory::fs_Print(std::vector<CStr> const &_SortedGUIDs)
	{
		// The order of the texts enters the hash, so the caller must have sorted them; the same
		// GUIDs in another order give another print.
		return fg_PrintOf(_SortedGUIDs, [](CStr const &_GUID) -> CStr const & { return _GUID; });
	}

	CAnswerPrint CReadMemory::fs_Print(CHashSet const &_Set)
	{
		CAnswerPrint Print;
		Print.m_nObjects = mint(_Set.size());
		std::string Bytes;
		Bytes.reserve(_Set.size() * 8);
		for (uint64_t Hash : _Set)
		{
			for (int i = 0; i < 8; ++i)
				Bytes += char(uint8_t(Hash >> (8 * i)));
		}
		Print.m_Hash = NVel::NDataProcessing::fg_FoldDigest64(NVel::NDataProcessing::fg_DigestMD5(Bytes.data(), mint(Bytes.size())));
		return Print;
	}

	bool CReadMemory::fs_Contains(CHashSet const &_Set, uint64_t _Hash)
	{
		// The binary search needs the set sorted; in an unsorted one it could miss a hash that is
		// there. f_GetInvariantFault checks the stored sets for this.
		return std::binary_search(_Set.begin(), _Set.end(), _Hash);
	}

	CStr CReadMemory::fs_HoldKey(CStr const &_NodeKey, CStr const &_Group)
	{
		// The separator is added even for an empty group, so the hold on a node's found set has a
		// key that ends in it, while a hold on one group's members carries the GUID behind it.
		return _NodeKey + mc_pKeySeparator + _Group;
	}

	CTime CHold::f_EarliestEnd() const
	{
		// Without a clean run there is nothing to count from, and the caller gets an invalid time
		// instead of one a day after nothing.
		if (!m_CleanSince.f_IsValid())
			return CTime();
		// A hold clean since 10:00 can end at 10:00 the next day at the earliest (24 * 3600
		// seconds). This is the time limit alone: mc_HoldRuns is not considered here, so reaching
		// this time does not by itself mean the hold is over.
		return m_CleanSince.f_Add(CTime(CReadMemory::mc_HoldSeconds, 0));
	}

	CTime CUnknownMemory::f_EarliestEnd() const
	{
		// The same span as for a hold, counted from the first clean run since the memory became
		// unknown.
		if (!m_CleanSince.f_IsValid())
			return CTime();
		return m_CleanSince.f_Add(CTime(CReadMemory::mc_HoldSeconds, 0));
	}

	void CReadMemory::f_Clear()
	{
		m_Nodes.f_Clear();
		m_Holds.f_Clear();
		for (auto &Missed : m_Missed)
			Missed.clear();
		// -1 marks the run as not known, and must go with the emptied marks: a run number left
		// behind would claim that this run had collected and missed nothing.
		for (auto &Run : m_MissedRun)
			Run = -1;
		m_nRuns = 0;
		m_Unknown = CUnknownMemory();
	}

	void CReadMemory::f_Store(CSyncStateFile &o_File) const
	{
		// Counted ahead because the count stands in front of the items, in section 1 and again in
		// section 8. Both loops must leave out the same nodes that this one does.
		mint nOlderNodes = 0;
		for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
			nOlderNodes += fg_OlderBuildsKeep(Iterator.f_GetValue()) ? 1 : 0;
		{
			CStateWriter Writer;
			Writer.f_U32(uint32_t(nOlderNodes));
			for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
			{
				CNodeMemory const &Node = Iterator.f_GetValue();
				if (!fg_OlderBuildsKeep(Node))
					continue;
				Writer.f_Text(Iterator.f_GetKey());
				Writer.f_U32(uint32_t(Node.m_Kind));
				Writer.f_U32(uint32_t(Node.m_Found.size()));
				for (CFoundObject const &Found : Node.m_Found)
				{
					Writer.f_Text(Found.m_GUID);
					Writer.f_U64(Found.m_DNHash);
				}
				Writer.f_U32(uint32_t(Node.m_Members.f_CountNodes()));
				for (auto Members = Node.m_Members.f_GetIterator(); Members; ++Members)
				{
					Writer.f_Text(Members.f_GetKey());
					// Only the count and hash of the members go here; their names follow in
					// section 8, for groups where m_bNamed is set.
					Writer.f_U64(uint64_t(Members.f_GetValue().m_Print.m_nObjects));
					Writer.f_U64(Members.f_GetValue().m_Print.m_Hash);
				}
			}
			o_File.f_Set(CSyncStateFile::ESection_NodeMemory, static_cast<std::string &&>(Writer.f_Bytes()));
		}
		{
			CStateWriter Writer;
			Writer.f_U32(uint32_t(m_Holds.f_CountNodes()));
			for (auto Iterator = m_Holds.f_GetIterator(); Iterator; ++Iterator)
			{
				CHold const &Hold = Iterator.f_GetValue();
				Writer.f_Text(Iterator.f_GetKey());
				Writer.f_Text(Hold.m_NodeKey);
				Writer.f_U32(uint32_t(Hold.m_Node.m_Kind));
				// Six texts in a fixed order, which f_Load repeats when it reads them. Swapping
				// two of them on one side would still decode but put the values in the wrong
				// fields.
				for (CStr const *pText : {&Hold.m_Node.m_Server, &Hold.m_Node.m_SearchBase, &Hold.m_Node.m_SearchScope, &Hold.m_Node.m_SearchFilter,
						 &Hold.m_Group, &Hold.m_GroupName})
					Writer.f_Text(*pText);
				Writer.f_U64(uint64_t(Hold.m_nBefore));
				fg_WriteTime(Writer, Hold.m_Start);
				Writer.f_U64(uint64_t(Hold.m_Answer.m_nObjects));
				Writer.f_U64(Hold.m_Answer.m_Hash);
				fg_WriteTime(Writer, Hold.m_CleanSince);
				Writer.f_U32(uint32_t(Hold.m_nCleanRuns));
				Writer.f_U32(Hold.m_bAnnounced ? 1 : 0);
			}
			o_File.f_Set(CSyncStateFile::ESection_Holds, static_cast<std::string &&>(Writer.f_Bytes()));
		}
		{
			CStateWriter Writer;
			Writer.f_U32(uint32_t(EMissMark_Count));
			for (int32_t Kind = 0; Kind < EMissMark_Count; ++Kind)
			{
				Writer.f_U32(uint32_t(Kind));
				Writer.f_U32(uint32_t(m_Missed[Kind].size()));
				for (uint64_t Key : m_Missed[Kind])
					Writer.f_U64(Key);
			}
			o_File.f_Set(CSyncStateFile::ESection_MissMarks, static_cast<std::string &&>(Writer.f_Bytes()));
		}
		{
			CStateWriter Writer;
			// The form number. The loaders of sections 8, 9 and 10 refuse any value but 1, and
			// with it the whole load.
			Writer.f_U32(1);
			Writer.f_U64(uint64_t(m_nRuns));
			Writer.f_U32(uint32_t(EMissMark_Count));
			for (int32_t Kind = 0; Kind < EMissMark_Count; ++Kind)
			{
				Writer.f_U32(uint32_t(Kind));
				Writer.f_I64(m_MissedRun[Kind]);
				// The number of keys is repeated from section 3 so that the loader can tell
				// whether the marks there are still the ones this run number belongs to.
				Writer.f_U32(uint32_t(m_Missed[Kind].size()));
			}
			Writer.f_U32(m_Unknown.m_bActive ? 1 : 0);
			if (m_Unknown.m_bActive)
			{
				Writer.f_Text(m_Unknown.m_Reason);
				fg_WriteTime(Writer, m_Unknown.m_Start);
				fg_WriteTime(Writer, m_Unknown.m_CleanSince);
				Writer.f_U32(uint32_t(m_Unknown.m_nCleanRuns));
				Writer.f_U32(m_Unknown.m_bAnnounced ? 1 : 0);
			}
			Writer.f_U32(uint32_t(m_Holds.f_CountNodes()));
			for (auto Iterator = m_Holds.f_GetIterator(); Iterator; ++Iterator)
			{
				CHold const &Hold = Iterator.f_GetValue();
				Writer.f_Text(Iterator.f_GetKey());
				// The start goes along with the key because a key can come back: a hold that ended
				// and began again on the same unit has the same key but another start, and must
				// not take over the old set.
				fg_WriteTime(Writer, Hold.m_Start);
				Writer.f_U32(Hold.m_bHeldKnown ? 1 : 0);
				fg_WriteSet(Writer, Hold.m_Held);
			}
			Writer.f_U32(uint32_t(nOlderNodes));
			for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
			{
				CNodeMemory const &Node = Iterator.f_GetValue();
				if (!fg_OlderBuildsKeep(Node))
					continue;
				Writer.f_Text(Iterator.f_GetKey());
				// The loader compares this hash with the one it works out from section 1, and
				// takes the carriage only if the two agree.
				Writer.f_U64(fg_FoundPrint(Node.m_Found).m_Hash);
				Writer.f_U32(Node.m_bCarriageKnown ? 1 : 0);
				fg_WriteSet(Writer, Node.m_WithoutAttribute);
				// Groups known by their print alone are left out, so this count can be smaller
				// than the one in section 1. They come back from section 1 with m_bNamed false.
				mint nNamed = 0;
				for (auto Members = Node.m_Members.f_GetIterator(); Members; ++Members)
					nNamed += Members.f_GetValue().m_bNamed ? 1 : 0;
				Writer.f_U32(uint32_t(nNamed));
				for (auto Members = Node.m_Members.f_GetIterator(); Members; ++Members)
				{
					CMemberMemory const &Group = Members.f_GetValue();
					if (!Group.m_bNamed)
						continue;
					Writer.f_Text(Members.f_GetKey());
					Writer.f_U64(Group.m_Print.m_Hash);
					fg_WriteSet(Writer, Group.m_Members);
				}
			}
			o_File.f_Set(CSyncStateFile::ESection_GuardAdditions, static_cast<std::string &&>(Writer.f_Bytes()));
		}
		{
			CStateWriter Writer;
			Writer.f_U32(1);
			Writer.f_U32(uint32_t(m_Holds.f_CountNodes()));
			for (auto Iterator = m_Holds.f_GetIterator(); Iterator; ++Iterator)
			{
				CHold const &Hold = Iterator.f_GetValue();
				Writer.f_Text(Iterator.f_GetKey());
				fg_WriteTime(Writer, Hold.m_Start);
				Writer.f_U64(uint64_t(Hold.m_nStartBefore));
				Writer.f_U32(Hold.m_bFromServer ? 1 : 0);
				Writer.f_U64(uint64_t(Hold.m_nStartFound));
			}
			o_File.f_Set(CSyncStateFile::ESection_HoldStarts, static_cast<std::string &&>(Writer.f_Bytes()));
		}
		{
			CStateWriter Writer;
			Writer.f_U32(1);
			// The same run count as in section 8. The two are equal only when both sections come
			// from one f_Store, which is how fp_LoadLeavers sees that no other run came between.
			Writer.f_U64(uint64_t(m_nRuns));
			mint nWith = 0;
			for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
				nWith += Iterator.f_GetValue().m_Leavers.empty() ? 0 : 1;
			Writer.f_U32(uint32_t(nWith));
			for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
			{
				CNodeMemory const &Node = Iterator.f_GetValue();
				if (Node.m_Leavers.empty())
					continue;
				Writer.f_Text(Iterator.f_GetKey());
				Writer.f_U32(uint32_t(Node.m_Kind));
				Writer.f_U64(fg_FoundPrint(Node.m_Found).m_Hash);
				Writer.f_U32(uint32_t(Node.m_Leavers.size()));
				// m_bConfirmed is not written, so a loaded leaver starts unconfirmed whatever it
				// was before.
				for (CLeaver const &Leaver : Node.m_Leavers)
				{
					Writer.f_Text(Leaver.m_GUID);
					Writer.f_U64(Leaver.m_DNHash);
					Writer.f_I64(Leaver.m_VouchedRun);
				}
			}
			o_File.f_Set(CSyncStateFile::ESection_Leavers, static_cast<std::string &&>(Writer.f_Bytes()));
		}
	}

	bool CReadMemory::f_Load(CSyncStateFile const &_File, CStr &o_Fault)
	{
		// Everything is read into a separate memory, so that a return on any fault below leaves
		// this object as it was.
		CReadMemory Loaded;
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_NodeMemory))
		{
			CStateReader Reader(*pBytes);
			uint32_t nNodes = 0;
			Reader.f_Count(nNodes, 13);
			for (uint32_t i = 0; i < nNodes && Reader.f_IsGood(); ++i)
			{
				CStr Key;
				CNodeMemory Node;
				uint32_t nFound = 0, nGroups = 0;
				Reader.f_Text(Key);
				// The results of reads like this one are dropped on purpose: the && stops at the
				// first failure, the loops stop once the reader is no longer good, and the f_AtEnd
				// check after them gives the verdict on the section.
				fg_ReadKind(Reader, Node.m_Kind) && Reader.f_Count(nFound, 13);
				for (uint32_t k = 0; k < nFound && Reader.f_IsGood(); ++k)
				{
					CFoundObject Found;
					Reader.f_Text(Found.m_GUID) && Reader.f_U64(Found.m_DNHash);
					Node.m_Found.push_back(Found);
				}
				Reader.f_Count(nGroups, 21);
				for (uint32_t k = 0; k < nGroups && Reader.f_IsGood(); ++k)
				{
					CStr GUID;
					uint64_t nMembers = 0;
					CMemberMemory Group;
					Reader.f_Text(GUID) && Reader.f_U64(nMembers) && Reader.f_U64(Group.m_Print.m_Hash);
					// The names are not known yet: m_bNamed stays false until fp_LoadAdditions
					// finds a set that fits this print.
					Group.m_Print.m_nObjects = mint(nMembers);
					Node.m_Members[GUID] = static_cast<CMemberMemory &&>(Group);
				}
				Loaded.m_Nodes[Key] = static_cast<CNodeMemory &&>(Node);
			}
			// Bytes left over count as a fault too, not just bytes that ran out, so a section
			// whose counts are too small for its content is refused.
			if (!Reader.f_AtEnd())
			{
				o_Fault = "the node memory section does not decode";
				return false;
			}
		}
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_Holds))
		{
			CStateReader Reader(*pBytes);
			uint32_t nHolds = 0;
			Reader.f_Count(nHolds, 60);
			for (uint32_t i = 0; i < nHolds && Reader.f_IsGood(); ++i)
			{
				CStr Key;
				CHold Hold;
				uint64_t nBefore = 0, nAnswer = 0;
				uint32_t nClean = 0, bAnnounced = 0;
				Reader.f_Text(Key) && Reader.f_Text(Hold.m_NodeKey) && fg_ReadKind(Reader, Hold.m_Node.m_Kind);
				for (CStr *pText : {&Hold.m_Node.m_Server, &Hold.m_Node.m_SearchBase, &Hold.m_Node.m_SearchScope, &Hold.m_Node.m_SearchFilter, &Hold.m_Group,
						 &Hold.m_GroupName})
					Reader.f_Text(*pText);
				// The counts are read into unsigned locals of the width in the file and converted
				// below, since the fields of CHold have other types.
				Reader.f_U64(nBefore) && fg_ReadTime(Reader, Hold.m_Start) && Reader.f_U64(nAnswer) && Reader.f_U64(Hold.m_Answer.m_Hash)
					&& fg_ReadTime(Reader, Hold.m_CleanSince) && Reader.f_U32(nClean) && Reader.f_U32(bAnnounced);
				Hold.m_bAnnounced = bAnnounced != 0;
				Hold.m_nBefore = mint(nBefore);
				Hold.m_Answer.m_nObjects = mint(nAnswer);
				Hold.m_nCleanRuns = int32_t(nClean);
				Loaded.m_Holds[Key] = Hold;
			}
			if (!Reader.f_AtEnd())
			{
				o_Fault = "the hold section does not decode";
				return false;
			}
		}
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_MissMarks))
		{
			CStateReader Reader(*pBytes);
			uint32_t nKinds = 0;
			Reader.f_Count(nKinds, 8);
			for (uint32_t i = 0; i < nKinds && Reader.f_IsGood(); ++i)
			{
				uint32_t Kind = 0, nKeys = 0;
				Reader.f_U32(Kind) && Reader.f_Count(nKeys, 8);
				for (uint32_t k = 0; k < nKeys && Reader.f_IsGood(); ++k)
				{
					uint64_t Key = 0;
					// A kind a later build added is left out (its stage is not this build's).
					if (Reader.f_U64(Key) && Kind < uint32_t(EMissMark_Count))
						Loaded.m_Missed[Kind].insert(Key);
				}
			}
			if (!Reader.f_AtEnd())
			{
				o_Fault = "the miss mark section does not decode";
				return false;
			}
		}
		// The additions come before the two sections below. fp_LoadHoldStarts needs m_bHeldKnown
		// and fp_LoadLeavers needs m_nRuns, and both are set here; in another order those would
		// still have their defaults, and the server measure and the leavers would be dropped.
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_GuardAdditions))
		{
			if (!fp_LoadAdditions(*pBytes, Loaded))
			{
				o_Fault = "the section of additions does not decode";
				return false;
			}
		}
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_HoldStarts))
		{
			if (!fp_LoadHoldStarts(*pBytes, Loaded))
			{
				o_Fault = "the section of hold starts does not decode";
				return false;
			}
		}
		if (std::string const *pBytes = _File.f_Find(CSyncStateFile::ESection_Leavers))
		{
			if (!fp_LoadLeavers(*pBytes, Loaded))
			{
				o_Fault = "the section of leavers does not decode";
				return false;
			}
		}
		// Decoding shows only that the bytes have the right shape. This check covers what the rest
		// relies on, such as sorted sets and counts that agree, and a fault here refuses the file
		// as a whole.
		if (char const *pFault = Loaded.f_GetInvariantFault())
		{
			o_Fault = pFault;
			return false;
		}
		*this = static_cast<CReadMemory &&>(Loaded);
		return true;
	}

	bool CReadMemory::fp_LoadAdditions(std::string const &_Bytes, CReadMemory &io_Loaded)
	{
		CStateReader Reader(_Bytes);
		uint32_t Form = 0;
		uint64_t nRuns = 0;
		if (!Reader.f_U32(Form) || Form != 1 || !Reader.f_U64(nRuns))
			return false;
		io_Loaded.m_nRuns = int64_t(nRuns);
		uint32_t nKinds = 0;
		Reader.f_Count(nKinds, 16);
		for (uint32_t i = 0; i < nKinds && Reader.f_IsGood(); ++i)
		{
			uint32_t Kind = 0, nKeys = 0;
			int64_t Run = -1;
			Reader.f_U32(Kind) && Reader.f_I64(Run) && Reader.f_U32(nKeys);
			// Marks another build collected since (their count differs) are of a run not known.
			if (Reader.f_IsGood() && Kind < uint32_t(EMissMark_Count) && io_Loaded.m_Missed[Kind].size() == nKeys)
				io_Loaded.m_MissedRun[Kind] = Run;
		}
		uint32_t bUnknown = 0;
		Reader.f_U32(bUnknown);
		// The details are in the file only when this is set, so reading them regardless would take
		// the bytes of the holds that follow.
		if (bUnknown)
		{
			uint32_t nClean = 0, bAnnounced = 0;
			CUnknownMemory &Unknown = io_Loaded.m_Unknown;
			Unknown.m_bActive = true;
			Reader.f_Text(Unknown.m_Reason) && fg_ReadTime(Reader, Unknown.m_Start) && fg_ReadTime(Reader, Unknown.m_CleanSince) && Reader.f_U32(nClean)
				&& Reader.f_U32(bAnnounced);
			Unknown.m_nCleanRuns = int32_t(nClean);
			Unknown.m_bAnnounced = bAnnounced != 0;
		}
		uint32_t nHolds = 0;
		Reader.f_Count(nHolds, 29);
		for (uint32_t i = 0; i < nHolds && Reader.f_IsGood(); ++i)
		{
			CStr Key;
			CTime Start;
			uint32_t bKnown = 0;
			CHashSet Held;
			Reader.f_Text(Key) && fg_ReadTime(Reader, Start) && Reader.f_U32(bKnown) && fg_ReadSet(Reader, Held);
			CHold *pHold = io_Loaded.m_Holds.f_Find(Key);
			// Section 2 decides which holds exist; this only adds to one with the same key and
			// start. An entry without such a hold has been read past and is dropped without a
			// fault.
			if (Reader.f_IsGood() && pHold && pHold->m_Start == Start)
			{
				pHold->m_bHeldKnown = bKnown != 0;
				pHold->m_Held = static_cast<CHashSet &&>(Held);
			}
		}
		uint32_t nNodes = 0;
		Reader.f_Count(nNodes, 25);
		for (uint32_t i = 0; i < nNodes && Reader.f_IsGood(); ++i)
		{
			CStr Key;
			uint64_t FoundHash = 0;
			uint32_t bCarriage = 0, nGroups = 0;
			CHashSet Without;
			Reader.f_Text(Key) && Reader.f_U64(FoundHash) && Reader.f_U32(bCarriage) && fg_ReadSet(Reader, Without) && Reader.f_Count(nGroups, 17);
			CNodeMemory *pNode = io_Loaded.m_Nodes.f_Find(Key);
			// If what the node found has changed since, the set of entries without the attribute
			// would describe other objects, so the node stays with its carriage unknown.
			if (Reader.f_IsGood() && pNode && fg_FoundPrint(pNode->m_Found).m_Hash == FoundHash)
			{
				pNode->m_bCarriageKnown = bCarriage != 0;
				pNode->m_WithoutAttribute = static_cast<CHashSet &&>(Without);
			}
			// The groups are read even when the node is gone, because their bytes stand before the
			// next node. Each group is then judged by its own print, so one can be taken although
			// the node's found print did not fit.
			for (uint32_t k = 0; k < nGroups && Reader.f_IsGood(); ++k)
			{
				CStr GUID;
				uint64_t PrintHash = 0;
				CHashSet Members;
				Reader.f_Text(GUID) && Reader.f_U64(PrintHash) && fg_ReadSet(Reader, Members);
				CMemberMemory *pGroup = pNode ? pNode->m_Members.f_Find(GUID) : nullptr;
				// Both the hash and the number of names must fit section 1. If section 1 says 12
				// members and this set holds 11, the group keeps its print alone and m_bNamed
				// stays false.
				if (Reader.f_IsGood() && pGroup && pGroup->m_Print.m_Hash == PrintHash && pGroup->m_Print.m_nObjects == mint(Members.size()))
				{
					pGroup->m_Members = static_cast<CHashSet &&>(Members);
					pGroup->m_bNamed = true;
				}
			}
		}
		return Reader.f_AtEnd();
	}

	bool CReadMemory::fp_LoadHoldStarts(std::string const &_Bytes, CReadMemory &io_Loaded)
	{
		CStateReader Reader(_Bytes);
		uint32_t Form = 0, nHolds = 0;
		if (!Reader.f_U32(Form) || Form != 1)
			return false;
		Reader.f_Count(nHolds, 34);
		for (uint32_t i = 0; i < nHolds && Reader.f_IsGood(); ++i)
		{
			CStr Key;
			CTime Start;
			uint64_t nStartBefore = 0, nStartFound = 0;
			uint32_t bFromServer = 0;
			Reader.f_Text(Key) && fg_ReadTime(Reader, Start) && Reader.f_U64(nStartBefore) && Reader.f_U32(bFromServer) && Reader.f_U64(nStartFound);
			// A hold an earlier build began or ended since (another start) is not this one; one it carried on
			// counted in its own measure since.
			CHold *pHold = io_Loaded.m_Holds.f_Find(Key);
			if (!Reader.f_IsGood() || !pHold || !(pHold->m_Start == Start))
				continue;
			// Taken for every hold with the right start, while the server measure below has to
			// meet more conditions.
			pHold->m_nStartBefore = mint(nStartBefore);
			// These are the conditions f_GetInvariantFault sets for m_bFromServer. Testing them
			// here lets a hold that was counted differently since go on as an ordinary one, where
			// setting the flag regardless would make the whole load fail. For example, a start
			// count of 40 with a present m_nBefore of 38 leaves the flag off.
			if (bFromServer && pHold->m_bHeldKnown && pHold->m_nBefore == mint(nStartBefore) && mint(nStartFound) < pHold->m_nBefore)
			{
				pHold->m_bFromServer = true;
				pHold->m_nStartFound = mint(nStartFound);
			}
		}
		return Reader.f_AtEnd();
	}

	bool CReadMemory::fp_LoadLeavers(std::string const &_Bytes, CReadMemory &io_Loaded)
	{
		CStateReader Reader(_Bytes);
		uint32_t Form = 0, nNodes = 0;
		uint64_t nRuns = 0;
		if (!Reader.f_U32(Form) || Form != 1 || !Reader.f_U64(nRuns))
			return false;
		// Written before another build's run (or without section 8): the leavers are not known.
		bool bCurrent = int64_t(nRuns) == io_Loaded.m_nRuns && io_Loaded.m_nRuns > 0;
		Reader.f_Count(nNodes, 20);
		for (uint32_t i = 0; i < nNodes && Reader.f_IsGood(); ++i)
		{
			CStr Key;
			EReadKind Kind = EReadKind_Users;
			uint64_t FoundHash = 0;
			uint32_t nLeavers = 0;
			Reader.f_Text(Key) && fg_ReadKind(Reader, Kind) && Reader.f_U64(FoundHash) && Reader.f_Count(nLeavers, 21);
			std::vector<CLeaver> Leavers;
			for (uint32_t k = 0; k < nLeavers && Reader.f_IsGood(); ++k)
			{
				CLeaver Leaver;
				Reader.f_Text(Leaver.m_GUID) && Reader.f_U64(Leaver.m_DNHash) && Reader.f_I64(Leaver.m_VouchedRun);
				Leavers.push_back(static_cast<CLeaver &&>(Leaver));
			}
			// Stale leavers are skipped only after they were read, so a section that is not
			// current must still decode to its end.
			if (!Reader.f_IsGood() || !bCurrent)
				continue;
			CNodeMemory *pNode = io_Loaded.m_Nodes.f_Find(Key);
			// A node that keeps leavers alone is in no other section, so it is made here. The
			// print of an empty list is the sign of it; any other print means a node that had
			// found objects and is gone since, and its leavers go with it.
			if (!pNode && FoundHash == fg_FoundPrint(std::vector<CFoundObject>()).m_Hash)
			{
				pNode = &io_Loaded.m_Nodes[Key];
				pNode->m_Kind = Kind;
			}
			// The kind and the found print must both fit, since the leavers were worked out
			// against exactly that found list and none of them may be in it.
			if (pNode && pNode->m_Kind == Kind && fg_FoundPrint(pNode->m_Found).m_Hash == FoundHash)
				pNode->m_Leavers = static_cast<std::vector<CLeaver> &&>(Leavers);
		}
		return Reader.f_AtEnd();
	}

	char const *CReadMemory::f_GetInvariantFault() const
	{
		for (auto Iterator = m_Nodes.f_GetIterator(); Iterator; ++Iterator)
		{
			CNodeMemory const &Node = Iterator.f_GetValue();
			// Leavers count as content, so a node that has only those is allowed.
			if (Node.f_IsEmpty())
				return "the memory keeps a query that found nothing";
			for (size_t i = 1; i < Node.m_Found.size(); ++i)
			{
				if (!(Node.m_Found[i - 1].m_GUID < Node.m_Found[i].m_GUID))
					return "a node's found objects are not sorted or not unique";
			}
			for (size_t i = 0; i < Node.m_Leavers.size(); ++i)
			{
				if (i > 0 && !(Node.m_Leavers[i - 1].m_GUID < Node.m_Leavers[i].m_GUID))
					return "a node's leavers are not sorted or not unique";
				// Finds the first found GUID that is not below the leaver's. If the leaver is not
				// below that one either, the two are equal. The search relies on the found list
				// being sorted, which the loop above has just established.
				auto Place = std::lower_bound(Node.m_Found.begin(), Node.m_Found.end(), Node.m_Leavers[i].m_GUID,
					[](CFoundObject const &_Found, CStr const &_Key) { return _Found.m_GUID < _Key; });
				if (Place != Node.m_Found.end() && !(Node.m_Leavers[i].m_GUID < Place->m_GUID))
					return "a node's leaver is one of its found objects";
				// The run count includes the present run, so a vouching run equal to it is
				// allowed, as is the -1 of a leaver no run has vouched for.
				if (Node.m_Leavers[i].m_VouchedRun > m_nRuns)
					return "a leaver vouched for in a run still to come";
			}
			if (Node.m_Kind == EReadKind_Users && !Node.m_Members.f_IsEmpty())
				return "a user node remembers group members";
			// An unknown carriage must come with an empty set; a known one may be empty too, which
			// says that no entry lacked the attribute.
			if (!fg_IsSet(Node.m_WithoutAttribute) || (!Node.m_bCarriageKnown && !Node.m_WithoutAttribute.empty()))
				return "a node's entries without the attribute are not a sorted set it knows";
			for (auto Members = Node.m_Members.f_GetIterator(); Members; ++Members)
			{
				CMemberMemory const &Group = Members.f_GetValue();
				if (!fg_IsSet(Group.m_Members) || (!Group.m_bNamed && !Group.m_Members.empty()))
					return "a group's remembered members are not a sorted set";
				// The print is worked out again from the names, so code that changes m_Members of
				// a named group must renew m_Print with fs_Print over the set.
				if (Group.m_bNamed && !(fs_Print(Group.m_Members) == Group.m_Print))
					return "a group's remembered members disagree with their print";
			}
		}
		for (auto Iterator = m_Holds.f_GetIterator(); Iterator; ++Iterator)
		{
			CHold const &Hold = Iterator.f_GetValue();
			if (!Hold.m_Start.f_IsValid())
				return "a hold without a start";
			// The count and the time must start and be reset together: either no clean runs and an
			// invalid time, or at least one run and a valid time. Resetting one alone would make
			// the next load refuse the file.
			if ((Hold.m_nCleanRuns > 0) != Hold.m_CleanSince.f_IsValid() || Hold.m_nCleanRuns < 0)
				return "a hold's clean runs and its clean-since time disagree";
			// A hold stands only while something is missing, so an answer that reached m_nBefore
			// has to end the hold before the memory is stored.
			if (Hold.m_Answer.m_nObjects >= Hold.m_nBefore)
				return "a hold whose answer is not smaller than what was found before";
			if (!fg_IsSet(Hold.m_Held) || (!Hold.m_bHeldKnown && !Hold.m_Held.empty()))
				return "a hold's objects are not a sorted set it knows";
			// For a hold begun against the server's pairs m_nBefore must still be the start count,
			// and the count found then must be below it: 40 before and 12 found passes, 40 and 40
			// does not.
			if (Hold.m_nStartBefore < 0 || (Hold.m_bFromServer && (!Hold.m_bHeldKnown || Hold.m_nStartFound < 0 || Hold.m_nStartFound >= Hold.m_nBefore
																		|| Hold.m_nStartBefore != Hold.m_nBefore)))
				return "a hold begun against the server's pairs without the objects it holds, or with counts that were no fall";
		}
		if ((m_Unknown.m_nCleanRuns > 0) != m_Unknown.m_CleanSince.f_IsValid() || m_Unknown.m_nCleanRuns < 0)
			return "the unknown memory's clean runs and its clean-since time disagree";
		// Active and a valid start go together, so ending the unknown state means clearing the
		// start as well as the flag.
		if (m_Unknown.m_bActive != m_Unknown.m_Start.f_IsValid())
			return "the unknown memory has no start, or a start while known";
		for (int32_t Kind = 0; Kind < EMissMark_Count; ++Kind)
		{
			// Equal is allowed, for marks collected in the present run, and -1 passes whatever the
			// run count is.
			if (m_MissedRun[Kind] > m_nRuns)
				return "miss marks of a run still to come";
		}
		return nullptr;
	}
}
