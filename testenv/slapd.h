#pragma once

// A directory server (slapd) for tests that run under Wine: its own folder, a fresh database, a
// certificate made for it, plain LDAP and LDAPS on free loopback ports, and the project's
// directory-like schema (testenv/peers/slapd: sAMAccountName, userPrincipalName, objectGUID as 16
// raw bytes, userAccountControl; memberOf kept by the overlay). Data goes in through ldapadd, not
// slapadd, so that the overlay fills memberOf.
//
//   CSlapd Server;                       // started, suffix entry present
//   Server.f_AddLdif(Ldif);              // any LDIF text (generated directories too)
//   ... ldap://127.0.0.1:Server.f_Port() ... ldaps://127.0.0.1:Server.f_SslPort()
//   Server.f_Kill();                     // the server goes away, as after a crash
//   Server.f_Stop();                     // the server is stopped (SIGTERM)
//   Server.f_Restart();                  // after either: the same server, ports and data
//   Server.f_Freeze();                   // SIGSTOP: connections stay up, nothing answers
//   Server.f_Thaw();                     // SIGCONT: it answers again, what was asked meanwhile too
//   { CFrozenSlapd Frozen(Server, 60.0); ... }   // frozen, thawed at the latest after 60 s or at the
//                                                // scope's end, so a client that waits forever fails
//                                                // its test on time instead of hanging it
//
// Reconfigured while it runs: a server made with fs_LiveConfig() at the end of its extra
// configuration also serves cn=config (its own settings as entries) and cn=Monitor (its counters).
//   CSlapd Server(CSlapd::fs_LiveConfig());
//   Server.f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\n"
//                         "add: olcRestrict\nolcRestrict: read\n\n");   // reads refused from now on
//   Server.f_CompletedSearches();        // searches the server has answered so far
//   Server.f_OpenConnections();          // connections open at it now
// Changes made through cn=config last until the server stops (f_Restart reads slapd.conf again).
//
// What the server was asked (its stats log, debug level 256): a server made with the log on
//   CSlapd Server({}, CSlapd::ELog::Stats);
//   Server.f_Searches();                 // every search it answered so far: base, filter as slapd
//                                        // shows it ("(cn=a\2Aq)", bytes above 0x7F as \C3\A9), its
//                                        // result code and the entries it sent
//
// Everything runs as Linux processes through CPeerProcess: the server dies with the fixture or
// with the test process, and its folder is removed by the fixture.

#include "testenv/frozen_peer.h"
#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace NVelTest
{
	class CSlapd
	{
	public:
		static constexpr char const *mc_pSuffix = "dc=vel,dc=test";
		static constexpr char const *mc_pRootDN = "cn=admin,dc=vel,dc=test";
		static constexpr char const *mc_pRootPassword = "admin-secret";
		// The live configuration (fs_LiveConfig): its administrator and the database's own entry.
		static constexpr char const *mc_pConfigDN = "cn=config-admin,cn=config";
		static constexpr char const *mc_pConfigPassword = "config-secret";
		static constexpr char const *mc_pDatabaseConfig = "olcDatabase={1}mdb,cn=config";

		// Extra configuration that opens cn=config to mc_pConfigDN and cn=Monitor to anyone. It ends the
		// data database's section, so it goes last.
		static std::string fs_LiveConfig()
		{
			return std::string("database config\nrootdn \"") + mc_pConfigDN + "\"\nrootpw " + mc_pConfigPassword
				+ "\nmoduleload back_monitor\ndatabase monitor\naccess to * by * read\n";
		}

		enum class ELog
		{
			None, // what slapd always prints
			Stats // every operation and its result (f_Searches)
		};

		// One search as the stats log shows it.
		struct CSearch
		{
			std::string m_Base;
			std::string m_Filter;
			int m_Result = -1;  // the LDAP result code; -1 while it has not answered
			int m_nEntries = -1; // entries sent
		};

		// _ExtraConfig is appended to the configuration, inside the database's section (limits for a
		// user, for one).
		explicit CSlapd(std::string const &_ExtraConfig = {}, ELog _Log = ELog::None)
			: m_Log(_Log)
		{
			m_UnixDir = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			CreateDirectoryW(m_Folder.f_WindowsOf("db").c_str(), nullptr);
			fp_Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -days 2 -keyout "
				+ m_UnixDir + "/key.pem -out " + m_UnixDir + "/cert.pem");

			std::string Peers = CPeerProcess::fs_RepoRoot() + "/testenv/peers/slapd";
			std::string Config = fg_ReadRaw(CPeerProcess::fs_ToWindowsPath(Peers + "/slapd.conf.in"));
			if (Config == "<missing>")
				throw std::runtime_error("slapd: no configuration template in " + Peers);
			fs_ReplaceAll(Config, "@DIR@", m_UnixDir);
			fs_ReplaceAll(Config, "@SCHEMA@", Peers + "/directory.schema");
			fs_ReplaceAll(Config, "@SUFFIX@", mc_pSuffix);
			fs_ReplaceAll(Config, "@ROOTDN@", mc_pRootDN);
			fs_ReplaceAll(Config, "@ROOTPW@", mc_pRootPassword);
			if (!_ExtraConfig.empty())
				Config += "\n" + _ExtraConfig + "\n";
			if (!fg_WriteRaw(m_Folder.f_WindowsOf("slapd.conf"), Config))
				throw std::runtime_error("slapd: cannot write the configuration");

			// slapd takes port 0 for its default port: it gets two free ports, and two fresh ones when it
			// says that one was taken meanwhile.
			m_Port = CPeerProcess::fs_FreePort();
			do
				m_SslPort = CPeerProcess::fs_FreePort();
			while (m_SslPort == m_Port);
			fp_Start(true);

			f_AddLdif(std::string("dn: ") + mc_pSuffix + "\nobjectClass: dcObject\nobjectClass: organization\ndc: vel\no: vel\n");
		}

		~CSlapd()
		{
			// Killed rather than stopped: the database is thrown away anyway, and a stop costs seconds.
			if (m_pServer)
				m_pServer->f_Kill();
			m_pServer.reset();
		}

		CSlapd(CSlapd const &) = delete;
		CSlapd &operator=(CSlapd const &) = delete;

		int f_Port() const
		{
			return m_Port;
		}
		int f_SslPort() const
		{
			return m_SslPort;
		}
		std::string f_Url() const
		{
			return "ldap://127.0.0.1:" + std::to_string(m_Port);
		}
		std::string const &f_UnixDir() const
		{
			return m_UnixDir;
		}
		CTempFolder const &f_Folder() const
		{
			return m_Folder;
		}
		std::string f_Log() const
		{
			return m_pServer ? m_pServer->f_Log() : std::string();
		}

		// Adds the entries of an LDIF text as the administrator; throws with ldapadd's output when
		// any entry is refused.
		void f_AddLdif(std::string const &_Ldif)
		{
			fp_LdapTool("ldapadd", _Ldif);
		}

		// Changes entries (changetype records) as the administrator.
		void f_ModifyLdif(std::string const &_Ldif)
		{
			fp_LdapTool("ldapmodify", _Ldif);
		}

		// Changes cn=config entries (changetype records) as the configuration's administrator; needs
		// fs_LiveConfig. Throws with ldapmodify's output when a change is refused.
		void f_ModifyConfig(std::string const &_Ldif)
		{
			std::string Name = "config_" + std::to_string(++m_nCommands) + ".ldif";
			if (!fg_WriteRaw(m_Folder.f_WindowsOf(Name), _Ldif))
				throw std::runtime_error("slapd: cannot write " + Name);
			fp_Run(std::string("ldapmodify -x -H ") + f_Url() + " -D " + mc_pConfigDN + " -w " + mc_pConfigPassword + " -f " + m_UnixDir + "/" + Name);
		}

		// Search operations the server has completed since it started, this question not counted; needs
		// fs_LiveConfig.
		int64_t f_CompletedSearches()
		{
			return fp_MonitorCounter("cn=Search,cn=Operations,cn=Monitor", "monitorOpCompleted");
		}

		// Connections open at the server now, this question's own counted; needs fs_LiveConfig.
		int64_t f_OpenConnections()
		{
			return fp_MonitorCounter("cn=Current,cn=Connections,cn=Monitor", "monitorCounter");
		}

		// The searches the server received, in the order they came, each with its result once it answered
		// (needs ELog::Stats). A search's request is logged before it is answered; its result just after:
		// _WaitSeconds waits that long at most for every search logged to show its result.
		std::vector<CSearch> f_Searches(double _WaitSeconds = 5.0) const
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_WaitSeconds * 1000));
			while (true)
			{
				std::vector<CSearch> Searches = fs_ParseSearches(f_Log());
				bool bAnswered = true;
				for (CSearch const &Search : Searches)
					bAnswered = bAnswered && Search.m_Result >= 0;
				if (bAnswered || std::chrono::steady_clock::now() >= Deadline)
					return Searches;
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		}

		// The searches of a stats log text: "conn=C op=O SRCH base="..." scope=S deref=D filter="..."",
		// then "conn=C op=O SEARCH RESULT tag=101 err=E ... nentries=N".
		static std::vector<CSearch> fs_ParseSearches(std::string const &_Log)
		{
			std::vector<CSearch> Searches;
			std::map<std::string, size_t> Open; // "conn=C op=O" -> its search
			auto fField = [](std::string const &_Line, std::string const &_Key, bool _bQuoted) {
				size_t Position = _Line.find(" " + _Key + "=");
				if (Position == std::string::npos)
					return std::string();
				Position += _Key.size() + 2;
				if (!_bQuoted)
					return _Line.substr(Position, _Line.find(' ', Position) - Position);
				// Quoted: up to the last quote of the line (a filter may hold quotes).
				size_t End = _Line.rfind('"');
				return End > Position ? _Line.substr(Position + 1, End - Position - 1) : std::string();
			};
			size_t Start = 0;
			while (Start < _Log.size())
			{
				size_t End = _Log.find('\n', Start);
				if (End == std::string::npos)
					End = _Log.size();
				std::string Line = _Log.substr(Start, End - Start);
				Start = End + 1;
				size_t Conn = Line.find("conn=");
				size_t Op = Line.find(" op=", Conn == std::string::npos ? 0 : Conn);
				if (Conn == std::string::npos || Op == std::string::npos)
					continue;
				size_t OpEnd = Line.find(' ', Op + 1);
				std::string Key = Line.substr(Conn, OpEnd - Conn);
				std::string Rest = Line.substr(OpEnd);
				if (Rest.rfind(" SRCH base=", 0) == 0)
				{
					CSearch Search;
					Search.m_Base = fField(Rest.substr(0, Rest.find(" scope=")), "base", true);
					Search.m_Filter = fField(Rest, "filter", true);
					Open[Key] = Searches.size();
					Searches.push_back(Search);
				}
				else if (Rest.rfind(" SEARCH RESULT ", 0) == 0 && Open.count(Key))
				{
					CSearch &Search = Searches[Open[Key]];
					Search.m_Result = std::atoi(fField(Rest, "err", false).c_str());
					Search.m_nEntries = std::atoi(fField(Rest, "nentries", false).c_str());
					Open.erase(Key);
				}
			}
			return Searches;
		}

		// Whether the server runs (not stopped, killed or ended by itself since its last start).
		bool f_IsRunning()
		{
			return m_pServer && !m_pServer->f_HasExited();
		}

		// Kills the server at once; later requests find nobody listening.
		std::optional<int> f_Kill()
		{
			return m_pServer ? m_pServer->f_Kill() : std::nullopt;
		}

		// Stops the server as an administrator would (SIGTERM): it closes its connections and ends.
		std::optional<int> f_Stop()
		{
			return m_pServer ? m_pServer->f_Stop() : std::nullopt;
		}

		// Stops every process of the server (SIGSTOP): the kernel still accepts connections and keeps
		// the open ones, but no request is answered until f_Thaw. A frozen server is still killed by
		// the fixture's destructor (SIGKILL reaches a stopped process).
		void f_Freeze()
		{
			fp_Signal("STOP");
		}

		// Lets a frozen server go on (SIGCONT); it answers what was sent to it meanwhile.
		void f_Thaw()
		{
			fp_Signal("CONT");
		}

		// The server process's state letter as Linux shows it ("T" while frozen, "S" or "R" while it
		// runs), "gone" without a process: what a test prints when a freeze did not hold.
		std::string f_ProcessState() const
		{
			return m_pServer ? CPeerProcess::fs_ProcessState(m_pServer->f_Pid()) : std::string("gone");
		}

		// After f_Kill: the same server on the same ports with the same database. A port another program
		// took meanwhile is waited for (at most the start's time), then the restart throws.
		void f_Restart()
		{
			if (m_pServer)
				m_pServer->f_Kill();
			m_pServer.reset();
			fp_Start(false);
		}

		// The ldapsearch command line (without filter and attributes) that reads this server as the
		// administrator, for comparisons with the command-line client.
		std::string f_SearchCommand(std::string const &_Base, int _PageSize) const
		{
			return "ldapsearch -x -LLL -H " + f_Url() + " -D " + mc_pRootDN + " -w " + mc_pRootPassword + " -b " + _Base
				+ " -E pr=" + std::to_string(_PageSize) + "/noprompt";
		}

		// LDIF's base64 form of raw bytes ("attr:: <this>").
		static std::string fs_Base64(std::string const &_Bytes)
		{
			static char const c_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
			std::string Result;
			size_t i = 0;
			for (; i + 2 < _Bytes.size(); i += 3)
			{
				uint32_t Group = uint32_t(uint8_t(_Bytes[i])) << 16 | uint32_t(uint8_t(_Bytes[i + 1])) << 8 | uint8_t(_Bytes[i + 2]);
				for (int Shift = 18; Shift >= 0; Shift -= 6)
					Result += c_Alphabet[(Group >> Shift) & 63];
			}
			if (i < _Bytes.size())
			{
				uint32_t Group = uint32_t(uint8_t(_Bytes[i])) << 16 | (i + 1 < _Bytes.size() ? uint32_t(uint8_t(_Bytes[i + 1])) << 8 : 0);
				Result += c_Alphabet[(Group >> 18) & 63];
				Result += c_Alphabet[(Group >> 12) & 63];
				Result += i + 1 < _Bytes.size() ? c_Alphabet[(Group >> 6) & 63] : '=';
				Result += '=';
			}
			return Result;
		}

		// The next 16 GUID bytes of an xorshift sequence (many bytes above 0x7F).
		static std::string fs_NextGUID(uint32_t &io_State)
		{
			std::string GUID;
			for (int b = 0; b < 16; ++b)
			{
				io_State ^= io_State << 13;
				io_State ^= io_State >> 17;
				io_State ^= io_State << 5;
				GUID += char(io_State >> 24);
			}
			return GUID;
		}

		// LDIF of a flat directory: the unit "ou=<_Unit>,<suffix>", then people u00000, u00001, ...
		// below it, each with 16 GUID bytes from an xorshift sequence started at _Seed (many bytes
		// above 0x7F) and, when asked, the password "pw" + name. o_pGUIDs gets DN -> Base64 of the GUID.
		static std::string fs_PeopleLdif(std::string const &_Unit, int _nEntries, uint32_t _Seed, bool _bPasswords,
			std::map<std::string, std::string> *o_pGUIDs = nullptr)
		{
			std::string Base = "ou=" + _Unit + "," + mc_pSuffix;
			std::string Ldif = "dn: " + Base + "\nobjectClass: organizationalUnit\nou: " + _Unit + "\n\n";
			uint32_t State = _Seed;
			for (int i = 0; i < _nEntries; ++i)
			{
				std::string GUID = fs_NextGUID(State);
				char Name[16];
				snprintf(Name, sizeof(Name), "u%05d", i);
				std::string DN = std::string("cn=") + Name + "," + Base;
				std::string GUIDText = fs_Base64(GUID);
				if (o_pGUIDs)
					(*o_pGUIDs)[DN] = GUIDText;
				Ldif += "dn: " + DN + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name + "\nsn: " + Name;
				if (_bPasswords)
					Ldif += std::string("\nuserPassword: pw") + Name;
				Ldif += "\nobjectGUID:: " + GUIDText + "\n\n";
			}
			return Ldif;
		}

	private:
		int64_t fp_MonitorCounter(char const *_pEntry, char const *_pAttribute)
		{
			std::string Log = m_UnixDir + "/command_" + std::to_string(++m_nCommands) + ".log";
			CPeerProcess Command("ldapsearch -x -LLL -H " + f_Url() + " -b " + _pEntry + " -s base " + _pAttribute, Log);
			auto ExitCode = Command.f_WaitExit(60.0);
			std::string Output = Command.f_Log();
			std::string Key = std::string(_pAttribute) + ": ";
			size_t Position = Output.find(Key);
			if (!ExitCode || *ExitCode != 0 || Position == std::string::npos)
				throw std::runtime_error(std::string("slapd: no ") + _pAttribute + " in " + _pEntry + ": " + Output);
			return std::stoll(Output.substr(Position + Key.size()));
		}

		// Debug level "none" prints only what slapd always prints, its bind failures among them ("Address
		// already in use"), which tell the fixture to start it again; "256" prints those and the stats log.
		void fp_Start(bool _bFreshPorts)
		{
			std::vector<int> Ports{m_Port, m_SslPort};
			std::string Error;
			m_pServer = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &_Ports) {
					return std::make_unique<CPeerProcess>(std::string("exec slapd -d ") + (m_Log == ELog::Stats ? "256" : "none") + " -f " + m_UnixDir + "/slapd.conf -h 'ldap://127.0.0.1:" + std::to_string(_Ports[0])
							+ "/ ldaps://127.0.0.1:" + std::to_string(_Ports[1]) + "/'",
						m_UnixDir + "/slapd.log");
				},
				Ports, _bFreshPorts, 15.0, Error);
			if (!m_pServer)
				throw std::runtime_error("slapd did not start: " + Error);
			m_Port = Ports[0];
			m_SslPort = Ports[1];
		}

		static void fs_ReplaceAll(std::string &io_Text, std::string const &_From, std::string const &_To)
		{
			for (size_t Position = io_Text.find(_From); Position != std::string::npos; Position = io_Text.find(_From, Position + _To.size()))
				io_Text.replace(Position, _From.size(), _To);
		}

		// Runs a Linux command to its end; throws with its output when it fails.
		void fp_Run(std::string const &_Command)
		{
			std::string Log = m_UnixDir + "/command_" + std::to_string(++m_nCommands) + ".log";
			CPeerProcess Command(_Command, Log);
			auto ExitCode = Command.f_WaitExit(60.0);
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error("command failed (" + (ExitCode ? std::to_string(*ExitCode) : std::string("timeout")) + "): " + _Command
					+ "\n" + Command.f_Log());
		}

		// A signal to the server's process group (the launcher gives it a session of its own).
		void fp_Signal(char const *_pSignal)
		{
			if (!m_pServer)
				throw std::runtime_error("slapd: not running");
			fp_Run(std::string("kill -") + _pSignal + " -" + std::to_string(m_pServer->f_Pid()));
		}

		void fp_LdapTool(char const *_pTool, std::string const &_Ldif)
		{
			std::string Name = "input_" + std::to_string(++m_nCommands) + ".ldif";
			if (!fg_WriteRaw(m_Folder.f_WindowsOf(Name), _Ldif))
				throw std::runtime_error("slapd: cannot write " + Name);
			fp_Run(std::string(_pTool) + " -x -H " + f_Url() + " -D " + mc_pRootDN + " -w " + mc_pRootPassword + " -f " + m_UnixDir + "/" + Name);
		}

		ELog m_Log = ELog::None;
		CTempFolder m_Folder;
		std::string m_UnixDir;
		int m_Port = 0;
		int m_SslPort = 0;
		int m_nCommands = 0;
		std::unique_ptr<CPeerProcess> m_pServer;
	};
	// A server frozen for a scope, thawed at the latest after a deadline (testenv/frozen_peer.h).
	using CFrozenSlapd = TCFrozenServer<CSlapd>;
}
