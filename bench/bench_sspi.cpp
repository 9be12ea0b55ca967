// SSPI: the login exchange of a client and a server context of the Kerberos package in one process
// against a KDC on loopback. Ours (the context classes, with the client's name read from the ticket
// where the platform cannot name it, and the success block encrypted and decrypted) beside the bare
// secur32 token exchange of the same package; and the ticket reading alone (keytab and AP-REQ) beside
// the same bare exchange, for its share of a login.

#include "bench_runner.h"

#include "authintegration/sspi/kerberos/kerberos_files.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "authintegration/sspi/sspi_context.h"

#include "testenv/kdc.h"

#include "bench_sspi_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace NAuthIntegration;
using NVelTest::CKdc;

namespace
{
	constexpr int mc_nLogins = 200;

	CSSPIPackageList fg_Kerberos()
	{
		CSSPIPackageList List;
		List.f_Insert(CStr("Kerberos"));
		return List;
	}

	// Ours: the context classes, the client's name, and the success block one way.
	bool fg_OurExchange()
	{
		CWinSSPIServer Server(fg_Kerberos());
		CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_Kerberos());
		CSSPIBytes ToServer, ToClient, Frame, Plain;
		Client.f_BuildContext(nullptr, 0, ToServer);
		Server.f_BuildContext(ToServer.f_GetArray(), mint(ToServer.f_GetLen()), ToClient);
		CStr User;
		if (Server.f_GetState() != 1 || !Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User))
			return false;
		Client.f_BuildContext(ToClient.f_GetArray(), mint(ToClient.f_GetLen()), ToServer);
		uint8_t Block[40] = {};
		return Server.f_Encrypt(Block, sizeof(Block), 1, Frame) && Client.f_Decrypt(Frame.f_GetArray(), mint(Frame.f_GetLen()), 1, Plain);
	}
}

VEL_BENCH(sspi_login_exchange)
{
	if (!std::getenv("KRB5_CONFIG") || !std::getenv("KRB5CCNAME"))
	{
		NVelBench::fg_Fail("sspi_login_exchange: skipped (no Kerberos environment; run through bench.sh)\n");
		return;
	}
	CKdc &Kdc = CKdc::fs_Get();
	Kdc.f_AddUser("alice", "alice-pw");
	Kdc.f_Kinit("alice", "alice-pw");
	if (!NVelBench::fg_BareKerberosExchange() || !fg_OurExchange())
	{
		NVelBench::fg_Fail("sspi_login_exchange: the exchange fails here: skipped\n");
		return;
	}

	double Bare = NVelBench::fg_TimeBest([] {
		for (int i = 0; i < mc_nLogins; ++i)
			NVelBench::fg_BareKerberosExchange();
	}, 3) / mc_nLogins;
	double Ours = NVelBench::fg_TimeBest([] {
		for (int i = 0; i < mc_nLogins; ++i)
			fg_OurExchange();
	}, 3) / mc_nLogins;
	NVelBench::fg_Report("Kerberos login, contexts + client name + success block", Ours, "bare secur32 token exchange", Bare);

	// The ticket reading alone, on one captured AP-REQ.
	CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_Kerberos());
	CSSPIBytes Token;
	Client.f_BuildContext(nullptr, 0, Token);
	double Decode = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nLogins; ++i)
		{
			std::vector<NKerberos::CKeytabEntry> Keys;
			std::string Error;
			NKerberos::CTicketClient Ticket;
			NKerberos::fg_ReadKeytab({}, Keys, Error);
			NKerberos::CTicketChecks Checks{NKerberos::fg_UnixNow(), NKerberos::fg_ClockSkew({}), Keys.empty() ? std::string() : Keys.front().f_Principal()};
			NKerberos::fg_ClientFromToken(Token.f_GetArray(), Token.f_GetLen(), Keys, Checks, Ticket, Error);
		}
	}, 3) / mc_nLogins;
	NVelBench::fg_Report("AP-REQ ticket reading (keytab, krb5.conf, ticket and authenticator)", Decode, "bare secur32 token exchange", Bare);
}
