#include "vel/core/memory/alloc_hooks.h"

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_walker.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <malloc.h>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace NVel;
using namespace NVel::NMem;

namespace
{
	using EEngine = CHeap_Tracked::EEngine;

	// Taken while static objects are built, before main.
	void *g_pStaticTimeBlock = std::malloc(24);
	thread_local int t_ThreadValue = 7;

	// Sizes the compiler cannot see, so that it neither warns about them nor folds the calls away.
	size_t volatile g_Huge = size_t(1) << 62;
	size_t volatile g_Oversize = size_t(0xFFFFFFFFFFFFFFB1ull);
	size_t volatile g_HalfRange = (~size_t(0) >> 1) + 1;

	bool fg_Owned(void const *_p)
	{
		return fg_GetTrackedHeap().f_Owns(_p);
	}

	void fg_CheckProcessHeap()
	{
		CHeap_Tracked &Heap = fg_GetTrackedHeap();
		NThread::TCLock<CHeap_Tracked::CLock> Lock(Heap.f_GetLock());
		auto Small = fg_WalkHeap(Heap.f_GetSmallEngine());
		ASSERT_TRUE(Small) << "small engine: " << Small.f_GetError();
		auto Medium = fg_WalkHeap(Heap.f_GetMediumEngine());
		ASSERT_TRUE(Medium) << "medium engine: " << Medium.f_GetError();
		auto Large = fg_WalkHeap(Heap.f_GetLargeEngine());
		ASSERT_TRUE(Large) << "large engine: " << Large.f_GetError();
	}

	void fg_Pattern(void *_p, size_t _Size, unsigned _Seed)
	{
		for (size_t i = 0; i < _Size; ++i)
			static_cast<unsigned char *>(_p)[i] = (unsigned char)(_Seed + i);
	}

	bool fg_HasPattern(void const *_p, size_t _Size, unsigned _Seed)
	{
		for (size_t i = 0; i < _Size; ++i)
		{
			if (static_cast<unsigned char const *>(_p)[i] != (unsigned char)(_Seed + i))
				return false;
		}
		return true;
	}
}

TEST(AllocHooks, StaticTimeAllocationCameFromTheHeap)
{
	ASSERT_NE(g_pStaticTimeBlock, nullptr);
	EXPECT_TRUE(fg_Owned(g_pStaticTimeBlock));
	EXPECT_EQ(_msize(g_pStaticTimeBlock), 30u);
}

TEST(AllocHooks, MallocFamilyIsServedByTheTrackedHeap)
{
	struct CCase
	{
		size_t m_Request;
		EEngine m_Engine;
		size_t m_Usable;
	};
	for (CCase Case : {CCase{0, EEngine::EEngine_Small, 30}, CCase{100, EEngine::EEngine_Small, 110}, CCase{1998, EEngine::EEngine_Small, 1998},
			 CCase{1999, EEngine::EEngine_Medium, 2012}, CCase{524237, EEngine::EEngine_Large, 524240}})
	{
		void *p = std::malloc(Case.m_Request);
		ASSERT_NE(p, nullptr) << Case.m_Request;
		EXPECT_EQ(fg_GetTrackedHeap().f_GetEngineIndex(p), Case.m_Engine) << Case.m_Request;
		EXPECT_EQ(_msize(p), Case.m_Usable) << Case.m_Request;
		std::free(p);
	}
	void *p = std::realloc(nullptr, 50);
	EXPECT_TRUE(fg_Owned(p));
	std::free(p);
	std::free(nullptr);
	EXPECT_EQ(_msize(nullptr), 0u);
	fg_CheckProcessHeap();
}

TEST(AllocHooks, CallocClearsAndRefusesAnOverflowingProduct)
{
	// A dirty 64-byte block comes back through the lazy list; calloc clears it all.
	void *pDirty = std::malloc(60);
	std::memset(pDirty, 0xFF, _msize(pDirty));
	std::free(pDirty);
	auto *p = static_cast<unsigned char *>(std::calloc(3, 20));
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(fg_Owned(p));
	for (size_t i = 0; i < _msize(p); ++i)
		ASSERT_EQ(p[i], 0) << i;
	std::free(p);

	void *pEmpty = std::calloc(0, 16);
	EXPECT_NE(pEmpty, nullptr);
	std::free(pEmpty);

	for (auto [Count, Size] : {std::pair<size_t, size_t>{g_HalfRange, 2}, {2, g_HalfRange}, {~size_t(0), ~size_t(0)}, {size_t(1) << 32, size_t(1) << 32}})
	{
		errno = 0;
		EXPECT_EQ(std::calloc(Count, Size), nullptr) << Count << " x " << Size;
		EXPECT_EQ(errno, ENOMEM);
	}
	fg_CheckProcessHeap();
}

TEST(AllocHooks, ReallocKeepsContentsAcrossEnginesAndFailsWithoutHarm)
{
	char *p = static_cast<char *>(std::malloc(100));
	fg_Pattern(p, 100, 3);
	for (size_t To : {size_t(5000), size_t(600000), size_t(80), size_t(100)})
	{
		p = static_cast<char *>(std::realloc(p, To));
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(fg_HasPattern(p, 80, 3)) << To;
		EXPECT_GE(_msize(p), To);
	}
	fg_Pattern(p, 100, 5);

	// Exhaustion and oversize: null, errno, and the old block untouched. The element-count form
	// refuses an overflowing product the same way.
	for (size_t To : {size_t(g_Huge), size_t(g_Oversize)})
	{
		errno = 0;
		EXPECT_EQ(std::realloc(p, To), nullptr) << To;
		EXPECT_EQ(errno, ENOMEM);
		EXPECT_TRUE(fg_HasPattern(p, 100, 5));
	}
	errno = 0;
	EXPECT_EQ(realloc(p, g_HalfRange, 2), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_TRUE(fg_HasPattern(p, 100, 5));
	EXPECT_TRUE(fg_Owned(p));

	char *q = static_cast<char *>(realloc(p, 100, 30));
	ASSERT_NE(q, nullptr);
	EXPECT_GE(_msize(q), 3000u);
	EXPECT_EQ(fg_GetTrackedHeap().f_GetEngineIndex(q), EEngine::EEngine_Large); // never back to a smaller engine
	EXPECT_TRUE(fg_HasPattern(q, 100, 5));
	std::free(q);
	fg_CheckProcessHeap();
}

TEST(AllocHooks, MallocReturnsNullOnExhaustionAndTheHeapGoesOn)
{
	for (size_t Size : {size_t(g_Huge), size_t(g_Oversize), ~size_t(0)})
	{
		errno = 0;
		EXPECT_EQ(std::malloc(Size), nullptr) << Size;
		EXPECT_EQ(errno, ENOMEM);
	}
	void *p = std::malloc(1000);
	EXPECT_TRUE(fg_Owned(p));
	std::free(p);
	EXPECT_EQ(fg_GetTrackedHeap().f_GetLock().f_GetLockCount(), 0);
	fg_CheckProcessHeap();
}

TEST(AllocHooks, OperatorNewRaisesTheMemoryExceptionItsNothrowFormsReturnNull)
{
	try
	{
		void *p = ::operator new(g_Oversize);
		::operator delete(p);
		FAIL() << "no exception";
	}
	catch (NException::CExceptionMemory const &_Exception)
	{
		EXPECT_STREQ(_Exception.f_GetMessage(), "Memory of size requested is bigger than heap supports");
	}
	EXPECT_THROW(::operator delete[](::operator new[](g_Huge)), NException::CExceptionMemory);
	EXPECT_THROW(::operator delete(::operator new(g_Huge, std::align_val_t(64)), std::align_val_t(64)), NException::CExceptionMemory);
	EXPECT_EQ(::operator new(g_Huge, std::nothrow), nullptr);
	EXPECT_EQ(::operator new[](g_Huge, std::nothrow), nullptr);
	EXPECT_EQ(::operator new(g_Huge, std::align_val_t(128), std::nothrow), nullptr);
	EXPECT_EQ(::operator new[](~size_t(0), std::align_val_t(128), std::nothrow), nullptr);
}

TEST(AllocHooks, EveryFormOfNewAndDeleteReachesTheHeap)
{
	struct alignas(64) CWide
	{
		char m_Data[100];
	};
	struct alignas(4096) CPage
	{
		char m_Data[10];
	};

	int *pInt = new int(5);
	EXPECT_TRUE(fg_Owned(pInt));
	EXPECT_EQ(_msize(pInt), 30u);
	delete pInt;

	int *pArray = new int[1000];
	EXPECT_EQ(fg_GetTrackedHeap().f_GetEngineIndex(pArray), EEngine::EEngine_Medium);
	delete[] pArray;

	int *pNothrow = new (std::nothrow) int[10];
	EXPECT_TRUE(fg_Owned(pNothrow));
	delete[] pNothrow;

	CWide *pWide = new CWide;
	EXPECT_TRUE(fg_Owned(pWide));
	EXPECT_EQ(uintptr_t(pWide) % 64, 0u);
	delete pWide;

	CWide *pWides = new CWide[7];
	EXPECT_TRUE(fg_Owned(pWides));
	EXPECT_EQ(uintptr_t(pWides) % 64, 0u);
	delete[] pWides;

	CPage *pPage = new (std::nothrow) CPage;
	ASSERT_NE(pPage, nullptr);
	EXPECT_TRUE(fg_Owned(pPage));
	EXPECT_EQ(uintptr_t(pPage) % 4096, 0u);
	delete pPage;

	void *pSized = ::operator new(48);
	EXPECT_TRUE(fg_Owned(pSized));
	::operator delete(pSized, 48);
	void *pAligned = ::operator new[](300, std::align_val_t(256));
	EXPECT_EQ(uintptr_t(pAligned) % 256, 0u);
	::operator delete[](pAligned, 300, std::align_val_t(256));

	// The C++ library's own allocations.
	std::string Text(500, 'x');
	EXPECT_TRUE(fg_Owned(Text.data()));
	std::vector<double> Values(10000);
	EXPECT_TRUE(fg_Owned(Values.data()));
	auto pShared = std::make_shared<std::string>("shared");
	EXPECT_TRUE(fg_Owned(pShared.get()));
	fg_CheckProcessHeap();
}

TEST(AllocHooks, RuntimeLibrariesAllocateHereToo)
{
	// Exception objects (the C++ support library), thread-local storage (the compiler's run-time
	// emulation) and thread start-up (the threads library) allocate through malloc.
	try
	{
		throw std::runtime_error(std::string(300, 'e'));
	}
	catch (std::exception const &_Exception)
	{
		EXPECT_TRUE(fg_Owned(&_Exception));
	}
	EXPECT_TRUE(fg_Owned(&t_ThreadValue));
	bool bThreadOwned = false;
	std::thread Thread([&] { bThreadOwned = fg_Owned(&t_ThreadValue) && t_ThreadValue == 7; });
	Thread.join();
	EXPECT_TRUE(bThreadOwned);
}

TEST(AllocHooks, BlocksOfTheRuntimeDllGoBackToItsOwnHeap)
{
	std::free(nullptr);

	char *pDup = _strdup("hello");
	ASSERT_NE(pDup, nullptr);
	EXPECT_FALSE(fg_Owned(pDup));
	EXPECT_EQ(_msize(pDup), 6u);
	std::free(pDup);

	std::free(_strdup("x"));
	std::free(_wcsdup(L"wide"));
	std::free(getcwd(nullptr, 0));

	// realloc and _recalloc of such a block stay in the DLL's heap and keep the text.
	char *pCwd = _getcwd(nullptr, 0);
	ASSERT_NE(pCwd, nullptr);
	std::string Cwd = pCwd;
	pCwd = static_cast<char *>(std::realloc(pCwd, 4000));
	ASSERT_NE(pCwd, nullptr);
	EXPECT_EQ(Cwd, pCwd);
	EXPECT_FALSE(fg_Owned(pCwd));
	pCwd = static_cast<char *>(_recalloc(pCwd, 2, 3000));
	ASSERT_NE(pCwd, nullptr);
	EXPECT_EQ(Cwd, pCwd);
	std::free(pCwd);

	char *pFull = _fullpath(nullptr, ".", 0);
	ASSERT_NE(pFull, nullptr);
	std::free(pFull);

	// The DLL's stdio buffers live and die inside the DLL.
	FILE *pFile = tmpfile();
	if (pFile)
	{
		std::fprintf(pFile, "%s", std::string(10000, 'b').c_str());
		std::fclose(pFile);
	}
	fg_CheckProcessHeap();

	auto const &Crt = fg_GetCrtHeapFunctions();
	ASSERT_NE(Crt.m_fMalloc, nullptr);
	void *pCrt = Crt.m_fMalloc(100);
	EXPECT_FALSE(fg_Owned(pCrt));
	std::free(pCrt); // recognised as not ours
}

TEST(AllocHooks, RecallocZeroesTheGrowthAndExpandNeverMoves)
{
	auto *p = static_cast<unsigned char *>(_recalloc(nullptr, 10, 10));
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(fg_Owned(p));
	size_t Old = _msize(p);
	std::memset(p, 0xEE, Old);
	p = static_cast<unsigned char *>(_recalloc(p, 100, 30));
	ASSERT_NE(p, nullptr);
	for (size_t i = 0; i < Old; ++i)
		ASSERT_EQ(p[i], 0xEE) << i;
	for (size_t i = Old; i < 3000; ++i)
		ASSERT_EQ(p[i], 0) << i;
	errno = 0;
	EXPECT_EQ(_recalloc(p, g_HalfRange, 4), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(p[0], 0xEE);

	size_t Usable = _msize(p);
	EXPECT_EQ(_expand(p, Usable), p);
	EXPECT_EQ(_expand(p, 10), p);
	EXPECT_EQ(_msize(p), Usable); // the block is unchanged
	EXPECT_EQ(_expand(p, Usable + 1), nullptr);
	EXPECT_EQ(_expand(nullptr, 10), nullptr);
	std::free(p);
}

TEST(AllocHooks, EightThreadSoakThroughMallocThenTheHeapWalks)
{
	std::atomic<int> nErrors{0};
	std::vector<std::thread> Threads;
	for (int t = 0; t < 8; ++t)
	{
		Threads.emplace_back([&, t] {
			std::vector<std::pair<unsigned char *, size_t>> Live;
			Live.reserve(128);
			uint32_t Random = 0x2545F491u * (t + 1);
			auto fRandom = [&] {
				Random ^= Random << 13;
				Random ^= Random >> 17;
				Random ^= Random << 5;
				return Random;
			};
			auto fSize = [&]() -> size_t {
				uint32_t Kind = fRandom() % 100;
				return Kind < 75 ? fRandom() % 150 : Kind < 97 ? fRandom() % 5000 : fRandom() % 700000;
			};
			for (int Step = 0; Step < 3000; ++Step)
			{
				uint32_t Op = fRandom() % 100;
				if (Live.size() < 4 || (Op < 40 && Live.size() < 100))
				{
					size_t Size = fSize();
					auto *p = static_cast<unsigned char *>(Op % 4 ? std::malloc(Size) : std::calloc(1, Size));
					size_t Mark = Size < 48 ? Size : 48;
					std::memset(p, t + 1, Mark);
					Live.push_back({p, Mark});
				}
				else if (Op < 70)
				{
					size_t i = fRandom() % Live.size();
					size_t Size = fSize();
					auto *p = static_cast<unsigned char *>(std::realloc(Live[i].first, Size));
					size_t Kept = Live[i].second < Size ? Live[i].second : Size;
					for (size_t b = 0; b < Kept; ++b)
						nErrors += p[b] != t + 1;
					Live[i] = {p, Kept};
				}
				else
				{
					size_t i = fRandom() % Live.size();
					for (size_t b = 0; b < Live[i].second; ++b)
						nErrors += Live[i].first[b] != t + 1;
					if (Op % 2)
						std::free(Live[i].first);
					else
						delete[] reinterpret_cast<char *>(Live[i].first);
					Live[i] = Live.back();
					Live.pop_back();
				}
			}
			for (auto &Entry : Live)
				std::free(Entry.first);
		});
	}
	for (auto &Thread : Threads)
		Thread.join();
	EXPECT_EQ(nErrors.load(), 0);
	fg_CheckProcessHeap();
}
