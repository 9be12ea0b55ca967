#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/format/format_args.h"
#include "vel/format/format_float.h"
#include "vel/format/format_int.h"
#include "vel/format/format_options.h"
#include "vel/format/format_output.h"
#include "vel/format/format_string.h"
#include "vel/str/str_fixed.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	class CMStr;

	// Positional format engine: a pattern with "{}" placeholders, arguments added in order, rendered
	// into the output of t_COutput (TCFormatOutput says how). Never throws for a faulty pattern: fault
	// texts are written into the output. The pattern and the arguments' variables must outlive it.
	template <typename t_COutput, typename t_CHeap = typename TCFormatOutput<t_COutput>::CHeap>
	class TCFormat
	{
	public:
		using COutputTraits = TCFormatOutput<t_COutput>;
		using COutput = typename COutputTraits::COutput;
		using CChar = typename COutputTraits::CChar;
		using CFormatChar = typename COutputTraits::CFormatChar;
		using CHeap = t_CHeap;
		using CArgument = TICStrFormatType<TCFormat>;

		static constexpr mint mc_nInlineSlots = 16;
		static constexpr mint mc_nArenaWords = 64;
		static constexpr mint mc_ParseErrorIndex = -16324;

		explicit TCFormat(CFormatChar const *_pFormat, EStrType _Encoding = EStrType_OneUnit) noexcept
			: m_pFormat(_pFormat)
			, m_Encoding(int32_t(_Encoding))
		{
		}

		TCFormat(TCFormat const &) = delete;
		TCFormat &operator=(TCFormat const &) = delete;

		~TCFormat()
		{
			mint nStored = fp_StoredCount();
			for (mint i = 0; i < nStored; ++i)
				fp_DestroyEntry(m_pArguments[i]);
			fp_FreeArgumentVector();
		}

		// Integers: the variable is read at every rendering, so it must outlive the format object.
		template <typename t_CInt>
			requires(std::is_integral_v<t_CInt> && !std::is_same_v<t_CInt, bool>)
		void f_AddArgument(t_CInt const &_Value) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_Int<TCFormat, t_CInt const &, TCStrFormatType_Int_OptionsStatic<t_CInt const &>>>(_Value);
		}

		// A temporary would be gone by the time it is rendered.
		template <typename t_CInt>
			requires(std::is_integral_v<t_CInt> && !std::is_same_v<t_CInt, bool>)
		void f_AddArgument(t_CInt const &&_Value) = delete;

		// Floating point: read at every rendering, like the integers.
		template <typename t_CFloat>
			requires(std::is_same_v<t_CFloat, double> || std::is_same_v<t_CFloat, float>)
		void f_AddArgument(t_CFloat const &_Value) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_Float<TCFormat, t_CFloat>>(_Value);
		}

		template <typename t_CFloat>
			requires(std::is_same_v<t_CFloat, double> || std::is_same_v<t_CFloat, float>)
		void f_AddArgument(t_CFloat const &&_Value) = delete;

		// C text: the pointer and its length are taken now (null is the empty text).
		void f_AddArgument(char const *_pText) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_String<TCFormat, char const, EStrType_OneUnit>>(_pText);
		}

		// Text given by pointer and length (one unit per character); a negative length or null is the empty text.
		void f_AddArgument(char const *_pText, mint _Length) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_String<TCFormat, char const, EStrType_OneUnit>>(_pText, _Length);
		}

		// 16-bit C text (UCS-2), for the outputs that take 16-bit text.
		void f_AddArgument(wchar_t const *_pText) noexcept
			requires(NFormat::mc_bFormatTakesText<TCFormat, wchar_t>)
		{
			fp_EmplaceArgument<TCStrFormatType_String<TCFormat, wchar_t const, EStrType_OneUnit>>(_pText);
		}

		void f_AddArgument(wchar_t const *_pText, mint _Length) noexcept
			requires(NFormat::mc_bFormatTakesText<TCFormat, wchar_t>)
		{
			fp_EmplaceArgument<TCStrFormatType_String<TCFormat, wchar_t const, EStrType_OneUnit>>(_pText, _Length);
		}

		// Dynamic strings of either heap, by reference: read at every rendering.
		template <typename t_CTraits>
			requires(NFormat::mc_bFormatTakesText<TCFormat, typename t_CTraits::CChar>)
		void f_AddArgument(TCStr<t_CTraits> const &_String) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_TStr<TCFormat, TCStr<t_CTraits>, 1>>(_String);
		}

		template <typename t_CTraits>
		void f_AddArgument(TCStr<t_CTraits> const &&_String) = delete;

		// A CMStr is converted now and owned by the argument (format_mstr.h); a temporary is fine.
		template <typename t_CMStr>
			requires(std::is_same_v<t_CMStr, CMStr>)
		void f_AddArgument(t_CMStr const &_String) noexcept
		{
			using CArgumentImp = TCStrFormatType_TStr<TCFormat, t_CMStr, 0>;
			CStr Text;
			if (!CArgumentImp::fs_Convert(_String, Text))
			{
				fp_PushArgument(nullptr, CArgument::mc_Flag_Heap);
				return;
			}
			fp_EmplaceArgument<CArgumentImp>(static_cast<CStr &&>(Text));
		}

		// Pointers: the value is copied; 16 hexadecimal digits by default. Wide text is no pointer: it
		// waits for its own argument type rather than print as an address.
		template <typename t_CPointee>
			requires(!std::is_same_v<std::remove_cv_t<t_CPointee>, char> && !std::is_same_v<std::remove_cv_t<t_CPointee>, wchar_t>)
		void f_AddArgument(t_CPointee *_pPointer) noexcept
		{
			using CArgument = TCStrFormatType_Int<TCFormat, umint, typename TCStringFormatter<TCFormat, void *>::CPtrOptions>;
			fp_EmplaceArgument<CArgument>(umint(reinterpret_cast<uintptr_t>(_pPointer)));
		}

		// Fixed-capacity char strings, by reference.
		template <mint t_Capacity>
		void f_AddArgument(TCStrImp_Fixed<char, t_Capacity> const &_String) noexcept
		{
			fp_EmplaceArgument<TCStrFormatType_TStr<TCFormat, TCStrImp_Fixed<char, t_Capacity>, 1>>(_String);
		}

		template <mint t_Capacity>
		void f_AddArgument(TCStrImp_Fixed<char, t_Capacity> const &&_String) = delete;

		static constexpr bool mc_bNoThrow = COutputTraits::mc_bNoThrow;

		// Renders into a new string: a fixed one is cleared, tagged 1 and terminated first; a dynamic one
		// starts empty and, when its growth throws, is released before the exception passes on.
		COutput f_GetStr() noexcept(mc_bNoThrow)
		{
			COutput Output;
			f_FormatInto(Output);
			return Output;
		}

		// Renders into the caller's output, replacing its content.
		void f_FormatInto(COutput &o_Output) noexcept(mc_bNoThrow)
		{
			if constexpr (COutputTraits::mc_bFixed)
			{
				o_Output.f_Clear();
				o_Output.f_SetType(EStrType_OneUnit);
			}
			m_NextIndex = 0;
			fp_Format(m_pFormat, EStrType(m_Encoding), o_Output);
		}

		// Renders after the content of a dynamic output, which is kept.
		void f_FormatAppend(COutput &io_Output)
			requires(!COutputTraits::mc_bFixed)
		{
			m_NextIndex = 0;
			fp_FormatAppend(m_pFormat, EStrType(m_Encoding), io_Output);
		}

		// For the argument types: the argument at an index (null when missing or empty), and the next
		// sequential index, taken and advanced.
		CArgument *f_GetArgument(mint _Index) const noexcept
		{
			if (_Index < 0 || umint(_Index) >= m_nArguments || _Index >= fp_StoredCount())
				return nullptr;
			return reinterpret_cast<CArgument *>(m_pArguments[_Index] & ~uintptr_t(3));
		}

		mint f_TakeNextIndex() noexcept
		{
			return m_NextIndex++;
		}

		mint f_GetNextIndex() const noexcept
		{
			return m_NextIndex;
		}

		umint f_GetArgumentCount() const noexcept
		{
			return m_nArguments;
		}

		// The entry's flag bits (heap, destructor), 0 for a lost entry.
		uintptr_t f_GetArgumentFlags(mint _Index) const noexcept
		{
			if (_Index < 0 || umint(_Index) >= m_nArguments || _Index >= fp_StoredCount())
				return 0;
			return m_pArguments[_Index] & uintptr_t(3);
		}

		mint f_GetArenaWordsUsed() const noexcept
		{
			return m_ArenaWordsUsed;
		}

		mint f_GetVectorLength() const noexcept
		{
			return m_VectorLength;
		}

	private:
		// The rendering cores (format_render.h).
		void fp_Format(CFormatChar const *_pFormat, EStrType _Encoding, COutput &io_Output) noexcept(mc_bNoThrow);
		void fp_FormatAppend(CFormatChar const *_pFormat, EStrType _Encoding, COutput &io_Output)
			requires(!COutputTraits::mc_bFixed);

		// Appends an argument entry: an object address with the flags in bits 0 and 1.
		void fp_PushArgument(CArgument *_pArgument, uintptr_t _Flags) noexcept
		{
			uintptr_t Entry = reinterpret_cast<uintptr_t>(_pArgument) | (_Flags & 3);
			mint Index = mint(m_nArguments);
			if (Index >= mc_nInlineSlots && (!m_pVector || m_VectorLength <= Index))
				fp_GrowVector(Index * 2);
			if (Index >= fp_Capacity())
			{
				// No room for the entry: it reads as empty; the object cannot be reached, so it goes now.
				fp_DestroyEntry(Entry);
				++m_nArguments;
				return;
			}
			m_pArguments[Index] = Entry;
			++m_nArguments;
		}

		void fp_Render(CFormatChar const *_pFormat, EStrType _Encoding, COutput &io_Output, mint _Position) noexcept(mc_bNoThrow);

		template <typename t_CArgumentImp, typename... tp_CValue>
		void fp_EmplaceArgument(tp_CValue &&..._Values) noexcept
		{
			constexpr mint c_Words = t_CArgumentImp::mc_ArenaWords;
			static_assert(sizeof(t_CArgumentImp) <= sizeof(uintptr_t) * c_Words, "argument object larger than its arena words");
			static_assert(alignof(t_CArgumentImp) <= alignof(uintptr_t), "argument objects are word-aligned");
			uintptr_t Flags = t_CArgumentImp::mc_EntryFlags;
			void *pMemory;
			if (m_ArenaWordsUsed + c_Words <= mc_nArenaWords)
			{
				pMemory = &m_Arena[m_ArenaWordsUsed];
				m_ArenaWordsUsed += int32_t(c_Words);
			}
			else
			{
				pMemory = CHeap::fs_Alloc(sizeof(uintptr_t) * c_Words);
				Flags |= CArgument::mc_Flag_Heap;
				if (!pMemory)
				{
					// Keeps its index: the placeholder renders as out of range, later arguments keep theirs.
					fp_PushArgument(nullptr, CArgument::mc_Flag_Heap);
					return;
				}
			}
			CArgument *pArgument = new (pMemory) t_CArgumentImp(static_cast<tp_CValue &&>(_Values)...);
			fp_PushArgument(pArgument, Flags);
		}

		mint fp_Capacity() const noexcept
		{
			return m_pVector ? m_VectorLength : mc_nInlineSlots;
		}

		// Entries that are stored (lost ones inside the range read as 0).
		mint fp_StoredCount() const noexcept
		{
			mint Capacity = fp_Capacity();
			return mint(m_nArguments) < Capacity ? mint(m_nArguments) : Capacity;
		}

		static void fp_DestroyEntry(uintptr_t _Entry) noexcept
		{
			CArgument *pArgument = reinterpret_cast<CArgument *>(_Entry & ~uintptr_t(3));
			if (!pArgument)
				return;
			if (_Entry & CArgument::mc_Flag_Destruct)
				pArgument->~CArgument();
			if (_Entry & CArgument::mc_Flag_Heap)
				CHeap::fs_Free(pArgument);
		}

		// The vector is plain storage whose length is its capacity: 32, 64, 128...
		void fp_GrowVector(mint _NewLength) noexcept
		{
			if (_NewLength <= 0 || umint(_NewLength) > (~umint(0) >> 4))
				return;
			uintptr_t *pNew = static_cast<uintptr_t *>(CHeap::fs_Alloc(sizeof(uintptr_t) * umint(_NewLength)));
			if (!pNew)
				return;
			mint nOld = fp_StoredCount();
			for (mint i = 0; i < _NewLength; ++i)
				pNew[i] = i < nOld ? m_pArguments[i] : 0;
			if (m_pVector)
				CHeap::fs_Free(m_pVector);
			m_pVector = pNew;
			m_VectorLength = _NewLength;
			m_pArguments = m_pVector;
		}

		void fp_FreeArgumentVector() noexcept
		{
			if (m_pVector)
				CHeap::fs_Free(m_pVector);
			m_pVector = nullptr;
			m_VectorLength = 0;
			m_pArguments = m_InlineSlots;
		}

		umint m_nArguments = 0;
		mint m_NextIndex = 0;
		uintptr_t *m_pArguments = m_InlineSlots;
		CFormatChar const *m_pFormat;
		int32_t m_Encoding;
		uintptr_t m_InlineSlots[mc_nInlineSlots] = {};
		uintptr_t *m_pVector = nullptr;
		mint m_VectorLength = 0;
		uintptr_t m_Arena[mc_nArenaWords];
		int32_t m_ArenaWordsUsed = 0;
	};
}

#include "vel/format/format_render.h"
