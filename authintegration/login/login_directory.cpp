// The logins' servers, gates and kept connections; the rules are in the header.

#include "authintegration/login/login_directory.h"

#include <algorithm>

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pStopping = "the service is stopping";
	}

	namespace
	{
		// Password uses go through the gate's Check lane. The constructor and destructor of CUse
		// both get the lane here, so a place is left in the lane it was entered in.
		CServerGate::ELane fg_Lane(bool _bLookup)
		{
			return _bLookup ? CServerGate::ELane::Lookup : CServerGate::ELane::Check;
		}
	}

	// Asks the server's gate for a place first and takes a connection only once admitted. After a
	// stop or a refusal m_pConnection stays null and m_Refusal holds the reason, so a caller must
	// look at the outcome before using the connection.
	CLoginDirectory::CUse::CUse(CLoginDirectory &_Directory, mint _iServer, EKind _Kind, CServerGate::CPlaceWait *io_pWait)
		: m_pDirectory(&_Directory)
		, m_iServer(_iServer)
		, m_Kind(_Kind)
	{
		CServer const &Server = _Directory.f_GetServer(_iServer);
		m_Admitted = Server.m_pGate->f_Enter(fg_Lane(_Kind == EKind_Lookup), _Directory.m_hStop, io_pWait, m_Refusal);
		if (m_Admitted == CServerGate::EAdmit_Stopped)
		{
			m_bStopped = true;
			m_Refusal = mc_pStopping;
			return;
		}
		if (m_Admitted != CServerGate::EAdmit_Go)
			return;
		m_pConnection = _Directory.fp_Take(_iServer, _Kind);
	}

	// Waits for the gate to settle whether the server still answers. A server still Suspect after
	// the wait means that no verdict came, which is thrown as a stop rather than reported as slow
	// or silent. Only Answering gives true.
	bool CLoginDirectory::CUse::f_IsSlowNotSilent(CStr &o_Reason)
	{
		CServerGate &Gate = *m_pDirectory->f_GetServer(m_iServer).m_pGate;
		CServerGate::EHealth Health = Gate.f_AwaitVerdict(m_pDirectory->m_hStop, &o_Reason);
		if (Health == CServerGate::EHealth::Suspect)
			throw CLoginStopped();
		return Health == CServerGate::EHealth::Answering;
	}

	CLoginDirectory::CUse::CUse(CUse &&_Other) noexcept
		: m_pDirectory(_Other.m_pDirectory)
		, m_iServer(_Other.m_iServer)
		, m_Kind(_Other.m_Kind)
		, m_Admitted(_Other.m_Admitted)
		, m_pConnection(std::move(_Other.m_pConnection))
		, m_Refusal(_Other.m_Refusal)
		, m_bStopped(_Other.m_bStopped)
		, m_bKeep(_Other.m_bKeep)
		, m_bAnswered(_Other.m_bAnswered)
	{
		// Marks the source as spent: its destructor then returns at once, and the gate is left
		// once, by the new owner.
		_Other.m_pDirectory = nullptr;
	}

	CLoginDirectory::CUse::~CUse()
	{
		if (!m_pDirectory)
			return;
		// The connection is handed back, or closed by the reset below, before f_Leave gives up the
		// place. Leaving first would let the next login in while this one still held its
		// connection, and it would find no kept one to reuse.
		if (m_pConnection && m_bKeep)
			m_pDirectory->fp_Return(m_iServer, m_Kind, std::move(m_pConnection));
		m_pConnection.reset();
		// Called for refused and stopped uses too; m_Admitted tells the gate which outcome it is
		// closing.
		m_pDirectory->f_GetServer(m_iServer).m_pGate->f_Leave(fg_Lane(m_Kind == EKind_Lookup), m_Admitted, m_bAnswered);
	}

	// m_Kept is sized from the member m_Servers, as the parameter has been moved from by then.
	// Members are initialised in the order of their declaration, so m_Servers has to be declared
	// before m_Kept.
	CLoginDirectory::CLoginDirectory(std::vector<CServer> _Servers, HANDLE _hStop)
		: m_Servers(std::move(_Servers))
		, m_hStop(_hStop)
		, m_Kept(m_Servers.size())
	{
	}

	CLoginDirectory::~CLoginDirectory() = default;

	// The position in the list becomes the _iServer that the other methods take. The const_cast is
	// there because fs_GetNextMember wants a non-const pointer; the member is only read here.
	std::vector<CLoginDirectory::CServer> CLoginDirectory::fs_Servers(CLDAPSecondaryList const &_Connections)
	{
		std::vector<CServer> Servers;
		for (CLDAPConnection const *pConnection = _Connections.f_GetFirstMember(); pConnection;
			 pConnection = CLDAPSecondaryList::fs_GetNextMember(const_cast<CLDAPConnection *>(pConnection)))
			Servers.push_back(CServer{pConnection->f_GetSettings(), pConnection->f_GetGate()});
		return Servers;
	}

	// _iServer must be below the number of servers, since the vector's index operator does not
	// check it.
	CStr CLoginDirectory::f_GetServerName(mint _iServer) const
	{
		return m_Servers[size_t(_iServer)].m_pGate->f_GetServerName();
	}

	ULONG CLoginDirectory::f_GetBindMethod(mint _iServer) const
	{
		return CLDAPConnection::fs_ParseBindMethod(m_Servers[size_t(_iServer)].m_Settings);
	}

	CLoginDirectory::CUse CLoginDirectory::f_UseForLookup(mint _iServer, CServerGate::CPlaceWait *io_pWait)
	{
		return CUse(*this, _iServer, CUse::EKind_Lookup, io_pWait);
	}

	CLoginDirectory::CUse CLoginDirectory::f_UseForPassword(mint _iServer, CServerGate::CPlaceWait *io_pWait)
	{
		return CUse(*this, _iServer, CUse::EKind_Password, io_pWait);
	}

	std::unique_ptr<CLDAPConnection> CLoginDirectory::fp_Take(mint _iServer, CUse::EKind _Kind)
	{
		std::unique_ptr<CLDAPConnection> pConnection;
		AcquireSRWLockExclusive(&m_Lock);
		// The two kinds are kept apart because look-ups rely on a connection that is still bound,
		// which fp_Return demands of them and not of password connections.
		auto &Kept = _Kind == CUse::EKind_Lookup ? m_Kept[size_t(_iServer)].m_Lookup : m_Kept[size_t(_iServer)].m_Password;
		if (!Kept.empty())
		{
			// The connection returned last is taken first. It leaves the list, so no other thread
			// can get it while it is in use.
			pConnection = std::move(Kept.back());
			Kept.pop_back();
		}
		else
		{
			// Made under the lock: the settings are copied from the one tree every thread reads.
			CServer const &Server = m_Servers[size_t(_iServer)];
			pConnection = std::make_unique<CLDAPConnection>(Server.m_Settings, Server.m_pGate);
		}
		ReleaseSRWLockExclusive(&m_Lock);
		// While a call waits: the stop ends it at once, and so does the gate's finding that the server is silent
		// (the login is then refused with the gate's reason rather than after its own time-out).
		HANDLE hStop = m_hStop;
		CServerGate *pGate = m_Servers[size_t(_iServer)].m_pGate.get();
		// Set on every take, for kept connections as well as new ones. The callback holds a copy
		// of the handle and a plain pointer to the gate, which m_Servers keeps alive.
		pConnection->f_SetBetweenPages(
			[hStop, pGate] {
				// A time-out of 0 only polls the event. The stop is tested before the gate's
				// health, so when both apply the login ends as stopped.
				if (hStop && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0)
					throw CLoginStopped();
				if (pGate->f_GetHealth() == CServerGate::EHealth::Unreachable)
					throw CLoginServerSilent();
			},
			hStop);
		return pConnection;
	}

	// Takes ownership in any case: a connection that is not kept is closed when its pointer goes.
	void CLoginDirectory::fp_Return(mint _iServer, CUse::EKind _Kind, std::unique_ptr<CLDAPConnection> _pConnection)
	{
		bool bSound = _pConnection->f_GetHandle() && !_pConnection->f_IsInUse() && !_pConnection->f_GetInvariantFault();
		// A look-up connection must still be bound to be reused. A password connection need not
		// be, but is kept only when its settings give the simple bind method.
		if (_Kind == CUse::EKind_Lookup)
			bSound = bSound && _pConnection->f_IsBound();
		else
			bSound = bSound && CLDAPConnection::fs_ParseBindMethod(*_pConnection) == CLDAPConnection::mc_AuthSimple;
		if (!bSound)
			return;
		CServer const &Server = m_Servers[size_t(_iServer)];
		// The limit holds for each kind separately, and a setting of 0 or less counts as 1. With 4
		// places, up to 4 look-up and 4 password connections are kept.
		size_t MaxKept = size_t(std::max<int32_t>(1, Server.m_pGate->f_GetOptions().m_MaxAtOnce));
		std::unique_ptr<CLDAPConnection> pSurplus;
		AcquireSRWLockExclusive(&m_Lock);
		auto &Kept = _Kind == CUse::EKind_Lookup ? m_Kept[size_t(_iServer)].m_Lookup : m_Kept[size_t(_iServer)].m_Password;
		if (Kept.size() < MaxKept)
			Kept.push_back(std::move(_pConnection));
		else
			pSurplus = std::move(_pConnection);
		ReleaseSRWLockExclusive(&m_Lock);
		// Closed outside the lock.
		pSurplus.reset();
	}

	// Counts idle connections only; one held by a CUse has left the lists.
	mint CLoginDirectory::f_GetKept() const
	{
		AcquireSRWLockShared(&m_Lock);
		mint n = 0;
		for (CKept const &Kept : m_Kept)
			n += mint(Kept.m_Lookup.size() + Kept.m_Password.size());
		ReleaseSRWLockShared(&m_Lock);
		return n;
	}

	// Null means that all the rules hold; otherwise the text names a broken one.
	char const *CLoginDirectory::f_GetInvariantFault() const
	{
		char const *pFault = nullptr;
		AcquireSRWLockShared(&m_Lock);
		if (m_Kept.size() != m_Servers.size())
			pFault = "kept connections for another number of servers";
		// The loop does not start after a size mismatch, so m_Servers[i] below stays within range.
		for (size_t i = 0; i < m_Kept.size() && !pFault; ++i)
		{
			for (auto const &pConnection : m_Kept[i].m_Lookup)
			{
				if (!pConnection->f_IsBound())
					pFault = "an unbound look-up connection is kept";
				else if (pConnection->f_IsInUse())
					pFault = "a kept connection is in use";
			}
			// Twice the places, because each of the two lists may fill up to the limit of
			// fp_Return: 4 places allow 8.
			if (m_Kept[i].m_Lookup.size() + m_Kept[i].m_Password.size() > 2 * size_t(std::max<int32_t>(1, m_Servers[i].m_pGate->f_GetOptions().m_MaxAtOnce)))
				pFault = "more connections kept than the server's places";
		}
		ReleaseSRWLockShared(&m_Lock);
		if (!pFault)
		{
			// The gates are asked after m_Lock is released, and only if the lists showed no fault.
			for (CServer const &Server : m_Servers)
			{
				if ((pFault = Server.m_pGate->f_GetInvariantFault()))
					break;
			}
		}
		return pFault;
	}
}
