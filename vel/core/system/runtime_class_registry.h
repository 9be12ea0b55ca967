#pragma once

// Run-time class registry: infos that create objects of a class known by name, in a named hierarchy
// of containers. The system object's root is a declared (static) container; when a declared container
// goes while it still holds entries, a replacement made from the registry pool takes its place and its
// contents, and a replacement goes as soon as it is empty.
//
// A container is an info but not a creatable one. A creatable class registers as a container subclass
// that overrides the four creation operations.

#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/containers/linked_list.h"
#include "vel/core/memory/node_pool.h"
#include "vel/core/types.h"
#include "vel/str/str.h"

namespace NVel
{
	class CRunTimeObjectInfo
	{
	public:
		virtual ~CRunTimeObjectInfo() = default;
		// A new object on the tracked heap.
		virtual void *f_CreateObject() = 0;
		// A new object built in _pMemory, which holds f_GetObjectSize() bytes aligned to f_GetObjectAlign().
		virtual void *f_CreateObject(void *_pMemory) = 0;
		virtual umint f_GetObjectSize() = 0;
		virtual umint f_GetObjectAlign() = 0;
	};

	class CRunTimeObjectInfoContainer : public CRunTimeObjectInfo
	{
	public:
		using CPoolBase = NMem::NPrivate::CNodePoolBase;

		// The root: no name, no parent, no owner, declared. Replacements come from _pPool.
		explicit CRunTimeObjectInfoContainer(CPoolBase *_pPool) noexcept;
		// A declared container named _pName (a constant text that outlives it) registered under _Parent:
		// in its child list and its name tree. Throws CException when the name is taken there.
		CRunTimeObjectInfoContainer(char const *_pName, CRunTimeObjectInfoContainer &_Parent);
		~CRunTimeObjectInfoContainer() override;

		CRunTimeObjectInfoContainer(CRunTimeObjectInfoContainer const &) = delete;
		CRunTimeObjectInfoContainer &operator=(CRunTimeObjectInfoContainer const &) = delete;

		// All four throw CException "Trying to create an run time object with an unregistered class".
		void *f_CreateObject() override;
		void *f_CreateObject(void *_pMemory) override;
		umint f_GetObjectSize() override;
		umint f_GetObjectAlign() override;

		// The entry of that name in this container's name tree; "::" separates the names of nested
		// containers. Null when any part is not registered.
		CRunTimeObjectInfoContainer *f_FindEntry(char const *_pPath) const noexcept;
		// Creates an object of the named class; an unknown name fails like a container does.
		void *f_CreateObjectByName(char const *_pPath);

		char const *f_GetName() const noexcept
		{
			return m_pName;
		}
		bool f_IsStatic() const noexcept
		{
			return m_bStatic != 0;
		}
		CRunTimeObjectInfoContainer *f_GetParent() const noexcept
		{
			return m_pParent;
		}
		CRunTimeObjectInfoContainer *f_GetOwner() const noexcept
		{
			return m_pOwner;
		}
		bool f_IsEmpty() const noexcept
		{
			return m_Children.f_IsEmpty() && fp_NameTreeEmpty();
		}
		mint f_GetEntryCount() const noexcept;
		mint f_GetChildCount() const noexcept;

		// Null when sound, else what is wrong: the name tree's shape and order, every entry owned by
		// this container, every child's parent this container, recursively.
		char const *f_GetInvariantFault() const noexcept;

	private:
		struct CReplacementTag
		{
		};
		// A replacement for _pOriginal: its name copied, its parent and owner, not declared.
		CRunTimeObjectInfoContainer(CReplacementTag, CRunTimeObjectInfoContainer const &_Original);

		bool fp_NameTreeEmpty() const noexcept;
		void fp_Detach();
		void fp_LeaveParent() noexcept;
		void fp_LeaveOwner() noexcept;
		// Destroys a replacement that has become empty, and so on upwards.
		static void fs_ReleaseIfEmptyReplacement(CRunTimeObjectInfoContainer *_pContainer) noexcept;
		[[noreturn]] static void fs_ThrowUnregistered(char const *_pFunction);

		NContainer::CAVLLink m_NameTreeLink;        // this container's node in its owner's name tree
		NContainer::CLinkedListLink m_ParentLink;   // in its parent's child list
		NContainer::TCLinkedList<&CRunTimeObjectInfoContainer::m_ParentLink> m_Children;
		umint m_NameTree = 0;
		CRunTimeObjectInfoContainer *m_pParent = nullptr;
		CRunTimeObjectInfoContainer *m_pOwner = nullptr;
		char const *m_pName = nullptr;
		int32_t m_bStatic = 1;
		NStr::CStr m_SharedName;                    // a replacement's own copy of the name
		CPoolBase *m_pPool = nullptr;

		friend struct CRunTimeNameTreeTraits;
	};

	// The pool the system object keeps for replacement containers.
	using CRunTimeObjectInfoPool = NMem::TCNodePool<sizeof(CRunTimeObjectInfoContainer)>;
}
