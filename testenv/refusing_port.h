#pragma once

// A port on 127.0.0.1 that refuses every connection for as long as this object lives: the socket is
// bound but never listens, so a connect is answered with a reset and no other program can take the
// port meanwhile (a port merely picked and released could be given to a peer of a parallel test).

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <stdexcept>

namespace NVelTest
{
	class CRefusingPort
	{
	public:
		CRefusingPort()
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address = {};
			Address.sin_family = AF_INET;
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			int Length = sizeof(Address);
			if (m_Socket == INVALID_SOCKET || bind(m_Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0
				|| getsockname(m_Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
			{
				fp_Close();
				throw std::runtime_error("no port could be bound on 127.0.0.1");
			}
			m_Port = ntohs(Address.sin_port);
		}
		~CRefusingPort()
		{
			fp_Close();
		}
		CRefusingPort(CRefusingPort const &) = delete;
		CRefusingPort &operator=(CRefusingPort const &) = delete;

		uint16_t f_GetPort() const
		{
			return m_Port;
		}

	protected:
		SOCKET f_GetSocket() const
		{
			return m_Socket;
		}

	private:
		void fp_Close()
		{
			if (m_Socket != INVALID_SOCKET)
				closesocket(m_Socket);
			m_Socket = INVALID_SOCKET;
			WSACleanup();
		}

		SOCKET m_Socket = INVALID_SOCKET;
		uint16_t m_Port = 0;
	};

	class CSilentPort : public CRefusingPort
	{
	public:
		CSilentPort()
		{
			if (listen(f_GetSocket(), SOMAXCONN) != 0)
				throw std::runtime_error("the silent port could not listen");
		}
	};
}
