// What the memory does not know (a new or edited query, a group met first, a state file that was
// lost) weighed against what the server holds paired: the holds begun that way and how they move on.

#include "authintegration/sync/guard/sync_read_completeness.h"

#include <algorithm>
#include <vector>

#include "authintegration/sync/guard/sync_read_completeness_shared.h"

namespace NAuthIntegration
{
	using namespace NReadCompleteness;

	CReadCompleteness::EHoldEvent CReadCompleteness::fp_MoveServerHold(CStr const &_HoldKey, CHold &io_Hold, mint _nMemory, CHashSet const &_Missing,
		bool _bClean, CHashSet &o_Held)
	{
		CHold &Hold = io_Hold;
		fg_ClampToNow(Hold.m_CleanSince, m_Now);
		// Everything the unit misses now is held with it (fg_HoldChanged).
		bool bChanged = fg_HoldChanged(Hold.m_Held, _Missing, _nMemory);
		// Its answer in the measure it began with: the server's count less what it holds still missing.
		mint nNow = Hold.m_nBefore - std::min(Hold.m_nBefore, mint(_Missing.size()));
		if (!CReadMemory::fs_SharplyFewer(Hold.m_nBefore, nNow))
		{
			fp_EndHold(_HoldKey, EHoldEvent_Recovered, nNow);
			return EHoldEvent_Recovered;
		}
		Hold.m_Held = _Missing;
		Hold.m_Answer = CReadMemory::fs_Print(Hold.m_Held);
		Hold.m_Answer.m_nObjects = nNow;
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
		if (_bClean && Hold.m_nCleanRuns >= CReadMemory::mc_HoldRuns && m_Now.f_Subtract(Hold.m_CleanSince).m_Seconds >= CReadMemory::mc_HoldSeconds)
		{
			fp_EndHold(_HoldKey, EHoldEvent_Released, nNow);
			return EHoldEvent_Released;
		}
		return EHoldEvent_Continued;
	}

	void CReadCompleteness::fp_BeganFromServer(CStr const &_HoldKey, mint _nStartFound)
	{
		CHold *pHold = m_Memory.m_Holds.f_Find(_HoldKey);
		if (!pHold || !pHold->m_bHeldKnown)
			return;
		pHold->m_bFromServer = true;
		pHold->m_nStartFound = _nStartFound;
		pHold->m_nStartBefore = pHold->m_nBefore;
	}

	bool CReadCompleteness::f_NeedsServerPairs() const
	{
		for (CNode const &Node : m_Nodes)
		{
			if (Node.m_Key.f_IsEmpty())
				continue;
			if (Node.m_bNoMemory)
				return true;
			for (CGroupRead const &Group : Node.m_Groups)
			{
				if (Group.m_bNoMemory && !Group.m_bIncomplete)
					return true;
			}
		}
		return false;
	}

	void CReadCompleteness::fp_ForgetUnknownAnswers()
	{
		for (CNode const &Node : m_Nodes)
		{
			if (Node.m_bOpen || Node.m_Key.f_IsEmpty())
				continue;
			if (Node.m_bNoMemory)
			{
				m_Memory.m_Nodes.f_Remove(Node.m_Key);
				continue;
			}
			CNodeMemory *pMemory = m_Memory.m_Nodes.f_Find(Node.m_Key);
			for (CGroupRead const &Group : Node.m_Groups)
			{
				if (pMemory && Group.m_bNoMemory)
					pMemory->m_Members.f_Remove(Group.m_GUID);
			}
		}
	}

	void CReadCompleteness::fp_CompareWithServer(CServerPairs const &_Pairs)
	{
		for (EReadKind Kind : {EReadKind_Groups, EReadKind_Users})
		{
			std::vector<CNode *> Unknown;
			for (CNode &Node : m_Nodes)
			{
				if (!Node.m_bOpen && !Node.m_Key.f_IsEmpty() && Node.m_bNoMemory && Node.m_Name.m_Kind == Kind)
					Unknown.push_back(&Node);
			}
			if (Unknown.empty())
				continue;
			// What the known queries answer for (their memory now, and what they vouched is gone), and what
			// any query found now (a node's memory now less what it holds).
			CHashSet Remembered, FoundNow;
			for (CNode const &Node : m_Nodes)
			{
				if (Node.m_bOpen || Node.m_Key.f_IsEmpty() || Node.m_Name.m_Kind != Kind)
					continue;
				CNodeMemory const *pMemory = m_Memory.m_Nodes.f_Find(Node.m_Key);
				for (size_t i = 0; pMemory && i < pMemory->m_Found.size(); ++i)
				{
					uint64_t Hash = CReadMemory::fs_HashKey(pMemory->m_Found[i].m_GUID);
					if (!Node.m_bNoMemory)
						Remembered.push_back(Hash);
					if (!fg_Contains(Node.m_Held, pMemory->m_Found[i].m_GUID))
						FoundNow.push_back(Hash);
				}
				for (size_t i = 0; !Node.m_bNoMemory && i < Node.m_Missing.size(); ++i)
					Remembered.push_back(CReadMemory::fs_HashKey(Node.m_Missing[i]));
			}
			fg_MakeSet(Remembered);
			fg_MakeSet(FoundNow);
			// The server's pairs that no remembered query answers for: the queries without memory answer for
			// them, and so for those of them that nobody found now.
			std::vector<CStr> const &ServerPairs = Kind == EReadKind_Groups ? _Pairs.m_Groups : _Pairs.m_Users;
			std::vector<CStr> Missing;
			mint nUnaccounted = 0;
			for (CStr const &GUID : ServerPairs)
			{
				uint64_t Hash = CReadMemory::fs_HashKey(GUID);
				if (CReadMemory::fs_Contains(Remembered, Hash))
					continue;
				++nUnaccounted;
				if (!CReadMemory::fs_Contains(FoundNow, Hash))
					Missing.push_back(GUID);
			}
			if (Missing.empty())
				continue;
			// Their answer, counted as the pairs are: what could stand for a pair, an entry the run would
			// create or pair (a disabled user is neither) or one the server holds paired already. Everything
			// they found (a memory-less node's memory is its answer) is said beside it.
			CHashSet Paired;
			for (CStr const &GUID : ServerPairs)
				Paired.push_back(CReadMemory::fs_HashKey(GUID));
			fg_MakeSet(Paired);
			CHashSet Answered, AnsweredAll;
			std::vector<mint> OwnPairable, OwnAll;
			for (CNode *pNode : Unknown)
			{
				mint nPairable = 0, nAll = 0;
				if (CNodeMemory const *pMemory = m_Memory.m_Nodes.f_Find(pNode->m_Key))
				{
					for (CFoundObject const &Found : pMemory->m_Found)
					{
						uint64_t Hash = CReadMemory::fs_HashKey(Found.m_GUID);
						++nAll;
						AnsweredAll.push_back(Hash);
						if (CReadMemory::fs_Contains(pNode->m_Unpairable, Hash) && !CReadMemory::fs_Contains(Paired, Hash))
							continue;
						++nPairable;
						Answered.push_back(Hash);
					}
				}
				OwnPairable.push_back(nPairable);
				OwnAll.push_back(nAll);
			}
			fg_MakeSet(Answered);
			fg_MakeSet(AnsweredAll);
			mint nAnswered = mint(Answered.size());
			// A query that fell to none holds what is missing (a mistyped scope or filter, a branch hidden
			// whole); else all of them, when together they fell sharply.
			std::vector<size_t> Holders;
			for (size_t i = 0; i < Unknown.size(); ++i)
			{
				if (OwnPairable[i] == 0)
					Holders.push_back(i);
			}
			if (Holders.empty())
			{
				if (!CReadMemory::fs_SharplyFewer(nUnaccounted, nAnswered))
					continue;
				for (size_t i = 0; i < Unknown.size(); ++i)
					Holders.push_back(i);
			}
			std::sort(Missing.begin(), Missing.end());
			CHashSet MissingSet;
			for (CStr const &GUID : Missing)
				MissingSet.push_back(CReadMemory::fs_HashKey(GUID));
			fg_MakeSet(MissingSet);
			for (size_t iHolder : Holders)
			{
				CNode &Node = *Unknown[iHolder];
				bool bNone = OwnPairable[iHolder] == 0;
				// The node's answer (its memory now) and, kept with it, what fell: the hold goes on from there.
				CNodeMemory &Memory = m_Memory.m_Nodes[Node.m_Key];
				Memory.m_Kind = Kind;
				std::vector<CStr> Answer;
				for (CFoundObject const &Found : Memory.m_Found)
					Answer.push_back(Found.m_GUID);
				CAnswerPrint Now = CReadMemory::fs_Print(Answer);
				Now.m_nObjects = bNone ? 0 : nAnswered;
				CHashSet Held;
				bool bAll = false;
				CStr HoldKey = CReadMemory::fs_HoldKey(Node.m_Key, CStr());
				Node.m_Event = fp_MoveHold(HoldKey, Node, CStr(), CStr(), nUnaccounted, Now, &MissingSet, Node.m_nFailedReads == 0, Held, bAll);
				if (Node.m_Event == EHoldEvent_Started)
					fp_BeganFromServer(HoldKey, Now.m_nObjects);
				Node.m_nServerPaired = nUnaccounted;
				Node.m_nServerFound = Now.m_nObjects;
				Node.m_nServerFoundAll = bNone ? OwnAll[iHolder] : mint(AnsweredAll.size());
				Node.m_Missing = Missing;
				Node.m_Held = Missing;
				for (CStr const &GUID : Missing)
					Memory.m_Found.push_back(CFoundObject{GUID, 0});
				std::sort(Memory.m_Found.begin(), Memory.m_Found.end(), [](CFoundObject const &_Left, CFoundObject const &_Right) { return _Left.m_GUID < _Right.m_GUID; });
			}
			// A hold of its own, bounded, says more than "no users at all", which holds everything for good.
			if (Kind == EReadKind_Users)
				m_nPairedWithoutUsers = 0;
		}
		fp_CompareMembersWithServer(_Pairs);
	}

	void CReadCompleteness::fp_CompareMembersWithServer(CServerPairs const &_Pairs)
	{
		// The members that could stand for a pair: users a user node found now that the run would create or
		// pair, and users the server holds paired (with the group's own paired members, below).
		CHashSet Pairable;
		bool bPairableKnown = false;
		auto fPairable = [&]() -> CHashSet const & {
			if (bPairableKnown)
				return Pairable;
			bPairableKnown = true;
			for (CStr const &GUID : _Pairs.m_Users)
				Pairable.push_back(CReadMemory::fs_HashKey(GUID));
			for (CNode const &Node : m_Nodes)
			{
				if (Node.m_bOpen || Node.m_Key.f_IsEmpty() || Node.m_Name.m_Kind != EReadKind_Users)
					continue;
				CNodeMemory const *pMemory = m_Memory.m_Nodes.f_Find(Node.m_Key);
				for (size_t i = 0; pMemory && i < pMemory->m_Found.size(); ++i)
				{
					uint64_t Hash = CReadMemory::fs_HashKey(pMemory->m_Found[i].m_GUID);
					if (!fg_Contains(Node.m_Held, pMemory->m_Found[i].m_GUID) && !CReadMemory::fs_Contains(Node.m_Unpairable, Hash))
						Pairable.push_back(Hash);
				}
			}
			fg_MakeSet(Pairable);
			return Pairable;
		};
		for (CNode &Node : m_Nodes)
		{
			if (Node.m_bOpen || Node.m_Key.f_IsEmpty() || Node.m_Name.m_Kind != EReadKind_Groups)
				continue;
			for (CGroupRead &Group : Node.m_Groups)
			{
				if (!Group.m_bNoMemory || Group.m_bIncomplete || Group.m_Event != EHoldEvent_None)
					continue;
				auto Server = _Pairs.m_Members.find(Group.m_GUID);
				if (Server == _Pairs.m_Members.end() || Server->second.empty())
					continue;
				CHashSet const *pServer = &Server->second;
				CNodeMemory &Memory = m_Memory.m_Nodes[Node.m_Key];
				Memory.m_Kind = EReadKind_Groups;
				CMemberMemory const *pNow = Memory.m_Members.f_Find(Group.m_GUID);
				CHashSet Listed = pNow ? pNow->m_Members : CHashSet();
				CHashSet Missing = fg_Difference(*pServer, Listed);
				mint nBefore = mint(pServer->size());
				if (Missing.empty())
					continue;
				// Counted as the pairs are: the listed members that are, or could be, paired.
				mint nPairable = 0;
				for (uint64_t Member : Listed)
				{
					if (CReadMemory::fs_Contains(*pServer, Member) || CReadMemory::fs_Contains(fPairable(), Member))
						++nPairable;
				}
				if (!CReadMemory::fs_SharplyFewer(nBefore, nPairable))
					continue;
				CHashSet Held;
				CAnswerPrint Now = Group.m_Members;
				Now.m_nObjects = nPairable;
				CStr HoldKey = CReadMemory::fs_HoldKey(Node.m_Key, Group.m_GUID);
				Group.m_Event = fp_MoveHold(HoldKey, Node, Group.m_GUID, Group.m_Name, nBefore, Now, &Missing, true, Held, Group.m_bAllHeld);
				if (Group.m_Event == EHoldEvent_Started)
					fp_BeganFromServer(HoldKey, nPairable);
				Group.m_Held = static_cast<CHashSet &&>(Held);
				Group.m_nBefore = nBefore;
				Group.m_nPairable = nPairable;
				Group.m_bFromServer = true;
				CMemberMemory Kept;
				Kept.m_Members = fg_Union(Listed, Missing);
				Kept.m_Print = CReadMemory::fs_Print(Kept.m_Members);
				Kept.m_bNamed = true;
				Memory.m_Members[Group.m_GUID] = static_cast<CMemberMemory &&>(Kept);
			}
		}
	}
}
