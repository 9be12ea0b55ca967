#pragma once

// TCVector: the framework's growable array. The object is one pointer; capacity, length and the
// elements share one heap block. Capacities are powers of two of at least 16; a block is kept while
// need <= capacity <= 2 × need, so a length moving around a power of two does not reallocate on every
// step, while a vector that shrinks to a quarter of its capacity gives the memory back. A vector has a
// block exactly when its length is at least 1.
//
//   block: capacity (8 bytes) | length (8 bytes) | elements ...

#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/core/containers/sort_default.h"
#include "vel/core/types.h"

namespace NVel::NContainer
{
	class CExceptionList : public NException::TCException<NException::CNormalExceptionTag>
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionList";
		using TCException::TCException;
	};

	class CExceptionListBoundCheck : public CExceptionList
	{
	public:
		static constexpr char const *mc_pClassName = "CExceptionListBoundCheck";
		using CExceptionList::CExceptionList;
	};

	inline constexpr char const *mc_pVectorSourceFile = "core/general/vel_list_vector";

	class CVectorBoundsCheck
	{
	public:
		// Raises CExceptionListBoundCheck "Tried to access element outside list".
		[[noreturn]] static void fs_CheckBounds();
	};

	// Policies; every vector in the system uses these three and one of the two heaps.
	class CVectorBoundsCheckDefault
	{
	public:
		static constexpr bool mc_bCheck = true;
	};

	class CVectorData
	{
	public:
		static constexpr umint mc_HeaderSize = 16;
	};

	template <mint t_MinCapacity>
	class TCVectorStaticData_GrowDouble
	{
	public:
		static_assert(t_MinCapacity > 0 && (t_MinCapacity & (t_MinCapacity - 1)) == 0, "the smallest capacity is a power of two");

		// The smallest power of two that is at least _Length, and at least t_MinCapacity. 0 when there is
		// none in 64 bits (lengths above 2^63).
		static constexpr umint fs_GetNeed(umint _Length) noexcept
		{
			if (_Length <= umint(t_MinCapacity))
				return umint(t_MinCapacity);
			if (_Length > (umint(1) << 63))
				return 0;
			return std::bit_ceil(_Length);
		}

		static constexpr bool fs_Keeps(umint _Capacity, umint _Need) noexcept
		{
			// capacity <= 2 × need, without overflowing for a need of 2^63
			return _Need <= _Capacity && _Capacity - _Need <= _Need;
		}
	};

	namespace NPrivate
	{
		struct CVectorHeader
		{
			umint m_Capacity;
			umint m_Length;
		};
		static_assert(sizeof(CVectorHeader) == CVectorData::mc_HeaderSize);

		// The vector's out-of-memory exception, with the function text of the operation that asked.
		[[noreturn]] void fg_ThrowVectorOutOfMemory(char const *_pFunction, int32_t _Line);

		// "NVel::NContainer::TCVector<all five arguments>::member" in the spelling of the exception texts
		// (every argument named, "> >" between closing brackets). Written once into the caller's buffer.
		void fg_BuildVectorFunctionText(char const *const (&_pArguments)[5], char const *_pMember, char *o_pBuffer, mint _BufferSize) noexcept;

		// How an element type is carried to a new block: plain types by bytes, the rest moved and destroyed.
		template <typename t_CType>
		inline constexpr bool mc_bVectorPlain = std::is_trivially_copyable_v<t_CType> && std::is_trivially_destructible_v<t_CType>;
	}

	template <typename t_CType, typename t_CAllocator = NMem::CAllocator_Heap, typename t_CBoundsCheck = CVectorBoundsCheckDefault,
		typename t_CData = CVectorData, typename t_CGrow = TCVectorStaticData_GrowDouble<16>>
	class TCVector
	{
	public:
		using CType = t_CType;
		using CHeader = NPrivate::CVectorHeader;
		using CGrow = t_CGrow;

		static_assert(alignof(t_CType) <= 16, "elements start 16 bytes into a 16-byte aligned block");

		static constexpr bool mc_bPlain = NPrivate::mc_bVectorPlain<t_CType>;
		static constexpr umint mc_HeaderSize = CVectorData::mc_HeaderSize;
		// Largest capacity whose block size, rounded up to 32 bytes, still fits in 64 bits.
		static constexpr umint mc_MaxCapacity = (~umint(0) - 47) / sizeof(t_CType);

		// Lines of the out-of-memory exception per operation.
		static constexpr int32_t mc_LineMakeRoom = 847;
		static constexpr int32_t mc_LineMakeNewRoom = 891;
		static constexpr int32_t mc_LineGrow = 2169;
		static constexpr int32_t mc_LineSetLen = 2222;

		// Block request for a capacity: header and elements rounded up to the heap's 32-byte granule.
		static constexpr umint fs_BlockSize(umint _Capacity) noexcept
		{
			return (_Capacity * sizeof(t_CType) + 47) & ~umint(31);
		}

		// -----------------------------------------------------------------------------------------------
		// Construction

		constexpr TCVector() noexcept = default;

		TCVector(TCVector const &_Other)
		{
			fp_CopyFrom(_Other);
		}

		TCVector(TCVector &&_Other) noexcept
			: m_pBlock(_Other.m_pBlock)
		{
			_Other.m_pBlock = nullptr;
		}

		TCVector &operator=(TCVector const &_Other)
		{
			if (this != &_Other)
				fp_CopyFrom(_Other);
			return *this;
		}

		TCVector &operator=(TCVector &&_Other) noexcept
		{
			if (this != &_Other)
			{
				fp_DestroyAll();
				m_pBlock = _Other.m_pBlock;
				_Other.m_pBlock = nullptr;
			}
			return *this;
		}

		~TCVector()
		{
			fp_DestroyAll();
		}

		// -----------------------------------------------------------------------------------------------
		// Reading

		umint f_GetLen() const noexcept
		{
			return m_pBlock ? m_pBlock->m_Length : 0;
		}
		bool f_IsEmpty() const noexcept
		{
			return !m_pBlock;
		}
		umint f_GetCapacity() const noexcept
		{
			return m_pBlock ? m_pBlock->m_Capacity : 0;
		}
		t_CType *f_GetArray() const noexcept
		{
			return m_pBlock ? fs_Elements(m_pBlock) : nullptr;
		}
		std::pair<t_CType *, t_CType *> f_GetRange() const noexcept
		{
			if (!m_pBlock)
				return {nullptr, nullptr};
			t_CType *pFirst = fs_Elements(m_pBlock);
			return {pFirst, pFirst + m_pBlock->m_Length};
		}

		t_CType &operator[](umint _Index) noexcept(!t_CBoundsCheck::mc_bCheck)
		{
			fp_CheckIndex(_Index);
			return fs_Elements(m_pBlock)[_Index];
		}
		t_CType const &operator[](umint _Index) const noexcept(!t_CBoundsCheck::mc_bCheck)
		{
			fp_CheckIndex(_Index);
			return fs_Elements(m_pBlock)[_Index];
		}

		// A pointer to an element; increments move it one element on.
		using CIterator = t_CType *;

		// (current, end): null at the end, else one element past current.
		static t_CType *f_GetNext(t_CType *_pCurrent, t_CType *_pEnd) noexcept
		{
			return _pCurrent == _pEnd ? nullptr : _pCurrent + 1;
		}

		t_CType *begin() const noexcept
		{
			return f_GetRange().first;
		}
		t_CType *end() const noexcept
		{
			return f_GetRange().second;
		}

		// -----------------------------------------------------------------------------------------------
		// Length changes

		// The exact form always makes a block of exactly _Length slots; the other follows the growth rule.
		// New elements are default-constructed; plain ones are left as the heap gives them.
		void f_SetLen(umint _Length, bool _bExact = false)
		{
			umint OldLength = f_GetLen();
			if (_Length == OldLength)
				return;
			if (_Length == 0)
			{
				fp_DestroyAll();
				return;
			}
			umint Capacity;
			if (_bExact)
				Capacity = _Length;
			else
			{
				Capacity = fp_NeedOrThrow(_Length, mc_LineSetLen);
				if (m_pBlock && t_CGrow::fs_Keeps(m_pBlock->m_Capacity, Capacity))
				{
					if (_Length < OldLength)
						fp_DestroyTail(_Length);
					else
					{
						fs_DefaultConstruct(fs_Elements(m_pBlock) + OldLength, _Length - OldLength);
						m_pBlock->m_Length = _Length;
					}
					return;
				}
			}
			fp_Reblock(Capacity, _Length, mc_LineSetLen);
			if (_Length > OldLength)
				fs_DefaultConstruct(fs_Elements(m_pBlock) + OldLength, _Length - OldLength);
		}

		// Plain vectors (the memory stream's buffer): room by the growth rule and the whole capacity as
		// the length. Returns the new length.
		umint f_Grow(umint _Length)
			requires mc_bPlain
		{
			umint Need = fp_NeedOrThrow(_Length, mc_LineGrow);
			if (m_pBlock && t_CGrow::fs_Keeps(m_pBlock->m_Capacity, Need))
			{
				m_pBlock->m_Length = m_pBlock->m_Capacity;
				return m_pBlock->m_Capacity;
			}
			fp_Reblock(Need, Need, mc_LineGrow);
			return Need;
		}

		// Appends a copy; returns its address (valid until the next length change).
		t_CType *f_Insert(t_CType const &_Element)
		{
			umint Length = f_GetLen();
			if constexpr (mc_bPlain)
			{
				if (fp_AppendKeepsBlock()) [[likely]]
				{
					t_CType *pSlot = fs_Elements(m_pBlock) + Length;
					::new (static_cast<void *>(pSlot)) t_CType(_Element);
					m_pBlock->m_Length = Length + 1;
					return pSlot;
				}
				t_CType Saved(_Element); // the element may lie in the block that the room moves
				t_CType *pSlot = fp_MakeRoom(Length + 1) + Length;
				::new (static_cast<void *>(pSlot)) t_CType(Saved);
				return pSlot;
			}
			else
			{
				if (fp_IsInside(&_Element))
				{
					t_CType Copy(_Element);
					return f_InsertMove(Copy);
				}
				t_CType *pSlot = fp_MakeRoom(Length + 1) + Length;
				fp_ConstructAppended(pSlot, [&](t_CType *_pSlot) { ::new (static_cast<void *>(_pSlot)) t_CType(_Element); });
				return pSlot;
			}
		}

		// Appends by moving: the slot takes the element and the source is left moved-from (null).
		t_CType *f_InsertMove(t_CType &_Element)
		{
			if (fp_IsInside(&_Element))
			{
				t_CType Taken(std::move(_Element));
				return f_InsertMove(Taken);
			}
			umint Length = f_GetLen();
			t_CType *pSlot = fp_MakeRoom(Length + 1) + Length;
			fp_ConstructAppended(pSlot, [&](t_CType *_pSlot) { ::new (static_cast<void *>(_pSlot)) t_CType(std::move(_Element)); });
			return pSlot;
		}

		// Appends _Count plain elements copied from memory; returns the address of the first one.
		t_CType *f_InsertArray(t_CType const *_pElements, umint _Count)
			requires mc_bPlain
		{
			umint Length = f_GetLen();
			if (_Count == 0)
				return m_pBlock ? fs_Elements(m_pBlock) + Length : nullptr;
			if (_Count > ~umint(0) - Length)
				NPrivate::fg_ThrowVectorOutOfMemory(fsp_FunctionText<mc_LineMakeRoom>(), mc_LineMakeRoom);
			if (fp_IsInside(_pElements))
			{
				// Appending part of itself: the source moves with the block.
				umint Offset = umint(_pElements - fs_Elements(m_pBlock));
				t_CType *pArray = fp_MakeRoom(Length + _Count);
				std::memmove(static_cast<void *>(pArray + Length), pArray + Offset, _Count * sizeof(t_CType));
				return pArray + Length;
			}
			t_CType *pArray = fp_MakeRoom(Length + _Count);
			std::memcpy(static_cast<void *>(pArray + Length), _pElements, _Count * sizeof(t_CType));
			return pArray + Length;
		}

		// Removes _Count elements from _Start on. The range must lie inside the vector; a count of 0 at a
		// valid start removes nothing.
		void f_Remove(umint _Start, umint _Count)
		{
			umint Length = f_GetLen();
			if (!m_pBlock || _Start >= Length || _Count > Length - _Start)
				CVectorBoundsCheck::fs_CheckBounds();
			if (_Count == 0)
				return;
			if (_Count == Length)
			{
				fp_DestroyAll();
				return;
			}
			umint NewLength = Length - _Count;
			umint Need = t_CGrow::fs_GetNeed(NewLength);
			if (t_CGrow::fs_Keeps(m_pBlock->m_Capacity, Need))
				fp_RemoveInPlace(_Start, _Count);
			else
				fp_RemoveToNewBlock(_Start, _Count, Need);
		}

		// Index of an element equal to the key in a vector sorted ascending by t_CLess (the default order:
		// bytes for strings), the lowest of an equal run; -1 when there is none.
		template <typename t_CKey, typename t_CLess = CSort_Default>
		mint f_BinarySearch(t_CKey const &_Key, t_CLess _Less = t_CLess()) const
		{
			umint Length = f_GetLen();
			if (Length == 0)
				return -1;
			t_CType const *pArray = fs_Elements(m_pBlock);
			umint Low = 0;
			umint High = Length;
			while (Low < High)
			{
				umint Middle = Low + (High - Low) / 2;
				if (_Less(pArray[Middle], _Key))
					Low = Middle + 1;
				else
					High = Middle;
			}
			if (Low < Length && !_Less(pArray[Low], _Key) && !_Less(_Key, pArray[Low]))
				return mint(Low);
			return -1;
		}

		// Destroys front to back, clearing each slot (a default-constructed value: null handles).
		static void fs_DestroyRange(t_CType *_pElements, umint _Count) noexcept
		{
			if constexpr (!mc_bPlain)
			{
				for (umint i = 0; i < _Count; ++i)
				{
					_pElements[i].~t_CType();
					if constexpr (std::is_nothrow_default_constructible_v<t_CType>)
						::new (static_cast<void *>(_pElements + i)) t_CType();
				}
			}
		}

		// Destroys back to front, storing the remaining count as the vector's length before each element,
		// so an exception from an element's release leaves the vector holding exactly the rest. The
		// elements are the vector's own, from its first slot on.
		static void fs_DestroyRangeReverse(t_CType *_pElements, umint _Count, TCVector &_Vector)
		{
			CHeader *pBlock = _Vector.m_pBlock;
			if constexpr (mc_bPlain)
			{
				if (pBlock)
					pBlock->m_Length = 0; // nothing to release
			}
			else
			{
				for (t_CType *pElement = _pElements + _Count; pElement != _pElements;)
				{
					--pElement;
					if (pBlock)
						pBlock->m_Length = umint(pElement - _pElements);
					pElement->~t_CType();
				}
			}
		}

		// -----------------------------------------------------------------------------------------------
		// Invariants

		// Null when sound, else what is wrong: no block means length 0; a block holds 1 <= length <=
		// capacity, a capacity that is a power of two of at least the minimum (any capacity when
		// _bExactAllowed, for blocks made by the exact f_SetLen) and a heap block large enough for it.
		char const *f_GetInvariantFault(bool _bExactAllowed = false) const noexcept
		{
			if (!m_pBlock)
				return nullptr;
			umint Capacity = m_pBlock->m_Capacity;
			umint Length = m_pBlock->m_Length;
			if (Length == 0)
				return "a block with length 0";
			if (Length > Capacity)
				return "length above capacity";
			if (Capacity > mc_MaxCapacity)
				return "capacity above the limit";
			if (!_bExactAllowed && (Capacity < t_CGrow::fs_GetNeed(1) || (Capacity & (Capacity - 1)) != 0))
				return "capacity not a power of two of at least the minimum";
			if (reinterpret_cast<umint>(m_pBlock) & 15)
				return "block not 16-byte aligned";
			if (t_CAllocator::f_GetSize(m_pBlock) < mc_HeaderSize + Capacity * sizeof(t_CType))
				return "heap block smaller than the capacity";
			return nullptr;
		}
		bool f_CheckInvariants(bool _bExactAllowed = false) const noexcept
		{
			return f_GetInvariantFault(_bExactAllowed) == nullptr;
		}

	private:
		// Sets the length by the growth rule keeping the first elements; new slots are left unconstructed.
		t_CType *fp_MakeRoom(umint _Length)
		{
			if (_Length == 0)
			{
				fp_DestroyAll();
				return nullptr;
			}
			umint Need = fp_NeedOrThrow(_Length, mc_LineMakeRoom);
			if (m_pBlock && t_CGrow::fs_Keeps(m_pBlock->m_Capacity, Need))
			{
				if (_Length < m_pBlock->m_Length)
					fp_DestroyTail(_Length);
				m_pBlock->m_Length = _Length;
				return fs_Elements(m_pBlock);
			}
			fp_Reblock(Need, _Length, mc_LineMakeRoom);
			return fs_Elements(m_pBlock);
		}

		// Destroys every element, then sets the length by the growth rule; every slot is left unconstructed.
		t_CType *fp_MakeNewRoom(umint _Length)
		{
			if (_Length == 0)
			{
				fp_DestroyAll();
				return nullptr;
			}
			umint Need = fp_NeedOrThrow(_Length, mc_LineMakeNewRoom);
			if (m_pBlock && t_CGrow::fs_Keeps(m_pBlock->m_Capacity, Need))
			{
				fs_DestroyRangeReverse(fs_Elements(m_pBlock), m_pBlock->m_Length, *this);
				m_pBlock->m_Length = _Length;
				return fs_Elements(m_pBlock);
			}
			// The new block first: when the heap refuses, the vector keeps its elements.
			CHeader *pNew = fp_AllocBlock(Need, mc_LineMakeNewRoom);
			fp_DestroyAll();
			pNew->m_Capacity = Need;
			pNew->m_Length = _Length;
			m_pBlock = pNew;
			return fs_Elements(m_pBlock);
		}

		static t_CType *fs_Elements(CHeader *_pBlock) noexcept
		{
			return reinterpret_cast<t_CType *>(reinterpret_cast<unsigned char *>(_pBlock) + mc_HeaderSize);
		}

		void fp_CheckIndex(umint _Index) const
		{
			if constexpr (t_CBoundsCheck::mc_bCheck)
			{
				if (!m_pBlock || _Index >= m_pBlock->m_Length) [[unlikely]]
					CVectorBoundsCheck::fs_CheckBounds();
			}
		}

		// One more element stays in the block without asking the growth rule: a power-of-two capacity of
		// at least the minimum that the vector fills more than half of, with a free slot.
		bool fp_AppendKeepsBlock() const noexcept
		{
			if (!m_pBlock)
				return false;
			umint Capacity = m_pBlock->m_Capacity;
			umint Length = m_pBlock->m_Length;
			return Length < Capacity && Length >= Capacity / 2 && (Capacity & (Capacity - 1)) == 0 && Capacity >= t_CGrow::fs_GetNeed(1);
		}

		bool fp_IsInside(void const *_pAddress) const noexcept
		{
			if (!m_pBlock)
				return false;
			auto Address = reinterpret_cast<umint>(_pAddress);
			auto First = reinterpret_cast<umint>(fs_Elements(m_pBlock));
			return Address >= First && Address < First + m_pBlock->m_Capacity * sizeof(t_CType);
		}

		// The exception's function text: the full instance name and the operation, built once per line.
		template <int32_t t_Line>
		static char const *fsp_FunctionText() noexcept
		{
			static char s_Text[1024];
			static bool volatile s_bBuilt = false;
			if (!s_bBuilt)
			{
				char const *pMember = t_Line == mc_LineMakeRoom ? "fp_MakeRoom"
					: t_Line == mc_LineMakeNewRoom              ? "fp_MakeNewRoom"
					: t_Line == mc_LineGrow                     ? "f_Grow"
																: "f_SetLen";
				char const *const pArguments[5] = {fg_GetTypeName<t_CType>(), fg_GetTypeName<t_CAllocator>(), fg_GetTypeName<t_CBoundsCheck>(),
					fg_GetTypeName<t_CData>(), fg_GetTypeName<t_CGrow>()};
				NPrivate::fg_BuildVectorFunctionText(pArguments, pMember, s_Text, sizeof(s_Text));
				__atomic_thread_fence(__ATOMIC_RELEASE);
				s_bBuilt = true;
			}
			return s_Text;
		}

		[[noreturn]] static void fsp_ThrowOutOfMemory(int32_t _Line)
		{
			switch (_Line)
			{
			case mc_LineMakeRoom:
				NPrivate::fg_ThrowVectorOutOfMemory(fsp_FunctionText<mc_LineMakeRoom>(), _Line);
			case mc_LineMakeNewRoom:
				NPrivate::fg_ThrowVectorOutOfMemory(fsp_FunctionText<mc_LineMakeNewRoom>(), _Line);
			case mc_LineGrow:
				NPrivate::fg_ThrowVectorOutOfMemory(fsp_FunctionText<mc_LineGrow>(), _Line);
			default:
				NPrivate::fg_ThrowVectorOutOfMemory(fsp_FunctionText<mc_LineSetLen>(), _Line);
			}
		}

		// The growth rule's need; lengths with no power of two in 64 bits are refused like capacities
		// beyond the limit.
		static umint fp_NeedOrThrow(umint _Length, int32_t _Line)
		{
			umint Need = t_CGrow::fs_GetNeed(_Length);
			if (Need == 0 || Need > mc_MaxCapacity) [[unlikely]]
				fsp_ThrowOutOfMemory(_Line);
			return Need;
		}

		// A block for a capacity; the limit is checked before any allocation. The heap may grant more
		// than asked; the extra is neither used nor recorded.
		static CHeader *fp_AllocBlock(umint _Capacity, int32_t _Line)
		{
			if (_Capacity > mc_MaxCapacity) [[unlikely]]
				fsp_ThrowOutOfMemory(_Line);
			umint Size = fs_BlockSize(_Capacity);
			return static_cast<CHeader *>(t_CAllocator::f_Alloc(Size));
		}

		// Moves to a new block of _Capacity holding the first min(_Length, old length) elements, the rest
		// of the old ones destroyed. The old block is freed only once the new one exists and holds the
		// elements, so a refused allocation leaves the vector as it was.
		void fp_Reblock(umint _Capacity, umint _Length, int32_t _Line)
		{
			CHeader *pNew = fp_AllocBlock(_Capacity, _Line);
			umint Carry = 0;
			if (m_pBlock)
			{
				umint OldLength = m_pBlock->m_Length;
				Carry = _Length < OldLength ? _Length : OldLength;
				fs_Relocate(fs_Elements(pNew), fs_Elements(m_pBlock), Carry);
				// The carried slots are gone from the old block; destroy the surplus behind them.
				if constexpr (!mc_bPlain)
				{
					for (umint i = OldLength; i > Carry; --i)
						fs_Elements(m_pBlock)[i - 1].~t_CType();
				}
				t_CAllocator::f_Free(m_pBlock);
			}
			pNew->m_Capacity = _Capacity;
			pNew->m_Length = _Length;
			m_pBlock = pNew;
		}

		// Moves elements into raw slots and ends the old ones.
		static void fs_Relocate(t_CType *_pTo, t_CType *_pFrom, umint _Count) noexcept
		{
			if constexpr (mc_bPlain)
			{
				if (_Count)
					std::memcpy(static_cast<void *>(_pTo), _pFrom, _Count * sizeof(t_CType));
			}
			else
			{
				for (umint i = 0; i < _Count; ++i)
				{
					::new (static_cast<void *>(_pTo + i)) t_CType(std::move(_pFrom[i]));
					_pFrom[i].~t_CType();
				}
			}
		}

		static void fs_DefaultConstruct(t_CType *_pSlots, umint _Count)
		{
			if constexpr (!std::is_trivially_default_constructible_v<t_CType>)
			{
				for (umint i = 0; i < _Count; ++i)
					::new (static_cast<void *>(_pSlots + i)) t_CType();
			}
		}

		// Construction into a slot appended by fp_MakeRoom; when it throws, the slot is given back.
		template <typename tf_FConstruct>
		void fp_ConstructAppended(t_CType *_pSlot, tf_FConstruct &&_fConstruct)
		{
			if constexpr (std::is_nothrow_invocable_v<tf_FConstruct, t_CType *>)
				_fConstruct(_pSlot);
			else
			{
				try
				{
					_fConstruct(_pSlot);
				}
				catch (...)
				{
					if (--m_pBlock->m_Length == 0)
					{
						t_CAllocator::f_Free(m_pBlock);
						m_pBlock = nullptr;
					}
					throw;
				}
			}
		}

		// Destroys the elements from _Length on, back to front, keeping the block.
		void fp_DestroyTail(umint _Length)
		{
			t_CType *pElements = fs_Elements(m_pBlock);
			if constexpr (!mc_bPlain)
			{
				while (m_pBlock->m_Length > _Length)
				{
					umint Index = --m_pBlock->m_Length;
					pElements[Index].~t_CType();
				}
			}
			m_pBlock->m_Length = _Length;
		}

		void fp_DestroyAll()
		{
			if (!m_pBlock)
				return;
			fs_DestroyRangeReverse(fs_Elements(m_pBlock), m_pBlock->m_Length, *this);
			t_CAllocator::f_Free(m_pBlock);
			m_pBlock = nullptr;
		}

		void fp_CopyFrom(TCVector const &_Other)
		{
			umint Length = _Other.f_GetLen();
			t_CType *pSlots = fp_MakeNewRoom(Length);
			if (!pSlots)
				return;
			t_CType const *pFrom = fs_Elements(_Other.m_pBlock);
			if constexpr (mc_bPlain)
				std::memcpy(static_cast<void *>(pSlots), pFrom, Length * sizeof(t_CType));
			else
			{
				umint i = 0;
				try
				{
					for (; i < Length; ++i)
						::new (static_cast<void *>(pSlots + i)) t_CType(pFrom[i]);
				}
				catch (...)
				{
					// Keep what was built; the unbuilt slots are not elements.
					m_pBlock->m_Length = i;
					if (i == 0)
					{
						t_CAllocator::f_Free(m_pBlock);
						m_pBlock = nullptr;
					}
					throw;
				}
			}
		}

		// Removal that keeps the block: destroy the removed run, then move the later elements down.
		void fp_RemoveInPlace(umint _Start, umint _Count)
		{
			t_CType *pElements = fs_Elements(m_pBlock);
			umint Length = m_pBlock->m_Length;
			if constexpr (mc_bPlain)
				std::memmove(static_cast<void *>(pElements + _Start), pElements + _Start + _Count, (Length - _Start - _Count) * sizeof(t_CType));
			else
			{
				for (umint i = _Start + _Count; i > _Start; --i)
					pElements[i - 1].~t_CType();
				fs_Relocate(pElements + _Start, pElements + _Start + _Count, Length - _Start - _Count);
			}
			m_pBlock->m_Length = Length - _Count;
		}

		// Removal into a smaller block: the elements before and after the removed run are carried over.
		void fp_RemoveToNewBlock(umint _Start, umint _Count, umint _Need)
		{
			CHeader *pNew = fp_AllocBlock(_Need, mc_LineMakeRoom);
			t_CType *pOld = fs_Elements(m_pBlock);
			umint Length = m_pBlock->m_Length;
			t_CType *pTo = fs_Elements(pNew);
			fs_Relocate(pTo, pOld, _Start);
			if constexpr (!mc_bPlain)
			{
				for (umint i = _Start + _Count; i > _Start; --i)
					pOld[i - 1].~t_CType();
			}
			fs_Relocate(pTo + _Start, pOld + _Start + _Count, Length - _Start - _Count);
			t_CAllocator::f_Free(m_pBlock);
			pNew->m_Capacity = _Need;
			pNew->m_Length = Length - _Count;
			m_pBlock = pNew;
		}

		CHeader *m_pBlock = nullptr;
	};

	// Copies a byte vector into a standard vector of exactly its length.
	template <typename t_CAllocator>
	void fg_CopyToStdVector(std::vector<unsigned char> &o_Destination, TCVector<unsigned char, t_CAllocator> const &_Source)
	{
		umint Length = _Source.f_GetLen();
		o_Destination.resize(Length);
		for (umint i = 0; i < Length; ++i)
			o_Destination[i] = _Source[i];
	}
}
