// BCryptGenRandom first; RtlGenRandom (advapi32's SystemFunction036) when it refuses, as on systems
// where the preferred generator is not configured.

#include "authintegration/protocol/random_key.h"

#include <windows.h>
#include <bcrypt.h>

#include "vel/core/memory/exception.h"

namespace NAuthIntegration
{
	namespace
	{
		using FRtlGenRandom = BOOLEAN(WINAPI *)(PVOID, ULONG);

		bool fg_RtlGenRandom(void *_pData, ULONG _Length)
		{
			HMODULE hModule = GetModuleHandleW(L"advapi32.dll");
			if (!hModule)
				hModule = LoadLibraryW(L"advapi32.dll");
			if (!hModule)
				return false;
			auto fRtlGenRandom = reinterpret_cast<FRtlGenRandom>(reinterpret_cast<void *>(GetProcAddress(hModule, "SystemFunction036")));
			return fRtlGenRandom && fRtlGenRandom(_pData, _Length);
		}
	}

	uint64_t fg_NewRandomKey()
	{
		uint64_t Value = 0;
		if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&Value), sizeof(Value), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0)
			return Value;
		if (fg_RtlGenRandom(&Value, sizeof(Value)))
			return Value;
		DVelThrow(NVel::NException::CException, "The system's random source is not available");
	}

	void fg_StoreKey(uint64_t _First, uint64_t _Second, uint8_t (&o_Key)[NMessages::mc_KeySize])
	{
		for (int i = 0; i < 8; ++i)
		{
			o_Key[i] = uint8_t(_First >> (8 * i));
			o_Key[8 + i] = uint8_t(_Second >> (8 * i));
		}
	}

	void fg_NewKeyBytes(uint8_t (&o_Key)[NMessages::mc_KeySize])
	{
		uint64_t First = fg_NewRandomKey();
		uint64_t Second = fg_NewRandomKey();
		fg_StoreKey(First, Second, o_Key);
	}
}
