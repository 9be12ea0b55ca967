// The guard's arithmetic within a run: the nodes as they are read, the holds they start, move on and
// end, and the verdicts on each absence that the change stages ask (sync_read_completeness.h).

#include "authintegration/sync/guard/sync_read_completeness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "authintegration/sync/guard/sync_read_completeness_shared.h"
#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NReadCompleteness;
	using namespace NSyncText;

	namespace
	{
		constexpr char const *mc_pNoErrorText = "(no error text)";

		// How the nodes that found an object before stand to its absence (bits).
		constexpr int32_t mc_StanceVouched = 1;
		constexpr int32_t mc_StanceHeld = 2;
		constexpr int32_t mc_StanceReleased = 4;

		CReadCompleteness::EAbsence fg_Absence(int32_t _Stances)
		{
			if (_Stances & mc_StanceVouched)
				return CReadCompleteness::EAbsence_Missed;
			if (_Stances & mc_StanceHeld)
				return CReadCompleteness::EAbsence_Held;
			return CReadCompleteness::EAbsence_Released;
		}
	}

	bool CReadCompleteness::CNode::f_HasTrouble() const
	{
		if (m_bOpen)
			return false;
		if (m_nFailedReads > 0 || f_IsHolding())
			return true;
		for (CGroupRead const &Group : m_Groups)
		{
			if (Group.m_bIncomplete || Group.m_Event == EHoldEvent_Started || Group.m_Event == EHoldEvent_Continued)
				return true;
		}
		return false;
	}

	void CReadCompleteness::f_StartRun(CTime const &_Now, CTime const &_Elapsed)
	{
		if (m_LastRunNow.f_IsValid() && m_LastRunElapsed.f_IsValid() && _Now.f_IsValid() && _Elapsed.f_IsValid())
		{
			double Moved = _Now.f_Subtract(m_LastRunNow).f_GetSecondsDouble() - _Elapsed.f_Subtract(m_LastRunElapsed).f_GetSecondsDouble();
			if (std::fabs(Moved) >= mc_ClockChangeSeconds)
				fp_MoveTimes(std::llround(Moved));
		}
		m_LastRunNow = _Now;
		m_LastRunElapsed = _Elapsed;
		m_Now = _Now;
		++m_Memory.m_nRuns;
		m_MemoryBack = m_PendingMemoryBack;
		m_PendingMemoryBack = EMemoryBack_None;
		m_Nodes.clear();
		m_EndedHolds.clear();
		m_nOutsideFailures = 0;
		m_OutsideFirstError = CStr();
		m_nPairedWithoutUsers = 0;
		m_bHoldAll = false;
		m_UserAbsences.f_Clear();
		m_GroupAbsences.f_Clear();
		m_GroupPlaces.f_Clear();
		m_StaleMembers.clear();
		// Only the verdicts of this run confirm a leaver.
		for (auto Iterator = m_Memory.m_Nodes.f_GetIterator(); Iterator; ++Iterator)
		{
			for (CLeaver &Leaver : Iterator.f_GetValue().m_Leavers)
				Leaver.m_bConfirmed = false;
		}
	}

	CReadCompleteness::CNode *CReadCompleteness::fp_OpenNode()
	{
		if (m_Nodes.empty() || !m_Nodes.back().m_bOpen)
			return nullptr;
		return &m_Nodes.back();
	}

	CReadCompleteness::CNode const *CReadCompleteness::fp_OpenNode() const
	{
		if (m_Nodes.empty() || !m_Nodes.back().m_bOpen)
			return nullptr;
		return &m_Nodes.back();
	}

	void CReadCompleteness::f_StartNode(CNodeName const &_Name, CStr const &_Key)
	{
		// A node left open was abandoned by an error that ended the reading: nothing is learnt from it.
		if (CNode *pOpen = fp_OpenNode())
		{
			pOpen->m_bOpen = false;
			fg_MakeSet(pOpen->m_Unpairable);
		}
		CNode Node;
		Node.m_Name = _Name;
		Node.m_Key = _Key;
		m_Nodes.push_back(static_cast<CNode &&>(Node));
	}

	void CReadCompleteness::f_Found(CStr const &_GUID, CStr const &_DN)
	{
		if (CNode *pNode = fp_OpenNode())
			pNode->m_Found.push_back(CFoundObject{_GUID, CReadMemory::fs_HashDN(_DN)});
	}

	void CReadCompleteness::f_CannotPair(CStr const &_GUID)
	{
		if (CNode *pNode = fp_OpenNode())
			pNode->m_Unpairable.push_back(CReadMemory::fs_HashKey(_GUID));
	}

	mint CReadCompleteness::f_StaleMember(CStr const &_GroupGUID)
	{
		if (!fp_OpenNode())
			return -1;
		m_StaleMembers.push_back(CStaleMember{m_Nodes.size() - 1, _GroupGUID});
		return mint(m_StaleMembers.size()) - 1;
	}

	bool CReadCompleteness::f_StaleMemberHeld(mint _Id) const
	{
		if (_Id < 0 || _Id >= mint(m_StaleMembers.size()))
			return _Id < 0 && m_bHoldAll;
		if (m_bHoldAll)
			return true;
		CStaleMember const &Stale = m_StaleMembers[size_t(_Id)];
		CNode const &Node = m_Nodes[Stale.m_iNode];
		if (Node.m_bOpen || Node.m_Key.f_IsEmpty())
			return false;
		// A user node's group: its members are the node's users, whose absences its hold holds.
		if (Stale.m_Group.f_IsEmpty())
			return Node.f_IsHolding();
		for (CGroupRead const &Group : Node.m_Groups)
		{
			if (fg_Same(Group.m_GUID, Stale.m_Group))
				return Group.m_bIncomplete || Group.m_Event == EHoldEvent_Started || Group.m_Event == EHoldEvent_Continued;
		}
		return false;
	}

	void CReadCompleteness::f_GroupRead(CStr const &_GUID, CStr const &_Name, NVel::NContainer::TCVector<CStr> const &_SortedMembers, bool _bIncomplete)
	{
		CNode *pNode = fp_OpenNode();
		if (!pNode)
			return;
		CGroupRead Group;
		Group.m_GUID = _GUID;
		Group.m_Name = _Name;
		Group.m_MemberSet.reserve(size_t(_SortedMembers.f_GetLen()));
		for (umint i = 0; i < _SortedMembers.f_GetLen(); ++i)
			Group.m_MemberSet.push_back(CReadMemory::fs_HashKey(_SortedMembers[i]));
		fg_MakeSet(Group.m_MemberSet);
		Group.m_Members = CReadMemory::fs_Print(Group.m_MemberSet);
		Group.m_bIncomplete = _bIncomplete;
		pNode->m_Groups.push_back(static_cast<CGroupRead &&>(Group));
	}

	void CReadCompleteness::f_FailedRead(CStr const &_ErrorText, CStr const &_DN)
	{
		CStr Error = _ErrorText.f_IsEmpty() ? CStr(mc_pNoErrorText) : _ErrorText;
		CNode *pNode = fp_OpenNode();
		if (!pNode)
		{
			// Outside any query: nothing tells which absences it could touch, so it holds them all.
			if (m_nOutsideFailures++ == 0)
				m_OutsideFirstError = Error;
			return;
		}
		if (pNode->m_nFailedReads++ == 0)
			pNode->m_FirstError = Error;
		if (_DN.f_IsEmpty())
			pNode->m_bUnknownFailure = true;
		else
			pNode->m_FailedDNs.push_back(CReadMemory::fs_HashDN(_DN));
	}

	void CReadCompleteness::f_FailedAttribute(CStr const &_ErrorText)
	{
		CNode *pNode = fp_OpenNode();
		if (!pNode)
		{
			if (m_nOutsideFailures++ == 0)
				m_OutsideFirstError = _ErrorText;
			return;
		}
		if (pNode->m_nFailedReads++ == 0)
			pNode->m_FirstError = _ErrorText.f_IsEmpty() ? CStr(mc_pNoErrorText) : _ErrorText;
	}

	void CReadCompleteness::f_AttributeAsked()
	{
		if (CNode *pNode = fp_OpenNode())
			pNode->m_bAttributeAsked = true;
	}

	bool CReadCompleteness::f_CarriedBefore(CStr const &_GUID) const
	{
		CNode const *pNode = fp_OpenNode();
		CNodeMemory const *pMemory = pNode ? m_Memory.m_Nodes.f_Find(pNode->m_Key) : nullptr;
		if (!pMemory || !pMemory->m_bCarriageKnown)
			return false;
		auto Place = std::lower_bound(pMemory->m_Found.begin(), pMemory->m_Found.end(), _GUID,
			[](CFoundObject const &_Found, CStr const &_Key) { return _Found.m_GUID < _Key; });
		if (Place == pMemory->m_Found.end() || !fg_Same(Place->m_GUID, _GUID))
			return false;
		return !CReadMemory::fs_Contains(pMemory->m_WithoutAttribute, CReadMemory::fs_HashKey(_GUID));
	}

	bool CReadCompleteness::f_AnyCarriedBefore() const
	{
		CNode const *pNode = fp_OpenNode();
		CNodeMemory const *pMemory = pNode ? m_Memory.m_Nodes.f_Find(pNode->m_Key) : nullptr;
		// A memory that does not say (an earlier build's) presumes nothing: an entry that never had the
		// attribute must not be taken for a failed read for good.
		return pMemory && pMemory->m_bCarriageKnown && pMemory->m_Found.size() > pMemory->m_WithoutAttribute.size();
	}

	void CReadCompleteness::f_LacksAttribute(CStr const &_GUID)
	{
		if (CNode *pNode = fp_OpenNode())
			pNode->m_Lacked.push_back(CReadMemory::fs_HashKey(_GUID));
	}

	CReadCompleteness::EHoldEvent CReadCompleteness::fp_MoveHold(CStr const &_HoldKey, CNode const &_Node, CStr const &_Group, CStr const &_GroupName,
		mint _nBefore, CAnswerPrint const &_Now, CHashSet const *_pMissing, bool _bClean, CHashSet &o_Held, bool &o_bAll)
	{
		o_Held.clear();
		o_bAll = false;
		CHold *pHold = m_Memory.m_Holds.f_Find(_HoldKey);
		if (pHold && pHold->m_bFromServer && _pMissing)
		{
			pHold->m_Node = _Node.m_Name;
			pHold->m_GroupName = _GroupName;
			return fp_MoveServerHold(_HoldKey, *pHold, _nBefore, *_pMissing, _bClean, o_Held);
		}
		if (!CReadMemory::fs_SharplyFewer(_nBefore, _Now.m_nObjects))
		{
			if (!pHold)
				return EHoldEvent_None;
			fp_EndHold(_HoldKey, EHoldEvent_Recovered, _Now.m_nObjects);
			return EHoldEvent_Recovered;
		}
		if (!pHold)
		{
			CHold &Hold = m_Memory.m_Holds[_HoldKey];
			Hold.m_NodeKey = _Node.m_Key;
			Hold.m_Node = _Node.m_Name;
			Hold.m_Group = _Group;
			Hold.m_GroupName = _GroupName;
			Hold.m_nBefore = _nBefore;
			Hold.m_nStartBefore = _nBefore;
			Hold.m_Start = m_Now;
			Hold.m_Answer = _Now;
			Hold.m_bHeldKnown = _pMissing != nullptr;
			if (_pMissing)
				Hold.m_Held = *_pMissing;
			if (_bClean)
			{
				Hold.m_CleanSince = m_Now;
				Hold.m_nCleanRuns = 1;
			}
			o_Held = Hold.m_Held;
			o_bAll = !Hold.m_bHeldKnown;
			return EHoldEvent_Started;
		}
		CHold &Hold = *pHold;
		Hold.m_Node = _Node.m_Name;
		Hold.m_GroupName = _GroupName;
		fg_ClampToNow(Hold.m_CleanSince, m_Now);
		// What it holds changed: the objects that fell with it, gaining some or losing some.
		bool bChanged = false;
		if (!_pMissing)
		{
			// Nothing known of what fell (a group memory of an earlier build): the answer stands for it.
			bChanged = !(Hold.m_Answer == _Now) || Hold.m_bHeldKnown;
			Hold.m_bHeldKnown = false;
			Hold.m_Held.clear();
		}
		else if (!Hold.m_bHeldKnown)
		{
			Hold.m_Held = *_pMissing;
			Hold.m_bHeldKnown = true;
			bChanged = true;
		}
		else
		{
			bChanged = fg_HoldChanged(Hold.m_Held, *_pMissing, _nBefore);
			Hold.m_Held = *_pMissing;
		}
		Hold.m_nBefore = _nBefore;
		Hold.m_Answer = _Now;
		if (!_bClean)
		{
			Hold.m_CleanSince = CTime();
			Hold.m_nCleanRuns = 0;
		}
		else if (bChanged || !Hold.m_CleanSince.f_IsValid())
		{
			Hold.m_CleanSince = m_Now;
			Hold.m_nCleanRuns = 1;
		}
		else
			++Hold.m_nCleanRuns;
		o_Held = Hold.m_Held;
		o_bAll = !Hold.m_bHeldKnown;
		if (_bClean && Hold.m_nCleanRuns >= CReadMemory::mc_HoldRuns && m_Now.f_Subtract(Hold.m_CleanSince).m_Seconds >= CReadMemory::mc_HoldSeconds)
		{
			fp_EndHold(_HoldKey, EHoldEvent_Released, _Now.m_nObjects);
			return EHoldEvent_Released;
		}
		return EHoldEvent_Continued;
	}

	void CReadCompleteness::fp_EndHold(CStr const &_HoldKey, EHoldEvent _Event, mint _nNow)
	{
		CHold *pHold = m_Memory.m_Holds.f_Find(_HoldKey);
		if (!pHold)
			return;
		m_EndedHolds.push_back(CEndedHold{*pHold, _Event, _nNow});
		m_Memory.m_Holds.f_Remove(_HoldKey);
	}

	void CReadCompleteness::f_EndNode()
	{
		CNode *pNode = fp_OpenNode();
		if (!pNode)
			return;
		CNode &Node = *pNode;
		Node.m_bOpen = false;
		fg_MakeSet(Node.m_Unpairable);
		if (Node.m_Key.f_IsEmpty())
			return;

		// The answer: each GUID once (the first DN it came with).
		std::stable_sort(Node.m_Found.begin(), Node.m_Found.end(), [](CFoundObject const &_Left, CFoundObject const &_Right) { return _Left.m_GUID < _Right.m_GUID; });
		Node.m_Found.erase(std::unique(Node.m_Found.begin(), Node.m_Found.end(), [](CFoundObject const &_Left, CFoundObject const &_Right) { return fg_Same(_Left.m_GUID, _Right.m_GUID); }),
			Node.m_Found.end());
		std::vector<CStr> FoundGUIDs;
		FoundGUIDs.reserve(Node.m_Found.size());
		for (CFoundObject const &Found : Node.m_Found)
			FoundGUIDs.push_back(Found.m_GUID);

		CNodeMemory Empty;
		Empty.m_Kind = Node.m_Name.m_Kind;
		CNodeMemory const *pMemory = m_Memory.m_Nodes.f_Find(Node.m_Key);
		CNodeMemory const &Before = pMemory ? *pMemory : Empty;
		Node.m_nFoundBefore = mint(Before.m_Found.size());
		Node.m_bNoMemory = pMemory == nullptr;
		Node.m_bEnded = true;
		// Missing: what the memory found and this answer lacks (what a hold measures), and the leavers still
		// missing, whose absence no row of complete reads has vouched for yet.
		CHashSet MissingSet;
		for (CFoundObject const &Old : Before.m_Found)
		{
			if (!fg_Contains(FoundGUIDs, Old.m_GUID))
			{
				Node.m_Missing.push_back(Old.m_GUID);
				MissingSet.push_back(CReadMemory::fs_HashKey(Old.m_GUID));
			}
		}
		fg_MakeSet(MissingSet);
		std::vector<CLeaver const *> Leaving;
		for (CLeaver const &Leaver : Before.m_Leavers)
		{
			if (!fg_Contains(FoundGUIDs, Leaver.m_GUID))
			{
				Leaving.push_back(&Leaver);
				Node.m_Missing.push_back(Leaver.m_GUID);
			}
		}
		std::sort(Node.m_Missing.begin(), Node.m_Missing.end());

		// What failed reads hold: the objects of the DNs that failed, or everything missing when a DN is not
		// known (new, moved, or never found: it may be any of them).
		std::vector<CStr> FailureHeld;
		if (Node.m_bUnknownFailure)
			FailureHeld = Node.m_Missing;
		else if (!Node.m_FailedDNs.empty())
		{
			// The memory's objects by the hash of their DN (a DN names one entry; a few when moved entries
			// left their old DN to another).
			std::vector<std::pair<uint64_t, CStr const *>> ByDN;
			ByDN.reserve(Before.m_Found.size() + Leaving.size());
			for (CFoundObject const &Old : Before.m_Found)
				ByDN.emplace_back(Old.m_DNHash, &Old.m_GUID);
			for (CLeaver const *pLeaver : Leaving)
				ByDN.emplace_back(pLeaver->m_DNHash, &pLeaver->m_GUID);
			std::sort(ByDN.begin(), ByDN.end(), [](auto const &_Left, auto const &_Right) { return _Left.first < _Right.first; });
			for (uint64_t DNHash : Node.m_FailedDNs)
			{
				auto Range = std::equal_range(ByDN.begin(), ByDN.end(), std::make_pair(DNHash, (CStr const *)nullptr),
					[](auto const &_Left, auto const &_Right) { return _Left.first < _Right.first; });
				if (Range.first == Range.second)
				{
					FailureHeld = Node.m_Missing;
					break;
				}
				for (auto Place = Range.first; Place != Range.second; ++Place)
				{
					if (fg_Contains(Node.m_Missing, *Place->second))
						FailureHeld.push_back(*Place->second);
				}
			}
			std::sort(FailureHeld.begin(), FailureHeld.end());
			FailureHeld.erase(std::unique(FailureHeld.begin(), FailureHeld.end(), [](CStr const &_Left, CStr const &_Right) { return fg_Same(_Left, _Right); }),
				FailureHeld.end());
		}

		bool bClean = Node.m_nFailedReads == 0;
		CHashSet HoldSet;
		bool bHoldAll = false;
		Node.m_Event = fp_MoveHold(CReadMemory::fs_HoldKey(Node.m_Key, CStr()), Node, CStr(), CStr(), Node.m_nFoundBefore, CReadMemory::fs_Print(FoundGUIDs),
			&MissingSet, bClean, HoldSet, bHoldAll);

		// What the node cannot vouch for, and what its hold let go in this run. A run that holds reads the
		// node no more completely for a leaver than for what fell with the hold: it vouches for no absence.
		auto fLeaving = [&](CStr const &_GUID) {
			auto Place = std::lower_bound(Leaving.begin(), Leaving.end(), _GUID, [](CLeaver const *_pLeaver, CStr const &_Key) { return _pLeaver->m_GUID < _Key; });
			return Place != Leaving.end() && fg_Same((*Place)->m_GUID, _GUID);
		};
		for (CStr const &GUID : Node.m_Missing)
		{
			bool bInHold = bHoldAll || fLeaving(GUID) || CReadMemory::fs_Contains(HoldSet, CReadMemory::fs_HashKey(GUID));
			if ((Node.f_IsHolding() && bInHold) || fg_Contains(FailureHeld, GUID))
				Node.m_Held.push_back(GUID);
			else if (Node.m_Event == EHoldEvent_Released && bInHold && !fLeaving(GUID))
				Node.m_Released.push_back(GUID);
		}

		// The groups' members.
		CNodeMemory After;
		After.m_Kind = Node.m_Name.m_Kind;
		for (CGroupRead &Group : Node.m_Groups)
		{
			CMemberMemory const *pBefore = Before.m_Members.f_Find(Group.m_GUID);
			Group.m_nBefore = pBefore ? pBefore->m_Print.m_nObjects : 0;
			Group.m_bNoMemory = pBefore == nullptr;
			CStr HoldKey = CReadMemory::fs_HoldKey(Node.m_Key, Group.m_GUID);
			// Members that could not be read hold the group's removals themselves; a list they left short is
			// no answer to hold on (or to count for a standing hold).
			if (Group.m_bIncomplete)
				Group.m_Event = m_Memory.m_Holds.f_Find(HoldKey) ? EHoldEvent_Continued : EHoldEvent_None;
			else
			{
				CHashSet Missing;
				if (pBefore && pBefore->m_bNamed)
					Missing = fg_Difference(pBefore->m_Members, Group.m_MemberSet);
				bool bNamed = !pBefore || pBefore->m_bNamed;
				CHashSet Held;
				Group.m_Event = fp_MoveHold(HoldKey, Node, Group.m_GUID, Group.m_Name, Group.m_nBefore, Group.m_Members, bNamed ? &Missing : nullptr, true, Held,
					Group.m_bAllHeld);
				if (Group.m_Event == EHoldEvent_Released)
					Group.m_Released = static_cast<CHashSet &&>(Held);
				else
					Group.m_Held = static_cast<CHashSet &&>(Held);
			}
			bool bHolding = Group.m_Event == EHoldEvent_Started || Group.m_Event == EHoldEvent_Continued;
			// A partial answer does not become the memory; a held one keeps what it holds.
			if (Group.m_bIncomplete || (bHolding && (Group.m_bAllHeld || !pBefore->m_bNamed)))
			{
				if (pBefore)
					After.m_Members[Group.m_GUID] = *pBefore;
			}
			else if (bHolding || Group.m_Members.m_nObjects > 0)
			{
				CMemberMemory Memory;
				Memory.m_Members = bHolding ? fg_Union(Group.m_MemberSet, Group.m_Held) : static_cast<CHashSet &&>(Group.m_MemberSet);
				Memory.m_Print = CReadMemory::fs_Print(Memory.m_Members);
				Memory.m_bNamed = true;
				After.m_Members[Group.m_GUID] = static_cast<CMemberMemory &&>(Memory);
			}
			Group.m_MemberSet = {};
		}
		// Groups not read now: kept while their absence is held; their member holds end otherwise.
		std::vector<CStr> ReadGroups;
		ReadGroups.reserve(Node.m_Groups.size());
		for (CGroupRead const &Group : Node.m_Groups)
			ReadGroups.push_back(Group.m_GUID);
		std::sort(ReadGroups.begin(), ReadGroups.end());
		for (auto Iterator = Before.m_Members.f_GetIterator(); Iterator; ++Iterator)
		{
			CStr const &GUID = Iterator.f_GetKey();
			if (fg_Contains(ReadGroups, GUID))
				continue;
			if (fg_Contains(Node.m_Held, GUID))
				After.m_Members[GUID] = Iterator.f_GetValue();
			else
				fp_EndHold(CReadMemory::fs_HoldKey(Node.m_Key, GUID), EHoldEvent_Dropped, 0);
		}

		// Which entries came without the attribute they must carry and never had it: learnt from this answer
		// (an entry that carried it and comes without it stays one that carried it), kept for what it holds.
		if (Node.m_bAttributeAsked)
		{
			After.m_bCarriageKnown = true;
			After.m_WithoutAttribute = static_cast<CHashSet &&>(Node.m_Lacked);
			Node.m_Lacked = {};
			if (Before.m_bCarriageKnown)
			{
				for (CStr const &GUID : Node.m_Held)
				{
					uint64_t Hash = CReadMemory::fs_HashKey(GUID);
					if (CReadMemory::fs_Contains(Before.m_WithoutAttribute, Hash))
						After.m_WithoutAttribute.push_back(Hash);
				}
			}
			fg_MakeSet(After.m_WithoutAttribute);
		}

		// The found objects: this answer, and what it holds of the earlier ones. The answer moves into the
		// memory (the node keeps its count): a copy would hold every GUID twice through the run.
		Node.m_nFoundMoved = mint(Node.m_Found.size());
		Node.m_bFoundMoved = true;
		After.m_Found = static_cast<std::vector<CFoundObject> &&>(Node.m_Found);
		Node.m_Found = {};
		// What it holds stays found; the rest it missed leaves, one by one (f_EndReading and f_EndMisses
		// follow each leaver until two runs in a row let its absence follow).
		for (CFoundObject const &Old : Before.m_Found)
		{
			if (fg_Contains(Node.m_Held, Old.m_GUID))
				After.m_Found.push_back(Old);
			else if (fg_Contains(Node.m_Missing, Old.m_GUID))
				After.m_Leavers.push_back(CLeaver{Old.m_GUID, Old.m_DNHash});
		}
		for (CLeaver const *pLeaver : Leaving)
			After.m_Leavers.push_back(*pLeaver);
		std::sort(After.m_Found.begin(), After.m_Found.end(), [](CFoundObject const &_Left, CFoundObject const &_Right) { return _Left.m_GUID < _Right.m_GUID; });
		std::sort(After.m_Leavers.begin(), After.m_Leavers.end(), [](CLeaver const &_Left, CLeaver const &_Right) { return _Left.m_GUID < _Right.m_GUID; });
		After.m_Found.shrink_to_fit();
		if (After.f_IsEmpty())
			m_Memory.m_Nodes.f_Remove(Node.m_Key);
		else
			m_Memory.m_Nodes[Node.m_Key] = static_cast<CNodeMemory &&>(After);
	}

	void CReadCompleteness::f_EndReading(mint _nPaired, bool _bAllRead)
	{
		CServerPairs Pairs;
		Pairs.m_nPairedUnlocked = _nPaired;
		f_EndReading(Pairs, _bAllRead);
	}

	void CReadCompleteness::f_EndReading(CServerPairs const &_Pairs, bool _bAllRead)
	{
		if (CNode *pOpen = fp_OpenNode())
		{
			pOpen->m_bOpen = false;
			fg_MakeSet(pOpen->m_Unpairable);
		}
		if (!_bAllRead)
			fp_ForgetUnknownAnswers();

		if (_bAllRead)
		{
			bool bUserNodes = false;
			bool bAnyUsers = false;
			for (CNode const &Node : m_Nodes)
			{
				if (Node.m_Name.m_Kind != EReadKind_Users || Node.m_Key.f_IsEmpty())
					continue;
				bUserNodes = true;
				// Found some, or remembers some: the node's own memory decides.
				bAnyUsers = bAnyUsers || Node.f_CountFound() > 0 || Node.m_nFoundBefore > 0;
			}
			if (bUserNodes && !bAnyUsers && _Pairs.m_nPairedUnlocked > 0)
				m_nPairedWithoutUsers = _Pairs.m_nPairedUnlocked;

			// Queries no longer in the settings: forgotten, their holds ended.
			NVel::NContainer::TCSet<CStr> Visited;
			for (CNode const &Node : m_Nodes)
			{
				if (!Node.m_Key.f_IsEmpty())
					Visited.f_Insert(Node.m_Key);
			}
			std::vector<CStr> Gone;
			for (auto Iterator = m_Memory.m_Nodes.f_GetIterator(); Iterator; ++Iterator)
			{
				if (!Visited.f_Find(Iterator.f_GetKey()))
					Gone.push_back(Iterator.f_GetKey());
			}
			for (CStr const &Key : Gone)
				m_Memory.m_Nodes.f_Remove(Key);
			std::vector<CStr> Ended;
			for (auto Iterator = m_Memory.m_Holds.f_GetIterator(); Iterator; ++Iterator)
			{
				if (!Visited.f_Find(Iterator.f_GetValue().m_NodeKey))
					Ended.push_back(Iterator.f_GetKey());
			}
			for (CStr const &Key : Ended)
				fp_EndHold(Key, EHoldEvent_Dropped, 0);
			// A file that cannot be read is no memory that is missing: everything is held meanwhile anyway.
			if (!m_bUnreadable)
				fp_CompareWithServer(_Pairs);
		}
		// A run that ended early neither counts towards a damaged memory's rebuilding nor starts it again.
		if (_bAllRead || f_CountFailedReads() > 0)
			fp_MoveUnknownMemory(_bAllRead && f_CountFailedReads() == 0);
		m_bHoldAll = m_nOutsideFailures > 0 || m_nPairedWithoutUsers > 0 || f_MemoryUnknown();

		NVel::NContainer::TCMap<CStr, int32_t> UserStances, GroupStances;
		for (CNode const &Node : m_Nodes)
		{
			if (Node.m_bOpen || Node.m_Key.f_IsEmpty())
				continue;
			auto &Stances = Node.m_Name.m_Kind == EReadKind_Users ? UserStances : GroupStances;
			for (CStr const &GUID : Node.m_Missing)
			{
				int32_t Stance = fg_Contains(Node.m_Held, GUID) ? mc_StanceHeld : fg_Contains(Node.m_Released, GUID) ? mc_StanceReleased : mc_StanceVouched;
				Stances[GUID] |= Stance;
			}
			for (size_t iGroup = 0; iGroup < Node.m_Groups.size(); ++iGroup)
				m_GroupPlaces[Node.m_Groups[iGroup].m_GUID] = CGroupPlace{size_t(&Node - m_Nodes.data()), iGroup};
		}
		for (auto Iterator = UserStances.f_GetIterator(); Iterator; ++Iterator)
			m_UserAbsences[Iterator.f_GetKey()] = fg_Absence(Iterator.f_GetValue());
		for (auto Iterator = GroupStances.f_GetIterator(); Iterator; ++Iterator)
			m_GroupAbsences[Iterator.f_GetKey()] = fg_Absence(Iterator.f_GetValue());

		// The leavers of the nodes read: whether this run lets their absence follow, and whether the run
		// before it did too (the change goes ahead now, and the leaver is forgotten once its stage ends).
		for (CNode const &Node : m_Nodes)
		{
			CNodeMemory *pMemory = Node.m_bEnded ? m_Memory.m_Nodes.f_Find(Node.m_Key) : nullptr;
			if (!pMemory)
				continue;
			for (CLeaver &Leaver : pMemory->m_Leavers)
			{
				EAbsence Absence = Node.m_Name.m_Kind == EReadKind_Users ? f_UserAbsence(Leaver.m_GUID) : f_GroupAbsence(Leaver.m_GUID);
				bool bVouched = Absence == EAbsence_Missed;
				Leaver.m_bConfirmed = bVouched && Leaver.m_VouchedRun >= 0 && Leaver.m_VouchedRun + 1 == m_Memory.m_nRuns;
				Leaver.m_VouchedRun = bVouched ? m_Memory.m_nRuns : -1;
			}
		}
	}

	CReadCompleteness::EAbsence CReadCompleteness::f_UserAbsence(CStr const &_GUID) const
	{
		if (m_bHoldAll)
			return EAbsence_Held;
		EAbsence const *pAbsence = m_UserAbsences.f_Find(_GUID);
		return pAbsence ? *pAbsence : EAbsence_Missed;
	}

	CReadCompleteness::EAbsence CReadCompleteness::f_GroupAbsence(CStr const &_GUID) const
	{
		if (m_bHoldAll)
			return EAbsence_Held;
		EAbsence const *pAbsence = m_GroupAbsences.f_Find(_GUID);
		return pAbsence ? *pAbsence : EAbsence_Missed;
	}

	CReadCompleteness::EAbsence CReadCompleteness::f_MemberAbsence(CStr const &_GroupGUID, CStr const &_MemberGUID) const
	{
		if (m_bHoldAll)
			return EAbsence_Held;
		CGroupPlace const *pPlace = m_GroupPlaces.f_Find(_GroupGUID);
		if (!pPlace)
			return EAbsence_Missed;
		CGroupRead const &Group = m_Nodes[pPlace->m_iNode].m_Groups[pPlace->m_iGroup];
		if (Group.m_bIncomplete)
			return EAbsence_Held;
		uint64_t Member = CReadMemory::fs_HashKey(_MemberGUID);
		if (Group.m_Event == EHoldEvent_Started || Group.m_Event == EHoldEvent_Continued)
		{
			if (Group.m_bAllHeld || CReadMemory::fs_Contains(Group.m_Held, Member))
				return EAbsence_Held;
		}
		else if (Group.m_Event == EHoldEvent_Released && (Group.m_bAllHeld || CReadMemory::fs_Contains(Group.m_Released, Member)))
			return EAbsence_Released;
		return EAbsence_Missed;
	}

	bool CReadCompleteness::f_Stands() const
	{
		if (m_nOutsideFailures > 0 || m_nPairedWithoutUsers > 0 || f_MemoryUnknown())
			return true;
		for (CNode const &Node : m_Nodes)
		{
			if (Node.f_HasTrouble())
				return true;
		}
		return false;
	}

	bool CReadCompleteness::f_HasFailures() const
	{
		if (m_nOutsideFailures > 0 || m_nPairedWithoutUsers > 0)
			return true;
		for (CNode const &Node : m_Nodes)
		{
			if (!Node.m_bOpen && Node.m_nFailedReads > 0)
				return true;
		}
		return false;
	}

	mint CReadCompleteness::f_CountFailedReads() const
	{
		mint nFailed = m_nOutsideFailures;
		for (CNode const &Node : m_Nodes)
			nFailed += Node.m_nFailedReads;
		return nFailed;
	}

	char const *CReadCompleteness::f_GetInvariantFault() const
	{
		for (size_t i = 0; i < m_Nodes.size(); ++i)
		{
			CNode const &Node = m_Nodes[i];
			if (Node.m_bOpen && i + 1 != m_Nodes.size())
				return "a node other than the last is still open";
			if ((Node.m_nFailedReads > 0) != !Node.m_FirstError.f_IsEmpty() || Node.m_nFailedReads < 0)
				return "a node's failed reads and its first error disagree";
			for (CStr const &GUID : Node.m_Held)
			{
				if (!fg_Contains(Node.m_Missing, GUID))
					return "a node holds an absence of an object it did not miss";
			}
			for (CStr const &GUID : Node.m_Released)
			{
				if (!fg_Contains(Node.m_Missing, GUID) || fg_Contains(Node.m_Held, GUID))
					return "a node released an absence it did not miss, or holds it still";
			}
			if (Node.f_IsHolding() && !m_Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(Node.m_Key, CStr())))
				return "a node holds without a hold in the memory";
			if (!Node.m_Released.empty() && Node.m_Event != EHoldEvent_Released)
				return "a node released absences without its hold ending";
			for (CGroupRead const &Group : Node.m_Groups)
			{
				if (!Group.m_Held.empty() && Group.m_Event != EHoldEvent_Started && Group.m_Event != EHoldEvent_Continued)
					return "a group holds members without a hold";
			}
		}
		for (CStaleMember const &Stale : m_StaleMembers)
		{
			if (Stale.m_iNode >= m_Nodes.size())
				return "a stale member of a node the run did not read";
		}
		if (m_bUnreadable && m_Memory.m_Unknown.m_bActive)
			return "the memory is both unreadable and set aside";
		if ((m_nOutsideFailures > 0) != !m_OutsideFirstError.f_IsEmpty())
			return "the failed reads outside the queries and their first error disagree";
		return m_Memory.f_GetInvariantFault();
	}
}
