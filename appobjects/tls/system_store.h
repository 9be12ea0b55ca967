#pragma once

// The encoded certificates of a Windows system certificate store ("ROOT", "CA", ...). Kept apart from
// the TLS library's headers: the system's certificate header defines names that clash with them.

#include <cstdint>

#include "vel/core/containers/vector.h"

namespace NQESSLSystemStore
{
	using CBytes = NVel::NContainer::TCVector<uint8_t>;

	// Every certificate's encoded bytes (DER), in the store's order; empty when the store cannot be opened.
	NVel::NContainer::TCVector<CBytes> fg_ReadSystemStore(wchar_t const *_pStoreName);
}
