#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel/storage/md5.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/registry.h"
#include "vel/storage/vfs/exe_fs.h"
#include "vel/storage/vfs/test/vfs_test.h"

using namespace NVelVfsTest;

// This program links the packed image: its initialiser registered it before main.
TEST(ProgramImage, RegisteredBeforeMainAndSound)
{
	ASSERT_NE(NVel::NFile::g_EmbeddedImageAddress, nullptr);
	ASSERT_GT(NVel::NFile::g_EmbeddedImageSize, 0u);
	EXPECT_EQ(NVel::NFile::g_EmbeddedImageSize % 1024, 0u);
	std::vector<uint8_t> Bytes(NVel::NFile::g_EmbeddedImageAddress, NVel::NFile::g_EmbeddedImageAddress + NVel::NFile::g_EmbeddedImageSize);
	EXPECT_EQ(fg_CheckImage(Bytes), "") << "every record verifies, every cluster in use";
	EXPECT_EQ(std::string(reinterpret_cast<char const *>(Bytes.data()), 8), "VELFS103");

	NVel::NFile::CExeFS Holder;
	ASSERT_TRUE(NVel::NFile::fg_OpenExecutableFileSystem(Holder));
	EXPECT_FALSE(Holder.f_IsProgramFileOpen());
	auto const &Header = Holder.m_FS.f_GetHeader();
	EXPECT_EQ(Header.m_ClusterSize, 1024u);
	EXPECT_EQ(Header.m_RootCluster, 1u);
	EXPECT_EQ(Header.m_FreeCount, 0u);
	EXPECT_EQ(Header.m_DirectoryCacheLimit, 256u);
	EXPECT_EQ(Header.m_ClusterCacheLimit, 8192u);
	EXPECT_EQ(fg_Strings(Holder.m_FS.f_EnumFiles("")), (std::vector<std::string>{"AuthIntegration_CustomSettings.vrg", "ClientPlugin"}));
	EXPECT_EQ(fg_Strings(Holder.m_FS.f_EnumFilesRecursive("ClientPlugin/*", 0x20, true)), (std::vector<std::string>{"ClientPlugin/Win32/x64/Plugin.dll"}));

	std::vector<uint8_t> Plugin = fg_ReadAll(Holder.m_FS, "ClientPlugin/Win32/x64/Plugin.dll");
	ASSERT_GT(Plugin.size(), 2u);
	EXPECT_EQ(Plugin[0], 'M');
	EXPECT_EQ(Plugin[1], 'Z');
	EXPECT_TRUE(Holder.m_FS.f_GetFileDigest("ClientPlugin/Win32/x64/Plugin.dll") == NVel::NDataProcessing::fg_DigestMD5(Plugin.data(), NVel::mint(Plugin.size())));
}

// The definition reads as registry text, and the synchronisation's path reaches the user choices.
TEST(ProgramImage, DefinitionParses)
{
	NVel::NFile::CExeFS Holder;
	ASSERT_TRUE(NVel::NFile::fg_OpenExecutableFileSystem(Holder));
	std::vector<uint8_t> Text = fg_ReadAll(Holder.m_FS, "AuthIntegration_CustomSettings.vrg");
	ASSERT_GE(Text.size(), 3u);
	EXPECT_EQ(Text[0], 0xEF) << "UTF-8 with byte-order mark";
	NVel::NStream::CBinaryStreamMemoryPtr Stream(Text.data(), NVel::mint(Text.size()));
	NVel::NRegistry::CRegistryPreserve Definition;
	Definition.f_ParseStream(Stream);
	auto const *pChoices = Definition.f_FindChild("AdminResourceSettings/Item/Item/Item/Choices");
	ASSERT_NE(pChoices, nullptr);
	auto const *pIdentifier = Definition.f_FindChild("AdminResourceSettings/Item/Item/Item/Identifier");
	ASSERT_NE(pIdentifier, nullptr);
	EXPECT_EQ(pIdentifier->f_GetValue().f_Compare("LDAPGUID"), 0);
	auto const *pSettings = Definition.f_FindChild("AdminResourceSettings/Item/Identifier");
	ASSERT_NE(pSettings, nullptr);
	EXPECT_EQ(pSettings->f_GetValue().f_Compare("corvane.authintegration.settings"), 0);
}
