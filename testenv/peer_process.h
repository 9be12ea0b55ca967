#pragma once

// A Linux peer (slapd, a KDC, an SMTP server, openssl s_server, the simulated server) started by a
// test program that runs under Wine. Wine starts a Linux program from CreateProcessW but returns a
// handle that can be neither waited on nor killed, so the peer runs under testenv/peers/launch.py,
// which ties its life to a TCP "lease" held here: destroying the fixture, or the test process
// ending in any way (a crash included), stops the peer's whole process group. Through the lease the
// fixture also learns the peer's process id and exit code and can stop or kill it on demand.
// Built on Winsock and plain Windows calls only, so a fault in the code under test cannot affect it.
//
//
// A peer that listens is started so that no other program can take its port between a pick and the
// bind: it binds port 0 itself and the fixture asks the launcher which port its processes listen on
// (fs_StartListening with port 0), or, for a peer that cannot bind port 0 (slapd takes 0 for its
// default port), it is given free ports and started again on fresh ones when its output says that a
// port was taken. Either way the fixture waits until the peer's own processes listen on the ports
// (the launcher reads them from /proc), never until "something" answers on them.
//
//   std::vector<int> Ports{0};
//   auto pPeer = CPeerProcess::fs_StartListening(
//       [&](std::vector<int> const &_Ports) { return std::make_unique<CPeerProcess>("exec server --port " + std::to_string(_Ports[0]), Log); },
//       Ports, true, 20.0, Error);   // Ports[0] is the port it got

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace NVelTest
{
	class CPeerProcess
	{
	public:
		// _Command is run by /bin/sh -c in _UnixCwd (empty: the launcher's own folder). Output of the
		// peer goes to _UnixLogFile (appended; empty: discarded). Throws std::runtime_error when the
		// launcher does not report within _StartSeconds.
		explicit CPeerProcess(std::string const &_Command, std::string const &_UnixLogFile = {}, std::string const &_UnixCwd = {},
			double _StartSeconds = 20.0)
			: m_LogFile(_UnixLogFile)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			// The log is appended to across restarts: this start's output begins here.
			m_LogStart = fp_ReadLog().size();

			// Any program on the machine may connect to the lease's port: a connection counts as the launcher's
			// only when its first line carries this start's token, and the queue is long, so that others
			// connecting meanwhile neither take the launcher's place nor keep it out.
			SOCKET Listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address = fs_Loopback(0);
			int Length = sizeof(Address);
			if (Listen == INVALID_SOCKET || bind(Listen, (sockaddr *)&Address, sizeof(Address)) != 0 || listen(Listen, SOMAXCONN) != 0
				|| getsockname(Listen, (sockaddr *)&Address, &Length) != 0)
			{
				closesocket(Listen);
				WSACleanup();
				throw std::runtime_error("peer: cannot open the lease socket");
			}
			std::string const Token = fs_Token();
			if (ms_fOnLeaseListening)
				ms_fOnLeaseListening(ntohs(Address.sin_port));

			std::string Launch = "/usr/bin/python3 " + fs_RepoRoot() + "/testenv/peers/launch.py --lease " + std::to_string(ntohs(Address.sin_port))
				+ " --token " + Token + " --cmd-hex " + fs_Hex(_Command);
			if (!_UnixLogFile.empty())
				Launch += " --log " + fs_Hex(_UnixLogFile, true);
			if (!_UnixCwd.empty())
				Launch += " --cwd " + fs_Hex(_UnixCwd, true);
			std::wstring CommandLine(Launch.begin(), Launch.end());
			STARTUPINFOW StartInfo{};
			StartInfo.cb = sizeof(StartInfo);
			PROCESS_INFORMATION ProcessInfo{};
			auto Start = std::chrono::steady_clock::now();
			if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &StartInfo, &ProcessInfo))
			{
				DWORD Error = GetLastError();
				closesocket(Listen);
				WSACleanup();
				throw std::runtime_error("peer: cannot start the launcher (" + std::to_string(Error) + ")");
			}
			double CreateSeconds = fs_SecondsSince(Start);
			// For a Unix program Wine returns no process handle and leaves the thread handle holding
			// whatever it held, sometimes the value of a live handle (this lease socket, measured): close
			// them only when a real process handle came back.
			if (ProcessInfo.hProcess)
			{
				CloseHandle(ProcessInfo.hThread);
				CloseHandle(ProcessInfo.hProcess);
			}

			std::string Others;
			double LauncherSeconds = fp_AcceptLauncher(Listen, Token, Start, _StartSeconds, Others);
			closesocket(Listen);
			// What the start took, for the messages: the launcher's own start shows whether the machine or
			// the connection was slow.
			auto fTimes = [&] {
				char Text[160];
				snprintf(Text, sizeof(Text), " (CreateProcess %.2f s, %.2f s since; the launcher connected %.2f s after its start)", CreateSeconds,
					fs_SecondsSince(Start) - CreateSeconds, LauncherSeconds);
				return Text + (Others.empty() ? std::string() : "; connections that were not the launcher's: " + Others);
			};
			// A constructor that throws has no destructor run: the lease (which a launcher that starts late would
			// follow) is closed here.
			auto fFail = [&](std::string const &_Text) {
				if (m_Lease != INVALID_SOCKET)
					closesocket(m_Lease);
				m_Lease = INVALID_SOCKET;
				WSACleanup();
				throw std::runtime_error(_Text);
			};
			if (m_Lease == INVALID_SOCKET)
				fFail("peer: the launcher did not connect within " + std::to_string(int(_StartSeconds)) + " s" + fTimes() + ": " + _Command);
			std::string Line;
			if (!fp_ReadLine(Line, _StartSeconds) || Line.rfind("pid ", 0) != 0)
				fFail("peer: the launcher did not start the command" + fTimes() + (Line.empty() ? "" : ", it said '" + Line + "'") + ": " + _Command);
			m_Pid = std::atoi(Line.c_str() + 4);
			if (!Others.empty())
			{
				// Seen in a passing run too, in the test's output.
				fprintf(stderr, "peer: turned away from the lease of '%s': %s\n", _Command.c_str(), Others.c_str());
				fflush(stderr);
			}
		}

		~CPeerProcess()
		{
			if (m_Lease != INVALID_SOCKET)
				closesocket(m_Lease);
			WSACleanup();
		}

		CPeerProcess(CPeerProcess const &) = delete;
		CPeerProcess &operator=(CPeerProcess const &) = delete;

		int f_Pid() const
		{
			return m_Pid;
		}

		// SIGTERM (then SIGKILL after _GraceSeconds, when its leader has not ended by then) to the peer's
		// group; returns its exit code, or nothing when it has not ended within _Seconds.
		std::optional<int> f_Stop(double _Seconds = 10.0, double _GraceSeconds = 3.0)
		{
			char Order[64];
			std::snprintf(Order, sizeof(Order), "term %.1f\n", _GraceSeconds);
			fp_Send(Order);
			return f_WaitExit(_Seconds);
		}

		// SIGKILL at once: the peer "goes away" as after a crash.
		std::optional<int> f_Kill(double _Seconds = 10.0)
		{
			fp_Send("kill\n");
			return f_WaitExit(_Seconds);
		}

		// The exit code once the peer has ended (negative: the signal), or nothing after _Seconds.
		std::optional<int> f_WaitExit(double _Seconds)
		{
			if (m_ExitCode)
				return m_ExitCode;
			std::string Line;
			while (fp_ReadLine(Line, _Seconds))
			{
				if (Line.rfind("exit ", 0) == 0)
				{
					m_ExitCode = std::atoi(Line.c_str() + 5);
					break;
				}
			}
			return m_ExitCode;
		}

		bool f_HasExited()
		{
			return f_WaitExit(0.0).has_value();
		}

		// The peer's output so far (the log file given to the constructor), for failure messages.
		std::string f_Log() const
		{
			return fp_ReadLog();
		}

		// Whether this start's output says that an address the peer wanted was taken: EADDRINUSE's text,
		// which slapd (with any debug level but 0), krb5kdc, openssl and Python all print (asyncio in
		// lower case).
		bool f_SaysPortTaken() const
		{
			std::string Log = fp_ReadLog();
			if (Log.size() <= m_LogStart)
				return false;
			Log.erase(0, m_LogStart);
			for (char &Char : Log)
				Char = char(tolower((unsigned char)Char));
			return Log.find("address already in use") != std::string::npos;
		}

		// The TCP ports the peer's processes listen on right now, in the order of their sockets (the
		// launcher reads them from /proc); empty while none, nothing once the peer has ended.
		std::optional<std::vector<int>> f_ListeningPorts(double _Seconds = 10.0)
		{
			if (m_ExitCode)
				return std::nullopt;
			fp_Send("ports\n");
			std::string Line;
			while (fp_ReadLine(Line, _Seconds))
			{
				if (Line.rfind("exit ", 0) == 0)
					m_ExitCode = std::atoi(Line.c_str() + 5);
				else if (Line.rfind("ports", 0) == 0)
				{
					if (m_ExitCode)
						return std::nullopt;
					std::vector<int> Ports;
					for (size_t At = Line.find(' '); At != std::string::npos; At = Line.find(' ', At + 1))
						Ports.push_back(std::atoi(Line.c_str() + At + 1));
					return Ports;
				}
			}
			return std::nullopt;
		}

		// Polls until the peer listens on at least _nPorts TCP ports; the ports (as f_ListeningPorts), or
		// empty when the peer ended first or _Seconds passed.
		std::vector<int> f_WaitListening(size_t _nPorts, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			for (;;)
			{
				std::optional<std::vector<int>> Ports = f_ListeningPorts();
				if (!Ports)
					return {};
				if (Ports->size() >= _nPorts && _nPorts > 0)
					return *Ports;
				if (std::chrono::steady_clock::now() >= Deadline)
					return {};
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		}

		// For the fixture's own test: called with the lease's port after it listens, before the launcher starts.
		inline static std::function<void(int _Port)> ms_fOnLeaseListening;

		// How long the last start of fs_StartListening is waited for after its deadline.
		static constexpr double mc_LastStartSeconds = 10.0;

		// Makes the peer for the ports it is to listen on (0: a port of its own choosing).
		using FStartOnPorts = std::function<std::unique_ptr<CPeerProcess>(std::vector<int> const &_Ports)>;

		// Starts a peer that listens on io_Ports and waits until its own processes do, at most _Seconds.
		//   io_Ports {0}: the peer binds port 0 itself; io_Ports gets the port it got.
		//   io_Ports given: when the peer ends saying that a port was taken, it is started again, on fresh
		//                   free ports with _bFreshPorts (io_Ports then gets them), else on the same ports
		//                   (a restart that must keep them) until they are free again.
		// Null with o_Error (and the peer's output) when the peer did not come up within _Seconds (and
		// mc_LastStartSeconds for the start under way then).
		static std::unique_ptr<CPeerProcess> fs_StartListening(FStartOnPorts const &_fStart, std::vector<int> &io_Ports, bool _bFreshPorts, double _Seconds,
			std::string &o_Error)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			bool bOwn = io_Ports.size() == 1 && io_Ports[0] == 0;
			for (int nStarts = 1;; ++nStarts)
			{
				std::unique_ptr<CPeerProcess> pPeer = _fStart(io_Ports);
				// A start made before the deadline is seen through (it listens or ends), so that the answer
				// says why the last one failed.
				double Left = std::chrono::duration<double>(Deadline - std::chrono::steady_clock::now()).count();
				std::vector<int> Ports = pPeer->f_WaitListening(io_Ports.size(), std::max(Left, mc_LastStartSeconds));
				bool bListening = !Ports.empty();
				for (size_t i = 0; bListening && !bOwn && i < io_Ports.size(); ++i)
					bListening = std::find(Ports.begin(), Ports.end(), io_Ports[i]) != Ports.end();
				if (bListening)
				{
					if (bOwn)
						io_Ports = {Ports[0]};
					return pPeer;
				}
				bool bTaken = !bOwn && pPeer->f_WaitExit(0.0) && pPeer->f_SaysPortTaken();
				if (!bTaken || std::chrono::steady_clock::now() >= Deadline)
				{
					std::string Ports;
					for (int Port : io_Ports)
						Ports += (Ports.empty() ? "" : ", ") + std::to_string(Port);
					o_Error = std::string(bTaken ? "the port was still taken" : pPeer->f_HasExited() ? "the peer ended" : "the peer did not listen") + " (ports "
						+ Ports + ", start " + std::to_string(nStarts) + "): " + pPeer->f_Log();
					return nullptr;
				}
				pPeer.reset();
				if (_bFreshPorts)
				{
					for (size_t i = 0; i < io_Ports.size(); ++i)
					{
						int Port;
						do
							Port = fs_FreePort();
						while (std::find(io_Ports.begin(), io_Ports.begin() + i, Port) != io_Ports.begin() + i);
						io_Ports[i] = Port;
					}
				}
				else
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		}

		// A port on 127.0.0.1 that was free a moment ago: a peer given it must be started with
		// fs_StartListening, which starts it again when another program took the port meanwhile.
		static int fs_FreePort()
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			SOCKET Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
			sockaddr_in Address = fs_Loopback(0);
			int Length = sizeof(Address);
			int Port = 0;
			if (bind(Socket, (sockaddr *)&Address, sizeof(Address)) == 0 && getsockname(Socket, (sockaddr *)&Address, &Length) == 0)
				Port = ntohs(Address.sin_port);
			closesocket(Socket);
			WSACleanup();
			return Port;
		}

		// Polls until something accepts connections on 127.0.0.1:_Port, at most _Seconds.
		static bool fs_WaitForPort(int _Port, double _Seconds)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			bool bOpen = false;
			while (!bOpen)
			{
				SOCKET Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
				sockaddr_in Address = fs_Loopback(_Port);
				bOpen = connect(Socket, (sockaddr *)&Address, sizeof(Address)) == 0;
				closesocket(Socket);
				if (bOpen || std::chrono::steady_clock::now() >= Deadline)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			WSACleanup();
			return bOpen;
		}

		// A text as one word of a /bin/sh command line (in single quotes).
		static std::string fs_ShellQuote(std::string const &_Text)
		{
			std::string Result = "'";
			for (char Char : _Text)
				Result += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
			return Result + "'";
		}

		// Unix path of the repository (VEL_ROOT, exported by scripts/env.sh).
		static std::string fs_RepoRoot()
		{
			char const *pRoot = std::getenv("VEL_ROOT");
			if (!pRoot || !*pRoot)
				throw std::runtime_error("peer: VEL_ROOT is not set (run the tests through ctest or scripts/env.sh)");
			return pRoot;
		}

		// A whole file's bytes; nothing when it cannot be opened.
		// A Linux process's state letter as /proc shows it ("T" stopped, "Z" ended and not reaped, "S" or
		// "R" running), "gone" without the process.
		static std::string fs_ProcessState(int _Pid)
		{
			auto Stat = fs_ReadFile(fs_ToWindowsPath("/proc/" + std::to_string(_Pid) + "/stat"));
			size_t End = Stat ? Stat->rfind(')') : std::string::npos;
			if (End == std::string::npos || End + 2 >= Stat->size())
				return "gone";
			return Stat->substr(End + 2, 1);
		}

		static std::optional<std::string> fs_ReadFile(std::wstring const &_Path)
		{
			FILE *pFile = _wfopen(_Path.c_str(), L"rb");
			if (!pFile)
				return std::nullopt;
			std::string Text;
			char Buffer[65536];
			size_t nRead;
			while ((nRead = fread(Buffer, 1, sizeof(Buffer), pFile)) > 0)
				Text.append(Buffer, nRead);
			fclose(pFile);
			return Text;
		}

		// Wine's own path translation, looked up at run time (absent on Windows).
		static std::string fs_ToUnixPath(std::wstring const &_Windows)
		{
			using FToUnix = char *(__cdecl *)(wchar_t const *);
			auto fToUnix = (FToUnix)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
			if (!fToUnix)
				throw std::runtime_error("peer: not running under Wine");
			char *pUnix = fToUnix(_Windows.c_str());
			if (!pUnix)
				throw std::runtime_error("peer: no Unix path for a Windows path");
			std::string Result = pUnix;
			HeapFree(GetProcessHeap(), 0, pUnix);
			return Result;
		}

		static std::wstring fs_ToWindowsPath(std::string const &_Unix)
		{
			using FToDos = wchar_t *(__cdecl *)(char const *);
			auto fToDos = (FToDos)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name");
			if (!fToDos)
				throw std::runtime_error("peer: not running under Wine");
			wchar_t *pDos = fToDos(_Unix.c_str());
			if (!pDos)
				throw std::runtime_error("peer: no Windows path for " + _Unix);
			std::wstring Result = pDos;
			HeapFree(GetProcessHeap(), 0, pDos);
			return Result;
		}

	private:
		static sockaddr_in fs_Loopback(int _Port)
		{
			sockaddr_in Address{};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(u_short(_Port));
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			return Address;
		}

		// Paths go to the launcher as plain text when they need no quoting, otherwise the launcher
		// would need a second decoding rule: refuse what a Windows command line could split.
		static std::string fs_Hex(std::string const &_Text, bool _bPlain = false)
		{
			if (_bPlain)
			{
				for (char Char : _Text)
				{
					if (Char == ' ' || Char == '"' || Char == '\t')
						throw std::runtime_error("peer: path with blanks or quotes: " + _Text);
				}
				return _Text;
			}
			static char const c_Digits[] = "0123456789abcdef";
			std::string Result;
			for (unsigned char Char : _Text)
			{
				Result += c_Digits[Char >> 4];
				Result += c_Digits[Char & 15];
			}
			return Result;
		}

		static double fs_SecondsSince(std::chrono::steady_clock::time_point _Start)
		{
			return std::chrono::duration<double>(std::chrono::steady_clock::now() - _Start).count();
		}

		// A token no other start of this or another test program shares.
		static std::string fs_Token()
		{
			static std::atomic<uint32_t> s_nStarts{0};
			LARGE_INTEGER Now;
			QueryPerformanceCounter(&Now);
			char Text[64];
			snprintf(Text, sizeof(Text), "%lx-%x-%llx", GetCurrentProcessId(), unsigned(++s_nStarts), (unsigned long long)Now.QuadPart);
			return Text;
		}

		// Sets m_Lease to the launcher's connection, the one whose first line is "hello <_Token> <s>", within
		// _Seconds of _Start, and m_Pending to what it sent after that line. Other connections are watched
		// beside it (one that stays silent must not keep the launcher waiting), closed, and described in
		// io_Others. The seconds the launcher took from its start to the connection, or -1.
		double fp_AcceptLauncher(SOCKET _Listen, std::string const &_Token, std::chrono::steady_clock::time_point _Start, double _Seconds, std::string &io_Others)
		{
			struct CCandidate
			{
				SOCKET m_Socket;
				int m_Port;
				std::string m_Received;
			};
			std::vector<CCandidate> Candidates;
			std::string const Hello = "hello " + _Token + " ";
			auto fDescribe = [&](CCandidate const &_Candidate, char const *_pHow) {
				std::string Sent = _Candidate.m_Received.substr(0, 40);
				for (char &Char : Sent)
					Char = Char >= 32 && Char < 127 ? Char : '.';
				char Text[96];
				snprintf(Text, sizeof(Text), "from port %d at %.1f s, %s, sent '", _Candidate.m_Port, fs_SecondsSince(_Start), _pHow);
				io_Others += (io_Others.empty() ? "" : "; ") + std::string(Text) + Sent + "'";
			};
			double Result = -1;
			while (m_Lease == INVALID_SOCKET)
			{
				double Left = _Seconds - fs_SecondsSince(_Start);
				if (Left <= 0)
					break;
				fd_set Read;
				FD_ZERO(&Read);
				FD_SET(_Listen, &Read);
				for (auto const &Candidate : Candidates)
					FD_SET(Candidate.m_Socket, &Read);
				timeval Timeout{long(Left), long((Left - long(Left)) * 1e6)};
				if (select(0, &Read, nullptr, nullptr, &Timeout) <= 0)
					continue;
				if (FD_ISSET(_Listen, &Read) && Candidates.size() < FD_SETSIZE - 1)
				{
					sockaddr_in From{};
					int FromLength = sizeof(From);
					SOCKET Socket = accept(_Listen, (sockaddr *)&From, &FromLength);
					if (Socket != INVALID_SOCKET)
						Candidates.push_back({Socket, ntohs(From.sin_port), {}});
				}
				for (size_t i = 0; i < Candidates.size();)
				{
					CCandidate &Candidate = Candidates[i];
					if (!FD_ISSET(Candidate.m_Socket, &Read))
					{
						++i;
						continue;
					}
					char Buffer[256];
					int nRead = recv(Candidate.m_Socket, Buffer, sizeof(Buffer), 0);
					if (nRead > 0)
						Candidate.m_Received.append(Buffer, size_t(nRead));
					size_t End = Candidate.m_Received.find('\n');
					bool bHello = End != std::string::npos && Candidate.m_Received.rfind(Hello, 0) == 0;
					if (bHello && m_Lease == INVALID_SOCKET)
					{
						m_Lease = Candidate.m_Socket;
						m_Pending = Candidate.m_Received.substr(End + 1);
						Result = std::atof(Candidate.m_Received.c_str() + Hello.size());
					}
					else if (nRead <= 0 || End != std::string::npos || Candidate.m_Received.size() > 4096)
					{
						fDescribe(Candidate, nRead <= 0 ? "closed" : "not the launcher's");
						closesocket(Candidate.m_Socket);
					}
					else
					{
						++i;
						continue;
					}
					Candidates.erase(Candidates.begin() + ptrdiff_t(i));
				}
			}
			for (auto const &Candidate : Candidates)
			{
				fDescribe(Candidate, "silent");
				closesocket(Candidate.m_Socket);
			}
			return Result;
		}

		std::string fp_ReadLog() const
		{
			if (m_LogFile.empty())
				return {};
			return fs_ReadFile(fs_ToWindowsPath(m_LogFile)).value_or(std::string());
		}

		void fp_Send(char const *_pText)
		{
			if (m_Lease != INVALID_SOCKET)
				send(m_Lease, _pText, int(strlen(_pText)), 0);
		}

		// One line from the lease; false when none arrives within _Seconds or the lease is closed.
		bool fp_ReadLine(std::string &o_Line, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (true)
			{
				size_t End = m_Pending.find('\n');
				if (End != std::string::npos)
				{
					o_Line = m_Pending.substr(0, End);
					m_Pending.erase(0, End + 1);
					return true;
				}
				if (m_Lease == INVALID_SOCKET)
					return false;
				auto Left = std::chrono::duration_cast<std::chrono::microseconds>(Deadline - std::chrono::steady_clock::now()).count();
				if (Left < 0)
					Left = 0;
				fd_set Read;
				FD_ZERO(&Read);
				FD_SET(m_Lease, &Read);
				timeval Timeout{long(Left / 1000000), long(Left % 1000000)};
				if (select(0, &Read, nullptr, nullptr, &Timeout) != 1)
					return false;
				char Buffer[256];
				int nRead = recv(m_Lease, Buffer, sizeof(Buffer), 0);
				if (nRead <= 0)
				{
					closesocket(m_Lease);
					m_Lease = INVALID_SOCKET;
					continue;
				}
				m_Pending.append(Buffer, size_t(nRead));
			}
		}

		SOCKET m_Lease = INVALID_SOCKET;
		int m_Pid = 0;
		std::optional<int> m_ExitCode;
		std::string m_LogFile;
		size_t m_LogStart = 0;
		std::string m_Pending;
	};
}
