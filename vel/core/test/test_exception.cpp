/*
 * Checks how exceptions store their message, source texts, type tag and back trace, and how type
 * and function names are cut from compiler signatures. Short messages given as plain or fixed text
 * lie inside the exception object; longer ones go to a reference-counted block from a replaceable
 * heap, which copies of the exception share. A fixture swaps in a counting heap that can also
 * refuse requests, and puts the default back afterwards. The other tests build or throw exceptions
 * directly and read them back through the accessors.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "vel/core/exception.h"

using namespace NVel;
using namespace NVel::NException;

namespace
{
	// The letters repeat from a to z, so a text cut short or shifted does not compare equal to the
	// expected one.
	std::string fg_Text(mint _Length)
	{
		std::string Text;
		for (mint i = 0; i < _Length; ++i)
			Text.push_back(char('a' + i % 26));
		return Text;
	}

	// Exposes the protected message setter, as a failure path that formats into a fixed buffer would use it.
	class CExceptionWithSetMessage : public CExceptionBase
	{
	public:
		// The base starts without a message, and the setter then supplies it together with its
		// encoding.
		CExceptionWithSetMessage(char const *_pText, NStr::EStrType _Type)
			: CExceptionBase(nullptr, nullptr, 0, nullptr)
		{
			fp_SetMessage(_pText, _Type);
		}
	};

	// Counts the blocks the exception heap hands out and takes back.
	struct CCountingHeap
	{
		// Static because the heap hooks are plain functions without a context argument.
		static inline long ms_nAlloc = 0;
		static inline long ms_nFree = 0;
		static inline bool ms_bRefuse = false;

		static void *fs_Alloc(umint _Size) noexcept
		{
			// A refused request is not counted, so ms_nAlloc holds only requests passed on to the
			// process heap.
			if (ms_bRefuse)
				return nullptr;
			++ms_nAlloc;
			return HeapAlloc(GetProcessHeap(), 0, SIZE_T(_Size));
		}

		static void fs_Free(void *_pBlock) noexcept
		{
			++ms_nFree;
			HeapFree(GetProcessHeap(), 0, _pBlock);
		}
	};

	class CExceptionHeapFixture : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			// The counters are static and keep their values between tests, so they are cleared
			// before the hook goes in.
			CCountingHeap::ms_nAlloc = 0;
			CCountingHeap::ms_nFree = 0;
			CCountingHeap::ms_bRefuse = false;
			fg_SetExceptionHeap({CCountingHeap::fs_Alloc, CCountingHeap::fs_Free});
		}

		void TearDown() override
		{
			// Without this, later tests would go on allocating through the counting heap, or
			// through one that still refuses.
			fg_SetExceptionHeap(fg_GetDefaultExceptionHeap());
		}
	};

	struct CTypeNameProbe
	{
	};

	template <typename t_CA, int t_B>
	struct TCTypeNameProbe
	{
	};

	namespace NProbe
	{
		// The expected strings in the FunctionNames test spell out this function's name and
		// namespace, so renaming either means changing them too.
		char const *fg_NamedFunction(int)
		{
			return DVelFunctionName;
		}

		struct CCallable
		{
			char const *operator()() const
			{
				return DVelFunctionName;
			}
		};
	}
}

TEST(CException, MessagePlacementAtTheInlineLimit)
{
	struct CCase
	{
		mint m_Length;
		bool m_bInline;
	};
	// 127 characters plus the terminator make 128 bytes, the most that stays inline; 128
	// characters is the first length that needs a block.
	CCase const Cases[] = {{0, true}, {1, true}, {127, true}, {128, false}, {1000, false}};
	for (CCase const &Case : Cases)
	{
		std::string Text = fg_Text(Case.m_Length);
		CException Exception("CException", __FILE__, __LINE__, "Test", Text.c_str());
		ASSERT_TRUE(Exception.f_CheckInvariants());
		EXPECT_EQ(Exception.f_IsMessageInline(), Case.m_bInline) << Case.m_Length;
		CExceptionStr Error = Exception.f_GetErrorStr();
		EXPECT_EQ(std::string(Error.f_GetStr()), Text) << Case.m_Length;
		EXPECT_EQ(Error.f_GetLen(), Case.m_Length);
		EXPECT_EQ(Error.f_GetType(), NStr::EStrType_OneUnit);
		EXPECT_EQ(std::string(Exception.f_GetMessage()), Text);
	}
}

TEST(CException, NullTextsGetTheirDefaults)
{
	// Null texts are replaced by defaults, while the line number 7 passes through unchanged.
	CExceptionBase Base(nullptr, nullptr, 7, nullptr, "m");
	EXPECT_STREQ(Base.f_GetClassName(), "CExceptionBase");
	EXPECT_STREQ(Base.f_GetFile(), "Unknown");
	EXPECT_STREQ(Base.f_GetFunction(), "Unknown");
	EXPECT_EQ(Base.f_GetLine(), 7);

	CException Normal(nullptr, nullptr, 0, nullptr, "m");
	// For this type a null class name yields the full type name, not the short "CException".
	EXPECT_STREQ(Normal.f_GetClassName(), "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	EXPECT_STREQ(Normal.f_GetFile(), "Unknown");
}

TEST(CException, TextsAreStoredNotCopied)
{
	// The exception keeps these pointers, so the texts must outlive it. Comparing char pointers
	// with EXPECT_EQ checks the addresses, not the characters.
	static char const c_File[] = "file.cpp";
	static char const c_Function[] = "NVel::fg_Function";
	CExceptionMemory Exception("CExceptionMemory", c_File, 12, c_Function, "m");
	EXPECT_EQ(Exception.f_GetFile(), c_File);
	EXPECT_EQ(Exception.f_GetFunction(), c_Function);
	EXPECT_EQ(Exception.f_GetTag(), 0xE538CB10u);
}

TEST(CException, CopyKeepsTheTagAndSharesTheMessage)
{
	std::string Long = fg_Text(300);
	CException Original("CException", __FILE__, __LINE__, "Test", Long.c_str());
	// Bound by reference on purpose: a string copy would add a reference and upset the counts
	// below.
	CExceptionStr const &Message = Original.f_GetMessageStr();
	ASSERT_EQ(Message.f_GetRefCount(), 1);
	{
		CException Copy(Original);
		ASSERT_TRUE(Copy.f_CheckInvariants());
		EXPECT_EQ(Copy.f_GetTag(), 0xE538CB10u);
		EXPECT_EQ(Message.f_GetRefCount(), 2);
		EXPECT_EQ(Copy.f_GetMessage(), Original.f_GetMessage());   // the same block
		EXPECT_EQ(Copy.f_GetBackTrace().m_nFrames, Original.f_GetBackTrace().m_nFrames);
		// Only the first m_nFrames entries are compared, as the length is given in bytes of used
		// frames.
		EXPECT_EQ(memcmp(Copy.f_GetBackTrace().m_Frames, Original.f_GetBackTrace().m_Frames,
					  sizeof(void *) * Original.f_GetBackTrace().m_nFrames),
			0);

		CException Assigned("CException", __FILE__, __LINE__, "Test", "short");
		// The assignment gives up the inline "short" and becomes the third holder of the long
		// message.
		Assigned = Copy;
		EXPECT_EQ(Message.f_GetRefCount(), 3);
		EXPECT_STREQ(Assigned.f_GetMessage(), Long.c_str());
	}
	// Copy and Assigned have gone with the scope, taking the count from 3 back to 1.
	EXPECT_EQ(Message.f_GetRefCount(), 1);

	// An inline message travels with its encoding.
	CExceptionBase Short(nullptr, nullptr, 0, nullptr, NStr::TCStrImp_Fixed<char, 32>("caf\xC3\xA9", NStr::EStrType_Unicode));
	// The text is five bytes, well within the inline limit, so the copy has no shared string to
	// take the encoding from.
	CExceptionBase ShortCopy(Short);
	EXPECT_TRUE(ShortCopy.f_IsMessageInline());
	EXPECT_STREQ(ShortCopy.f_GetMessage(), "caf\xC3\xA9");
	EXPECT_EQ(ShortCopy.f_GetErrorStr().f_GetType(), NStr::EStrType_Unicode);
}

TEST(CException, ThrownByValueCaughtByBase)
{
	int ThrowLine = 0;
	try
	{
		// Relies on the throw standing on the very next line. A line inserted between them makes
		// the line check in the handler fail.
		ThrowLine = __LINE__ + 1;
		DVelThrow(CExceptionMemory, "Out of pages");
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_TRUE(Exception.f_CheckInvariants());
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionMemory");
		EXPECT_NE(strstr(Exception.f_GetFile(), "test_exception.cpp"), nullptr);
		EXPECT_EQ(Exception.f_GetLine(), ThrowLine);
		// The class part is the name the test framework builds from suite and test name, so
		// renaming the test changes this text.
		EXPECT_STREQ(Exception.f_GetFunction(), "CException_ThrownByValueCaughtByBase_Test::TestBody");
		EXPECT_EQ(Exception.f_GetErrorStr(), "Out of pages");
		// Leaves the test here, so that FAIL below is reached only when nothing was thrown.
		return;
	}
	FAIL() << "nothing caught";
}

TEST(CException, KindsAreSelectable)
{
	// Kind 0 and kind 1 throw their own types, and any other value falls through to the plain
	// CException.
	auto fThrow = [](int _Kind) {
		if (_Kind == 0)
			DVelThrow(CExceptionSystemImplementation, "Windows returned an error from CreateThread: x");
		if (_Kind == 1)
			DVelThrow(CExceptionBadFunctionCall, "Trying to call an empty TCFunction");
		DVelThrow(CException, "No result specified");
	};
	try
	{
		fThrow(0);
	}
	catch (CExceptionSystemImplementation const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionSystemImplementation");
	}
	// Handlers are tried in order. The memory handler stands first to show that this kind does not
	// match it, and CException then catches it.
	try
	{
		fThrow(1);
	}
	catch (CExceptionMemory const &)
	{
		FAIL() << "caught as the wrong kind";
	}
	catch (CException const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionBadFunctionCall");
	}
	try
	{
		fThrow(2);
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_STREQ(Exception.f_GetClassName(), "CException");
	}
}

TEST(CException, BackTraceIsCaptured)
{
	CException Exception("CException", __FILE__, __LINE__, "Test", "m");
	CBackTrace const &BackTrace = Exception.f_GetBackTrace();
	// ASSERT, because frames 0 and 1 are read below and must exist.
	ASSERT_GT(BackTrace.m_nFrames, 1u);
	EXPECT_LE(BackTrace.m_nFrames, umint(mc_BackTraceMaxFrames));
	EXPECT_NE(BackTrace.m_Frames[0], nullptr);
	EXPECT_NE(BackTrace.m_Frames[1], nullptr);

	// The frames begin inside the constructor: this function's return address is further down.
	HMODULE hModule = nullptr;
	// The first flag makes the call take the frame as an address inside a module instead of a
	// name. The second leaves the module's reference count alone, so nothing has to be released.
	ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
		reinterpret_cast<LPCWSTR>(BackTrace.m_Frames[0]), &hModule));
	// A null name stands for the running program, so the first frame must lie in the test
	// executable itself.
	EXPECT_EQ(hModule, GetModuleHandleW(nullptr));
}

TEST(CException, EmptyStringMessage)
{
	CExceptionBase Exception("CExceptionBase", __FILE__, __LINE__, "Test", CExceptionStr());
	EXPECT_TRUE(Exception.f_CheckInvariants());
	CExceptionStr Error = Exception.f_GetErrorStr();
	EXPECT_TRUE(Error.f_IsEmpty());
	EXPECT_STREQ(Error.f_GetStr(), "");
}

TEST(CException, StringMessageIsSharedWhateverItsLength)
{
	// A message passed as a string object is shared even at five characters, unlike the same text
	// passed as a plain pointer. The count goes from 1 to 2 with the exception and to 3 with the
	// string it returns.
	CExceptionStr Message("short", 5, NStr::EStrType_Unicode);
	CException Exception("CException", __FILE__, __LINE__, "Test", Message);
	EXPECT_FALSE(Exception.f_IsMessageInline());
	EXPECT_EQ(Message.f_GetRefCount(), 2);
	CExceptionStr Error = Exception.f_GetErrorStr();
	EXPECT_EQ(Message.f_GetRefCount(), 3);
	EXPECT_EQ(Error.f_GetType(), NStr::EStrType_Unicode);
}

TEST(CException, FixedStringMessageKeepsItsEncoding)
{
	// Covers both sides of the inline limit; 255 is the longest text the 256-byte fixed string
	// holds with its terminator.
	for (mint Length : {mint(10), mint(127), mint(128), mint(255)})
	{
		std::string Text = fg_Text(Length);
		NStr::TCStrImp_Fixed<char, 256> Fixed(Text.c_str(), NStr::EStrType_Unicode);
		CExceptionMemory Exception(CExceptionMemory::mc_pClassName, __FILE__, __LINE__, "Test", Fixed);
		ASSERT_TRUE(Exception.f_CheckInvariants());
		EXPECT_EQ(Exception.f_IsMessageInline(), Length < 128);
		EXPECT_EQ(Exception.f_GetMessageType(), NStr::EStrType_Unicode);
		EXPECT_EQ(Exception.f_GetErrorStr(), Text.c_str());
		EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);
	}
}

TEST(CException, SetMessageRecapturesAndPlaces)
{
	// 200 characters is past the inline limit, so the setter has to place this message in a block.
	std::string Long = fg_Text(200);
	CExceptionWithSetMessage Exception(Long.c_str(), NStr::EStrType_Unicode);
	EXPECT_TRUE(Exception.f_CheckInvariants());
	EXPECT_FALSE(Exception.f_IsMessageInline());
	EXPECT_EQ(Exception.f_GetErrorStr(), Long.c_str());
	EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);
}

TEST_F(CExceptionHeapFixture, LongMessageUsesTheHookOnce)
{
	// The shortest length that needs a block.
	std::string Long = fg_Text(128);
	{
		CException Exception("CException", __FILE__, __LINE__, "Test", Long.c_str());
		CException Copy(Exception);
		// The copy shares the block, so two exceptions cost one allocation.
		EXPECT_EQ(CCountingHeap::ms_nAlloc, 1);
		// Switching the hook while a message lives: the block goes back where it came from.
		fg_SetExceptionHeap(fg_GetDefaultExceptionHeap());
	}
	// Both exceptions are gone, but the block is freed once, and through the counting heap
	// although the default was installed by then.
	EXPECT_EQ(CCountingHeap::ms_nFree, 1);

	// Installed again so that an allocation by the short message would be counted.
	fg_SetExceptionHeap({CCountingHeap::fs_Alloc, CCountingHeap::fs_Free});
	{
		CException Short("CException", __FILE__, __LINE__, "Test", "short message");
		CException Copy(Short);
		(void)Copy;
	}
	EXPECT_EQ(CCountingHeap::ms_nAlloc, 1);   // inline messages allocate nothing
}

TEST_F(CExceptionHeapFixture, RefusedHeapKeepsTheMessageStart)
{
	// From here on the hook returns null, as if memory had run out.
	CCountingHeap::ms_bRefuse = true;
	std::string Long = fg_Text(500);
	CException Exception("CException", __FILE__, __LINE__, "Test", Long.c_str());
	ASSERT_TRUE(Exception.f_CheckInvariants());
	EXPECT_TRUE(Exception.f_IsMessageInline());
	// The message falls back to the inline space: the first 127 of the 500 characters remain and
	// the rest is lost.
	EXPECT_EQ(std::string(Exception.f_GetMessage()), Long.substr(0, 127));
	EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);
}

TEST(CException, TypeNames)
{
	EXPECT_STREQ(fg_GetTypeName<CException>(), "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	EXPECT_STREQ(fg_GetTypeName<int>(), "int");
	EXPECT_STREQ(fg_GetTypeName<unsigned long long>(), "unsigned long long");
	using CProbe = TCTypeNameProbe<CTypeNameProbe, 5>;
	// Both probes are declared as structs, yet the name says class, and the unnamed namespace
	// appears as {anonymous}.
	EXPECT_STREQ(fg_GetTypeName<CProbe>(), "class {anonymous}::TCTypeNameProbe<class {anonymous}::CTypeNameProbe,5>");
	// Computed once and kept.
	EXPECT_EQ(fg_GetTypeName<CException>(), fg_GetTypeName<CException>());

	// The signature form with the type between the first '<' and its closing '>'.
	char Buffer[256];
	// The type contains a template argument of its own, so the cut must match nested brackets:
	// stopping at the first '>' would lose the last one.
	NVel::NPrivate::fg_CutTypeName(
		"const char *__cdecl NVel::fg_GetTypeName<class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>>(void)",
		Buffer, sizeof(Buffer));
	EXPECT_STREQ(Buffer, "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	// A buffer too small still ends terminated.
	NVel::NPrivate::fg_CutTypeName("const char* NVel::fg_GetTypeName() [with t_CType = NVel::CLongName]", Buffer, 8);
	// Eight bytes hold seven characters and the terminator: "class " takes six, leaving room for
	// just the N.
	EXPECT_STREQ(Buffer, "class N");
}

TEST(CException, FunctionNames)
{
	EXPECT_STREQ(NProbe::fg_NamedFunction(0), "{anonymous}::NProbe::fg_NamedFunction");
	// The name has to keep the operator's parentheses, although a signature's parameter list is
	// dropped.
	EXPECT_STREQ(NProbe::CCallable()(), "{anonymous}::NProbe::CCallable::operator()");
}
