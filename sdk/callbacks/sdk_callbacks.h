#pragma once

// The interface through which a session's owner receives the SDK's change callbacks, process
// errors and version-control notifications. The slot order is fixed: deleting destructor, process
// error, version-control callback, then one handler per callback kind from 135 down to 1. Every
// handler has a default that does nothing (kind 73 answers 0, kinds 47 and 48 answer 1).

#include "sdk/callbacks/callback_records_gen.h"

namespace KVXSdk
{
	// The reply channel of a version-control notification.
	class KVXSdkVersionControlChangedDataInCallback
	{
	public:
		virtual int32_t f_Reply(KVXVersionControlChangedData const &_Reply, int32_t _Value) = 0;

	protected:
		~KVXSdkVersionControlChangedDataInCallback() = default;
	};

	class KVXSdkCallbacks
	{
	public:
		virtual ~KVXSdkCallbacks() = default;

		// A nonzero result of the SDK's processing on the session's own process thread.
		virtual void f_OnProcessError(int32_t _ErrorCode) = 0;

		virtual int32_t f_OnVersionControlChangedData(KVXVersionControlChangedData const &_Data, KVXSdkVersionControlChangedDataInCallback &_Reply)
		{
			return 0;
		}

#include "sdk/callbacks/callback_handlers_gen.inc"
	};
}
