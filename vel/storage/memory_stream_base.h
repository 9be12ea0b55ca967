#pragma once

// What the growable memory stream and the stream over caller-owned bytes share: contiguous bytes read
// in place, the position and length rules, and the 4-byte serialised readers. They differ in how
// they write and in one seek rule: the growable stream accepts a position past its end (a later write
// there extends it), the other refuses it.

#include <cstring>

#include "vel/core/containers/vector.h"
#include "vel/storage/binary_stream.h"
#include "vel/storage/stream_serialise.h"

namespace NVel::NStream
{
	template <typename t_CBase, bool t_bSeekPastEnd>
	class TCBinaryStreamMemoryBase : public t_CBase
	{
	public:
		void f_ConsumeBytes(void *_pData, mint _Count) override
		{
			if (_Count < 0 || m_Length - m_Position < _Count)
				DVelThrowStream("End of stream Overrun");
			if (_Count == 0)
				return;
			memcpy(_pData, m_pData + m_Position, size_t(_Count));
			m_Position += _Count;
		}

		bool f_IsOpen() const override
		{
			return true;
		}
		bool f_IsAtEndOfStream() const override
		{
			return m_Position == m_Length;
		}
		mint f_GetPosition() const override
		{
			return m_Position;
		}
		void f_SetPosition(mint _Position) override
		{
			fp_SetPositionInternal(_Position);
		}
		void f_SetPositionFromEnd(mint _Offset) override
		{
			fp_SetPositionInternal(m_Length + _Offset);
		}
		void f_AddPosition(mint _Offset) override
		{
			fp_SetPositionInternal(m_Position + _Offset);
		}
		bool f_IsValidReadPosition(mint _Position) const override
		{
			return _Position >= 0 && _Position < m_Length;
		}
		void f_Flush(bool) override
		{
		}
		void f_SetBlockSize(mint) override
		{
		}
		mint f_GetLength() const override
		{
			return m_Length;
		}

		mint f_GetCapacity() const noexcept
		{
			return m_Capacity;
		}

		unsigned char const *f_GetData() const noexcept
		{
			return m_pData;
		}

		// ---------------------------------------------------------------------------------------------
		// Serialised forms (count width 4, byte order 1)

		void f_ReadStr(NStr::CStr &o_String)
		{
			NPrivate::fg_ReadStr(m_pData, m_Position, m_Length, o_String);
		}

		NStr::CStr f_ReadStr()
		{
			NStr::CStr String;
			f_ReadStr(String);
			return String;
		}

		template <typename... tp_CVectorArgs>
		void f_ReadStrVector(NContainer::TCVector<NStr::CStr, tp_CVectorArgs...> &o_Strings)
		{
			NPrivate::fg_ReadStrVector(m_pData, m_Position, m_Length, o_Strings);
		}

		template <typename... tp_CVectorArgs>
		void f_ReadBytes(NContainer::TCVector<unsigned char, tp_CVectorArgs...> &o_Bytes)
		{
			NPrivate::fg_ReadBytes(m_pData, m_Position, m_Length, o_Bytes);
		}

	protected:
		void fp_SetPositionInternal(mint _Position)
		{
			if (_Position < 0)
				DVelThrowStream("Memory stream positions are limited to 0 -> TCLimitsInt<mint>::mc_Max");
			if constexpr (!t_bSeekPastEnd)
			{
				if (_Position > m_Length)
					DVelThrowStream("Position is past end of stream");
			}
			m_Position = _Position;
		}

		mint m_Position = 0;
		mint m_Length = 0;
		mint m_Capacity = 0;
		unsigned char *m_pData = nullptr;
	};
}
