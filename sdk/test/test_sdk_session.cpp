// Loading the SDK library, opening and closing sessions, the process thread and a lost server,
// against the stand-in library and the simulated server.

#include "sdk_test_support.h"
#include "testenv/refusing_port.h"

using namespace NSdkTest;
using KVXSdk::KVXSdkException;
using KVXSdk::KVXSdkSession;

namespace
{
	// Asks Windows whether a module of this name is in the process, whatever folder it came from.
	// GetModuleHandleW does not add a reference, so asking cannot keep the library loaded and
	// spoil the unload checks that rely on it.
	bool fg_StandinLoaded()
	{
		return GetModuleHandleW(L"KVXSdk.x64.dll") != nullptr;
	}

	// Tries a complete open and returns 0 or the code of the exception. It is meant for folders
	// whose library cannot be used: those fail while loading, so port 1 and the empty login are
	// never put to use. o_pDetail is written only on failure.
	int32_t fg_OpenCode(std::wstring const &_Folder, std::wstring *o_pDetail = nullptr)
	{
		try
		{
			KVXSdk::KVXSdkProcessCallback Callback{};
			CProcessSignal Signal;
			// With a processing callback the session starts no thread of its own, which keeps this
			// helper free of anything running in the background.
			Callback = Signal.f_Callback();
			KVXSdkSession *pSession = KVXSdkSession::SessionOpen(L"127.0.0.1", 1, L"", L"", L"", nullptr, &Callback, L"", _Folder, nullptr);
			pSession->SessionClose();
			delete pSession;
			return 0;
		}
		catch (KVXSdkException const &Error)
		{
			if (o_pDetail)
				*o_pDetail = Error.m_Detail;
			return Error.m_ErrorCode;
		}
	}
}

TEST(SdkLoading, FolderWithoutLibraryNullOrEmptyGiveCodeOne)
{
	// Null and empty both mean the bare name, which no search path of the test program holds.
	struct CCase
	{
		wchar_t const *m_pFolder;
	} Cases[] = {{nullptr}, {L""}, {L"C:\\no\\such\\folder"}};
	for (auto &Case : Cases)
	{
		KVXSdkSession Session;
		// LoadSdkFunctions reports its result as a return value, while SessionOpen, used through
		// fg_OpenCode below, throws the same code. Both ways are checked.
		EXPECT_EQ(Session.LoadSdkFunctions(Case.m_pFolder), 1);
		EXPECT_EQ(Session.f_Module(), nullptr);
	}
	EXPECT_EQ(fg_OpenCode(L"C:\\no\\such\\folder"), 1);
	EXPECT_FALSE(fg_StandinLoaded());
}

TEST(SdkLoading, AllNamesResolvedAndHooksCalledOncePerLoad)
{
	CPinnedLibrary Pin(fg_StandinFolder());
	// The pin keeps the library in memory, so its counters can still be read after the session has
	// let go of it. Remembering the start values makes the checks independent of earlier loads.
	int64_t Loads = Pin.f_Counter(ECounter_LoadHook), Frees = Pin.f_Counter(ECounter_FreeHook);
	{
		KVXSdkSession Session;
		ASSERT_EQ(Session.LoadSdkFunctions(fg_StandinFolder().c_str()), 0);
		// Walks the whole enumeration, so an entry added there without a matching export in the
		// library fails here and is named by g_SdkFunctionNames.
		for (int i = 0; i < KVXSdk::EKVXSdkFunction_Count; ++i)
			EXPECT_NE(Session.f_Function<void *>(KVXSdk::EKVXSdkFunction(i)), nullptr) << KVXSdk::g_SdkFunctionNames[i];
		EXPECT_EQ(Pin.f_Counter(ECounter_LoadHook), Loads + 1);
		EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), Frees);
		// The session is closed by hand and then destroyed at the end of the block. The free hook
		// must still run only once for the pair.
		Session.SessionClose();
	}
	EXPECT_EQ(Pin.f_Counter(ECounter_LoadHook), Loads + 1);
	EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), Frees + 1);
	// An entry point the stand-in does not implement answers its one fixed code.
	KVXSdkSession Session;
	ASSERT_EQ(Session.LoadSdkFunctions(fg_StandinFolder().c_str()), 0);
	// Called without arguments because the answer is a fixed code; 31 is the code whose text says
	// that the function is not available in the client SDK.
	EXPECT_EQ(Session.f_Function<int32_t (*)()>(KVXSdk::EKVXSdkFunction_ProjectCreate)(), 31);
	Session.SessionClose();
}

TEST(SdkLoading, LibraryWithoutLastNameIsRefusedAndUnloadedOnce)
{
	// Ties the index to the name, so a change in the order of the table is noticed here before it
	// confuses the checks below.
	EXPECT_STREQ(KVXSdk::g_SdkFunctionNames[534], "KVXSdk_SessionLock");
	CPinnedLibrary Pin(fg_WithoutLockFolder());
	{
		KVXSdkSession Session;
		// A library that lacks even one name is refused as a whole with code 2, unlike a missing
		// library, which gives 1. The load hook has run by then, so the refusal has to run the
		// free hook too and leave no module behind.
		EXPECT_EQ(Session.LoadSdkFunctions(fg_WithoutLockFolder().c_str()), 2);
		EXPECT_EQ(Session.f_Module(), nullptr);
		EXPECT_EQ(Pin.f_Counter(ECounter_LoadHook), 1);
		EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), 1);
		// Closing after the refusal must not unload it a second time.
		Session.SessionClose();
		EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), 1);
	}
	// Starts with a marker text so that the check below proves the detail was overwritten with an
	// empty one and not just left alone.
	std::wstring Detail = L"x";
	EXPECT_EQ(fg_OpenCode(fg_WithoutLockFolder(), &Detail), 2);
	EXPECT_EQ(Detail, L"");
	// The second attempt went through SessionOpen and adds one load and one free, so both ways of
	// loading clean up alike.
	EXPECT_EQ(Pin.f_Counter(ECounter_LoadHook), 2);
	EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), 2);
	// Only the pin holds it now: releasing the pin unloads it (it was not unloaded one time too many
	// either, or the pin's own release would fail to find it loaded).
	EXPECT_TRUE(fg_StandinLoaded());
	Pin.f_Release();
	EXPECT_FALSE(fg_StandinLoaded());
}

// Runs opens that fail at different stages, when connecting, at the login and while waiting for
// the answer, and checks after each that the library, the session, its reader thread and the error
// text were all released.
TEST(SdkOpen, FailuresCarryTheSdkTextAndLeaveNothingBehind)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	// Kept alive for the whole test so that the port taken from it goes on refusing connections.
	NVelTest::CRefusingPort const Refusing;
	int DownPort = Refusing.f_GetPort();
	struct CCase
	{
		char const *m_pName;
		int m_Port;
		wchar_t const *m_pPassword;
		int32_t m_Code;
		// Only a part is compared because the full text can vary, for instance with the port
		// number after the address.
		wchar_t const *m_pDetailPart;
		char const *m_pControl; // sent to the server first
	} Cases[] = {
		{"server down", DownPort, L"secret", 4, L"Could not connect to the server at 127.0.0.1:", nullptr},
		{"wrong password", Server.f_Port(), L"wrong", 9, L"Login refused for user 'sdkuser'", nullptr},
		// The session lost on the way says why, not that the server refused it.
		{"answer lost, session dropped", Server.f_Port(), L"secret", 13, L"The server closed the connection",
			R"({"control":"lose_answer","call":"SessionOpen","then":"drop"})"},
	};
	CPinnedLibrary Pin(fg_StandinFolder());
	for (auto &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		// The server has to be told before the open, since it is the answer to that very call that
		// gets lost.
		if (Case.m_pControl)
			Server.f_ControlOk(Case.m_pControl);
		// Taken anew for each case, so exactly one load per attempt is required: a failed open
		// must not retry by loading again.
		int64_t Loads = Pin.f_Counter(ECounter_LoadHook);
		CRecordingReceiver Receiver;
		try
		{
			// No processing callback: a successful open would start the process thread.
			KVXSdkSession::SessionOpen(L"127.0.0.1", Case.m_Port, L"db", L"sdkuser", Case.m_pPassword, &Receiver, nullptr, L"", fg_StandinFolder(), nullptr);
			ADD_FAILURE() << "open succeeded";
		}
		catch (KVXSdkException const &Error)
		{
			EXPECT_EQ(Error.m_ErrorCode, Case.m_Code);
			EXPECT_NE(Error.m_Detail.find(Case.m_pDetailPart), std::wstring::npos) << std::string(Error.m_Detail.begin(), Error.m_Detail.end());
			// The text is put together from the code's own text and the detail actually received,
			// so the check holds for any wording the detail may have.
			EXPECT_EQ(Error.GetErrorText(), KVXSdk::ErrorToWideStr(Case.m_Code) + L" (" + Error.m_Detail + L")");
		}
		EXPECT_EQ(Pin.f_Counter(ECounter_LoadHook), Loads + 1);
		// Compares the running totals and so also catches a load left over from an earlier case.
		EXPECT_EQ(Pin.f_Counter(ECounter_FreeHook), Pin.f_Counter(ECounter_LoadHook));
		EXPECT_EQ(Pin.f_Counter(ECounter_LiveSessions), 0);
		EXPECT_EQ(Pin.f_Counter(ECounter_LiveReaderThreads), 0);
		EXPECT_EQ(Pin.f_Counter(ECounter_LiveTexts), 0) << "the error text was not given back";
	}
	Pin.f_Release();
	// A single load that was not given back would keep the module in the process after the pin is
	// gone.
	EXPECT_FALSE(fg_StandinLoaded());
}

TEST(SdkProcess, WithCallbackNoThreadAndProcessAnyTime)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CRecordingReceiver Receiver;
	CProcessSignal Signal;
	CSessionPtr pSession(fg_Open(Server, &Receiver, Signal));
	EXPECT_EQ(pSession->f_ProcessThread(), nullptr);
	// Processing with nothing queued is allowed at any time and counts as success.
	EXPECT_EQ(pSession->SessionProcess(), 0);
	EXPECT_EQ(pSession->SessionProcess(), 0);
	// Stopping a session without a thread does nothing, not even a processing call: a queued
	// callback stays queued until the next SessionProcess.
	pSession->CommunicationChannelRegister(L"chan", 1, {1, 2, 3}, L"d");
	int64_t Client = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"open_client"})"), "client");
	Server.f_ControlOk(R"({"control":"client_send","channel":"chan","client":)" + std::to_string(Client) + R"(,"packet":"AQID"})");
	ULONGLONG Deadline = GetTickCount64() + 30000;
	// Waits for the signal without processing, so that the packet stays queued for the checks that
	// follow. The time limit keeps a lost signal from hanging the test.
	while (Signal.m_nSignals == 0 && GetTickCount64() < Deadline)
		Sleep(5);
	ASSERT_GT(Signal.m_nSignals, 0) << "the processing callback was not called";
	pSession->StopProcessThread();
	EXPECT_TRUE(Receiver.m_Packets.empty());
	// This call alone delivers the packet, which proves that it had been waiting in the queue all
	// along.
	EXPECT_EQ(pSession->SessionProcess(), 0);
	ASSERT_EQ(Receiver.m_Packets.size(), 1u);
	EXPECT_EQ(Receiver.m_Packets[0].m_ClientSession, Client);
}

TEST(SdkProcess, OwnThreadForbidsManualProcessingUntilStopped)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CRecordingReceiver Receiver;
	CPinnedLibrary Pin(fg_StandinFolder());
	// Passing null for the processing callback is what makes the session start its own thread.
	// From then on callbacks arrive on that thread and not on the caller's.
	KVXSdkSession *pRaw = KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"sdkuser", L"secret", &Receiver, nullptr, L"", fg_StandinFolder(), nullptr);
	CSessionPtr pSession(pRaw);
	ASSERT_NE(pSession->f_ProcessThread(), nullptr);
	// Checked twice on purpose: once for the type of the exception and once more for its exact
	// text, which EXPECT_THROW cannot look at.
	EXPECT_THROW(pSession->SessionProcess(), std::runtime_error);
	try
	{
		pSession->SessionProcess();
	}
	catch (std::runtime_error const &Error)
	{
		EXPECT_STREQ(Error.what(),
			"You cannot manually run the process method when you didn't specify semaphore when you opened the session. The process method now runs on a thread.");
	}
	// A callback is delivered on the process thread without any call from here.
	pSession->CommunicationChannelRegister(L"chan", 1, {}, L"d");
	int64_t Client = NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"open_client"})"), "client");
	Server.f_ControlOk(R"({"control":"client_send","channel":"chan","client":)" + std::to_string(Client) + R"(,"packet":""})");
	ULONGLONG Deadline = GetTickCount64() + 30000;
	while (GetTickCount64() < Deadline)
	{
		MemoryBarrier();
		if (!Receiver.m_Packets.empty())
			break;
		Sleep(5);
	}
	// The thread is stopped before the content of the packet is examined. Afterwards the session
	// has no thread, and manual processing, refused above, works again.
	pSession->StopProcessThread();
	ASSERT_EQ(Receiver.m_Packets.size(), 1u);
	EXPECT_TRUE(Receiver.m_Packets[0].m_Packet.m_Data.empty());
	EXPECT_EQ(pSession->f_ProcessThread(), nullptr);
	EXPECT_EQ(pSession->SessionProcess(), 0);
	// A lost server reaches the process thread's owner as a process error.
	pSession.reset();
	// The pin is what allows the counters to be read here, after the session has closed and given
	// back its own load.
	EXPECT_EQ(Pin.f_Counter(ECounter_LiveReaderThreads), 0);
	EXPECT_EQ(Pin.f_Counter(ECounter_LiveSessions), 0);
}

TEST(SdkProcess, ProcessErrorsOfTheOwnThreadGoToTheReceiver)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CRecordingReceiver Receiver;
	CSessionPtr pSession(
		KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"sdkuser", L"secret", &Receiver, nullptr, L"", fg_StandinFolder(), nullptr));
	// The server ends the connection and gives a reason. With a thread of its own the session has
	// no caller to return code 13 to, so the receiver is told instead.
	Server.f_ControlOk(R"({"control":"drop","reason":"maintenance"})");
	ULONGLONG Deadline = GetTickCount64() + 30000;
	while (GetTickCount64() < Deadline)
	{
		MemoryBarrier();
		if (!Receiver.m_ProcessErrors.empty())
			break;
		Sleep(5);
	}
	pSession->StopProcessThread();
	ASSERT_FALSE(Receiver.m_ProcessErrors.empty());
	EXPECT_EQ(Receiver.m_ProcessErrors[0], 13);
	// The reason stays available after the connection is lost and the process thread has ended.
	EXPECT_EQ(pSession->SessionGetDisconnectReason(), L"maintenance");
}

TEST(SdkProcess, KilledServerGivesConnectionLostFromTheNextProcessing)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CRecordingReceiver Receiver;
	CProcessSignal Signal;
	CSessionPtr pSession(fg_Open(Server, &Receiver, Signal));
	EXPECT_EQ(pSession->SessionProcess(), 0);
	Server.f_Kill();
	int32_t Last = 0;
	// Last receives the latest processing result, so the loop ends as soon as the loss is
	// reported. The loss is noticed some time after the kill, so a few calls may still return 0
	// first.
	EXPECT_TRUE(fg_ProcessUntil(*pSession, [&] { return Last == 13; }, 30.0, &Last));
	// The reader thread marks the loss before it asks for processing, so the request may come
	// just after processing has already seen the loss.
	ULONGLONG Deadline = GetTickCount64() + 30000;
	while (Signal.m_nSignals == 0 && GetTickCount64() < Deadline)
		Sleep(5);
	EXPECT_GT(Signal.m_nSignals, 0) << "the loss did not ask for processing";
	// The loss is a lasting state: processing keeps answering 13 and does not report it only once.
	EXPECT_EQ(pSession->SessionProcess(), 13);
	// The killed server had no chance to send a reason, yet the session must still offer some
	// text.
	EXPECT_NE(pSession->SessionGetDisconnectReason(), L"");
	// Every call answers 13 from now on.
	try
	{
		pSession->ResourceEnum();
		ADD_FAILURE() << "no exception";
	}
	catch (KVXSdkException const &Error)
	{
		EXPECT_EQ(Error.m_ErrorCode, 13);
	}
}

// Feeds the client lines that it cannot accept and expects the same ending for each: the
// connection is given up with code 13 and a reason that names the problem, without a crash or a
// hang.
TEST(SdkProcess, BadInputFromTheServerEndsTheConnectionWithACode)
{
	struct CCase
	{
		char const *m_pName;
		// The second case is valid JSON but answers a call that was never made, and it is treated
		// like a broken line. The last case repeats its text 300000 times without a line end, so
		// the size limit has to act before the line is complete.
		std::string m_Request;
		wchar_t const *m_pReasonPart;
	} Cases[] = {
		{"not JSON", R"({"control":"send_raw","data":"this is not json\n"})", L"Malformed line"},
		{"reply to no call", R"({"control":"send_raw","data":"{\"id\":999,\"code\":0}\n"})", L"Malformed line"},
		{"callback record of the wrong shape", R"({"control":"callback","kind":94,"record":[1,2,3]})", L"Malformed callback record"},
		{"oversized line", R"({"control":"send_raw","data":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","repeat":300000})", L"Oversized record"},
	};
	for (auto &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		// Each case needs its own server and session, because the bad input ends the connection
		// for good.
		NVelTest::CSimServer Server;
		fg_AddSdkUser(Server);
		CRecordingReceiver Receiver;
		CProcessSignal Signal;
		CSessionPtr pSession(fg_Open(Server, &Receiver, Signal));
		Server.f_ControlOk(Case.m_Request);
		int32_t Last = 0;
		EXPECT_TRUE(fg_ProcessUntil(*pSession, [&] { return Last == 13; }, 20.0, &Last));
		std::wstring Reason = pSession->SessionGetDisconnectReason();
		EXPECT_NE(Reason.find(Case.m_pReasonPart), std::wstring::npos) << std::string(Reason.begin(), Reason.end());
		// The malformed callback must be stopped while it is being read and must not reach the
		// receiver as a refused registration.
		EXPECT_TRUE(Receiver.m_RegisterFailed.empty());
	}
}
