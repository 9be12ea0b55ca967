/*
 * Keeps named containers in a hierarchy and creates objects through the entry that a path names.
 * Registration puts a container in its parent's child list and in its owner's name tree, where
 * parent and owner start as the same container. When a declared container goes with contents,
 * fp_Detach moves them into a replacement of the same name from the pool, and
 * fs_ReleaseIfEmptyReplacement later removes emptied replacements, working upwards. The code takes
 * no lock of its own.
 */
#include "vel/core/system/runtime_class_registry.h"

#include <new>

#include "vel/core/memory/exception.h"

namespace NVel
{
	namespace
	{
		constexpr char const *mc_pSourceFile = "core/general/vel_system_runtimeobject";
		constexpr char const *mc_pUnregistered = "Trying to create an run time object with an unregistered class";

		// A view into text owned elsewhere. It needs no terminator at its end, so one part of a
		// path can be compared without copying it.
		struct CNameSegment
		{
			char const *m_pText;
			mint m_Length;
		};

		CNameSegment fg_Segment(char const *_pText) noexcept
		{
			if (!_pText)
				return {"", 0};
			mint Length = 0;
			while (_pText[Length])
				++Length;
			return {_pText, Length};
		}

		// Byte order with unsigned bytes; a prefix first.
		bool fg_NameLess(CNameSegment _Left, CNameSegment _Right) noexcept
		{
			mint Common = _Left.m_Length < _Right.m_Length ? _Left.m_Length : _Right.m_Length;
			for (mint i = 0; i < Common; ++i)
			{
				// Plain char may be signed: without the casts, byte 0x80 could count as -128 and
				// sort before 'a' (97) instead of after it.
				auto Left = static_cast<unsigned char>(_Left.m_pText[i]);
				auto Right = static_cast<unsigned char>(_Right.m_pText[i]);
				if (Left != Right)
					return Left < Right;
			}
			return _Left.m_Length < _Right.m_Length;
		}
	}

	struct CRunTimeNameTreeTraits
	{
		using CLink = NContainer::CAVLLink;
		using CKey = CNameSegment;

		// Steps back from the embedded link to the container around it, so the link must be a
		// container's m_NameTreeLink; another link would give a wrong address.
		static CRunTimeObjectInfoContainer *fs_Container(CLink const *_pLink) noexcept
		{
			return reinterpret_cast<CRunTimeObjectInfoContainer *>(
				reinterpret_cast<umint>(_pLink) - NContainer::NPrivate::fg_LinkOffset<&CRunTimeObjectInfoContainer::m_NameTreeLink>());
		}
		static CKey fs_GetKey(CLink const *_pLink) noexcept
		{
			return fg_Segment(fs_Container(_pLink)->m_pName);
		}
		static bool fs_Less(CKey _Left, CKey _Right) noexcept
		{
			return fg_NameLess(_Left, _Right);
		}
	};

	namespace
	{
		using CNameTree = NContainer::TCAVLTree<CRunTimeNameTreeTraits>;
	}

	CRunTimeObjectInfoContainer::CRunTimeObjectInfoContainer(CPoolBase *_pPool) noexcept
		: m_pPool(_pPool)
	{
	}

	CRunTimeObjectInfoContainer::CRunTimeObjectInfoContainer(char const *_pName, CRunTimeObjectInfoContainer &_Parent)
		: m_pName(_pName ? _pName : "")
		, m_pPool(_Parent.m_pPool)
	{
		// The tree reads its key through m_pName, so the name is set before this insert. A refused
		// name leaves the parent's child list untouched.
		if (!CNameTree::f_Insert(&_Parent.m_NameTree, &m_NameTreeLink))
		{
			throw NException::CException(NException::CException::mc_pClassName, mc_pSourceFile, __LINE__, DVelFunctionName,
				"A run time class of this name is already registered");
		}
		m_pOwner = &_Parent;
		m_pParent = &_Parent;
		_Parent.m_Children.f_InsertLast(this);
	}

	CRunTimeObjectInfoContainer::CRunTimeObjectInfoContainer(CReplacementTag, CRunTimeObjectInfoContainer const &_Original)
		: m_pParent(_Original.m_pParent)
		, m_pOwner(_Original.m_pOwner)
		, m_bStatic(0)
		, m_SharedName(_Original.m_pName)
		, m_pPool(_Original.m_pPool)
	{
		// The original's text need only outlive the original, so the name must point to the
		// replacement's own copy.
		m_pName = m_SharedName.f_GetStr();
	}

	CRunTimeObjectInfoContainer::~CRunTimeObjectInfoContainer()
	{
		// A replacement skips this step, since fs_ReleaseIfEmptyReplacement has already detached
		// it when it calls the destructor.
		if (m_bStatic)
		{
			try
			{
				fp_Detach();
			}
			catch (...)
			{
				// No replacement could be made: the contents are orphaned below rather than left
				// pointing at a container that is gone.
			}
		}

		// After a successful fp_Detach the tree and the list are empty and both loops do nothing.
		// When it threw, they cut the entries and children loose with null owner and parent.
		for (CNameTree::CIterator Iterator(&m_NameTree); Iterator; ++Iterator)
			CRunTimeNameTreeTraits::fs_Container(Iterator.f_GetNode())->m_pOwner = nullptr;
		CNameTree::f_Clear(&m_NameTree);
		CNameTree::fs_InitRoot(&m_NameTree);
		while (CRunTimeObjectInfoContainer *pChild = m_Children.f_GetFirstMember())
		{
			pChild->m_ParentLink.f_Unlink();
			pChild->m_pParent = nullptr;
		}
		fp_LeaveParent();
		fp_LeaveOwner();
	}

	bool CRunTimeObjectInfoContainer::fp_NameTreeEmpty() const noexcept
	{
		return CNameTree::fs_IsEmpty(&m_NameTree);
	}

	void CRunTimeObjectInfoContainer::fp_LeaveParent() noexcept
	{
		m_ParentLink.f_Unlink();
		m_pParent = nullptr;
	}

	void CRunTimeObjectInfoContainer::fp_LeaveOwner() noexcept
	{
		if (m_pOwner)
			CNameTree::f_Remove(&m_pOwner->m_NameTree, &m_NameTreeLink);
		m_pOwner = nullptr;
	}

	void CRunTimeObjectInfoContainer::fs_ReleaseIfEmptyReplacement(CRunTimeObjectInfoContainer *_pContainer) noexcept
	{
		if (!_pContainer || _pContainer->m_bStatic || !_pContainer->f_IsEmpty())
			return;
		// Read now, because the member is gone once the destructor has run.
		CPoolBase *pPool = _pContainer->m_pPool;
		// Empty, so this only leaves its own parent and owner (and releases them in turn when emptied).
		_pContainer->fp_Detach();
		_pContainer->~CRunTimeObjectInfoContainer();
		pPool->f_Free(_pContainer);
	}

	void CRunTimeObjectInfoContainer::fp_Detach()
	{
		if (f_IsEmpty())
		{
			// Parent first, then owner. When both are the same container, its name tree still
			// holds this entry at the first release check, so it survives until the second one,
			// after fp_LeaveOwner.
			CRunTimeObjectInfoContainer *pParent = m_pParent;
			fp_LeaveParent();
			fs_ReleaseIfEmptyReplacement(pParent);
			CRunTimeObjectInfoContainer *pOwner = m_pOwner;
			fp_LeaveOwner();
			fs_ReleaseIfEmptyReplacement(pOwner);
			return;
		}

		// Made before anything moves: if it throws, nothing has changed.
		CRunTimeObjectInfoContainer *pReplacement = new (m_pPool->f_Alloc()) CRunTimeObjectInfoContainer(CReplacementTag{}, *this);

		while (CRunTimeObjectInfoContainer *pChild = m_Children.f_GetFirstMember())
		{
			pChild->m_ParentLink.f_Unlink();
			pReplacement->m_Children.f_InsertLast(pChild);
			pChild->m_pParent = pReplacement;
		}

		// The entries keep their links: the tree moves with its root word.
		pReplacement->m_NameTree = m_NameTree;
		// The old root is emptied so that the destructor's sweep, which nulls the owner of each
		// entry it finds, cannot reach the entries that have just moved.
		CNameTree::fs_InitRoot(&m_NameTree);
		for (CNameTree::CIterator Iterator(&pReplacement->m_NameTree); Iterator; ++Iterator)
			CRunTimeNameTreeTraits::fs_Container(Iterator.f_GetNode())->m_pOwner = pReplacement;

		if (m_pParent)
		{
			// Linked in beside the old link before that one is removed, so the replacement keeps
			// the same place among its siblings.
			NContainer::CLinkedListHead::fs_InsertAfter(&pReplacement->m_ParentLink, &m_ParentLink);
			fp_LeaveParent();
		}
		if (m_pOwner)
		{
			// Saved because fp_LeaveOwner nulls the member. The old entry must leave before the
			// insert: both carry the same name, and the tree refuses a duplicate.
			CRunTimeObjectInfoContainer *pOwner = m_pOwner;
			fp_LeaveOwner();
			CNameTree::f_Insert(&pOwner->m_NameTree, &pReplacement->m_NameTreeLink);
		}
	}

	// Being noreturn, it lets the creation methods below end without returning a value. The
	// reported line is the one in this helper, so _pFunction is what tells the callers apart.
	void CRunTimeObjectInfoContainer::fs_ThrowUnregistered(char const *_pFunction)
	{
		throw NException::CException(NException::CException::mc_pClassName, mc_pSourceFile, __LINE__, _pFunction, mc_pUnregistered);
	}

	void *CRunTimeObjectInfoContainer::f_CreateObject()
	{
		fs_ThrowUnregistered("NVel::CRunTimeObjectInfoContainer::f_CreateObject");
	}

	void *CRunTimeObjectInfoContainer::f_CreateObject(void *_pMemory)
	{
		fs_ThrowUnregistered("NVel::CRunTimeObjectInfoContainer::f_CreateObject");
	}

	umint CRunTimeObjectInfoContainer::f_GetObjectSize()
	{
		fs_ThrowUnregistered("NVel::CRunTimeObjectInfoContainer::f_GetObjectSize");
	}

	umint CRunTimeObjectInfoContainer::f_GetObjectAlign()
	{
		fs_ThrowUnregistered("NVel::CRunTimeObjectInfoContainer::f_GetObjectAlign");
	}

	CRunTimeObjectInfoContainer *CRunTimeObjectInfoContainer::f_FindEntry(char const *_pPath) const noexcept
	{
		if (!_pPath)
			return nullptr;
		CRunTimeObjectInfoContainer const *pContainer = this;
		char const *pPart = _pPath;
		for (;;)
		{
			char const *pEnd = pPart;
			// For "A::B" the scan stops at index 1, "A" is looked up here, and the search goes on
			// with "B" in the entry found. A single ':' stays part of the name. Reading pEnd[1]
			// stays within the text, because pEnd[0] is then not the terminator.
			while (*pEnd && !(pEnd[0] == ':' && pEnd[1] == ':'))
				++pEnd;
			auto *pLink = CNameTree::f_Find(&pContainer->m_NameTree, CNameSegment{pPart, pEnd - pPart});
			if (!pLink)
				return nullptr;
			CRunTimeObjectInfoContainer *pEntry = CRunTimeNameTreeTraits::fs_Container(pLink);
			if (!*pEnd)
				return pEntry;
			pContainer = pEntry;
			pPart = pEnd + 2;
		}
	}

	void *CRunTimeObjectInfoContainer::f_CreateObjectByName(char const *_pPath)
	{
		CRunTimeObjectInfoContainer *pEntry = f_FindEntry(_pPath);
		// An unknown name is asked of this container, which is no class.
		return pEntry ? pEntry->f_CreateObject() : f_CreateObject();
	}

	mint CRunTimeObjectInfoContainer::f_GetEntryCount() const noexcept
	{
		return CNameTree::fs_Validate(&m_NameTree).m_nNodes;
	}

	mint CRunTimeObjectInfoContainer::f_GetChildCount() const noexcept
	{
		mint Count = 0;
		m_Children.f_ForEachLink([&](NContainer::CLinkedListLink *) { ++Count; });
		return Count;
	}

	char const *CRunTimeObjectInfoContainer::f_GetInvariantFault() const noexcept
	{
		if (!CNameTree::fs_Validate(&m_NameTree))
			return "name tree unsound";
		// The two checks report in opposite senses: the tree's result is true when sound, the
		// list's is non-null when faulty.
		if (NContainer::fg_ValidateLinkedList(m_Children))
			return "child list unsound";
		for (CNameTree::CIterator Iterator(&m_NameTree); Iterator; ++Iterator)
		{
			if (CRunTimeNameTreeTraits::fs_Container(Iterator.f_GetNode())->m_pOwner != this)
				return "an entry whose owner is another container";
		}
		for (CRunTimeObjectInfoContainer &Child : m_Children)
		{
			if (Child.m_pParent != this)
				return "a child whose parent is another container";
			if (char const *pFault = Child.f_GetInvariantFault())
				return pFault;
		}
		if (!m_bStatic && f_IsEmpty())
			return "an empty replacement left alive";
		return nullptr;
	}
}
