#pragma once

// Who may end the process, and the teardown at the end. Until the program's main function has
// returned, ExitProcess through the program's own import and the C run time's exit are errors: they
// are reported and the process is terminated. TerminateProcess of the own process is always
// reported. After main has returned, the C run time's exit runs the teardown below.

#include <cstdint>

#include <windows.h>

namespace NMSVCRuntime
{
	// The C run time exited before the program's main function returned.
	inline constexpr uint32_t mc_ExitCodeInvalidDestruction = 541;

	// Set, in this order, right after the program's main function returns.
	void fg_SetExitProcessAllowed() noexcept;
	void fg_SetDestructionAllowed() noexcept;

	// Replace the program's own ExitProcess and TerminateProcess imports.
	[[noreturn]] void WINAPI fg_ExitProcessHook(UINT _ExitCode);
	BOOL WINAPI fg_TerminateProcessHook(HANDLE _hProcess, UINT _ExitCode);

	// The C run time's exit path: after its exit-function table (the early static objects), then just
	// before it ends the process (runtime threads, exit functions, static objects and, for the last
	// user, the runtime object and the runtime slot). Both guard against an exit before main returned.
	void fg_CrtDoExitHook();
	void fg_CrtExitProcessHook();

	// Ends the own process without being reported: the saved TerminateProcess entry, else the import.
	[[noreturn]] void fg_TerminateOwnProcess(uint32_t _ExitCode) noexcept;

	// A guard's crash report: the message, an empty second text, a path list of its own, ask set.
	void fg_RaiseExitGuardReport(char const *_pMessage) noexcept;
}
