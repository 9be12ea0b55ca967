// Publication against the simulated server: an image built in the test, a real SDK session through
// the stand-in library, and the server's own state read back after every publication.

#include "authintegration/publish/client_plugin_publication.h"
#include "sdk/test/sdk_test_support.h"
#include "testenv/sim_state.h"
#include "vel/core/memory/exception.h"
#include "vel/storage/memory_stream.h"

#include <gtest/gtest.h>

using namespace NSdkTest;
using namespace NVelTest;
using NAuthIntegration::CPublicationState;
using NAuthIntegration::fg_PublishClientPlugin;

namespace
{
	std::wstring const c_Identifier = L"corvane.authintegration";
	std::string const c_Folder = "SDK/Plugins/corvane.authintegration";
	// A neighbour whose name starts like ours: never touched.
	std::string const c_Neighbour = "SDK/Plugins/corvane.authintegration.old/keep.txt";
	std::string const c_AddComment = "Auth Integration automatic add";

	char const c_Definition[] = "// The page\r\nAdminResourceSettings\r\n{\r\n\tItem \"x\"\r\n}\r\n";

	using CFiles = std::map<std::string, std::string>;

	// A fresh image in memory, with the directories each file needs.
	class CImage
	{
	public:
		CImage()
		{
			m_FS.f_Format(m_Stream, 256, 1);
		}
		void f_Put(std::string const &_Path, std::string const &_Content)
		{
			for (size_t Slash = _Path.find('/'); Slash != std::string::npos; Slash = _Path.find('/', Slash + 1))
			{
				std::string Directory = _Path.substr(0, Slash);
				if (!m_FS.f_FileExists(Directory.c_str()))
					m_FS.f_CreateDirectory(Directory.c_str());
			}
			NVel::NFile::CVirtualFS::CFile File;
			File.f_Open(m_FS, _Path.c_str(), NVel::NFile::CVirtualFS::mc_Open_Write);
			File.f_Write(_Content.data(), _Content.size());
			File.f_Close();
		}
		void f_PutPlugin(CFiles const &_Files)
		{
			for (auto const &[Path, Content] : _Files)
				f_Put("ClientPlugin/" + Path, Content);
		}
		NVel::NFile::CVirtualFS &f_FS()
		{
			return m_FS;
		}

	private:
		NVel::NStream::CBinaryStreamMemory m_Stream;
		NVel::NFile::CVirtualFS m_FS;
	};

	class CPublication : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			fg_AddSdkUser(m_Server);
			m_pSession.reset(fg_Open(m_Server, &m_Receiver, m_Signal));
			m_pSession->VersionControlInit(L"C:/prog/LocalVersionControl");
			fg_SimPutFile(m_Server, c_Neighbour, "neighbour");
		}

		void fp_Publish(CImage &_Image, bool _bUninstall = false)
		{
			m_State.m_bDefinitionFlag = true;
			fg_PublishClientPlugin(*m_pSession, c_Identifier, _bUninstall, m_State, &_Image.f_FS());
			EXPECT_FALSE(m_State.m_bDefinitionFlag || _bUninstall) << "the flag is cleared by a publication";
		}

		void fp_PutServer(CFiles const &_Files)
		{
			for (auto const &[Path, Content] : _Files)
				fg_SimPutFile(m_Server, c_Folder + "/" + Path, Content);
		}

		// The server's plug-in folder (relative path -> content); the neighbour must be unchanged.
		CFiles fp_ServerPlugin()
		{
			CFiles Plugin;
			bool bNeighbour = false;
			for (auto const &[Path, File] : fg_SimFiles(m_Server))
			{
				if (Path == c_Neighbour)
					bNeighbour = File.m_Content == "neighbour";
				else if (Path.rfind(c_Folder + "/", 0) == 0)
					Plugin[Path.substr(c_Folder.size() + 1)] = File.m_Content;
				else
					ADD_FAILURE() << "a file outside the plug-in folder: " << Path;
			}
			EXPECT_TRUE(bNeighbour) << "the neighbouring folder was touched";
			return Plugin;
		}

		int64_t fp_Calls(char const *_pName)
		{
			return CSimCalls(m_Server)[_pName];
		}

		NVelTest::CSimServer m_Server;
		CRecordingReceiver m_Receiver;
		CProcessSignal m_Signal;
		CSessionPtr m_pSession;
		CPublicationState m_State;
	};

	std::string fg_FailureText(std::function<void()> const &_fCall)
	{
		try
		{
			_fCall();
		}
		catch (NVel::NException::CExceptionBase const &_Exception)
		{
			return _Exception.f_GetMessage();
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			return "SDK " + std::to_string(_Exception.m_ErrorCode);
		}
		return "no failure";
	}
}

TEST_F(CPublication, FirstPublishCopiesEverythingAndTheNextTransfersNothing)
{
	CImage Image;
	CFiles const Plugin = {{"Plugin.dll", std::string("MZ\0\1\2", 5)}, {"lang/de.txt", "Hallo"}, {"lang/deep/x.bin", std::string(1000, 'x')},
		{"empty.txt", ""}};
	Image.f_PutPlugin(Plugin);
	Image.f_Put("AuthIntegration_CustomSettings.vrg", c_Definition);

	fp_Publish(Image);
	EXPECT_EQ(fp_ServerPlugin(), Plugin);
	for (auto const &[Path, File] : fg_SimFiles(m_Server))
	{
		if (Path != c_Neighbour)
			EXPECT_EQ(File.m_Comment, c_AddComment) << Path;
	}
	// The definition is registered as the tree writes it, and kept as the registered text.
	std::string Registered = fg_SimDefinition(m_Server, "corvane.authintegration");
	EXPECT_NE(Registered.find("AdminResourceSettings"), std::string::npos);
	EXPECT_EQ(Registered, std::string(m_State.m_DefinitionTree.f_GenerateStr().f_GetStrEncoded().f_GetStr()));
	// (The definition is ASCII.)
	EXPECT_TRUE(m_State.m_RegisteredDefinition.f_Matches(std::wstring(Registered.begin(), Registered.end())));
	EXPECT_FALSE(m_State.m_RegisteredDefinition.f_Matches(std::wstring(Registered.begin(), Registered.end()) + L" "));
	EXPECT_EQ(fp_Calls("GlobalRegisterCustomSettings"), 1);
	auto VersionsBefore = fg_SimFiles(m_Server);
	int64_t AddsBefore = fp_Calls("VersionControlAddFiles");

	// Flag cleared: a second call in the same session does nothing at all.
	int64_t EnumBefore = fp_Calls("VersionControlEnumFiles");
	fg_PublishClientPlugin(*m_pSession, c_Identifier, false, m_State, &Image.f_FS());
	EXPECT_EQ(fp_Calls("VersionControlEnumFiles"), EnumBefore);

	// A new session publishes again: digests match, nothing moves, the definition is not registered twice.
	fp_Publish(Image);
	EXPECT_EQ(fg_SimFiles(m_Server), VersionsBefore);
	EXPECT_EQ(fp_Calls("VersionControlAddFiles"), AddsBefore);
	EXPECT_EQ(fp_Calls("VersionControlDeleteFiles"), 0);
	EXPECT_EQ(fp_Calls("GlobalRegisterCustomSettings"), 1);
	EXPECT_GT(fp_Calls("VersionControlEnumFiles"), EnumBefore);
}

TEST_F(CPublication, MirrorCases)
{
	struct CCase
	{
		char const *m_pName;
		CFiles m_Server;
		CFiles m_Image;
		bool m_bImageFolder;
		CFiles m_Expected;
		int64_t m_nDeletes;
		int64_t m_nAdds;
	} const c_Cases[] = {
		{"server folder missing", {}, {{"a.dll", "A"}, {"s/b.txt", "B"}}, true, {{"a.dll", "A"}, {"s/b.txt", "B"}}, 0, 2},
		{"case-only difference, same content", {{"SUB/Plugin.DLL", "same"}}, {{"sub/plugin.dll", "same"}}, true, {{"SUB/Plugin.DLL", "same"}}, 0,
			0},
		{"changed content: deleted, then added", {{"a.dll", "old"}, {"b.txt", "B"}}, {{"a.dll", "new"}, {"b.txt", "B"}}, true,
			{{"a.dll", "new"}, {"b.txt", "B"}}, 1, 1},
		{"case difference and changed content: the image's spelling wins", {{"A.DLL", "old"}}, {{"a.dll", "new"}}, true, {{"a.dll", "new"}}, 1, 1},
		{"extra server files removed, nested too", {{"x.txt", "X"}, {"old/y.txt", "Y"}, {"a.dll", "A"}}, {{"a.dll", "A"}}, true, {{"a.dll", "A"}},
			2, 0},
		{"empty image folder empties the server folder", {{"a.dll", "A"}}, {}, true, {}, 1, 0},
		{"missing image folder empties the server folder", {{"a.dll", "A"}, {"s/b", "B"}}, {}, false, {}, 2, 0},
		{"both empty", {}, {}, false, {}, 0, 0},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		// Each case starts from an empty plug-in folder.
		std::vector<std::wstring> Existing;
		NAuthIntegration::fg_EnumVersionControlFolder(*m_pSession, NAuthIntegration::fg_PluginServerFolder(c_Identifier), Existing, L"");
		if (!Existing.empty())
			NAuthIntegration::fg_DeleteVersionControlFile(*m_pSession, NAuthIntegration::fg_PluginServerFolder(c_Identifier));
		fp_PutServer(Case.m_Server);
		CImage Image;
		if (Case.m_bImageFolder)
			Image.f_FS().f_CreateDirectory("ClientPlugin");
		Image.f_PutPlugin(Case.m_Image);

		int64_t Deletes = fp_Calls("VersionControlDeleteFiles");
		int64_t Adds = fp_Calls("VersionControlAddFiles");
		fp_Publish(Image);
		EXPECT_EQ(fp_ServerPlugin(), Case.m_Expected);
		EXPECT_EQ(fp_Calls("VersionControlDeleteFiles") - Deletes, Case.m_nDeletes);
		EXPECT_EQ(fp_Calls("VersionControlAddFiles") - Adds, Case.m_nAdds);
	}
}

TEST_F(CPublication, Definition)
{
	// The server has one already: the file is parsed into the tree, nothing is registered.
	m_pSession->GlobalRegisterCustomSettings(c_Identifier, L"Server \"own\"");
	CImage Image;
	Image.f_Put("AuthIntegration_CustomSettings.vrg", c_Definition);
	fp_Publish(Image);
	EXPECT_EQ(fg_SimDefinition(m_Server, "corvane.authintegration"), "Server \"own\"");
	EXPECT_EQ(fp_Calls("GlobalRegisterCustomSettings"), 1);
	EXPECT_NE(m_State.m_DefinitionTree.f_GetFirstChild(), nullptr);
	EXPECT_TRUE(m_State.m_RegisteredDefinition.f_IsEmpty());
	EXPECT_NE(std::string(m_State.m_DefinitionTree.f_GenerateStr().f_GetStrEncoded().f_GetStr()).find("AdminResourceSettings"), std::string::npos);

	// No definition file: the server's definition and the tree stay as they are.
	CImage Without;
	Without.f_PutPlugin({{"a", "A"}});
	fp_Publish(Without);
	EXPECT_EQ(fg_SimDefinition(m_Server, "corvane.authintegration"), "Server \"own\"");
	EXPECT_NE(m_State.m_DefinitionTree.f_GetFirstChild(), nullptr);
	EXPECT_EQ(fp_ServerPlugin(), (CFiles{{"a", "A"}}));

	// A broken definition raises the reader's error, before anything is registered or copied.
	m_pSession->GlobalUnregisterCustomSettings(c_Identifier);
	CImage Broken;
	Broken.f_Put("AuthIntegration_CustomSettings.vrg", "Key { \"unterminated");
	Broken.f_PutPlugin({{"b", "B"}});
	EXPECT_NE(fg_FailureText([&] { fp_Publish(Broken); }), "no failure");
	EXPECT_EQ(fg_SimDefinition(m_Server, "corvane.authintegration"), "<none>");
	EXPECT_EQ(fp_ServerPlugin(), (CFiles{{"a", "A"}}));
}

TEST_F(CPublication, WithoutAProgramImageNothingHappens)
{
	// The test program carries no image: no SDK call, and the flag stays for the next attempt.
	int64_t Enum = fp_Calls("VersionControlEnumFiles");
	int64_t Get = fp_Calls("GlobalGetRegisteredCustomSettings");
	m_State.m_bDefinitionFlag = true;
	fg_PublishClientPlugin(*m_pSession, c_Identifier, false, m_State);
	EXPECT_TRUE(m_State.m_bDefinitionFlag);
	EXPECT_EQ(fp_Calls("VersionControlEnumFiles"), Enum);
	EXPECT_EQ(fp_Calls("GlobalGetRegisteredCustomSettings"), Get);
}

TEST_F(CPublication, Uninstall)
{
	struct CCase
	{
		char const *m_pName;
		CFiles m_Server;
		int64_t m_nDeletes;
	} const c_Cases[] = {
		{"missing folder", {}, 0},
		{"folder with files", {{"a.dll", "A"}, {"s/b.txt", "B"}}, 1},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		m_pSession->GlobalRegisterCustomSettings(c_Identifier, L"Def");
		fp_PutServer(Case.m_Server);
		int64_t Deletes = fp_Calls("VersionControlDeleteFiles");
		int64_t Unregisters = fp_Calls("GlobalUnregisterCustomSettings");
		CImage Image;
		Image.f_PutPlugin({{"a.dll", "A"}});
		Image.f_Put("AuthIntegration_CustomSettings.vrg", c_Definition);
		m_State.m_bDefinitionFlag = false;
		fg_PublishClientPlugin(*m_pSession, c_Identifier, true, m_State, &Image.f_FS());
		EXPECT_EQ(fg_SimDefinition(m_Server, "corvane.authintegration"), "<none>");
		EXPECT_EQ(fp_Calls("GlobalUnregisterCustomSettings") - Unregisters, 1);
		EXPECT_EQ(fp_Calls("VersionControlDeleteFiles") - Deletes, Case.m_nDeletes);
		EXPECT_TRUE(fp_ServerPlugin().empty());
	}
}

TEST_F(CPublication, FailuresRaiseTheirTexts)
{
	CImage Image;
	Image.f_PutPlugin({{"a.dll", "new"}, {"b.txt", "B"}});

	// The server refuses to add a file: its error text from the SDK's table.
	m_Server.f_ControlOk(R"({"control":"vc_refuse","path":"SDK/Plugins/corvane.authintegration/b.txt","code":3})");
	EXPECT_EQ(fg_FailureText([&] { fp_Publish(Image); }),
		"Error adding version control file: 'SDK/Plugins/corvane.authintegration/b.txt' Error: 'The path is not valid.'");
	EXPECT_EQ(fp_ServerPlugin(), (CFiles{{"a.dll", "new"}}));
	m_Server.f_ControlOk(R"({"control":"vc_refuse","path":"SDK/Plugins/corvane.authintegration/b.txt","code":0})");

	// The server refuses to delete a changed file.
	fp_PutServer({{"a.dll", "old"}});
	m_Server.f_ControlOk(R"({"control":"vc_refuse","path":"SDK/Plugins/corvane.authintegration/a.dll","code":1})");
	EXPECT_EQ(fg_FailureText([&] { fp_Publish(Image); }),
		"Error deleting version control file: 'SDK/Plugins/corvane.authintegration/a.dll' Error: 'The file or folder does not exist.'");
	m_Server.f_ControlOk(R"({"control":"vc_refuse","path":"SDK/Plugins/corvane.authintegration/a.dll","code":0})");

	// A failed SDK call is the SDK's exception; the next session publishes from the start.
	m_Server.f_ControlOk(R"({"control":"force_error","call":"VersionControlGetFileInfo","code":12})");
	EXPECT_EQ(fg_FailureText([&] { fp_Publish(Image); }), "SDK 12");
	m_Server.f_ControlOk(R"({"control":"force_error","call":"VersionControlEnumFiles","code":23})");
	EXPECT_EQ(fg_FailureText([&] { fp_Publish(Image); }), "SDK 23") << "only code 27 counts as an empty folder";
	fp_Publish(Image);
	EXPECT_EQ(fp_ServerPlugin(), (CFiles{{"a.dll", "new"}, {"b.txt", "B"}}));
}
