#pragma once

// A window onto another stream: positions are relative to the window start; a negative window length
// leaves the window unbounded (it runs to the target's end). The target is not owned.

#include "vel/storage/binary_stream.h"

namespace NVel::NStream
{
	template <typename t_CBase>
	class TCBinaryStreamSubStream : public t_CBase
	{
	public:
		TCBinaryStreamSubStream() noexcept = default;

		TCBinaryStreamSubStream(CBinaryStream *_pTarget, mint _Start, mint _Length = -1) noexcept
		{
			f_Open(_pTarget, _Start, _Length);
		}

		// The target's position is left where it is.
		void f_Open(CBinaryStream *_pTarget, mint _Start, mint _Length = -1) noexcept
		{
			m_pTarget = _pTarget;
			m_Start = _Start;
			m_Length = _Length;
		}

		void f_Close() noexcept
		{
			f_Open(nullptr, 0, -1);
		}

		CBinaryStream *f_GetTarget() const noexcept
		{
			return m_pTarget;
		}
		mint f_GetStart() const noexcept
		{
			return m_Start;
		}
		mint f_GetWindowLength() const noexcept
		{
			return m_Length;
		}

		void f_FeedBytes(void const *_pData, mint _Count) override
		{
			CBinaryStream &Target = fp_Target();
			if (fp_IsBounded() && Target.f_GetPosition() + _Count > m_Start + m_Length)
				DVelThrowStream("Trying to write outside of stream");
			Target.f_FeedBytes(_pData, _Count);
		}

		void f_ConsumeBytes(void *_pData, mint _Count) override
		{
			CBinaryStream &Target = fp_Target();
			if (fp_IsBounded() && Target.f_GetPosition() + _Count > m_Start + m_Length)
				DVelThrowStream("Trying to read outside of stream");
			Target.f_ConsumeBytes(_pData, _Count);
		}

		bool f_IsOpen() const override
		{
			return m_pTarget && m_pTarget->f_IsOpen();
		}

		bool f_IsAtEndOfStream() const override
		{
			CBinaryStream const &Target = fp_Target();
			if (fp_IsBounded() && Target.f_GetPosition() >= m_Start + m_Length)
				return true;
			return Target.f_IsAtEndOfStream();
		}

		mint f_GetPosition() const override
		{
			return fp_Target().f_GetPosition() - m_Start;
		}

		void f_SetPosition(mint _Position) override
		{
			CBinaryStream &Target = fp_Target();
			if (_Position < 0 || (fp_IsBounded() && _Position > m_Length))
				DVelThrowStream("Trying to seek outside of stream");
			Target.f_SetPosition(m_Start + _Position);
		}

		void f_SetPositionFromEnd(mint _Offset) override
		{
			CBinaryStream &Target = fp_Target();
			mint Destination;
			if (fp_IsBounded())
			{
				if (_Offset > 0)
					DVelThrowStream("Trying to seek outside of stream");
				Destination = m_Start + m_Length + _Offset;
			}
			else
				Destination = Target.f_GetLength() + _Offset;
			if (Destination < m_Start)
				DVelThrowStream("Trying to seek outside of stream");
			Target.f_SetPosition(Destination);
		}

		void f_AddPosition(mint _Offset) override
		{
			CBinaryStream &Target = fp_Target();
			mint Destination = Target.f_GetPosition() + _Offset;
			if ((fp_IsBounded() && Destination > m_Start + m_Length) || Destination < m_Start)
				DVelThrowStream("Trying to seek outside of stream");
			Target.f_SetPosition(Destination);
		}

		bool f_IsValidReadPosition(mint _Position) const override
		{
			if (_Position < 0 || (fp_IsBounded() && _Position >= m_Length))
				return false;
			return fp_Target().f_IsValidReadPosition(m_Start + _Position);
		}

		void f_Flush(bool _bCacheOnly) override
		{
			fp_Target().f_Flush(_bCacheOnly);
		}

		void f_SetBlockSize(mint _Size) override
		{
			fp_Target().f_SetBlockSize(_Size);
		}

		mint f_GetLength() const override
		{
			mint Available = fp_Target().f_GetLength() - m_Start;
			if (fp_IsBounded() && m_Length < Available)
				return m_Length;
			return Available;
		}

		void f_SetLength(mint _Length) override
		{
			fp_Target().f_SetLength(m_Start + _Length);
		}

	private:
		bool fp_IsBounded() const noexcept
		{
			return m_Length >= 0;
		}

		// A window without a target has nothing to forward to.
		CBinaryStream &fp_Target() const
		{
			if (!m_pTarget)
				DVelThrowStream("Stream not open");
			return *m_pTarget;
		}

		CBinaryStream *m_pTarget = nullptr;
		mint m_Start = 0;
		mint m_Length = -1;
	};

	using CBinaryStreamSubStream = TCBinaryStreamSubStream<CBinaryStreamDefault>;
}
