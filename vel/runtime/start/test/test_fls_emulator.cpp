#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "vel/core/system/static_object_registry.h"
#include "vel/runtime/start/fls_emulator.h"

namespace
{
	// The thread-detach path of start-up, which hands each ending thread to the emulator.
	void NTAPI fg_TestTlsCallback(void *, DWORD _Reason, void *)
	{
		if (_Reason == DLL_THREAD_DETACH)
			CFlsEmulator::fs_ThreadDetach();
	}

	// Values the callbacks were given, in order.
	std::mutex g_CalledLock;
	std::vector<void *> g_Called;

	void WINAPI fg_RecordCallback(void *_pValue)
	{
		std::lock_guard<std::mutex> Lock(g_CalledLock);
		g_Called.push_back(_pValue);
	}

	std::vector<void *> fg_TakeCalled()
	{
		std::lock_guard<std::mutex> Lock(g_CalledLock);
		std::vector<void *> Called;
		Called.swap(g_Called);
		std::sort(Called.begin(), Called.end());
		return Called;
	}

	void *fg_Value(uintptr_t _Value)
	{
		return reinterpret_cast<void *>(_Value);
	}

	// The emulator and the system's own functions, to hold the emulator to the same behaviour.
	struct CFlsApi
	{
		char const *m_pName;
		DWORD(WINAPI *m_fAlloc)(PFLS_CALLBACK_FUNCTION);
		BOOL(WINAPI *m_fFree)(DWORD);
		PVOID(WINAPI *m_fGet)(DWORD);
		BOOL(WINAPI *m_fSet)(DWORD, PVOID);
	};

	CFlsApi const g_Emulator = {"Emulator", CFlsEmulator::fs_FlsAlloc, CFlsEmulator::fs_FlsFree, CFlsEmulator::fs_FlsGetValue, CFlsEmulator::fs_FlsSetValue};
	CFlsApi const g_System = {"System", FlsAlloc, FlsFree, FlsGetValue, FlsSetValue};

	// Runs a function on a fresh thread and waits for its end (and so for its detach).
	template <typename t_FFunction>
	void fg_OnOtherThread(t_FFunction _fFunction)
	{
		HANDLE hThread = CreateThread(
			nullptr, 0,
			[](void *_pFunction) -> DWORD
			{
				(*static_cast<t_FFunction *>(_pFunction))();
				return 0;
			},
			&_fFunction, 0, nullptr);
		WaitForSingleObject(hThread, INFINITE);
		CloseHandle(hThread);
	}

	class CFlsBehaviour : public ::testing::TestWithParam<CFlsApi>
	{
	protected:
		void SetUp() override
		{
			fg_TakeCalled();
		}
	};
}

extern "C"
{
	__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK g_pVelTestFlsTlsCallback = fg_TestTlsCallback;
}

// First in this file: the emulator is still empty, so slots come out in order.
TEST(FlsEmulator, SlotsInOrderUntilFull)
{
	std::vector<DWORD> Slots;
	for (int i = 0; i < 128; ++i)
		Slots.push_back(CFlsEmulator::fs_FlsAlloc(nullptr));
	for (DWORD i = 0; i < 128; ++i)
		EXPECT_EQ(Slots[i], i);
	EXPECT_EQ(CFlsEmulator::fs_FlsAlloc(nullptr), 0xFFFFFFFFu);

	// A freed slot is the next one handed out, in either bitmap word.
	for (DWORD Slot : {5u, 100u})
	{
		EXPECT_TRUE(CFlsEmulator::fs_FlsFree(Slot));
		EXPECT_EQ(CFlsEmulator::fs_FlsAlloc(nullptr), Slot);
		EXPECT_EQ(CFlsEmulator::fs_FlsAlloc(nullptr), 0xFFFFFFFFu);
	}

	for (DWORD Slot : Slots)
		EXPECT_TRUE(CFlsEmulator::fs_FlsFree(Slot));
	EXPECT_EQ(CFlsEmulator::fs_FlsAlloc(nullptr), 0u);
	EXPECT_TRUE(CFlsEmulator::fs_FlsFree(0));
}

TEST(FlsEmulator, BadSlots)
{
	for (DWORD Slot : {128u, 0xFFFFFFFFu})
	{
		EXPECT_FALSE(CFlsEmulator::fs_FlsFree(Slot));
		EXPECT_FALSE(CFlsEmulator::fs_FlsSetValue(Slot, fg_Value(1)));
		EXPECT_EQ(CFlsEmulator::fs_FlsGetValue(Slot), nullptr);
	}
	// A slot nobody holds: freeing it must not release the thread storage a stale entry names.
	DWORD Slot = CFlsEmulator::fs_FlsAlloc(nullptr);
	EXPECT_TRUE(CFlsEmulator::fs_FlsFree(Slot));
	EXPECT_FALSE(CFlsEmulator::fs_FlsFree(Slot));
	EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
	EXPECT_FALSE(CFlsEmulator::fs_FlsSetValue(Slot, fg_Value(1)));
}

TEST_P(CFlsBehaviour, ValuesArePerThread)
{
	CFlsApi const &Api = GetParam();
	DWORD Slot = Api.m_fAlloc(nullptr);
	ASSERT_NE(Slot, 0xFFFFFFFFu);
	EXPECT_EQ(Api.m_fGet(Slot), nullptr);
	EXPECT_TRUE(Api.m_fSet(Slot, fg_Value(0x100)));
	EXPECT_EQ(Api.m_fGet(Slot), fg_Value(0x100));

	void *pSeen = fg_Value(1);
	void *pOwn = nullptr;
	fg_OnOtherThread(
		[&]
		{
			pSeen = Api.m_fGet(Slot);
			Api.m_fSet(Slot, fg_Value(0x200));
			pOwn = Api.m_fGet(Slot);
		});
	EXPECT_EQ(pSeen, nullptr);
	EXPECT_EQ(pOwn, fg_Value(0x200));
	EXPECT_EQ(Api.m_fGet(Slot), fg_Value(0x100));

	// Overwriting keeps one value; setting null clears it.
	EXPECT_TRUE(Api.m_fSet(Slot, fg_Value(0x300)));
	EXPECT_EQ(Api.m_fGet(Slot), fg_Value(0x300));
	EXPECT_TRUE(Api.m_fSet(Slot, nullptr));
	EXPECT_EQ(Api.m_fGet(Slot), nullptr);
	EXPECT_TRUE(Api.m_fFree(Slot));
}

// A thread that ends with a value in a slot with a callback passes that value to the callback, once;
// null values and slots without a callback call nothing.
TEST_P(CFlsBehaviour, CallbackOnThreadExit)
{
	CFlsApi const &Api = GetParam();
	DWORD WithCallback = Api.m_fAlloc(fg_RecordCallback);
	DWORD WithoutCallback = Api.m_fAlloc(nullptr);

	fg_OnOtherThread(
		[&]
		{
			Api.m_fSet(WithCallback, fg_Value(0xA10));
			Api.m_fSet(WithoutCallback, fg_Value(0xA20));
		});
	EXPECT_EQ(fg_TakeCalled(), std::vector<void *>{fg_Value(0xA10)});

	fg_OnOtherThread(
		[&]
		{
			Api.m_fSet(WithCallback, fg_Value(0xA30));
			Api.m_fSet(WithCallback, nullptr);
		});
	EXPECT_TRUE(fg_TakeCalled().empty());

	EXPECT_TRUE(Api.m_fFree(WithCallback));
	EXPECT_TRUE(Api.m_fFree(WithoutCallback));
	EXPECT_TRUE(fg_TakeCalled().empty());
}

// Freeing a slot passes every thread's value to the callback; a thread that ends afterwards passes
// nothing more, and the slot handed out again starts empty there.
TEST_P(CFlsBehaviour, FreeRunsCallbacksOfAllThreads)
{
	CFlsApi const &Api = GetParam();
	DWORD Slot = Api.m_fAlloc(fg_RecordCallback);
	Api.m_fSet(Slot, fg_Value(0xB10));

	HANDLE hFreed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE hHasValue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	struct CContext
	{
		CFlsApi const *m_pApi;
		DWORD m_Slot;
		HANDLE m_hFreed;
		HANDLE m_hHasValue;
		DWORD m_SlotAgain;
		void *m_pValueAgain;
	} Context = {&Api, Slot, hFreed, hHasValue, 0, fg_Value(1)};
	HANDLE hThread = CreateThread(
		nullptr, 0,
		[](void *_pContext) -> DWORD
		{
			CContext &Context = *static_cast<CContext *>(_pContext);
			Context.m_pApi->m_fSet(Context.m_Slot, fg_Value(0xB20));
			SetEvent(Context.m_hHasValue);
			WaitForSingleObject(Context.m_hFreed, INFINITE);
			Context.m_pValueAgain = Context.m_pApi->m_fGet(Context.m_SlotAgain);
			return 0;
		},
		&Context, 0, nullptr);
	WaitForSingleObject(hHasValue, INFINITE);

	EXPECT_TRUE(Api.m_fFree(Slot));
	EXPECT_EQ(fg_TakeCalled(), (std::vector<void *>{fg_Value(0xB10), fg_Value(0xB20)}));

	Context.m_SlotAgain = Api.m_fAlloc(nullptr);
	EXPECT_EQ(Api.m_fGet(Context.m_SlotAgain), nullptr);
	SetEvent(hFreed);
	WaitForSingleObject(hThread, INFINITE);
	EXPECT_EQ(Context.m_pValueAgain, nullptr);
	EXPECT_TRUE(fg_TakeCalled().empty());

	Api.m_fFree(Context.m_SlotAgain);
	CloseHandle(hThread);
	CloseHandle(hFreed);
	CloseHandle(hHasValue);
}

INSTANTIATE_TEST_SUITE_P(Fls, CFlsBehaviour, ::testing::Values(g_Emulator, g_System),
	[](::testing::TestParamInfo<CFlsApi> const &_Info) { return std::string(_Info.param.m_pName); });

// Exit in the registry's two stages: the C run time's exit frees the slots (their values go to the
// callbacks) but keeps the emulator; the last stage removes the emulator itself.
TEST(FlsEmulator, ExitTearsDownThroughRegistry)
{
	NVel::CStaticObjectRegistry &Registry = NVel::fg_GetStaticObjectRegistry();
	fg_TakeCalled();

	DWORD Slot = CFlsEmulator::fs_FlsAlloc(fg_RecordCallback);
	ASSERT_NE(Slot, 0xFFFFFFFFu);
	DWORD Unset = CFlsEmulator::fs_FlsAlloc(fg_RecordCallback);
	ASSERT_NE(Unset, 0xFFFFFFFFu);
	ASSERT_TRUE(CFlsEmulator::fs_FlsSetValue(Slot, fg_Value(0x51)));

	Registry.f_DestroyEarly();
	EXPECT_EQ(fg_TakeCalled(), std::vector<void *>{fg_Value(0x51)});
	EXPECT_TRUE(CFlsEmulator::fs_IsConstructed());
	EXPECT_FALSE(CFlsEmulator::fs_FlsFree(Slot));
	EXPECT_FALSE(CFlsEmulator::fs_FlsFree(Unset));
	EXPECT_EQ(CFlsEmulator::fs_FlsGetValue(Slot), nullptr);

	Registry.f_DestroyAll();
	EXPECT_FALSE(CFlsEmulator::fs_IsConstructed());
	EXPECT_TRUE(fg_TakeCalled().empty());

	// Built again on next use, and registered again: the last stage alone frees the slots too.
	DWORD Again = CFlsEmulator::fs_FlsAlloc(fg_RecordCallback);
	EXPECT_EQ(Again, 0u);
	ASSERT_TRUE(CFlsEmulator::fs_FlsSetValue(Again, fg_Value(0x52)));
	Registry.f_DestroyAll();
	EXPECT_EQ(fg_TakeCalled(), std::vector<void *>{fg_Value(0x52)});
	EXPECT_FALSE(CFlsEmulator::fs_IsConstructed());
	EXPECT_EQ(Registry.f_GetList().f_GetLastMember(), nullptr);
}
