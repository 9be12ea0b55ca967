// A thread's own value through the typed thread storage (one load from the thread block) against the
// compiler's thread_local, and against the context's locked lookup that the fast path avoids.

#include "bench/bench_runner.h"
#include "vel/core/threads/thread_storage_context.h"
#include "vel/core/threads/thread_storage_typed.h"

namespace
{
	thread_local NVel::mint tg_CompilerValue = 1;

	using NVelBench::fg_TimePerRead;
}

VEL_BENCH(thread_storage_context_get)
{
	NVel::CThreadStorageContext Context;
	{
		NVel::NThread::TCThreadStorage<NVel::mint> Storage(Context);
		NVel::NThread::TCThreadStorage<NVel::mint> FastStorage(Context, NVel::NThread::EThreadStorageValues_Lazy, NVel::NThread::EThreadStorageFlag_Fast);
		Storage.f_Get();
		FastStorage.f_Get();

		double Compiler = fg_TimePerRead([&] { return &tg_CompilerValue; });
		NVelBench::fg_Report("typed get, expansion index", fg_TimePerRead([&] { return Storage.f_Get(); }), "thread_local", Compiler);
		NVelBench::fg_Report("typed get, fast index", fg_TimePerRead([&] { return FastStorage.f_Get(); }), "thread_local", Compiler);
		NVelBench::fg_Report("typed get, expansion index", fg_TimePerRead([&] { return Storage.f_Get(); }), "context f_GetPointer",
			fg_TimePerRead([&] { return Context.f_GetPointer(Storage.f_GetSlot()); }));
	}
}
