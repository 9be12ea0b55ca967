#pragma once

// The simulated project-management server (sdkstandin/simulator/sdk_simulator.py) for tests: started
// through CPeerProcess on a port it binds itself (0) with a fresh store, polled until its process
// listens, stopped (and its folder removed) when the fixture goes, also when a test fails. f_Control sends one
// control request over the server's socket and returns the reply line; f_ControlOk also checks that
// the reply says "ok". Every change the server answered is in its store before the answer, so
// f_Kill and f_Restart between two calls lose nothing. Built on Winsock and the standard library only.
//
//   NVelTest::CSimServer Server;
//   Server.f_ControlOk(R"({"control":"add_user","name":"sdk","password":"pw"})");
//   int64_t Id = CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"add_resource","name":"a"})"), "id");

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace NVelTest
{
	class CSimServer
	{
	public:
		// _UnixScript: another simulator script to run (a benchmark's former version); empty: the checkout's.
		explicit CSimServer(double _StartSeconds = 60.0, std::string const &_UnixScript = {})
			: m_Script(_UnixScript.empty() ? CPeerProcess::fs_RepoRoot() + "/sdkstandin/simulator/sdk_simulator.py" : _UnixScript)
		{
			std::string Folder = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			m_StateFile = Folder + "/state.db";
			m_LogFile = Folder + "/simulator.log";
			fp_Start(_StartSeconds);
		}

		~CSimServer()
		{
			m_pPeer.reset();
		}

		CSimServer(CSimServer const &) = delete;
		CSimServer &operator=(CSimServer const &) = delete;

		int f_Port() const
		{
			return m_Port;
		}
		CPeerProcess &f_Peer()
		{
			return *m_pPeer;
		}
		CTempFolder const &f_Folder() const
		{
			return m_Folder;
		}
		std::string const &f_StateFile() const
		{
			return m_StateFile;
		}

		// Kills the simulator at once (the server "goes away").
		void f_Kill()
		{
			m_pPeer->f_Kill();
		}

		// After f_Kill: the server back on the same port with the state it had kept (a port another program
		// took meanwhile is waited for, at most _StartSeconds).
		void f_Restart(double _StartSeconds = 60.0)
		{
			m_pPeer->f_Kill();
			m_pPeer.reset();
			fp_Start(_StartSeconds);
		}


		// One request line out, one reply line back; throws when the server cannot be reached.
		std::string f_Control(std::string const &_Request)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			SOCKET Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address{};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(u_short(m_Port));
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			std::string Reply;
			bool bOk = connect(Socket, (sockaddr *)&Address, sizeof(Address)) == 0;
			std::string Line = _Request + "\n";
			if (bOk)
				bOk = send(Socket, Line.data(), int(Line.size()), 0) == int(Line.size());
			char Buffer[65536];
			while (bOk && (Reply.empty() || Reply.back() != '\n'))
			{
				int Received = recv(Socket, Buffer, sizeof(Buffer), 0);
				if (Received <= 0)
					break;
				Reply.append(Buffer, size_t(Received));
			}
			closesocket(Socket);
			WSACleanup();
			if (Reply.empty() || Reply.back() != '\n')
				throw std::runtime_error("simulated server gave no reply to " + _Request + ": " + m_pPeer->f_Log());
			Reply.pop_back();
			return Reply;
		}

		std::string f_ControlOk(std::string const &_Request)
		{
			std::string Reply = f_Control(_Request);
			if (Reply.rfind("{\"ok\":true", 0) != 0)
				throw std::runtime_error("control request failed: " + _Request + " -> " + Reply);
			return Reply;
		}

		// The integer after the first "key": in a reply; throws when there is none.
		static int64_t fs_Number(std::string const &_Reply, std::string const &_Key)
		{
			size_t Pos = _Reply.find("\"" + _Key + "\":");
			if (Pos == std::string::npos)
				throw std::runtime_error("no " + _Key + " in " + _Reply);
			return std::stoll(_Reply.substr(Pos + _Key.size() + 3));
		}

		// A JSON string literal of an ASCII text.
		static std::string fs_Quote(std::string const &_Text)
		{
			std::string Out = "\"";
			for (char Char : _Text)
			{
				if (Char == '"' || Char == '\\')
					Out += '\\';
				Out += Char;
			}
			return Out + "\"";
		}

	private:
		// The first start binds port 0 (the simulator's own pick); a restart keeps the port, waiting while
		// another program holds it.
		void fp_Start(double _StartSeconds)
		{
			std::vector<int> Ports{m_Port};
			std::string Error;
			m_pPeer = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &_Ports) {
					return std::make_unique<CPeerProcess>(
						"exec /usr/bin/python3 " + m_Script + " serve --port " + std::to_string(_Ports[0]) + " --state " + m_StateFile, m_LogFile);
				},
				Ports, false, _StartSeconds, Error);
			if (!m_pPeer)
				throw std::runtime_error("simulated server did not start: " + Error);
			m_Port = Ports[0];
		}

		CTempFolder m_Folder;
		std::string m_Script;
		int m_Port = 0;
		std::string m_StateFile;
		std::string m_LogFile;
		std::unique_ptr<CPeerProcess> m_pPeer;
	};
}
