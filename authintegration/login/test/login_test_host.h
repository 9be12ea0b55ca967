#pragma once

// A small integration object for the login tests: a real SDK session to the simulated server with
// the channel registered, the packet protocol on it, LDAP connection lists to real slapd servers and
// an LDAP user table filled by the test. Clients are the simulator's client sessions: a test sends
// bytes as a client, the session's processing delivers them to the handlers, and the answers are
// read back from the client's inbox and the simulator's state.

#include "authintegration/integration/test/integration_test_host.h"
#include "authintegration/login/login_handlers.h"
#include "authintegration/protocol/test/protocol_test.h"
#include "sdk/test/sdk_test_support.h"
#include "testenv/slapd.h"
#include "vel/storage/base64.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace NLoginTest
{
	using namespace NAuthIntegration;
	using namespace NAuthIntegrationTest;
	using NVelTest::CSimServer;
	using NVelTest::CSlapd;

	inline std::wstring const c_Identifier = L"corvane.authintegration";
	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";

	inline std::string fg_Base64(CBytes const &_Bytes)
	{
		return fg_Std(NVel::NDataProcessing::fg_Base64Encode(_Bytes.data(), mint(_Bytes.size())));
	}

	inline CBytes fg_Unbase64(std::string const &_Text)
	{
		NVel::NContainer::TCVector<uint8_t> Bytes;
		if (!fg_Base64Decode(CStr(_Text.c_str()), Bytes))
			throw std::runtime_error("bad Base64 from the simulator: " + _Text);
		return CBytes(Bytes.f_GetArray(), Bytes.f_GetArray() + Bytes.f_GetLen());
	}

	// The GUID key text of 16 raw bytes, as the synchronisation keys its table.
	inline std::string fg_GUIDKey(std::string const &_Raw)
	{
		return CSlapd::fs_Base64(_Raw);
	}

	// A directory person with a raw objectGUID and a principal name.
	inline std::string fg_Person(std::string const &_Name, std::string const &_GUID, std::string const &_Password, std::string const &_Principal)
	{
		return "dn: cn=" + _Name + "," + mc_pPeople + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Name + "\nsn: " + _Name
			+ "\nsAMAccountName: " + _Name + "\nuserPrincipalName: " + _Principal + "\nuserPassword: " + _Password + "\nobjectGUID:: "
			+ CSlapd::fs_Base64(_GUID) + "\n\n";
	}

	inline std::string fg_DN(std::string const &_Name)
	{
		return "cn=" + _Name + "," + mc_pPeople;
	}

	struct CProtocolEnd
	{
		std::string m_Key;  // Base64, "" for none
		int64_t m_Resource = 0;
		int64_t m_Client = 0;
	};

	struct CResolveEnd
	{
		int64_t m_Request = 0;
		std::string m_Account;
		int64_t m_Resource = 0;
	};

	// The string value after "key":" in a JSON text from _Position; npos-safe.
	inline std::string fg_JsonString(std::string const &_Json, std::string const &_Key, size_t _Position = 0)
	{
		size_t Pos = _Json.find("\"" + _Key + "\":\"", _Position);
		if (Pos == std::string::npos)
			return {};
		Pos += _Key.size() + 4;
		std::string Value;
		for (; Pos < _Json.size() && _Json[Pos] != '"'; ++Pos)
		{
			if (_Json[Pos] == '\\' && Pos + 1 < _Json.size())
				++Pos;
			Value += _Json[Pos];
		}
		return Value;
	}

	// The objects of a JSON array named _Name in a state reply (flat objects only).
	inline std::vector<std::string> fg_JsonObjects(std::string const &_Json, std::string const &_Name)
	{
		std::vector<std::string> Objects;
		size_t Pos = _Json.find("\"" + _Name + "\":[");
		if (Pos == std::string::npos)
			return Objects;
		Pos += _Name.size() + 4;
		while (Pos < _Json.size() && _Json[Pos] == '{')
		{
			size_t End = _Json.find('}', Pos);
			Objects.push_back(_Json.substr(Pos, End + 1 - Pos));
			Pos = End + 1;
			if (Pos < _Json.size() && _Json[Pos] == ',')
				++Pos;
		}
		return Objects;
	}

	class CLoginTestHost;

	// The protocol's host: the session's send and protocol-ended calls, the handlers, log and clock.
	class CTestProtocolHost : public ICProtocolHost
	{
	public:
		explicit CTestProtocolHost(CLoginTestHost &_Host)
			: m_Host(_Host)
		{
		}
		void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override;
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) override;
		void f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override;
		void f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) override;
		void f_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override;
		void f_Log(CStr const &_Line) override;
		void f_ReportException(CStr const &_Text) override;
		double f_Now() override;

	private:
		CLoginTestHost &m_Host;
	};

	// Every log line is kept, console-only ones too; the clock is an invalid time (the protocol's own
	// clock is m_ProtocolNow).
	class CLoginTestHost : public CIntegrationTestHost, public ICUserDirectory, public KVXSdk::KVXSdkCallbacks
	{
	public:
		explicit CLoginTestHost(CSimServer &_Server)
			: m_Server(_Server)
			, m_ProtocolHost(*this)
			, m_Protocol(m_ProtocolHost, c_Identifier)
		{
			m_bKeepConsoleLines = true;
			NSdkTest::fg_AddSdkUser(m_Server);
			m_pSessionOwner.reset(NSdkTest::fg_Open(m_Server, this, m_Signal));
			m_pSession = m_pSessionOwner.get();
			m_pSession->CommunicationChannelRegister(c_Identifier, 3, {}, L"login tests");
			m_Packages.f_Insert(CStr("Negotiate"));
			f_MakeHandlers();
		}

		~CLoginTestHost() override
		{
			m_pHandlers.reset();
			m_Protocol.f_Instances().f_Clear();
			// Before the gate log goes: the gates' lines stop here.
			f_DeleteConnections();
		}

		void f_MakeHandlers(FMakeLookup _fMakeLookup = nullptr, FMakeServerContext _fMakeContext = nullptr)
		{
			m_Protocol.f_Instances().f_Clear();
			m_pHandlers.reset();
			m_pHandlers = std::make_unique<CLoginHandlers>(*this, *this, m_Protocol, std::move(_fMakeLookup), std::move(_fMakeContext));
		}

		// Look-ups that all go to one object of the test's (which sees every name asked, from the tasks'
		// threads; the test reads it once the logins settled).
		static FMakeLookup fs_Shared(ICUniqueIdLookup &_Lookup)
		{
			struct CForward : public ICUniqueIdLookup
			{
				explicit CForward(ICUniqueIdLookup &_Target)
					: m_Target(_Target)
				{
				}
				EUniqueIdResult f_Lookup(CLoginName const &_Name, CDirectoryAccount &o_Account, uint32_t &o_Error) override
				{
					return m_Target.f_Lookup(_Name, o_Account, o_Error);
				}
				EDirectoryLookup f_FindEntry(CStr const &_GUIDKey, CDirectoryAccount &io_Account) override
				{
					return m_Target.f_FindEntry(_GUIDKey, io_Account);
				}
				CStr f_GetDirectoryFailure() const override
				{
					return m_Target.f_GetDirectoryFailure();
				}
				CStr f_GetSearched() const override
				{
					return m_Target.f_GetSearched();
				}
				ICUniqueIdLookup &m_Target;
			};
			ICUniqueIdLookup *pTarget = &_Lookup;
			return [pTarget](CLoginDirectory &) { return std::make_unique<CForward>(*pTarget); };
		}

		// A logins' directory over the servers added so far (no stop handle), for the look-up on its own.
		std::unique_ptr<CLoginDirectory> f_MakeDirectory()
		{
			return std::make_unique<CLoginDirectory>(CLoginDirectory::fs_Servers(m_Secondary), nullptr);
		}

		// Answers the logins whose directory step ended, until none is under way.
		void f_Settle(double _Seconds = 120.0)
		{
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_Seconds);
			while (m_pHandlers && m_pHandlers->f_GetUnfinished() > 0 && std::chrono::steady_clock::now() < Deadline)
			{
				m_pHandlers->f_AnswerFinished();
				if (m_pHandlers->f_GetUnfinished() > 0)
					Sleep(1);
			}
			EXPECT_EQ(m_pHandlers ? m_pHandlers->f_GetUnfinished() : 0, 0) << "logins still under way after " << _Seconds << " s";
			EXPECT_EQ(fg_Std(m_pHandlers ? m_pHandlers->f_GetInvariantFault() : nullptr), "");
		}

		// One "LDAPServer" node for the server: simple binds, signing and sealing off (Wine's client has
		// neither), a user query under the people's branch with objectGUID as the GUID attribute.
		CLDAPConnection &f_AddServer(CSlapd &_Server, std::string const &_Method = "Simple")
		{
			return f_AddServerAt(_Server.f_Port(), _Method, std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword);
		}

		// The same for a server at a port of loopback (a proxy in front of slapd), with a BindDN of the test's;
		// _bBinds: the service's bind is expected to succeed. _Extra: more keys of the node (ConcurrentLoginChecks,
		// LoginQueueSeconds). Both connections share one gate, made as the service makes it (it probes the
		// server), whose log lines f_GateLines reads.
		CLDAPConnection &f_AddServerAt(int _Port, std::string const &_Method, std::string const &_BindDN, bool _bBinds = true,
			std::string const &_SearchBase = mc_pPeople, std::map<std::string, std::string> const &_Extra = {})
		{
			CRegistryPreserve Root;
			CRegistryPreserve &Node = Root.f_FindOrCreateChild(CMStr("LDAPServer"), true);
			std::map<std::string, std::string> Keys = {{"Servers", "127.0.0.1"}, {"ServersPort", std::to_string(_Port)},
				{"ServersSigning", "0"}, {"ServersEncrypt", "0"}, {"BindMethod", _Method}, {"BindDN", _BindDN}};
			for (auto const &[Key, Value] : _Extra)
				Keys[Key] = Value;
			for (auto const &[Key, Value] : Keys)
				Node.f_FindOrCreateChild(CMStr(Key.c_str())).f_SetValue(CMStr(Value.c_str()));
			CRegistryPreserve &Query = Node.f_FindOrCreateChild(CMStr("AutocreateResources"), true);
			Query.f_FindOrCreateChild(CMStr("SearchBase")).f_SetValue(CMStr(_SearchBase.c_str()));
			Query.f_FindOrCreateChild(CMStr("ResourceGUIDAttribute")).f_SetValue(CMStr("objectGUID"));
			CRegistryPreserve Settings(Node);

			CServerGatePtr pGate = fg_MakeServerGate(Settings);
			pGate->f_SetLog([this](CStr const &_Line) {
				std::lock_guard<std::mutex> Lock(m_GateLogLock);
				m_GateLog.push_back(fg_Std(_Line));
			});
			CLDAPConnection &Primary = f_AddPrimary(Settings, pGate);
			CLDAPConnection &Secondary = f_AddSecondary(Settings, pGate);
			CStr Errors;
			EXPECT_EQ(Primary.f_Bind(Errors, true), _bBinds) << fg_Std(Errors);
			EXPECT_TRUE(Secondary.f_Bind(Errors, false)) << fg_Std(Errors);
			return Secondary;
		}

		void f_AddUser(std::string const &_GUIDKey, CDirectoryUser _User)
		{
			_User.m_GUID = CStr(_GUIDKey.c_str());
			m_Users[_GUIDKey] = _User;
		}

		// A paired user whose resource may log in with every method.
		static CDirectoryUser fs_Paired(int32_t _Resource, char const *_pName)
		{
			CDirectoryUser User;
			User.m_Resource = _Resource;
			User.m_ResourceName = _pName;
			User.m_EnabledMethods = 3;
			User.m_AccountFlags = 1;
			return User;
		}

		int64_t f_OpenClient()
		{
			return CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"open_client"})"), "client");
		}

		// Sends the bytes as the client and processes until the handler has seen them.
		void f_Send(int64_t _Client, CBytes const &_Packet)
		{
			size_t Before = m_nPackets;
			m_Server.f_ControlOk(R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(_Client) + R"(,"packet":")"
				+ fg_Base64(_Packet) + "\"}");
			ASSERT_TRUE(NSdkTest::fg_ProcessUntil(*m_pSession, [&] { return m_nPackets > Before; }));
			f_Settle();
		}

		// The same without waiting for the answers (several logins at once): f_Settle then answers them.
		void f_SendOnly(int64_t _Client, CBytes const &_Packet)
		{
			size_t Before = m_nPackets;
			m_Server.f_ControlOk(R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(_Client) + R"(,"packet":")"
				+ fg_Base64(_Packet) + "\"}");
			ASSERT_TRUE(NSdkTest::fg_ProcessUntil(*m_pSession, [&] { return m_nPackets > Before; }));
		}

		// The packets the client received since the last call, decoded.
		std::vector<CPacket> f_Inbox(int64_t _Client)
		{
			std::string Reply = m_Server.f_ControlOk(R"({"control":"client_inbox","client":)" + std::to_string(_Client) + "}");
			std::vector<CPacket> Packets;
			for (std::string const &Object : fg_JsonObjects(Reply, "packets"))
			{
				CBytes Bytes = fg_Unbase64(fg_JsonString(Object, "packet"));
				CDecodeResult Result = fg_DecodePacket(Bytes.data(), mint(Bytes.size()));
				EXPECT_TRUE(Result.m_bValid) << fg_Std(Result.m_Error);
				Packets.push_back(Result.m_Packet);
			}
			return Packets;
		}

		std::vector<CProtocolEnd> f_ProtocolEnds()
		{
			std::vector<CProtocolEnd> Ends;
			for (std::string const &Object : fg_JsonObjects(m_Server.f_ControlOk(R"({"control":"state"})"), "protocol_ends"))
				Ends.push_back({fg_JsonString(Object, "key"), CSimServer::fs_Number(Object, "resource"), CSimServer::fs_Number(Object, "client")});
			return Ends;
		}

		std::vector<CResolveEnd> f_ResolveEnds()
		{
			std::vector<CResolveEnd> Ends;
			for (std::string const &Object : fg_JsonObjects(m_Server.f_ControlOk(R"({"control":"state"})"), "resolve_ends"))
				Ends.push_back({CSimServer::fs_Number(Object, "request"), fg_JsonString(Object, "account"), CSimServer::fs_Number(Object, "resource")});
			return Ends;
		}

		// Asks the service to resolve credentials and processes until it answered.
		int64_t f_Resolve(std::string const &_Account, std::string const &_Password)
		{
			size_t Before = m_nResolves;
			int64_t Request = CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"resolve_credentials","channel":"corvane.authintegration","account":)"
														+ CSimServer::fs_Quote(_Account) + R"(,"password":)" + CSimServer::fs_Quote(_Password) + "}"),
				"request");
			EXPECT_TRUE(NSdkTest::fg_ProcessUntil(*m_pSession, [&] { return m_nResolves > Before; }));
			f_Settle();
			return Request;
		}

		// The gates' log lines holding the text (they come from the gates' threads).
		std::vector<std::string> f_GateLines(std::string const &_Text)
		{
			std::lock_guard<std::mutex> Lock(m_GateLogLock);
			std::vector<std::string> Lines;
			for (std::string const &Line : m_GateLog)
			{
				if (Line.find(_Text) != std::string::npos)
					Lines.push_back(Line);
			}
			return Lines;
		}

		// ICUserDirectory
		bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) override
		{
			m_Lookups.push_back(fg_Std(_GUID));
			auto iUser = m_Users.find(fg_Std(_GUID));
			if (iUser == m_Users.end())
				return false;
			o_User = iUser->second;
			return true;
		}
		bool f_DirectoryRead(mint _iServer) override
		{
			return _iServer < 0 ? m_UnreadServers.empty() : m_UnreadServers.count(_iServer) == 0;
		}

		// KVXSdkCallbacks
		void f_OnProcessError(int32_t _ErrorCode) override
		{
			m_Log.push_back("process error " + std::to_string(_ErrorCode));
		}
		void f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data) override
		{
			m_Protocol.f_OnPacketReceived(_Data.m_ChannelIdentifier, _Data.m_ClientSession, _Data.m_Packet.m_Data.data(), mint(_Data.m_Packet.m_Data.size()));
			EXPECT_EQ(fg_Std(m_Protocol.f_Instances().f_GetInvariantFault()), "");
			++m_nPackets;
		}
		void f_OnAuthenticationResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data) override
		{
			m_pHandlers->f_ResolveCredentials(_Data);
			++m_nResolves;
		}

		CSimServer &m_Server;
		NSdkTest::CProcessSignal m_Signal;
		NSdkTest::CSessionPtr m_pSessionOwner;
		CTestProtocolHost m_ProtocolHost;
		CPacketProtocol m_Protocol;
		std::unique_ptr<CLoginHandlers> m_pHandlers;
		std::map<std::string, CDirectoryUser> m_Users;
		// Positions of the LDAP servers no run since the start has read.
		std::set<mint> m_UnreadServers;
		std::vector<std::string> m_Lookups;
		double m_ProtocolNow = 100.0;
		size_t m_nPackets = 0;
		size_t m_nResolves = 0;
		std::mutex m_GateLogLock;
		std::vector<std::string> m_GateLog;
	};

	inline void CTestProtocolHost::f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet)
	{
		m_Host.m_pSession->CommunicationChannelSendPacket(c_Identifier, _ClientSession, _Packet);
	}
	inline void CTestProtocolHost::f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession)
	{
		m_Host.m_pSession->AuthenticationIntegrationProtocolEnded(c_Identifier, _Key, _Resource, _ClientSession);
	}
	inline void CTestProtocolHost::f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession)
	{
		m_Host.m_pHandlers->f_StartWindowsProtocol(_Header, _Start, _ClientSession);
	}
	inline void CTestProtocolHost::f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession)
	{
		m_Host.m_pHandlers->f_ContinueProtocol(_Header, _Stream, _ClientSession);
	}
	inline void CTestProtocolHost::f_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession)
	{
		m_Host.m_pHandlers->f_StartPasswordProtocol(_Header, _Start, _ClientSession);
	}
	inline void CTestProtocolHost::f_Log(CStr const &_Line)
	{
		m_Host.m_Log.push_back(fg_Std(_Line));
	}
	inline void CTestProtocolHost::f_ReportException(CStr const &_Text)
	{
		// The integration object mails these; here they are reports without subject.
		m_Host.m_Reports.push_back({std::string(), 0, fg_Std(_Text)});
	}
	inline double CTestProtocolHost::f_Now()
	{
		return m_Host.m_ProtocolNow;
	}
}
