#pragma once

// One SDK session of the stand-in: the connection to the simulated server, the registered change
// callbacks and the version-control folder. Sessions are named by their address; a registry refuses
// handles that name no live session.

#include "sdkstandin/dll/server_connection.h"

#include <vector>

namespace NKVXSdkStandin
{
	// The record the library hands to a change callback.
	struct CCallbackInfo
	{
		void *m_pContext;
		int32_t m_Kind;
		void const *m_pRecord;
	};
	using FChangeCallback = int32_t (*)(CCallbackInfo const *_pInfo);

	class CStandinSession
	{
	public:
		static CStandinSession *fs_Find(void *_hSession);
		static void fs_Register(CStandinSession *_pSession);
		static void fs_Unregister(CStandinSession *_pSession);

		// 0, 16 (registered already) or 17 (not registered).
		int32_t f_RegisterCallback(FChangeCallback _fCallback, void *_pContext);
		int32_t f_UnregisterCallback(FChangeCallback _fCallback, void *_pContext);
		// Delivers the queued callbacks on this thread; 13 once the connection is lost.
		int32_t f_Process();

		CServerConnection m_Connection;

	private:
		struct CCallback
		{
			FChangeCallback m_fCallback;
			void *m_pContext;
		};
		std::vector<CCallback> m_Callbacks;
	};

	// The record shape of a change-callback kind, or null for a kind outside 1 to 135.
	struct CShape;
	CShape const *fg_CallbackShape(int32_t _Kind);
}
