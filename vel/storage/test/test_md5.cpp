/*
 * Checks the MD5 code against published digests, against the system's implementation, and against
 * itself with the input cut and placed differently. Digests are turned into lowercase hex so that
 * they compare as text and read well in a failure. The digest must depend only on the bytes and
 * their order, not on piece sizes or addresses, and taking it must not disturb a running hash.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testenv/system_md5.h"
#include "vel/storage/md5.h"

using NVel::mint;
using namespace NVel::NDataProcessing;

namespace
{
	std::string fg_Hex(CDigest_MD5 const &_Digest)
	{
		std::string Hex;
		char Pair[3];
		for (unsigned char Byte : _Digest.m_Bytes)
		{
			// The byte has to be unsigned: 0xd4 prints as "d4", while a negative char would widen
			// to "ffffffd4" and be cut to "ff". The third element of Pair holds the terminator.
			snprintf(Pair, sizeof(Pair), "%02x", Byte);
			Hex += Pair;
		}
		return Hex;
	}

	std::string fg_HexOf(void const *_pData, mint _Count)
	{
		return fg_Hex(fg_DigestMD5(_pData, _Count));
	}

	std::vector<unsigned char> fg_Pattern(mint _Count)
	{
		std::vector<unsigned char> Bytes(static_cast<size_t>(_Count));
		uint32_t State = 12345;
		for (auto &Byte : Bytes)
		{
			// A fixed seed gives the same bytes on every run. The first state is 3554416254, and
			// its bits 16 to 23 give 220; the lowest bits are passed over because they repeat
			// after few steps.
			State = State * 1103515245u + 12345u;
			Byte = (unsigned char)(State >> 16);
		}
		return Bytes;
	}

	struct CVector
	{
		char const *m_pText;
		char const *m_pDigest;
	};

	// RFC 1321, appendix A.5.
	CVector const gc_RFCVectors[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
	};
}

TEST(MD5, RFCVectors)
{
	for (auto const &Vector : gc_RFCVectors)
		EXPECT_EQ(fg_HexOf(Vector.m_pText, mint(strlen(Vector.m_pText))), Vector.m_pDigest) << '"' << Vector.m_pText << '"';
}

TEST(MD5, PiecesAndUnalignedStartsGiveTheSameDigest)
{
	// Every split point of every vector, each half copied to every misalignment.
	alignas(16) unsigned char Buffer[256];
	for (auto const &Vector : gc_RFCVectors)
	{
		mint Length = mint(strlen(Vector.m_pText));
		for (mint Split = 0; Split <= Length; ++Split)
		{
			for (mint Offset = 0; Offset < 4; ++Offset)
			{
				CHash_MD5 Hash;
				// The halves cannot overlap: the longest vector has 80 characters, so the first
				// ends by 83 and the second by 211 of 256. Splits at 0 and at Length also cover an
				// empty update on either side.
				memcpy(Buffer + Offset, Vector.m_pText, size_t(Split));
				Hash.f_Update(Buffer + Offset, Split);
				memcpy(Buffer + 128 + Offset, Vector.m_pText + Split, size_t(Length - Split));
				Hash.f_Update(Buffer + 128 + Offset, Length - Split);
				EXPECT_EQ(fg_Hex(Hash.f_Final()), Vector.m_pDigest) << Vector.m_pText << " split " << Split << " offset " << Offset;
			}
		}
	}

	// A million "a" in uneven pieces from uneven addresses: whole blocks in place, copied, and four at a time.
	std::vector<unsigned char> Million(1000000 + 8, 'a');
	char const *pMillionDigest = "7707d6ae4e027c70eea2a935c2296f21";
	EXPECT_EQ(fg_HexOf(Million.data(), 1000000), pMillionDigest);
	EXPECT_EQ(fg_HexOf(Million.data() + 1, 1000000), pMillionDigest);
	CHash_MD5 Hash;
	mint Fed = 0;
	// Pieces run 1, 8, 57, 400, 759 and stay within 1 to 1021, so the loop always advances. The
	// last one is trimmed to end at exactly 1000000.
	for (mint Piece = 1; Fed < 1000000; Piece = Piece * 7 % 1021 + 1)
	{
		mint Count = Piece < 1000000 - Fed ? Piece : 1000000 - Fed;
		Hash.f_Update(Million.data() + (Fed & 3) + 1, Count);
		Fed += Count;
	}
	EXPECT_EQ(fg_Hex(Hash.f_Final()), pMillionDigest);
	EXPECT_EQ(Hash.f_GetTotal(), 1000000u);
}

TEST(MD5, PaddingAtEveryLengthMatchesTheSystem)
{
	// Lengths around the 56-byte padding edge of several blocks, whole and in two pieces.
	NVelTest::CSystemMD5 System;
	ASSERT_TRUE(System.f_IsValid());
	// Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block and 56
	// need a second. Lengths 0 to 257 cross that edge in four blocks.
	std::vector<unsigned char> Bytes = fg_Pattern(4 * 64 + 1);
	for (mint Length = 0; Length <= mint(Bytes.size()); ++Length)
	{
		CDigest_MD5 SystemDigest;
		ASSERT_TRUE(System.f_Digest(Bytes.data(), Length, SystemDigest));
		std::string Expected = fg_Hex(SystemDigest);
		EXPECT_EQ(fg_HexOf(Bytes.data(), Length), Expected) << Length;
		CHash_MD5 Hash;
		Hash.f_Update(Bytes.data(), Length / 3);
		Hash.f_Update(Bytes.data() + Length / 3, Length - Length / 3);
		EXPECT_EQ(fg_Hex(Hash.f_Final()), Expected) << Length;
	}
}

TEST(MD5, FinalLeavesTheHashFeedable)
{
	CHash_MD5 Hash;
	Hash.f_Update("a", 1);
	EXPECT_EQ(fg_Hex(Hash.f_Final()), "0cc175b9c0f1b6a831c399e269772661");
	// This gives the digest of "abc" only if the f_Final above left the state as it was after "a",
	// without padding in it.
	Hash.f_Update("bc", 2);
	CDigest_MD5 Digest;
	Hash.f_Final(Digest);
	EXPECT_EQ(fg_Hex(Digest), "900150983cd24fb0d6963f7d28e17f72");
	EXPECT_EQ(fg_Hex(Hash.f_Final()), "900150983cd24fb0d6963f7d28e17f72");
	Hash.f_Update("x", 0);
	EXPECT_EQ(fg_Hex(Hash.f_Final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5, FoldTo64Bits)
{
	// The fold is the XOR of the two 8-byte halves, each read little-endian: 0x04B2008FD98C1DD4 ^
	// 0x7E42F8EC980980E9 for the empty input.
	EXPECT_EQ(fg_FoldDigest64(fg_DigestMD5("", 0)), 0x7AF0F86341859D3Dull);
	EXPECT_EQ(fg_FoldDigest64(fg_DigestMD5("abc", 3)), 0xC2303314E56F9746ull);
}
