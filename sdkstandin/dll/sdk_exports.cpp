// The exported entry points of the stand-in SDK library. The 41 functions that the service calls
// are implemented here; the .def file exports every other name of the table as an alias of
// fg_KVXSdkStandin_NotSupported, which answers one fixed code.
//
// Each typed call turns its flat arguments into JSON (flat_layout.h), asks the simulated server
// and, when the call has an output, builds an output object from the answer. Output objects are
// freed with KVXSdk_ObjectFree; the open's error text with KVXSdk_MemoryFree.

#include "sdkstandin/dll/flat_layout.h"
#include "sdkstandin/dll/standin_session.h"
#include "sdkstandin/wire/base64_text.h"

#include <memory>

using namespace NKVXSdkStandin;

namespace
{
	// "The called functions is not available in the client SDK." of the SDK's code table: what every
	// entry point that the stand-in does not implement answers.
	constexpr int32_t mc_NotSupported = 31;
	// Answered for a session handle, object or memory pointer that the lookup does not recognise.
	constexpr int32_t mc_InvalidIdentifier = 14;
	// Answered when a required output pointer is null, and when opening a session throws.
	constexpr int32_t mc_Unspecified = 12;
	// Used by the open alone, when no connection could be made; a refusal by the server keeps the
	// server's own code.
	constexpr int32_t mc_ConnectionFailed = 4;
	// Answered after an exception inside a guarded call, which also marks the connection as lost.
	constexpr int32_t mc_ConnectionLost = 13;

	// The caller fills this in, so the order of the two fields is part of the binary interface.
	// KVXSdk_SessionOpen copies both values out and does not keep the record's address.
	struct CProcessCallbackRecord
	{
		void *m_pContext;
		void (*m_fCallback)(void *_pContext);
	};

	namespace NShapes
	{
		// Four texts at 0 to 24, four integers at 32 to 44, a text at 48, then the list's count at
		// 56 and pointer at 64: 72 bytes. These texts must match the caller's structures member
		// for member, since one changed letter can move everything after it.
		constexpr char const *mc_ResourceProperties = "s s s s i i i i s L(i)";
		constexpr char const *mc_GroupProperties = "s s i";
		// Two 32-bit flags share the first 8 bytes, so the text follows at 8 without padding.
		constexpr char const *mc_CustomSettingsValue = "f f s";
		constexpr char const *mc_Packet = "b i";
		// The first byte value has its length at 4, straight after the integer, and its pointer at
		// 8. The other three start at 16, 32 and 48, each with its pointer 8 further on; the whole
		// is 88 bytes.
		constexpr char const *mc_CertificateSettings = "i b b b b s s i";
		// A record with one member, not a bare list, so the JSON has two levels: ids 3 and 5
		// arrive as [[3,5]].
		constexpr char const *mc_IdList = "L(i)";
		constexpr char const *mc_Text = "s";
		// The integer at 112 is followed directly by the list's count at 116 and its pointer at
		// 120, which makes 128 bytes.
		constexpr char const *mc_FileInfo = "i I I I I i i i I d s s s s i L(i s s)";
		// The element repeats mc_FileInfo letter for letter; change both together.
		constexpr char const *mc_FileInfoList = "L({i I I I I i i i I d s s s s i L(i s s)})";
		// The inner braces make the text and its list one nested record of 24 bytes inside each
		// 48-byte element. They also add a level of array in the JSON.
		constexpr char const *mc_AddFilesRequest = "L({s L(i s s)} s b) s i b";
		// Without inner braces each list element is itself the record of a text and a list, 24
		// bytes long.
		constexpr char const *mc_DeleteFilesRequest = "L(s L(i s s)) s f f";
		// Each element is 32 bytes: text at 0, 64-bit integer at 8, integer at 16 and object
		// pointer at 24 after 4 bytes of padding.
		constexpr char const *mc_AddFilesResult = "L({s I i o}) L({s I i o}) L({s I i o}) b";
		constexpr char const *mc_DeleteFilesResult = "L({s I i o}) L({s I i o})";
	}

	// Returns the parsed shape for a text, parsing it on first use. Keys are compared by address
	// and not by content, so pass the NShapes constants and never a temporary buffer.
	CShape const &fg_Shape(char const *_pShape)
	{
		// One parse per shape text; the texts above are the only keys.
		static SRWLOCK s_Lock = SRWLOCK_INIT;
		// Each shape has its own allocation, so references handed out earlier stay valid when the
		// vector grows. No entry is ever removed, which is why callers may use the result after
		// the lock is released.
		static std::vector<std::pair<char const *, std::unique_ptr<CShape>>> s_Shapes;
		AcquireSRWLockExclusive(&s_Lock);
		for (auto &Entry : s_Shapes)
		{
			if (Entry.first == _pShape)
			{
				ReleaseSRWLockExclusive(&s_Lock);
				return *Entry.second;
			}
		}
		s_Shapes.emplace_back(_pShape, std::make_unique<CShape>(fg_ParseShape(_pShape)));
		CShape const &Shape = *s_Shapes.back().second;
		ReleaseSRWLockExclusive(&s_Lock);
		return Shape;
	}

	// Null becomes an empty string, so the server cannot tell the two apart.
	CJsonValue fg_Text(wchar_t const *_pText)
	{
		return CJsonValue(std::wstring(_pText ? _pText : L""));
	}

	// A null pointer counts as zero bytes even when the length says otherwise.
	CJsonValue fg_Bytes(uint32_t _Length, uint8_t const *_pBytes)
	{
		return CJsonValue(fg_Base64Encode(_pBytes, _pBytes ? _Length : 0));
	}

	CJsonValue fg_Record(char const *_pShape, void const *_pRecord)
	{
		return fg_ReadRecord(fg_Shape(_pShape), _pRecord);
	}

	// Runs a call; every failure inside the library (a bad answer, memory) ends as a code, never as
	// an exception into the caller.
	template <typename t_CFunction>
	int32_t fg_Guard(void *_hSession, t_CFunction &&_fFunction)
	{
		// The handle is looked up on every call, so one that is not registered gets a code before
		// the function runs.
		CStandinSession *pSession = CStandinSession::fs_Find(_hSession);
		if (!pSession)
			return mc_InvalidIdentifier;
		try
		{
			return _fFunction(*pSession);
		}
		catch (std::exception const &Error)
		{
			std::string What = Error.what();
			// The failure ends more than this call: the whole connection is marked lost, and the
			// text becomes the reason that KVXSdk_SessionGetDisconnectReason asks for.
			pSession->m_Connection.f_MarkLost(L"Malformed answer from the server: " + std::wstring(What.begin(), What.end()));
			return mc_ConnectionLost;
		}
	}

	// For calls whose only outcome is the code; whatever result the server sends is dropped. The
	// arguments can be moved because the function runs at most once.
	int32_t fg_Call(void *_hSession, char const *_pName, std::vector<CJsonValue> _Args)
	{
		return fg_Guard(_hSession,
						[&](CStandinSession &_Session)
						{
							CJsonValue Result;
							return _Session.m_Connection.f_Call(_pName, CJsonValue::fs_Array(std::move(_Args)), Result);
						});
	}

	// For calls that answer one number. The caller's variable is written only on code 0, so it
	// keeps its old value after a failure, including an answer that is not an integer.
	int32_t fg_CallInt(void *_hSession, char const *_pName, std::vector<CJsonValue> _Args, int32_t *o_pValue)
	{
		if (!o_pValue)
			return mc_Unspecified;
		return fg_Guard(_hSession,
						[&](CStandinSession &_Session)
						{
							CJsonValue Result;
							int32_t Code = _Session.m_Connection.f_Call(_pName, CJsonValue::fs_Array(std::move(_Args)), Result);
							if (Code == 0)
								*o_pValue = int32_t(Result.f_Integer());
							return Code;
						});
	}

	// For calls that answer a record. The output is cleared before the session is looked up, so
	// after any failure past the null check the caller finds null and has nothing to free.
	int32_t fg_CallOut(void *_hSession, char const *_pName, std::vector<CJsonValue> _Args, char const *_pShape, void **o_ppOut)
	{
		if (!o_ppOut)
			return mc_Unspecified;
		*o_ppOut = nullptr;
		return fg_Guard(_hSession,
						[&](CStandinSession &_Session)
						{
							CJsonValue Result;
							int32_t Code = _Session.m_Connection.f_Call(_pName, CJsonValue::fs_Array(std::move(_Args)), Result);
							// The caller receives the address of the flat record, which
							// KVXSdk_ObjectFree later takes back. An answer that does not fit the
							// shape throws before the assignment, so the output stays null.
							if (Code == 0)
								*o_ppOut = fg_NewRecordObject(fg_Shape(_pShape), Result)->f_Record();
							return Code;
						});
	}
}

#define DKVXSdkExport extern "C" __declspec(dllexport)

// Takes no parameters although its aliases are called with various ones: in the 64-bit Windows
// calling convention the caller cleans up its arguments, so they can be ignored.
extern "C" int32_t fg_KVXSdkStandin_NotSupported()
{
	return mc_NotSupported;
}

DKVXSdkExport int64_t VelLoadLibraryExternal()
{
	// Answers the count from before this call: with the counter at 2 it returns 2 and leaves 3.
	return g_Counters[ECounter_LoadHook]++;
}

DKVXSdkExport void VelFreeLibraryExternal()
{
	++g_Counters[ECounter_FreeHook];
}

// Test access to the library's counters (ECounter order); fills at most _nCounters values.
DKVXSdkExport void KVXSdkStandin_GetCounters(int64_t *o_pCounters, int32_t _nCounters)
{
	// A zero or negative size copies nothing; a size above ECounter_Count leaves the surplus
	// entries as they were.
	for (int32_t i = 0; i < _nCounters && i < ECounter_Count; ++i)
		o_pCounters[i] = g_Counters[i];
}

// Connects, sends the credentials as the first call and registers the session only once the server
// has accepted it. Returns the session as the handle, or null with the code in o_pError. _One and
// the two unnamed parameters are not used.
DKVXSdkExport void *KVXSdk_SessionOpen(int32_t *o_pError, wchar_t const *_pHost, int32_t _Port, wchar_t const *_pDatabase, wchar_t const *_pUser,
									   wchar_t const *_pPassword, int32_t _One, CProcessCallbackRecord const *_pProcess, int32_t _Version, int32_t,
									   int32_t, wchar_t const *_pWorkingFolder, void const *_pCertificates, wchar_t **o_ppErrorText)
{
	// Gives a null o_pError somewhere to point, so the writes below need no test.
	int32_t Dummy;
	if (!o_pError)
		o_pError = &Dummy;
	if (o_ppErrorText)
		*o_ppErrorText = nullptr;
	// Every failure after this point leaves through here, so code, text and null result stay
	// consistent. Text is allocated only if the caller asked for it and there is something to say.
	auto fFail = [&](int32_t _Code, std::wstring const &_Text) -> void *
	{
		*o_pError = _Code;
		if (o_ppErrorText && !_Text.empty())
			*o_ppErrorText = fg_NewMemoryText(_Text);
		return nullptr;
	};
	try
	{
		// Owned locally until the server accepts, so each early return and each exception also
		// destroys the session and its connection.
		auto pSession = std::make_unique<CStandinSession>();
		CProcessCallback Callback;
		if (_pProcess)
		{
			Callback.m_pContext = _pProcess->m_pContext;
			Callback.m_fCallback = _pProcess->m_fCallback;
		}
		std::wstring Error;
		if (!pSession->m_Connection.f_Connect(_pHost ? _pHost : L"", _Port, Callback, Error))
			return fFail(mc_ConnectionFailed, Error);
		// Absent certificate settings still take their place in the arguments as null, since the
		// server receives them by position.
		CJsonValue Certificates = _pCertificates ? fg_Record(NShapes::mc_CertificateSettings, _pCertificates) : CJsonValue();
		CJsonValue Result;
		int32_t Code = pSession->m_Connection.f_Call("SessionOpen",
													 CJsonValue::fs_Array({fg_Text(_pDatabase), fg_Text(_pUser), fg_Text(_pPassword), CJsonValue(_Version),
																		   fg_Text(_pWorkingFolder), std::move(Certificates)}),
													 Result, &Error);
		// A session lost on the way (no answer within the call's time-out, the server gone) says why.
		if (Code != 0 && Error.empty())
			Error = pSession->m_Connection.f_LostReason();
		// The text comes from the first source that has one: the server's answer, then the reason
		// for a lost connection, then the fixed sentence.
		if (Code != 0)
			return fFail(Code, Error.empty() ? L"The server refused the session" : Error);
		// Ownership passes to the caller's handle here; KVXSdk_SessionClose is what deletes the
		// session.
		CStandinSession *pOpen = pSession.release();
		CStandinSession::fs_Register(pOpen);
		*o_pError = 0;
		return pOpen;
	}
	catch (std::exception const &Error)
	{
		std::string What = Error.what();
		return fFail(mc_Unspecified, std::wstring(What.begin(), What.end()));
	}
}

DKVXSdkExport int32_t KVXSdk_SessionStop(void *_hSession)
{
	// Processing never blocks here, so there is nothing to interrupt.
	return CStandinSession::fs_Find(_hSession) ? 0 : mc_InvalidIdentifier;
}

DKVXSdkExport int32_t KVXSdk_SessionClose(void *_hSession)
{
	CStandinSession *pSession = CStandinSession::fs_Find(_hSession);
	if (!pSession)
		return mc_InvalidIdentifier;
	// Taken out of the registry before it is deleted, so a lookup cannot return a session that is
	// already being destroyed. Closing the same handle again then answers mc_InvalidIdentifier.
	CStandinSession::fs_Unregister(pSession);
	delete pSession;
	return 0;
}

DKVXSdkExport int32_t KVXSdk_SessionProcess(void *_hSession)
{
	CStandinSession *pSession = CStandinSession::fs_Find(_hSession);
	if (!pSession)
		return mc_InvalidIdentifier;
	return pSession->f_Process();
}

DKVXSdkExport int32_t KVXSdk_RegisterChangeCallback(void *_hSession, FChangeCallback _fCallback, void *_pContext)
{
	CStandinSession *pSession = CStandinSession::fs_Find(_hSession);
	if (!pSession)
		return mc_InvalidIdentifier;
	return pSession->f_RegisterCallback(_fCallback, _pContext);
}

DKVXSdkExport int32_t KVXSdk_UnregisterChangeCallback(void *_hSession, FChangeCallback _fCallback, void *_pContext)
{
	CStandinSession *pSession = CStandinSession::fs_Find(_hSession);
	if (!pSession)
		return mc_InvalidIdentifier;
	return pSession->f_UnregisterCallback(_fCallback, _pContext);
}

// The session parameter is ignored and the object is found by its record address alone, so freeing
// does not need an open session. The counter rises before the lookup and so includes failed
// attempts.
DKVXSdkExport int32_t KVXSdk_ObjectFree(void *, void *_pObject, int32_t)
{
	++g_Counters[ECounter_ObjectFree];
	return CSdkObject::fs_Release(_pObject) ? 0 : mc_InvalidIdentifier;
}

DKVXSdkExport int32_t KVXSdk_ObjectAddRef(void *, void *_pObject)
{
	++g_Counters[ECounter_ObjectAddRef];
	return CSdkObject::fs_AddRef(_pObject) ? 0 : mc_InvalidIdentifier;
}

// Meant for the error text from the open, made by fg_NewMemoryText; output records go to
// KVXSdk_ObjectFree instead.
DKVXSdkExport int32_t KVXSdk_MemoryFree(void *_pMemory)
{
	++g_Counters[ECounter_MemoryFree];
	return fg_FreeMemoryText(_pMemory) ? 0 : mc_InvalidIdentifier;
}

// Null properties are sent as JSON null rather than refused here, which leaves the decision to the
// server.
DKVXSdkExport int32_t KVXSdk_ResourceCreate(void *_hSession, void const *_pProperties, wchar_t const *_pPassword, int32_t _Flag, int32_t *o_pId)
{
	return fg_CallInt(_hSession, "ResourceCreate", {fg_Record(NShapes::mc_ResourceProperties, _pProperties), fg_Text(_pPassword), CJsonValue(_Flag)}, o_pId);
}

// The output is a record with the list inside: the count at 0 and the pointer to the 32-bit ids at
// 8.
DKVXSdkExport int32_t KVXSdk_ResourceEnum(void *_hSession, void **o_ppOut)
{
	return fg_CallOut(_hSession, "ResourceEnum", {}, NShapes::mc_IdList, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_ResourceGetProperties(void *_hSession, int32_t _Resource, void **o_ppOut)
{
	return fg_CallOut(_hSession, "ResourceGetProperties", {CJsonValue(_Resource)}, NShapes::mc_ResourceProperties, o_ppOut);
}

// The properties use the same shape as KVXSdk_ResourceGetProperties, so a record obtained there
// can be passed back here.
DKVXSdkExport int32_t KVXSdk_ResourceSetProperties(void *_hSession, int32_t _Resource, void const *_pProperties, wchar_t const *_pPassword)
{
	return fg_Call(_hSession, "ResourceSetProperties", {CJsonValue(_Resource), fg_Record(NShapes::mc_ResourceProperties, _pProperties), fg_Text(_pPassword)});
}

DKVXSdkExport int32_t KVXSdk_ResourceGetCustomSettingsValue(void *_hSession, int32_t _Type, int32_t _Resource, wchar_t const *_pIdentifier,
															wchar_t const *_pPath, void **o_ppOut)
{
	return fg_CallOut(_hSession, "ResourceGetCustomSettingsValue", {CJsonValue(_Type), CJsonValue(_Resource), fg_Text(_pIdentifier), fg_Text(_pPath)},
					  NShapes::mc_CustomSettingsValue, o_ppOut);
}

// The type goes before the resource in the arguments, as in the matching get call; both are plain
// integers, so a swap would not be noticed on this side.
DKVXSdkExport int32_t KVXSdk_ResourceSetCustomSettingsValue(void *_hSession, int32_t _Type, int32_t _Resource, wchar_t const *_pIdentifier,
															wchar_t const *_pPath, void const *_pValue)
{
	return fg_Call(_hSession, "ResourceSetCustomSettingsValue",
				   {CJsonValue(_Type), CJsonValue(_Resource), fg_Text(_pIdentifier), fg_Text(_pPath), fg_Record(NShapes::mc_CustomSettingsValue, _pValue)});
}

DKVXSdkExport int32_t KVXSdk_ResourceGroupCreate(void *_hSession, void const *_pProperties, int32_t *o_pId)
{
	return fg_CallInt(_hSession, "ResourceGroupCreate", {fg_Record(NShapes::mc_GroupProperties, _pProperties)}, o_pId);
}

DKVXSdkExport int32_t KVXSdk_ResourceGroupEnum(void *_hSession, void **o_ppOut)
{
	return fg_CallOut(_hSession, "ResourceGroupEnum", {}, NShapes::mc_IdList, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_ResourceGroupGetProperties(void *_hSession, int32_t _Group, void **o_ppOut)
{
	return fg_CallOut(_hSession, "ResourceGroupGetProperties", {CJsonValue(_Group)}, NShapes::mc_GroupProperties, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_ResourceGroupSetProperties(void *_hSession, int32_t _Group, void const *_pProperties)
{
	return fg_Call(_hSession, "ResourceGroupSetProperties", {CJsonValue(_Group), fg_Record(NShapes::mc_GroupProperties, _pProperties)});
}

DKVXSdkExport int32_t KVXSdk_ResourceGetLockFlags(void *_hSession, int32_t _Resource, int32_t *o_pFlags)
{
	return fg_CallInt(_hSession, "ResourceGetLockFlags", {CJsonValue(_Resource)}, o_pFlags);
}

// Both masks travel in one request, the one to clear first, so the caller need not read the flags
// beforehand.
DKVXSdkExport int32_t KVXSdk_ResourceChangeLockFlags(void *_hSession, int32_t _Resource, int32_t _Clear, int32_t _Set)
{
	return fg_Call(_hSession, "ResourceChangeLockFlags", {CJsonValue(_Resource), CJsonValue(_Clear), CJsonValue(_Set)});
}

DKVXSdkExport int32_t KVXSdk_VersionControlInit(void *_hSession, wchar_t const *_pFolder)
{
	return fg_Call(_hSession, "VersionControlInit", {fg_Text(_pFolder)});
}

// The text arrives inside an output object with a single pointer member, so it is freed with
// KVXSdk_ObjectFree and not with KVXSdk_MemoryFree.
DKVXSdkExport int32_t KVXSdk_VersionControlErrorToStr(void *_hSession, int32_t _Code, void **o_ppOut)
{
	return fg_CallOut(_hSession, "VersionControlErrorToStr", {CJsonValue(_Code)}, NShapes::mc_Text, o_ppOut);
}

// The elements lie one after another at a stride of 128 bytes, the size of mc_FileInfo.
DKVXSdkExport int32_t KVXSdk_VersionControlEnumFiles(void *_hSession, wchar_t const *_pPath, int32_t _Flag, void **o_ppOut)
{
	return fg_CallOut(_hSession, "VersionControlEnumFiles", {fg_Text(_pPath), CJsonValue(_Flag)}, NShapes::mc_FileInfoList, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_VersionControlGetFileInfo(void *_hSession, wchar_t const *_pPath, int32_t _Flag, void **o_ppOut)
{
	return fg_CallOut(_hSession, "VersionControlGetFileInfo", {fg_Text(_pPath), CJsonValue(_Flag)}, NShapes::mc_FileInfo, o_ppOut);
}

// The request is flattened to JSON before the call, nested lists and bytes included, so the
// request sent holds no pointers into the caller's record.
DKVXSdkExport int32_t KVXSdk_VersionControlAddFiles(void *_hSession, void const *_pRequest, void **o_ppOut)
{
	return fg_CallOut(_hSession, "VersionControlAddFiles", {fg_Record(NShapes::mc_AddFilesRequest, _pRequest)}, NShapes::mc_AddFilesResult, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_VersionControlDeleteFiles(void *_hSession, void const *_pRequest, void **o_ppOut)
{
	return fg_CallOut(_hSession, "VersionControlDeleteFiles", {fg_Record(NShapes::mc_DeleteFilesRequest, _pRequest)}, NShapes::mc_DeleteFilesResult,
					  o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_CommunicationChannelRegister(void *_hSession, wchar_t const *_pIdentifier, int32_t _Services, uint32_t _nRecord,
														  uint8_t const *_pRecord, wchar_t const *_pDescription)
{
	return fg_Call(_hSession, "CommunicationChannelRegister",
				   {fg_Text(_pIdentifier), CJsonValue(_Services), fg_Bytes(_nRecord, _pRecord), fg_Text(_pDescription)});
}

// The packet record is 24 bytes: length at 0, pointer at 8, integer at 16. The destination stays a
// 64-bit number throughout.
DKVXSdkExport int32_t KVXSdk_CommunicationChannelSendPacket(void *_hSession, wchar_t const *_pIdentifier, int64_t _Destination, void const *_pPacket)
{
	return fg_Call(_hSession, "CommunicationChannelSendPacket",
				   {fg_Text(_pIdentifier), CJsonValue(_Destination), fg_Record(NShapes::mc_Packet, _pPacket)});
}

DKVXSdkExport int32_t KVXSdk_UtilGetCorvaneURL(void *_hSession, wchar_t const *_pText, void **o_ppOut)
{
	return fg_CallOut(_hSession, "UtilGetCorvaneURL", {fg_Text(_pText)}, NShapes::mc_Text, o_ppOut);
}

// The local limit is set before the request is sent, so this very call already waits under the new
// value, and it stays set if the server answers with an error. An unknown handle skips that step
// and gets its code from fg_Call.
DKVXSdkExport int32_t KVXSdk_SessionSetConnectionLostTimeout(void *_hSession, double _Seconds)
{
	// The library's own side of the time-out: how long a call waits before the session counts as lost.
	if (CStandinSession *pSession = CStandinSession::fs_Find(_hSession))
		pSession->m_Connection.f_SetCallTimeout(_Seconds);
	return fg_Call(_hSession, "SessionSetConnectionLostTimeout", {CJsonValue(_Seconds)});
}

DKVXSdkExport int32_t KVXSdk_SessionGetDisconnectReason(void *_hSession, void **o_ppOut)
{
	if (!o_ppOut)
		return mc_Unspecified;
	*o_ppOut = nullptr;
	// Asks the local connection and not the server, so it also answers once the session is lost.
	return fg_Guard(_hSession,
					[&](CStandinSession &_Session)
					{
						// The single text is wrapped in an array because the shape "s" describes a
						// record with one member.
						CJsonValue Reason = CJsonValue::fs_Array({CJsonValue(_Session.m_Connection.f_LostReason())});
						*o_ppOut = fg_NewRecordObject(fg_Shape(NShapes::mc_Text), Reason)->f_Record();
						return 0;
					});
}

DKVXSdkExport int32_t KVXSdk_AuthenticationIntegrationProtocolEnded(void *_hSession, wchar_t const *_pIdentifier, uint32_t _nKey, uint8_t const *_pKey,
																	int32_t _Resource, int64_t _ClientSession)
{
	return fg_Call(_hSession, "AuthenticationIntegrationProtocolEnded",
				   {fg_Text(_pIdentifier), fg_Bytes(_nKey, _pKey), CJsonValue(_Resource), CJsonValue(_ClientSession)});
}

DKVXSdkExport int32_t KVXSdk_AuthenticationResolveCredentialsEnded(void *_hSession, int64_t _Request, wchar_t const *_pAccount, int32_t _Resource,
																   wchar_t const *_pText)
{
	return fg_Call(_hSession, "AuthenticationResolveCredentialsEnded", {CJsonValue(_Request), fg_Text(_pAccount), CJsonValue(_Resource), fg_Text(_pText)});
}

// The text is borrowed, not copied, so the caller must keep it unchanged until this function
// returns. A null definition is sent as an empty text.
DKVXSdkExport int32_t KVXSdk_GlobalRegisterCustomSettings(void *_hSession, wchar_t const *_pIdentifier, wchar_t const *_pDefinition)
{
	// The definition can be megabytes (a choice per user); the request is written from the caller's text.
	return fg_Call(_hSession, "GlobalRegisterCustomSettings",
		{fg_Text(_pIdentifier), CJsonValue::fs_Borrowed(_pDefinition ? std::wstring_view(_pDefinition) : std::wstring_view())});
}

DKVXSdkExport int32_t KVXSdk_GlobalUnregisterCustomSettings(void *_hSession, wchar_t const *_pIdentifier)
{
	return fg_Call(_hSession, "GlobalUnregisterCustomSettings", {fg_Text(_pIdentifier)});
}

DKVXSdkExport int32_t KVXSdk_GlobalGetRegisteredCustomSettings(void *_hSession, wchar_t const *_pIdentifier, void **o_ppOut)
{
	return fg_CallOut(_hSession, "GlobalGetRegisteredCustomSettings", {fg_Text(_pIdentifier)}, NShapes::mc_Text, o_ppOut);
}

// The hash comes from the server and is not computed here, so it needs a working session.
DKVXSdkExport int32_t KVXSdk_GlobalGetCustomSettingsIdentifierHash(void *_hSession, wchar_t const *_pIdentifier, int32_t *o_pHash)
{
	return fg_CallInt(_hSession, "GlobalGetCustomSettingsIdentifierHash", {fg_Text(_pIdentifier)}, o_pHash);
}

// Like the resource variant but without a resource id, so the arguments are type, identifier and
// path.
DKVXSdkExport int32_t KVXSdk_GlobalGetCustomSettingsValue(void *_hSession, int32_t _Type, wchar_t const *_pIdentifier, wchar_t const *_pPath, void **o_ppOut)
{
	return fg_CallOut(_hSession, "GlobalGetCustomSettingsValue", {CJsonValue(_Type), fg_Text(_pIdentifier), fg_Text(_pPath)},
					  NShapes::mc_CustomSettingsValue, o_ppOut);
}

DKVXSdkExport int32_t KVXSdk_GlobalSetCustomSettingsValue(void *_hSession, int32_t _Type, wchar_t const *_pIdentifier, wchar_t const *_pPath,
														  void const *_pValue)
{
	return fg_Call(_hSession, "GlobalSetCustomSettingsValue",
				   {CJsonValue(_Type), fg_Text(_pIdentifier), fg_Text(_pPath), fg_Record(NShapes::mc_CustomSettingsValue, _pValue)});
}

// Sends an empty argument array; the answer must be an array holding one text, as mc_Text demands.
DKVXSdkExport int32_t KVXSdk_GlobalGetServerInternetName(void *_hSession, void **o_ppOut)
{
	return fg_CallOut(_hSession, "GlobalGetServerInternetName", {}, NShapes::mc_Text, o_ppOut);
}
