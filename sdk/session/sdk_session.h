#pragma once

// The session with the server's SDK library: the loaded library, its 535 resolved entry points, one
// SDK session, the receiver of change callbacks and the optional process thread.
//
//   constructed (semaphore) -> library loaded and resolved -> SDK session open, dispatcher registered
//   (-> process thread running, when no processing callback was given) -> closed (thread stopped,
//   session closed, library unloaded) -> freed by its owner.
//
// A failure while loading or opening runs the close path on the partly built object and frees it
// before KVXSdkException leaves SessionOpen, so a caller never holds a half-open session. All
// operations run on the owner's thread; change callbacks arrive inside SessionProcess on that thread,
// or on the process thread when the session owns one. The typed operations (one per SDK function
// the service uses) turn a nonzero SDK result into KVXSdkException after releasing what the SDK
// returned.

#include "sdk/callbacks/sdk_callbacks.h"
#include "sdk/exception/sdk_exception.h"
#include "sdk/records/sdk_records.h"
#include "sdk/session/sdk_function_ids_gen.h"
#include "sdk/session/sdk_functions.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KVXSdk
{
	namespace NInternal
	{
		class CCppConvertContext;
	}

	// Given to the SDK at open; the SDK keeps its own copy and calls m_fCallback(m_pContext) whenever
	// the session needs processing.
	struct KVXSdkProcessCallback
	{
		void *m_pContext = nullptr;
		void (*m_fCallback)(void *_pContext) = nullptr;
	};

	// The entry-point names in table order ("KVXSdk_" + name).
	extern char const *const g_SdkFunctionNames[EKVXSdkFunction_Count];

	// The SDK library's file name; the program's own checks name it too.
	inline constexpr char mc_pSdkLibraryName[] = "KVXSdk.x64.dll";

	// Loads "KVXSdk.x64.dll" from the folder, or by the bare name when the folder is null or empty.
	HMODULE fg_LoadSdkLibrary(wchar_t const *_pFolder);
	// Names the calling thread for debuggers.
	void fg_SetProcessThreadName(char const *_pName);

	class KVXSdkSession
	{
	public:
		KVXSdkSession();
		~KVXSdkSession();
		KVXSdkSession(KVXSdkSession const &) = delete;
		KVXSdkSession &operator=(KVXSdkSession const &) = delete;

		// 0 loaded and all 535 resolved; 1 library not found; 2 an entry point is missing (the
		// library is unloaded again).
		int32_t LoadSdkFunctions(wchar_t const *_pFolder);

		static KVXSdkSession *SessionOpen(std::wstring const &_Host, int32_t _Port, std::wstring const &_Database, std::wstring const &_Resource,
			std::wstring const &_Password, KVXSdkCallbacks *_pReceiver, KVXSdkProcessCallback const *_pProcessCallback, std::wstring const &_WorkingFolder,
			std::wstring const &_LibraryFolder, KVXCertificateSettings const *_pCertificates);

		// One KVXSdk_SessionProcess on the calling thread; throws std::runtime_error while the session
		// owns a process thread.
		int32_t SessionProcess();
		void StopProcessThread();
		// Ends the session and unloads the library; the caller then frees the object.
		void SessionClose();

		static DWORD WINAPI fs_ProcessThreadMain(void *_pSession);
		static void fs_ReleaseProcessSemaphore(void *_pSemaphore);
		static int32_t fs_OnChangeCallback(NFlat::KVXChangeCallbackInfo const *_pInfo);
		static int32_t fs_OnVersionControlCallback(void *_pContext, NFlat::KVXVersionControlChangedData const *_pRecord, NFlat::FVersionControlReply _fReply);

		// The typed operations.
		int32_t ResourceCreate(KVXResourceProperties const &_Properties, std::wstring const &_Password);
		std::vector<int32_t> ResourceEnum();
		KVXResourceProperties ResourceGetProperties(int32_t _Resource);
		void ResourceSetProperties(int32_t _Resource, KVXResourceProperties const &_Properties, std::wstring const &_Password);
		KVXCustomSettingsValue ResourceGetCustomSettingsValue(int32_t _Resource, std::wstring const &_Identifier, std::wstring const &_Path);
		void ResourceSetCustomSettingsValue(int32_t _Resource, std::wstring const &_Identifier, std::wstring const &_Path, KVXCustomSettingsValue const &_Value);
		int32_t ResourceGroupCreate(KVXResourceGroupProperties const &_Properties);
		std::vector<int32_t> ResourceGroupEnum();
		KVXResourceGroupProperties ResourceGroupGetProperties(int32_t _Group);
		void ResourceGroupSetProperties(int32_t _Group, KVXResourceGroupProperties const &_Properties);
		int32_t ResourceGetLockFlags(int32_t _Resource);
		void ResourceChangeLockFlags(int32_t _Resource, int32_t _Clear, int32_t _Set);
		void VersionControlInit(std::wstring const &_Folder);
		std::wstring VersionControlErrorToStr(int32_t _Code);
		std::vector<KVXVersionControlFileInfo> VersionControlEnumFiles(std::wstring const &_Path);
		KVXVersionControlFileInfo VersionControlGetFileInfo(std::wstring const &_Path);
		KVXVersionControlAddFilesResult VersionControlAddFiles(KVXVersionControlAddFilesRequest const &_Request);
		KVXVersionControlDeleteFilesResult VersionControlDeleteFiles(KVXVersionControlDeleteFilesRequest const &_Request);
		void CommunicationChannelRegister(std::wstring const &_Identifier, int32_t _Services, std::vector<uint8_t> const &_Record,
			std::wstring const &_Description);
		void CommunicationChannelSendPacket(std::wstring const &_Identifier, int64_t _Destination, KVXCommunicationChannelPacket const &_Packet);
		std::wstring UtilGetCorvaneURL(std::wstring const &_Text);
		void SessionSetConnectionLostTimeout(double _Seconds);
		std::wstring SessionGetDisconnectReason();
		void AuthenticationIntegrationProtocolEnded(std::wstring const &_Identifier, std::vector<uint8_t> const &_SessionKey, int32_t _Resource,
			int64_t _ClientSession);
		void AuthenticationResolveCredentialsEnded(int64_t _Request, std::wstring const &_AccountName, int32_t _Resource, std::wstring const &_Text);
		void GlobalRegisterCustomSettings(std::wstring const &_Identifier, std::wstring const &_Definition);
		void GlobalUnregisterCustomSettings(std::wstring const &_Identifier);
		std::wstring GlobalGetRegisteredCustomSettings(std::wstring const &_Identifier);
		int32_t GlobalGetCustomSettingsIdentifierHash(std::wstring const &_Identifier);
		KVXCustomSettingsValue GlobalGetCustomSettingsValue(std::wstring const &_Identifier, std::wstring const &_Path);
		void GlobalSetCustomSettingsValue(std::wstring const &_Identifier, std::wstring const &_Path, KVXCustomSettingsValue const &_Value);
		std::wstring GlobalGetServerInternetName();

		// The library's entry point for the function, as the given pointer type (object references use it too).
		template <typename t_FFunction>
		t_FFunction f_Function(EKVXSdkFunction _Function) const
		{
			return reinterpret_cast<t_FFunction>(m_FunctionTable[_Function]);
		}

		// For tests: what a caller may inspect.
		HMODULE f_Module() const
		{
			return m_hModule;
		}
		void *f_SessionHandle() const
		{
			return m_hSession;
		}
		HANDLE f_ProcessThread() const
		{
			return m_hProcessThread;
		}

		class KVXSdkVersionControlChangedDataInCallbackLocal;

	private:
		int32_t fp_DispatchChangeCallback(NFlat::KVXChangeCallbackInfo const *_pInfo);
		template <typename t_CTyped, typename t_CFlat, typename t_FHandler>
		int32_t fp_Dispatch(void const *_pData, t_FHandler _fHandler);
		template <typename t_CTyped, typename t_CFlat, typename t_FHandler>
		int32_t fp_DispatchAnswer(void const *_pData, int32_t _NoReceiver, t_FHandler _fHandler);

		// Calls the entry point; a nonzero result throws KVXSdkException naming it.
		template <typename t_FFunction, typename... tp_CArgs>
		void fp_Call(EKVXSdkFunction _Function, tp_CArgs... p_Args);
		// Releases an output object the SDK handed back.
		void fp_FreeObject(void *_pObject);
		// Calls an SDK function (_Function, named by a failure) with an output object; the object is
		// released on every path.
		template <typename t_CFlat, typename t_FConvert, typename t_FCall>
		void fp_CallOutput(EKVXSdkFunction _Function, t_FCall &&_fCall, t_FConvert &&_fConvert);

		HMODULE m_hModule = nullptr;
		void *m_FunctionTable[EKVXSdkFunction_Count];
		void *m_hSession = nullptr;
		KVXSdkCallbacks *m_pReceiver = nullptr;
		volatile uint8_t m_bStop = 0;
		HANDLE m_hSemaphore = nullptr;
		HANDLE m_hProcessThread = nullptr;
	};
}
