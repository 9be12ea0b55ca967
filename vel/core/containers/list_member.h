#pragma once

#include <cstddef>
#include <cstdint>

namespace NVel::NContainer::NPrivate
{
	// From a link member pointer (CLink CMember::*) to the member type; nullptr names an untyped list.
	template <typename t_CPointer>
	struct TCListMemberTraits;

	template <typename t_CLink, typename t_CMember>
	struct TCListMemberTraits<t_CLink t_CMember::*>
	{
		using CMember = t_CMember;
		using CLink = t_CLink;
	};

	template <>
	struct TCListMemberTraits<std::nullptr_t>
	{
		using CMember = void;
		using CLink = void;
	};

	// Position of a link inside its member record; members are found from their links by subtracting it.
	template <auto t_pLink>
	inline std::uintptr_t fg_LinkOffset() noexcept
	{
		using CMember = typename TCListMemberTraits<decltype(t_pLink)>::CMember;
		// A dummy non-null address: no object is touched, only the member's displacement is taken.
		constexpr std::uintptr_t c_Base = 4096;
		return reinterpret_cast<std::uintptr_t>(&(reinterpret_cast<CMember const *>(c_Base)->*t_pLink)) - c_Base;
	}

	// The typed face every list kind shares: members reached through the link at t_pLink, over the
	// untyped head t_CHead. Only what each head spells the same way lives here; a kind adds its own
	// insert operations on top.
	template <typename t_CHead, auto t_pLink>
	class TCTypedList : public t_CHead
	{
	public:
		using CLink = typename t_CHead::CLink;
		using CMember = typename TCListMemberTraits<decltype(t_pLink)>::CMember;

		static CMember *fs_GetMember(CLink const *_pLink) noexcept
		{
			return _pLink ? reinterpret_cast<CMember *>(reinterpret_cast<std::uintptr_t>(_pLink) - fg_LinkOffset<t_pLink>()) : nullptr;
		}
		static CLink *fs_GetLink(CMember *_pMember) noexcept
		{
			return &(_pMember->*t_pLink);
		}

		using t_CHead::f_InsertLast;
		using t_CHead::fs_InsertAfter;

		void f_InsertLast(CMember *_pMember) noexcept
		{
			f_InsertLast(fs_GetLink(_pMember));
		}
		static void fs_InsertAfter(CMember *_pMember, CMember *_pPosition) noexcept
		{
			fs_InsertAfter(fs_GetLink(_pMember), fs_GetLink(_pPosition));
		}
		static void fs_Unlink(CMember *_pMember) noexcept
		{
			fs_GetLink(_pMember)->f_Unlink();
		}

		CMember *f_GetFirstMember() const noexcept
		{
			return fs_GetMember(this->f_GetFirst());
		}
		CMember *f_GetLastMember() const noexcept
		{
			return fs_GetMember(this->f_GetLast());
		}
		static CMember *fs_GetNextMember(CMember *_pMember) noexcept
		{
			return fs_GetMember(t_CHead::fs_GetNext(fs_GetLink(_pMember)));
		}
		static CMember *fs_GetPrevMember(CMember *_pMember) noexcept
		{
			return fs_GetMember(t_CHead::fs_GetPrev(fs_GetLink(_pMember)));
		}

		// Walks calling _fVisit(CMember &); the visited member may unlink itself.
		template <typename tf_FVisit>
		void f_ForEach(tf_FVisit &&_fVisit) const
		{
			this->f_ForEachLink([&](CLink *_pLink) { _fVisit(*fs_GetMember(_pLink)); });
		}
		template <typename tf_FVisit>
		void f_ForEachBackward(tf_FVisit &&_fVisit) const
		{
			this->f_ForEachLinkBackward([&](CLink *_pLink) { _fVisit(*fs_GetMember(_pLink)); });
		}

		// Range-for, first to last. The list must not change during the loop. Steps with the head's own
		// fs_GetNext, so the walk ends on null whatever marks the kind's head.
		class CIterator
		{
		public:
			CMember &operator*() const noexcept
			{
				return *fs_GetMember(m_pLink);
			}
			CMember *operator->() const noexcept
			{
				return fs_GetMember(m_pLink);
			}
			CIterator &operator++() noexcept
			{
				m_pLink = t_CHead::fs_GetNext(m_pLink);
				return *this;
			}
			bool operator!=(CIterator const &) const noexcept
			{
				return m_pLink != nullptr;
			}

			CLink *m_pLink;
		};

		CIterator begin() const noexcept
		{
			return CIterator{this->f_GetFirst()};
		}
		CIterator end() const noexcept
		{
			return CIterator{nullptr};
		}
	};
}
