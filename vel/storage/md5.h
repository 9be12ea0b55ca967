#pragma once

// MD5 (RFC 1321). Digests must equal every other implementation's: they are compared with checksums
// the server computed.
//
//   NDataProcessing::CHash_MD5 Hash;
//   Hash.f_Update(pData, Size);
//   NDataProcessing::CDigest_MD5 Digest = Hash.f_Final();

#include <cstdint>

#include "vel/storage/hash_impl.h"

namespace NVel::NDataProcessing
{
	class CHashImpl_MD5
	{
	public:
		static constexpr mint mc_BlockSize = 64;
		static constexpr mint mc_LengthFieldSize = 8;
		using CDigest = TCHashDigest<16>;

		struct CState
		{
			uint32_t m_Words[4];
		};

		static void fs_Init(CState &o_State) noexcept
		{
			o_State.m_Words[0] = 0x67452301u;
			o_State.m_Words[1] = 0xEFCDAB89u;
			o_State.m_Words[2] = 0x98BADCFEu;
			o_State.m_Words[3] = 0x10325476u;
		}

		// The compression function over n consecutive 64-byte blocks.
		static void fs_Transform(CState &io_State, unsigned char const *_pBlocks, mint _nBlocks) noexcept;

		// The bit count, little-endian.
		static void fs_GetLengthField(umint _nBytes, unsigned char (&o_Field)[mc_LengthFieldSize]) noexcept
		{
			umint nBits = _nBytes * 8;
			for (int i = 0; i < 8; ++i)
				o_Field[i] = (unsigned char)(nBits >> (i * 8));
		}

		// The four chaining words, each little-endian.
		static void fs_GetDigest(CState const &_State, CDigest &o_Digest) noexcept
		{
			for (int i = 0; i < 4; ++i)
			{
				for (int j = 0; j < 4; ++j)
					o_Digest.m_Bytes[i * 4 + j] = (unsigned char)(_State.m_Words[i] >> (j * 8));
			}
		}
	};

	extern template class TCHashImpl<CHashImpl_MD5>;

	using CHash_MD5 = TCHashImpl<CHashImpl_MD5>;
	using CDigest_MD5 = CHashImpl_MD5::CDigest;

	// The digest of one piece of memory.
	CDigest_MD5 fg_DigestMD5(void const *_pData, mint _Count);

	// The first eight digest bytes as a little-endian 64-bit value, exclusive-or the last eight.
	uint64_t fg_FoldDigest64(CDigest_MD5 const &_Digest) noexcept;
}
