#include "bench_runner.h"

#include "authintegration/sync/pairing/fuzzy_pairing.h"
#include "vel/str/mstr.h"

#include <string>
#include <vector>

// The fuzzy score of names outside ASCII: the run's names come as Latin-1 when every character fits a
// byte (or as UTF-8 when one does not), and the score compares their text and measures their UTF-8
// bytes, so each score converts one of the two forms. Beside it ASCII names of the same UTF-8 lengths,
// which need no conversion: the ratio is the conversion's share.

namespace
{
	// 100 names in three forms: Latin-1 ("Müller 0", "José Pérez 1", ...), the same as UTF-8, and ASCII
	// names as long as the UTF-8 ones ("Mueller 0", "Jose0 Pe0rez 1", ...).
	void fg_Names(std::vector<NAuthIntegration::CStr> &o_Latin1, std::vector<NAuthIntegration::CStr> &o_UTF8, std::vector<NAuthIntegration::CStr> &o_ASCII)
	{
		char const *const c_Latin1[] = {"M\xFCller", "Jos\xE9 P\xE9rez", "Ren\xE9" "e Dubois", "\xC5sa \xD6" "berg", "Fran\xE7ois Lef\xE8vre"};
		char const *const c_ASCII[] = {"Mueller", "Jose0 Pe0rez", "Rene0e Dubois", "A0sa O0berg", "Franc0ois Lefe0vre"};
		for (int i = 0; i < 100; ++i)
		{
			NAuthIntegration::CStr Number = NAuthIntegration::CStr(" ") + NAuthIntegration::CStr(std::to_string(i).c_str());
			NAuthIntegration::CStr Latin1 = NAuthIntegration::CStr(c_Latin1[i % 5]) + Number;
			o_Latin1.push_back(Latin1);
			o_UTF8.push_back(NVel::NStr::CMStr(Latin1).f_GetStrEncoded(false, true));
			o_ASCII.push_back(NAuthIntegration::CStr(c_ASCII[i % 5]) + Number);
		}
	}

	double fg_ScoreAll(std::vector<NAuthIntegration::CStr> const &_Server, std::vector<NAuthIntegration::CStr> const &_LDAP)
	{
		double Sum = 0.0;
		for (auto const &Server : _Server)
		{
			for (auto const &LDAP : _LDAP)
				Sum += NAuthIntegration::fg_PairNameScore(Server, LDAP);
		}
		return Sum;
	}
}

VEL_BENCH(fuzzy_score)
{
	std::vector<NAuthIntegration::CStr> Latin1;
	std::vector<NAuthIntegration::CStr> UTF8;
	std::vector<NAuthIntegration::CStr> ASCII;
	fg_Names(Latin1, UTF8, ASCII);
	double SumLatin1 = 0.0;
	double SumUTF8 = 0.0;
	double SumASCII = 0.0;
	double nPairs = double(Latin1.size() * Latin1.size());
	double TimeLatin1 = NVelBench::fg_TimeBest([&] { SumLatin1 = fg_ScoreAll(Latin1, Latin1); }, 5) / nPairs;
	double TimeUTF8 = NVelBench::fg_TimeBest([&] { SumUTF8 = fg_ScoreAll(UTF8, UTF8); }, 5) / nPairs;
	double TimeASCII = NVelBench::fg_TimeBest([&] { SumASCII = fg_ScoreAll(ASCII, ASCII); }, 5) / nPairs;
	if (SumLatin1 != SumUTF8)
		NVelBench::fg_Fail("fuzzy_score: the two tags scored differently (%f, %f)\n", SumLatin1, SumUTF8);
	NVelBench::fg_Keep(SumASCII);
	NVelBench::fg_Report("fuzzy score of a non-ASCII pair as Latin-1", TimeLatin1, "ASCII pair of the same length", TimeASCII);
	NVelBench::fg_Report("fuzzy score of a non-ASCII pair as UTF-8", TimeUTF8, "ASCII pair of the same length", TimeASCII);
}
