#pragma once

// The threads that ask the directory on the logins' behalf, so that one slow or silent server holds
// neither the worker nor the next login (login_handlers.h splits each login into steps: the worker
// decides, a task asks the directory, the worker decides again and answers).
//
//   worker: f_Submit(task) --queue--> a task thread: f_RunAside() --done list--> wake the worker
//   worker: f_TakeDone() -> the tasks whose directory step ended (or that the stop took), in order
//
// A thread is started for a task when fewer than mc_MaxThreads run; a thread takes the next queued
// task when it is done and ends when the queue is empty. How many logins use one server at once is the
// server gate's business (login_directory.h), not the threads': a login that waits for a place holds a
// thread, never the worker, and never a login of another server (it has a thread of its own).
//
// Two queues: look-ups (a Windows login's only step, a password login's first) go before password checks,
// and at most mc_MaxCheckThreads threads run checks, so that a wave of password binds, each holding a
// thread while it waits for its server, never leaves a look-up without one.
//
// f_Stop signals the stop handle (every wait of a task's directory calls ends at once, see
// login_directory.h), hands every queued task back unrun, and waits for the running ones a few seconds
// at most: a thread that does not end by then finds, when it does, nothing that belongs to its owner
// (the shared state outlives the object; the wake call is dropped first).

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace NAuthIntegration
{
	class CLoginTask
	{
	public:
		virtual ~CLoginTask() = default;
		// On a task thread; must not throw (a task keeps its own failures).
		virtual void f_RunAside() noexcept = 0;
		// Set once f_RunAside has run (a task f_Stop took from the queue never ran).
		bool m_bRan = false;
		// A look-up (queued before the checks); set by the submitter before each f_Submit.
		bool m_bLookup = false;
		// GetTickCount64 when f_Submit queued it (its wait for a thread, which a login counts as queueing).
		ULONGLONG m_QueuedAt = 0;
	};

	class CLoginChecks
	{
	public:
		static constexpr int mc_MaxThreads = 64;
		static constexpr int mc_MaxCheckThreads = 48;
		static constexpr double mc_StopWaitSeconds = 5.0;

		// _fWake: called (on a task thread) each time a task is done.
		explicit CLoginChecks(std::function<void()> _fWake);
		~CLoginChecks();
		CLoginChecks(CLoginChecks const &) = delete;
		CLoginChecks &operator=(CLoginChecks const &) = delete;

		// A manual-reset event, signalled by f_Stop.
		HANDLE f_GetStopHandle() const noexcept;

		void f_Submit(std::unique_ptr<CLoginTask> _pTask);
		std::vector<std::unique_ptr<CLoginTask>> f_TakeDone();
		// Tasks submitted and not yet taken back.
		size_t f_GetUnfinished() const;
		// Threads running now, and those of them running a check (tests).
		int f_GetThreads() const;
		int f_GetCheckThreads() const;

		// Stops as the header says; false when a thread was still running after mc_StopWaitSeconds.
		bool f_Stop();

	private:
		struct CShared;
		static DWORD WINAPI fsp_Thread(void *_pShared);
		std::shared_ptr<CShared> m_pShared;
	};
}
