#pragma once

// What a synchronisation run may conclude from an object missing from its directory reads, node by
// node, against what the nodes found before (sync_read_memory.h: kept across runs and restarts).
//
// A directory object that a run did not see is not thereby gone: the read may have failed, or an
// access rule may hide a branch and answer "nothing here" without any error. So for each absence the
// run looks at the query nodes that found the object before:
//   - a node whose answer fell sharply (more than a tenth fewer and at least 5 fewer than its memory,
//     or none where it found some) is held: it vouches for none of the objects that fell with it. While
//     the hold stands, whatever more the node misses is held with it, measured against the memory the
//     hold began from (which keeps what it holds), never against a shorter answer of a held run: a fall
//     that grows, or one change met in two runs, cannot be told from departures;
//   - a user or group a node found before and misses now leaves one by one: its absence follows only
//     when two runs in a row read the node completely without it (the node's leavers,
//     sync_read_memory.h). A run that does not (a failed read that may be its, a hold) holds it, and the
//     row starts again. (A group's members have no such memory: a group whose member reads failed holds
//     all its removals, see below);
//   - a failed read (an error of any code but "no such object" for a listed member, no entry, a listed
//     DN) holds the object of that DN, as the memory names it, or, when the memory names none, every
//     object the node no longer finds;
//   - a group whose own member reads failed holds its membership removals (a nested group that failed
//     fills every group above it, so each of them is held); one whose members fell sharply holds the
//     removals of the members that fell with it. A member list that failed reads left short starts no
//     hold on the group's members. A member the directory answers "no such object" for (a deleted
//     entry still listed) names nobody: it is no failed read and holds nothing back.
// An absence is held when every node that found the object before holds it; one node that read
// completely and no longer finds it vouches that it is gone. Held: no lock, no removal from a group,
// no group marked deleted, no login entry dropped. Everything read goes ahead whatever else failed:
// creations, pairings, renames, addresses, enabling and disabling, added memberships.
//
// A hold is bounded: once the objects that fell with it have stayed missing, with every read of the
// node succeeding, for at least CReadMemory::mc_HoldSeconds and in at least mc_HoldRuns runs, their
// absence is taken as real and what it held goes ahead in that run (EAbsence_Released), with what joined
// it one by one since. Its clock starts again when a held object comes back, when a second fall sharp
// against the rest joins it, or when a read fails. Its times are the wall clock's
// (they are stored and shown), but a span counts the time that passed: when the wall clock moved
// between two runs by more than the monotonic time did (set back or forward while the service ran),
// every time the memory keeps moves with it. A clean-since time later than the run's (a clock set
// back while no service ran) is taken as the run's. It ends at once when the answer is no
// longer sharply fewer. The report mail goes out when a hold begins or failed reads begin (not again
// while they last). The end mail goes out once nothing stands any more and names every hold that ended
// since the last one: the holds of one fault often end in successive runs, and one report wants one end
// (a memory known again is said at once: it had a report of its own).
//
// Absences that are not held change the server only when the run right before this one missed them
// too, without holding them (the miss marks): a shortfall that lasts one run changes nothing, and a
// run that read the object in between, that held it, or that ended before the stage, breaks the row.
// The node keeps the object as a leaver until such a row has ended in its stage, so that a later run
// that cannot read the object's branch still holds it.
//
// Without any memory of a user node (a new installation), user queries that all find nobody while the
// server holds unlocked accounts paired with directory users hold every absence of the run (a hidden
// branch is far likelier than a directory that lost every user at once), unless the comparison below
// holds them.
//
// A query or group the memory does not know (a new or edited query, a state file that was lost, a
// group met first) has its answer compared with what the server holds paired instead (CServerPairs,
// at f_EndReading of a run that read everything). The paired users or groups that no remembered query
// found before or finds now are what the queries of that kind without memory found before; those
// nobody found now fell with them when one of those queries found none that could stand for a pair
// (each such query holds them), or when together they found sharply fewer that could (all of them
// hold). Like is weighed with like: what could stand for a pair is an entry the run would create or
// pair (a disabled user, or one whose enabled state is not known, is neither: f_CannotPair) or one the
// server holds paired already, so a branch of disabled accounts beside a hidden one fills no gap. A
// group's paired members on the server are what it listed before, weighed against the listed members
// that are enabled users or paired already. Such a hold is mailed, its memory keeps what fell with it,
// and it ends as any other, but in the measure it began with (CHold::m_bFromServer): the server's count
// then, less what it holds that is still missing, so that its later reports and its end mail give the
// counts its start mail gave. A run that ends early teaches those queries and groups nothing, so that
// their answer is compared at the next run that reads everything.
//
// A group member the directory answers "no such object" for (f_StaleMember) is held with its group's
// removals, or its user node's absences, while that group or node holds (or everything is held): the
// report counts it there, and the synchronisation tells it as held, not as a condition that holds
// nothing back (f_StaleMemberHeld).
//
// A memory that is not known (the state file cannot be read, or was damaged and set aside:
// f_MemoryUnreadable, f_MemoryDamaged) is not an empty one: every absence is held, announced like a
// hold, until the file is read again or, for one set aside, until a hold's span of runs with every read
// succeeding has rebuilt the memory.
//
//   f_StartRun(now, elapsed)
//   f_StartNode(name, key)   the reads that follow belong to this node
//     f_Found(GUID, DN)      each object its search gave (named)
//     f_CannotPair(GUID)     user nodes: one of them the run would neither create nor pair
//     f_StaleMember(group)   a member the directory answers "no such object" for
//     f_GroupRead(...)       group nodes: each group with its members, and whether a member read failed
//     f_FailedRead(text, DN) a listed object that could not be read
//     f_FailedAttribute(text)  an entry read without an attribute it must have: counted, holds nothing
//     f_AttributeAsked, f_CarriedBefore, f_LacksAttribute   what the node's entries carry of it
//   f_EndNode()              holds move on, the memory learns the answer
//   f_EndReading(server pairs, all read)
//   f_UserAbsence / f_GroupAbsence / f_MemberAbsence, f_Missed     for the change stages
//
// The memory is keyed by the query itself (kind, server, port, search base, scope, filter and name
// attributes), not by the node's place in the settings file: an edited file neither mixes two nodes
// up nor carries what one query found over to a changed one.
//
// The class's code by concern: sync_read_completeness.cpp (the nodes, the holds and the verdicts of a
// run), _server.cpp (what the memory does not know, weighed against the server's pairs), _memory.cpp
// (clock changes, miss marks, a memory not known) and _report.cpp (the report and end mail).

#include <cstdint>
#include <map>
#include <vector>

#include "appobjects/smtp/smtp_mailer.h"
#include "authintegration/sync/guard/sync_read_memory.h"
#include "vel/core/containers/map.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::umint;

	// What the server holds paired with directory objects, for what the memory does not know: the GUIDs of
	// managed accounts a missing user would lock (unlocked, no guest), of resource groups paired with a
	// directory group and not marked deleted, and per such group the hashes of its paired members' GUIDs.
	struct CServerPairs
	{
		mint m_nPairedUnlocked = 0; // unlocked accounts paired with a directory user (no users at all)
		std::vector<CStr> m_Users;  // sorted, unique
		std::vector<CStr> m_Groups; // sorted, unique
		std::map<CStr, CHashSet> m_Members;
	};

	class CReadCompleteness
	{
	public:
		enum EAbsence
		{
			EAbsence_Missed,   // not held: the miss marks decide
			EAbsence_Held,     // nothing may follow from it
			EAbsence_Released, // a hold's answer was taken as real in this run: it goes ahead now
		};

		enum EHoldEvent
		{
			EHoldEvent_None,
			EHoldEvent_Started,
			EHoldEvent_Continued,
			EHoldEvent_Released,  // taken as real
			EHoldEvent_Recovered, // the answer is no longer sharply fewer
			EHoldEvent_Dropped,   // its group or query is gone from what a complete run reads
		};

		struct CGroupRead
		{
			CStr m_GUID;
			CStr m_Name;
			// The members' print, and until f_EndNode the members themselves (hashes of their GUIDs).
			CAnswerPrint m_Members;
			CHashSet m_MemberSet;
			bool m_bIncomplete = false;
			mint m_nBefore = 0;
			EHoldEvent m_Event = EHoldEvent_None;
			// Of the members missing now: the ones its hold holds (every one when m_bAllHeld), or whose
			// absence its hold released in this run.
			CHashSet m_Held;
			bool m_bAllHeld = false;
			CHashSet m_Released;
			mint m_nHeldRemovals = 0;
			// The memory knew no members of it at the start of the run; its hold began in this run against
			// its resource group's paired members (m_nBefore of them), of which it lists m_nPairable that are
			// enabled users or paired already.
			bool m_bNoMemory = false;
			bool m_bFromServer = false;
			mint m_nPairable = 0;
		};

		// One node of the current run.
		struct CNode
		{
			CNodeName m_Name;
			CStr m_Key;
			bool m_bOpen = true;
			// f_EndNode took its answer (a node the reading abandoned learns nothing).
			bool m_bEnded = false;
			int32_t m_nFailedReads = 0;
			CStr m_FirstError;
			// Hashes of the DNs that failed; a failure of unknown DN holds everything the node misses.
			std::vector<uint64_t> m_FailedDNs;
			bool m_bUnknownFailure = false;
			// Until f_EndNode, which moves them into the memory.
			std::vector<CFoundObject> m_Found;
			mint m_nFoundMoved = 0;
			bool m_bFoundMoved = false;
			std::vector<CGroupRead> m_Groups;
			// After f_EndNode.
			mint m_nFoundBefore = 0;
			EHoldEvent m_Event = EHoldEvent_None;
			std::vector<CStr> m_Missing;  // found before, not now (sorted): what the memory found, and its leavers
			std::vector<CStr> m_Held;     // of those, the ones it cannot vouch for (sorted)
			std::vector<CStr> m_Released; // of those, the ones whose absence its hold released in this run (sorted)
			// User nodes with a DisabledAttribute: the entries without it that did not carry it before (hashes).
			bool m_bAttributeAsked = false;
			CHashSet m_Lacked;
			// Counted by the synchronisation for the report.
			mint m_nHeldLocks = 0;
			mint m_nHeldGroupMarks = 0;
			// User nodes: the hashes of the GUIDs it found whose entry stands for no pair (disabled, or its
			// enabled state not known): the run neither creates nor pairs a resource for it.
			CHashSet m_Unpairable;
			// The memory did not know the query at the start of the run. Its hold began in this run against
			// what the server holds paired: m_nServerPaired objects no remembered query found, against
			// m_nServerFound that could stand for them (enabled, or paired already) of the m_nServerFoundAll
			// found by the queries without memory (0: this one found none that could).
			bool m_bNoMemory = false;
			mint m_nServerPaired = 0;
			mint m_nServerFound = 0;
			mint m_nServerFoundAll = 0;

			bool f_IsHolding() const
			{
				return m_Event == EHoldEvent_Started || m_Event == EHoldEvent_Continued;
			}
			bool f_HasTrouble() const;
			// The objects its search gave (each GUID once after f_EndNode).
			mint f_CountFound() const
			{
				return m_bFoundMoved ? m_nFoundMoved : mint(m_Found.size());
			}
		};

		// A hold that ended in this run, for the end mail.
		struct CEndedHold
		{
			CHold m_Hold;
			EHoldEvent m_Event = EHoldEvent_None;
			mint m_nNow = 0;
		};

		// ---- the run -------------------------------------------------------------------------------
		// _Elapsed: the monotonic time beside _Now (invalid: not known, the memory's times stay as they are).
		void f_StartRun(CTime const &_Now, CTime const &_Elapsed = CTime());
		// A wall clock moved this far more than the monotonic time between two runs is a clock change.
		static constexpr double mc_ClockChangeSeconds = 2.0;
		void f_StartNode(CNodeName const &_Name, CStr const &_Key);
		void f_Found(CStr const &_GUID, CStr const &_DN);
		// The open user node's entry of the GUID stands for no pair: disabled, or its enabled state not known.
		void f_CannotPair(CStr const &_GUID);
		// A member of the open node's group (_GroupGUID; "" for a group a user node expands) that the directory
		// answers "no such object" for: deleted, or hidden from the service's account. Its id, for
		// f_StaleMemberHeld after f_EndReading.
		mint f_StaleMember(CStr const &_GroupGUID);
		// What would follow from the absence of the stale member is held back in this run: its group's
		// removals or its query's absences are held (or every absence is).
		bool f_StaleMemberHeld(mint _Id) const;
		// _SortedMembers: the group's member GUIDs as the run filled them (sorted, duplicates kept).
		void f_GroupRead(CStr const &_GUID, CStr const &_Name, NVel::NContainer::TCVector<CStr> const &_SortedMembers, bool _bIncomplete);
		// _DN: the DN that could not be read ("" when unknown).
		void f_FailedRead(CStr const &_ErrorText, CStr const &_DN);
		void f_FailedAttribute(CStr const &_ErrorText);
		// The open user node reads an attribute its entries must carry (the DisabledAttribute).
		void f_AttributeAsked();
		// Whether the entry of the GUID carried it when the node last read it in full; whether any did.
		bool f_CarriedBefore(CStr const &_GUID) const;
		bool f_AnyCarriedBefore() const;
		// The entry came without it and did not carry it before (read as enabled, unless no entry of the
		// node carries it where some did): it is known as one without it.
		void f_LacksAttribute(CStr const &_GUID);
		void f_EndNode();
		// After the reading, also of a run that ended early (_bAllRead false: the memory then keeps the
		// queries it did not reach, and learns nothing of the queries and groups it did not know).
		void f_EndReading(CServerPairs const &_Pairs, bool _bAllRead);
		// Only the count of unlocked accounts paired with a directory user.
		void f_EndReading(mint _nPaired, bool _bAllRead);
		// Whether the reading met a query or group the memory does not know (the server's pairs are then
		// wanted; they cost a pass over every resource's memberships).
		bool f_NeedsServerPairs() const;

		// ---- what may follow (after f_EndReading) --------------------------------------------------
		EAbsence f_UserAbsence(CStr const &_GUID) const;
		EAbsence f_GroupAbsence(CStr const &_GUID) const;
		// The removal of the member (its GUID) from the resource group paired with this LDAP group.
		EAbsence f_MemberAbsence(CStr const &_GroupGUID, CStr const &_MemberGUID) const;

		// A stage collects its misses of one kind: f_Missed is true when the stage's collection of the run
		// right before this one missed the key too. A stage that does not reach f_EndMisses leaves the last
		// collection in place, and it counts for no later run.
		void f_BeginMisses(EMissMark _Kind);
		bool f_Missed(EMissMark _Kind, uint64_t _Key);
		void f_EndMisses(EMissMark _Kind);

		// What is held, counted by the synchronisation from its tables (for the report).
		void f_CountHeldLock(CStr const &_GUID);
		void f_CountHeldRemoval(CStr const &_GroupGUID);
		void f_CountHeldGroupMark(CStr const &_GUID);

		// ---- a memory that is not known --------------------------------------------------------------
		// The state file could not be read: every absence is held until f_MemoryReadAgain.
		void f_MemoryUnreadable(CStr const &_Reason);
		// It was read after all (the memory is loaded): the next run reports that the memory is back.
		void f_MemoryReadAgain();
		// It was damaged and set aside: the memory starts empty and is unknown until the queries have
		// been read with every read succeeding for mc_HoldSeconds and in mc_HoldRuns runs.
		void f_MemoryDamaged(CStr const &_Reason, CTime const &_Now);
		bool f_MemoryUnreadableNow() const
		{
			return m_bUnreadable;
		}
		bool f_MemoryUnknown() const
		{
			return m_bUnreadable || m_Memory.m_Unknown.m_bActive;
		}

		// ---- reports ---------------------------------------------------------------------------------
		// Something is held in this run (a hold, a failed read, no users at all).
		bool f_Stands() const;
		bool f_IsComplete() const
		{
			return !f_Stands();
		}
		// Failed reads (or the run without users): mailed once while they last.
		bool f_HasFailures() const;
		// Marks every hold as announced; true when one was not yet (its report mail is due).
		bool f_AnnounceHolds();
		std::vector<CEndedHold> const &f_EndedHolds() const
		{
			return m_EndedHolds;
		}
		// A hold ended or the memory is known again in this run: the end mail is due.
		bool f_HasEnded() const
		{
			return !m_EndedHolds.empty() || m_MemoryBack != EMemoryBack_None;
		}
		void f_BuildReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const;
		// This run's ends, for the log.
		void f_BuildEndReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const;
		// The end mail says every end since the last one, once nothing stands any more: holds of one
		// fault that end in successive runs are one episode, so one mail. The memory known again is
		// its own episode (its own report) and is said at once. f_KeepEnds after each run's reading;
		// f_EndMailDue, then f_BuildEndMail and f_EndMailSent.
		void f_KeepEnds();
		bool f_EndMailDue() const
		{
			return m_UnmailedMemoryBack != EMemoryBack_None || (!m_UnmailedEnds.empty() && !f_Stands());
		}
		void f_BuildEndMail(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const;
		void f_EndMailSent()
		{
			m_UnmailedEnds.clear();
			m_UnmailedMemoryBack = EMemoryBack_None;
		}
		static char const *fs_ReportSubject();
		static char const *fs_EndSubject();

		mint f_CountFailedReads() const;
		mint f_PairedWithoutUsers() const
		{
			return m_nPairedWithoutUsers;
		}
		std::vector<CNode> const &f_Nodes() const
		{
			return m_Nodes;
		}
		CReadMemory &f_Memory()
		{
			return m_Memory;
		}
		CReadMemory const &f_Memory() const
		{
			return m_Memory;
		}

		// Null when sound: only the last node may be open, failed reads come with their first error, held
		// absences are missing ones, and the memory is sound.
		char const *f_GetInvariantFault() const;

	private:
		enum EMemoryBack
		{
			EMemoryBack_None,
			EMemoryBack_ReadAgain,
			EMemoryBack_Rebuilt,
		};
		void fp_BuildEnd(std::vector<CEndedHold> const &_Ended, EMemoryBack _MemoryBack, NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const;

		CNode *fp_OpenNode();
		CNode const *fp_OpenNode() const;
		// Moves the hold of one unit along; the event of this run. _pMissing: the objects of the memory the
		// answer lacks (null: not known). o_Held: what the hold holds now, or released in this run
		// (o_bAll: everything missing, its objects not known).
		EHoldEvent fp_MoveHold(CStr const &_HoldKey, CNode const &_Node, CStr const &_Group, CStr const &_GroupName, mint _nBefore,
			CAnswerPrint const &_Now, CHashSet const *_pMissing, bool _bClean, CHashSet &o_Held, bool &o_bAll);
		// The same for a hold begun against the server's pairs: _nMemory is the unit's memory now.
		EHoldEvent fp_MoveServerHold(CStr const &_HoldKey, CHold &io_Hold, mint _nMemory, CHashSet const &_Missing, bool _bClean, CHashSet &o_Held);
		// The hold fp_MoveHold just began in this run becomes one against the server's pairs.
		void fp_BeganFromServer(CStr const &_HoldKey, mint _nStartFound);
		void fp_EndHold(CStr const &_HoldKey, EHoldEvent _Event, mint _nNow);
		// The damaged memory's span of clean runs moves on (f_EndReading).
		void fp_MoveUnknownMemory(bool _bClean);
		// What the memory did not know is compared with the server's pairs (f_EndReading, all read).
		void fp_CompareWithServer(CServerPairs const &_Pairs);
		void fp_CompareMembersWithServer(CServerPairs const &_Pairs);
		// A run that ended early: the queries and groups the memory did not know stay unknown.
		void fp_ForgetUnknownAnswers();

		// The memory's times move by this many seconds (a clock change).
		void fp_MoveTimes(int64_t _Seconds);
		// The leavers of the nodes of a kind whose change went ahead in this run are forgotten (f_EndMisses
		// of its stage, when the run before it ended that stage too).
		void fp_ForgetConfirmedLeavers(EReadKind _Kind);

		CReadMemory m_Memory;
		CTime m_Now;
		// The last run's wall and monotonic times (in memory only: a clock change between two runs).
		CTime m_LastRunNow;
		CTime m_LastRunElapsed;
		std::vector<CNode> m_Nodes;
		std::vector<CEndedHold> m_EndedHolds;
		std::vector<CEndedHold> m_UnmailedEnds;
		int32_t m_nOutsideFailures = 0;
		CStr m_OutsideFirstError;
		mint m_nPairedWithoutUsers = 0;
		bool m_bHoldAll = false;
		NVel::NContainer::TCMap<CStr, EAbsence> m_UserAbsences;
		NVel::NContainer::TCMap<CStr, EAbsence> m_GroupAbsences;
		// Where each group read in the run is (node, group), for the counts of the report.
		struct CGroupPlace
		{
			size_t m_iNode = 0;
			size_t m_iGroup = 0;
		};
		NVel::NContainer::TCMap<CStr, CGroupPlace> m_GroupPlaces;
		// The stale members the run met: the node, and the group ("" for a group a user node expands).
		struct CStaleMember
		{
			size_t m_iNode = 0;
			CStr m_Group;
		};
		std::vector<CStaleMember> m_StaleMembers;
		// The misses of the stages under way.
		std::set<uint64_t> m_Collecting[EMissMark_Count];
		// The state file could not be read (this process only: nothing is written meanwhile).
		bool m_bUnreadable = false;
		bool m_bUnreadableAnnounced = false;
		CStr m_UnreadableReason;
		// The memory became known again: before the run (pending), in this run.
		EMemoryBack m_PendingMemoryBack = EMemoryBack_None;
		EMemoryBack m_MemoryBack = EMemoryBack_None;
		EMemoryBack m_UnmailedMemoryBack = EMemoryBack_None;
		int32_t m_nRebuiltRuns = 0;
	};
}
