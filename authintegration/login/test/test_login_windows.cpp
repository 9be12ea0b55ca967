// The Windows login exchange end to end through the simulated server, with a scripted server context
// in place of the security package: each client token names what the context's step does, so every
// branch of the start, continue and finish handlers is reached, and the success block is "encrypted"
// in a way the test can undo to compare the key the client got with the one the server got. The
// principal-name lookup is a table filled by the test.

#include "authintegration/guid/guid_forms.h"
#include "authintegration/login/test/login_test_host.h"
#include "vel/runtime/system/system_error.h"
#include "testenv/file_environment.h"

#include <memory>

using namespace NLoginTest;

namespace
{
	CSimServer *g_pSim = nullptr;

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pSim = std::make_unique<CSimServer>();
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pSim = m_pSim.get();
		}
		void TearDown() override
		{
			g_pSim = nullptr;
			m_pSim.reset();
		}

	private:
		std::unique_ptr<CSimServer> m_pSim;
	};

	auto *g_pPeers = NVelTest::fg_AddFileEnvironment(new CPeers);

	constexpr char const *mc_pAliceGUID = "{00112233-4455-6677-8899-aabbccddeeff}";
	constexpr uint8_t mc_Mask = 0x5A;

	std::string fg_SystemText(uint32_t _Error)
	{
		return NVel::NSys::fg_GetSystemErrorStr(_Error).f_GetStr();
	}

	struct CScript
	{
		bool m_bUnusable = false;
		bool m_bEncryptFails = false;
		CStr m_User = "alice";
		CStr m_Domain = "vel.test";
		std::string m_LastToken = "srv-last";
		// Filled by the context.
		std::vector<uint32_t> m_EncryptSequences;
		int m_nLive = 0;
	};

	// A server context whose steps follow the client's token:
	//   "continue" -> asks for another token (output "srv-cont")
	//   "complete" -> complete, the script's user and domain authenticated, output the script's last token
	//   "deny"     -> refused with SEC_E_LOGON_DENIED
	//   "fail"     -> refused with SEC_E_INVALID_TOKEN
	//   "stuck"    -> refused after leaving the thread impersonating (a revert that failed)
	class CScriptedServer : public CWinSSPIContext
	{
	public:
		explicit CScriptedServer(CScript &_Script)
			: CWinSSPIContext(nullptr)
			, m_Script(_Script)
		{
			++m_Script.m_nLive;
			m_PackageName = "Scripted";
			if (_Script.m_bUnusable)
				m_ErrorText = "Unable to use any of the security packages specified:  Nothing";
			else
				m_State = mc_StateReady;
		}
		~CScriptedServer()
		{
			--m_Script.m_nLive;
		}

		int32_t f_BuildContext(uint8_t const *_pInput, mint _InputLength, CSSPIBytes &o_Output) override
		{
			std::string Token(reinterpret_cast<char const *>(_pInput), size_t(_InputLength));
			o_Output.f_SetLen(0);
			if (m_State != mc_StateReady)
			{
				m_ErrorText = "Unexpected BuildContext call";
				return 0;
			}
			if (Token == "continue")
			{
				fp_Output("srv-cont", o_Output);
				return 1;
			}
			if (Token == "complete")
			{
				m_State = mc_StateServerComplete;
				m_AuthenticatedUser = m_Script.m_User;
				m_AuthenticatedDomain = m_Script.m_Domain;
				fp_Output(m_Script.m_LastToken, o_Output);
				return 0;
			}
			m_State = mc_StateUnusable;
			if (Token == "deny")
				fp_Fail(int32_t(0x8009030C), "AcceptSecurityContext() failed (The logon attempt failed)");
			else if (Token == "stuck")
			{
				ImpersonateSelf(SecurityImpersonation);
				fp_Fail(int32_t(0x80090304), "RevertSecurityContext() failed (internal error)");
			}
			else
				fp_Fail(int32_t(0x80090308), "AcceptSecurityContext() failed (The token supplied to the function is invalid)");
			return 0;
		}

		bool f_Encrypt(uint8_t const *_pData, mint _Length, uint32_t _Sequence, CSSPIBytes &o_Frame) override
		{
			m_Script.m_EncryptSequences.push_back(_Sequence);
			if (m_Script.m_bEncryptFails)
			{
				fp_Fail(int32_t(0x80090321), "EncryptMessage failed (buffer too small)");
				return false;
			}
			o_Frame.f_SetLen(0);
			o_Frame.f_Insert(uint8_t(4));
			o_Frame.f_Insert(uint8_t(0));
			for (mint i = 0; i < _Length; ++i)
				o_Frame.f_Insert(uint8_t(_pData[i] ^ mc_Mask));
			for (char Char : std::string("TRLR"))
				o_Frame.f_Insert(uint8_t(Char));
			return true;
		}

		void f_SetLastStatus(uint32_t _Status)
		{
			m_LastStatus = int32_t(_Status);
		}

	private:
		void fp_Output(std::string const &_Token, CSSPIBytes &o_Output)
		{
			for (char Char : _Token)
				o_Output.f_Insert(uint8_t(Char));
		}
		void fp_Fail(int32_t _Status, char const *_pText)
		{
			m_LastStatus = _Status;
			m_ErrorText = _pText;
		}

		CScript &m_Script;
	};

	class CScriptedLoginContext : public CWindowsLoginContext
	{
	public:
		explicit CScriptedLoginContext(CScript &_Script)
			: m_Server(_Script)
		{
		}
		CWinSSPIContext &f_Context() override
		{
			return m_Server;
		}
		CWinSSPIContext const &f_Context() const override
		{
			return m_Server;
		}

	private:
		CScriptedServer m_Server;
	};

	// Principal name -> braced GUID, remembering what was asked.
	class CTableLookup : public ICUniqueIdLookup
	{
	public:
		EUniqueIdResult f_Lookup(CLoginName const &_Name, CDirectoryAccount &o_Account, uint32_t &o_Error) override
		{
			m_Asked.push_back(fg_Std(_Name.m_Text));
			if (!m_DirectoryError.empty())
			{
				o_Error = LDAP_NO_SUCH_OBJECT;
				return m_DirectoryResult;
			}
			auto iName = m_Names.find(fg_Std(_Name.m_Text));
			if (iName == m_Names.end())
			{
				o_Error = ERROR_NONE_MAPPED;
				return m_bSecondCallFails ? EUniqueIdResult_LookupFailed : EUniqueIdResult_SizeFailed;
			}
			o_Account.m_GUIDText = CStr(iName->second.c_str());
			return EUniqueIdResult_Found;
		}
		// A Windows login needs no entry.
		EDirectoryLookup f_FindEntry(CStr const &, CDirectoryAccount &) override
		{
			ADD_FAILURE() << "a Windows login looked for a directory entry";
			return EDirectoryLookup_NotFound;
		}
		CStr f_GetDirectoryFailure() const override
		{
			return CStr(m_DirectoryError.c_str());
		}
		std::map<std::string, std::string> m_Names;
		std::vector<std::string> m_Asked;
		bool m_bSecondCallFails = false;
		// Not empty: the directory stopped the look-up (m_DirectoryResult) with this text.
		std::string m_DirectoryError;
		EUniqueIdResult m_DirectoryResult = EUniqueIdResult_DirectoryError;
	};

	// The name and key of a success block "encrypted" by the scripted context.
	struct CSuccessBlock
	{
		std::string m_Name;
		CBytes m_Key;
	};

	CSuccessBlock fg_Decrypt(CPacketBytes const &_Frame)
	{
		CBytes Frame = fg_Std(_Frame);
		EXPECT_GE(Frame.size(), 6u);
		size_t Trailer = size_t(Frame[0]) | size_t(Frame[1]) << 8;
		EXPECT_EQ(std::string(Frame.end() - 4, Frame.end()), "TRLR");
		CBytes Plain;
		for (size_t i = 2; i < Frame.size() - Trailer; ++i)
			Plain.push_back(uint8_t(Frame[i] ^ mc_Mask));
		CBinaryStreamMemoryPtr Stream(Plain.data(), mint(Plain.size()));
		CStr Name;
		CPacketBytes Key;
		Stream.f_ReadStr(Name);
		Stream.f_ReadBytes(Key);
		return {fg_Std(Name), fg_Std(Key)};
	}

	class CWindowsLogin : public ::testing::Test
	{
	public:
		void SetUp() override
		{
			ASSERT_TRUE(g_pSim);
			m_pHost.reset();
			m_Script = CScript();
			m_pHost = std::make_unique<CLoginTestHost>(*g_pSim);
			m_pTable = std::make_unique<CTableLookup>();
			m_pLookup = m_pTable.get();
			m_pLookup->m_Names["alice@vel.test"] = mc_pAliceGUID;
			m_pHost->f_MakeHandlers(CLoginTestHost::fs_Shared(*m_pLookup),
				[this](CSSPIPackageList const &) -> std::unique_ptr<CWindowsLoginContext> { return std::make_unique<CScriptedLoginContext>(m_Script); });
			m_pHost->f_AddUser(fg_Std(fg_ParseGUID(CStr(mc_pAliceGUID))), CLoginTestHost::fs_Paired(21, "Alice A"));
			m_Client = m_pHost->f_OpenClient();
		}

		void TearDown() override
		{
			m_pHost.reset();
			// Every context made was destroyed with its instance or the host.
			EXPECT_EQ(m_Script.m_nLive, 0);
		}

		CDirectoryUser &f_Alice()
		{
			return m_pHost->m_Users.begin()->second;
		}

		std::unique_ptr<CLoginTestHost> m_pHost;
		std::unique_ptr<CTableLookup> m_pTable;
		CTableLookup *m_pLookup = nullptr;
		CScript m_Script;
		int64_t m_Client = 0;

	protected:
		// One packet from the client (type 1 start, 2 continue, 4 final) with a token; the answers.
		std::vector<CPacket> fp_Send(int32_t _Type, std::string const &_Token, uint64_t _Id = 0x51, int64_t _Client = 0)
		{
			CBytes Token(_Token.begin(), _Token.end());
			int64_t Client = _Client ? _Client : m_Client;
			if (_Type == EMessageType_Start)
				m_pHost->f_Send(Client, fg_StartPacket(_Id, fg_WindowsStart(Token)));
			else
				m_pHost->f_Send(Client, fg_TokenPacket(_Type, _Id, Token));
			return m_pHost->f_Inbox(Client);
		}
	};
}

// The exchanges that end in a login: the client gets the last token and the encrypted block with the
// resource's name and a key; the server gets the same key, the resource and the client; the instance
// is gone; two logins carry different keys.
TEST_F(CWindowsLogin, AcceptedExchangesHandTheSameKeyToClientAndServer)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<std::pair<int32_t, char const *>> m_Packets;  // all but the last answered by a continue
		std::string m_LastToken;
	} Cases[] = {
		{"complete at once", {{EMessageType_Start, "complete"}}, "srv-last"},
		{"continue, then final", {{EMessageType_Start, "continue"}, {EMessageType_Final, "complete"}}, "srv-last"},
		{"a continue packet whose step completes", {{EMessageType_Start, "continue"}, {EMessageType_Continue, "continue"}, {EMessageType_Continue, "complete"}}, "srv-last"},
		{"no last token", {{EMessageType_Start, "complete"}}, ""},
	};
	std::vector<std::string> Keys;
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		m_Script.m_LastToken = Case.m_LastToken;
		std::vector<CPacket> Answers;
		for (size_t i = 0; i < Case.m_Packets.size(); ++i)
		{
			Answers = fp_Send(Case.m_Packets[i].first, Case.m_Packets[i].second);
			ASSERT_EQ(Answers.size(), 1u);
			if (i + 1 < Case.m_Packets.size())
			{
				EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Continue);
				EXPECT_EQ(fg_Std(Answers[0].m_Token), CBytes({'s', 'r', 'v', '-', 'c', 'o', 'n', 't'}));
				EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 1);
			}
		}
		CPacket const &Success = Answers[0];
		ASSERT_EQ(Success.m_Header.m_MessageType, EMessageType_WindowsSuccess) << fg_Std(Success.m_Text);
		EXPECT_EQ(Success.m_Header.m_ProtocolInstance, 0x51u);
		EXPECT_EQ(fg_Std(Success.m_Token), CBytes(Case.m_LastToken.begin(), Case.m_LastToken.end()));
		CSuccessBlock Block = fg_Decrypt(Success.m_Block);
		EXPECT_EQ(Block.m_Name, "Alice A");
		ASSERT_EQ(Block.m_Key.size(), 16u);
		EXPECT_EQ(m_Script.m_EncryptSequences, std::vector<uint32_t>{1});

		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		ASSERT_FALSE(Ends.empty());
		EXPECT_EQ(Ends.back().m_Key, fg_Base64(Block.m_Key));
		EXPECT_EQ(Ends.back().m_Resource, 21);
		EXPECT_EQ(Ends.back().m_Client, m_Client);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
		EXPECT_EQ(m_Script.m_nLive, 0);
		EXPECT_EQ(m_pLookup->m_Asked, std::vector<std::string>{"alice@vel.test"});
		EXPECT_FALSE(m_pHost->f_Logged("Failed authentication attempt"));
		Keys.push_back(Ends.back().m_Key);
	}
	for (size_t i = 1; i < Keys.size(); ++i)
		EXPECT_NE(Keys[i - 1], Keys[i]);
}

// Every refusal after the instance exists: a failure packet with its text, the protocol-ended call
// without a user, the instance removed, and one log line naming the account and the code, with the
// reason of the table in the log only.
TEST_F(CWindowsLogin, RefusalsAnswerWithTheirTextsAndLogTheAccount)
{
	struct CCase
	{
		char const *m_pWhat;
		std::vector<std::pair<int32_t, char const *>> m_Packets;
		std::function<void(CWindowsLogin &)> m_fSetUp;
		std::string m_Text;
		char const *m_pLogLine;  // the failure log line holds this
	} Cases[] = {
		{"context unusable", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.m_Script.m_bUnusable = true; },
			"Internal authentication error (server context start, Unable to use any of the security packages specified:  Nothing)",
			"(account: Unknown-Domain\\Unknown-Name, WinSSPI Code 0x80004005) "},
		{"logon denied", {{EMessageType_Start, "deny"}}, nullptr, "Incorrect user name or password",
			"Failed authentication attempt: Incorrect user name or password(account: Unknown-Domain\\Unknown-Name, WinSSPI Code 0x8009030c) "},
		{"other package failure", {{EMessageType_Start, "continue"}, {EMessageType_Continue, "fail"}}, nullptr,
			"Authentication failed (AcceptSecurityContext() failed (The token supplied to the function is invalid))", "WinSSPI Code 0x80090308"},
		{"final still continuing", {{EMessageType_Start, "continue"}, {EMessageType_Final, "continue"}}, nullptr, "Protocol Verb Mismatch",
			"Failed authentication attempt: Protocol Verb Mismatch(account: "},
		{"no authenticated user", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.m_Script.m_User = ""; },
			"Internal authentication error (server credentials)", "Internal authentication error (server credentials)(account: "},
		{"size query of the translation fails", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.m_Script.m_User = "mallory"; },
			"Internal authentication error (unique ID lookup prep) (" + fg_SystemText(ERROR_NONE_MAPPED) + ")",
			"(account: vel.test\\mallory, WinSSPI Code"},
		{"translation fails", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) {
				_T.m_Script.m_User = "mallory";
				_T.m_pLookup->m_bSecondCallFails = true;
			},
			"Internal authentication error (unique ID lookup) (" + fg_SystemText(ERROR_NONE_MAPPED) + ")", "vel.test\\mallory"},
		// The directory, not the service, stopped the look-up (a mistyped SearchBase, a server away, a refused
		// BindDN): the sentence a password login gets, no internal error and no "no such user"; the servers'
		// texts in the failure line.
		{"the directory's error", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) { _T.m_pLookup->m_DirectoryError = "LDAP server 'dc1': the look-up failed: No Such Object"; },
			"Authentication failed (the directory could not look the account up)",
			"(account: vel.test\\alice, WinSSPI Code 0x80004005) (the directory could not look the name up: LDAP server 'dc1': the look-up failed: No Such "
			"Object)"},
		{"the directory away", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) {
				_T.m_pLookup->m_DirectoryError = "LDAP server 'dc1': Server Down";
				_T.m_pLookup->m_DirectoryResult = EUniqueIdResult_DirectoryUnreachable;
			},
			"Authentication failed (the directory cannot be reached)", ") (the directory cannot be reached: LDAP server 'dc1': Server Down)"},
		{"the service's bind refused", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) {
				_T.m_pLookup->m_DirectoryError = "the service's bind to LDAP server 'dc1' failed: Invalid Credentials (49)";
				_T.m_pLookup->m_DirectoryResult = EUniqueIdResult_ServiceBindRefused;
			},
			"Authentication failed (the service cannot log in to the directory)",
			") (the service cannot log in to the directory: the service's bind to LDAP server 'dc1' failed: Invalid Credentials (49))"},
		{"no table entry", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.m_pHost->m_Users.clear(); },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ",
			") User with GUID MyIRAFVEd2aImaq7zN3u/w== does not exist"},
		{"unpaired", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_Resource = 0; },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ", "has no matching Corvane user"},
		// The platform named the GUID alone, so every directory must have been read for "unknown" to hold.
		{"no table entry, a directory not read since the start", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) {
				_T.m_pHost->m_Users.clear();
				_T.m_pHost->m_UnreadServers = {1};
			},
			"Authentication failed (the directory has not been read yet)",
			") User with GUID MyIRAFVEd2aImaq7zN3u/w==: the directory has not been read yet: no run since the start has read all the configured LDAP "
			"servers"},
		{"unpaired, no directory read since the start", {{EMessageType_Start, "complete"}},
			[](CWindowsLogin &_T) {
				_T.f_Alice().m_Resource = 0;
				_T.m_pHost->m_UnreadServers = {0};
			},
			"Authentication failed (the directory has not been read yet)", "the directory has not been read yet"},
		{"locked and deleted", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_LockFlags = 3; },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ",
			"User with GUID MyIRAFVEd2aImaq7zN3u/w== is locked for use. Reason: locked, deleted"},
		{"other lock bit", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_LockFlags = 4; },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ", "Reason: unknown lock"},
		{"guest", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_GuestMarker = 0; },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ", "is a guest user in Corvane database."},
		{"not enabled", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_AccountFlags = 0; },
			"User account vel.test\\alice does not have a Corvane user account associated with it. ", "is not enabled in Corvane"},
		{"AUTHMETHODS without Windows (default 1)", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.f_Alice().m_EnabledMethods = 1; },
			"Windows authentication is not enabled for user account Alice A.", "(account: vel.test\\alice, WinSSPI Code"},
		{"encryption fails", {{EMessageType_Start, "complete"}}, [](CWindowsLogin &_T) { _T.m_Script.m_bEncryptFails = true; },
			"Internal authentication error (encryption, EncryptMessage failed (buffer too small))", "(account: vel.test\\alice, WinSSPI Code 0x80090321)"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		SetUp();
		if (Case.m_fSetUp)
			Case.m_fSetUp(*this);
		std::vector<CPacket> Answers;
		for (auto const &[Type, pToken] : Case.m_Packets)
			Answers = fp_Send(Type, pToken);
		ASSERT_EQ(Answers.size(), 1u);
		EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
		EXPECT_EQ(fg_Std(Answers[0].m_Text), Case.m_Text);
		std::vector<CProtocolEnd> Ends = m_pHost->f_ProtocolEnds();
		ASSERT_FALSE(Ends.empty());
		EXPECT_EQ(Ends.back().m_Client, m_Client);
		EXPECT_EQ(Ends.back().m_Resource, 0);
		EXPECT_EQ(Ends.back().m_Key, "");
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
		EXPECT_EQ(m_Script.m_nLive, 0);
		std::vector<std::string> Lines = m_pHost->f_LogLines("Failed authentication attempt: ");
		ASSERT_EQ(Lines.size(), 1u);
		EXPECT_NE(Lines[0].find(Case.m_pLogLine), std::string::npos) << Lines[0];
		// The log holds neither tokens nor keys.
		EXPECT_EQ(Lines[0].find("srv-"), std::string::npos);
	}
}

// A setting of separators only enables no security package: the system's server context has none to
// use, so every Windows login fails with the failure answer and a log line that says why, and the
// password logins are not affected.
TEST_F(CWindowsLogin, NoEnabledPackageRefusesWindowsLogins)
{
	m_pHost->m_Packages.f_SetLen(0);
	m_pHost->f_MakeHandlers(nullptr, fg_SystemServerContext());
	std::vector<CPacket> Answers = fp_Send(EMessageType_Start, "any token");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "Internal authentication error (server context start, Unable to use any of the security packages specified: )");
	ASSERT_FALSE(m_pHost->f_ProtocolEnds().empty());
	EXPECT_EQ(m_pHost->f_ProtocolEnds().back().m_Resource, 0);
	EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
	EXPECT_TRUE(m_pHost->f_Logged("A Windows login is refused: no security package is enabled (AuthenticationPackagesEnabled lists none)"));
	EXPECT_EQ(m_pHost->f_LogLines("Failed authentication attempt: Internal authentication error (server context start, ").size(), 1u);
	EXPECT_TRUE(m_pHost->m_Reports.empty());
}

// A user authenticated in principal form (name and realm in one text, no domain) is translated with
// that name as it is, and its account is the name alone.
TEST_F(CWindowsLogin, PrincipalFormUserIsTranslatedAsItIs)
{
	m_Script.m_User = "alice@VEL.TEST";
	m_Script.m_Domain = "";
	m_pLookup->m_Names["alice@VEL.TEST"] = mc_pAliceGUID;
	f_Alice().m_AccountFlags = 0;
	std::vector<CPacket> Answers = fp_Send(EMessageType_Start, "complete");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "User account alice@VEL.TEST does not have a Corvane user account associated with it. ");
	EXPECT_EQ(m_pLookup->m_Asked, std::vector<std::string>{"alice@VEL.TEST"});
	EXPECT_TRUE(m_pHost->f_Logged("(account: alice@VEL.TEST, WinSSPI Code"));
}

// Packets that are only logged: a restart of a running identifier (the running instance keeps going
// and can still complete), an unknown identifier, and another session's packet for a running one.
TEST_F(CWindowsLogin, RestartsStrangersAndUnknownIdentifiersAreOnlyLogged)
{
	ASSERT_EQ(fp_Send(EMessageType_Start, "continue").size(), 1u);
	CProtocolInstance *pRunning = m_pHost->m_Protocol.f_Instances().f_Find(m_Client, 0x51);
	ASSERT_NE(pRunning, nullptr);
	double Started = pRunning->m_StartTime;
	m_pHost->m_ProtocolNow += 10.0;

	struct CCase
	{
		char const *m_pWhat;
		int32_t m_Type;
		uint64_t m_Id;
		bool m_bOtherClient;
		char const *m_pLog;
	} Cases[] = {
		{"restart of the running identifier", EMessageType_Start, 0x51, false, "Received authentication packet attempting to restart an existing protocol instance"},
		{"continue of an unknown identifier", EMessageType_Continue, 0x52, false, "Received authentication packet with unknown protocol instance ID or invalid verb"},
		{"final of an unknown identifier", EMessageType_Final, 0x52, false, "Received authentication packet with unknown protocol instance ID or invalid verb"},
		{"continue from another session", EMessageType_Continue, 0x51, true, "Received authentication packet from wrong session"},
		{"final from another session", EMessageType_Final, 0x51, true, "Received authentication packet from wrong session"},
	};
	int64_t Other = m_pHost->f_OpenClient();
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		size_t nLog = m_pHost->f_LogLines(Case.m_pLog).size();
		size_t nEnds = m_pHost->f_ProtocolEnds().size();
		EXPECT_TRUE(fp_Send(Case.m_Type, "complete", Case.m_Id, Case.m_bOtherClient ? Other : m_Client).empty());
		EXPECT_EQ(m_pHost->f_LogLines(Case.m_pLog).size(), nLog + 1);
		EXPECT_EQ(m_pHost->f_ProtocolEnds().size(), nEnds);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 1);
		EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_Find(m_Client, 0x51), pRunning);
		EXPECT_EQ(pRunning->m_StartTime, Started);
	}
	// The running instance was never touched: its own client completes it.
	std::vector<CPacket> Answers = fp_Send(EMessageType_Final, "complete");
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_WindowsSuccess);
	EXPECT_TRUE(m_pHost->f_Inbox(Other).empty());
}

// A step that left the worker thread impersonating the client (its revert failed) is reverted by
// the handler: the thread is itself again, and the login is refused.
TEST_F(CWindowsLogin, FailedRevertNeverLeavesTheThreadImpersonating)
{
	std::vector<CPacket> Answers = fp_Send(EMessageType_Start, "stuck");
	HANDLE hToken = nullptr;
	bool bImpersonating = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hToken);
	if (bImpersonating)
	{
		CloseHandle(hToken);
		RevertToSelf();
	}
	EXPECT_FALSE(bImpersonating);
	ASSERT_EQ(Answers.size(), 1u);
	EXPECT_EQ(Answers[0].m_Header.m_MessageType, EMessageType_Failure);
	EXPECT_EQ(fg_Std(Answers[0].m_Text), "Authentication failed (RevertSecurityContext() failed (internal error))");
	EXPECT_TRUE(m_pHost->f_Logged("left the worker thread impersonating"));
	EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 0);
}

// The packet protocol's exception path: a continue packet without its token leaves the instance.
TEST_F(CWindowsLogin, ContinueWithoutTokenIsReportedAndKeepsTheInstance)
{
	ASSERT_EQ(fp_Send(EMessageType_Start, "continue").size(), 1u);
	m_pHost->f_Send(m_Client, fg_HeaderOnly(EMessageType_Continue, 0x51));
	EXPECT_TRUE(m_pHost->f_Inbox(m_Client).empty());
	ASSERT_EQ(m_pHost->m_Reports.size(), 1u);
	EXPECT_NE(m_pHost->m_Reports[0].m_Text.find("End of stream Overrun"), std::string::npos) << m_pHost->m_Reports[0].m_Text;
	EXPECT_EQ(m_pHost->m_Protocol.f_Instances().f_GetCount(), 1);
}

TEST(CWindowsLoginText, SSPIFailureTextByStatus)
{
	struct CCase
	{
		uint32_t m_Status;
		char const *m_pText;
	} Cases[] = {
		{0x80090306, "Incorrect user name or password"},
		{0x8009030C, "Incorrect user name or password"},
		{0x8009030D, "Incorrect user name or password"},
		{0x80090308, "Authentication failed (AcceptSecurityContext() failed (The logon attempt failed))"},
		{0x8009030E, "Authentication failed (AcceptSecurityContext() failed (The logon attempt failed))"},
	};
	for (auto const &Case : Cases)
	{
		CScript Script;
		CScriptedServer Context(Script);
		CSSPIBytes Output;
		// Refused by "deny", then the status under test.
		Context.f_BuildContext(reinterpret_cast<uint8_t const *>("deny"), 4, Output);
		Context.f_SetLastStatus(Case.m_Status);
		EXPECT_EQ(fg_Std(CLoginHandlers::fs_SSPIFailureText(Context)), Case.m_pText) << std::hex << Case.m_Status;
	}
}
