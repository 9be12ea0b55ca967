#pragma once

// Shared pieces of the binding's tests: where the stand-in libraries are, the stand-in's counters
// (read through a pinned copy of the library), a recording receiver and an open against a simulator.

#include "sdk/session/sdk_session.h"
#include "testenv/program_run.h"
#include "testenv/sim_server.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace NSdkTest
{
	inline std::wstring fg_StandinFolder()
	{
		return NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll");
	}

	inline std::wstring fg_WithoutLockFolder()
	{
		return NVelTest::fg_FindBuildProgram(L"sdkstandin\\without_lock");
	}

	enum ECounter
	{
		ECounter_LoadHook,
		ECounter_FreeHook,
		ECounter_LiveObjects,
		ECounter_LiveSessions,
		ECounter_LiveReaderThreads,
		ECounter_ObjectAddRef,
		ECounter_ObjectFree,
		ECounter_MemoryFree,
		ECounter_LiveTexts,
		ECounter_Count
	};

	// Keeps one copy of a stand-in library loaded for the test, so its counters survive the
	// binding's own load and unload.
	class CPinnedLibrary
	{
	public:
		explicit CPinnedLibrary(std::wstring const &_Folder)
		{
			std::wstring Path = _Folder + L"\\KVXSdk.x64.dll";
			m_hModule = LoadLibraryW(Path.c_str());
			if (!m_hModule)
				throw std::runtime_error("cannot pin the stand-in library");
			m_fCounters = reinterpret_cast<void (*)(int64_t *, int32_t)>(reinterpret_cast<void *>(GetProcAddress(m_hModule, "KVXSdkStandin_GetCounters")));
		}
		~CPinnedLibrary()
		{
			f_Release();
		}
		void f_Release()
		{
			if (m_hModule)
				FreeLibrary(m_hModule);
			m_hModule = nullptr;
		}
		int64_t f_Counter(ECounter _Counter) const
		{
			int64_t Values[ECounter_Count] = {};
			m_fCounters(Values, ECounter_Count);
			return Values[_Counter];
		}

	private:
		HMODULE m_hModule = nullptr;
		void (*m_fCounters)(int64_t *, int32_t) = nullptr;
	};

	// Records what reaches it; handlers may run a test's function.
	class CRecordingReceiver : public KVXSdk::KVXSdkCallbacks
	{
	public:
		void f_OnProcessError(int32_t _ErrorCode) override
		{
			m_ProcessErrors.push_back(_ErrorCode);
		}
		void f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data) override
		{
			m_Packets.push_back(_Data);
			if (m_fOnPacket)
				m_fOnPacket(_Data);
		}
		void f_OnAuthenticationResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data) override
		{
			m_Resolves.push_back(_Data);
		}
		void f_OnCommunicationChannelRegisterFailed(KVXSdk::KVXChangeCallbackData_CommunicationChannelRegisterFailed const &_Data) override
		{
			m_RegisterFailed.push_back(_Data);
		}

		std::vector<int32_t> m_ProcessErrors;
		std::vector<KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived> m_Packets;
		std::vector<KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials> m_Resolves;
		std::vector<KVXSdk::KVXChangeCallbackData_CommunicationChannelRegisterFailed> m_RegisterFailed;
		std::function<void(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &)> m_fOnPacket;
	};

	// Counts the processing callback's calls (the SDK calls it from its own thread).
	struct CProcessSignal
	{
		static void fs_Signal(void *_pContext)
		{
			InterlockedIncrement(&static_cast<CProcessSignal *>(_pContext)->m_nSignals);
		}
		KVXSdk::KVXSdkProcessCallback f_Callback()
		{
			return {this, &fs_Signal};
		}
		volatile LONG m_nSignals = 0;
	};

	inline void fg_AddSdkUser(NVelTest::CSimServer &_Server, std::string const &_Name = "sdkuser", std::string const &_Password = "secret",
		int _Services = 3)
	{
		_Server.f_ControlOk("{\"control\":\"add_user\",\"name\":" + NVelTest::CSimServer::fs_Quote(_Name) + ",\"password\":"
			+ NVelTest::CSimServer::fs_Quote(_Password) + ",\"services\":" + std::to_string(_Services) + "}");
	}

	// Opens with a processing callback, so no process thread runs.
	inline KVXSdk::KVXSdkSession *fg_Open(NVelTest::CSimServer &_Server, KVXSdk::KVXSdkCallbacks *_pReceiver, CProcessSignal &_Signal,
		std::wstring const &_User = L"sdkuser", std::wstring const &_Password = L"secret")
	{
		KVXSdk::KVXSdkProcessCallback Callback = _Signal.f_Callback();
		return KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", _Server.f_Port(), L"db", _User, _Password, _pReceiver, &Callback, L"",
			fg_StandinFolder(), nullptr);
	}

	// Processes until _fDone holds or _Seconds pass; false on time-out. Polls the SDK (no fixed sleep
	// decides the outcome).
	inline bool fg_ProcessUntil(KVXSdk::KVXSdkSession &_Session, std::function<bool()> const &_fDone, double _Seconds = 30.0, int32_t *o_pLast = nullptr)
	{
		ULONGLONG Deadline = GetTickCount64() + ULONGLONG(_Seconds * 1000);
		while (true)
		{
			int32_t Result = _Session.SessionProcess();
			if (o_pLast)
				*o_pLast = Result;
			if (_fDone())
				return true;
			if (GetTickCount64() >= Deadline)
				return false;
			Sleep(5);
		}
	}

	struct CSessionDeleter
	{
		void operator()(KVXSdk::KVXSdkSession *_pSession) const
		{
			_pSession->SessionClose();
			delete _pSession;
		}
	};
	using CSessionPtr = std::unique_ptr<KVXSdk::KVXSdkSession, CSessionDeleter>;
}
