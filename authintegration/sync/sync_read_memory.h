#pragma once

// What the synchronisation remembers of its directory reads from run to run, and across restarts (the
// state file's sections 1-3): what each query node found, the holds that stand, and the changes that
// the last run missed once.
//
// Node memory, per query node (keyed by the query itself, sync_read_completeness.h):
//   found     GUID key text -> hash of the entry's DN, for every object (user or group) its search
//             gave; the DN lets a failed read of a listed DN name the object it could not read
//   members   group nodes: per group GUID, the count and a hash of its members' GUIDs
//
// Hold, per unit (a node's found set, or one group's members), while the unit gives sharply fewer
// than its memory: when it began, the answer it gives (count and hash), since when and in how many
// runs it has given that answer with every read of the node succeeding. Once that answer has stood for
// mc_HoldSeconds and mc_HoldRuns it is taken as real.
//
// Miss marks, per kind of change (lock, membership removal, group marked deleted, a login entry
// dropped): the keys the last run that reached that stage missed without holding the change back. A
// change goes ahead only when the run before missed it too.
//
// The texts in the file are shared with the run's tables; hashes are the MD5 of the bytes folded to 64
// bits (fg_FoldDigest64), never compared with anything outside this file.

#include <cstdint>
#include <set>
#include <vector>

#include "authintegration/sync/sync_state_file.h"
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

	struct CNodeMemory
	{
		EReadKind m_Kind = EReadKind_Users;
		// Sorted by GUID (byte-wise), each GUID once.
		std::vector<CFoundObject> m_Found;
		// Group nodes: group GUID -> its members.
		NVel::NContainer::TCMap<CStr, CAnswerPrint> m_Members;
	};

	struct CHold
	{
		CStr m_NodeKey;
		CNodeName m_Node;
		CStr m_Group;     // "" for the node's found set, else the group GUID whose members are held
		CStr m_GroupName; // as the group query read it
		mint m_nBefore = 0;
		CTime m_Start;
		CAnswerPrint m_Answer;
		// The first run that gave m_Answer with every read of its node succeeding (invalid: none yet) and
		// how many such runs there were.
		CTime m_CleanSince;
		int32_t m_nCleanRuns = 0;
		// The report mail that names it went out.
		bool m_bAnnounced = false;

		// When the answer, unchanged and read cleanly, will have stood long enough (invalid: no clean run yet).
		CTime f_EarliestEnd() const;
	};

	enum EMissMark : int32_t
	{
		EMissMark_Lock = 0,    // resource id
		EMissMark_Removal,     // resource id << 32 | group id
		EMissMark_GroupMark,   // group id
		EMissMark_Entry,       // hash of a login entry's GUID
		EMissMark_Count,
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
		// A text's hash, byte for byte (the miss marks of login entries, by GUID).
		static uint64_t fs_HashKey(CStr const &_Text);
		// Over GUIDs sorted byte-wise.
		static CAnswerPrint fs_Print(std::vector<CStr> const &_SortedGUIDs);
		static CStr fs_HoldKey(CStr const &_NodeKey, CStr const &_Group);

		NVel::NContainer::TCMap<CStr, CNodeMemory> m_Nodes;
		NVel::NContainer::TCMap<CStr, CHold> m_Holds;
		// The keys the last collection of each kind missed.
		std::set<uint64_t> m_Missed[EMissMark_Count];

		void f_Clear();
		// Sections 1-3 of the state file.
		void f_Store(CSyncStateFile &o_File) const;
		// False (and nothing taken) when a section does not decode; absent sections are empty.
		bool f_Load(CSyncStateFile const &_File, CStr &o_Fault);

		// Null when sound: found lists sorted and unique, no empty node memory, holds with a start and
		// clean counts that agree with their clean-since time.
		char const *f_GetInvariantFault() const;
	};
}
