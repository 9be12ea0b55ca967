#pragma once

// The login key that a successful login hands both to the client and to the server: 16 bytes from
// the system's cryptographic random source, laid out as two 64-bit values, the first in bytes 0 to 7
// and the second in bytes 8 to 15, each little-endian. The client only needs them unpredictable.

#include <cstdint>

#include "authintegration/protocol/packet_codec.h"

namespace NAuthIntegration
{
	// One 64-bit value from the system's random source. Throws a framework exception when no source
	// answers: a login then fails rather than getting a guessable key.
	uint64_t fg_NewRandomKey();

	// A fresh key: two values of fg_NewRandomKey in the layout above.
	void fg_NewKeyBytes(uint8_t (&o_Key)[NMessages::mc_KeySize]);
	void fg_StoreKey(uint64_t _First, uint64_t _Second, uint8_t (&o_Key)[NMessages::mc_KeySize]);
}
