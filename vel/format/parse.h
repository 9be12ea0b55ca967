#pragma once

// The reverse of the format engine: a pattern in the placeholder syntax is matched against an input
// text; literal text must appear as it stands and each placeholder reads one value into a variable.
//
//   unsigned int Data1; unsigned short Data2, Data3, Data4; long long Data5;
//   CStrParse Parse("{{{nfh}-{nfh}-{nfh}-{nfh}-{nfh}}");
//   Parse.f_AddArgument(Data1); ... Parse.f_AddArgument(Data5);
//   mint nFields; char const *pEnd = Parse.f_Parse(pGuidText, nFields);
//
// No errors are reported: the caller learns how far the parse got from the returned input position
// and the fields count. The pattern and the variables must outlive the object, and the input must not
// be the text of a string variable of the same parse (filling it would move the text being read).

#include <cstdint>
#include <new>
#include <type_traits>

#include "vel/core/memory/heap_combined.h"
#include "vel/core/types.h"
#include "vel/core/containers/vector.h"
#include "vel/format/parse_target.h"
#include "vel/str/str.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// The part of the parse object that the matching loop and the targets see.
	class CStrParseBase
	{
	public:
		static constexpr mint mc_ParseErrorIndex = -16324;

		CStrParseBase(CStrParseBase const &) = delete;
		CStrParseBase &operator=(CStrParseBase const &) = delete;

		char const *f_Parse(char const *_pInput, mint &o_nFields, EStrType _InputType = EStrType_OneUnit)
		{
			return fp_Parse(m_pPattern, _pInput, *this, _InputType, o_nFields);
		}

		// The target at an index; null when missing or empty.
		CStrParseTarget *f_GetTarget(mint _Index) const noexcept
		{
			if (_Index < 0 || umint(_Index) >= m_nTargets)
				return nullptr;
			return reinterpret_cast<CStrParseTarget *>(m_pTargets[_Index] & ~uintptr_t(3));
		}

		mint f_TakeNextIndex() noexcept
		{
			return m_NextIndex++;
		}

		mint f_GetNextIndex() const noexcept
		{
			return m_NextIndex;
		}

		umint f_GetTargetCount() const noexcept
		{
			return m_nTargets;
		}

		char const *f_GetPattern() const noexcept
		{
			return m_pPattern;
		}

	protected:
		// Matches _pPattern against _pInput; returns the input position reached and the number of
		// placeholders whose target was called. A null or empty pattern returns the input unchanged.
		static char const *fp_Parse(char const *_pPattern, char const *_pInput, CStrParseBase &_Parse, EStrType _InputType, mint &o_nFields);

		explicit CStrParseBase(char const *_pPattern, uintptr_t *_pInlineSlots) noexcept
			: m_pTargets(_pInlineSlots)
			, m_pPattern(_pPattern)
		{
		}
		~CStrParseBase() = default;

		umint m_nTargets = 0;
		mint m_NextIndex = 0;
		uintptr_t *m_pTargets;
		char const *m_pPattern;
	};

	template <typename t_CTraits, typename t_CAllocator = NMem::CAllocator_Heap>
	class TCStrParse : public CStrParseBase
	{
		static_assert(std::is_same_v<typename t_CTraits::CChar, char>, "patterns and inputs are 8-bit");

	public:
		using CAllocator = t_CAllocator;
		static constexpr mint mc_nInlineSlots = 16;
		static constexpr mint mc_nArenaWords = 64;

		explicit TCStrParse(char const *_pPattern) noexcept
			: CStrParseBase(_pPattern, m_InlineSlots)
		{
		}

		~TCStrParse()
		{
			for (umint i = 0; i < m_nTargets; ++i)
			{
				uintptr_t Entry = m_pTargets[i];
				auto *pTarget = reinterpret_cast<CStrParseTarget *>(Entry & ~uintptr_t(3));
				if (!pTarget)
					continue;
				if (Entry & CStrParseTarget::mc_Flag_Destruct)
					pTarget->~CStrParseTarget();
				if (Entry & CStrParseTarget::mc_Flag_Heap)
					t_CAllocator::f_Free(pTarget);
			}
		}

		// The variable's current value is what a number target keeps when the input has no digits.
		void f_AddArgument(unsigned int &_Value)
		{
			fp_Emplace<TCStrParseType_Number<unsigned int>>(_Value);
		}
		void f_AddArgument(unsigned short &_Value)
		{
			fp_Emplace<TCStrParseType_Number<unsigned short>>(_Value);
		}
		void f_AddArgument(long long &_Value)
		{
			fp_Emplace<TCStrParseType_Number<long long>>(_Value);
		}
		void f_AddArgument(CStr &_Value)
		{
			fp_Emplace<CStrParseType_String>(_Value);
		}
		// Any other type would be read into a variable of the wrong width.
		template <typename t_CValue>
		void f_AddArgument(t_CValue &) = delete;

		mint f_GetArenaWordsUsed() const noexcept
		{
			return m_ArenaWordsUsed;
		}

		umint f_GetVectorLength() const noexcept
		{
			return m_Vector.f_GetLen();
		}

	private:
		// Entries: 16 inline, then the vector, whose length (its capacity here) doubles: 32, 64, ...
		// Growing it may raise the vector's out-of-memory exception.
		void fp_PushArgument(CStrParseTarget *_pTarget, uintptr_t _Flags)
		{
			mint Index = mint(m_nTargets);
			if (Index >= mc_nInlineSlots && umint(Index) >= m_Vector.f_GetLen())
			{
				bool bNew = m_Vector.f_IsEmpty();
				m_Vector.f_SetLen(umint(Index) * 2);
				if (bNew)
				{
					for (mint i = 0; i < mc_nInlineSlots; ++i)
						m_Vector.f_GetArray()[i] = m_InlineSlots[i];
				}
				m_pTargets = m_Vector.f_GetArray();
			}
			m_pTargets[Index] = reinterpret_cast<uintptr_t>(_pTarget) | (_Flags & 3);
			++m_nTargets;
		}

		template <typename t_CTarget, typename t_CValue>
		void fp_Emplace(t_CValue &_Value)
		{
			constexpr mint c_Words = t_CTarget::mc_ArenaWords;
			static_assert(sizeof(t_CTarget) <= sizeof(uintptr_t) * c_Words, "target larger than its arena words");
			static_assert(alignof(t_CTarget) <= alignof(uintptr_t), "targets are word-aligned");
			uintptr_t Flags = t_CTarget::mc_EntryFlags;
			void *pMemory;
			if (m_ArenaWordsUsed + c_Words <= mc_nArenaWords)
			{
				pMemory = &m_Arena[m_ArenaWordsUsed];
				m_ArenaWordsUsed += int32_t(c_Words);
			}
			else
			{
				umint Size = sizeof(uintptr_t) * c_Words;
				pMemory = t_CAllocator::f_Alloc(Size);
				Flags |= CStrParseTarget::mc_Flag_Heap;
				if (!pMemory)
				{
					// Keeps its index; a placeholder that reaches it ends the parse.
					fp_PushArgument(nullptr, CStrParseTarget::mc_Flag_Heap);
					return;
				}
			}
			CStrParseTarget *pTarget = new (pMemory) t_CTarget(_Value);
			try
			{
				fp_PushArgument(pTarget, Flags);
			}
			catch (...)
			{
				if (Flags & CStrParseTarget::mc_Flag_Heap)
					t_CAllocator::f_Free(pTarget);
				throw;
			}
		}

		uintptr_t m_InlineSlots[mc_nInlineSlots] = {};
		NContainer::TCVector<uintptr_t, t_CAllocator> m_Vector;
		uintptr_t m_Arena[mc_nArenaWords];
		int32_t m_ArenaWordsUsed = 0;
	};

	using CStrParse = TCStrParse<CStrTraits_CStr>;
}
