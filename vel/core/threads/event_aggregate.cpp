#include "vel/core/threads/event_aggregate.h"

#include <windows.h>

#include <new>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/memory/exception.h"
#include "vel/core/memory/node_pool.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NThread
{
	namespace
	{
		using CLink = NPrivate::CEventLink;

		struct CEventGraph
		{
			CMutual m_Lock;
			NMem::TCNodePool<sizeof(CLink)> m_Pool;
		};

		// Built on first use and never destroyed: events of other statics may outlive any exit order.
		CEventGraph &fg_GetGraph() noexcept
		{
			alignas(CEventGraph) static unsigned char s_Storage[sizeof(CEventGraph)];
			static CEventGraph *s_pGraph = ::new (s_Storage) CEventGraph;
			return *s_pGraph;
		}

		void fg_FreeLink(CEventGraph &_Graph, CLink *_pLink) noexcept
		{
			_pLink->m_SourcesLink.f_Unlink();
			_pLink->m_AggregatesLink.f_Unlink();
			_Graph.m_Pool.f_Free(_pLink);
		}

		template <typename t_CList>
		void fg_FreeAllLinks(t_CList &_List) noexcept
		{
			CEventGraph &Graph = fg_GetGraph();
			TCLock<CMutual> Lock(Graph.m_Lock);
			while (CLink *pLink = _List.f_GetFirstMember())
				fg_FreeLink(Graph, pLink);
		}
	}

	namespace NPrivate
	{
		CMutual &fg_GetEventGraphLock() noexcept
		{
			return fg_GetGraph().m_Lock;
		}

		void fg_ThrowLastSystemError(char const *_pPattern, char const *_pFile, int32_t _Line, char const *_pFunction)
		{
			NStr::TCStrImp_Fixed<char, 256> ErrorText = NSys::fg_GetSystemErrorStr(GetLastError());
			NStr::TCFormat<NStr::TCStrImp_Fixed<char, 512>> Format(_pPattern);
			Format.f_AddArgument(ErrorText);
			throw NException::CExceptionSystemImplementation(NException::CExceptionSystemImplementation::mc_pClassName, _pFile, _Line, _pFunction,
				Format.f_GetStr());
		}
	}

	// The events of the chain being signalled, in a tree whose nodes live in the recursion's frames.
	struct CEventPropagation
	{
		struct CPathNode
		{
			NContainer::CAVLLink m_Link;
			umint m_Event;
		};
		using CPathTree = NContainer::TCAVLTree<NContainer::TCAVLTraits_KeyAfterLink<NContainer::CAVLLink, umint>>;

		umint m_Root = 0;
		mint m_Count;

		void f_Propagate(CEventAutoResetAggregate *_pEvent) noexcept
		{
			// Already signalled further up this chain: a cycle closes here.
			if (CPathTree::f_Find(&m_Root, umint(_pEvent)))
				return;
			ReleaseSemaphore(_pEvent->m_hSemaphore, LONG(m_Count), nullptr);
			if (_pEvent->m_Aggregates.f_IsEmpty())
				return;

			CPathNode Node;
			Node.m_Event = umint(_pEvent);
			CPathTree::fs_InitDetached(&Node.m_Link);
			CPathTree::f_Insert(&m_Root, &Node.m_Link);
			for (CLink &Link : _pEvent->m_Aggregates)
				f_Propagate(Link.m_pAggregate);
			CPathTree::f_Remove(&m_Root, &Node.m_Link);
		}
	};

	CEventAutoResetAggregate::CEventAutoResetAggregate()
	{
		m_hSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
		if (!m_hSemaphore)
			NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateSemaphoreW: {}", __FILE__, __LINE__, DVelFunctionName);
	}

	CEventAutoResetAggregate::~CEventAutoResetAggregate()
	{
		f_RemoveFromAllAggregates();
		f_RemoveAllAggregated();
		if (m_hSemaphore)
			CloseHandle(m_hSemaphore);
		m_hSemaphore = nullptr;
		fp_ClearLinkLists();
	}

	void CEventAutoResetAggregate::f_Signal(mint _Count)
	{
		// Counts outside what a semaphore accepts change nothing, as a release above the maximum would.
		if (_Count <= 0 || _Count > 0x7FFFFFFF)
			return;
		TCLock<CMutual> Lock(fg_GetGraph().m_Lock);
		CEventPropagation Propagation;
		Propagation.m_Count = _Count;
		Propagation.f_Propagate(this);
	}

	void CEventAutoResetAggregate::f_AddAggregate(CEventAutoResetAggregate *_pAggregate)
	{
		CEventGraph &Graph = fg_GetGraph();
		TCLock<CMutual> Lock(Graph.m_Lock);
		CLink *pLink = ::new (Graph.m_Pool.f_Alloc()) CLink{_pAggregate, this, {}, {}};
		m_Aggregates.f_InsertLast(pLink);
		_pAggregate->m_Sources.f_InsertLast(pLink);
	}

	void CEventAutoResetAggregate::f_RemoveFromAllAggregates() noexcept
	{
		fg_FreeAllLinks(m_Aggregates);
	}

	void CEventAutoResetAggregate::f_RemoveAllAggregated() noexcept
	{
		fg_FreeAllLinks(m_Sources);
	}

	void CEventAutoResetAggregate::fp_ClearLinkLists() noexcept
	{
		::new (&m_Aggregates) CAggregatesList;
		::new (&m_Sources) CSourcesList;
	}

	namespace
	{
		template <typename t_CList>
		mint fg_CountLinks(t_CList const &_List) noexcept
		{
			mint Count = 0;
			for ([[maybe_unused]] CLink &Link : _List)
				++Count;
			return Count;
		}
	}

	mint CEventAutoResetAggregate::f_GetAggregateLinkCount() const noexcept
	{
		TCLock<CMutual> Lock(fg_GetGraph().m_Lock);
		return fg_CountLinks(m_Aggregates);
	}

	mint CEventAutoResetAggregate::f_GetSourceLinkCount() const noexcept
	{
		TCLock<CMutual> Lock(fg_GetGraph().m_Lock);
		return fg_CountLinks(m_Sources);
	}

	char const *CEventAutoResetAggregate::f_Validate() const noexcept
	{
		TCLock<CMutual> Lock(fg_GetGraph().m_Lock);
		// Each link of one of this event's lists names this event at its own end and is a member of
		// the matching list of the event at its other end.
		auto fCheck = [this](auto const &_List, auto CLink::*_pOwnEnd, auto CLink::*_pOtherEnd, auto _pOtherList) -> char const * {
			if (char const *pError = NContainer::fg_ValidateLinkedList(_List))
				return pError;
			for (CLink &Link : _List)
			{
				if (Link.*_pOwnEnd != this)
					return "A link names another event at this event's end";
				bool bFound = false;
				for (CLink &Other : (Link.*_pOtherEnd)->*_pOtherList)
					bFound = bFound || &Other == &Link;
				if (!bFound)
					return "A link is missing from the list of the event at its other end";
			}
			return nullptr;
		};
		if (char const *pError = fCheck(m_Aggregates, &CLink::m_pSource, &CLink::m_pAggregate, &CEventAutoResetAggregate::m_Sources))
			return pError;
		return fCheck(m_Sources, &CLink::m_pAggregate, &CLink::m_pSource, &CEventAutoResetAggregate::m_Aggregates);
	}
}
