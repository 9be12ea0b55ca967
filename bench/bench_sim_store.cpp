#include "bench_runner.h"

#include "sdk/session/sdk_session.h"
#include "testenv/peer_process.h"
#include "testenv/sim_server.h"
#include "testenv/sim_state.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// The simulated server's store: resources created one SDK call at a time through the stand-in
// library up to 100,000 (VEL_BENCH_SIM_RESOURCES changes it), the time per creation over the 500
// creations before 1,000 and before 100,000, which must stay within 1.5x of each other. Beside it the
// former simulator, taken from git, whose JSON store rewrote the whole state after every change: one
// creation at a time up to 1,000 as well, but at 100,000 only a few creations after one add_resources
// request (one at a time all the way would take days). Then the cost of one call at the full size,
// beside the simulator's own work in it (its "timing" control: the processor time of the thread that
// answered, from the line read to the answer sent; its wall time also counts waits for a processor).

namespace
{
	// The last commit whose simulator kept its state in one JSON file.
	constexpr char const *c_pFormerStoreCommit = "46bf3c1315e4d637d78a9c3b967f5837ece95ce2";
	constexpr int c_nWindow = 500;
	constexpr int c_nFormerAtFullSize = 5;

	int fg_Resources()
	{
		char const *pValue = std::getenv("VEL_BENCH_SIM_RESOURCES");
		int Value = pValue ? std::atoi(pValue) : 100000;
		return Value >= 2 * 1000 ? Value : 100000;
	}

	KVXSdk::KVXResourceProperties fg_Properties(int _Index)
	{
		KVXSdk::KVXResourceProperties Properties;
		Properties.m_Name = L"Bench Resource " + std::to_wstring(_Index);
		Properties.m_EmailAddress = L"bench" + std::to_wstring(_Index) + L"@example.test";
		Properties.m_AccountFlags = 1;
		return Properties;
	}

	struct CSession
	{
		explicit CSession(NVelTest::CSimServer &_Server)
		{
			_Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
			m_pSession.reset(KVXSdk::KVXSdkSession::SessionOpen(
				L"127.0.0.1", _Server.f_Port(), L"db", L"bench", L"pw", nullptr, &m_Callback, L"", NVelBench::fg_StandinFolder(), nullptr));
		}
		~CSession()
		{
			m_pSession->SessionClose();
		}
		static void fs_Signal(void *) {}

		KVXSdk::KVXSdkProcessCallback m_Callback{nullptr, &CSession::fs_Signal};
		std::unique_ptr<KVXSdk::KVXSdkSession> m_pSession;
	};

	struct CWindow
	{
		double m_Mean = 0.0;
		double m_Median = 0.0; // the machine is shared: the median shows what the others' load spikes leave
	};

	// Creates resources one call at a time until the server holds _To; the seconds per creation of the
	// last c_nWindow of them.
	CWindow fg_CreateUpTo(KVXSdk::KVXSdkSession &_Session, int &io_nHeld, int _To)
	{
		std::vector<double> Times;
		for (; io_nHeld < _To; ++io_nHeld)
		{
			double Start = NVelBench::fg_Now();
			_Session.ResourceCreate(fg_Properties(io_nHeld), L"pw");
			if (io_nHeld >= _To - c_nWindow)
				Times.push_back(NVelBench::fg_Now() - Start);
		}
		CWindow Window;
		for (double Time : Times)
			Window.m_Mean += Time / double(Times.size());
		std::sort(Times.begin(), Times.end());
		Window.m_Median = Times[Times.size() / 2];
		return Window;
	}

	struct CTiming
	{
		double m_Seconds = 0.0;
		double m_WallSeconds = 0.0;
		double m_StoreSeconds = 0.0;
		int64_t m_nRequests = 0;
		int64_t m_nCommits = 0;
	};

	CTiming fg_Timing(NVelTest::CSimServer &_Server, bool _bReset)
	{
		auto Reply = NVelTest::fg_SimReply(_Server, std::string(R"({"control":"timing","reset":)") + (_bReset ? "true" : "false") + "}");
		auto const &Timing = *Reply.f_Find("timing");
		return {Timing.f_Find("seconds")->f_Number(), Timing.f_Find("wall_seconds")->f_Number(), Timing.f_Find("store_seconds")->f_Number(),
			Timing.f_Find("requests")->f_Integer(), Timing.f_Find("store_commits")->f_Integer()};
	}
}

VEL_BENCH(sim_store)
{
	int const nFull = fg_Resources();
	CWindow Ours1k, OursFull;
	{
		NVelTest::CSimServer Server;
		CSession Session(Server);
		int nHeld = 0;
		double Start = NVelBench::fg_Now();
		Ours1k = fg_CreateUpTo(*Session.m_pSession, nHeld, 1000);
		OursFull = fg_CreateUpTo(*Session.m_pSession, nHeld, nFull);
		NVelBench::fg_Note("sim store: resources created one call at a time", double(nHeld), "resources");
		NVelBench::fg_Note("sim store: time to create them all", NVelBench::fg_Now() - Start, "s");
		char What[120];
		snprintf(What, sizeof(What), "creation at %d vs at 1,000 (limit 1.5)", nFull);
		NVelBench::fg_Report(What, OursFull.m_Mean, "ours at 1,000 resources", Ours1k.m_Mean);
		snprintf(What, sizeof(What), "median creation at %d vs at 1,000", nFull);
		NVelBench::fg_Report(What, OursFull.m_Median, "ours at 1,000 resources", Ours1k.m_Median);

		// One call at the full size: the round trip beside the simulator's own part of it.
		constexpr int c_nCalls = 1000;
		fg_Timing(Server, true);
		double Read = NVelBench::fg_Now();
		size_t nNames = 0;
		for (int i = 0; i < c_nCalls; ++i)
			nNames += Session.m_pSession->ResourceGetProperties(1 + i % nFull).m_Name.size();
		Read = (NVelBench::fg_Now() - Read) / c_nCalls;
		CTiming ReadTiming = fg_Timing(Server, true);
		NVelBench::fg_Keep(nNames);
		double Create = NVelBench::fg_Now();
		for (int i = 0; i < c_nCalls; ++i)
			Session.m_pSession->ResourceCreate(fg_Properties(nFull + i), L"pw");
		Create = (NVelBench::fg_Now() - Create) / c_nCalls;
		CTiming CreateTiming = fg_Timing(Server, false);
		// The timing request itself is counted too: leave it out.
		double nReads = double(ReadTiming.m_nRequests - 1), nCreates = double(CreateTiming.m_nRequests - 1);
		NVelBench::fg_Report("ResourceGetProperties round trip", Read, "simulator's own work", ReadTiming.m_Seconds / nReads);
		NVelBench::fg_Report("ResourceCreate round trip", Create, "simulator's own work", CreateTiming.m_Seconds / nCreates);
		NVelBench::fg_Report("simulator's own work on a creation", CreateTiming.m_Seconds / nCreates, "of which the store write",
			CreateTiming.m_StoreSeconds / double(CreateTiming.m_nCommits));
		NVelBench::fg_Report("simulator's wall time on a creation", CreateTiming.m_WallSeconds / nCreates, "its own work", CreateTiming.m_Seconds / nCreates);
	}

	// The former simulator, from git.
	NVelTest::CTempFolder Folder;
	std::string Former = NVelTest::CPeerProcess::fs_ToUnixPath(Folder.f_Windows()) + "/former_simulator.py";
	{
		NVelTest::CPeerProcess Show("git -C " + NVelTest::CPeerProcess::fs_RepoRoot() + " show " + c_pFormerStoreCommit
			+ ":sdkstandin/simulator/sdk_simulator.py > " + Former);
		auto ExitCode = Show.f_WaitExit(60.0);
		if (!ExitCode || *ExitCode != 0)
		{
			NVelBench::fg_Fail("sim store: the former simulator is not in this checkout's history (commit %s): no comparison\n", c_pFormerStoreCommit);
			return;
		}
	}
	NVelTest::CSimServer Server(60.0, Former);
	CSession Session(Server);
	int nHeld = 0;
	double Former1k = fg_CreateUpTo(*Session.m_pSession, nHeld, 1000).m_Mean;
	NVelBench::fg_Report("creation at 1,000 resources", Ours1k.m_Mean, "former JSON store", Former1k);

	double Fill = NVelBench::fg_Now();
	Server.f_ControlOk(R"({"control":"add_resources","count":)" + std::to_string(nFull - c_nFormerAtFullSize - nHeld) + "}");
	NVelBench::fg_Note("sim store: former store, one add_resources request to the full size", NVelBench::fg_Now() - Fill, "s");
	double FormerFull = NVelBench::fg_Now();
	for (int i = 0; i < c_nFormerAtFullSize; ++i)
		Session.m_pSession->ResourceCreate(fg_Properties(nFull + i), L"pw");
	FormerFull = (NVelBench::fg_Now() - FormerFull) / c_nFormerAtFullSize;
	char What[120];
	snprintf(What, sizeof(What), "creation at %d resources", nFull);
	NVelBench::fg_Report(What, OursFull.m_Mean, "former store (5 calls)", FormerFull);
	NVelBench::fg_Report("former store: creation at full size vs 1,000", FormerFull, "former at 1,000", Former1k);
}
