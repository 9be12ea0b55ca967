#pragma once

// The Kerberos encryption type rc4-hmac (23), which a Windows domain still issues to accounts that
// have no AES keys (RFC 4757). The key is the account's NT hash, 16 bytes, as a keytab holds it.
//
//   K1 = HMAC-MD5(key, usage' as 4 bytes little-endian)    usage' = usage, except 3 and 9 -> 8, 23 -> 13
//   ciphertext = checksum(16) | RC4(K3, confounder(8) | plaintext)
//   checksum = HMAC-MD5(K1, confounder | plaintext)         K3 = HMAC-MD5(K1, checksum)
//
// OpenSSL 3 keeps RC4 in its legacy provider, which a static build need not carry: the stream cipher
// is here (a dozen lines); HMAC-MD5 is OpenSSL's. Only what reading a ticket needs, and the encryption
// side for tests. Every function checks its lengths and answers false with a reason.

#include "authintegration/sspi/kerberos/kerberos_crypto.h"

namespace NAuthIntegration::NKerberos
{
	inline constexpr size_t mc_Rc4KeyLength = 16;
	inline constexpr size_t mc_Rc4ChecksumLength = 16;
	inline constexpr size_t mc_Rc4ConfounderLength = 8;

	// The RC4 key stream applied to the data (encryption and decryption are the same).
	CBytes fg_Rc4(CBytes const &_Key, uint8_t const *_pData, size_t _Length);

	bool fg_Rc4HmacEncrypt(CBytes const &_Key, uint32_t _Usage, CBytes const &_Confounder, CBytes const &_Plaintext, CBytes &o_Cipher);
	// Verifies the checksum; o_Error says what was wrong ("integrity check failed" for a wrong key).
	bool fg_Rc4HmacDecrypt(CBytes const &_Key, uint32_t _Usage, uint8_t const *_pCipher, size_t _Length, CBytes &o_Plain, std::string &o_Error);
}
