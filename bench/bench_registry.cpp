// The registry reader and writer on a 10 MB settings-like text (blocks, comments, quoted and bare
// values, a few multi-line values), against a plain whitespace tokeniser that copies every token of
// the same text into its own std::string: the least work a reader that keeps its tokens must do.
// Results are seconds per MB of text.

#include "bench_runner.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vel/storage/registry.h"

namespace
{
	using NVel::mint;
	using NVel::NRegistry::CRegistryMulti;
	using NVel::NRegistry::CRegistryPreserve;
	using NVel::NStr::CMStr;

	constexpr mint mc_TargetBytes = 10 * 1000 * 1000;

	std::string fg_MakeText()
	{
		std::string Text = "// Settings of the benchmark\r\n/* generated */\r\n\r\n";
		char Line[256];
		for (int iServer = 0; Text.size() < size_t(mc_TargetBytes); ++iServer)
		{
			snprintf(Line, sizeof(Line), "LDAPServer\r\n{\r\n\tHost \"ldap%d.example.org\"\r\n\tPort %d // default port\r\n", iServer, 389 + iServer % 3);
			Text += Line;
			Text += "\tAutocreateResources\r\n\t{\r\n";
			for (int iQuery = 0; iQuery < 6; ++iQuery)
			{
				snprintf(Line, sizeof(Line), "\t\tQuery%d \"(&(objectClass=user)(memberOf=CN=Group %d,OU=Groups,DC=example,DC=org))\"\r\n", iQuery, iQuery);
				Text += Line;
				snprintf(Line, sizeof(Line), "\t\tAttribute%d sAMAccountName\r\n", iQuery);
				Text += Line;
			}
			Text += "\t\tWelcome \"Dear user,\\n\"\\\r\n\t\t        \"welcome.\"\r\n\t}\r\n}\r\n";
		}
		return Text;
	}

	void fg_Check(bool _bGood, char const *_pWhat)
	{
		if (!_bGood)
		{
			NVelBench::fg_Fail("bench_registry: wrong result from %s\n", _pWhat);
			exit(1);
		}
	}

	mint fg_Tokenise(std::string const &_Text)
	{
		std::vector<std::string> Tokens;
		char const *p = _Text.data();
		char const *pEnd = p + _Text.size();
		while (p < pEnd)
		{
			while (p < pEnd && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
				++p;
			char const *pStart = p;
			while (p < pEnd && !(*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
				++p;
			if (p > pStart)
				Tokens.emplace_back(pStart, p);
		}
		return mint(Tokens.size());
	}
}

VEL_BENCH(registry_parse_10mb)
{
	std::string Source = fg_MakeText();
	CMStr Text(Source.c_str());
	double MB = double(Source.size()) / 1e6;

	// The two readers alternate, best of three each: the heap's state after freeing one big tree
	// weighs on whichever runs next.
	mint nMulti = 0;
	mint nServers = 0;
	double Multi = 1e300;
	double Preserve = 1e300;
	for (int iRound = 0; iRound < 3; ++iRound)
	{
		double Time = NVelBench::fg_TimeBest([&] {
			CRegistryMulti Tree;
			Tree.f_ParseStr(Text);
			nMulti = Tree.f_CountChildren();
		}, 1) / MB;
		Multi = Time < Multi ? Time : Multi;
		Time = NVelBench::fg_TimeBest([&] {
			CRegistryPreserve Tree;
			Tree.f_ParseStr(Text, "bench");
			nServers = Tree.f_CountChildren();
		}, 1) / MB;
		Preserve = Time < Preserve ? Time : Preserve;
	}
	fg_Check(nMulti > 1000, "the key-only reader");
	fg_Check(nServers == nMulti, "the Preserve reader");

	mint nTokens = 0;
	double Tokenise = NVelBench::fg_TimeBest([&] { nTokens = fg_Tokenise(Source); }, 3) / MB;
	fg_Check(nTokens > nServers * 20, "the tokeniser");

	NVelBench::fg_Report("registry parse, keeping formatting", Preserve, "token split to std::string", Tokenise, "s/MB");
	NVelBench::fg_Report("registry parse, keys only", Multi, "token split to std::string", Tokenise, "s/MB");

	CRegistryPreserve Tree;
	Tree.f_ParseStr(Text, "bench");
	mint nWritten = 0;
	double Write = NVelBench::fg_TimeBest([&] { nWritten = Tree.f_GenerateStr().f_GetLen(); }, 3) / MB;
	fg_Check(nWritten > mc_TargetBytes / 2, "the writer");
	NVelBench::fg_Report("registry write of the parsed tree", Write, "token split to std::string", Tokenise, "s/MB");
}
