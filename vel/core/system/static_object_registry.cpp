#include "vel/core/system/static_object_registry.h"

#include <new>

#include "vel/core/containers/sort.h"

namespace NVel
{
	void CStaticObjectRegistry::f_Add(CRegistration *_pRegistration) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		_pRegistration->m_Link.f_Unlink();
		m_Registrations.f_InsertLast(_pRegistration);
	}

	void CStaticObjectRegistry::f_Remove(CRegistration *_pRegistration) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		_pRegistration->m_Link.f_Unlink();
	}

	bool CStaticObjectRegistry::f_AddExitFunction(FExit _fExit) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		if (m_nExitFunctions >= mc_MaxExitFunctions)
			return false;
		m_ExitFunctions[m_nExitFunctions++] = _fExit;
		return true;
	}

	CStaticObjectRegistry::CRegistration *CStaticObjectRegistry::fp_TakeLast(mint _MinPriority) noexcept
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		// Sorted again every time: a callback may register or remove others.
		NContainer::fg_SortList<&CRegistration::m_Priority>(m_Registrations);
		CRegistration *pLast = m_Registrations.f_GetLastMember();
		if (!pLast || pLast->m_Priority < _MinPriority)
			return nullptr;
		// Unlinked before its callback runs, so a callback that forgets to remove itself cannot keep
		// the exit loop going forever.
		pLast->m_Link.f_Unlink();
		return pLast;
	}

	void CStaticObjectRegistry::f_DestroyEarly()
	{
		while (CRegistration *pRegistration = fp_TakeLast(mc_PriorityEarly))
			pRegistration->m_fDestroy(pRegistration);
	}

	void CStaticObjectRegistry::f_DestroyAll()
	{
		for (;;)
		{
			FExit fExit;
			{
				NThread::TCLock<NThread::CMutual> Lock(m_Lock);
				if (m_nExitFunctions == 0)
					break;
				fExit = m_ExitFunctions[--m_nExitFunctions];
			}
			fExit();
		}

		static constexpr mint c_Lowest = mint(umint(1) << 63);
		while (CRegistration *pRegistration = fp_TakeLast(c_Lowest))
			pRegistration->m_fDestroy(pRegistration);

		// Nothing registers any more: close the lock's semaphore (rebuilt in place, ready for use) and
		// drop whatever is still linked.
		m_Lock.~TMutual();
		::new (&m_Lock) NThread::CMutual();
		m_Registrations.f_UnlinkAll();
	}

	char const *CStaticObjectRegistry::f_GetInvariantFault() const noexcept
	{
		return NContainer::fg_ValidateSentinelList(m_Registrations);
	}

	CStaticObjectRegistry &fg_GetStaticObjectRegistry() noexcept
	{
		alignas(CStaticObjectRegistry) static unsigned char s_Storage[sizeof(CStaticObjectRegistry)];
		static CStaticObjectRegistry *s_pRegistry = ::new (s_Storage) CStaticObjectRegistry();
		return *s_pRegistry;
	}
}
