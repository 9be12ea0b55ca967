// The tests' clock offset file; the rules are in the header.

#include "authintegration/integration/clock_offset_file.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "vel/runtime/time/clock.h"
#include "vel/str/mstr.h"

namespace NAuthIntegration
{
	namespace
	{
		// Fixed text: the tests look for it in the log.
		constexpr char mc_pMoved[] = "For tests: the wall clock is moved by %.3f seconds (TestOnlyClockOffsetFile %s).";
		constexpr NVel::mint mc_MaxFileBytes = 256;

		enum class ERead
		{
			Absent,
			Read,
			Failed
		};

		// The first bytes of the file, read and nothing else: a test's file gets no clean-up of ours, and
		// neither does anything beside it.
		ERead fg_ReadFirstBytes(NVel::NStr::CStr const &_Path, NVel::mint _Limit, std::string &o_Bytes, bool &o_bLonger)
		{
			o_Bytes.clear();
			o_bLonger = false;
			NVel::NStr::CWStr Wide = NVel::NStr::CMStr(_Path).f_GetWStrUTF16();
			std::wstring Path(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
			for (wchar_t &Char : Path)
			{
				if (Char == L'/')
					Char = L'\\';
			}
			// The test may be writing or replacing it meanwhile.
			HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
				FILE_ATTRIBUTE_NORMAL, nullptr);
			if (hFile == INVALID_HANDLE_VALUE)
			{
				DWORD Error = GetLastError();
				return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND ? ERead::Absent : ERead::Failed;
			}
			char Buffer[mc_MaxFileBytes + 1];
			DWORD nRead = 0;
			bool bRead = ReadFile(hFile, Buffer, DWORD(_Limit + 1), &nRead, nullptr);
			CloseHandle(hFile);
			if (!bRead)
				return ERead::Failed;
			o_bLonger = NVel::mint(nRead) > _Limit;
			o_Bytes.assign(Buffer, o_bLonger ? size_t(_Limit) : size_t(nRead));
			return ERead::Read;
		}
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

		std::string Bytes;
		bool bLonger = false;
		double Seconds = 0.0;
		switch (fg_ReadFirstBytes(m_Path, mc_MaxFileBytes, Bytes, bLonger))
		{
		case ERead::Absent:
			break;
		case ERead::Failed:
			return {};
		case ERead::Read:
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
