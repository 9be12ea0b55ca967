#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "testenv/failure_text.h"
#include "testenv/temp_folder.h"
#include "vel/runtime/files/host_directory.h"
#include "vel/runtime/files/host_file.h"

using namespace NVel::NSys::NFile;
using NVel::NStr::CMStr;
using NVel::NStr::CStrNonTracked;

TEST(HostFile, OpenParams)
{
	struct CCase
	{
		uint32_t m_Flags;
		uint32_t m_AdjustedFlags;
		uint32_t m_Access;
		uint32_t m_Share;
		uint32_t m_Disposition;
		uint32_t m_FlagsAndAttributes;
	};
	CCase const Cases[] = {
		{0x8, 0x8, 0x120116, 0, CREATE_ALWAYS, 0},
		{0x28, 0x28, 0x120116, 0, OPEN_ALWAYS, 0},
		{0x18, 0x18, 0x120116, 0, TRUNCATE_EXISTING, 0},
		{0x38, 0x38, 0x120116, 0, OPEN_EXISTING, 0},
		{0x4, 0x4, 0x120089, 0, OPEN_EXISTING, 0},
		{0x4C, 0x4C, 0x12019F, 0, CREATE_NEW, 0},
		// Nothing to truncate with read access only: the file is opened as it is.
		{0x14, 0x14, 0x120089, 0, OPEN_EXISTING, 0},
		{0x1184, 0x1184, 0x120089, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0},
		{0x10004, 0x10034, 0x120089, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS},
		{0x2208, 0x2208, 0x120116, 0, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE},
		{0x20403, 0x20403, 0x198, 0, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OPEN_REPARSE_POINT},
	};
	for (CCase const &Case : Cases)
	{
		COpenParams Params = fg_GetOpenParams(Case.m_Flags);
		EXPECT_EQ(Params.m_Flags, Case.m_AdjustedFlags) << std::hex << Case.m_Flags;
		EXPECT_EQ(Params.m_Access, Case.m_Access) << std::hex << Case.m_Flags;
		EXPECT_EQ(Params.m_Share, Case.m_Share) << std::hex << Case.m_Flags;
		EXPECT_EQ(Params.m_Disposition, Case.m_Disposition) << std::hex << Case.m_Flags;
		EXPECT_EQ(Params.m_FlagsAndAttributes, Case.m_FlagsAndAttributes) << std::hex << Case.m_Flags;
	}
}

TEST(HostFile, OpenFlagMessages)
{
	struct CCase
	{
		uint32_t m_Flags;
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{0, "Open flags contain neither read, read attribs, wriwe or write attribs flags, one of them must be specified"},
		{0x1180, "Open flags contain neither read, read attribs, wriwe or write attribs flags, one of them must be specified"},
		{0x54, "Conflicting open flags (both don't open existing and don't create)"},
		{0x44, "You are trying to open a file that does not exist for read access only, this makes no sence)"},
	};
	for (CCase const &Case : Cases)
	{
		EXPECT_EQ(NVelTest::fg_FailureText([&] { fg_OpenHelper(CMStr("C:/never/opened"), Case.m_Flags); }), Case.m_pMessage);
		EXPECT_EQ(NVelTest::fg_FailureText([&] { fg_OpenHelperNonTracked(CStrNonTracked("C:/never/opened"), Case.m_Flags); }), Case.m_pMessage);
	}
}

TEST(HostFile, CreateFileFailureNamesTheCall)
{
	NVelTest::CTempFolder Folder;
	std::string Message = NVelTest::fg_FailureText([&] { fg_OpenHelper(CMStr(Folder.f_Framework("missing.bin").c_str()), 0x1184); });
	std::string Expected = "Windows returned an error from CreateFile(\\\\?\\";
	for (wchar_t Char : Folder.f_WindowsOf("missing.bin"))
		Expected += char(Char);
	Expected += ", 0x00120089, 0x00000007, 3, 0x00000000): ";
	EXPECT_EQ(Message.substr(0, Expected.size()), Expected);
	EXPECT_GT(Message.size(), Expected.size()); // the system's text follows
}

TEST(HostFile, PositionedTransfersUnderALongPath)
{
	NVelTest::CTempFolder Folder;
	// Well beyond 260 units.
	std::string Relative;
	for (int i = 0; i < 12; ++i)
		Relative += (i ? "/" : "") + std::string("directory_level_") + std::to_string(i) + "_abcdefghij";
	std::string Directory = Folder.f_Framework(Relative);
	ASSERT_GT(Directory.size(), 300u);
	fg_CreateDirectoryHelper(CMStr(Directory.c_str()));
	EXPECT_TRUE(fg_Exists(CMStr(Directory.c_str()), EAttrib_Directory));

	std::string Path = Directory + "/data.bin";
	for (bool bNonTracked : {false, true})
	{
		CFileHandle *pFile = bNonTracked ? fg_OpenHelperNonTracked(CStrNonTracked(Path.c_str()), 0xC) : fg_OpenHelper(CMStr(Path.c_str()), 0xC);
		EXPECT_EQ(pFile->f_IsNonTracked(), bNonTracked);
		CHostName Name = pFile->f_GetName();
		EXPECT_EQ(std::wstring(Name.m_pText, size_t(Name.m_Length)).substr(0, 4), L"\\\\?\\");
		EXPECT_EQ(fg_Write(pFile, "0123456789", 0, 10), 10u);
		EXPECT_EQ(fg_Write(pFile, "AB", 4, 2), 2u);
		EXPECT_EQ(fg_GetSize(pFile), 10);
		char Buffer[16] = {};
		EXPECT_EQ(fg_Read(pFile, Buffer, 2, 16), 8u); // a short read is no error
		EXPECT_EQ(std::string(Buffer, 8), "23AB6789");
		fg_SetSize(pFile, 3);
		EXPECT_EQ(fg_GetSize(pFile), 3);
		fg_SetSize(pFile, 5);
		EXPECT_EQ(fg_Read(pFile, Buffer, 0, 16), 5u);
		EXPECT_EQ(std::string(Buffer, 5), std::string("012\0\0", 5));
		fg_Flush(pFile);
		fg_Close(pFile);
	}
	fg_Delete(CStrNonTracked(Path.c_str()));
	EXPECT_FALSE(fg_Exists(CMStr(Path.c_str()), EAttrib_File));
}

TEST(HostFile, SequentialHandleDoesNotPosition)
{
	NVelTest::CTempFolder Folder;
	CFileHandle *pFile = fg_OpenHelper(CMStr(Folder.f_Framework("seq.bin").c_str()), 0x800C);
	fg_Write(pFile, "abc", 0, 3);
	fg_Write(pFile, "def", 0, 3); // appended where the last write ended
	EXPECT_EQ(fg_GetSize(pFile), 6);
	fg_Close(pFile);
	EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("seq.bin")), "abcdef");
}

TEST(HostFile, DirectoryOpensWithBackupSemantics)
{
	NVelTest::CTempFolder Folder;
	CFileHandle *pDirectory = fg_OpenHelper(CMStr(Folder.f_Framework().c_str()), 0x10004 | 0x1180);
	EXPECT_EQ(pDirectory->m_Flags, 0x111B4u); // DontCreate and KeepContents implied
	fg_Close(pDirectory);
}
