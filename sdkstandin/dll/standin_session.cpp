/*
 * Checks session handles against a set of live sessions and delivers the server's queued events to
 * a session's callbacks. f_Process takes the events from the connection, finds the shape for each
 * kind, writes the JSON record into an arena and passes it to the callbacks. Results are 0 for
 * success, 13 for a lost connection, 16 for a duplicate registration and 17 for an unknown one.
 */
#include "sdkstandin/dll/standin_session.h"

#include "sdkstandin/dll/flat_layout.h"

#include <map>
#include <memory>
#include <unordered_set>

namespace NKVXSdkStandin
{
	namespace
	{
		SRWLOCK g_SessionsLock = SRWLOCK_INIT;

		std::unordered_set<void *> &fg_Sessions()
		{
			static std::unordered_set<void *> s_Sessions;
			return s_Sessions;
		}

		struct CKindShape
		{
			int32_t m_Kind;
			char const *m_pShape;
		};

		CKindShape const g_KindShapes[] = {
#include "sdkstandin/dll/callback_shapes_gen.inc"
		};

		std::map<int32_t, CShape> const &fg_Shapes()
		{
			// Parsed once, on first use, and constant afterwards, so the pointers fg_CallbackShape
			// returns stay valid.
			static std::map<int32_t, CShape> const s_Shapes = []
			{
				std::map<int32_t, CShape> Shapes;
				for (auto &Entry : g_KindShapes)
					Shapes[Entry.m_Kind] = fg_ParseShape(Entry.m_pShape);
				return Shapes;
			}();
			return s_Shapes;
		}
	}

	CShape const *fg_CallbackShape(int32_t _Kind)
	{
		auto &Shapes = fg_Shapes();
		auto Found = Shapes.find(_Kind);
		return Found == Shapes.end() ? nullptr : &Found->second;
	}

	CStandinSession *CStandinSession::fs_Find(void *_hSession)
	{
		AcquireSRWLockShared(&g_SessionsLock);
		// Only the address is compared, so a stale handle is not dereferenced here.
		bool bFound = fg_Sessions().count(_hSession) != 0;
		ReleaseSRWLockShared(&g_SessionsLock);
		return bFound ? static_cast<CStandinSession *>(_hSession) : nullptr;
	}

	void CStandinSession::fs_Register(CStandinSession *_pSession)
	{
		AcquireSRWLockExclusive(&g_SessionsLock);
		fg_Sessions().insert(_pSession);
		ReleaseSRWLockExclusive(&g_SessionsLock);
		++g_Counters[ECounter_LiveSessions];
	}

	void CStandinSession::fs_Unregister(CStandinSession *_pSession)
	{
		AcquireSRWLockExclusive(&g_SessionsLock);
		size_t nErased = fg_Sessions().erase(_pSession);
		ReleaseSRWLockExclusive(&g_SessionsLock);
		if (nErased)
			--g_Counters[ECounter_LiveSessions];
	}

	int32_t CStandinSession::f_RegisterCallback(FChangeCallback _fCallback, void *_pContext)
	{
		for (auto &Callback : m_Callbacks)
		{
			// Function and context together are the key: after (F, A), adding (F, B) gives 0 and
			// (F, A) again gives 16.
			if (Callback.m_fCallback == _fCallback && Callback.m_pContext == _pContext)
				return 16;
		}
		m_Callbacks.push_back({_fCallback, _pContext});
		return 0;
	}

	int32_t CStandinSession::f_UnregisterCallback(FChangeCallback _fCallback, void *_pContext)
	{
		for (auto iCallback = m_Callbacks.begin(); iCallback != m_Callbacks.end(); ++iCallback)
		{
			if (iCallback->m_fCallback == _fCallback && iCallback->m_pContext == _pContext)
			{
				m_Callbacks.erase(iCallback);
				return 0;
			}
		}
		return 17;
	}

	int32_t CStandinSession::f_Process()
	{
		std::deque<CJsonValue> Events = m_Connection.f_TakeEvents();
		for (auto &Event : Events)
		{
			// Not checked for null: the connection queues an event only after finding its kind, an
			// integer, and its record.
			int32_t Kind = int32_t(Event.f_Find("kind")->f_Integer());
			CShape const *pShape = fg_CallbackShape(Kind);
			// The record and its objects live until every callback has seen it, also when one throws.
			std::unique_ptr<CArena> pArena = std::make_unique<CArena>();
			void *pRecord = nullptr;
			// A kind without a shape still reaches the callbacks, with a null record.
			if (pShape)
			{
				try
				{
					pRecord = pArena->f_Alloc(pShape->m_Size);
					fg_WriteRecord(*pShape, *Event.f_Find("record"), pRecord, *pArena);
				}
				catch (std::exception const &Error)
				{
					std::string What = Error.what();
					m_Connection.f_MarkLost(L"Malformed callback record from the server: " + std::wstring(What.begin(), What.end()));
					// The rest of this batch is dropped, as it has already left the connection's
					// queue.
					return 13;
				}
			}
			CCallbackInfo Info;
			Info.m_Kind = Kind;
			Info.m_pRecord = pRecord;
			// A callback may unregister itself; walk a copy.
			std::vector<CCallback> Callbacks = m_Callbacks;
			// If A unregisters B, B is still called for this event but not for the next.
			for (auto &Callback : Callbacks)
			{
				Info.m_pContext = Callback.m_pContext;
				Callback.m_fCallback(&Info);
			}
		}
		// Asked last, so events queued before a loss are still delivered.
		return m_Connection.f_IsLost() ? 13 : 0;
	}
}
