#pragma once

// The test process's own memory and threads, as the platform counts them.
//
//   int64_t Before = NVelTest::fg_PrivateBytes();   // under Wine: the process's anonymous memory (RssAnon + VmSwap)
//   int Threads = NVelTest::fg_ThreadCount();
//
// Read as PagefileUsage, the private bytes' older name: Wine's GetProcessMemoryInfo leaves PrivateUsage at
// 0, and reads PagefileUsage of the calling process from Linux's account of it (/proc/self/status: RssAnon
// and VmSwap), so it grows with the pages the process has written, not with what it reserved or
// committed; on Windows it is the commit charge. Wine's counters for another process read as nothing:
// these are for the calling process only.

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>

namespace NVelTest
{
	// -1 when they cannot be read.
	inline int64_t fg_PrivateBytes()
	{
		PROCESS_MEMORY_COUNTERS Counters{};
		Counters.cb = sizeof(Counters);
		if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &Counters, sizeof(Counters)))
			return -1;
		return int64_t(Counters.PagefileUsage);
	}

	// The threads of the calling process; -1 when they cannot be listed.
	inline int fg_ThreadCount()
	{
		HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
		if (hSnapshot == INVALID_HANDLE_VALUE)
			return -1;
		DWORD const Process = GetCurrentProcessId();
		int nThreads = 0;
		THREADENTRY32 Entry{};
		Entry.dwSize = sizeof(Entry);
		for (BOOL bMore = Thread32First(hSnapshot, &Entry); bMore; bMore = Thread32Next(hSnapshot, &Entry))
		{
			if (Entry.th32OwnerProcessID == Process)
				++nThreads;
		}
		CloseHandle(hSnapshot);
		return nThreads;
	}
}
