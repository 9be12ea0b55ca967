#pragma once

// The process-wide list of static objects that must be destroyed at exit in an order of priority
// (node pools and actors 16, the socket context 64, TLS library clean-up 128), and the two exit steps
// that run them: f_DestroyEarly from the C run time's exit (priority 128 and more) and f_DestroyAll
// just before the process ends (everything left). Highest priority goes first; among equal
// priorities the latest registered goes first.

#include "vel/core/threads/mutual.h"
#include "vel/core/containers/sentinel_list.h"
#include "vel/core/types.h"

namespace NVel
{
	class CSystem;

	class CStaticObjectRegistry
	{
	public:
		// Embedded in each registered static object; a zero-filled one is a valid unregistered record.
		struct CRegistration
		{
			umint m_Flags;                                // owned by the static object (its constructed bit)
			NContainer::CSentinelListLink m_Link;
			mint m_Priority;
			void (*m_fDestroy)(CRegistration *_pRegistration);
		};

		using CList = NContainer::TCSentinelList<&CRegistration::m_Link>;
		using FExit = void (*)();

		static constexpr mint mc_PriorityEarly = 128;
		static constexpr mint mc_MaxExitFunctions = 16;

		CStaticObjectRegistry() noexcept = default;
		CStaticObjectRegistry(CStaticObjectRegistry const &) = delete;
		CStaticObjectRegistry &operator=(CStaticObjectRegistry const &) = delete;

		// Appends the registration (unlinking it first if it is linked).
		void f_Add(CRegistration *_pRegistration) noexcept;
		void f_Remove(CRegistration *_pRegistration) noexcept;

		// Exit functions run first in f_DestroyAll, last added first. False when the table is full.
		bool f_AddExitFunction(FExit _fExit) noexcept;

		// Destroys the registrations of priority 128 and more, highest first.
		void f_DestroyEarly();
		// Runs the exit functions, then destroys everything still registered, highest priority first.
		void f_DestroyAll();

		CSystem *f_GetSystem() const noexcept
		{
			return m_pSystem;
		}
		void f_SetSystem(CSystem *_pSystem) noexcept
		{
			m_pSystem = _pSystem;
		}

		// For tests and diagnostics: the list in its current order. Null when sound, else what is wrong.
		CList const &f_GetList() const noexcept
		{
			return m_Registrations;
		}
		char const *f_GetInvariantFault() const noexcept;

	private:
		// Sorts by priority and takes the last registration when it passes _MinPriority, unlinked, under
		// the lock; null when there is none.
		CRegistration *fp_TakeLast(mint _MinPriority) noexcept;

		CSystem *m_pSystem = nullptr;
		FExit m_ExitFunctions[mc_MaxExitFunctions] = {};
		mint m_nExitFunctions = 0;
		CList m_Registrations;
		NThread::CMutual m_Lock;
	};

	// The process's registry: built on first use, never destroyed (it outlives every static object).
	CStaticObjectRegistry &fg_GetStaticObjectRegistry() noexcept;
}
