// One server's health, probe, login places and given-up calls; the states are in the header.

#include "authintegration/ldap/server_gate.h"

#include <algorithm>
#include <cstdio>

#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		// A waiter for a place looks at its stop handle this often (the condition cannot wait on a handle).
		constexpr DWORD mc_WaitSliceMilliseconds = 50;
		// A gate that goes waits this long at most for its probe to leave (a probe heeds the retirement at once).
		constexpr DWORD mc_WatchEndMilliseconds = 5000;

		// Texts of the log and of the logins' failure lines ("has not answered for" is looked for by
		// administrators' filters and the tests).
		constexpr char const *mc_pUnreachable = "LDAP server '{}' has not answered for {} s ({}); the service asks it again every {} s";
		constexpr char const *mc_pFoundSilent = "LDAP server '{}' does not answer ({}): its logins are refused at once, and the service "
												"asks it every {} s until it answers";
		constexpr char const *mc_pAnswersAgain = "LDAP server '{}' answers again, after {} s without an answer";
		constexpr char const *mc_pOverdue = "a call waited {} s for it";
		constexpr char const *mc_pEased = "LDAP server '{}' answered too slowly ({}, while it answered the service's other calls): at most {} "
										  "password checks at once now (ConcurrentLoginChecks {})";
		constexpr char const *mc_pKeepsUp = "LDAP server '{}' keeps up again: {} password checks at once (ConcurrentLoginChecks)";
		constexpr char const *mc_pBusy = "LDAP server '{}' had no place for the login, which waited {} s for places (LoginQueueSeconds): {} "
										 "look-ups and {} password checks under way, at most {} and {} at once";

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		template <typename... t_CArguments>
		NVel::NStr::CStr fg_Text(char const *_pPattern, t_CArguments const &..._Arguments)
		{
			CFormat Format(_pPattern);
			(Format.f_AddArgument(_Arguments), ...);
			return Format.f_GetStr();
		}

		ULONGLONG fg_Milliseconds(double _Seconds)
		{
			return ULONGLONG(std::max(0.0, _Seconds) * 1000.0);
		}

		// Seconds for the texts: whole ones as such, others to a tenth.
		NVel::NStr::CStr fg_SecondsText(double _Seconds)
		{
			int64_t Tenths = int64_t(_Seconds * 10.0 + 0.5);
			char Text[32];
			if (Tenths % 10 == 0)
				snprintf(Text, sizeof(Text), "%lld", (long long)(Tenths / 10));
			else
				snprintf(Text, sizeof(Text), "%lld.%lld", (long long)(Tenths / 10), (long long)(Tenths % 10));
			return NVel::NStr::CStr(Text);
		}
	}

	struct CServerGate::CWatch
	{
		std::weak_ptr<CServerGate> m_pGate;
		FProbe m_fProbe;
		// Auto-reset: something changed that the watch must see. Manual-reset: the gate is retired or gone.
		HANDLE m_hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
		HANDLE m_hRetired = CreateEventW(nullptr, TRUE, FALSE, nullptr);
		HANDLE m_hThread = nullptr;
		DWORD m_ThreadId = 0;

		~CWatch()
		{
			for (HANDLE hHandle : {m_hWake, m_hRetired, m_hThread})
			{
				if (hHandle)
					CloseHandle(hHandle);
			}
		}
	};

	CServerGate::CServerGate(CStr const &_ServerName, COptions const &_Options)
		: m_ServerName(_ServerName)
		, m_Options(_Options)
		, m_CheckLimit(std::max<int32_t>(1, _Options.m_MaxAtOnce))
		, m_Jitter(uint32_t(GetTickCount64()) ^ uint32_t(uintptr_t(this) >> 4))
	{
	}

	CServerGate::~CServerGate()
	{
		if (!m_pWatch)
			return;
		SetEvent(m_pWatch->m_hRetired);
		// The last reference may go on the watch's own thread (it holds the gate while it records a verdict).
		if (m_pWatch->m_hThread && GetCurrentThreadId() != m_pWatch->m_ThreadId)
			WaitForSingleObject(m_pWatch->m_hThread, mc_WatchEndMilliseconds);
	}

	void CServerGate::fp_Lock() const
	{
		AcquireSRWLockExclusive(&m_Lock);
	}

	void CServerGate::fp_Unlock() const
	{
		ReleaseSRWLockExclusive(&m_Lock);
	}

	void CServerGate::fp_Log(CStr const &_Line)
	{
		if (_Line.f_IsEmpty())
			return;
		// Under a lock of its own: once f_SetLog or f_Retire returned, no line reaches the old log.
		AcquireSRWLockExclusive(&m_LogLock);
		if (m_fLog)
			m_fLog(_Line);
		ReleaseSRWLockExclusive(&m_LogLock);
	}

	void CServerGate::f_SetLog(FLog _fLog)
	{
		AcquireSRWLockExclusive(&m_LogLock);
		m_fLog = std::move(_fLog);
		ReleaseSRWLockExclusive(&m_LogLock);
	}

	void CServerGate::f_SetProbe(FProbe _fProbe)
	{
		if (m_pWatch || !_fProbe)
			return;
		auto pWatch = std::make_shared<CWatch>();
		pWatch->m_pGate = weak_from_this();
		pWatch->m_fProbe = std::move(_fProbe);
		if (pWatch->m_pGate.expired() || !pWatch->m_hWake || !pWatch->m_hRetired)
			return;
		auto *pReference = new std::shared_ptr<CWatch>(pWatch);
		// Set before the thread runs: it reads the gate's state under the lock only.
		fp_Lock();
		m_pWatch = pWatch;
		fp_Unlock();
		pWatch->m_hThread = CreateThread(nullptr, 256 * 1024, &fsp_Watch, pReference, STACK_SIZE_PARAM_IS_A_RESERVATION, &pWatch->m_ThreadId);
		if (!pWatch->m_hThread)
		{
			delete pReference;
			fp_Lock();
			m_pWatch.reset();
			fp_Unlock();
		}
	}

	void CServerGate::f_Retire()
	{
		f_SetLog({});
		fp_Lock();
		std::shared_ptr<CWatch> pWatch = m_pWatch;
		fp_Unlock();
		if (pWatch)
			SetEvent(pWatch->m_hRetired);
	}

	void CServerGate::fp_WakeWatch()
	{
		if (m_pWatch)
			SetEvent(m_pWatch->m_hWake);
	}

	DWORD WINAPI CServerGate::fsp_Watch(void *_pWatch)
	{
		// The thread's own reference to the watch; the gate only weakly: a gate whose owners went ends it.
		std::shared_ptr<CWatch> pWatch(std::move(*static_cast<std::shared_ptr<CWatch> *>(_pWatch)));
		delete static_cast<std::shared_ptr<CWatch> *>(_pWatch);
		HANDLE const Handles[] = {pWatch->m_hWake, pWatch->m_hRetired};
		while (WaitForSingleObject(pWatch->m_hRetired, 0) != WAIT_OBJECT_0)
		{
			EWatch What = EWatch::End;
			DWORD Wait = INFINITE;
			ULONGLONG ProbeStart = 0;
			double Seconds = 0.0;
			{
				std::shared_ptr<CServerGate> pGate = pWatch->m_pGate.lock();
				if (!pGate)
					break;
				ProbeStart = GetTickCount64();
				pGate->fp_Lock();
				What = pGate->fp_NextWatch(ProbeStart, Wait);
				if (What == EWatch::Probe)
				{
					pGate->m_bProbing = true;
					pGate->m_LastProbeStart = ProbeStart;
					++pGate->m_nProbes;
				}
				pGate->fp_Unlock();
				Seconds = pGate->m_Options.m_ProbeAnswerSeconds;
			}
			if (What == EWatch::End)
				break;
			if (What == EWatch::Wait)
			{
				WaitForMultipleObjects(2, Handles, FALSE, Wait);
				continue;
			}
			CStr Failure;
			EProbe Result = EProbe::Silent;
			try
			{
				Result = pWatch->m_fProbe(pWatch->m_hRetired, Seconds, Failure);
			}
			catch (...)
			{
				Result = EProbe::Silent;
				Failure = "the probe failed";
			}
			std::shared_ptr<CServerGate> pGate = pWatch->m_pGate.lock();
			if (!pGate)
				break;
			pGate->fp_ProbeDone(Result, Failure, ProbeStart);
		}
		return 0;
	}

	CServerGate::EWatch CServerGate::fp_NextWatch(ULONGLONG _Now, DWORD &o_Milliseconds)
	{
		o_Milliseconds = INFINITE;
		m_bWatchIdle = false;
		switch (m_Health)
		{
		case EHealth::Suspect:
			return EWatch::Probe;
		case EHealth::Unreachable:
			if (_Now >= m_NextProbe)
				return EWatch::Probe;
			o_Milliseconds = DWORD(std::min<ULONGLONG>(m_NextProbe - _Now, 0x7FFFFFFF));
			return EWatch::Wait;
		case EHealth::Answering:
			break;
		}
		// While logins use the server, the calls begun after the last probe began: the first of them to wait
		// m_OverdueSeconds has the gate ask, so that the logins learn of a silence before their time-outs. A run's
		// calls alone do not (a page of a large directory may take its time): their time-outs do.
		ULONGLONG Due = ~ULONGLONG(0);
		if (m_nAtOnce[0] + m_nAtOnce[1] > 0)
		{
			for (auto const &[Call, Began] : m_Calls)
			{
				if (Began >= m_LastProbeStart || m_LastProbeStart == 0)
					Due = std::min(Due, Began + fg_Milliseconds(m_Options.m_OverdueSeconds));
			}
		}
		if (Due == ~ULONGLONG(0))
		{
			// Nothing to watch until a call begins (f_CallBegan wakes it) or one times out.
			m_bWatchIdle = true;
			return EWatch::Wait;
		}
		if (_Now >= Due)
			return EWatch::Probe;
		o_Milliseconds = DWORD(std::min<ULONGLONG>(Due - _Now, 0x7FFFFFFF));
		return EWatch::Wait;
	}

	bool CServerGate::fp_IsDeciding(ULONGLONG _Now) const
	{
		if (m_bProbing)
			return true;
		if (!m_pWatch)
			return false;
		// A call overdue and no probe begun since it began: the watch is about to probe.
		for (auto const &[Call, Began] : m_Calls)
		{
			if ((Began >= m_LastProbeStart || m_LastProbeStart == 0) && _Now >= Began + fg_Milliseconds(m_Options.m_OverdueSeconds))
				return true;
		}
		return false;
	}

	NVel::NStr::CStr CServerGate::fp_Ease(ULONGLONG _WaitStart, CStr const &_Reason)
	{
		// One halving per burst: the calls begun before the last halving were sent under the old limit.
		if (_WaitStart != 0 && _WaitStart < m_LastEase)
			return CStr();
		m_LastEase = GetTickCount64();
		int32_t Eased = std::max<int32_t>(1, m_CheckLimit / 2);
		if (Eased == m_CheckLimit)
			return CStr();
		m_CheckLimit = Eased;
		int32_t Ceiling = std::max<int32_t>(1, m_Options.m_MaxAtOnce);
		return fg_Text(mc_pEased, m_ServerName, _Reason, m_CheckLimit, Ceiling);
	}

	void CServerGate::fp_ProbeDone(EProbe _Result, CStr const &_Failure, ULONGLONG _ProbeStart)
	{
		ULONGLONG Now = GetTickCount64();
		CStr Line;
		CStr EaseLine;
		fp_Lock();
		m_bProbing = false;
		// Another call answered while the probe ran: the server is there, whatever the probe met.
		bool const bAnswered = _Result == EProbe::Answered || m_LastAnswer > _ProbeStart;
		if (_Result == EProbe::Answered)
		{
			m_LastAnswer = std::max(m_LastAnswer, Now);
			++m_nProbesAnswered;
		}
		if (bAnswered || _Result == EProbe::Refused)
		{
			if (m_Health == EHealth::Unreachable)
				Line = fg_Text(mc_pAnswersAgain, m_ServerName, int64_t((Now - std::min(Now, m_UnreachableSince)) / 1000));
			// The time-outs met while the probe decided were slowness.
			if (m_bPendingEase && bAnswered && m_Health == EHealth::Suspect)
				EaseLine = fp_Ease(m_PendingWaitStart, m_Reason);
			m_Health = EHealth::Answering;
			m_Reason = CStr();
			m_ProbeInterval = 0.0;
			m_bPendingEase = false;
			m_PendingWaitStart = 0;
		}
		else
		{
			if (m_Health != EHealth::Unreachable)
			{
				CStr Cause = m_Health == EHealth::Suspect ? m_Reason : fg_Text(mc_pOverdue, fg_SecondsText(m_Options.m_OverdueSeconds));
				if (m_Health == EHealth::Answering)
				{
					// Silent at least since the oldest call that waited for it.
					m_UnreachableSince = _ProbeStart;
					for (auto const &[Call, Began] : m_Calls)
						m_UnreachableSince = std::min(m_UnreachableSince, Began);
				}
				m_Reason = Cause + "; " + _Failure;
				m_Health = EHealth::Unreachable;
				m_ProbeInterval = m_Options.m_ProbeSeconds;
				m_bPendingEase = false;
				m_PendingWaitStart = 0;
				Line = fg_Text(mc_pFoundSilent, m_ServerName, m_Reason, fg_SecondsText(m_ProbeInterval));
			}
			else
				m_ProbeInterval = std::min(m_Options.m_MaxProbeSeconds, std::max(m_Options.m_ProbeSeconds, m_ProbeInterval * 2.0));
			// ±10 %, so that the gates of many servers (and many services) do not ask in step.
			m_Jitter = m_Jitter * 1103515245u + 12345u;
			double Spread = 0.9 + 0.2 * double((m_Jitter >> 16) & 0x7FFF) / 32767.0;
			m_NextProbe = Now + fg_Milliseconds(m_ProbeInterval * Spread);
		}
		fp_Unlock();
		WakeAllConditionVariable(&m_Changed);
		fp_Log(Line);
		fp_Log(EaseLine);
	}

	void CServerGate::f_Answered()
	{
		ULONGLONG Now = GetTickCount64();
		CStr Line;
		fp_Lock();
		m_LastAnswer = Now;
		bool bWasUnreachable = m_Health == EHealth::Unreachable;
		if (bWasUnreachable)
		{
			if (m_pWatch)
				Line = fg_Text(mc_pAnswersAgain, m_ServerName, int64_t((Now - std::min(Now, m_UnreachableSince)) / 1000));
			m_Health = EHealth::Answering;
			m_Reason = CStr();
			m_ProbeInterval = 0.0;
		}
		// While suspect the probe decides (an answer meanwhile makes its verdict "answering").
		if (m_nGivenUp > 0)
		{
			// The calls given up for its silence are answered by now or soon: their places are free.
			m_nGivenUp = 0;
			++m_GivenUpEpoch;
		}
		fp_Unlock();
		if (bWasUnreachable)
			WakeAllConditionVariable(&m_Changed);
		fp_Log(Line);
	}

	void CServerGate::f_CallTimedOut(CStr const &_Reason, ULONGLONG _WaitStart)
	{
		ULONGLONG Now = GetTickCount64();
		CStr Line;
		fp_Lock();
		if (!m_pWatch)
		{
			// No probe: silence unless another call was answered while this one waited.
			if (_WaitStart != 0 && m_Health != EHealth::Unreachable && m_LastAnswer > _WaitStart)
			{
				fp_Unlock();
				return;
			}
			if (m_Health != EHealth::Unreachable)
				m_UnreachableSince = Now;
			m_Health = EHealth::Unreachable;
			m_Reason = _Reason;
			m_NextProbe = Now + fg_Milliseconds(m_Options.m_ProbeSeconds);
			fp_Unlock();
			// Logins waiting for a place are refused now rather than after their own time-outs.
			WakeAllConditionVariable(&m_Changed);
			return;
		}
		switch (m_Health)
		{
		case EHealth::Unreachable:
			break;
		case EHealth::Suspect:
			m_bPendingEase = true;
			m_PendingWaitStart = std::max(m_PendingWaitStart, _WaitStart);
			break;
		case EHealth::Answering:
			if (m_LastAnswer != 0 && Now - m_LastAnswer <= fg_Milliseconds(m_Options.m_OverdueSeconds))
			{
				// It answers (the probe, or another call, just now): slow, not silent.
				Line = fp_Ease(_WaitStart, _Reason);
				break;
			}
			m_Health = EHealth::Suspect;
			m_Reason = _Reason;
			m_UnreachableSince = _WaitStart != 0 ? std::min(_WaitStart, Now) : Now;
			m_bPendingEase = true;
			m_PendingWaitStart = _WaitStart;
			fp_WakeWatch();
			break;
		}
		fp_Unlock();
		WakeAllConditionVariable(&m_Changed);
		fp_Log(Line);
	}

	NVel::NStr::CStr CServerGate::fp_ReasonText(ULONGLONG _Now) const
	{
		int64_t Seconds = int64_t((_Now - std::min(_Now, m_UnreachableSince)) / 1000);
		double Interval = m_ProbeInterval > 0.0 ? m_ProbeInterval : m_Options.m_ProbeSeconds;
		return fg_Text(mc_pUnreachable, m_ServerName, Seconds, m_Reason, fg_SecondsText(Interval));
	}

	bool CServerGate::f_IsUnreachable(CStr *o_pReason) const
	{
		ULONGLONG Now = GetTickCount64();
		fp_Lock();
		bool bUnreachable = m_Health == EHealth::Unreachable;
		if (bUnreachable && o_pReason)
			*o_pReason = fp_ReasonText(Now);
		fp_Unlock();
		return bUnreachable;
	}

	CServerGate::EHealth CServerGate::f_GetHealth() const
	{
		fp_Lock();
		EHealth Health = m_Health;
		fp_Unlock();
		return Health;
	}

	CServerGate::EHealth CServerGate::f_AwaitVerdict(HANDLE _hStop, CStr *o_pReason)
	{
		fp_Lock();
		while (m_Health == EHealth::Suspect)
		{
			if (_hStop && WaitForSingleObject(_hStop, 0) == WAIT_OBJECT_0)
				break;
			++m_nWaiting;
			SleepConditionVariableSRW(&m_Changed, &m_Lock, _hStop ? mc_WaitSliceMilliseconds : INFINITE, 0);
			--m_nWaiting;
		}
		EHealth Health = m_Health;
		if (Health == EHealth::Unreachable && o_pReason)
			*o_pReason = fp_ReasonText(GetTickCount64());
		fp_Unlock();
		return Health;
	}

	int64_t CServerGate::f_CallBegan()
	{
		ULONGLONG Now = GetTickCount64();
		fp_Lock();
		int64_t Call = m_NextCall++;
		m_Calls.emplace(Call, Now);
		bool bWake = m_bWatchIdle;
		m_bWatchIdle = false;
		if (bWake)
			fp_WakeWatch();
		fp_Unlock();
		return Call;
	}

	void CServerGate::f_CallEnded(int64_t _Call)
	{
		fp_Lock();
		m_Calls.erase(_Call);
		fp_Unlock();
	}

	CServerGate::CCallUnderWay::CCallUnderWay(std::shared_ptr<CServerGate> _pGate)
		: m_pGate(std::move(_pGate))
	{
		if (m_pGate)
			m_Call = m_pGate->f_CallBegan();
	}

	CServerGate::CCallUnderWay::~CCallUnderWay()
	{
		if (m_pGate)
			m_pGate->f_CallEnded(m_Call);
	}

	CServerGate::EAdmit CServerGate::f_Enter(ELane _Lane, HANDLE _hStop, CPlaceWait *io_pWait, CStr &o_Reason)
	{
		o_Reason = CStr();
		int const iLane = _Lane == ELane::Check ? 1 : 0;
		int32_t const Ceiling = std::max<int32_t>(1, m_Options.m_MaxAtOnce);
		bool const bBounded = io_pWait && m_Options.m_QueueSeconds > 0.0;
		ULONGLONG Last = GetTickCount64();
		// The last slice was spent queueing (the server answering, no place, the gate not deciding).
		bool bQueueing = false;
		fp_Lock();
		while (true)
		{
			ULONGLONG Now = GetTickCount64();
			if (bQueueing && io_pWait)
				io_pWait->m_Seconds += double(Now - Last) / 1000.0;
			Last = Now;
			bQueueing = false;
			if (m_Health == EHealth::Unreachable)
			{
				o_Reason = fp_ReasonText(Now);
				fp_Unlock();
				return EAdmit_Refused;
			}
			if (_hStop && WaitForSingleObject(_hStop, 0) == WAIT_OBJECT_0)
			{
				fp_Unlock();
				return EAdmit_Stopped;
			}
			DWORD Wait = _hStop ? mc_WaitSliceMilliseconds : INFINITE;
			if (m_Health == EHealth::Answering)
			{
				int32_t Limit = iLane == 1 ? m_CheckLimit : Ceiling;
				if (m_nAtOnce[iLane] < Limit)
				{
					++m_nAtOnce[iLane];
					// The watch looks at the calls under way again: a login uses the server now.
					if (m_bWatchIdle)
					{
						m_bWatchIdle = false;
						fp_WakeWatch();
					}
					fp_Unlock();
					return EAdmit_Go;
				}
				// No place. While the gate finds out whether the server answers at all, the verdict is the login's
				// answer, and the time is not queueing.
				if (!fp_IsDeciding(Now))
				{
					if (bBounded && io_pWait->m_Seconds >= m_Options.m_QueueSeconds)
					{
						o_Reason = fg_Text(mc_pBusy, m_ServerName, fg_SecondsText(io_pWait->m_Seconds), m_nAtOnce[0], m_nAtOnce[1], Ceiling, m_CheckLimit);
						fp_Unlock();
						return EAdmit_Busy;
					}
					bQueueing = true;
					if (bBounded)
						Wait = DWORD(std::min<double>(Wait, std::max(1.0, (m_Options.m_QueueSeconds - io_pWait->m_Seconds) * 1000.0)));
				}
				else
					Wait = std::min<DWORD>(Wait, mc_WaitSliceMilliseconds);
			}
			// Suspect: the probe's verdict wakes it.
			++m_nWaiting;
			SleepConditionVariableSRW(&m_Changed, &m_Lock, std::max<DWORD>(Wait, 1), 0);
			--m_nWaiting;
		}
	}

	void CServerGate::f_Leave(ELane _Lane, EAdmit _Admitted, bool _bAnswered)
	{
		if (_Admitted != EAdmit_Go)
			return;
		int const iLane = _Lane == ELane::Check ? 1 : 0;
		int32_t const Ceiling = std::max<int32_t>(1, m_Options.m_MaxAtOnce);
		CStr Line;
		fp_Lock();
		--m_nAtOnce[iLane];
		if (iLane == 1 && _bAnswered && m_CheckLimit < Ceiling)
		{
			++m_CheckLimit;
			if (m_CheckLimit == Ceiling)
				Line = fg_Text(mc_pKeepsUp, m_ServerName, Ceiling);
		}
		fp_Unlock();
		WakeAllConditionVariable(&m_Changed);
		fp_Log(Line);
	}

	int32_t CServerGate::f_GetAtOnce(ELane _Lane) const
	{
		fp_Lock();
		int32_t n = m_nAtOnce[_Lane == ELane::Check ? 1 : 0];
		fp_Unlock();
		return n;
	}

	int32_t CServerGate::f_GetAtOnce() const
	{
		fp_Lock();
		int32_t n = m_nAtOnce[0] + m_nAtOnce[1];
		fp_Unlock();
		return n;
	}

	int32_t CServerGate::f_GetCheckLimit() const
	{
		fp_Lock();
		int32_t n = m_CheckLimit;
		fp_Unlock();
		return n;
	}

	int64_t CServerGate::f_GetProbes() const
	{
		fp_Lock();
		int64_t n = m_nProbes;
		fp_Unlock();
		return n;
	}

	int64_t CServerGate::f_GetProbesAnswered() const
	{
		fp_Lock();
		int64_t n = m_nProbesAnswered;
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
		int32_t const Ceiling = std::max<int32_t>(1, m_Options.m_MaxAtOnce);
		if (m_nAtOnce[0] < 0 || m_nAtOnce[1] < 0)
			pFault = "more logins left the server than entered";
		else if (m_nGivenUp < 0)
			pFault = "more given-up calls returned than were given up";
		else if (m_Health == EHealth::Unreachable && m_Reason.f_IsEmpty())
			pFault = "unreachable without a reason";
		else if (m_Health == EHealth::Answering && !m_Reason.f_IsEmpty())
			pFault = "a reason kept while the server answers";
		else if (m_Health == EHealth::Suspect && !m_pWatch)
			pFault = "suspect without a probe to decide";
		else if (m_bProbing && !m_pWatch)
			pFault = "a probe without a watch";
		else if (m_CheckLimit < 1 || m_CheckLimit > Ceiling)
			pFault = "a check limit outside 1 and ConcurrentLoginChecks";
		else if (m_nAtOnce[0] > Ceiling || m_nAtOnce[1] > Ceiling)
			pFault = "more logins at once than the server's places";
		else if (m_nProbesAnswered > m_nProbes)
			pFault = "more probes answered than made";
		fp_Unlock();
		return pFault;
	}

	CServerGateOptions fg_ServerGateOptions(int32_t _ConcurrentLoginChecks, double _QueueSeconds)
	{
		CServerGateOptions Options;
		Options.m_MaxAtOnce = std::max<int32_t>(1, _ConcurrentLoginChecks);
		Options.m_QueueSeconds = std::max(0.0, _QueueSeconds);
		return Options;
	}
}
