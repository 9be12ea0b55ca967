// Password login at the handler: a start packet in through the packet protocol, the name looked up
// in the directory (the platform cannot translate names under Wine), the table entry, the user's bind,
// the success packet and the protocol-ended call out (recorded here: the server session the handlers
// answer only while there is one is opened to the simulated server and not used), against a
// bare client bind of the same user on the same server; and against the bare bind plus a bare search
// for the principal name, which is the directory work the login must do here.
//
//   login      slapd, the simple method
//   login_many_entries
//              slapd: a login whose name 2,500 entries hold (refused as ambiguous, two entries read),
//              against the right login of an account in the same directory, and against a search that
//              reads every entry of that name (what such a login read before its look-up asked for two)
//   login_ad   Samba's domain controller (one instance allowing both methods over plain LDAP): the same
//              login of SAMBA\alice by Negotiate (a sealed bind of her own on a connection made for the
//              check) beside the same login by the simple method (her DN, on the secondary connection),
//              and the Negotiate login beside a bare Negotiate bind on a fresh client connection

#include "bench_runner.h"

#include "authintegration/integration/test/integration_test_host.h"
#include "authintegration/login/login_handlers.h"
#include "authintegration/protocol/packet_codec.h"
#include "sdk/session/sdk_session.h"

#include "testenv/samba_dc.h"
#include "testenv/sim_server.h"
#include "testenv/slapd.h"

#include <cstdio>
#include <string>

using namespace NAuthIntegration;
using NVelTest::CSlapd;

namespace
{
	constexpr int mc_nLogins = 200;
	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";
	constexpr char const *mc_pUser = "cn=bench,ou=People,dc=vel,dc=test";
	constexpr char const *mc_pPassword = "bench-pw";
	std::string const c_GUID("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
	std::wstring const c_Channel = L"corvane.authintegration";

	// No session, no admin and no mails: the handler's log is kept for the failure line. The login's
	// directory steps run on threads of their own; each one that ends wakes the worker, which is this
	// benchmark's thread: the wake sets an event it waits on.
	class CBenchHost : public NAuthIntegrationTest::CIntegrationTestHost, public ICUserDirectory
	{
	public:
		CBenchHost()
			: m_hAnswerDue(CreateEventW(nullptr, FALSE, FALSE, nullptr))
		{
			m_AdminAddress = CStr();
			m_AdminName = CStr();
			m_bSendAdminNotifications = false;
			m_bKeepConsoleLines = true;
			m_Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
			m_pSession = KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", m_Server.f_Port(), L"db", L"bench", L"pw", nullptr, &m_Callback, L"",
				NVelBench::fg_StandinFolder(), nullptr);
		}

		~CBenchHost() override
		{
			if (m_pSession)
			{
				m_pSession->SessionClose();
				delete m_pSession;
			}
			if (m_hAnswerDue)
				CloseHandle(m_hAnswerDue);
		}

		void f_WakeWorker() override
		{
			SetEvent(m_hAnswerDue);
		}

		bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) override
		{
			if (!(_GUID == m_User.m_GUID))
				return false;
			o_User = m_User;
			return true;
		}

		NVelTest::CSimServer m_Server;
		KVXSdk::KVXSdkProcessCallback m_Callback{nullptr, [](void *) {}};
		CDirectoryUser m_User;
		HANDLE m_hAnswerDue;
	};

	class CBenchProtocolHost : public ICProtocolHost
	{
	public:
		void f_SendChannelPacket(int64_t, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override
		{
			m_nSuccessPackets += !_Packet.m_Data.empty() && _Packet.m_Data[0] == NMessages::EMessageType_PasswordSuccess;
		}
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t) override
		{
			m_nEnded += _Key.size() == 16 && _Resource == 5;
		}
		void f_StartWindowsProtocol(NMessages::CHeader const &, NMessages::CStart const &, int64_t) override
		{
		}
		void f_ContinueProtocol(NMessages::CHeader const &, CBinaryStreamMemoryPtr &, int64_t) override
		{
		}
		void f_StartPasswordProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) override
		{
			m_pHandlers->f_StartPasswordProtocol(_Header, _Start, _ClientSession);
		}
		void f_Log(CStr const &) override
		{
		}
		void f_ReportException(CStr const &_Text) override
		{
			NVelBench::fg_Fail("login bench: %s\n", _Text.f_GetStr());
		}
		double f_Now() override
		{
			return 0.0;
		}

		ICLoginHandlers *m_pHandlers = nullptr;
		int m_nSuccessPackets = 0;
		int m_nEnded = 0;
	};

	CRegistryPreserve fg_ServerSettings(CSlapd const &_Server)
	{
		CRegistryPreserve Root;
		CRegistryPreserve &Node = Root.f_FindOrCreateChild(CMStr("LDAPServer"));
		Node.f_FindOrCreateChild(CMStr("Servers")).f_SetValue(CMStr("127.0.0.1"));
		Node.f_FindOrCreateChild(CMStr("ServersPort")).f_SetValue(CMStr(std::to_string(_Server.f_Port()).c_str()));
		Node.f_FindOrCreateChild(CMStr("ServersSigning")).f_SetValue(CMStr("0"));
		Node.f_FindOrCreateChild(CMStr("ServersEncrypt")).f_SetValue(CMStr("0"));
		Node.f_FindOrCreateChild(CMStr("BindMethod")).f_SetValue(CMStr("Simple"));
		Node.f_FindOrCreateChild(CMStr("BindDN")).f_SetValue(CMStr((std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword).c_str()));
		CRegistryPreserve &Query = Node.f_FindOrCreateChild(CMStr("AutocreateResources"), true);
		Query.f_FindOrCreateChild(CMStr("SearchBase")).f_SetValue(CMStr(mc_pPeople));
		Query.f_FindOrCreateChild(CMStr("ResourceGUIDAttribute")).f_SetValue(CMStr("objectGUID"));
		return CRegistryPreserve(Node);
	}

	std::string fg_BenchUserLdif()
	{
		return std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\ndn: " + mc_pUser
			+ "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: bench\nsn: bench\nsAMAccountName: bench\nuserPrincipalName: " + mc_pUser
			+ "\nuserPassword: " + mc_pPassword + "\nobjectGUID:: " + CSlapd::fs_Base64(c_GUID) + "\n\n";
	}

	// One server's two connections on the host, bound (the primary) and connected (the secondary), and the
	// user the table pairs with resource 5; false with the error printed when the directory cannot be reached.
	bool fg_Connect(CBenchHost &_Host, CRegistryPreserve const &_Settings, CStr const &_GUIDKey, char const *_pWhat)
	{
		CStr Errors;
		if (!_Host.f_AddPrimary(_Settings).f_Bind(Errors, true) || !_Host.f_AddSecondary(_Settings).f_Bind(Errors, false))
		{
			NVelBench::fg_Fail("%s: cannot reach the directory: %s\n", _pWhat, Errors.f_GetStr());
			return false;
		}
		_Host.m_User.m_GUID = _GUIDKey;
		_Host.m_User.m_Resource = 5;
		_Host.m_User.m_ResourceName = "Bench";
		_Host.m_User.m_EnabledMethods = 3;
		// Login enabled on the server: without it every login is refused before the bind.
		_Host.m_User.m_AccountFlags = 1;
		return true;
	}

	// The host's login handlers behind a packet protocol, and one password login's start packet.
	struct CLoginRig
	{
		CLoginRig(CBenchHost &_Host, char const *_pUser, char const *_pPassword)
			: m_Host(_Host)
			, m_Protocol(m_ProtocolHost, c_Channel)
			, m_pHandlers(fg_MakeLoginHandlers(_Host, _Host, m_Protocol))
		{
			m_ProtocolHost.m_pHandlers = m_pHandlers.get();
			NMessages::CStart Start;
			Start.m_AuthenticationType = NMessages::EAuthenticationType_Password;
			Start.m_UserName = _pUser;
			Start.m_Password = _pPassword;
			fg_WriteHeader(NMessages::EMessageType_Start, 9, m_Packet);
			Start.f_Feed(m_Packet);
		}

		// Seconds per login, best of three rounds of _nLogins; -1 (the case failed, with the handler's last
		// log line printed) when any was not accepted.
		double f_TimeLogins(int _nLogins, char const *_pWhat)
		{
			int nBefore = m_ProtocolHost.m_nEnded;
			double Seconds = f_Time(_nLogins, _pWhat);
			int nAccepted = m_ProtocolHost.m_nEnded - nBefore;
			if (Seconds >= 0.0 && nAccepted == 3 * _nLogins && m_ProtocolHost.m_nSuccessPackets == m_ProtocolHost.m_nEnded)
				return Seconds;
			NVelBench::fg_Fail("%s: %d of %d logins accepted (last log: %s)\n", _pWhat, nAccepted, 3 * _nLogins,
				m_Host.m_Log.empty() ? "" : m_Host.m_Log.back().c_str());
			return -1.0;
		}

		// Seconds per login, from its packet to its answer, one login at a time: best of three rounds of
		// _nLogins, whatever the answers; -1 (the case failed) when a login was not answered.
		double f_Time(int _nLogins, char const *_pWhat)
		{
			bool bAnswered = true;
			double Seconds = NVelBench::fg_TimeBest(
								 [&] {
									 for (int i = 0; i < _nLogins && bAnswered; ++i)
									 {
										 m_Protocol.f_OnPacketReceived(c_Channel, 1, m_Packet.f_GetData(), m_Packet.f_GetLength());
										 bAnswered = f_WaitForAnswers();
									 }
								 },
								 3)
				/ _nLogins;
			if (bAnswered)
				return Seconds;
			NVelBench::fg_Fail("%s: a login was not answered within %.0f s (%lld under way)\n", _pWhat, mc_AnswerLimitSeconds,
				(long long)m_pHandlers->f_GetUnfinished());
			return -1.0;
		}

		// Answers the logins whose directory steps ended, as the service's worker does when woken, until none
		// is under way. The limit only keeps a login that never ends from holding the run: each step has its
		// own time limits, far below it.
		bool f_WaitForAnswers()
		{
			while (true)
			{
				m_pHandlers->f_AnswerFinished();
				if (m_pHandlers->f_GetUnfinished() == 0)
					return true;
				if (WaitForSingleObject(m_Host.m_hAnswerDue, DWORD(mc_AnswerLimitSeconds * 1000.0)) != WAIT_OBJECT_0)
					return false;
			}
		}

		static constexpr double mc_AnswerLimitSeconds = 300.0;

		CBenchHost &m_Host;
		CBenchProtocolHost m_ProtocolHost;
		CPacketProtocol m_Protocol;
		std::unique_ptr<ICLoginHandlers> m_pHandlers;
		CBinaryStreamMemory m_Packet;
	};
}

VEL_BENCH(login_many_entries)
{
	constexpr int c_nHolders = 2500;
	constexpr int c_nLogins = 20;
	CSlapd Server;
	std::string Ldif = fg_BenchUserLdif();
	for (int i = 0; i < c_nHolders; ++i)
	{
		std::string Cn = "many" + std::to_string(i);
		Ldif += "dn: cn=" + Cn + "," + mc_pPeople + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Cn + "\nsn: " + Cn
			+ "\nsAMAccountName: many\nobjectGUID:: " + CSlapd::fs_Base64(std::string(12, '\x5a') + std::string(reinterpret_cast<char const *>(&i), 4)) + "\n\n";
	}
	Server.f_AddLdif(Ldif);
	CBenchHost Host;
	if (!fg_Connect(Host, fg_ServerSettings(Server), CStr(CSlapd::fs_Base64(c_GUID).c_str()), "login_many_entries bench"))
		return;
	CLDAPConnection *pPrimary = Host.m_Primary.f_GetFirstMember();

	double Refused = 0.0;
	{
		CLoginRig Rig(Host, "many", "pw");
		Refused = Rig.f_Time(c_nLogins, "login_many_entries bench");
	}
	size_t nAmbiguous = 0;
	size_t nDNs = 0;
	for (std::string const &Line : Host.m_Log)
	{
		if (Line.find("is ambiguous") == std::string::npos)
			continue;
		++nAmbiguous;
		for (size_t Position = Line.find(",ou=People,"); Position != std::string::npos; Position = Line.find(",ou=People,", Position + 1))
			++nDNs;
	}
	if (nAmbiguous != size_t(3 * c_nLogins) || nDNs != 2 * nAmbiguous)
		NVelBench::fg_Fail("login_many_entries bench: %zu of %d logins refused as ambiguous, naming %zu entries\n", nAmbiguous, 3 * c_nLogins, nDNs);

	double Accepted = 0.0;
	{
		CLoginRig Rig(Host, "bench", mc_pPassword);
		Accepted = Rig.f_TimeLogins(c_nLogins, "login_many_entries bench");
	}

	// Every entry of the name, read as an unlimited (paged) search reads them.
	mint nRead = 0;
	double ReadAll = NVelBench::fg_TimeBest(
		[&] {
			CRegistryMulti Result;
			NVel::NContainer::TCVector<CStr> Attributes;
			Attributes.f_Insert(CStr("objectGUID"));
			NVel::NContainer::TCVector<bool> Binary;
			Binary.f_Insert(true);
			pPrimary->f_LDAPQuery(Result, mc_pPeople, "(sAMAccountName=many)", "SubTree", Attributes, Binary, CLDAPConnection::mc_LoginTimeLimitSeconds);
			nRead = Result.f_CountChildren();
		},
		3);
	if (nRead != c_nHolders)
		NVelBench::fg_Fail("login_many_entries bench: the unlimited search read %lld of %d entries\n", (long long)nRead, c_nHolders);
	Host.f_DeleteConnections();
	if (Accepted < 0)
		return;
	NVelBench::fg_Report("login refused: a name 2,500 entries hold (two read)", Refused, "a right login in the same directory", Accepted);
	NVelBench::fg_Report("login refused: a name 2,500 entries hold (two read)", Refused, "reading every entry of that name", ReadAll);
}

VEL_BENCH(login)
{
	CSlapd Server;
	Server.f_AddLdif(fg_BenchUserLdif());

	CBenchHost Host;
	if (!fg_Connect(Host, fg_ServerSettings(Server), CStr(CSlapd::fs_Base64(c_GUID).c_str()), "login bench"))
		return;
	CLDAPConnection *pPrimary = Host.m_Primary.f_GetFirstMember();
	CLDAPConnection *pSecondary = Host.m_Secondary.f_GetFirstMember();
	auto pRig = std::make_unique<CLoginRig>(Host, mc_pUser, mc_pPassword);
	double Ours = pRig->f_TimeLogins(mc_nLogins, "login bench");

	CWStr WideUser{CStr(mc_pUser)};
	CWStr WidePassword{CStr(mc_pPassword)};
	int nBare = 0;
	double Bare = NVelBench::fg_TimeBest(
					  [&] {
						  for (int i = 0; i < mc_nLogins; ++i)
							  nBare += ldap_bind_sW(pSecondary->f_GetHandle(), const_cast<PWCHAR>(WideUser.f_GetStr()), const_cast<PWCHAR>(WidePassword.f_GetStr()),
										   LDAP_AUTH_SIMPLE) == LDAP_SUCCESS;
					  },
					  3)
		/ mc_nLogins;

	// The same bind plus the search for the principal name on the service's bound connection.
	CWStr WideBase{CStr(mc_pPeople)};
	CWStr WideFilter{CStr((std::string("(userPrincipalName=") + mc_pUser + ")").c_str())};
	wchar_t Attribute[] = L"objectGUID";
	wchar_t *Attributes[] = {Attribute, nullptr};
	int nFound = 0;
	double BareWithSearch = NVelBench::fg_TimeBest(
								[&] {
									for (int i = 0; i < mc_nLogins; ++i)
									{
										LDAPMessage *pResult = nullptr;
										if (ldap_search_sW(pPrimary->f_GetHandle(), const_cast<PWCHAR>(WideBase.f_GetStr()), LDAP_SCOPE_SUBTREE,
												const_cast<PWCHAR>(WideFilter.f_GetStr()), Attributes, 0, &pResult)
											== LDAP_SUCCESS)
										{
											berval **ppValues = ldap_get_values_lenW(pPrimary->f_GetHandle(), ldap_first_entry(pPrimary->f_GetHandle(), pResult), Attribute);
											nFound += ppValues != nullptr;
											if (ppValues)
												ldap_value_free_len(ppValues);
										}
										if (pResult)
											ldap_msgfree(pResult);
										nBare += ldap_bind_sW(pSecondary->f_GetHandle(), const_cast<PWCHAR>(WideUser.f_GetStr()),
													 const_cast<PWCHAR>(WidePassword.f_GetStr()), LDAP_AUTH_SIMPLE)
											== LDAP_SUCCESS;
									}
								},
								3)
		/ mc_nLogins;
	if (nBare != 6 * mc_nLogins || nFound != 3 * mc_nLogins)
		NVelBench::fg_Fail("login bench: bare binds accepted %d of %d, searches found %d of %d\n", nBare, 6 * mc_nLogins, nFound, 3 * mc_nLogins);

	if (Ours >= 0)
	{
		NVelBench::fg_Report("password login at the handler (packet in to protocol ended)", Ours, "bare ldap_bind_sW of the user", Bare);
		NVelBench::fg_Report("password login at the handler (packet in to protocol ended)", Ours, "bare principal search + bind", BareWithSearch);
	}
	pRig.reset();
	Host.f_DeleteConnections();
}

namespace
{
	// An "LDAPServer" node for the domain controller with one user query under OU=People.
	CRegistryPreserve fg_DcSettings(NVelTest::CSambaDC const &_Dc, char const *_pMethod, std::string const &_BindDN)
	{
		CRegistryPreserve Root;
		CRegistryPreserve &Node = Root.f_FindOrCreateChild(CMStr("LDAPServer"));
		std::pair<char const *, std::string> const Keys[] = {{"Servers", _Dc.f_Address()}, {"ServersPort", "389"}, {"ServersSigning", "0"},
			{"ServersEncrypt", "0"}, {"BindMethod", _pMethod}, {"BindDN", _BindDN}};
		for (auto const &[Key, Value] : Keys)
			Node.f_FindOrCreateChild(CMStr(Key)).f_SetValue(CMStr(Value.c_str()));
		CRegistryPreserve &Query = Node.f_FindOrCreateChild(CMStr("AutocreateResources"), true);
		Query.f_FindOrCreateChild(CMStr("SearchBase")).f_SetValue(CMStr(NVelTest::CSambaDC::mc_pPeopleDN));
		Query.f_FindOrCreateChild(CMStr("ResourceGUIDAttribute")).f_SetValue(CMStr("objectGUID"));
		return CRegistryPreserve(Node);
	}

	// Seconds per password login of SAMBA\\alice through the handlers, by one bind method; -1 when one was refused.
	double fg_TimeLogins(NVelTest::CSambaDC &_Dc, char const *_pMethod, std::string const &_BindDN, int _nLogins)
	{
		using NVelTest::CSambaDC;
		CBenchHost Host;
		std::string const What = std::string("login_ad bench, ") + _pMethod;
		if (!fg_Connect(Host, fg_DcSettings(_Dc, _pMethod, _BindDN), CStr(CSambaDC::fs_Base64(_Dc.f_GUID("alice")).c_str()), What.c_str()))
			return -1.0;
		auto pRig = std::make_unique<CLoginRig>(Host, "SAMBA\\alice", CSambaDC::mc_Accounts[0].m_pPassword);
		double Seconds = pRig->f_TimeLogins(_nLogins, What.c_str());
		pRig.reset();
		Host.f_DeleteConnections();
		return Seconds;
	}
}

VEL_BENCH(login_ad)
{
	using NVelTest::CSambaDC;
	constexpr int c_nLogins = 20;
	CSambaDC Dc(CSambaDC::EBinds::Relaxed);
	std::string const Password = CSambaDC::mc_ServiceAES.m_pPassword;
	double Negotiate = fg_TimeLogins(Dc, "Negotiate", std::string(CSambaDC::mc_pNetbiosDomain) + "\\" + CSambaDC::mc_ServiceAES.m_pName + ":" + Password, c_nLogins);
	double Simple = fg_TimeLogins(Dc, "Simple", std::string(CSambaDC::mc_pServiceDN) + ":" + Password, c_nLogins);

	// The floor of a Negotiate check: a fresh handle, one bind, the unbind.
	CWStr Host{CStr(Dc.f_Address().c_str())};
	CWStr User{CStr("alice")};
	CWStr Domain{CStr("samba.test")};
	CWStr UserPassword{CStr(CSambaDC::mc_Accounts[0].m_pPassword)};
	int nBare = 0;
	double Bare = NVelBench::fg_TimeBest(
					  [&] {
						  for (int i = 0; i < c_nLogins; ++i)
						  {
							  LDAP *pHandle = ldap_initW(const_cast<PWCHAR>(Host.f_GetStr()), 389);
							  ULONG Version = LDAP_VERSION3;
							  ldap_set_optionW(pHandle, LDAP_OPT_PROTOCOL_VERSION, &Version);
							  SEC_WINNT_AUTH_IDENTITY_W Identity;
							  CLDAPConnection::fs_BuildWindowsIdentity(Domain, User, UserPassword, Identity);
							  nBare += ldap_bind_sW(pHandle, nullptr, reinterpret_cast<PWCHAR>(&Identity), LDAP_AUTH_NEGOTIATE) == LDAP_SUCCESS;
							  ldap_unbind(pHandle);
						  }
					  },
					  3)
		/ c_nLogins;
	if (nBare != 3 * c_nLogins)
		NVelBench::fg_Fail("login_ad bench: bare Negotiate binds accepted %d of %d\n", nBare, 3 * c_nLogins);
	if (Negotiate < 0 || Simple < 0)
		return;
	NVelBench::fg_Report("password login by Negotiate (a connection of its own per check)", Negotiate, "the same login by the simple method", Simple);
	NVelBench::fg_Report("password login by Negotiate (a connection of its own per check)", Negotiate, "bare Negotiate bind on a fresh client connection", Bare);
}
