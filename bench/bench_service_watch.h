#pragma once
// The installed service as the end-to-end benchmarks watch it: its log read as it grows (only the
// bytes the files gained: a poll every half second of a log that holds a 100,000-user change log must
// not cost the benchmark more than the service), the runs the log reports, and the CPU and memory of
// the service's process beside the benchmark's own, as Linux counts them (bench_linux_process.h).

#include "bench_linux_process.h"

#include "e2e/environment/e2e_environment.h"
#include "testenv/log_follower.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace NVelBench
{
	// Fixed text of the service's log: a full synchronisation that took longer than a quarter second.
	constexpr char const *mc_pSyncLine = "Processing of 'Do full sync' took excessive time: ";
	// And the stages of a run that took some seconds: "name wall/processor, ..." (seconds).
	constexpr char const *mc_pStagesLine = "The synchronisation's stages took (seconds, wall/processor): ";

	struct CLoggedStage
	{
		std::string m_Name;
		double m_Seconds = 0.0;
		double m_CpuSeconds = 0.0;
	};
	using CLoggedStages = std::vector<CLoggedStage>;

	// This benchmark process's user and system time in seconds; negative when unknown.
	inline double fg_OwnProcessSeconds()
	{
		int Pid = fg_OwnLinuxPid();
		return Pid > 0 ? fg_LinuxProcessSeconds(Pid) : -1.0;
	}

	// Calls that change a resource or a group (their settings and memberships included) between two
	// counts of the server's calls (CE2EEnvironment::f_ServerCalls).
	inline int64_t fg_SyncWrites(std::map<std::string, int64_t> const &_Before, std::map<std::string, int64_t> const &_After)
	{
		int64_t Writes = 0;
		for (auto const &[Name, Count] : _After)
		{
			if (Name.rfind("Resource", 0) != 0 || !NVelE2E::CE2EEnvironment::fs_IsWrite(Name))
				continue;
			auto iBefore = _Before.find(Name);
			Writes += Count - (iBefore == _Before.end() ? 0 : iBefore->second);
		}
		return Writes;
	}

	// A service whose runs come only from its starts (a second run from a restart) and whose second run
	// must change nothing: no seeded account whose directory user has gone (its lock waits for a second run
	// that misses it). Its out folder goes with the case, so nothing is collected there.
	inline NVelE2E::CE2EOptions fg_RestartRunOptions(std::wstring const &_OutFolder)
	{
		NVelE2E::CE2EOptions Options;
		Options.m_OutFolder = _OutFolder;
		Options.m_bCollectFiles = false;
		Options.m_bSeedFormerEmployee = false;
		Options.m_UpdateInterval = 36000.0;
		return Options;
	}

	// Settings without the welcome mails and the search-result log lines (neither is the synchronisation's
	// own cost): for CE2EOptions::m_fEditSettings.
	inline void fg_QuietSettings(std::string &io_Text)
	{
		auto fReplace = [&](std::string const &_From, std::string const &_To) {
			for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
				io_Text.replace(Pos, _From.size(), _To);
		};
		fReplace("LogSearchResults 1", "LogSearchResults 0");
		fReplace("EmailAttribute \"mail\"\n", "EmailAttribute \"mail\"\n\t\tSendPasswordEmailToResource 0\n\t\tSendPasswordEmailToAdmin 0\n");
	}

	// The peers up, the server seeded, the settings written and the program staged: ready to install. The
	// server keeps its state in memory only: a store on disk would cost it a write per change (and the
	// disk hundreds of MB at the largest sizes).
	inline void fg_PrepareService(NVelE2E::CE2EEnvironment &io_Environment)
	{
		io_Environment.f_StartPeers();
		io_Environment.f_Server().f_ControlOk(R"({"control":"persist","on":false})");
		io_Environment.f_SeedServer();
		io_Environment.f_WriteSettings();
		io_Environment.f_StageProgram();
	}

	class CServiceWatch
	{
	public:
		explicit CServiceWatch(NVelE2E::CE2EEnvironment &_Environment)
			: m_Log(_Environment.f_LogFolder())
		{
			// The service's Wine process: the name of its out folder is unique to this environment.
			std::wstring Out = _Environment.f_OutFolder();
			Out = Out.substr(0, Out.find_last_of(L"\\/"));
			Out = Out.substr(Out.find_last_of(L"\\/") + 1);
			for (wchar_t Char : Out)
				m_Marker += char(tolower(int(Char)));
		}

		// Takes in what the log gained since the last poll.
		void f_Poll()
		{
			std::string New = m_Log.f_ReadNew();
			size_t Length = strlen(mc_pSyncLine);
			for (size_t Pos = New.find(mc_pSyncLine); Pos != std::string::npos; Pos = New.find(mc_pSyncLine, Pos + Length))
				m_SyncTimes.push_back(std::strtod(New.c_str() + Pos + Length, nullptr));
			// Stage lines are taken whole: a read may end inside one.
			m_StageText += New;
			size_t End = m_StageText.rfind('\n');
			if (End == std::string::npos)
				return;
			Length = strlen(mc_pStagesLine);
			for (size_t Pos = m_StageText.find(mc_pStagesLine); Pos != std::string::npos && Pos < End; Pos = m_StageText.find(mc_pStagesLine, Pos + Length))
				m_Stages.push_back(fs_ParseStages(m_StageText.substr(Pos + Length, m_StageText.find('\n', Pos) - Pos - Length)));
			m_StageText.erase(0, End + 1);
		}

		// The stages of every run long enough to log them, in order.
		std::vector<CLoggedStages> const &f_Stages() const
		{
			return m_Stages;
		}

		static CLoggedStages fs_ParseStages(std::string const &_Text)
		{
			CLoggedStages Stages;
			size_t Start = 0;
			while (Start < _Text.size())
			{
				size_t End = _Text.find(", ", Start);
				std::string Part = _Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
				size_t Space = Part.rfind(' ');
				if (Space != std::string::npos)
				{
					CLoggedStage Stage;
					Stage.m_Name = Part.substr(0, Space);
					char *pEnd = nullptr;
					Stage.m_Seconds = std::strtod(Part.c_str() + Space + 1, &pEnd);
					Stage.m_CpuSeconds = pEnd && *pEnd == '/' ? std::strtod(pEnd + 1, nullptr) : 0.0;
					Stages.push_back(Stage);
				}
				if (End == std::string::npos)
					break;
				Start = End + 2;
			}
			return Stages;
		}

		// Seconds of every full synchronisation the log reported so far, in order (the program's own time).
		std::vector<double> const &f_SyncTimes() const
		{
			return m_SyncTimes;
		}

		// Polls until the log reports _nRuns runs in all; false when _Seconds passed first. The service's
		// resident set is sampled at every poll (f_ResidentTrace).
		bool f_WaitForRuns(size_t _nRuns, double _Seconds, int _PollMilliseconds = 500)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			m_Resident.clear();
			m_ResidentPid = 0;
			for (;;)
			{
				f_Poll();
				fp_SampleResident();
				if (m_SyncTimes.size() >= _nRuns)
					return true;
				if (std::chrono::steady_clock::now() >= Deadline)
					return false;
				std::this_thread::sleep_for(std::chrono::milliseconds(_PollMilliseconds));
			}
		}

		int64_t f_LogBytesRead() const
		{
			return m_Log.f_BytesRead();
		}

		// The service's Linux process now (it changes with every start); 0 when none runs.
		int f_ServicePid() const
		{
			return fg_FindWineProgram(m_Marker, "kvxauthintegration.exe");
		}
		// Its CPU seconds (user and system) since it started; negative when it does not run.
		double f_ServiceSeconds() const
		{
			int Pid = f_ServicePid();
			return Pid ? fg_LinuxProcessSeconds(Pid) : -1.0;
		}
		// A status field of it in kB (VmHWM: the peak resident set); negative when it does not run.
		double f_ServiceStatusKB(char const *_pField) const
		{
			int Pid = f_ServicePid();
			return Pid ? fg_LinuxProcessStatusKB(Pid, _pField) : -1.0;
		}

		// The resident set (MB) at each poll of the last wait: _nParts values, each the largest sampled in
		// its part of the wait, so that a run's peak shows where in the run it came.
		std::vector<double> f_ResidentTrace(size_t _nParts) const
		{
			std::vector<double> Trace;
			for (size_t i = 0; i < _nParts && !m_Resident.empty(); ++i)
			{
				size_t Begin = i * m_Resident.size() / _nParts;
				size_t End = (i + 1) * m_Resident.size() / _nParts;
				double Largest = -1.0;
				for (size_t j = Begin; j < End; ++j)
					Largest = m_Resident[j] > Largest ? m_Resident[j] : Largest;
				Trace.push_back(Largest);
			}
			return Trace;
		}

	private:
		void fp_SampleResident()
		{
			// The process is looked for once a wait (a scan of /proc); a sample is one read of its status.
			if (!m_ResidentPid)
				m_ResidentPid = f_ServicePid();
			double KB = m_ResidentPid ? fg_LinuxProcessStatusKB(m_ResidentPid, "VmRSS") : -1.0;
			if (KB < 0.0)
				m_ResidentPid = 0;
			else
				m_Resident.push_back(KB / 1024.0);
		}

		NVelTest::CLogFollower m_Log;
		std::vector<double> m_Resident;
		int m_ResidentPid = 0;
		std::string m_Marker;
		std::vector<double> m_SyncTimes;
		std::string m_StageText;
		std::vector<CLoggedStages> m_Stages;
	};

	// The Wine server's user and system time in seconds ("/proc/self" read by a Wine process names the
	// server, which opens files for it); negative when unknown. Every wait, event and socket call of the
	// service passes through it, so a run's cost is partly here.
	inline double fg_WineServerSeconds()
	{
		return fg_LinuxProcessSeconds(-1);
	}

	// CPU seconds of the benchmark, of the service and of the Wine server over one stretch (the service's
	// counted from its process start: a stretch begins with a service start; the Wine server serves this
	// benchmark and the peers' Wine processes too, which do little meanwhile).
	class CCpuStretch
	{
	public:
		CCpuStretch()
			: m_OwnAtStart(fg_OwnProcessSeconds())
			, m_WineServerAtStart(fg_WineServerSeconds())
		{
		}
		// At the stretch's end, while the service still runs.
		void f_End(CServiceWatch const &_Watch)
		{
			m_Own = fg_OwnProcessSeconds() - m_OwnAtStart;
			m_Service = _Watch.f_ServiceSeconds();
			double WineServer = fg_WineServerSeconds();
			m_WineServer = WineServer >= 0.0 && m_WineServerAtStart >= 0.0 ? WineServer - m_WineServerAtStart : -1.0;
		}
		double m_OwnAtStart;
		double m_WineServerAtStart;
		double m_Own = -1.0;
		double m_Service = -1.0;
		double m_WineServer = -1.0;
	};
}
