// The read error report and its end mail: their texts, the counts of what was held back, and which
// holds and ends were announced or are still to be mailed.

#include "authintegration/sync/guard/sync_read_completeness.h"

#include <vector>

#include "authintegration/sync/guard/sync_read_completeness_shared.h"
#include "authintegration/sync/sync_text.h"
#include "vel/runtime/time/calendar.h"

namespace NAuthIntegration
{
	using namespace NReadCompleteness;
	using namespace NSyncText;

	namespace
	{
		// Texts of the reports administrators get: keep them exactly as they are.
		constexpr char const *mc_pSubject = "Corvane Auth Integration LDAP Read Error Report";
		constexpr char const *mc_pEndSubject = "Corvane Auth Integration LDAP Read Error Report - Resolved";
		// Opens the report whatever the trouble is, so it names locks, removals and group marks
		// together. Which of them a query really holds back is said in the query's own paragraph.
		constexpr char const *mc_pIntro =
			"The LDAP directories did not give this synchronisation run everything it asked for, so it holds back what would follow from an "
			"object missing from them where it cannot tell whether the object is really gone: no resource whose LDAP user it may have missed "
			"was locked, no resource was removed from a resource group whose members it may have missed, and no resource group it may have "
			"missed was marked deleted. What was read was created, paired, renamed, enabled, disabled and updated as usual.";
		// Ends with the colon and no line break: the sentences appended to it in the same
		// paragraph bring their own "\r\n". A new sentence here needs it too, or it runs on behind
		// the filter.
		constexpr char const *mc_pNode = "LDAP {} query on LDAP server '{}' (SearchBase = {}, SearchScope = {}, SearchFilter = {}):";
		constexpr char const *mc_pFailed = "\r\n{} of the entries its search led to could not be read. The first error was:\r\n{}";
		// The word for the objects comes before the count here, but after the first count in
		// mc_pFewer; the arguments of the two calls differ accordingly.
		constexpr char const *mc_pEmpty = "\r\nIt found no {} although it found {} in an earlier run of this service.";
		constexpr char const *mc_pFewer = "\r\nIt found {} {} although it found {} in an earlier run of this service.";
		constexpr char const *mc_pGroupEmpty = "\r\nIts group '{}' has no members although it had {} in an earlier run of this service.";
		constexpr char const *mc_pGroupFewer = "\r\nIts group '{}' has {} members although it had {} in an earlier run of this service.";
		// The 24 hours and 3 runs are spelled out here and in the texts below, while the decision
		// uses CReadMemory::mc_HoldSeconds and mc_HoldRuns. A change of either constant does not
		// reach these texts.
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
		// Takes everything found first and what could stand for a pair second: 30 users found, 4
		// of them enabled or paired, against 50 paired resources reads "found 30 users, 4 of them
		// enabled or paired already, although the server holds 50 resources".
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
		// The placeholder right behind "no {}" has no space before it: it takes mc_pUsersPairable,
		// which brings its own leading space, or an empty text for groups.
		constexpr char const *mc_pServerBeganNone =
			"\r\nIts hold began when this service had no memory of the query's earlier answers: it found no {}{}, although the server held {} "
			"{} paired with LDAP {} that no query it remembered found.";
		constexpr char const *mc_pGroupServerBegan =
			"\r\nThe hold on its group '{}' began when this service had no memory of the group's members: it listed {} members that were "
			"enabled users or paired already, although its resource group on the server had {} members paired with LDAP users.";
		// Begins with a space, not a line break: it continues the sentence of fg_ServerBeganText,
		// whose last count is what "those" refers to. The recovered and released texts below rely
		// on the same order.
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
		// A paragraph of its own, so it lacks the leading "\r\n" of mc_pStaleHeld, which is
		// appended to a query's paragraph.
		constexpr char const *mc_pStaleHeldAll =
			"{} members of LDAP groups do not exist or cannot be read by the service's account (the directory answers no such object); what "
			"would follow from their absence is held back, as every absence in this run is (the integration log names each).";
		// Appended for each query that gets a paragraph, also when all three counts are 0, so that
		// a reader sees that nothing was held back rather than having to infer it.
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
			"while it stands, whatever more its query no longer finds is held back with it, counted against what the query found before the "
			"hold began. A resource is locked or removed from a resource group only when two runs in a row read completely without its LDAP "
			"user or membership.";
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

		// Seconds are left out, so a time of 14:05:59 is given as 14:05.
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

		// The words for the directory's side of a pair; fg_ServerObjects gives those for the
		// server's side. A sentence that compares the two needs both, as in "50 resources paired
		// with LDAP users".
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
			// A group name key that is not empty marks a hold on one group's members. It is tested
			// first because the node's kind says nothing about members: by its kind such a hold
			// would be told as one on groups.
			if (!_Hold.m_Group.f_IsEmpty())
				return fg_Format(mc_pGroupServerBegan, _Hold.m_GroupName, _Hold.m_nStartFound, _Hold.m_nBefore);
			EReadKind Kind = _Hold.m_Node.m_Kind;
			// Only users are weighed by being enabled or paired already. For groups the text stays
			// empty and the sentence closes without a gap.
			CStr Pairable(Kind == EReadKind_Users ? mc_pUsersPairable : "");
			// None: the query's own answer (the others without memory found some); else theirs together.
			if (_Hold.m_nStartFound == 0)
				return fg_Format(mc_pServerBeganNone, fg_Objects(Kind), Pairable, _Hold.m_nBefore, fg_ServerObjects(Kind), fg_Objects(Kind));
			// Both counts are those the hold began with, not this run's, so that each later report
			// repeats the same numbers.
			return fg_Format(mc_pServerBegan, _Hold.m_nStartFound, fg_Objects(Kind), Pairable, _Hold.m_nBefore, fg_ServerObjects(Kind), fg_Objects(Kind));
		}

		CStr fg_HoldEndText(CHold const *_pHold)
		{
			// Without a hold, or while its earliest end is not a valid time, no date can be
			// promised; the text then says what starts the 24 hours instead.
			if (_pHold && _pHold->f_EarliestEnd().f_IsValid())
				return fg_Format(mc_pHoldEnds, fg_TimeText(_pHold->f_EarliestEnd()));
			return CStr(mc_pHoldEndsUnclean);
		}

		// Adds one paragraph to the mail and to the plain text together, so the two cannot drift
		// apart; the colour reaches the mail only. Paragraphs "A" and "B" give the text
		// "A\r\n\r\nB". The text must be empty before the first call, or the paragraph is appended
		// to what it held; the callers clear it.
		void fg_Paragraph(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &io_Text, CStr const &_Paragraph, char const *_pColour)
		{
			o_Message.f_AddParagraph(_Paragraph, _pColour);
			io_Text += io_Text.f_IsEmpty() ? _Paragraph : CStr("\r\n\r\n") + _Paragraph;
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

	void CReadCompleteness::f_CountHeldLock(CStr const &_GUID)
	{
		// No stop at the first match: a user held by two queries counts once in the paragraph of
		// each, so the counts of different queries must not be added up. A GUID that no node lists
		// as held (all absences held for another reason) is counted nowhere.
		for (CNode &Node : m_Nodes)
		{
			if (Node.m_Name.m_Kind == EReadKind_Users && fg_Contains(Node.m_Held, _GUID))
				++Node.m_nHeldLocks;
		}
	}

	void CReadCompleteness::f_CountHeldRemoval(CStr const &_GroupGUID)
	{
		// A group counts at the one place the reading recorded for it, and an unknown GUID is
		// passed over. The place is a pair of indices, so nodes and groups must not be removed or
		// reordered between the reading and this call.
		if (CGroupPlace const *pPlace = m_GroupPlaces.f_Find(_GroupGUID))
			++m_Nodes[pPlace->m_iNode].m_Groups[pPlace->m_iGroup].m_nHeldRemovals;
	}

	void CReadCompleteness::f_CountHeldGroupMark(CStr const &_GUID)
	{
		// As with locks, a group held by several queries is counted in each of them.
		for (CNode &Node : m_Nodes)
		{
			if (Node.m_Name.m_Kind == EReadKind_Groups && fg_Contains(Node.m_Held, _GUID))
				++Node.m_nHeldGroupMarks;
		}
	}

	// Asking also marks: with one hold announced and one new, the first call returns true and the
	// second false. Call it once per run and act on a true answer, since the same holds do not
	// make it true again.
	bool CReadCompleteness::f_AnnounceHolds()
	{
		bool bNew = false;
		if (m_bUnreadable)
		{
			// This mark lives in the process and not in the memory, because the state file cannot
			// be read or written meanwhile. f_MemoryReadAgain uses it to decide whether there is
			// an end to tell.
			bNew = !m_bUnreadableAnnounced;
			m_bUnreadableAnnounced = true;
		}
		if (m_Memory.m_Unknown.m_bActive)
		{
			// The old mark is read before it is set. It can be set already when the memory was
			// announced as unreadable before it was found damaged (f_MemoryDamaged carries the
			// mark over), and then no second report is due.
			bNew = bNew || !m_Memory.m_Unknown.m_bAnnounced;
			m_Memory.m_Unknown.m_bAnnounced = true;
		}
		for (auto Iterator = m_Memory.m_Holds.f_GetIterator(); Iterator; ++Iterator)
		{
			// The loop runs to its end even once something new was found; a hold left unmarked
			// would make the next run report it as new.
			bNew = bNew || !Iterator.f_GetValue().m_bAnnounced;
			Iterator.f_GetValue().m_bAnnounced = true;
		}
		return bNew;
	}

	// Call it after the change stages have counted what they held: the counts are printed as they
	// stand, and a report built earlier would show zeros. It changes no state, so it can be built
	// for the log as well as for the mail.
	void CReadCompleteness::f_BuildReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		o_Text = CStr();
		char const *pFailure = NVel::NQE::CQEEmailMessage::mc_pColourFailure;
		fg_Paragraph(o_Message, o_Text, CStr(mc_pIntro), pFailure);
		// An unreadable state file is told before a damaged one, and only one of the two is: no
		// earliest end can be given for a file that is not read.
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
		// The position in m_StaleMembers is the id that f_StaleMemberHeld takes. Members whose
		// absence holds nothing back are left out here.
		for (size_t i = 0; i < m_StaleMembers.size(); ++i)
		{
			if (f_StaleMemberHeld(mint(i)))
				++StaleHeld[m_StaleMembers[i].m_iNode];
		}
		// With 2 held stale members at a query in trouble and 3 at one without, the first query's
		// paragraph says 2 and the closing paragraph for the others says 3. No member is told
		// twice.
		mint nStaleHeldElsewhere = 0;
		for (size_t iNode = 0; iNode < m_Nodes.size(); ++iNode)
		{
			CNode const &Node = m_Nodes[iNode];
			// A query without trouble gets no paragraph, so its held stale members are carried
			// over to the sum instead of being lost.
			if (!Node.f_HasTrouble())
			{
				nStaleHeldElsewhere += StaleHeld[iNode];
				continue;
			}
			CStr Text = fg_NodeText(Node.m_Name);
			// An empty group in the key names the hold on the query's own answer; the holds on its
			// groups' members are looked up below with the group's GUID.
			CHold const *pNodeHold = m_Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(Node.m_Key, CStr()));
			// The order of these branches matters. m_nServerPaired is set only in the run in which
			// the hold began against the server's pairs; from the next run on, the hold itself
			// (m_bFromServer) tells the counts it began with. The last branch is for a hold
			// measured against the memory.
			if (Node.f_IsHolding() && Node.m_nServerPaired > 0)
			{
				CStr Server = fg_ServerObjects(Node.m_Name.m_Kind);
				CStr Objects = fg_Objects(Node.m_Name.m_Kind);
				// Equal counts mean that nothing found was ruled out as a pair, and the shorter
				// sentence is enough. With 7 found and 0 that could, the text is "It found 7
				// users, none of them enabled or paired already"; with 0 and 0, "It found no
				// users".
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
				// The answer of such a hold is not what the query found, but the count it began
				// with less what is still missing. With 40 before and an answer of 28, 12 are
				// still missing.
				Text += fg_ServerBeganText(*pNodeHold) + fg_Format(mc_pServerStill, pNodeHold->m_nBefore - pNodeHold->m_Answer.m_nObjects);
				Text += fg_HoldEndText(pNodeHold);
			}
			else if (Node.f_IsHolding())
			{
				// The list of found objects has moved into the memory by now; f_CountFound then
				// gives the count kept from before the move, where the size of the list would be
				// 0.
				mint nNow = Node.f_CountFound();
				Text += nNow == 0 ? fg_Format(mc_pEmpty, fg_Objects(Node.m_Name.m_Kind), Node.m_nFoundBefore)
								  : fg_Format(mc_pFewer, nNow, fg_Objects(Node.m_Name.m_Kind), Node.m_nFoundBefore);
				Text += fg_HoldEndText(pNodeHold);
			}
			mint nHeldRemovals = 0;
			for (CGroupRead const &Group : Node.m_Groups)
			{
				// Added before the check for a hold: a group whose member reads failed holds its
				// removals without any hold of its own, and they must be in the sum too.
				nHeldRemovals += Group.m_nHeldRemovals;
				if (Group.m_Event != EHoldEvent_Started && Group.m_Event != EHoldEvent_Continued)
					continue;
				CHold const *pGroupHold = m_Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(Node.m_Key, Group.m_GUID));
				// The group's own flag covers the run in which the hold began, with this run's
				// member counts. Later runs find it unset and go by the hold, as for the query
				// above.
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
			// Failed reads can stand beside a hold or alone; alone, this and the line of counts
			// are all that follows the query's name.
			if (Node.m_nFailedReads > 0)
				Text += fg_Format(mc_pFailed, Node.m_nFailedReads, Node.m_FirstError);
			// Locks and group marks were counted at the node, removals at its groups, hence the
			// separate sum.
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
		// Only the ends of this run, for the log; f_BuildEndMail gives all that were not mailed
		// yet.
		fp_BuildEnd(m_EndedHolds, m_MemoryBack, o_Message, o_Text);
	}

	void CReadCompleteness::f_KeepEnds()
	{
		// Appends without looking for duplicates, so a second call in the same run would list its
		// ends twice in the mail.
		m_UnmailedEnds.insert(m_UnmailedEnds.end(), m_EndedHolds.begin(), m_EndedHolds.end());
		// A run in which nothing came back must not wipe out a return that still waits for its
		// mail.
		if (m_MemoryBack != EMemoryBack_None)
			m_UnmailedMemoryBack = m_MemoryBack;
	}

	void CReadCompleteness::f_BuildEndMail(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		fp_BuildEnd(m_UnmailedEnds, m_UnmailedMemoryBack, o_Message, o_Text);
	}

	// Serves both the log and the end mail, which differ only in the ends they pass. The memory's
	// return comes first, then one paragraph for each ended hold.
	void CReadCompleteness::fp_BuildEnd(std::vector<CEndedHold> const &_Ended, EMemoryBack _MemoryBack, NVel::NQE::CQEEmailSMTP::CMessage &o_Message,
		CStr &o_Text) const
	{
		o_Text = CStr();
		if (_MemoryBack == EMemoryBack_ReadAgain)
			fg_Paragraph(o_Message, o_Text, CStr(mc_pMemoryReadAgain), NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		else if (_MemoryBack == EMemoryBack_Rebuilt)
			fg_Paragraph(o_Message, o_Text, fg_Format(mc_pMemoryRebuilt, m_nRebuiltRuns), NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		// When only the memory came back, the text stops here: the sentence that follows announces
		// ended holds.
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
			// Only these two ends speak of counts, and for a hold begun against the server they
			// are counted among the objects it began with. A dropped hold names no counts and
			// takes the common text below.
			if (Hold.m_bFromServer && (Ended.m_Event == EHoldEvent_Recovered || Ended.m_Event == EHoldEvent_Released))
			{
				Text += fg_ServerBeganText(Hold);
				// m_nNow is how many of the objects it began with are there. Recovered tells that
				// number; released tells the rest: 40 at the beginning and 28 now gives "12 of
				// those stayed missing".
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
			// Reached by a dropped hold: nothing was taken as real and nothing came back, so the
			// text gives neither counts nor what happens to the objects.
			default:
				Text += bGroup ? fg_Format(mc_pGroupDropped, Hold.m_GroupName) : CStr(mc_pNodeDropped);
				break;
			}
			fg_Paragraph(o_Message, o_Text, Text, NVel::NQE::CQEEmailMessage::mc_pColourSuccess);
		}
	}
}
