#pragma once

// SMTP reply lines from the bytes of a connection: bytes in, lines out, and it can stop anywhere.
//
//   "250-first"   code 250, more lines follow
//   "250-"        the same without text
//   "250 last"    code 250, last line of the reply
//   "250"         the same without text (RFC 5321: reply-line = code [SP text])
//   "25", "2500", "abc", "650 x"   no reply line: code -1 (the mailer closes the connection and keeps
//                                  the mail: what a reply it cannot read meant is unknown)
//
// A line ends at CR LF; a lone LF ends it too, and a CR that is not followed by LF stays in the line.
// A line that grows beyond mc_MaxLineLength without its end is a protocol fault: the reader stops
// and keeps the fault text; the connection is to be closed. Nothing here touches a socket.

#include <cstdint>
#include <string>

#include "vel/core/containers/vector.h"
#include "vel/str/str.h"

namespace NVel::NQE::NSMTP
{
	class CReplyReader
	{
	public:
		// RFC 5321 allows 512 bytes a reply line; servers with long capability lines get some room.
		static constexpr mint mc_MaxLineLength = 8192;
		static constexpr char const *mc_pLineTooLong = "Reply line longer than 8192 bytes";

		struct CLine
		{
			NStr::CStr m_Text; // without its line end
			int32_t m_Code = -1;
			bool m_bLast = false;
		};

		// Consumes every byte given; complete lines are queued for f_PopLine. After a fault the bytes
		// are ignored.
		void f_Feed(void const *_pData, mint _Count);
		// One line given without its end (the socket's line framing already took it off).
		void f_FeedLine(char const *_pLine, mint _Length);

		bool f_PopLine(CLine &o_Line);
		bool f_HasFault() const noexcept
		{
			return !m_Fault.f_IsEmpty();
		}
		NStr::CStr const &f_GetFault() const noexcept
		{
			return m_Fault;
		}
		// Lines not yet popped and bytes of a line not yet ended.
		mint f_GetUnreadCount() const noexcept
		{
			return mint(m_Lines.f_GetLen()) - m_NextLine + mint(m_Partial.size());
		}
		// Forgets partial and queued lines and the fault (a new connection).
		void f_Reset();

		// The parsed form of one complete line.
		static CLine fs_ParseLine(char const *_pLine, mint _Length);

		// Null when sound: no partial line beyond the limit, no fault with lines still arriving.
		char const *f_GetInvariantFault() const noexcept;

	private:
		void fp_EndLine();

		std::string m_Partial;
		NContainer::TCVector<CLine> m_Lines;
		mint m_NextLine = 0;
		NStr::CStr m_Fault;
	};
}
