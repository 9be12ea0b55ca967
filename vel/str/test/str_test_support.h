#pragma once

// Shared parts of the string tests: a string instance over a heap whose calls are counted (the same
// template code as the real instances, on the tracked heap), byte and unit views, and the invariant check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/str/mstr.h"
#include "vel/str/str.h"
#include "vel/str/str_counting.h"

namespace NStrTest
{
	using NVel::mint;
	using NVel::umint;
	using namespace NVel::NStr;

	using CHeapCounts = NVel::NMem::CAllocatorCallCounts;
	inline CHeapCounts &g_HeapCounts = NVel::NMem::g_CountingAllocatorCalls;

	// Heap calls made while the object lives.
	struct CCountScope
	{
		CHeapCounts m_Start = g_HeapCounts;

		CHeapCounts f_Get() const
		{
			CHeapCounts Now = g_HeapCounts;
			return {Now.m_nAlloc - m_Start.m_nAlloc, Now.m_nFree - m_Start.m_nFree, Now.m_nResize - m_Start.m_nResize,
				Now.m_nRealloc - m_Start.m_nRealloc};
		}
	};

	// The units of a string up to its stored length, as unsigned values.
	template <typename t_CStr>
	std::vector<uint32_t> fg_Units(t_CStr const &_String)
	{
		using CUnit = std::make_unsigned_t<typename t_CStr::CChar>;
		std::vector<uint32_t> Units;
		auto const *pText = _String.f_GetStr();
		for (mint i = 0; i < _String.f_GetLen(); ++i)
			Units.push_back(uint32_t(CUnit(pText[i])));
		return Units;
	}

	template <typename t_CStr>
	std::string fg_Bytes(t_CStr const &_String)
	{
		return std::string(_String.f_GetStr(), size_t(_String.f_GetLen()));
	}

	inline std::vector<uint32_t> fg_U(std::initializer_list<uint32_t> _Units)
	{
		return std::vector<uint32_t>(_Units);
	}

	inline std::vector<uint32_t> fg_U(std::string const &_Bytes)
	{
		std::vector<uint32_t> Units;
		for (char Char : _Bytes)
			Units.push_back(uint32_t((unsigned char)Char));
		return Units;
	}

	// The block-level steps the string keeps to itself, reached the way a derived class may, for the tests
	// that drive one step alone.
	template <typename t_CStr>
	struct TCStrSteps : t_CStr
	{
		static void fs_Reallocate(t_CStr &_String, mint _nKeep, umint _Size)
		{
			(_String.*&TCStrSteps::fp_Reallocate)(_nKeep, _Size);
		}
		static void fs_AddEncodedUTF32(t_CStr &_String, mint &io_Position, EStrType _Type, unsigned long const *_pText, mint _Length)
		{
			(_String.*&TCStrSteps::fp_AddEncodedUTF32)(io_Position, _Type, _pText, _Length);
		}
		template <typename t_CReader>
		static void fs_FromCodePointsUTF16(t_CStr &_String, t_CReader _Reader)
		{
			void (t_CStr::*pStep)(t_CReader) = &TCStrSteps::template fp_FromCodePointsUTF16<t_CReader>;
			(_String.*pStep)(_Reader);
		}
	};

	// The multi-width string's decoders, for the test that checks a plain source is shared.
	struct CMStrSteps : CMStr
	{
		static CMStr fs_DecodeUTF8(char const *_pText, CStr const *_pSource)
		{
			return fsp_DecodeUTF8(_pText, _pSource);
		}
	};
}

// After every step: the block is consistent with itself and with the heap.
#define DStrCheck(d_String)                                                                                  \
	do                                                                                                         \
	{                                                                                                          \
		char const *pFault_ = (d_String).f_GetInvariantFault();                                                \
		ASSERT_TRUE(pFault_ == nullptr) << #d_String << ": " << pFault_;                                          \
	} while (false)

#define DStrCheckBuilding(d_String)                                                                          \
	do                                                                                                         \
	{                                                                                                          \
		char const *pFault_ = (d_String).f_GetInvariantFault(true);                                            \
		ASSERT_TRUE(pFault_ == nullptr) << #d_String << ": " << pFault_;                                      \
	} while (false)
