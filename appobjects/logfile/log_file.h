#pragma once

// CQELogFile: writes text to a series of log files in one folder without making callers wait for the
// disk. f_Write appends to a memory buffer under the lock; the writer's thread "QE_LogFile" moves the
// buffer to the current file every flush period (5 s) and once more when it stops. A new file is
// begun when the rotation interval has passed or 512 KB were written to the current one; a rotation
// only changes the name, the next flush closes the old file and opens the new one. Files are named
// after the local time they were begun: folder/2024-02-29_13.05.09.250<suffix>.log.
//
// A file that cannot be created, opened or written delays the output: the batch the writer took is
// kept and tried again before anything newer, so nothing is lost or reordered. A write that failed part
// way may still have put the start of the batch in the file (a full disk, a failed flush to disk): the
// next flush measures the file that failed and writes only what it lacks, so nothing is written twice.
//
// The byte count of a file is begun when its name is made: what is still to be written (the buffer and
// an unwritten batch) goes to the new file, so it counts toward the new file's 512 KB.
//
// f_WriteOut writes what is buffered at once on the caller's thread, for a line that must be in the file
// before the caller goes on (a write without the flush to disk: a process killed after the call loses
// none of it). The writer's thread and f_WriteOut take turns at the file (m_WriteLock).
//
// The clock and the batch write are injectable (tests move time by hand and make writes fail); the
// defaults read the runtime clock and write and flush the file.

#include <cstdint>

#include "vel/core/containers/vector.h"
#include "vel/core/threads/event_aggregate.h"
#include "vel/core/threads/mutual.h"
#include "vel/core/threads/thread.h"
#include "vel/core/threads/timer_context.h"
#include "vel/runtime/time/time.h"
#include "vel/storage/file.h"
#include "vel/str/str.h"

class CQELogFile : public NVel::NThread::CThread
{
public:
	using mint = NVel::mint;
	using umint = NVel::umint;
	using CStr = NVel::NStr::CStr;
	using CTime = NVel::NTime::CTime;

	class ICClock
	{
	public:
		virtual ~ICClock() = default;
		virtual CTime f_GetTime() = 0;       // UTC
		virtual CTime f_GetZoneOffset() = 0; // local = UTC + offset
	};

	// Writes a batch at the file's position and flushes it to disk; a failure throws (CExceptionFile).
	class ICBatchWriter
	{
	public:
		virtual ~ICBatchWriter() = default;
		virtual void f_WriteBatch(NVel::NFile::CFile &_File, void const *_pData, mint _Count) = 0;
	};

	static constexpr mint mc_SizeLimit = 0x80000;
	static constexpr double mc_FlushPeriod = 5.0;
	static constexpr mint mc_ThreadStackSize = 0x8000;
	// Write; keep an existing file; others may read; write-through; no cache of our own.
	static constexpr uint32_t mc_OpenFlags = 0xAA8;

	// Null clock: the runtime clock; null batch writer: write and flush. The period is for tests; the
	// system uses mc_FlushPeriod.
	explicit CQELogFile(ICClock *_pClock = nullptr, double _FlushPeriod = mc_FlushPeriod, ICBatchWriter *_pBatchWriter = nullptr);
	~CQELogFile() override;

	// Stops a running writer (its final flush goes to the old file), then starts over in _Folder with
	// the interval and the suffix; the first file is named for now.
	void f_Configure(CStr const &_Folder, CTime const &_Interval, CStr const &_Suffix);
	void f_Write(CStr const &_Text);
	void f_Write(char const *_pData, mint _Length);
	// Any thread: the buffer goes to the file now (nothing before the first configuration).
	void f_WriteOut();

	mint f_ThreadMain() override;
	CStr f_GetThreadName() override;

	// Diagnostics, under the lock.
	CStr f_GetCurrentFileName();
	mint f_GetPendingBytes();
	// The buffer and the writer's batch: what is not yet in a file.
	mint f_GetUnwrittenBytes();
	mint f_GetCountedBytes();
	// Null when the counters agree with the buffer, else what is wrong.
	char const *f_GetInvariantFault();

	// The file name for a local time (folder and suffix as configured).
	CStr f_MakeFileName(CTime const &_LocalTime);

private:
	void fp_Append(char const *_pData, mint _Length);
	void fp_MakeFileName(CTime const &_LocalTime);
	// _bToDisk: the file is flushed to disk after the write (the batch writer's writes always are).
	void fp_Flush(bool _bToDisk = true);
	void fp_OpenFile(CStr const &_Name, CStr const &_Folder);
	void fp_MeasureInterruptedWrite();
	CTime fp_Now();
	CTime fp_LocalNow();

	NVel::NThread::CEventAutoResetAggregate m_WakeEvent;
	NVel::NThread::CMutual m_Lock;
	CStr m_FileName;
	CStr m_Folder;
	CStr m_Suffix;
	mint m_SizeLimit = 0;
	mint m_CountedBytes = 0;
	mint m_PendingBytes = 0;
	mint m_UnwrittenBatchBytes = 0; // the writer's batch not yet in a file (an upper bound after a failure)
	CTime m_Interval = CTime(0x7FFFFFFFFFFFFFFFll, 0);
	CTime m_NextRotation = CTime::fs_Invalid();
	NVel::NContainer::TCVector<uint8_t> m_Buffer;

	ICClock *m_pClock;
	double m_FlushPeriod;
	ICBatchWriter *m_pBatchWriter;

	// Held for every use of the file and of the state below (the writer's thread, f_WriteOut); never
	// inside m_Lock.
	NVel::NThread::CMutual m_WriteLock;
	NVel::NFile::CFile m_File;
	CStr m_OpenName;
	CStr m_OpenFolder;
	NVel::NContainer::TCVector<uint8_t> m_TakeOver;
	mint m_nTakeOver = 0;
	mint m_nTakeOverWritten = 0; // the head of the batch known to be in a file
	// A write that failed: where in m_InterruptedName it began (-1 none) and how the file is reached.
	mint m_InterruptedAt = -1;
	CStr m_InterruptedName;
	CStr m_InterruptedFolder;
};
