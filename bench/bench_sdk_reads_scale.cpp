// The server side of a run's reading at two sizes: the five calls a run makes per resource (properties,
// lock flags, three custom settings) through the stand-in library against the simulated server, on a
// server of VEL_BENCH_SDK_READ_RESOURCES resources (default 20,000) beside one of a tenth as many. Each
// resource is read once, as a run reads it; the time per resource over successive windows of the run
// shows whether a call's cost grows with the server's size or with the calls the session has made.

#include "bench_linux_process.h"
#include "bench_runner.h"

#include "sdk/session/sdk_session.h"
#include "testenv/sim_server.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
	std::wstring fg_StandinFolder()
	{
		wchar_t Path[MAX_PATH];
		GetModuleFileNameW(nullptr, Path, MAX_PATH);
		std::wstring Folder = Path;
		Folder.resize(Folder.find_last_of(L"\\/"));
		return Folder + L"\\sdkstandin\\dll";
	}

	constexpr wchar_t const *c_pIdentifier = L"corvane.authintegration";

	struct CReads
	{
		int m_nResources = 0;
		std::vector<double> m_Windows; // seconds per resource, by tenth of the run
		double m_Cpu = 0.0;            // this process's CPU per resource
	};

	CReads fg_Read(int _nResources)
	{
		CReads Reads;
		Reads.m_nResources = _nResources;
		NVelTest::CSimServer Server;
		Server.f_ControlOk(R"({"control":"persist","on":false})");
		Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
		Server.f_ControlOk(R"({"control":"add_resources","count":)" + std::to_string(_nResources) + "}");
		KVXSdk::KVXSdkProcessCallback Callback{nullptr, [](void *) {}};
		std::unique_ptr<KVXSdk::KVXSdkSession> pSession(
			KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"bench", L"pw", nullptr, &Callback, L"", fg_StandinFolder(), nullptr));
		std::vector<int32_t> Ids = pSession->ResourceEnum();
		size_t const nWindow = Ids.size() / 10;
		int Pid = NVelBench::fg_OwnLinuxPid();
		double Cpu = Pid ? NVelBench::fg_LinuxProcessSeconds(Pid) : 0.0;
		double Start = NVelBench::fg_Now();
		for (size_t i = 0; i < Ids.size(); ++i)
		{
			int32_t Id = Ids[i];
			pSession->ResourceGetProperties(Id);
			pSession->ResourceGetLockFlags(Id);
			pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/LDAPGUID");
			pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton");
			pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/AUTHMETHODS");
			if ((i + 1) % nWindow == 0)
			{
				double Now = NVelBench::fg_Now();
				Reads.m_Windows.push_back((Now - Start) / double(nWindow));
				Start = Now;
			}
		}
		Reads.m_Cpu = ((Pid ? NVelBench::fg_LinuxProcessSeconds(Pid) : 0.0) - Cpu) / double(Ids.size());
		pSession->SessionClose();
		return Reads;
	}
}

VEL_BENCH(sdk_reads_scale)
{
	char const *pValue = std::getenv("VEL_BENCH_SDK_READ_RESOURCES");
	int nLarge = pValue && std::atoi(pValue) >= 1000 ? std::atoi(pValue) : 20000;
	try
	{
		CReads Small = fg_Read(nLarge / 10);
		CReads Large = fg_Read(nLarge);
		char What[160];
		char Other[64];
		snprintf(Other, sizeof(Other), "%d resources", Small.m_nResources);
		for (size_t i = 0; i < Large.m_Windows.size() && i < Small.m_Windows.size(); ++i)
		{
			snprintf(What, sizeof(What), "sdk reads per resource, tenth %zu of %d", i + 1, Large.m_nResources);
			NVelBench::fg_Report(What, Large.m_Windows[i] * 1e6, Other, Small.m_Windows[i] * 1e6, "us");
		}
		snprintf(What, sizeof(What), "sdk reads: this process's CPU per resource, %d", Large.m_nResources);
		NVelBench::fg_Report(What, Large.m_Cpu * 1e6, Other, Small.m_Cpu * 1e6, "us");
	}
	catch (std::exception const &_Exception)
	{
		std::printf("sdk_reads_scale: %s\n", _Exception.what());
	}
}
