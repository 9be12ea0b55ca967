// Receiving, answering and ending authentication protocols; the flow is in the header.

#include "authintegration/protocol/packet_protocol.h"

#include <cstdio>
#include <stdexcept>

#include "sdk/exception/sdk_exception.h"
#include "vel/core/memory/exception.h"
#include "vel/format/format.h"

namespace NAuthIntegration
{
	using namespace NMessages;

	namespace
	{
		// Log and mail texts that administrators and their filters know: keep them as they are,
		// misspelling and differing capitals included.
		constexpr char const *mc_pLeadStd = "An exception occurred during authentication packet processing. The exception was:\r\n\r\n";
		constexpr char const *mc_pLeadFramework = "An Exception occurred during authentication packet processing. The exception was:\r\n\r\n";
		constexpr char const *mc_pUnprocessedType = "Received a unprocessed message of type: ";
		constexpr char const *mc_pRemovedTimedOut = "Removed an abandoned/timed out protocol";
		constexpr char const *mc_pRemovedOverBound = "Removed the oldest protocol: too many protocols in progress";
		constexpr char const *mc_pFailedAttempt = "Failed authentication attempt: ";
		constexpr char const *mc_pUnknownName = "Unknown-Name";
		constexpr char const *mc_pUnknownDomain = "Unknown-Domain";
		// Eight lower-case hexadecimal digits, as the framework writes every code.
		constexpr char const *mc_pStatusCode = "0x{nfh,sj8,sf0}";

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;
	}

	CPacketProtocol::CPacketProtocol(ICProtocolHost &_Host, std::wstring _ChannelIdentifier)
		: m_Host(_Host)
		, m_ChannelIdentifier(std::move(_ChannelIdentifier))
	{
	}

	void CPacketProtocol::f_OnPacketReceived(std::wstring const &_ChannelIdentifier, int64_t _ClientSession, uint8_t const *_pData, mint _Length)
	{
		if (_ChannelIdentifier != m_ChannelIdentifier)
			return;
		f_Guarded([&] {
			fp_Dispatch(_ClientSession, _pData, _Length);
			fp_Sweep();
		});
	}

	void CPacketProtocol::f_Guarded(std::function<void()> const &_fHandle)
	{
		CStr Text;
		try
		{
			_fHandle();
			return;
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			Text = CStr(mc_pLeadStd) + CStr(_Exception.GetErrorText().c_str());
		}
		catch (NVel::NException::CExceptionBase const &_Exception)
		{
			Text = CStr(mc_pLeadFramework) + _Exception.f_GetMessage();
		}
		catch (std::exception const &_Exception)
		{
			Text = CStr(mc_pLeadStd) + _Exception.what();
		}
		m_Host.f_ReportException(Text + "\r\n");
	}

	void CPacketProtocol::fp_Dispatch(int64_t _ClientSession, uint8_t const *_pData, mint _Length)
	{
		CBinaryStreamMemoryPtr Stream(_pData, _Length);
		CHeader Header = fg_ReadHeader(Stream);
		switch (Header.m_MessageType)
		{
		case EMessageType_Start:
		{
			// The password is not kept past its handler, also when the handler or the decoding throws.
			struct CClearStart
			{
				CStart &m_Start;
				~CClearStart()
				{
					m_Start.f_Reset();
				}
			} ClearStart{m_Start};
			m_Start.f_Reset();
			m_Start.f_Consume(Stream);
			if (m_Start.m_AuthenticationType == EAuthenticationType_Windows)
				m_Host.f_StartWindowsProtocol(Header, m_Start, _ClientSession);
			else
				m_Host.f_StartPasswordProtocol(Header, m_Start, _ClientSession);
			break;
		}
		case EMessageType_Continue:
		case EMessageType_Final:
			m_Host.f_ContinueProtocol(Header, Stream, _ClientSession);
			break;
		default:
		{
			char Number[16];
			snprintf(Number, sizeof(Number), "%u", unsigned(Header.m_MessageType));
			m_Host.f_Log(CStr(mc_pUnprocessedType) + Number);
			break;
		}
		}
	}

	void CPacketProtocol::fp_Sweep()
	{
		mint nRemoved = m_Instances.f_Sweep(m_Host.f_Now());
		for (mint i = 0; i < nRemoved; ++i)
			m_Host.f_Log(mc_pRemovedTimedOut);
	}

	void CPacketProtocol::f_SendPacket(CBinaryStreamMemory const &_Stream, int64_t _ClientSession)
	{
		KVXSdk::KVXCommunicationChannelPacket Packet;
		uint8_t const *pData = _Stream.f_GetData();
		Packet.m_Data.assign(pData, pData + _Stream.f_GetLength());
		Packet.m_Value = 1;
		m_Host.f_SendChannelPacket(_ClientSession, Packet);
	}

	void CPacketProtocol::f_SendFailure(CMStr const &_Reason, int64_t _ClientSession, uint64_t _ProtocolInstance, CStr const &_LogDetail)
	{
		CBinaryStreamMemory Stream;
		fg_WriteFailure(_ProtocolInstance, _Reason, Stream);
		f_SendPacket(Stream, _ClientSession);
		m_Host.f_ProtocolEnded({}, 0, _ClientSession);

		CStr Reason = _Reason.f_GetCharStr();
		CProtocolInstance *pInstance = m_Instances.f_Find(_ClientSession, _ProtocolInstance);
		if (!pInstance)
		{
			m_Host.f_Log(CStr(mc_pFailedAttempt) + Reason + " " + _LogDetail);
			return;
		}
		CStr Name = mc_pUnknownName;
		CStr Domain = mc_pUnknownDomain;
		uint32_t Status = 0;
		if (pInstance->m_pContext)
		{
			pInstance->m_pContext->f_GetAccount(Name, Domain);
			Status = pInstance->m_pContext->f_GetLastStatus();
		}
		CStr Account = Domain.f_GetLen() > 0 ? Domain + "\\" + Name : Name;
		CFormat Code(mc_pStatusCode);
		Code.f_AddArgument(Status);
		// No blank between the reason and "(account: ": the line's readers expect it so.
		m_Host.f_Log(CStr(mc_pFailedAttempt) + Reason + "(account: " + Account + ", WinSSPI Code " + Code.f_GetStr() + ") " + _LogDetail);
		m_Instances.f_Remove(_ClientSession, _ProtocolInstance);
	}

	CProtocolInstance *CPacketProtocol::f_AddInstance(int64_t _ClientSession, uint64_t _ProtocolInstance, std::unique_ptr<CProtocolContext> _pContext)
	{
		mint nEvicted = 0;
		CProtocolInstance *pInstance = m_Instances.f_Add(_ClientSession, _ProtocolInstance, m_Host.f_Now(), std::move(_pContext), nEvicted);
		for (mint i = 0; i < nEvicted; ++i)
			m_Host.f_Log(mc_pRemovedOverBound);
		return pInstance;
	}
}
