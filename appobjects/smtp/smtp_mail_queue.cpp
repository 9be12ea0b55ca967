// The mailer's queue and its timing: see smtp_mail_queue.h. The spool's writing is in
// smtp_mail_queue_journal.cpp, its opening in smtp_mail_queue_open.cpp, the losses and their reports in
// smtp_mail_queue_losses.cpp.

#include "appobjects/smtp/smtp_mail_queue.h"

#include <windows.h>

#include <cmath>
#include <vector>

#include "appobjects/smtp/smtp_mail_queue_shared.h"
#include "appobjects/smtp/smtp_mime.h"
#include "vel/str/str_compare.h"

namespace NVel::NQE::NSMTP
{
	using namespace NMailQueue;

	namespace
	{
		// Fixed texts: the owner writes them to the e-mail log and administrators search for them.
		constexpr char const *mc_pRetryLater = "Mail kept queued; next attempt in {} s";
		constexpr char const *mc_pQueueFull = "EMAIL DROPPED! mail queue full ({} mails); the oldest mail, to {}, was dropped";
		constexpr char const *mc_pQueueFullKept =
			"EMAIL DROPPED! mail queue full ({} mails); the oldest mail without an initial password, to {}, was dropped";
		constexpr char const *mc_pNamed = "{}: mail to {} with the subject '{}'";
		constexpr char const *mc_pTooOld = "EMAIL DISCARDED! mail to {} with the subject '{}' not accepted within {} days of being queued";
		constexpr char const *mc_pWhyQueueFull = "the mail queue was full ({} mails)";
		constexpr char const *mc_pWhyTooOld = "it was not accepted within {} days of being queued";
	}

	CSystemMailClock::CSystemMailClock()
	{
		NTime::CRuntimeClock &Clock = NTime::fg_GetRuntimeClock();
		NTime::CTime Since1970 = Clock.f_GetTime().f_Subtract(NTime::CTime::fs_FromCalendar(1970, 0.0));
		m_WallAtStart = Since1970.f_GetSecondsDouble();
		m_MonotonicAtStart = Clock.f_GetMonotonicTime().f_GetSecondsDouble();
	}

	double CSystemMailClock::f_Now()
	{
		// The spool keeps these times across starts, where only the wall clock relates them; within one
		// process only the time that passed counts.
		return m_WallAtStart + (NTime::fg_GetMonotonicTime().f_GetSecondsDouble() - m_MonotonicAtStart);
	}

	CMailQueue::CLog::~CLog()
	{
		if (m_Queue.m_fLog)
		{
			for (umint i = 0; i < m_Lines.f_GetLen(); ++i)
				m_Queue.m_fLog(m_Lines[i].first, m_Lines[i].second);
		}
		for (umint i = 0; i < m_Lost.f_GetLen(); ++i)
			m_Queue.m_fLost(m_Lost[i]);
	}

	CMailQueue::CMailQueue(ICMailClock &_Clock, FLog _fLog)
		: m_Clock(_Clock)
		, m_fLog(static_cast<FLog &&>(_fLog))
	{
	}

	CMailQueue::~CMailQueue()
	{
		CStr Error;
		if (m_Spool.f_IsOpen() && !m_bSpoolBroken && m_nLive == 0)
		{
			m_Spool.f_Remove(Error);
			m_Names.f_Remove(Error);
		}
		m_Spool.f_Close();
		m_Names.f_Close();
	}

	void CMailQueue::f_SetQueueLimit(mint _Limit)
	{
		CLock Lock(m_Lock);
		m_QueueLimit = _Limit > 0 ? _Limit : 1;
	}

	void CMailQueue::f_SetSpoolLimit(mint _nBytes)
	{
		CLock Lock(m_Lock);
		m_SpoolLimit = _nBytes > mc_SpoolOverhead ? _nBytes : mc_SpoolOverhead;
	}

	void CMailQueue::f_SetFirstPause(double _Seconds)
	{
		CLock Lock(m_Lock);
		m_FirstPause = _Seconds > 0.0 ? _Seconds : 0.0;
	}

	void CMailQueue::f_SetSpoolFolder(CStr const &_Folder)
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		CStr Path = _Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pSpoolFileName;
		if (Path == m_Spool.f_GetPath())
			return;
		if (fp_SpoolUsable() && m_nLive > 0)
			fp_MarkTimeLocked(m_Clock.f_Now(), Log);
		m_Spool.f_SetPath(Path);
		m_LostNote.f_SetPath(_Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pLostFileName);
		m_Names.f_SetPath(_Folder.f_IsEmpty() ? CStr() : _Folder + "/" + mc_pNamesFileName);
		m_bNamesBroken = false;
		m_bSpoolRead = false;
		m_bSpoolBroken = false;
		m_SpoolBytes = 0;
		m_LiveBytes = 0;
		m_nLive = 0;
		m_PasswordBytes = 0;
		// The mails of the spool before are in its file; here they are unknown.
		auto fForget = [](CQueuedMail &io_Mail) {
			io_Mail.m_SpoolId = 0;
			io_Mail.m_SpoolBytes = 0;
		};
		if (m_pCurrent)
			fForget(*m_pCurrent);
		for (auto &pMail : m_Queue)
			fForget(*pMail);
	}

	CStr CMailQueue::f_GetSpoolPath()
	{
		CLock Lock(m_Lock);
		return m_Spool.f_GetPath();
	}

	void CMailQueue::f_SetLostSink(FLost _fLost)
	{
		CLock Lock(m_Lock);
		m_fLost = static_cast<FLost &&>(_fLost);
	}

	void CMailQueue::f_SetLostMailReport(CStr const &_RecipientName, CStr const &_RecipientAddress, CStr const &_Subject)
	{
		CLock Lock(m_Lock);
		m_ReportName = _RecipientName;
		m_ReportAddress = _RecipientAddress;
		m_ReportSubject = _Subject;
	}

	double CMailQueue::fp_Pause(int32_t _nFailures) const noexcept
	{
		double Pause = m_FirstPause;
		for (int32_t i = 1; i < _nFailures && Pause < mc_MaxPause; ++i)
			Pause *= 2.0;
		return Pause < mc_MaxPause ? Pause : mc_MaxPause;
	}

	// -------------------------------------------------------------------------------------------------
	// Queueing

	bool CMailQueue::f_Add(CMailPointer _pMail)
	{
		double Now = m_Clock.f_Now();
		if (_pMail->m_QueuedTime <= 0.0)
			_pMail->m_QueuedTime = Now;
		if (_pMail->m_AgeFrom <= 0.0)
			_pMail->m_AgeFrom = _pMail->m_QueuedTime;
		CLog Log(*this);
		CLock Lock(m_Lock);
		// Room may take the new mail itself (a report mail, when mails that carry passwords leave none):
		// it is looked for again, never touched through a pointer that may have gone.
		CQueuedMail *pAdded = _pMail.get();
		m_nPasswordMails += pAdded->m_bCarriesPassword ? 1 : 0;
		m_Queue.push_back(static_cast<CMailPointer &&>(_pMail));
		m_bNewMail = true;
		fp_TrimQueueLocked(Log);
		if (!fp_IsQueuedLocked(pAdded))
			return false;
		if (!m_Spool.f_IsSet())
			return true;
		if (!fp_SpoolUsable())
		{
			// Once in a while the whole queue is written again; until then the mail is in memory only.
			if (m_bSpoolBroken && Now >= m_SpoolRetryTime)
				fp_RecoverLocked(Log);
		}
		else
			fp_JournalLocked(*pAdded, Log);
		return fp_IsQueuedLocked(pAdded) && pAdded->m_SpoolId != 0;
	}

	bool CMailQueue::fp_IsQueuedLocked(CQueuedMail const *_pMail) const
	{
		// A new mail is at the back.
		for (auto iMail = m_Queue.rbegin(); iMail != m_Queue.rend(); ++iMail)
		{
			if (iMail->get() == _pMail)
				return true;
		}
		return false;
	}

	mint CMailQueue::f_GetPendingCount()
	{
		CLock Lock(m_Lock);
		return mint(m_Queue.size()) + (m_pCurrent ? 1 : 0);
	}

	void CMailQueue::fp_TrimQueueLocked(CLog &_Log)
	{
		while (mint(m_Queue.size()) > m_QueueLimit)
		{
			// Mails that carry a password stay: the oldest other mail goes, or none when they alone are left.
			mint nQueuedPassword = m_nPasswordMails - (m_pCurrent && m_pCurrent->m_bCarriesPassword ? 1 : 0);
			if (nQueuedPassword >= mint(m_Queue.size()))
				return;
			auto iOldest = m_Queue.begin();
			while ((*iOldest)->m_bCarriesPassword)
				++iOldest;
			bool bPassedOver = iOldest != m_Queue.begin();
			CMailPointer pOldest = static_cast<CMailPointer &&>(*iOldest);
			m_Queue.erase(iOldest);
			_Log.f_Add(0, bPassedOver ? mc_pQueueFullKept : mc_pQueueFull, m_QueueLimit, pOldest->m_RecipientAddress);
			fp_GoneLocked(static_cast<CMailPointer &&>(pOldest), fg_Format(mc_pWhyQueueFull, m_QueueLimit), _Log);
		}
	}

	void CMailQueue::f_ForgetAll()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		// The spool keeps them: it is read again by the next opening, which counts their wait up to now.
		if (fp_SpoolUsable() && m_nLive > 0)
			fp_MarkTimeLocked(m_Clock.f_Now(), Log);
		m_Spool.f_Close();
		m_Names.f_Close();
		m_bSpoolRead = false;
		m_bSpoolBroken = false;
		m_bNamesBroken = false;
		m_SpoolBytes = 0;
		m_LiveBytes = 0;
		m_nLive = 0;
		m_PasswordBytes = 0;
		m_nPasswordMails = 0;
		m_pCurrent.reset();
		m_Queue.clear();
	}

	void CMailQueue::f_ReturnCurrent()
	{
		CLock Lock(m_Lock);
		if (m_pCurrent)
			m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
	}

	// -------------------------------------------------------------------------------------------------
	// The mailer thread's side

	void CMailQueue::fp_DiscardExpiredLocked(double _Now, CLog &_Log)
	{
		// Taken out first: a report of what they carried joins the queue.
		std::vector<CMailPointer> Expired;
		for (auto iMail = m_Queue.begin(); iMail != m_Queue.end();)
		{
			CQueuedMail &Mail = **iMail;
			if (_Now - Mail.m_AgeFrom < mc_MaxAge)
			{
				++iMail;
				continue;
			}
			_Log.f_Add(2, mc_pTooOld, Mail.m_RecipientAddress, fg_PrintableText(Mail.m_Subject), int32_t(mc_MaxAge / 86400.0));
			Expired.push_back(static_cast<CMailPointer &&>(*iMail));
			iMail = m_Queue.erase(iMail);
		}
		for (CMailPointer &pGone : Expired)
			fp_GoneLocked(static_cast<CMailPointer &&>(pGone), fg_Format(mc_pWhyTooOld, int32_t(mc_MaxAge / 86400.0)), _Log);
	}

	CQueuedMail *CMailQueue::f_TakeNext()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_pCurrent)
			return m_pCurrent.get();
		double Now = m_Clock.f_Now();
		fp_DiscardExpiredLocked(Now, Log);
		// A kept mail waits for its time; the ones behind it may go meanwhile.
		for (auto iMail = m_Queue.begin(); iMail != m_Queue.end(); ++iMail)
		{
			if ((*iMail)->m_NextAttemptTime > Now)
				continue;
			// A report waits for the mails that may still add to it (up to its longest hold).
			if ((*iMail)->m_bOpenForLosses && m_nPasswordMails > 0 && Now < (*iMail)->m_FirstLossTime + mc_LostReportMostHold)
				continue;
			m_pCurrent = static_cast<CMailPointer &&>(*iMail);
			m_Queue.erase(iMail);
			// A report on its way takes no more losses: they go into the next one.
			m_pCurrent->m_bOpenForLosses = false;
			return m_pCurrent.get();
		}
		return nullptr;
	}

	void CMailQueue::f_OnSent()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent)
			return;
		m_nConnectFailures = 0;
		// Its lines reached the administrator: the note no longer needs them (a report never journaled).
		fp_ForgetNoteLocked(*m_pCurrent, Log);
		fp_DoneLocked(static_cast<CMailPointer &&>(m_pCurrent), Log);
	}

	void CMailQueue::f_OnDiscarded(CStr const &_Reason, CStr const &_Why)
	{
		CStr Why = _Why.f_IsEmpty() ? _Reason : _Why;
		CLostMail Lost;
		{
			CLog Log(*this);
			CLock Lock(m_Lock);
			if (!m_pCurrent)
				return;
			if (!_Reason.f_IsEmpty())
				Log.f_Add(2, mc_pNamed, _Reason, m_pCurrent->m_RecipientAddress, fg_PrintableText(m_pCurrent->m_Subject));
			Lost = fs_LostOf(*m_pCurrent, Why);
		}
		// The owner's line before the mail's record goes (the current mail is this thread's alone meanwhile):
		// a process killed in between has the line, or sends the mail again and is refused again.
		if (m_fLost)
			m_fLost(Lost);
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_pCurrent)
			fp_GoneLocked(static_cast<CMailPointer &&>(m_pCurrent), Why, Log, bool(m_fLost));
	}

	void CMailQueue::f_OnDeferred()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (!m_pCurrent)
			return;
		double Pause = fp_Pause(++m_pCurrent->m_nAttempts);
		m_pCurrent->m_NextAttemptTime = m_Clock.f_Now() + Pause;
		// Back at the head: the oldest mail keeps its place.
		m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
		Log.f_Add(1, mc_pRetryLater, Pause);
	}

	void CMailQueue::f_OnConnectionFailed()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		if (m_pCurrent)
		{
			++m_pCurrent->m_nAttempts;
			m_Queue.push_front(static_cast<CMailPointer &&>(m_pCurrent));
		}
		m_bNewMail = false;
		double Now = m_Clock.f_Now();
		// A connection that closed with nothing to send is no failure: the next one waits the first pause.
		if (m_Queue.empty())
		{
			m_NextConnectTime = Now + m_FirstPause;
			return;
		}
		// An attempt made before the pause was over, for a mail queued meanwhile, leaves the pause as it
		// was: a run that queues many mails while the server is away would otherwise stretch it at once.
		if (!m_bEarlyAttempt || m_nConnectFailures == 0)
			m_NextConnectTime = Now + fp_Pause(++m_nConnectFailures);
		fp_DiscardExpiredLocked(Now, Log);
		// The clock's seconds are large: the difference is rounded to the millisecond it was set to.
		Log.f_Add(1, mc_pRetryLater, std::round((m_NextConnectTime - Now) * 1000.0) / 1000.0);
	}

	bool CMailQueue::f_IsConnectDue()
	{
		CLock Lock(m_Lock);
		double Now = m_Clock.f_Now();
		// A new mail is not held back by the failures of the mails before it.
		m_bEarlyAttempt = Now < m_NextConnectTime;
		if (m_bNewMail)
			return true;
		if (Now < m_NextConnectTime)
			return false;
		// Idle, the mailer keeps a connection open as the plain design does.
		if (m_pCurrent || m_Queue.empty())
			return true;
		for (auto const &pMail : m_Queue)
		{
			if (pMail->m_NextAttemptTime <= Now)
				return true;
		}
		return false;
	}

	void CMailQueue::f_NoteRunning()
	{
		CLog Log(*this);
		CLock Lock(m_Lock);
		double Now = m_Clock.f_Now();
		if (fp_SpoolUsable() && m_nLive > 0 && Now >= m_NextTimeMark)
			fp_MarkTimeLocked(Now, Log);
	}

	double CMailQueue::f_GetSecondsToNextDue(bool _bDisconnected)
	{
		CLock Lock(m_Lock);
		if (!m_pCurrent && m_Queue.empty())
			return -1.0;
		double Now = m_Clock.f_Now();
		double Next = m_pCurrent ? Now : -1.0;
		for (auto const &pMail : m_Queue)
		{
			if (Next < 0.0 || pMail->m_NextAttemptTime < Next)
				Next = pMail->m_NextAttemptTime;
		}
		if (_bDisconnected && !m_bNewMail && Next < m_NextConnectTime)
			Next = m_NextConnectTime;
		return Next > Now ? Next - Now : 0.0;
	}

	char const *CMailQueue::f_GetInvariantFault()
	{
		CLock Lock(m_Lock);
		mint nQueuedPassword = 0;
		for (auto const &pMail : m_Queue)
			nQueuedPassword += pMail && pMail->m_bCarriesPassword ? 1 : 0;
		// Past its limit only with mails that carry a password, or by the one that was current: an add trims
		// the queue to the limit while a mail is on its way, and a deferral or a failed connection puts that
		// mail back at the head (the next add trims again).
		if (mint(m_Queue.size()) > m_QueueLimit + 1 && nQueuedPassword < mint(m_Queue.size()))
			return "mail queue beyond its limit";
		if (nQueuedPassword + (m_pCurrent && m_pCurrent->m_bCarriesPassword ? 1 : 0) != m_nPasswordMails)
			return "the count of mails that carry a password disagrees with the queue";
		// One report at most takes further losses, and never the one on its way.
		mint nOpen = 0;
		for (auto const &pMail : m_Queue)
			nOpen += pMail && pMail->m_bOpenForLosses ? 1 : 0;
		if (nOpen > 1 || (m_pCurrent && m_pCurrent->m_bOpenForLosses))
			return "more than one Lost Mail Report takes losses";
		mint nLive = 0;
		mint LiveBytes = 0;
		mint PasswordBytes = 0;
		auto fCheck = [&](CQueuedMail const *_pMail) -> char const * {
			if (!_pMail)
				return "empty entry in the mail queue";
			if (_pMail->m_nAttempts < 0)
				return "a mail with a negative attempt count";
			if ((_pMail->m_SpoolId == 0) != (_pMail->m_SpoolBytes == 0))
				return "a mail's spool record and its size disagree";
			if (_pMail->m_SpoolId > m_LastSpoolId)
				return "a mail's spool record was never written";
			nLive += _pMail->m_SpoolId != 0;
			LiveBytes += _pMail->m_SpoolBytes;
			PasswordBytes += _pMail->m_bCarriesPassword ? _pMail->m_SpoolBytes : 0;
			return nullptr;
		};
		if (m_pCurrent)
		{
			if (char const *pFault = fCheck(m_pCurrent.get()))
				return pFault;
		}
		for (auto const &pMail : m_Queue)
		{
			if (char const *pFault = fCheck(pMail.get()))
				return pFault;
		}
		if (nLive != m_nLive || LiveBytes != m_LiveBytes || PasswordBytes != m_PasswordBytes)
			return "the spool's count of pending records disagrees with the queue";
		if (fp_SpoolUsable() && (mc_SpoolHeaderLength + m_LiveBytes > m_SpoolLimit || m_SpoolBytes < mc_SpoolHeaderLength + m_LiveBytes))
			return "the spool beyond its limit or smaller than its pending records";
		if (m_nConnectFailures < 0 || m_FirstPause < 0.0)
			return "negative pause";
		return nullptr;
	}
}
