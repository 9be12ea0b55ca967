/*
 * Lets code that serialises to a stream produce a digest: every write passes the open check and
 * goes straight to the attached hash's f_Update, so no bytes are kept here. The digest is read
 * from the hash object itself, after the last write.
 */
#pragma once

// A write-only stream that feeds a hash object it does not own. Records serialised through it are
// hashed as exactly the bytes they would be written as (same byte order and count width).

#include "vel/storage/binary_stream.h"
#include "vel/storage/md5.h"

namespace NVel::NDataProcessing
{
	template <typename t_CHash, typename t_CBase>
	class TCBinaryStreamHashRef : public t_CBase
	{
	public:
		TCBinaryStreamHashRef() noexcept = default;

		explicit TCBinaryStreamHashRef(t_CHash *_pHash) noexcept
			: m_pHash(_pHash)
		{
		}

		// Null detaches.
		void f_Open(t_CHash *_pHash) noexcept
		{
			// Attaching does not reset the hash: feeding a half-used one continues its message.
			m_pHash = _pHash;
		}

		void f_Close() noexcept
		{
			m_pHash = nullptr;
		}

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			fp_CheckOpen();
			m_pHash->f_Update(_pData, _Count);
		}

		void f_ConsumeBytes(void *, mint) override
		{
			DVelThrowStream("Stream does not support reading");
		}

		bool f_IsOpen() const override
		{
			return m_pHash != nullptr;
		}

		bool f_IsAtEndOfStream() const override
		{
			fsp_ThrowNoPositioning();
		}
		mint f_GetPosition() const override
		{
			fsp_ThrowNoPositioning();
		}
		void f_SetPosition(mint) override
		{
			fsp_ThrowNoPositioning();
		}
		void f_SetPositionFromEnd(mint) override
		{
			fsp_ThrowNoPositioning();
		}
		void f_AddPosition(mint) override
		{
			fsp_ThrowNoPositioning();
		}
		bool f_IsValidReadPosition(mint) const override
		{
			fsp_ThrowNoPositioning();
		}

		// Writes reach the hash at once, so there is nothing to flush and the call is accepted
		// rather than refused.
		void f_Flush(bool) override
		{
		}
		void f_SetBlockSize(mint) override
		{
		}

		mint f_GetLength() const override
		{
			DVelThrowStream("Stream does not have a length");
		}

		void f_SetLength(mint) override
		{
			DVelThrowStream("Not supported");
		}

	private:
		void fp_CheckOpen() const
		{
			// A default-constructed or closed stream holds null, which f_FeedBytes would otherwise
			// dereference.
			if (!m_pHash)
				DVelThrowStream("Stream not open");
		}

		// Being noreturn lets the overrides with a result type end in this call without a return
		// statement.
		[[noreturn]] static void fsp_ThrowNoPositioning()
		{
			DVelThrowStream("Stream does not support positioning");
		}

		// The hash must stay alive until it is detached or the last write is done.
		t_CHash *m_pHash = nullptr;
	};

	using CBinaryStreamHash_MD5 = TCBinaryStreamHashRef<CHash_MD5, NStream::CBinaryStreamDefault>;
}
