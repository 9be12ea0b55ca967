#pragma once

// Publication of the client plug-in and of the custom-settings definition to the server, after each
// new session: the server's version-control folder "SDK/Plugins/<identifier>" becomes an exact copy of
// the image's "ClientPlugin" folder (files compared by MD5), and the definition is registered when the
// server has none. With Uninstall both are removed from the server instead.
//
// Runs on the integration's worker. Every failure throws (KVXSdk::KVXSdkException or a framework
// exception); the worker closes the session and the next session publishes from the start.

#include <cstdint>
#include <string>
#include <vector>

#include "authintegration/publish/registered_definition.h"
#include "sdk/session/sdk_session.h"
#include "vel/storage/registry.h"
#include "vel/storage/vfs/virtual_fs.h"
#include "vel/str/mstr.h"

namespace NAuthIntegration
{
	// What the integration object keeps between publications.
	struct CPublicationState
	{
		// Set before every login attempt; the publication does its work once per session.
		bool m_bDefinitionFlag = true;
		// The definition as last parsed from the image, amended later by the synchronisation.
		NVel::NRegistry::CRegistryPreserve m_DefinitionTree;
		// The definition text last registered with the server.
		CRegisteredDefinition m_RegisteredDefinition;
	};

	// _pImage: the image to publish from; null opens the program's own image (and publishes nothing of it
	// when it has none).
	void fg_PublishClientPlugin(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, bool _bUninstall,
		CPublicationState &io_State, NVel::NFile::CVirtualFS *_pImage = nullptr);

	// The server's folder for the identifier: "SDK/Plugins/" + identifier.
	std::wstring fg_PluginServerFolder(std::wstring const &_Identifier);

	// Appends the relative path ("/" between folders, prefixed by _Prefix) of every file below the
	// server folder, recursively. A folder the server does not have (code 27) lists as empty.
	void fg_EnumVersionControlFolder(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Folder, std::vector<std::wstring> &o_List,
		std::wstring const &_Prefix);
	// Deletes one file or folder; a failure the server lists raises the framework exception.
	void fg_DeleteVersionControlFile(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Path);
	// Adds (or replaces) one file with the given content; a failure the server lists raises.
	void fg_AddVersionControlFile(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Path, std::vector<uint8_t> _Bytes);
}
