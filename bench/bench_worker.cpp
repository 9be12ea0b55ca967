#include "bench_runner.h"

#include "authintegration/integration/service_internal.h"
#include "testenv/sim_server.h"
#include "testenv/temp_folder.h"

#include <string>

// An idle connected cycle of the worker (mailer log drain, SDK processing, the cycle's time
// comparisons) beside a bare SessionProcess call on the same session: what the cycle adds to the
// processing it cannot avoid. The worker runs ten of these a second while nothing happens.

namespace
{
	constexpr int c_nCycles = 2000;

	void fg_NoPublication(KVXSdk::KVXSdkSession &, std::wstring const &, bool, NAuthIntegration::CPublicationState &io_State, NVel::NFile::CVirtualFS *)
	{
		io_State.m_bDefinitionFlag = false;
	}
}

VEL_BENCH(worker_cycle)
{
	NVelTest::CSimServer Server;
	Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
	NVelTest::CTempFolder Folder;
	std::string Settings = "CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(Server.f_Port()) + "\nCorvaneUser bench\nCorvanePassword pw\n";
	NVelTest::fg_WriteRaw(Folder.f_WindowsOf("AuthIntegrationSettings"), Settings);

	NAuthIntegration::CIntegrationContext Context;
	Context.m_ProgramFolder = NVel::NStr::CStr(Folder.f_Framework().c_str());
	NAuthIntegration::CWorkerOptions Options;
	Options.m_fPublish = &fg_NoPublication;
	Options.m_SdkLibraryFolder = NVelBench::fg_StandinFolder();
	auto *pObject = new CVXAuthIntegration_ServiceInternal(Context, nullptr, nullptr, Options);
	if (!pObject->f_StartUpOnCaller() || !pObject->f_Session())
	{
		NVelBench::fg_Note("worker cycle: the login failed, nothing measured", 0.0, "");
		pObject->f_DeleteThis();
		return;
	}
	// Past the first cycle's publication and synchronisation step: idle from here on.
	pObject->f_CycleOnCaller();
	pObject->f_CycleOnCaller();

	double Cycle = NVelBench::fg_TimeBest(
					   [&]
					   {
						   for (int i = 0; i < c_nCycles; ++i)
							   pObject->f_CycleOnCaller();
					   },
					   3)
		/ c_nCycles;
	KVXSdk::KVXSdkSession *pSession = pObject->f_Session();
	int64_t Sum = 0;
	double Bare = NVelBench::fg_TimeBest(
					  [&]
					  {
						  for (int i = 0; i < c_nCycles; ++i)
							  Sum += pSession->SessionProcess();
					  },
					  3)
		/ c_nCycles;
	NVelBench::fg_Report("idle connected worker cycle", Cycle, "bare SessionProcess on the same session", Bare);
	NVelBench::fg_Keep(Sum);
	pObject->f_WindDownOnCaller();
	pObject->f_DeleteThis();
}
