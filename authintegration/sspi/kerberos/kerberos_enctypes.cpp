// The encryption types the ticket reader opens (see the header).

#include "authintegration/sspi/kerberos/kerberos_enctypes.h"

#include "authintegration/sspi/kerberos/kerberos_rc4.h"

namespace NAuthIntegration::NKerberos
{
	size_t fg_EncTypeKeyLength(int32_t _EncType)
	{
		if (_EncType == mc_EncTypeRc4Hmac)
			return mc_Rc4KeyLength;
		return fg_KeyLength(_EncType);
	}

	std::string fg_EncTypeName(int32_t _EncType)
	{
		switch (_EncType)
		{
		case mc_EncTypeAes128:
			return "aes128-cts-hmac-sha1-96";
		case mc_EncTypeAes256:
			return "aes256-cts-hmac-sha1-96";
		case mc_EncTypeRc4Hmac:
			return "rc4-hmac";
		default:
			return "encryption type " + std::to_string(_EncType);
		}
	}

	bool fg_IsWeakEncType(int32_t _EncType)
	{
		return _EncType == mc_EncTypeRc4Hmac;
	}

	bool fg_DecryptWithType(int32_t _EncType, CBytes const &_Key, uint32_t _Usage, uint8_t const *_pCipher, size_t _Length, CBytes &o_Plain,
		std::string &o_Error)
	{
		if (_EncType == mc_EncTypeRc4Hmac)
			return fg_Rc4HmacDecrypt(_Key, _Usage, _pCipher, _Length, o_Plain, o_Error);
		if (fg_KeyLength(_EncType))
			return fg_Decrypt(_Key, _Usage, _pCipher, _Length, o_Plain, o_Error);
		o_Error = fg_EncTypeName(_EncType) + " is not supported";
		return false;
	}

	bool fg_EncryptWithType(int32_t _EncType, CBytes const &_Key, uint32_t _Usage, CBytes const &_Confounder, CBytes const &_Plaintext, CBytes &o_Cipher)
	{
		if (_EncType == mc_EncTypeRc4Hmac)
			return fg_Rc4HmacEncrypt(_Key, _Usage, _Confounder, _Plaintext, o_Cipher);
		return fg_KeyLength(_EncType) && fg_Encrypt(_Key, _Usage, _Confounder, _Plaintext, o_Cipher);
	}
}
