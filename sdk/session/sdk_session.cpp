/*
 * Loads the SDK library, opens one session in it and runs that session's processing, either on the
 * caller's thread or on a thread the session starts itself. SessionOpen fills a table of entry
 * points that later SDK calls go through, so the library must stay loaded until the last of them.
 * When the session owns the thread, the SDK's processing callback releases a semaphore and the
 * thread wakes to run one pass. Closing goes in reverse: thread, SDK session, semaphore, library.
 * Object references share the same table and session handle.
 */
#include "sdk/session/sdk_session.h"

#include "sdk/records/sdk_convert.h"

#include <cwchar>
#include <stdexcept>

namespace KVXSdk
{
	// The order must match EKVXSdkFunction, because LoadSdkFunctions stores the address of name i
	// in slot i and f_Function reads that slot by enum value.
	char const *const g_SdkFunctionNames[EKVXSdkFunction_Count] = {
#include "sdk/session/sdk_names_gen.inc"
	};

	namespace
	{
		// The version of the SDK interface this binding was written for; the library refuses others.
		constexpr int32_t mc_SdkVersion = 0x7103;
		constexpr wchar_t mc_LibraryName[] = L"KVXSdk.x64.dll";

		using FLoadHook = int64_t (*)();
		using FFreeHook = void (*)();

		// The library's own free hook is optional and has to run while the module is still mapped.
		// Nulling the caller's handle makes a repeated call do nothing.
		void fg_FreeLibrary(HMODULE &o_hModule)
		{
			if (!o_hModule)
				return;
			if (auto fFree = reinterpret_cast<FFreeHook>(reinterpret_cast<void *>(GetProcAddress(o_hModule, "VelFreeLibraryExternal"))))
				fFree();
			FreeLibrary(o_hModule);
			o_hModule = nullptr;
		}
	}

	HMODULE fg_LoadSdkLibrary(wchar_t const *_pFolder)
	{
		if (!_pFolder || !*_pFolder)
			return LoadLibraryW(mc_LibraryName);
		wchar_t Path[4096];
		// A result of exactly 4096 means the text filled the buffer with no terminator, and a
		// negative one means it was cut. The separator and file name take 15 characters, so a
		// folder of 4080 gives 4095 and passes, while 4081 gives 4096 and is refused.
		int Length = _snwprintf(Path, 4096, L"%s\\%s", _pFolder, mc_LibraryName);
		// A folder too long for the buffer names no library that could be loaded.
		if (Length < 0 || Length >= 4096)
			return nullptr;
		return LoadLibraryW(Path);
	}

	void fg_SetProcessThreadName(char const *_pName)
	{
		ULONG_PTR Info[4] = {0x1000, reinterpret_cast<ULONG_PTR>(_pName), ULONG_PTR(GetCurrentThreadId()), 0};
		// The debugger convention: raising 0x406D1388 names the thread. mingw has no __try, so a
		// vectored handler swallows the exception for this thread only.
		static thread_local bool s_bNaming = false;
		PVECTORED_EXCEPTION_HANDLER fHandler = [](EXCEPTION_POINTERS *_pPointers) -> LONG
		{
			if (s_bNaming && _pPointers->ExceptionRecord->ExceptionCode == 0x406D1388)
				return EXCEPTION_CONTINUE_EXECUTION;
			return EXCEPTION_CONTINUE_SEARCH;
		};
		void *pHandler = AddVectoredExceptionHandler(1, fHandler);
		// Without the handler the raise below would go unhandled and could end the process, so the
		// thread stays unnamed instead.
		if (!pHandler)
			return;
		s_bNaming = true;
		RaiseException(0x406D1388, 0, 4, Info);
		s_bNaming = false;
		RemoveVectoredExceptionHandler(pHandler);
	}

	// The SDK reference is taken only for a non-null object and given back by the last f_Release.
	// The session pointer is not owned: the session and its library must outlive every reference
	// that holds an object.
	KVXSdkObjectRef *KVXSdkObjectRef::fs_Create(KVXSdkSession *_pSession, void *_hSession, void *_pObject)
	{
		auto *pRef = new KVXSdkObjectRef();
		pRef->m_pObject = _pObject;
		pRef->m_pSession = _pSession;
		pRef->m_hSession = _hSession;
		if (_pObject)
			_pSession->f_Function<NFlat::FObjectAddRef>(EKVXSdkFunction_ObjectAddRef)(_hSession, _pObject);
		return pRef;
	}

	void KVXSdkObjectRef::f_AddRef()
	{
		m_RefCount.fetch_add(1);
	}

	void KVXSdkObjectRef::f_Release()
	{
		// fetch_sub returns the count before the decrement, so 1 marks the last holder.
		if (m_RefCount.fetch_sub(1) != 1)
			return;
		if (m_pObject)
		{
			m_pSession->f_Function<NFlat::FObjectFree>(EKVXSdkFunction_ObjectFree)(m_hSession, m_pObject, 0);
			m_pObject = nullptr;
		}
		delete this;
	}

	KVXSdkSession::KVXSdkSession()
	{
		for (auto &pFunction : m_FunctionTable)
			pFunction = nullptr;
		// Starts empty with a maximum of 1, so signals that arrive during a pass merge into a
		// single wake-up.
		m_hSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
	}

	KVXSdkSession::~KVXSdkSession()
	{
		if (m_hSemaphore)
			CloseHandle(m_hSemaphore);
	}

	int32_t KVXSdkSession::LoadSdkFunctions(wchar_t const *_pFolder)
	{
		m_hModule = nullptr;
		for (auto &pFunction : m_FunctionTable)
			pFunction = nullptr;
		m_hModule = fg_LoadSdkLibrary(_pFolder);
		if (!m_hModule)
			return 1;
		if (auto fLoad = reinterpret_cast<FLoadHook>(reinterpret_cast<void *>(GetProcAddress(m_hModule, "VelLoadLibraryExternal"))))
			fLoad();
		bool bMissing = false;
		for (int i = 0; i < EKVXSdkFunction_Count; ++i)
		{
			m_FunctionTable[i] = reinterpret_cast<void *>(GetProcAddress(m_hModule, g_SdkFunctionNames[i]));
			if (!m_FunctionTable[i])
				bMissing = true;
		}
		if (!bMissing)
			return 0;
		fg_FreeLibrary(m_hModule);
		return 2;
	}

	KVXSdkSession *KVXSdkSession::SessionOpen(std::wstring const &_Host, int32_t _Port, std::wstring const &_Database, std::wstring const &_Resource,
		std::wstring const &_Password, KVXSdkCallbacks *_pReceiver, KVXSdkProcessCallback const *_pProcessCallback, std::wstring const &_WorkingFolder,
		std::wstring const &_LibraryFolder, KVXCertificateSettings const *_pCertificates)
	{
		auto *pSession = new KVXSdkSession();
		pSession->m_pReceiver = _pReceiver;
		// SessionClose copes with whatever stage was reached, since it skips a null thread,
		// session or module. The object is freed before the throw, so the exception must carry its
		// own detail text.
		auto fFail = [&](int32_t _Code, std::wstring _Detail, char const *_pFunction)
		{
			pSession->SessionClose();
			delete pSession;
			throw KVXSdkException(_Code, std::move(_Detail), _pFunction);
		};

		int32_t Loaded = pSession->LoadSdkFunctions(_LibraryFolder.c_str());
		if (Loaded != 0)
			fFail(Loaded, {}, nullptr);

		KVXSdkProcessCallback OwnCallback;
		bool bOwnsProcessing = false;
		if (!_pProcessCallback)
		{
			OwnCallback.m_pContext = pSession->m_hSemaphore;
			OwnCallback.m_fCallback = &fs_ReleaseProcessSemaphore;
			_pProcessCallback = &OwnCallback;
			bOwnsProcessing = true;
		}

		NInternal::CCppConvertContext Context(pSession, nullptr);
		NFlat::KVXCertificateSettings Certificates{};
		if (_pCertificates)
			NInternal::TCCppConvert<KVXCertificateSettings>::fs_ToSdk(Context, *_pCertificates, Certificates);

		int32_t Error = 0;
		wchar_t *pErrorText = nullptr;
		pSession->m_hSession = pSession->f_Function<NFlat::FSessionOpen>(EKVXSdkFunction_SessionOpen)(&Error, _Host.c_str(), _Port, _Database.c_str(),
			_Resource.c_str(), _Password.c_str(), 1, _pProcessCallback, mc_SdkVersion, 0, 0, _WorkingFolder.c_str(),
			_pCertificates ? &Certificates : nullptr, &pErrorText);
		auto fMemoryFree = pSession->f_Function<NFlat::FMemoryFree>(EKVXSdkFunction_MemoryFree);
		if (Error != 0)
		{
			std::wstring Detail;
			if (pErrorText)
			{
				// Copied and freed here because fFail unloads the library that owns both the text
				// and the function that frees it.
				Detail = pErrorText;
				fMemoryFree(pErrorText);
			}
			fFail(Error, std::move(Detail), g_SdkFunctionNames[EKVXSdkFunction_SessionOpen]);
		}
		if (pErrorText)
			fMemoryFree(pErrorText);

		// Registered before the thread starts, so its first pass already has a dispatcher.
		pSession->f_Function<NFlat::FRegisterChangeCallback>(EKVXSdkFunction_RegisterChangeCallback)(pSession->m_hSession, &fs_OnChangeCallback, pSession);

		if (bOwnsProcessing)
			pSession->m_hProcessThread = CreateThread(nullptr, 0x20000, &fs_ProcessThreadMain, pSession, 0, nullptr);
		return pSession;
	}

	DWORD WINAPI KVXSdkSession::fs_ProcessThreadMain(void *_pSession)
	{
		auto *pSession = static_cast<KVXSdkSession *>(_pSession);
		fg_SetProcessThreadName("Corvane SDK Process Thread");
		auto fProcess = pSession->f_Function<NFlat::FSessionHandle>(EKVXSdkFunction_SessionProcess);
		// Processes before the first wait, so work queued during opening needs no signal. An error
		// is reported on this thread and does not end the loop.
		while (!pSession->m_bStop)
		{
			int32_t Result = fProcess(pSession->m_hSession);
			if (Result != 0 && pSession->m_pReceiver)
				pSession->m_pReceiver->f_OnProcessError(Result);
			WaitForSingleObject(pSession->m_hSemaphore, INFINITE);
		}
		return 0;
	}

	void KVXSdkSession::fs_ReleaseProcessSemaphore(void *_pSemaphore)
	{
		ReleaseSemaphore(static_cast<HANDLE>(_pSemaphore), 1, nullptr);
	}

	int32_t KVXSdkSession::SessionProcess()
	{
		if (m_hProcessThread)
		{
			throw std::runtime_error(
				"You cannot manually run the process method when you didn't specify semaphore when you opened the session. The process method now runs on a thread.");
		}
		return f_Function<NFlat::FSessionHandle>(EKVXSdkFunction_SessionProcess)(m_hSession);
	}

	// Must not be called from the process thread, for example from a handler running there,
	// because it would wait for itself.
	void KVXSdkSession::StopProcessThread()
	{
		if (!m_hProcessThread)
			return;
		// Set before the semaphore is released; otherwise the thread could wake, see no stop and
		// wait again.
		m_bStop = 1;
		f_Function<NFlat::FSessionHandle>(EKVXSdkFunction_SessionStop)(m_hSession);
		ReleaseSemaphore(m_hSemaphore, 1, nullptr);
		WaitForSingleObject(m_hProcessThread, INFINITE);
		if (m_hProcessThread != INVALID_HANDLE_VALUE)
			CloseHandle(m_hProcessThread);
		// Cleared before the final SessionProcess, which throws while a thread handle is set.
		m_hProcessThread = nullptr;
		m_bStop = 0;
		// Whatever the SDK queued while the thread wound down runs now, on the caller's thread.
		SessionProcess();
	}

	// Needed before deletion, as the destructor closes only the semaphore. A second call finds
	// everything null and does nothing.
	void KVXSdkSession::SessionClose()
	{
		StopProcessThread();
		if (m_hSession)
		{
			f_Function<NFlat::FRegisterChangeCallback>(EKVXSdkFunction_UnregisterChangeCallback)(m_hSession, &fs_OnChangeCallback, this);
			f_Function<NFlat::FSessionHandle>(EKVXSdkFunction_SessionClose)(m_hSession);
			m_hSession = nullptr;
		}
		// Closed only after the SDK session, whose processing callback may still release it until
		// then.
		if (m_hSemaphore)
		{
			CloseHandle(m_hSemaphore);
			m_hSemaphore = nullptr;
		}
		fg_FreeLibrary(m_hModule);
	}
}
