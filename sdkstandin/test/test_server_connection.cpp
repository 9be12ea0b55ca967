// The stand-in library's connection to the simulated server when the server stops answering: a call
// waits at most the session's time-out, then the session counts as lost, the way the owner learns of
// every other loss (13 from the call, 13 from its next processing, a reason that names the call, a
// processing request). Driven through the library's exported functions against the real simulator,
// frozen with SIGSTOP while a call is outstanding. Each case runs with the call made after a quiet
// stretch (the connection's watcher waits on the socket) and right after another call (the watcher
// looks in on the calls now and then), the two states a call can find the watcher in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "sdkstandin/wire/json_value.h"
#include "testenv/frozen_peer.h"
#include "testenv/sim_server.h"

namespace
{
	struct CProcessCallbackRecord
	{
		void *m_pContext;
		void (*m_fCallback)(void *_pContext);
	};
}

extern "C"
{
	void *KVXSdk_SessionOpen(int32_t *o_pError, wchar_t const *_pHost, int32_t _Port, wchar_t const *_pDatabase, wchar_t const *_pUser,
		wchar_t const *_pPassword, int32_t _One, CProcessCallbackRecord const *_pProcess, int32_t _Version, int32_t, int32_t,
		wchar_t const *_pWorkingFolder, void const *_pCertificates, wchar_t **o_ppErrorText);
	int32_t KVXSdk_SessionClose(void *_hSession);
	int32_t KVXSdk_SessionProcess(void *_hSession);
	int32_t KVXSdk_SessionSetConnectionLostTimeout(void *_hSession, double _Seconds);
	int32_t KVXSdk_SessionGetDisconnectReason(void *_hSession, void **o_ppOut);
	int32_t KVXSdk_ResourceEnum(void *_hSession, void **o_ppOut);
	int32_t KVXSdk_ObjectFree(void *_hSession, void *_pObject, int32_t);
	int32_t KVXSdk_RegisterChangeCallback(void *_hSession, int32_t (*_fCallback)(void const *_pInfo), void *_pContext);
}

namespace
{
	using NKVXSdkStandin::CJsonValue;

	constexpr int32_t mc_ConnectionLost = 13;

	std::atomic<int> g_nProcessRequests{0};

	void fg_OnProcessRequest(void *)
	{
		++g_nProcessRequests;
	}

	class CUnansweredCall : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			m_Server.f_ControlOk(R"({"control":"add_user","name":"sdkuser","password":"secret"})");
			g_nProcessRequests = 0;
			m_hSession = fp_Open();
			ASSERT_NE(m_hSession, nullptr);
		}
		void TearDown() override
		{
			if (m_hSession)
				KVXSdk_SessionClose(m_hSession);
		}

		void *fp_Open()
		{
			CProcessCallbackRecord Callback{nullptr, &fg_OnProcessRequest};
			int32_t Error = -1;
			wchar_t *pErrorText = nullptr;
			void *hSession = KVXSdk_SessionOpen(&Error, L"127.0.0.1", m_Server.f_Port(), L"db", L"sdkuser", L"secret", 1, &Callback, 0x7103, 0, 0, L"",
				nullptr, &pErrorText);
			EXPECT_EQ(Error, 0);
			return hSession;
		}

		// What the next call finds: right after a call the watcher is looking in on the calls; after a quiet
		// stretch it waits on the socket.
		void fp_SetReceiver(bool _bRightAfterACall)
		{
			if (!_bRightAfterACall)
			{
				Sleep(200);
				return;
			}
			void *pOut = nullptr;
			ASSERT_EQ(KVXSdk_ResourceEnum(m_hSession, &pOut), 0);
			KVXSdk_ObjectFree(m_hSession, pOut, 0);
		}

		// The server's record of the stand-in's sessions.
		CJsonValue fp_ServerSessions()
		{
			return CJsonValue::fs_Parse(m_Server.f_ControlOk(R"({"control":"sessions"})"));
		}

		std::string fp_DisconnectReason()
		{
			void *pOut = nullptr;
			if (KVXSdk_SessionGetDisconnectReason(m_hSession, &pOut) != 0 || !pOut)
				return {};
			std::wstring Reason = *static_cast<wchar_t const *const *>(pOut);
			KVXSdk_ObjectFree(m_hSession, pOut, 0);
			return std::string(Reason.begin(), Reason.end());
		}

		NVelTest::CSimServer m_Server;
		void *m_hSession = nullptr;
	};

	struct CReceiverCase
	{
		char const *m_pName;
		bool m_bRightAfterACall;
	};
	constexpr CReceiverCase mc_Receivers[] = {{"after a quiet stretch", false}, {"right after another call", true}};

	class CUnansweredCallBy : public CUnansweredCall, public ::testing::WithParamInterface<CReceiverCase>
	{
	};

	INSTANTIATE_TEST_SUITE_P(Receivers, CUnansweredCallBy, ::testing::ValuesIn(mc_Receivers),
		[](::testing::TestParamInfo<CReceiverCase> const &_Info) { return _Info.param.m_bRightAfterACall ? std::string("RightAfterACall") : std::string("AfterAQuietStretch"); });

	TEST_P(CUnansweredCallBy, EndsTheSessionAsLostAfterTheTimeOut)
	{
		ASSERT_EQ(KVXSdk_SessionSetConnectionLostTimeout(m_hSession, 1.0), 0);
		CJsonValue Sessions = fp_ServerSessions();
		ASSERT_EQ(Sessions.f_Find("sessions")->f_Array().size(), 1u);
		EXPECT_EQ(Sessions.f_Find("sessions")->f_Array()[0].f_Find("timeout")->f_Number(), 1.0);
		int nRequestsBefore = g_nProcessRequests;

		std::future<int32_t> Call;
		std::chrono::duration<double> Waited{};
		fp_SetReceiver(GetParam().m_bRightAfterACall);
		{
			NVelTest::CFrozenPeer Frozen(m_Server.f_Peer());
			auto Start = std::chrono::steady_clock::now();
			Call = std::async(std::launch::async, [&] {
				void *pOut = nullptr;
				int32_t Code = KVXSdk_ResourceEnum(m_hSession, &pOut);
				Waited = std::chrono::steady_clock::now() - Start;
				if (pOut)
					KVXSdk_ObjectFree(m_hSession, pOut, 0);
				return Code;
			});
			// Far beyond the time-out: a call that still waits here would wait for good.
			bool bReturned = Call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
			Frozen.f_Thaw();
			ASSERT_TRUE(bReturned) << "the call still waits for the frozen server";
		}
		EXPECT_EQ(Call.get(), mc_ConnectionLost);
		EXPECT_GE(Waited.count(), 0.9) << "the call gave up before its time-out";

		// The owner learns of it as of any loss: a processing request, 13 from processing, a reason.
		EXPECT_GT(g_nProcessRequests.load(), nRequestsBefore);
		EXPECT_EQ(KVXSdk_SessionProcess(m_hSession), mc_ConnectionLost);
		std::string Reason = fp_DisconnectReason();
		EXPECT_NE(Reason.find("ResourceEnum"), std::string::npos) << Reason;
		// Later calls are not sent at all.
		void *pOut = nullptr;
		EXPECT_EQ(KVXSdk_ResourceEnum(m_hSession, &pOut), mc_ConnectionLost);
		EXPECT_EQ(pOut, nullptr);

		// The server, answering again, sees the connection gone; a new session works.
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!fp_ServerSessions().f_Find("sessions")->f_Array().empty() && std::chrono::steady_clock::now() < Deadline)
			Sleep(20);
		EXPECT_TRUE(fp_ServerSessions().f_Find("sessions")->f_Array().empty());
		KVXSdk_SessionClose(m_hSession);
		m_hSession = fp_Open();
		ASSERT_NE(m_hSession, nullptr);
		EXPECT_EQ(KVXSdk_ResourceEnum(m_hSession, &pOut), 0);
		if (pOut)
			KVXSdk_ObjectFree(m_hSession, pOut, 0);
	}

	// The owner closes the lost session while the server still hangs: the close does not wait for the
	// server to hang up (a shutdown alone does not end a receive under way).
	TEST_P(CUnansweredCallBy, LostSessionClosesWhileTheServerStillHangs)
	{
		ASSERT_EQ(KVXSdk_SessionSetConnectionLostTimeout(m_hSession, 1.0), 0);
		fp_SetReceiver(GetParam().m_bRightAfterACall);
		NVelTest::CFrozenPeer Frozen(m_Server.f_Peer());
		std::future<int32_t> Close = std::async(std::launch::async, [&] {
			void *pOut = nullptr;
			int32_t Code = KVXSdk_ResourceEnum(m_hSession, &pOut);
			if (Code == mc_ConnectionLost && KVXSdk_SessionProcess(m_hSession) == mc_ConnectionLost)
			{
				KVXSdk_SessionClose(m_hSession);
				m_hSession = nullptr;
			}
			return Code;
		});
		bool bClosed = Close.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
		Frozen.f_Thaw();
		ASSERT_TRUE(bClosed) << "the close waits for the hung server";
		EXPECT_EQ(Close.get(), mc_ConnectionLost);
		EXPECT_EQ(m_hSession, nullptr);
	}

	// A slow answer within the time-out is an answer: the session stays.
	TEST_P(CUnansweredCallBy, AnswerWithinTheTimeOutKeepsTheSession)
	{
		ASSERT_EQ(KVXSdk_SessionSetConnectionLostTimeout(m_hSession, 30.0), 0);
		fp_SetReceiver(GetParam().m_bRightAfterACall);
		std::future<int32_t> Call;
		{
			NVelTest::CFrozenPeer Frozen(m_Server.f_Peer());
			Call = std::async(std::launch::async, [&] {
				void *pOut = nullptr;
				int32_t Code = KVXSdk_ResourceEnum(m_hSession, &pOut);
				if (pOut)
					KVXSdk_ObjectFree(m_hSession, pOut, 0);
				return Code;
			});
			EXPECT_EQ(Call.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
		}
		ASSERT_EQ(Call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
		EXPECT_EQ(Call.get(), 0);
		EXPECT_EQ(KVXSdk_SessionProcess(m_hSession), 0);
		EXPECT_EQ(fp_ServerSessions().f_Find("sessions")->f_Array().size(), 1u);
	}

	std::atomic<int> g_nDelivered{0};

	int32_t fg_CountDelivery(void const *)
	{
		++g_nDelivered;
		return 0;
	}

	// Callbacks that arrive while calls follow one another come through the caller's own receive: each
	// asks for processing at once and is delivered in order by the next processing; none is lost
	// between the replies around it.
	TEST_F(CUnansweredCall, CallbacksAmongRepliesAreQueuedAndAskForProcessing)
	{
		ASSERT_EQ(KVXSdk_RegisterChangeCallback(m_hSession, &fg_CountDelivery, nullptr), 0);
		g_nDelivered = 0;
		constexpr int c_nCallbacks = 20;
		// Counted before the first is sent: the watcher may take the first callbacks before this thread
		// runs again (a starved machine counted 17 of 20 when this was read after the start).
		int nRequestsBefore = g_nProcessRequests;
		std::future<void> Sender = std::async(std::launch::async, [&] {
			for (int i = 0; i < c_nCallbacks; ++i)
				m_Server.f_ControlOk(R"({"control":"callback","kind":94,"record":["text",)" + std::to_string(i) + "]}");
		});
		int nCalls = 0;
		while (Sender.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
		{
			fp_SetReceiver(true);
			++nCalls;
		}
		fp_SetReceiver(true);
		Sender.get();
		EXPECT_GT(nCalls, 0);
		EXPECT_EQ(g_nProcessRequests - nRequestsBefore, c_nCallbacks) << "one processing request per callback";
		EXPECT_EQ(KVXSdk_SessionProcess(m_hSession), 0);
		EXPECT_EQ(g_nDelivered.load(), c_nCallbacks);
	}

	// Callbacks that come while no call is made (a login on an idle service) are read by the watcher as
	// they arrive: each asks for processing without any call to carry it, right after a call and after a
	// quiet stretch alike, and a call made meanwhile still gets its own reply.
	TEST_F(CUnansweredCall, CallbacksBetweenCallsAskForProcessingWithoutACall)
	{
		ASSERT_EQ(KVXSdk_RegisterChangeCallback(m_hSession, &fg_CountDelivery, nullptr), 0);
		g_nDelivered = 0;
		int nRequestsBefore = g_nProcessRequests;
		int nSent = 0;
		for (bool bRightAfterACall : {true, false, true, false})
		{
			fp_SetReceiver(bRightAfterACall);
			m_Server.f_ControlOk(R"({"control":"callback","kind":94,"record":["text",)" + std::to_string(nSent) + "]}");
			++nSent;
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
			while (g_nProcessRequests - nRequestsBefore < nSent && std::chrono::steady_clock::now() < Deadline)
				Sleep(1);
			ASSERT_EQ(g_nProcessRequests - nRequestsBefore, nSent) << "no processing request without a call";
			EXPECT_EQ(KVXSdk_SessionProcess(m_hSession), 0);
			EXPECT_EQ(g_nDelivered.load(), nSent);
		}
		void *pOut = nullptr;
		EXPECT_EQ(KVXSdk_ResourceEnum(m_hSession, &pOut), 0);
		if (pOut)
			KVXSdk_ObjectFree(m_hSession, pOut, 0);
		EXPECT_EQ(g_nProcessRequests - nRequestsBefore, nSent);
	}
}
