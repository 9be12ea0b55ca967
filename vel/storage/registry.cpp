/*
 * Builds, copies, moves, searches and destroys trees of keyed nodes, where each node sits in its
 * parent's ordered child set by key and sequence. Key, sequence and parent link are what place a
 * node, so code that changes them takes the node out of its set first and inserts it again
 * afterwards. Creation draws sequences from the parent's counter, and copying, adopting and
 * merging keep the order of equal keys by walking the source in order. Path functions cut the text
 * at slashes and go down one child set per component. The templates are instantiated at the end
 * for the two key kinds.
 */
#include "vel/storage/registry.h"

#include <algorithm>
#include <utility>

#include "vel/core/containers/vector.h"

namespace NVel::NRegistry
{
	namespace
	{
		// Position of the last "/" in the first _Length units, or -1.
		template <typename t_CChar>
		mint fg_FindLastSlash(t_CChar const *_pText, mint _Length) noexcept
		{
			// i stays one above the unit tested, so a length of 0 falls straight through to -1.
			// For "a/b/c" with length 5 the test first succeeds at i = 4 and gives 3.
			for (mint i = _Length; i > 0; --i)
			{
				if (_pText[i - 1] == t_CChar('/'))
					return i - 1;
			}
			return -1;
		}

		// Position of the first "/" from _Start on, or _End when there is none, so callers can
		// treat the end of the text like a separator. In "a/b" a start of 0 gives 1 and a start of
		// 2 gives 3.
		template <typename t_CChar>
		mint fg_FindSlash(t_CChar const *_pText, mint _Start, mint _End) noexcept
		{
			for (mint i = _Start; i < _End; ++i)
			{
				if (_pText[i] == t_CChar('/'))
					return i;
			}
			return _End;
		}

		// Counts units up to the terminating zero, which the text must have.
		template <typename t_CChar>
		mint fg_TextLength(t_CChar const *_pText) noexcept
		{
			mint Length = 0;
			while (_pText[Length])
				++Length;
			return Length;
		}

		// A component of a path as its own key: the whole path shared when it is the whole, else a copy
		// in the narrowest width.
		CMStr fg_Component(CMStr const &_Path, mint _Start, mint _End, mint _PathLength)
		{
			if (_Start == 0 && _End == _PathLength)
				return _Path;
			CMStr Component = _Path.f_Extract(_Start, _End - _Start);
			Component.f_Narrow();
			return Component;
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Construction and assignment

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue>::TCRegistry(TCRegistry const &_Other)
	{
		// The new node's counter starts at 0, so the copies are numbered in walk order: children b
		// (0) and a (1) become a (0) and b (1). Equal keys keep their relative order.
		fp_CopyNodeData(_Other);
		fp_AppendCopies(_Other);
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::operator=(TCRegistry const &_Other)
	{
		if (this == &_Other)
			return *this;
		// Copies are made first: the source may lie in the subtree that is about to go.
		TCRegistry Copy(_Other);
		f_DeleteAllChildren();
		// The key goes through f_SetKey, which moves the node within its parent's set. The plain
		// key write in fp_CopyNodeData then stores an equal key and cannot disturb the order.
		f_SetKey(Copy.m_Key);
		fp_CopyNodeData(Copy);
		fp_AdoptChildrenRenumbered(Copy);
		return *this;
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::operator=(TCRegistry &&_Other)
	{
		if (this == &_Other)
			return *this;
		for (TCRegistry const *pAncestor = m_pParent; pAncestor; pAncestor = pAncestor->m_pParent)
		{
			// Taking an ancestor's children would make this node its own descendant: copy instead.
			if (pAncestor == &_Other)
				return *this = static_cast<TCRegistry const &>(_Other);
		}
		// The other's data and children are taken before this subtree goes, since the other may be in it.
		TCRegistry Data;
		Data.fp_CopyNodeData(_Other);
		// Everything still needed from the other is read here, because f_DeleteAllChildren below
		// may destroy it. Its child root is zeroed so that its destructor does not take the moved
		// children along.
		umint ChildRoot = _Other.m_ChildRoot;
		uint32_t OtherNext = _Other.m_NextSequence;
		bool bOtherFree = !_Other.m_pParent;
		_Other.m_ChildRoot = 0;

		f_DeleteAllChildren();
		f_SetKey(Data.m_Key);
		fp_CopyNodeData(Data);
		m_ChildRoot = ChildRoot;
		// The parent link is set before the step to the next sibling, since f_GetNextSibling
		// searches from the parent's child root and the old parent's is already empty.
		for (TCRegistry *pChild = f_GetFirstChild(); pChild; pChild = pChild->f_GetNextSibling())
			pChild->m_pParent = this;
		// Taken children keep their sequences: the counter must stay above all of them, even when the
		// other's counter is not taken over.
		if (bOtherFree || OtherNext > this->m_NextSequence)
			this->m_NextSequence = OtherNext;
		return *this;
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue>::~TCRegistry()
	{
		// Leaving the set comes first, while key and sequence still tell where the node sits.
		// Nodes deleted by f_DeleteAllChildren arrive with a null parent and skip this.
		if (m_pParent)
		{
			CChildTree::f_Remove(&m_pParent->m_ChildRoot, &m_Link);
			m_pParent = nullptr;
		}
		f_DeleteAllChildren();
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::fp_CopyNodeData(TCRegistry const &_Other)
	{
		// Writes the key in place without moving the node, so the node must be outside any set or
		// already hold an equal key. Sequence, counter and parent link stay as they are.
		this->fp_CopyKeyData(_Other);
		m_Value = _Other.m_Value;
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_SetKey(CMStr const &_Key)
	{
		// A root is in no set, so there is no order to restore.
		if (!m_pParent)
		{
			this->m_Key = _Key;
			return;
		}
		// The node must be out of the set while its key changes, or the set would be out of order.
		// The kept sequence decides its place among equals: a node with sequence 1 renamed to "x"
		// lands before an existing "x" with sequence 3.
		CChildTree::f_Remove(&m_pParent->m_ChildRoot, &m_Link);
		this->m_Key = _Key;
		CChildTree::fs_InitDetached(&m_Link);
		// Sequences are unique among siblings, so the node always fits back; a clash would only follow a
		// broken counter and is resolved with a fresh number rather than losing the node.
		while (!CChildTree::f_Insert(&m_pParent->m_ChildRoot, &m_Link))
			this->m_Sequence = m_pParent->m_NextSequence++;
	}

	// -------------------------------------------------------------------------------------------------
	// Children

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::fp_CreateChild(CMStr const &_Key)
	{
		TCRegistry *pChild = new TCRegistry;
		// Key and sequence must be set before the insert, which compares by them. The number from
		// the counter puts the node after existing siblings with the same key.
		pChild->m_Key = _Key;
		pChild->m_Sequence = this->m_NextSequence++;
		pChild->m_pParent = this;
		// A refused insert means that this key and sequence are already present, so the next
		// number is tried.
		while (!CChildTree::f_Insert(&m_ChildRoot, &pChild->m_Link))
			pChild->m_Sequence = this->m_NextSequence++;
		return *pChild;
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_DeleteAllChildren()
	{
		// Leaves first, one at a time: no recursion however deep the tree.
		TCRegistry *pNode = this;
		// Goes down through child set roots until a node has no children, deletes it and resumes
		// at its parent. With A below this node and B below A, B goes first, then A, then the loop
		// ends here. The sequence counter is not reset, so later children continue the numbering.
		for (;;)
		{
			if (NContainer::CAVLLink *pRoot = CForm::fs_GetPtr(pNode->m_ChildRoot))
			{
				pNode = fs_FromLink(pRoot);
				continue;
			}
			if (pNode == this)
				return;
			TCRegistry *pParent = pNode->m_pParent;
			CChildTree::f_Remove(&pParent->m_ChildRoot, &pNode->m_Link);
			// Clearing the parent keeps the destructor from removing the node from the set a
			// second time.
			pNode->m_pParent = nullptr;
			delete pNode;
			pNode = pParent;
		}
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> *TCRegistry<t_CKeyKind, t_CValue>::f_GetFirstChild() const noexcept
	{
		NContainer::CAVLLink *pX = CForm::fs_GetPtr(m_ChildRoot);
		if (!pX)
			return nullptr;
		while (NContainer::CAVLLink *pLeft = CChildTree::fs_GetChild(pX, 0))
			pX = pLeft;
		return fs_FromLink(pX);
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> *TCRegistry<t_CKeyKind, t_CValue>::f_GetNextSibling() const noexcept
	{
		if (!m_pParent)
			return nullptr;
		// The successor is the leftmost node of the right subtree when there is one.
		if (NContainer::CAVLLink *pX = CChildTree::fs_GetChild(&m_Link, 1))
		{
			while (NContainer::CAVLLink *pLeft = CChildTree::fs_GetChild(pX, 0))
				pX = pLeft;
			return fs_FromLink(pX);
		}
		// No right subtree: the successor is the last ancestor in the set whose left subtree holds us.
		NContainer::CAVLLink *pCandidate = nullptr;
		NContainer::CAVLLink *pX = CForm::fs_GetPtr(m_pParent->m_ChildRoot);
		// The compared key includes the sequence, so siblings with equal keys are told apart.
		auto Own = CChildTraits::fs_GetKey(&m_Link);
		// Each turn to the left passes a larger node, and a later one is closer. With b at the top
		// of a, b, c: from a, b becomes the candidate and the walk reaches a, so b is returned;
		// from c the walk turns right and null is returned.
		while (pX && pX != &m_Link)
		{
			if (CChildTraits::fs_Less(Own, CChildTraits::fs_GetKey(pX)))
			{
				pCandidate = pX;
				pX = CChildTree::fs_GetChild(pX, 0);
			}
			else
				pX = CChildTree::fs_GetChild(pX, 1);
		}
		return pCandidate ? fs_FromLink(pCandidate) : nullptr;
	}

	template <typename t_CKeyKind, typename t_CValue>
	mint TCRegistry<t_CKeyKind, t_CValue>::f_CountChildren() const noexcept
	{
		// No count is stored, so the cost grows with the number of children.
		mint Count = 0;
		for (auto Iterator = f_GetChildIterator(); Iterator; ++Iterator)
			++Count;
		return Count;
	}

	template <typename t_CKeyKind, typename t_CValue>
	template <typename tf_FTarget>
	void TCRegistry<t_CKeyKind, t_CValue>::fp_Mirror(TCRegistry const &_Other, tf_FTarget &&_fTarget)
	{
		// Parent links and in-order successors: no stack however deep the source. The target follows one
		// level at a time.
		TCRegistry const *pSource = _Other.f_GetFirstChild();
		TCRegistry *pTargetParent = this;
		while (pSource)
		{
			// pTargetParent is the counterpart of the source node's parent at this point. _fTarget
			// must return a child of the parent it is given, because the way back up follows the
			// target's own parent links.
			TCRegistry &Target = _fTarget(*pTargetParent, *pSource);
			if (TCRegistry const *pFirst = pSource->f_GetFirstChild())
			{
				pSource = pFirst;
				pTargetParent = &Target;
				continue;
			}
			for (;;)
			{
				if (TCRegistry const *pNext = pSource->f_GetNextSibling())
				{
					pSource = pNext;
					break;
				}
				pSource = pSource->m_pParent;
				// Tested before the target climbs: when the source is back at the top,
				// pTargetParent is already this node, and one more step would leave the subtree.
				if (pSource == &_Other)
				{
					pSource = nullptr;
					break;
				}
				pTargetParent = pTargetParent->m_pParent;
			}
		}
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::fp_AppendCopies(TCRegistry const &_Other)
	{
		fp_Mirror(_Other, [](TCRegistry &_Parent, TCRegistry const &_Source) -> TCRegistry & {
			TCRegistry &New = _Parent.fp_CreateChild(_Source.m_Key);
			New.fp_CopyNodeData(_Source);
			return New;
		});
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::fp_AdoptChildrenRenumbered(TCRegistry &_Other)
	{
		// Taking the first child each time hands out rising numbers in the old order, so equal
		// keys stay in sequence. The nodes themselves move, so their own subtrees come along
		// untouched.
		while (TCRegistry *pChild = _Other.f_GetFirstChild())
		{
			CChildTree::f_Remove(&_Other.m_ChildRoot, &pChild->m_Link);
			CChildTree::fs_InitDetached(&pChild->m_Link);
			pChild->m_pParent = this;
			pChild->m_Sequence = this->m_NextSequence++;
			while (!CChildTree::f_Insert(&m_ChildRoot, &pChild->m_Link))
				pChild->m_Sequence = this->m_NextSequence++;
		}
	}

	template <typename t_CKeyKind, typename t_CValue>
	bool TCRegistry<t_CKeyKind, t_CValue>::fp_SharesTreeWith(TCRegistry const &_Other) const noexcept
	{
		// Two nodes are in one tree exactly when climbing from both ends at the same root; a node
		// shares a tree with itself.
		TCRegistry const *pOwnRoot = this;
		while (pOwnRoot->m_pParent)
			pOwnRoot = pOwnRoot->m_pParent;
		TCRegistry const *pOtherRoot = &_Other;
		while (pOtherRoot->m_pParent)
			pOtherRoot = pOtherRoot->m_pParent;
		return pOwnRoot == pOtherRoot;
	}

	template <typename t_CKeyKind, typename t_CValue>
	void TCRegistry<t_CKeyKind, t_CValue>::f_Merge(TCRegistry const &_Other)
	{
		if (fp_SharesTreeWith(_Other))
		{
			// Merging within one tree would walk nodes that the merge itself makes: work from a copy.
			TCRegistry Copy(_Other);
			// The copy is a root of its own, so this second call passes the test above and does
			// the merge.
			f_Merge(Copy);
			return;
		}
		if constexpr (mc_bPreserve)
			fp_AppendCopies(_Other);
		else
		{
			// Equal keys in the source meet in one target: x=1 followed by x=2 leaves the first x
			// here with 2. This node's own value is not touched.
			fp_Mirror(_Other, [](TCRegistry &_Parent, TCRegistry const &_Source) -> TCRegistry & {
				TCRegistry &Target = _Parent.f_AddChild(_Source.m_Key, false);
				Target.m_Value = _Source.m_Value;
				return Target;
			});
		}
	}

	// -------------------------------------------------------------------------------------------------
	// Paths

	template <typename t_CKeyKind, typename t_CValue>
	template <typename t_CChar>
	TCRegistry<t_CKeyKind, t_CValue> *TCRegistry<t_CKeyKind, t_CValue>::fp_FindSpanChild(t_CChar const *_pText, mint _Start, mint _End) const
	{
		// The component is compared in place, without building a string. An empty range matches a
		// child with an empty key.
		TCRegistryKeySpan<t_CChar> Span{_pText + _Start, _End - _Start};
		NContainer::CAVLLink *pLink = NContainer::fg_FindFirstChild<CChildTraits>(&m_ChildRoot, Span);
		return pLink ? fs_FromLink(pLink) : nullptr;
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> *TCRegistry<t_CKeyKind, t_CValue>::f_FindChild(CMStr const &_Path, CMStr *o_pMissing)
	{
		if constexpr (!mc_bPreserve)
		{
			// The text is one key here, so "a/b" names a direct child and no level below it.
			NContainer::CAVLLink *pLink = NContainer::fg_FindFirstChild<CChildTraits>(&m_ChildRoot, _Path);
			if (!pLink && o_pMissing)
				*o_pMissing = _Path;
			return pLink ? fs_FromLink(pLink) : nullptr;
		}
		else
		{
			return _Path.f_VisitText([&](auto const *_pText) -> TCRegistry * {
				mint Length = fg_TextLength(_pText);
				TCRegistry *pNode = this;
				mint Start = 0;
				for (;;)
				{
					// For "a/b" the components are 0 to 1 and 2 to 3, and the second ends at
					// Length. "a/" ends with an empty component, and an empty path looks for a
					// child with an empty key, not for this node.
					mint End = fg_FindSlash(_pText, Start, Length);
					TCRegistry *pChild = pNode->fp_FindSpanChild(_pText, Start, End);
					if (!pChild)
					{
						// o_pMissing is written only on failure, so a caller must not read it
						// after a hit.
						if (o_pMissing)
							*o_pMissing = fg_Component(_Path, Start, End, Length);
						return nullptr;
					}
					if (End == Length)
						return pChild;
					pNode = pChild;
					Start = End + 1;
				}
			});
		}
	}

	template <typename t_CKeyKind, typename t_CValue>
	t_CValue const &TCRegistry<t_CKeyKind, t_CValue>::f_GetValue(CMStr const &_Path, t_CValue const &_Default) const
	{
		// The path is split for both key kinds. In Multi, a child whose key contains a slash is
		// therefore found by f_FindChild but not here.
		TCRegistry const *pNode = _Path.f_VisitText([&](auto const *_pText) -> TCRegistry const * {
			mint Length = fg_TextLength(_pText);
			TCRegistry const *pNode = this;
			mint Start = 0;
			for (;;)
			{
				mint End = fg_FindSlash(_pText, Start, Length);
				pNode = pNode->fp_FindSpanChild(_pText, Start, End);
				if (!pNode || End == Length)
					return pNode;
				Start = End + 1;
			}
		});
		// The result may refer to the caller's _Default, so a temporary passed there must not be
		// used through it after the full expression ends.
		return pNode ? pNode->m_Value : _Default;
	}

	template <typename t_CKeyKind, typename t_CValue>
	template <typename t_CChar>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::fp_FindOrCreatePath(
		CMStr const &_Path, t_CChar const *_pText, mint _Length, bool _bForceNew)
	{
		mint LastStart = 0;
		if (_bForceNew)
		{
			mint LastSlash = fg_FindLastSlash(_pText, _Length);
			// Without a slash there is nothing to walk, and the whole path becomes the new key.
			if (LastSlash < 0)
				return fp_CreateChild(_Path);
			LastStart = LastSlash + 1;
		}
		// Components before LastStart are found or made (all of them without the flag).
		TCRegistry *pNode = this;
		mint Start = 0;
		// With the flag the walk stops at the last slash. For "a/b/c" LastStart is 4 and WalkEnd
		// is 3, so a and b are found or made and c is created below. For "/c" WalkEnd is 0 and the
		// walk handles one empty component.
		mint WalkEnd = _bForceNew ? LastStart - 1 : _Length;
		for (;;)
		{
			mint End = fg_FindSlash(_pText, Start, WalkEnd);
			TCRegistry *pChild = pNode->fp_FindSpanChild(_pText, Start, End);
			// fg_Component gets the full length, not WalkEnd, so that a leading part is not
			// mistaken for the whole path.
			if (!pChild)
				pChild = &pNode->fp_CreateChild(fg_Component(_Path, Start, End, _Length));
			pNode = pChild;
			if (End == WalkEnd)
				break;
			Start = End + 1;
		}
		if (!_bForceNew)
			return *pNode;
		return pNode->fp_CreateChild(fg_Component(_Path, LastStart, _Length, _Length));
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::f_FindOrCreateChild(CMStr const &_Path, bool _bForceNew)
	{
		// The visit picks the unit type the path is stored in. Multi trees split at slashes here
		// as well, unlike in f_AddChild.
		return _Path.f_VisitText([&](auto const *_pText) -> TCRegistry & {
			return fp_FindOrCreatePath(_Path, _pText, fg_TextLength(_pText), _bForceNew);
		});
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::f_AddChild(CMStr const &_Key, bool _bForceNew)
		requires(!mc_bPreserve)
	{
		if (!_bForceNew)
		{
			if (NContainer::CAVLLink *pLink = NContainer::fg_FindFirstChild<CChildTraits>(&m_ChildRoot, _Key))
				return *fs_FromLink(pLink);
		}
		// A forced child lands behind its equals, so a later lookup by key still yields the older
		// one.
		return fp_CreateChild(_Key);
	}

	template <typename t_CKeyKind, typename t_CValue>
	TCRegistry<t_CKeyKind, t_CValue> &TCRegistry<t_CKeyKind, t_CValue>::f_SetChildValue(CMStr const &_Key, t_CValue const &_Value)
		requires(!mc_bPreserve)
	{
		// Further children with the same key keep their values.
		TCRegistry &Child = f_AddChild(_Key, false);
		Child.m_Value = _Value;
		return Child;
	}

	// -------------------------------------------------------------------------------------------------
	// Invariants

	template <typename t_CKeyKind, typename t_CValue>
	char const *TCRegistry<t_CKeyKind, t_CValue>::f_GetInvariantFault() const
	{
		NContainer::TCVector<uint32_t> Sequences;
		TCRegistry const *pNode = this;
		for (;;)
		{
			// The set's structure is checked first, since the sibling walk below relies on its
			// order.
			NContainer::CAVLValidation Validation = CChildTree::fs_Validate(&pNode->m_ChildRoot, 0);
			if (!Validation)
				return Validation.m_pError;
			Sequences.f_SetLen(0);
			for (TCRegistry const *pChild = pNode->f_GetFirstChild(); pChild; pChild = pChild->f_GetNextSibling())
			{
				if (pChild->m_pParent != pNode)
					return "child's parent link does not name its parent";
				if (pChild->m_Sequence >= pNode->m_NextSequence)
					return "child's sequence not below its parent's counter";
				Sequences.f_Insert(pChild->m_Sequence);
			}
			if (mint(Sequences.f_GetLen()) != Validation.m_nNodes)
				return "in-order walk does not visit every child";
			uint32_t *pBegin = Sequences.f_GetArray();
			uint32_t *pEnd = pBegin + Sequences.f_GetLen();
			// Children come in key order, so equal sequences need not be neighbours: 3, 1, 3 must
			// become 1, 3, 3 before the neighbour test can see the clash.
			std::sort(pBegin, pEnd);
			if (std::adjacent_find(pBegin, pEnd) != pEnd)
				return "two siblings share a sequence";

			// Next node in pre-order.
			if (TCRegistry const *pFirst = pNode->f_GetFirstChild())
			{
				pNode = pFirst;
				continue;
			}
			for (;;)
			{
				// This test precedes the sibling step because the starting node may have siblings
				// of its own, which are outside the checked subtree.
				if (pNode == this)
					return nullptr;
				if (TCRegistry const *pNext = pNode->f_GetNextSibling())
				{
					pNode = pNext;
					break;
				}
				pNode = pNode->m_pParent;
			}
		}
	}

	// The header declares these two as extern templates, and the members above are defined only in
	// this source file. Using them with another key kind or value type needs an instantiation here
	// too.
	template class TCRegistry<TCRegistryKeyStrPreserve<CMStr, CMStr, CMStr>, CMStr>;
	template class TCRegistry<TCRegistryKeyStrMulti<CMStr>, CMStr>;
}
