#pragma once

// A host for synchronisation runs against real peers: the integration services over a real SDK
// session to the simulated server (through the stand-in library), one LDAP connection pair per
// "LDAPServer" node of a settings text, and a mailer that delivers to the SMTP test server (reports
// go to the admin address through it). Log lines are kept for the tests to read; the clock stands
// still unless a test sets it.

#include "authintegration/integration/test/integration_test_host.h"
#include "sdk/session/sdk_session.h"
#include "testenv/program_run.h"
#include "testenv/sim_server.h"
#include "testenv/slapd.h"
#include "testenv/smtp_server_peer.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace NSyncTest
{
	using namespace NAuthIntegration;
	using NAuthIntegrationTest::fg_Std;

	// The stand-in library's folder of the build, from the test's or the benchmark's program.
	inline std::wstring fg_StandinFolder()
	{
		return NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll");
	}

	class CReceiver : public KVXSdk::KVXSdkCallbacks
	{
	public:
		void f_OnProcessError(int32_t) override
		{
		}
	};

	class CScenarioHost : public NAuthIntegrationTest::CIntegrationTestHost
	{
	public:
		// The mailer is the caller's, set up with fs_ConfigureMailer: one for the whole test program. The
		// session's callbacks go to _pCallbacks when given (a test that answers logins), else nowhere.
		CScenarioHost(NVelTest::CSimServer &_Server, NVel::NQE::CQEEmailSMTP &_Mailer, std::string const &_Settings,
			KVXSdk::KVXSdkCallbacks *_pCallbacks = nullptr)
			: CIntegrationTestHost(&_Mailer)
			, m_Server(_Server)
			, m_pCallbacks(_pCallbacks ? _pCallbacks : &m_Receiver)
		{
			m_AdminAddress = "admin@corp.test";
			m_bLockResourcesWithNoMapping = true;
			m_bMailReports = true;
			m_Now = NVel::NTime::CTime(1000000, 0);
			m_Server.f_ControlOk(R"({"control":"add_user","name":"sdkuser","password":"secret"})");
			f_SetSettings(_Settings);
			f_OpenSession();
			m_Definition.f_ParseStr(CMStr("AdminResourceSettings\n{\n\tItem\n\t{\n\t\tItem\n\t\t{\n\t\t\tItem\n\t\t\t{\n\t\t\t\tChoices\n\t\t\t\t{\n"
										  "\t\t\t\t\tChoice \"$-1\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n"));
		}

		static void fs_ConfigureMailer(NVel::NQE::CQEEmailSMTP &_Mailer, int _SMTPPort)
		{
			NVel::NQE::CQEEmailSMTP::CSettings MailSettings;
			MailSettings.m_ServerHost = "127.0.0.1";
			MailSettings.m_ServerPort = _SMTPPort;
			MailSettings.m_SenderName = "Auth Integration";
			MailSettings.m_SenderAddress = "integration@corp.test";
			// The test server closes idle connections; the next mail should not wait the service's pause.
			_Mailer.f_SetReconnectPause(0.2);
			_Mailer.f_SetSettings(MailSettings);
		}

		~CScenarioHost() override
		{
			f_DeleteConnections();
			f_CloseSession();
		}

		void f_OpenSession()
		{
			// With a processing callback the session runs no process thread of its own.
			KVXSdk::KVXSdkProcessCallback Callback{this, [](void *) {}};
			m_pSession = KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", m_Server.f_Port(), L"db", L"sdkuser", L"secret", m_pCallbacks, &Callback, L"",
				fg_StandinFolder(), nullptr);
			if (!m_pSession)
				throw std::runtime_error("no session to the simulated server");
		}

		void f_CloseSession()
		{
			if (!m_pSession)
				return;
			m_pSession->SessionClose();
			delete m_pSession;
			m_pSession = nullptr;
		}

		// New settings text: new LDAP connections (the old ones are closed).
		void f_SetSettings(std::string const &_Text)
		{
			f_DeleteConnections();
			m_Settings = CRegistryPreserve();
			m_Settings.f_ParseStr(CMStr(_Text.c_str()), "AuthIntegrationSettings");
			for (auto *pNode = m_Settings.f_GetFirstChild(); pNode; pNode = pNode->f_GetNextSibling())
			{
				if (!(pNode->f_GetKey() == CMStr("LDAPServer")))
					continue;
				f_AddPrimary(*pNode).m_StatusTime = f_Elapsed();
				f_AddSecondary(*pNode);
			}
		}

		// Waits until the mailer has handed over everything queued.
		bool f_FlushMail(double _Seconds = 30.0)
		{
			return m_Mailer.f_WaitForQueue(_Seconds);
		}

		// A run's safe points: what the worker would do there (answer logins, throw CRunStopped), as the
		// test says; counted either way.
		void f_SafePoint() override
		{
			++m_nSafePoints;
			if (m_fOnSafePoint)
				m_fOnSafePoint();
		}
		// Called whenever the run asks for the session (at the start of each stage and before most server
		// calls): a test can act between two server calls there, as a peer going away would.
		KVXSdk::KVXSdkSession *f_Session() override
		{
			if (m_fOnSession)
				m_fOnSession();
			return CIntegrationTestHost::f_Session();
		}

		std::function<void()> m_fOnSafePoint;
		std::function<void()> m_fOnSession;
		int64_t m_nSafePoints = 0;

	private:
		NVelTest::CSimServer &m_Server;
		CReceiver m_Receiver;
		KVXSdk::KVXSdkCallbacks *m_pCallbacks;
	};
}
