// The TLS context and connection against real `openssl s_server` peers on 127.0.0.1, with a test CA
// made for this run: trust through the Windows store, a CA file or folder, pinned certificates; host
// names; expired, self-signed, revoked and chained server certificates; context errors; the texts.

#include "testenv/cert_store.h" // before the TLS library's headers

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "appobjects/socket/socket.h"
#include "appobjects/tls/ssl_connection.h"
#include "appobjects/tls/ssl_context.h"
#include "appobjects/tls/system_store.h"
#include "testenv/file_environment.h"
#include "testenv/temp_folder.h"
#include "testenv/loopback_server.h"
#include "testenv/tls_peers.h"

using NVel::mint;
using NVelTest::CTestCertificates;
using NVelTest::CTlsServer;
using CBytes = CQESSL::CBytes;
using CStr = NVel::NStr::CStr;

namespace
{
	// One certificate set and one server per certificate kind for the whole program.
	struct CPeers
	{
		// Declared first because the servers below are constructed from it. Members are destroyed
		// in reverse order, so the certificates also outlive each server that refers to them.
		CTestCertificates m_Certificates;
		CTlsServer m_Localhost{m_Certificates, "localhost"};
		CTlsServer m_WrongHost{m_Certificates, "wronghost"};
		CTlsServer m_IPOnly{m_Certificates, "iponly"};
		CTlsServer m_Expired{m_Certificates, "expired"};
		CTlsServer m_Revoked{m_Certificates, "revoked"};
		// The extra argument makes this server send its intermediate certificate along with its
		// own. Clients are given only the root in their settings, so without it they could not
		// build the path.
		CTlsServer m_Chained{m_Certificates, "chained", "-cert_chain " + m_Certificates.f_Unix("inter.pem")};
		CTlsServer m_SelfSigned{m_Certificates, "selfsigned"};
	};
	// Null until SetUp has run. Tests may use it only inside their bodies, which is why the case
	// tables that take addresses of its members are built there and are not static.
	CPeers *g_pPeers = nullptr;

	class CPeersEnvironment : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			g_pPeers = new CPeers;
		}
		void TearDown() override
		{
			delete g_pPeers;
			g_pPeers = nullptr;
		}
	};
	// The initialiser runs during static initialisation, so the environment is registered before
	// any test starts. The pointer is kept only to have something to initialise.
	[[maybe_unused]] ::testing::Environment *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CPeersEnvironment);

	CBytes fg_Bytes(std::string const &_Text)
	{
		CBytes Result;
		// Empty text gives an empty vector, which the settings read as "none"; a test that wants
		// unreadable material must therefore pass some non-empty junk.
		if (!_Text.empty())
			Result.f_InsertArray(reinterpret_cast<uint8_t const *>(_Text.data()), _Text.size());
		return Result;
	}

	std::string fg_Text(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	std::string fg_PEM(char const *_pName)
	{
		return g_pPeers->m_Certificates.f_Read(_pName);
	}

	// Goes from PEM through a parsed certificate to its DER bytes, the form in which a Windows
	// store returns certificates. Text that cannot be read gives an empty string.
	std::string fg_DER(std::string const &_PEM)
	{
		X509 *pCertificate = CQESSL::fs_ReadCertificate(fg_Bytes(_PEM));
		if (!pCertificate)
			return {};
		unsigned char *pDER = nullptr;
		// With a null output pointer the library allocates the buffer itself, so it has to go back
		// through OPENSSL_free rather than delete or free.
		int Length = i2d_X509(pCertificate, &pDER);
		std::string Result(reinterpret_cast<char *>(pDER), size_t(Length > 0 ? Length : 0));
		OPENSSL_free(pDER);
		X509_free(pCertificate);
		return Result;
	}

	// A client connection driven the way the mailer drives it: one step, then wait for the socket.
	class CTlsClient
	{
	public:
		explicit CTlsClient(CQESSL::CSettings const &_Settings)
			: m_Context(CQESSL::CSharedContext::fs_New(CQESSL::mc_Mode_Client, _Settings))
		{
			// Both callbacks capture this object's address, so a client must stay where it was
			// built. The holder is made in the body, once the result list and counter the
			// callbacks write to have been constructed.
			m_pHolder = CQESSLConnectionHolder::fs_New(
				m_Context.f_GetShared(), [this](int _Result, CQESSLConnection::CVerifyInfo const &) { m_Results.push_back(_Result); },
				[this](CQESSLConnection::CVerifyInfo const &) { ++m_nUntrusted; });
		}
		~CTlsClient()
		{
			// The socket member is destroyed only after this body has run. It must let go of the
			// holder first, or it would be left with a pointer to a deleted object.
			m_Socket.f_SetSSL(nullptr);
			delete m_pHolder;
		}

		CQESSLConnection &f_Connection()
		{
			return *m_pHolder->f_GetConnection();
		}
		CQESSLConnection::CVerifyInfo &f_Info()
		{
			return m_pHolder->f_GetVerifyInfo();
		}
		std::string f_Errors()
		{
			return fg_Text(CQESSLConnection::f_GetVerifyErrors(f_Info()));
		}

		// Connects to 127.0.0.1 (or _Dial) and steps the handshake to its end; the step's result.
		int f_Handshake(uint16_t _Port, char const *_pHost, char const *_pDial = "127.0.0.1")
		{
			// The event given here is the one the loops below wait on. The dialled address only
			// decides where the connection goes; the name that gets checked is _pHost, so a
			// loopback server can be tested under any name.
			if (!m_Socket.f_Connect(NVel::NStr::CMStr(_pDial), _Port, &m_Event))
			{
				ADD_FAILURE() << "connect: " << fg_Text(m_Socket.f_GetLastError());
				return -1;
			}
			f_Connection().f_SetHostName(CStr(_pHost));
			// OpenSSL takes the Windows socket handle as an int, hence the cast. The descriptor
			// has to be set before the first handshake step, since that step already writes the
			// hello.
			SSL_set_fd(f_Connection().f_GetSSL(), int(m_Socket.f_GetSocketHandle()));
			m_Socket.f_SetSSL(m_pHolder);
			DWORD Start = GetTickCount();
			for (;;)
			{
				f_Connection().f_Handshake();
				int Result = f_Connection().f_GetLastResult();
				// Checked after every step: the busy flag and the last result are two views of the
				// same state and must not drift apart.
				EXPECT_EQ(f_Connection().f_IsBusy(), Result == CQESSLConnection::mc_Result_InProgress);
				if (Result != CQESSLConnection::mc_Result_InProgress)
					return Result;
				// The unsigned subtraction stays right when the tick counter wraps: a start of
				// 0xFFFFFF00 and a current value of 0x100 give 0x200, that is 512 ms.
				if (GetTickCount() - Start > 20000)
				{
					ADD_FAILURE() << "handshake did not end";
					return -1;
				}
				// The wait is capped at 100 ms, so a signal that was already consumed costs one
				// short delay and not a hang; the 20 second limit above is then still reached.
				WaitForSingleObject(m_Event.f_GetSemaphoreHandle(), 100);
			}
		}

		// Sends each line and collects the same number of lines back.
		std::vector<std::string> f_Exchange(std::vector<std::string> const &_Lines)
		{
			for (auto const &Line : _Lines)
			{
				// The server reverses each line: send it reversed, behind a carriage return.
				std::string Wire = "\r" + std::string(Line.rbegin(), Line.rend()) + "\n";
				// For the line "ab" the wire carries "\rba\n". Reversed by the server, this
				// returns as "ab\r\n", so the carriage return lands in front of the line feed and
				// the received text equals the original line.
				EXPECT_TRUE(m_Socket.f_QueueSend(Wire.data(), mint(Wire.size())));
			}
			return f_ReceiveLines(_Lines.size());
		}

		std::vector<std::string> f_ReceiveLines(size_t _Count)
		{
			std::vector<std::string> Received;
			DWORD Start = GetTickCount();
			// May return fewer lines than asked for, on the deadline or when the connection ends.
			// Callers compare the whole vector or test it for emptiness, so a short result shows
			// up there.
			while (Received.size() < _Count && GetTickCount() - Start < 20000)
			{
				bool bWouldBlock = false;
				// Flushing on every pass lets a long queue drain while replies are being read. The
				// would-block answer is not needed: the wait at the end of the pass covers it and
				// the next pass tries again.
				m_Socket.f_FlushSend(bWouldBlock);
				char *pText = nullptr;
				mint Length = 0;
				if (m_Socket.f_Receive(pText, Length))
				{
					Received.emplace_back(pText, size_t(Length));
					// Goes straight back for more without waiting, because one network read can
					// yield several lines and the event need not be signalled again for those
					// already buffered.
					continue;
				}
				// A non-zero state means that nothing more will arrive, so the loop ends at once
				// instead of sitting out the 20 seconds.
				if (f_Connection().f_GetState() != 0)
					break;
				WaitForSingleObject(m_Event.f_GetSemaphoreHandle(), 100);
			}
			EXPECT_EQ(m_Socket.f_GetInvariantFault(), nullptr);
			return Received;
		}

		// Declared before the socket so that it is destroyed after it; the socket was given this
		// event's address when it connected.
		NVel::NThread::CEventAutoResetAggregate m_Event;
		NVel::NNet::CSocket m_Socket{true};
		CQESSL::CSharedRef m_Context;
		CQESSLConnectionHolder *m_pHolder = nullptr;
		std::vector<int> m_Results;
		int m_nUntrusted = 0;
	};

	// Trust in the test CA through a settings CA certificate, as most cases need.
	CQESSL::CSettings fg_CASettings(uint32_t _Flags = CQESSL::mc_Flag_CheckHostName)
	{
		CQESSL::CSettings Settings;
		Settings.m_CACertificate = fg_Bytes(fg_PEM("ca.pem"));
		Settings.m_Flags = _Flags;
		Settings.m_VerifyDepth = 9;
		return Settings;
	}
}

TEST(TlsContext, MailerSettingsTrustTheWindowsRootStore)
{
	// The mailer's settings: no material, flags 0x18. The test CA is in the prefix's "ROOT" store for
	// this test only, added with the encoding type most programs use (which has the PKCS #7 bit).
	NVelTest::CSystemStoreCertificate Root(L"ROOT", fg_DER(fg_PEM("ca.pem")));
	// The fixture object must live to the end of the test, as its destructor takes the certificate
	// out of the store again. Without the certificate the checks below would mean nothing, hence
	// the assertion.
	ASSERT_TRUE(Root.f_IsAdded());
	CQESSL::CSettings Settings;
	Settings.m_Flags = CQESSL::mc_Flag_SystemStores | CQESSL::mc_Flag_CheckHostName;
	Settings.m_VerifyDepth = 9;

	for (char const *pHost : {"localhost", "LocalHost"})
	{
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Connection().f_GetContext().f_GetErrorFlags(), 0u);
		// Verification is set up, with the library's default depth (not the settings' 9).
		SSL_CTX *pContext = Client.f_Connection().f_GetContext().f_GetContext();
		EXPECT_EQ(SSL_CTX_get_verify_mode(pContext), SSL_VERIFY_PEER);
		EXPECT_NE(SSL_CTX_get_verify_depth(pContext), 9);
		// The name is dialled as well as checked, so this case also passes through name
		// resolution, unlike the tests that dial 127.0.0.1.
		EXPECT_EQ(Client.f_Handshake(g_pPeers->m_Localhost.f_GetPort(), pHost, pHost), 0) << pHost << ": " << Client.f_Errors();
		EXPECT_TRUE(Client.f_Connection().f_IsTrusted());
		EXPECT_EQ(Client.f_Errors(), "");
		EXPECT_EQ(Client.m_Results.back(), CQESSLConnection::mc_Result_Trusted);
		EXPECT_EQ(Client.f_Exchange({"250 reply one", "250 reply two"}), (std::vector<std::string>{"250 reply one", "250 reply two"}));
	}
}

TEST(TlsContext, WithoutTheCAInTheStoreTheServerIsNotTrusted)
{
	// The store holds the CA only while the fixture that added it lives. Other test programs may add
	// and remove their own certificates meanwhile (the Wine prefix is shared), so the CA itself is
	// looked for rather than the store's size.
	auto const DER = fg_DER(fg_PEM("ca.pem"));
	// The lengths are compared first because std::equal with three iterators reads as many bytes
	// from the second range as the first one holds, and would run past a shorter DER.
	auto fHolds = [&] {
		for (auto const &Certificate : NQESSLSystemStore::fg_ReadSystemStore(L"ROOT"))
			if (Certificate.f_GetLen() == DER.size() && std::equal(Certificate.begin(), Certificate.end(), reinterpret_cast<uint8_t const *>(DER.data())))
				return true;
		return false;
	};
	ASSERT_FALSE(fHolds());
	{
		NVelTest::CSystemStoreCertificate Root(L"ROOT", DER);
		EXPECT_TRUE(fHolds());
	}
	EXPECT_FALSE(fHolds());
	CQESSL::CSettings Settings;
	Settings.m_Flags = CQESSL::mc_Flag_SystemStores | CQESSL::mc_Flag_CheckHostName;
	// Built only after the fixture is gone, so its context cannot have picked up the CA. The name
	// does match, which leaves the trust error as the only failure; no callback flag is set, so
	// the untrusted counter stays at 0.
	CTlsClient Client(Settings);
	EXPECT_EQ(Client.f_Handshake(g_pPeers->m_Localhost.f_GetPort(), "localhost"), 1);
	EXPECT_TRUE(Client.f_Info().m_bTrustError);
	EXPECT_FALSE(Client.f_Info().m_bOtherError);
	EXPECT_EQ(Client.f_Connection().f_GetState(), CQESSLConnection::mc_State_Failed);
	EXPECT_EQ(Client.m_nUntrusted, 0);
}

TEST(TlsConnection, HostNames)
{
	struct CCase
	{
		char const *m_pName;
		CTlsServer *m_pServer;
		char const *m_pHost;
		int m_Result;
		char const *m_pErrors;
	} const c_Cases[] = {
		{"dialled name", &g_pPeers->m_Localhost, "localhost", 0, ""},
		{"letter case ignored", &g_pPeers->m_Localhost, "LOCALHOST", 0, ""},
		{"address against DNS names", &g_pPeers->m_Localhost, "127.0.0.1", 1, "Hostname mismatch (valid hostnames in certificate: localhost, localhost)"},
		{"wrong name", &g_pPeers->m_WrongHost, "localhost", 1,
			"Hostname mismatch (valid hostnames in certificate: other.invalid, other.invalid)"},
		{"address in the IP entry", &g_pPeers->m_IPOnly, "127.0.0.1", 0, ""},
		{"name against an address-only certificate", &g_pPeers->m_IPOnly, "localhost", 1,
			"Hostname mismatch (valid hostnames in certificate: 127.0.0.1, 127.0.0.1)"},
	};
	for (auto const &Case : c_Cases)
	{
		CTlsClient Client(fg_CASettings());
		EXPECT_EQ(Client.f_Handshake(Case.m_pServer->f_GetPort(), Case.m_pHost), Case.m_Result) << Case.m_pName;
		EXPECT_EQ(Client.f_Errors(), Case.m_pErrors) << Case.m_pName;
		if (Case.m_Result != 0)
		{
			// A name mismatch belongs to the connection and not to one certificate in the chain,
			// so it is counted under depth -1, whereas certificate errors are looked up under
			// their own depth.
			EXPECT_EQ(Client.f_Info().f_GetCount(-1, CQESSLConnection::mc_Error_HostName), 1) << Case.m_pName;
			EXPECT_TRUE(Client.f_Info().m_bOtherError) << Case.m_pName;
			EXPECT_EQ(Client.f_Connection().f_GetState(), CQESSLConnection::mc_State_Failed) << Case.m_pName;
			EXPECT_EQ(Client.m_nUntrusted, 0) << Case.m_pName;
		}
	}
	// Without the check flag the name is not looked at.
	CTlsClient Unchecked(fg_CASettings(0));
	EXPECT_EQ(Unchecked.f_Handshake(g_pPeers->m_WrongHost.f_GetPort(), "localhost"), 0);
}

TEST(TlsConnection, ServerCertificateKinds)
{
	struct CCase
	{
		char const *m_pName;
		CTlsServer *m_pServer;
		bool m_bCRL;
		int m_Result;
		// These are the library's own verification codes: 10 for an expired certificate, 23 for a
		// revoked one. The texts beside them are the library's wording for the same codes.
		int m_ErrorAtDepth0; // 0: none expected
		char const *m_pErrors;
		// Counts the recorded certificates, one entry per depth: leaf and CA make 2, and the
		// intermediate raises it to 3.
		int m_ChainLength;
	} const c_Cases[] = {
		{"expired", &g_pPeers->m_Expired, false, 1, 10, "certificate has expired", 2},
		{"revoked, with the list", &g_pPeers->m_Revoked, true, 1, 23, "certificate revoked", 2},
		{"revoked, without the list", &g_pPeers->m_Revoked, false, 0, 0, "", 2},
		{"valid, with the list", &g_pPeers->m_Localhost, true, 0, 0, "", 2},
		{"behind an intermediate", &g_pPeers->m_Chained, false, 0, 0, "", 3},
	};
	for (auto const &Case : c_Cases)
	{
		CQESSL::CSettings Settings = fg_CASettings();
		// Revocation is looked at only when a list is supplied. That is why the same revoked
		// server fails with the list and passes without it.
		if (Case.m_bCRL)
			Settings.m_CRL = fg_Bytes(fg_PEM("crl.pem"));
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Connection().f_GetContext().f_GetErrorFlags(), 0u) << Case.m_pName;
		EXPECT_EQ(Client.f_Handshake(Case.m_pServer->f_GetPort(), "localhost"), Case.m_Result) << Case.m_pName << ": " << Client.f_Errors();
		if (Case.m_ErrorAtDepth0)
		{
			EXPECT_EQ(Client.f_Info().f_GetCount(0, Case.m_ErrorAtDepth0), 1) << Case.m_pName;
		}
		EXPECT_EQ(Client.f_Errors(), Case.m_pErrors) << Case.m_pName;
		EXPECT_EQ(Client.f_Info().m_Chain.f_CountNodes(), Case.m_ChainLength) << Case.m_pName;
		// The recorded leaf is the server's certificate as PEM.
		if (auto *pLeaf = Client.f_Info().m_Chain.f_Find(0))
		{
			// The bytes are copied with an explicit length, as the vector is not a C string. A
			// missing leaf would skip this block, but the chain length check just before would
			// already have failed.
			std::string Leaf(reinterpret_cast<char const *>(pLeaf->m_PEM.f_GetArray()), pLeaf->m_PEM.f_GetLen());
			EXPECT_NE(Leaf.find("-----BEGIN CERTIFICATE-----"), std::string::npos) << Case.m_pName;
		}
	}
}

TEST(TlsConnection, SelfSignedAndPinnedCertificates)
{
	// Shared by the three blocks in order: the first needs the trusted list empty, the second adds
	// the pin, and the third relies on that pin still being there.
	CQESSL::CSettings Settings;
	Settings.m_Flags = CQESSL::mc_Flag_SystemStores | CQESSL::mc_Flag_CheckHostName;
	{
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Handshake(g_pPeers->m_SelfSigned.f_GetPort(), "localhost"), 1);
		// Code 18 is the library's error for a self-signed certificate at depth 0. It counts as a
		// trust error, the kind that a pinned certificate can excuse, as the next block shows.
		EXPECT_EQ(Client.f_Info().f_GetCount(0, 18), 1);
		EXPECT_TRUE(Client.f_Info().m_bTrustError);
		EXPECT_FALSE(Client.f_Info().m_bOtherError);
		EXPECT_EQ(Client.m_nUntrusted, 0);
		EXPECT_EQ(Client.f_Errors(), "self-signed certificate");
	}
	{
		// Pinned: the server's PEM in the trusted list.
		Settings.m_TrustedCertificates.f_Insert(fg_Bytes(fg_PEM("selfsigned.pem")));
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Handshake(g_pPeers->m_SelfSigned.f_GetPort(), "localhost"), 0) << Client.f_Errors();
	}
	{
		// Pinned but for the wrong name: the other error wins.
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Handshake(g_pPeers->m_SelfSigned.f_GetPort(), "127.0.0.1"), 1);
	}
}

TEST(TlsConnection, OwnCertificateAsCACertificate)
{
	// Flag 0x4: the settings' CA certificate is the server's own certificate.
	struct CCase
	{
		// The cases mark the limits of the rule. A pin makes up for an unknown issuer or a
		// self-signed certificate, but not for an expired one, and it has to be the certificate
		// the server really presents.
		char const *m_pName;
		char const *m_pPinned;
		CTlsServer *m_pServer;
		int m_Result;
	} const c_Cases[] = {
		{"self-signed pinned", "selfsigned.pem", &g_pPeers->m_SelfSigned, 0},
		{"issuer unknown, pinned", "localhost.pem", &g_pPeers->m_Localhost, 0},
		{"expired pinned", "expired.pem", &g_pPeers->m_Expired, 1},
		{"a different certificate", "localhost.pem", &g_pPeers->m_SelfSigned, 1},
	};
	for (auto const &Case : c_Cases)
	{
		CQESSL::CSettings Settings;
		Settings.m_CACertificate = fg_Bytes(fg_PEM(Case.m_pPinned));
		// Both callback flags are set on purpose. Without them the counter would be 0 anyway, and
		// the check below would prove nothing about this rule.
		Settings.m_Flags = CQESSL::mc_Flag_TrustCACertificate | CQESSL::mc_Flag_CheckHostName | CQESSL::mc_Flag_CallbackOnTrustError
			| CQESSL::mc_Flag_CallbackOnOtherError;
		CTlsClient Client(Settings);
		EXPECT_EQ(Client.f_Handshake(Case.m_pServer->f_GetPort(), "localhost"), Case.m_Result) << Case.m_pName << ": " << Client.f_Errors();
		// This rule never asks the untrusted callback.
		EXPECT_EQ(Client.m_nUntrusted, 0) << Case.m_pName;
	}
}

TEST(TlsConnection, UntrustedCallbackFlags)
{
	struct CCase
	{
		// Flag 0x1 lets trust errors reach the callback and 0x20 the other errors. Each is tried
		// against both kinds of failure, so a mix-up of the two bits would show.
		uint32_t m_Flags;
		bool m_bTrustErrorCase; // self-signed (trust error) or wrong host (other error)
		bool m_bCalled;
	} const c_Cases[] = {
		{0, true, false},
		{0, false, false},
		{0x1, true, true},
		{0x1, false, false},
		{0x20, true, false},
		{0x20, false, true},
		{0x21, true, true},
		{0x21, false, true},
	};
	for (auto const &Case : c_Cases)
	{
		CQESSL::CSettings Settings = fg_CASettings(CQESSL::mc_Flag_CheckHostName | Case.m_Flags);
		CTlsClient Client(Settings);
		// Each server fails in one way only: the self-signed one has the right name but no known
		// issuer, the other is issued by the trusted CA but carries a different name.
		CTlsServer &Server = Case.m_bTrustErrorCase ? g_pPeers->m_SelfSigned : g_pPeers->m_WrongHost;
		// The result is 1 whether or not the callback runs, as the callback here only counts. Only
		// the state tells the two outcomes apart.
		EXPECT_EQ(Client.f_Handshake(Server.f_GetPort(), "localhost"), 1);
		EXPECT_EQ(Client.m_nUntrusted, Case.m_bCalled ? 1 : 0) << "flags " << Case.m_Flags << " trust case " << Case.m_bTrustErrorCase;
		EXPECT_EQ(Client.f_Connection().f_GetState(), Case.m_bCalled ? CQESSLConnection::mc_State_UntrustedCallback : CQESSLConnection::mc_State_Failed);
	}
}

TEST(TlsContext, ConfigurationErrorsFailTheFirstStep)
{
	NVelTest::CTempFolder Folder;
	std::string CA = fg_PEM("ca.pem");
	std::string Key = fg_PEM("localhost.key");
	struct CCase
	{
		char const *m_pName;
		CQESSL::CSettings m_Settings;
		// Each set bit gives one number in the text: 0x8 is bit 3 and gives 5001 + 3 - 1 = 5003,
		// 0x10 is bit 4 and gives 5004. Two bits give two numbers, in ascending order.
		uint32_t m_Flags;
		char const *m_pErrors;
	};
	std::vector<CCase> Cases;
	{
		CQESSL::CSettings Settings;
		Settings.m_CAFolder = CStr(Folder.f_Framework("missing").c_str());
		Cases.push_back({"missing CA folder", Settings, CQESSL::mc_Error_CAFolder, "error number 5001"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_PrivateKey = fg_Bytes(Key);
		// A readable key with no certificate to go with it raises only the mismatch flag; the next
		// case shows that an unreadable key raises its own flag as well.
		Cases.push_back({"key without certificate", Settings, CQESSL::mc_Error_KeyMismatch, "error number 5004"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_PrivateKey = fg_Bytes("not a key");
		Cases.push_back({"unreadable key", Settings, CQESSL::mc_Error_PrivateKey | CQESSL::mc_Error_KeyMismatch, "error number 5003, error number 5004"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_Certificate = fg_Bytes(fg_PEM("localhost.pem"));
		Settings.m_PrivateKey = fg_Bytes(fg_PEM("expired.key"));
		// Both files are readable by themselves, but the key belongs to another certificate. That
		// counts as a failed key and as a mismatch, so the flags equal those of the unreadable
		// key.
		Cases.push_back({"certificate and key differ", Settings, CQESSL::mc_Error_PrivateKey | CQESSL::mc_Error_KeyMismatch, "error number 5003, error number 5004"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_Certificate = fg_Bytes("garbage");
		Cases.push_back({"unreadable certificate", Settings, CQESSL::mc_Error_Certificate | CQESSL::mc_Error_KeyMismatch,
			"error number 5002, error number 5004"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_CRL = fg_Bytes("garbage");
		Cases.push_back({"unreadable revocation list", Settings, CQESSL::mc_Error_CRL, "error number 5005"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_CRLFolder = CStr(Folder.f_Framework("missing").c_str());
		Cases.push_back({"missing revocation folder", Settings, CQESSL::mc_Error_CRLFolder, "error number 5006"});
	}
	{
		CQESSL::CSettings Settings;
		Settings.m_CACertificate = fg_Bytes("garbage");
		Cases.push_back({"unreadable CA certificate", Settings, CQESSL::mc_Error_CACertificate, "error number 5007"});
	}
	for (auto const &Case : Cases)
	{
		CTlsClient Client(Case.m_Settings);
		EXPECT_EQ(Client.f_Connection().f_GetContext().f_GetErrorFlags(), Case.m_Flags) << Case.m_pName;
		// No socket at all: the step must not reach the library.
		EXPECT_FALSE(Client.f_Connection().f_Handshake()) << Case.m_pName;
		EXPECT_EQ(Client.f_Connection().f_GetLastResult(), 1) << Case.m_pName;
		EXPECT_EQ(Client.f_Connection().f_GetState(), CQESSLConnection::mc_State_ContextErrors) << Case.m_pName;
		EXPECT_EQ(Client.f_Errors(), Case.m_pErrors) << Case.m_pName;
		// Exactly one entry: the result callback also runs for a step that fails on context
		// errors, and runs once.
		EXPECT_EQ(Client.m_Results, std::vector<int>{1}) << Case.m_pName;
	}

	// An unreadable list still switches on both revocation checks.
	CQESSL::CSettings Settings;
	Settings.m_CRL = fg_Bytes("garbage");
	CQESSL Context(CQESSL::mc_Mode_Client, Settings);
	unsigned long StoreFlags = X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(SSL_CTX_get_cert_store(Context.f_GetContext())));
	// The mask leaves out the other flags the store carries, and comparing with both bits, not
	// just testing for non-zero, makes sure that neither check is missing.
	EXPECT_EQ(StoreFlags & (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL), static_cast<unsigned long>(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL));
}

TEST(TlsContext, CAFolderWithAnEmptyFileLoadsTheValidOne)
{
	NVelTest::CTempFolder Folder;
	ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("ca.pem"), fg_PEM("ca.pem")));
	// An empty file in the folder is passed over without an error, in contrast to the junk file
	// further down, which has content but no certificate.
	ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("empty.pem"), ""));
	CQESSL::CSettings Settings;
	Settings.m_CAFolder = CStr(Folder.f_Framework().c_str());
	Settings.m_Flags = CQESSL::mc_Flag_CheckHostName;
	Settings.m_VerifyDepth = 9;
	CTlsClient Client(Settings);
	EXPECT_EQ(Client.f_Connection().f_GetContext().f_GetErrorFlags(), 0u);
	// With a CA folder the depth from the settings is applied, unlike in the Windows store case,
	// where the library's default stays.
	EXPECT_EQ(SSL_CTX_get_verify_depth(Client.f_Connection().f_GetContext().f_GetContext()), 9);
	EXPECT_EQ(Client.f_Handshake(g_pPeers->m_Localhost.f_GetPort(), "localhost"), 0) << Client.f_Errors();

	// A file that holds no certificate is a folder error.
	ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("junk.pem"), "junk"));
	// The folder is read while a context is being built, so the new file needs a new context to be
	// noticed.
	CQESSL Context(CQESSL::mc_Mode_Client, Settings);
	EXPECT_EQ(Context.f_GetErrorFlags(), CQESSL::mc_Error_CAFolder);
}

TEST(TlsConnection, ErrorListOrder)
{
	// Filled out of order on purpose. The text must come out by depth, then by code within a
	// depth, then the general errors by number, and the free text last. No leaf certificate is
	// recorded, so the list of valid names is just "-".
	CQESSLConnection::CVerifyInfo Info;
	++Info.m_Chain[1].m_Errors[20];
	++Info.m_Chain[0].m_Errors[10];
	++Info.m_Chain[0].m_Errors[9];
	++Info.m_GeneralErrors[5001];
	++Info.m_GeneralErrors[5000];
	Info.m_ErrorText = "\nlast";
	EXPECT_EQ(fg_Text(CQESSLConnection::f_GetVerifyErrors(Info)),
		"certificate is not yet valid, certificate has expired, unable to get local issuer certificate, "
		"Hostname mismatch (valid hostnames in certificate: -), error number 5001, \nlast");
}

TEST(TlsConnection, StepThatNeedsMoreDataReturnsInProgress)
{
	// A peer that accepts and stays silent: the hello is out, the answer is missing.
	NVelTest::CWinSockUser WinSock;
	// Manual-reset and initially unset: once set it stays set, so the peer's thread is released
	// even if it starts waiting later.
	HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	NVelTest::CLoopbackServer Server([hDone](SOCKET) { WaitForSingleObject(hDone, 20000); });
	CTlsClient Client(fg_CASettings());
	ASSERT_TRUE(Client.m_Socket.f_Connect(NVel::NStr::CMStr("127.0.0.1"), Server.f_GetPort(), &Client.m_Event));
	SSL_set_fd(Client.f_Connection().f_GetSSL(), int(Client.m_Socket.f_GetSocketHandle()));
	for (int Step = 0; Step < 3; ++Step)
	{
		EXPECT_FALSE(Client.f_Connection().f_Handshake());
		EXPECT_EQ(Client.f_Connection().f_GetLastResult(), CQESSLConnection::mc_Result_InProgress);
		EXPECT_TRUE(Client.f_Connection().f_IsBusy());
		EXPECT_EQ(Client.f_Connection().f_GetState(), CQESSLConnection::mc_State_None);
	}
	// The result callback also fires for steps that are still in progress, here once for each of
	// the three steps with value 2, so a receiver must not take a call as the end of the
	// handshake.
	EXPECT_EQ(Client.m_Results, (std::vector<int>{2, 2, 2}));
	SetEvent(hDone);
	Client.m_Socket.f_Close();
	CloseHandle(hDone);
}

TEST(TlsConnection, HandshakeFailureKeepsTheLibraryText)
{
	// A plain TCP peer that answers the greeting with garbage: the step fails with the queue's text.
	NVelTest::CTestCertificates const &Certificates = g_pPeers->m_Certificates;
	(void)Certificates;
	NVelTest::CWinSockUser WinSock;
	NVelTest::CLoopbackServer Server([](SOCKET _Socket) {
		char Buffer[512];
		// The first read waits for the client's hello. The second keeps the connection open after
		// the garbage, so that the client fails on the reply itself and not on a closed socket.
		recv(_Socket, Buffer, sizeof(Buffer), 0);
		NVelTest::CLoopbackServer::fs_SendAll(_Socket, "220 not TLS at all\r\n", 20);
		recv(_Socket, Buffer, sizeof(Buffer), 0);
	});
	CTlsClient Client(fg_CASettings());
	EXPECT_EQ(Client.f_Handshake(Server.f_GetPort(), "localhost"), 1);
	EXPECT_EQ(Client.f_Connection().f_GetState(), CQESSLConnection::mc_State_Failed);
	EXPECT_TRUE(Client.f_Info().m_bTextFromQueue);
	std::string Errors = Client.f_Errors();
	// Searching backwards from position 0 can only match at the very start, which makes this a
	// prefix test; anything else gives npos.
	EXPECT_EQ(Errors.rfind("\nerror:", 0), 0u) << Errors;
	Client.m_Socket.f_Close();
}

TEST(TlsCertificateNames, EmbeddedNulNeverMatches)
{
	// Built here: a certificate whose DNS name and common name carry a NUL after "localhost".
	EVP_PKEY *pKey = EVP_EC_gen("P-256");
	ASSERT_NE(pKey, nullptr);
	X509 *pCertificate = X509_new();
	// Version numbers are stored from zero, so 2 means X.509 version 3, the one that allows the
	// alternative-name extension added below.
	X509_set_version(pCertificate, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(pCertificate), 7);
	X509_gmtime_adj(X509_getm_notBefore(pCertificate), 0);
	X509_gmtime_adj(X509_getm_notAfter(pCertificate), 3600);
	X509_set_pubkey(pCertificate, pKey);
	// The array holds 23 bytes before its terminator: 9 for "localhost", the NUL and 13 more.
	// Taking sizeof minus 1 as length keeps the inner NUL, where a string length would stop at 9.
	static unsigned char const c_Name[] = "localhost\0.evil.invalid";
	X509_NAME *pName = X509_get_subject_name(pCertificate);
	X509_NAME_add_entry_by_NID(pName, NID_commonName, MBSTRING_ASC, c_Name, int(sizeof(c_Name) - 1), -1, 0);
	X509_set_issuer_name(pCertificate, pName);
	GENERAL_NAMES *pNames = sk_GENERAL_NAME_new_null();
	GENERAL_NAME *pDNS = GENERAL_NAME_new();
	ASN1_IA5STRING *pText = ASN1_IA5STRING_new();
	ASN1_STRING_set(pText, c_Name, int(sizeof(c_Name) - 1));
	// Ownership moves along: the value goes to the name and the name to the list, so the single
	// GENERAL_NAMES_free releases them all. The extension holds an encoded copy and is not
	// affected.
	GENERAL_NAME_set0_value(pDNS, GEN_DNS, pText);
	sk_GENERAL_NAME_push(pNames, pDNS);
	GENERAL_NAME *pClean = GENERAL_NAME_new();
	ASN1_IA5STRING *pCleanText = ASN1_IA5STRING_new();
	ASN1_STRING_set(pCleanText, "mail.invalid", 12);
	GENERAL_NAME_set0_value(pClean, GEN_DNS, pCleanText);
	sk_GENERAL_NAME_push(pNames, pClean);
	X509_add1_ext_i2d(pCertificate, NID_subject_alt_name, pNames, 0, 0);
	GENERAL_NAMES_free(pNames);
	X509_sign(pCertificate, pKey, EVP_sha256());

	EXPECT_FALSE(CQESSL::fs_MatchHostName(CStr("localhost"), pCertificate));
	EXPECT_TRUE(CQESSL::fs_MatchHostName(CStr("MAIL.invalid"), pCertificate));
	auto Names = CQESSL::fs_GetCertificateNames(pCertificate);
	// A count of 1 shows that the NUL-bearing text is left out both as a DNS name and as the
	// common name, while the ordinary entry beside it is still found.
	ASSERT_EQ(Names.f_GetLen(), 1u);
	EXPECT_EQ(fg_Text(Names[0]), "mail.invalid");
	X509_free(pCertificate);
	EVP_PKEY_free(pKey);
}

TEST(TlsCertificateNames, AddressesAndKinds)
{
	// IPv6 groups keep the fixed 8-digit form of the report texts.
	EVP_PKEY *pKey = EVP_EC_gen("P-256");
	X509 *pCertificate = X509_new();
	X509_set_pubkey(pCertificate, pKey);
	GENERAL_NAMES *pNames = sk_GENERAL_NAME_new_null();
	auto fAdd = [&](int _Type, void const *_pData, int _Length) {
		GENERAL_NAME *pName = GENERAL_NAME_new();
		// Addresses are raw octets in an alternative name, whereas mail, DNS and URI entries are
		// IA5 text, so the string type has to follow the entry type.
		ASN1_STRING *pValue = _Type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
		ASN1_STRING_set(pValue, _pData, _Length);
		GENERAL_NAME_set0_value(pName, _Type, pValue);
		sk_GENERAL_NAME_push(pNames, pName);
	};
	unsigned char const c_V4[4] = {10, 0, 200, 1};
	unsigned char const c_V6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
	// Neither 4 nor 16 bytes long, so it is no address of either family. The expected list has
	// four texts for the five entries: this one is dropped without disturbing its neighbours.
	unsigned char const c_Odd[5] = {1, 2, 3, 4, 5};
	fAdd(GEN_EMAIL, "admin@example.invalid", 21);
	fAdd(GEN_IPADD, c_V4, 4);
	fAdd(GEN_IPADD, c_V6, 16);
	fAdd(GEN_IPADD, c_Odd, 5);
	fAdd(GEN_URI, "https://example.invalid/", 24);
	X509_add1_ext_i2d(pCertificate, NID_subject_alt_name, pNames, 0, 0);
	GENERAL_NAMES_free(pNames);
	auto Names = CQESSL::fs_GetCertificateNames(pCertificate);
	std::vector<std::string> Texts;
	for (NVel::umint i = 0; i < Names.f_GetLen(); ++i)
		Texts.push_back(fg_Text(Names[i]));
	EXPECT_EQ(Texts, (std::vector<std::string>{"admin@example.invalid", "10.0.200.1",
						 "00002001:00000db8:00000000:00000000:00000000:00000000:00000000:0000abcd", "https://example.invalid/"}));
	X509_free(pCertificate);
	EVP_PKEY_free(pKey);
}

TEST(TlsGlobal, LockTableAndCleanup)
{
	CQESSL::fs_EnsureGlobalInit();
	EXPECT_TRUE(CQESSL::fs_IsGlobalInitialised());
	int nLocks = int(CQESSL::fs_Global().m_Locks.f_GetLen());
	EXPECT_EQ(nLocks, CRYPTO_num_locks());
	CQESSL::fs_LockingCallback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
	CQESSL::fs_LockingCallback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
	// Covers both sides of the table: the length itself is the first index past the end, -1 lies
	// before the start, and 41 is far beyond the single lock that CRYPTO_num_locks reports in
	// OpenSSL 3.
	for (int Index : {nLocks, -1, 41})
	{
		try
		{
			CQESSL::fs_LockingCallback(CRYPTO_LOCK, Index, __FILE__, __LINE__);
			ADD_FAILURE() << "no exception for " << Index;
		}
		catch (NVel::NContainer::CExceptionListBoundCheck const &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Tried to access element outside list");
		}
	}
	// Registered for the exit; the clean-up takes the registration out and a later use sets up again.
	EXPECT_EQ(CQESSL::fs_Global().m_Registration.m_Priority, 128);
	CQESSL::fs_GlobalCleanup();
	EXPECT_FALSE(CQESSL::fs_IsGlobalInitialised());
	CQESSL::CSettings Settings;
	// Building a context is enough to bring the process-wide state back after the clean-up; no
	// explicit call to the set-up is made here.
	CQESSL Context(CQESSL::mc_Mode_Client, Settings);
	EXPECT_NE(Context.f_GetContext(), nullptr);
	EXPECT_TRUE(CQESSL::fs_IsGlobalInitialised());
}

TEST(TlsContext, Base64KeepsLineBreaksButNotTheLast)
{
	std::string Bytes(100, '\x5a');
	CStr Text = CQESSL::fs_Base64Encode(reinterpret_cast<uint8_t const *>(Bytes.data()), mint(Bytes.size()));
	std::string Result = fg_Text(Text);
	// 100 bytes make 34 groups of three, the last one padded, and so 136 characters. Breaks follow
	// characters 64 and 128, which adds 2.
	ASSERT_EQ(Result.size(), 136u + 2u);
	EXPECT_EQ(Result[64], '\n');
	EXPECT_NE(Result.back(), '\n');
}

TEST(TlsSocket, QueuedLinesArriveInOrderAndThePeerCloses)
{
	CTlsClient Client(fg_CASettings());
	ASSERT_EQ(Client.f_Handshake(g_pPeers->m_Localhost.f_GetPort(), "localhost"), 0) << Client.f_Errors();
	std::vector<std::string> Lines;
	// The lines grow from about 3000 to 4400 characters, some 740 KB in total, so sending and
	// receiving have to overlap. The leading number and changing letter expose any line that is
	// lost, cut or out of order.
	for (int i = 0; i < 200; ++i)
		Lines.push_back(std::to_string(i) + ":" + std::string(size_t(3000 + i * 7), char('a' + i % 26)));
	EXPECT_EQ(Client.f_Exchange(Lines), Lines);

	// The server ends the connection on "CLOSE": every later receive is refused.
	EXPECT_TRUE(Client.m_Socket.f_QueueSend("CLOSE\n", 6));
	// This call also does the sending, since queued text leaves only when it is flushed. It
	// returns empty once the state shows the end of the connection.
	EXPECT_TRUE(Client.f_ReceiveLines(1).empty());
	int State = Client.f_Connection().f_GetState();
	// Either state is accepted, because the peer's end may be seen as an orderly close or as a
	// failed read.
	EXPECT_TRUE(State == CQESSLConnection::mc_State_PeerClosed || State == CQESSLConnection::mc_State_ReadFailed) << State;
	char *pText = nullptr;
	mint Length = 0;
	EXPECT_FALSE(Client.m_Socket.f_Receive(pText, Length));
	EXPECT_FALSE(Client.m_Socket.f_QueueSend("x\r\n", 3));
}
