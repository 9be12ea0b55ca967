#pragma once

// The directory as the logins reach it from the threads that check them (login_checks.h). Per
// configured server, in configuration order: a copy of its "LDAPServer" settings, its gate (shared with
// the synchronisation's connections, ../ldap/server_gate.h) and the connections the logins use:
//
//   look-up    bound with the service's credentials (BindDN) and kept between logins (a Negotiate
//              bind costs most of a second under Wine); at most the gate's places are in use at once
//   password   the simple method: kept between logins, each bind replacing the last; the other
//              methods: one made for each check and closed after it (a server refuses a second bind on
//              a connection a Negotiate bind sealed)
//
// Every use of a server goes through its gate, in the gate's lane of its kind (look-ups and password
// checks, so that a Windows login's look-up never waits behind binds): a server known unreachable refuses
// the use at once with its reason, a login that waited LoginQueueSeconds for places in all is refused
// as busy, and at most ConcurrentLoginChecks look-ups and as many checks as the gate allows now
// (fewer while the server is slow) use a server at once. Every connection handed out waits with the
// stop handle as its wake: once the checks stop, a call under way is given up at once and CLoginStopped
// comes out of it; once the gate finds the server silent, a call under way is given up at once and
// CLoginServerSilent comes out of it (the gate's reason is the refusal).
//
//   CUse Use = Directory.f_UseForLookup(i, &Wait);  // may wait for a place (or the stop)
//   if (!Use.f_IsAdmitted()) ... Use.f_GetRefusal() ...
//   Use.f_Connection().f_LDAPQueryAtMost(...);   // bound when it came from the kept ones
//   Use.f_Answered();                            // the server answered: a check's raises the checks at once
//   // the destructor keeps a sound connection for the next login and leaves the gate
//
// Any thread may call any member; the kept connections are under the object's lock, never held
// while a server is asked.

#include <windows.h>

#include <memory>
#include <vector>

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/login/directory_domains.h"

namespace NAuthIntegration
{
	// Thrown out of a call of a login's connection once the checks stop. Deliberately not a framework or
	// standard exception, so that no handler of a failure takes it for one.
	struct CLoginStopped
	{
	};

	// Thrown out of a call of a login's connection once its server's gate found the server silent (a probe of
	// the gate's own had no answer): the call is given up at once, not waited out.
	struct CLoginServerSilent
	{
	};

	class CLoginDirectory
	{
	public:
		struct CServer
		{
			CRegistryPreserve m_Settings;
			CServerGatePtr m_pGate;
		};

		// One login's use of one server.
		class CUse
		{
		public:
			CUse(CUse &&_Other) noexcept;
			CUse &operator=(CUse &&) = delete;
			~CUse();

			// False when the gate refused the use (the server is known unreachable, or no place came in time) or
			// the checks stopped.
			bool f_IsAdmitted() const noexcept
			{
				return m_pConnection != nullptr;
			}
			// Why it was refused: the gate's reason, or that the checks stop.
			CStr const &f_GetRefusal() const noexcept
			{
				return m_Refusal;
			}
			bool f_IsStopped() const noexcept
			{
				return m_bStopped;
			}
			// Refused: the login waited LoginQueueSeconds for places and got none.
			bool f_IsBusy() const noexcept
			{
				return m_Admitted == CServerGate::EAdmit_Busy;
			}
			// The server answered this use's work (raises an eased server's checks by one).
			void f_Answered() noexcept
			{
				m_bAnswered = true;
			}
			// After a call of this use timed out: whether the server answers (slow) or is silent, as the gate's
			// probe finds (waiting for its verdict; CLoginStopped when the checks stop meanwhile). o_Reason: the
			// gate's reason when silent.
			bool f_IsSlowNotSilent(CStr &o_Reason);
			CLDAPConnection &f_Connection() noexcept
			{
				return *m_pConnection;
			}
			// The connection is not kept for another login (its state is in doubt).
			void f_Discard() noexcept
			{
				m_bKeep = false;
			}

		private:
			friend class CLoginDirectory;
			enum EKind
			{
				EKind_Lookup,
				EKind_Password
			};
			CUse(CLoginDirectory &_Directory, mint _iServer, EKind _Kind, CServerGate::CPlaceWait *io_pWait);

			CLoginDirectory *m_pDirectory;
			mint m_iServer;
			EKind m_Kind;
			CServerGate::EAdmit m_Admitted = CServerGate::EAdmit_Refused;
			std::unique_ptr<CLDAPConnection> m_pConnection;
			CStr m_Refusal;
			bool m_bStopped = false;
			bool m_bKeep = true;
			bool m_bAnswered = false;
		};

		// _hStop: a manual-reset event that ends every wait of the logins' connections (none: nothing stops them).
		CLoginDirectory(std::vector<CServer> _Servers, HANDLE _hStop);
		~CLoginDirectory();
		CLoginDirectory(CLoginDirectory const &) = delete;
		CLoginDirectory &operator=(CLoginDirectory const &) = delete;

		// The servers of the integration's connection list (its settings and gates), in its order.
		static std::vector<CServer> fs_Servers(CLDAPSecondaryList const &_Connections);

		mint f_GetCount() const noexcept
		{
			return mint(m_Servers.size());
		}
		CServer const &f_GetServer(mint _iServer) const
		{
			return m_Servers[size_t(_iServer)];
		}
		CStr f_GetServerName(mint _iServer) const;
		// The bind method of the server's settings.
		ULONG f_GetBindMethod(mint _iServer) const;

		// A connection for a name's look-up: one kept from an earlier login (bound), or a new one (not yet
		// connected: the caller binds it). io_pWait: the login's wait for places so far, which this one adds to
		// (null: not bounded).
		CUse f_UseForLookup(mint _iServer, CServerGate::CPlaceWait *io_pWait = nullptr);
		// A connection for a password check: the simple method's kept one, or a new one (the caller connects it).
		CUse f_UseForPassword(mint _iServer, CServerGate::CPlaceWait *io_pWait = nullptr);

		CDirectoryDomains &f_Domains() noexcept
		{
			return m_Domains;
		}
		HANDLE f_GetStopHandle() const noexcept
		{
			return m_hStop;
		}

		// Connections kept between logins now (tests).
		mint f_GetKept() const;
		char const *f_GetInvariantFault() const;

	private:
		struct CKept
		{
			std::vector<std::unique_ptr<CLDAPConnection>> m_Lookup;
			std::vector<std::unique_ptr<CLDAPConnection>> m_Password;
		};

		std::unique_ptr<CLDAPConnection> fp_Take(mint _iServer, CUse::EKind _Kind);
		void fp_Return(mint _iServer, CUse::EKind _Kind, std::unique_ptr<CLDAPConnection> _pConnection);

		std::vector<CServer> const m_Servers;
		HANDLE const m_hStop;
		CDirectoryDomains m_Domains;
		mutable SRWLOCK m_Lock = SRWLOCK_INIT;
		std::vector<CKept> m_Kept;
	};
}
