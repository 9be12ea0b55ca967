// Client and server contexts of the platform's real Kerberos and Negotiate packages in one process,
// against a KDC on loopback (testenv/kdc.h): the full exchange with a user's ticket, the client's name
// on the server side, the success block encrypted on one side and decrypted on the other, the ticket
// reading of real AP-REQs, and the refusals (unknown service, no ticket, expired ticket, wrong keys).

#include "authintegration/sspi/kerberos/kerberos_files.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "authintegration/sspi/sspi_context.h"
#include "authintegration/sspi/test/kerberos_test_tokens.h"
#include "testenv/kdc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace NAuthIntegration;
using NVelTest::CKdc;

namespace
{
	constexpr char const *c_pUser = "alice";
	constexpr char const *c_pPassword = "alice-pw";

	std::string fg_Std(CStr const &_Text)
	{
		return _Text.f_GetStr() ? _Text.f_GetStr() : "";
	}

	std::string fg_Text(CWinSSPIContext const &_Context, int32_t _Kind)
	{
		CStr Text;
		_Context.f_GetTextAttribute(_Kind, Text);
		return fg_Std(Text);
	}

	CSSPIPackageList fg_List(char const *_pPackage)
	{
		CSSPIPackageList List;
		List.f_Insert(CStr(_pPackage));
		return List;
	}

	struct CExchange
	{
		int m_nTokens = 0;
		CSSPIBytes m_FirstToken;
		std::string m_Failure;
	};

	// Tokens back and forth until both sides stop asking for more (at most 8 rounds).
	CExchange fg_Exchange(CWinSSPIClient &_Client, CWinSSPIServer &_Server)
	{
		CExchange Exchange;
		CSSPIBytes ToServer, ToClient;
		int32_t ClientMore = _Client.f_BuildContext(nullptr, 0, ToServer);
		Exchange.m_FirstToken = ToServer;
		for (int iRound = 0; iRound < 8; ++iRound)
		{
			if (_Client.f_GetState() == 0)
			{
				Exchange.m_Failure = "client: " + fg_Std(_Client.f_GetErrorText());
				return Exchange;
			}
			if (ToServer.f_GetLen() == 0 && !ClientMore)
				break;
			++Exchange.m_nTokens;
			int32_t ServerMore = _Server.f_BuildContext(ToServer.f_GetArray(), mint(ToServer.f_GetLen()), ToClient);
			EXPECT_EQ(fg_Std(_Server.f_GetInvariantFault()), "");
			if (_Server.f_GetState() == 0)
			{
				Exchange.m_Failure = "server: " + fg_Std(_Server.f_GetErrorText());
				return Exchange;
			}
			ToServer.f_SetLen(0);
			if (ToClient.f_GetLen() > 0 && _Client.f_GetState() == CWinSSPIContext::mc_StateReady)
			{
				++Exchange.m_nTokens;
				ClientMore = _Client.f_BuildContext(ToClient.f_GetArray(), mint(ToClient.f_GetLen()), ToServer);
				EXPECT_EQ(fg_Std(_Client.f_GetInvariantFault()), "");
			}
			else
				ClientMore = 0;
			if (!ServerMore && !ClientMore && ToServer.f_GetLen() == 0)
				break;
		}
		return Exchange;
	}

	class CSSPIKerberos : public ::testing::Test
	{
	protected:
		static void SetUpTestSuite()
		{
			CKdc &Kdc = CKdc::fs_Get();
			Kdc.f_AddUser(c_pUser, c_pPassword);
			Kdc.f_Kinit(c_pUser, c_pPassword);
		}
	};
}

TEST_F(CSSPIKerberos, FullExchangeNamesTheClientAndCarriesTheSuccessBlock)
{
	for (char const *pPackage : {"Kerberos", "Negotiate"})
	{
		SCOPED_TRACE(pPackage);
		CWinSSPIServer Server(fg_List(pPackage), nullptr, CStr());
		CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List(pPackage));
		ASSERT_EQ(Server.f_GetState(), -1) << fg_Std(Server.f_GetErrorText());
		ASSERT_EQ(Client.f_GetState(), -1) << fg_Std(Client.f_GetErrorText());

		// The credentials' own names: the user's cache and the service's keytab.
		EXPECT_EQ(fg_Text(Client, CWinSSPIContext::mc_AttributeCredentialUser), c_pUser);
		EXPECT_EQ(fg_Text(Client, CWinSSPIContext::mc_AttributeCredentialDomain), "vel.test");
		EXPECT_EQ(fg_Text(Server, CWinSSPIContext::mc_AttributeCredentialUser), CKdc::mc_pService);
		EXPECT_EQ(fg_Text(Server, CWinSSPIContext::mc_AttributeCredentialDomain), "vel.test");

		CExchange Exchange = fg_Exchange(Client, Server);
		ASSERT_EQ(Exchange.m_Failure, "");
		EXPECT_EQ(Server.f_GetState(), 1) << fg_Std(Server.f_GetErrorText()) << " " << fg_Std(Server.f_GetTicketError());
		EXPECT_EQ(Client.f_GetState(), 2) << fg_Std(Client.f_GetErrorText());

		// Principal form: name and realm in one text, no domain.
		EXPECT_EQ(fg_Text(Server, CWinSSPIContext::mc_AttributeAuthenticatedUser), std::string(c_pUser) + "@vel.test");
		CStr Domain;
		EXPECT_FALSE(Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedDomain, Domain));
		EXPECT_NE(Server.f_GetNameSource(), CWinSSPIServer::ENameSource_None);

		int32_t Overhead = 0;
		EXPECT_TRUE(Server.f_GetIntegerAttribute(CWinSSPIContext::mc_AttributeMessageOverhead, Overhead));
		EXPECT_EQ(Overhead, int32_t(Server.f_GetSizes().cbSecurityTrailer) + 2);

		// The success block, server to client with sequence number 1, and a message the other way.
		std::string Block = "resource name + 16-byte key";
		CSSPIBytes Frame, Plain;
		ASSERT_TRUE(Server.f_Encrypt(reinterpret_cast<uint8_t const *>(Block.data()), mint(Block.size()), 1, Frame)) << fg_Std(Server.f_GetErrorText());
		ASSERT_TRUE(Client.f_Decrypt(Frame.f_GetArray(), mint(Frame.f_GetLen()), 1, Plain)) << fg_Std(Client.f_GetErrorText());
		EXPECT_EQ(std::string(Plain.f_GetArray(), Plain.f_GetArray() + Plain.f_GetLen()), Block);

		std::string Reply = "from the client";
		ASSERT_TRUE(Client.f_Encrypt(reinterpret_cast<uint8_t const *>(Reply.data()), mint(Reply.size()), 1, Frame));
		ASSERT_TRUE(Server.f_Decrypt(Frame.f_GetArray(), mint(Frame.f_GetLen()), 1, Plain)) << fg_Std(Server.f_GetErrorText());
		EXPECT_EQ(std::string(Plain.f_GetArray(), Plain.f_GetArray() + Plain.f_GetLen()), Reply);

		// An altered frame is refused by the package.
		ASSERT_TRUE(Server.f_Encrypt(reinterpret_cast<uint8_t const *>(Block.data()), mint(Block.size()), 2, Frame));
		Frame.f_GetArray()[4] ^= 1;
		EXPECT_FALSE(Client.f_Decrypt(Frame.f_GetArray(), mint(Frame.f_GetLen()), 2, Plain));
		EXPECT_EQ(fg_Std(Client.f_GetErrorText()).rfind("DecryptMessage failed (", 0), 0u) << fg_Std(Client.f_GetErrorText());
	}
}

TEST_F(CSSPIKerberos, TicketOfARealApReq)
{
	CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
	CSSPIBytes Token;
	ASSERT_EQ(Client.f_BuildContext(nullptr, 0, Token), 1) << fg_Std(Client.f_GetErrorText());

	std::vector<NKerberos::CKeytabEntry> Keys;
	std::string Error;
	ASSERT_TRUE(NKerberos::fg_ReadKeytab({}, Keys, Error)) << Error;
	ASSERT_FALSE(Keys.empty());
	NKerberos::CTicketChecks Checks{NKerberos::fg_UnixNow(), NKerberos::fg_ClockSkew({}), Keys.front().f_Principal()};
	EXPECT_EQ(Checks.m_ClockSkew, 1);  // the test realm's (testenv/kdc.h)
	EXPECT_EQ(Checks.m_ServicePrincipal, std::string(CKdc::mc_pService) + "@" + CKdc::mc_pRealm);
	NKerberos::CTicketClient Ticket;
	ASSERT_TRUE(NKerberos::fg_ClientFromToken(Token.f_GetArray(), Token.f_GetLen(), Keys, Checks, Ticket, Error)) << Error;
	EXPECT_EQ(Ticket.m_Name, c_pUser);
	EXPECT_EQ(Ticket.m_Realm, CKdc::mc_pRealm);
	EXPECT_EQ(Ticket.m_ServiceName, CKdc::mc_pService);
	EXPECT_LE(Ticket.m_StartTime, Checks.m_Now + 1);
	EXPECT_GT(Ticket.m_EndTime, Checks.m_Now);

	// Another service's keys are not tried, and as that service's own the ticket is not read.
	CKdc &Kdc = CKdc::fs_Get();
	std::string OtherKeytab = Kdc.f_UnixDir() + "/other.keytab";
	Kdc.f_AddService("HTTP/other", OtherKeytab);
	ASSERT_TRUE(NKerberos::fg_ReadKeytab(OtherKeytab, Keys, Error)) << Error;
	Checks.m_ServicePrincipal.clear();
	EXPECT_FALSE(NKerberos::fg_ClientFromToken(Token.f_GetArray(), Token.f_GetLen(), Keys, Checks, Ticket, Error));
	EXPECT_EQ(Error, "ticket is for HTTP/localhost@VEL.TEST, for which the keytab holds no keys (it holds keys for HTTP/other@VEL.TEST)");
	Checks.m_ServicePrincipal = Keys.front().f_Principal();
	EXPECT_FALSE(NKerberos::fg_ClientFromToken(Token.f_GetArray(), Token.f_GetLen(), Keys, Checks, Ticket, Error));
	EXPECT_EQ(Error, "ticket is for HTTP/localhost@VEL.TEST, not for the service's principal HTTP/other@VEL.TEST");
}

TEST_F(CSSPIKerberos, ServerWithTheWrongKeytabCannotNameTheClient)
{
	// The package accepts the ticket with its own keytab; the name reading is given another one.
	CKdc &Kdc = CKdc::fs_Get();
	std::string OtherKeytab = Kdc.f_UnixDir() + "/wrong.keytab";
	Kdc.f_AddService("HTTP/wrong", OtherKeytab);
	CWinSSPIServer Server(fg_List("Kerberos"), nullptr, CStr(OtherKeytab.c_str()));
	CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
	CExchange Exchange = fg_Exchange(Client, Server);
	ASSERT_EQ(Exchange.m_Failure, "");
	if (Server.f_GetNameSource() == CWinSSPIServer::ENameSource_NativeNames)
		GTEST_SKIP() << "the platform names the client itself";
	EXPECT_EQ(Server.f_GetState(), 1);
	EXPECT_EQ(fg_Std(Server.f_GetErrorText()).rfind("ImpersonateSecurityContext() failed (", 0), 0u) << fg_Std(Server.f_GetErrorText());
	EXPECT_EQ(fg_Std(Server.f_GetTicketError()),
		"ticket is for HTTP/localhost@VEL.TEST, for which the keytab holds no keys (it holds keys for HTTP/wrong@VEL.TEST)");
	CStr User;
	EXPECT_FALSE(Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User));
}

TEST_F(CSSPIKerberos, UnknownServiceIsRefusedAtTheClient)
{
	CWinSSPIClient Client(CStr("HTTP/nowhere.vel.test"), fg_List("Kerberos"));
	CSSPIBytes Token;
	EXPECT_EQ(Client.f_BuildContext(nullptr, 0, Token), 0);
	EXPECT_EQ(Client.f_GetState(), 0);
	EXPECT_EQ(fg_Std(Client.f_GetErrorText()).rfind("InitializeSecurityContext() failed (", 0), 0u) << fg_Std(Client.f_GetErrorText());
	EXPECT_NE(Client.f_GetLastStatus(), 0);
}

TEST_F(CSSPIKerberos, GarbageTokenIsRefusedAtTheServer)
{
	CWinSSPIServer Server(fg_List("Kerberos"));
	uint8_t Garbage[64];
	for (int i = 0; i < 64; ++i)
		Garbage[i] = uint8_t(i * 37);
	CSSPIBytes Output;
	EXPECT_EQ(Server.f_BuildContext(Garbage, 64, Output), 0);
	EXPECT_EQ(Server.f_GetState(), 0);
	EXPECT_EQ(fg_Std(Server.f_GetErrorText()).rfind("AcceptSecurityContext() failed (", 0), 0u) << fg_Std(Server.f_GetErrorText());
}

namespace
{
	using NKerberosTest::CBytes;

	CBytes fg_Bytes(CSSPIBytes const &_Bytes)
	{
		return CBytes(_Bytes.f_GetArray(), _Bytes.f_GetArray() + _Bytes.f_GetLen());
	}

	// The first token (GSS-API framed AP-REQ) of the current ticket cache's user for the test service.
	CBytes fg_FirstToken()
	{
		CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
		CSSPIBytes Token;
		Client.f_BuildContext(nullptr, 0, Token);
		EXPECT_EQ(Client.f_GetState(), -1) << fg_Std(Client.f_GetErrorText());
		return fg_Bytes(Token);
	}

	// A SPNEGO exchange that opens with a first guess for NTLM (_FirstGuess, which a Kerberos acceptor
	// skips) and goes on with Kerberos as the ticket cache's user, down to the mechListMIC that the
	// acceptor then asks for. Empty when the server completed; else what went wrong.
	std::string fg_SpnegoAfterFirstGuess(CWinSSPIServer &_Server, CBytes const &_FirstGuess)
	{
		using namespace NKerberosTest;
		std::vector<CBytes> const Mechanisms{c_NtlmOid, c_KerberosOid};
		CBytes Init = fg_SpnegoInit(Mechanisms, _FirstGuess);
		CSSPIBytes Answer;
		if (_Server.f_BuildContext(Init.data(), mint(Init.size()), Answer) != 1)
			return "opening not continued: " + fg_Std(_Server.f_GetErrorText());
		CRawKerberosClient Client(L"HTTP/localhost");
		CBytes Token = Client.f_Step({});
		if (Client.m_Status != SEC_I_CONTINUE_NEEDED)
			return "client: " + std::to_string(Client.m_Status);
		CBytes Resp = fg_SpnegoResp(Token);
		if (_Server.f_BuildContext(Resp.data(), mint(Resp.size()), Answer) != 1)
			return "Kerberos token not continued: " + fg_Std(_Server.f_GetErrorText());
		Client.f_Step(fg_ResponseToken(fg_Bytes(Answer)));
		if (Client.m_Status != SEC_E_OK)
			return "client: AP-REP " + std::to_string(Client.m_Status);
		CBytes Mic = fg_SpnegoResp({}, Client.f_Sign(fg_MechTypes(Mechanisms)));
		_Server.f_BuildContext(Mic.data(), mint(Mic.size()), Answer);
		EXPECT_EQ(fg_Std(_Server.f_GetInvariantFault()), "");
		if (_Server.f_GetState() != CWinSSPIContext::mc_StateServerComplete)
			return "not complete: " + fg_Std(_Server.f_GetErrorText());
		return {};
	}

	// Puts alice's ticket back in the cache when a test that changed it ends, however it ends.
	struct CAliceAgain
	{
		~CAliceAgain()
		{
			CKdc::fs_Get().f_Kinit(c_pUser, c_pPassword);
		}
	};

	std::string fg_Named(CWinSSPIServer const &_Server)
	{
		return _Server.f_GetState() == CWinSSPIContext::mc_StateServerComplete ? fg_Text(_Server, CWinSSPIContext::mc_AttributeAuthenticatedUser)
																				: "(refused: " + fg_Std(_Server.f_GetErrorText()) + ")";
	}
}

// A SPNEGO exchange may open with a first guess that the acceptor skips (another user's captured
// ticket, fresh or long expired) and complete with the caller's own: two steps carried an AP-REQ, and
// the exchange names nobody.
TEST_F(CSSPIKerberos, FirstGuessThatTheAcceptorSkippedNamesNobody)
{
	CKdc &Kdc = CKdc::fs_Get();
	CAliceAgain AliceAgain;
	Kdc.f_AddUser("bob", "bob-pw");
	CBytes Fresh = fg_FirstToken();  // alice's
	Kdc.f_Kinit(c_pUser, c_pPassword, "2s");
	CBytes Expiring = fg_FirstToken();
	// Past its end and the realm's skew of 1 s in whole seconds, however the seconds fall.
	auto Expired = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
	while (std::chrono::steady_clock::now() < Expired)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));

	Kdc.f_Kinit("bob", "bob-pw");
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_FirstGuess;
	} Cases[] = {
		{"alice's ticket as the first guess", Fresh},
		{"alice's expired ticket as the first guess", Expiring},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CWinSSPIServer Server(fg_List("Negotiate"));
		ASSERT_EQ(fg_SpnegoAfterFirstGuess(Server, Case.m_FirstGuess), "");
		if (Server.f_GetNameSource() == CWinSSPIServer::ENameSource_NativeNames || Server.f_GetNameSource() == CWinSSPIServer::ENameSource_Impersonation)
			GTEST_SKIP() << "the platform names the client itself";
		CStr User;
		EXPECT_FALSE(Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User)) << fg_Std(User);
		EXPECT_EQ(fg_Std(Server.f_GetTicketError()), "more than one step of the exchange carried a Kerberos AP-REQ (2)");
	}
}

namespace
{
	// An acceptor that answers a GSS-API opening with an AP-REP and asks for another token, and completes
	// on any later token: the steps' tokens alone decide what the ticket reading may take.
	SECURITY_STATUS SEC_ENTRY fg_AcceptAfterOpening(PCredHandle, PCtxtHandle, PSecBufferDesc _pInput, ULONG, ULONG, PCtxtHandle o_pContext,
		PSecBufferDesc o_pOutput, PULONG, PTimeStamp)
	{
		using namespace NKerberosTest;
		o_pContext->dwLower = 1;
		o_pContext->dwUpper = 1;
		SecBuffer const &Input = _pInput->pBuffers[0];
		bool bOpening = Input.cbBuffer > 0 && static_cast<uint8_t const *>(Input.pvBuffer)[0] == NAuthIntegration::NKerberos::fg_DerApplication(0);
		SecBuffer &Output = o_pOutput->pBuffers[0];
		if (!bOpening)
		{
			Output.cbBuffer = 0;
			return SEC_E_OK;
		}
		CBytes ApRep = fg_SpnegoResp(
			fg_GssKerberos(fg_Der(NAuthIntegration::NKerberos::fg_DerApplication(15), fg_Sequence({fg_Context(0, fg_Int(5)), fg_Context(1, fg_Int(15))})), 2));
		memcpy(Output.pvBuffer, ApRep.data(), ApRep.size());
		Output.cbBuffer = ULONG(ApRep.size());
		return SEC_I_CONTINUE_NEEDED;
	}

	CSSPIFunctions const &fg_TwoStepAcceptor()
	{
		static CSSPIFunctions const s_Functions = [] {
			CSSPIFunctions Functions = NKerberosTest::fg_TakingAcceptor();
			Functions.m_fAcceptSecurityContext = &fg_AcceptAfterOpening;
			return Functions;
		}();
		return s_Functions;
	}
}

// Hand-built two-step exchanges through an acceptor that takes the opening: its AP-REQ names the
// client when it is the only one of the exchange; a second AP-REQ in a later step (whoever it names,
// and whether or not the opening's first guess was for Kerberos) leaves the client unnamed.
TEST_F(CSSPIKerberos, TwoApReqsInOneExchangeNameNobody)
{
	using namespace NKerberosTest;
	auto fToken = [](char const *_pClient) {
		CTicketPlan Plan = fg_RealmTicket();
		Plan.m_Client = {_pClient};
		return fg_GssKerberos(fg_ApReq(Plan));
	};
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Opening;
		CBytes m_Second;
		std::string m_Result;  // the name, or the ticket reading's refusal
	} Cases[] = {
		{"an AP-REQ in the opening, a MIC after it", fg_SpnegoInit({c_KerberosOid}, fToken("alice")), fg_SpnegoResp({}, CBytes(28, 3)), "alice@vel.test"},
		{"an AP-REQ in the opening and another one after it", fg_SpnegoInit({c_KerberosOid}, fToken("alice")), fg_SpnegoResp(fToken("bob")),
			"more than one step of the exchange carried a Kerberos AP-REQ (2)"},
		{"the same client twice", fg_SpnegoInit({c_KerberosOid}, fToken("alice")), fg_SpnegoResp(fToken("alice")),
			"more than one step of the exchange carried a Kerberos AP-REQ (2)"},
		{"a first guess for another mechanism, then an AP-REQ", fg_SpnegoInit({c_NtlmOid, c_KerberosOid}, fToken("alice")), fg_SpnegoResp(fToken("bob")),
			"more than one step of the exchange carried a Kerberos AP-REQ (2)"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CWinSSPIServer Server(fg_List("Kerberos"), &fg_TwoStepAcceptor());
		CSSPIBytes Answer;
		ASSERT_EQ(Server.f_BuildContext(Case.m_Opening.data(), mint(Case.m_Opening.size()), Answer), 1);
		ASSERT_EQ(Server.f_BuildContext(Case.m_Second.data(), mint(Case.m_Second.size()), Answer), 0);
		EXPECT_EQ(fg_Std(Server.f_GetInvariantFault()), "");
		ASSERT_EQ(Server.f_GetState(), CWinSSPIContext::mc_StateServerComplete);
		CStr User;
		if (Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User))
			EXPECT_EQ(fg_Std(User), Case.m_Result);
		else
			EXPECT_EQ(fg_Std(Server.f_GetTicketError()), Case.m_Result);
	}
}

// Whatever an acceptor takes, the name is read only from a ticket whose times hold and whose
// authenticator names the same client now. The platform's acceptor refuses these tokens itself; one
// that takes anything shows the reading's own checks.
TEST_F(CSSPIKerberos, TicketTimesAndAuthenticatorDecideTheName)
{
	CKdc &Kdc = CKdc::fs_Get();
	Kdc.f_Kinit(c_pUser, c_pPassword, "2s");
	CBytes Expiring = fg_FirstToken();
	// Past its end and the realm's skew of 1 s in whole seconds, however the seconds fall.
	auto Expired = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
	while (std::chrono::steady_clock::now() < Expired)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	Kdc.f_Kinit(c_pUser, c_pPassword);

	NKerberosTest::CTicketPlan Mismatch = NKerberosTest::fg_RealmTicket();
	Mismatch.m_AuthenticatorClient = {"bob"};
	NKerberosTest::CTicketPlan Stale = NKerberosTest::fg_RealmTicket();
	Stale.m_AuthenticatorTime -= 120;
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Token;
		std::string m_TicketError;  // empty: the ticket names alice
	} Cases[] = {
		{"a sound ticket built with the realm's key", NKerberosTest::fg_GssKerberos(NKerberosTest::fg_ApReq(NKerberosTest::fg_RealmTicket())), ""},
		{"an expired ticket of the realm", Expiring, "ticket expired at "},
		{"an authenticator naming another client", NKerberosTest::fg_GssKerberos(NKerberosTest::fg_ApReq(Mismatch)),
			"authenticator names another client than the ticket"},
		{"an authenticator older than the skew", NKerberosTest::fg_GssKerberos(NKerberosTest::fg_ApReq(Stale)), "authenticator time "},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSSPIBytes Answer;
		{
			CWinSSPIServer Server(fg_List("Kerberos"), &NKerberosTest::fg_TakingAcceptor());
			ASSERT_EQ(Server.f_BuildContext(Case.m_Token.data(), mint(Case.m_Token.size()), Answer), 0);
			EXPECT_EQ(fg_Std(Server.f_GetInvariantFault()), "");
			EXPECT_EQ(Server.f_GetState(), CWinSSPIContext::mc_StateServerComplete);
			std::string TicketError = fg_Std(Server.f_GetTicketError());
			CStr User;
			if (Case.m_TicketError.empty())
			{
				EXPECT_EQ(fg_Named(Server), "alice@vel.test") << TicketError;
				EXPECT_EQ(Server.f_GetNameSource(), CWinSSPIServer::ENameSource_Ticket);
			}
			else
			{
				EXPECT_FALSE(Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User)) << fg_Std(User);
				EXPECT_EQ(TicketError.rfind(Case.m_TicketError, 0), 0u) << TicketError;
			}
		}
		// The platform's own acceptor: the same tokens once more (the first is by now a replay).
		if (!Case.m_TicketError.empty())
		{
			CWinSSPIServer Server(fg_List("Kerberos"));
			Server.f_BuildContext(Case.m_Token.data(), mint(Case.m_Token.size()), Answer);
			CStr User;
			EXPECT_FALSE(Server.f_GetTextAttribute(CWinSSPIContext::mc_AttributeAuthenticatedUser, User)) << fg_Std(User);
		}
	}
	// The platform's acceptor takes a sound hand-built token, and a repeat of it is a replay.
	CBytes Sound = NKerberosTest::fg_GssKerberos(NKerberosTest::fg_ApReq(NKerberosTest::fg_RealmTicket()));
	CSSPIBytes Answer;
	CWinSSPIServer First(fg_List("Kerberos"));
	First.f_BuildContext(Sound.data(), mint(Sound.size()), Answer);
	EXPECT_EQ(fg_Named(First), "alice@vel.test") << fg_Std(First.f_GetTicketError());
	CWinSSPIServer Repeat(fg_List("Kerberos"));
	Repeat.f_BuildContext(Sound.data(), mint(Sound.size()), Answer);
	EXPECT_EQ(Repeat.f_GetState(), CWinSSPIContext::mc_StateUnusable) << "the platform's acceptor keeps no replay cache";
}

// Last in the program: it empties and then expires the process's ticket cache.
TEST_F(CSSPIKerberos, ZZNoTicketAndExpiredTicket)
{
	CKdc &Kdc = CKdc::fs_Get();
	Kdc.f_Kdestroy();
	{
		CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
		CSSPIBytes Token;
		if (Client.f_GetState() == -1)
			Client.f_BuildContext(nullptr, 0, Token);
		EXPECT_EQ(Client.f_GetState(), 0);
		EXPECT_FALSE(fg_Std(Client.f_GetErrorText()).empty());
	}

	// A ticket of two seconds, used after it (and the one second of allowed skew) ran out.
	Kdc.f_Kinit(c_pUser, c_pPassword, "2s");
	Kdc.f_GetServiceTicket();
	auto Expired = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
	while (std::chrono::steady_clock::now() < Expired)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	CWinSSPIServer Server(fg_List("Kerberos"));
	CWinSSPIClient Client(CStr(CKdc::mc_pService), fg_List("Kerberos"));
	CExchange Exchange = fg_Exchange(Client, Server);
	EXPECT_NE(Exchange.m_Failure, "") << "an expired ticket was accepted";
	EXPECT_FALSE(Server.f_GetState() == 1 && Client.f_GetState() == 2);

	Kdc.f_Kinit(c_pUser, c_pPassword);
}
