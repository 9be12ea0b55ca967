#include "bench_runner.h"

#include "testenv/loopback_server.h"

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "appobjects/socket/socket.h"
#include "appobjects/tls/ssl_connection.h"
#include "appobjects/tls/ssl_context.h"

// Bytes through CSocket (length mode, plain and over TLS) to a local peer that takes them and answers
// one byte, against a blocking Winsock loop and SSL_write/SSL_read driven directly, same sizes.
using NVel::mint;
using NVelTest::CLoopbackServer;

namespace
{
	constexpr size_t c_TotalBytes = 16 * 1024 * 1024;
	constexpr size_t c_MessageBytes = 64 * 1024;
	constexpr size_t c_nMessages = c_TotalBytes / c_MessageBytes;

	// The peer's side: every message is a 4-byte length and its bytes; after c_nMessages it answers "k".
	template <typename tf_FRead, typename tf_FWrite>
	bool fg_ServeOne(tf_FRead &&_fRead, tf_FWrite &&_fWrite)
	{
		std::vector<char> Buffer(c_MessageBytes);
		for (size_t i = 0; i < c_nMessages; ++i)
		{
			uint32_t Length = 0;
			if (!_fRead(reinterpret_cast<char *>(&Length), 4) || Length > Buffer.size() || !_fRead(Buffer.data(), Length))
				return false;
		}
		return _fWrite("k", 1);
	}

	// A self-signed server identity made once in memory.
	struct CServerIdentity
	{
		SSL_CTX *m_pContext = nullptr;
		CServerIdentity()
		{
			CQESSL::fs_EnsureGlobalInit();
			EVP_PKEY *pKey = EVP_EC_gen("P-256");
			X509 *pCertificate = X509_new();
			X509_set_version(pCertificate, 2);
			X509_gmtime_adj(X509_getm_notBefore(pCertificate), 0);
			X509_gmtime_adj(X509_getm_notAfter(pCertificate), 3600);
			X509_set_pubkey(pCertificate, pKey);
			X509_NAME_add_entry_by_NID(X509_get_subject_name(pCertificate), NID_commonName, MBSTRING_ASC, (unsigned char const *)"localhost", -1, -1, 0);
			X509_set_issuer_name(pCertificate, X509_get_subject_name(pCertificate));
			X509_sign(pCertificate, pKey, EVP_sha256());
			m_pContext = SSL_CTX_new(TLS_server_method());
			SSL_CTX_use_certificate(m_pContext, pCertificate);
			SSL_CTX_use_PrivateKey(m_pContext, pKey);
			X509_free(pCertificate);
			EVP_PKEY_free(pKey);
		}
		~CServerIdentity()
		{
			SSL_CTX_free(m_pContext);
		}
	};

	void fg_ServeTls(SSL_CTX *_pContext, SOCKET _Socket)
	{
		SSL *pSSL = SSL_new(_pContext);
		SSL_set_fd(pSSL, int(_Socket));
		if (SSL_accept(pSSL) == 1)
		{
			fg_ServeOne(
				[&](char *o_pData, size_t _Length)
				{
					size_t Done = 0;
					while (Done < _Length)
					{
						int n = SSL_read(pSSL, o_pData + Done, int(_Length - Done));
						if (n <= 0)
							return false;
						Done += size_t(n);
					}
					return true;
				},
				[&](char const *_pData, size_t _Length) { return SSL_write(pSSL, _pData, int(_Length)) == int(_Length); });
		}
		SSL_free(pSSL);
	}

	// Ours: queue every message, flush on write events, then receive the answer.
	bool fg_RunOurs(NVel::NNet::CSocket &_Socket, NVel::NThread::CEventAutoResetAggregate &_Event, std::vector<char> const &_Message)
	{
		for (size_t i = 0; i < c_nMessages; ++i)
		{
			if (!_Socket.f_QueueSend(_Message.data(), mint(_Message.size())))
				return false;
			while (_Socket.f_GetQueuedBuffers() > 8)
			{
				bool bWouldBlock = false;
				if (!_Socket.f_FlushSend(bWouldBlock))
					return false;
				if (bWouldBlock)
					WaitForSingleObject(_Event.f_GetSemaphoreHandle(), 10);
			}
		}
		_Socket.f_SetLineMode(true); // the answer is one byte without a length
		for (;;)
		{
			bool bWouldBlock = false;
			if (!_Socket.f_FlushSend(bWouldBlock))
				return false;
			if (_Socket.f_GetQueuedBuffers() == 0)
				break;
			WaitForSingleObject(_Event.f_GetSemaphoreHandle(), 10);
		}
		// The answer "k" has no line end: wait until it is held.
		for (int Spin = 0; Spin < 100000; ++Spin)
		{
			char *pText = nullptr;
			mint Length = 0;
			_Socket.f_Receive(pText, Length);
			if (_Socket.f_GetFramer().f_GetReceived() >= 1)
				return true;
			WaitForSingleObject(_Event.f_GetSemaphoreHandle(), 10);
		}
		return false;
	}
}

VEL_BENCH(socket_plain_throughput)
{
	NVelTest::CWinSockUser WinSock;
	std::vector<char> Message(c_MessageBytes, 'm');
	auto fServe = [](SOCKET _Socket)
	{
		fg_ServeOne([&](char *o_pData, size_t _Length) { return CLoopbackServer::fs_ReceiveAll(_Socket, o_pData, _Length); },
			[&](char const *_pData, size_t _Length) { return CLoopbackServer::fs_SendAll(_Socket, _pData, _Length); });
	};
	double Ours = NVelBench::fg_TimeBest(
		[&]
		{
			CLoopbackServer Server(fServe);
			NVel::NThread::CEventAutoResetAggregate Event;
			NVel::NNet::CSocket Socket(false);
			if (!Socket.f_Connect(NVel::NStr::CMStr("127.0.0.1"), Server.f_GetPort(), &Event) || !fg_RunOurs(Socket, Event, Message))
				NVelBench::fg_Fail("socket_plain_throughput: our transfer failed\n");
		},
		3);
	double Theirs = NVelBench::fg_TimeBest(
		[&]
		{
			CLoopbackServer Server(fServe);
			SOCKET Socket = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in Address = {};
			Address.sin_family = AF_INET;
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			Address.sin_port = htons(Server.f_GetPort());
			connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
			uint32_t Length = uint32_t(c_MessageBytes);
			for (size_t i = 0; i < c_nMessages; ++i)
			{
				CLoopbackServer::fs_SendAll(Socket, reinterpret_cast<char const *>(&Length), 4);
				CLoopbackServer::fs_SendAll(Socket, Message.data(), Message.size());
			}
			char Answer;
			CLoopbackServer::fs_ReceiveAll(Socket, &Answer, 1);
			closesocket(Socket);
		},
		3);
	NVelBench::fg_Report("16 MB in 64 KB messages, plain (connect included)", Ours, "blocking Winsock loop", Theirs);
}

VEL_BENCH(socket_tls_throughput)
{
	NVelTest::CWinSockUser WinSock;
	CServerIdentity Identity;
	std::vector<char> Message(c_MessageBytes, 't');
	auto fServe = [&](SOCKET _Socket) { fg_ServeTls(Identity.m_pContext, _Socket); };
	CQESSL::CSettings Settings; // no verification: the peer is our own
	double Ours = NVelBench::fg_TimeBest(
		[&]
		{
			CLoopbackServer Server(fServe);
			NVel::NThread::CEventAutoResetAggregate Event;
			NVel::NNet::CSocket Socket(false);
			CQESSL::CSharedRef Context(CQESSL::CSharedContext::fs_New(CQESSL::mc_Mode_Client, Settings));
			CQESSLConnectionHolder *pHolder = CQESSLConnectionHolder::fs_New(Context.f_GetShared(), {});
			bool bOk = Socket.f_Connect(NVel::NStr::CMStr("127.0.0.1"), Server.f_GetPort(), &Event);
			SSL_set_fd(pHolder->f_GetConnection()->f_GetSSL(), int(Socket.f_GetSocketHandle()));
			while (bOk && !pHolder->f_GetConnection()->f_Handshake())
			{
				if (pHolder->f_GetConnection()->f_GetLastResult() != 2)
					bOk = false;
				else
					WaitForSingleObject(Event.f_GetSemaphoreHandle(), 10);
			}
			Socket.f_SetSSL(pHolder);
			if (!bOk || !fg_RunOurs(Socket, Event, Message))
				NVelBench::fg_Fail("socket_tls_throughput: our transfer failed\n");
			Socket.f_Close();
			Socket.f_SetSSL(nullptr);
			delete pHolder;
		},
		3);
	double Theirs = NVelBench::fg_TimeBest(
		[&]
		{
			CLoopbackServer Server(fServe);
			SOCKET Socket = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in Address = {};
			Address.sin_family = AF_INET;
			Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			Address.sin_port = htons(Server.f_GetPort());
			connect(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address));
			SSL_CTX *pContext = SSL_CTX_new(TLS_client_method());
			SSL *pSSL = SSL_new(pContext);
			SSL_set_fd(pSSL, int(Socket));
			if (SSL_connect(pSSL) == 1)
			{
				std::vector<char> Framed(4 + c_MessageBytes);
				uint32_t Length = uint32_t(c_MessageBytes);
				memcpy(Framed.data(), &Length, 4);
				memcpy(Framed.data() + 4, Message.data(), Message.size());
				for (size_t i = 0; i < c_nMessages; ++i)
					SSL_write(pSSL, Framed.data(), int(Framed.size()));
				char Answer;
				SSL_read(pSSL, &Answer, 1);
			}
			SSL_free(pSSL);
			SSL_CTX_free(pContext);
			closesocket(Socket);
		},
		3);
	NVelBench::fg_Report("16 MB in 64 KB messages over TLS (handshake included)", Ours, "SSL_write/SSL_read directly", Theirs);
}
