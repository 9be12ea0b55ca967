#pragma once

// A plain blocking Winsock server on 127.0.0.1 for socket tests and benchmarks: it listens on a free
// port, accepts one connection on its own thread and hands the accepted socket to a function. Built
// only on Winsock and the standard library, so a fault in the code under test cannot affect it.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace NVelTest
{
	class CWinSockUser
	{
	public:
		CWinSockUser()
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
		}
		~CWinSockUser()
		{
			WSACleanup();
		}
	};

	class CLoopbackServer
	{
	public:
		using FConnection = std::function<void(SOCKET _Socket)>;

		// Listens at once; the connection function runs on the server's thread after each accept, for
		// _nConnections connections one after the other. _Port 0 picks a free port.
		explicit CLoopbackServer(FConnection _fConnection, int _nConnections = 1, uint16_t _Port = 0)
			: m_fConnection(std::move(_fConnection))
		{
			m_Listen = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in Address = {};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(_Port);
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			bind(m_Listen, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
			listen(m_Listen, SOMAXCONN);
			int Length = sizeof(Address);
			getsockname(m_Listen, reinterpret_cast<sockaddr *>(&Address), &Length);
			m_Port = ntohs(Address.sin_port);
			m_Thread = std::thread([this, _nConnections] {
				for (int i = 0; i < _nConnections; ++i)
				{
					SOCKET Socket = accept(m_Listen, nullptr, nullptr);
					if (Socket == INVALID_SOCKET)
						return;
					m_fConnection(Socket);
					if (!m_bDetached)
						closesocket(Socket);
				}
			});
		}

		~CLoopbackServer()
		{
			// Ends an accept that never got a connection.
			closesocket(m_Listen);
			m_Thread.join();
		}

		uint16_t f_GetPort() const
		{
			return m_Port;
		}

		// The connection function closed or kept the socket itself.
		void f_SetDetached()
		{
			m_bDetached = true;
		}

		// Reads exactly _Length bytes; false when the peer closed or failed first.
		static bool fs_ReceiveAll(SOCKET _Socket, char *o_pData, size_t _Length)
		{
			return fs_Transfer(_Socket, o_pData, _Length, [](SOCKET _S, char *_pData, int _n) { return recv(_S, _pData, _n, 0); });
		}

		static bool fs_SendAll(SOCKET _Socket, char const *_pData, size_t _Length)
		{
			return fs_Transfer(_Socket, const_cast<char *>(_pData), _Length, [](SOCKET _S, char *_pData, int _n) { return send(_S, _pData, _n, 0); });
		}

	private:
		template <typename tf_FStep>
		static bool fs_Transfer(SOCKET _Socket, char *_pData, size_t _Length, tf_FStep &&_fStep)
		{
			size_t Done = 0;
			while (Done < _Length)
			{
				int n = _fStep(_Socket, _pData + Done, int(_Length - Done));
				if (n <= 0)
					return false;
				Done += size_t(n);
			}
			return true;
		}

		FConnection m_fConnection;
		SOCKET m_Listen = INVALID_SOCKET;
		uint16_t m_Port = 0;
		bool m_bDetached = false;
		std::thread m_Thread;
	};
}
