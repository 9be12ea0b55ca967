// The service end to end: a password login at the login program (a new process that loads the
// plug-in the installed service published and logs in through the simulated server and the service,
// which checks the password against slapd) against a bare LDAP bind of the same user from here; and
// a Windows (Kerberos) login at the login program, with the user's ticket already in the cache,
// against a bare secur32 exchange of the same user and service in this process.

#include "bench_runner.h"

#include <windows.h>
#include <winldap.h>

#include <string>

#include "e2e/environment/e2e_environment.h"
#include "e2e/environment/e2e_logins.h"

#include "bench_sspi_exchange.h"

VEL_BENCH(e2e_login)
{
	NVelTest::CTempFolder Out;
	NVelE2E::CE2EOptions Options;
	Options.m_OutFolder = Out.f_Windows() + L"\\run";
	// One synchronisation, then none while the logins are timed.
	Options.m_UpdateInterval = 3600.0;
	NVelE2E::CE2EEnvironment Environment(Options);
	Environment.f_StartPeers();
	NVelE2E::CE2ELogins Logins(Environment);
	Logins.f_StartRealm();
	Environment.f_SeedServer();
	Environment.f_WriteSettings();
	Environment.f_StageProgram();
	Environment.f_InstallAndStartService();
	if (!Environment.f_WaitForMail("Corvane Auth Integration Change Log", 1, 300.0))
	{
		NVelBench::fg_Note("no synchronisation within 300 s: nothing measured", 0.0, "");
		return;
	}

	std::string const User = "cn=alice,ou=People,dc=vel,dc=test";
	std::string Line = Logins.f_PasswordLogin(User, "alice-pw");
	if (Line != "Logged in as: alice")
	{
		NVelBench::fg_Fail("  the login failed (%s): nothing measured\n", Line.c_str());
		return;
	}
	double Login = NVelBench::fg_TimeBest([&] { Logins.f_PasswordLogin(User, "alice-pw"); }, 5);

	std::wstring const WideUser(User.begin(), User.end());
	ULONG const Port = ULONG(Environment.f_Slapd().f_Port());
	double Bind = NVelBench::fg_TimeBest(
		[&] {
			LDAP *pLdap = ldap_initW(const_cast<PWSTR>(L"127.0.0.1"), Port);
			ULONG Version = LDAP_VERSION3;
			ldap_set_optionW(pLdap, LDAP_OPT_PROTOCOL_VERSION, &Version);
			ldap_simple_bind_sW(pLdap, const_cast<PWSTR>(WideUser.c_str()), const_cast<PWSTR>(L"alice-pw"));
			ldap_unbind(pLdap);
		},
		5);
	NVelBench::fg_Report("password login at the login program", Login, "bare LDAP bind", Bind);
	// Most of either login is the new process under Wine: its start and stop alone, for scale.
	double StartOnly = NVelBench::fg_TimeBest([&] { Logins.f_StartOnly(); }, 5);
	NVelBench::fg_Report("password login at the login program", Login, "the login program's start and stop alone", StartOnly);

	if (!NVelE2E::CE2ELogins::fs_HasKerberos())
	{
		NVelBench::fg_Fail("  Windows login: skipped (no Kerberos environment; run through bench.sh)\n");
		return;
	}
	Line = Logins.f_WindowsLogin("bob", "bob-pw");
	if (Line != "Logged in as: bob")
	{
		NVelBench::fg_Fail("  the Windows login failed (%s): not measured\n", Line.c_str());
		return;
	}
	double Windows = NVelBench::fg_TimeBest([&] { Logins.f_WindowsLoginWithTicket(); }, 5);
	if (!NVelBench::fg_BareKerberosExchange())
	{
		NVelBench::fg_Fail("  the bare Kerberos exchange fails in this process: Windows login not compared\n");
		return;
	}
	double Exchange = NVelBench::fg_TimeBest([] { NVelBench::fg_BareKerberosExchange(); }, 5);
	NVelBench::fg_Report("Windows login at the login program", Windows, "bare secur32 Kerberos exchange", Exchange);
	NVelBench::fg_Report("Windows login at the login program", Windows, "the login program's start and stop alone", StartOnly);
}
