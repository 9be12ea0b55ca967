// Authentication packets per second through decode, dispatch and answer, on the failure path (a
// continue for an unknown protocol, answered with a failure packet) and on the start path (a Windows
// start that opens an instance and is answered with a continue packet), against a plain copy of the
// same bytes into the outgoing packet record: the floor of receiving and sending anything at all.

#include "bench_runner.h"

#include <cstring>
#include <vector>

#include "authintegration/protocol/packet_protocol.h"

namespace
{
	using namespace NAuthIntegration;
	using namespace NAuthIntegration::NMessages;

	constexpr int mc_nPackets = 100000;

	class CBenchHost : public ICProtocolHost
	{
	public:
		void f_SendChannelPacket(int64_t, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override
		{
			m_Bytes += _Packet.m_Data.size();
		}
		void f_ProtocolEnded(std::vector<uint8_t> const &, int32_t, int64_t) override
		{
		}
		void f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override
		{
			if (!m_pProtocol->f_AddInstance(_ClientSession, _Header.m_ProtocolInstance, nullptr))
			{
				m_pProtocol->f_SendFailure(CMStr("Protocol Already Exists"), _ClientSession, _Header.m_ProtocolInstance, CStr());
				return;
			}
			CBinaryStreamMemory Stream;
			fg_WriteContinue(_Header.m_ProtocolInstance, _Start.m_Token.f_GetArray(), mint(_Start.m_Token.f_GetLen()), Stream);
			m_pProtocol->f_SendPacket(Stream, _ClientSession);
			// The exchange would go on; the bench ends it here so the table stays at one instance.
			m_pProtocol->f_Instances().f_Remove(_ClientSession, _Header.m_ProtocolInstance);
		}
		void f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &, int64_t _ClientSession) override
		{
			m_pProtocol->f_SendFailure(CMStr("Unknown Protocol"), _ClientSession, _Header.m_ProtocolInstance, CStr());
		}
		void f_StartPasswordProtocol(CHeader const &, CStart const &, int64_t) override
		{
		}
		void f_Log(CStr const &_Line) override
		{
			m_Bytes += size_t(_Line.f_GetLen());
		}
		void f_ReportException(CStr const &) override
		{
		}
		double f_Now() override
		{
			return 0.0;
		}

		CPacketProtocol *m_pProtocol = nullptr;
		size_t m_Bytes = 0;
	};

	std::vector<uint8_t> fg_Packet(auto &&_fWrite)
	{
		CBinaryStreamMemory Stream;
		_fWrite(Stream);
		return std::vector<uint8_t>(Stream.f_GetData(), Stream.f_GetData() + Stream.f_GetLength());
	}

	void fg_Run(char const *_pWhat, std::vector<uint8_t> const &_Packet)
	{
		std::wstring const Channel = L"corvane.authintegration";
		CBenchHost Host;
		CPacketProtocol Protocol(Host, Channel);
		Host.m_pProtocol = &Protocol;
		double Ours = NVelBench::fg_TimeBest([&] {
			for (int i = 0; i < mc_nPackets; ++i)
				Protocol.f_OnPacketReceived(Channel, 1, _Packet.data(), NVel::mint(_Packet.size()));
		}, 3) / mc_nPackets;
		double Copy = NVelBench::fg_TimeBest([&] {
			for (int i = 0; i < mc_nPackets; ++i)
			{
				KVXSdk::KVXCommunicationChannelPacket Out;
				Out.m_Data.assign(_Packet.begin(), _Packet.end());
				NVelBench::fg_Keep(Out.m_Data[Out.m_Data.size() / 2]);
			}
		}, 3) / mc_nPackets;
		NVelBench::fg_Keep(Host.m_Bytes);
		NVelBench::fg_Report(_pWhat, Ours, "copy of the packet", Copy);
		NVelBench::fg_Note(_pWhat, 1.0 / Ours, "packets/s");
	}
}

VEL_BENCH(auth_protocol_failure_path)
{
	std::vector<uint8_t> Token(64, 0x5a);
	fg_Run("continue for an unknown protocol -> failure", fg_Packet([&](auto &_S) { fg_WriteContinue(42, Token.data(), 64, _S); }));
}

VEL_BENCH(auth_protocol_start_path)
{
	CStart Start;
	Start.m_AuthenticationType = EAuthenticationType_Windows;
	Start.m_ClientAddress = "10.0.0.7";
	Start.m_ClientPort = 50123;
	Start.m_Database = "Projects";
	Start.m_Token.f_SetLen(200);
	for (NVel::umint i = 0; i < 200; ++i)
		Start.m_Token[i] = uint8_t(i);
	fg_Run("Windows start -> continue answer", fg_Packet([&](auto &_S) { fg_WriteHeader(EMessageType_Start, 42, _S); Start.f_Feed(_S); }));
}
