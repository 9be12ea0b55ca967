// The server side of a run's reading at two sizes: the five calls a run makes per resource (properties,
// lock flags, three custom settings) through the stand-in library, against a simulated server of
// VEL_BENCH_SDK_READ_RESOURCES resources (default 20,000) and, interleaved resource by resource so that
// the machine's load falls on both alike, one of a tenth as many. The time per resource by tenth of the
// run shows whether a call's cost grows with the server's size (ours/other above 1) or with the calls the
// session has made (later tenths slower); the simulator's own processor time per call beside it.

#include "bench_runner.h"

#include "sdk/session/sdk_session.h"
#include "sdkstandin/wire/json_value.h"
#include "testenv/sim_server.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
	constexpr wchar_t const *c_pIdentifier = L"corvane.authintegration";

	// One simulated server of a given size and a session on it.
	struct CServer
	{
		explicit CServer(int _nResources)
		{
			m_Server.f_ControlOk(R"({"control":"persist","on":false})");
			m_Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
			m_Server.f_ControlOk(R"({"control":"add_resources","count":)" + std::to_string(_nResources) + "}");
			m_pSession.reset(KVXSdk::KVXSdkSession::SessionOpen(
				L"127.0.0.1", m_Server.f_Port(), L"db", L"bench", L"pw", nullptr, &m_Callback, L"", NVelBench::fg_StandinFolder(), nullptr));
			m_Ids = m_pSession->ResourceEnum();
		}
		~CServer()
		{
			m_pSession->SessionClose();
		}

		// The five reads of one resource; the seconds they took.
		double f_Read(size_t _iResource)
		{
			int32_t Id = m_Ids[_iResource % m_Ids.size()];
			double Start = NVelBench::fg_Now();
			m_pSession->ResourceGetProperties(Id);
			m_pSession->ResourceGetLockFlags(Id);
			m_pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/LDAPGUID");
			m_pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton");
			m_pSession->ResourceGetCustomSettingsValue(Id, c_pIdentifier, L"corvane.authintegration.settings/LDAPGUID/AUTHMETHODS");
			return NVelBench::fg_Now() - Start;
		}
		// The simulator's own processor time per request so far.
		double f_ServerSecondsPerRequest()
		{
			auto Reply = NKVXSdkStandin::CJsonValue::fs_Parse(m_Server.f_ControlOk(R"({"control":"timing"})"));
			auto const &Timing = *Reply.f_Find("timing");
			double Requests = double(Timing.f_Find("requests")->f_Integer());
			return Requests > 0 ? Timing.f_Find("seconds")->f_Number() / Requests : 0.0;
		}

		NVelTest::CSimServer m_Server;
		KVXSdk::KVXSdkProcessCallback m_Callback{nullptr, [](void *) {}};
		std::unique_ptr<KVXSdk::KVXSdkSession> m_pSession;
		std::vector<int32_t> m_Ids;
	};
}

VEL_BENCH(sdk_reads_scale)
{
	char const *pValue = std::getenv("VEL_BENCH_SDK_READ_RESOURCES");
	int nLarge = pValue && std::atoi(pValue) >= 1000 ? std::atoi(pValue) : 20000;
	try
	{
		CServer Small(nLarge / 10);
		CServer Large(nLarge);
		// Resource by resource, one of each server in turn: the machine's load falls on both alike. The large
		// server's resources are each read once, as a run reads them; the small server's are read ten times.
		std::vector<double> SmallTimes(10, 0.0), LargeTimes(10, 0.0);
		size_t const nWindow = Large.m_Ids.size() / 10;
		for (size_t i = 0; i < nWindow * 10; ++i)
		{
			LargeTimes[i / nWindow] += Large.f_Read(i) / double(nWindow);
			SmallTimes[i / nWindow] += Small.f_Read(i) / double(nWindow);
		}
		char What[160];
		char Other[64];
		snprintf(Other, sizeof(Other), "%d resources", nLarge / 10);
		for (size_t i = 0; i < 10; ++i)
		{
			snprintf(What, sizeof(What), "sdk reads per resource, tenth %zu of %d", i + 1, nLarge);
			NVelBench::fg_Report(What, LargeTimes[i] * 1e6, Other, SmallTimes[i] * 1e6, "us");
		}
		snprintf(What, sizeof(What), "sdk reads: the simulator's CPU per call, %d", nLarge);
		NVelBench::fg_Report(What, Large.f_ServerSecondsPerRequest() * 1e6, Other, Small.f_ServerSecondsPerRequest() * 1e6, "us");
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("sdk_reads_scale: %s\n", _Exception.what());
	}
}
