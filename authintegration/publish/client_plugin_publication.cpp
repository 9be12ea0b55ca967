// Publication of the client plug-in: the image's "ClientPlugin" folder mirrored to the server's
// version-control folder, and the custom-settings definition registered once.
//
//   Uninstall  -> unregister the definition; delete the server folder when it lists any file
//   otherwise  -> (image open and definition flag set, else nothing; the flag is cleared)
//                 definition: parsed into the tree always, registered only when the server has none
//                 image list (I) and server list (S), both sorted without regard to case
//                 S - I                      deleted
//                 S & I, digests differ      deleted (and dropped from S)
//                 I - S                      added from the image
//
// Paths are the same file when equal without regard to case. A file in both lists is read and
// deleted under the server's own spelling and added under the image's, so a server file that only
// differs in case and has the same content is left as it is.

#include "authintegration/publish/client_plugin_publication.h"

#include <algorithm>
#include <utility>

#include "sdk/exception/sdk_exception.h"
#include "vel/core/memory/exception.h"
#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/vfs/exe_fs.h"
#include "vel/str/mstr_compare.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	using NVel::mint;
	using NVel::umint;

	namespace
	{
		constexpr wchar_t const *mc_pServerFolderBase = L"SDK/Plugins/";
		constexpr char const *mc_pImageFolder = "ClientPlugin";
		constexpr char const *mc_pImagePattern = "ClientPlugin/*";
		constexpr char const *mc_pDefinitionFile = "AuthIntegration_CustomSettings.vrg";
		constexpr wchar_t const *mc_pAddComment = L"Auth Integration automatic add";
		constexpr wchar_t const *mc_pDeleteComment = L"Auth Integration automatic deletion";
		// The SDK's "The file does not exist."
		constexpr int32_t mc_FileMissing = 27;

		std::wstring fg_JoinPath(std::wstring const &_Left, std::wstring const &_Right)
		{
			if (_Left.empty())
				return _Right;
			if (_Right.empty())
				return _Left;
			return _Left + L"/" + _Right;
		}

		bool fg_SameFile(std::wstring const &_Left, std::wstring const &_Right)
		{
			return NVel::NStr::fg_StrCmpNoCase(_Left.c_str(), _Right.c_str()) == 0;
		}

		bool fg_LessNoCase(std::wstring const &_Left, std::wstring const &_Right)
		{
			return NVel::NStr::fg_StrCmpNoCase(_Left.c_str(), _Right.c_str()) < 0;
		}

		std::wstring fg_Wide(NVel::NStr::CMStr const &_Text)
		{
			NVel::NStr::CWStr Wide = _Text.f_GetWStr();
			return std::wstring(Wide.f_GetStr(), size_t(Wide.f_GetLen()));
		}

		// One image file: its path relative to "ClientPlugin" and its full image path.
		struct CLocalFile
		{
			std::wstring m_Relative;
			NVel::NStr::CMStr m_ImagePath;
		};

		std::vector<CLocalFile> fg_ListImageFolder(NVel::NFile::CVirtualFS &_Image)
		{
			std::vector<CLocalFile> Files;
			if (!_Image.f_FileExists(mc_pImageFolder))
				return Files;
			std::wstring const Prefix = fg_Wide(NVel::NStr::CMStr(mc_pImageFolder)) + L"/";
			auto Paths = _Image.f_EnumFilesRecursive(mc_pImagePattern, NVel::NFile::CVirtualFS::mc_List_Files, true);
			for (umint i = 0; i < Paths.f_GetLen(); ++i)
			{
				std::wstring Relative = fg_Wide(Paths[i]);
				if (Relative.compare(0, Prefix.size(), Prefix) == 0)
					Relative.erase(0, Prefix.size());
				Files.push_back({std::move(Relative), Paths[i]});
			}
			return Files;
		}

		void fg_PublishDefinition(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, CPublicationState &io_State,
			NVel::NFile::CVirtualFS &_Image)
		{
			NVel::NContainer::TCVector<uint8_t> Bytes;
			if (!_Image.f_FileExists(mc_pDefinitionFile) || !_Image.f_ReadFile(mc_pDefinitionFile, Bytes))
				return;
			std::wstring Registered = _Session.GlobalGetRegisteredCustomSettings(_Identifier);
			NVel::NStream::CBinaryStreamMemoryPtr Stream(Bytes.f_GetArray(), mint(Bytes.f_GetLen()));
			io_State.m_DefinitionTree.f_ParseStream(Stream);
			if (!Registered.empty())
				return;
			std::wstring const Text = fg_Wide(io_State.m_DefinitionTree.f_GenerateStr());
			_Session.GlobalRegisterCustomSettings(_Identifier, Text);
			io_State.m_RegisteredDefinition.f_Set(Text);
		}

		void fg_MirrorImageFolder(KVXSdk::KVXSdkSession &_Session, std::wstring const &_ServerFolder, NVel::NFile::CVirtualFS &_Image)
		{
			std::vector<CLocalFile> Local = fg_ListImageFolder(_Image);
			std::vector<std::wstring> Server;
			fg_EnumVersionControlFolder(_Session, _ServerFolder, Server, std::wstring());

			std::stable_sort(Local.begin(), Local.end(), [](CLocalFile const &_Left, CLocalFile const &_Right)
				{ return fg_LessNoCase(_Left.m_Relative, _Right.m_Relative); });
			std::stable_sort(Server.begin(), Server.end(), fg_LessNoCase);

			auto fInLocal = [&](std::wstring const &_Path)
			{
				auto iFound = std::lower_bound(Local.begin(), Local.end(), _Path,
					[](CLocalFile const &_File, std::wstring const &_Sought) { return fg_LessNoCase(_File.m_Relative, _Sought); });
				return iFound != Local.end() && fg_SameFile(iFound->m_Relative, _Path);
			};
			auto fFindServer = [&](std::wstring const &_Path)
			{
				auto iFound = std::lower_bound(Server.begin(), Server.end(), _Path, fg_LessNoCase);
				return iFound != Server.end() && fg_SameFile(*iFound, _Path) ? iFound : Server.end();
			};

			for (auto const &Path : Server)
			{
				if (!fInLocal(Path))
					fg_DeleteVersionControlFile(_Session, fg_JoinPath(_ServerFolder, Path));
			}

			for (auto const &File : Local)
			{
				auto iServer = fFindServer(File.m_Relative);
				if (iServer == Server.end())
					continue;
				std::wstring ServerPath = fg_JoinPath(_ServerFolder, *iServer);
				KVXSdk::KVXVersionControlFileInfo Info = _Session.VersionControlGetFileInfo(ServerPath);
				uint8_t ServerDigest[16] = {};
				std::copy_n(Info.m_Digest.begin(), std::min<size_t>(Info.m_Digest.size(), 16), ServerDigest);
				NVel::NDataProcessing::CDigest_MD5 ImageDigest = _Image.f_GetFileDigest(File.m_ImagePath);
				if (std::equal(ServerDigest, ServerDigest + 16, ImageDigest.m_Bytes))
					continue;
				Server.erase(iServer);
				fg_DeleteVersionControlFile(_Session, ServerPath);
			}

			for (auto const &File : Local)
			{
				if (fFindServer(File.m_Relative) != Server.end())
					continue;
				std::vector<uint8_t> Content;
				{
					NVel::NContainer::TCVector<uint8_t> Bytes;
					if (!_Image.f_ReadFile(File.m_ImagePath, Bytes))
						DVelThrow(NVel::NException::CException, NVel::NStr::CStr("Cannot read the image file ") + File.m_ImagePath.f_GetStrEncoded());
					Content.assign(Bytes.f_GetArray(), Bytes.f_GetArray() + Bytes.f_GetLen());
				}
				// A plug-in is megabytes: the read copy is gone and the content moves into the request, so
				// the call below is not made with three copies alive.
				fg_AddVersionControlFile(_Session, fg_JoinPath(_ServerFolder, File.m_Relative), std::move(Content));
			}
		}

		NVel::NStr::CStr fg_Narrow(std::wstring const &_Text)
		{
			return NVel::NStr::CStr(_Text.c_str());
		}
	}

	std::wstring fg_PluginServerFolder(std::wstring const &_Identifier)
	{
		return mc_pServerFolderBase + _Identifier;
	}

	void fg_EnumVersionControlFolder(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Folder, std::vector<std::wstring> &o_List,
		std::wstring const &_Prefix)
	{
		try
		{
			std::vector<KVXSdk::KVXVersionControlFileInfo> Entries = _Session.VersionControlEnumFiles(_Folder);
			for (auto const &Entry : Entries)
			{
				std::wstring Full = fg_JoinPath(_Folder, Entry.m_Name);
				std::wstring Relative = fg_JoinPath(_Prefix, Entry.m_Name);
				if (Entry.m_Flags & 1)
					fg_EnumVersionControlFolder(_Session, Full, o_List, Relative);
				else
					o_List.push_back(std::move(Relative));
			}
		}
		catch (KVXSdk::KVXSdkException const &_Exception)
		{
			if (_Exception.m_ErrorCode != mc_FileMissing)
				throw;
		}
	}

	void fg_DeleteVersionControlFile(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Path)
	{
		KVXSdk::KVXVersionControlDeleteFilesRequest Request;
		Request.m_Files.push_back({_Path, {}});
		Request.m_Comment = mc_pDeleteComment;
		KVXSdk::KVXVersionControlDeleteFilesResult Result = _Session.VersionControlDeleteFiles(Request);
		if (Result.m_Failed.empty())
			return;
		auto const &Failed = Result.m_Failed.front();
		std::wstring Error = _Session.VersionControlErrorToStr(Failed.m_ErrorCode);
		DVelThrow(NVel::NException::CException,
			NVel::NStr::CStr("Error deleting version control file: '") + fg_Narrow(Failed.m_Path) + "' Error: '" + fg_Narrow(Error) + "'");
	}

	void fg_AddVersionControlFile(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Path, std::vector<uint8_t> _Bytes)
	{
		KVXSdk::KVXVersionControlAddFilesRequest Request;
		KVXSdk::KVXVersionControlFileToAdd File;
		File.m_File.m_Path = _Path;
		File.m_Content = std::move(_Bytes);
		Request.m_Files.push_back(std::move(File));
		Request.m_Comment = mc_pAddComment;
		KVXSdk::KVXVersionControlAddFilesResult Result = _Session.VersionControlAddFiles(Request);
		if (Result.m_Failed.empty())
			return;
		auto const &Failed = Result.m_Failed.front();
		std::wstring Error = _Session.VersionControlErrorToStr(Failed.m_ErrorCode);
		DVelThrow(NVel::NException::CException,
			NVel::NStr::CStr("Error adding version control file: '") + fg_Narrow(Failed.m_Path) + "' Error: '" + fg_Narrow(Error) + "'");
	}

	void fg_PublishClientPlugin(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, bool _bUninstall,
		CPublicationState &io_State, NVel::NFile::CVirtualFS *_pImage)
	{
		std::wstring const ServerFolder = fg_PluginServerFolder(_Identifier);
		if (_bUninstall)
		{
			_Session.GlobalUnregisterCustomSettings(_Identifier);
			std::vector<std::wstring> Server;
			fg_EnumVersionControlFolder(_Session, ServerFolder, Server, std::wstring());
			if (!Server.empty())
				fg_DeleteVersionControlFile(_Session, ServerFolder);
			return;
		}

		// The program's own image lives only for this call.
		NVel::NFile::CExeFS ProgramImage;
		NVel::NFile::CVirtualFS *pImage = _pImage;
		if (!pImage)
		{
			if (!NVel::NFile::fg_OpenExecutableFileSystem(ProgramImage))
				return;
			pImage = &ProgramImage.f_GetFS();
		}
		if (!io_State.m_bDefinitionFlag)
			return;
		io_State.m_bDefinitionFlag = false;

		fg_PublishDefinition(_Session, _Identifier, io_State, *pImage);
		fg_MirrorImageFolder(_Session, ServerFolder, *pImage);
	}
}
