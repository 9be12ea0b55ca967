#pragma once

// The whole system on one machine, for the demo (./run.sh) and the end-to-end suite: the peers on
// 127.0.0.1 (slapd with the bundled directory, the SMTP server, the simulated project server seeded
// with a few resources and groups), a settings file written for them, and the real program installed
// and started as a service under Wine's Service Control Manager from a folder of its own.
//
// The directory is slapd by default; with EDirectory::SambaDC it is Samba's Active Directory domain
// controller on a loopback address of its own (testenv/samba_dc.h), and the settings are the worked
// file of the Active Directory page (authintegration/settings/active_directory/).
//
//   out folder/
//     program/      KVXAuthIntegration.exe, KVXSdk.x64.dll, AuthIntegrationSettings, Log/, LogEmail/
//     mails/        every mail the SMTP server received (<n>.eml), copied at f_CollectMails and f_CollectFiles
//     peers/        the peers' own logs and the server's state, copied at f_CollectFiles
//
// Progress goes through one callback so the demo can print it and the tests can keep it.
// Everything is undone by the destructor (service stopped and removed, peers stopped), also when a
// test fails half-way.

#include <windows.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testenv/peer_process.h"
#include "testenv/program_run.h"
#include "testenv/samba_dc.h"
#include "testenv/service_control.h"
#include "testenv/sim_server.h"
#include "testenv/sim_state.h"
#include "testenv/slapd.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"

namespace NVelE2E
{
	using NVelTest::CPeerProcess;

	enum class EDirectory
	{
		Slapd,  // slapd with the bundled directory (or m_DirectoryLdif), e2e/data/AuthIntegrationSettings.in
		SambaDC // Samba's domain controller, the Active Directory page's AuthIntegrationSettings.in
	};

	struct CE2EOptions
	{
		EDirectory m_Directory = EDirectory::Slapd;
		// Windows path of the folder that keeps the program's files, logs and mails; made when missing.
		std::wstring m_OutFolder;
		// Seconds between two synchronisations of the service.
		double m_UpdateInterval = 20.0;
		// The service's instance name; empty: one made from the process id.
		std::string m_ServiceName;
		std::function<void(std::string const &)> m_fProgress;
		// LDIF for slapd in place of the bundled directory (e2e/data/directory.ldif) when not empty.
		std::string m_DirectoryLdif;
		// Not 0: no search of the service waits longer than this many seconds for a page (the test-only
		// TestOnlySearchTimeLimit of every LDAPServer node), for suites whose directories stop answering and
		// that would otherwise wait out the searches' 60 s.
		int m_SearchTimeLimit = 0;
		// Changes to the settings text after the peers' ports are filled in.
		std::function<void(std::string &)> m_fEditSettings;
		// Extra slapd configuration (CSlapd's constructor argument), e.g. CSlapd::fs_LiveConfig().
		std::string m_SlapdConfig;
		// The mails and the peers' files are copied into the out folder at the end (off for benchmarks
		// whose out folder goes anyway: a large server's store is hundreds of MB).
		bool m_bCollectFiles = true;
		// The seeded account whose directory user has gone (locked by the second run); off for benchmarks
		// whose second run must change nothing.
		bool m_bSeedFormerEmployee = true;
		// The domain controller's bind policy (EDirectory::SambaDC): its default, which refuses simple binds
		// over plain LDAP and which the Active Directory page's settings (Negotiate) meet, unless relaxed.
		NVelTest::CSambaDC::EBinds m_SambaBinds = NVelTest::CSambaDC::EBinds::Strict;
	};

	// What the server holds, read from the simulator's state.
	struct CServerCounts
	{
		int m_nResources = 0;
		int m_nPaired = 0;        // unlocked resources carrying an LDAPGUID setting
		int m_nLocked = 0;        // lock flag 2
		int m_nGroups = 0;
		bool m_bChannel = false;  // the service's channel is registered
		int m_nPluginFiles = 0;   // files below SDK/Plugins/corvane.authintegration
	};

	class CE2EEnvironment
	{
	public:
		static constexpr char const *mc_pIdentifier = "corvane.authintegration";
		static constexpr char const *mc_pSdkUser = "integration";

		explicit CE2EEnvironment(CE2EOptions _Options)
			: m_Options(std::move(_Options))
		{
			CreateDirectoryW(m_Options.m_OutFolder.c_str(), nullptr);
			for (char const *pSub : {"program", "mails", "peers"})
				CreateDirectoryW(fp_Out(pSub).c_str(), nullptr);
			m_ServiceName = m_Options.m_ServiceName.empty() ? "VelDemo" + std::to_string(GetCurrentProcessId()) : m_Options.m_ServiceName;

			// A password for the server's SDK user, fresh for every run: nothing built in.
			std::random_device Random;
			for (int i = 0; i < 24; ++i)
				m_SdkPassword += "abcdefghijkmnpqrstuvwxyz23456789"[Random() % 32];
		}

		~CE2EEnvironment()
		{
			try
			{
				f_StopAndRemoveService();
				if (m_Options.m_bCollectFiles)
					f_CollectFiles();
			}
			catch (...)
			{
			}
		}

		CE2EEnvironment(CE2EEnvironment const &) = delete;
		CE2EEnvironment &operator=(CE2EEnvironment const &) = delete;

		void f_StartPeers()
		{
			if (m_Options.m_Directory == EDirectory::SambaDC)
			{
				fp_Progress("starting Samba's domain controller");
				m_pSambaDC = std::make_unique<NVelTest::CSambaDC>(m_Options.m_SambaBinds);
				fp_Progress("domain controller up on " + m_pSambaDC->f_Address()
					+ (m_Options.m_SambaBinds == NVelTest::CSambaDC::EBinds::Strict ? " (its default policy: no simple binds over plain LDAP)" : " (simple binds allowed)"));
			}
			else
				fp_StartSlapd();
			fp_StartMailAndServer();
		}

		// The server before the service's first run: the SDK user, a few resources that the directory will
		// claim (one by an equal name, one in another letter case, one ghost) or not (a local account,
		// locked when the integration finds no mapping for it), and one group that already exists.
		void f_SeedServer()
		{
			auto &Server = *m_pServer;
			Server.f_ControlOk(R"({"control":"add_user","name":")" + std::string(mc_pSdkUser) + R"(","password":")" + m_SdkPassword + R"("})");
			Server.f_ControlOk(R"({"control":"add_resource","name":"alice","email":"alice@old.example","account_flags":1,"type":1})");
			Server.f_ControlOk(R"({"control":"add_resource","name":"USER003","account_flags":1,"type":1})");
			Server.f_ControlOk(R"({"control":"add_resource","name":"user004","account_flags":1,"type":2})");
			Server.f_ControlOk(R"({"control":"add_resource","name":"Build Robot","account_flags":1,"type":1})");
			// A managed account whose directory user has gone: locked by the second run (one run that misses a
			// user locks nobody).
			if (m_Options.m_bSeedFormerEmployee)
			{
				int64_t Former = NVelTest::CSimServer::fs_Number(
					Server.f_ControlOk(R"({"control":"add_resource","name":"Former Employee","account_flags":1,"type":1})"), "id");
				for (char const *pSetting : {R"("corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"1")",
						 R"("corvane.authintegration.settings/LDAPGUID/LDAPGUID","value":"$AAAAAAAAAAAAAAAAAAAAAA==")"})
					Server.f_ControlOk(R"({"control":"set_resource_custom","id":)" + std::to_string(Former) + R"(,"identifier":"corvane.authintegration","path":)"
						+ pSetting + "}");
			}
			Server.f_ControlOk(R"({"control":"add_group","name":"Sales"})");
			// What the server answers for a resource's setting nobody has set: the defaults of the
			// integration's custom-settings definition ("Unset": the integration may take the resource over).
			for (char const *pDefault : {R"("corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset")",
					 R"("corvane.authintegration.settings/LDAPGUID/AUTHMETHODS","value":"$-1")"})
				Server.f_ControlOk(std::string(R"({"control":"set_default","identifier":"corvane.authintegration","path":)") + pDefault + "}");
			fp_Progress(m_Options.m_bSeedFormerEmployee ? "server seeded: 5 resources (alice, USER003, ghost user004, Build Robot, Former Employee), group Sales"
													  : "server seeded: 4 resources (alice, USER003, ghost user004, Build Robot), group Sales");
		}

		// The settings template of the directory (slapd's or the Active Directory page's worked file).
		static std::string fs_SettingsTemplatePath(EDirectory _Directory)
		{
			return CPeerProcess::fs_RepoRoot()
				+ (_Directory == EDirectory::SambaDC ? "/authintegration/settings/active_directory/AuthIntegrationSettings.in" : "/e2e/data/AuthIntegrationSettings.in");
		}

		void f_WriteSettings()
		{
			std::string Text = NVelTest::fg_ReadRaw(CPeerProcess::fs_ToWindowsPath(fs_SettingsTemplatePath(m_Options.m_Directory)));
			fs_Replace(Text, "@SIM_PORT@", std::to_string(m_pServer->f_Port()));
			fs_Replace(Text, "@SIM_PASSWORD@", m_SdkPassword);
			fs_Replace(Text, "@SMTP_PORT@", std::to_string(m_pSmtp->f_GetPort()));
			if (m_pSambaDC)
			{
				fs_Replace(Text, "@DC_ADDRESS@", m_pSambaDC->f_Address());
				fs_Replace(Text, "@BIND_PASSWORD@", NVelTest::CSambaDC::mc_ServiceAES.m_pPassword);
			}
			else
			{
				fs_Replace(Text, "@LDAP_PORT@", std::to_string(m_pSlapd->f_Port()));
				fs_Replace(Text, "@LDAP_PASSWORD@", NVelTest::CSlapd::mc_pRootPassword);
			}
			fs_Replace(Text, "@UPDATE_INTERVAL@", std::to_string(m_Options.m_UpdateInterval));
			if (m_Options.m_SearchTimeLimit > 0)
			{
				std::string const Node = "LDAPServer\n{\n";
				std::string const Limit = "\tTestOnlySearchTimeLimit " + std::to_string(m_Options.m_SearchTimeLimit) + "\n";
				if (Text.find(Node) == std::string::npos)
					throw std::runtime_error("no LDAPServer node in the settings for the search time limit");
				for (size_t At = Text.find(Node); At != std::string::npos; At = Text.find(Node, At + Node.size() + Limit.size()))
					Text.insert(At + Node.size(), Limit);
			}
			if (m_Options.m_fEditSettings)
				m_Options.m_fEditSettings(Text);
			m_SettingsText = Text;
			if (!NVelTest::fg_WriteRaw(fp_Out("program\\AuthIntegrationSettings"), Text))
				throw std::runtime_error("cannot write the settings file");
		}

		// The program and the SDK library in a folder of their own: the service reads its settings and
		// writes its logs there. Hard links where the file system allows (the program is most of a kept
		// folder's size otherwise); the linker writes a new file, so a later build leaves them as they ran.
		void f_StageProgram()
		{
			std::wstring Program = NVelTest::fg_FindBuildProgram(L"KVXAuthIntegration.exe");
			std::wstring Library = NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll\\KVXSdk.x64.dll");
			if (Program.empty() || Library.empty())
				throw std::runtime_error("the program or the SDK library is not built");
			if (!fs_LinkOrCopy(Program, f_ProgramPath()) || !fs_LinkOrCopy(Library, fp_Out("program\\KVXSdk.x64.dll")))
				throw std::runtime_error("cannot place the program in " + fs_Narrow(fp_Out("program")));
		}

		static bool fs_LinkOrCopy(std::wstring const &_From, std::wstring const &_To)
		{
			DeleteFileW(_To.c_str());
			return CreateHardLinkW(_To.c_str(), _From.c_str(), nullptr) || CopyFileW(_From.c_str(), _To.c_str(), FALSE);
		}

		void f_InstallAndStartService()
		{
			std::wstring Quoted = L"\"" + f_ProgramPath() + L"\"";
			if (NVelTest::fg_RunProgram(Quoted + L" -AddService " + NVelTest::fg_WideAscii(m_ServiceName)) != 0)
				throw std::runtime_error("installing the service failed");
			m_bInstalled = true;
			fp_Progress("service " + m_ServiceName + " installed");
			if (NVelTest::fg_RunProgram(Quoted + L" -StartService " + NVelTest::fg_WideAscii(m_ServiceName)) != 0
				|| !NVelTest::fg_WaitServiceState(m_ServiceName, SERVICE_RUNNING, 60.0))
				throw std::runtime_error("the service did not start");
			fp_Progress("service started");
		}

		void f_StopService()
		{
			if (!m_bInstalled)
				return;
			NVelTest::fg_ControlService(m_ServiceName, SERVICE_CONTROL_STOP);
			NVelTest::fg_WaitServiceState(m_ServiceName, SERVICE_STOPPED, 30.0);
		}

		void f_StartService()
		{
			if (NVelTest::fg_RunProgram(L"\"" + f_ProgramPath() + L"\" -StartService " + NVelTest::fg_WideAscii(m_ServiceName)) != 0
				|| !NVelTest::fg_WaitServiceState(m_ServiceName, SERVICE_RUNNING, 60.0))
				throw std::runtime_error("the service did not start");
		}

		void f_StopAndRemoveService()
		{
			if (!m_bInstalled)
				return;
			NVelTest::fg_StopAndDeleteService(m_ServiceName, 30.0);
			m_bInstalled = false;
			fp_Progress("service stopped and removed");
		}

		// The same with the program's own switches, as an operator would, each followed by what the
		// program printed.
		void f_StopAndRemoveWithProgram()
		{
			if (!m_bInstalled)
				return;
			for (wchar_t const *pSwitch : {L" -StopService ", L" -RemoveService "})
			{
				NVelTest::CProgramOutput Run =
					NVelTest::fg_RunProgramWithOutput(L"\"" + f_ProgramPath() + L"\"" + pSwitch + NVelTest::fg_WideAscii(m_ServiceName), 300.0);
				long ExitCode = Run.m_ExitCode;
				std::string Text = Run.m_Text;
				while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
					Text.pop_back();
				fp_Progress("KVXAuthIntegration.exe" + fs_Narrow(pSwitch) + m_ServiceName + " (exit " + std::to_string(ExitCode) + ")"
					+ (Text.empty() ? std::string() : ": " + Text));
			}
			// Whatever the switches achieved, nothing of the service is left behind.
			if (NVelTest::fg_QueryService(m_ServiceName).m_bExists)
				NVelTest::fg_StopAndDeleteService(m_ServiceName, 30.0);
			m_bInstalled = false;
		}

		// Index (from 1) of the first mail at or after _From whose subject holds _Subject; 0 when none came
		// within _Seconds.
		int f_WaitForMail(std::string const &_Subject, int _From, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			int Next = _From;
			for (;;)
			{
				while (Next <= m_pSmtp->f_GetMessageCount())
				{
					auto Fields = m_pSmtp->f_WaitForMessage(Next, 5.0);
					if (Fields && (*Fields)["header.Subject"].find(_Subject) != std::string::npos)
						return Next;
					++Next;
				}
				if (std::chrono::steady_clock::now() >= Deadline)
					return 0;
				std::this_thread::sleep_for(std::chrono::milliseconds(100));
			}
		}

		// Subjects of every mail received so far, in order.
		std::vector<std::string> f_MailSubjects()
		{
			std::vector<std::string> Subjects;
			int Count = m_pSmtp->f_GetMessageCount();
			for (int i = 1; i <= Count; ++i)
			{
				auto Fields = m_pSmtp->f_WaitForMessage(i, 5.0);
				Subjects.push_back(Fields ? (*Fields)["header.Subject"] : std::string("(unreadable)"));
			}
			return Subjects;
		}

		// Counted by the server itself: the whole state of a large server is slow to send and parse.
		CServerCounts f_ServerCounts()
		{
			auto Server = NVelTest::fg_SimCounts(*m_pServer, std::string("sdk/plugins/") + mc_pIdentifier + "/", mc_pIdentifier);
			CServerCounts Counts;
			Counts.m_nResources = int(Server.m_nResources);
			Counts.m_nLocked = int(Server.m_nLocked);
			Counts.m_nPaired = int(Server.m_nPaired);
			Counts.m_nGroups = int(Server.m_nGroups);
			Counts.m_bChannel = std::find(Server.m_Channels.begin(), Server.m_Channels.end(), mc_pIdentifier) != Server.m_Channels.end();
			Counts.m_nPluginFiles = int(Server.m_nFilesUnderPrefix);
			return Counts;
		}

		// Call name -> how often the server answered it.
		std::map<std::string, int64_t> f_ServerCalls()
		{
			std::map<std::string, int64_t> Calls;
			auto Reply = NVelTest::fg_SimReply(*m_pServer, R"({"control":"calls"})");
			for (auto const &[Name, Count] : Reply.f_Find("calls")->f_Members())
				Calls[Name] = Count.f_Integer();
			return Calls;
		}

		// Waits until the service has started _nRuns more synchronisation runs than _Before counted (each run
		// enumerates the server's resources once, after reading the directory); the run before the last one
		// started has then ended. False when _Seconds passed first.
		bool f_WaitForRuns(int64_t _Before, int _nRuns, double _Seconds)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (std::chrono::steady_clock::now() < Deadline)
			{
				if (f_ServerCalls()["ResourceEnum"] >= _Before + _nRuns)
					return true;
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
			}
			return false;
		}

		// Calls that change the server's state: all but the reads (the simulator's own list of calls that
		// change nothing).
		static bool fs_IsWrite(std::string const &_Call)
		{
			static char const *const c_Reads[] = {"SessionOpen", "SessionSetConnectionLostTimeout", "ResourceEnum", "ResourceGetProperties",
				"ResourceGetCustomSettingsValue", "ResourceGroupEnum", "ResourceGroupGetProperties", "ResourceGetLockFlags", "VersionControlInit",
				"VersionControlErrorToStr", "VersionControlEnumFiles", "VersionControlGetFileInfo", "UtilGetCorvaneURL", "SessionGetDisconnectReason",
				"GlobalGetRegisteredCustomSettings", "GlobalGetCustomSettingsIdentifierHash", "GlobalGetCustomSettingsValue",
				"GlobalGetServerInternetName"};
			for (char const *pRead : c_Reads)
				if (_Call == pRead)
					return false;
			return true;
		}

		// How many of the counted calls (f_ServerCalls) changed something.
		static int64_t fs_Writes(std::map<std::string, int64_t> const &_Calls)
		{
			int64_t Writes = 0;
			for (auto const &[Name, Count] : _Calls)
				if (fs_IsWrite(Name))
					Writes += Count;
			return Writes;
		}

		// A resource's custom setting of the integration (the text of [flag, flag, text]); empty when unset.
		static std::string fs_ResourceSetting(NKVXSdkStandin::CJsonValue const &_Resource, std::string const &_Path)
		{
			auto const *pCustom = _Resource.f_Find("custom");
			auto const *pMine = pCustom ? pCustom->f_Find(mc_pIdentifier) : nullptr;
			auto const *pValue = pMine ? pMine->f_Find(_Path) : nullptr;
			if (!pValue || pValue->f_Array().size() < 3)
				return {};
			return NVelTest::fg_Narrow(pValue->f_Array()[2].f_String());
		}

		std::string f_ServerState()
		{
			return m_pServer->f_ControlOk(R"({"control":"state"})");
		}

		// The mails that arrived since the last call into the out folder's mails (<n>.eml).
		void f_CollectMails()
		{
			if (!m_pSmtp)
				return;
			for (int Count = m_pSmtp->f_GetMessageCount(); m_nMailsCollected < Count; ++m_nMailsCollected)
			{
				std::wstring Name = std::to_wstring(m_nMailsCollected + 1) + L".eml";
				CopyFileW(m_pSmtp->f_Folder().f_WindowsOf(fs_Narrow(Name)).c_str(), (fp_Out("mails") + L"\\" + Name).c_str(), FALSE);
			}
		}

		// Mails and the peers' files into the out folder.
		void f_CollectFiles()
		{
			if (m_pSmtp)
				fs_CopyFiles(m_pSmtp->f_Folder().f_Windows(), fp_Out("mails"), L"*.eml");
			if (m_pServer)
				fs_CopyFiles(m_pServer->f_Folder().f_Windows(), fp_Out("peers"), L"*.*");
			if (m_pSlapd)
				fs_CopyFiles(m_pSlapd->f_Folder().f_Windows(), fp_Out("peers"), L"*.log");
			if (m_pSambaDC)
				fs_CopyFiles(m_pSambaDC->f_Folder().f_Windows(), fp_Out("peers"), L"*.log");
		}

		// The password of the server's SDK user (the service logs in with it).
		std::string const &f_SdkPassword() const
		{
			return m_SdkPassword;
		}

		// The settings text the service was given.
		std::string const &f_SettingsText() const
		{
			return m_SettingsText;
		}

		// Everything the service has logged so far (every log file of its log folder, in directory order): for
		// a failure's message, not for polling.
		std::string f_ReadLogs() const
		{
			std::wstring Folder = f_LogFolder();
			std::string Text;
			WIN32_FIND_DATAW Data;
			HANDLE hFind = FindFirstFileW((Folder + L"\\*").c_str(), &Data);
			if (hFind == INVALID_HANDLE_VALUE)
				return Text;
			do
			{
				// The state files beside the logs (the mail spool, the synchronisation's state) are no log text.
				std::wstring Name = Data.cFileName;
				if (!(Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && Name.find(L".dat") == std::wstring::npos)
					Text += NVelTest::fg_ReadRaw(Folder + L"\\" + Name);
			} while (FindNextFileW(hFind, &Data));
			FindClose(hFind);
			return Text;
		}

		// The service's log folder (Windows form); a poll that reads only what it gained: CLogFollower.
		std::wstring f_LogFolder() const
		{
			return fp_Out("program\\Log");
		}
		std::wstring f_ProgramPath() const
		{
			return fp_Out("program\\KVXAuthIntegration.exe");
		}
		std::wstring f_OutFolder() const
		{
			return m_Options.m_OutFolder;
		}
		// Seconds between the service's synchronisations (its settings' UpdateInterval).
		double f_UpdateInterval() const
		{
			return m_Options.m_UpdateInterval;
		}
		std::string const &f_ServiceName() const
		{
			return m_ServiceName;
		}
		NVelTest::CSlapd &f_Slapd()
		{
			if (!m_pSlapd)
				throw std::logic_error("the environment's directory is not slapd");
			return *m_pSlapd;
		}
		NVelTest::CSambaDC &f_SambaDC()
		{
			if (!m_pSambaDC)
				throw std::logic_error("the environment's directory is not Samba's domain controller");
			return *m_pSambaDC;
		}
		NVelTest::CSimServer &f_Server()
		{
			return *m_pServer;
		}
		NVelTest::CSMTPServerPeer &f_Smtp()
		{
			return *m_pSmtp;
		}

		static std::string fs_Narrow(std::wstring const &_Text)
		{
			std::string Result;
			for (wchar_t Char : _Text)
				Result += Char < 128 ? char(Char) : '?';
			return Result;
		}

	private:
		void fp_StartSlapd()
		{
			bool bBundled = m_Options.m_DirectoryLdif.empty();
			fp_Progress(bBundled ? "starting slapd with the bundled directory" : "starting slapd with a generated directory");
			m_pSlapd = std::make_unique<NVelTest::CSlapd>(m_Options.m_SlapdConfig);
			std::string const &Ldif = bBundled ? NVelTest::fg_ReadRaw(CPeerProcess::fs_ToWindowsPath(CPeerProcess::fs_RepoRoot() + "/e2e/data/directory.ldif"))
											   : m_Options.m_DirectoryLdif;
			// A generated directory of 100,000 users goes in by parts, each well within one command's time.
			for (size_t Start = 0; Start < Ldif.size();)
			{
				size_t End = Start;
				for (int nEntries = 0; End < Ldif.size() && nEntries < 5000; ++nEntries)
				{
					size_t Blank = Ldif.find("\n\n", End);
					End = Blank == std::string::npos ? Ldif.size() : Blank + 2;
				}
				m_pSlapd->f_AddLdif(Ldif.substr(Start, End - Start));
				Start = End;
			}
			m_Options.m_DirectoryLdif.clear();
			fp_Progress("slapd up on 127.0.0.1:" + std::to_string(m_pSlapd->f_Port()));
		}

		void fp_StartMailAndServer()
		{
			m_pSmtp = std::make_unique<NVelTest::CSMTPServerPeer>("plain");
			if (!m_pSmtp->f_IsReady())
				throw std::runtime_error("the SMTP server did not start: " + m_pSmtp->f_Log());
			fp_Progress("SMTP server up on 127.0.0.1:" + std::to_string(m_pSmtp->f_GetPort()));

			m_pServer = std::make_unique<NVelTest::CSimServer>();
			fp_Progress("simulated project server up on 127.0.0.1:" + std::to_string(m_pServer->f_Port()));
		}

		std::wstring fp_Out(std::string const &_Name) const
		{
			return m_Options.m_OutFolder + L"\\" + NVelTest::fg_WideAscii(_Name);
		}

		void fp_Progress(std::string const &_Text)
		{
			if (m_Options.m_fProgress)
				m_Options.m_fProgress(_Text);
		}

		static void fs_Replace(std::string &io_Text, std::string const &_From, std::string const &_To)
		{
			for (size_t Pos = io_Text.find(_From); Pos != std::string::npos; Pos = io_Text.find(_From, Pos + _To.size()))
				io_Text.replace(Pos, _From.size(), _To);
		}

		static void fs_CopyFiles(std::wstring const &_From, std::wstring const &_To, std::wstring const &_Pattern)
		{
			WIN32_FIND_DATAW Data;
			HANDLE hFind = FindFirstFileW((_From + L"\\" + _Pattern).c_str(), &Data);
			if (hFind == INVALID_HANDLE_VALUE)
				return;
			do
			{
				if (!(Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
					CopyFileW((_From + L"\\" + Data.cFileName).c_str(), (_To + L"\\" + Data.cFileName).c_str(), FALSE);
			} while (FindNextFileW(hFind, &Data));
			FindClose(hFind);
		}

		CE2EOptions m_Options;
		std::string m_ServiceName;
		std::string m_SdkPassword;
		std::string m_SettingsText;
		bool m_bInstalled = false;
		int m_nMailsCollected = 0;
		std::unique_ptr<NVelTest::CSlapd> m_pSlapd;
		std::unique_ptr<NVelTest::CSambaDC> m_pSambaDC;
		std::unique_ptr<NVelTest::CSMTPServerPeer> m_pSmtp;
		std::unique_ptr<NVelTest::CSimServer> m_pServer;
	};

	// The Linux process of a Windows program of this Wine prefix, found by a fragment of its command line
	// that names nothing else in the prefix, and sent a signal by its id: with KILL the service's process
	// dies as after a crash or kill -9, with STOP it is frozen (nothing of it runs) until CONT. Other Wine
	// prefixes on the machine run the same programs under the same instance names (a Windows process id
	// is only unique within its prefix), so a process counts only when its environment names this
	// prefix, and nothing is signalled unless exactly one matches.
	inline bool fg_SignalProcess(std::string const &_CommandLineFragment, char const *_pSignal, std::string *o_pOutput = nullptr)
	{
		char const *pPrefix = std::getenv("WINEPREFIX");
		if (!pPrefix || !*pPrefix || std::string(pPrefix).find('\'') != std::string::npos)
		{
			if (o_pOutput)
				*o_pOutput = "WINEPREFIX is not set (or holds a quote): the processes of this prefix cannot be told apart";
			return false;
		}
		// The last character in brackets keeps the search from finding the shell that runs it; the command
		// line's end (its NUL, read as a blank) follows the fragment, so a longer name does not match.
		std::string Pattern = _CommandLineFragment.substr(0, _CommandLineFragment.size() - 1) + "[" + _CommandLineFragment.back() + "] ";
		// One grep reads every process's environment (its NUL-separated entries as lines): a tr and a grep
		// per process can take more than the 30 s below on a loaded two-core machine (the kill then failed).
		std::string Command = "found=; for d in $(grep -lsxzF -- 'WINEPREFIX=" + std::string(pPrefix)
			+ "' /proc/[0-9]*/environ); do d=${d%/environ}; if tr '\\0' ' ' < $d/cmdline | grep -q -- '" + Pattern
			+ "'; then found=\"$found ${d#/proc/}\"; fi; done 2>/dev/null; "
			  "set -- $found; if [ $# -ne 1 ]; then echo \"not one process: $found\"; exit 1; fi; kill -" + std::string(_pSignal) + " $1 && echo signalled $1";
		NVelTest::CTempFolder Folder;
		std::string Log = NVelTest::CPeerProcess::fs_ToUnixPath(Folder.f_WindowsOf("kill.log"));
		NVelTest::CPeerProcess Kill(Command, Log);
		auto ExitCode = Kill.f_WaitExit(30.0);
		std::string Output = Kill.f_Log();
		if (!ExitCode)
			Output += "the search for the process did not end within 30 s";
		if (o_pOutput)
			*o_pOutput = Output;
		return ExitCode && *ExitCode == 0 && std::count(Output.begin(), Output.end(), '\n') == 1 && Output.rfind("signalled ", 0) == 0;
	}

	inline bool fg_KillHard(std::string const &_CommandLineFragment, std::string *o_pOutput = nullptr)
	{
		return fg_SignalProcess(_CommandLineFragment, "KILL", o_pOutput);
	}
}
