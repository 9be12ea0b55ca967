#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "vel/runtime/files/current_directory.h"
#include "vel/runtime/files/host_folders.h"

using namespace NVel::NSys::NFile;
using NVel::NStr::CMStr;
using NVel::NStr::CStrNonTracked;

namespace
{
	std::string fg_Text(CMStr const &_String)
	{
		return _String.f_GetStrEncoded(false, true).f_GetStr();
	}

	std::string fg_Framework(wchar_t const *_pWindows)
	{
		std::string Result;
		for (wchar_t const *pChar = _pWindows; *pChar; ++pChar)
			Result += *pChar == L'\\' ? '/' : char(*pChar);
		return Result;
	}

	std::string fg_Lower(std::string _Text)
	{
		for (char &Char : _Text)
			Char = char(tolower(static_cast<unsigned char>(Char)));
		return _Text;
	}
}

TEST(HostFolders, AppDataFolderName)
{
	struct CCase
	{
		char const *m_pProgram;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"C:/tools/Tool_x64_x86.exe", "Tool_x64"},
		{"C:/svc/Service_x64.exe", "Service"},
		{"Plain.exe", "Plain"},
		{"C:/build_x64/prog.exe", "prog"}, // only the file name counts
		{"C:/p/name_x", "name"},
		{"C:/p/x_y.exe", "x_y"},
		{"C:/p/_x64.exe", ""},
	};
	for (CCase const &Case : Cases)
		EXPECT_STREQ(fg_GetAppDataFolderName(CStrNonTracked(Case.m_pProgram)).f_GetStr(), Case.m_pExpected) << Case.m_pProgram;
}

TEST(HostFolders, ProgramPathAndDirectory)
{
	wchar_t Module[MAX_PATH];
	ASSERT_GT(GetModuleFileNameW(nullptr, Module, MAX_PATH), 0u);
	std::string Expected = fg_Framework(Module);
	EXPECT_EQ(fg_Text(fg_GetProgramPath()), Expected);
	EXPECT_EQ(fg_Text(fg_GetProgramDirectory()), Expected.substr(0, Expected.rfind('/')));
	EXPECT_STREQ(fg_GetProgramPathNonTracked().f_GetStr(), Expected.c_str());
	EXPECT_STREQ(fg_GetProgramDirectoryNonTracked().f_GetStr(), Expected.substr(0, Expected.rfind('/')).c_str());
}

TEST(HostFolders, ModulePath)
{
	EXPECT_EQ(fg_Text(fg_GetModulePath(reinterpret_cast<void const *>(&fg_Text))), fg_Text(fg_GetProgramPath()));
	std::string Kernel = fg_Lower(fg_Text(fg_GetModulePath(reinterpret_cast<void const *>(&GetTickCount))));
	EXPECT_EQ(Kernel.substr(Kernel.size() - 13), "/kernel32.dll") << Kernel;

	// Reserved but never part of a module: Windows has no file name for it.
	void *pRegion = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
	ASSERT_NE(pRegion, nullptr);
	try
	{
		fg_GetModulePath(pRegion);
		ADD_FAILURE() << "no exception";
	}
	catch (NVel::NException::CExceptionFile const &)
	{
		ADD_FAILURE() << "the plain framework exception is expected";
	}
	catch (NVel::NException::CException const &_Exception)
	{
		std::string Message = _Exception.f_GetMessage();
		EXPECT_STREQ(_Exception.f_GetClassName(), "CException");
		std::string Prefix = "Windows returned an error from GetModuleFileName(0x";
		ASSERT_EQ(Message.compare(0, Prefix.size(), Prefix), 0) << Message;
		EXPECT_EQ(Message.substr(Prefix.size() + 16, 3), "): ") << Message; // 16 hexadecimal digits
	}
	VirtualFree(pRegion, 0, MEM_RELEASE);
	// A free address belongs to no allocation at all.
	EXPECT_TRUE(fg_GetModulePath(pRegion).f_IsEmpty());
}

TEST(HostFolders, CurrentDirectoryTwins)
{
	CMStr Tracked(NVel::NSys::NFile::fg_GetCurrentDirectory());
	NVel::NStr::CWStrNonTracked NonTracked = fg_GetCurrentDirectoryNonTracked();
	EXPECT_EQ(fg_Text(CMStr(NVel::NStr::CWStr(NonTracked))), fg_Text(Tracked));
	EXPECT_EQ(fg_Text(Tracked).find('\\'), std::string::npos);
}

TEST(HostFolders, LocalAppData)
{
	std::string Folder = fg_Text(CMStr(NVel::NStr::CWStr(fg_GetLocalAppDataDirectoryNonTracked())));
	std::string Name = fg_GetAppDataFolderName(fg_GetProgramPathNonTracked()).f_GetStr();
	ASSERT_FALSE(Name.empty());
	ASSERT_GT(Folder.size(), Name.size() + 1);
	EXPECT_EQ(Folder.substr(Folder.size() - Name.size() - 1), "/" + Name);
	EXPECT_EQ(Folder.find('\\'), std::string::npos);
	EXPECT_EQ(Folder[1], ':');
}
