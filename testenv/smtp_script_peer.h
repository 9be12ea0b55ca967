#pragma once

// A scripted SMTP server for fault tests, in the test process on 127.0.0.1: it greets, reads
// command lines (and the data after a 354 up to the line "."), and answers each with what the
// script says for that connection and command: a reply, a close, silence, or a close in the middle
// of the data. Commands the script leaves alone get the usual success codes. Everything received
// is recorded for the test. Built on Winsock and the standard library only (loopback_server.h).
//
//   CSMTPScriptPeer Peer([](int _iConnection, std::string const &_Command) -> CSMTPScriptPeer::CAct {
//       if (_Command.rfind("RCPT", 0) == 0) return {CSMTPScriptPeer::EAct_Reply, "550 no"};
//       return {};
//   });

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testenv/loopback_server.h"

namespace NVelTest
{
	class CSMTPScriptPeer
	{
	public:
		enum EAct
		{
			EAct_Default,     // the usual success reply
			EAct_Reply,       // m_Text and CR LF
			EAct_Raw,         // m_Text as it is (no line end added)
			EAct_Close,       // close at once, no reply
			EAct_Silent,      // no reply; read on until the client goes
			EAct_CloseInData, // DATA: 354, read part of the data, close
			EAct_ReplyClose,  // m_Text and CR LF, then close at once
		};
		struct CAct
		{
			EAct m_Act = EAct_Default;
			std::string m_Text;
		};
		// _iConnection counts from 0; the data of a mail arrives as the command "<data>" with the text.
		using FScript = std::function<CAct(int _iConnection, std::string const &_Command)>;

		static constexpr char const *mc_pData = "<data>";

		// _Port 0 picks a free port.
		explicit CSMTPScriptPeer(FScript _fScript, int _nConnections = 8, std::string _Greeting = "220 script.test ready\r\n", uint16_t _Port = 0)
			: m_fScript(std::move(_fScript))
			, m_Greeting(std::move(_Greeting))
			, m_Server([this](SOCKET _Socket) { fp_Serve(_Socket); }, _nConnections, _Port)
		{
		}

		uint16_t f_GetPort() const
		{
			return m_Server.f_GetPort();
		}

		// Every command line received (the data as "<data>"), in order, over all connections.
		std::vector<std::string> f_GetCommands()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_Commands;
		}
		// The data of every complete mail, dot-stuffing undone.
		std::vector<std::string> f_GetMails()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_Mails;
		}
		int f_GetConnectionCount()
		{
			std::lock_guard<std::mutex> Lock(m_Lock);
			return m_nConnections;
		}

	private:
		static std::string fs_DefaultReply(std::string const &_Command)
		{
			if (_Command == mc_pData)
				return "250 queued";
			if (_Command.rfind("DATA", 0) == 0)
				return "354 go ahead";
			if (_Command.rfind("QUIT", 0) == 0)
				return "221 bye";
			if (_Command.rfind("EHLO", 0) == 0)
				return "250-script.test\r\n250 SIZE 100000000";
			return "250 ok";
		}

		bool fp_ReadLine(SOCKET _Socket, std::string &o_Line)
		{
			for (;;)
			{
				size_t End = m_Pending.find("\r\n");
				if (End != std::string::npos)
				{
					o_Line = m_Pending.substr(0, End);
					m_Pending.erase(0, End + 2);
					return true;
				}
				char Buffer[65536];
				int n = recv(_Socket, Buffer, sizeof(Buffer), 0);
				if (n <= 0)
					return false;
				m_Pending.append(Buffer, size_t(n));
			}
		}

		void fp_Serve(SOCKET _Socket)
		{
			int iConnection;
			{
				std::lock_guard<std::mutex> Lock(m_Lock);
				iConnection = m_nConnections++;
			}
			m_Pending.clear();
			bool bInData = false;
			std::string Data;
			if (!CLoopbackServer::fs_SendAll(_Socket, m_Greeting.data(), m_Greeting.size()))
				return;
			std::string Line;
			while (fp_ReadLine(_Socket, Line))
			{
				if (bInData)
				{
					if (Line != ".")
					{
						Data += (Line.rfind("..", 0) == 0 ? Line.substr(1) : Line) + "\r\n";
						continue;
					}
					bInData = false;
					Line = mc_pData;
					std::lock_guard<std::mutex> Lock(m_Lock);
					m_Mails.push_back(Data);
				}
				{
					std::lock_guard<std::mutex> Lock(m_Lock);
					m_Commands.push_back(Line);
				}
				CAct Act = m_fScript(iConnection, Line);
				std::string Reply;
				switch (Act.m_Act)
				{
				case EAct_Default:
					Reply = fs_DefaultReply(Line) + "\r\n";
					break;
				case EAct_Reply:
					Reply = Act.m_Text + "\r\n";
					break;
				case EAct_Raw:
					Reply = Act.m_Text;
					break;
				case EAct_Close:
					return;
				case EAct_ReplyClose:
					Reply = Act.m_Text + "\r\n";
					CLoopbackServer::fs_SendAll(_Socket, Reply.data(), Reply.size());
					return;
				case EAct_Silent:
					while (fp_ReadLine(_Socket, Line))
					{
					}
					return;
				case EAct_CloseInData:
					{
						std::string Go = "354 go ahead\r\n";
						CLoopbackServer::fs_SendAll(_Socket, Go.data(), Go.size());
						char Buffer[512];
						recv(_Socket, Buffer, sizeof(Buffer), 0);
						return;
					}
				}
				if (Reply.rfind("354", 0) == 0)
				{
					bInData = true;
					Data.clear();
				}
				if (!CLoopbackServer::fs_SendAll(_Socket, Reply.data(), Reply.size()))
					return;
			}
		}

		FScript m_fScript;
		std::string m_Greeting;
		std::mutex m_Lock;
		std::vector<std::string> m_Commands;
		std::vector<std::string> m_Mails;
		int m_nConnections = 0;
		std::string m_Pending;
		CWinSockUser m_WinSock;
		CLoopbackServer m_Server;
	};
}
