// The tests' clock offset file; the rules are in the header.

#include "authintegration/integration/clock_offset_file.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appobjects/smtp/smtp_spool.h"
#include "vel/runtime/time/clock.h"

namespace NAuthIntegration
{
	namespace
	{
		// Fixed text: the tests look for it in the log.
		constexpr char mc_pMoved[] = "For tests: the wall clock is moved by %.3f seconds (TestOnlyClockOffsetFile %s).";
		constexpr NVel::mint mc_MaxFileBytes = 256;
	}

	CClockOffsetFile::~CClockOffsetFile()
	{
		f_SetPath(NVel::NStr::CStr());
	}

	void CClockOffsetFile::f_SetPath(NVel::NStr::CStr const &_Path)
	{
		m_Path = _Path;
		m_NextRead = NVel::NTime::CTime();
		if (m_Path.f_IsEmpty() && m_bApplied)
			fp_Apply(0.0);
	}

	bool CClockOffsetFile::fs_ParseSeconds(char const *_pText, double &o_Seconds)
	{
		while (std::isspace((unsigned char)*_pText))
			++_pText;
		if (!*_pText)
			return false;
		char *pEnd = nullptr;
		double Seconds = std::strtod(_pText, &pEnd);
		if (pEnd == _pText)
			return false;
		while (std::isspace((unsigned char)*pEnd))
			++pEnd;
		if (*pEnd || !std::isfinite(Seconds) || std::fabs(Seconds) > mc_MaxOffsetSeconds)
			return false;
		o_Seconds = Seconds;
		return true;
	}

	void CClockOffsetFile::fp_Apply(double _Seconds)
	{
		m_Seconds = _Seconds;
		m_bApplied = _Seconds != 0.0;
		NVel::NTime::fg_GetRuntimeClock().f_SetTestSystemTimeOffset(int64_t(std::llround(_Seconds * 1e7)));
	}

	NVel::NStr::CStr CClockOffsetFile::f_Poll(NVel::NTime::CTime const &_Elapsed)
	{
		if (m_Path.f_IsEmpty())
			return {};
		if (m_NextRead.f_IsValid() && _Elapsed.f_Subtract(m_NextRead).m_Seconds < 0)
			return {};
		m_NextRead = _Elapsed.f_Add(NVel::NTime::CTime::fs_FromSeconds(mc_ReadEverySeconds));

		NVel::NQE::NSMTP::CSpoolFile File(m_Path);
		std::string Bytes;
		bool bLonger = false;
		NVel::NStr::CStr Error;
		double Seconds = 0.0;
		switch (File.f_Read(mc_MaxFileBytes, Bytes, bLonger, Error))
		{
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Absent:
			break;
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Failed:
			return {};
		case NVel::NQE::NSMTP::CSpoolFile::EReadResult_Read:
			// Half written, or not a number: the offset stays until the file reads.
			if (bLonger || !fs_ParseSeconds(Bytes.c_str(), Seconds))
				return {};
			break;
		}
		if (Seconds == m_Seconds)
			return {};
		fp_Apply(Seconds);
		char Line[512];
		std::snprintf(Line, sizeof(Line), mc_pMoved, Seconds, m_Path.f_GetStr());
		return NVel::NStr::CStr(Line);
	}
}
