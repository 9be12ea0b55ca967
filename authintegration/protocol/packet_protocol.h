#pragma once

// The service's side of the authentication conversation: a received packet is decoded and handed to
// the login handler of its type; the answers go back through the same seam; the failure answer ends
// a protocol; after every packet handled without an exception the instances older than their timeout
// are swept.
//
// The integration object owns one CPacketProtocol and implements ICProtocolHost for it: sending
// bytes to a client session, telling the server that a protocol ended, the two login handlers, the
// log, the report of an exception and the clock. All of it runs on the integration's worker inside the
// SDK processing; nothing takes a lock.
//
// Receiving one packet:
//   channel differs        -> ignored, no sweep
//   header short           -> "End of stream Overrun" reported, no sweep
//   type 1                 -> start message decoded -> Windows or password handler
//   type 2, 4              -> continue handler, stream after the header
//   other type             -> "Received a unprocessed message of type: N" logged
//   then                   -> sweep (unless an exception was reported)

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authintegration/protocol/packet_codec.h"
#include "authintegration/protocol/protocol_instances.h"
#include "sdk/records/sdk_records.h"

namespace NAuthIntegration
{
	using NVel::NStr::CMStr;

	class ICProtocolHost
	{
	public:
		virtual ~ICProtocolHost() = default;

		// The SDK's send on the integration's channel; may throw KVXSdk::KVXSdkException.
		virtual void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) = 0;
		// The SDK's protocol-ended call: the key (empty on failure) and the resource (0 = nobody).
		virtual void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) = 0;

		// The login handlers. Each answers through CPacketProtocol (f_SendPacket, f_SendFailure) and may
		// throw; the exception is reported and the packet left unanswered.
		virtual void f_StartWindowsProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) = 0;
		virtual void f_ContinueProtocol(NMessages::CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) = 0;
		virtual void f_StartPasswordProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) = 0;

		virtual void f_Log(CStr const &_Line) = 0;
		// An exception caused by a packet: logged, and mailed to the administrator as the host decides.
		virtual void f_ReportException(CStr const &_Text) = 0;
		// Seconds since the integration's clock origin.
		virtual double f_Now() = 0;
	};

	class CPacketProtocol
	{
	public:
		CPacketProtocol(ICProtocolHost &_Host, std::wstring _ChannelIdentifier);

		// A packet-received callback of the SDK, split into its fields.
		void f_OnPacketReceived(std::wstring const &_ChannelIdentifier, int64_t _ClientSession, uint8_t const *_pData, mint _Length);

		// Runs a handler of a packet, or an answer to one that comes later (a login whose directory step ran
		// aside): what it throws is logged and reported as a packet's exception.
		void f_Guarded(std::function<void()> const &_fHandle);

		// Sends the bytes written so far (start to length) to the session.
		void f_SendPacket(CBinaryStreamMemory const &_Stream, int64_t _ClientSession);
		// Answers with a failure packet, tells the server the protocol ended unsuccessfully and removes the
		// session's instance of that identifier, logging the account when the context knows it. When the
		// send throws, nothing after it happens (the sweep removes the instance later).
		void f_SendFailure(CMStr const &_Reason, int64_t _ClientSession, uint64_t _ProtocolInstance, CStr const &_LogDetail);
		// Tells the server that a protocol ended: the key of a login and its resource.
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession)
		{
			m_Host.f_ProtocolEnded(_Key, _Resource, _ClientSession);
		}

		// Adds an instance for a Windows login (null when the session already runs that identifier),
		// logging each instance removed to stay within the bounds.
		CProtocolInstance *f_AddInstance(int64_t _ClientSession, uint64_t _ProtocolInstance, std::unique_ptr<CProtocolContext> _pContext);

		CProtocolInstances &f_Instances()
		{
			return m_Instances;
		}

	private:
		void fp_Dispatch(int64_t _ClientSession, uint8_t const *_pData, mint _Length);
		void fp_Sweep();

		ICProtocolHost &m_Host;
		std::wstring m_ChannelIdentifier;
		CProtocolInstances m_Instances;
		NMessages::CStart m_Start;
	};
}
