#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "vel/runtime/start/fls_emulator.h"
#include "vel/runtime/start/kernel32_compat.h"

using namespace NMSVCRuntime;

namespace
{
	// The order must follow the layout of g_Kernel32Cells, because the tests use one index for
	// both: index 0 is FlsAlloc, 7 is GetLocaleInfoEx and 8 is GetTickCount64.
	char const *const g_CellNames[mc_nKernel32Cells] = {"FlsAlloc", "FlsFree", "FlsGetValue", "FlsSetValue", "GetUserDefaultLocaleName",
		"IsValidLocaleName", "LCMapStringEx", "GetLocaleInfoEx", "GetTickCount64", "EnumSystemLocalesEx", "CompareStringEx", "GetTimeFormatEx",
		"GetDateFormatEx", "InitializeCriticalSectionEx", "InitOnceExecuteOnce"};

	// Views the structure of typed function pointers as an array, so a loop can compare the cells.
	// This holds as long as the structure contains nothing but pointers, mc_nKernel32Cells of
	// them.
	void *const *fg_Cells()
	{
		return reinterpret_cast<void *const *>(&g_Kernel32Cells);
	}

	// GetModuleHandleW takes no reference on the module, so there is nothing to release. A missing
	// export gives null.
	void *fg_Export(char const *_pName)
	{
		return reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32"), _pName));
	}

	// Drops the signature, so that functions of different types can be compared with the untyped
	// cells.
	template <typename t_CFunction>
	void *fg_Address(t_CFunction _fFunction)
	{
		return reinterpret_cast<void *>(_fFunction);
	}

	// Turns a failed call into a visible marker, so that it cannot be mistaken for an empty but
	// valid answer.
	std::wstring fg_LocaleInfo(int(WINAPI *_fGetLocaleInfoEx)(LPCWSTR, LCTYPE, LPWSTR, int), wchar_t const *_pName, LCTYPE _Type)
	{
		wchar_t Buffer[256] = {};
		int Length = _fGetLocaleInfoEx(_pName, _Type, Buffer, 256);
		return Length > 0 ? std::wstring(Buffer) : std::wstring(L"<error>");
	}
}

// First in this file: the system has every export, so every cell holds it and no emulator is built.
TEST(Kernel32Compat, CellsHoldTheExports)
{
	EXPECT_TRUE(fg_PatchKernel32Cells());
	// With this flag at 0 the switch further down leaves the FlsAlloc cell alone; the next test
	// has it at 1 and sees four cells replaced.
	EXPECT_EQ(g_bFlsAllocMissing, 0);
	for (int i = 0; i < mc_nKernel32Cells; ++i)
	{
		// Asserted first, since two null pointers would also compare equal in the check that
		// follows.
		ASSERT_NE(fg_Export(g_CellNames[i]), nullptr) << g_CellNames[i];
		EXPECT_EQ(fg_Cells()[i], fg_Export(g_CellNames[i])) << g_CellNames[i];
	}
	fg_SwitchToFlsEmulator();
	EXPECT_FALSE(CFlsEmulator::fs_IsConstructed());
	EXPECT_EQ(fg_Cells()[0], fg_Export("FlsAlloc"));
}

// An older system stands in: every export missing gives every fallback, and the fiber-storage cells
// then switch to the emulator, which works through them.
TEST(Kernel32Compat, CellsFallBackAndSwitchToTheEmulator)
{
	// Patching succeeds even when the lookup finds nothing, because each cell has a fallback to
	// take.
	EXPECT_TRUE(NPrivate::fg_PatchKernel32Cells([](HMODULE, char const *) -> void * { return nullptr; }));
	EXPECT_EQ(g_bFlsAllocMissing, 1);
	// Same order as g_CellNames. The first four are the emulator's plain entry points, which the
	// switch later exchanges for the Emulated ones.
	void *const Fallbacks[mc_nKernel32Cells] = {fg_Address(CFlsEmulator::fs_FlsAlloc), fg_Address(CFlsEmulator::fs_FlsFree),
		fg_Address(CFlsEmulator::fs_FlsGetValue), fg_Address(CFlsEmulator::fs_FlsSetValue), fg_Address(fg_FallbackGetUserDefaultLocaleName),
		fg_Address(fg_FallbackIsValidLocaleName), fg_Address(fg_FallbackLCMapStringEx), fg_Address(fg_FallbackGetLocaleInfoEx),
		fg_Address(fg_FallbackGetTickCount64), fg_Address(fg_FallbackEnumSystemLocalesEx), fg_Address(fg_FallbackCompareStringEx),
		fg_Address(fg_FallbackGetTimeFormatEx), fg_Address(fg_FallbackGetDateFormatEx), fg_Address(fg_FallbackInitializeCriticalSectionEx),
		fg_Address(fg_FallbackInitOnceExecuteOnce)};
	for (int i = 0; i < mc_nKernel32Cells; ++i)
		EXPECT_EQ(fg_Cells()[i], Fallbacks[i]) << g_CellNames[i];

	fg_SwitchToFlsEmulator();
	// The switch itself has built the emulator; no slot has been requested through the cells yet.
	EXPECT_TRUE(CFlsEmulator::fs_IsConstructed());
	EXPECT_EQ(fg_Cells()[0], fg_Address(CFlsEmulator::fs_FlsAllocEmulated));
	EXPECT_EQ(fg_Cells()[1], fg_Address(CFlsEmulator::fs_FlsFreeEmulated));
	EXPECT_EQ(fg_Cells()[2], fg_Address(CFlsEmulator::fs_FlsGetValueEmulated));
	EXPECT_EQ(fg_Cells()[3], fg_Address(CFlsEmulator::fs_FlsSetValueEmulated));
	// From here the calls go through the cells, as a user of the table would make them. The
	// emulator has 128 slots, so a failed allocation (0xFFFFFFFF) also fails this range check.
	DWORD Slot = g_Kernel32Cells.m_fFlsAlloc(nullptr);
	ASSERT_LT(Slot, 128u);
	EXPECT_TRUE(g_Kernel32Cells.m_fFlsSetValue(Slot, reinterpret_cast<void *>(0x44)));
	EXPECT_EQ(g_Kernel32Cells.m_fFlsGetValue(Slot), reinterpret_cast<void *>(0x44));
	EXPECT_EQ(FlsGetValue(0), nullptr); // the system's own storage is another thing
	EXPECT_TRUE(g_Kernel32Cells.m_fFlsFree(Slot));

	// Only the missing export is replaced.
	EXPECT_TRUE(NPrivate::fg_PatchKernel32Cells([](HMODULE _hModule, char const *_pName) -> void *
		{ return std::string(_pName) == "GetTickCount64" ? nullptr : reinterpret_cast<void *>(GetProcAddress(_hModule, _pName)); }));
	// The flag is worked out anew by each patch: it was 1 after the lookup that found nothing and
	// is 0 again now that FlsAlloc is found.
	EXPECT_EQ(g_bFlsAllocMissing, 0);
	EXPECT_EQ(fg_Cells()[8], fg_Address(fg_FallbackGetTickCount64));
	// The neighbour of the replaced cell still holds its export, so one missing name does not
	// disturb the others.
	EXPECT_EQ(fg_Cells()[7], fg_Export("GetLocaleInfoEx"));

	// The table is shared by the whole process, so the real exports are restored before other
	// tests run.
	EXPECT_TRUE(fg_PatchKernel32Cells());
}

// The aliases map to the fixed user-default, invariant and system-default identifiers, and must
// match exactly, including case. Numbers may be decimal, 0x or 0b: 1033 and 0x409 are the same
// locale. The zero-padded form is read as hexadecimal, so 00000409 gives 0x409 and not decimal
// 409. Anything else, real names such as en-US included, gives LCID(-1).
TEST(Kernel32Compat, LocaleNameToLCID)
{
	struct CCase
	{
		wchar_t const *m_pName;
		LCID m_Expected;
	};
	CCase const Cases[] = {
		{nullptr, 0x0400},
		{L"", 0x007F},
		{L"!x-sys-default-locale", 0x0800},
		{L"!x-sys-default-localeX", LCID(-1)},
		{L"!X-SYS-DEFAULT-LOCALE", LCID(-1)},
		{L"1033", 1033},
		{L"0x409", 0x409},
		{L"0b101", 5},
		{L"en-US", LCID(-1)},
		{L"00000409", 0x409}, // the form the enumeration fallback hands out
		{L"0000040C", 0x40C},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_LocaleNameToLCID(Case.m_pName), Case.m_Expected) << (Case.m_pName ? Case.m_pName : L"(null)");
}

TEST(Kernel32Compat, UserDefaultLocaleName)
{
	// The fallback writes the identifier as decimal text instead of a language name. For 1033 that
	// is four characters, and the returned length is 5 because it counts the terminator.
	std::wstring Expected = std::to_wstring(GetUserDefaultLCID());
	int Length = int(Expected.size());
	wchar_t Buffer[32];

	EXPECT_EQ(fg_FallbackGetUserDefaultLocaleName(Buffer, 32), Length + 1);
	EXPECT_EQ(std::wstring(Buffer), Expected);
	// The smallest buffer that fits: the digits plus the terminator.
	EXPECT_EQ(fg_FallbackGetUserDefaultLocaleName(Buffer, Length + 1), Length + 1);

	// One character too short, no room at all, and no buffer despite a claimed length. All three
	// must fail in the same way.
	for (auto [pBuffer, BufferLength] : {std::pair<wchar_t *, int>{Buffer, Length}, {Buffer, 0}, {nullptr, 32}})
	{
		// Cleared first, so the error code checked below must come from this call and not from the
		// previous round.
		SetLastError(0);
		EXPECT_EQ(fg_FallbackGetUserDefaultLocaleName(pBuffer, BufferLength), 0);
		EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
	}

	// The fallback's name works in the other fallbacks and means what the system's name means.
	fg_FallbackGetUserDefaultLocaleName(Buffer, 32);
	EXPECT_EQ(fg_LocaleInfo(fg_FallbackGetLocaleInfoEx, Buffer, LOCALE_SENGLISHLANGUAGENAME),
		fg_LocaleInfo(GetLocaleInfoEx, LOCALE_NAME_USER_DEFAULT, LOCALE_SENGLISHLANGUAGENAME));
	EXPECT_TRUE(fg_FallbackIsValidLocaleName(Buffer));
}

// The locale fallbacks against the system's functions, for the names both understand.
TEST(Kernel32Compat, LocaleFallbacksMatchTheSystem)
{
	SYSTEMTIME Time = {};
	Time.wYear = 2026;
	Time.wMonth = 12;
	Time.wDay = 14;
	Time.wDayOfWeek = 1;
	// An hour past noon tells a 24-hour picture from a 12-hour one, and the one-digit minute and
	// second show the zero padding.
	Time.wHour = 17;
	Time.wMinute = 5;
	Time.wSecond = 9;

	// Wine's own functions do not take the system-default alias: the system's name for that locale
	// stands in for it on their side.
	wchar_t SystemDefault[LOCALE_NAME_MAX_LENGTH] = {};
	ASSERT_GT(GetSystemDefaultLocaleName(SystemDefault, LOCALE_NAME_MAX_LENGTH), 0);
	for (auto [pName, pSystemName] : std::initializer_list<std::pair<wchar_t const *, wchar_t const *>>{
			 {LOCALE_NAME_USER_DEFAULT, LOCALE_NAME_USER_DEFAULT}, {LOCALE_NAME_INVARIANT, LOCALE_NAME_INVARIANT}, {LOCALE_NAME_SYSTEM_DEFAULT, SystemDefault}})
	{
		// The user default is a null pointer and the invariant locale an empty string, so both
		// need readable text for failure messages.
		std::wstring Label = pName ? (pName[0] ? pName : L"(invariant)") : L"(user default)";
		wchar_t Ours[128] = {}, Theirs[128] = {};

		wchar_t const Source[] = L"Mixed Case \u00DF\u00E9";
		// A source length of -1 means null-terminated, and the returned length then includes the
		// terminator.
		int OursLength = fg_FallbackLCMapStringEx(pName, LCMAP_UPPERCASE, Source, -1, Ours, 128, nullptr, nullptr, 0);
		int TheirsLength = LCMapStringEx(pSystemName, LCMAP_UPPERCASE, Source, -1, Theirs, 128, nullptr, nullptr, 0);
		EXPECT_GT(OursLength, 0) << Label;
		EXPECT_EQ(OursLength, TheirsLength) << Label;
		EXPECT_EQ(std::wstring(Ours), std::wstring(Theirs)) << Label;

		// Covers less, equal and greater, plus a pair that differs in case alone, compared without
		// the ignore-case flag. The return values are compared directly, so the fallback must use
		// the system's result codes.
		for (auto [pLeft, pRight, Flags] : {std::tuple<wchar_t const *, wchar_t const *, DWORD>{L"abc", L"ABD", NORM_IGNORECASE},
				 {L"abc", L"ABC", NORM_IGNORECASE}, {L"b", L"a", 0}, {L"abc", L"ABC", 0}})
		{
			EXPECT_EQ(fg_FallbackCompareStringEx(pName, Flags, pLeft, -1, pRight, -1, nullptr, nullptr, 0),
				CompareStringEx(pSystemName, Flags, pLeft, -1, pRight, -1, nullptr, nullptr, 0))
				<< Label << L" " << pLeft << L" " << pRight;
		}

		EXPECT_EQ(fg_LocaleInfo(fg_FallbackGetLocaleInfoEx, pName, LOCALE_SENGLISHLANGUAGENAME),
			fg_LocaleInfo(GetLocaleInfoEx, pSystemName, LOCALE_SENGLISHLANGUAGENAME))
			<< Label;

		// Both buffers still hold the upper-cased text, so each call's success is checked before
		// the contents are compared.
		EXPECT_GT(fg_FallbackGetDateFormatEx(pName, DATE_LONGDATE, &Time, nullptr, Ours, 128, nullptr), 0) << Label;
		EXPECT_GT(GetDateFormatEx(pSystemName, DATE_LONGDATE, &Time, nullptr, Theirs, 128, nullptr), 0) << Label;
		EXPECT_EQ(std::wstring(Ours), std::wstring(Theirs)) << Label;

		// The explicit picture with quoted colons keeps the locale's own separator out of the
		// result, which is why one literal can be expected for all three locales.
		EXPECT_GT(fg_FallbackGetTimeFormatEx(pName, 0, &Time, L"HH':'mm':'ss", Ours, 128), 0) << Label;
		EXPECT_GT(GetTimeFormatEx(pSystemName, 0, &Time, L"HH':'mm':'ss", Theirs, 128), 0) << Label;
		EXPECT_EQ(std::wstring(Ours), std::wstring(Theirs)) << Label;
		EXPECT_EQ(std::wstring(Ours), L"17:05:09");
	}

	// The fallback understands numbers and the system understands names, so the valid examples
	// differ while the bogus name is refused by both.
	EXPECT_TRUE(fg_FallbackIsValidLocaleName(L"1033"));
	EXPECT_TRUE(IsValidLocaleName(L"en-US"));
	EXPECT_FALSE(fg_FallbackIsValidLocaleName(L"xx-bogus"));
	EXPECT_FALSE(IsValidLocaleName(L"xx-bogus"));
}

TEST(Kernel32Compat, TickCount64)
{
	ULONGLONG System = GetTickCount64();
	ULONGLONG Ours = fg_FallbackGetTickCount64();
	EXPECT_LE(Ours, 0xFFFFFFFFull); // 32 bits widened: it wraps
	// The system is read first, so the difference counts forward. Unsigned 32-bit subtraction
	// keeps it right across a wrap: 0x00000010 - 0xFFFFFFF0 is 0x20, or 32 ms.
	EXPECT_LT(uint32_t(uint32_t(Ours) - uint32_t(System)), 1000u);
}

namespace
{
	// Travels through the enumeration's LPARAM. A negative m_StopAfter means no limit, and the
	// initial values of the two Seen fields differ from what the callback should receive.
	struct CEnumState
	{
		std::vector<std::wstring> m_Locales;
		int m_StopAfter = -1;
		LPARAM m_ParameterSeen = 0;
		DWORD m_FlagsSeen = 0xFFFF;
	};

	BOOL CALLBACK fg_CollectLocale(LPWSTR _pLocale, DWORD _Flags, LPARAM _Parameter)
	{
		CEnumState &State = *reinterpret_cast<CEnumState *>(_Parameter);
		State.m_Locales.push_back(_pLocale);
		State.m_ParameterSeen = _Parameter;
		State.m_FlagsSeen = _Flags;
		// Tested after the push, so a limit of 2 continues at size 1 and stops at size 2, leaving
		// exactly two entries.
		return State.m_StopAfter < 0 || int(State.m_Locales.size()) < State.m_StopAfter;
	}

	// The callback of EnumSystemLocalesW has no user parameter, so the count has to live in a
	// global and be reset before an enumeration.
	int g_nSystemLocales = 0;
	BOOL CALLBACK fg_CountLocale(LPWSTR)
	{
		++g_nSystemLocales;
		return TRUE;
	}
}

TEST(Kernel32Compat, LocaleEnumeration)
{
	CEnumState State;
	EXPECT_TRUE(fg_FallbackEnumSystemLocalesEx(fg_CollectLocale, LCID_SUPPORTED, reinterpret_cast<LPARAM>(&State), nullptr));
	g_nSystemLocales = 0;
	EnumSystemLocalesW(fg_CountLocale, LCID_SUPPORTED);
	EXPECT_EQ(int(State.m_Locales.size()), g_nSystemLocales);
	EXPECT_GT(g_nSystemLocales, 0);
	EXPECT_EQ(State.m_ParameterSeen, reinterpret_cast<LPARAM>(&State));
	EXPECT_EQ(State.m_FlagsSeen, DWORD(LCID_SUPPORTED));

	// Every name has the system's eight-digit form, and names a locale the other fallbacks accept.
	bool bEnglish = false;
	for (std::wstring const &Locale : State.m_Locales)
	{
		EXPECT_EQ(Locale.size(), 8u) << Locale;
		EXPECT_NE(fg_LocaleNameToLCID(Locale.c_str()), LCID(-1)) << Locale;
		if (Locale == L"00000409")
		{
			bEnglish = true;
			EXPECT_TRUE(fg_FallbackIsValidLocaleName(Locale.c_str()));
			EXPECT_EQ(fg_LocaleInfo(fg_FallbackGetLocaleInfoEx, Locale.c_str(), LOCALE_SENGLISHLANGUAGENAME), L"English");
		}
	}
	// Without this, the checks inside the branch above could be skipped unnoticed if the locale
	// never came up.
	EXPECT_TRUE(bEnglish);

	// The callback's FALSE ends the enumeration.
	CEnumState Stopping;
	Stopping.m_StopAfter = 2;
	fg_FallbackEnumSystemLocalesEx(fg_CollectLocale, LCID_SUPPORTED, reinterpret_cast<LPARAM>(&Stopping), nullptr);
	EXPECT_EQ(Stopping.m_Locales.size(), 2u);
}

TEST(Kernel32Compat, InitializeCriticalSectionEx)
{
	CRITICAL_SECTION Ours, Theirs;
	ASSERT_TRUE(fg_FallbackInitializeCriticalSectionEx(&Ours, 4000, 0));
	ASSERT_TRUE(InitializeCriticalSectionEx(&Theirs, 4000, 0));
	// Compares the low 24 bits, leaving any difference in the upper byte of the field out of the
	// test.
	EXPECT_EQ(Ours.SpinCount & 0xFFFFFF, Theirs.SpinCount & 0xFFFFFF);

	EnterCriticalSection(&Ours);
	EnterCriticalSection(&Ours); // recursive, like any section
	// Starts as TRUE, so the final check passes only if the other thread really tried and was
	// refused.
	BOOL bOtherGotIt = TRUE;
	// The attempt needs a second thread, because the owner would simply enter once more.
	HANDLE hThread = CreateThread(
		nullptr, 0,
		[](void *_pContext) -> DWORD
		{
			auto &Context = *static_cast<std::pair<CRITICAL_SECTION *, BOOL *> *>(_pContext);
			*Context.second = TryEnterCriticalSection(Context.first);
			return 0;
		},
		new std::pair<CRITICAL_SECTION *, BOOL *>(&Ours, &bOtherGotIt), 0, nullptr);
	// The thread uses the section and the result variable on this stack frame, so it must end
	// before either is read or goes away.
	WaitForSingleObject(hThread, INFINITE);
	CloseHandle(hThread);
	EXPECT_FALSE(bOtherGotIt);
	// One leave for each of the two enters; the section must be unowned before it is deleted.
	LeaveCriticalSection(&Ours);
	LeaveCriticalSection(&Ours);
	DeleteCriticalSection(&Ours);
	DeleteCriticalSection(&Theirs);
}

namespace
{
	struct COnceApi
	{
		char const *m_pName;
		BOOL(WINAPI *m_fExecuteOnce)(PINIT_ONCE, PINIT_ONCE_FN, PVOID, LPVOID *);
	};

	// Controls and records the initialiser's runs. The counter is atomic because a broken
	// once-function could let several threads run the initialiser together.
	struct COnceState
	{
		std::atomic<int> m_nRuns{0};
		bool m_bFail = false;
		void *m_pContext = nullptr;
		DWORD m_SleepMs = 0;
	};

	BOOL CALLBACK fg_OnceInit(PINIT_ONCE, PVOID _pState, PVOID *o_pContext)
	{
		COnceState &State = *static_cast<COnceState *>(_pState);
		// Counted before the failure exit, so failed attempts show up in the total too.
		++State.m_nRuns;
		if (State.m_SleepMs)
			Sleep(State.m_SleepMs);
		if (State.m_bFail)
			return FALSE;
		if (o_pContext)
			*o_pContext = State.m_pContext;
		return TRUE;
	}

	class CInitOnce : public ::testing::TestWithParam<COnceApi>
	{
	};
}

// The fallback against the system's InitOnceExecuteOnce: failure leaves the word unclaimed, success
// runs once and hands every caller the context, also under a race.
TEST_P(CInitOnce, Behaviour)
{
	auto fExecuteOnce = GetParam().m_fExecuteOnce;
	INIT_ONCE Once = INIT_ONCE_STATIC_INIT;
	COnceState State;
	// InitOnce keeps state in the low two bits of its word, so a context value must have them
	// clear, as this one and 0x5670 below do.
	State.m_pContext = reinterpret_cast<void *>(0x12340);
	void *pContext = nullptr;

	State.m_bFail = true;
	EXPECT_FALSE(fExecuteOnce(&Once, fg_OnceInit, &State, &pContext));
	EXPECT_FALSE(fExecuteOnce(&Once, fg_OnceInit, &State, &pContext));
	// Both failed calls ran the initialiser, so a failure lets the next call try again.
	EXPECT_EQ(State.m_nRuns, 2);

	State.m_bFail = false;
	EXPECT_TRUE(fExecuteOnce(&Once, fg_OnceInit, &State, &pContext));
	EXPECT_EQ(pContext, State.m_pContext);
	// Cleared so that the next check proves the call delivered the stored context although the
	// initialiser no longer runs.
	pContext = nullptr;
	EXPECT_TRUE(fExecuteOnce(&Once, fg_OnceInit, &State, &pContext));
	EXPECT_EQ(pContext, State.m_pContext);
	EXPECT_TRUE(fExecuteOnce(&Once, fg_OnceInit, &State, nullptr));
	// Two failures plus one success; the two calls after the success added nothing.
	EXPECT_EQ(State.m_nRuns, 3);

	INIT_ONCE Raced = INIT_ONCE_STATIC_INIT;
	COnceState RaceState;
	RaceState.m_pContext = reinterpret_cast<void *>(0x5670);
	// Keeps the first initialiser busy long enough for other threads to arrive while it is still
	// running.
	RaceState.m_SleepMs = 30;
	struct CRacer
	{
		decltype(fExecuteOnce) m_fExecuteOnce;
		INIT_ONCE *m_pOnce;
		COnceState *m_pState;
		void *m_pContext;
		BOOL m_Result;
	};
	// Sized once and never grown, since each thread holds a pointer to its element. The null
	// context and FALSE result are replaced by the thread itself.
	std::vector<CRacer> Racers(8, CRacer{fExecuteOnce, &Raced, &RaceState, nullptr, FALSE});
	std::vector<HANDLE> Threads;
	for (CRacer &Racer : Racers)
	{
		Threads.push_back(CreateThread(
			nullptr, 0,
			[](void *_pRacer) -> DWORD
			{
				CRacer &Racer = *static_cast<CRacer *>(_pRacer);
				Racer.m_Result = Racer.m_fExecuteOnce(Racer.m_pOnce, fg_OnceInit, Racer.m_pState, &Racer.m_pContext);
				return 0;
			},
			&Racer, 0, nullptr));
	}
	// Waits for all eight threads, within the 64 handles one such call accepts. The racers and
	// their shared state live on this frame and are read right after.
	WaitForMultipleObjects(DWORD(Threads.size()), Threads.data(), TRUE, INFINITE);
	for (HANDLE hThread : Threads)
		CloseHandle(hThread);
	// Losers of the race must wait for the winner: each reports success with the winner's context,
	// without a second run.
	EXPECT_EQ(RaceState.m_nRuns, 1);
	for (CRacer const &Racer : Racers)
	{
		EXPECT_TRUE(Racer.m_Result);
		EXPECT_EQ(Racer.m_pContext, RaceState.m_pContext);
	}
}

// Runs the same expectations on both implementations, so a wrong expectation shows up against the
// system too. The name becomes part of the test's name and so must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Kernel32Compat, CInitOnce,
	::testing::Values(COnceApi{"Fallback", fg_FallbackInitOnceExecuteOnce}, COnceApi{"System", InitOnceExecuteOnce}),
	[](::testing::TestParamInfo<COnceApi> const &_Info) { return std::string(_Info.param.m_pName); });
