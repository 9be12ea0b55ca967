#pragma once

// Whether the calling thread holds the system's loader lock. Joining a thread or waiting for a
// report thread while holding it would deadlock: a thread cannot finish its exit without it.

#include <cstdint>

// Once; TRUE, or FALSE with the reason as the last error. Start-up calls it early.
int32_t fg_InitLoaderLockProbe() noexcept;

// TRUE with 1 or 0 written to the result; FALSE with the reason as the last error and the result
// untouched (ERROR_INVALID_FUNCTION before the probe was initialised). Callers treat a failed
// probe as a lock that is not held.
int32_t fg_IsLoaderLockHeld(uint32_t *o_pHeld) noexcept;
