/*
 * Covers the three states of an asynchronous result, namely empty, value and captured exception,
 * and how f_Get reports each of them. It also checks the captured exception on its own: copies
 * share it, and each rethrow gives the handler an object it may change freely.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vel/core/threads/async_result.h"

using namespace NVel;
using namespace NVel::NConcurrency;

namespace
{
	// Runs _fGet and returns what it threw as a framework exception; fails when it threw nothing or something else.
	template <typename tf_FGet>
	NException::CException fg_Caught(tf_FGet &&_fGet)
	{
		try
		{
			_fGet();
		}
		catch (NException::CException const &_Exception)
		{
			// Returned by value as the base type, so what a derived class adds is cut off; the
			// tests compare only what CException offers.
			return _Exception;
		}
		ADD_FAILURE() << "nothing was thrown";
		// Lets the caller go on with a recognisable dummy, since ADD_FAILURE does not end the
		// test.
		return NException::CException("none", "", 0, "", "");
	}
}

TEST(AsyncResult, EmptyResultThrowsNoResultSpecified)
{
	TCAsyncResult<void> Result;
	EXPECT_FALSE(Result.f_IsSet());
	NException::CException Exception = fg_Caught([&] { Result.f_Get(); });
	EXPECT_STREQ(Exception.f_GetMessage(), "No result specified");
	EXPECT_STREQ(Exception.f_GetClassName(), "CException");
	EXPECT_STREQ(Exception.f_GetFile(), "core/general/vel_container_asyncresult");
	EXPECT_EQ(Exception.f_GetLine(), 175);
	EXPECT_STREQ(Exception.f_GetFunction(), "NVel::NConcurrency::TCAsyncResult<void>::f_Get");

	TCAsyncResult<int> IntResult;
	EXPECT_STREQ(fg_Caught([&] { (void)IntResult.f_Get(); }).f_GetMessage(), "No result specified");
}

TEST(AsyncResult, ValueIsReturned)
{
	TCAsyncResult<void> Result;
	Result.f_SetValue();
	EXPECT_TRUE(Result.f_HasValue());
	EXPECT_NO_THROW(Result.f_Get());

	TCAsyncResult<std::string> Text;
	Text.f_SetValue(std::string("done"));
	EXPECT_EQ(Text.f_Get(), "done");
}

TEST(AsyncResult, CapturedExceptionWinsOverValueAndIsThrownAsCopy)
{
	TCAsyncResult<void> Result;
	Result.f_SetValue();
	Result.f_SetException(CCapturedException::fs_Capture(CExceptionActorDeleted(
		CExceptionActorDeleted::mc_pClassName, "file", 12, "function", "Actor called has been deleted")));
	ASSERT_NE(Result.f_GetException().f_GetFrameworkException(), nullptr);

	for (int i = 0; i < 2; ++i)
	{
		try
		{
			Result.f_Get();
			ADD_FAILURE() << "no exception";
		}
		catch (CExceptionActorDeleted &_Exception)
		{
			EXPECT_STREQ(_Exception.f_GetMessage(), "Actor called has been deleted");
			EXPECT_STREQ(_Exception.f_GetClassName(), "CExceptionActorDeleted");
			EXPECT_EQ(_Exception.f_GetLine(), 12);
			// A handler changing what it caught must not change the captured one.
			_Exception = CExceptionActorDeleted("Other", "other", 99, "other", "changed");
		}
	}
}

TEST(AsyncResult, CapturedExceptionIsSharedByCopies)
{
	CCapturedException First = CCapturedException::fs_Capture(std::string("not a framework exception"));
	CCapturedException Second = First;
	// Clearing one copy must leave the other with the exception.
	First.f_Clear();
	EXPECT_FALSE(First);
	ASSERT_TRUE(Second);
	// Null because a std::string was captured, which is no framework exception; rethrowing still
	// brings it back with its own type.
	EXPECT_EQ(Second.f_GetFrameworkException(), nullptr);
	try
	{
		Second.f_Rethrow();
	}
	catch (std::string const &_Text)
	{
		EXPECT_EQ(_Text, "not a framework exception");
	}
}
