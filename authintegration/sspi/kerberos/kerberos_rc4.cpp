// rc4-hmac (see the header for the shapes).

#include "authintegration/sspi/kerberos/kerberos_rc4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

namespace NAuthIntegration::NKerberos
{
	namespace
	{
		constexpr size_t mc_Md5Length = 16;

		uint32_t fg_Rc4Usage(uint32_t _Usage)
		{
			if (_Usage == 3 || _Usage == 9)
				return 8;
			if (_Usage == 23)
				return 13;
			return _Usage;
		}

		bool fg_HmacMd5(CBytes const &_Key, uint8_t const *_pData, size_t _Length, CBytes &o_Digest)
		{
			o_Digest.assign(mc_Md5Length, 0);
			unsigned int DigestLength = 0;
			return HMAC(EVP_md5(), _Key.data(), int(_Key.size()), _pData, _Length, o_Digest.data(), &DigestLength) && DigestLength == mc_Md5Length;
		}

		bool fg_UsageKey(CBytes const &_Key, uint32_t _Usage, CBytes &o_K1)
		{
			uint32_t Usage = fg_Rc4Usage(_Usage);
			uint8_t const Salt[4] = {uint8_t(Usage), uint8_t(Usage >> 8), uint8_t(Usage >> 16), uint8_t(Usage >> 24)};
			return fg_HmacMd5(_Key, Salt, sizeof(Salt), o_K1);
		}
	}

	CBytes fg_Rc4(CBytes const &_Key, uint8_t const *_pData, size_t _Length)
	{
		uint8_t State[256];
		for (int i = 0; i < 256; ++i)
			State[i] = uint8_t(i);
		size_t KeyLength = _Key.size();
		for (int i = 0, j = 0; i < 256 && KeyLength; ++i)
		{
			j = (j + State[i] + _Key[size_t(i) % KeyLength]) & 0xFF;
			std::swap(State[i], State[j]);
		}
		CBytes Output(_pData, _pData + _Length);
		int i = 0, j = 0;
		for (uint8_t &Byte : Output)
		{
			i = (i + 1) & 0xFF;
			j = (j + State[i]) & 0xFF;
			std::swap(State[i], State[j]);
			Byte ^= State[(State[i] + State[j]) & 0xFF];
		}
		return Output;
	}

	bool fg_Rc4HmacEncrypt(CBytes const &_Key, uint32_t _Usage, CBytes const &_Confounder, CBytes const &_Plaintext, CBytes &o_Cipher)
	{
		if (_Key.size() != mc_Rc4KeyLength || _Confounder.size() != mc_Rc4ConfounderLength)
			return false;
		CBytes K1, Checksum, K3;
		CBytes Data = _Confounder;
		Data.insert(Data.end(), _Plaintext.begin(), _Plaintext.end());
		if (!fg_UsageKey(_Key, _Usage, K1) || !fg_HmacMd5(K1, Data.data(), Data.size(), Checksum) || !fg_HmacMd5(K1, Checksum.data(), Checksum.size(), K3))
			return false;
		CBytes Encrypted = fg_Rc4(K3, Data.data(), Data.size());
		o_Cipher = Checksum;
		o_Cipher.insert(o_Cipher.end(), Encrypted.begin(), Encrypted.end());
		return true;
	}

	bool fg_Rc4HmacDecrypt(CBytes const &_Key, uint32_t _Usage, uint8_t const *_pCipher, size_t _Length, CBytes &o_Plain, std::string &o_Error)
	{
		if (_Key.size() != mc_Rc4KeyLength)
		{
			o_Error = "unsupported key length";
			return false;
		}
		if (!_pCipher || _Length < mc_Rc4ChecksumLength + mc_Rc4ConfounderLength)
		{
			o_Error = "cipher text too short";
			return false;
		}
		CBytes K1, K3, Digest;
		CBytes Checksum(_pCipher, _pCipher + mc_Rc4ChecksumLength);
		if (!fg_UsageKey(_Key, _Usage, K1) || !fg_HmacMd5(K1, Checksum.data(), Checksum.size(), K3))
		{
			o_Error = "key derivation failed";
			return false;
		}
		CBytes Data = fg_Rc4(K3, _pCipher + mc_Rc4ChecksumLength, _Length - mc_Rc4ChecksumLength);
		if (!fg_HmacMd5(K1, Data.data(), Data.size(), Digest) || CRYPTO_memcmp(Digest.data(), Checksum.data(), mc_Rc4ChecksumLength) != 0)
		{
			o_Error = "integrity check failed";
			return false;
		}
		o_Plain.assign(Data.begin() + mc_Rc4ConfounderLength, Data.end());
		return true;
	}
}
