#pragma once

// The encryption types a ticket or an authenticator may come in, and which of them the ticket reader
// opens:
//
//   17  aes128-cts-hmac-sha1-96   key 16 bytes   kerberos_crypto.h
//   18  aes256-cts-hmac-sha1-96   key 32 bytes   kerberos_crypto.h
//   23  rc4-hmac                  key 16 bytes   kerberos_rc4.h; weak: what a Windows domain issues to an
//                                                account without AES keys, read so that such a domain's
//                                                logins work, with a notice that the account should get
//                                                AES keys
//
// Any other type is not read: the reader says which type it met.

#include <cstdint>
#include <string>
#include <vector>

#include "authintegration/sspi/kerberos/kerberos_crypto.h"

namespace NAuthIntegration::NKerberos
{
	inline constexpr int32_t mc_EncTypeRc4Hmac = 23;

	// Key length of a type the reader opens; 0 for any other.
	size_t fg_EncTypeKeyLength(int32_t _EncType);
	// "aes256-cts-hmac-sha1-96", "rc4-hmac", or "encryption type N".
	std::string fg_EncTypeName(int32_t _EncType);
	// Whether the type is one an account should be moved off.
	bool fg_IsWeakEncType(int32_t _EncType);

	// The message form of the type for one key usage; false with the reason (for a type not read too).
	bool fg_DecryptWithType(int32_t _EncType, CBytes const &_Key, uint32_t _Usage, uint8_t const *_pCipher, size_t _Length, CBytes &o_Plain,
		std::string &o_Error);
	// The same, the other way (tests build tickets with it); the confounder is 16 bytes for AES, 8 for RC4.
	bool fg_EncryptWithType(int32_t _EncType, CBytes const &_Key, uint32_t _Usage, CBytes const &_Confounder, CBytes const &_Plaintext, CBytes &o_Cipher);
}
