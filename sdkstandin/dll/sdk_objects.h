#pragma once

// Objects that the stand-in hands to its caller: output records of the typed calls, the SDK objects
// inside records, and the open's error text. Each object is one heap block holding the record the
// caller sees plus an arena that owns every buffer the record points into and a reference on every
// child object. The caller names an object by the record's address; a registry maps it back, so a
// stale or foreign pointer given to ObjectFree is refused instead of freed.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace NKVXSdkStandin
{
	class CSdkObject;

	// Owns the buffers of one record and references on its child objects.
	class CArena
	{
	public:
		CArena() = default;
		CArena(CArena const &) = delete;
		CArena &operator=(CArena const &) = delete;
		~CArena();

		// Zero-filled, aligned to 16.
		void *f_Alloc(size_t _Size);
		wchar_t *f_Text(std::wstring const &_Text);
		// Keeps a reference that the arena releases when it is destroyed.
		void f_Hold(CSdkObject *_pObject);

	private:
		std::vector<void *> m_Blocks;
		std::vector<CSdkObject *> m_Objects;
	};

	class CSdkObject
	{
	public:
		// A record of _Size zero bytes (at least 16), count 1, registered.
		static CSdkObject *fs_New(size_t _Size, int64_t _ServerId = 0);
		// The registered object whose record starts at _pRecord, or null.
		static CSdkObject *fs_Find(void const *_pRecord);
		// False when the pointer names no live object.
		static bool fs_AddRef(void const *_pRecord);
		static bool fs_Release(void const *_pRecord);

		void f_AddRef();
		void f_Release();

		void *f_Record() const
		{
			return m_pRecord;
		}
		int64_t f_ServerId() const
		{
			return m_ServerId;
		}
		CArena &f_Arena()
		{
			return m_Arena;
		}

	private:
		CSdkObject() = default;
		~CSdkObject();

		std::atomic<int32_t> m_RefCount{1};
		CArena m_Arena;
		void *m_pRecord = nullptr;
		int64_t m_ServerId = 0;
	};

	// Counters the tests read through the library's KVXSdkStandin_GetCounters export.
	enum ECounter
	{
		ECounter_LoadHook,
		ECounter_FreeHook,
		ECounter_LiveObjects,
		ECounter_LiveSessions,
		ECounter_LiveReaderThreads,
		ECounter_ObjectAddRef,
		ECounter_ObjectFree,
		ECounter_MemoryFree,
		ECounter_LiveTexts,
		ECounter_Count
	};
	extern std::atomic<int64_t> g_Counters[ECounter_Count];

	// The open's error text: freed by KVXSdk_MemoryFree.
	wchar_t *fg_NewMemoryText(std::wstring const &_Text);
	bool fg_FreeMemoryText(void *_pText);
}
