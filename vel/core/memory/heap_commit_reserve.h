#pragma once

// Committed pages that a heap engine keeps inside its free blocks instead of decommitting them, so
// that a block freed and requested again costs no system call. Without it every free that leaves
// whole pages empty decommits them and the next request of that size commits them again: two
// system calls per round, which dominate mixes of blocks of a few KiB and more.
//
// The reserve is bounded twice: by bytes (the engine's bound) and by ranges (mc_MaxRanges). Ranges
// are page-aligned, disjoint, and kept in the order they came in; when room is needed the oldest go
// back to the system first. A range lies wholly inside one free block, in the part of it that the
// engine would otherwise decommit (never the pages of its kept bytes, back pointer or the next
// header); the engine takes pages out of the reserve whenever it commits them for a block or a
// sentinel, and drops them when their reservation is released. The heap walker checks all of this.

#include <cstring>

#include "vel/core/types.h"

namespace NVel::NMem
{
	struct CHeapReserveRange
	{
		umint m_Start;
		umint m_End;
	};

	class CHeapCommitReserve
	{
	public:
		static constexpr mint mc_MaxRanges = 32;

		umint f_GetBytes() const noexcept
		{
			return m_Bytes;
		}
		mint f_GetCount() const noexcept
		{
			return m_nRanges;
		}
		CHeapReserveRange const &f_Get(mint _iRange) const noexcept
		{
			return m_Ranges[_iRange];
		}

		// Keeps [_Start, _End) committed in the reserve, joined to a range it touches; the oldest ranges
		// are handed to _fDecommit until it fits. False (nothing changed) when it alone exceeds the bound.
		template <typename tf_FDecommit>
		bool f_Add(umint _Start, umint _End, umint _Bound, tf_FDecommit &&_fDecommit) noexcept
		{
			umint Size = _End - _Start;
			if (Size > _Bound)
				return false;
			while (m_Bytes + Size > _Bound)
				fp_EvictOldest(_fDecommit);
			for (mint i = 0; i < m_nRanges; ++i)
			{
				CHeapReserveRange &Range = m_Ranges[i];
				if (Range.m_End == _Start || Range.m_Start == _End)
				{
					// Touches an existing range (a free block grew over the pages next to it).
					if (Range.m_End == _Start)
						Range.m_End = _End;
					else
						Range.m_Start = _Start;
					m_Bytes += Size;
					fp_JoinTouching(i);
					return true;
				}
			}
			if (m_nRanges == mc_MaxRanges)
				fp_EvictOldest(_fDecommit);
			m_Ranges[m_nRanges++] = {_Start, _End};
			m_Bytes += Size;
			return true;
		}

		// Calls _fGap for each part of [_Start, _End) that the reserve does not hold, in address order.
		template <typename tf_FGap>
		void f_ForEachGap(umint _Start, umint _End, tf_FGap &&_fGap) const
		{
			umint Cursor = _Start;
			while (Cursor < _End)
			{
				CHeapReserveRange const *pNext = nullptr;
				for (mint i = 0; i < m_nRanges; ++i)
				{
					CHeapReserveRange const &Range = m_Ranges[i];
					if (Range.m_End > Cursor && Range.m_Start < _End && (!pNext || Range.m_Start < pNext->m_Start))
						pNext = &Range;
				}
				if (!pNext)
				{
					_fGap(Cursor, _End);
					return;
				}
				if (pNext->m_Start > Cursor)
					_fGap(Cursor, pNext->m_Start);
				Cursor = pNext->m_End;
			}
		}

		// Takes [_Start, _End) out of the reserve (its pages are in use now, or going away). A range cut
		// in two when no slot is left for the upper part hands that part to _fDecommit.
		template <typename tf_FDecommit>
		void f_Remove(umint _Start, umint _End, tf_FDecommit &&_fDecommit) noexcept
		{
			for (mint i = 0; i < m_nRanges;)
			{
				CHeapReserveRange &Range = m_Ranges[i];
				if (Range.m_End <= _Start || Range.m_Start >= _End)
				{
					++i;
					continue;
				}
				umint Low = Range.m_Start < _Start ? _Start : Range.m_Start;
				umint High = Range.m_End > _End ? _End : Range.m_End;
				m_Bytes -= High - Low;
				if (Range.m_Start < _Start && Range.m_End > _End)
				{
					umint UpperEnd = Range.m_End;
					Range.m_End = _Start;
					if (m_nRanges < mc_MaxRanges)
						m_Ranges[m_nRanges++] = {_End, UpperEnd};
					else
					{
						m_Bytes -= UpperEnd - _End;
						_fDecommit(_End, UpperEnd);
					}
					return; // Ranges are disjoint: nothing else overlaps
				}
				if (Range.m_Start < _Start)
					Range.m_End = _Start;
				else if (Range.m_End > _End)
					Range.m_Start = _End;
				else
				{
					fp_RemoveAt(i);
					continue;
				}
				++i;
			}
		}

	private:
		template <typename tf_FDecommit>
		void fp_EvictOldest(tf_FDecommit &_fDecommit) noexcept
		{
			CHeapReserveRange Oldest = m_Ranges[0];
			fp_RemoveAt(0);
			m_Bytes -= Oldest.m_End - Oldest.m_Start;
			_fDecommit(Oldest.m_Start, Oldest.m_End);
		}

		void fp_RemoveAt(mint _iRange) noexcept
		{
			std::memmove(&m_Ranges[_iRange], &m_Ranges[_iRange + 1], sizeof(CHeapReserveRange) * umint(m_nRanges - _iRange - 1));
			--m_nRanges;
		}

		// After range _iRange grew: a second range it now touches joins it.
		void fp_JoinTouching(mint _iRange) noexcept
		{
			CHeapReserveRange &Grown = m_Ranges[_iRange];
			for (mint i = 0; i < m_nRanges; ++i)
			{
				if (i == _iRange)
					continue;
				CHeapReserveRange const &Other = m_Ranges[i];
				if (Other.m_End == Grown.m_Start || Other.m_Start == Grown.m_End)
				{
					if (Other.m_End == Grown.m_Start)
						Grown.m_Start = Other.m_Start;
					else
						Grown.m_End = Other.m_End;
					fp_RemoveAt(i);
					return;
				}
			}
		}

		umint m_Bytes = 0;
		mint m_nRanges = 0;
		CHeapReserveRange m_Ranges[mc_MaxRanges];
	};

	// Stands in for the reserve in engines whose page policy keeps none.
	struct CHeapNoCommitReserve
	{
	};
}
