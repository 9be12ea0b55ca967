// The host's SCM operations against Wine's Service Control Manager, with this test program as the
// registered binary (it is never started: starting and stopping are covered with the real program).
// What the host wrote is read back with plain advapi32 calls.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "appobjects/service/service.h"

namespace
{
	std::wstring fg_Wide(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
	}

	std::string fg_Narrow(std::wstring const &_Text)
	{
		return std::string(_Text.begin(), _Text.end());
	}

	std::wstring fg_Folder(std::wstring const &_Path)
	{
		return _Path.substr(0, _Path.find_last_of(L"\\/"));
	}

	std::wstring fg_ProgramPath()
	{
		wchar_t Buffer[2048];
		DWORD Length = GetModuleFileNameW(nullptr, Buffer, 2048);
		return std::wstring(Buffer, Length);
	}

	struct CRegistration
	{
		bool m_bExists = false;
		std::wstring m_BinaryPath;
		std::wstring m_DisplayName;
		DWORD m_ServiceType = 0;
		DWORD m_StartType = 0;
		DWORD m_ErrorControl = 0;
		std::wstring m_Description;
	};

	CRegistration fg_ReadRegistration(std::string const &_Name)
	{
		CRegistration Registration;
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
		SC_HANDLE hService = OpenServiceW(hManager, fg_Wide(_Name).c_str(), SERVICE_QUERY_CONFIG);
		if (hService)
		{
			Registration.m_bExists = true;
			std::vector<uint64_t> Buffer(8192 / 8);
			DWORD Needed = 0;
			auto *pConfig = (QUERY_SERVICE_CONFIGW *)Buffer.data();
			if (QueryServiceConfigW(hService, pConfig, DWORD(Buffer.size() * 8), &Needed))
			{
				Registration.m_BinaryPath = pConfig->lpBinaryPathName ? pConfig->lpBinaryPathName : L"";
				Registration.m_DisplayName = pConfig->lpDisplayName ? pConfig->lpDisplayName : L"";
				Registration.m_ServiceType = pConfig->dwServiceType;
				Registration.m_StartType = pConfig->dwStartType;
				Registration.m_ErrorControl = pConfig->dwErrorControl;
			}
			if (QueryServiceConfig2W(hService, SERVICE_CONFIG_DESCRIPTION, (BYTE *)Buffer.data(), DWORD(Buffer.size() * 8), &Needed))
			{
				auto *pDescription = (SERVICE_DESCRIPTIONW *)Buffer.data();
				Registration.m_Description = pDescription->lpDescription ? pDescription->lpDescription : L"";
			}
			CloseServiceHandle(hService);
		}
		CloseServiceHandle(hManager);
		return Registration;
	}

	void fg_SetBinaryPath(std::string const &_Name, std::wstring const &_Path)
	{
		SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
		SC_HANDLE hService = OpenServiceW(hManager, fg_Wide(_Name).c_str(), SERVICE_CHANGE_CONFIG);
		ASSERT_NE(hService, nullptr);
		ASSERT_TRUE(ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, _Path.c_str(), nullptr, nullptr, nullptr,
			nullptr, nullptr, nullptr));
		CloseServiceHandle(hService);
		CloseServiceHandle(hManager);
	}

	class CTestService final : public CQEService
	{
	public:
		explicit CTestService(std::string const &_Name)
			: CQEService(CStr(_Name.c_str()), CStr(("Display " + _Name).c_str()), CStr("First description"), CDependencies())
		{
		}
		~CTestService() = default;
		bool f_Start() override
		{
			return true;
		}
		void f_Stop() override
		{
		}
		void f_Pause() override
		{
		}
		void f_Resume() override
		{
		}
	};

	// Removes the test's registration whatever happened.
	struct CRemoveAtEnd
	{
		~CRemoveAtEnd()
		{
			CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove);
		}
	};

	TEST(ServiceControl, RegistrationLifecycle)
	{
		std::string const Name = "VelCtl" + std::to_string(GetCurrentProcessId());
		CTestService Service(Name);
		CRemoveAtEnd RemoveAtEnd;
		std::wstring const BinaryPath = L"\"" + fg_ProgramPath() + L"\" -Service " + fg_Wide(Name);

		// Nothing registered yet: start and stop fail, saying that there is no such service; remove
		// succeeds, saying that there was nothing to remove.
		for (int32_t Operation : {CQEService::EServiceControl_Start, CQEService::EServiceControl_Stop})
		{
			CQEService::CControlResult Result = CQEService::fs_ServiceControlResult(Operation);
			EXPECT_FALSE(Result.m_bDone);
			EXPECT_TRUE(Result.m_bMissing);
		}
		CQEService::CControlResult Removed = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Remove);
		EXPECT_TRUE(Removed.m_bDone);
		EXPECT_TRUE(Removed.m_bMissing);
		EXPECT_EQ(std::string(Removed.m_Text.f_GetStr()), "There is no service " + Name + "; nothing to remove.");
		EXPECT_FALSE(CQEService::fs_ServiceControl(99));

		// Add.
		CQEService::CControlResult Added = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Add);
		ASSERT_TRUE(Added.m_bDone);
		EXPECT_EQ(std::string(Added.m_Text.f_GetStr()),
			"Added the service " + Name + " (\"Display " + Name + "\"), started automatically with the system: " + fg_Narrow(BinaryPath));
		EXPECT_EQ(std::string(Added.m_ProgramPath.f_GetStr()), fg_Narrow(fg_ProgramPath()));
		CRegistration Registration = fg_ReadRegistration(Name);
		ASSERT_TRUE(Registration.m_bExists);
		EXPECT_EQ(Registration.m_BinaryPath, BinaryPath);
		EXPECT_EQ(Registration.m_DisplayName, fg_Wide("Display " + Name));
		EXPECT_EQ(Registration.m_ServiceType, DWORD(0x10));
		EXPECT_EQ(Registration.m_StartType, DWORD(2));
		EXPECT_EQ(Registration.m_ErrorControl, DWORD(1));
		EXPECT_EQ(Registration.m_Description, L"First description");
		// Wine 8 keeps no failure actions (QueryServiceConfig2W refuses them), so they cannot be read back here.

		// A stopped service: stop succeeds at once.
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Stop));

		// Add when it exists, this program's or another's: refused, the registration left as it was, and
		// the text names the folder its program runs from.
		CQEService::fs_SetServiceNames(CQEService::CStr(Name.c_str()), CQEService::CStr("Second display"), CQEService::CStr("Second description"),
			CQEService::CDependencies());
		struct CInUse
		{
			std::wstring m_BinaryPath;
			std::string m_Folder;
			std::string m_Hint;
		} const InUse[] = {
			{BinaryPath, fg_Narrow(fg_Folder(fg_ProgramPath())), "That is this program's folder"},
			{L"\"C:\\other place\\prog.exe\" -Service " + fg_Wide(Name), "C:\\other place", "This program is in " + fg_Narrow(fg_Folder(fg_ProgramPath()))},
		};
		for (auto const &Case : InUse)
		{
			SCOPED_TRACE(fg_Narrow(Case.m_BinaryPath));
			fg_SetBinaryPath(Name, Case.m_BinaryPath);
			CQEService::CControlResult Refused = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Add);
			EXPECT_FALSE(Refused.m_bDone);
			std::string Text = Refused.m_Text.f_GetStr();
			EXPECT_EQ(Text.find("The service " + Name + " exists already (stopped), its program in " + Case.m_Folder + ": it is left as it is.\n"), 0u)
				<< Text;
			EXPECT_NE(Text.find(Case.m_Hint), std::string::npos) << Text;
			Registration = fg_ReadRegistration(Name);
			EXPECT_EQ(Registration.m_BinaryPath, Case.m_BinaryPath);
			EXPECT_EQ(Registration.m_DisplayName, fg_Wide("Display " + Name));
			EXPECT_EQ(Registration.m_Description, L"First description");
		}

		// Add if not added when it exists: only the binary path (and dependencies) change, the
		// configuration is written again, the display name stays; the text says what it named before.
		fg_SetBinaryPath(Name, L"C:\\elsewhere.exe");
		CQEService::fs_SetServiceNames(CQEService::CStr(Name.c_str()), CQEService::CStr("Third display"), CQEService::CStr("Third description"),
			CQEService::CDependencies());
		CQEService::CControlResult Kept = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_AddIfNotAdded);
		ASSERT_TRUE(Kept.m_bDone);
		EXPECT_EQ(std::string(Kept.m_Text.f_GetStr()),
			"The service " + Name + " exists already (stopped); its registration now names this program: " + fg_Narrow(BinaryPath) + " (before: C:\\elsewhere.exe).");
		Registration = fg_ReadRegistration(Name);
		EXPECT_EQ(Registration.m_BinaryPath, BinaryPath);
		EXPECT_EQ(Registration.m_DisplayName, fg_Wide("Display " + Name));
		EXPECT_EQ(Registration.m_Description, L"Third description");

		// Remove, twice.
		Removed = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Remove);
		EXPECT_TRUE(Removed.m_bDone);
		EXPECT_FALSE(Removed.m_bMissing);
		EXPECT_EQ(std::string(Removed.m_Text.f_GetStr()), "Removed the service " + Name + ".");
		EXPECT_FALSE(fg_ReadRegistration(Name).m_bExists);
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove));

		// Add if not added when it does not exist: a full add.
		ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_AddIfNotAdded));
		Registration = fg_ReadRegistration(Name);
		EXPECT_TRUE(Registration.m_bExists);
		EXPECT_EQ(Registration.m_DisplayName, L"Third display");
	}

	// A removed service that a program still holds open: the removal is waited for a while, so a holder
	// that lets go meanwhile (as the service's own process does, a moment after it ended) reads as
	// removed; one that holds on reads as marked for removal, and the service goes when it lets go.
	TEST(ServiceControl, RemovalWaitsForTheLastHolder)
	{
		std::string const Name = "VelHeld" + std::to_string(GetCurrentProcessId());
		CTestService Service(Name);
		CRemoveAtEnd RemoveAtEnd;
		for (bool bLetsGo : {true, false})
		{
			SCOPED_TRACE(bLetsGo ? "the holder lets go during the wait" : "the holder holds on");
			ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Add));
			SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
			SC_HANDLE hHeld = OpenServiceW(hManager, fg_Wide(Name).c_str(), SERVICE_QUERY_STATUS | SERVICE_CHANGE_CONFIG);
			ASSERT_NE(hHeld, nullptr);
			std::thread Holder;
			if (bLetsGo)
			{
				// Lets go as soon as the service is marked: a change of its configuration is then refused with
				// 1072 (a change of nothing succeeds before).
				Holder = std::thread([&] {
					while (ChangeServiceConfigW(hHeld, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
						nullptr, nullptr, nullptr) ||
						GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
						Sleep(10);
					CloseServiceHandle(hHeld);
					hHeld = nullptr;
				});
			}
			CQEService::CControlResult Removed = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Remove);
			if (Holder.joinable())
				Holder.join();
			EXPECT_TRUE(Removed.m_bDone);
			if (bLetsGo)
				EXPECT_EQ(std::string(Removed.m_Text.f_GetStr()), "Removed the service " + Name + ".");
			else
				EXPECT_EQ(std::string(Removed.m_Text.f_GetStr()),
					"The service " + Name + " is marked for removal: the service manager removes it once no program holds it open.");
			if (hHeld)
				CloseServiceHandle(hHeld);
			CloseServiceHandle(hManager);
			EXPECT_FALSE(fg_ReadRegistration(Name).m_bExists);
		}
	}

	// Names the SCM cannot hold as they stand are refused by every operation before the SCM is asked,
	// with the reason; a service name and a display name of 256 characters are registered whole.
	TEST(ServiceControl, NamesTheServiceManagerCannotHoldAreRefused)
	{
		std::string const Name = "VelNames" + std::to_string(GetCurrentProcessId());
		std::string const Longest = Name + std::string(256 - Name.size(), 'n');
		CTestService Service(Name);
		struct CCase
		{
			std::string m_Name;
			std::string m_Display;
			std::string m_Fault;
		} const Cases[] = {
			{"", "Display", "it is empty"},
			{Name + "\\x", "Display", "it holds '\\', which the service manager refuses"},
			{Name + "/x", "Display", "it holds '/', which the service manager refuses"},
			{Longest + "n", "Display", "it is 257 characters long, and the service manager takes at most 256"},
			{Name, std::string(257, 'd'), "its display name \"" + std::string(257, 'd') + "\" is 257 characters long, and the service manager takes at most 256"},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_Name.substr(0, 40) + " / " + Case.m_Display.substr(0, 40));
			CQEService::fs_SetServiceNames(CQEService::CStr(Case.m_Name.c_str()), CQEService::CStr(Case.m_Display.c_str()), CQEService::CStr("Description"),
				CQEService::CDependencies());
			for (int32_t Operation : {CQEService::EServiceControl_Add, CQEService::EServiceControl_AddIfNotAdded, CQEService::EServiceControl_Start,
					 CQEService::EServiceControl_Stop, CQEService::EServiceControl_Remove})
			{
				CQEService::CControlResult Result = CQEService::fs_ServiceControlResult(Operation);
				EXPECT_FALSE(Result.m_bDone) << Operation;
				EXPECT_FALSE(Result.m_bMissing) << Operation;
				EXPECT_EQ(std::string(Result.m_Text.f_GetStr()),
					"The service name \"" + Case.m_Name + "\" cannot be used: " + Case.m_Fault + ". Nothing was asked of the service manager.");
			}
			EXPECT_FALSE(fg_ReadRegistration(Name).m_bExists);
		}

		CRemoveAtEnd RemoveAtEnd;
		std::string const Display(256, 'D');
		CQEService::fs_SetServiceNames(CQEService::CStr(Longest.c_str()), CQEService::CStr(Display.c_str()), CQEService::CStr("Description"),
			CQEService::CDependencies());
		CQEService::CControlResult Added = CQEService::fs_ServiceControlResult(CQEService::EServiceControl_Add);
		EXPECT_TRUE(Added.m_bDone) << Added.m_Text.f_GetStr();
		CRegistration Registration = fg_ReadRegistration(Longest);
		ASSERT_TRUE(Registration.m_bExists);
		EXPECT_EQ(Registration.m_DisplayName, fg_Wide(Display));
		EXPECT_EQ(Registration.m_BinaryPath, L"\"" + fg_ProgramPath() + L"\" -Service " + fg_Wide(Longest));
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove));
		EXPECT_FALSE(fg_ReadRegistration(Longest).m_bExists);
	}

	// The program and its folder read back from a registered command line, as written by us, by hand
	// or by another tool.
	TEST(ServiceControl, ProgramOfBinaryPath)
	{
		struct CCase
		{
			wchar_t const *m_pBinaryPath;
			wchar_t const *m_pProgram;
			wchar_t const *m_pFolder;
		} const Cases[] = {
			{L"\"C:\\Program Files\\KVX\\KVXAuthIntegration.exe\" -Service KVXAuthInt", L"C:\\Program Files\\KVX\\KVXAuthIntegration.exe",
				L"C:\\Program Files\\KVX"},
			{L"  \"C:\\a b\\p.exe\"", L"C:\\a b\\p.exe", L"C:\\a b"},
			// Unquoted with blanks: the first ".exe" ends the program, in any letter case.
			{L"C:\\Program Files\\KVX\\Prog.EXE -Service X", L"C:\\Program Files\\KVX\\Prog.EXE", L"C:\\Program Files\\KVX"},
			{L"C:\\x.exe.d\\p.exe -Service X", L"C:\\x.exe.d\\p.exe", L"C:\\x.exe.d"},
			{L"C:\\tools\\prog -Service X", L"C:\\tools\\prog", L"C:\\tools"},
			{L"Z:/unix/style/prog.exe", L"Z:/unix/style/prog.exe", L"Z:/unix/style"},
			{L"\"C:\\unclosed\\p.exe -Service", L"C:\\unclosed\\p.exe -Service", L"C:\\unclosed"},
			{L"prog.exe", L"prog.exe", L""},
			{L"", L"", L""},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(fg_Narrow(Case.m_pBinaryPath));
			NVel::NStr::CWStr Program = CQEService::fs_ProgramOfBinaryPath(NVel::NStr::CWStr::fs_FromUTF16(Case.m_pBinaryPath));
			EXPECT_EQ(std::wstring(Program.f_GetStr()), Case.m_pProgram);
			EXPECT_EQ(std::wstring(CQEService::fs_FolderOfProgram(Program).f_GetStr()), Case.m_pFolder);
		}
	}
}
