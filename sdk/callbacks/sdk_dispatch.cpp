// The change-callback dispatcher and the version-control notification of a session.
//
// The SDK calls fs_OnChangeCallback inside KVXSdk_SessionProcess with {context = the session, kind,
// flat record}. The record is converted into the kind's typed record (object references add a
// reference each), the receiver's handler runs, and the typed record is destroyed again (releasing
// the references) before the answer goes back: 1, or the handler's answer for kinds 47, 48 and 73.
// Nothing is caught here: an exception from a conversion or a handler leaves through the SDK to the
// caller of SessionProcess, after the record and the context have been destroyed.

#include "sdk/callbacks/callback_convert_gen.h"
#include "sdk/records/sdk_convert.h"
#include "sdk/session/sdk_session.h"

namespace KVXSdk
{
	class KVXSdkSession::KVXSdkVersionControlChangedDataInCallbackLocal : public KVXSdkVersionControlChangedDataInCallback
	{
	public:
		KVXSdkVersionControlChangedDataInCallbackLocal(KVXSdkSession *_pSession, void const *_pRecord, NFlat::FVersionControlReply _fReply)
			: m_pSession(_pSession)
			, m_pRecord(_pRecord)
			, m_fReply(_fReply)
		{
		}

		int32_t f_Reply(KVXVersionControlChangedData const &_Reply, int32_t _Value) override
		{
			NInternal::CCppConvertContext Context(m_pSession, m_pSession->m_hSession);
			NFlat::KVXVersionControlChangedData Flat{};
			NInternal::TCCppConvert<KVXVersionControlChangedData>::fs_ToSdk(Context, _Reply, Flat);
			return m_fReply ? m_fReply(m_pRecord, &Flat, _Value) : 0;
		}

	private:
		KVXSdkSession *m_pSession;
		void const *m_pRecord;
		NFlat::FVersionControlReply m_fReply;
	};

	int32_t KVXSdkSession::fs_OnChangeCallback(NFlat::KVXChangeCallbackInfo const *_pInfo)
	{
		return static_cast<KVXSdkSession *>(_pInfo->m_pContext)->fp_DispatchChangeCallback(_pInfo);
	}

	int32_t KVXSdkSession::fs_OnVersionControlCallback(void *_pContext, NFlat::KVXVersionControlChangedData const *_pRecord,
		NFlat::FVersionControlReply _fReply)
	{
		auto *pSession = static_cast<KVXSdkSession *>(_pContext);
		NInternal::CCppConvertContext Context(pSession, pSession->m_hSession);
		KVXVersionControlChangedData Data;
		NInternal::TCCppConvert<KVXVersionControlChangedData>::fs_FromSdk(Context, Data, *_pRecord);
		if (!pSession->m_pReceiver)
			return 0;
		KVXSdkVersionControlChangedDataInCallbackLocal Reply(pSession, _pRecord, _fReply);
		return pSession->m_pReceiver->f_OnVersionControlChangedData(Data, Reply);
	}

	template <typename t_CTyped, typename t_CFlat, typename t_FHandler>
	int32_t KVXSdkSession::fp_Dispatch(void const *_pData, t_FHandler _fHandler)
	{
		NInternal::CCppConvertContext Context(this, m_hSession);
		t_CTyped Record;
		NInternal::TCCppConvert<t_CTyped>::fs_FromSdk(Context, Record, *static_cast<t_CFlat const *>(_pData));
		if (m_pReceiver)
			(m_pReceiver->*_fHandler)(Record);
		return 1;
	}

	template <typename t_CTyped, typename t_CFlat, typename t_FHandler>
	int32_t KVXSdkSession::fp_DispatchAnswer(void const *_pData, int32_t _NoReceiver, t_FHandler _fHandler)
	{
		NInternal::CCppConvertContext Context(this, m_hSession);
		t_CTyped Record;
		NInternal::TCCppConvert<t_CTyped>::fs_FromSdk(Context, Record, *static_cast<t_CFlat const *>(_pData));
		if (!m_pReceiver)
			return _NoReceiver;
		return (m_pReceiver->*_fHandler)(Record);
	}

	int32_t KVXSdkSession::fp_DispatchChangeCallback(NFlat::KVXChangeCallbackInfo const *_pInfo)
	{
		void const *_pData = _pInfo->m_pRecord;
		switch (_pInfo->m_Kind)
		{
#include "sdk/callbacks/callback_dispatch_gen.inc"
		default:
			return 1;
		}
	}
}
