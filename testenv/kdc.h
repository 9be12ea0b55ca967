#pragma once

// A Kerberos KDC (krb5kdc) for tests that run under Wine: its own realm VEL.TEST, database and
// configuration, on a loopback port it binds itself (0), with the service principal HTTP/localhost
// in a keytab and user principals with passwords.
//
// The platform's Kerberos package reads its configuration, ticket cache and keytab from the Unix
// environment the process was started with (KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME): variables set
// from inside a Windows program reach neither it nor a child Windows program. So ctest gives each
// Kerberos test program three fixed paths in one folder of its own (vel_kerberos_environment() in
// the top-level CMakeLists.txt), and this fixture writes the files there before the first Kerberos
// call of the process: the configuration, the keytab, and tickets through kinit into that cache.
//
//   CKdc &Kdc = CKdc::fs_Get();                // started once per test program
//   Kdc.f_AddUser("alice", "pw-alice");
//   Kdc.f_Kinit("alice", "pw-alice");          // the process's default cache now holds alice's TGT
//   ... CWinSSPIClient(CKdc::mc_pService, ...) / CWinSSPIServer(...) ...
//
// krb5kdc runs through CPeerProcess, so it dies with the test process; the folder's files stay for
// the next run, which overwrites them.

#include "testenv/peer_process.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace NVelTest
{
	// Deletes the ticket cache KRB5CCNAME names (a FILE: cache or a plain path), so that nothing run
	// next finds a ticket something earlier left there: a service takes its account's domain from that
	// cache. Other cache types are left alone.
	inline void fg_EmptyTicketCache()
	{
		char const *pCache = std::getenv("KRB5CCNAME");
		if (!pCache)
			return;
		std::string Path = pCache;
		if (Path.rfind("FILE:", 0) == 0)
			Path.erase(0, 5);
		if (!Path.empty() && Path[0] == '/')
			DeleteFileW(CPeerProcess::fs_ToWindowsPath(Path).c_str());
	}

	class CKdc
	{
	public:
		static constexpr char const *mc_pRealm = "VEL.TEST";
		static constexpr char const *mc_pService = "HTTP/localhost";
		static constexpr char const *mc_pMasterPassword = "vel-master";

		// The test program's KDC, started at the first call.
		static CKdc &fs_Get()
		{
			static std::unique_ptr<CKdc> s_pKdc(new CKdc);
			return *s_pKdc;
		}

		CKdc(CKdc const &) = delete;
		CKdc &operator=(CKdc const &) = delete;

		~CKdc()
		{
			if (m_pServer)
				m_pServer->f_Kill();
		}

		int f_Port() const
		{
			return m_Port;
		}
		// Unix paths of the files the platform's package reads.
		std::string const &f_ConfigPath() const
		{
			return m_Config;
		}
		std::string const &f_CachePath() const
		{
			return m_Cache;
		}
		std::string const &f_KeytabPath() const
		{
			return m_Keytab;
		}
		std::string const &f_UnixDir() const
		{
			return m_Dir;
		}
		std::string f_Log() const
		{
			return m_pServer ? m_pServer->f_Log() : std::string();
		}

		// A user principal of the realm (kept when it exists already).
		void f_AddUser(std::string const &_Name, std::string const &_Password)
		{
			if (m_Users.count(_Name))
				return;
			fp_Run("kadmin.local -r " + std::string(mc_pRealm) + " -q 'addprinc -pw " + _Password + " " + _Name + "' >/dev/null");
			m_Users.insert(_Name);
		}

		// A service principal with its keys appended to a keytab (Unix path). _EncTypes ("rc4-hmac:normal",
		// as kadmin's -e takes it) gives it keys of those types only; empty: the realm's (AES).
		void f_AddService(std::string const &_Name, std::string const &_UnixKeytab, std::string const &_EncTypes = {})
		{
			std::string Types = _EncTypes.empty() ? std::string() : "-e " + _EncTypes + " ";
			fp_Run("kadmin.local -r " + std::string(mc_pRealm) + " -q 'addprinc -randkey " + Types + _Name + "' >/dev/null && kadmin.local -r "
				+ mc_pRealm + " -q 'ktadd -k " + _UnixKeytab + " " + Types + _Name + "' >/dev/null");
		}

		// The user's ticket-granting ticket into a cache (empty: the process's default cache). _Lifetime
		// is kinit's -l value ("" for the realm's default).
		void f_Kinit(std::string const &_User, std::string const &_Password, std::string const &_Lifetime = {}, std::string const &_Cache = {})
		{
			std::string Cache = _Cache.empty() ? m_Cache : _Cache;
			fp_Run("echo '" + _Password + "' | KRB5CCNAME=FILE:" + Cache + " kinit " + (_Lifetime.empty() ? "" : "-l " + _Lifetime + " ") + _User
				+ "@" + mc_pRealm + " >/dev/null");
		}

		// The ticket-granting ticket of an enterprise name (kinit -E) into the default cache: _Principal is a
		// user principal name ("carol.smith@example.com") of a principal added as "carol.smith\\@example.com".
		void f_KinitEnterprise(std::string const &_Principal, std::string const &_Password)
		{
			fp_Run("echo '" + _Password + "' | KRB5CCNAME=FILE:" + m_Cache + " kinit -E " + _Principal + " >/dev/null");
		}

		// A service ticket for the test service into the cache too, so that a client need not ask the KDC.
		void f_GetServiceTicket(std::string const &_Cache = {})
		{
			std::string Cache = _Cache.empty() ? m_Cache : _Cache;
			fp_Run("KRB5CCNAME=FILE:" + Cache + " kvno " + std::string(mc_pService) + "@" + mc_pRealm + " >/dev/null");
		}

		// Empties the default cache: the process has no ticket.
		void f_Kdestroy()
		{
			fp_Run("KRB5CCNAME=FILE:" + m_Cache + " kdestroy -q; rm -f " + m_Cache);
		}

		// The clock skew a ticket's reader allows, in seconds (1 by default: an expired ticket is refused
		// at once, not five minutes later). A process reads it when it first uses Kerberos, so set it
		// before the process that should see it starts.
		void f_SetClockSkew(int _Seconds)
		{
			m_ClockSkew = _Seconds;
			fp_WriteConfig();
		}

	private:
		// Runs a Linux command with this realm's configuration; throws with its output when it fails.
		void fp_Run(std::string const &_Command)
		{
			std::string Log = m_Dir + "/command_" + std::to_string(++m_nCommands) + ".log";
			CPeerProcess Command(fp_Environment() + "sh -c " + CPeerProcess::fs_ShellQuote(_Command), Log);
			auto ExitCode = Command.f_WaitExit(60.0);
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error("kdc command failed (" + (ExitCode ? std::to_string(*ExitCode) : std::string("timeout")) + "): " + _Command
					+ "\n" + Command.f_Log());
		}

		CKdc()
		{
			m_Config = fs_Variable("KRB5_CONFIG");
			m_Cache = fs_Variable("KRB5CCNAME");
			m_Keytab = fs_Variable("KRB5_KTNAME");
			for (std::string *pPath : {&m_Cache, &m_Keytab})
			{
				if (pPath->rfind("FILE:", 0) == 0)
					pPath->erase(0, 5);
			}
			m_Dir = m_Config.substr(0, m_Config.rfind('/'));
			if (m_Dir.empty() || m_Cache.rfind(m_Dir + "/", 0) != 0 || m_Keytab.rfind(m_Dir + "/", 0) != 0)
				throw std::runtime_error("kdc: KRB5_CONFIG, KRB5CCNAME and KRB5_KTNAME must name files of one folder");

			// A fresh database and configuration in the folder (the launcher makes no folders).
			{
				CPeerProcess Prepare("mkdir -p " + m_Dir + " && rm -f " + m_Dir + "/principal* " + m_Dir + "/stash " + m_Dir + "/*.log " + m_Cache + " "
					+ m_Keytab);
				auto ExitCode = Prepare.f_WaitExit(30.0);
				if (!ExitCode || *ExitCode != 0)
					throw std::runtime_error("kdc: cannot prepare " + m_Dir);
			}
			fp_WriteConfig();
			// Port 0: the KDC binds ports of its own (clients reach it over TCP: udp_preference_limit 1).
			fp_Write(m_Dir + "/kdc.conf", std::string("[kdcdefaults]\n\tkdc_ports = 127.0.0.1:0\n\tkdc_tcp_ports = 127.0.0.1:0\n[realms]\n\t") + mc_pRealm
					+ " = {\n\t\tdatabase_name = " + m_Dir + "/principal\n\t\tkey_stash_file = " + m_Dir + "/stash\n\t\tacl_file = " + m_Dir
					+ "/kadm5.acl\n\t\tsupported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal\n\t\tmax_life = 10h\n\t}\n"
					  "[logging]\n\tkdc = FILE:"
					+ m_Dir + "/kdc.log\n");
			fp_Run("kdb5_util create -s -r " + std::string(mc_pRealm) + " -P " + mc_pMasterPassword + " >/dev/null");
			f_AddService(mc_pService, m_Keytab);

			std::vector<int> Ports{0};
			std::string Error;
			m_pServer = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &) { return std::make_unique<CPeerProcess>(fp_Environment() + "exec krb5kdc -n -r " + mc_pRealm, m_Dir + "/krb5kdc.log"); },
				Ports, false, 15.0, Error);
			if (!m_pServer)
				throw std::runtime_error("krb5kdc did not start: " + Error);
			// The clients' configuration names the port the KDC got.
			m_Port = Ports[0];
			fp_WriteConfig();
		}

		void fp_WriteConfig()
		{
			fp_Write(m_Config, "[libdefaults]\n\tdefault_realm = " + std::string(mc_pRealm)
					+ "\n\tdns_lookup_kdc = false\n\tdns_lookup_realm = false\n\trdns = false\n\tudp_preference_limit = 1\n\tclockskew = "
					+ std::to_string(m_ClockSkew) + "\n[realms]\n\t" + mc_pRealm + " = {\n\t\tkdc = 127.0.0.1:" + std::to_string(m_Port)
					+ "\n\t}\n[domain_realm]\n\tlocalhost = " + mc_pRealm + "\n");
		}

		std::string fp_Environment() const
		{
			return "KRB5_CONFIG=" + m_Config + " KRB5_KDC_PROFILE=" + m_Dir + "/kdc.conf ";
		}

		void fp_Write(std::string const &_UnixPath, std::string const &_Text)
		{
			std::wstring Path = CPeerProcess::fs_ToWindowsPath(_UnixPath);
			FILE *pFile = _wfopen(Path.c_str(), L"wb");
			if (!pFile || fwrite(_Text.data(), 1, _Text.size(), pFile) != _Text.size())
			{
				if (pFile)
					fclose(pFile);
				throw std::runtime_error("kdc: cannot write " + _UnixPath);
			}
			fclose(pFile);
		}

		static std::string fs_Variable(char const *_pName)
		{
			char const *pValue = std::getenv(_pName);
			if (!pValue || !*pValue)
				throw std::runtime_error(std::string("kdc: ") + _pName + " is not set (run the test through ctest: vel_kerberos_environment)");
			return pValue;
		}

		std::string m_Config;
		std::string m_Cache;
		std::string m_Keytab;
		std::string m_Dir;
		int m_Port = 0;
		int m_ClockSkew = 1;
		int m_nCommands = 0;
		std::set<std::string> m_Users;
		std::unique_ptr<CPeerProcess> m_pServer;
	};
}
