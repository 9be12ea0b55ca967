/*
 * Turns a byte stream into parsed SMTP reply lines that the caller pops in order. Bytes collect in
 * m_Partial until an LF arrives, so a line may span several feeds; the ended line is parsed and
 * queued in m_Lines, where m_NextLine marks the first one not yet popped. An overlong line sets
 * m_Fault, and both feed methods then ignore input until f_Reset, while lines queued earlier can
 * still be popped.
 */
#include "appobjects/smtp/smtp_reply_reader.h"

#include <cstring>

namespace NVel::NQE::NSMTP
{
	CReplyReader::CLine CReplyReader::fs_ParseLine(char const *_pLine, mint _Length)
	{
		CLine Line;
		// Stored before the checks, so a rejected line still carries its text, with code -1 and
		// m_bLast false.
		Line.m_Text.f_AddStr(_pLine, _Length, NStr::EStrType_OneUnit);
		// RFC 5321 4.2: the code is %x32-35 %x30-35 %x30-39; the text after it may be missing on any line.
		if (_Length < 3 || _pLine[0] < '2' || _pLine[0] > '5' || _pLine[1] < '0' || _pLine[1] > '5' || _pLine[2] < '0' || _pLine[2] > '9')
			return Line;
		if (_Length > 3 && _pLine[3] != ' ' && _pLine[3] != '-')
			return Line;
		// "250-first" gives 2 * 100 + 5 * 10 + 0 = 250, and its '-' leaves m_bLast false.
		Line.m_Code = (_pLine[0] - '0') * 100 + (_pLine[1] - '0') * 10 + (_pLine[2] - '0');
		Line.m_bLast = _Length == 3 || _pLine[3] == ' ';
		return Line;
	}

	void CReplyReader::fp_EndLine()
	{
		mint Length = mint(m_Partial.size());
		if (Length > 0 && m_Partial[size_t(Length - 1)] == '\r')
			--Length;
		m_Lines.f_Insert(fs_ParseLine(m_Partial.data(), Length));
		m_Partial.clear();
	}

	void CReplyReader::f_Feed(void const *_pData, mint _Count)
	{
		char const *pData = static_cast<char const *>(_pData);
		while (_Count > 0 && m_Fault.f_IsEmpty())
		{
			void const *pEnd = std::memchr(pData, '\n', size_t(_Count));
			mint Take = pEnd ? mint(static_cast<char const *>(pEnd) - pData) : _Count;
			// The CR of a CR LF may still be in the partial line, so the limit allows for it.
			if (mint(m_Partial.size()) + Take > mc_MaxLineLength + 1)
			{
				m_Fault = mc_pLineTooLong;
				m_Partial.clear();
				return;
			}
			m_Partial.append(pData, size_t(Take));
			pData += Take;
			_Count -= Take;
			if (pEnd)
			{
				fp_EndLine();
				// Take left the LF out, so it is stepped over here.
				++pData;
				--_Count;
			}
		}
	}

	void CReplyReader::f_FeedLine(char const *_pLine, mint _Length)
	{
		if (!m_Fault.f_IsEmpty())
			return;
		// Testing _Length alone first keeps the sum from overflowing. No CR is stripped on this
		// path, so the limit has no spare byte.
		if (_Length > mc_MaxLineLength || mint(m_Partial.size()) + _Length > mc_MaxLineLength)
		{
			m_Fault = mc_pLineTooLong;
			m_Partial.clear();
			return;
		}
		m_Partial.append(_pLine, size_t(_Length));
		m_Lines.f_Insert(fs_ParseLine(m_Partial.data(), mint(m_Partial.size())));
		m_Partial.clear();
	}

	bool CReplyReader::f_PopLine(CLine &o_Line)
	{
		if (m_NextLine >= mint(m_Lines.f_GetLen()))
			return false;
		o_Line = m_Lines[umint(m_NextLine)];
		++m_NextLine;
		// Cleared only when the last line is popped: until then a pop just moves the index.
		if (m_NextLine == mint(m_Lines.f_GetLen()))
		{
			m_Lines.f_SetLen(0);
			m_NextLine = 0;
		}
		return true;
	}

	void CReplyReader::f_Reset()
	{
		m_Partial.clear();
		m_Lines.f_SetLen(0);
		m_NextLine = 0;
		m_Fault = NStr::CStr();
	}

	char const *CReplyReader::f_GetInvariantFault() const noexcept
	{
		if (mint(m_Partial.size()) > mc_MaxLineLength + 1)
			return "partial line beyond the limit";
		if (!m_Fault.f_IsEmpty() && !m_Partial.empty())
			return "partial line kept after a fault";
		if (m_NextLine > mint(m_Lines.f_GetLen()))
			return "next line beyond the queue";
		return nullptr;
	}
}
