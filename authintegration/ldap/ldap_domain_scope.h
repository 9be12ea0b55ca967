#pragma once

// The domain-scope control (LDAP_SERVER_DOMAIN_SCOPE_OID), sent with every search to a server that
// lists it in its root DSE's supportedControl.
//
// A subtree search at a domain's root (DC=corp,DC=example) also names the other partitions below it:
// the forest's Configuration, the DNS partitions DomainDnsZones and ForestDnsZones, child domains. A
// domain controller answers them with continuation references to the domain's DNS name. Wine's client
// follows a reference whose host name resolves (as it does in every real domain) on a connection of its
// own without the bind, and the search then fails after its entries: "Operations Error" from the
// synchronous call, no LDAP code at all from ldap_result, which the connection reports as "Server Down"
// (measured against Samba's domain controller with its DNS partitions: 6 entries, 3 references, then
// the failure; with the name unresolvable the references are skipped and the search succeeds). The
// connection turns the client's LDAP_OPT_REFERRALS off (with LDAP_OPT_OFF itself), so the references are
// handed on and reported as branches not read. With this control the domain controller sends no
// reference at all (measured: 6 entries, 0 references, success), whether the name resolves or not.
//
// Per handle:
//   unknown --first search--> read: base "" (objectClass=*) asking for supportedControl
//     listed      -> every search of the handle carries the control (not critical, no value)
//     not listed  -> searches as before (slapd lists none of the domain controllers' controls)
//     read failed -> searches as before, and the root DSE is asked again at the handle's next search;
//                    a server gone or silent (lost connection, time-out) fails the search at once, so
//                    that a frozen server costs one time limit, not two
//   a new handle (f_Forget) -> unknown
// The read is one small base search (Samba's list of 23 controls, under 1 KB: within Wine's one TLS
// record over SSL, where it runs bounded like every search call). References that still come (a server
// without the control) are skipped by the connection's search loops and reported: they never count as
// entries, and the branch they name counts as not read.

#include <windows.h>
#include <winldap.h>

#include <cstdint>

#include "authintegration/ldap/ldap_thread_calls.h"
#include "vel/core/containers/function.h"

namespace NAuthIntegration
{
	class CDomainScope
	{
	public:
		static constexpr wchar_t const *mc_pControlOID = L"1.2.840.113556.1.4.1339";

		enum EState
		{
			EState_Unknown,
			EState_Listed,
			EState_NotListed,
		};

		enum ERead
		{
			ERead_Done,    // the state is known
			ERead_Failed,  // the server answered with an error: searched as before, asked again next time
			ERead_GivenUp, // over SSL the call did not return in time: the handle went with it
		};

		CDomainScope();

		// The base read of the root DSE asking for _pAttributes, made as the caller makes its searches (waiting
		// as they wait): its code and answer's messages; false when the call was given up with the handle.
		using FRead = NVel::NFunctional::TCFunction<bool(PWCHAR *_pAttributes, ULONG &o_Code, CLDAPMessages &o_Answer)>;
		// Reads the root DSE on _pHandle through _fRead when the state is unknown (o_Code: the read's LDAP
		// result code).
		ERead f_Read(LDAP *_pHandle, ULONG &o_Code, FRead const &_fRead);
		// A new handle: the next search asks again.
		void f_Forget() noexcept
		{
			m_State = EState_Unknown;
		}
		// What another connection to the same server learnt (a second connection made for the same searches).
		void f_Adopt(CDomainScope const &_Other) noexcept
		{
			m_State = _Other.m_State;
		}
		// Off: never sent and never read (tests and comparisons of a search without it).
		void f_SetEnabled(bool _bEnabled) noexcept
		{
			m_bEnabled = _bEnabled;
		}

		EState f_GetState() const noexcept
		{
			return m_State;
		}
		// The control when it is to be sent, else null.
		PLDAPControlW f_GetControl() noexcept
		{
			return m_bEnabled && m_State == EState_Listed ? &m_Control : nullptr;
		}
		// Root DSE reads sent (each is a search request on the wire).
		int64_t f_GetReads() const noexcept
		{
			return m_nReads;
		}

		// Whether a supportedControl value list names the control (values as the client returns them).
		static bool fs_Lists(wchar_t const *const *_ppValues);

	private:
		LDAPControlW m_Control;
		EState m_State = EState_Unknown;
		bool m_bEnabled = true;
		int64_t m_nReads = 0;
	};
}
