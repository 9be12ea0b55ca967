#pragma once

// A port on 127.0.0.1 that takes connections and says nothing, for as long as this object lives: the
// socket listens but never accepts, so the host's network stack completes every connect (as it does for
// a server that hangs) and whatever is sent to it waits unread. f_Connections tells how many connects
// reached it (each is accepted then, to count it, and held open until the object goes).
//
//   NVelTest::CSilentPort Silent;
//   ... "ldap://127.0.0.1:" + std::to_string(Silent.f_GetPort()) + "/ou=People,dc=vel,dc=test" ...
//   EXPECT_EQ(Silent.f_Connections(), 0);   // nobody followed the reference

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace NVelTest
{
	class CSilentPort
	{
	public:
		CSilentPort()
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address = {};
			Address.sin_family = AF_INET;
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			int Length = sizeof(Address);
			if (m_Socket == INVALID_SOCKET || bind(m_Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 || listen(m_Socket, 64) != 0
				|| getsockname(m_Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0)
			{
				if (m_Socket != INVALID_SOCKET)
					closesocket(m_Socket);
				WSACleanup();
				throw std::runtime_error("silent port: cannot listen on 127.0.0.1");
			}
			m_Port = ntohs(Address.sin_port);
		}
		~CSilentPort()
		{
			for (SOCKET Taken : m_Taken)
				closesocket(Taken);
			closesocket(m_Socket);
			WSACleanup();
		}
		CSilentPort(CSilentPort const &) = delete;
		CSilentPort &operator=(CSilentPort const &) = delete;

		int f_GetPort() const
		{
			return m_Port;
		}

		// Connects that reached the port so far.
		int f_Connections()
		{
			while (true)
			{
				fd_set Readable;
				FD_ZERO(&Readable);
				FD_SET(m_Socket, &Readable);
				timeval Now{0, 0};
				if (select(0, &Readable, nullptr, nullptr, &Now) != 1)
					break;
				SOCKET Taken = accept(m_Socket, nullptr, nullptr);
				if (Taken == INVALID_SOCKET)
					break;
				m_Taken.push_back(Taken);
			}
			return int(m_Taken.size());
		}

	private:
		SOCKET m_Socket = INVALID_SOCKET;
		int m_Port = 0;
		std::vector<SOCKET> m_Taken;
	};
}
