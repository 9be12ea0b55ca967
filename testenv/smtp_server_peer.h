#pragma once

// The SMTP server of the test environment (testenv/peers/smtp_peer.py, aiosmtpd) for tests under
// Wine: started on a 127.0.0.1 port it binds itself (0) in plain, STARTTLS (AUTH LOGIN), STARTTLS-first
// (RFC 3207: 530 to anything but EHLO, NOOP, STARTTLS and QUIT before TLS) or TLS-from-the-first-byte form, waited for until its process listens, stopped with the fixture (a
// restart keeps the port). Each delivered message is parsed by Python's own e-mail package;
// f_WaitForMessage reads that parse back as a map of fields ("header.Subject", "name.From",
// "text/plain", "text/html", "login", "tls", "connection" (its number, from 1), "defects", ...).
// Faults on demand (fs_Fault): a greeting, an EHLO, a MAIL, RCPT or DATA command, or the end of the
// data answered with a given code for its first n occasions, or text sent right behind the 220 reply
// to STARTTLS; every reply without its text (fs_BareReplies); a size limit announced or hidden
// (fs_SizeLimit).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace NVelTest
{
	class CSMTPServerPeer
	{
	public:
		using CFields = std::map<std::string, std::string>;

		// _Mode: "plain", "starttls", "starttls-first" or "tls"; the TLS forms need the server's PEM certificate and key
		// (Unix paths) and the login they accept. _Faults: fs_Fault texts, each with a leading blank.
		explicit CSMTPServerPeer(std::string const &_Mode, std::string const &_UnixCert = {}, std::string const &_UnixKey = {},
			std::string const &_User = {}, std::string const &_Password = {}, std::string const &_Faults = {})
		{
			m_OutUnix = CPeerProcess::fs_ToUnixPath(m_Out.f_Windows());
			std::string Command = " --mode " + _Mode + " --out " + m_OutUnix;
			if (!_UnixCert.empty())
				Command += " --cert " + _UnixCert + " --key " + _UnixKey + " --user " + _User + " --password " + _Password;
			m_BaseCommand = Command;
			m_Command = Command + _Faults;
			// The first start binds port 0: the server's own pick.
			m_bReady = fp_Start();
		}

		// One fault for the command line: _Stage "greeting", "ehlo", "mail", "rcpt", "data" (the command), "dataend"
		// (the "." that ends the data) answered _Code the first _Times times, where the argument holds
		// _Match ("-": any); or "starttls" with _Match the text sent behind the 220 (CR LF added).
		static std::string fs_Fault(std::string const &_Stage, int _Code, int _Times, std::string const &_Match = "-")
		{
			std::string Quoted = "'";
			for (char Char : _Match)
				Quoted += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
			Quoted += "'";
			return " --fault " + _Stage + " " + std::to_string(_Code) + " " + std::to_string(_Times) + " " + Quoted;
		}

		// For the faults' place: every reply line without its text ("250", "250-"), as RFC 5321 allows.
		static std::string fs_BareReplies()
		{
			return " --bare";
		}

		// For the faults' place: the most bytes a message may have (552 beyond, once its data is read),
		// announced as SIZE in the EHLO answer or not.
		static std::string fs_SizeLimit(size_t _Bytes, bool _bAnnounced)
		{
			return " --size " + std::to_string(_Bytes) + (_bAnnounced ? "" : " --hide-size");
		}

		// The server goes away (killed) and, with f_Restart, comes back on the same port; the messages
		// kept so far stay and the numbering goes on after them.
		void f_Kill()
		{
			if (m_pProcess)
				m_pProcess->f_Kill();
			m_pProcess.reset();
			m_bReady = false;
		}
		// The same port again (waited for while another program holds it); false when the server did not
		// come up, with the reason in f_Log.
		bool f_Restart()
		{
			f_Kill();
			m_bReady = fp_Start();
			return m_bReady;
		}

		// f_Restart with other faults (fs_Fault texts; empty: none): the fault counts begin anew, and
		// later restarts keep these faults.
		bool f_RestartWithFaults(std::string const &_Faults)
		{
			m_Command = m_BaseCommand + _Faults;
			return f_Restart();
		}

		// How often the server has answered a fault since it was first started ("fault <stage> <code>"
		// lines of its log, which is appended to across restarts).
		int f_FaultsAnswered(std::string const &_Stage, int _Code) const
		{
			std::string Log = fs_ReadFile(CPeerProcess::fs_ToWindowsPath(m_OutUnix + "/peer.log")).value_or(std::string());
			std::string Line = "fault " + _Stage + " " + std::to_string(_Code) + "\n";
			int Count = 0;
			for (size_t At = 0; (At = Log.find(Line, At)) != std::string::npos; At += Line.size())
				++Count;
			return Count;
		}

		bool f_IsReady() const
		{
			return m_bReady;
		}
		// Whether the server runs (started, not killed, not ended by itself).
		bool f_IsRunning()
		{
			return m_pProcess && m_bReady && !m_pProcess->f_HasExited();
		}
		// Whether the server was started with faults (the constructor's or f_RestartWithFaults's).
		bool f_HasFaults() const
		{
			return m_Command != m_BaseCommand;
		}
		int f_GetPort() const
		{
			return m_Port;
		}
		std::string f_Log() const
		{
			return m_pProcess ? m_pProcess->f_Log() : m_StartError;
		}

		// The parsed fields of the _Index-th delivered message (from 1), waiting at most _Seconds.
		std::optional<CFields> f_WaitForMessage(int _Index, double _Seconds)
		{
			std::wstring Path = m_Out.f_WindowsOf(std::to_string(_Index) + ".txt");
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			for (;;)
			{
				if (auto Fields = fs_ReadFields(Path))
					return Fields;
				if (std::chrono::steady_clock::now() >= Deadline)
					return std::nullopt;
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
		}

		// The folder holding every delivered message: <n>.eml as received, <n>.txt its parse.
		CTempFolder const &f_Folder() const
		{
			return m_Out;
		}

		// How many messages have arrived so far. Messages are never removed (a restart numbers on), so the
		// count goes on from the last one seen: callers that wait for a mail ask once per message, and
		// counting from 1 each time cost minutes under Wine once thousands had arrived.
		int f_GetMessageCount() const
		{
			int Count = m_nSeen.load();
			while (GetFileAttributesW(m_Out.f_WindowsOf(std::to_string(Count + 1) + ".txt").c_str()) != INVALID_FILE_ATTRIBUTES)
				++Count;
			// A demo's watcher thread may count beside the test's: the larger count stays.
			int Seen = m_nSeen.load();
			while (Seen < Count && !m_nSeen.compare_exchange_weak(Seen, Count))
			{
			}
			return Count;
		}

		// The bytes of the _Index-th message as the server received them.
		std::string f_GetRawMessage(int _Index) const
		{
			return fs_ReadFile(m_Out.f_WindowsOf(std::to_string(_Index) + ".eml")).value_or(std::string());
		}

	private:
		// Waiting by connecting would make a connection of its own (the faults and the connection numbers
		// count only the client's): the launcher says when the server's process listens.
		bool fp_Start()
		{
			std::vector<int> Ports{m_Port};
			m_pProcess.reset();
			m_StartError.clear();
			std::unique_ptr<CPeerProcess> pPeer = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &_Ports) {
					return std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/smtp_peer.py --port "
							+ std::to_string(_Ports[0]) + m_Command,
						m_OutUnix + "/peer.log");
				},
				Ports, false, 20.0, m_StartError);
			if (!pPeer)
				return false;
			m_Port = Ports[0];
			m_pProcess = std::move(pPeer);
			return true;
		}

		static std::optional<std::string> fs_ReadFile(std::wstring const &_Path)
		{
			return CPeerProcess::fs_ReadFile(_Path);
		}

		static std::optional<CFields> fs_ReadFields(std::wstring const &_Path)
		{
			std::optional<std::string> Text = fs_ReadFile(_Path);
			if (!Text)
				return std::nullopt;
			CFields Fields;
			size_t Position = 0;
			while (Position < Text->size())
			{
				size_t End = Text->find('\n', Position);
				if (End == std::string::npos)
					End = Text->size();
				std::string Line = Text->substr(Position, End - Position);
				Position = End + 1;
				size_t Equal = Line.find('=');
				if (Equal == std::string::npos)
					continue;
				std::string Value;
				for (size_t i = Equal + 1; i < Line.size(); ++i)
				{
					if (Line[i] == '\\' && i + 1 < Line.size())
					{
						char Next = Line[++i];
						Value += Next == 'n' ? '\n' : Next == 'r' ? '\r' : Next;
					}
					else
						Value += Line[i];
				}
				Fields[Line.substr(0, Equal)] = Value;
			}
			return Fields;
		}

		CTempFolder m_Out;
		std::string m_BaseCommand;
		std::string m_Command;
		std::string m_OutUnix;
		int m_Port = 0;
		bool m_bReady = false;
		std::string m_StartError;
		std::unique_ptr<CPeerProcess> m_pProcess;
		mutable std::atomic<int> m_nSeen{0};
	};
}
