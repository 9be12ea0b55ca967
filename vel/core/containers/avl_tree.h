#pragma once

// Intrusive AVL tree. Nodes carry the link; the tree never allocates, copies, frees or locks.
//
// Two link forms share one algorithm:
//   CAVLLink       two words (left, right); each child word holds the child's link address with
//                  one balance bit in bit 0. State = bit0(left) + 2 * bit0(right):
//                  0 left-heavy, 1 right-heavy, 2 balanced, 3 detached. Root: one umint word whose
//                  bit 0 belongs to the owner and is never changed by the tree.
//   CAVLStateLink  three words (left, right, state): plain child pointers and a state word with the
//                  same values. Root: a plain CAVLStateLink pointer.
// Everything takes the tree as the address of its root word and nodes as the addresses of their links.
//
// A tree type is TCAVLTree<CTraits>; the traits give the link form, the key reached from a link
// address and the strict order:
//
//   struct CMyTraits
//   {
//       using CLink = NVel::NContainer::CAVLLink;                      // or CAVLStateLink
//       static CKey const &fs_GetKey(CLink const *_pLink);            // may return by value
//       static bool fs_Less(CKey const &_Left, CKey const &_Right);   // may be overloaded/templated
//   };                                                                 // for searches by other types
//
// Ready-made traits for the usual layouts:
//
//   // Map node: link, key, value -> key right after the link.
//   struct CMapNode { NVel::NContainer::CAVLLink m_Link; NVel::umint m_Key; int m_Value; };
//   using CMapTree = TCAVLTree<TCAVLTraits_KeyAfterLink<CAVLLink, NVel::umint>>;
//   NVel::umint Root = 0;
//   CMapTree::f_Insert(&Root, &Node.m_Link);
//
//   // Key in a field before the link: a signed displacement from the link to the key.
//   struct CRecord { NVel::umint m_Id; char m_Pad[8]; CAVLLink m_Link; };
//   using CRecordTree = TCAVLTree<TCAVLTraits_Displacement<CAVLLink, NVel::umint,
//       NVel::mint(offsetof(CRecord, m_Id)) - NVel::mint(offsetof(CRecord, m_Link))>>;
//
//   // The link's own address is the key (chunk index of a pool; find a chunk with f_FindFloor).
//   using CChunkTree = TCAVLTree<TCAVLTraits_LinkAddress<CAVLLink>>;
//   CChunkTree::f_FindFloor(&Root, NVel::umint(pItem));
//
//   // Separate-state form, key in the word right before the link (heap size index, best fit):
//   struct CSizeRecord { NVel::umint m_Size; CAVLStateLink m_Link; void *m_pListHead; };
//   using CSizeTree = TCAVLTree<TCAVLTraits_KeyBeforeLink<CAVLStateLink, NVel::umint>>;
//   CAVLStateLink *pSizeRoot = nullptr;
//   CSizeTree::f_FindLowerBound(&pSizeRoot, NVel::umint(Wanted));
//
//   // Separate-state form, key in the word after the state word (chunk and reservation index):
//   struct CChunk { CAVLStateLink m_Link; NVel::umint m_Start; NVel::umint m_Size; };
//   using CChunkStartTree = TCAVLTree<TCAVLTraits_KeyAfterLink<CAVLStateLink, NVel::umint>>;
//   CChunkStartTree::f_FindFloor(&pChunkRoot, NVel::umint(pAddress));
//
// Anything else (a key reached through a pointer, a composite key) is a traits struct of its own
// with fs_GetKey/fs_Less as above.

#include "vel/core/types.h"

#include <cstddef>

namespace NVel::NContainer
{
	inline constexpr umint mc_AVLLeftHeavy = 0;
	inline constexpr umint mc_AVLRightHeavy = 1;
	inline constexpr umint mc_AVLBalanced = 2;
	inline constexpr umint mc_AVLDetached = 3;

	// No AVL tree that fits in 64-bit memory is deeper than 91 levels.
	inline constexpr mint mc_AVLMaxDepth = 92;

	struct CAVLLink
	{
		umint m_Left = 1;
		umint m_Right = 1;
	};

	struct CAVLStateLink
	{
		CAVLStateLink *m_pLeft = nullptr;
		CAVLStateLink *m_pRight = nullptr;
		umint m_State = mc_AVLDetached;
	};

	// Word-level access for one link form. Side 0 is left, 1 is right; a state "heavy on side s" is s.
	template <typename t_CLink>
	struct TCAVLLinkForm;

	template <>
	struct TCAVLLinkForm<CAVLLink>
	{
		using CLink = CAVLLink;
		using CWord = umint;
		static constexpr bool mc_bPacked = true;

		static CLink *fs_GetPtr(CWord _Word)
		{
			return reinterpret_cast<CLink *>(_Word & ~umint(1));
		}
		// Replaces the pointer part only: bit 0 belongs to the word's owner.
		static void fs_SetPtr(CWord &_Word, CLink const *_pLink)
		{
			_Word = reinterpret_cast<umint>(_pLink) | (_Word & 1);
		}
		static CWord &fs_Child(CLink *_pLink, umint _Side)
		{
			return _Side ? _pLink->m_Right : _pLink->m_Left;
		}
		static CWord const &fs_Child(CLink const *_pLink, umint _Side)
		{
			return _Side ? _pLink->m_Right : _pLink->m_Left;
		}
		static umint fs_GetState(CLink const *_pLink)
		{
			return (_pLink->m_Left & 1) | ((_pLink->m_Right & 1) << 1);
		}
		static void fs_SetState(CLink *_pLink, umint _State)
		{
			_pLink->m_Left = (_pLink->m_Left & ~umint(1)) | (_State & 1);
			_pLink->m_Right = (_pLink->m_Right & ~umint(1)) | (_State >> 1);
		}
		static void fs_MakeLeaf(CLink *_pLink)
		{
			_pLink->m_Left = 0;
			_pLink->m_Right = 1;
		}
		// Pointer parts are kept.
		static void fs_MarkDetached(CLink *_pLink)
		{
			_pLink->m_Left |= 1;
			_pLink->m_Right |= 1;
		}
		static void fs_InitDetached(CLink *_pLink)
		{
			_pLink->m_Left = 1;
			_pLink->m_Right = 1;
		}
		static void fs_CopyLink(CLink *_pTo, CLink const *_pFrom)
		{
			_pTo->m_Left = _pFrom->m_Left;
			_pTo->m_Right = _pFrom->m_Right;
		}
	};

	template <>
	struct TCAVLLinkForm<CAVLStateLink>
	{
		using CLink = CAVLStateLink;
		using CWord = CAVLStateLink *;
		static constexpr bool mc_bPacked = false;

		static CLink *fs_GetPtr(CWord _Word)
		{
			return _Word;
		}
		static void fs_SetPtr(CWord &_Word, CLink const *_pLink)
		{
			_Word = const_cast<CLink *>(_pLink);
		}
		static CWord &fs_Child(CLink *_pLink, umint _Side)
		{
			return _Side ? _pLink->m_pRight : _pLink->m_pLeft;
		}
		static CWord const &fs_Child(CLink const *_pLink, umint _Side)
		{
			return _Side ? _pLink->m_pRight : _pLink->m_pLeft;
		}
		static umint fs_GetState(CLink const *_pLink)
		{
			return _pLink->m_State;
		}
		static void fs_SetState(CLink *_pLink, umint _State)
		{
			_pLink->m_State = _State;
		}
		static void fs_MakeLeaf(CLink *_pLink)
		{
			_pLink->m_pLeft = nullptr;
			_pLink->m_pRight = nullptr;
			_pLink->m_State = mc_AVLBalanced;
		}
		static void fs_MarkDetached(CLink *_pLink)
		{
			_pLink->m_State = mc_AVLDetached;
		}
		static void fs_InitDetached(CLink *_pLink)
		{
			_pLink->m_pLeft = nullptr;
			_pLink->m_pRight = nullptr;
			_pLink->m_State = mc_AVLDetached;
		}
		static void fs_CopyLink(CLink *_pTo, CLink const *_pFrom)
		{
			*_pTo = *_pFrom;
		}
	};

	template <typename t_CWord>
	struct TCAVLPathEntry
	{
		t_CWord *m_pSlot; // the word that points to the node (root word or a parent's child word)
		umint m_Side;     // 1 when the path went on to the node's right child
	};

	// The key-independent half of the tree: linking, unlinking, rebalancing and clearing.
	// Out of line (avl_tree.cpp), instantiated for both link forms.
	template <typename t_CLink>
	struct TCAVLTreeCore
	{
		using CForm = TCAVLLinkForm<t_CLink>;
		using CWord = typename CForm::CWord;
		using CPathEntry = TCAVLPathEntry<CWord>;

		// Links _pNode as a leaf into the empty slot _pSlot reached by the path, then rebalances.
		static void fs_InsertAt(CPathEntry *_pPath, mint _iTop, CWord *_pSlot, t_CLink *_pNode);
		// Unlinks the node that _pSlot points to (the path leads to _pSlot) and leaves it detached.
		static void fs_RemoveAt(CPathEntry *_pPath, mint _iTop, CWord *_pSlot);
		// Post-order: marks every node of the subtree _pSlot points to detached.
		static void fs_MarkDetached(CWord const *_pSlot);
	};

	extern template struct TCAVLTreeCore<CAVLLink>;
	extern template struct TCAVLTreeCore<CAVLStateLink>;

	struct CAVLLess_Default
	{
		template <typename t_CLeft, typename t_CRight>
		bool operator()(t_CLeft const &_Left, t_CRight const &_Right) const
		{
			return _Left < _Right;
		}
	};

	// Key at a fixed signed byte displacement from the link address.
	template <typename t_CLink, typename t_CKey, mint t_Displacement, typename t_CLess = CAVLLess_Default>
	struct TCAVLTraits_Displacement
	{
		using CLink = t_CLink;
		using CKey = t_CKey;

		static CKey const &fs_GetKey(CLink const *_pLink)
		{
			return *reinterpret_cast<CKey const *>(reinterpret_cast<char const *>(_pLink) + t_Displacement);
		}
		template <typename t_CLeft, typename t_CRight>
		static bool fs_Less(t_CLeft const &_Left, t_CRight const &_Right)
		{
			return t_CLess()(_Left, _Right);
		}
	};

	// Key right after the link (map nodes; after the state word in the separate-state form).
	template <typename t_CLink, typename t_CKey, typename t_CLess = CAVLLess_Default>
	using TCAVLTraits_KeyAfterLink = TCAVLTraits_Displacement<t_CLink, t_CKey, mint(sizeof(t_CLink)), t_CLess>;

	// Key right before the link (socket records, the heaps' size records).
	template <typename t_CLink, typename t_CKey, typename t_CLess = CAVLLess_Default>
	using TCAVLTraits_KeyBeforeLink = TCAVLTraits_Displacement<t_CLink, t_CKey, -mint(sizeof(t_CKey)), t_CLess>;

	// The link's own address, unsigned.
	template <typename t_CLink>
	struct TCAVLTraits_LinkAddress
	{
		using CLink = t_CLink;
		using CKey = umint;

		static CKey fs_GetKey(CLink const *_pLink)
		{
			return reinterpret_cast<umint>(_pLink);
		}
		static bool fs_Less(umint _Left, umint _Right)
		{
			return _Left < _Right;
		}
	};

	// Result of TCAVLTree::fs_Validate.
	struct CAVLValidation
	{
		char const *m_pError = nullptr; // null when the tree is sound
		void const *m_pNode = nullptr;  // the link at fault, when there is one
		mint m_nNodes = 0;
		mint m_Height = 0;

		explicit operator bool() const
		{
			return !m_pError;
		}
	};

	template <typename t_CTraits>
	class TCAVLTree
	{
	public:
		using CTraits = t_CTraits;
		using CLink = CAVLLink;
		using CStateLink = CAVLStateLink;
		using CTreeLink = typename t_CTraits::CLink; // the link form of this tree
		using CForm = TCAVLLinkForm<CTreeLink>;
		using CWord = typename CForm::CWord;         // root word and child word
		using CCore = TCAVLTreeCore<CTreeLink>;
		using CPathEntry = TCAVLPathEntry<CWord>;

		static constexpr mint mc_PathSize = mc_AVLMaxDepth;

		static CTreeLink *fs_GetPtr(CWord _Word)
		{
			return CForm::fs_GetPtr(_Word);
		}
		static CTreeLink *fs_GetChild(CTreeLink const *_pNode, umint _Side)
		{
			return CForm::fs_GetPtr(CForm::fs_Child(_pNode, _Side));
		}
		static umint fs_GetState(CTreeLink const *_pNode)
		{
			return CForm::fs_GetState(_pNode);
		}
		static bool fs_IsDetached(CTreeLink const *_pNode)
		{
			return CForm::fs_GetState(_pNode) == mc_AVLDetached;
		}
		// Builds a member detached (1 and 1; separate-state form: no children, state 3).
		static void fs_InitDetached(CTreeLink *_pNode)
		{
			CForm::fs_InitDetached(_pNode);
		}
		// Makes the tree empty without touching its nodes; keeps the owner's bit 0.
		static void fs_InitRoot(CWord *_pRoot)
		{
			CForm::fs_SetPtr(*_pRoot, nullptr);
		}
		static bool fs_IsEmpty(CWord const *_pRoot)
		{
			return !CForm::fs_GetPtr(*_pRoot);
		}

		// False, with tree and node untouched, when a node with an equal key is already in the tree.
		static bool f_Insert(CWord *_pRoot, CTreeLink *_pNode)
		{
			CPathEntry Path[mc_PathSize];
			mint iTop = 0;
			CWord *pSlot = _pRoot;
			auto &&NewKey = t_CTraits::fs_GetKey(_pNode);
			while (CTreeLink *pX = CForm::fs_GetPtr(*pSlot))
			{
				auto &&Key = t_CTraits::fs_GetKey(pX);
				umint Side;
				if (t_CTraits::fs_Less(Key, NewKey))
					Side = 1;
				else if (t_CTraits::fs_Less(NewKey, Key))
					Side = 0;
				else
					return false;
				Path[iTop++] = CPathEntry{pSlot, Side};
				pSlot = &CForm::fs_Child(pX, Side);
			}
			CCore::fs_InsertAt(Path, iTop, pSlot, _pNode);
			return true;
		}

		// The node must be in this tree with a key that orders it where it stands. A node that the
		// descent does not reach (not in this tree) leaves tree and node unchanged.
		static void f_Remove(CWord *_pRoot, CTreeLink *_pNode)
		{
			CPathEntry Path[mc_PathSize];
			mint iTop = 0;
			CWord *pSlot = _pRoot;
			auto &&NodeKey = t_CTraits::fs_GetKey(_pNode);
			for (;;)
			{
				CTreeLink *pX = CForm::fs_GetPtr(*pSlot);
				if (pX == _pNode)
					break;
				if (!pX)
					return;
				umint Side = t_CTraits::fs_Less(t_CTraits::fs_GetKey(pX), NodeKey) ? 1 : 0;
				Path[iTop++] = CPathEntry{pSlot, Side};
				pSlot = &CForm::fs_Child(pX, Side);
			}
			CCore::fs_RemoveAt(Path, iTop, pSlot);
		}

		template <typename t_CKey>
		static CTreeLink *f_Find(CWord const *_pRoot, t_CKey const &_Key)
		{
			CTreeLink *pX = CForm::fs_GetPtr(*_pRoot);
			while (pX)
			{
				auto &&Key = t_CTraits::fs_GetKey(pX);
				if (t_CTraits::fs_Less(Key, _Key))
					pX = fs_GetChild(pX, 1);
				else if (t_CTraits::fs_Less(_Key, Key))
					pX = fs_GetChild(pX, 0);
				else
					return pX;
			}
			return nullptr;
		}

		// Greatest key not above _Key.
		template <typename t_CKey>
		static CTreeLink *f_FindFloor(CWord const *_pRoot, t_CKey const &_Key)
		{
			CTreeLink *pCandidate = nullptr;
			CTreeLink *pX = CForm::fs_GetPtr(*_pRoot);
			while (pX)
			{
				auto &&Key = t_CTraits::fs_GetKey(pX);
				if (t_CTraits::fs_Less(Key, _Key))
				{
					pCandidate = pX;
					pX = fs_GetChild(pX, 1);
				}
				else if (t_CTraits::fs_Less(_Key, Key))
					pX = fs_GetChild(pX, 0);
				else
					return pX;
			}
			return pCandidate;
		}

		// Least key not below _Key.
		template <typename t_CKey>
		static CTreeLink *f_FindLowerBound(CWord const *_pRoot, t_CKey const &_Key)
		{
			CTreeLink *pCandidate = nullptr;
			CTreeLink *pX = CForm::fs_GetPtr(*_pRoot);
			while (pX)
			{
				auto &&Key = t_CTraits::fs_GetKey(pX);
				if (t_CTraits::fs_Less(Key, _Key))
					pX = fs_GetChild(pX, 1);
				else
				{
					if (!t_CTraits::fs_Less(_Key, Key))
						return pX;
					pCandidate = pX;
					pX = fs_GetChild(pX, 0);
				}
			}
			return pCandidate;
		}

		// Lower bound as above, and in _pPrevious the node just before it in key order (the greatest
		// key below _Key), null when there is none. For best fit that also needs the lower neighbour.
		template <typename t_CKey>
		static CTreeLink *f_FindLowerBoundAndPrevious(CWord const *_pRoot, t_CKey const &_Key, CTreeLink *&_pPrevious)
		{
			CTreeLink *pCandidate = nullptr;
			_pPrevious = nullptr;
			CTreeLink *pX = CForm::fs_GetPtr(*_pRoot);
			while (pX)
			{
				auto &&Key = t_CTraits::fs_GetKey(pX);
				if (t_CTraits::fs_Less(Key, _Key))
				{
					_pPrevious = pX;
					pX = fs_GetChild(pX, 1);
				}
				else
				{
					if (!t_CTraits::fs_Less(_Key, Key))
					{
						// Exact match: its predecessor is the rightmost node of its left subtree, if any.
						for (CTreeLink *pBelow = fs_GetChild(pX, 0); pBelow; pBelow = fs_GetChild(pBelow, 1))
							_pPrevious = pBelow;
						return pX;
					}
					pCandidate = pX;
					pX = fs_GetChild(pX, 0);
				}
			}
			return pCandidate;
		}

		// Marks every node detached; the root word is left as it is (still naming the former root).
		static void f_Clear(CWord const *_pRoot)
		{
			if (CForm::fs_GetPtr(*_pRoot))
				fp_MarkDetached(_pRoot);
		}

		// In-order walk. m_Stack[m_iTop] is the current node; below it the ancestors whose left
		// subtree holds it, nearest first. Fields are public: containers rebuild positions themselves.
		class CIterator
		{
		public:
			mint m_iTop = -1;
			CTreeLink *m_Stack[mc_PathSize];
			CWord const *m_pRoot = nullptr;

			CIterator() = default;
			explicit CIterator(CWord const *_pRoot)
			{
				f_Begin(_pRoot);
			}

			void f_Begin(CWord const *_pRoot)
			{
				m_iTop = -1;
				m_pRoot = _pRoot;
				f_PushLeftPath(CForm::fs_GetPtr(*_pRoot));
			}

			// Pushes _pNode and then the left child of the node last pushed until there is none.
			void f_PushLeftPath(CTreeLink *_pNode)
			{
				while (_pNode)
				{
					m_Stack[++m_iTop] = _pNode;
					_pNode = fs_GetChild(_pNode, 0);
				}
			}

			void f_SetEnd()
			{
				m_iTop = -1;
			}

			bool f_IsValid() const
			{
				return m_iTop >= 0;
			}
			explicit operator bool() const
			{
				return m_iTop >= 0;
			}

			CTreeLink *f_GetNode() const
			{
				return m_Stack[m_iTop];
			}

			// The words right after the current node's link (a map node's key, then its value).
			void *f_GetValue() const
			{
				return m_Stack[m_iTop] + 1;
			}

			void f_Next()
			{
				CTreeLink *pRight = fs_GetChild(m_Stack[m_iTop], 1);
				--m_iTop;
				f_PushLeftPath(pRight);
			}

			CIterator &operator++()
			{
				f_Next();
				return *this;
			}
		};

		// Checks order, heights, balance states and the absence of detached nodes in the tree.
		// _ExpectedRootBit (packed form): 0 or 1 to check the owner's bit, -1 to skip.
		static CAVLValidation fs_Validate(CWord const *_pRoot, mint _ExpectedRootBit = -1)
		{
			CAVLValidation Result;
			if constexpr (CForm::mc_bPacked)
			{
				if (_ExpectedRootBit >= 0 && mint(*_pRoot & 1) != _ExpectedRootBit)
				{
					Result.m_pError = "root word's bit 0 was changed";
					return Result;
				}
			}
			CTreeLink const *pPrevious = nullptr;
			mint Height = fsp_ValidateSubtree(CForm::fs_GetPtr(*_pRoot), 0, pPrevious, Result);
			if (Height >= 0)
				Result.m_Height = Height;
			return Result;
		}

	private:
		static void fp_MarkDetached(CWord const *_pSlot)
		{
			CCore::fs_MarkDetached(_pSlot);
		}

		// Height of the subtree, or -1 with the error filled in.
		static mint fsp_ValidateSubtree(CTreeLink const *_pNode, mint _Depth, CTreeLink const *&_pPrevious, CAVLValidation &_Result)
		{
			if (!_pNode)
				return 0;
			auto fFail = [&](char const *_pError)
			{
				_Result.m_pError = _pError;
				_Result.m_pNode = _pNode;
				return mint(-1);
			};
			if (_Depth >= mc_AVLMaxDepth - 1)
				return fFail("tree deeper than 91 levels (cycle?)");
			umint State = CForm::fs_GetState(_pNode);
			if (State == mc_AVLDetached)
				return fFail("node in the tree is marked detached");
			mint LeftHeight = fsp_ValidateSubtree(fs_GetChild(_pNode, 0), _Depth + 1, _pPrevious, _Result);
			if (LeftHeight < 0)
				return -1;
			if (_pPrevious && !t_CTraits::fs_Less(t_CTraits::fs_GetKey(_pPrevious), t_CTraits::fs_GetKey(_pNode)))
				return fFail("keys not strictly increasing in order");
			_pPrevious = _pNode;
			++_Result.m_nNodes;
			mint RightHeight = fsp_ValidateSubtree(fs_GetChild(_pNode, 1), _Depth + 1, _pPrevious, _Result);
			if (RightHeight < 0)
				return -1;
			mint Difference = RightHeight - LeftHeight;
			if (Difference < -1 || Difference > 1)
				return fFail("subtree heights differ by more than one");
			umint Expected = Difference < 0 ? mc_AVLLeftHeavy : (Difference > 0 ? mc_AVLRightHeavy : mc_AVLBalanced);
			if (State != Expected)
				return fFail("balance state does not match the subtree heights");
			return 1 + (LeftHeight > RightHeight ? LeftHeight : RightHeight);
		}
	};
}
