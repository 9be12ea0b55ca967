/*
 * Runs the MD5 compression behind TCHashImpl, which buffers partial blocks and hands over whole
 * 64-byte ones. Each block passes through 64 steps in four rounds of 16 that mix its words into a
 * working copy of the state, which is then added to the state. Blocks must go in message order,
 * since each starts from the state the one before left. The helpers at the end hash one piece of
 * memory in a single call and fold a digest to 64 bits.
 */
#include "vel/storage/md5.h"

namespace NVel::NDataProcessing
{
	// Pairs with the extern template declaration in the header: the out-of-line members are
	// emitted here once, and without this line other users would fail to link.
	template class TCHashImpl<CHashImpl_MD5>;

	namespace
	{
		inline uint32_t fg_RotateLeft(uint32_t _Value, int _Shift) noexcept
		{
			// The shift must stay within 1 to 31, because 0 would shift right by the full 32 bits,
			// which is undefined. The steps use 4 to 23. For example, 0x80000001 rotated by 4
			// gives 0x10 | 0x8 = 0x18.
			return (_Value << _Shift) | (_Value >> (32 - _Shift));
		}

		// One step: a = b + ((a + f(b, c, d) + word + constant) <<< shift). b is the newest value, so each
		// f keeps the operations on it last; the second round's halves never share a bit and can be added.
		template <int t_Round>
		inline void fg_Step(uint32_t &io_A, uint32_t _B, uint32_t _C, uint32_t _D, uint32_t _Word, uint32_t _Constant, int _Shift) noexcept
		{
			uint32_t F;
			// Picks the bit of c where b is 1 and of d where b is 0: with b = 1 the expression is
			// d ^ c ^ d = c, with b = 0 it is d.
			if constexpr (t_Round == 0)
				F = _D ^ (_B & (_C ^ _D));
			else if constexpr (t_Round == 1)
				F = (_D & _B) + (~_D & _C);
			else if constexpr (t_Round == 2)
				F = _B ^ _C ^ _D;
			else
				F = _C ^ (_B | ~_D);
			// The old a is read before it is overwritten; the sums wrap modulo 2^32, as unsigned
			// arithmetic guarantees.
			io_A = _B + fg_RotateLeft(io_A + _Word + _Constant + F, _Shift);
		}

		// The x86-64 target is little-endian: a block's words are its bytes as stored.
		inline void fg_TransformBlock(uint32_t (&io_Words)[4], unsigned char const *_pBlock) noexcept
		{
			uint32_t X[16];
			// Copying allows a block at any address and avoids reading bytes through a word
			// pointer.
			memcpy(X, _pBlock, 64);

			uint32_t A = io_Words[0];
			uint32_t B = io_Words[1];
			uint32_t C = io_Words[2];
			uint32_t D = io_Words[3];

			// Instead of moving values, the argument order rotates: the variable just written is b
			// in the next step, and after four steps the roles are back where they began. This
			// round takes the words in order.
			fg_Step<0>(A, B, C, D, X[0], 0xD76AA478u, 7);
			fg_Step<0>(D, A, B, C, X[1], 0xE8C7B756u, 12);
			fg_Step<0>(C, D, A, B, X[2], 0x242070DBu, 17);
			fg_Step<0>(B, C, D, A, X[3], 0xC1BDCEEEu, 22);
			fg_Step<0>(A, B, C, D, X[4], 0xF57C0FAFu, 7);
			fg_Step<0>(D, A, B, C, X[5], 0x4787C62Au, 12);
			fg_Step<0>(C, D, A, B, X[6], 0xA8304613u, 17);
			fg_Step<0>(B, C, D, A, X[7], 0xFD469501u, 22);
			fg_Step<0>(A, B, C, D, X[8], 0x698098D8u, 7);
			fg_Step<0>(D, A, B, C, X[9], 0x8B44F7AFu, 12);
			fg_Step<0>(C, D, A, B, X[10], 0xFFFF5BB1u, 17);
			fg_Step<0>(B, C, D, A, X[11], 0x895CD7BEu, 22);
			fg_Step<0>(A, B, C, D, X[12], 0x6B901122u, 7);
			fg_Step<0>(D, A, B, C, X[13], 0xFD987193u, 12);
			fg_Step<0>(C, D, A, B, X[14], 0xA679438Eu, 17);
			fg_Step<0>(B, C, D, A, X[15], 0x49B40821u, 22);

			// The word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, and so on, so
			// each word is used once.
			fg_Step<1>(A, B, C, D, X[1], 0xF61E2562u, 5);
			fg_Step<1>(D, A, B, C, X[6], 0xC040B340u, 9);
			fg_Step<1>(C, D, A, B, X[11], 0x265E5A51u, 14);
			fg_Step<1>(B, C, D, A, X[0], 0xE9B6C7AAu, 20);
			fg_Step<1>(A, B, C, D, X[5], 0xD62F105Du, 5);
			fg_Step<1>(D, A, B, C, X[10], 0x02441453u, 9);
			fg_Step<1>(C, D, A, B, X[15], 0xD8A1E681u, 14);
			fg_Step<1>(B, C, D, A, X[4], 0xE7D3FBC8u, 20);
			fg_Step<1>(A, B, C, D, X[9], 0x21E1CDE6u, 5);
			fg_Step<1>(D, A, B, C, X[14], 0xC33707D6u, 9);
			fg_Step<1>(C, D, A, B, X[3], 0xF4D50D87u, 14);
			fg_Step<1>(B, C, D, A, X[8], 0x455A14EDu, 20);
			fg_Step<1>(A, B, C, D, X[13], 0xA9E3E905u, 5);
			fg_Step<1>(D, A, B, C, X[2], 0xFCEFA3F8u, 9);
			fg_Step<1>(C, D, A, B, X[7], 0x676F02D9u, 14);
			fg_Step<1>(B, C, D, A, X[12], 0x8D2A4C8Au, 20);

			// Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
			fg_Step<2>(A, B, C, D, X[5], 0xFFFA3942u, 4);
			fg_Step<2>(D, A, B, C, X[8], 0x8771F681u, 11);
			fg_Step<2>(C, D, A, B, X[11], 0x6D9D6122u, 16);
			fg_Step<2>(B, C, D, A, X[14], 0xFDE5380Cu, 23);
			fg_Step<2>(A, B, C, D, X[1], 0xA4BEEA44u, 4);
			fg_Step<2>(D, A, B, C, X[4], 0x4BDECFA9u, 11);
			fg_Step<2>(C, D, A, B, X[7], 0xF6BB4B60u, 16);
			fg_Step<2>(B, C, D, A, X[10], 0xBEBFBC70u, 23);
			fg_Step<2>(A, B, C, D, X[13], 0x289B7EC6u, 4);
			fg_Step<2>(D, A, B, C, X[0], 0xEAA127FAu, 11);
			fg_Step<2>(C, D, A, B, X[3], 0xD4EF3085u, 16);
			fg_Step<2>(B, C, D, A, X[6], 0x04881D05u, 23);
			fg_Step<2>(A, B, C, D, X[9], 0xD9D4D039u, 4);
			fg_Step<2>(D, A, B, C, X[12], 0xE6DB99E5u, 11);
			fg_Step<2>(C, D, A, B, X[15], 0x1FA27CF8u, 16);
			fg_Step<2>(B, C, D, A, X[2], 0xC4AC5665u, 23);

			// The last round starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5.
			fg_Step<3>(A, B, C, D, X[0], 0xF4292244u, 6);
			fg_Step<3>(D, A, B, C, X[7], 0x432AFF97u, 10);
			fg_Step<3>(C, D, A, B, X[14], 0xAB9423A7u, 15);
			fg_Step<3>(B, C, D, A, X[5], 0xFC93A039u, 21);
			fg_Step<3>(A, B, C, D, X[12], 0x655B59C3u, 6);
			fg_Step<3>(D, A, B, C, X[3], 0x8F0CCC92u, 10);
			fg_Step<3>(C, D, A, B, X[10], 0xFFEFF47Du, 15);
			fg_Step<3>(B, C, D, A, X[1], 0x85845DD1u, 21);
			fg_Step<3>(A, B, C, D, X[8], 0x6FA87E4Fu, 6);
			fg_Step<3>(D, A, B, C, X[15], 0xFE2CE6E0u, 10);
			fg_Step<3>(C, D, A, B, X[6], 0xA3014314u, 15);
			fg_Step<3>(B, C, D, A, X[13], 0x4E0811A1u, 21);
			fg_Step<3>(A, B, C, D, X[4], 0xF7537E82u, 6);
			fg_Step<3>(D, A, B, C, X[11], 0xBD3AF235u, 10);
			fg_Step<3>(C, D, A, B, X[2], 0x2AD7D2BBu, 15);
			fg_Step<3>(B, C, D, A, X[9], 0xEB86D391u, 21);

			// Adding to the incoming words, not replacing them, chains this block to those before
			// it.
			io_Words[0] += A;
			io_Words[1] += B;
			io_Words[2] += C;
			io_Words[3] += D;
		}
	}

	void CHashImpl_MD5::fs_Transform(CState &io_State, unsigned char const *_pBlocks, mint _nBlocks) noexcept
	{
		// Four blocks a round while there are, to keep the loop overhead off long inputs.
		while (_nBlocks >= 4)
		{
			fg_TransformBlock(io_State.m_Words, _pBlocks);
			fg_TransformBlock(io_State.m_Words, _pBlocks + 64);
			fg_TransformBlock(io_State.m_Words, _pBlocks + 128);
			fg_TransformBlock(io_State.m_Words, _pBlocks + 192);
			_pBlocks += 256;
			_nBlocks -= 4;
		}
		// Takes the zero to three blocks left over: 7 blocks make one pass above and three here.
		while (_nBlocks > 0)
		{
			fg_TransformBlock(io_State.m_Words, _pBlocks);
			_pBlocks += 64;
			--_nBlocks;
		}
	}

	CDigest_MD5 fg_DigestMD5(void const *_pData, mint _Count)
	{
		CHash_MD5 Hash;
		// A count of zero or less feeds nothing, so the result is then the digest of empty input.
		Hash.f_Update(_pData, _Count);
		return Hash.f_Final();
	}

	uint64_t fg_FoldDigest64(CDigest_MD5 const &_Digest) noexcept
	{
		uint64_t First;
		uint64_t Second;
		// The copies need no alignment, which a byte array does not promise. If byte 0 is 0x01,
		// byte 8 is 0x03 and the rest are zero, the result is 0x02.
		memcpy(&First, _Digest.m_Bytes, 8);
		memcpy(&Second, _Digest.m_Bytes + 8, 8);
		return First ^ Second;
	}
}
