/*
 * Records what each directory query of a run returned, compares it with the counts remembered from
 * earlier runs, and turns the shortfalls into a verdict and a report. The last element of m_Nodes
 * doubles as the current slot: f_StartNode appends it, f_FailedRead counts on it and f_EndNode
 * closes it and updates m_Memory. f_EndReading then judges the user nodes together, so
 * f_IsComplete and f_BuildReport give the full picture only after it. They only read the stored
 * state, and so does f_GetInvariantFault, which cross-checks it.
 */
#include "authintegration/sync/sync_read_completeness.h"

#include "authintegration/sync/sync_text.h"

namespace NAuthIntegration
{
	using namespace NSyncText;

	namespace
	{
		// Texts of the report administrators get: keep them exactly as they are.
		constexpr char const *mc_pSubject = "Corvane Auth Integration LDAP Read Error Report";
		constexpr char const *mc_pIntro =
			"The LDAP directories were not read completely in this synchronisation run, so nothing was done that follows from an object "
			"missing from them: no resource was locked or disabled, no resource was removed from a resource group and no resource group "
			"was marked deleted. What was read was created, paired, renamed and updated as usual.";
		constexpr char const *mc_pNode = "LDAP {} query on LDAP server '{}' (SearchBase = {}, SearchScope = {}, SearchFilter = {}):";
		// This text and the next two are appended to the mc_pNode line, hence the leading line
		// break. A node with failed reads that also fell empty gets both sentences.
		constexpr char const *mc_pFailed = "\r\n{} of the entries its search led to could not be read. The first error was:\r\n{}";
		constexpr char const *mc_pEmpty = "\r\nIt found no {} although it found {} in an earlier run of this service.";
		constexpr char const *mc_pNoMembers = "\r\nIts groups have no members although they had {} in an earlier run of this service.";
		constexpr char const *mc_pNoUsers =
			"No LDAP user query found any user, although {} resources are paired with LDAP users. A directory in which every user is "
			"gone at once is taken for one that could not be read; lock those resources by hand if their users have really gone.";
		constexpr char const *mc_pClosing =
			"This report is not sent again while the directories stay incomplete; every run logs it. A run that reads them completely goes "
			"on as usual, and locks the resources whose LDAP user has really gone.";
		constexpr char const *mc_pGroupKind = "group";
		constexpr char const *mc_pUserKind = "user";
		constexpr char const *mc_pGroups = "groups";
		constexpr char const *mc_pUsers = "users";
		constexpr char const *mc_pNoErrorText = "(no error text)";
	}

	char const *CReadCompleteness::fs_ReportSubject()
	{
		return mc_pSubject;
	}

	void CReadCompleteness::f_StartRun()
	{
		m_Nodes = NVel::NContainer::TCVector<CNode>();
		m_nPairedWithoutUsers = 0;
	}

	// With user nodes that found 0 and 0 and _nPaired = 12, the run is marked with 12; had one of
	// them found 3, the mark would stay 0. Without any keyed user node it stays 0 too, since then
	// nobody looked for users.
	void CReadCompleteness::f_EndReading(mint _nPaired)
	{
		m_nPairedWithoutUsers = 0;
		bool bUserNodes = false;
		for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
		{
			// The nameless node made by f_FailedRead has the default kind EKind_Users, so without
			// the key test a stray failed read would pass for a user query that found nothing.
			if (m_Nodes[i].m_Name.m_Kind != EKind_Users || m_Nodes[i].m_Key.f_IsEmpty())
				continue;
			if (m_Nodes[i].m_nFound > 0)
				return;
			bUserNodes = true;
		}
		if (bUserNodes && _nPaired > 0)
			m_nPairedWithoutUsers = _nPaired;
	}

	CReadCompleteness::CNode *CReadCompleteness::fp_OpenNode()
	{
		if (m_Nodes.f_IsEmpty())
			return nullptr;
		CNode &Last = m_Nodes[m_Nodes.f_GetLen() - 1];
		// A negative m_nFound is the only sign that a node is open, so f_EndNode must be given
		// counts of zero or more.
		return Last.m_nFound < 0 ? &Last : nullptr;
	}

	void CReadCompleteness::f_StartNode(CNodeName const &_Name, CStr const &_Key)
	{
		// A node left open (its search failed and ended the run's reading) counts as having found nothing.
		if (CNode *pOpen = fp_OpenNode())
			pOpen->m_nFound = 0;
		CNode Node;
		Node.m_Name = _Name;
		Node.m_Key = _Key;
		if (CMemory const *pMemory = m_Memory.f_Find(_Key))
		{
			// Copied now because f_EndNode overwrites the memory, while the report still needs the
			// earlier counts.
			Node.m_nFoundBefore = pMemory->m_nFound;
			Node.m_nMembersBefore = pMemory->m_nMembers;
		}
		m_Nodes.f_Insert(Node);
	}

	void CReadCompleteness::f_FailedRead(CStr const &_ErrorText)
	{
		CNode *pNode = fp_OpenNode();
		if (!pNode)
		{
			// A read outside any node: count it on a nameless one, so the run is still incomplete.
			f_StartNode(CNodeName(), CStr());
			pNode = fp_OpenNode();
		}
		// Only the first failure stores its text: errors A, B and C leave a count of 3 and A. The
		// placeholder keeps m_FirstError non-empty, which f_GetInvariantFault requires of a node
		// with failed reads.
		if (pNode->m_nFailedReads++ == 0)
			pNode->m_FirstError = _ErrorText.f_IsEmpty() ? CStr(mc_pNoErrorText) : _ErrorText;
	}

	// Does nothing when no node is open, so a second call cannot overwrite a closed node.
	void CReadCompleteness::f_EndNode(mint _nFound, mint _nMembers)
	{
		CNode *pNode = fp_OpenNode();
		if (!pNode)
			return;
		pNode->m_nFound = _nFound;
		pNode->m_nMembers = _nMembers;
		// Finding no objects is tested first, for both kinds. The member test is for groups only,
		// as user nodes pass 0 members. Example: a group node remembered with 40 groups and 200
		// members that now finds 5 groups and 0 members fell empty, and its memory becomes 5 and
		// 200.
		if (_nFound == 0)
			pNode->m_bFellEmpty = pNode->m_nFoundBefore > 0;
		else if (pNode->m_Name.m_Kind == EKind_Groups && _nMembers == 0)
			pNode->m_bFellEmpty = pNode->m_nMembersBefore > 0;

		if (pNode->m_Key.f_IsEmpty())
			return;
		// What a node found stays the "before" of later runs; an empty answer never replaces it.
		CMemory &Memory = m_Memory[pNode->m_Key];
		if (_nFound > 0)
			Memory.m_nFound = _nFound;
		if (_nMembers > 0)
			Memory.m_nMembers = _nMembers;
		// Looking up a new key creates an entry, so a query that has never found anything would
		// leave one with two zeros, which f_GetInvariantFault rejects.
		if (Memory.m_nFound == 0 && Memory.m_nMembers == 0)
			m_Memory.f_Remove(pNode->m_Key);
	}

	bool CReadCompleteness::f_IsComplete() const
	{
		if (m_nPairedWithoutUsers > 0)
			return false;
		for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
		{
			if (m_Nodes[i].m_nFailedReads > 0 || m_Nodes[i].m_bFellEmpty)
				return false;
		}
		return true;
	}

	mint CReadCompleteness::f_CountFailedReads() const
	{
		mint nFailed = 0;
		for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
			nFailed += m_Nodes[i].m_nFailedReads;
		return nFailed;
	}

	void CReadCompleteness::f_BuildReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const
	{
		o_Message.f_AddParagraph(mc_pIntro, NVel::NQE::CQEEmailMessage::mc_pColourFailure);
		o_Text = CStr(mc_pIntro);
		for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
		{
			CNode const &Node = m_Nodes[i];
			if (Node.m_nFailedReads == 0 && !Node.m_bFellEmpty)
				continue;
			// A nameless node is reported as a user query with blank server and search fields.
			bool bGroups = Node.m_Name.m_Kind == EKind_Groups;
			CStr Text = fg_Format(mc_pNode, CStr(bGroups ? mc_pGroupKind : mc_pUserKind), Node.m_Name.m_Server, Node.m_Name.m_SearchBase,
				Node.m_Name.m_SearchScope, Node.m_Name.m_SearchFilter);
			if (Node.m_nFailedReads > 0)
				Text += fg_Format(mc_pFailed, Node.m_nFailedReads, Node.m_FirstError);
			// The second branch is reached only by group nodes that found groups without members,
			// so it quotes the earlier member count instead of the object count.
			if (Node.m_bFellEmpty && Node.m_nFound == 0)
				Text += fg_Format(mc_pEmpty, CStr(bGroups ? mc_pGroups : mc_pUsers), Node.m_nFoundBefore);
			else if (Node.m_bFellEmpty)
				Text += fg_Format(mc_pNoMembers, Node.m_nMembersBefore);
			o_Message.f_AddParagraph(Text, NVel::NQE::CQEEmailMessage::mc_pColourFailure);
			o_Text += CStr("\r\n\r\n") + Text;
		}
		if (m_nPairedWithoutUsers > 0)
		{
			CStr Text = fg_Format(mc_pNoUsers, m_nPairedWithoutUsers);
			o_Message.f_AddParagraph(Text, NVel::NQE::CQEEmailMessage::mc_pColourFailure);
			o_Text += CStr("\r\n\r\n") + Text;
		}
		o_Message.f_AddParagraph(mc_pClosing, NVel::NQE::CQEEmailMessage::mc_pColourNote);
		o_Text += CStr("\r\n\r\n") + mc_pClosing;
	}

	char const *CReadCompleteness::f_GetInvariantFault() const
	{
		for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
		{
			CNode const &Node = m_Nodes[i];
			if (Node.m_nFound < 0 && i + 1 != m_Nodes.f_GetLen())
				return "a node other than the last is still open";
			// Both sides are truth values, so the inequality catches a count without a text as
			// well as a text without a count.
			if ((Node.m_nFailedReads > 0) != !Node.m_FirstError.f_IsEmpty() || Node.m_nFailedReads < 0)
				return "a node's failed reads and its first error disagree";
			if (Node.m_bFellEmpty && Node.m_nFoundBefore == 0 && Node.m_nMembersBefore == 0)
				return "a node fell empty that never found anything";
			if (Node.m_bFellEmpty && Node.m_nFound != 0 && Node.m_nMembers != 0)
				return "a node that found objects and members counts as empty";
		}
		if (m_nPairedWithoutUsers < 0)
			return "a negative count of paired accounts without users";
		if (m_nPairedWithoutUsers > 0)
		{
			for (umint i = 0; i < m_Nodes.f_GetLen(); ++i)
			{
				if (m_Nodes[i].m_Name.m_Kind == EKind_Users && m_Nodes[i].m_nFound > 0)
					return "a run counts as without users although a user node found some";
			}
		}
		for (auto Iterator = m_Memory.f_GetIterator(); Iterator; ++Iterator)
		{
			if (Iterator.f_GetValue().m_nFound <= 0 && Iterator.f_GetValue().m_nMembers <= 0)
				return "the memory keeps a query that found nothing";
		}
		return nullptr;
	}
}
