/*
 * Measures a round trip on the authentication channel, from a simulated client to the service's
 * protocol and back into the client's inbox, against the simulator echoing the same bytes.
 * CBenchHost joins the two sides: it passes SDK callbacks to the protocol and sends the protocol's
 * answers through the session. The bench thread drives everything by calling SessionProcess until
 * the host has counted the packet. The answers found in the inbox are counted, so a path that
 * loses packets fails instead of looking fast.
 */
#include "bench_runner.h"

#include "authintegration/protocol/packet_protocol.h"
#include "sdk/session/sdk_session.h"
#include "testenv/sim_server.h"

#include <string>
#include <vector>

// A client's packet through the simulated server to the service's protocol and its answer back into
// the client's inbox (control request in, SDK callback, decode, dispatch, answer through the SDK,
// inbox read back), beside the simulator's own echo of the same bytes into the same inbox (control
// request in, inbox read back). Two paths: a continue for an unknown protocol (failure answer and
// protocol-ended call) and a Windows start (continue answer).

namespace
{
	constexpr int c_nRounds = 100;
	std::wstring const c_Channel = L"corvane.authintegration";

	std::string fg_Base64(std::vector<uint8_t> const &_Bytes)
	{
		static char const c_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Out;
		// Three bytes become four characters of six bits, and a short last group is filled up with
		// '='. The single byte 0x4D gives Word 0x4D0000, whose top two groups are 19 and 16, so
		// the text is "TQ==". Empty input gives an empty text.
		for (size_t i = 0; i < _Bytes.size(); i += 3)
		{
			uint32_t Word = uint32_t(_Bytes[i]) << 16;
			if (i + 1 < _Bytes.size())
				Word |= uint32_t(_Bytes[i + 1]) << 8;
			if (i + 2 < _Bytes.size())
				Word |= _Bytes[i + 2];
			Out += c_Alphabet[Word >> 18 & 63];
			Out += c_Alphabet[Word >> 12 & 63];
			Out += i + 1 < _Bytes.size() ? c_Alphabet[Word >> 6 & 63] : '=';
			Out += i + 2 < _Bytes.size() ? c_Alphabet[Word & 63] : '=';
		}
		return Out;
	}

	// The integration object's part: callbacks to the protocol, answers to the live session. A
	// Windows start is answered with a continue carrying its token; a continue finds no protocol.
	class CBenchHost : public NAuthIntegration::ICProtocolHost, public KVXSdk::KVXSdkCallbacks
	{
	public:
		void f_OnProcessError(int32_t) override {}
		void f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data) override
		{
			m_Protocol.f_OnPacketReceived(_Data.m_ChannelIdentifier, _Data.m_ClientSession, _Data.m_Packet.m_Data.data(),
				NVel::mint(_Data.m_Packet.m_Data.size()));
			// Counted after the protocol has returned. The timed loop waits for this count and
			// then reads the inbox, so it relies on the answer having been sent by then.
			++m_nHandled;
		}
		void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override
		{
			m_pSession->CommunicationChannelSendPacket(c_Channel, _ClientSession, _Packet);
		}
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) override
		{
			m_pSession->AuthenticationIntegrationProtocolEnded(c_Channel, _Key, _Resource, _ClientSession);
		}
		void f_StartWindowsProtocol(NAuthIntegration::NMessages::CHeader const &_Header, NAuthIntegration::NMessages::CStart const &_Start,
			int64_t _ClientSession) override
		{
			// Sends the token straight back and adds no instance to the protocol, so the same
			// start packet can be repeated in each round.
			NAuthIntegration::CBinaryStreamMemory Stream;
			NAuthIntegration::fg_WriteContinue(_Header.m_ProtocolInstance, _Start.m_Token.f_GetArray(), NVel::mint(_Start.m_Token.f_GetLen()), Stream);
			m_Protocol.f_SendPacket(Stream, _ClientSession);
		}
		void f_ContinueProtocol(NAuthIntegration::NMessages::CHeader const &_Header, NAuthIntegration::CBinaryStreamMemoryPtr &,
			int64_t _ClientSession) override
		{
			m_Protocol.f_SendFailure(NVel::NStr::CMStr("Unknown Protocol"), _ClientSession, _Header.m_ProtocolInstance, NVel::NStr::CStr());
		}
		void f_StartPasswordProtocol(NAuthIntegration::NMessages::CHeader const &, NAuthIntegration::NMessages::CStart const &, int64_t) override {}
		void f_Log(NVel::NStr::CStr const &) override
		{
			++m_nLogLines;
		}
		void f_ReportException(NVel::NStr::CStr const &) override
		{
			++m_nReports;
		}
		double f_Now() override
		{
			// Time stands still for the protocol, so nothing in it that depends on this clock can
			// differ between rounds.
			return 0.0;
		}

		// Set once the session is open. The send and protocol-ended callbacks use it unchecked, so
		// it must be set before the first packet is processed.
		KVXSdk::KVXSdkSession *m_pSession = nullptr;
		// Takes a reference to the host while the host is still being constructed, and calls back
		// into it for each packet.
		NAuthIntegration::CPacketProtocol m_Protocol{*this, c_Channel};
		int64_t m_nHandled = 0;
		int64_t m_nLogLines = 0;
		int64_t m_nReports = 0;
	};

	struct CNoSignal
	{
		// Does nothing, because the bench calls SessionProcess in a loop itself and needs no
		// wake-up.
		static void fs_Signal(void *) {}
	};

	std::vector<uint8_t> fg_Bytes(NAuthIntegration::CBinaryStreamMemory const &_Stream)
	{
		return std::vector<uint8_t>(_Stream.f_GetData(), _Stream.f_GetData() + _Stream.f_GetLength());
	}
}

VEL_BENCH(channel_echo)
{
	using namespace NAuthIntegration;
	NVelTest::CSimServer Server;
	// The user must exist before SessionOpen logs in with the same name and password.
	Server.f_ControlOk(R"({"control":"add_user","name":"bench","password":"pw"})");
	CBenchHost Host;
	KVXSdk::KVXSdkProcessCallback Callback{nullptr, &CNoSignal::fs_Signal};
	KVXSdk::KVXSdkSession *pSession =
		KVXSdk::KVXSdkSession::SessionOpen(L"127.0.0.1", Server.f_Port(), L"db", L"bench", L"pw", &Host, &Callback, L"", NVelBench::fg_StandinFolder(), nullptr);
	Host.m_pSession = pSession;
	pSession->CommunicationChannelRegister(c_Channel, 1, {1, 0, 0, 0}, L"Bench");
	// Kept as text because it is only spliced into the JSON control requests.
	std::string Client = std::to_string(NVelTest::CSimServer::fs_Number(Server.f_ControlOk(R"({"control":"open_client"})"), "client"));
	std::string const Inbox = R"({"control":"client_inbox","client":)" + Client + "}";

	CBinaryStreamMemory Continue;
	// The message is a header followed by the raw token bytes. The host opens no instance 77, so
	// this packet takes the failure path.
	fg_WriteHeader(NMessages::EMessageType_Continue, 77, Continue);
	Continue.f_WriteBytes("token", 5);
	CBinaryStreamMemory Start;
	fg_WriteHeader(NMessages::EMessageType_Start, 78, Start);
	NMessages::CStart Message;
	Message.m_AuthenticationType = NMessages::EAuthenticationType_Windows;
	Message.m_ClientAddress = "10.0.0.7";
	Message.m_ClientPort = 50123;
	Message.m_Database = "Projects";
	Message.m_Token.f_SetLen(64);
	for (NVel::umint i = 0; i < 64; ++i)
		Message.m_Token[i] = uint8_t(i);
	Message.f_Feed(Start);

	size_t nAnswers = 0;
	// Counts the "packet" keys in an inbox reply. The search goes on one character after the last
	// hit, so each key is counted once, and a reply without packets adds nothing.
	auto fCountAnswers = [&](std::string const &_Reply)
	{
		for (size_t Pos = _Reply.find("\"packet\""); Pos != std::string::npos; Pos = _Reply.find("\"packet\"", Pos + 1))
			++nAnswers;
	};

	struct CPath
	{
		char const *m_pName;
		std::vector<uint8_t> m_Packet;
	} const c_Paths[] = {
		{"continue for an unknown protocol -> failure answer, client to client", fg_Bytes(Continue)},
		{"Windows start -> continue answer, client to client", fg_Bytes(Start)},
	};
	for (auto const &Path : c_Paths)
	{
		std::string const Packet = fg_Base64(Path.m_Packet);
		std::string const Send = R"({"control":"client_send","client":)" + Client + R"(,"channel":"corvane.authintegration","packet":")" + Packet + "\"}";
		std::string const Echo = R"({"control":"client_echo","client":)" + Client + R"(,"channel":"corvane.authintegration","packet":")" + Packet + "\"}";
		// The counter is shared by both measurements and set back before each. It runs on through
		// the three repeats, so 3 * 100 rounds must give 300 answers.
		nAnswers = 0;
		double Ours = NVelBench::fg_TimeBest(
						  [&]
						  {
							  for (int i = 0; i < c_nRounds; ++i)
							  {
								  // The target is taken before the send, so a packet handled at
								  // any moment after it counts for this round.
								  int64_t Target = Host.m_nHandled + 1;
								  Server.f_ControlOk(Send);
								  // The control reply alone doesn't mean that the service has seen
								  // the packet; the callback runs while the session is being
								  // processed.
								  while (Host.m_nHandled < Target)
									  pSession->SessionProcess();
								  fCountAnswers(Server.f_ControlOk(Inbox));
							  }
						  },
						  3)
			/ c_nRounds;
		size_t nOurs = nAnswers;
		nAnswers = 0;
		double Theirs = NVelBench::fg_TimeBest(
							[&]
							{
								for (int i = 0; i < c_nRounds; ++i)
								{
									// The simulator answers this by itself, so no SessionProcess
									// is needed, and the difference between the two times is the
									// service's share.
									Server.f_ControlOk(Echo);
									fCountAnswers(Server.f_ControlOk(Inbox));
								}
							},
							3)
			/ c_nRounds;
		NVelBench::fg_Report(Path.m_pName, Ours, "the simulator's echo of the same bytes", Theirs);
		// Both sides must match exactly: a lower count means lost answers, a higher one that an
		// inbox read returned more than its own round's answer.
		if (nOurs != size_t(3 * c_nRounds) || nAnswers != size_t(3 * c_nRounds))
			NVelBench::fg_Fail("  answers missing: ours %zu, echo %zu of %d\n", nOurs, nAnswers, 3 * c_nRounds);
	}
	NVelBench::fg_Note("reports (none expected)", double(Host.m_nReports), "texts");
	// The session was given pointers to Host and Callback, so it is closed and deleted while both
	// still exist.
	pSession->SessionClose();
	delete pSession;
}
