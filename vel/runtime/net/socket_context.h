#pragma once

// The process's gateway to Windows sockets. One thread ("Vel_Runtime_WindowsSocketContext") owns a
// message-only window that receives every socket's asynchronous notifications, turns them into event
// bits on the socket's record and signals the owner's event object. The thread runs from a connect that
// finds it stopped until the last socket closes.
//
// An owner: fs_Get, f_ResolveAddress, fs_SetAddress (the port), f_Connect with its event; send/recv on
// f_GetSocket() of the record (SOCKET_ERROR goes through f_Send/f_Receive); f_GetAndClearEvents after
// each wake; f_CloseSocket at the end. Bit mc_Event_Closed comes with the record's error text.

#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/system/static_object_registry.h"
#include "vel/core/threads/thread.h"
#include "vel/core/types.h"
#include "vel/runtime/net/async_resolver.h"
#include "vel/runtime/net/socket_address.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NNet
{
	class CWindowsSocketContext : public NThread::CThread
	{
	public:
		using CAddress = CSocketAddress;
		using CAddressPointer = CSocketAddress::CPointer;
		using CAsyncResolver = NNet::CAsyncResolver;

		static constexpr uint32_t mc_Event_Read = 0x1;
		static constexpr uint32_t mc_Event_Write = 0x2;
		static constexpr uint32_t mc_Event_Accept = 0x4;
		static constexpr uint32_t mc_Event_Connected = 0x8;
		static constexpr uint32_t mc_Event_Closed = 0x10; // also a failed connect; the error text says why

		static constexpr umint mc_ThreadPriority = 0xE000;
		static constexpr char const *mc_pThreadName = "Vel_Runtime_WindowsSocketContext";
		static constexpr char const *mc_pGracefulCloseText = "Connection gracefully disconnected.";

		class CSocketRecord
		{
		public:
			umint f_GetSocket() const noexcept
			{
				return m_Socket;
			}
			// Why the socket closed or failed; empty before that.
			NStr::CStr f_GetErrorText();

			CSocketRecord(umint _Socket, NThread::CEventAutoResetAggregate *_pNotify) noexcept
				: m_Socket(_Socket)
				, m_pNotify(_pNotify)
			{
			}
			CSocketRecord(CSocketRecord const &) = delete;
			CSocketRecord &operator=(CSocketRecord const &) = delete;

		private:
			friend class CWindowsSocketContext;

			NThread::CMutual m_Lock;
			umint m_Socket;                      // the table's key: right before the link
			NContainer::CAVLLink m_TableLink;
			NThread::CEventAutoResetAggregate *m_pNotify;
			uint32_t m_Events = 0;
			NStr::CStr m_ErrorText;
		};

		// WinSock's start and clean-up, replaceable so that a test can make the start fail.
		using FWinSockStartup = int (*)(uint16_t _Version, uint16_t *o_pVersion);
		using FWinSockCleanup = int (*)();

		// Never throws for WinSock: a failed start shows on every later use (f_CheckFailed). Throws
		// CExceptionSystemImplementation when an event or a resolver thread cannot be created.
		CWindowsSocketContext();
		CWindowsSocketContext(FWinSockStartup _fStartup, FWinSockCleanup _fCleanup);
		// Stops the thread and the resolver; records still open are detached, not closed.
		~CWindowsSocketContext() override;

		// The process's context, created on first use (held by CWindowsSocketContextHolder).
		static CWindowsSocketContext &fs_Get();

		// Throws "Initziation of WinSock has faild, cannot use net" when WinSock or the window failed.
		void f_CheckFailed();

		static CAddressPointer fs_CreateAddress(uint32_t _Type, void const *_pRaw, mint _Length)
		{
			return CSocketAddress::fs_Create(_Type, _pRaw, _Length);
		}
		static CAddressPointer fs_SetAddress(CAddressPointer &&_pAddress, uint32_t _Type, void const *_pRaw, mint _Length)
		{
			return CSocketAddress::fs_Set(static_cast<CAddressPointer &&>(_pAddress), _Type, _pRaw, _Length);
		}

		// A numeric address as it stands (IPv4 or IPv6); a name resolved, IPv4 preferred, then IPv6. The port
		// is 0. Synchronous, on the caller's thread.
		CAddressPointer f_ResolveAddress(NStr::CMStr const &_Host);

		// A blocking connect, then the socket is non-blocking and registered; _pNotify (may be null) is
		// signalled from the context thread on every event. The record belongs to the context until
		// f_CloseSocket.
		CSocketRecord *f_Connect(CAddress const &_Address, NThread::CEventAutoResetAggregate *_pNotify);

		// After send or recv returned SOCKET_ERROR: 0 when the socket would block, else throws.
		mint f_Send();
		mint f_Receive();

		uint32_t f_GetAndClearEvents(CSocketRecord *_pRecord);
		void f_CloseSocket(CSocketRecord *_pRecord);

		CAsyncResolver &f_GetResolver() noexcept
		{
			return m_Resolver;
		}

		// Diagnostics.
		bool f_IsFailed() const noexcept
		{
			return __atomic_load_n(&m_bFailed, __ATOMIC_ACQUIRE) != 0;
		}
		bool f_IsThreadRunning();
		// The message-only window while the thread runs, else null.
		void *f_GetWindow() const noexcept
		{
			return __atomic_load_n(&m_hWindow, __ATOMIC_ACQUIRE);
		}
		uint32_t f_GetContextThreadId() const noexcept
		{
			return __atomic_load_n(&m_ContextThreadId, __ATOMIC_ACQUIRE);
		}
		mint f_GetSocketCount();
		bool f_HasSocket(umint _Socket);
		// Null when the socket table is a sound tree keyed by each record's socket, else what is wrong.
		char const *f_GetInvariantFault();

	private:
		using CSocketTable = NContainer::TCAVLTree<NContainer::TCAVLTraits_KeyBeforeLink<NContainer::CAVLLink, umint>>;

		mint f_ThreadMain() override;
		NStr::CStr f_GetThreadName() override;

		mint fp_Run();
		void fp_OnSocketNotification(umint _Socket, umint _Event, uint32_t _Error);
		void fp_StartThread();
		void fp_StopThread();
		void fp_ReleaseUser();
		void fp_StartWinSock(FWinSockStartup _fStartup, FWinSockCleanup _fCleanup) noexcept;
		static CSocketRecord *fsp_GetRecord(NContainer::CAVLLink *_pLink) noexcept;

		uint32_t m_ContextThreadId = 0xFFFFFFFF;
		void *m_hReadyEvent = nullptr;
		NThread::CMutual m_ContextLock;
		int32_t m_bFailed = 0;
		void *m_hWindow = nullptr;
		NThread::CMutual m_SocketLock;
		umint m_SocketTableRoot = 0;
		CAsyncResolver m_Resolver;
	};

	// The static holder of the process's one context: built on first use under its own lock, registered
	// with the static-object registry (priority 64) so that the exit destroys it. The runtime teardown
	// destroys it earlier with f_Destroy.
	class CWindowsSocketContextHolder
	{
	public:
		static constexpr mint mc_Priority = 64;

		CWindowsSocketContextHolder() noexcept = default;
		CWindowsSocketContextHolder(CWindowsSocketContextHolder const &) = delete;
		CWindowsSocketContextHolder &operator=(CWindowsSocketContextHolder const &) = delete;

		CWindowsSocketContext &f_Get()
		{
			if (__atomic_load_n(&m_bInitialised, __ATOMIC_ACQUIRE))
				return *fp_GetContext();
			return fp_Create();
		}
		bool f_IsConstructed() const noexcept
		{
			return __atomic_load_n(&m_bInitialised, __ATOMIC_ACQUIRE) != 0;
		}
		// Runs the context's destructor, leaves the registry, clears the flag and closes the lock's
		// semaphore. Nothing when not built. The next f_Get builds a new context.
		void f_Destroy() noexcept;

		CStaticObjectRegistry::CRegistration const &f_GetRegistration() const noexcept
		{
			return m_Registration;
		}

	private:
		CWindowsSocketContext &fp_Create();
		void fp_DestroyContext() noexcept;
		CWindowsSocketContext *fp_GetContext() noexcept
		{
			return reinterpret_cast<CWindowsSocketContext *>(m_Storage);
		}
		static void fsp_RegistryDestroy(CStaticObjectRegistry::CRegistration *_pRegistration);

		int32_t m_bInitialised = 0;
		CStaticObjectRegistry::CRegistration m_Registration = {};
		alignas(CWindowsSocketContext) unsigned char m_Storage[sizeof(CWindowsSocketContext)];
		NThread::CMutual m_Lock;
	};

	// The process's holder (static storage, never destroyed itself).
	CWindowsSocketContextHolder &fg_GetSocketContextHolder() noexcept;

	inline CWindowsSocketContext &CWindowsSocketContext::fs_Get()
	{
		return fg_GetSocketContextHolder().f_Get();
	}
}
