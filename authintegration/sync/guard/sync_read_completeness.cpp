#include "authintegration/sync/guard/sync_read_completeness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "authintegration/sync/sync_text.h"
#include "vel/runtime/time/calendar.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Texts of the reports administrators get: keep them exactly as they are.
		constexpr char const *mc_pSubject = "Corvane Auth Integration LDAP Read Error Report";
		constexpr char const *mc_pEndSubject = "Corvane Auth Integration LDAP Read Error Report - Resolved";
		constexpr char const *mc_pIntro =
			"The LDAP directories did not give this synchronisation run everything it asked for, so it holds back what would follow from an "
			"object missing from them where it cannot tell whether the object is really gone: no resource whose LDAP user it may have missed "
			"was locked, no resource was removed from a resource group whose members it may have missed, and no resource group it may have "
			"missed was marked deleted. What was read was created, paired, renamed, enabled, disabled and updated as usual.";
		constexpr char const *mc_pNode = "LDAP {} query on LDAP server '{}' (SearchBase = {}, SearchScope = {}, SearchFilter = {}):";
		constexpr char const *mc_pFailed = "\r\n{} of the entries its search led to could not be read. The first error was:\r\n{}";
		constexpr char const *mc_pEmpty = "\r\nIt found no {} although it found {} in an earlier run of this service.";
		constexpr char const *mc_pFewer = "\r\nIt found {} {} although it found {} in an earlier run of this service.";
		constexpr char const *mc_pGroupEmpty = "\r\nIts group '{}' has no members although it had {} in an earlier run of this service.";
		constexpr char const *mc_pGroupFewer = "\r\nIts group '{}' has {} members although it had {} in an earlier run of this service.";
		constexpr char const *mc_pHoldEnds =
			"\r\nIf what it misses stays missing with every read succeeding, its absence is taken as real and what it holds back goes ahead "
			"after 24 hours and at least 3 runs: not before {}.";
		constexpr char const *mc_pHoldEndsUnclean =
			"\r\nIf what it misses stays missing, its absence is taken as real and what it holds back goes ahead 24 hours and at least 3 runs "
			"after the first run in which every read of the query succeeds.";
		constexpr char const *mc_pNoMemoryNone =
			"\r\nThis service has no memory of the query's earlier answers (a new or edited query, or a state file that was lost). It found no "
			"{}, although the server holds {} {} paired with LDAP {} that no query it remembers found.";
		constexpr char const *mc_pNoMemoryFewer =
			"\r\nThis service has no memory of the query's earlier answers (a new or edited query, or a state file that was lost). The queries "
			"it has no memory of found {} {}, although the server holds {} {} paired with LDAP {} that no query it remembers found.";
		// The same, when some of what they found could stand for no pair (disabled users, members that are no
		// enabled user and are not paired): what was compared is said beside everything found.
		constexpr char const *mc_pNoMemoryNoneOfThem =
			"\r\nThis service has no memory of the query's earlier answers (a new or edited query, or a state file that was lost). It found {} "
			"{}, none of them enabled or paired already, although the server holds {} {} paired with LDAP {} that no query it remembers found.";
		constexpr char const *mc_pNoMemoryFewerOfThem =
			"\r\nThis service has no memory of the query's earlier answers (a new or edited query, or a state file that was lost). The queries "
			"it has no memory of found {} {}, {} of them enabled or paired already, although the server holds {} {} paired with LDAP {} that no "
			"query it remembers found.";
		constexpr char const *mc_pGroupNoMemory =
			"\r\nThis service has no memory of the members of its group '{}' (a new or edited query, a group found for the first time, or a "
			"state file that was lost). It lists {} members, although its resource group on the server has {} members paired with LDAP users.";
		constexpr char const *mc_pGroupNoMemoryOfThem =
			"\r\nThis service has no memory of the members of its group '{}' (a new or edited query, a group found for the first time, or a "
			"state file that was lost). It lists {} members, {} of them enabled users or paired already, although its resource group on the "
			"server has {} members paired with LDAP users.";
		// A hold begun against the server's pairs, in its later reports and its end: the counts it began with.
		constexpr char const *mc_pServerBegan =
			"\r\nIts hold began when this service had no memory of the query's earlier answers: the queries it had no memory of found {} {}{}, "
			"although the server held {} {} paired with LDAP {} that no query it remembered found.";
		constexpr char const *mc_pServerBeganNone =
			"\r\nIts hold began when this service had no memory of the query's earlier answers: it found no {}{}, although the server held {} "
			"{} paired with LDAP {} that no query it remembered found.";
		constexpr char const *mc_pGroupServerBegan =
			"\r\nThe hold on its group '{}' began when this service had no memory of the group's members: it listed {} members that were "
			"enabled users or paired already, although its resource group on the server had {} members paired with LDAP users.";
		constexpr char const *mc_pServerStill = " {} of those are still missing.";
		constexpr char const *mc_pServerRecovered = " It finds {} of those again. Nothing it held back was done.";
		constexpr char const *mc_pGroupServerRecovered = " It lists {} of those again. Nothing it held back was done.";
		constexpr char const *mc_pServerReleased =
			" {} of those stayed missing for more than 24 hours in {} runs with every read succeeding. That answer is taken as real: what it "
			"held back goes ahead now.";
		constexpr char const *mc_pGroupServerReleased =
			" {} of those stayed missing for more than 24 hours in {} runs with every read succeeding. That answer is taken as real: the "
			"removals from its resource group go ahead now.";
		constexpr char const *mc_pUsersPairable = " that were enabled or paired already";
		// Group members the directory answers "no such object" for, while what their absence would change is
		// held: told here, not as a condition that holds nothing back.
		constexpr char const *mc_pStaleHeld =
			"\r\n{} members of the groups it read do not exist or cannot be read by the service's account (the directory answers no such "
			"object); what would follow from their absence is held back with the rest (the integration log names each).";
		constexpr char const *mc_pStaleHeldAll =
			"{} members of LDAP groups do not exist or cannot be read by the service's account (the directory answers no such object); what "
			"would follow from their absence is held back, as every absence in this run is (the integration log names each).";
		constexpr char const *mc_pHeld = "\r\nHeld back for it now: {} locks, {} removals from resource groups, {} resource groups marked deleted.";
		constexpr char const *mc_pOutside = "{} directory reads outside the queries failed. The first error was:\r\n{}";
		constexpr char const *mc_pNoUsers =
			"No LDAP user query found any user, although {} resources are paired with LDAP users. A directory in which every user is "
			"gone at once is taken for one that could not be read; lock those resources by hand if their users have really gone.";
		// After the state file's own log line (what happened to it, and that nothing missing is taken as gone).
		constexpr char const *mc_pMemoryUnknown =
			"{}\r\nWhile this lasts no resource is locked, removed from a resource group or marked deleted because its LDAP object was not "
			"found.";
		constexpr char const *mc_pMemoryEnds = "\r\nIf every read keeps succeeding, that is over not before {}.";
		constexpr char const *mc_pMemoryEndsUnclean = "\r\nThe 24 hours start with the first run in which every read succeeds.";
		constexpr char const *mc_pMemoryReadAgain =
			"The synchronisation's memory of earlier LDAP reads could be read again; what follows from objects missing from the directories is "
			"decided from it again.";
		constexpr char const *mc_pMemoryRebuilt =
			"The synchronisation's memory of earlier LDAP reads, set aside as damaged, has been rebuilt: the queries were read with every read "
			"succeeding for more than 24 hours in {} runs. What follows from objects missing from the directories is decided from it again.";
		constexpr char const *mc_pClosing =
			"This report is mailed when a hold begins or reads begin to fail, and not again while that lasts; every run logs it. What a failed "
			"read holds back goes ahead once a run reads the object again, or once every query that found it before reads completely without "
			"it. A hold ends when its query finds about as many as before again, or when the absence of what fell with it is taken as real; "
			"objects that leave its query later, one by one, go their usual way. A resource is locked or removed from a resource group only "
			"when two runs in a row missed its LDAP user or membership without holding that back.";
		constexpr char const *mc_pEndIntro = "A hold on what follows from objects missing from the LDAP directories has ended:";
		constexpr char const *mc_pRecovered = "\r\nIt finds {} {} again (it found {} before). Nothing it held back was done.";
		constexpr char const *mc_pGroupRecovered = "\r\nIts group '{}' has {} members again (it had {} before). Nothing it held back was done.";
		constexpr char const *mc_pReleased =
			"\r\nIt found {} {} (of {} before) for more than 24 hours in {} runs with every read succeeding. That answer is taken as real: "
			"what it held back goes ahead now.";
		constexpr char const *mc_pGroupReleased =
			"\r\nIts group '{}' had {} members (of {} before) for more than 24 hours in {} runs with every read succeeding. That answer is "
			"taken as real: the removals from its resource group go ahead now.";
		constexpr char const *mc_pGroupDropped = "\r\nIts group '{}' is no longer found by a query that reads completely; the hold on its members ended.";
		constexpr char const *mc_pNodeDropped = "\r\nThe query is no longer in the settings; its hold ended.";
		constexpr char const *mc_pTime = "{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0} UTC";
		constexpr char const *mc_pGroupKind = "group";
		constexpr char const *mc_pUserKind = "user";
		constexpr char const *mc_pGroups = "groups";
		constexpr char const *mc_pUsers = "users";
		constexpr char const *mc_pServerGroups = "resource groups";
		constexpr char const *mc_pServerUsers = "resources";
		constexpr char const *mc_pNoErrorText = "(no error text)";


		bool fg_Contains(std::vector<CStr> const &_Sorted, CStr const &_GUID)
		{
			return std::binary_search(_Sorted.begin(), _Sorted.end(), _GUID);
		}

		CHashSet fg_Intersection(CHashSet const &_Left, CHashSet const &_Right)
		{
			CHashSet Both;
			std::set_intersection(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Both));
			return Both;
		}

		CHashSet fg_Difference(CHashSet const &_Left, CHashSet const &_Right)
		{
			CHashSet Only;
			std::set_difference(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Only));
			return Only;
		}

		CHashSet fg_Union(CHashSet const &_Left, CHashSet const &_Right)
		{
			CHashSet Either;
			std::set_union(_Left.begin(), _Left.end(), _Right.begin(), _Right.end(), std::back_inserter(Either));
			return Either;
		}

		void fg_MakeSet(CHashSet &io_Set)
		{
			std::sort(io_Set.begin(), io_Set.end());
			io_Set.erase(std::unique(io_Set.begin(), io_Set.end()), io_Set.end());
		}

		// A clean-since time ahead of the run's (the clock was set back) counts from the run's.
		void fg_ClampToNow(CTime &io_Since, CTime const &_Now)
		{
			if (io_Since.f_IsValid() && _Now.f_Subtract(io_Since).m_Seconds < 0)
				io_Since = _Now;
		}

		CStr fg_TimeText(CTime const &_Time)
		{
			NVel::NTime::CCalendar Calendar = _Time.f_GetCalendar();
			return fg_Format(mc_pTime, Calendar.m_Year, Calendar.m_Month, Calendar.m_DayOfMonth, Calendar.m_Hour, Calendar.m_Minute);
		}

		CStr fg_NodeText(CNodeName const &_Name)
		{
			return fg_Format(mc_pNode, CStr(_Name.m_Kind == EReadKind_Groups ? mc_pGroupKind : mc_pUserKind), _Name.m_Server, _Name.m_SearchBase,
				_Name.m_SearchScope, _Name.m_SearchFilter);
		}

		CStr fg_Objects(EReadKind _Kind)
		{
			return CStr(_Kind == EReadKind_Groups ? mc_pGroups : mc_pUsers);
		}

		CStr fg_ServerObjects(EReadKind _Kind)
		{
			return CStr(_Kind == EReadKind_Groups ? mc_pServerGroups : mc_pServerUsers);
		}

		// What a hold begun against the server's pairs began with.
		CStr fg_ServerBeganText(CHold const &_Hold)
		{
			if (!_Hold.m_Group.f_IsEmpty())
				return fg_Format(mc_pGroupServerBegan, _Hold.m_GroupName, _Hold.m_nStartFound, _Hold.m_nBefore);
			EReadKind Kind = _Hold.m_Node.m_Kind;
			CStr Pairable(Kind == EReadKind_Users ? mc_pUsersPairable : "");
			// None: the query's own answer (the others without memory found some); else theirs together.
			if (_Hold.m_nStartFound == 0)
				return fg_Format(mc_pServerBeganNone, fg_Objects(Kind), Pairable, _Hold.m_nBefore, fg_ServerObjects(Kind), fg_Objects(Kind));
			return fg_Format(mc_pServerBegan, _Hold.m_nStartFound, fg_Objects(Kind), Pairable, _Hold.m_nBefore, fg_ServerObjects(Kind), fg_Objects(Kind));
		}

		CStr fg_HoldEndText(CHold const *_pHold)
		{
			if (_pHold && _pHold->f_EarliestEnd().f_IsValid())
				return fg_Format(mc_pHoldEnds, fg_TimeText(_pHold->f_EarliestEnd()));
			return CStr(mc_pHoldEndsUnclean);
		}

		void fg_Paragraph(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &io_Text, CStr const &_Paragraph, char const *_pColour)
		{
			o_Message.f_AddParagraph(_Paragraph, _pColour);
			io_Text += io_Text.f_IsEmpty() ? _Paragraph : CStr("\r\n\r\n") + _Paragraph;
		}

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

	char const *CReadCompleteness::fs_ReportSubject()
	{
		return mc_pSubject;
	}

	char const *CReadCompleteness::fs_EndSubject()
	{
		return mc_pEndSubject;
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

	void CReadCompleteness::fp_MoveTimes(int64_t _Seconds)
	{
		CTime Shift(_Seconds, 0);
		auto fMove = [&](CTime &io_Time) {
			if (io_Time.f_IsValid())
				io_Time = io_Time.f_Add(Shift);
		};
		for (auto Iterator = m_Memory.m_Holds.f_GetIterator(); Iterator; ++Iterator)
		{
			fMove(Iterator.f_GetValue().m_Start);
			fMove(Iterator.f_GetValue().m_CleanSince);
		}
		fMove(m_Memory.m_Unknown.m_Start);
		fMove(m_Memory.m_Unknown.m_CleanSince);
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
		// What it holds changed: the objects that fell with it, gaining some or losing some. Leavers since are
		// no part of it, unless they fell together, sharply, from the rest of the answer.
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
			CHashSet Still = fg_Intersection(Hold.m_Held, *_pMissing);
			CHashSet Leavers = fg_Difference(*_pMissing, Hold.m_Held);
			mint nRest = _nBefore - mint(Hold.m_Held.size());
			bChanged = Still.size() != Hold.m_Held.size();
			if (CReadMemory::fs_SharplyFewer(nRest, nRest - mint(Leavers.size())))
			{
				Still = fg_Union(Still, Leavers);
				bChanged = true;
			}
			Hold.m_Held = static_cast<CHashSet &&>(Still);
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

	CReadCompleteness::EHoldEvent CReadCompleteness::fp_MoveServerHold(CStr const &_HoldKey, CHold &io_Hold, mint _nMemory, CHashSet const &_Missing,
		bool _bClean, CHashSet &o_Held)
	{
		CHold &Hold = io_Hold;
		fg_ClampToNow(Hold.m_CleanSince, m_Now);
		// The objects that fell with it and are still missing; leavers since join only when they fell
		// together, sharply, from the rest of what the unit's memory holds now.
		CHashSet Still = fg_Intersection(Hold.m_Held, _Missing);
		CHashSet Leavers = fg_Difference(_Missing, Hold.m_Held);
		bool bChanged = Still.size() != Hold.m_Held.size();
		mint nRest = _nMemory - mint(Hold.m_Held.size());
		if (CReadMemory::fs_SharplyFewer(nRest, nRest - mint(Leavers.size())))
		{
			Still = fg_Union(Still, Leavers);
			bChanged = true;
		}
		// Its answer in the measure it began with: the server's count less what it holds still missing.
		mint nNow = Hold.m_nBefore - std::min(Hold.m_nBefore, mint(Still.size()));
		if (!CReadMemory::fs_SharplyFewer(Hold.m_nBefore, nNow))
		{
			fp_EndHold(_HoldKey, EHoldEvent_Recovered, nNow);
			return EHoldEvent_Recovered;
		}
		Hold.m_Held = static_cast<CHashSet &&>(Still);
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
			ByDN.reserve(Before.m_Found.size());
			for (CFoundObject const &Old : Before.m_Found)
				ByDN.emplace_back(Old.m_DNHash, &Old.m_GUID);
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

		// What the node cannot vouch for, and what its hold let go in this run.
		for (CStr const &GUID : Node.m_Missing)
		{
			bool bInHold = bHoldAll || CReadMemory::fs_Contains(HoldSet, CReadMemory::fs_HashKey(GUID));
			if ((Node.f_IsHolding() && bInHold) || fg_Contains(FailureHeld, GUID))
				Node.m_Held.push_back(GUID);
			else if (Node.m_Event == EHoldEvent_Released && bInHold)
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
		for (CFoundObject const &Old : Before.m_Found)
		{
			if (fg_Contains(Node.m_Held, Old.m_GUID))
				After.m_Found.push_back(Old);
		}
		std::sort(After.m_Found.begin(), After.m_Found.end(), [](CFoundObject const &_Left, CFoundObject const &_Right) { return _Left.m_GUID < _Right.m_GUID; });
		After.m_Found.shrink_to_fit();
		if (After.m_Found.empty() && After.m_Members.f_IsEmpty())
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

	void CReadCompleteness::f_BeginMisses(EMissMark _Kind)
	{
		m_Collecting[_Kind].clear();
	}

	bool CReadCompleteness::f_Missed(EMissMark _Kind, uint64_t _Key)
	{
		m_Collecting[_Kind].insert(_Key);
		// Only the collection of the run right before this one counts: a run in between that read the key, or
		// that ended before this stage, breaks the row.
		int64_t Run = m_Memory.m_MissedRun[_Kind];
		return Run >= 0 && Run + 1 == m_Memory.m_nRuns && m_Memory.m_Missed[_Kind].count(_Key) != 0;
	}

	void CReadCompleteness::f_EndMisses(EMissMark _Kind)
	{
		m_Memory.m_Missed[_Kind] = static_cast<std::set<uint64_t> &&>(m_Collecting[_Kind]);
		m_Memory.m_MissedRun[_Kind] = m_Memory.m_nRuns;
		m_Collecting[_Kind].clear();
	}

	void CReadCompleteness::f_MemoryUnreadable(CStr const &_Reason)
	{
		m_bUnreadable = true;
		m_UnreadableReason = _Reason;
		m_PendingMemoryBack = EMemoryBack_None;
	}

	void CReadCompleteness::f_MemoryReadAgain()
	{
		if (!m_bUnreadable)
			return;
		m_bUnreadable = false;
		m_UnreadableReason = CStr();
		// A start that could not read it never announced it: nothing to say is over.
		if (m_bUnreadableAnnounced)
			m_PendingMemoryBack = EMemoryBack_ReadAgain;
		m_bUnreadableAnnounced = false;
	}

	void CReadCompleteness::f_MemoryDamaged(CStr const &_Reason, CTime const &_Now)
	{
		bool bAnnounced = m_bUnreadable && m_bUnreadableAnnounced;
		m_Memory.f_Clear();
		m_bUnreadable = false;
		m_bUnreadableAnnounced = false;
		m_UnreadableReason = CStr();
		m_PendingMemoryBack = EMemoryBack_None;
		CUnknownMemory &Unknown = m_Memory.m_Unknown;
		Unknown.m_bActive = true;
		Unknown.m_Reason = _Reason;
		Unknown.m_Start = _Now;
		Unknown.m_bAnnounced = bAnnounced;
	}

	void CReadCompleteness::fp_MoveUnknownMemory(bool _bClean)
	{
		CUnknownMemory &Unknown = m_Memory.m_Unknown;
		if (!Unknown.m_bActive)
			return;
		fg_ClampToNow(Unknown.m_CleanSince, m_Now);
		if (!_bClean)
		{
			Unknown.m_CleanSince = CTime();
			Unknown.m_nCleanRuns = 0;
			return;
		}
		if (!Unknown.m_CleanSince.f_IsValid())
			Unknown.m_CleanSince = m_Now;
		++Unknown.m_nCleanRuns;
		if (Unknown.m_nCleanRuns < CReadMemory::mc_HoldRuns || m_Now.f_Subtract(Unknown.m_CleanSince).m_Seconds < CReadMemory::mc_HoldSeconds)
			return;
		m_nRebuiltRuns = Unknown.m_nCleanRuns;
		// Said over only when it was said at all.
		if (Unknown.m_bAnnounced)
			m_MemoryBack = EMemoryBack_Rebuilt;
		Unknown = CUnknownMemory();
	}

	void CReadCompleteness::f_CountHeldLock(CStr const &_GUID)
	{
		for (CNode &Node : m_Nodes)
		{
			if (Node.m_Name.m_Kind == EReadKind_Users && fg_Contains(Node.m_Held, _GUID))
				++Node.m_nHeldLocks;
		}
	}

	void CReadCompleteness::f_CountHeldRemoval(CStr const &_GroupGUID)
	{
		if (CGroupPlace const *pPlace = m_GroupPlaces.f_Find(_GroupGUID))
			++m_Nodes[pPlace->m_iNode].m_Groups[pPlace->m_iGroup].m_nHeldRemovals;
	}

	void CReadCompleteness::f_CountHeldGroupMark(CStr const &_GUID)
	{
		for (CNode &Node : m_Nodes)
		{
			if (Node.m_Name.m_Kind == EReadKind_Groups && fg_Contains(Node.m_Held, _GUID))
				++Node.m_nHeldGroupMarks;
		}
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

	bool CReadCompleteness::f_AnnounceHolds()
	{
		bool bNew = false;
		if (m_bUnreadable)
		{
			bNew = !m_bUnreadableAnnounced;
			m_bUnreadableAnnounced = true;
		}
		if (m_Memory.m_Unknown.m_bActive)
		{
			bNew = bNew || !m_Memory.m_Unknown.m_bAnnounced;
			m_Memory.m_Unknown.m_bAnnounced = true;
		}
		for (auto Iterator = m_Memory.m_Holds.f_GetIterator(); Iterator; ++Iterator)
		{
			bNew = bNew || !Iterator.f_GetValue().m_bAnnounced;
			Iterator.f_GetValue().m_bAnnounced = true;
		}
		return bNew;
	}

	mint CReadCompleteness::f_CountFailedReads() const
	{
		mint nFailed = m_nOutsideFailures;
		for (CNode const &Node : m_Nodes)
			nFailed += Node.m_nFailedReads;
		return nFailed;
	}

	void CReadCompleteness::f_BuildReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		o_Text = CStr();
		char const *pFailure = NVel::NQE::CQEEmailMessage::mc_pColourFailure;
		fg_Paragraph(o_Message, o_Text, CStr(mc_pIntro), pFailure);
		if (m_bUnreadable)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pMemoryUnknown, m_UnreadableReason), pFailure);
		else if (m_Memory.m_Unknown.m_bActive)
		{
			CUnknownMemory const &Unknown = m_Memory.m_Unknown;
			CStr Text = fg_Format(mc_pMemoryUnknown, Unknown.m_Reason);
			Text += Unknown.f_EarliestEnd().f_IsValid() ? fg_Format(mc_pMemoryEnds, fg_TimeText(Unknown.f_EarliestEnd())) : CStr(mc_pMemoryEndsUnclean);
			fg_Paragraph(o_Message, o_Text, Text, pFailure);
		}
		// Stale members whose absence is held, by node.
		std::vector<mint> StaleHeld(m_Nodes.size(), 0);
		for (size_t i = 0; i < m_StaleMembers.size(); ++i)
		{
			if (f_StaleMemberHeld(mint(i)))
				++StaleHeld[m_StaleMembers[i].m_iNode];
		}
		mint nStaleHeldElsewhere = 0;
		for (size_t iNode = 0; iNode < m_Nodes.size(); ++iNode)
		{
			CNode const &Node = m_Nodes[iNode];
			if (!Node.f_HasTrouble())
			{
				nStaleHeldElsewhere += StaleHeld[iNode];
				continue;
			}
			CStr Text = fg_NodeText(Node.m_Name);
			CHold const *pNodeHold = m_Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(Node.m_Key, CStr()));
			if (Node.f_IsHolding() && Node.m_nServerPaired > 0)
			{
				CStr Server = fg_ServerObjects(Node.m_Name.m_Kind);
				CStr Objects = fg_Objects(Node.m_Name.m_Kind);
				bool bAllCould = Node.m_nServerFoundAll == Node.m_nServerFound;
				if (Node.m_nServerFound == 0)
					Text += bAllCould ? fg_Format(mc_pNoMemoryNone, Objects, Node.m_nServerPaired, Server, Objects)
									  : fg_Format(mc_pNoMemoryNoneOfThem, Node.m_nServerFoundAll, Objects, Node.m_nServerPaired, Server, Objects);
				else
					Text += bAllCould ? fg_Format(mc_pNoMemoryFewer, Node.m_nServerFound, Objects, Node.m_nServerPaired, Server, Objects)
									  : fg_Format(mc_pNoMemoryFewerOfThem, Node.m_nServerFoundAll, Objects, Node.m_nServerFound, Node.m_nServerPaired, Server,
										  Objects);
				Text += fg_HoldEndText(pNodeHold);
			}
			else if (Node.f_IsHolding() && pNodeHold && pNodeHold->m_bFromServer)
			{
				Text += fg_ServerBeganText(*pNodeHold) + fg_Format(mc_pServerStill, pNodeHold->m_nBefore - pNodeHold->m_Answer.m_nObjects);
				Text += fg_HoldEndText(pNodeHold);
			}
			else if (Node.f_IsHolding())
			{
				mint nNow = Node.f_CountFound();
				Text += nNow == 0 ? fg_Format(mc_pEmpty, fg_Objects(Node.m_Name.m_Kind), Node.m_nFoundBefore)
								  : fg_Format(mc_pFewer, nNow, fg_Objects(Node.m_Name.m_Kind), Node.m_nFoundBefore);
				Text += fg_HoldEndText(pNodeHold);
			}
			mint nHeldRemovals = 0;
			for (CGroupRead const &Group : Node.m_Groups)
			{
				nHeldRemovals += Group.m_nHeldRemovals;
				if (Group.m_Event != EHoldEvent_Started && Group.m_Event != EHoldEvent_Continued)
					continue;
				CHold const *pGroupHold = m_Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(Node.m_Key, Group.m_GUID));
				if (Group.m_bFromServer)
					Text += Group.m_nPairable == Group.m_Members.m_nObjects
						? fg_Format(mc_pGroupNoMemory, Group.m_Name, Group.m_Members.m_nObjects, Group.m_nBefore)
						: fg_Format(mc_pGroupNoMemoryOfThem, Group.m_Name, Group.m_Members.m_nObjects, Group.m_nPairable, Group.m_nBefore);
				else if (pGroupHold && pGroupHold->m_bFromServer)
					Text += fg_ServerBeganText(*pGroupHold) + fg_Format(mc_pServerStill, pGroupHold->m_nBefore - pGroupHold->m_Answer.m_nObjects);
				else
					Text += Group.m_Members.m_nObjects == 0 ? fg_Format(mc_pGroupEmpty, Group.m_Name, Group.m_nBefore)
															: fg_Format(mc_pGroupFewer, Group.m_Name, Group.m_Members.m_nObjects, Group.m_nBefore);
				Text += fg_HoldEndText(pGroupHold);
			}
			if (StaleHeld[iNode] > 0)
				Text += fg_Format(mc_pStaleHeld, StaleHeld[iNode]);
			if (Node.m_nFailedReads > 0)
				Text += fg_Format(mc_pFailed, Node.m_nFailedReads, Node.m_FirstError);
			Text += fg_Format(mc_pHeld, Node.m_nHeldLocks, nHeldRemovals, Node.m_nHeldGroupMarks);
			fg_Paragraph(o_Message, o_Text, Text, pFailure);
		}
		if (nStaleHeldElsewhere > 0)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pStaleHeldAll, nStaleHeldElsewhere), pFailure);
		if (m_nOutsideFailures > 0)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pOutside, m_nOutsideFailures, m_OutsideFirstError), pFailure);
		if (m_nPairedWithoutUsers > 0)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pNoUsers, m_nPairedWithoutUsers), pFailure);
		fg_Paragraph(o_Message, o_Text, CStr(mc_pClosing), NVel::NQE::CQEEmailMessage::mc_pColourNote);
	}

	void CReadCompleteness::f_BuildEndReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		fp_BuildEnd(m_EndedHolds, m_MemoryBack, o_Message, o_Text);
	}

	void CReadCompleteness::f_KeepEnds()
	{
		m_UnmailedEnds.insert(m_UnmailedEnds.end(), m_EndedHolds.begin(), m_EndedHolds.end());
		if (m_MemoryBack != EMemoryBack_None)
			m_UnmailedMemoryBack = m_MemoryBack;
	}

	void CReadCompleteness::f_BuildEndMail(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		fp_BuildEnd(m_UnmailedEnds, m_UnmailedMemoryBack, o_Message, o_Text);
	}

	void CReadCompleteness::fp_BuildEnd(std::vector<CEndedHold> const &_Ended, EMemoryBack _MemoryBack, NVel::NQE::CQEEmailSMTP::CMessage &o_Message,
		CStr &o_Text) const
	{
		o_Text = CStr();
		if (_MemoryBack == EMemoryBack_ReadAgain)
			fg_Paragraph(o_Message, o_Text, CStr(mc_pMemoryReadAgain), NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		else if (_MemoryBack == EMemoryBack_Rebuilt)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pMemoryRebuilt, m_nRebuiltRuns), NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		if (_Ended.empty())
			return;
		fg_Paragraph(o_Message, o_Text, CStr(mc_pEndIntro), NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		for (CEndedHold const &Ended : _Ended)
		{
			CHold const &Hold = Ended.m_Hold;
			CStr Text = fg_NodeText(Hold.m_Node);
			bool bGroup = !Hold.m_Group.f_IsEmpty();
			// What the report mail that began it said was there before.
			mint nBefore = Hold.m_nStartBefore > 0 ? Hold.m_nStartBefore : Hold.m_nBefore;
			if (Hold.m_bFromServer && (Ended.m_Event == EHoldEvent_Recovered || Ended.m_Event == EHoldEvent_Released))
			{
				Text += fg_ServerBeganText(Hold);
				if (Ended.m_Event == EHoldEvent_Recovered)
					Text += fg_Format(bGroup ? mc_pGroupServerRecovered : mc_pServerRecovered, Ended.m_nNow);
				else
					Text += fg_Format(bGroup ? mc_pGroupServerReleased : mc_pServerReleased, Hold.m_nBefore - Ended.m_nNow, Hold.m_nCleanRuns);
				fg_Paragraph(o_Message, o_Text, Text, NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
				continue;
			}
			switch (Ended.m_Event)
			{
			case EHoldEvent_Recovered:
				Text += bGroup ? fg_Format(mc_pGroupRecovered, Hold.m_GroupName, Ended.m_nNow, nBefore)
							   : fg_Format(mc_pRecovered, Ended.m_nNow, fg_Objects(Hold.m_Node.m_Kind), nBefore);
				break;
			case EHoldEvent_Released:
				Text += bGroup ? fg_Format(mc_pGroupReleased, Hold.m_GroupName, Ended.m_nNow, nBefore, Hold.m_nCleanRuns)
							   : fg_Format(mc_pReleased, Ended.m_nNow, fg_Objects(Hold.m_Node.m_Kind), nBefore, Hold.m_nCleanRuns);
				break;
			default:
				Text += bGroup ? fg_Format(mc_pGroupDropped, Hold.m_GroupName) : CStr(mc_pNodeDropped);
				break;
			}
			fg_Paragraph(o_Message, o_Text, Text, NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		}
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
