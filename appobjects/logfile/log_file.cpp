// The rotating log-file writer: see log_file.h.

#include "appobjects/logfile/log_file.h"

#include <windows.h>

#include <cstring>

#include "vel/format/format.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"

using namespace NVel;

namespace
{
	// Fixed: other tools sort and find the files by it.
	constexpr char const *mc_pFileNamePattern = "/{}-{sj2,sf0}-{sj2,sf0}_{sj2,sf0}.{sj2,sf0}.{sj2,sf0}.{sj3,sf0}{}.log";
	constexpr char const *mc_pThreadName = "QE_LogFile";

	// Whole seconds decide first and the fraction only breaks a tie. Equal times are not earlier,
	// so a rotation due exactly now waits for a later append.
	bool fg_IsEarlier(NTime::CTime const &_Left, NTime::CTime const &_Right) noexcept
	{
		if (umint(_Left.m_Seconds) != umint(_Right.m_Seconds))
			return umint(_Left.m_Seconds) < umint(_Right.m_Seconds);
		return _Left.m_Fraction < _Right.m_Fraction;
	}
}

// Starts no thread; f_Configure does that. The clock and the batch writer are not owned and must
// outlive this object, because the destructor's stop still flushes through them.
CQELogFile::CQELogFile(ICClock *_pClock, double _FlushPeriod, ICBatchWriter *_pBatchWriter)
	: m_pClock(_pClock)
	, m_FlushPeriod(_FlushPeriod)
	, m_pBatchWriter(_pBatchWriter)
{
}

CQELogFile::~CQELogFile()
{
	// Stopped here while the members still exist: the thread's last flush uses the buffer, the
	// file and both locks.
	f_Stop(true);
}

CQELogFile::CTime CQELogFile::fp_Now()
{
	return m_pClock ? m_pClock->f_GetTime() : NTime::fg_GetRuntimeClock().f_GetTime();
}

CQELogFile::CTime CQELogFile::fp_LocalNow()
{
	if (m_pClock)
		return m_pClock->f_GetTime().f_Add(m_pClock->f_GetZoneOffset());
	return NTime::fg_GetLocalTime();
}

CQELogFile::CStr CQELogFile::f_GetThreadName()
{
	return CStr(mc_pThreadName);
}

void CQELogFile::f_Configure(CStr const &_Folder, CTime const &_Interval, CStr const &_Suffix)
{
	// The old writer must finish before the folder and name change, or its last flush would go to
	// the new file. m_Lock is not held yet, because that flush takes it.
	if (f_GetState() == EState_Running || f_GetState() == EState_StopRequested)
		f_Stop(true);
	{
		NThread::TCLock<> Lock(m_Lock);
		m_Suffix = _Suffix;
		m_Folder = _Folder;
		m_SizeLimit = mc_SizeLimit;
		m_Interval = _Interval;
		m_NextRotation = fp_Now().f_Add(_Interval);
		// Comes after the suffix and folder are set, since the name is built from them. It locks
		// m_Lock again on this thread, so the lock has to be re-entrant.
		fp_MakeFileName(fp_LocalNow());
	}
	f_Start(mc_PriorityNormal, mc_ThreadStackSize);
}

void CQELogFile::f_Write(CStr const &_Text)
{
	fp_Append(_Text.f_GetStr(), _Text.f_GetLen());
}

void CQELogFile::f_Write(char const *_pData, mint _Length)
{
	fp_Append(_pData, _Length);
}

void CQELogFile::f_WriteOut()
{
	NThread::TCLock<> Lock(m_WriteLock);
	fp_Flush(false);
}

void CQELogFile::fp_Append(char const *_pData, mint _Length)
{
	NThread::TCLock<> Lock(m_Lock);
	CTime Now = fp_Now();
	if (fg_IsEarlier(m_NextRotation, Now))
	{
		fp_MakeFileName(fp_LocalNow());
		// Counted from now, not from the missed deadline, so a long quiet spell gives one rotation
		// instead of a series. With a one-minute interval, a deadline of 12:06:09.25 and an append
		// at 12:06:10.25, the next deadline is 12:07:10.25.
		m_NextRotation = Now.f_Add(m_Interval);
	}
	if (_Length > 0)
		m_Buffer.f_InsertArray(reinterpret_cast<uint8_t const *>(_pData), umint(_Length));
	// The pending count follows the buffer and falls to 0 at a flush; the counted bytes stay until
	// a new name is made. With 524287 counted and flushed, one more byte reaches the limit, and
	// the new file starts with a count of 1.
	m_CountedBytes += _Length;
	m_PendingBytes += _Length;
	// Before configuration there is no limit to reach (and no file to name).
	if (m_SizeLimit > 0 && m_CountedBytes >= m_SizeLimit)
		fp_MakeFileName(fp_LocalNow());
}

CQELogFile::CStr CQELogFile::f_MakeFileName(CTime const &_LocalTime)
{
	NTime::CCalendar Calendar = _LocalTime.f_GetCalendar();
	// Truncated, not rounded: 0.9999 gives 999, where rounding would give 1000 and a fourth digit.
	int64_t Milliseconds = int64_t(Calendar.m_Fraction * 1000.0);
	NStr::TCFormat<NStr::CStrTraits_CStr> Format(mc_pFileNamePattern);
	Format.f_AddArgument(Calendar.m_Year);
	Format.f_AddArgument(Calendar.m_Month);
	Format.f_AddArgument(Calendar.m_DayOfMonth);
	Format.f_AddArgument(Calendar.m_Hour);
	Format.f_AddArgument(Calendar.m_Minute);
	Format.f_AddArgument(Calendar.m_Second);
	Format.f_AddArgument(Milliseconds);
	NThread::TCLock<> Lock(m_Lock);
	Format.f_AddArgument(m_Suffix);
	return m_Folder + CStr(Format.f_GetStr());
}

void CQELogFile::fp_MakeFileName(CTime const &_LocalTime)
{
	CStr Name = f_MakeFileName(_LocalTime);
	NThread::TCLock<> Lock(m_Lock);
	m_FileName = Name;
	// Everything not yet in a file goes to the new one.
	m_CountedBytes = m_PendingBytes + m_UnwrittenBatchBytes;
}

mint CQELogFile::f_ThreadMain()
{
	NSystem::CTimerContext &Timers = NSystem::fg_GetTimerContext();
	NSystem::CTimerContext::CTimer *pTimer = Timers.f_AddTimer(&m_WakeEvent, m_FlushPeriod);
	// Lets a stop request end the endless wait below; with the timer alone, a stop could take a
	// whole flush period.
	f_GetThreadEvent().f_AddAggregate(&m_WakeEvent);
	while (f_GetState() != EState_StopRequested)
	{
		{
			NThread::TCLock<> Lock(m_WriteLock);
			fp_Flush();
		}
		WaitForSingleObject(m_WakeEvent.f_GetSemaphoreHandle(), INFINITE);
	}
	{
		NThread::TCLock<> Lock(m_WriteLock);
		fp_Flush();
		m_File.f_Close(false);
		// A batch the final flush could not write is kept for the next configuration.
		if (m_nTakeOver == 0)
			m_TakeOver.f_SetLen(0);
		m_OpenName = CStr();
	}
	Timers.f_RemoveTimer(pTimer);
	f_GetThreadEvent().f_RemoveFromAllAggregates();
	return 0;
}

// The caller holds m_WriteLock. The buffer is copied to m_TakeOver under m_Lock and written after
// that lock is released, so appending threads do not wait for the disk.
void CQELogFile::fp_Flush(bool _bToDisk)
{
	CStr Name;
	CStr Folder;
	{
		NThread::TCLock<> Lock(m_Lock);
		Name = m_FileName;
		Folder = m_Folder;
		// No new batch is taken while an old one is unfinished; newer text waits in the buffer,
		// which keeps the order.
		if (m_nTakeOver == 0 && m_PendingBytes > 0)
		{
			if (mint(m_TakeOver.f_GetLen()) < m_PendingBytes)
				m_TakeOver.f_SetLen(umint(m_PendingBytes + 4096));
			memcpy(m_TakeOver.f_GetArray(), m_Buffer.f_GetArray(), size_t(m_PendingBytes));
			m_nTakeOver = m_PendingBytes;
			m_nTakeOverWritten = 0;
			m_UnwrittenBatchBytes = m_nTakeOver;
			m_PendingBytes = 0;
			m_Buffer.f_SetLen(0);
		}
	}
	if (Name.f_IsEmpty())
		return;
	try
	{
		// Must run before the write below, because it moves m_nTakeOverWritten past the bytes that
		// already reached the failed file.
		if (m_InterruptedAt >= 0)
			fp_MeasureInterruptedWrite();
		if (!(Name == m_OpenName))
		{
			m_OpenName = Name;
			m_File.f_Close(false);
		}
		// Done even with nothing to write, so a newly configured writer creates its file at its
		// first flush.
		if (!m_File.f_IsOpen())
			fp_OpenFile(Name, Folder);
		if (m_nTakeOverWritten < m_nTakeOver)
		{
			// Recorded before the write, so an exception leaves the start position behind for the
			// next flush to measure from.
			m_InterruptedAt = m_File.f_GetPosition();
			m_InterruptedName = m_OpenName;
			m_InterruptedFolder = m_OpenFolder;
			uint8_t const *pData = m_TakeOver.f_GetArray() + m_nTakeOverWritten;
			mint Count = m_nTakeOver - m_nTakeOverWritten;
			if (m_pBatchWriter)
				m_pBatchWriter->f_WriteBatch(m_File, pData, Count);
			else
			{
				m_File.f_Write(pData, Count);
				if (_bToDisk)
					m_File.f_Flush(false);
			}
			m_InterruptedAt = -1;
			m_nTakeOver = 0;
			m_nTakeOverWritten = 0;
		}
	}
	catch (NException::CException const &)
	{
		// Kept for the next flush; a file that failed is opened afresh then.
		m_File.f_Close(false);
	}
	NThread::TCLock<> Lock(m_Lock);
	m_UnwrittenBatchBytes = m_nTakeOver - m_nTakeOverWritten;
}

void CQELogFile::fp_OpenFile(CStr const &_Name, CStr const &_Folder)
{
	if (!_Folder.f_IsEmpty())
		NFile::CFile::fs_CreateDirectory(_Folder);
	m_File.f_Open(_Name, mc_OpenFlags);
	m_OpenFolder = _Folder;
	// An existing file of the same name is continued at its end, not overwritten.
	m_File.f_SetPosition(m_File.f_GetLength());
}

void CQELogFile::fp_MeasureInterruptedWrite()
{
	// The file that failed holds the batch's head from where the write began up to its end; the rest of
	// the batch follows it (or begins the next file when the name has changed meanwhile).
	if (!m_File.f_IsOpen() || !(m_OpenName == m_InterruptedName))
	{
		m_File.f_Close(false);
		m_OpenName = m_InterruptedName;
		fp_OpenFile(m_InterruptedName, m_InterruptedFolder);
	}
	// Take an 890-byte batch that failed after 7 bytes and, on the retry from position 7, after 12
	// more: the length is 19, so 19 - 7 = 12 are added and 871 remain. The clamps below cover a
	// file that is now shorter than the start or longer than the batch.
	mint Written = m_File.f_GetLength() - m_InterruptedAt;
	mint Remaining = m_nTakeOver - m_nTakeOverWritten;
	if (Written < 0)
		Written = 0;
	if (Written > Remaining)
		Written = Remaining;
	m_nTakeOverWritten += Written;
	// Cleared only after the file was reached and measured; if opening it throws, the next flush
	// measures again.
	m_InterruptedAt = -1;
	if (m_nTakeOverWritten == m_nTakeOver)
	{
		m_nTakeOver = 0;
		m_nTakeOverWritten = 0;
	}
}

CQELogFile::CStr CQELogFile::f_GetCurrentFileName()
{
	NThread::TCLock<> Lock(m_Lock);
	return m_FileName;
}

mint CQELogFile::f_GetPendingBytes()
{
	NThread::TCLock<> Lock(m_Lock);
	return m_PendingBytes;
}

mint CQELogFile::f_GetUnwrittenBytes()
{
	NThread::TCLock<> Lock(m_Lock);
	return m_PendingBytes + m_UnwrittenBatchBytes;
}

mint CQELogFile::f_GetCountedBytes()
{
	NThread::TCLock<> Lock(m_Lock);
	return m_CountedBytes;
}

char const *CQELogFile::f_GetInvariantFault()
{
	NThread::TCLock<> Lock(m_Lock);
	if (m_PendingBytes != mint(m_Buffer.f_GetLen()))
		return "pending count differs from the buffer";
	if (m_PendingBytes < 0 || m_CountedBytes < 0 || m_UnwrittenBatchBytes < 0)
		return "negative count";
	return nullptr;
}
