// One server's health, login places and given-up calls; the states are in the header.

#include "authintegration/ldap/server_gate.h"

#include <algorithm>

#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		// A waiter for a place looks at its stop handle this often (the condition cannot wait on a handle).
		constexpr DWORD mc_WaitSliceMilliseconds = 50;
		constexpr char const *mc_pUnreachable = "LDAP server '{}' has not answered for {} s ({}); a login asks it again every {} s";
	}

	CServerGate::CServerGate(CStr const &_ServerName, COptions const &_Options)
		: m_ServerName(_ServerName)
		, m_Options(_Options)
	{
	}

	CServerGate::~CServerGate() = default;

	void CServerGate::fp_Lock() const
	{
		AcquireSRWLockExclusive(&m_Lock);
	}

	void CServerGate::fp_Unlock() const
	{
		ReleaseSRWLockExclusive(&m_Lock);
	}

	void CServerGate::f_Answered()
	{
		ULONGLONG Now = GetTickCount64();
		fp_Lock();
		m_LastAnswer = Now;
		bool bWasUnreachable = m_bUnreachable;
		m_bUnreachable = false;
		m_Reason = CStr();
		if (m_nGivenUp > 0)
		{
			// The calls given up for its silence are answered by now or soon: their places are free.
			m_nGivenUp = 0;
			++m_GivenUpEpoch;
		}
		fp_Unlock();
		if (bWasUnreachable)
			WakeAllConditionVariable(&m_Changed);
	}

	void CServerGate::f_Unreachable(CStr const &_Reason, ULONGLONG _WaitStart)
	{
		ULONGLONG Now = GetTickCount64();
		fp_Lock();
		if (_WaitStart != 0 && !m_bUnreachable && m_LastAnswer > _WaitStart)
		{
			// Another call was answered while this one waited: busy, not silent.
			fp_Unlock();
			return;
		}
		if (!m_bUnreachable)
			m_UnreachableSince = Now;
		m_bUnreachable = true;
		m_Reason = _Reason;
		m_NextProbe = Now + ULONGLONG(m_Options.m_ProbeSeconds * 1000.0);
		fp_Unlock();
		// Logins waiting for a place are refused now rather than after their own time-outs.
		WakeAllConditionVariable(&m_Changed);
	}

	bool CServerGate::f_IsUnreachable(CStr *o_pReason) const
	{
		ULONGLONG Now = GetTickCount64();
		fp_Lock();
		bool bUnreachable = m_bUnreachable;
		CStr Reason = m_Reason;
		ULONGLONG Since = m_UnreachableSince;
		fp_Unlock();
		if (bUnreachable && o_pReason)
		{
			int64_t Seconds = int64_t((Now - std::min(Now, Since)) / 1000);
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(mc_pUnreachable);
			Format.f_AddArgument(m_ServerName);
			Format.f_AddArgument(Seconds);
			Format.f_AddArgument(Reason);
			int64_t ProbeSeconds = int64_t(m_Options.m_ProbeSeconds);
			Format.f_AddArgument(ProbeSeconds);
			*o_pReason = Format.f_GetStr();
		}
		return bUnreachable;
	}

	CServerGate::EAdmit CServerGate::f_Enter(HANDLE _hStop, CStr &o_Reason)
	{
		o_Reason = CStr();
		fp_Lock();
		while (true)
		{
			if (m_bUnreachable)
			{
				ULONGLONG Now = GetTickCount64();
				if (!m_bProbing && Now >= m_NextProbe)
				{
					m_bProbing = true;
					++m_nAtOnce;
					fp_Unlock();
					return EAdmit_Probe;
				}
				fp_Unlock();
				f_IsUnreachable(&o_Reason);
				// Answered meanwhile: ask again.
				if (o_Reason.f_IsEmpty())
				{
					fp_Lock();
					continue;
				}
				return EAdmit_Refused;
			}
			if (m_nAtOnce < std::max<int32_t>(1, m_Options.m_MaxAtOnce))
			{
				++m_nAtOnce;
				fp_Unlock();
				return EAdmit_Go;
			}
			if (_hStop && WaitForSingleObject(_hStop, 0) == WAIT_OBJECT_0)
			{
				fp_Unlock();
				return EAdmit_Stopped;
			}
			++m_nWaiting;
			SleepConditionVariableSRW(&m_Changed, &m_Lock, _hStop ? mc_WaitSliceMilliseconds : INFINITE, 0);
			--m_nWaiting;
		}
	}

	void CServerGate::f_Leave(EAdmit _Admitted)
	{
		if (_Admitted != EAdmit_Go && _Admitted != EAdmit_Probe)
			return;
		fp_Lock();
		--m_nAtOnce;
		if (_Admitted == EAdmit_Probe)
		{
			m_bProbing = false;
			// A probe that ended without an answer and without a failure (it never reached the server)
			// leaves the next probe due at once.
		}
		fp_Unlock();
		WakeAllConditionVariable(&m_Changed);
	}

	int32_t CServerGate::f_GetAtOnce() const
	{
		fp_Lock();
		int32_t n = m_nAtOnce;
		fp_Unlock();
		return n;
	}

	bool CServerGate::f_MayStartCall() const
	{
		fp_Lock();
		bool bMay = m_nGivenUp < m_Options.m_MaxGivenUp;
		fp_Unlock();
		return bMay;
	}

	int64_t CServerGate::f_GivenUp()
	{
		fp_Lock();
		++m_nGivenUp;
		int64_t Epoch = m_GivenUpEpoch;
		fp_Unlock();
		return Epoch;
	}

	void CServerGate::f_GivenUpReturned(int64_t _Epoch)
	{
		fp_Lock();
		if (_Epoch == m_GivenUpEpoch)
			--m_nGivenUp;
		fp_Unlock();
	}

	int32_t CServerGate::f_GetGivenUp() const
	{
		fp_Lock();
		int32_t n = m_nGivenUp;
		fp_Unlock();
		return n;
	}

	char const *CServerGate::f_GetInvariantFault() const
	{
		fp_Lock();
		char const *pFault = nullptr;
		if (m_nAtOnce < 0)
			pFault = "more logins left the server than entered";
		else if (m_nGivenUp < 0)
			pFault = "more given-up calls returned than were given up";
		else if (m_bProbing && m_nAtOnce == 0)
			pFault = "a probe without a place";
		else if (m_bUnreachable && m_Reason.f_IsEmpty())
			pFault = "unreachable without a reason";
		else if (!m_bUnreachable && !m_Reason.f_IsEmpty())
			pFault = "a reason kept while the server answers";
		else if (m_nAtOnce > std::max<int32_t>(1, m_Options.m_MaxAtOnce) + (m_bProbing ? 1 : 0))
			pFault = "more logins at once than the server's places";
		fp_Unlock();
		return pFault;
	}

	CServerGateOptions fg_ServerGateOptions(int32_t _ConcurrentLoginChecks)
	{
		CServerGateOptions Options;
		Options.m_MaxAtOnce = std::max<int32_t>(1, _ConcurrentLoginChecks);
		return Options;
	}
}
