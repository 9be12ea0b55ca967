#pragma once

// What the synchronisation remembers of its directory reads from run to run, and across restarts (the
// state file's sections 1-3 and 8-10): what each query node found, the holds that stand, and the
// changes that the last run missed once.
//
// Node memory, per query node (keyed by the query itself, sync_read_completeness.h):
//   found     GUID key text -> hash of the entry's DN, for every object (user or group) its search
//             gave; the DN lets a failed read of a listed DN name the object it could not read
//   members   group nodes: per group GUID, its members as hashes of their GUIDs (and their count and
//             hash, which is all a file of an earlier build kept: such a group has no member names)
//   carriage  user nodes that read a DisabledAttribute: the entries read without one, so that an entry
//             that never carried it is read as enabled while one that carried it and comes without it
//             is a failed read
//   leavers   objects it found before and misses now, whose absence two runs in a row that read the
//             node completely have not vouched for yet (with the run that last vouched): a run that
//             does not read it completely holds them, so that a run that missed them once and one
//             that could not read their branch never make a row
//
// Hold, per unit (a node's found set, or one group's members), while the unit gives sharply fewer
// than its memory: when it began, the objects that fell with it (missing since), since when and in
// how many runs that set has stood with every read of the node succeeding. Once it has stood for
// mc_HoldSeconds and mc_HoldRuns what it holds is taken as gone. Whatever more the unit misses while
// it stands is held with it (its memory keeps them, so its count stays the one the hold began from):
// objects leave one by one only through runs that read completely.
//
// Miss marks, per kind of change (lock, membership removal, group marked deleted, a login entry
// dropped, a user choice the logins' copy cannot give): the keys the last run that reached that stage missed without holding the change back, and
// which run that was. A change goes ahead only when the run right before this one missed it too.
//
// What a hold's report mail said as it began, and, for a hold begun against the server's pairs (a query
// or group the memory did not know), the measure it began with (section 9).
//
// Unknown memory: a state file that was damaged and set aside leaves the memory unknown until its
// queries have been read with every read succeeding for a hold's span (m_Unknown, kept in the new file).
//
// The texts in the file are shared with the run's tables; hashes are the MD5 of the bytes folded to 64
// bits (fg_FoldDigest64), never compared with anything outside this file.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "authintegration/sync/state/sync_state_file.h"
#include "vel/core/containers/map.h"
#include "vel/core/containers/str_order.h"
#include "vel/runtime/time/time.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NTime::CTime;

	enum EReadKind : int32_t
	{
		EReadKind_Groups = 0,
		EReadKind_Users = 1,
	};

	// How reports name a query node.
	struct CNodeName
	{
		EReadKind m_Kind = EReadKind_Users;
		CStr m_Server;
		CStr m_SearchBase;
		CStr m_SearchScope;
		CStr m_SearchFilter;
	};

	// An answer as the memory compares it: how many, and a hash of the sorted GUIDs.
	struct CAnswerPrint
	{
		mint m_nObjects = 0;
		uint64_t m_Hash = 0;

		bool operator==(CAnswerPrint const &) const = default;
	};

	struct CFoundObject
	{
		CStr m_GUID;
		uint64_t m_DNHash = 0;
	};

	// An object a node found before and misses now, on its way out (CNodeMemory::m_Leavers).
	struct CLeaver
	{
		CStr m_GUID;
		uint64_t m_DNHash = 0;
		// The last run whose verdict let its absence follow (-1: none since it was held, or not yet).
		int64_t m_VouchedRun = -1;
		// In memory only: that run and the one before it both did (its change goes ahead in this run).
		bool m_bConfirmed = false;
	};

	// Sorted and unique hashes of GUIDs (CReadMemory::fs_HashKey).
	using CHashSet = std::vector<uint64_t>;

	struct CMemberMemory
	{
		CAnswerPrint m_Print;
		// Empty unless m_bNamed; a memory of an earlier build has the print alone.
		CHashSet m_Members;
		bool m_bNamed = false;
	};

	struct CNodeMemory
	{
		EReadKind m_Kind = EReadKind_Users;
		// Sorted by GUID (byte-wise), each GUID once.
		std::vector<CFoundObject> m_Found;
		// Group nodes: group GUID -> its members.
		NVel::NContainer::TCMap<CStr, CMemberMemory> m_Members;
		// User nodes: the found objects whose entry came without the DisabledAttribute (and was taken as
		// enabled). Unknown (m_bCarriageKnown false) for a node that asked for none, or an earlier build's.
		CHashSet m_WithoutAttribute;
		bool m_bCarriageKnown = false;
		// Sorted by GUID, none of them in m_Found.
		std::vector<CLeaver> m_Leavers;

		bool f_IsEmpty() const
		{
			return m_Found.empty() && m_Members.f_IsEmpty() && m_Leavers.empty();
		}
	};

	struct CHold
	{
		CStr m_NodeKey;
		CNodeName m_Node;
		CStr m_Group;     // "" for the node's found set, else the group GUID whose members are held
		CStr m_GroupName; // as the group query read it
		mint m_nBefore = 0;
		CTime m_Start;
		// The last answer (for the reports).
		CAnswerPrint m_Answer;
		// The objects missing since the fall (hashes of GUIDs). Not known (m_bHeldKnown false) for a hold an
		// earlier build began, or a group whose memory names no members: everything missing is then held.
		CHashSet m_Held;
		bool m_bHeldKnown = false;
		// The first run since m_Held last changed with every read of its node succeeding (invalid: none
		// yet) and how many such runs there were.
		CTime m_CleanSince;
		int32_t m_nCleanRuns = 0;
		// The report mail that names it went out.
		bool m_bAnnounced = false;
		// What the report mail that began it said was there before (0: not known, a hold an earlier build
		// began): its end mail says the same.
		mint m_nStartBefore = 0;
		// Begun against what the server held paired, for a query or group the memory did not know: m_nBefore
		// stays the server's count as the hold began (the pairs no remembered query answered for, or the
		// group's paired members) and m_nStartFound what could stand for them then (the report said both).
		// Its answer in every later run is m_nBefore less the objects it holds that are still missing, so that
		// its reports and its end count the same things as its start.
		bool m_bFromServer = false;
		mint m_nStartFound = 0;

		// When the answer, unchanged and read cleanly, will have stood long enough (invalid: no clean run yet).
		CTime f_EarliestEnd() const;
	};

	enum EMissMark : int32_t
	{
		EMissMark_Lock = 0,    // resource id
		EMissMark_Removal,     // resource id << 32 | group id
		EMissMark_GroupMark,   // group id
		EMissMark_Entry,       // hash of a login entry's GUID
		EMissMark_Choice,      // hash of the GUID of a user whose choice the logins' copy lacks
		EMissMark_Count,
	};

	// The memory after a state file was set aside: unknown until its queries have been read with every
	// read succeeding for a hold's span.
	struct CUnknownMemory
	{
		bool m_bActive = false;
		CStr m_Reason;
		CTime m_Start;
		CTime m_CleanSince;
		int32_t m_nCleanRuns = 0;
		bool m_bAnnounced = false;

		CTime f_EarliestEnd() const;
	};

	class CReadMemory
	{
	public:
		static constexpr int64_t mc_HoldSeconds = 24 * 3600;
		static constexpr int32_t mc_HoldRuns = 3;

		// More than a tenth fewer and at least mc_MinFewer fewer, or none at all where there were some.
		static constexpr mint mc_MinFewer = 5;
		static bool fs_SharplyFewer(mint _nBefore, mint _nNow);

		// A DN's hash, ASCII letter case aside.
		static uint64_t fs_HashDN(CStr const &_DN);
		// A text's hash, byte for byte (GUIDs: the members, held sets and the miss marks of login entries).
		static uint64_t fs_HashKey(CStr const &_Text);
		// Over GUIDs sorted byte-wise.
		static CAnswerPrint fs_Print(std::vector<CStr> const &_SortedGUIDs);
		// Over a set of hashes.
		static CAnswerPrint fs_Print(CHashSet const &_Set);
		static CStr fs_HoldKey(CStr const &_NodeKey, CStr const &_Group);
		static bool fs_Contains(CHashSet const &_Set, uint64_t _Hash);

		NVel::NContainer::TCMap<CStr, CNodeMemory> m_Nodes;
		NVel::NContainer::TCMap<CStr, CHold> m_Holds;
		// The keys the last collection of each kind missed, and the run that collected them (-1: not known,
		// as in a file of an earlier build: they count for nothing).
		std::set<uint64_t> m_Missed[EMissMark_Count];
		int64_t m_MissedRun[EMissMark_Count] = {-1, -1, -1, -1, -1};
		static_assert(EMissMark_Count == 5, "every kind's run starts unknown");
		// Runs that began their reading, this one included.
		int64_t m_nRuns = 0;
		CUnknownMemory m_Unknown;

		void f_Clear();
		// Its sections of the state file.
		void f_Store(CSyncStateFile &o_File) const;
		// False (and nothing taken) when a section does not decode; absent sections are empty.
		bool f_Load(CSyncStateFile const &_File, CStr &o_Fault);

		// Null when sound: found lists and leavers sorted and unique and apart, no empty node memory, holds
		// with a start and clean counts that agree with their clean-since time, hash sets sorted and unique.
		char const *f_GetInvariantFault() const;

	private:
		// Section 8 onto what sections 1-3 gave.
		static bool fp_LoadAdditions(std::string const &_Bytes, CReadMemory &io_Loaded);
		// Section 9 onto the holds.
		static bool fp_LoadHoldStarts(std::string const &_Bytes, CReadMemory &io_Loaded);
		// Section 10 onto the nodes.
		static bool fp_LoadLeavers(std::string const &_Bytes, CReadMemory &io_Loaded);
	};
}
