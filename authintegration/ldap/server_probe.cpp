// The gate's probe and the service's gates; the rules are in the header.

#include "authintegration/ldap/server_probe.h"

#include <cmath>

#include "authintegration/ldap/ldap_password_binds.h" // fg_FirstLine, fg_IsConnectionLost
#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		// What the gate's texts say of a probe that met nothing.
		constexpr char const *mc_pProbeSilent = "no answer to a read of its root DSE within {} s";
		constexpr char const *mc_pProbeFailed = "a read of its root DSE failed: {}";

		// The probe's own end: its time, or the gate's stop.
		struct CProbeEnd
		{
		};
	}

	// Leaves o_Failure empty for Answered and fills it for Silent and Refused, so the text always
	// belongs to the verdict returned with it.
	CServerGate::EProbe fg_ProbeRootDSE(CRegistryPreserve const &_Settings, HANDLE _hStop, double _Seconds, CStr &o_Failure)
	{
		using EProbe = CServerGate::EProbe;
		o_Failure = CStr();
		// Writes the text and yields the verdict, so each silent path is one return. The seconds
		// are rounded for the text only: 2.5 reads as 3.
		auto fSilent = [&] {
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pProbeSilent);
			int64_t Seconds = int64_t(std::lround(_Seconds));
			Format.f_AddArgument(Seconds);
			o_Failure = Format.f_GetStr();
			return EProbe::Silent;
		};
		auto fFailed = [&](CStr const &_Text) {
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pProbeFailed);
			Format.f_AddArgument(_Text);
			o_Failure = Format.f_GetStr();
		};
		// A gate of its own, without a probe: the probe's calls tell the server's gate nothing by themselves.
		CLDAPConnection Connection(_Settings, std::make_shared<CServerGate>(CLDAPConnection::fs_GetServerName(_Settings)));
		// One deadline covers connecting and searching together; 2.5 s becomes 2500 ms. The clamp
		// comes before the cast because a negative double has no defined conversion to an unsigned
		// type.
		ULONGLONG const Deadline = GetTickCount64() + ULONGLONG(std::max(0.0, _Seconds) * 1000.0);
		Connection.f_SetBetweenPages(
			[_hStop, Deadline] {
				// The zero wait only polls the stop handle, and a null handle is passed over.
				// Throwing is how this callback leaves the connection's call from inside; a stop
				// ends in the same catch as the deadline and so reads as Silent.
				if (GetTickCount64() >= Deadline || (_hStop && WaitForSingleObject(_hStop, 0) == WAIT_OBJECT_0))
					throw CProbeEnd();
			},
			_hStop);
		try
		{
			CStr Errors;
			if (!Connection.f_Bind(Errors, false))
			{
				if (Connection.f_GetBindResult() == LDAP_TIMEOUT)
					return fSilent();
				// The error text can carry further lines with advice on settings; only its first
				// line goes into the failure.
				fFailed(fg_FirstLine(Errors));
				return EProbe::Refused;
			}
			NVel::NContainer::TCVector<CStr> Attributes;
			Attributes.f_Insert(CStr("namingContexts"));
			NVel::NContainer::TCVector<bool> Binary;
			Binary.f_Insert(false);
			CRegistryMulti Result;
			// Whole seconds, rounded up and at least 1, so that this limit is not shorter than the
			// deadline: 2.5 gives 3, 0.2 gives 1.
			ULONG Limit = ULONG(std::max(1.0, std::ceil(_Seconds)));
			// The entries read are dropped: that the search came back without throwing is the
			// verdict.
			Connection.f_LDAPQuery(Result, CStr(), CStr("(objectClass=*)"), CStr("Base"), Attributes, Binary, Limit);
			return EProbe::Answered;
		}
		catch (CProbeEnd const &)
		{
			return fSilent();
		}
		catch (CLDAPException const &_Exception)
		{
			// The time-out is tested first, so it stays Silent whatever fg_IsConnectionLost makes
			// of that code.
			uint32_t Code = _Exception.f_GetErrorCode();
			if (Code == LDAP_TIMEOUT)
				return fSilent();
			if (fg_IsConnectionLost(Code))
			{
				fFailed(CStr(_Exception.f_GetMessage()));
				return EProbe::Refused;
			}
			// Any other result is the server's answer.
			return EProbe::Answered;
		}
	}

	CServerGatePtr fg_MakeServerGate(CRegistryPreserve const &_Node)
	{
		int32_t AtOnce = int32_t(_Node.f_GetValue(CMStr("ConcurrentLoginChecks"), CMStr("8")).f_ToInt(8));
		double QueueSeconds = double(_Node.f_GetValue(CMStr("LoginQueueSeconds"), CMStr("6")).f_ToFloat(6.0f));
		auto pGate = std::make_shared<CServerGate>(CLDAPConnection::fs_GetServerName(_Node), fg_ServerGateOptions(AtOnce, QueueSeconds));
		// The probe owns this copy, so it does not depend on _Node's lifetime. It must not capture
		// pGate: a gate holding a probe that holds the gate would never be freed.
		CRegistryPreserve Settings(_Node);
		pGate->f_SetProbe([Settings](HANDLE _hStop, double _Seconds, CStr &o_Failure) { return fg_ProbeRootDSE(Settings, _hStop, _Seconds, o_Failure); });
		return pGate;
	}

	void fg_RetireGates(CLDAPPrimaryList const &_Connections)
	{
		// The const_cast only satisfies fs_GetNextMember's parameter; the walk leaves the list as
		// it is.
		for (CLDAPConnection const *pConnection = _Connections.f_GetFirstMember(); pConnection;
			 pConnection = CLDAPPrimaryList::fs_GetNextMember(const_cast<CLDAPConnection *>(pConnection)))
			pConnection->f_GetGate()->f_Retire();
	}

	void fg_RetireGates(CLDAPSecondaryList const &_Connections)
	{
		for (CLDAPConnection const *pConnection = _Connections.f_GetFirstMember(); pConnection;
			 pConnection = CLDAPSecondaryList::fs_GetNextMember(const_cast<CLDAPConnection *>(pConnection)))
			pConnection->f_GetGate()->f_Retire();
	}
}
