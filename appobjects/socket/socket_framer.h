#pragma once

// The receive side of the buffered socket, without the socket: bytes come from a read function and
// leave as complete lines (line mode) or complete length-prefixed messages (length mode).
//
// Line mode: a line ends at a carriage return; the line feed after it is skipped, also when it arrives
// with a later read. The line is returned NUL-terminated in place of the carriage return, as a pointer
// into the buffer; the bytes behind it are kept and moved to the front at the next call.
//
//   buffer: | line | CR LF | kept bytes ...        | free up to the target | 4096 spare |
//
// Length mode: a 4-byte little-endian length, then that many payload bytes; the prefix may arrive
// split over reads. A length of 0 gives an empty message at once.
//
// The target (how far the buffer is filled at most) starts at 65,536 and grows by 65,536 whenever
// 4,096 bytes or less of it are free. Limits: a line that has reached mc_MaxLineLength bytes without a
// carriage return, or a length prefix above mc_MaxMessageLength, is an error (the socket then
// closes): a peer cannot make the buffer grow without bound.

#include <cstdint>

#include "vel/core/containers/function.h"
#include "vel/core/containers/vector.h"
#include "vel/core/types.h"
#include "vel/str/str.h"

namespace NVel::NNet
{
	class CSocketFramer
	{
	public:
		static constexpr mint mc_InitialTarget = 65536;
		static constexpr mint mc_TargetStep = 65536;
		static constexpr mint mc_Spare = 4096;
		static constexpr mint mc_MaxLineLength = 4 * 1024 * 1024;
		static constexpr mint mc_MaxMessageLength = 64 * 1024 * 1024;

		// Reads at most _Count bytes into o_pData: the count read (0: nothing now, or the peer closed), or
		// -1 when reading failed (the socket has recorded why).
		using FRead = NFunctional::TCFunction<mint(uint8_t *o_pData, mint _Count)>;

		enum EResult
		{
			EResult_None,    // nothing complete yet
			EResult_Message, // o_pText/o_Length hold a line or a message
			EResult_Failed,  // the read failed
			EResult_TooLong, // a limit was passed; f_GetLimitText says which
		};

		explicit CSocketFramer(bool _bLineMode = true) noexcept
			: m_bLineMode(_bLineMode)
		{
		}

		EResult f_Receive(FRead const &_fRead, char *&o_pText, mint &o_Length);

		bool f_IsLineMode() const noexcept
		{
			return m_bLineMode;
		}
		void f_SetLineMode(bool _bLineMode) noexcept
		{
			m_bLineMode = _bLineMode;
		}
		// Forgets everything received (a new connection).
		void f_Reset() noexcept;

		mint f_GetTarget() const noexcept
		{
			return m_Target;
		}
		mint f_GetReceived() const noexcept
		{
			return m_nReceived;
		}
		mint f_GetBufferLength() const noexcept
		{
			return mint(m_Buffer.f_GetLen());
		}
		// Line mode: the last line ended at the last byte read, so a line feed may still come for it.
		bool f_IsLineFeedOwed() const noexcept
		{
			return m_bSkipLineFeed;
		}
		// The owed line feed arrived and was taken by the caller.
		void f_ClearOwedLineFeed() noexcept
		{
			m_bSkipLineFeed = false;
		}
		// The text of the last EResult_TooLong.
		NStr::CStr f_GetLimitText() const;

		// Null when the counters fit the buffer and each other, else what is wrong.
		char const *f_GetInvariantFault() const noexcept;

	private:
		EResult fp_ReceiveLine(FRead const &_fRead, char *&o_pText, mint &o_Length);
		EResult fp_ReceiveMessage(FRead const &_fRead, char *&o_pText, mint &o_Length);
		void fp_EnsureBuffer(mint _Length);
		bool fp_FindLine(char *&o_pText, mint &o_Length) noexcept;

		NContainer::TCVector<uint8_t> m_Buffer;
		mint m_nReceived = 0;    // line: bytes held; length: bytes of the current message, prefix included
		mint m_ScanPosition = 0; // line: where the search for a carriage return resumes
		mint m_KeptStart = 0;    // line: where the bytes after the last line begin
		mint m_nKept = 0;        // line: how many bytes followed the last line
		mint m_PayloadLength = 0;
		uint8_t m_Prefix[4] = {};
		mint m_Target = mc_InitialTarget;
		mint m_LimitLength = 0;
		bool m_bLineMode;
		bool m_bSkipLineFeed = false; // a line ended at the last byte read; a line feed that follows goes
	};
}
