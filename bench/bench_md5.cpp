// MD5 against the system's MD5 (CryptoAPI, CALG_MD5) over 256 MB, and against a memcpy of the same
// bytes as the floor of touching them once; then the digest of one 38-character UUID text, the size
// the authentication protocol hashes for every login.

#include "bench_runner.h"

#include <cstring>
#include <vector>

#include "testenv/system_md5.h"
#include "vel/storage/md5.h"

namespace
{
	using NVel::mint;
	using namespace NVel::NDataProcessing;
	using NVelTest::CSystemMD5;

	constexpr mint mc_BigSize = mint(256) * 1024 * 1024;
}

VEL_BENCH(md5_256mb)
{
	CSystemMD5 System;
	// fg_Fail only prints and marks the running case as failed, so the return is needed to stop
	// the case here.
	if (!System.f_IsValid())
	{
		NVelBench::fg_Fail("md5_256mb: CryptAcquireContext failed, no comparison\n");
		return;
	}
	std::vector<unsigned char> Source(static_cast<size_t>(mc_BigSize));
	std::vector<unsigned char> Copy(static_cast<size_t>(mc_BigSize));
	uint32_t State = 1;
	for (auto &Byte : Source)
	{
		// The 32-bit state wraps modulo 2^32, and the low bits of such a generator repeat with
		// short periods, so the byte comes from the top. The first step gives 1664525 + 1013904223
		// = 1015568748, whose top byte is 60. The fixed seed makes the input the same on every
		// run.
		State = State * 1664525u + 1013904223u;
		Byte = (unsigned char)(State >> 24);
	}
	memset(Copy.data(), 0, Copy.size());

	CDigest_MD5 Ours = {};
	CDigest_MD5 Theirs = {};
	double OurTime = NVelBench::fg_TimeBest([&] { Ours = fg_DigestMD5(Source.data(), mc_BigSize); }, 3);
	double SystemTime = NVelBench::fg_TimeBest([&] { System.f_Digest(Source.data(), mc_BigSize, Theirs); }, 3);
	double CopyTime = NVelBench::fg_TimeBest([&] {
		memcpy(Copy.data(), Source.data(), Source.size());
		// Reading one byte through the barrier keeps the copy from being dropped, since nothing
		// else uses its result.
		NVelBench::fg_Keep(Copy[Copy.size() / 2]);
	}, 3);
	// A mismatch marks the case failed, but the timings below are still printed.
	if (!(Ours == Theirs))
		NVelBench::fg_Fail("md5_256mb: DIGESTS DIFFER\n");

	NVelBench::fg_Report("MD5 of 256 MB", OurTime, "CryptoAPI MD5", SystemTime, "s");
	NVelBench::fg_Report("MD5 of 256 MB", OurTime, "memcpy of 256 MB", CopyTime, "s");
	// This MB is a million bytes, while the 256 MB buffer is 268,435,456 bytes.
	NVelBench::fg_Note("MD5 throughput", double(mc_BigSize) / OurTime / 1e6, "MB/s");
}

VEL_BENCH(md5_uuid_text)
{
	CSystemMD5 System;
	if (!System.f_IsValid())
	{
		NVelBench::fg_Fail("md5_uuid_text: CryptAcquireContext failed, no comparison\n");
		return;
	}
	char const Text[] = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
	constexpr int mc_nRounds = 100000;
	uint64_t Sink = 0;
	double OurTime = NVelBench::fg_TimeBest([&] {
		// The length is 36 characters plus two braces; the terminating zero is not hashed.
		for (int i = 0; i < mc_nRounds; ++i)
			Sink += fg_FoldDigest64(fg_DigestMD5(Text, 38));
	}) / mc_nRounds;
	// System is built before the timing, so its setup is not part of the per-digest time.
	double SystemTime = NVelBench::fg_TimeBest([&] {
		CDigest_MD5 Digest;
		for (int i = 0; i < mc_nRounds; ++i)
		{
			System.f_Digest(Text, 38, Digest);
			Sink += fg_FoldDigest64(Digest);
		}
	}) / mc_nRounds;
	NVelBench::fg_Keep(Sink);
	NVelBench::fg_Report("MD5 of a 38-byte UUID text", OurTime, "CryptoAPI create/hash/get/destroy", SystemTime);
}
