// The typed operations: one per SDK function the service uses. Each makes a conversion context,
// converts its arguments (the temporaries live until the context goes), calls the SDK through the
// function table and either converts the output object or throws KVXSdkException with the code.
// An output object the SDK set is released with ObjectFree on every path.

#include "sdk/records/sdk_convert.h"
#include "sdk/session/sdk_session.h"

namespace KVXSdk
{
	using NInternal::CCppConvertContext;
	using NInternal::TCCppConvert;

	namespace
	{
		// Turns a result code into an exception. Any value other than 0 counts as failure,
		// positive or negative, so a function that reports something useful in its result can't go
		// through here.
		void fg_Check(int32_t _Result, EKVXSdkFunction _Function)
		{
			// The name table is indexed by the function number, so both must keep the same order
			// or the exception names the wrong function.
			if (_Result != 0)
				throw KVXSdkException(_Result, g_SdkFunctionNames[_Function]);
		}
	}

	// For functions with no output object. Only t_FFunction is named by the caller; the argument
	// types are deduced and passed by value, then converted to the parameter types of t_FFunction.
	// Pointers to a caller's locals, such as &Id or &Flat, stay valid because the call finishes
	// before the caller goes on.
	template <typename t_FFunction, typename... tp_CArgs>
	void KVXSdkSession::fp_Call(EKVXSdkFunction _Function, tp_CArgs... p_Args)
	{
		fg_Check(f_Function<t_FFunction>(_Function)(p_Args...), _Function);
	}

	// Null is accepted, which lets fp_CallOutput release without checking whether the SDK set an
	// object. The result of ObjectFree is ignored since this runs inside a destructor, where a
	// thrown exception would end the program.
	void KVXSdkSession::fp_FreeObject(void *_pObject)
	{
		if (_pObject)
			f_Function<NFlat::FObjectFree>(EKVXSdkFunction_ObjectFree)(m_hSession, _pObject, 0);
	}

	// Runs a call that returns an SDK object, converts the object and releases it. The caller
	// names only t_CFlat; both function types are deduced. The object arrives as void * and is
	// cast to t_CFlat unchecked, so t_CFlat must be the layout that this SDK function returns.
	// _fConvert has to copy what it needs, because the object is released as soon as this method
	// ends.
	template <typename t_CFlat, typename t_FConvert, typename t_FCall>
	void KVXSdkSession::fp_CallOutput(EKVXSdkFunction _Function, t_FCall &&_fCall, t_FConvert &&_fConvert)
	{
		// Starts as null so that a call which sets nothing leaves nothing to release.
		void *pObject = nullptr;
		int32_t Result = _fCall(&pObject);
		// Takes a copy of the pointer, so it must be made after _fCall has filled pObject and
		// before fg_Check can throw. Its destructor then releases the object after success, after
		// a failed call that still set an object, and after an exception from _fConvert.
		struct CRelease
		{
			KVXSdkSession *m_pSession;
			void *m_pObject;
			~CRelease()
			{
				m_pSession->fp_FreeObject(m_pObject);
			}
		} Release{this, pObject};
		fg_Check(Result, _Function);
		// Success without an object is not an error: _fConvert is skipped and the caller returns
		// the value it started with, for example an empty list.
		if (pObject)
			_fConvert(*static_cast<t_CFlat const *>(pObject));
	}

	// The new id comes back through a plain integer, so there is no output object and fp_Call is
	// enough. Flat and the password text are both built from the one Context, which must exist
	// until the SDK call has returned.
	int32_t KVXSdkSession::ResourceCreate(KVXResourceProperties const &_Properties, std::wstring const &_Password)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXResourceProperties Flat{};
		TCCppConvert<KVXResourceProperties>::fs_ToSdk(Context, _Properties, Flat);
		int32_t Id = 0;
		fp_Call<NFlat::FResourceCreate>(EKVXSdkFunction_ResourceCreate, m_hSession, &Flat, Context.f_Text(_Password), 1, &Id);
		return Id;
	}

	std::vector<int32_t> KVXSdkSession::ResourceEnum()
	{
		CCppConvertContext Context(this, m_hSession);
		std::vector<int32_t> Ids;
		// The function number is given twice: here for the exception's name, and in the lambda for
		// the actual call. Both must be the same in each operation that uses fp_CallOutput, or an
		// error is reported under another function's name.
		fp_CallOutput<NFlat::KVXIdList>(EKVXSdkFunction_ResourceEnum,
			[&](void **o_ppObject) { return f_Function<NFlat::FOutput>(EKVXSdkFunction_ResourceEnum)(m_hSession, o_ppObject); },
			[&](NFlat::KVXIdList const &_List) { NInternal::fg_ListFromSdk(Context, Ids, _List.m_nIds, _List.m_pIds); });
		return Ids;
	}

	KVXResourceProperties KVXSdkSession::ResourceGetProperties(int32_t _Resource)
	{
		CCppConvertContext Context(this, m_hSession);
		// If the SDK succeeds without an object, the caller gets these defaults, with
		// m_ResourceType 1 and m_GuestMarker -1, rather than an error.
		KVXResourceProperties Properties;
		fp_CallOutput<NFlat::KVXResourceProperties>(EKVXSdkFunction_ResourceGetProperties,
			[&](void **o_ppObject) { return f_Function<NFlat::FIdOutput>(EKVXSdkFunction_ResourceGetProperties)(m_hSession, _Resource, o_ppObject); },
			[&](NFlat::KVXResourceProperties const &_Flat) { TCCppConvert<KVXResourceProperties>::fs_FromSdk(Context, Properties, _Flat); });
		return Properties;
	}

	// Sends the whole record rather than single fields, so a caller who wants to change one
	// property should start from ResourceGetProperties and pass the rest back as read.
	void KVXSdkSession::ResourceSetProperties(int32_t _Resource, KVXResourceProperties const &_Properties, std::wstring const &_Password)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXResourceProperties Flat{};
		TCCppConvert<KVXResourceProperties>::fs_ToSdk(Context, _Properties, Flat);
		fp_Call<NFlat::FResourceSetProperties>(EKVXSdkFunction_ResourceSetProperties, m_hSession, _Resource, &Flat, Context.f_Text(_Password));
	}

	// The texts are converted inside the call lambda, but Context belongs to this method, so their
	// pointers remain usable until the output has been converted too.
	KVXCustomSettingsValue KVXSdkSession::ResourceGetCustomSettingsValue(int32_t _Resource, std::wstring const &_Identifier, std::wstring const &_Path)
	{
		CCppConvertContext Context(this, m_hSession);
		KVXCustomSettingsValue Value;
		fp_CallOutput<NFlat::KVXCustomSettingsValue>(EKVXSdkFunction_ResourceGetCustomSettingsValue,
			[&](void **o_ppObject)
			{
				return f_Function<NFlat::FResourceGetCustomSettingsValue>(EKVXSdkFunction_ResourceGetCustomSettingsValue)(
					m_hSession, 1, _Resource, Context.f_Text(_Identifier), Context.f_Text(_Path), o_ppObject);
			},
			[&](NFlat::KVXCustomSettingsValue const &_Flat) { TCCppConvert<KVXCustomSettingsValue>::fs_FromSdk(Context, Value, _Flat); });
		return Value;
	}

	// Mirrors ResourceGetCustomSettingsValue: the leading arguments are the same, and the last one
	// is a flat record to read instead of an output pointer.
	void KVXSdkSession::ResourceSetCustomSettingsValue(int32_t _Resource, std::wstring const &_Identifier, std::wstring const &_Path,
		KVXCustomSettingsValue const &_Value)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXCustomSettingsValue Flat{};
		TCCppConvert<KVXCustomSettingsValue>::fs_ToSdk(Context, _Value, Flat);
		fp_Call<NFlat::FResourceSetCustomSettingsValue>(EKVXSdkFunction_ResourceSetCustomSettingsValue,
			m_hSession, 1, _Resource, Context.f_Text(_Identifier), Context.f_Text(_Path), &Flat);
	}

	int32_t KVXSdkSession::ResourceGroupCreate(KVXResourceGroupProperties const &_Properties)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXResourceGroupProperties Flat{};
		TCCppConvert<KVXResourceGroupProperties>::fs_ToSdk(Context, _Properties, Flat);
		// Returned as 0 only if the SDK reports success without writing an id; a failure throws
		// before the return.
		int32_t Id = 0;
		fp_Call<NFlat::FResourceGroupCreate>(EKVXSdkFunction_ResourceGroupCreate, m_hSession, &Flat, &Id);
		return Id;
	}

	// Same path as ResourceEnum, with a different function number and the same KVXIdList layout.
	std::vector<int32_t> KVXSdkSession::ResourceGroupEnum()
	{
		CCppConvertContext Context(this, m_hSession);
		std::vector<int32_t> Ids;
		fp_CallOutput<NFlat::KVXIdList>(EKVXSdkFunction_ResourceGroupEnum,
			[&](void **o_ppObject) { return f_Function<NFlat::FOutput>(EKVXSdkFunction_ResourceGroupEnum)(m_hSession, o_ppObject); },
			[&](NFlat::KVXIdList const &_List) { NInternal::fg_ListFromSdk(Context, Ids, _List.m_nIds, _List.m_pIds); });
		return Ids;
	}

	KVXResourceGroupProperties KVXSdkSession::ResourceGroupGetProperties(int32_t _Group)
	{
		CCppConvertContext Context(this, m_hSession);
		KVXResourceGroupProperties Properties;
		fp_CallOutput<NFlat::KVXResourceGroupProperties>(EKVXSdkFunction_ResourceGroupGetProperties,
			[&](void **o_ppObject) { return f_Function<NFlat::FIdOutput>(EKVXSdkFunction_ResourceGroupGetProperties)(m_hSession, _Group, o_ppObject); },
			[&](NFlat::KVXResourceGroupProperties const &_Flat) { TCCppConvert<KVXResourceGroupProperties>::fs_FromSdk(Context, Properties, _Flat); });
		return Properties;
	}

	// Flat is zeroed before the conversion, so padding aside, no field reaches the SDK with a
	// leftover value.
	void KVXSdkSession::ResourceGroupSetProperties(int32_t _Group, KVXResourceGroupProperties const &_Properties)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXResourceGroupProperties Flat{};
		TCCppConvert<KVXResourceGroupProperties>::fs_ToSdk(Context, _Properties, Flat);
		fp_Call<NFlat::FResourceGroupSetProperties>(EKVXSdkFunction_ResourceGroupSetProperties, m_hSession, _Group, &Flat);
	}

	// Needs no conversion context because only integers cross the boundary.
	int32_t KVXSdkSession::ResourceGetLockFlags(int32_t _Resource)
	{
		int32_t Flags = 0;
		fp_Call<NFlat::FIdIntOutput>(EKVXSdkFunction_ResourceGetLockFlags, m_hSession, _Resource, &Flags);
		return Flags;
	}

	// The SDK takes the clear mask before the set mask. Both are int32_t, so swapped arguments
	// would compile without a warning.
	void KVXSdkSession::ResourceChangeLockFlags(int32_t _Resource, int32_t _Clear, int32_t _Set)
	{
		fp_Call<NFlat::FResourceChangeLockFlags>(EKVXSdkFunction_ResourceChangeLockFlags, m_hSession, _Resource, _Clear, _Set);
	}

	void KVXSdkSession::VersionControlInit(std::wstring const &_Folder)
	{
		CCppConvertContext Context(this, m_hSession);
		fp_Call<NFlat::FText>(EKVXSdkFunction_VersionControlInit, m_hSession, Context.f_Text(_Folder));
	}

	// Turns a code such as KVXVersionControlFileResult::m_ErrorCode into text. It can itself throw
	// if the SDK call fails, which matters when it is used while another error is being reported.
	std::wstring KVXSdkSession::VersionControlErrorToStr(int32_t _Code)
	{
		CCppConvertContext Context(this, m_hSession);
		std::wstring Text;
		fp_CallOutput<NFlat::KVXTextObject>(EKVXSdkFunction_VersionControlErrorToStr,
			[&](void **o_ppObject)
			{
				// The type written out here is the same as NFlat::FIdOutput: handle, integer,
				// output pointer.
				return f_Function<int32_t (*)(void *, int32_t, void **)>(EKVXSdkFunction_VersionControlErrorToStr)(m_hSession, _Code, o_ppObject);
			},
			[&](NFlat::KVXTextObject const &_Flat) { NInternal::fg_ScalarFromSdk(Context, Text, _Flat.m_pText); });
		return Text;
	}

	// Each file is converted from its 128-byte flat form; the list length comes from the SDK
	// object, and the metadata of each file is a nested list with its own count.
	std::vector<KVXVersionControlFileInfo> KVXSdkSession::VersionControlEnumFiles(std::wstring const &_Path)
	{
		CCppConvertContext Context(this, m_hSession);
		std::vector<KVXVersionControlFileInfo> Files;
		fp_CallOutput<NFlat::KVXFileInfoList>(EKVXSdkFunction_VersionControlEnumFiles,
			[&](void **o_ppObject)
			{ return f_Function<NFlat::FTextFlagOutput>(EKVXSdkFunction_VersionControlEnumFiles)(m_hSession, Context.f_Text(_Path), 1, o_ppObject); },
			[&](NFlat::KVXFileInfoList const &_List) { NInternal::fg_ListFromSdk(Context, Files, _List.m_nFiles, _List.m_pFiles); });
		return Files;
	}

	KVXVersionControlFileInfo KVXSdkSession::VersionControlGetFileInfo(std::wstring const &_Path)
	{
		CCppConvertContext Context(this, m_hSession);
		// Without an output object this default is returned: an empty name, m_Value4 -1 and a
		// digest of 16 zero bytes.
		KVXVersionControlFileInfo Info;
		fp_CallOutput<NFlat::KVXVersionControlFileInfo>(EKVXSdkFunction_VersionControlGetFileInfo,
			[&](void **o_ppObject)
			{ return f_Function<NFlat::FTextFlagOutput>(EKVXSdkFunction_VersionControlGetFileInfo)(m_hSession, Context.f_Text(_Path), 1, o_ppObject); },
			[&](NFlat::KVXVersionControlFileInfo const &_Flat) { TCCppConvert<KVXVersionControlFileInfo>::fs_FromSdk(Context, Info, _Flat); });
		return Info;
	}

	// One Context serves both directions: the request's temporaries and the conversion of the
	// result. Error codes inside the returned lists raise nothing here; only the result of the
	// call itself throws, so callers must look through m_Failed. The entries may hold SDK objects
	// and must be dropped before the session ends.
	KVXVersionControlAddFilesResult KVXSdkSession::VersionControlAddFiles(KVXVersionControlAddFilesRequest const &_Request)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXVersionControlAddFilesRequest Flat{};
		TCCppConvert<KVXVersionControlAddFilesRequest>::fs_ToSdk(Context, _Request, Flat);
		KVXVersionControlAddFilesResult Result;
		fp_CallOutput<NFlat::KVXVersionControlAddFilesResult>(EKVXSdkFunction_VersionControlAddFiles,
			[&](void **o_ppObject) { return f_Function<NFlat::FAddFiles>(EKVXSdkFunction_VersionControlAddFiles)(m_hSession, &Flat, o_ppObject); },
			[&](NFlat::KVXVersionControlAddFilesResult const &_Flat)
			{ TCCppConvert<KVXVersionControlAddFilesResult>::fs_FromSdk(Context, Result, _Flat); });
		return Result;
	}

	// Follows VersionControlAddFiles, including its rule on errors: a failed file is reported in
	// the returned lists, and an exception means that the call as a whole failed.
	KVXVersionControlDeleteFilesResult KVXSdkSession::VersionControlDeleteFiles(KVXVersionControlDeleteFilesRequest const &_Request)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXVersionControlDeleteFilesRequest Flat{};
		TCCppConvert<KVXVersionControlDeleteFilesRequest>::fs_ToSdk(Context, _Request, Flat);
		KVXVersionControlDeleteFilesResult Result;
		fp_CallOutput<NFlat::KVXVersionControlDeleteFilesResult>(EKVXSdkFunction_VersionControlDeleteFiles,
			[&](void **o_ppObject) { return f_Function<NFlat::FDeleteFiles>(EKVXSdkFunction_VersionControlDeleteFiles)(m_hSession, &Flat, o_ppObject); },
			[&](NFlat::KVXVersionControlDeleteFilesResult const &_Flat)
			{ TCCppConvert<KVXVersionControlDeleteFilesResult>::fs_FromSdk(Context, Result, _Flat); });
		return Result;
	}

	void KVXSdkSession::CommunicationChannelRegister(std::wstring const &_Identifier, int32_t _Services, std::vector<uint8_t> const &_Record,
		std::wstring const &_Description)
	{
		CCppConvertContext Context(this, m_hSession);
		uint32_t nRecord;
		uint8_t const *pRecord;
		// Fills nRecord and pRecord, which have no value before this, so it must come before the
		// call. The bytes travel as a length and a pointer, in that order.
		NInternal::fg_BytesToSdk(Context, _Record, nRecord, pRecord);
		fp_Call<NFlat::FChannelRegister>(EKVXSdkFunction_CommunicationChannelRegister,
			m_hSession, Context.f_Text(_Identifier), _Services, nRecord, pRecord, Context.f_Text(_Description));
	}

	// The packet is passed by pointer to Flat, whose data pointer in turn depends on _Packet or
	// Context; all of them outlive the call. The destination is 64 bits wide and must not be
	// narrowed on the way.
	void KVXSdkSession::CommunicationChannelSendPacket(std::wstring const &_Identifier, int64_t _Destination, KVXCommunicationChannelPacket const &_Packet)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXCommunicationChannelPacket Flat{};
		TCCppConvert<KVXCommunicationChannelPacket>::fs_ToSdk(Context, _Packet, Flat);
		fp_Call<NFlat::FChannelSendPacket>(EKVXSdkFunction_CommunicationChannelSendPacket,
			m_hSession, Context.f_Text(_Identifier), _Destination, &Flat);
	}

	// _Text is the input and Text the output; the names differ only by the underscore, so take
	// care when editing the two lambdas.
	std::wstring KVXSdkSession::UtilGetCorvaneURL(std::wstring const &_Text)
	{
		CCppConvertContext Context(this, m_hSession);
		std::wstring Text;
		fp_CallOutput<NFlat::KVXTextObject>(EKVXSdkFunction_UtilGetCorvaneURL,
			[&](void **o_ppObject) { return f_Function<NFlat::FTextOutput>(EKVXSdkFunction_UtilGetCorvaneURL)(m_hSession, Context.f_Text(_Text), o_ppObject); },
			[&](NFlat::KVXTextObject const &_Flat) { NInternal::fg_ScalarFromSdk(Context, Text, _Flat.m_pText); });
		return Text;
	}

	// The double goes to the SDK unchanged; no range check is made here, so a refused value shows
	// up as an exception.
	void KVXSdkSession::SessionSetConnectionLostTimeout(double _Seconds)
	{
		fp_Call<NFlat::FSetConnectionLostTimeout>(EKVXSdkFunction_SessionSetConnectionLostTimeout, m_hSession, _Seconds);
	}

	// Still calls through m_hSession, so it must be used while the handle is valid. An empty text
	// can also mean that the SDK returned no object.
	std::wstring KVXSdkSession::SessionGetDisconnectReason()
	{
		CCppConvertContext Context(this, m_hSession);
		std::wstring Text;
		fp_CallOutput<NFlat::KVXTextObject>(EKVXSdkFunction_SessionGetDisconnectReason,
			[&](void **o_ppObject) { return f_Function<NFlat::FOutput>(EKVXSdkFunction_SessionGetDisconnectReason)(m_hSession, o_ppObject); },
			[&](NFlat::KVXTextObject const &_Flat) { NInternal::fg_ScalarFromSdk(Context, Text, _Flat.m_pText); });
		return Text;
	}

	// The order of the SDK arguments is identifier, key length, key pointer, resource, client
	// session. The key's length is passed separately, so zero bytes inside it are kept.
	void KVXSdkSession::AuthenticationIntegrationProtocolEnded(std::wstring const &_Identifier, std::vector<uint8_t> const &_SessionKey, int32_t _Resource,
		int64_t _ClientSession)
	{
		CCppConvertContext Context(this, m_hSession);
		uint32_t nKey;
		uint8_t const *pKey;
		NInternal::fg_BytesToSdk(Context, _SessionKey, nKey, pKey);
		fp_Call<NFlat::FProtocolEnded>(EKVXSdkFunction_AuthenticationIntegrationProtocolEnded,
			m_hSession, Context.f_Text(_Identifier), nKey, pKey, _Resource, _ClientSession);
	}

	// _Request is passed first and unchanged. Both texts come from the same Context, so converting
	// the second must leave the pointer to the first valid.
	void KVXSdkSession::AuthenticationResolveCredentialsEnded(int64_t _Request, std::wstring const &_AccountName, int32_t _Resource, std::wstring const &_Text)
	{
		CCppConvertContext Context(this, m_hSession);
		fp_Call<NFlat::FResolveCredentialsEnded>(EKVXSdkFunction_AuthenticationResolveCredentialsEnded,
			m_hSession, _Request, Context.f_Text(_AccountName), _Resource, Context.f_Text(_Text));
	}

	// Identifier and definition have the same type, so the compiler does not notice if they are
	// swapped.
	void KVXSdkSession::GlobalRegisterCustomSettings(std::wstring const &_Identifier, std::wstring const &_Definition)
	{
		CCppConvertContext Context(this, m_hSession);
		fp_Call<NFlat::FTextText>(EKVXSdkFunction_GlobalRegisterCustomSettings, m_hSession, Context.f_Text(_Identifier), Context.f_Text(_Definition));
	}

	void KVXSdkSession::GlobalUnregisterCustomSettings(std::wstring const &_Identifier)
	{
		CCppConvertContext Context(this, m_hSession);
		fp_Call<NFlat::FText>(EKVXSdkFunction_GlobalUnregisterCustomSettings, m_hSession, Context.f_Text(_Identifier));
	}

	// An empty return value does not tell an empty definition from a successful call without an
	// object; a failed call throws.
	std::wstring KVXSdkSession::GlobalGetRegisteredCustomSettings(std::wstring const &_Identifier)
	{
		CCppConvertContext Context(this, m_hSession);
		std::wstring Text;
		fp_CallOutput<NFlat::KVXTextObject>(EKVXSdkFunction_GlobalGetRegisteredCustomSettings,
			[&](void **o_ppObject)
			{ return f_Function<NFlat::FTextOutput>(EKVXSdkFunction_GlobalGetRegisteredCustomSettings)(m_hSession, Context.f_Text(_Identifier), o_ppObject); },
			[&](NFlat::KVXTextObject const &_Flat) { NInternal::fg_ScalarFromSdk(Context, Text, _Flat.m_pText); });
		return Text;
	}

	// The SDK works out the hash and it is returned as is. Being an int32_t, it can be negative.
	int32_t KVXSdkSession::GlobalGetCustomSettingsIdentifierHash(std::wstring const &_Identifier)
	{
		CCppConvertContext Context(this, m_hSession);
		int32_t Hash = 0;
		fp_Call<NFlat::FTextIntOutput>(EKVXSdkFunction_GlobalGetCustomSettingsIdentifierHash, m_hSession, Context.f_Text(_Identifier), &Hash);
		return Hash;
	}

	// Unlike the resource version there is no resource id: the identifier follows the constant 1
	// directly. That is why it has a function type of its own and can't share the other one.
	KVXCustomSettingsValue KVXSdkSession::GlobalGetCustomSettingsValue(std::wstring const &_Identifier, std::wstring const &_Path)
	{
		CCppConvertContext Context(this, m_hSession);
		KVXCustomSettingsValue Value;
		fp_CallOutput<NFlat::KVXCustomSettingsValue>(EKVXSdkFunction_GlobalGetCustomSettingsValue,
			[&](void **o_ppObject)
			{
				return f_Function<NFlat::FGlobalGetCustomSettingsValue>(EKVXSdkFunction_GlobalGetCustomSettingsValue)(
					m_hSession, 1, Context.f_Text(_Identifier), Context.f_Text(_Path), o_ppObject);
			},
			[&](NFlat::KVXCustomSettingsValue const &_Flat) { TCCppConvert<KVXCustomSettingsValue>::fs_FromSdk(Context, Value, _Flat); });
		return Value;
	}

	// Both flags travel as 32-bit values in Flat, whereas the typed record holds them as bool; the
	// conversion must therefore run before the call.
	void KVXSdkSession::GlobalSetCustomSettingsValue(std::wstring const &_Identifier, std::wstring const &_Path, KVXCustomSettingsValue const &_Value)
	{
		CCppConvertContext Context(this, m_hSession);
		NFlat::KVXCustomSettingsValue Flat{};
		TCCppConvert<KVXCustomSettingsValue>::fs_ToSdk(Context, _Value, Flat);
		fp_Call<NFlat::FGlobalSetCustomSettingsValue>(EKVXSdkFunction_GlobalSetCustomSettingsValue,
			m_hSession, 1, Context.f_Text(_Identifier), Context.f_Text(_Path), &Flat);
	}

	// Takes no input, so Context serves only the conversion of the returned text, which is copied
	// into Text before the SDK object is released.
	std::wstring KVXSdkSession::GlobalGetServerInternetName()
	{
		CCppConvertContext Context(this, m_hSession);
		std::wstring Text;
		fp_CallOutput<NFlat::KVXTextObject>(EKVXSdkFunction_GlobalGetServerInternetName,
			[&](void **o_ppObject) { return f_Function<NFlat::FOutput>(EKVXSdkFunction_GlobalGetServerInternetName)(m_hSession, o_ppObject); },
			[&](NFlat::KVXTextObject const &_Flat) { NInternal::fg_ScalarFromSdk(Context, Text, _Flat.m_pText); });
		return Text;
	}
}
