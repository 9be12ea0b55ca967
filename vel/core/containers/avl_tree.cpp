#include "vel/core/containers/avl_tree.h"

namespace NVel::NContainer
{
	namespace
	{
		template <typename t_CLink>
		struct TCAVLRebalance
		{
			using CForm = TCAVLLinkForm<t_CLink>;
			using CWord = typename CForm::CWord;
			using CPathEntry = TCAVLPathEntry<CWord>;

			static t_CLink *fs_Child(t_CLink *_pNode, umint _Side)
			{
				return CForm::fs_GetPtr(CForm::fs_Child(_pNode, _Side));
			}

			// X (in *_pSlot) is two levels taller on _Side. Returns true when the subtree ends up one
			// level lower than before the rotation, which is always the case after an insertion.
			// Every pointer write keeps its word's bit 0; states are set explicitly.
			static bool fs_Rotate(CWord *_pSlot, t_CLink *_pX, umint _Side)
			{
				umint Other = _Side ^ 1;
				t_CLink *pC = fs_Child(_pX, _Side);
				umint StateC = CForm::fs_GetState(pC);
				if (StateC != Other)
				{
					// Single rotation; a balanced C only happens in removal and keeps the height.
					bool bLower = StateC == _Side;
					if (bLower)
					{
						CForm::fs_SetState(_pX, mc_AVLBalanced);
						CForm::fs_SetState(pC, mc_AVLBalanced);
					}
					else
					{
						CForm::fs_SetState(_pX, _Side);
						CForm::fs_SetState(pC, Other);
					}
					CForm::fs_SetPtr(CForm::fs_Child(_pX, _Side), fs_Child(pC, Other));
					CForm::fs_SetPtr(CForm::fs_Child(pC, Other), _pX);
					CForm::fs_SetPtr(*_pSlot, pC);
					return bLower;
				}

				// Double rotation through G, C's inner child.
				t_CLink *pG = fs_Child(pC, Other);
				umint StateG = CForm::fs_GetState(pG);
				CForm::fs_SetState(_pX, StateG == _Side ? Other : mc_AVLBalanced);
				CForm::fs_SetState(pC, StateG == Other ? _Side : mc_AVLBalanced);
				CForm::fs_SetState(pG, mc_AVLBalanced);
				CForm::fs_SetPtr(CForm::fs_Child(_pX, _Side), fs_Child(pG, Other));
				CForm::fs_SetPtr(CForm::fs_Child(pC, Other), fs_Child(pG, _Side));
				CForm::fs_SetPtr(CForm::fs_Child(pG, Other), _pX);
				CForm::fs_SetPtr(CForm::fs_Child(pG, _Side), pC);
				CForm::fs_SetPtr(*_pSlot, pG);
				return true;
			}

			// Entries _iBottom.._iTop - 1, nearest first: each entry's side has lost one level.
			// Returns true when the subtree of the entry at _iBottom lost a level as a whole.
			static bool fs_RetraceShrunk(CPathEntry *_pPath, mint _iTop, mint _iBottom)
			{
				while (_iTop > _iBottom)
				{
					CPathEntry &Entry = _pPath[--_iTop];
					t_CLink *pX = CForm::fs_GetPtr(*Entry.m_pSlot);
					umint State = CForm::fs_GetState(pX);
					umint Other = Entry.m_Side ^ 1;
					if (State == Entry.m_Side)
						CForm::fs_SetState(pX, mc_AVLBalanced);
					else if (State == mc_AVLBalanced)
					{
						CForm::fs_SetState(pX, Other);
						return false;
					}
					else if (!fs_Rotate(Entry.m_pSlot, pX, Other))
						return false;
				}
				return true;
			}
		};
	}

	template <typename t_CLink>
	void TCAVLTreeCore<t_CLink>::fs_InsertAt(CPathEntry *_pPath, mint _iTop, CWord *_pSlot, t_CLink *_pNode)
	{
		using CRebalance = TCAVLRebalance<t_CLink>;

		CForm::fs_MakeLeaf(_pNode);
		CForm::fs_SetPtr(*_pSlot, _pNode);

		while (_iTop > 0)
		{
			CPathEntry &Entry = _pPath[--_iTop];
			t_CLink *pX = CForm::fs_GetPtr(*Entry.m_pSlot);
			umint State = CForm::fs_GetState(pX);
			if (State == mc_AVLBalanced)
			{
				CForm::fs_SetState(pX, Entry.m_Side);
				continue;
			}
			if (State != Entry.m_Side)
				CForm::fs_SetState(pX, mc_AVLBalanced);
			else
				CRebalance::fs_Rotate(Entry.m_pSlot, pX, Entry.m_Side);
			return;
		}
	}

	template <typename t_CLink>
	void TCAVLTreeCore<t_CLink>::fs_RemoveAt(CPathEntry *_pPath, mint _iTop, CWord *_pSlot)
	{
		using CRebalance = TCAVLRebalance<t_CLink>;

		t_CLink *pNode = CForm::fs_GetPtr(*_pSlot);

		umint Side; // the side whose subtree gives the replacement
		if (CForm::fs_GetPtr(CForm::fs_Child(pNode, 0)))
			Side = 0;
		else if (CForm::fs_GetPtr(CForm::fs_Child(pNode, 1)))
			Side = 1;
		else
		{
			CForm::fs_SetPtr(*_pSlot, nullptr);
			CForm::fs_MarkDetached(pNode);
			CRebalance::fs_RetraceShrunk(_pPath, _iTop, 0);
			return;
		}

		// In-order neighbour: the outermost node towards the removed one in that subtree
		// (predecessor for the left subtree, successor for the right one).
		umint Walk = Side ^ 1;
		mint iInner = _iTop;
		CWord *pReplacementSlot = &CForm::fs_Child(pNode, Side);
		t_CLink *pReplacement = CForm::fs_GetPtr(*pReplacementSlot);
		for (;;)
		{
			CWord *pNext = &CForm::fs_Child(pReplacement, Walk);
			t_CLink *pNextNode = CForm::fs_GetPtr(*pNext);
			if (!pNextNode)
				break;
			_pPath[iInner++] = CPathEntry{pReplacementSlot, Walk};
			pReplacementSlot = pNext;
			pReplacement = pNextNode;
		}
		CForm::fs_SetPtr(*pReplacementSlot, CRebalance::fs_Child(pReplacement, Side));

		// Rebalance inside the subtree first, while the removed node still holds it.
		bool bLower = CRebalance::fs_RetraceShrunk(_pPath, iInner, _iTop);

		CForm::fs_CopyLink(pReplacement, pNode);
		CForm::fs_SetPtr(*_pSlot, pReplacement);
		CForm::fs_MarkDetached(pNode);

		if (!bLower)
			return;
		_pPath[_iTop++] = CPathEntry{_pSlot, Side};
		CRebalance::fs_RetraceShrunk(_pPath, _iTop, 0);
	}

	template <typename t_CLink>
	void TCAVLTreeCore<t_CLink>::fs_MarkDetached(CWord const *_pSlot)
	{
		t_CLink *pNode = CForm::fs_GetPtr(*_pSlot);
		if (!pNode)
			return;
		if (CForm::fs_GetPtr(CForm::fs_Child(pNode, 0)))
			fs_MarkDetached(&CForm::fs_Child(pNode, 0));
		if (CForm::fs_GetPtr(CForm::fs_Child(pNode, 1)))
			fs_MarkDetached(&CForm::fs_Child(pNode, 1));
		CForm::fs_MarkDetached(pNode);
	}

	template struct TCAVLTreeCore<CAVLLink>;
	template struct TCAVLTreeCore<CAVLStateLink>;
}
