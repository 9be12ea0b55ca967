/*
 * Times the library's path normalising on one fixed drive path, in two comparisons: the CMStr
 * version against the CStr version, and the long Windows form against GetFullPathNameW. The
 * strings are built before the timing, so converting the text is not counted, and results are
 * seconds per path.
 */
#include "bench_runner.h"

#include <windows.h>

#include "vel/runtime/files/path_forms.h"
#include "vel/str/str_path.h"

using namespace NVel;

namespace
{
	constexpr int c_nPaths = 100000;
	// The "." and "sub/.." parts give the normalisers something to remove: the path reduces to
	// C:/data/projects/files/reports/2026/monthly_report.txt.
	char const *const c_pPath = "C:/data/projects/./sub/../files/reports/2026/monthly_report.txt";
	wchar_t const *const c_pWindowsPath = L"C:\\data\\projects\\.\\sub\\..\\files\\reports\\2026\\monthly_report.txt";
}

// The multi-width normaliser against the 8-bit string's own, on the same drive path.
VEL_BENCH(path_make_full_path)
{
	NStr::CMStr Multi(c_pPath);
	NStr::CStr Narrow(c_pPath);
	double Ours = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < c_nPaths; ++i)
			NVelBench::fg_Keep(NFile::fg_MakeFullPath(Multi, false));
	}) / c_nPaths;
	double Theirs = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < c_nPaths; ++i)
			NVelBench::fg_Keep(NStr::fg_MakeFullPath(Narrow, false));
	}) / c_nPaths;
	NVelBench::fg_Report("normalise CMStr path", Ours, "CStr fg_MakeFullPath", Theirs);
}

// Normalising into the long Windows form against Windows' own normaliser of the same text.
VEL_BENCH(path_long_form)
{
	NStr::CWStr Path(c_pPath);
	double Ours = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < c_nPaths; ++i)
			NVelBench::fg_Keep(NSys::NFile::fg_GetLongPath(Path, false));
	}) / c_nPaths;
	// The path is far shorter than MAX_PATH; with too small a buffer GetFullPathNameW would return
	// the size it needs instead of the path.
	wchar_t Buffer[MAX_PATH];
	double Theirs = NVelBench::fg_TimeBest([&] {
		for (int i = 0; i < c_nPaths; ++i)
		{
			NVelBench::fg_Keep(GetFullPathNameW(c_pWindowsPath, MAX_PATH, Buffer, nullptr));
			NVelBench::fg_Keep(Buffer[0]);
		}
	}) / c_nPaths;
	NVelBench::fg_Report("long Windows form", Ours, "GetFullPathNameW", Theirs);
}
