// The string-parse engine against sscanf on the two texts the service reads: a GUID in braces and a
// "key=number" line. Each side builds its state per call as a caller would (the parse object on the
// stack with its targets; sscanf with its format), 1,000,000 calls a run, best of 5.

#include "bench_runner.h"

#include <cstdio>
#include <cstdlib>

#include "vel/format/parse.h"

namespace
{
	using NVel::mint;
	using namespace NVel::NStr;

	constexpr int mc_nCalls = 1000000;
	constexpr char mc_GuidText[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
	constexpr char mc_KeyText[] = "timeout=-1234567";

	struct CGuid
	{
		unsigned int m_Data1;
		unsigned short m_Data2;
		unsigned short m_Data3;
		unsigned short m_Data4;
		long long m_Data5;
	};

	void fg_Check(bool _bGood, char const *_pWhat)
	{
		if (!_bGood)
		{
			NVelBench::fg_Fail("bench_parse: wrong result from %s\n", _pWhat);
			exit(1);
		}
	}

	// The input pointer is laundered so that neither side parses a constant it can see through.
	char const *fg_Opaque(char const *_pText)
	{
		asm volatile("" : "+r"(_pText));
		return _pText;
	}
}

VEL_BENCH(parse_guid)
{
	CGuid Guid{};
	mint nFields = 0;
	double Ours = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			CStrParse Parse("{{{nfh}-{nfh}-{nfh}-{nfh}-{nfh}}");
			Parse.f_AddArgument(Guid.m_Data1);
			Parse.f_AddArgument(Guid.m_Data2);
			Parse.f_AddArgument(Guid.m_Data3);
			Parse.f_AddArgument(Guid.m_Data4);
			Parse.f_AddArgument(Guid.m_Data5);
			Parse.f_Parse(fg_Opaque(mc_GuidText), nFields);
			NVelBench::fg_Keep(Guid);
		}
	}) / mc_nCalls;
	fg_Check(nFields == 5 && Guid.m_Data1 == 0x6F9619FF && Guid.m_Data4 == 0xB42D && Guid.m_Data5 == 0x00C04FC964FFLL, "TCStrParse");

	CGuid Scanned{};
	int nScanned = 0;
	double Theirs = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			nScanned = sscanf(fg_Opaque(mc_GuidText), "{%8x-%4hx-%4hx-%4hx-%12llx}", &Scanned.m_Data1, &Scanned.m_Data2, &Scanned.m_Data3,
				&Scanned.m_Data4, &Scanned.m_Data5);
			NVelBench::fg_Keep(Scanned);
		}
	}) / mc_nCalls;
	fg_Check(nScanned == 5 && Scanned.m_Data1 == Guid.m_Data1 && Scanned.m_Data5 == Guid.m_Data5, "sscanf");

	NVelBench::fg_Report("parse GUID text", Ours, "sscanf", Theirs);
}

VEL_BENCH(parse_key_number)
{
	CStr Key;
	long long Value = 0;
	mint nFields = 0;
	double Ours = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			CStrParse Parse("{}={}");
			Parse.f_AddArgument(Key);
			Parse.f_AddArgument(Value);
			Parse.f_Parse(fg_Opaque(mc_KeyText), nFields);
			NVelBench::fg_Keep(Value);
		}
	}) / mc_nCalls;
	fg_Check(nFields == 2 && Value == -1234567 && Key == "timeout", "TCStrParse key=number");

	// Only the number, against a literal key: the engine's literal matching against sscanf's.
	long long Number = 0;
	double OursLiteral = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			CStrParse Parse("timeout={}");
			Parse.f_AddArgument(Number);
			Parse.f_Parse(fg_Opaque(mc_KeyText), nFields);
			NVelBench::fg_Keep(Number);
		}
	}) / mc_nCalls;
	fg_Check(nFields == 1 && Number == -1234567, "TCStrParse timeout=number");

	char Buffer[64];
	long long Scanned = 0;
	int nScanned = 0;
	double Theirs = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			nScanned = sscanf(fg_Opaque(mc_KeyText), "%63[^=]=%lld", Buffer, &Scanned);
			NVelBench::fg_Keep(Scanned);
		}
	}) / mc_nCalls;
	fg_Check(nScanned == 2 && Scanned == -1234567, "sscanf key=number");

	long long ScannedLiteral = 0;
	double TheirsLiteral = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < mc_nCalls; ++i)
		{
			nScanned = sscanf(fg_Opaque(mc_KeyText), "timeout=%lld", &ScannedLiteral);
			NVelBench::fg_Keep(ScannedLiteral);
		}
	}) / mc_nCalls;
	fg_Check(nScanned == 1 && ScannedLiteral == -1234567, "sscanf timeout=number");

	NVelBench::fg_Report("parse key=number (key into a string)", Ours, "sscanf %[^=]", Theirs);
	NVelBench::fg_Report("parse timeout=number (literal key)", OursLiteral, "sscanf", TheirsLiteral);
}
