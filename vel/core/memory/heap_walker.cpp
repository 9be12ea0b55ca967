/*
 * Supplies the parts of the heap check that do not depend on the heap's type: recording a failure,
 * comparing page states with the bytes the blocks need, checking a free list and matching a range
 * to one reservation. The commit checker takes byte ranges through f_Need in address order, joins
 * them into runs of pages and compares a finished run, and the gap before it, with what
 * VirtualQuery reports. f_Finish has to come last, because the final run and the tail of the chunk
 * are compared only there. Failures collect in the shared CHeapWalkResult, whose first message
 * stands.
 */
#include "vel/core/memory/heap_walker.h"

#include <cstdarg>
#include <cstdio>

#include <windows.h>

namespace NVel::NMem
{
	bool CHeapWalkResult::f_Fail(char const *_pFormat, ...) noexcept
	{
		if (!m_Error[0])
		{
			va_list Arguments;
			va_start(Arguments, _pFormat);
			std::vsnprintf(m_Error, sizeof(m_Error), _pFormat, Arguments);
			va_end(Arguments);
			// An empty message would read as success, so a format that yields no text still leaves
			// one character behind.
			if (!m_Error[0])
				m_Error[0] = '?';
		}
		return false;
	}

	CHeapCommitChecker::CHeapCommitChecker(CHeapWalkResult &_Result, umint _ChunkStart, umint _ChunkEnd, NContainer::CAVLStateLink *const *_ppReservations, uint32_t _Flags) noexcept
		: m_Result(_Result)
		, m_ChunkEnd(_ChunkEnd)
		, m_ppReservations(_ppReservations)
		, m_Flags(_Flags)
		, m_Checked(_ChunkStart)
	{
	}

	void CHeapCommitChecker::f_Need(umint _Low, umint _High) noexcept
	{
		if (_High <= _Low)
			return;
		umint PageLow = fg_HeapPageFloor(_Low);
		// Passing the last needed byte instead of _High keeps an end on a page boundary from
		// pulling in the next page.
		umint PageHigh = fg_HeapPageAfter(_High - 1);
		// m_RunEnd of 0 means no run is open. A range that touches or overlaps the run can only
		// extend its end, because _Low never decreases between calls.
		if (m_RunEnd && PageLow <= m_RunEnd)
		{
			if (PageHigh > m_RunEnd)
				m_RunEnd = PageHigh;
			return;
		}
		fp_Flush();
		m_RunStart = PageLow;
		m_RunEnd = PageHigh;
	}

	void CHeapCommitChecker::fp_Flush() noexcept
	{
		if (!m_RunEnd)
			return;
		// The gap since the last run holds no needed byte, so it is expected to be decommitted.
		fp_Expect(m_Checked, m_RunStart, false);
		fp_Expect(m_RunStart, m_RunEnd, true);
		m_Checked = m_RunEnd;
		m_RunEnd = 0;
	}

	void CHeapCommitChecker::f_Finish() noexcept
	{
		fp_Flush();
		fp_Expect(m_Checked, m_ChunkEnd, false);
		m_Checked = m_ChunkEnd;

		// The last reservation ends with the chunk.
		MEMORY_BASIC_INFORMATION Info;
		auto *pLast = CHeapReservation::fs_FromLink(CHeapStartTree::f_FindFloor(m_ppReservations, m_ChunkEnd - 1));
		// The state is tested first because AllocationBase is undefined for free pages.
		if (pLast && VirtualQuery(reinterpret_cast<void const *>(m_ChunkEnd), &Info, sizeof(Info)) && Info.State != MEM_FREE
			&& reinterpret_cast<umint>(Info.AllocationBase) == pLast->m_Start)
			m_Result.f_Fail("reservation 0x%llx runs on past the chunk's end 0x%llx", pLast->m_Start, m_ChunkEnd);
	}

	void CHeapCommitChecker::fp_Expect(umint _Start, umint _End, bool _bCommitted) noexcept
	{
		while (_Start < _End)
		{
			MEMORY_BASIC_INFORMATION Info;
			if (!VirtualQuery(reinterpret_cast<void const *>(_Start), &Info, sizeof(Info)))
			{
				m_Result.f_Fail("VirtualQuery failed at 0x%llx", _Start);
				return;
			}
			// A region covers pages of one state and may reach past _End, so it is cut there; the
			// next turn queries from where this one stopped.
			umint RegionEnd = reinterpret_cast<umint>(Info.BaseAddress) + Info.RegionSize;
			if (RegionEnd > _End)
				RegionEnd = _End;
			bool bCommitted = Info.State == MEM_COMMIT;
			if (Info.State == MEM_FREE)
			{
				m_Result.f_Fail("pages 0x%llx-0x%llx of a chunk are not reserved", _Start, RegionEnd);
				return;
			}
			auto *pReservation = CHeapReservation::fs_FromLink(CHeapStartTree::f_FindFloor(m_ppReservations, _Start));
			if (!pReservation || reinterpret_cast<umint>(Info.AllocationBase) != pReservation->m_Start)
			{
				m_Result.f_Fail("pages at 0x%llx belong to the reservation at %p, not to a recorded one", _Start, Info.AllocationBase);
				return;
			}
			// The ranges from fp_Flush and f_Finish do not overlap, so a committed page is counted
			// once.
			if (bCommitted)
				m_Result.m_Stats.m_CommittedBytes += RegionEnd - _Start;
			if (_bCommitted && !bCommitted)
			{
				m_Result.f_Fail("pages 0x%llx-0x%llx should be committed and are not", _Start, RegionEnd);
				return;
			}
			if (!_bCommitted && bCommitted && !(m_Flags & EHeapWalkFlag_AllowExtraCommitted))
			{
				m_Result.f_Fail("pages 0x%llx-0x%llx should be decommitted and are committed", _Start, RegionEnd);
				return;
			}
			_Start = RegionEnd;
		}
	}

	char const *fg_HeapValidateList(NContainer::CLinkedListHead const &_Head, mint _MaxMembers, mint &o_nMembers) noexcept
	{
		using CLink = NContainer::CLinkedListLink;
		o_nMembers = 0;
		uintptr_t HeadAddress = reinterpret_cast<uintptr_t>(&_Head.m_Head);
		uintptr_t Word = _Head.m_Head;
		if (!(Word & 1))
			return "head word lacks its mark";
		uintptr_t First = Word & ~uintptr_t(1);
		// A head that names itself is an empty list, which is sound and leaves the count at 0.
		if (First == HeadAddress)
			return nullptr;
		uintptr_t Previous = 0;
		uintptr_t Current = First;
		for (;;)
		{
			// Counting before the member is read ends a cycle after _MaxMembers members.
			if (++o_nMembers > _MaxMembers)
				return "more members than there can be (cycle?)";
			CLink const *pLink = CLink::fs_Link(Current);
			if ((pLink->m_Next & 1) || (pLink->m_Prev & 1) || !pLink->m_Next || !pLink->m_Prev)
				return "a member's link words are marked or null";
			// The first member has no known predecessor yet; its prev is compared after the loop,
			// once the last member is known.
			if (Previous && pLink->m_Prev != Previous)
				return "a member's prev does not name the member before it";
			Previous = Current;
			if (pLink->m_Next == HeadAddress)
				break;
			Current = pLink->m_Next;
		}
		if (CLink::fs_Link(First)->m_Prev != Previous)
			return "first.prev does not name the last member";
		return nullptr;
	}

	bool fg_HeapIsReservation(umint _Start, umint _Size) noexcept
	{
		MEMORY_BASIC_INFORMATION Info;
		if (!VirtualQuery(reinterpret_cast<void const *>(_Start), &Info, sizeof(Info)) || reinterpret_cast<umint>(Info.AllocationBase) != _Start)
			return false;
		// A reservation is contiguous, so the same base at the first and last byte covers
		// everything between.
		if (!VirtualQuery(reinterpret_cast<void const *>(_Start + _Size - 1), &Info, sizeof(Info)) || reinterpret_cast<umint>(Info.AllocationBase) != _Start)
			return false;
		// The byte after belongs to something else (or to nothing).
		if (VirtualQuery(reinterpret_cast<void const *>(_Start + _Size), &Info, sizeof(Info)) && Info.State != MEM_FREE
			&& reinterpret_cast<umint>(Info.AllocationBase) == _Start)
			return false;
		return true;
	}
}
