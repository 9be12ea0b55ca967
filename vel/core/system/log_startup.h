#pragma once

// Start-up of the logger on behalf of the system object: the configuration file, and when there is
// none the "-log" switch, which logs to a time-stamped file named after the program.

#include "vel/core/system/log_file.h"
#include "vel/core/system/logger.h"
#include "vel/core/containers/unique_pointer.h"
#include "vel/str/str.h"

namespace NVel::NLog
{
	inline constexpr char const *mc_pLogConfigFileName = "Vel_Log_Config.txt";

	// Reads "Vel_Log_Config.txt"; when there is none and an argument equals "-log" (any case), adds a
	// File destination for the file "<base>_%TIME%.txt" and returns that file for the caller to keep;
	// otherwise returns null.
	NPtr::TCUniquePointer<CLogFile> fg_InitLogger(
		CLogger &_Logger, NStr::CStr const *_pArguments, umint _nArguments, CLogStr const &_ApplicationName, CLogStr const &_ProgramFilePath);

	// The base name of the "-log" file: the application name when it is set; otherwise the program file's
	// name without folder and extension, cut at its last "_", less a final "DI" (else "D") when that is
	// also the first one in it (any case); "Vel" when nothing is left.
	CLogStr fg_GetCommandLineLogBaseName(CLogStr const &_ApplicationName, CLogStr const &_ProgramFilePath);
}
