// The memory's bookkeeping across runs: its times moved with a clock change, the miss marks of the
// change stages, and a memory that is not known (unreadable, or set aside as damaged and rebuilt).

#include "authintegration/sync/guard/sync_read_completeness.h"

#include <set>

#include "authintegration/sync/guard/sync_read_completeness_shared.h"

namespace NAuthIntegration
{
	using namespace NReadCompleteness;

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
		// The run before this one ended this stage too: the leavers both let follow were changed now.
		int64_t Run = m_Memory.m_MissedRun[_Kind];
		if (Run >= 0 && Run + 1 == m_Memory.m_nRuns)
		{
			if (_Kind == EMissMark_Lock)
				fp_ForgetConfirmedLeavers(EReadKind_Users);
			else if (_Kind == EMissMark_GroupMark)
				fp_ForgetConfirmedLeavers(EReadKind_Groups);
		}
		m_Memory.m_Missed[_Kind] = static_cast<std::set<uint64_t> &&>(m_Collecting[_Kind]);
		m_Memory.m_MissedRun[_Kind] = m_Memory.m_nRuns;
		m_Collecting[_Kind].clear();
	}

	void CReadCompleteness::fp_ForgetConfirmedLeavers(EReadKind _Kind)
	{
		std::vector<CStr> Emptied;
		for (auto Iterator = m_Memory.m_Nodes.f_GetIterator(); Iterator; ++Iterator)
		{
			CNodeMemory &Node = Iterator.f_GetValue();
			if (Node.m_Kind != _Kind)
				continue;
			std::erase_if(Node.m_Leavers, [](CLeaver const &_Leaver) { return _Leaver.m_bConfirmed; });
			if (Node.f_IsEmpty())
				Emptied.push_back(Iterator.f_GetKey());
		}
		for (CStr const &Key : Emptied)
			m_Memory.m_Nodes.f_Remove(Key);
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
}
