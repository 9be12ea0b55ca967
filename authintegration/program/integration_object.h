#pragma once

// The integration object as the service sees it: a framework thread, its worker, that the service
// creates and starts (Start), stops and waits for (Pause), starts again (Resume) and deletes (Stop).
// Deleting it must stop its thread and wind the worker down.
//
// The service makes its object through a factory, so the program entry decides which integration a
// build carries and the tests can hand in their own.

#include "vel/core/threads/thread.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	// What every integration object is given.
	struct CIntegrationContext
	{
		// The program folder in framework form (settings file, log folders).
		NVel::NStr::CStr m_ProgramFolder;
	};

	class CIntegrationObject : public NVel::NThread::CThread
	{
	public:
		// The worker's stack size.
		static constexpr NVel::umint mc_StackSize = 0x8000;

		// Set from the main thread right after the worker has started when the program runs with a
		// tray icon: log lines are then also written to standard output.
		virtual void f_SetRunAsProgram(bool _bRunAsProgram) = 0;

		// The service's stop has waited past its deadline for the worker, which still runs; the process
		// ends next. Called on another thread than the worker: the object logs _Text and writes its log
		// out now.
		virtual void f_OnStopOverdue(CStr const &_Text) = 0;
	};

	// Builds a new object on the framework heap; the service deletes it with f_DeleteThis.
	using FIntegrationFactory = CIntegrationObject *(*)(CIntegrationContext const &_Context);
}
