#pragma once

// The settings file as the worker meets it: read in full at every worker start (service start and
// resume), and, while the file does not parse, read again on each cycle once it has changed, so that
// a mended file takes effect without a restart. The change test (size and last write time) costs one
// attribute query per cycle; a file that stays broken is parsed once per change, and its error is
// reported once per distinct text.
//
//   f_Read ----> parsed ----------------------------------------------+
//           \--> failing --f_Retry (file changed, parses)--> parsed   |
//                   ^  \---f_Retry (changed, new error)--> failing    |
//                   +-------f_Retry (unchanged) ----------------------+
//
// A file that parsed is not read again until the next f_Read: the worker runs on what it read. Its
// changes are only noticed (f_NoticeChange, the same stamp test), once per change, so that the worker
// can say that they wait for the next start.

#include <cstdint>

#include "authintegration/settings/settings.h"

namespace NAuthIntegration
{
	class CSettingsSource
	{
	public:
		enum EOutcome : int32_t
		{
			// Nothing new: still failing with the error already reported, or already parsed.
			EOutcome_Unchanged = 0,
			// New settings.
			EOutcome_Parsed = 1,
			// A new error text to report.
			EOutcome_Failed = 2,
		};

		explicit CSettingsSource(CStr const &_FilePath);

		// Reads the file whatever its state.
		EOutcome f_Read();
		// While failing: reads again when the file changed since the last reading.
		EOutcome f_Retry();
		// While parsed: true once for each change of the file (size, time, created or removed) since the
		// last reading, and false until it changes again.
		bool f_NoticeChange();

		bool f_IsFailing() const noexcept
		{
			return m_bFailing;
		}
		CStr const &f_GetError() const noexcept
		{
			return m_Error;
		}
		CAuthIntegrationSettings const &f_GetSettings() const noexcept
		{
			return m_Settings;
		}
		CStr const &f_GetFilePath() const noexcept
		{
			return m_FilePath;
		}

	private:
		struct CStamp
		{
			bool m_bExists = false;
			uint64_t m_Size = 0;
			uint64_t m_LastWrite = 0;

			bool operator==(CStamp const &) const = default;
		};

		CStamp fp_GetStamp() const;

		CStr m_FilePath;
		CStamp m_Stamp;
		// The stamp of the last change noticed; the reading's own stamp after a reading.
		CStamp m_NoticedStamp;
		bool m_bFailing = false;
		CStr m_Error;
		CAuthIntegrationSettings m_Settings;
	};
}
