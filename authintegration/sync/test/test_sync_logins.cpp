// Password logins against the synchronisation's own reading, through the real handlers: a client of the
// simulated server sends a login, the service's session hands it to CLoginHandlers over a
// CDirectorySync that reads a slapd of the world's own, and the answer is read from the client's inbox.
// Logins are made between runs, after a restart (a new synchronisation over the same state file, the
// old one wound down as the worker does), and at a run's safe points, where the worker answers them.
//
// The table holds the moments a right password was refused: accounts a run creates (until its writes
// ended), a start before its first run has read, a user query that finds nobody, a directory back from
// an outage, a kept pairing the server changed meanwhile, a first start whose directory was never read,
// a damaged state file. Each row says what the client is told; wrong passwords stay refused.
//
// The kept reading's own encoding (a section of the state file) is tested on its own first: whole
// snapshots back as they were, and damaged sections give nothing.

#include "authintegration/login/login_handlers.h"
#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/state/user_snapshot_file.h"

#include "sdk/test/sdk_test_support.h"
#include "sync_scenario_host.h"
#include "testenv/sim_state.h"
#include "testenv/temp_folder.h"
#include "vel/storage/base64.h"

#include <gtest/gtest.h>

#include <chrono>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace NSyncTest;
using namespace NAuthIntegrationTest;
using NVelTest::CSimServer;
using NVelTest::CSlapd;

namespace
{
	constexpr char const *mc_pPeople = "ou=People,dc=vel,dc=test";
	constexpr char const *mc_pWrong = "Incorrect user name or password.";
	constexpr char const *mc_pNotRead = "Authentication failed (the directory has not been read yet)";
	constexpr char const *mc_pAway = "Authentication failed (the directory cannot be reached)";

	// ---- The kept reading's encoding ---------------------------------------------------------------

	CStr fg_Text(std::string const &_Text, NVel::NStr::EStrType _Type = NVel::NStr::EStrType_OneUnit)
	{
		CStr Text;
		Text.f_AddStr(_Text.data(), mint(_Text.size()), _Type);
		return Text;
	}

	struct CKeptUser
	{
		CStr m_GUID;
		CStr m_Name;
		CStr m_KeyName;
		CStr m_Domain;
		bool m_bDisabled = false;
		int32_t m_Resource = 0; // 0: unpaired
		CStr m_ResourceName;
		int32_t m_AuthMethods = mc_MethodsDefault;
		int32_t m_NodeMethods = mc_MethodsBoth;
		int32_t m_LockFlags = 0;
		int32_t m_GuestMarker = -1;
		int32_t m_AccountFlags = 1;
	};

	// A snapshot that takes each user as a run would, through records of no table.
	void fg_Take(CUserSnapshot &io_Snapshot, CKeptUser const &_Kept)
	{
		CUserNodeValues Node;
		Node.m_DefaultEnabledAuthenticationMethods = _Kept.m_NodeMethods;
		CLDAPUserEntry User;
		User.m_pNode = &Node;
		User.m_GUID = _Kept.m_GUID;
		User.m_Name = _Kept.m_Name;
		User.m_Key.m_Name = _Kept.m_KeyName;
		User.m_Key.m_Domain = _Kept.m_Domain;
		User.m_bDisabled = _Kept.m_bDisabled;
		CServerResource Resource;
		Resource.m_Resource = _Kept.m_Resource;
		Resource.m_Name = _Kept.m_ResourceName;
		Resource.m_AuthMethods = _Kept.m_AuthMethods;
		Resource.m_LockFlags = _Kept.m_LockFlags;
		Resource.m_Properties.m_GuestMarker = _Kept.m_GuestMarker;
		Resource.m_Properties.m_AccountFlags = _Kept.m_AccountFlags;
		io_Snapshot.f_Take(User, _Kept.m_Resource ? &Resource : nullptr);
	}

	std::string fg_Describe(CUserSnapshot::CEntry const &_Entry)
	{
		CDirectoryUser const &U = _Entry.m_User;
		auto fText = [](CStr const &_Text) { return fg_Std(_Text) + "/" + std::to_string(int(_Text.f_GetType())); };
		return fText(U.m_GUID) + "|" + fText(U.m_Name) + "|" + fText(_Entry.m_KeyName) + "|" + fText(U.m_Domain) + "|" + std::to_string(U.m_bDisabled) + "|"
			+ std::to_string(U.m_Resource) + "|" + fText(U.m_ResourceName) + "|" + std::to_string(U.m_EnabledMethods) + "|"
			+ std::to_string(_Entry.m_NodeMethods) + "|" + std::to_string(U.m_LockFlags) + "|" + std::to_string(U.m_bLocked) + "|"
			+ std::to_string(U.m_GuestMarker) + "|" + std::to_string(U.m_AccountFlags);
	}

	// The section's bytes as user_snapshot_file.h lays them out, for damaged forms of it.
	struct CRawEntry
	{
		std::string m_GUID = "QUJD";
		uint32_t m_Domain = 0;
		uint32_t m_Marks = 2 | 4; // key and resource name as the name, state read
		int32_t m_Resource = 7;
		int32_t m_LockFlags = 0;
	};
	std::string fg_RawSection(std::vector<CRawEntry> const &_Entries, uint32_t _Format = 1, std::string const &_Tail = {})
	{
		CStateWriter Writer;
		Writer.f_U32(_Format);
		Writer.f_U32(1);
		Writer.f_Text(CStr("vel.test"));
		Writer.f_U32(uint32_t(_Entries.size()));
		for (CRawEntry const &Entry : _Entries)
		{
			Writer.f_Text(CStr(Entry.m_GUID.c_str()));
			Writer.f_Text(CStr("ann"));
			Writer.f_U32(Entry.m_Domain);
			Writer.f_U32(Entry.m_Marks);
			if (!(Entry.m_Marks & 2))
				Writer.f_Text(CStr("ann"));
			Writer.f_U32(uint32_t(Entry.m_Resource));
			if (!(Entry.m_Marks & 4))
				Writer.f_Text(CStr());
			for (int32_t Value : {3, 3, Entry.m_LockFlags, -1, 1})
				Writer.f_U32(uint32_t(Value));
		}
		return Writer.f_Bytes() + _Tail;
	}
}

// What a session read comes back whole, as the entries were (names and texts with their encodings,
// the resource's state, the node's methods), each entry unconfirmed and none counted as read; a user
// whose GUID the snapshot holds already keeps its entry.
TEST(SyncLogins, KeptReadingComesBackAsItWas)
{
	std::vector<CKeptUser> Users = {
		{CStr("R1VJRC1hbm4="), CStr("ann"), CStr("ann"), CStr("vel.test"), false, 11, CStr("ann")},
		// A name taken with its domain after a clash, a resource of another name, Windows logins only.
		{CStr("R1VJRC1ib2I="), CStr("bob@corp.test"), CStr("bob"), CStr("corp.test"), false, 12, CStr("Bob B"), 2},
		// Unpaired and disabled, in no domain.
		{CStr("R1VJRC1jYWw="), CStr("cal"), CStr("cal"), CStr(), true, 0, CStr()},
		// UTF-8 and Latin-1 texts, a locked guest whose methods come from its node.
		{CStr("R1VJRC1kw6Q="), fg_Text("d\xc3\xa4n", NVel::NStr::EStrType_Unicode), fg_Text("d\xe4n"), CStr("vel.test"), false, 14,
			fg_Text("d\xc3\xa4n", NVel::NStr::EStrType_Unicode), mc_MethodsDefault, 1, 2, 0, 0},
	};
	CUserSnapshot Snapshot;
	for (CKeptUser const &User : Users)
		fg_Take(Snapshot, User);
	// The entry of a confirmed absence stays one.
	Snapshot.f_Merge(
		CSyncTables(), [](CLDAPUserEntry const &) -> CServerResource const * { return nullptr; },
		[](CStr const &_GUID, CServerResource const *&) {
			return _GUID == CStr("R1VJRC1jYWw=") ? CUserSnapshot::EMissed_Gone : CUserSnapshot::EMissed_Keep;
		});
	ASSERT_EQ(Snapshot.f_GetInvariantFault(), nullptr);

	CSyncStateFile File;
	fg_StoreUserSnapshot(Snapshot, File);
	CUserSnapshot Loaded;
	// Already there: not replaced by the kept one.
	fg_Take(Loaded, {CStr("R1VJRC1hbm4="), CStr("ann"), CStr("ann"), CStr("vel.test"), false, 99, CStr("ann")});
	mint nAdded = 0;
	CStr Fault;
	ASSERT_TRUE(fg_LoadUserSnapshot(File, Loaded, nAdded, Fault)) << fg_Std(Fault);
	EXPECT_EQ(nAdded, 3);
	EXPECT_EQ(Loaded.f_GetCount(), 4);
	EXPECT_EQ(Loaded.f_GetInvariantFault(), nullptr);
	for (auto Iterator = Snapshot.f_Entries().f_GetIterator(); Iterator; ++Iterator)
	{
		CUserSnapshot::CEntry const &Before = Iterator.f_GetValue();
		SCOPED_TRACE(fg_Std(Before.m_User.m_GUID));
		CUserSnapshot::CEntry *pAfter = Loaded.f_FindEntry(Iterator.f_GetKey());
		ASSERT_NE(pAfter, nullptr);
		if (Before.m_User.m_GUID == CStr("R1VJRC1hbm4="))
		{
			EXPECT_EQ(pAfter->m_User.m_Resource, 99);
			EXPECT_FALSE(pAfter->m_bUnconfirmed);
			continue;
		}
		EXPECT_EQ(fg_Describe(*pAfter), fg_Describe(Before));
		EXPECT_TRUE(pAfter->m_bUnconfirmed);
		EXPECT_EQ(pAfter->m_State, Before.m_State == CUserSnapshot::EEntryState_Gone ? CUserSnapshot::EEntryState_Gone : CUserSnapshot::EEntryState_Kept);
	}

	// No section at all: nothing, and no fault.
	CSyncStateFile Empty;
	CUserSnapshot None;
	EXPECT_TRUE(fg_LoadUserSnapshot(Empty, None, nAdded, Fault));
	EXPECT_EQ(nAdded, 0);
}

// A section that does not decode whole gives nothing at all, with a reason, and the snapshot keeps
// what it held.
TEST(SyncLogins, DamagedKeptReadingGivesNothing)
{
	std::string const Sound = fg_RawSection({CRawEntry{}});
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Bytes;
		char const *m_pFault;
	} Cases[] = {
		{"cut short by a byte", Sound.substr(0, Sound.size() - 1), "does not decode"},
		{"a byte too many", Sound + "x", "does not decode"},
		{"another format", fg_RawSection({CRawEntry{}}, 2), "unknown format"},
		{"an entry count past the end", Sound.substr(0, Sound.size() - 40), "does not decode"},
		{"a state that is none", fg_RawSection({CRawEntry{"QUJD", 0, 2 | 4 | (3u << 8)}}), "does not decode"},
		{"a mark that is none", fg_RawSection({CRawEntry{"QUJD", 0, 2 | 4 | 16}}), "does not decode"},
		{"a domain that is not there", fg_RawSection({CRawEntry{"QUJD", 1}}), "does not decode"},
		{"no GUID", fg_RawSection({CRawEntry{""}}), "does not decode"},
		{"a negative resource", fg_RawSection({CRawEntry{"QUJD", 0, 2 | 4, -5}}), "does not decode"},
		{"a user twice", fg_RawSection({CRawEntry{}, CRawEntry{}}), "a user twice"},
		{"an unpaired entry with a resource's lock", fg_RawSection({CRawEntry{"QUJD", 0, 2, 0, 2}}), "not a sound snapshot"},
	};
	{
		// The sound form is what the damaged ones are made of.
		CSyncStateFile File;
		File.f_Set(CSyncStateFile::ESection_UserSnapshot, std::string(Sound));
		CUserSnapshot Loaded;
		mint nAdded = 0;
		CStr Fault;
		ASSERT_TRUE(fg_LoadUserSnapshot(File, Loaded, nAdded, Fault)) << fg_Std(Fault);
		ASSERT_EQ(nAdded, 1);
	}
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSyncStateFile File;
		File.f_Set(CSyncStateFile::ESection_UserSnapshot, std::string(Case.m_Bytes));
		CUserSnapshot Loaded;
		fg_Take(Loaded, {CStr("WllaWg=="), CStr("zed"), CStr("zed"), CStr("vel.test"), false, 3, CStr("zed")});
		mint nAdded = 5;
		CStr Fault;
		EXPECT_FALSE(fg_LoadUserSnapshot(File, Loaded, nAdded, Fault));
		EXPECT_NE(fg_Std(Fault).find(Case.m_pFault), std::string::npos) << fg_Std(Fault);
		EXPECT_EQ(nAdded, 0);
		EXPECT_EQ(Loaded.f_GetCount(), 1);
		EXPECT_NE(Loaded.f_FindEntry(CStr("WllaWg==")), nullptr);
	}
}

namespace
{
	// ---- Logins against a world of the test's own ---------------------------------------------------

	std::string fg_GUIDText(std::string const &_Name)
	{
		std::string Bytes(16, '\0');
		for (size_t i = 0; i < 16; ++i)
			Bytes[i] = char(uint8_t(0x40 + i * 7) ^ uint8_t(i < _Name.size() ? _Name[i] : 0x5a));
		return CSlapd::fs_Base64(Bytes);
	}

	std::string fg_DN(std::string const &_Name)
	{
		return "cn=" + _Name + "," + mc_pPeople;
	}

	// A person whose principal name is its DN (what a login types here), with the password name + "-pw".
	std::string fg_Person(std::string const &_Name)
	{
		return "dn: " + fg_DN(_Name) + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + _Name + "\nsn: " + _Name
			+ "\nsAMAccountName: " + _Name + "\nuserPrincipalName: " + fg_DN(_Name) + "\nuserPassword: " + _Name + "-pw\nobjectGUID:: " + fg_GUIDText(_Name)
			+ "\n\n";
	}

	std::string fg_Settings(int _Port, std::string const &_Filter)
	{
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(_Port)
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + CSlapd::mc_pRootDN + ":" + CSlapd::mc_pRootPassword
			+ "\"\n\tAutocreateResources\n\t{\n\t\tSearchBase \"" + mc_pPeople + "\"\n\t\tSearchScope OneLevel\n\t\tSearchFilter \"" + _Filter
			+ "\"\n\t\tResourceNameAttribute sAMAccountName\n\t\tResourceGUIDAttribute objectGUID\n\t\tSendPasswordEmailToResource 0\n"
			  "\t\tSendPasswordEmailToAdmin 0\n\t}\n}\n";
	}
	constexpr char const *mc_pPeopleFilter = "(objectClass=inetOrgPerson)";

	// One service's world: its directory, its simulated server, its state folder and clock, the
	// synchronisation and the login handlers over it, and one client of the server that logs in.
	class CLoginWorld : public KVXSdk::KVXSdkCallbacks, public ICProtocolHost
	{
	public:
		explicit CLoginWorld(std::vector<std::string> const &_People)
			: m_Protocol(*this, mc_Identifier)
		{
			std::string Ldif = std::string("dn: ") + mc_pPeople + "\nobjectClass: organizationalUnit\nou: People\n\n";
			for (auto const &Name : _People)
				Ldif += fg_Person(Name);
			m_Slapd.f_AddLdif(Ldif);
			m_pHost = std::make_unique<CScenarioHost>(m_Server, m_Mailer, fg_Settings(m_Slapd.f_Port(), mc_pPeopleFilter), this);
			m_pHost->m_StateFolder = CStr(m_StateFolder.f_Framework().c_str());
			m_pHost->m_bMailReports = false;
			m_pHost->m_bSendAdminNotifications = false;
			m_pHost->f_Session()->CommunicationChannelRegister(mc_Identifier, 3, {}, L"login reading tests");
			m_Client = CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"open_client"})"), "client");
			f_At(0);
			fp_MakeService();
		}

		~CLoginWorld() override
		{
			m_pLogins.reset();
			m_pSync.reset();
		}

		// The service stopped (the worker winds down: the session's tables go) and started again: a new
		// synchronisation and new handlers over the same state file, connections that bind afresh.
		void f_Restart()
		{
			m_pSync->f_ClearTables();
			m_pHost->f_PrimaryConnections().f_ForEach([](CLDAPConnection &_Connection) { _Connection.f_Close(); });
			m_pHost->f_SecondaryConnections().f_ForEach([](CLDAPConnection &_Connection) { _Connection.f_Close(); });
			fp_MakeService();
		}
		void f_RestartWithFilter(std::string const &_Filter)
		{
			m_pSync->f_ClearTables();
			m_pHost->f_SetSettings(fg_Settings(m_Slapd.f_Port(), _Filter));
			fp_MakeService();
		}

		void f_At(double _Hours)
		{
			m_pHost->m_Now = NVel::NTime::CTime(2000000 + int64_t(_Hours * 3600.0), 0);
		}

		void f_Run()
		{
			m_pSync->f_FullSync();
			EXPECT_EQ(m_pSync->f_Tables().f_GetInvariantFault(), nullptr);
			EXPECT_EQ(m_pSync->f_GetSnapshotInvariantFault(), nullptr);
		}

		// A password login as the client makes it: "as <resource name>" when accepted, else the text the
		// client was told.
		std::string f_Login(std::string const &_Name, std::string const &_Password = {})
		{
			std::string Password = _Password.empty() ? _Name + "-pw" : _Password;
			size_t Before = m_nPackets;
			CBytes Packet = fg_StartPacket(++m_LoginId, fg_PasswordStart(fg_DN(_Name).c_str(), Password.c_str()));
			m_Server.f_ControlOk(R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(m_Client)
				+ R"(,"packet":")" + fg_Std(NVel::NDataProcessing::fg_Base64Encode(Packet.data(), mint(Packet.size()))) + "\"}");
			if (!NSdkTest::fg_ProcessUntil(*m_pHost->m_pSession, [&] { return m_nPackets > Before; }))
				return "<no answer>";
			// The login's directory steps run aside: answered once they ended.
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
			while (m_pLogins->f_GetUnfinished() > 0 && std::chrono::steady_clock::now() < Deadline)
			{
				m_pLogins->f_AnswerFinished();
				if (m_pLogins->f_GetUnfinished() > 0)
					Sleep(1);
			}
			auto Reply = NVelTest::fg_SimReply(m_Server, R"({"control":"client_inbox","client":)" + std::to_string(m_Client) + "}");
			auto const &Packets = Reply.f_Find("packets")->f_Array();
			if (Packets.size() != 1)
				return "<" + std::to_string(Packets.size()) + " answers>";
			NVel::NContainer::TCVector<uint8_t> Bytes;
			if (!fg_Base64Decode(CStr(NVelTest::fg_Narrow(Packets[0].f_Find("packet")->f_String()).c_str()), Bytes))
				return "<an answer that is no Base64>";
			CDecodeResult Answer = fg_DecodePacket(Bytes.f_GetArray(), Bytes.f_GetLen());
			if (!Answer.m_bValid)
				return "<an answer that does not decode>";
			if (Answer.m_Packet.m_Header.m_MessageType == EMessageType_PasswordSuccess)
				return "as " + fg_Std(Answer.m_Packet.m_Text);
			return fg_Std(Answer.m_Packet.m_Text);
		}

		// The server's resource of that name: its id, or 0.
		int64_t f_ResourceId(std::string const &_Name)
		{
			auto Fields = fp_Resource(_Name);
			return Fields.size() > 1 ? std::stoll(Fields[1]) : 0;
		}
		bool f_Locked(std::string const &_Name)
		{
			auto Fields = fp_Resource(_Name);
			return Fields.size() > 7 && (std::stoll(Fields[7]) & mc_LockFlagLocked) != 0;
		}
		int f_ResourceCount()
		{
			int Count = 0;
			auto Summary = NVelTest::fg_SimReply(m_Server, R"({"control":"summary"})");
			for (auto const &Line : Summary.f_Find("lines")->f_Array())
				Count += NVelTest::fg_Narrow(Line.f_String()).rfind("R|", 0) == 0;
			return Count;
		}

		std::wstring f_StateFile() const
		{
			return m_StateFolder.f_WindowsOf("SyncState.dat");
		}

		// KVXSdkCallbacks: the session's packets go to the protocol, as the integration object's do.
		void f_OnProcessError(int32_t) override
		{
		}
		void f_OnCommunicationChannelPacketReceived(KVXSdk::KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data) override
		{
			m_Protocol.f_OnPacketReceived(_Data.m_ChannelIdentifier, _Data.m_ClientSession, _Data.m_Packet.m_Data.data(), mint(_Data.m_Packet.m_Data.size()));
			++m_nPackets;
		}

		// ICProtocolHost
		void f_SendChannelPacket(int64_t _ClientSession, KVXSdk::KVXCommunicationChannelPacket const &_Packet) override
		{
			m_pHost->m_pSession->CommunicationChannelSendPacket(mc_Identifier, _ClientSession, _Packet);
		}
		void f_ProtocolEnded(std::vector<uint8_t> const &_Key, int32_t _Resource, int64_t _ClientSession) override
		{
			m_pHost->m_pSession->AuthenticationIntegrationProtocolEnded(mc_Identifier, _Key, _Resource, _ClientSession);
		}
		void f_StartWindowsProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override
		{
			m_pLogins->f_StartWindowsProtocol(_Header, _Start, _ClientSession);
		}
		void f_ContinueProtocol(CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) override
		{
			m_pLogins->f_ContinueProtocol(_Header, _Stream, _ClientSession);
		}
		void f_StartPasswordProtocol(CHeader const &_Header, CStart const &_Start, int64_t _ClientSession) override
		{
			m_pLogins->f_StartPasswordProtocol(_Header, _Start, _ClientSession);
		}
		void f_Log(CStr const &_Line) override
		{
			m_pHost->m_Log.push_back(fg_Std(_Line));
		}
		void f_ReportException(CStr const &_Text) override
		{
			ADD_FAILURE() << "a login raised an exception: " << fg_Std(_Text);
		}
		double f_Now() override
		{
			return 0.0;
		}

		static constexpr wchar_t const *mc_Identifier = L"corvane.authintegration";
		CSlapd m_Slapd;
		CSimServer m_Server;
		NVelTest::CTempFolder m_StateFolder;
		NVel::NQE::CQEEmailSMTP m_Mailer;
		std::unique_ptr<CScenarioHost> m_pHost;
		std::unique_ptr<CDirectorySync> m_pSync;
		CPacketProtocol m_Protocol;
		std::unique_ptr<CLoginHandlers> m_pLogins;

	private:
		void fp_MakeService()
		{
			m_pLogins.reset();
			m_pSync = std::make_unique<CDirectorySync>(*m_pHost);
			m_pLogins = std::make_unique<CLoginHandlers>(*m_pHost, *m_pSync, m_Protocol);
		}

		std::vector<std::string> fp_Resource(std::string const &_Name)
		{
			auto Summary = NVelTest::fg_SimReply(m_Server, R"({"control":"summary"})");
			for (auto const &Line : Summary.f_Find("lines")->f_Array())
			{
				auto Fields = NVelTest::fg_Split(NVelTest::fg_Narrow(Line.f_String()), '|');
				if (Fields.size() > 2 && Fields[0] == "R" && Fields[2] == _Name)
					return Fields;
			}
			return {};
		}

		int64_t m_Client = 0;
		uint64_t m_LoginId = 0;
		size_t m_nPackets = 0;
	};

	// At each safe point of the next runs, once one of the people has a resource on the server: that
	// person's login there, and how many resources the server held then (the run goes on creating).
	struct CLoginAtCreation
	{
		std::string m_Name;
		std::string m_Answer;
		int m_nResources = 0;

		void f_Arm(CLoginWorld &_World, std::vector<std::string> const &_People)
		{
			_World.m_pHost->m_fOnSafePoint = [this, &_World, _People]
			{
				if (!m_Name.empty())
					return;
				for (auto const &Name : _People)
				{
					if (_World.f_ResourceId(Name) == 0)
						continue;
					m_Name = Name;
					m_nResources = _World.f_ResourceCount();
					m_Answer = _World.f_Login(Name);
					return;
				}
			};
		}
	};

	struct CWorldCase
	{
		char const *m_pName;
		std::function<void(CLoginWorld &)> m_fScript;
	};
}

TEST(SyncLogins, RightPasswordsAreNeverCalledWrong)
{
	std::vector<CWorldCase> const Cases = {
		{"a first run: each account logs in from its creation on, while the run still creates",
			[](CLoginWorld &W)
			{
				CLoginAtCreation AtCreation;
				AtCreation.f_Arm(W, {"ann", "bob", "cal", "dan"});
				W.f_Run();
				W.m_pHost->m_fOnSafePoint = nullptr;
				ASSERT_FALSE(AtCreation.m_Name.empty()) << "no safe point after a creation";
				EXPECT_EQ(AtCreation.m_Answer, "as " + AtCreation.m_Name);
				EXPECT_LT(AtCreation.m_nResources, 4) << "the run had created everyone: the login proves nothing";
				EXPECT_EQ(W.f_ResourceCount(), 4);
				for (char const *pName : {"ann", "bob", "cal", "dan"})
					EXPECT_EQ(W.f_Login(pName), std::string("as ") + pName);
				EXPECT_EQ(W.f_Login("ann", "wrong"), mc_pWrong);
			}},
		{"an addition to a synchronised service, after a restart: the new ones log in from their creation on",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.m_Slapd.f_AddLdif(fg_Person("eve") + fg_Person("fay") + fg_Person("gil"));
				W.f_Restart();
				CLoginAtCreation AtCreation;
				AtCreation.f_Arm(W, {"eve", "fay", "gil"});
				W.f_At(1);
				W.f_Run();
				W.m_pHost->m_fOnSafePoint = nullptr;
				ASSERT_FALSE(AtCreation.m_Name.empty());
				EXPECT_EQ(AtCreation.m_Answer, "as " + AtCreation.m_Name);
				EXPECT_LT(AtCreation.m_nResources, 7);
			}},
		{"a restart: logins are answered at once from the kept reading, then during the first run's reading",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.f_Restart();
				EXPECT_EQ(W.f_Login("ann"), "as ann") << "before any run of the start";
				EXPECT_EQ(W.f_Login("bob", "wrong"), mc_pWrong);
				EXPECT_TRUE(W.m_pHost->f_Logged("The logins are answered from the reading of 4 users kept in"));
				// At the run's first safe point (its reading has not ended yet).
				std::string AtFirst;
				W.m_pHost->m_fOnSafePoint = [&]
				{
					if (AtFirst.empty())
						AtFirst = W.f_Login("bob");
				};
				W.f_At(1);
				W.f_Run();
				W.m_pHost->m_fOnSafePoint = nullptr;
				EXPECT_EQ(AtFirst, "as bob");
			}},
		{"the worker paused and resumed: the session's end keeps the logins",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.m_pSync->f_ClearTables();
				EXPECT_TRUE(W.m_pSync->f_LoginsOpen());
				EXPECT_EQ(W.f_Login("cal"), "as cal");
			}},
		{"a user query that finds nobody after a restart: the users are held, and log in",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.f_RestartWithFilter("(objectClass=nobodyHere)");
				for (int iRun = 1; iRun <= 3; ++iRun)
				{
					SCOPED_TRACE(iRun);
					W.f_At(iRun);
					W.f_Run();
					EXPECT_EQ(W.f_Login("ann"), "as ann");
					EXPECT_EQ(W.f_Login("dan", "wrong"), mc_pWrong);
					EXPECT_FALSE(W.f_Locked("ann"));
				}
			}},
		{"a restart while the directory is down: away while it is, then logins at once, before any run",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.m_Slapd.f_Stop();
				W.f_Restart();
				W.f_At(1);
				W.f_Run();
				EXPECT_NE(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
				EXPECT_EQ(W.f_Login("ann"), mc_pAway);
				W.m_Slapd.f_Restart();
				EXPECT_EQ(W.f_Login("ann"), "as ann");
				EXPECT_EQ(W.f_Login("ann", "wrong"), mc_pWrong);
			}},
		{"the server locked a kept account meanwhile: the login asks it and is refused",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.f_Restart();
				W.m_pHost->f_Session()->ResourceChangeLockFlags(int32_t(W.f_ResourceId("bob")), 0, mc_LockFlagLocked);
				EXPECT_EQ(W.f_Login("bob"), mc_pWrong);
				EXPECT_TRUE(W.m_pHost->f_Logged("is locked for use. Reason: locked")) << ::testing::PrintToString(W.m_pHost->m_Log);
				EXPECT_EQ(W.f_Login("ann"), "as ann");
			}},
		{"the server no longer holds a kept pairing: not read yet, then as the run pairs it",
			[](CLoginWorld &W)
			{
				W.f_Run();
				W.f_Restart();
				// No longer marked managed: a pairing candidate for the next run.
				int64_t Cal = W.f_ResourceId("cal");
				W.m_Server.f_ControlOk(R"({"control":"set_resource_custom","id":)" + std::to_string(Cal)
					+ R"(,"identifier":"corvane.authintegration","path":"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset"})");
				EXPECT_EQ(W.f_Login("cal"), mc_pNotRead);
				W.f_At(1);
				W.f_Run();
				EXPECT_EQ(W.f_Login("cal"), "as cal");
				EXPECT_EQ(W.f_ResourceId("cal"), Cal) << "paired again by name";
			}},
		{"a first start whose directory is down: not read yet (never a wrong password) until a run reads it",
			[](CLoginWorld &W)
			{
				W.m_Slapd.f_Stop();
				W.f_Run();
				EXPECT_NE(fg_Std(W.m_pSync->f_LastRunEndedEarly()), "");
				EXPECT_EQ(W.f_Login("ann"), mc_pAway);
				W.m_Slapd.f_Restart();
				EXPECT_EQ(W.f_Login("ann"), mc_pNotRead);
				EXPECT_EQ(W.m_pHost->f_LogLines("the directory has not been read yet: no run since the start has read LDAP server '127.0.0.1'").size(), 1u)
					<< ::testing::PrintToString(W.m_pHost->m_Log);
				W.f_At(1);
				W.f_Run();
				EXPECT_EQ(W.f_Login("ann"), "as ann");
				EXPECT_EQ(W.f_Login("zoe"), mc_pWrong) << "a name the directory does not hold";
			}},
		{"a damaged state file: nothing kept, so not read yet until a run reads",
			[](CLoginWorld &W)
			{
				W.f_Run();
				std::string Bytes = NVelTest::fg_ReadRaw(W.f_StateFile());
				ASSERT_GT(Bytes.size(), 40u);
				Bytes[Bytes.size() / 2] ^= 0x55;
				ASSERT_TRUE(NVelTest::fg_WriteRaw(W.f_StateFile(), Bytes));
				W.f_Restart();
				EXPECT_EQ(W.f_Login("bob"), mc_pNotRead);
				EXPECT_TRUE(W.m_pHost->f_Logged("is damaged"));
				W.f_At(1);
				W.f_Run();
				EXPECT_EQ(W.f_Login("bob"), "as bob");
			}},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pName);
		CLoginWorld W({"ann", "bob", "cal", "dan"});
		Case.m_fScript(W);
		for (std::string const &Line : W.m_pHost->m_Log)
			EXPECT_EQ(Line.find("-pw"), std::string::npos) << "a password in the log: " << Line;
	}
}
