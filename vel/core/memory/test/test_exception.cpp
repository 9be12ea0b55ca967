#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "vel/core/memory/exception.h"
#include "vel/core/memory/heap_combined.h"
#include "vel/core/memory/heap_standalone.h"
#include "vel/str/str.h"

using namespace NVel;
using namespace NVel::NException;

namespace
{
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
		CExceptionWithSetMessage(char const *_pText, NStr::EStrType _Type)
			: CExceptionBase(nullptr, nullptr, 0, nullptr)
		{
			fp_SetMessage(_pText, _Type);
		}
	};

	// Which heap holds a block: the failure paths must stay off the tracked one.
	struct CHeapOwner
	{
		bool m_bTracked;
		bool m_bNonTracked;

		bool operator==(CHeapOwner const &) const = default;
	};

	CHeapOwner fg_Owner(void const *_pBlock)
	{
		return {NMem::fg_GetTrackedHeap().f_Owns(_pBlock), NMem::fg_GetNonTrackedHeap().f_Owns(_pBlock)};
	}

	constexpr CHeapOwner c_Tracked{true, false};
	constexpr CHeapOwner c_NonTracked{false, true};

	// Both the holder block and the string's own block.
	template <typename t_CStr>
	void fg_ExpectMessageIn(t_CStr const *_pMessage, CHeapOwner _Owner, char const *_pWhat)
	{
		ASSERT_NE(_pMessage, nullptr) << _pWhat;
		EXPECT_EQ(fg_Owner(_pMessage), _Owner) << _pWhat;
		ASSERT_NE(_pMessage->f_GetBlock(), nullptr) << _pWhat;
		EXPECT_EQ(fg_Owner(_pMessage->f_GetBlock()), _Owner) << _pWhat;
	}

	struct CTypeNameProbe
	{
	};

	template <typename t_CA, int t_B>
	struct TCTypeNameProbe
	{
	};

	namespace NProbe
	{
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
	CCase const Cases[] = {{0, true}, {1, true}, {127, true}, {128, false}, {1000, false}};
	for (CCase const &Case : Cases)
	{
		std::string Text = fg_Text(Case.m_Length);
		CException Exception("CException", __FILE__, __LINE__, "Test", Text.c_str());
		ASSERT_TRUE(Exception.f_CheckInvariants());
		EXPECT_EQ(Exception.f_IsMessageInline(), Case.m_bInline) << Case.m_Length;
		if (!Case.m_bInline)
			fg_ExpectMessageIn(Exception.f_GetTrackedMessage(), c_Tracked, "C text");
		EXPECT_EQ(Exception.f_GetNonTrackedMessage(), nullptr);
		NStr::CStr Error = Exception.f_GetErrorStr();
		EXPECT_EQ(std::string(Error.f_GetStr()), Text) << Case.m_Length;
		EXPECT_EQ(Error.f_GetLen(), Case.m_Length);
		EXPECT_EQ(Error.f_GetType(), NStr::EStrType_OneUnit);
		EXPECT_EQ(std::string(Exception.f_GetMessage()), Text);
	}
}

TEST(CException, NullTextsGetTheirDefaults)
{
	CExceptionBase Base(nullptr, nullptr, 7, nullptr, "m");
	EXPECT_STREQ(Base.f_GetClassName(), "CExceptionBase");
	EXPECT_STREQ(Base.f_GetFile(), "Unknown");
	EXPECT_STREQ(Base.f_GetFunction(), "Unknown");
	EXPECT_EQ(Base.f_GetLine(), 7);

	CException Normal(nullptr, nullptr, 0, nullptr, "m");
	EXPECT_STREQ(Normal.f_GetClassName(), "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	EXPECT_STREQ(Normal.f_GetFile(), "Unknown");
}

TEST(CException, TextsAreStoredNotCopied)
{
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
	ASSERT_NE(Original.f_GetTrackedMessage(), nullptr);
	NStr::CStr const &Message = *Original.f_GetTrackedMessage();
	ASSERT_EQ(Message.f_GetRefCount(), 1);
	{
		CException Copy(Original);
		ASSERT_TRUE(Copy.f_CheckInvariants());
		EXPECT_EQ(Copy.f_GetTag(), 0xE538CB10u);
		EXPECT_EQ(Message.f_GetRefCount(), 2);
		EXPECT_EQ(Copy.f_GetMessage(), Original.f_GetMessage());   // the same block
		fg_ExpectMessageIn(Copy.f_GetTrackedMessage(), c_Tracked, "copy");
		EXPECT_NE(Copy.f_GetTrackedMessage(), Original.f_GetTrackedMessage());   // a holder of its own
		EXPECT_EQ(Copy.f_GetBackTrace().m_nFrames, Original.f_GetBackTrace().m_nFrames);
		EXPECT_EQ(memcmp(Copy.f_GetBackTrace().m_Frames, Original.f_GetBackTrace().m_Frames,
					  sizeof(void *) * Original.f_GetBackTrace().m_nFrames),
			0);

		CException Assigned("CException", __FILE__, __LINE__, "Test", "short");
		Assigned = Copy;
		EXPECT_EQ(Message.f_GetRefCount(), 3);
		EXPECT_STREQ(Assigned.f_GetMessage(), Long.c_str());
		EXPECT_EQ(Assigned.f_GetTag(), 0xE538CB10u);

		// Assigning over a string message drops its reference.
		Assigned = CException("CException", __FILE__, __LINE__, "Test", "short");
		EXPECT_EQ(Message.f_GetRefCount(), 2);
		EXPECT_TRUE(Assigned.f_IsMessageInline());
		EXPECT_STREQ(Assigned.f_GetMessage(), "short");
	}
	EXPECT_EQ(Message.f_GetRefCount(), 1);

	// An inline message travels with its encoding.
	CExceptionBase Short(nullptr, nullptr, 0, nullptr, NStr::TCStrImp_Fixed<char, 32>("caf\xC3\xA9", NStr::EStrType_Unicode));
	CExceptionBase ShortCopy(Short);
	EXPECT_TRUE(ShortCopy.f_IsMessageInline());
	EXPECT_EQ(ShortCopy.f_GetTag(), 0xE538CB10u);
	EXPECT_STREQ(ShortCopy.f_GetMessage(), "caf\xC3\xA9");
	EXPECT_EQ(ShortCopy.f_GetErrorStr().f_GetType(), NStr::EStrType_Unicode);
}

// Either string family: the copy takes exactly one reference and both destructions give it back.
TEST(CException, StringMessageReferencesAcrossCopies)
{
	NStr::CStr Tracked("tracked message");
	NStr::CStrNonTracked NonTracked("non-tracked message");
	for (int iFamily = 0; iFamily < 2; ++iFamily)
	{
		auto fCount = [&]
		{
			return iFamily == 0 ? Tracked.f_GetRefCount() : NonTracked.f_GetRefCount();
		};
		mint Before = fCount();
		{
			CException Original = iFamily == 0 ? CException("CException", __FILE__, __LINE__, "Test", Tracked)
												: CException("CException", __FILE__, __LINE__, "Test", NonTracked);
			EXPECT_EQ(fCount(), Before + 1) << iFamily;
			{
				CException Copy(Original);
				EXPECT_EQ(fCount(), Before + 2) << iFamily;
				EXPECT_EQ(Copy.f_GetTag(), 0xE538CB10u);
				EXPECT_STREQ(Copy.f_GetMessage(), iFamily == 0 ? "tracked message" : "non-tracked message");
			}
			EXPECT_EQ(fCount(), Before + 1) << iFamily;
		}
		EXPECT_EQ(fCount(), Before) << iFamily;
	}
}

TEST(CException, ThrownByValueCaughtByBase)
{
	int ThrowLine = 0;
	try
	{
		ThrowLine = __LINE__ + 1;
		DVelThrow(CExceptionMemory, "Out of pages");
	}
	catch (CExceptionBase const &Exception)
	{
		EXPECT_TRUE(Exception.f_CheckInvariants());
		EXPECT_STREQ(Exception.f_GetClassName(), "CExceptionMemory");
		EXPECT_NE(strstr(Exception.f_GetFile(), "test_exception.cpp"), nullptr);
		EXPECT_EQ(Exception.f_GetLine(), ThrowLine);
		EXPECT_STREQ(Exception.f_GetFunction(), "CException_ThrownByValueCaughtByBase_Test::TestBody");
		EXPECT_STREQ(Exception.f_GetErrorStr().f_GetStr(), "Out of pages");
		return;
	}
	FAIL() << "nothing caught";
}

TEST(CException, KindsAreSelectable)
{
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
	ASSERT_GT(BackTrace.m_nFrames, 1u);
	EXPECT_LE(BackTrace.m_nFrames, umint(mc_BackTraceMaxFrames));
	EXPECT_NE(BackTrace.m_Frames[0], nullptr);
	EXPECT_NE(BackTrace.m_Frames[1], nullptr);

	// The frames begin inside the constructor: this function's return address is further down.
	HMODULE hModule = nullptr;
	ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
		reinterpret_cast<LPCWSTR>(BackTrace.m_Frames[0]), &hModule));
	EXPECT_EQ(hModule, GetModuleHandleW(nullptr));
}

TEST(CException, EmptyStringMessage)
{
	CExceptionBase Exception("CExceptionBase", __FILE__, __LINE__, "Test", NStr::CStr());
	EXPECT_TRUE(Exception.f_CheckInvariants());
	EXPECT_EQ(Exception.f_GetTag(), 0xE538CB10u);
	NStr::CStr Error = Exception.f_GetErrorStr();
	EXPECT_TRUE(Error.f_IsEmpty());
	EXPECT_STREQ(Error.f_GetStr(), "");
	EXPECT_STREQ(Exception.f_GetMessage(), "");

	CExceptionBase NonTracked("CExceptionBase", __FILE__, __LINE__, "Test", NStr::CStrNonTracked());
	EXPECT_TRUE(NonTracked.f_CheckInvariants());
	EXPECT_TRUE(NonTracked.f_GetErrorStr().f_IsEmpty());
}

TEST(CException, StringMessageIsSharedWhateverItsLength)
{
	NStr::CStr Message = NStr::CStr::fs_FromText("short", NStr::EStrType_Unicode);
	CException Exception("CException", __FILE__, __LINE__, "Test", Message);
	EXPECT_FALSE(Exception.f_IsMessageInline());
	EXPECT_EQ(Message.f_GetRefCount(), 2);
	NStr::CStr Error = Exception.f_GetErrorStr();
	EXPECT_EQ(Message.f_GetRefCount(), 3);
	EXPECT_EQ(Error.f_GetType(), NStr::EStrType_Unicode);
	EXPECT_EQ(Exception.f_GetMessageType(), NStr::EStrType_Unicode);
}

// The runtime layer's file functions: a non-tracked string stays non-tracked; f_GetErrorStr gives
// the handler a tracked copy of it.
TEST(CException, NonTrackedStringMessage)
{
	std::string Text = fg_Text(40);
	NStr::CStrNonTracked Message = NStr::CStrNonTracked::fs_FromText(Text.c_str(), NStr::EStrType_Unicode);
	CException Exception("CException", __FILE__, __LINE__, "Test", Message);
	ASSERT_TRUE(Exception.f_CheckInvariants());
	EXPECT_EQ(Exception.f_GetTrackedMessage(), nullptr);
	fg_ExpectMessageIn(Exception.f_GetNonTrackedMessage(), c_NonTracked, "non-tracked string");
	EXPECT_EQ(Message.f_GetRefCount(), 2);

	NStr::CStr Error = Exception.f_GetErrorStr();
	EXPECT_STREQ(Error.f_GetStr(), Text.c_str());
	EXPECT_EQ(Error.f_GetType(), NStr::EStrType_Unicode);
	EXPECT_EQ(fg_Owner(Error.f_GetBlock()), c_Tracked);
	EXPECT_EQ(Message.f_GetRefCount(), 2);   // a copy, not a reference
}

TEST(CException, FixedStringMessageKeepsItsEncoding)
{
	for (mint Length : {mint(10), mint(127), mint(128), mint(255)})
	{
		std::string Text = fg_Text(Length);
		NStr::TCStrImp_Fixed<char, 256> Fixed(Text.c_str(), NStr::EStrType_Unicode);
		CExceptionMemory Exception(CExceptionMemory::mc_pClassName, __FILE__, __LINE__, "Test", Fixed);
		ASSERT_TRUE(Exception.f_CheckInvariants());
		EXPECT_EQ(Exception.f_IsMessageInline(), Length < 128);
		EXPECT_EQ(Exception.f_GetMessageType(), NStr::EStrType_Unicode);
		EXPECT_STREQ(Exception.f_GetErrorStr().f_GetStr(), Text.c_str());
		EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);
		EXPECT_EQ(Exception.f_GetTrackedMessage(), nullptr);
		if (Length >= 128)
			fg_ExpectMessageIn(Exception.f_GetNonTrackedMessage(), c_NonTracked, "fixed string");
	}
}

// The failure paths' form: a message set through fp_SetMessage lives on the non-tracked heap, and so
// does every copy's; nothing of it is on the tracked heap.
TEST(CException, SetMessageStaysOffTheTrackedHeap)
{
	std::string Long = fg_Text(200);
	CExceptionWithSetMessage Exception(Long.c_str(), NStr::EStrType_Unicode);
	EXPECT_TRUE(Exception.f_CheckInvariants());
	EXPECT_EQ(Exception.f_GetTag(), 0xE538CB10u);
	EXPECT_FALSE(Exception.f_IsMessageInline());
	EXPECT_EQ(Exception.f_GetTrackedMessage(), nullptr);
	fg_ExpectMessageIn(Exception.f_GetNonTrackedMessage(), c_NonTracked, "original");
	EXPECT_EQ(Exception.f_GetMessageType(), NStr::EStrType_Unicode);
	EXPECT_STREQ(Exception.f_GetErrorStr().f_GetStr(), Long.c_str());
	EXPECT_GT(Exception.f_GetBackTrace().m_nFrames, 0u);

	mint References = Exception.f_GetNonTrackedMessage()->f_GetRefCount();
	{
		CExceptionBase Copy(Exception);
		EXPECT_EQ(Copy.f_GetTag(), 0xE538CB10u);
		EXPECT_EQ(Copy.f_GetTrackedMessage(), nullptr);
		fg_ExpectMessageIn(Copy.f_GetNonTrackedMessage(), c_NonTracked, "copy");
		EXPECT_EQ(Exception.f_GetNonTrackedMessage()->f_GetRefCount(), References + 1);

		CExceptionBase Assigned(nullptr, nullptr, 0, nullptr, "x");
		Assigned = Copy;
		EXPECT_EQ(Assigned.f_GetTrackedMessage(), nullptr);
		fg_ExpectMessageIn(Assigned.f_GetNonTrackedMessage(), c_NonTracked, "assigned");
	}
	EXPECT_EQ(Exception.f_GetNonTrackedMessage()->f_GetRefCount(), References);

	// Short messages stay inline and allocate nothing at all.
	CExceptionWithSetMessage Short("short", NStr::EStrType_OneUnit);
	EXPECT_TRUE(Short.f_IsMessageInline());
	EXPECT_EQ(Short.f_GetNonTrackedMessage(), nullptr);
	EXPECT_STREQ(Short.f_GetMessage(), "short");
}

TEST(CException, TypeNames)
{
	EXPECT_STREQ(fg_GetTypeName<CException>(), "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	EXPECT_STREQ(fg_GetTypeName<int>(), "int");
	EXPECT_STREQ(fg_GetTypeName<unsigned long long>(), "unsigned long long");
	using CProbe = TCTypeNameProbe<CTypeNameProbe, 5>;
	EXPECT_STREQ(fg_GetTypeName<CProbe>(), "class {anonymous}::TCTypeNameProbe<class {anonymous}::CTypeNameProbe,5>");
	// Computed once and kept.
	EXPECT_EQ(fg_GetTypeName<CException>(), fg_GetTypeName<CException>());

	// The signature form with the type between the first '<' and its closing '>'.
	char Buffer[256];
	NVel::NPrivate::fg_CutTypeName(
		"const char *__cdecl NVel::fg_GetTypeName<class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>>(void)",
		Buffer, sizeof(Buffer));
	EXPECT_STREQ(Buffer, "class NVel::NException::TCException<class NVel::NException::CNormalExceptionTag>");
	// A buffer too small still ends terminated.
	NVel::NPrivate::fg_CutTypeName("const char* NVel::fg_GetTypeName() [with t_CType = NVel::CLongName]", Buffer, 8);
	EXPECT_STREQ(Buffer, "class N");
}

TEST(CException, FunctionNames)
{
	EXPECT_STREQ(NProbe::fg_NamedFunction(0), "{anonymous}::NProbe::fg_NamedFunction");
	EXPECT_STREQ(NProbe::CCallable()(), "{anonymous}::NProbe::CCallable::operator()");
}
