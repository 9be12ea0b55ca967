#pragma once

// How completely a synchronisation run read the directories, and what each query node found in the
// earlier runs of this service.
//
// A directory object that a run did not see is not thereby gone: the read may have failed. So a run
// counts as complete only when
//   - every read that a node's search led to succeeded (the members and nested groups read on their
//     own because the search did not return them; a read that answers with an error of any code, or
//     with no entry at all, is a failed read), and
//   - no node that found users or groups (or group members) in an earlier run finds none now: an
//     access rule that hides a whole branch from the bind account answers "nothing here" without
//     any error.
// An incomplete run still creates, pairs, renames and updates what it read, but takes nothing it did
// not see for gone: no lock, no disable, no membership removal, no group marked deleted (the change
// stages ask CDirectorySync::fp_AbsenceKnown). A permanently unreadable entry therefore holds back
// only those changes, never the creation of new accounts.
//
//   f_StartRun                       the last run's nodes are forgotten (the memory stays)
//   f_StartNode(kind, names, key)    the reads that follow belong to this node
//     f_FailedRead(text) ...         one listed object that could not be read
//   f_EndNode(found, members)        what the node found: checked against the memory, then kept
//   f_EndReading(paired)             no user node found a user while the server has paired accounts
//   f_IsComplete                     no failed read, no node fallen empty, not emptied of users
//
// The memory is keyed by the query itself (kind, server, port, search base, scope, filter and name
// attributes), not by the node's place in the settings file: an edited file neither mixes two nodes
// up nor carries what one query found over to a changed one. It lives as long as the integration
// object: a pause and resume keeps it, a restart begins without it, so "found before" means "since
// this service started". The first run after a restart has no memory to go by: there, user queries
// that all find nothing while the server holds unlocked accounts paired with directory users count as
// a failed read too (a hidden branch is far likelier than a directory that lost every user at once).

#include <cstdint>

#include "appobjects/smtp/smtp_mailer.h"
#include "vel/core/containers/map.h"
#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;
	using NVel::NStr::CStr;

	class CReadCompleteness
	{
	public:
		enum EKind
		{
			EKind_Groups,
			EKind_Users,
		};

		// How reports name a node.
		struct CNodeName
		{
			EKind m_Kind = EKind_Users;
			CStr m_Server;
			CStr m_SearchBase;
			CStr m_SearchScope;
			CStr m_SearchFilter;
		};

		// One node of the current run.
		struct CNode
		{
			CNodeName m_Name;
			CStr m_Key;
			int32_t m_nFailedReads = 0;
			CStr m_FirstError;
			mint m_nFound = -1; // -1 while the node is being read
			mint m_nMembers = 0;
			// What the memory held when the node began (0: it never found any).
			mint m_nFoundBefore = 0;
			mint m_nMembersBefore = 0;
			bool m_bFellEmpty = false;
		};

		void f_StartRun();
		void f_StartNode(CNodeName const &_Name, CStr const &_Key);
		void f_FailedRead(CStr const &_ErrorText);
		// _nFound: objects with a name the node's search gave; _nMembers: member GUIDs its groups got (0
		// for a user node).
		void f_EndNode(mint _nFound, mint _nMembers);
		// After every node was read: _nPaired is the count of unlocked server accounts paired with a
		// directory user. Every user node finding none while _nPaired > 0 makes the run incomplete.
		void f_EndReading(mint _nPaired);
		// The paired accounts of a run in which no user node found a user (0 when some found users).
		mint f_PairedWithoutUsers() const
		{
			return m_nPairedWithoutUsers;
		}

		bool f_IsComplete() const;
		mint f_CountFailedReads() const;
		NVel::NContainer::TCVector<CNode> const &f_Nodes() const
		{
			return m_Nodes;
		}

		// The report of an incomplete run: one paragraph per node that fell short, and the notes. The
		// plain text is what the log gets.
		void f_BuildReport(NVel::NQE::CQEEmailSMTP::CMessage &o_Message, CStr &o_Text) const;
		static char const *fs_ReportSubject();

		// Null when sound: only the last node may still be open, failed reads come with their first
		// error, a node fell empty only after the memory had seen it find something, and the memory
		// keeps no empty counts.
		char const *f_GetInvariantFault() const;

	private:
		struct CMemory
		{
			mint m_nFound = 0;
			mint m_nMembers = 0;
		};

		CNode *fp_OpenNode();

		NVel::NContainer::TCVector<CNode> m_Nodes;
		NVel::NContainer::TCMap<CStr, CMemory> m_Memory;
		mint m_nPairedWithoutUsers = 0;
	};
}
