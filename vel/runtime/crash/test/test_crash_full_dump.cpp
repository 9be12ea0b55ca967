#include "vel/runtime/crash/test/crash_child.h"

#include <dbghelp.h>

using namespace NCrashTest;

// The crash child that writes both dumps with the service's own dump types: a program and a ctest entry
// of its own, since a full dump of a 120 MB process takes from half a minute to over four under Wine
// (MiniDumpWriteDump reads the memory through the wineserver a piece at a time), and it then runs
// beside the other children (test_crash_report.cpp) instead of after them.

namespace
{
	template <typename t_CValue>
	t_CValue fg_At(std::string const &_Bytes, size_t _Offset)
	{
		t_CValue Value{};
		if (_Offset + sizeof(Value) <= _Bytes.size())
			std::memcpy(&Value, _Bytes.data() + _Offset, sizeof(Value));
		return Value;
	}

	// A dump of the whole memory, whole: its stream directory lists the memory (Memory64ListStream),
	// whose ranges end where the file ends. Wine writes that directory entry last, so a dump cut short
	// (the report's bound ended the process) has none.
	bool fg_IsWholeFullDump(std::string const &_Bytes)
	{
		if (_Bytes.substr(0, 4) != "MDMP")
			return false;
		uint32_t nStreams = fg_At<uint32_t>(_Bytes, 8);
		uint32_t Directory = fg_At<uint32_t>(_Bytes, 12);
		for (uint32_t i = 0; i < nStreams; ++i)
		{
			if (fg_At<uint32_t>(_Bytes, Directory + 12 * i) != Memory64ListStream)
				continue;
			uint32_t List = fg_At<uint32_t>(_Bytes, Directory + 12 * i + 8);
			uint64_t nRanges = fg_At<uint64_t>(_Bytes, List);
			uint64_t End = fg_At<uint64_t>(_Bytes, List + 8);
			for (uint64_t iRange = 0; iRange < nRanges && iRange < _Bytes.size(); ++iRange)
				End += fg_At<uint64_t>(_Bytes, size_t(List + 16 + 16 * iRange + 8));
			return nRanges > 0 && End == _Bytes.size();
		}
		return false;
	}
}

TEST(CrashReportChild, WriteToAddressZeroLeavesLogDumpsAndExitCode)
{
	NVelTest::CTempFolder Folder;
	std::wstring Dir = Folder.f_Windows() + L"\\made\\here"; // created by the report
	CChildResult Result = fg_RunCrashChild("av", {{L"VelCrashDumpDir", Dir}});
	EXPECT_EQ(Result.m_ExitCode, NMSVCRuntime::mc_ExitCodeCrashReport);

	CReportFiles Files = fg_ReadReport(Dir);
	ASSERT_TRUE(Files.m_bOne) << "the report folder after " << Result.m_Seconds << " s:" << fg_DescribeFolder({{L"VelCrashDumpDir", Dir}});
	EXPECT_EQ(Files.m_Log.substr(0, 3), "\xEF\xBB\xBF");
	EXPECT_NE(Files.m_Log.find("\xEF\xBB\xBFUnhandled exception\r\n\r\nException type: Access violation trying to write to address: 0x0000000000000000\r\n\r\n"),
		std::string::npos);
	for (char const *pPart : {"Exception address: 0x", "Integer registers:\r\nrdi=0x", "Control registers:\r\nrip=0x", "Debug registers:\r\n",
			 "Floating point registers:\r\nMXCSR=0x", "Vector registers:\r\nVec0=0x", "StackTrace: \r\n", "Dump of Process modules\r\n",
			 "runtime_test_crash_full_dump.exe"})
		EXPECT_NE(Files.m_Log.find(pPart), std::string::npos) << pPart;
	EXPECT_EQ(Files.m_MiniDump.substr(0, 4), "MDMP");
	EXPECT_TRUE(fg_IsWholeFullDump(Files.m_FullDump)) << "the child ended after " << Result.m_Seconds << " s (its report's bound: "
													  << mc_ChildReportSeconds << " s); the report folder:" << fg_DescribeFolder({{L"VelCrashDumpDir", Dir}});
	EXPECT_GE(Files.m_FullDump.size(), Files.m_MiniDump.size());
	EXPECT_TRUE(fg_List(Dir, L"TestAccessRights*").empty());
}

int main(int argc, char **argv)
{
	return fg_CrashTestMain(argc, argv);
}
