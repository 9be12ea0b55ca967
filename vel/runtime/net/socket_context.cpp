/*
 * Runs a window thread that turns WinSock's messages into event bits on socket records, and
 * manages the lifetime of the context that owns it. f_Connect enters a record in the table, starts
 * the thread if needed and asks for notifications. fp_Run receives them, and
 * fp_OnSocketNotification finds the record by socket handle and signals its owner. f_CloseSocket
 * takes the record out and may stop the thread. m_ContextLock guards starting and stopping,
 * m_SocketLock the table, and a record's own lock its bits and text; m_ContextLock is taken before
 * m_SocketLock.
 */
#include "vel/runtime/net/socket_context.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <new>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/exception_net.h"
#include "vel/core/containers/list_member.h"
#include "vel/format/format.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NNet
{
	namespace
	{
		constexpr char const *mc_pSourceFile = "core/runtime/vel_runtime_msvc_net";
		using CMessageStr = NStr::TCStrImp_Fixed<char, 512>;

		[[noreturn]] void fg_ThrowNet(char const *_pFunction, int32_t _Line, char const *_pMessage)
		{
			throw CExceptionNet(CExceptionNet::mc_pClassName, mc_pSourceFile, _Line, _pFunction, _pMessage);
		}

		// _pPattern's "{}" gets the system's text for _Error.
		[[noreturn]] void fg_ThrowNet(char const *_pFunction, int32_t _Line, char const *_pPattern, uint32_t _Error)
		{
			auto ErrorText = NSys::fg_GetSystemErrorStr(_Error);
			NStr::TCFormat<CMessageStr> Message(_pPattern);
			Message.f_AddArgument(ErrorText);
			throw CExceptionNet(CExceptionNet::mc_pClassName, mc_pSourceFile, _Line, _pFunction, Message.f_GetStr());
		}

		// The granted version comes out beside the result, because WSAStartup can succeed with a
		// lower version than the one asked for.
		int fg_WinSockStartup(uint16_t _Version, uint16_t *o_pVersion)
		{
			WSADATA Data = {};
			int Result = WSAStartup(_Version, &Data);
			*o_pVersion = Data.wVersion;
			return Result;
		}

		int fg_WinSockCleanup()
		{
			return WSACleanup();
		}

		HMODULE fg_GetOwnModule() noexcept
		{
			// Start-up records the module; a program that did not run it is its own main module.
			return NMSVCRuntime::g_hOwnModule ? NMSVCRuntime::g_hOwnModule : GetModuleHandleW(nullptr);
		}

		// Socket notifications do not come through here: fp_Run handles WM_USER itself and
		// dispatches only the other messages.
		LRESULT CALLBACK fg_WindowProc(HWND _hWnd, UINT _Message, WPARAM _wParam, LPARAM _lParam)
		{
			return DefWindowProcW(_hWnd, _Message, _wParam, _lParam);
		}

		// Closes the socket of a failed connect and lets an idle context stop its thread.
		class CConnectCleanup
		{
		public:
			CConnectCleanup(SOCKET _Socket) noexcept
				: m_Socket(_Socket)
			{
			}
			~CConnectCleanup()
			{
				if (m_Socket != INVALID_SOCKET)
					closesocket(m_Socket);
			}
			// Called once a record has taken over the socket; the destructor then closes nothing.
			void f_Release() noexcept
			{
				m_Socket = INVALID_SOCKET;
			}

		private:
			SOCKET m_Socket;
		};
	}

	NStr::CStr CWindowsSocketContext::CSocketRecord::f_GetErrorText()
	{
		// The context thread writes this text while it delivers an event, so the copy is made
		// under the record's lock.
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		return m_ErrorText;
	}

	CWindowsSocketContext::CWindowsSocketContext()
		: CWindowsSocketContext(&fg_WinSockStartup, &fg_WinSockCleanup)
	{
	}

	CWindowsSocketContext::CWindowsSocketContext(FWinSockStartup _fStartup, FWinSockCleanup _fCleanup)
		: m_hReadyEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr))
		, m_Resolver(*this)
	{
		if (!m_hReadyEvent)
			NThread::NPrivate::fg_ThrowLastSystemError("Windows returned an error from CreateEventW: {}", __FILE__, __LINE__, DVelFunctionName);
		fp_StartWinSock(_fStartup, _fCleanup);
	}

	void CWindowsSocketContext::fp_StartWinSock(FWinSockStartup _fStartup, FWinSockCleanup _fCleanup) noexcept
	{
		uint16_t Version = 0;
		if (_fStartup(0x0202, &Version) != 0)
			m_bFailed = 1;
		else if (Version != 0x0202)
		{
			// This start did succeed, so it needs its matching clean-up before the context is
			// marked failed. Example: asked for 0x0202, WinSock returns 0 but grants 0x0101. A
			// start that returned an error gets no clean-up.
			_fCleanup();
			m_bFailed = 1;
		}
	}

	CWindowsSocketContext::~CWindowsSocketContext()
	{
		// The thread goes first: it looks sockets up in the table and sets the ready event, both
		// of which are taken down below.
		fp_StopThread();
		// The base would stop it too, but only after this object's members are gone.
		CThread::f_Stop(true);
		{
			NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
			CSocketTable::f_Clear(&m_SocketTableRoot);
			CSocketTable::fs_InitRoot(&m_SocketTableRoot);
		}
		if (m_hReadyEvent)
			CloseHandle(m_hReadyEvent);
		m_hReadyEvent = nullptr;
		// WinSock stays started: other code of the process may still use it at exit.
	}

	mint CWindowsSocketContext::f_ThreadMain()
	{
		return fp_Run();
	}

	NStr::CStr CWindowsSocketContext::f_GetThreadName()
	{
		return NStr::CStr(mc_pThreadName);
	}

	void CWindowsSocketContext::f_CheckFailed()
	{
		if (f_IsFailed())
			fg_ThrowNet("CWindowsSocketContext::f_CheckFailed", __LINE__, "Initziation of WinSock has faild, cannot use net");
	}

	auto CWindowsSocketContext::fsp_GetRecord(NContainer::CAVLLink *_pLink) noexcept -> CSocketRecord *
	{
		// The table links records through their m_TableLink member, so stepping back by that
		// member's offset gives the record itself.
		return reinterpret_cast<CSocketRecord *>(reinterpret_cast<uintptr_t>(_pLink) - NContainer::NPrivate::fg_LinkOffset<&CSocketRecord::m_TableLink>());
	}

	mint CWindowsSocketContext::fp_Run()
	{
		// fp_StopThread posts its quit message to this id, so it is stored before the ready event
		// lets fp_StartThread return.
		__atomic_store_n(&m_ContextThreadId, uint32_t(GetCurrentThreadId()), __ATOMIC_RELEASE);

		// Unique per process and context: several framework modules may each run a context.
		NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> InstanceFormat("NVelRelease1_0_0PID_0x{nfh,sf0,sj*2}_THIS_0x{nfh,sf0,sj*2}");
		umint ProcessId = GetCurrentProcessId();
		umint This = umint(reinterpret_cast<uintptr_t>(this));
		// Both placeholders of the instance pattern refer to this one width, the argument at index
		// 2.
		umint Width = 16;
		InstanceFormat.f_AddArgument(ProcessId);
		InstanceFormat.f_AddArgument(This);
		InstanceFormat.f_AddArgument(Width);
		NStr::TCStrImp_Fixed<char, 256> Instance = InstanceFormat.f_GetStr();
		NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> ClassFormat("VelSocketReportClass_{}");
		ClassFormat.f_AddArgument(Instance);
		NStr::TCStrImp_Fixed<char, 256> ClassName = ClassFormat.f_GetStr();

		HMODULE hModule = fg_GetOwnModule();
		WNDCLASSA Class = {};
		Class.lpfnWndProc = &fg_WindowProc;
		Class.hInstance = hModule;
		Class.lpszClassName = ClassName.f_GetStr();
		ATOM Atom = RegisterClassA(&Class);
		HWND hWindow = nullptr;
		if (Atom)
			hWindow = CreateWindowExA(0, ClassName.f_GetStr(), ClassName.f_GetStr(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, hModule, nullptr);
		if (!hWindow)
		{
			if (Atom)
				UnregisterClassA(ClassName.f_GetStr(), hModule);
			// The flag must be set before the event. The connect waiting in fp_StartThread then
			// wakes, finds no window, and f_CheckFailed throws for it and for every later use.
			__atomic_store_n(&m_bFailed, 1, __ATOMIC_RELEASE);
			SetEvent(m_hReadyEvent);
			return 0;
		}
		// Stored before the event is set, so that f_Connect reads a valid window as soon as
		// fp_StartThread returns. Creating the window has also given this thread its message
		// queue, which PostThreadMessageW in fp_StopThread depends on.
		__atomic_store_n(&m_hWindow, static_cast<void *>(hWindow), __ATOMIC_RELEASE);
		SetEvent(m_hReadyEvent);

		MSG Message;
		// The state is looked at only between messages. An idle thread sits in GetMessageW, which
		// is why fp_StopThread posts WM_QUIT as well as requesting the stop.
		while (f_GetState() != EState_StopRequested)
		{
			BOOL Result = GetMessageW(&Message, nullptr, 0, 0);
			if (Result == 0 || Result == -1 || Message.message == WM_QUIT)
				break;
			// WM_USER is the message f_Connect names in WSAAsyncSelect. wParam is the socket;
			// lParam holds the event in its low word and the error in its high word. Example:
			// 0x27460020 is FD_CLOSE (0x20) with error 10054, a connection reset.
			if (Message.message == WM_USER)
				fp_OnSocketNotification(umint(Message.wParam), WSAGETSELECTEVENT(Message.lParam), WSAGETSELECTERROR(Message.lParam));
			else
			{
				TranslateMessage(&Message);
				DispatchMessageW(&Message);
			}
		}

		// The window goes before its class, since Windows refuses to unregister a class that still
		// has a window.
		DestroyWindow(hWindow);
		__atomic_store_n(&m_hWindow, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
		UnregisterClassA(ClassName.f_GetStr(), hModule);
		return 0;
	}

	void CWindowsSocketContext::fp_OnSocketNotification(umint _Socket, umint _Event, uint32_t _Error)
	{
		m_SocketLock.f_Lock();
		CSocketTable::CTreeLink *pLink = CSocketTable::f_Find(&m_SocketTableRoot, _Socket);
		if (!pLink)
		{
			// Closed meanwhile: the message was already queued.
			m_SocketLock.f_Unlock();
			return;
		}
		CSocketRecord *pRecord = fsp_GetRecord(pLink);
		// The record's lock is taken before the table's lock is let go. f_CloseSocket unlinks
		// under the table's lock and then passes through the record's lock, so it cannot free the
		// record between the lookup and this point.
		pRecord->m_Lock.f_Lock();
		m_SocketLock.f_Unlock();

		// Bits add up until f_GetAndClearEvents fetches them: two FD_READ messages before a fetch
		// show as one mc_Event_Read, so an owner cannot count arrivals by them.
		if (_Event & FD_READ)
			pRecord->m_Events |= mc_Event_Read;
		if (_Event & FD_WRITE)
			pRecord->m_Events |= mc_Event_Write;
		if (_Event & FD_ACCEPT)
			pRecord->m_Events |= mc_Event_Accept;
		if (_Event & FD_CONNECT)
		{
			if (_Error == 0)
				pRecord->m_Events |= mc_Event_Connected;
			else
			{
				pRecord->m_Events |= mc_Event_Closed;
				pRecord->m_ErrorText = NSys::fg_GetSystemErrorStr(_Error).f_GetStr();
			}
		}
		if (_Event & FD_CLOSE)
		{
			pRecord->m_Events |= mc_Event_Closed;
			// Error 0 means that the other side ended the connection in the normal way, and the
			// fixed text says so; any other value, such as a reset, gets the system's text.
			if (_Error != 0)
				pRecord->m_ErrorText = NSys::fg_GetSystemErrorStr(_Error).f_GetStr();
			else
				pRecord->m_ErrorText = mc_pGracefulCloseText;
		}
		// Signalled last, so that a woken owner finds the bits and the error text in place. It
		// happens under the record's lock, so no signal can reach the owner's event once
		// f_CloseSocket has returned.
		if (pRecord->m_pNotify)
			pRecord->m_pNotify->f_Signal(1);

		m_SocketLock.f_Lock();
		pRecord->m_Lock.f_Unlock();
		m_SocketLock.f_Unlock();
	}

	auto CWindowsSocketContext::f_ResolveAddress(NStr::CMStr const &_Host) -> CAddressPointer
	{
		static constexpr char const *c_pFunction = "CWindowsSocketContext::f_ResolveAddress";
		f_CheckFailed();

		NStr::CWStr Host = _Host.f_GetWStrUTF16();
		ADDRINFOW Hints = {};
		// A numeric address is taken as it stands. Resolving it would be asked with AI_ADDRCONFIG, which
		// refuses "127.0.0.1" on a host whose only IPv4 address is the loopback.
		Hints.ai_flags = AI_NUMERICHOST;
		// Either family will do here, because a numeric address fixes its own family. The stream
		// hint keeps the list from repeating an address for each socket type.
		Hints.ai_family = AF_UNSPEC;
		Hints.ai_socktype = SOCK_STREAM;
		ADDRINFOW *pResults = nullptr;
		if (GetAddrInfoW(Host.f_GetStr(), nullptr, &Hints, &pResults) != 0)
			pResults = nullptr;
		Hints.ai_flags = AI_ADDRCONFIG;
		Hints.ai_family = AF_INET;
		// Reached with a result only when the numeric attempt worked, and then skipped. Otherwise
		// the name is asked for as IPv4, and IPv6 is tried only when that fails, so a host with
		// both gives its IPv4 address.
		if (!pResults && GetAddrInfoW(Host.f_GetStr(), nullptr, &Hints, &pResults) != 0)
		{
			pResults = nullptr;
			Hints.ai_family = AF_INET6;
			if (int Error = GetAddrInfoW(Host.f_GetStr(), nullptr, &Hints, &pResults))
			{
				// The thread's last error is preferred; the function's own return value stands in
				// when that is 0.
				int LastError = WSAGetLastError();
				fg_ThrowNet(c_pFunction, __LINE__, "Could not resolve address, windows returned: {}", uint32_t(LastError ? LastError : Error));
			}
		}

		CAddressPointer pAddress;
		for (ADDRINFOW *pResult = pResults; pResult && !pAddress; pResult = pResult->ai_next)
		{
			if (pResult->ai_family == AF_INET || pResult->ai_family == AF_INET6)
				pAddress = CSocketAddress::fs_FromSockAddr(pResult->ai_addr, mint(pResult->ai_addrlen));
		}
		// fs_FromSockAddr has copied the address, so the list can go before the check below may
		// throw.
		FreeAddrInfoW(pResults);
		if (!pAddress)
			fg_ThrowNet(c_pFunction, __LINE__, "No supported valid address found");
		return pAddress;
	}

	auto CWindowsSocketContext::f_Connect(CAddress const &_Address, NThread::CEventAutoResetAggregate *_pNotify) -> CSocketRecord *
	{
		static constexpr char const *c_pFunction = "CWindowsSocketContext::f_Connect";
		f_CheckFailed();

		uint32_t Type = _Address.f_GetType();
		if (Type != CAddress::mc_Type_IPv4 && Type != CAddress::mc_Type_IPv6)
			fg_ThrowNet(c_pFunction, __LINE__, "Invalid address type.");

		// From here every failure closes the socket (when made) and lets an idle context stop its thread.
		struct CReleaseUser
		{
			CWindowsSocketContext *m_pThis;
			// Declared before the socket's guard and the record, so on a throw it runs after them:
			// the socket is closed by the time the context decides whether it is idle.
			~CReleaseUser()
			{
				if (m_pThis)
					m_pThis->fp_ReleaseUser();
			}
		} ReleaseUser{this};

		SOCKET Socket = socket(Type == CAddress::mc_Type_IPv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
		if (Socket == INVALID_SOCKET)
			fg_ThrowNet(c_pFunction, __LINE__, "Could not create a socket for connection, windows returned: {}", uint32_t(WSAGetLastError()));
		CConnectCleanup Cleanup(Socket);

		// Both buffers are set to 32768 bytes before the connect, so the connection has them from
		// the start.
		int32_t Value = 0x8000;
		if (setsockopt(Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char const *>(&Value), 4) == SOCKET_ERROR)
			fg_ThrowNet(c_pFunction, __LINE__, "Could not set connect socket receive buffer size, windows returned: {}", uint32_t(WSAGetLastError()));
		if (setsockopt(Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char const *>(&Value), 4) == SOCKET_ERROR)
			fg_ThrowNet(c_pFunction, __LINE__, "Could not set connect socket send buffer size, windows returned: {}", uint32_t(WSAGetLastError()));
		// Turns off the joining of small sends, so short messages leave at once instead of waiting
		// for more data.
		Value = 1;
		if (setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char const *>(&Value), 4) == SOCKET_ERROR)
			fg_ThrowNet(c_pFunction, __LINE__, "Could not set connect socket NoDelay setting, windows returned: {}", uint32_t(WSAGetLastError()));

		// The socket is still in blocking mode, so this returns only when the connection stands or
		// has failed. WSAAsyncSelect makes it non-blocking further down.
		if (connect(Socket, static_cast<sockaddr const *>(_Address.f_GetSockAddr()), int(_Address.f_GetSockAddrLength())) == SOCKET_ERROR)
			fg_ThrowNet(c_pFunction, __LINE__, "Could not connect socket, windows returned: {}", uint32_t(WSAGetLastError()));

		auto pRecord = NPtr::TCUniquePointer<CSocketRecord>::fs_Make(umint(Socket), _pNotify);
		Cleanup.f_Release();
		{
			// The record enters the table before the thread is started and before notifications
			// are asked for. A close running at the same time then sees a table in use and leaves
			// the thread alone, and the first message already finds its record.
			NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
			CSocketTable::f_Insert(&m_SocketTableRoot, &pRecord->m_TableLink);
		}

		// Undoes the insertion on the failure paths below. The guard has been released by now, so
		// the socket must be closed here. It leaves the table first: once closed, its handle value
		// may be given to a new socket, which would then meet the old key.
		auto fRemoveRecord = [&]
		{
			{
				NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
				CSocketTable::f_Remove(&m_SocketTableRoot, &pRecord->m_TableLink);
				CSocketTable::fs_InitDetached(&pRecord->m_TableLink);
			}
			closesocket(Socket);
			pRecord.f_Clear();
		};

		fp_StartThread();
		HWND hWindow = static_cast<HWND>(f_GetWindow());
		if (!hWindow)
		{
			// The thread could not make its window: the context is failed from now on.
			fRemoveRecord();
			f_CheckFailed();
			fg_ThrowNet(c_pFunction, __LINE__, "Could not set socket async mode, windows returned: {}", uint32_t(ERROR_INVALID_WINDOW_HANDLE));
		}
		// Data that arrived between the connect and this call is not missed: WinSock posts FD_READ
		// at once when something is already waiting.
		if (WSAAsyncSelect(Socket, hWindow, WM_USER, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR)
		{
			// Read before the record is removed, since closesocket can replace the thread's last
			// error.
			uint32_t Error = uint32_t(WSAGetLastError());
			fRemoveRecord();
			fg_ThrowNet(c_pFunction, __LINE__, "Could not set socket async mode, windows returned: {}", Error);
		}

		// From here the record in the table keeps the thread running, and f_CloseSocket calls
		// fp_ReleaseUser in its turn.
		ReleaseUser.m_pThis = nullptr;
		return pRecord.f_Detach();
	}

	mint CWindowsSocketContext::f_Send()
	{
		// The last error belongs to the calling thread, so this must run on the thread whose send
		// failed, before it makes another WinSock call. f_Receive has the same rule.
		int Error = WSAGetLastError();
		if (Error == WSAEWOULDBLOCK)
			return 0;
		fg_ThrowNet("CWindowsSocketContext::f_Send", __LINE__, "Could not sendfrom socket, windows returned: {}", uint32_t(Error));
	}

	mint CWindowsSocketContext::f_Receive()
	{
		int Error = WSAGetLastError();
		if (Error == WSAEWOULDBLOCK)
			return 0;
		fg_ThrowNet("CWindowsSocketContext::f_Receive", __LINE__, "Could not revc from socket, windows returned: {}", uint32_t(Error));
	}

	uint32_t CWindowsSocketContext::f_GetAndClearEvents(CSocketRecord *_pRecord)
	{
		// Reading and clearing form one step under the lock that delivery holds, so an event lands
		// either in this result or in the next. Example: read and closed together return 0x11, and
		// a second call returns 0 if nothing came between.
		NThread::TCLock<NThread::CMutual> Lock(_pRecord->m_Lock);
		uint32_t Events = _pRecord->m_Events;
		_pRecord->m_Events = 0;
		return Events;
	}

	void CWindowsSocketContext::f_CloseSocket(CSocketRecord *_pRecord)
	{
		{
			NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
			if (!CSocketTable::fs_IsDetached(&_pRecord->m_TableLink))
			{
				CSocketTable::f_Remove(&m_SocketTableRoot, &_pRecord->m_TableLink);
				CSocketTable::fs_InitDetached(&_pRecord->m_TableLink);
			}
		}
		// A delivery in progress finishes before the record goes.
		_pRecord->m_Lock.f_Lock();
		_pRecord->m_Lock.f_Unlock();

		// Closed only after the record has left the table, because Windows may hand the same
		// handle value to another f_Connect right away.
		if (_pRecord->m_Socket != 0)
			closesocket(SOCKET(_pRecord->m_Socket));
		// Takes back the ownership that f_Connect gave up with f_Detach; the caller's pointer is
		// dead after this.
		NPtr::TCUniquePointer<CSocketRecord> Delete(_pRecord);
		Delete.f_Clear();

		fp_ReleaseUser();
	}

	void CWindowsSocketContext::fp_StartThread()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ContextLock);
		mint State = f_GetState();
		if (State == EState_Running || State == EState_StopRequested)
			return;
		f_Start(mc_ThreadPriority, 0, 0, false, false);
		// Returns when the thread has made its window or has failed to. The event is a
		// manual-reset one and stays set while the thread runs.
		WaitForSingleObject(m_hReadyEvent, INFINITE);
	}

	void CWindowsSocketContext::fp_StopThread()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_ContextLock);
		mint State = f_GetState();
		if (State != EState_Running && State != EState_StopRequested)
			return;
		// Wakes the thread out of GetMessageW. The wait that follows runs with m_ContextLock held,
		// so fp_Run and what it calls must not take that lock.
		PostThreadMessageW(f_GetContextThreadId(), WM_QUIT, 0, 0);
		CThread::f_Stop(true);
		// Without this, the next fp_StartThread would return before the new thread had made its
		// window.
		ResetEvent(m_hReadyEvent);
	}

	void CWindowsSocketContext::fp_ReleaseUser()
	{
		// Under the context lock, so that a connect that has put its record in the table cannot have its
		// freshly started thread stopped under it.
		NThread::TCLock<NThread::CMutual> Lock(m_ContextLock);
		// The table's lock is held only for this look. The thread may need it to finish a
		// delivery, and waiting for the thread while holding it would block both.
		bool bEmpty;
		{
			NThread::TCLock<NThread::CMutual> SocketLock(m_SocketLock);
			bEmpty = CSocketTable::fs_IsEmpty(&m_SocketTableRoot);
		}
		// fp_StopThread takes m_ContextLock again on this same thread, so this relies on CMutual
		// admitting its holder a second time.
		if (bEmpty && m_Resolver.f_IsIdle())
			fp_StopThread();
	}

	bool CWindowsSocketContext::f_IsThreadRunning()
	{
		mint State = f_GetState();
		return State == EState_Running || State == EState_StopRequested;
	}

	mint CWindowsSocketContext::f_GetSocketCount()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
		// The count comes from a walk over the whole tree, not from a kept counter, so its cost
		// grows with the number of open sockets.
		return CSocketTable::fs_Validate(&m_SocketTableRoot).m_nNodes;
	}

	bool CWindowsSocketContext::f_HasSocket(umint _Socket)
	{
		NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
		return CSocketTable::f_Find(&m_SocketTableRoot, _Socket) != nullptr;
	}

	char const *CWindowsSocketContext::f_GetInvariantFault()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_SocketLock);
		NContainer::CAVLValidation Validation = CSocketTable::fs_Validate(&m_SocketTableRoot);
		if (!Validation)
			return Validation.m_pError;
		return m_Resolver.f_GetInvariantFault();
	}

	//--------------------------------------------------------------------------------------------------
	// The holder

	CWindowsSocketContext &CWindowsSocketContextHolder::fp_Create()
	{
		NThread::TCLock<NThread::CMutual> Lock(m_Lock);
		// f_Get reads the flag without the lock, so several threads can arrive here on first use;
		// those that waited find the context built. If the constructor throws, the flag stays 0
		// and the next f_Get tries again.
		if (!__atomic_load_n(&m_bInitialised, __ATOMIC_ACQUIRE))
		{
			::new (m_Storage) CWindowsSocketContext();
			m_Registration.m_Priority = mc_Priority;
			m_Registration.m_fDestroy = &fsp_RegistryDestroy;
			fg_GetStaticObjectRegistry().f_Add(&m_Registration);
			// Set last, with release order, so a thread that sees 1 in f_Get also sees the
			// finished context.
			__atomic_store_n(&m_bInitialised, 1, __ATOMIC_RELEASE);
		}
		return *fp_GetContext();
	}

	void CWindowsSocketContextHolder::fp_DestroyContext() noexcept
	{
		// The context lives in raw storage, so its destructor has to be called by hand.
		fp_GetContext()->~CWindowsSocketContext();
		__atomic_store_n(&m_bInitialised, 0, __ATOMIC_RELEASE);
		// The once-lock's semaphore goes too; the lock is ready for a later creation.
		m_Lock.~TMutual();
		::new (&m_Lock) NThread::CMutual();
	}

	void CWindowsSocketContextHolder::f_Destroy() noexcept
	{
		{
			NThread::TCLock<NThread::CMutual> Lock(m_Lock);
			if (!__atomic_load_n(&m_bInitialised, __ATOMIC_ACQUIRE))
				return;
			// Leaves the registry first, so that the exit does not destroy the same context again.
			fg_GetStaticObjectRegistry().f_Remove(&m_Registration);
		}
		// Called after the lock's scope has ended, because fp_DestroyContext destroys and rebuilds
		// that very lock.
		fp_DestroyContext();
	}

	void CWindowsSocketContextHolder::fsp_RegistryDestroy(CStaticObjectRegistry::CRegistration *_pRegistration)
	{
		// The registry has unlinked the registration already.
		auto *pHolder = reinterpret_cast<CWindowsSocketContextHolder *>(
			reinterpret_cast<uintptr_t>(_pRegistration) - NContainer::NPrivate::fg_LinkOffset<&CWindowsSocketContextHolder::m_Registration>());
		if (__atomic_load_n(&pHolder->m_bInitialised, __ATOMIC_ACQUIRE))
			pHolder->fp_DestroyContext();
	}

	CWindowsSocketContextHolder &fg_GetSocketContextHolder() noexcept
	{
		alignas(CWindowsSocketContextHolder) static unsigned char s_Storage[sizeof(CWindowsSocketContextHolder)];
		// Built in place in static storage, so no destructor runs for the holder at exit and the
		// registry's callback can still reach it. Initialising a local static makes concurrent
		// first calls build it once.
		static CWindowsSocketContextHolder *s_pHolder = ::new (s_Storage) CWindowsSocketContextHolder();
		return *s_pHolder;
	}
}
