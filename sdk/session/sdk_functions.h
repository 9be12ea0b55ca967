/*
 * Gives the binding its C++ view of the library's functions: function pointer types whose
 * arguments are plain values, handles and flat records. A typed operation names one of these types
 * together with a function number, and the call goes through the pointer looked up for that
 * number. The type and the number are chosen separately, so the compiler can't notice a wrong
 * pair; a changed signature must be matched here by hand. The operations treat an int32_t result
 * of 0 as success. FSessionOpen is different: it returns the session handle and reports its error
 * through o_pError. A void ** parameter receives an output object that the caller must release.
 */
#pragma once

// Signatures of the SDK entry points that the binding calls, in the flat form the library exports.

#include "sdk/records/sdk_records.h"

#include <cstdint>

namespace KVXSdk
{
	// A declaration is enough here because FSessionOpen only takes a pointer to it.
	struct KVXSdkProcessCallback;
}

namespace KVXSdk::NFlat
{
	// The record handed to the change-callback dispatcher.
	struct KVXChangeCallbackInfo
	{
		// An untyped pointer, so the receiver must cast it back to the exact type that was
		// registered.
		void *m_pContext;
		int32_t m_Kind;
		// Carries no layout of its own, so a callback must know which flat record it points to
		// before casting. It is const: a callback reads the record and does not change it.
		void const *m_pRecord;
	};

	using FChangeCallback = int32_t (*)(KVXChangeCallbackInfo const *_pInfo);
	// The reply function that comes with a version-control notification.
	using FVersionControlReply = int32_t (*)(void const *_pRecord, KVXVersionControlChangedData const *_pReply, int32_t _Value);

	using FSessionOpen = void *(*)(int32_t *o_pError, wchar_t const *_pHost, int32_t _Port, wchar_t const *_pDatabase, wchar_t const *_pResource,
		wchar_t const *_pPassword, int32_t _One, KVXSdkProcessCallback const *_pProcess, int32_t _Version, int32_t _Zero1, int32_t _Zero2,
		wchar_t const *_pWorkingFolder, KVXCertificateSettings const *_pCertificates, wchar_t **o_ppErrorText);
	using FSessionHandle = int32_t (*)(void *_hSession);
	using FRegisterChangeCallback = int32_t (*)(void *_hSession, FChangeCallback _fCallback, void *_pContext);
	using FObjectFree = int32_t (*)(void *_hSession, void *_pObject, int32_t _Zero);
	using FObjectAddRef = int32_t (*)(void *_hSession, void *_pObject);
	using FMemoryFree = int32_t (*)(void *_pMemory);

	using FResourceCreate = int32_t (*)(void *, KVXResourceProperties const *, wchar_t const *, int32_t, int32_t *);
	using FOutput = int32_t (*)(void *, void **);
	using FIdOutput = int32_t (*)(void *, int32_t, void **);
	using FResourceSetProperties = int32_t (*)(void *, int32_t, KVXResourceProperties const *, wchar_t const *);
	using FResourceGetCustomSettingsValue = int32_t (*)(void *, int32_t, int32_t, wchar_t const *, wchar_t const *, void **);
	using FResourceSetCustomSettingsValue = int32_t (*)(void *, int32_t, int32_t, wchar_t const *, wchar_t const *, KVXCustomSettingsValue const *);
	using FResourceGroupCreate = int32_t (*)(void *, KVXResourceGroupProperties const *, int32_t *);
	using FResourceGroupSetProperties = int32_t (*)(void *, int32_t, KVXResourceGroupProperties const *);
	using FIdIntOutput = int32_t (*)(void *, int32_t, int32_t *);
	using FResourceChangeLockFlags = int32_t (*)(void *, int32_t, int32_t, int32_t);
	using FText = int32_t (*)(void *, wchar_t const *);
	using FTextOutput = int32_t (*)(void *, wchar_t const *, void **);
	using FTextFlagOutput = int32_t (*)(void *, wchar_t const *, int32_t, void **);
	using FTextIntOutput = int32_t (*)(void *, wchar_t const *, int32_t *);
	using FTextText = int32_t (*)(void *, wchar_t const *, wchar_t const *);
	using FAddFiles = int32_t (*)(void *, KVXVersionControlAddFilesRequest const *, void **);
	using FDeleteFiles = int32_t (*)(void *, KVXVersionControlDeleteFilesRequest const *, void **);
	using FChannelRegister = int32_t (*)(void *, wchar_t const *, int32_t, uint32_t, uint8_t const *, wchar_t const *);
	using FChannelSendPacket = int32_t (*)(void *, wchar_t const *, int64_t, KVXCommunicationChannelPacket const *);
	using FSetConnectionLostTimeout = int32_t (*)(void *, double);
	using FProtocolEnded = int32_t (*)(void *, wchar_t const *, uint32_t, uint8_t const *, int32_t, int64_t);
	using FResolveCredentialsEnded = int32_t (*)(void *, int64_t, wchar_t const *, int32_t, wchar_t const *);
	using FGlobalGetCustomSettingsValue = int32_t (*)(void *, int32_t, wchar_t const *, wchar_t const *, void **);
	using FGlobalSetCustomSettingsValue = int32_t (*)(void *, int32_t, wchar_t const *, wchar_t const *, KVXCustomSettingsValue const *);
}
