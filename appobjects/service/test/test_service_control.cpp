// The host's SCM operations against Wine's Service Control Manager, with this test program as the
// registered binary (it is never started: starting and stopping are covered with the real program).
// What the host wrote is read back with plain advapi32 calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appobjects/service/service.h"

namespace
{
	std::wstring fg_Wide(std::string const &_Text)
	{
		return std::wstring(_Text.begin(), _Text.end());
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

		// Nothing registered yet: start and stop fail, remove succeeds.
		EXPECT_FALSE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Start));
		EXPECT_FALSE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Stop));
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove));
		EXPECT_FALSE(CQEService::fs_ServiceControl(99));

		// Add.
		ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Add));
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

		// Add when it exists: deleted and created anew with the current names.
		CQEService::fs_SetServiceNames(CQEService::CStr(Name.c_str()), CQEService::CStr("Second display"), CQEService::CStr("Second description"),
			CQEService::CDependencies());
		ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Add));
		Registration = fg_ReadRegistration(Name);
		EXPECT_EQ(Registration.m_DisplayName, L"Second display");
		EXPECT_EQ(Registration.m_Description, L"Second description");

		// Add if not added when it exists: only the binary path (and dependencies) change, the
		// configuration is written again, the display name stays.
		fg_SetBinaryPath(Name, L"C:\\elsewhere.exe");
		CQEService::fs_SetServiceNames(CQEService::CStr(Name.c_str()), CQEService::CStr("Third display"), CQEService::CStr("Third description"),
			CQEService::CDependencies());
		ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_AddIfNotAdded));
		Registration = fg_ReadRegistration(Name);
		EXPECT_EQ(Registration.m_BinaryPath, BinaryPath);
		EXPECT_EQ(Registration.m_DisplayName, L"Second display");
		EXPECT_EQ(Registration.m_Description, L"Third description");

		// Remove, twice.
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove));
		EXPECT_FALSE(fg_ReadRegistration(Name).m_bExists);
		EXPECT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_Remove));

		// Add if not added when it does not exist: a full add.
		ASSERT_TRUE(CQEService::fs_ServiceControl(CQEService::EServiceControl_AddIfNotAdded));
		Registration = fg_ReadRegistration(Name);
		EXPECT_TRUE(Registration.m_bExists);
		EXPECT_EQ(Registration.m_DisplayName, L"Third display");
	}
}
