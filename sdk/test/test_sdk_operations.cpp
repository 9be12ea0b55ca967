// Every typed operation the service uses, round-tripped through the stand-in library and the
// simulated server; after each step no output object of the library is left alive.

#include "sdk_test_support.h"

#include "sdk/records/sdk_convert.h"

using namespace NSdkTest;
using namespace KVXSdk;

namespace
{
	// Fixture that gives each test its own simulated server, a pinned library whose counters can
	// be read, and one open session. Tests act through the session and check the result either by
	// reading it back or by asking the server over its control requests. Member order matters:
	// members are destroyed in reverse, so the session goes first, while the receiver, the signal,
	// the library and the server it uses still exist.
	class CSdkOperations : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			fg_AddSdkUser(m_Server);
			m_pSession.reset(fg_Open(m_Server, &m_Receiver, m_Signal));
		}
		// Runs after the locals of the test body are gone but before the session member is
		// destroyed, so a reference that is still counted here was leaked by a call or a record
		// and is not merely waiting for the session to close.
		void TearDown() override
		{
			// Every output object and every object reference was given back.
			EXPECT_EQ(m_Pin.f_Counter(ECounter_LiveObjects), 0);
		}

		// Turns the outcome of a call into a number: 0 when it returns, otherwise the code of the
		// SDK exception. It also requires the detail to be empty, so it suits only errors that
		// carry no extra text. Exceptions of other types pass through and fail the test.
		int32_t f_Code(std::function<void()> const &_fCall)
		{
			try
			{
				_fCall();
			}
			catch (KVXSdkException const &Error)
			{
				EXPECT_EQ(Error.m_Detail, L"");
				return Error.m_ErrorCode;
			}
			return 0;
		}

		NVelTest::CSimServer m_Server;
		CPinnedLibrary m_Pin{fg_StandinFolder()};
		CRecordingReceiver m_Receiver;
		CProcessSignal m_Signal;
		CSessionPtr m_pSession;
	};
}

TEST_F(CSdkOperations, ResourcesCreateEnumerateReadBackChange)
{
	// The login added in SetUp is not listed as a resource, which is why the list starts empty and
	// later holds exactly the one created Id.
	EXPECT_TRUE(m_pSession->ResourceEnum().empty());
	int32_t Group = m_pSession->ResourceGroupCreate({L"Dev", L"second", 7});
	// The fields get values that differ from each other, so two fields swapped on the way would
	// show up. The name has non-ASCII letters to test the text conversion, and -1 tests that the
	// sign survives.
	KVXResourceProperties Properties;
	Properties.m_Name = L"Zoë Ångström";
	Properties.m_Text2 = L"t2";
	Properties.m_Text3 = L"";
	Properties.m_EmailAddress = L"zoe@example.test";
	Properties.m_AccountFlags = 73;
	Properties.m_ResourceType = 2;
	Properties.m_SecondFlags = 9;
	Properties.m_GuestMarker = -1;
	Properties.m_Text5 = L"five";
	Properties.m_Groups = {Group};
	// The password is a separate argument and not part of the properties, so reading the record
	// back cannot show it. It is checked further down through the server's own state.
	int32_t Id = m_pSession->ResourceCreate(Properties, L"Init1alPassw0rd");
	EXPECT_EQ(m_pSession->ResourceEnum(), std::vector<int32_t>{Id});

	KVXResourceProperties Read = m_pSession->ResourceGetProperties(Id);
	EXPECT_EQ(Read.m_Name, Properties.m_Name);
	EXPECT_EQ(Read.m_Text2, L"t2");
	EXPECT_EQ(Read.m_Text3, L"");
	EXPECT_EQ(Read.m_EmailAddress, Properties.m_EmailAddress);
	EXPECT_EQ(Read.m_AccountFlags, 73);
	EXPECT_EQ(Read.m_ResourceType, 2);
	EXPECT_EQ(Read.m_SecondFlags, 9);
	EXPECT_EQ(Read.m_GuestMarker, -1);
	EXPECT_EQ(Read.m_Text5, L"five");
	EXPECT_EQ(Read.m_Groups, std::vector<int32_t>{Group});

	// An empty group list travels as count 0 and a null pointer and reads back empty.
	Read.m_Name = L"Renamed";
	// Read still holds {Group} from the server, so clearing it makes this a real change from one
	// group to none.
	Read.m_Groups.clear();
	m_pSession->ResourceSetProperties(Id, Read, L"");
	KVXResourceProperties Again = m_pSession->ResourceGetProperties(Id);
	EXPECT_EQ(Again.m_Name, L"Renamed");
	EXPECT_TRUE(Again.m_Groups.empty());
	// Asks the server directly, since the session offers no way in this test to see the stored
	// password.
	std::string State = m_Server.f_ControlOk(R"({"control":"resource","id":)" + std::to_string(Id) + "}");
	EXPECT_NE(State.find("\"password\":\"Init1alPassw0rd\""), std::string::npos) << "an empty password must leave it unchanged";

	// Only one resource exists, so Id + 100 is certain to be unknown and must give code 14 instead
	// of an empty record.
	EXPECT_EQ(f_Code([&] { m_pSession->ResourceGetProperties(Id + 100); }), 14);
}

TEST_F(CSdkOperations, GroupsLockFlagsAndCustomSettings)
{
	int32_t Group = m_pSession->ResourceGroupCreate({L"Ops", L"", 0});
	EXPECT_EQ(m_pSession->ResourceGroupEnum(), std::vector<int32_t>{Group});
	m_pSession->ResourceGroupSetProperties(Group, {L"Ops (deleted)", L"x", 3});
	KVXResourceGroupProperties Group2 = m_pSession->ResourceGroupGetProperties(Group);
	EXPECT_EQ(Group2.m_Name, L"Ops (deleted)");
	EXPECT_EQ(Group2.m_Text2, L"x");
	EXPECT_EQ(Group2.m_Value, 3);

	// Created through the control connection so that the lock flags start at 1, which gives the
	// changes below a bit that they must leave alone.
	int32_t Id = int32_t(NVelTest::CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"add_resource","name":"a","lock_flags":1})"), "id"));
	EXPECT_EQ(m_pSession->ResourceGetLockFlags(Id), 1);
	// The second argument names the bits to clear and the third the bits to set. Starting from 1,
	// clearing 0 and setting 2 gives 3; the next call clears 2 and sets 0, which gives 1 again.
	// Bit 1 stays set throughout, so the call changes bits and does not overwrite the whole value.
	m_pSession->ResourceChangeLockFlags(Id, 0, 2);
	EXPECT_EQ(m_pSession->ResourceGetLockFlags(Id), 3);
	m_pSession->ResourceChangeLockFlags(Id, 2, 0);
	EXPECT_EQ(m_pSession->ResourceGetLockFlags(Id), 1);

	std::wstring const Ident = L"corvane.authintegration";
	std::wstring const Path = L"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";
	// Gives the path a default on the server without storing a value for the resource. The path is
	// narrowed char by char, which works only while it stays ASCII.
	m_Server.f_ControlOk(R"({"control":"set_default","identifier":"corvane.authintegration","path":")" + std::string(Path.begin(), Path.end())
		+ R"(","value":"Unset"})");
	// Unset: the definition's default, marked by the first flag.
	KVXCustomSettingsValue Unset = m_pSession->ResourceGetCustomSettingsValue(Id, Ident, Path);
	EXPECT_TRUE(Unset.m_bFlag1);
	EXPECT_EQ(Unset.m_Value, L"Unset");
	// Storing a value clears the first flag, so a caller can tell a stored value from a default
	// even when the two texts are equal.
	m_pSession->ResourceSetCustomSettingsValue(Id, Ident, Path, {false, false, L"1"});
	KVXCustomSettingsValue Set = m_pSession->ResourceGetCustomSettingsValue(Id, Ident, Path);
	EXPECT_FALSE(Set.m_bFlag1);
	EXPECT_FALSE(Set.m_bFlag2);
	EXPECT_EQ(Set.m_Value, L"1");

	std::wstring const MapPath = L"corvane.authintegration.internal/ResourceGroupMap";
	// With neither a stored value nor a default, the read gives an empty text and does not throw.
	EXPECT_EQ(m_pSession->GlobalGetCustomSettingsValue(Ident, MapPath).m_Value, L"");
	// The value has line breaks, a tab and quotes, which must survive the trip to the server and
	// back unescaped. The second flag is set this time, because the resource value above only
	// covered it as false.
	m_pSession->GlobalSetCustomSettingsValue(Ident, MapPath, {false, true, L"GUID\n{\n\t1 \"abc\"\n}\n"});
	KVXCustomSettingsValue Map = m_pSession->GlobalGetCustomSettingsValue(Ident, MapPath);
	EXPECT_TRUE(Map.m_bFlag2);
	EXPECT_EQ(Map.m_Value, L"GUID\n{\n\t1 \"abc\"\n}\n");

	// An identifier that was never registered reads as an empty text, the same as after
	// unregistering, so callers cannot tell the two apart by this call.
	EXPECT_EQ(m_pSession->GlobalGetRegisteredCustomSettings(Ident), L"");
	m_pSession->GlobalRegisterCustomSettings(Ident, L"Definition \"x\"");
	EXPECT_EQ(m_pSession->GlobalGetRegisteredCustomSettings(Ident), L"Definition \"x\"");
	m_pSession->GlobalUnregisterCustomSettings(Ident);
	EXPECT_EQ(m_pSession->GlobalGetRegisteredCustomSettings(Ident), L"");
	// Only the properties of the hash are pinned, equal for equal identifiers and different for
	// these two, so its actual value may change without breaking the test.
	EXPECT_EQ(m_pSession->GlobalGetCustomSettingsIdentifierHash(Ident), m_pSession->GlobalGetCustomSettingsIdentifierHash(Ident));
	EXPECT_NE(m_pSession->GlobalGetCustomSettingsIdentifierHash(Ident), m_pSession->GlobalGetCustomSettingsIdentifierHash(L"other"));

	EXPECT_EQ(m_pSession->GlobalGetServerInternetName(), L"corvane.test");
	EXPECT_EQ(m_pSession->UtilGetCorvaneURL(L"path?x=1"), L"corvane://corvane.test/path?x=1");
	// A fraction is used so that a timeout cut to whole seconds would be noticed. The server's
	// session list shows what really arrived.
	m_pSession->SessionSetConnectionLostTimeout(12.5);
	EXPECT_NE(m_Server.f_ControlOk(R"({"control":"sessions"})").find("\"timeout\":12.5"), std::string::npos);
	EXPECT_EQ(m_pSession->SessionGetDisconnectReason(), L"");
}

TEST_F(CSdkOperations, VersionControlFiles)
{
	// The order of these three calls matters. Before the init every listing fails with 23, a
	// second init fails with 24, and once initialised an unknown folder gives 27, so "not set up"
	// and "not found" stay distinct.
	EXPECT_EQ(f_Code([&] { m_pSession->VersionControlEnumFiles(L"SDK/Plugins"); }), 23);
	m_pSession->VersionControlInit(L"C:/prog/LocalVersionControl");
	EXPECT_EQ(f_Code([&] { m_pSession->VersionControlInit(L"again"); }), 24);
	EXPECT_EQ(f_Code([&] { m_pSession->VersionControlEnumFiles(L"SDK/Plugins/corvane.authintegration"); }), 27);

	KVXVersionControlAddFilesRequest Request;
	Request.m_Comment = L"Auth Integration automatic add";
	KVXVersionControlFileToAdd File;
	File.m_File.m_Path = L"SDK/Plugins/x/a.txt";
	File.m_Content = {'a', 'b', 'c'};
	Request.m_Files.push_back(File);
	// File is reused: push_back copied the first state, so changing it now does not touch the
	// first entry. The second file lies in a subfolder, carries metadata and is empty, which
	// covers content of length zero.
	File.m_File.m_Path = L"SDK/Plugins/x/sub/b.bin";
	File.m_File.m_MetaData = {{5, L"k", L"v"}};
	File.m_Content = {};
	Request.m_Files.push_back(File);
	KVXVersionControlAddFilesResult Added = m_pSession->VersionControlAddFiles(Request);
	// Files are reported one by one in the result, so an empty failure list has to be checked as
	// well as the absence of an exception.
	EXPECT_TRUE(Added.m_Failed.empty());
	ASSERT_EQ(Added.m_Results2.size(), 2u);
	EXPECT_EQ(Added.m_Results2[0].m_Path, L"SDK/Plugins/x/a.txt");
	EXPECT_NE(Added.m_Results2[0].m_Object.f_Object(), nullptr);
	EXPECT_EQ(m_Pin.f_Counter(ECounter_LiveObjects), 2) << "the two file results hold their objects";
	{
		// Moving a record passes its reference on; copying shares it: still one ObjectFree each.
		KVXVersionControlAddFilesResult Moved = std::move(Added);
		// After the move, the first result's object is held by Moved alone, while the second is
		// held by both Moved and Copy.
		KVXVersionControlFileResult Copy = Moved.m_Results2[1];
		int64_t Frees = m_Pin.f_Counter(ECounter_ObjectFree);
		// Clearing Moved drops the last reference to the first object, hence exactly one free. The
		// second object lives on through Copy, hence one live object, until the block ends and the
		// count reaches 0. If the move had left a reference behind in Added, neither count would
		// match.
		Moved = {};
		EXPECT_EQ(m_Pin.f_Counter(ECounter_ObjectFree), Frees + 1);
		EXPECT_EQ(m_Pin.f_Counter(ECounter_LiveObjects), 1);
	}
	EXPECT_EQ(m_Pin.f_Counter(ECounter_LiveObjects), 0);

	// The listing shows direct children only: b.bin does not appear, but its folder "sub" does,
	// although no folder was ever added explicitly. Bit 0 of the flags tells a folder from a file.
	std::vector<KVXVersionControlFileInfo> Entries = m_pSession->VersionControlEnumFiles(L"SDK/Plugins/x");
	ASSERT_EQ(Entries.size(), 2u);
	EXPECT_EQ(Entries[0].m_Name, L"a.txt");
	EXPECT_EQ(Entries[0].m_Flags & 1, 0);
	EXPECT_EQ(Entries[1].m_Name, L"sub");
	EXPECT_EQ(Entries[1].m_Flags & 1, 1);
	// The digest is the MD5 of the content ("abc").
	KVXVersionControlFileInfo Info = m_pSession->VersionControlGetFileInfo(L"SDK/Plugins/x/a.txt");
	std::vector<uint8_t> Md5Abc = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
	EXPECT_EQ(Info.m_Digest, Md5Abc);
	// The metadata belongs to the second file alone and must come back with its number and texts
	// in their own fields.
	KVXVersionControlFileInfo Sub = m_pSession->VersionControlGetFileInfo(L"SDK/Plugins/x/sub/b.bin");
	ASSERT_EQ(Sub.m_MetaData.size(), 1u);
	EXPECT_EQ(Sub.m_MetaData[0].m_Value, 5);
	EXPECT_EQ(Sub.m_MetaData[0].m_Text2, L"v");

	KVXVersionControlDeleteFilesRequest Delete;
	Delete.m_Comment = L"Auth Integration automatic deletion";
	// One entry is a folder and the other does not exist. The folder goes together with its
	// content, while the missing path is reported in m_Failed with its own code and does not make
	// the whole call throw.
	Delete.m_Files = {{L"SDK/Plugins/x/sub", {}}, {L"SDK/Plugins/x/missing", {}}};
	KVXVersionControlDeleteFilesResult Deleted = m_pSession->VersionControlDeleteFiles(Delete);
	ASSERT_EQ(Deleted.m_Failed.size(), 1u);
	EXPECT_EQ(Deleted.m_Failed[0].m_Path, L"SDK/Plugins/x/missing");
	EXPECT_EQ(m_pSession->VersionControlErrorToStr(Deleted.m_Failed[0].m_ErrorCode), L"The file or folder does not exist.");
	// Only a.txt remains, and the file that was inside the deleted folder is now unknown too.
	EXPECT_EQ(m_pSession->VersionControlEnumFiles(L"SDK/Plugins/x").size(), 1u);
	EXPECT_EQ(f_Code([&] { m_pSession->VersionControlGetFileInfo(L"SDK/Plugins/x/sub/b.bin"); }), 27);

	// A failing add throws with the server's code, and whatever the call made is released.
	m_Server.f_ControlOk(R"({"control":"force_error","call":"VersionControlAddFiles","code":26})");
	EXPECT_EQ(f_Code([&] { m_pSession->VersionControlAddFiles(Request); }), 26);
	// The forced error is used up: a.txt is replaced, sub/b.bin (deleted above) added again.
	KVXVersionControlAddFilesResult Again = m_pSession->VersionControlAddFiles(Request);
	// In the first add both files were new and both landed in m_Results2. Now only sub/b.bin is
	// new, so one entry is there and the replaced a.txt is counted in m_Results3.
	EXPECT_EQ(Again.m_Results2.size(), 1u);
	EXPECT_EQ(Again.m_Results3.size(), 1u);
}

TEST_F(CSdkOperations, ChannelPacketsBothWaysAndProtocolEnds)
{
	std::vector<uint8_t> Record = {1, 0, 0, 0, 1, 0, 0, 0};
	// The channel is registered before a client is opened, and the description is looked up in the
	// server's state to show that the registration arrived there.
	m_pSession->CommunicationChannelRegister(L"corvane.authintegration", 3, Record, L"EXAMPLE");
	EXPECT_NE(m_Server.f_ControlOk(R"({"control":"state"})").find("\"description\":\"EXAMPLE\""), std::string::npos);
	int64_t Client = NVelTest::CSimServer::fs_Number(m_Server.f_ControlOk(R"({"control":"open_client"})"), "client");

	// Client to service: bytes 00 ff 10 as Base64 "AP8Q".
	m_Server.f_ControlOk(R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(Client)
		+ R"(,"packet":"AP8Q","value64":77})");
	// Packets reach the receiver only while the session is being processed, so the test has to
	// drive processing itself until one is there.
	ASSERT_TRUE(fg_ProcessUntil(*m_pSession, [&] { return !m_Receiver.m_Packets.empty(); }));
	// This reference is used only before the second packet is received, since a growing list may
	// move its elements.
	auto &Packet = m_Receiver.m_Packets[0];
	EXPECT_EQ(Packet.m_ChannelIdentifier, L"corvane.authintegration");
	EXPECT_EQ(Packet.m_Value, 77);
	EXPECT_EQ(Packet.m_ClientSession, Client);
	EXPECT_EQ(Packet.m_Packet.m_Data, (std::vector<uint8_t>{0x00, 0xff, 0x10}));

	// Service to client, from inside the handler as the service does.
	m_Receiver.m_fOnPacket = [&](KVXChangeCallbackData_CommunicationChannelPacketReceived const &_Data)
	{ m_pSession->CommunicationChannelSendPacket(_Data.m_ChannelIdentifier, _Data.m_ClientSession, {{9, 8, 7}, 1}); };
	// "AA==" is a single zero byte, and value64 is left out this time.
	m_Server.f_ControlOk(R"({"control":"client_send","channel":"corvane.authintegration","client":)" + std::to_string(Client) + R"(,"packet":"AA=="})");
	ASSERT_TRUE(fg_ProcessUntil(*m_pSession, [&] { return m_Receiver.m_Packets.size() == 2; }));
	std::string Inbox = m_Server.f_ControlOk(R"({"control":"client_inbox","client":)" + std::to_string(Client) + "}");
	// The bytes 9, 8, 7 are Base64 "CQgH", and the 1 after them in the call comes out as "value".
	EXPECT_NE(Inbox.find(R"({"channel":"corvane.authintegration","packet":"CQgH","value":1})"), std::string::npos) << Inbox;
	// An unknown client is an error for the sender; the packet is not dropped silently.
	EXPECT_THROW(m_pSession->CommunicationChannelSendPacket(L"corvane.authintegration", Client + 999, {{1}, 1}), KVXSdkException);

	// The bytes 0 to 15 have a known Base64 form of 24 characters, so a key that is cut or
	// reordered would not match.
	std::vector<uint8_t> Key(16);
	for (int i = 0; i < 16; ++i)
		Key[size_t(i)] = uint8_t(i);
	m_pSession->AuthenticationIntegrationProtocolEnded(L"corvane.authintegration", Key, 42, Client);
	m_pSession->AuthenticationIntegrationProtocolEnded(L"corvane.authintegration", {}, 0, Client);
	// Read after both calls and expected to show both keys, so the second end of protocol is
	// recorded next to the first and does not replace it.
	std::string State = m_Server.f_ControlOk(R"({"control":"state"})");
	EXPECT_NE(State.find(R"("key":"AAECAwQFBgcICQoLDA0ODw==")"), std::string::npos);
	EXPECT_NE(State.find(R"("key":"")"), std::string::npos);

	// The server returns the request number at once, but the answer has to come from this side
	// later. The number ties the two together: it must arrive unchanged in the callback and go
	// back in the call that ends the request. The double backslash is JSON escaping, so the
	// account is DOM\ann.
	int64_t Request = NVelTest::CSimServer::fs_Number(
		m_Server.f_ControlOk(R"({"control":"resolve_credentials","channel":"corvane.authintegration","account":"DOM\\ann","password":"pw"})"), "request");
	ASSERT_TRUE(fg_ProcessUntil(*m_pSession, [&] { return !m_Receiver.m_Resolves.empty(); }));
	EXPECT_EQ(m_Receiver.m_Resolves[0].m_Request, Request);
	EXPECT_EQ(m_Receiver.m_Resolves[0].m_AccountName, L"DOM\\ann");
	EXPECT_EQ(m_Receiver.m_Resolves[0].m_Password, L"pw");
	m_pSession->AuthenticationResolveCredentialsEnded(Request, L"DOM\\ann", 5, L"");
	EXPECT_NE(m_Server.f_ControlOk(R"({"control":"state"})").find(R"({"request":)" + std::to_string(Request) + R"(,"account":"DOM\\ann","resource":5,"text":""})"),
		std::string::npos);
}

TEST_F(CSdkOperations, RefusedChannelRegistrationArrivesAsCallback)
{
	m_Server.f_ControlOk(R"({"control":"set","key":"refused_services","value":2})");
	// The call itself returns normally even though the server turns part of it down. A caller that
	// looks only for exceptions would miss the refusal, which comes later through the receiver.
	m_pSession->CommunicationChannelRegister(L"corvane.authintegration", 3, {}, L"d");
	ASSERT_TRUE(fg_ProcessUntil(*m_pSession, [&] { return !m_Receiver.m_RegisterFailed.empty(); }));
	EXPECT_EQ(m_Receiver.m_RegisterFailed[0].m_ChannelIdentifier, L"corvane.authintegration");
	// Mask 2 was refused and the callback names service 1, which fits a bit position (1 << 1 == 2)
	// and not a mask.
	EXPECT_EQ(m_Receiver.m_RegisterFailed[0].m_Service, 1);
	// Authentication was granted: packets still arrive; credential requests find no listener.
	EXPECT_NE(m_Server.f_Control(R"({"control":"resolve_credentials","channel":"corvane.authintegration","account":"a","password":"b"})")
				  .find("\"ok\":false"),
		std::string::npos);
}

// Shows that an error from the server reaches the caller with its code and the name of the entry
// point, for calls with and without a result, and that the server survives bad requests and a
// closed session.
TEST_F(CSdkOperations, ForcedErrorsOnNamedCallsAndStatePersists)
{
	struct CCase
	{
		char const *m_pCall;
		int32_t m_Code;
		std::function<void(KVXSdkSession &)> m_fCall;
	} Cases[] = {
		{"ResourceEnum", 26, [](KVXSdkSession &_S) { _S.ResourceEnum(); }},
		{"GlobalGetServerInternetName", 12, [](KVXSdkSession &_S) { _S.GlobalGetServerInternetName(); }},
		{"CommunicationChannelRegister", 49, [](KVXSdkSession &_S) { _S.CommunicationChannelRegister(L"c", 1, {}, L""); }},
		{"ResourceChangeLockFlags", 14, [](KVXSdkSession &_S) { _S.ResourceChangeLockFlags(1, 0, 2); }},
	};
	for (auto &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pCall);
		// Set afresh in each round, because a forced error is used up by the first matching call.
		m_Server.f_ControlOk(std::string(R"({"control":"force_error","call":")") + Case.m_pCall + R"(","code":)" + std::to_string(Case.m_Code) + "}");
		try
		{
			Case.m_fCall(*m_pSession);
			// Reached only if the call returned. It records a failure and goes on, so the
			// remaining cases still run.
			ADD_FAILURE() << "no exception";
		}
		catch (KVXSdkException const &Error)
		{
			EXPECT_EQ(Error.m_ErrorCode, Case.m_Code);
			// Named as a test prints an exception it did not catch.
			EXPECT_STREQ(Error.what(), ("Corvane SDK numbered exception " + std::to_string(Case.m_Code) + " from KVXSdk_" + Case.m_pCall + ": "
											+ KVXSdk::ErrorToStr(Case.m_Code)).c_str());
		}
	}
	// Bad control requests are refused with a message, and the server keeps serving.
	for (char const *pBad : {R"({"control":"nonsense"})", R"({"control":"force_error","call":"X","code":0})", R"({"control":"add_resource","groups":"x"})", "not json"})
	{
		// Uses the plain request because a refusal is the expected answer here. Each reply must
		// carry an error text, and getting a reply to the next request shows that the previous one
		// did no lasting harm.
		std::string Reply = m_Server.f_Control(pBad);
		EXPECT_NE(Reply.find("\"ok\":false,\"error\":"), std::string::npos) << pBad << " -> " << Reply;
	}
	// A restart keeps what was written.
	m_pSession->ResourceGroupCreate({L"Kept", L"", 0});
	// The session is closed before the state is read, so the group must live in the server and not
	// in the session that made it.
	m_pSession.reset();
	std::string Before = m_Server.f_ControlOk(R"({"control":"state"})");
	EXPECT_NE(Before.find("\"Kept\""), std::string::npos);
}
