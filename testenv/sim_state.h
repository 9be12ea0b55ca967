#pragma once

// Reading the simulated server's state in tests: the whole state as parsed JSON (or some of its
// parts), the counts a test of a large server needs without the whole state, the count of every SDK
// call the server answered, the version-control files with their decoded content, and a client
// session's inbox. Needs the stand-in's JSON and Base64 readers (link sdkstandin).

#include "sdkstandin/wire/base64_text.h"
#include "sdkstandin/wire/json_value.h"
#include "testenv/sim_server.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace NVelTest
{
	// The fields of a text split at each separator (the simulator's summary lines are '|'-separated).
	inline std::vector<std::string> fg_Split(std::string const &_Text, char _Separator)
	{
		std::vector<std::string> Parts;
		size_t Start = 0;
		for (;;)
		{
			size_t End = _Text.find(_Separator, Start);
			Parts.push_back(_Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
			if (End == std::string::npos)
				return Parts;
			Start = End + 1;
		}
	}

	inline std::string fg_Narrow(std::wstring const &_Text)
	{
		std::string Out;
		for (wchar_t Char : _Text)
			Out += Char < 0x80 ? char(Char) : '?';
		return Out;
	}

	inline NKVXSdkStandin::CJsonValue fg_SimReply(CSimServer &_Server, std::string const &_Request)
	{
		return NKVXSdkStandin::CJsonValue::fs_Parse(_Server.f_ControlOk(_Request));
	}

	inline NKVXSdkStandin::CJsonValue fg_SimState(CSimServer &_Server)
	{
		return *fg_SimReply(_Server, R"({"control":"state"})").f_Find("state");
	}

	// Only the named parts of the state ("vc_files", "protocol_ends", ...): what a test reads of a large server.
	inline NKVXSdkStandin::CJsonValue fg_SimStateParts(CSimServer &_Server, std::vector<std::string> const &_Parts)
	{
		std::string Request = R"({"control":"state","parts":[)";
		for (size_t i = 0; i < _Parts.size(); ++i)
			Request += (i ? "," : "") + CSimServer::fs_Quote(_Parts[i]);
		return *fg_SimReply(_Server, Request + "]}").f_Find("state");
	}

	// What the server holds, counted by the server itself (the state of 100,000 resources is tens of MB).
	struct CSimCounts
	{
		int64_t m_nResources = 0;
		int64_t m_nLocked = 0;               // lock flag 2
		int64_t m_nPaired = 0;               // unlocked, with an LDAPGUID value longer than one character
		int64_t m_nGroups = 0;
		std::vector<std::string> m_Channels; // registered channel identifiers
		int64_t m_nFiles = 0;                // version-control files
		int64_t m_nFilesUnderPrefix = 0;     // of those, below _Prefix (compared without regard to case)
	};

	inline CSimCounts fg_SimCounts(CSimServer &_Server, std::string const &_Prefix = {}, std::string const &_Identifier = "corvane.authintegration")
	{
		auto Reply = fg_SimReply(_Server, R"({"control":"counts","identifier":)" + CSimServer::fs_Quote(_Identifier) + R"(,"prefix":)"
				+ CSimServer::fs_Quote(_Prefix) + "}");
		auto const &Counts = *Reply.f_Find("counts");
		CSimCounts Out;
		Out.m_nResources = Counts.f_Find("resources")->f_Integer();
		Out.m_nLocked = Counts.f_Find("locked")->f_Integer();
		Out.m_nPaired = Counts.f_Find("paired")->f_Integer();
		Out.m_nGroups = Counts.f_Find("groups")->f_Integer();
		for (auto const &Channel : Counts.f_Find("channels")->f_Array())
			Out.m_Channels.push_back(fg_Narrow(Channel.f_String()));
		Out.m_nFiles = Counts.f_Find("vc_files")->f_Integer();
		Out.m_nFilesUnderPrefix = Counts.f_Find("vc_files_under_prefix")->f_Integer();
		return Out;
	}

	// How often each SDK call reached the server (0 for a call never made).
	class CSimCalls
	{
	public:
		explicit CSimCalls(CSimServer &_Server)
		{
			auto Reply = fg_SimReply(_Server, R"({"control":"calls"})");
			auto const *pCalls = Reply.f_Find("calls");
			for (char const *pName : mc_Names)
			{
				auto const *pCount = pCalls->f_Find(pName);
				m_Counts[pName] = pCount ? pCount->f_Integer() : 0;
			}
		}
		int64_t operator[](std::string const &_Name) const
		{
			auto iFound = m_Counts.find(_Name);
			return iFound == m_Counts.end() ? -1 : iFound->second;
		}

		static constexpr char const *mc_Names[] = {"VersionControlEnumFiles", "VersionControlGetFileInfo", "VersionControlAddFiles",
			"VersionControlDeleteFiles", "GlobalRegisterCustomSettings", "GlobalUnregisterCustomSettings",
			"GlobalGetRegisteredCustomSettings", "CommunicationChannelSendPacket", "AuthenticationIntegrationProtocolEnded",
			"CommunicationChannelRegister"};

	private:
		std::map<std::string, int64_t> m_Counts;
	};

	struct CSimFile
	{
		std::string m_Content;
		int64_t m_Version = 0;
		std::string m_Comment;
		bool operator==(CSimFile const &) const = default;
	};

	// Path -> file, for every version-control file the server holds.
	inline std::map<std::string, CSimFile> fg_SimFiles(CSimServer &_Server)
	{
		std::map<std::string, CSimFile> Files;
		auto State = fg_SimStateParts(_Server, {"vc_files"});
		for (auto const &[Path, File] : State.f_Find("vc_files")->f_Members())
		{
			auto Bytes = NKVXSdkStandin::fg_Base64Decode(File.f_Find("content")->f_String());
			auto const *pComment = File.f_Find("comment");
			Files[Path] = {std::string(Bytes.begin(), Bytes.end()), File.f_Find("version")->f_Integer(),
				pComment ? fg_Narrow(pComment->f_String()) : std::string()};
		}
		return Files;
	}

	// The definition registered under the identifier; absent: "<none>".
	inline std::string fg_SimDefinition(CSimServer &_Server, std::string const &_Identifier)
	{
		auto State = fg_SimStateParts(_Server, {"definitions"});
		auto const *pText = State.f_Find("definitions")->f_Find(_Identifier);
		return pText ? fg_Narrow(pText->f_String()) : std::string("<none>");
	}

	// The server's groups from its summary: group name -> the names of its member resources; "<resources>" ->
	// every resource, "<locked>" -> the locked ones.
	inline std::map<std::string, std::set<std::string>> fg_SimGroupMembers(CSimServer &_Server)
	{
		std::map<std::string, std::set<std::string>> Server;
		std::map<std::string, std::string> Groups;
		std::vector<std::vector<std::string>> Resources;
		auto Summary = fg_SimReply(_Server, R"({"control":"summary"})");
		for (auto const &Line : Summary.f_Find("lines")->f_Array())
		{
			auto Fields = fg_Split(fg_Narrow(Line.f_String()), '|');
			if (Fields[0] == "G")
			{
				Groups[Fields[1]] = Fields[2];
				Server[Fields[2]];
			}
			else
				Resources.push_back(Fields);
		}
		for (auto const &Fields : Resources)
		{
			Server["<resources>"].insert(Fields[2]);
			if (Fields[7] != "0")
				Server["<locked>"].insert(Fields[2]);
			for (auto const &Id : fg_Split(Fields[8], ','))
			{
				if (!Id.empty())
					Server[Groups[Id]].insert(Fields[2]);
			}
		}
		return Server;
	}

	// Puts a file straight into the server's version control, as another client would.
	inline void fg_SimPutFile(CSimServer &_Server, std::string const &_Path, std::string const &_Content)
	{
		std::string Text = fg_Narrow(NKVXSdkStandin::fg_Base64Encode(reinterpret_cast<uint8_t const *>(_Content.data()), _Content.size()));
		_Server.f_ControlOk("{\"control\":\"vc_put\",\"path\":" + CSimServer::fs_Quote(_Path) + ",\"content\":\"" + Text + "\"}");
	}
}
