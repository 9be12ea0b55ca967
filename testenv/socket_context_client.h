#pragma once

// One connection through the socket context, driven the way an owner drives it: operate until the
// socket would block, then sleep on the own event and read the event bits. For tests and benchmarks.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "vel/core/threads/event_aggregate.h"
#include "vel/runtime/net/socket_context.h"

namespace NVelTest
{
	class CSocketContextClient
	{
	public:
		using CContext = NVel::NNet::CWindowsSocketContext;
		static constexpr DWORD mc_TimeoutMs = 20000;

		static CContext::CAddressPointer fs_Loopback(uint16_t _Port)
		{
			uint8_t Raw[6] = {127, 0, 0, 1, 0, 0};
			memcpy(Raw + 4, &_Port, 2);
			return CContext::fs_CreateAddress(NVel::NNet::CSocketAddress::mc_Type_IPv4, Raw, sizeof(Raw));
		}

		CSocketContextClient(CContext &_Context, uint16_t _Port)
			: m_Context(_Context)
		{
			m_pRecord = m_Context.f_Connect(*fs_Loopback(_Port), &m_Event);
		}
		~CSocketContextClient()
		{
			f_Close();
		}

		CSocketContextClient(CSocketContextClient const &) = delete;
		CSocketContextClient &operator=(CSocketContextClient const &) = delete;

		void f_Close()
		{
			if (m_pRecord)
				m_Context.f_CloseSocket(m_pRecord);
			m_pRecord = nullptr;
		}

		SOCKET f_GetSocket() const
		{
			return SOCKET(m_pRecord->f_GetSocket());
		}
		CContext::CSocketRecord *f_GetRecord() const
		{
			return m_pRecord;
		}

		// Waits until one of _Bits has been seen since it was last forgotten; false after the timeout.
		bool f_WaitFor(uint32_t _Bits)
		{
			DWORD Start = GetTickCount();
			for (;;)
			{
				m_Seen |= m_Context.f_GetAndClearEvents(m_pRecord);
				if (m_Seen & _Bits)
					return true;
				DWORD Elapsed = GetTickCount() - Start;
				if (Elapsed >= mc_TimeoutMs)
					return false;
				WaitForSingleObject(m_Event.f_GetSemaphoreHandle(), mc_TimeoutMs - Elapsed);
			}
		}
		void f_Forget(uint32_t _Bits)
		{
			m_Seen &= ~_Bits;
		}
		uint32_t f_GetSeen() const
		{
			return m_Seen;
		}

		bool f_SendAll(char const *_pData, size_t _Length)
		{
			size_t Done = 0;
			while (Done < _Length)
			{
				int n = send(f_GetSocket(), _pData + Done, int(_Length - Done), 0);
				if (n != SOCKET_ERROR)
				{
					Done += size_t(n);
					continue;
				}
				m_Context.f_Send();
				f_Forget(CContext::mc_Event_Write);
				if (!f_WaitFor(CContext::mc_Event_Write | CContext::mc_Event_Closed) || (m_Seen & CContext::mc_Event_Closed))
					return false;
			}
			return true;
		}

		// False when the peer closed first or nothing came within the timeout.
		bool f_ReceiveAll(char *o_pData, size_t _Length)
		{
			size_t Done = 0;
			while (Done < _Length)
			{
				int n = recv(f_GetSocket(), o_pData + Done, int(_Length - Done), 0);
				if (n > 0)
				{
					Done += size_t(n);
					continue;
				}
				if (n == 0)
					return false;
				m_Context.f_Receive();
				f_Forget(CContext::mc_Event_Read);
				if (!f_WaitFor(CContext::mc_Event_Read | CContext::mc_Event_Closed))
					return false;
			}
			return true;
		}

	private:
		CContext &m_Context;
		NVel::NThread::CEventAutoResetAggregate m_Event;
		CContext::CSocketRecord *m_pRecord = nullptr;
		uint32_t m_Seen = 0;
	};
}
