/*
 * Creates, counts and frees the records and texts handed out as raw pointers. fs_New takes the
 * record from the object's own arena and registers its address, by which the static lookups find
 * the object again. The last f_Release unregisters and deletes the object, and its arena then lets
 * go of children and buffers. Texts come from malloc instead and are tracked in a separate set
 * under the same lock.
 */
#include "sdkstandin/dll/sdk_objects.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace NKVXSdkStandin
{
	std::atomic<int64_t> g_Counters[ECounter_Count];

	namespace
	{
		SRWLOCK g_RegistryLock = SRWLOCK_INIT;

		std::unordered_map<void const *, CSdkObject *> &fg_Registry()
		{
			static std::unordered_map<void const *, CSdkObject *> s_Registry;
			return s_Registry;
		}

		std::unordered_set<void const *> &fg_Texts()
		{
			static std::unordered_set<void const *> s_Texts;
			return s_Texts;
		}

		class CRegistryLock
		{
		public:
			CRegistryLock()
			{
				AcquireSRWLockExclusive(&g_RegistryLock);
			}
			~CRegistryLock()
			{
				ReleaseSRWLockExclusive(&g_RegistryLock);
			}
		};
	}

	CArena::~CArena()
	{
		// A child whose last reference goes here is deleted in turn, so one release can take down
		// a whole tree.
		for (CSdkObject *pObject : m_Objects)
			pObject->f_Release();
		for (void *pBlock : m_Blocks)
			_aligned_free(pBlock);
	}

	void *CArena::f_Alloc(size_t _Size)
	{
		if (_Size == 0)
			_Size = 1;
		void *pBlock = _aligned_malloc(_Size, 16);
		if (!pBlock)
			throw std::bad_alloc();
		std::memset(pBlock, 0, _Size);
		try
		{
			m_Blocks.push_back(pBlock);
		}
		catch (...)
		{
			_aligned_free(pBlock);
			throw;
		}
		return pBlock;
	}

	wchar_t *CArena::f_Text(std::wstring const &_Text)
	{
		// The zero fill of f_Alloc supplies the terminator: for "ab" 6 bytes are allocated, 4 are
		// copied and the last 2 stay zero.
		auto *pText = static_cast<wchar_t *>(f_Alloc((_Text.size() + 1) * sizeof(wchar_t)));
		std::memcpy(pText, _Text.data(), _Text.size() * sizeof(wchar_t));
		return pText;
	}

	// Takes over the caller's reference without adding one, and drops it when the list cannot
	// grow, so the caller must not release it in either case.
	void CArena::f_Hold(CSdkObject *_pObject)
	{
		try
		{
			m_Objects.push_back(_pObject);
		}
		catch (...)
		{
			_pObject->f_Release();
			throw;
		}
	}

	CSdkObject *CSdkObject::fs_New(size_t _Size, int64_t _ServerId)
	{
		auto *pObject = new CSdkObject();
		try
		{
			pObject->m_pRecord = pObject->m_Arena.f_Alloc(_Size < 16 ? 16 : _Size);
			pObject->m_ServerId = _ServerId;
			CRegistryLock Lock;
			fg_Registry()[pObject->m_pRecord] = pObject;
		}
		catch (...)
		{
			// Not f_Release, which would lower a counter not raised yet.
			delete pObject;
			throw;
		}
		++g_Counters[ECounter_LiveObjects];
		return pObject;
	}

	CSdkObject::~CSdkObject() = default;

	CSdkObject *CSdkObject::fs_Find(void const *_pRecord)
	{
		CRegistryLock Lock;
		auto Found = fg_Registry().find(_pRecord);
		return Found == fg_Registry().end() ? nullptr : Found->second;
	}

	bool CSdkObject::fs_AddRef(void const *_pRecord)
	{
		CRegistryLock Lock;
		auto Found = fg_Registry().find(_pRecord);
		if (Found == fg_Registry().end())
			return false;
		++Found->second->m_RefCount;
		return true;
	}

	bool CSdkObject::fs_Release(void const *_pRecord)
	{
		CSdkObject *pObject = fs_Find(_pRecord);
		if (!pObject)
			return false;
		pObject->f_Release();
		return true;
	}

	void CSdkObject::f_AddRef()
	{
		++m_RefCount;
	}

	void CSdkObject::f_Release()
	{
		if (--m_RefCount != 0)
			return;
		{
			CRegistryLock Lock;
			fg_Registry().erase(m_pRecord);
		}
		--g_Counters[ECounter_LiveObjects];
		// Outside the lock, because the arena's destructor releases child objects, which may take
		// the same lock, and an SRW lock is not recursive.
		delete this;
	}

	wchar_t *fg_NewMemoryText(std::wstring const &_Text)
	{
		auto *pText = static_cast<wchar_t *>(std::malloc((_Text.size() + 1) * sizeof(wchar_t)));
		if (!pText)
			return nullptr;
		std::memcpy(pText, _Text.c_str(), (_Text.size() + 1) * sizeof(wchar_t));
		CRegistryLock Lock;
		fg_Texts().insert(pText);
		++g_Counters[ECounter_LiveTexts];
		return pText;
	}

	bool fg_FreeMemoryText(void *_pText)
	{
		{
			CRegistryLock Lock;
			// Erased before the free: malloc may hand out a freed address again, and a late erase
			// would drop the new text's entry.
			if (fg_Texts().erase(_pText) == 0)
				return false;
		}
		--g_Counters[ECounter_LiveTexts];
		std::free(_pText);
		return true;
	}
}
