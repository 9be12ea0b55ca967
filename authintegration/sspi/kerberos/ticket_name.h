#pragma once

// The client principal of a Kerberos AP-REQ, read from its ticket with the service's key. Used only
// where the platform accepted a token but cannot tell who sent it; the caller hands over the one
// token the platform took (never an earlier one it skipped), and the ticket is not believed because
// it decrypts: its times, and an authenticator sealed with its session key naming the same client at
// the present time, must hold as well.
//
//   token   = [APPLICATION 0] { krb5 OID, token id 01 00, AP-REQ }            (GSS-API framing)
//           | [APPLICATION 0] { SPNEGO OID, [0] NegTokenInit { [0] mechTypes, ..., [2] mechToken = token } }
//           | [1] NegTokenResp { [0] negState, [1] supportedMech, [2] responseToken = token, [3] mechListMIC }
//           | AP-REQ
//   AP-REQ  = [APPLICATION 14] SEQUENCE { [0] pvno 5, [1] msg-type 14, [2] options, [3] ticket, [4] authenticator }
//   ticket  = [APPLICATION 1] SEQUENCE { [0] 5, [1] realm, [2] sname, [3] EncryptedData }
//   EncryptedData = SEQUENCE { [0] etype, [1] kvno OPTIONAL, [2] cipher }
//   EncTicketPart = [APPLICATION 3] SEQUENCE { [0] flags, [1] key, [2] crealm, [3] cname, [4] transited,
//                                              [5] authtime, [6] starttime OPTIONAL, [7] endtime, ... }
//   Authenticator = [APPLICATION 2] SEQUENCE { [0] 5, [1] crealm, [2] cname, [3] cksum OPTIONAL,
//                                              [4] cusec, [5] ctime, ... }
//
// Each framing is unwrapped at most once, in that order (SPNEGO, then GSS-API). A NegTokenInit's mechToken belongs to the first of its mechTypes: unless that is Kerberos, the
// acceptor never looks at it, and neither does this reader. The same unwrapping finds the AP-REP
// ([APPLICATION 15], token id 02 00) in the acceptor's answers, which marks the step whose AP-REQ the
// acceptor took.
//
// The ticket is decrypted with key usage 2 by each keytab key of the ticket's principal and encryption
// type (those of its key version first), the authenticator with the ticket's session key and key usage
// 11; the AES types and rc4-hmac are read (kerberos_enctypes.h). Times are GeneralizedTime
// "YYYYMMDDHHMMSSZ", held as seconds since 1970 (UTC).
//
// Checks, with the realm's clock skew S:  the ticket's sname@realm is a principal the keytab holds keys
// for (the one the checks name, when they name one); only that principal's keys are tried, since the
// sname itself is not sealed; starttime (authtime without one) <= now + S, now - S <= endtime,
// |authenticator ctime - now| <= S, authenticator crealm and cname = the ticket's.
//
// The client's name is written as Kerberos writes a principal: components joined by "/", a "/", "@" or
// "\" inside a component escaped by a backslash. An enterprise name (NT-ENTERPRISE, `kinit -E`) is one
// component holding a user principal name, so it reads "carol.smith\@example.com" before its realm.
//
// fg_CarriesApReq looks for an AP-REQ in every framing whatever the acceptor would read (a first guess
// for another mechanism included): an exchange in which more than one token carries one has no single
// ticket to name its client by.

#include <cstdint>
#include <string>
#include <vector>

#include "authintegration/sspi/kerberos/kerberos_files.h"

namespace NAuthIntegration::NKerberos
{
	struct CTicketChecks
	{
		int64_t m_Now = 0;                                  // seconds since 1970, UTC
		int64_t m_ClockSkew = mc_DefaultClockSkewSeconds;   // seconds
		std::string m_ServicePrincipal;                     // "HTTP/host@REALM": the only service a ticket may be for;
		                                                    // empty: any the keytab holds keys for
	};

	struct CTicketClient
	{
		std::string m_Name;            // components joined by "/", escaped (see above)
		std::string m_Realm;           // the client's realm (crealm)
		std::string m_ServiceName;     // the ticket's sname, joined by "/"
		std::string m_ServiceRealm;
		int64_t m_StartTime = 0;       // starttime, or authtime when the ticket has none
		int64_t m_EndTime = 0;
		int64_t m_AuthenticatorTime = 0;
		int32_t m_TicketEncType = 0;   // the service key's type the ticket was sealed with
		int32_t m_SessionKeyType = 0;
	};

	// The AP-REQ inside a token (its bytes point into the token); false with the reason.
	bool fg_FindApReq(uint8_t const *_pToken, size_t _Length, uint8_t const *&o_pApReq, size_t &o_ApReqLength, std::string &o_Error);
	// Whether a client token holds an AP-REQ in any of its framings, the first guess of a SPNEGO opening
	// included whatever mechanism it is offered for.
	bool fg_CarriesApReq(uint8_t const *_pToken, size_t _Length);
	// Whether an acceptor's output token carries a Kerberos AP-REP.
	bool fg_HoldsApRep(uint8_t const *_pToken, size_t _Length);

	// What a ticket says outside its sealed part: the service principal it is for and the key it was sealed
	// with. Enough to tell why a keytab cannot open it, without opening it.
	struct CTicketService
	{
		std::string m_Principal;     // "sname@realm", the sname joined by "/"
		int32_t m_EncType = 0;
		int64_t m_KeyVersion = -1;   // -1: the ticket names none
	};
	// The service of the token's AP-REQ; false with the reason.
	bool fg_TicketService(uint8_t const *_pToken, size_t _Length, CTicketService &o_Ticket, std::string &o_Error);
	// Why a keytab holding _Keys cannot open the ticket ("holds no keys for ...", "holds no key of encryption
	// type ...", "holds no key of version ..."), to follow the keytab's name; empty when it holds a key of the
	// ticket's principal, type and version.
	std::string fg_KeytabLack(std::vector<CKeytabEntry> const &_Keys, CTicketService const &_Ticket);

	// The client of the token's AP-REQ once every check above holds; false with the reason.
	bool fg_ClientFromToken(uint8_t const *_pToken, size_t _Length, std::vector<CKeytabEntry> const &_Keys, CTicketChecks const &_Checks,
		CTicketClient &o_Client, std::string &o_Error);

	// "YYYYMMDDHHMMSSZ" as seconds since 1970; false for any other form or a field out of range.
	bool fg_ParseKerberosTime(std::string const &_Text, int64_t &o_Seconds);
	std::string fg_KerberosTimeText(int64_t _Seconds);
	// The system clock as seconds since 1970, UTC.
	int64_t fg_UnixNow();
}
