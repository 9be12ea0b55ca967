/*
 * Reserves, commits and releases address space through the Windows virtual memory calls. System
 * limits are read once on first use, and the allocation function fetches them before anything else
 * because the helpers below read the shared record directly. An allocation rounds its size, makes
 * one or more attempts guided by the address hint, and for an aligned request repeats until the
 * base fits. Allocation and commit failures become exceptions with the system's text, while
 * decommit and release report false instead.
 */
#include "vel/core/memory/virtual_memory.h"

#include <windows.h>

#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NSys
{
	namespace
	{
		using FVirtualAllocExNuma = LPVOID(WINAPI *)(HANDLE, LPVOID, SIZE_T, DWORD, DWORD, DWORD);
		using FGetLargePageMinimum = SIZE_T(WINAPI *)();

		// Written only inside the one-time initialisation and constant afterwards, so readers need
		// no lock once fg_GetVirtualMemoryInfo has returned.
		CVirtualMemoryInfo g_Info = {};
		INIT_ONCE g_InfoOnce = INIT_ONCE_STATIC_INIT;
		volatile LONG g_bAddressHintsOff = 0;

		// The large-page privilege is asked for at most once; a refusal is remembered as well.
		SRWLOCK g_PrivilegeLock = SRWLOCK_INIT;
		volatile LONG g_bPrivilegeTried = 0;
		volatile LONG g_bPrivilegeResult = 0;

		// Returning TRUE marks the initialisation as done; FALSE would make the next caller run it
		// again.
		BOOL CALLBACK fg_InitInfo(PINIT_ONCE, PVOID, PVOID *) noexcept
		{
			SYSTEM_INFO SystemInfo;
			GetSystemInfo(&SystemInfo);
			// A zero unit would turn the rounding mask into all ones, so a missing value is
			// replaced by 64 KiB, and the page size below by 4 KiB.
			g_Info.m_AllocationGranularity = SystemInfo.dwAllocationGranularity ? SystemInfo.dwAllocationGranularity : 0x10000;
			g_Info.m_PageSize = SystemInfo.dwPageSize ? SystemInfo.dwPageSize : 0x1000;
			// Starts at the ordinary page size, so on a system without large pages this value does
			// not raise the allocation unit.
			g_Info.m_LargePageSize = g_Info.m_PageSize;
			HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
			if (hKernel)
			{
				auto fGetLargePageMinimum = reinterpret_cast<FGetLargePageMinimum>(reinterpret_cast<void *>(GetProcAddress(hKernel, "GetLargePageMinimum")));
				if (fGetLargePageMinimum)
				{
					// Returns 0 when large pages are unsupported, which fails the size comparison
					// below. The upper bound keeps the value within the 32-bit field.
					SIZE_T Minimum = fGetLargePageMinimum();
					// Only a power of two is usable as a rounding unit.
					if (Minimum > g_Info.m_LargePageSize && Minimum <= 0x80000000u && (Minimum & (Minimum - 1)) == 0)
						g_Info.m_LargePageSize = uint32_t(Minimum);
				}
				g_Info.m_pVirtualAllocExNuma = reinterpret_cast<void *>(GetProcAddress(hKernel, "VirtualAllocExNuma"));
			}
			return TRUE;
		}

		// Formats "Windows returned an error from X: {}" with the system's text for the code and throws.
		[[noreturn]] void fg_ThrowMemoryError(char const *_pPattern, char const *_pFunction, int32_t _Line, DWORD _ErrorCode)
		{
			// The error code arrives as a parameter because calls made while building the text
			// could overwrite the thread's last error.
			NStr::TCStrImp_Fixed<char, 256> ErrorText = fg_GetSystemErrorStr(_ErrorCode);
			NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> Format(_pPattern);
			Format.f_AddArgument(ErrorText);
			NStr::TCStrImp_Fixed<char, 256> Message = Format.f_GetStr();
			throw NException::CExceptionMemory(NException::CExceptionMemory::mc_pClassName, __FILE__, _Line, _pFunction, Message);
		}

		void *fg_VirtualAllocCall(void *_pAddress, umint _Size, uint32_t _Type, bool _bNuma, uint32_t _NumaNode) noexcept
		{
			if (_bNuma)
			{
				// Not checked for null here: _bNuma may be true only if the pointer was found,
				// which fg_AllocVirtualMemory ensures.
				auto fVirtualAllocExNuma = reinterpret_cast<FVirtualAllocExNuma>(g_Info.m_pVirtualAllocExNuma);
				return fVirtualAllocExNuma(GetCurrentProcess(), _pAddress, SIZE_T(_Size), _Type, PAGE_READWRITE, _NumaNode);
			}
			return VirtualAlloc(_pAddress, SIZE_T(_Size), _Type, PAGE_READWRITE);
		}

		// One attempt: the hint decides where to look; a refused large-page request is retried without large pages.
		void *fg_VirtualAllocAttempt(uintptr_t _Hint, void *_pSecond, umint _Size, uint32_t _Type, bool _bNuma, uint32_t _NumaNode) noexcept
		{
			void *pBase;
			// _pSecond is null while any place will do, and the aligned address once an aligned
			// request has found room. The top hints pass it instead of their own value, since 2 is
			// a marker and not an address.
			if (_Hint == mc_AddressHintTop || _Hint == mc_AddressHintTop2)
			{
				pBase = fg_VirtualAllocCall(_pSecond, _Size, _Type | mc_MemTopDown, _bNuma, _NumaNode);
				if (!pBase && (_Type & mc_MemLargePages))
					pBase = fg_VirtualAllocCall(_pSecond, _Size, (_Type & ~mc_MemLargePages) | mc_MemTopDown, _bNuma, _NumaNode);
				return pBase;
			}
			if (_Hint != mc_AddressHintBottom)
			{
				// An exact address gets one try with the full type. If it is refused, the order is
				// _pSecond with large pages, then _pSecond without them.
				pBase = fg_VirtualAllocCall(reinterpret_cast<void *>(_Hint), _Size, _Type, _bNuma, _NumaNode);
				if (pBase)
					return pBase;
			}
			pBase = fg_VirtualAllocCall(_pSecond, _Size, _Type, _bNuma, _NumaNode);
			if (!pBase && (_Type & mc_MemLargePages))
				pBase = fg_VirtualAllocCall(_pSecond, _Size, _Type & ~mc_MemLargePages, _bNuma, _NumaNode);
			return pBase;
		}
	}

	CVirtualMemoryInfo const &fg_GetVirtualMemoryInfo() noexcept
	{
		// Threads arriving during the first call wait until it completes, so none sees a
		// half-filled record.
		InitOnceExecuteOnce(&g_InfoOnce, fg_InitInfo, nullptr, nullptr);
		return g_Info;
	}

	umint fg_GetAllocationUnit(uint32_t _AllocationType) noexcept
	{
		CVirtualMemoryInfo const &Info = fg_GetVirtualMemoryInfo();
		umint Unit = Info.m_AllocationGranularity;
		// With 2 MiB large pages the unit becomes 2 MiB; with the 4 KiB default it stays at the 64
		// KiB granularity.
		if ((_AllocationType & mc_MemLargePages) && Info.m_LargePageSize > Unit)
			Unit = Info.m_LargePageSize;
		return Unit;
	}

	void fg_SetAddressHintsOff(bool _bOff) noexcept
	{
		InterlockedExchange(&g_bAddressHintsOff, _bOff ? 1 : 0);
	}

	bool fg_GetAddressHintsOff() noexcept
	{
		// Exchanging 0 for 0 leaves the value as it is and serves as an atomic read.
		return InterlockedCompareExchange(&g_bAddressHintsOff, 0, 0) != 0;
	}

	void fg_Mem_VirtualCommit(void *_pAddress, umint _Size)
	{
		// The last error is read while the arguments are evaluated, before the throwing helper
		// makes calls of its own.
		if (!VirtualAlloc(_pAddress, SIZE_T(_Size), MEM_COMMIT, PAGE_READWRITE))
			fg_ThrowMemoryError("Windows returned an error from VirtualAlloc: {}", "NVel::NSys::fg_Mem_VirtualCommit", __LINE__, GetLastError());
	}

	bool fg_Mem_VirtualDecommit(void *_pAddress, umint _Size) noexcept
	{
		return VirtualFree(_pAddress, SIZE_T(_Size), MEM_DECOMMIT) != 0;
	}

	bool fg_Mem_VirtualFree(void *_pAddress, umint, uint32_t) noexcept
	{
		if (!_pAddress)
			return true;
		// MEM_RELEASE demands size 0 and the base address of the reservation, which is why the
		// caller's size is not passed on.
		return VirtualFree(_pAddress, 0, MEM_RELEASE) != 0;
	}

	bool fg_EnablePrivilege(wchar_t const *_pName) noexcept
	{
		HANDLE hToken = nullptr;
		if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken))
			return false;
		bool bResult = false;
		TOKEN_PRIVILEGES Privileges = {};
		if (LookupPrivilegeValueW(nullptr, _pName, &Privileges.Privileges[0].Luid))
		{
			Privileges.PrivilegeCount = 1;
			Privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
			// Success without the privilege assigned sets ERROR_NOT_ALL_ASSIGNED: that is a refusal too.
			BOOL bAdjusted = AdjustTokenPrivileges(hToken, FALSE, &Privileges, 0, nullptr, nullptr);
			bResult = bAdjusted && GetLastError() == 0;
		}
		CloseHandle(hToken);
		return bResult;
	}

	bool fg_TryEnableLockMemoryPrivilege() noexcept
	{
		// Fast path without the lock. It is valid because the result is stored before the tried
		// flag, so a thread that sees the flag also sees the result.
		if (InterlockedCompareExchange(&g_bPrivilegeTried, 0, 0))
			return InterlockedCompareExchange(&g_bPrivilegeResult, 0, 0) != 0;
		AcquireSRWLockExclusive(&g_PrivilegeLock);
		bool bResult;
		// Checked again under the lock: another thread may have finished the attempt while this
		// one waited.
		if (g_bPrivilegeTried)
			bResult = g_bPrivilegeResult != 0;
		else
		{
			bResult = fg_EnablePrivilege(L"SeLockMemoryPrivilege");
			InterlockedExchange(&g_bPrivilegeResult, bResult ? 1 : 0);
			InterlockedExchange(&g_bPrivilegeTried, 1);
		}
		ReleaseSRWLockExclusive(&g_PrivilegeLock);
		return bResult;
	}
}

// Without an alignment one attempt decides. With one, the loop tries the rounded size, then an
// over-sized region, then the aligned address inside it. For 4 MiB aligned to 4 MiB, a base of
// 0x10010000 is released, 8 MiB is reserved and released, and if that also lay at 0x10010000, the
// final try is at 0x10400000.
void *fg_AllocVirtualMemory(NVel::umint &io_Size, void *_pAddress, uint32_t _AllocationType, uint32_t _NumaNode, NVel::umint _Alignment)
{
	using namespace NVel;
	using namespace NVel::NSys;

	NSys::CVirtualMemoryInfo const &Info = fg_GetVirtualMemoryInfo();
	umint Size = io_Size ? io_Size : Info.m_AllocationGranularity;
	// Switching hints off also discards an exact address, not just the bottom hint.
	uintptr_t Hint = fg_GetAddressHintsOff() ? mc_AddressHintTop : reinterpret_cast<uintptr_t>(_pAddress);
	bool bNuma = _NumaNode != mc_NumaNodeNone && Info.m_pVirtualAllocExNuma;
	char const *pPattern = bNuma ? "Windows returned an error from VirtualAllocExNuma: {}" : "Windows returned an error from VirtualAlloc: {}";

	// An alignment that is not a power of two cannot be honoured.
	if (_Alignment & (_Alignment - 1))
		fg_ThrowMemoryError(pPattern, "fg_AllocVirtualMemory", __LINE__, ERROR_INVALID_PARAMETER);

	umint Unit = fg_GetAllocationUnit(_AllocationType);
	// Both values are powers of two, so the larger is a multiple of the smaller and one rounding
	// satisfies both.
	umint Multiple = _Alignment > Unit ? _Alignment : Unit;
	umint Rounded;
	// A size near 2^64 must not wrap into a small reservation.
	if (!fg_RoundUpToMultiple(Size, Multiple, Rounded))
		fg_ThrowMemoryError(pPattern, "fg_AllocVirtualMemory", __LINE__, ERROR_NOT_ENOUGH_MEMORY);

	// Aligned requests may reserve and release several regions, so committing waits until the
	// final one is held.
	uint32_t AttemptType = _Alignment ? (_AllocationType & ~mc_MemCommit) : _AllocationType;
	umint AttemptSize = Rounded;
	void *pSecond = nullptr;
	void *pBase;
	uintptr_t AttemptHint = Hint;
	for (;;)
	{
		pBase = fg_VirtualAllocAttempt(AttemptHint, pSecond, AttemptSize, AttemptType, bNuma, _NumaNode);
		// An exact address is tried once: a misaligned one would otherwise be handed out again on
		// every retry of an aligned request, and the search would never end.
		if (AttemptHint > mc_AddressHintTop2)
			AttemptHint = mc_AddressHintBottom;
		if (!pBase)
		{
			// Saved first, because any later system call may replace it.
			DWORD Error = GetLastError();
			if (_Alignment && pSecond)
			{
				// Lost the fitting reservation to another thread: look for room again.
				pSecond = nullptr;
				if (Rounded > ~umint(0) - _Alignment)
					fg_ThrowMemoryError(pPattern, "fg_AllocVirtualMemory", __LINE__, ERROR_NOT_ENOUGH_MEMORY);
				AttemptSize = Rounded + _Alignment;
				continue;
			}
			fg_ThrowMemoryError(pPattern, "fg_AllocVirtualMemory", __LINE__, Error);
		}
		if (!_Alignment)
			break;
		// An over-sized region is not kept even if its base happens to be aligned, since its size
		// would exceed what is reported to the caller.
		if ((reinterpret_cast<uintptr_t>(pBase) & (_Alignment - 1)) == 0 && AttemptSize == Rounded)
			break;
		// Windows releases a reservation only as a whole, so the surplus cannot be trimmed off.
		// The region is given up and its aligned part reserved anew, which leaves a gap in which
		// another thread may take it.
		VirtualFree(pBase, 0, MEM_RELEASE);
		if (AttemptSize == Rounded)
		{
			// Misaligned exact reservation: reserve enough to contain an aligned one.
			pSecond = nullptr;
			if (Rounded > ~umint(0) - _Alignment)
				fg_ThrowMemoryError(pPattern, "fg_AllocVirtualMemory", __LINE__, ERROR_NOT_ENOUGH_MEMORY);
			AttemptSize = Rounded + _Alignment;
		}
		else
		{
			// The over-sized region is released; take the aligned part of it.
			AttemptSize = Rounded;
			// Rounding up moves the base by less than _Alignment, and the region was larger by
			// exactly that much, so the rounded size still fits behind it.
			pSecond = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(pBase) + (_Alignment - 1)) & ~uintptr_t(_Alignment - 1));
		}
	}

	if (_Alignment && (_AllocationType & mc_MemCommit))
	{
		if (!VirtualAlloc(pBase, SIZE_T(Rounded), MEM_COMMIT, PAGE_READWRITE))
		{
			DWORD Error = GetLastError();
			// Not handed out, so not leaked.
			VirtualFree(pBase, 0, MEM_RELEASE);
			fg_ThrowMemoryError("Windows returned an error from VirtualAlloc: {}", "NVel::NSys::fg_Mem_VirtualCommit", __LINE__, Error);
		}
	}

	// Both ways out of the loop leave AttemptSize equal to Rounded. Writing it only here keeps the
	// caller's value intact when an exception is thrown.
	io_Size = AttemptSize;
	return pBase;
}

namespace NVel::NMem
{
	void *fg_AllocPages(umint &io_Size, void *_pAddress, uint32_t _Flags, uint32_t _NumaNode)
	{
		uint32_t Type = (_Flags & mc_AllocPages_ReserveOnly) ? NSys::mc_MemReserve : (NSys::mc_MemReserve | NSys::mc_MemCommit);
		// The privilege is asked for only when large pages are wanted. Without it the flag is
		// dropped, so the size rounds to the granularity instead of the large-page unit.
		if ((_Flags & mc_AllocPages_LargePages) && NSys::fg_TryEnableLockMemoryPrivilege())
			Type |= NSys::mc_MemLargePages;
		return fg_AllocVirtualMemory(io_Size, _pAddress, Type, _NumaNode, 0);
	}
}
