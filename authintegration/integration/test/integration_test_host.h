#pragma once

// The integration services as the tests and benchmarks of the parts see them: everything the
// integration object would answer is a public member a test sets or reads, and what the parts send
// back is recorded (log lines, collected LDAP errors, report mails, early-retry requests).
//
// A host derives from CIntegrationTestHost and sets only what differs for its tests: the session
// (not owned here), the clock, the admin fields, the flags. The defaults are those most hosts want:
//   - log: console-only lines dropped (the service does not write them to its log either)
//   - LDAP errors: recorded, never thrown (m_bThrowConnectionErrors throws the connection class the
//     way the real report collector does, so the cycle's closing path runs)
//   - reports: recorded (m_bMailReports hands them to the mailer instead, to the admin address)
//   - clock: m_Now when valid, else the runtime's clock with m_bRuntimeClock, else an invalid time;
//     the monotonic time m_Elapsed when valid, else the same as the wall clock
//   - mailer: an idle one of the host's own unless the caller gives one
// The connection lists own their connections; the host deletes them.

#include "authintegration/integration/reports.h"
#include "authintegration/ldap/server_probe.h"
#include "authintegration/protocol/test/protocol_test.h"
#include "authintegration/services/integration_services.h"
#include "vel/runtime/time/clock.h"

#include <memory>
#include <string>
#include <vector>

namespace NAuthIntegrationTest
{
	using namespace NAuthIntegration;

	struct CSentReport
	{
		std::string m_Subject;
		int32_t m_Importance = 0;
		std::string m_Text; // the body's plain text
	};

	class CIntegrationTestHost : public ICIntegrationServices
	{
	public:
		// Without a mailer the host makes its own (it sends nothing unless configured).
		explicit CIntegrationTestHost(NVel::NQE::CQEEmailSMTP *_pMailer = nullptr)
			: m_pOwnMailer(_pMailer ? nullptr : std::make_unique<NVel::NQE::CQEEmailSMTP>())
			, m_Mailer(_pMailer ? *_pMailer : *m_pOwnMailer)
		{
		}

		~CIntegrationTestHost() override
		{
			f_DeleteConnections();
		}

		CIntegrationTestHost(CIntegrationTestHost const &) = delete;
		CIntegrationTestHost &operator=(CIntegrationTestHost const &) = delete;

		// _pGate: the server's gate, shared with other connections to it (none: one of its own, which probes the
		// server as the service's gates do).
		CLDAPConnection &f_AddPrimary(CRegistryPreserve const &_Node, CServerGatePtr _pGate = nullptr)
		{
			auto *pConnection = new CLDAPConnection(_Node, _pGate ? std::move(_pGate) : fg_MakeServerGate(_Node));
			m_Primary.f_InsertLast(pConnection);
			return *pConnection;
		}

		CLDAPConnection &f_AddSecondary(CRegistryPreserve const &_Node, CServerGatePtr _pGate = nullptr)
		{
			auto *pConnection = new CLDAPConnection(_Node, _pGate ? std::move(_pGate) : fg_MakeServerGate(_Node));
			m_Secondary.f_InsertLast(pConnection);
			return *pConnection;
		}

		void f_DeleteConnections()
		{
			fg_RetireGates(m_Primary);
			fg_RetireGates(m_Secondary);
			fg_DeleteAll(m_Primary);
			fg_DeleteAll(m_Secondary);
		}

		// Log lines holding the text.
		std::vector<std::string> f_LogLines(std::string const &_Text) const
		{
			std::vector<std::string> Lines;
			for (std::string const &Line : m_Log)
			{
				if (Line.find(_Text) != std::string::npos)
					Lines.push_back(Line);
			}
			return Lines;
		}

		bool f_Logged(std::string const &_Text) const
		{
			return !f_LogLines(_Text).empty();
		}

		// ICIntegrationServices
		void f_Log(CStr const &_Text, bool _bConsoleOnly) override
		{
			if (!_bConsoleOnly || m_bKeepConsoleLines)
				m_Log.push_back(fg_Std(_Text));
		}
		CStr f_LogFileName() override
		{
			return m_LogFileName;
		}
		CRegistryPreserve const &f_Settings() override
		{
			return m_Settings;
		}
		CStr f_ProgramFolder() override
		{
			return m_ProgramFolder;
		}
		CStr f_StateFolder() override
		{
			return m_StateFolder;
		}
		KVXSdk::KVXSdkSession *f_Session() override
		{
			return m_pSession;
		}
		std::wstring const &f_Identifier() override
		{
			return m_Identifier;
		}
		CLDAPPrimaryList &f_PrimaryConnections() override
		{
			return m_Primary;
		}
		CLDAPSecondaryList &f_SecondaryConnections() override
		{
			return m_Secondary;
		}
		void f_AddErrorToReport(CLDAPException const &_Exception) override
		{
			if (m_bThrowConnectionErrors)
			{
				switch (_Exception.f_GetErrorCode())
				{
				case 1: case 2: case 3: case 4: case 51: case 81: case 83: case 84: case 85: case 91:
					throw _Exception;
				default:
					break;
				}
			}
			m_Errors.push_back(fg_Std(CStr(_Exception.f_GetMessage())));
		}
		void f_StandingConditions(NVel::NContainer::TCVector<CStr> const &_Texts, bool _bComplete) override
		{
			auto Reports = fg_StandingReports(m_StandingBook.f_Standing(_Texts, _bComplete, f_Now()));
			for (NVel::umint i = 0; i < Reports.f_GetLen(); ++i)
			{
				f_Log(Reports[i].m_Report.m_LogText, false);
				f_SendReport(CStr(Reports[i].m_pSubject), Reports[i].m_Importance, Reports[i].m_Report.m_Message);
			}
		}
		void f_SendReport(CStr const &_Subject, int32_t _Importance, NVel::NQE::CQEEmailSMTP::CMessage const &_Message) override
		{
			if (!m_bMailReports)
				m_Reports.push_back({fg_Std(_Subject), _Importance, fg_Std(_Message.f_GetPlainText())});
			else if (!m_AdminAddress.f_IsEmpty())
				m_Mailer.f_SendMail(m_AdminName, m_AdminAddress, _Subject, _Message, _Importance);
		}
		NVel::NQE::CQEEmailSMTP &f_Mailer() override
		{
			return m_Mailer;
		}
		CStr f_AdminAddress() override
		{
			return m_AdminAddress;
		}
		CStr f_AdminName() override
		{
			return m_AdminName;
		}
		bool f_SendAdminNotifications() override
		{
			return m_bSendAdminNotifications;
		}
		bool f_FirstCycle() override
		{
			return m_bFirstCycle;
		}
		float f_FuzzyMatchingStrength() override
		{
			return m_FuzzyMatchingStrength;
		}
		bool f_LockResourcesWithNoMapping() override
		{
			return m_bLockResourcesWithNoMapping;
		}
		CWStr f_ServiceAccountDomain() override
		{
			return m_ServiceDomain;
		}
		NVel::NContainer::TCVector<CStr> const &f_SecurityPackages() override
		{
			return m_Packages;
		}
		CRegistryPreserve &f_DefinitionTree() override
		{
			return m_Definition;
		}
		CRegisteredDefinition &f_RegisteredDefinition() override
		{
			return m_RegisteredDefinition;
		}
		void f_RequestEarlyRetry() override
		{
			++m_nEarlyRetries;
		}
		NVel::NTime::CTime f_Now() override
		{
			if (m_Now.f_IsValid())
				return m_Now;
			return m_bRuntimeClock ? NVel::NTime::fg_GetRuntimeClock().f_GetTime() : NVel::NTime::CTime();
		}
		NVel::NTime::CTime f_Elapsed() override
		{
			if (m_Elapsed.f_IsValid())
				return m_Elapsed;
			// A test that moves m_Now alone lets that much time pass.
			if (m_Now.f_IsValid())
				return m_Now;
			return m_bRuntimeClock ? NVel::NTime::fg_GetRuntimeClock().f_GetMonotonicTime() : NVel::NTime::CTime();
		}

	private:
		std::unique_ptr<NVel::NQE::CQEEmailSMTP> m_pOwnMailer;

	public:
		// What the parts sent back.
		std::vector<std::string> m_Log;
		std::vector<std::string> m_Errors;
		std::vector<CSentReport> m_Reports;
		int m_nEarlyRetries = 0;
		// The standing conditions' part of the repeated-error book, as the integration object keeps it.
		CRepeatedErrors m_StandingBook;

		// What the parts are answered.
		NVel::NQE::CQEEmailSMTP &m_Mailer;
		KVXSdk::KVXSdkSession *m_pSession = nullptr; // not owned
		std::wstring m_Identifier = L"corvane.authintegration";
		CRegistryPreserve m_Settings;
		CLDAPPrimaryList m_Primary;
		CLDAPSecondaryList m_Secondary;
		CStr m_LogFileName;
		CStr m_ProgramFolder;
		CStr m_StateFolder; // empty: no state file
		CStr m_AdminAddress = "admin@vel.test";
		CStr m_AdminName = "Admin";
		bool m_bSendAdminNotifications = true;
		bool m_bFirstCycle = false;
		float m_FuzzyMatchingStrength = 0.0f;
		bool m_bLockResourcesWithNoMapping = false;
		CWStr m_ServiceDomain;
		NVel::NContainer::TCVector<CStr> m_Packages;
		CRegistryPreserve m_Definition;
		CRegisteredDefinition m_RegisteredDefinition;
		NVel::NTime::CTime m_Now; // invalid: see m_bRuntimeClock
		// Valid: the monotonic time apart from m_Now (a test that sets the wall clock back or forward).
		NVel::NTime::CTime m_Elapsed;

		bool m_bKeepConsoleLines = false;
		bool m_bThrowConnectionErrors = false;
		bool m_bMailReports = false;
		bool m_bRuntimeClock = false;
	};
}
