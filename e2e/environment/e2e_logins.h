#pragma once

// Logins as a user of the server makes them: the login program of the build (tools/loginprogram)
// loads the client plug-in that the service published to the server (taken from the server's
// version-control folder, so a login also proves the publication) and logs in through the
// simulated server's client session. Each call answers with the program's own line: "Logged in as:
// <resource>", or the refusal text.
//
// The Windows login needs a Kerberos realm (testenv/kdc.h's, or a domain controller's with
// f_WindowsLoginFor), which the process only has when it was started with KRB5_CONFIG, KRB5CCNAME
// and KRB5_KTNAME set (./run.sh and the test runner set them before Wine starts, so the service
// under the service manager sees the same files).

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/try_it.h"
#include "sdkstandin/wire/base64_text.h"
#include "testenv/kdc.h"

namespace NVelE2E
{
	class CE2ELogins
	{
	public:
		static constexpr wchar_t const *mc_pProgram = L"VelLogin.exe";
		// The service answers between two synchronisation runs (one worker does both): on a loaded
		// machine a run of the bundled directory can take longer than the program's default wait.
		static constexpr int mc_TimeoutSeconds = 60;
		static constexpr char const *mc_pPluginOnServer = "SDK/Plugins/corvane.authintegration/Win32/x64/Plugin.dll";

		explicit CE2ELogins(CE2EEnvironment &_Environment)
			: m_Environment(_Environment)
		{
		}

		// True when this process can run a Kerberos realm.
		static bool fs_HasKerberos()
		{
			char const *pConfig = std::getenv("KRB5_CONFIG");
			return pConfig && *pConfig;
		}

		// The realm with the directory's two demo users (their directory passwords).
		void f_StartRealm()
		{
			if (!fs_HasKerberos())
				return;
			NVelTest::CKdc &Kdc = NVelTest::CKdc::fs_Get();
			// No ticket from an earlier run: the service names its own account from the cache at start.
			Kdc.f_Kdestroy();
			// The service reads a login's ticket between two synchronisation runs (one worker does both),
			// seconds after the client made it: the usual five minutes' skew, not the fixture's one second.
			Kdc.f_SetClockSkew(300);
			Kdc.f_AddUser("alice", "alice-pw");
			Kdc.f_AddUser("bob", "bob-pw");
			m_bRealm = true;
		}

		// _User as UTF-8; quoted for the login program's command line, so that a name with blanks (an
		// Active Directory DN: "CN=Alice Adams,OU=...") stays one argument.
		std::string f_PasswordLogin(std::string const &_User, std::string const &_Password)
		{
			return fp_Run(L"--password " + fs_Argument(_User), _Password + "\n");
		}

		// One argument of the login program's command line by the C run time's rule: in quotes, a quote
		// inside escaped and the backslashes before it or before the closing quote doubled. The program
		// is started without a shell, so nothing else in a name means anything.
		static std::wstring fs_Argument(std::string const &_Utf8)
		{
			std::wstring Wide;
			if (!_Utf8.empty())
			{
				Wide.resize(size_t(MultiByteToWideChar(CP_UTF8, 0, _Utf8.data(), int(_Utf8.size()), nullptr, 0)));
				MultiByteToWideChar(CP_UTF8, 0, _Utf8.data(), int(_Utf8.size()), Wide.data(), int(Wide.size()));
			}
			std::wstring Quoted = L"\"";
			size_t nBackslashes = 0;
			for (wchar_t Char : Wide)
			{
				if (Char == L'\\')
				{
					++nBackslashes;
					continue;
				}
				if (Char == L'"')
					Quoted.append(nBackslashes * 2 + 1, L'\\');
				else
					Quoted.append(nBackslashes, L'\\');
				nBackslashes = 0;
				Quoted += Char;
			}
			Quoted.append(nBackslashes * 2, L'\\');
			return Quoted + L"\"";
		}

		std::string f_WindowsLogin(std::string const &_User, std::string const &_Password)
		{
			if (!m_bRealm)
				return "skipped: no Kerberos realm (start with KRB5_CONFIG, KRB5CCNAME and KRB5_KTNAME set)";
			NVelTest::CKdc::fs_Get().f_Kinit(_User, _Password);
			return f_WindowsLoginWithTicket();
		}

		// The login program started the same way and stopped at its arguments (no login): what a login
		// at the program costs before it does anything.
		std::string f_StartOnly()
		{
			return fp_Run(L"", "");
		}

		// The service's part of the newest client session's login, as the server recorded it: from the
		// client's first packet reaching the service to the service's last answer, in seconds (-1 when the
		// record lacks either). The login program's start before it opens its session (seconds on a
		// loaded machine: Wine loads the plug-in and what it links) is the machine's, not in it; for a
		// login of several rounds, the client's turns between them are.
		double f_ServiceSecondsOfLastLogin()
		{
			auto Logins = f_ServiceSecondsOfLogins();
			return Logins.empty() ? -1.0 : Logins.rbegin()->second.m_Seconds;
		}

		// The same for every client session newer than _AfterClient (logins made side by side), by client
		// session: whether its packet reached the service and how long ago, and the service's part (-1 until
		// it answered).
		// The server keeps its last 400 client steps (a login takes four or five): read them soon after.
		struct CServicePart
		{
			bool m_bSent = false;
			double m_SentAgo = -1.0;
			double m_Seconds = -1.0;
		};
		std::map<int64_t, CServicePart> f_ServiceSecondsOfLogins(int64_t _AfterClient = -1)
		{
			NKVXSdkStandin::CJsonValue Reply = NVelTest::fg_SimReply(m_Environment.f_Server(), R"({"control":"client_events"})");
			std::map<int64_t, std::pair<double, double>> Ago; // first sent, last answered (seconds ago)
			for (NKVXSdkStandin::CJsonValue const &Event : Reply.f_Find("events")->f_Array())
			{
				auto const &Fields = Event.f_Array();
				int64_t Client = Fields.at(1).f_Integer();
				if (Client <= _AfterClient)
					continue;
				auto &[SentAgo, AnsweredAgo] = Ago.try_emplace(Client, -1.0, -1.0).first->second;
				std::wstring const &Step = Fields.at(2).f_String();
				if (Step == L"sent to the service" && SentAgo < 0)
					SentAgo = Fields.at(0).f_Number();
				else if (Step == L"answered by the service")
					AnsweredAgo = Fields.at(0).f_Number();
			}
			std::map<int64_t, CServicePart> Parts;
			for (auto const &[Client, Times] : Ago)
			{
				CServicePart &Part = Parts[Client];
				Part.m_bSent = Times.first >= 0;
				Part.m_SentAgo = Times.first;
				if (Part.m_bSent && Times.second >= 0)
					Part.m_Seconds = Times.first - Times.second;
			}
			return Parts;
		}

		// The newest client session the server opened so far (-1 when none): logins made after this call
		// are those f_ServiceSecondsOfLogins(f_NewestClient()) returns.
		int64_t f_NewestClient()
		{
			NKVXSdkStandin::CJsonValue Reply = NVelTest::fg_SimReply(m_Environment.f_Server(), R"({"control":"client_events"})");
			int64_t Newest = -1;
			for (NKVXSdkStandin::CJsonValue const &Event : Reply.f_Find("events")->f_Array())
				Newest = std::max(Newest, Event.f_Array().at(1).f_Integer());
			return Newest;
		}

		// A Windows login with the ticket the credential cache already holds (after f_WindowsLogin).
		std::string f_WindowsLoginWithTicket()
		{
			if (!m_bRealm)
				return "skipped: no Kerberos realm";
			return f_WindowsLoginFor(NVelTest::CKdc::mc_pService);
		}

		// A Windows login for the service principal _Target with the ticket the credential cache holds, in
		// a realm the caller runs (a domain controller's: its configuration and the user's ticket are the
		// caller's to write).
		std::string f_WindowsLoginFor(std::string const &_Target)
		{
			if (!fs_HasKerberos())
				return "skipped: no Kerberos environment (start with KRB5_CONFIG, KRB5CCNAME and KRB5_KTNAME set)";
			return fp_Run(L"--windows --target " + fs_Argument(_Target), "");
		}

		// Lines a person pastes into a fresh shell while the demo keeps running: the Wine and Kerberos
		// variables of the demo, a password login, a Kerberos login, a new directory user and where the
		// mails and logs are. The login program runs with the launcher the scripts use (plain "wine" asks
		// for packages this machine does not need). Kerberos tickets go to a cache of the client's own,
		// beside the service's: a person's kinit never becomes the service's account.
		std::string f_TryItYourself()
		{
			auto fEnvironment = [](char const *_pName, char const *_pDefault) {
				char const *pValue = std::getenv(_pName);
				return std::string(pValue && *pValue ? pValue : _pDefault);
			};
			auto fUnix = [](std::wstring const &_Windows) { return NVelTest::CPeerProcess::fs_ToUnixPath(_Windows); };
			CTryItPlaces Places;
			Places.m_OutFolder = fUnix(m_Environment.f_OutFolder());
			Places.m_WinePrefix = fEnvironment("WINEPREFIX", "");
			Places.m_WineDllOverrides = fEnvironment("WINEDLLOVERRIDES", "");
			Places.m_Wine = fEnvironment("VEL_WINE", "/usr/lib/wine/wine64");
			Places.m_LoginProgram = fUnix(NVelTest::fg_FindBuildProgram(mc_pProgram));
			// The published copy once the service has published it, else the build's (the same file).
			std::wstring Plugin = fp_Plugin();
			if (!m_bPlugin)
				Plugin = NVelTest::fg_FindBuildProgram(L"Plugin.dll");
			Places.m_Plugin = fUnix(Plugin);
			Places.m_ServerPort = m_Environment.f_Server().f_Port();
			Places.m_LdapPort = m_Environment.f_Slapd().f_Port();
			Places.m_RootDN = NVelTest::CSlapd::mc_pRootDN;
			Places.m_RootPassword = NVelTest::CSlapd::mc_pRootPassword;
			Places.m_NewUserLdif = fp_WriteNewUserLdif();
			Places.m_UpdateInterval = m_Environment.f_UpdateInterval();
			Places.m_bRealm = m_bRealm;
			Places.m_KerberosConfig = fEnvironment("KRB5_CONFIG", "");
			Places.m_ClientCache = Places.m_KerberosConfig.substr(0, Places.m_KerberosConfig.rfind('/') + 1) + mc_pClientCache;
			Places.m_KerberosService = NVelTest::CKdc::mc_pService;
			return CTryItText::fs_Make(Places);
		}

		// The name of the login program's ticket cache, beside KRB5_CONFIG.
		static constexpr char const *mc_pClientCache = "client.ccache";

	private:
		// A directory user the demo's directory does not have, as an LDIF file in the out folder (Unix path).
		std::string fp_WriteNewUserLdif()
		{
			std::wstring Path = m_Environment.f_OutFolder() + L"\\carol.ldif";
			NVelTest::fg_WriteRaw(Path,
				"dn: cn=carol,ou=People,dc=vel,dc=test\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: carol\nsn: Carol\n"
				"displayName: Carol Example\nsAMAccountName: carol\nuserPrincipalName: cn=carol,ou=People,dc=vel,dc=test\nuserPassword: carol-pw\n"
				"userAccountControl: 512\nobjectGUID:: Y2Fyb2wtZGVtby0wMDAwMQ==\nmail: carol@vel.test\n");
			return NVelTest::CPeerProcess::fs_ToUnixPath(Path);
		}

		// The published plug-in, written once into the out folder.
		std::wstring fp_Plugin()
		{
			std::wstring Path = m_Environment.f_OutFolder() + L"\\client\\Plugin.dll";
			if (m_bPlugin)
				return Path;
			auto Files = NVelTest::fg_SimFiles(m_Environment.f_Server());
			for (auto const &[Name, File] : Files)
			{
				std::string Lower;
				for (char Char : Name)
					Lower += char(tolower((unsigned char)Char));
				std::string Wanted;
				for (char const *p = mc_pPluginOnServer; *p; ++p)
					Wanted += char(tolower((unsigned char)*p));
				if (Lower == Wanted)
				{
					CreateDirectoryW((m_Environment.f_OutFolder() + L"\\client").c_str(), nullptr);
					m_bPlugin = NVelTest::fg_WriteRaw(Path, File.m_Content);
				}
			}
			return Path;
		}

		std::string fp_Run(std::wstring const &_Arguments, std::string const &_Input)
		{
			std::wstring Program = NVelTest::fg_FindBuildProgram(mc_pProgram);
			if (Program.empty())
				return "the login program is not built";
			std::wstring Plugin = fp_Plugin();
			if (!m_bPlugin)
				return "the server holds no published client plug-in";
			NVelTest::CTempFolder Folder;
			std::wstring Input = Folder.f_WindowsOf("input.txt");
			std::wstring Output = Folder.f_WindowsOf("output.txt");
			NVelTest::fg_WriteRaw(Input, _Input);
			// Started directly, its standard input and output files its own handles: a shell between adds a
			// program start that can fail on its own, and its own reading of the name.
			std::wstring CommandLine = L"\"" + Program + L"\" " + _Arguments + L" --port " + std::to_wstring(m_Environment.f_Server().f_Port())
				+ L" --timeout " + std::to_wstring(mc_TimeoutSeconds) + L" --plugin \"" + Plugin + L"\"";
			NVelTest::CProgramRun Run(CommandLine, Output, nullptr, {}, Input);
			if (!Run.f_Started())
				return "the login program did not start: error " + std::to_string(Run.f_StartError());
			Run.f_Wait(mc_TimeoutSeconds + 30.0);
			std::string Text = NVelTest::fg_ReadRaw(Output);
			while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
				Text.pop_back();
			return Text;
		}

		CE2EEnvironment &m_Environment;
		bool m_bRealm = false;
		bool m_bPlugin = false;
	};
}
