#pragma once

// TCMap and TCSet: ordered containers with unique keys, an AVL tree of nodes that come from a static
// pool per node type. The container is one word, the tree's root; a node is its two tree links, the key
// and the value. A map never allocates from a heap itself (keys and values may).
//
// Also here: the child lookups of an ordered multimap of named nodes (children ordered by name and then
// by a rising sequence number), and the emptying of intrusive trees whose nodes belong to their records.

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/containers/list_member.h"
#include "vel/core/containers/sort_default.h"
#include "vel/core/containers/static_pool.h"
#include "vel/core/types.h"

namespace NVel::NContainer
{
	// How a key argument of another type becomes the stored key; by default it is stored as it is. The
	// search before an insertion uses the converted key, so a conversion never makes a duplicate.
	template <typename t_CKey, typename t_CArg>
	struct TCMapKeyFromArg
	{
		static t_CArg const &fs_Get(t_CArg const &_Key) noexcept
		{
			return _Key;
		}
	};

	// A map node: links, key and value. A 32-bit value follows a 32-bit key directly; other values start
	// at the next 8-byte boundary. Built detached (1 and 1).
	template <typename t_CKey, typename t_CValue>
	struct TCMapTreeMember
	{
		CAVLLink m_Link;
		t_CKey m_Key;
		t_CValue m_Value;

		template <typename t_CKeyArg>
		explicit TCMapTreeMember(t_CKeyArg &&_Key)
			: m_Key(std::forward<t_CKeyArg>(_Key))
			, m_Value()
		{
		}
	};

	// A set node: links and key.
	template <typename t_CKey>
	struct TCMapTreeMember<t_CKey, void>
	{
		CAVLLink m_Link;
		t_CKey m_Key;

		template <typename t_CKeyArg>
		explicit TCMapTreeMember(t_CKeyArg &&_Key)
			: m_Key(std::forward<t_CKeyArg>(_Key))
		{
		}
	};

	namespace NPrivate
	{
		template <typename t_CNode, typename t_CSort>
		struct TCMapTreeTraits
		{
			using CLink = CAVLLink;
			using CKey = decltype(t_CNode::m_Key);

			static CKey const &fs_GetKey(CLink const *_pLink)
			{
				static_assert(offsetof(t_CNode, m_Link) == 0, "the link starts the node");
				return reinterpret_cast<t_CNode const *>(_pLink)->m_Key;
			}
			template <typename t_CLeft, typename t_CRight>
			static bool fs_Less(t_CLeft const &_Left, t_CRight const &_Right)
			{
				return t_CSort()(_Left, _Right);
			}
		};

		// The tree and pool handling that a map and a set share. t_CValue is void for a set.
		template <typename t_CKey, typename t_CValue, typename t_CSort, typename t_CAllocator>
		class TCMapBase
		{
		public:
			using CNode = TCMapTreeMember<t_CKey, t_CValue>;
			using CTraits = TCMapTreeTraits<CNode, t_CSort>;
			using CTree = TCAVLTree<CTraits>;
			using CAllocator = t_CAllocator;

			constexpr TCMapBase() noexcept = default;
			TCMapBase(TCMapBase const &) = delete;
			TCMapBase &operator=(TCMapBase const &) = delete;

			TCMapBase(TCMapBase &&_Other) noexcept
				: m_Root(_Other.m_Root)
			{
				_Other.m_Root = 0;
			}
			TCMapBase &operator=(TCMapBase &&_Other) noexcept
			{
				if (this != &_Other)
				{
					f_Clear();
					m_Root = _Other.m_Root;
					_Other.m_Root = 0;
				}
				return *this;
			}

			~TCMapBase()
			{
				f_Clear();
			}

			bool f_IsEmpty() const noexcept
			{
				return CTree::fs_IsEmpty(&m_Root);
			}

			template <typename t_CFindKey>
			bool f_Contains(t_CFindKey const &_Key) const
			{
				return CTree::f_Find(&m_Root, _Key) != nullptr;
			}

			// Removes the key's node and deletes it; false when the key was missing.
			template <typename t_CFindKey>
			bool f_Remove(t_CFindKey const &_Key)
			{
				CAVLLink *pLink = CTree::f_Find(&m_Root, _Key);
				if (!pLink)
					return false;
				CTree::f_Remove(&m_Root, pLink);
				fp_DeleteNode(fs_Node(pLink));
				return true;
			}

			// Deletes every node. When a deletion throws, the nodes still in the tree are marked detached
			// and left undeleted, and the map is left empty.
			void f_Clear()
			{
				while (CAVLLink *pRoot = CTree::fs_GetPtr(m_Root))
				{
					CTree::f_Remove(&m_Root, pRoot);
					try
					{
						fp_DeleteNode(fs_Node(pRoot));
					}
					catch (...)
					{
						CTree::f_Clear(&m_Root);
						CTree::fs_InitRoot(&m_Root);
						throw;
					}
				}
			}

			// The same loop without the guard: a throw leaves the other nodes in the tree as they were.
			void f_ClearNoGuard()
			{
				while (CAVLLink *pRoot = CTree::fs_GetPtr(m_Root))
				{
					CTree::f_Remove(&m_Root, pRoot);
					fp_DeleteNode(fs_Node(pRoot));
				}
			}

			// In-order position: a stack of nodes (the tree's iterator); at the end when not valid.
			class CIterator : public CTree::CIterator
			{
			public:
				using CTree::CIterator::CIterator;

				CNode &f_GetNode() const
				{
					return *fs_Node(this->m_Stack[this->m_iTop]);
				}
				t_CKey const &f_GetKey() const
				{
					return f_GetNode().m_Key;
				}
				template <typename t_CSelf = t_CValue>
					requires(!std::is_void_v<t_CSelf>)
				t_CSelf &f_GetValue() const
				{
					return f_GetNode().m_Value;
				}
				CNode &operator*() const
				{
					return f_GetNode();
				}
				CNode *operator->() const
				{
					return &f_GetNode();
				}
				CIterator &operator++()
				{
					this->f_Next();
					return *this;
				}
				bool operator!=(CIterator const &) const
				{
					return this->f_IsValid();
				}
			};

			CIterator f_GetIterator() const
			{
				return CIterator(&m_Root);
			}
			CIterator begin() const
			{
				return CIterator(&m_Root);
			}
			CIterator end() const
			{
				return CIterator();
			}

			// Deletes the iterator's node and moves the iterator to the following node (or the end). The
			// position is found again from the root, because the removal may have rebalanced the tree.
			void f_RemoveAt(CIterator &_Iterator)
			{
				CAVLLink *pOld = _Iterator.m_Stack[_Iterator.m_iTop];
				_Iterator.f_Next();
				CAVLLink *pSuccessor = _Iterator.f_IsValid() ? _Iterator.m_Stack[_Iterator.m_iTop] : nullptr;
				CTree::f_Remove(&m_Root, pOld);
				fp_DeleteNode(fs_Node(pOld));
				_Iterator.f_SetEnd();
				if (!pSuccessor)
					return;
				auto const &Key = CTraits::fs_GetKey(pSuccessor);
				CAVLLink *pX = CTree::fs_GetPtr(m_Root);
				while (pX != pSuccessor)
				{
					if (CTraits::fs_Less(Key, CTraits::fs_GetKey(pX)))
					{
						_Iterator.m_Stack[++_Iterator.m_iTop] = pX;
						pX = CTree::fs_GetChild(pX, 0);
					}
					else
						pX = CTree::fs_GetChild(pX, 1);
				}
				_Iterator.m_Stack[++_Iterator.m_iTop] = pSuccessor;
			}

			mint f_CountNodes() const
			{
				mint Count = 0;
				for (CIterator Iterator = f_GetIterator(); Iterator; ++Iterator)
					++Count;
				return Count;
			}

			// Null when the tree is sound (order, balance, no detached node, the owner's bit untouched).
			char const *f_GetInvariantFault() const
			{
				CAVLValidation Validation = CTree::fs_Validate(&m_Root, 0);
				return Validation.m_pError;
			}

			umint const *f_GetRoot() const noexcept
			{
				return &m_Root;
			}

		protected:
			static CNode *fs_Node(CAVLLink const *_pLink) noexcept
			{
				return reinterpret_cast<CNode *>(const_cast<CAVLLink *>(_pLink));
			}

			// Finds the key's node or makes one (key copied or converted, value default-constructed) and inserts it.
			template <typename t_CKeyArg>
			CNode *fp_FindOrInsert(t_CKeyArg const &_KeyArg, bool &o_bAdded)
			{
				auto const &Key = TCMapKeyFromArg<t_CKey, t_CKeyArg>::fs_Get(_KeyArg);
				if (CAVLLink *pLink = CTree::f_Find(&m_Root, Key))
				{
					o_bAdded = false;
					return fs_Node(pLink);
				}
				void *pItem = t_CAllocator::fs_AllocItem();
				CNode *pNode;
				try
				{
					pNode = ::new (pItem) CNode(Key);
				}
				catch (...)
				{
					t_CAllocator::fs_FreeItem(pItem);
					throw;
				}
				CTree::f_Insert(&m_Root, &pNode->m_Link);
				o_bAdded = true;
				return pNode;
			}

			// Destroys the value, releases the key and gives the node back to its pool.
			static void fp_DeleteNode(CNode *_pNode)
			{
				_pNode->~CNode();
				t_CAllocator::fs_FreeItem(_pNode);
			}

			umint m_Root = 0;
		};
	}

	template <typename t_CKey, typename t_CValue, typename t_CSort = CSort_Default,
		typename t_CAllocator = NMem::TCStaticPoolAllocator<TCMapTreeMember<t_CKey, t_CValue>>>
	class TCMap : public NPrivate::TCMapBase<t_CKey, t_CValue, t_CSort, t_CAllocator>
	{
		using CBase = NPrivate::TCMapBase<t_CKey, t_CValue, t_CSort, t_CAllocator>;

	public:
		using typename CBase::CNode;
		using typename CBase::CTree;
		using typename CBase::CIterator;

		constexpr TCMap() noexcept = default;
		TCMap(TCMap &&) noexcept = default;
		TCMap &operator=(TCMap &&) noexcept = default;

		template <typename t_CFindKey>
		t_CValue *f_Find(t_CFindKey const &_Key) const
		{
			CAVLLink *pLink = CTree::f_Find(&this->m_Root, _Key);
			return pLink ? &CBase::fs_Node(pLink)->m_Value : nullptr;
		}

		// The key's value; a missing key gets a node with a default value.
		t_CValue &operator[](t_CKey const &_Key)
		{
			bool bAdded;
			return this->fp_FindOrInsert(_Key, bAdded)->m_Value;
		}
	};

	template <typename t_CKey, typename t_CSort = CSort_Default, typename t_CAllocator = NMem::TCStaticPoolAllocator<TCMapTreeMember<t_CKey, void>>>
	class TCSet : public NPrivate::TCMapBase<t_CKey, void, t_CSort, t_CAllocator>
	{
		using CBase = NPrivate::TCMapBase<t_CKey, void, t_CSort, t_CAllocator>;

	public:
		using typename CBase::CNode;
		using typename CBase::CTree;
		using typename CBase::CIterator;

		constexpr TCSet() noexcept = default;
		TCSet(TCSet &&) noexcept = default;
		TCSet &operator=(TCSet &&) noexcept = default;

		template <typename t_CFindKey>
		CNode *f_Find(t_CFindKey const &_Key) const
		{
			CAVLLink *pLink = CTree::f_Find(&this->m_Root, _Key);
			return pLink ? CBase::fs_Node(pLink) : nullptr;
		}

		// The key's node, made when missing.
		template <typename t_CKeyArg>
		CNode *f_Insert(t_CKeyArg const &_Key)
		{
			bool bAdded;
			return this->fp_FindOrInsert(_Key, bAdded);
		}

		// As f_Insert, and whether the key was new.
		template <typename t_CKeyArg>
		std::pair<t_CKey const *, bool> f_InsertNew(t_CKeyArg const &_Key)
		{
			bool bAdded;
			CNode *pNode = this->fp_FindOrInsert(_Key, bAdded);
			return {&pNode->m_Key, bAdded};
		}
	};

	// Whether two pointer variables hold the same address.
	template <typename t_CLeft, typename t_CRight>
	inline bool fg_EqualPointers(t_CLeft *const &_pLeft, t_CRight *const &_pRight) noexcept
	{
		return static_cast<void const *>(_pLeft) == static_cast<void const *>(_pRight);
	}

	// Empties an intrusive tree by removing its root until none is left; the nodes are not freed (they
	// belong to the records that contain them) and are left detached.
	template <typename t_CTree>
	void fg_RemoveAllNoFree(typename t_CTree::CWord *_pRoot)
	{
		while (auto *pRoot = t_CTree::fs_GetPtr(*_pRoot))
			t_CTree::f_Remove(_pRoot, pRoot);
	}

	// Children of a named node, in a tree ordered by name and then by sequence number (children with the
	// same name carry rising numbers in the order they were added). t_CTraits gives:
	//   static int fs_CompareName(CAVLLink const *_pChild, NAME const &_Name);   // sign of child - name
	//   static uint32_t fs_GetSequence(CAVLLink const *_pChild);
	// The first child with the name (lowest sequence number), or null.
	template <typename t_CTraits, typename t_CName>
	CAVLLink *fg_FindFirstChild(umint const *_pRoot, t_CName const &_Name)
	{
		using CForm = TCAVLLinkForm<CAVLLink>;
		CAVLLink *pCandidate = nullptr;
		CAVLLink *pX = CForm::fs_GetPtr(*_pRoot);
		while (pX)
		{
			int Compare = t_CTraits::fs_CompareName(pX, _Name);
			if (Compare < 0)
				pX = CForm::fs_GetPtr(pX->m_Right);
			else
			{
				if (Compare == 0 && t_CTraits::fs_GetSequence(pX) == 0)
					return pX;
				pCandidate = pX;
				pX = CForm::fs_GetPtr(pX->m_Left);
			}
		}
		if (pCandidate && t_CTraits::fs_CompareName(pCandidate, _Name) == 0)
			return pCandidate;
		return nullptr;
	}

	// Traits of a children tree and of the lookups above over child records whose link, name and sequence
	// number are members; t_CCompare(name, other name) gives the sign of their difference.
	template <auto t_pLink, auto t_pName, auto t_pSequence, typename t_CCompare>
	struct TCNamedChildTraits
	{
		using CLink = CAVLLink;
		using CChild = typename NPrivate::TCListMemberTraits<decltype(t_pLink)>::CMember;
		struct CKey
		{
			CChild const *m_pChild;
		};

		static CChild const *fs_Child(CLink const *_pLink) noexcept
		{
			return reinterpret_cast<CChild const *>(reinterpret_cast<std::uintptr_t>(_pLink) - NPrivate::fg_LinkOffset<t_pLink>());
		}
		static CKey fs_GetKey(CLink const *_pLink) noexcept
		{
			return {fs_Child(_pLink)};
		}
		static bool fs_Less(CKey const &_Left, CKey const &_Right)
		{
			auto Compare = t_CCompare()(_Left.m_pChild->*t_pName, _Right.m_pChild->*t_pName);
			return Compare < 0 || (Compare == 0 && uint32_t(_Left.m_pChild->*t_pSequence) < uint32_t(_Right.m_pChild->*t_pSequence));
		}
		template <typename t_CName>
		static int fs_CompareName(CLink const *_pChild, t_CName const &_Name)
		{
			auto Compare = t_CCompare()(fs_Child(_pChild)->*t_pName, _Name);
			return Compare < 0 ? -1 : Compare > 0 ? 1 : 0;
		}
		static uint32_t fs_GetSequence(CLink const *_pChild) noexcept
		{
			return fs_Child(_pChild)->*t_pSequence;
		}
	};

	// The same descent filling an in-order iterator positioned on that child, or at the end. Walk it on
	// and stop at the first child whose name differs.
	template <typename t_CTraits, typename t_CIterator, typename t_CName>
	t_CIterator &fg_FindFirstChildIterator(t_CIterator &o_Iterator, umint const *_pRoot, t_CName const &_Name)
	{
		using CForm = TCAVLLinkForm<CAVLLink>;
		o_Iterator.m_pRoot = _pRoot;
		o_Iterator.m_iTop = -1;
		CAVLLink *pX = CForm::fs_GetPtr(*_pRoot);
		while (pX)
		{
			int Compare = t_CTraits::fs_CompareName(pX, _Name);
			if (Compare < 0)
				pX = CForm::fs_GetPtr(pX->m_Right);
			else
			{
				o_Iterator.m_Stack[++o_Iterator.m_iTop] = pX;
				if (Compare == 0 && t_CTraits::fs_GetSequence(pX) == 0)
					break;
				pX = CForm::fs_GetPtr(pX->m_Left);
			}
		}
		if (o_Iterator.m_iTop < 0 || t_CTraits::fs_CompareName(o_Iterator.m_Stack[o_Iterator.m_iTop], _Name) != 0)
			o_Iterator.f_SetEnd();
		return o_Iterator;
	}
}
