#pragma once

// A small integration host for the synchronisation's tests and benchmark: a real session to the
// simulated server (opened by the caller through the stand-in SDK library), real LDAP connections,
// and everything else recorded so tests can look at it: log lines, report mails, collected errors,
// early-retry requests. Its clock is the runtime's unless a test sets it. Connection-class LDAP
// errors are thrown, as the integration object's collector does.

#include "authintegration/integration/test/integration_test_host.h"

#include <string>

namespace NSyncTest
{
	using namespace NAuthIntegration;
	using NAuthIntegrationTest::CSentReport;
	using NAuthIntegrationTest::fg_Std;

	inline std::string fg_Std(CMStr const &_Text)
	{
		CStr Text;
		Text = _Text;
		return fg_Std(Text);
	}

	class CSyncTestHost : public NAuthIntegrationTest::CIntegrationTestHost
	{
	public:
		CSyncTestHost()
		{
			m_LogFileName = "C:\\Program\\Log\\AuthIntegration.log";
			m_ProgramFolder = "C:\\Program\\";
			m_bLockResourcesWithNoMapping = true;
			m_bThrowConnectionErrors = true;
			m_bRuntimeClock = true;
		}

		// One primary connection per "LDAPServer" node text (registry text of the node's children).
		CLDAPConnection &f_AddConnection(std::string const &_NodeText)
		{
			CRegistryPreserve Node;
			Node.f_ParseStr(CMStr(_NodeText.c_str()));
			return f_AddPrimary(Node);
		}
	};
}
