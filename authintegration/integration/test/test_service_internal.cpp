// The integration object against real peers: the simulated server (through the stand-in SDK
// library), slapd and the SMTP test server, each started once for the program. Most tests drive the
// worker's phases on the test thread with a clock moved by hand, so hourly limits are crossed in
// milliseconds; the pause/resume and settings-file tests run the real worker thread.
//
// The server's side is read from the simulator (sessions, channels, protocol ends, client inboxes),
// the mails from the SMTP server, the log through the object's log-line copy and the log file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "authintegration/integration/reports.h"
#include "authintegration/integration/service_internal.h"
#include "authintegration/login/login_handlers.h"
#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/reports/sync_mails.h"
#include "testenv/file_environment.h"
#include "testenv/sim_state.h"
#include "testenv/sim_server.h"
#include "vel/runtime/time/clock.h"
#include "testenv/loopback_server.h"
#include "testenv/program_run.h"
#include "testenv/slapd.h"
#include "testenv/smtp_server_peer.h"
#include "testenv/temp_folder.h"
#include "testenv/refusing_port.h"

namespace
{
	using namespace NAuthIntegration;
	using NVelTest::CSimServer;
	using NVelTest::CSlapd;
	using NVelTest::CSMTPServerPeer;
	using NVelTest::CTempFolder;

	// ---------------------------------------------------------------------------------------------
	// Peers, one of each for the program.

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			m_pSim = std::make_unique<CSimServer>();
			// One reference to the stand-in library for the whole program: each session's close would
			// otherwise unload it and each login load it again.
			m_hStandin = LoadLibraryW((NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll") + L"\\KVXSdk.x64.dll").c_str());
			ASSERT_NE(m_hStandin, nullptr);
			m_pSMTP = std::make_unique<CSMTPServerPeer>("plain");
			ASSERT_TRUE(m_pSMTP->f_IsReady()) << m_pSMTP->f_Log();
			m_pSlapd = std::make_unique<CSlapd>();
			m_pSim->f_ControlOk(R"({"control":"add_user","name":"sdkuser","password":"sdkpass","services":3})");
		}
		void TearDown() override
		{
			m_pSlapd.reset();
			m_pSMTP.reset();
			m_pSim.reset();
		}

		HMODULE m_hStandin = nullptr;
		std::unique_ptr<CSimServer> m_pSim;
		std::unique_ptr<CSMTPServerPeer> m_pSMTP;
		std::unique_ptr<CSlapd> m_pSlapd;
	};
	CPeers *g_pPeers = static_cast<CPeers *>(NVelTest::fg_AddFileEnvironment(new CPeers));

	CSimServer &fg_Sim()
	{
		return *g_pPeers->m_pSim;
	}
	CSMTPServerPeer &fg_SMTP()
	{
		return *g_pPeers->m_pSMTP;
	}

	// ---------------------------------------------------------------------------------------------
	// Small helpers.

	std::string fg_Std(NVel::NStr::CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	// Each failed login attempt's console line (the reports quote the same text after a line break).
	constexpr char mc_pAttemptLine[] = ": Error: Opening of Corvane Session failed: ";

	bool fg_WaitFor(std::function<bool()> const &_fDone, double _Seconds = 20.0)
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		while (!_fDone())
		{
			if (std::chrono::steady_clock::now() >= Deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return true;
	}

	size_t fg_Count(std::string const &_Text, std::string const &_Part)
	{
		size_t Count = 0;
		for (size_t Position = _Text.find(_Part); Position != std::string::npos; Position = _Text.find(_Part, Position + 1))
			++Count;
		return Count;
	}

	// The string value of "key" in the first object after _After in a compact JSON text.
	std::string fg_JsonString(std::string const &_Json, std::string const &_Key, size_t _After = 0)
	{
		size_t Position = _Json.find("\"" + _Key + "\":\"", _After);
		if (Position == std::string::npos)
			return {};
		Position += _Key.size() + 4;
		std::string Value;
		for (; Position < _Json.size() && _Json[Position] != '"'; ++Position)
		{
			if (_Json[Position] == '\\' && Position + 1 < _Json.size())
				++Position;
			Value += _Json[Position];
		}
		return Value;
	}

	std::string fg_Base64Decode(std::string const &_Text)
	{
		static std::string const Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Out;
		uint32_t Bits = 0;
		int nBits = 0;
		for (char Char : _Text)
		{
			size_t Value = Alphabet.find(Char);
			if (Value == std::string::npos)
				continue;
			Bits = (Bits << 6) | uint32_t(Value);
			nBits += 6;
			if (nBits >= 8)
			{
				nBits -= 8;
				Out += char((Bits >> nBits) & 0xFF);
			}
		}
		return Out;
	}

	std::string fg_Base64Encode(std::string const &_Bytes)
	{
		std::string Base64;
		static char const Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		for (size_t i = 0; i < _Bytes.size(); i += 3)
		{
			uint32_t Block = uint32_t(uint8_t(_Bytes[i])) << 16;
			if (i + 1 < _Bytes.size())
				Block |= uint32_t(uint8_t(_Bytes[i + 1])) << 8;
			if (i + 2 < _Bytes.size())
				Block |= uint8_t(_Bytes[i + 2]);
			Base64 += Alphabet[(Block >> 18) & 63];
			Base64 += Alphabet[(Block >> 12) & 63];
			Base64 += i + 1 < _Bytes.size() ? Alphabet[(Block >> 6) & 63] : '=';
			Base64 += i + 2 < _Bytes.size() ? Alphabet[Block & 63] : '=';
		}
		return Base64;
	}

	// A client of the server sends bytes on the integration's channel.
	void fg_ClientSend(int64_t _Client, std::string const &_Bytes)
	{
		fg_Sim().f_ControlOk("{\"control\":\"client_send\",\"client\":" + std::to_string(_Client)
			+ ",\"channel\":\"corvane.authintegration\",\"packet\":\"" + fg_Base64Encode(_Bytes) + "\"}");
	}

	std::string fg_PasswordStartPacket(uint64_t _Instance, char const *_pUser, char const *_pPassword)
	{
		NVel::NStream::CBinaryStreamMemory Stream;
		fg_WriteHeader(NMessages::EMessageType_Start, _Instance, Stream);
		NMessages::CStart Start;
		Start.m_AuthenticationType = NMessages::EAuthenticationType_Password;
		Start.m_UserName = _pUser;
		Start.m_Password = _pPassword;
		Start.f_Feed(Stream);
		return std::string((char const *)Stream.f_GetData(), size_t(Stream.f_GetLength()));
	}

	// The channel registration record as the server holds it.
	struct CChannelRecord
	{
		bool m_bRegistered = false;
		int64_t m_Services = 0;
		int64_t m_Session = 0;
		std::string m_Description;
		std::string m_Target;
		int32_t m_Flags = 0;
		std::vector<std::string> m_Packages;
		std::string m_RawRecord;
	};

	CChannelRecord fg_ReadChannel()
	{
		CChannelRecord Channel;
		std::string State = fg_Sim().f_ControlOk(R"({"control":"state"})");
		size_t Position = State.find("\"channels\":{\"corvane.authintegration\":{");
		if (Position == std::string::npos)
			return Channel;
		Channel.m_bRegistered = true;
		std::string Object = State.substr(Position, State.find('}', Position) - Position);
		Channel.m_Services = CSimServer::fs_Number(Object, "services");
		Channel.m_Session = CSimServer::fs_Number(Object, "session");
		Channel.m_Description = fg_JsonString(Object, "description");
		Channel.m_RawRecord = fg_JsonString(Object, "record");
		std::string Bytes = fg_Base64Decode(Channel.m_RawRecord);
		size_t At = 8;
		auto fWord = [&]() -> uint32_t {
			uint32_t Word = 0;
			if (At + 4 <= Bytes.size())
				memcpy(&Word, Bytes.data() + At, 4);
			At += 4;
			return Word;
		};
		auto fText = [&]() -> std::string {
			uint32_t Length = fWord() & 0x3FFFFFFF;
			std::string Text = At + Length <= Bytes.size() ? Bytes.substr(At, Length) : std::string();
			At += Length;
			return Text;
		};
		Channel.m_Target = fText();
		Channel.m_Flags = int32_t(fWord());
		uint32_t nPackages = fWord();
		for (uint32_t i = 0; i < nPackages && At < Bytes.size(); ++i)
			Channel.m_Packages.push_back(fText());
		return Channel;
	}

	int64_t fg_SessionCount()
	{
		std::string Sessions = fg_Sim().f_ControlOk(R"({"control":"sessions"})");
		return int64_t(fg_Count(Sessions, "\"id\":"));
	}

	// The simulator notices a closed connection on its own thread: wait for it to agree.
	bool fg_WaitSessions(int64_t _Count)
	{
		return fg_WaitFor([&] { return fg_SessionCount() == _Count; });
	}

	int64_t fg_CallCount(std::string const &_Call)
	{
		std::string Calls = fg_Sim().f_ControlOk(R"({"control":"calls"})");
		size_t Position = Calls.find("\"" + _Call + "\":");
		return Position == std::string::npos ? 0 : std::stoll(Calls.substr(Position + _Call.size() + 3));
	}

	// Mails with a subject that arrived after _FromIndex (the count before the test).
	std::vector<CSMTPServerPeer::CFields> fg_Mails(int _FromIndex, std::string const &_Subject)
	{
		std::vector<CSMTPServerPeer::CFields> Mails;
		int Count = fg_SMTP().f_GetMessageCount();
		for (int i = _FromIndex + 1; i <= Count; ++i)
		{
			auto Fields = fg_SMTP().f_WaitForMessage(i, 5.0);
			if (Fields && (*Fields)["header.Subject"] == _Subject)
				Mails.push_back(*Fields);
		}
		return Mails;
	}

	std::optional<CSMTPServerPeer::CFields> fg_WaitForMail(int _FromIndex, std::string const &_Subject, double _Seconds = 20.0)
	{
		std::optional<CSMTPServerPeer::CFields> Found;
		fg_WaitFor(
			[&] {
				auto Mails = fg_Mails(_FromIndex, _Subject);
				if (!Mails.empty())
					Found = Mails.front();
				return Found.has_value();
			},
			_Seconds);
		return Found;
	}

	// ---------------------------------------------------------------------------------------------
	// Seams the tests hand in: the clock, the publication and the synchronisation.

	class CManualClock final : public ICWorkerClock
	{
	public:
		CManualClock()
			: m_Seconds(NVel::NTime::fg_GetRuntimeClock().f_GetTime().m_Seconds)
		{
		}
		CTime f_Now() override
		{
			return CTime(m_Seconds.load(), 0);
		}
		CTime f_Elapsed() override
		{
			return CTime(m_Elapsed.load(), 0);
		}
		// Time passes: both clocks move on.
		void f_Advance(int64_t _Seconds)
		{
			m_Seconds += _Seconds;
			m_Elapsed += _Seconds;
		}
		// The wall clock is set back (negative) or forward; no time passes.
		void f_SetWall(int64_t _Change)
		{
			m_Seconds += _Change;
		}

	private:
		std::atomic<int64_t> m_Seconds;
		std::atomic<int64_t> m_Elapsed{1000};
	};

	// What the publication saw; a real SDK call on the session so the server's forced errors reach it.
	struct CPublicationProbe
	{
		std::atomic<int> m_nCalls{0};
		std::atomic<int> m_nUninstall{0};
	};
	CPublicationProbe g_Publication;

	void fg_PublishProbe(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier, bool _bUninstall, CPublicationState &io_State,
		NVel::NFile::CVirtualFS *)
	{
		EXPECT_TRUE(io_State.m_bDefinitionFlag);
		io_State.m_bDefinitionFlag = false;
		_Session.GlobalGetRegisteredCustomSettings(_Identifier);
		++g_Publication.m_nCalls;
		if (_bUninstall)
			++g_Publication.m_nUninstall;
	}

	// A synchronisation whose run a test scripts.
	struct CSyncProbe
	{
		std::atomic<int> m_nRuns{0};
		std::atomic<int> m_nClears{0};
		std::function<void(ICIntegrationServices &)> m_fRun;

		// A long run's progress (fg_LongRun): server calls made, whether it is under way, how it ended.
		std::atomic<int64_t> m_nCalls{0};
		std::atomic<bool> m_bInRun{false};
		std::atomic<int> m_nStopped{0};
		std::atomic<int> m_nSessionLost{0};
		std::atomic<int> m_nCompleted{0};
		std::atomic<bool> m_bLoginsOpen{true};
	};
	CSyncProbe *g_pSync = nullptr;

	class CProbeSync final : public ICDirectorySync
	{
	public:
		explicit CProbeSync(ICIntegrationServices &_Services)
			: m_Services(_Services)
		{
		}
		bool f_FindUserByGUID(CStr const &, CDirectoryUser &) override
		{
			return false;
		}
		void f_FullSync() override
		{
			++g_pSync->m_nRuns;
			if (g_pSync->m_fRun)
				g_pSync->m_fRun(m_Services);
		}
		void f_ClearTables() override
		{
			++g_pSync->m_nClears;
		}
		bool f_LoginsOpen() const override
		{
			return g_pSync->m_bLoginsOpen;
		}

	private:
		ICIntegrationServices &m_Services;
	};

	// A run of many server calls with a safe point after each, as the synchronisation makes them; it ends
	// by itself after _Seconds (long enough that a stop or a login that waited for its end shows).
	// _fEach runs after each call (before the safe point) with the call's number.
	void fg_LongRun(ICIntegrationServices &_Services, CSyncProbe &_Probe, double _Seconds, std::function<void(int64_t)> const &_fEach = {})
	{
		auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
		_Probe.m_bInRun = true;
		try
		{
			for (int64_t i = 0; std::chrono::steady_clock::now() < Deadline; ++i)
			{
				_Services.f_Session()->GlobalGetServerInternetName();
				++_Probe.m_nCalls;
				if (_fEach)
					_fEach(i);
				_Services.f_SafePoint();
			}
		}
		catch (CRunSessionLost const &)
		{
			++_Probe.m_nSessionLost;
			_Probe.m_bInRun = false;
			throw;
		}
		catch (CRunStopped const &)
		{
			++_Probe.m_nStopped;
			_Probe.m_bInRun = false;
			throw;
		}
		catch (...)
		{
			_Probe.m_bInRun = false;
			throw;
		}
		++_Probe.m_nCompleted;
		_Probe.m_bInRun = false;
	}

	std::unique_ptr<ICDirectorySync> fg_MakeProbeSync(ICIntegrationServices &_Services)
	{
		return std::make_unique<CProbeSync>(_Services);
	}

	// ---------------------------------------------------------------------------------------------
	// One integration object in a program folder of its own.

	class CWorkerFixture
	{
	public:
		enum EParts
		{
			EParts_ProbeSync,
			EParts_None,
			// The program's own synchronisation and login handlers.
			EParts_Real,
		};

		explicit CWorkerFixture(std::string const &_Settings, bool _bWithSync = true, bool _bWriteSettings = true)
			: CWorkerFixture(_Settings, _bWithSync ? EParts_ProbeSync : EParts_None, _bWriteSettings)
		{
		}

		CWorkerFixture(std::string const &_Settings, EParts _Parts, bool _bWriteSettings = true, double _SafePointProcessSeconds = 0.15)
		{
			g_Publication.m_nCalls = 0;
			g_Publication.m_nUninstall = 0;
			g_pSync = &m_Sync;
			// Sessions of the test before are gone from the server before this one starts.
			EXPECT_TRUE(fg_WaitSessions(0));
			m_MailBase = fg_SMTP().f_GetMessageCount();
			if (_bWriteSettings)
				f_WriteSettings(_Settings);
			m_Parts = _Parts;
			m_SafePointProcessSeconds = _SafePointProcessSeconds;
			fp_MakeObject();
		}
		~CWorkerFixture()
		{
			m_pObject->f_DeleteThis();
			g_pSync = nullptr;
		}

		// The object is deleted (as the service's stop does) and a new one made in the same folder (as
		// the next start does).
		void f_NewObject()
		{
			m_pObject->f_DeleteThis();
			m_pObject = nullptr;
			fp_MakeObject();
		}

		void fp_MakeObject()
		{
			CIntegrationContext Context;
			Context.m_ProgramFolder = NVel::NStr::CStr(m_Folder.f_Framework().c_str());
			CWorkerOptions Options;
			Options.m_pClock = &m_Clock;
			Options.m_fPublish = &fg_PublishProbe;
			Options.m_SdkLibraryFolder = NVelTest::fg_FindBuildProgram(L"sdkstandin\\dll");
			Options.m_SafePointProcessSeconds = m_SafePointProcessSeconds;
			Options.m_fOnLogLine = [this](NVel::NStr::CStr const &_Line) {
				std::lock_guard<std::mutex> Lock(m_LogLock);
				m_Log += fg_Std(_Line);
			};
			FMakeDirectorySync fMakeSync = m_Parts == EParts_ProbeSync ? &fg_MakeProbeSync : m_Parts == EParts_Real ? &fg_MakeDirectorySync : nullptr;
			FMakeLoginHandlers fMakeLogins = m_Parts == EParts_Real ? &fg_MakeLoginHandlers : nullptr;
			m_pObject = new CVXAuthIntegration_ServiceInternal(Context, fMakeSync, fMakeLogins, Options);
		}

		// The wind-down does not wait for the mail queue (its mails are in the spool): a test that counts
		// the mails waits for them here.
		void f_WindDown()
		{
			m_pObject->f_WindDownOnCaller();
			EXPECT_TRUE(m_pObject->f_Mailer().f_WaitForQueue(30.0)) << f_Log();
		}

		void f_WriteSettings(std::string const &_Settings)
		{
			ASSERT_TRUE(NVelTest::fg_WriteRaw(m_Folder.f_WindowsOf("AuthIntegrationSettings"), _Settings));
		}

		std::string f_Log()
		{
			std::lock_guard<std::mutex> Lock(m_LogLock);
			return m_Log;
		}

		bool f_WaitForLog(std::string const &_Part, size_t _Count = 1, double _Seconds = 20.0)
		{
			return fg_WaitFor([&] { return fg_Count(f_Log(), _Part) >= _Count; }, _Seconds);
		}

		// Cycles on the test thread until _fDone holds.
		bool f_CycleUntil(std::function<bool()> const &_fDone, double _Seconds = 20.0)
		{
			return fg_WaitFor(
				[&] {
					m_pObject->f_CycleOnCaller();
					EXPECT_EQ(m_pObject->f_GetInvariantFault(), nullptr);
					return _fDone();
				},
				_Seconds);
		}

		void f_Cycles(int _Count)
		{
			for (int i = 0; i < _Count; ++i)
			{
				m_pObject->f_CycleOnCaller();
				EXPECT_EQ(m_pObject->f_GetInvariantFault(), nullptr);
			}
		}

		CTempFolder m_Folder;
		EParts m_Parts = EParts_ProbeSync;
		double m_SafePointProcessSeconds = 0.15;
		CManualClock m_Clock;
		CSyncProbe m_Sync;
		int m_MailBase = 0;
		CVXAuthIntegration_ServiceInternal *m_pObject = nullptr;

	private:
		std::mutex m_LogLock;
		std::string m_Log;
	};

	std::string fg_ServerSettings(std::string const &_Extra = {})
	{
		return "CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(fg_Sim().f_Port()) + "\nCorvaneDatabase db\nCorvaneUser sdkuser\nCorvanePassword sdkpass\n"
			+ _Extra;
	}

	std::string fg_MailSettings()
	{
		return "EmailServer 127.0.0.1\nEmailServerPort " + std::to_string(fg_SMTP().f_GetPort()) + "\nEmailSendAdminEmailsTo admin@vel.test\n";
	}

	// A mail server that refuses every connection: the mails wait in the spool.
	std::string fg_DeadMailSettings(int _RefusingPort)
	{
		return "EmailServer 127.0.0.1\nEmailServerPort " + std::to_string(_RefusingPort) + "\nEmailSendAdminEmailsTo admin@vel.test\n";
	}

	std::string fg_LDAPNode(std::string const &_BindDN)
	{
		return "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(g_pPeers->m_pSlapd->f_Port())
			+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + _BindDN + "\"\n}\n";
	}

	// ---------------------------------------------------------------------------------------------
	// Pure forms.

	TEST(IntegrationLog, LineForm)
	{
		SYSTEMTIME Time{};
		Time.wYear = 2012;
		Time.wMonth = 3;
		Time.wDay = 4;
		Time.wHour = 5;
		Time.wMinute = 6;
		Time.wSecond = 7;
		Time.wMilliseconds = 89;
		struct CCase
		{
			char const *m_pText;
			char const *m_pLine;
		} Cases[] = {
			{"text", "2012-03-04 05:06:07.089: text\r\n"},
			{"text\r\n", "2012-03-04 05:06:07.089: text\r\n"},
			{"a b \t\b\r\n\r\n", "2012-03-04 05:06:07.089: a b\r\n"},
			{"\r\nlead stays", "2012-03-04 05:06:07.089: \r\nlead stays\r\n"},
			{"", "2012-03-04 05:06:07.089: \r\n"},
		};
		for (auto const &Case : Cases)
			EXPECT_EQ(fg_Std(fg_MakeLogLine(NVel::NStr::CStr(Case.m_pText), Time)), Case.m_pLine) << Case.m_pText;
	}

	// The change log's lines go to the log as a run makes them: after one "Change Log:" line, as they are,
	// and under a new such line once anything else was logged between (a log reader always sees which
	// lines belong to the change log). Console-only lines never reach the file, so they break nothing.
	TEST(IntegrationLog, ChangeLogLinesFollowOneHeader)
	{
		CWorkerFixture Worker(fg_ServerSettings(), CWorkerFixture::EParts_None);
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_LogChangeLog(NVel::NStr::CStr("first line\r\n"));
		Object.f_LogChangeLog(NVel::NStr::CStr("second line\r\nthird line\r\n"));
		Object.f_Log(NVel::NStr::CStr("something else"));
		Object.f_LogChangeLog(NVel::NStr::CStr("fourth line\r\n"));
		Object.f_Log(NVel::NStr::CStr("console only"), true);
		Object.f_LogChangeLog(NVel::NStr::CStr("fifth line\r\n"));
		std::string Log = std::regex_replace(Worker.f_Log(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: "), "T: ");
		EXPECT_EQ(Log, "T: Change Log:\r\nfirst line\r\nsecond line\r\nthird line\r\nT: something else\r\nT: Change Log:\r\nfourth line\r\n"
					   "T: console only\r\nfifth line\r\n");
	}

	// A quiet service logs nothing between its runs: still, each run's change log stands under a
	// "Change Log:" line of its own, stamped when that run made its first change. Three runs apart, one
	// change each.
	TEST(IntegrationLog, EachRunsChangeLogHasItsOwnHeader)
	{
		CWorkerFixture Worker(fg_ServerSettings("UpdateInterval 60\n"));
		int iRun = 0;
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) { _Services.f_LogChangeLog(CStr(("change of run " + std::to_string(iRun) + "\r\n").c_str())); };
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		for (; iRun < 3; ++iRun)
		{
			if (iRun > 0)
			{
				// Apart: the stamps have milliseconds.
				std::this_thread::sleep_for(std::chrono::milliseconds(30));
				Worker.m_Clock.f_Advance(61);
			}
			Worker.f_Cycles(1);
			ASSERT_EQ(Worker.m_Sync.m_nRuns, iRun + 1);
		}

		// Each header's stamp and the lines that follow it up to the next stamped line.
		std::regex const Stamped("([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}): (.*)");
		std::vector<std::string> Stamps;
		std::vector<std::string> Blocks;
		bool bInBlock = false;
		std::istringstream Lines(Worker.f_Log());
		for (std::string Line; std::getline(Lines, Line);)
		{
			if (!Line.empty() && Line.back() == '\r')
				Line.pop_back();
			std::smatch Match;
			if (std::regex_match(Line, Match, Stamped))
			{
				bInBlock = Match[2] == mc_pChangeLogHeader;
				if (bInBlock)
				{
					Stamps.push_back(Match[1]);
					Blocks.emplace_back();
				}
			}
			else if (bInBlock)
				Blocks.back() += Line + "\n";
		}
		ASSERT_EQ(Blocks.size(), 3u) << Worker.f_Log();
		for (size_t i = 0; i < 3; ++i)
		{
			EXPECT_EQ(Blocks[i], "change of run " + std::to_string(i) + "\n");
			if (i > 0)
				EXPECT_LT(Stamps[i - 1], Stamps[i]);
		}
	}

	TEST(Reports, OutageFigures)
	{
		struct CCase
		{
			CTime m_Now;
			CTime m_Then;
			int64_t m_Hours, m_Minutes, m_Seconds;
		} Cases[] = {
			{CTime(1000 + 7507, 0), CTime(1000, 0), 2, 5, 7},
			{CTime(1000 + 26 * 3600, 0), CTime(1000, 0), 26, 0, 0},
			{CTime(1059, 0), CTime(1000, 0), 0, 0, 59},
			// The earlier time's larger fraction takes one second off.
			{CTime(1060, 10), CTime(1000, 20), 0, 0, 59},
			{CTime(1060, 20), CTime(1000, 10), 0, 1, 0},
		};
		for (auto const &Case : Cases)
		{
			COutage Outage = fg_SplitOutage(fg_OutageSeconds(Case.m_Now, Case.m_Then));
			EXPECT_EQ(Outage.m_Hours, Case.m_Hours);
			EXPECT_EQ(Outage.m_Minutes, Case.m_Minutes);
			EXPECT_EQ(Outage.m_Seconds, Case.m_Seconds);
		}
		EXPECT_EQ(fg_OutageSeconds(CTime(0x7FFFFFFFFFFFFFF0ll, 0), CTime(0, 0)), 0x7FFFFFFFFFFFFFF0ll);
		EXPECT_EQ(fg_Std(fg_ResolvedReport(fg_SplitOutage(7507)).m_LogText),
			"The server was unable to login for 2 hours 5 minutes 7 seconds.\r\n\r\nThe connection has now been restored.\r\n");
	}

	// The tests' file that moves the process's wall clock: what reads as seconds, when it is read, and
	// that the runtime clock takes the offset as a set system clock while the monotonic time goes on.
	TEST(ClockOffsetFile, MovesTheProcessWallClockAndTakesItBack)
	{
		struct CCase
		{
			char const *m_pText;
			bool m_bNumber;
			double m_Seconds;
		} const Cases[] = {
			{"-10800", true, -10800.0}, {" 18000.5\r\n", true, 18000.5}, {"+60", true, 60.0}, {"0", true, 0.0}, {"", false, 0.0},
			{"  \n", false, 0.0}, {"three hours", false, 0.0}, {"12 h", false, 0.0}, {"nan", false, 0.0}, {"inf", false, 0.0}, {"1e12", false, 0.0},
		};
		for (CCase const &Case : Cases)
		{
			double Seconds = -1.0;
			EXPECT_EQ(CClockOffsetFile::fs_ParseSeconds(Case.m_pText, Seconds), Case.m_bNumber) << Case.m_pText;
			if (Case.m_bNumber)
			{
				EXPECT_EQ(Seconds, Case.m_Seconds) << Case.m_pText;
			}
		}

		CTempFolder Folder;
		auto &Clock = NVel::NTime::fg_GetRuntimeClock();
		ASSERT_EQ(Clock.f_GetTestSystemTimeOffset(), 0);
		CTime Elapsed(5000, 0);
		// The wall clock as it was, and the monotonic time then: what the wall clock must be again.
		CTime Wall = Clock.f_GetTime();
		CTime Monotonic = Clock.f_GetMonotonicTime();
		auto fSecondsOffTheSystemTime = [&] {
			CTime Expected = Wall.f_Add(Clock.f_GetMonotonicTime().f_Subtract(Monotonic));
			return std::abs(Clock.f_GetTime().f_Subtract(Expected).f_GetSecondsDouble());
		};
		{
			CClockOffsetFile File;
			File.f_SetPath(NVel::NStr::CStr(Folder.f_Framework("offset").c_str()));
			EXPECT_TRUE(File.f_Poll(Elapsed).f_IsEmpty()) << "no file, no offset";
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("offset"), "-10800\n"));
			EXPECT_TRUE(File.f_Poll(CTime(5000, CTime::fs_FractionToUnits(0.5))).f_IsEmpty()) << "read once a second";
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), 0);
			std::string Line = fg_Std(File.f_Poll(CTime(5001, 0)));
			EXPECT_NE(Line.find("For tests: the wall clock is moved by -10800.000 seconds"), std::string::npos) << Line;
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), -10800 * int64_t(10000000));

			// The process's clock re-anchors within about a second (set back by 3 hours against the time
			// that passed on the monotonic clock).
			EXPECT_TRUE(fg_WaitFor([&] { return std::abs(fSecondsOffTheSystemTime() - 10800.0) < 60.0; }, 20.0)) << fSecondsOffTheSystemTime();

			// A file that does not read leaves the offset; a file taken away takes it back.
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("offset"), "soon"));
			EXPECT_TRUE(File.f_Poll(CTime(5002, 0)).f_IsEmpty());
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), -10800 * int64_t(10000000));
			ASSERT_TRUE(DeleteFileW(Folder.f_WindowsOf("offset").c_str()));
			EXPECT_FALSE(File.f_Poll(CTime(5003, 0)).f_IsEmpty());
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), 0);

			// Set again, then the path taken away (as the worker's wind-down does): no offset left.
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("offset"), "7200"));
			EXPECT_FALSE(File.f_Poll(CTime(5004, 0)).f_IsEmpty());
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), 7200 * int64_t(10000000));
			File.f_SetPath(NVel::NStr::CStr());
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), 0);
		}
		EXPECT_TRUE(fg_WaitFor([&] { return fSecondsOffTheSystemTime() < 60.0; }, 20.0)) << fSecondsOffTheSystemTime();
	}

	// The clock file is only read: files beside it, its "<name>.tmp" among them, stay as they are, whether
	// the file itself is there or not, however often it is read.
	TEST(ClockOffsetFile, TouchesNothingButItsFile)
	{
		CTempFolder Folder;
		auto &Clock = NVel::NTime::fg_GetRuntimeClock();
		ASSERT_EQ(Clock.f_GetTestSystemTimeOffset(), 0);
		struct CCase
		{
			char const *m_pOffset; // the file's text; null: no file
			int64_t m_Seconds;     // the offset it gives
		} const Cases[] = {{"60", 60}, {nullptr, 0}, {"not yet", 0}};
		std::string const Neighbours[][2] = {{"offset.tmp", "-3600"}, {"offset.old", "120"}, {"offset.tmp.tmp", "x"}, {"other.tmp", "y"}};
		for (auto const &Neighbour : Neighbours)
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf(Neighbour[0]), Neighbour[1]));
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pOffset ? Case.m_pOffset : "(no file)");
			if (Case.m_pOffset)
				ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("offset"), Case.m_pOffset));
			else
				DeleteFileW(Folder.f_WindowsOf("offset").c_str());
			{
				CClockOffsetFile File;
				File.f_SetPath(NVel::NStr::CStr(Folder.f_Framework("offset").c_str()));
				for (int64_t Second = 0; Second < 3; ++Second)
					File.f_Poll(CTime(7000 + Second, 0));
				EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), Case.m_Seconds * int64_t(10000000));
			}
			for (auto const &Neighbour : Neighbours)
				EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf(Neighbour[0])), Neighbour[1]) << Neighbour[0];
			if (Case.m_pOffset)
				EXPECT_EQ(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("offset")), Case.m_pOffset);
			EXPECT_EQ(Clock.f_GetTestSystemTimeOffset(), 0) << "taken back with the file object";
		}
	}

	// Standing conditions are listed up to a limit and counted past it (a directory that hides hundreds of
	// group members from the service's account must not give a report of hundreds of paragraphs); the log
	// text says the same.
	TEST(Reports, StandingConditionsListedUpToALimit)
	{
		struct CCase
		{
			NVel::umint m_nNew;
			NVel::umint m_nOver;
			char const *m_pMoreNew;  // the closing line of the new ones (null: none)
			char const *m_pMoreOver; // of those that are over
		} Cases[] = {
			{1, 0, nullptr, nullptr},
			{mc_MaxStandingListed, 0, nullptr, nullptr},
			{mc_MaxStandingListed + 1, 0, "... and 1 more, not listed here: every one is in the integration log, one line each at every run that meets it.",
				nullptr},
			{200, 0, "... and 180 more, not listed here: every one is in the integration log, one line each at every run that meets it.", nullptr},
			{0, 3, nullptr, nullptr},
			{0, 25, nullptr, "... and 5 more are over, not listed here."},
			{30, 30, "... and 10 more, not listed here", "... and 10 more are over, not listed here."},
		};
		auto fText = [](NVel::umint _i) { return "The LDAP group 'g' lists the member 'cn=m" + std::to_string(_i) + "'."; };
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::to_string(Case.m_nNew) + " new, " + std::to_string(Case.m_nOver) + " over");
			CRepeatedErrors::CStandingOutcome Outcome;
			for (NVel::umint i = 0; i < Case.m_nNew; ++i)
				Outcome.m_New.f_Insert(CStr(fText(i).c_str()));
			for (NVel::umint i = 0; i < Case.m_nOver; ++i)
				Outcome.m_Over.f_Insert(CRepeatedErrors::CResolved{CStr(fText(i).c_str()), 2, 3600});
			auto Reports = fg_StandingReports(Outcome);
			ASSERT_EQ(Reports.f_GetLen(), NVel::umint(Case.m_nNew > 0) + NVel::umint(Case.m_nOver > 0));
			NVel::umint iReport = 0;
			for (auto [nTexts, pMore, pSubject] : {std::tuple(Case.m_nNew, Case.m_pMoreNew, "Corvane Auth Integration Error Report"),
					 std::tuple(Case.m_nOver, Case.m_pMoreOver, "Corvane Auth Integration Error Report - Resolved")})
			{
				if (nTexts == 0)
					continue;
				auto const &Report = Reports[iReport++];
				EXPECT_STREQ(Report.m_pSubject, pSubject);
				for (std::string Text : {fg_Std(Report.m_Report.m_Message.f_GetPlainText()), fg_Std(Report.m_Report.m_LogText)})
				{
					for (NVel::umint i = 0; i < nTexts; ++i)
						EXPECT_EQ(Text.find(fText(i)) != std::string::npos, i < mc_MaxStandingListed) << i << "\n" << Text;
					EXPECT_EQ(Text.find("more") != std::string::npos, pMore != nullptr) << Text;
					if (pMore)
					{
						EXPECT_NE(Text.find(pMore), std::string::npos) << Text;
					}
				}
			}
		}
	}

	// ---------------------------------------------------------------------------------------------
	// Worker on the test thread.

	TEST(Worker, NoSettingsFileEveryLoginFailsReportedOnceAnHour)
	{
		CWorkerFixture Worker("", true, false);
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		std::string Log = Worker.f_Log();
		EXPECT_NE(Log.find("Configured to provide Authentication: Yes\r\nConfigured to provide Credential Resolution: Yes"), std::string::npos) << Log;
		EXPECT_NE(Log.find("Failed to connect to the Corvane server 'corvane://@:50256;'"), std::string::npos) << Log;

		// The start-up report counts as the first hour's report.
		Worker.f_Cycles(3);
		Worker.m_Clock.f_Advance(3600);
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login"), 0u);
		Worker.m_Clock.f_Advance(1);
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login for 1 hours 0 minutes 1 seconds."), 1u) << Worker.f_Log();
		Worker.m_Clock.f_Advance(3599);
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login"), 1u);
		Worker.m_Clock.f_Advance(2);
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login for 2 hours 0 minutes 2 seconds."), 1u) << Worker.f_Log();
		// Every attempt is on the console, none of them a mail (no administrator without settings). The
		// back-off lets one attempt through at each of the three times above: at start, after an hour
		// (the first step of 1 s had passed) and two hours later (the step of 2 s had passed); none of
		// the cycles in between and none 1 s or 2 s after an attempt, when the next step had not.
		EXPECT_EQ(fg_Count(Worker.f_Log(), mc_pAttemptLine), 3u) << Worker.f_Log();
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 0);
		Worker.m_pObject->f_WindDownOnCaller();
		EXPECT_EQ(fg_SMTP().f_GetMessageCount(), Worker.m_MailBase);
	}

	// A start whose settings file does not parse mails its error with the mail settings kept from the
	// last file that read, which a new object (the next process) finds beside the logs; the kept copy
	// holds the mail server but never the password as written.
	TEST(Worker, BrokenSettingsAtAStartAreMailedWithTheKeptMailSettings)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "EmailServerLoginPassword smtp-secret\n"), false);
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		ASSERT_TRUE(fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Startup Report")) << Worker.f_Log();
		Worker.m_pObject->f_WindDownOnCaller();
		std::string Kept = NVelTest::fg_ReadRaw(Worker.m_Folder.f_WindowsOf("Log/KeptMailSettings"));
		EXPECT_NE(Kept.find("admin@vel.test"), std::string::npos) << Kept;
		EXPECT_NE(Kept.find("SealedPassword"), std::string::npos) << Kept;
		EXPECT_EQ(Kept.find("smtp-secret"), std::string::npos) << Kept;

		Worker.f_WriteSettings("CorvaneHost {\n");
		Worker.f_NewObject();
		EXPECT_FALSE(Worker.m_pObject->f_StartUpOnCaller());
		auto Error = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_TRUE(Error) << Worker.f_Log();
		EXPECT_NE((*Error)["text/plain"].find("AuthIntegrationSettings(1): No matching '}' found"), std::string::npos);
		EXPECT_NE(Worker.f_Log().find(mc_pKeptMailSettingsUsed), std::string::npos) << Worker.f_Log();
		Worker.m_pObject->f_WindDownOnCaller();
	}

	// A start whose settings file does not parse and whose kept mail settings give no mail says why,
	// never that the error is mailed, and mails nothing: a copy cut to half or with 12 bytes of the
	// administrator's address flipped is damaged; a copy without an administrator; no copy at all.
	TEST(Worker, KeptMailSettingsThatGiveNoMailSaySo)
	{
		std::string const NoAdmin = "EmailServer 127.0.0.1\nEmailServerPort " + std::to_string(fg_SMTP().f_GetPort()) + "\n";
		struct CCase
		{
			char const *m_pName;
			std::string m_GoodSettings; // "": no start with a file that reads
			std::function<void(std::string &)> m_fDamage;
			std::string m_Line;
		};
		std::string const Damaged = "The mail settings kept from the last settings file that read (";
		std::vector<CCase> Cases = {
			{"cut to half", fg_MailSettings(), [](std::string &_Text) { _Text.resize(_Text.size() / 2); }, "are damaged: it has no digest line at its end"},
			{"12 bytes flipped", fg_MailSettings(),
				[](std::string &_Text) {
					size_t At = _Text.find("admin@vel.test");
					for (size_t i = 0; i < 12 && At != std::string::npos; ++i)
						_Text[At + i] = char(_Text[At + i] ^ 0x02);
				},
				"are damaged: its digest does not match its content"},
			{"no administrator", NoAdmin, nullptr, mc_pKeptMailSettingsNoAdmin},
			{"none kept", "", nullptr, mc_pKeptMailSettingsNone},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CWorkerFixture Worker(fg_ServerSettings(Case.m_GoodSettings), false);
			std::wstring const KeptPath = Worker.m_Folder.f_WindowsOf("Log/KeptMailSettings");
			if (!Case.m_GoodSettings.empty())
			{
				ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
				Worker.f_WindDown();
				ASSERT_TRUE(NVelTest::fg_Exists(KeptPath));
			}
			if (Case.m_fDamage)
			{
				std::string Text = NVelTest::fg_ReadRaw(KeptPath);
				Case.m_fDamage(Text);
				ASSERT_TRUE(NVelTest::fg_WriteRaw(KeptPath, Text));
			}
			int Base = fg_SMTP().f_GetMessageCount();
			Worker.f_WriteSettings("CorvaneHost {\n");
			Worker.f_NewObject();
			EXPECT_FALSE(Worker.m_pObject->f_StartUpOnCaller());
			Worker.m_pObject->f_WindDownOnCaller();
			std::string Log = Worker.f_Log();
			EXPECT_NE(Log.find(Case.m_Line), std::string::npos) << Log;
			if (Case.m_fDamage)
			{
				EXPECT_NE(Log.find(Damaged), std::string::npos) << Log;
			}
			EXPECT_EQ(Log.find(mc_pKeptMailSettingsUsed), std::string::npos) << Log;
			EXPECT_EQ(Worker.m_pObject->f_Mailer().f_GetPendingCount(), 0) << "nothing queued";
			EXPECT_TRUE(fg_Mails(Base, "Corvane Auth Integration Error Report").empty());
		}
	}

	// A mail lost to a damaged spool is in the main log (the e-mail log may be off), by recipient and
	// subject, with the report that names it: the next start sends the Lost Mail Report to the
	// administrator.
	TEST(Worker, MailsLostToADamagedSpoolAreLoggedAndReported)
	{
		NVelTest::CWinSockUser WinSock;
		NVelTest::CRefusingPort const Refusing;
		CWorkerFixture Worker(fg_ServerSettings(fg_DeadMailSettings(Refusing.f_GetPort())));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_pObject->f_Mailer().f_GetPendingCount(), 1) << "the start-up report waits for the mail server";
		Worker.m_pObject->f_WindDownOnCaller();
		Worker.f_NewObject();
		std::wstring const SpoolPath = Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat");
		std::string Spool = NVelTest::fg_ReadRaw(SpoolPath);
		size_t Body = Spool.find("starting up on");
		ASSERT_NE(Body, std::string::npos);
		Spool[Body] ^= 0x20;
		ASSERT_TRUE(NVelTest::fg_WriteRaw(SpoolPath, Spool));

		Worker.f_WriteSettings(fg_ServerSettings(fg_MailSettings()));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_WindDown();
		std::string Log = Worker.f_Log();
		EXPECT_NE(Log.find("The mail spool was found damaged at this start:"), std::string::npos) << Log;
		std::string Lost = "EMAIL LOST! The mail to admin@vel.test with the subject 'Corvane Auth Integration Startup Report' was in the mail spool, "
						   "whose record of it is damaged: it is not sent. The administrator is sent a Lost Mail Report that lists it.";
		EXPECT_EQ(fg_Count(Log, Lost), 1u) << Log;
		auto Reports = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Lost Mail Report");
		ASSERT_EQ(Reports.size(), 1u) << Log;
		EXPECT_EQ(Reports[0]["rcpt_tos"], "admin@vel.test");
		EXPECT_NE(Reports[0]["text/plain"].find("admin@vel.test\tCorvane Auth Integration Startup Report\tits record in the damaged spool"),
			std::string::npos)
			<< Reports[0]["text/plain"];
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Startup Report").size(), 1u) << "this start's own, the damaged one lost";
	}

	TEST(Worker, StartupReportContents)
	{
		CWorkerFixture Worker(fg_ServerSettings() + fg_MailSettings() + fg_LDAPNode(std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword)
			+ fg_LDAPNode(std::string(CSlapd::mc_pRootDN) + ":wrong"));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		auto Mail = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Startup Report");
		ASSERT_TRUE(Mail) << Worker.f_Log();
		std::string Text = (*Mail)["text/plain"];
		std::string URL = "corvane://sdkuser@127.0.0.1:" + std::to_string(fg_Sim().f_Port()) + ";db";
		EXPECT_NE(Text.find("Configured to provide Authentication: Yes"), std::string::npos) << Text;
		EXPECT_NE(Text.find("Configured to provide Credential Resolution: Yes"), std::string::npos) << Text;
		EXPECT_NE(Text.find("Successfully logged in to the Corvane server '" + URL + "'"), std::string::npos) << Text;
		EXPECT_NE(Text.find("Successfully logged in to LDAP server '127.0.0.1'"), std::string::npos) << Text;
		EXPECT_NE(Text.find("Failed to connect to LDAP server '127.0.0.1'."), std::string::npos) << Text;
		EXPECT_NE(Text.find("Will continue to try to connect periodically"), std::string::npos) << Text;
		EXPECT_EQ(Text.find("sdkpass"), std::string::npos);
		EXPECT_EQ(Text.find("admin-secret"), std::string::npos);

		// The report says "Yes" for credential resolution, the registration asks for authentication only.
		CChannelRecord Channel = fg_ReadChannel();
		ASSERT_TRUE(Channel.m_bRegistered);
		EXPECT_EQ(Channel.m_Services, 1);
		EXPECT_EQ(Channel.m_Flags, 7);
		EXPECT_EQ(Channel.m_Packages, std::vector<std::string>{"Negotiate"});
		// The default target is the service account: "domain\\user", or the user alone without a domain
		// ("host" when the package gives no credentials, as under Wine without a ticket).
		ASSERT_FALSE(Channel.m_Target.empty());
		EXPECT_NE(Channel.m_Target.front(), '\\') << Channel.m_Target;
		if (Channel.m_Target.find('\\') == std::string::npos)
			EXPECT_EQ(Channel.m_Target, "host");
		EXPECT_TRUE(fg_WaitSessions(1));

		// Both LDAP lists hold one connection per node; only the first primary is bound.
		int nBound = 0, nPrimary = 0, nSecondary = 0;
		for (auto &Connection : Worker.m_pObject->f_PrimaryConnections())
		{
			++nPrimary;
			nBound += Connection.f_IsBound();
		}
		for (auto &Connection : Worker.m_pObject->f_SecondaryConnections())
		{
			++nSecondary;
			EXPECT_FALSE(Connection.f_IsBound());
		}
		EXPECT_EQ(nPrimary, 2);
		EXPECT_EQ(nSecondary, 2);
		EXPECT_EQ(nBound, 1);

		// The first connected cycle publishes and synchronises; later ones only process.
		Worker.f_Cycles(3);
		EXPECT_EQ(g_Publication.m_nCalls, 1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		Worker.m_pObject->f_WindDownOnCaller();
		EXPECT_TRUE(fg_WaitSessions(0));
		EXPECT_TRUE(fg_WaitFor([] { return !fg_ReadChannel().m_bRegistered; }));
		EXPECT_GE(Worker.m_Sync.m_nClears, 1);
		EXPECT_TRUE(Worker.m_pObject->f_PrimaryConnections().f_IsEmpty());
	}

	TEST(Worker, LoginErrorReportAndResolution)
	{
		CWorkerFixture Worker(fg_MailSettings() + "CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(fg_Sim().f_Port())
			+ "\nCorvaneDatabase db\nCorvaneUser lateuser\nCorvanePassword latepass\n");
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		auto Startup = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Startup Report");
		ASSERT_TRUE(Startup);
		EXPECT_NE((*Startup)["text/plain"].find("Login refused for user 'lateuser'"), std::string::npos) << (*Startup)["text/plain"];

		Worker.m_Clock.f_Advance(3601);
		Worker.f_Cycles(2);
		auto Report = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Login Error Report");
		ASSERT_TRUE(Report) << Worker.f_Log();
		std::string Text = (*Report)["text/plain"];
		EXPECT_NE(Text.find("The server has been unable to login for 1 hours 0 minutes 1 seconds."), std::string::npos) << Text;
		EXPECT_NE(Text.find("Failed to connect to the Corvane server. The Error(s) was:"), std::string::npos) << Text;
		EXPECT_NE(Text.find("Error: Opening of Corvane Session failed: "), std::string::npos) << Text;

		// The user appears on the server: 2 h 5 min 7 s after the last connection the login works.
		fg_Sim().f_ControlOk(R"({"control":"add_user","name":"lateuser","password":"latepass"})");
		Worker.m_Clock.f_Advance(7507 - 3601);
		Worker.f_Cycles(2);
		auto Resolved = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Login Error Report - Resolved");
		ASSERT_TRUE(Resolved) << Worker.f_Log();
		EXPECT_NE((*Resolved)["text/plain"].find("The server was unable to login for 2 hours 5 minutes 7 seconds."), std::string::npos)
			<< (*Resolved)["text/plain"];
		EXPECT_NE((*Resolved)["text/plain"].find("The connection has now been restored."), std::string::npos);
		Worker.f_WindDown();
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Login Error Report").size(), 1u);
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Login Error Report - Resolved").size(), 1u);
	}

	// An outage that begins while connected: the first login error report waits until it has lasted 30 s and
	// gives its length from the server's last answer (at the first failed login it could only say 0 seconds);
	// a server back sooner is neither reported nor resolved by mail. The clock moves a second per cycle;
	// the back-off tries at 1, 3, 7, 15, 31, 61 and 91 s after the loss.
	TEST(Worker, OutageWhileConnectedIsReportedWithItsLength)
	{
		struct CCase
		{
			char const *m_pName;
			int64_t m_AcceptFrom; // seconds after the loss from which the server accepts the login again
			int64_t m_Back;       // the attempt that logs in
			bool m_bReported;
		} const Cases[] = {
			{"back within the hold", 10, 15, false},
			{"longer than the hold", 80, 91, true},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "ErrorRetryTime 0.5\n"), false);
			ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
			Worker.f_Cycles(2);
			ASSERT_NE(Worker.m_pObject->f_Session(), nullptr) << Worker.f_Log();
			// Ten minutes of a working session: the outage does not count them.
			Worker.m_Clock.f_Advance(600);
			Worker.f_Cycles(2);
			fg_Sim().f_ControlOk(R"({"control":"force_error","call":"SessionOpen","code":5,"times":1000})");
			fg_Sim().f_ControlOk(R"({"control":"drop"})");
			ASSERT_TRUE(Worker.f_CycleUntil([&] { return Worker.m_pObject->f_Session() == nullptr; })) << Worker.f_Log();
			int64_t Seconds = 0;
			for (; Seconds < 200 && !Worker.m_pObject->f_Session(); )
			{
				Worker.m_Clock.f_Advance(1);
				++Seconds;
				if (Seconds == Case.m_AcceptFrom)
					fg_Sim().f_ControlOk(R"({"control":"force_error","call":"SessionOpen","code":5,"times":0})");
				Worker.f_Cycles(1);
				if (Seconds < 30)
					EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login"), 0u) << Seconds << " s";
			}
			EXPECT_EQ(Seconds, Case.m_Back) << Worker.f_Log();
			std::string Log = Worker.f_Log();
			std::string Resolved = "The server was unable to login for 0 hours " + std::to_string(Case.m_Back / 60) + " minutes "
				+ std::to_string(Case.m_Back % 60) + " seconds.";
			if (Case.m_bReported)
			{
				EXPECT_EQ(fg_Count(Log, "The server has been unable to login for 0 hours 0 minutes 30 seconds."), 1u) << Log;
				EXPECT_EQ(fg_Count(Log, "The server has been unable to login"), 1u) << Log;
				EXPECT_EQ(fg_Count(Log, Resolved), 1u) << Log;
			}
			else
			{
				EXPECT_EQ(fg_Count(Log, "unable to login"), 0u) << Log;
			}
			Worker.f_WindDown();
			EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Login Error Report").size(), Case.m_bReported ? 1u : 0u);
			EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Login Error Report - Resolved").size(), Case.m_bReported ? 1u : 0u);
		}
	}

	// A server that refuses the connection or the login is asked again after 1 s, then twice as long each
	// time up to the error retry span (30 s here); the cycles in between try nothing. A success clears the
	// back-off: a connection lost later is logged in again on the next cycle.
	TEST(Worker, DownServerIsAskedAgainAfterABackOff)
	{
		NVelTest::CRefusingPort const Refusing;
		struct CCase
		{
			char const *m_pName;
			std::string m_Server;
			bool m_bSimulatorSees;
		} const Cases[] = {
			{"port that refuses", "CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(Refusing.f_GetPort())
					+ "\nCorvaneUser backoff\nCorvanePassword pw\n", false},
			{"login refused", "CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(fg_Sim().f_Port()) + "\nCorvaneUser backoff\nCorvanePassword pw\n",
				true},
		};
		// Seconds to move the clock before three cycles, and the attempts made by then (the start-up's first).
		struct CStep
		{
			int64_t m_Advance;
			size_t m_nAttempts;
		} const Steps[] = {
			{0, 1}, {1, 2}, {1, 2}, {1, 3}, {3, 3}, {1, 4}, {7, 4}, {1, 5}, {15, 5}, {1, 6}, {29, 6}, {1, 7}, {29, 7}, {1, 8}, {30, 9},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CWorkerFixture Worker(Case.m_Server + "ErrorRetryTime 0.5\n");
			int64_t OpensBefore = fg_CallCount("SessionOpen");
			ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
			for (auto const &Step : Steps)
			{
				Worker.m_Clock.f_Advance(Step.m_Advance);
				Worker.f_Cycles(3);
				size_t nAttempts = fg_Count(Worker.f_Log(), mc_pAttemptLine);
				EXPECT_EQ(nAttempts, Step.m_nAttempts) << "after " << Step.m_Advance << " s more";
				if (Case.m_bSimulatorSees)
				{
					EXPECT_EQ(fg_CallCount("SessionOpen") - OpensBefore, int64_t(Step.m_nAttempts));
				}
			}
			EXPECT_EQ(Worker.m_pObject->f_GetLoginBackoff().f_GetStepSeconds(), 30.0);
			if (!Case.m_bSimulatorSees)
			{
				Worker.m_pObject->f_WindDownOnCaller();
				continue;
			}

			// The account appears: the next due attempt logs in and the back-off is cleared.
			fg_Sim().f_ControlOk(R"({"control":"add_user","name":"backoff","password":"pw"})");
			Worker.f_Cycles(3);
			EXPECT_EQ(Worker.m_pObject->f_Session(), nullptr) << "not before the attempt is due";
			Worker.m_Clock.f_Advance(30);
			Worker.f_Cycles(1);
			ASSERT_NE(Worker.m_pObject->f_Session(), nullptr) << Worker.f_Log();
			EXPECT_FALSE(Worker.m_pObject->f_GetLoginBackoff().f_GetNextAttempt().f_IsValid());
			int64_t Opens = fg_CallCount("SessionOpen");

			// The connection goes: logged in again at once, without the clock moving.
			fg_Sim().f_ControlOk(R"({"control":"drop"})");
			ASSERT_TRUE(Worker.f_CycleUntil([&] { return fg_CallCount("SessionOpen") == Opens + 1 && Worker.m_pObject->f_Session(); }))
				<< Worker.f_Log();
			EXPECT_TRUE(fg_WaitSessions(1));
			Worker.m_pObject->f_WindDownOnCaller();
		}
	}

	TEST(Worker, ChannelSettingsReachTheRegistration)
	{
		struct CCase
		{
			char const *m_pName;
			std::string m_Settings;
			bool m_bRegistered;
			int64_t m_Services;
			int32_t m_Flags;
			std::vector<std::string> m_Packages;
		} Cases[] = {
			{"packages trimmed", "AuthenticationPackagesEnabled \" Kerberos , NTLM ,\"\nAllowClientUserNameSave 0\n", true, 1, 6, {"Kerberos", "NTLM"}},
			{"both services", "ProvideCredentialResolutionServices 1\nAuthenticationServiceDescription \"Vel domain\"\n", true, 3, 7, {"Negotiate"}},
			{"resolution only", "ProvideAuthenticationServices 0\nProvideCredentialResolutionServices 1\n", true, 2, 7, {"Negotiate"}},
			{"neither", "ProvideAuthenticationServices 0\nProvideCredentialResolutionServices 0\n", false, 0, 0, {}},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pName);
			CWorkerFixture Worker(fg_ServerSettings(Case.m_Settings + "LDAPAuthTarget \"VEL\\\\svc\"\n"));
			ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
			Worker.f_Cycles(2);
			CChannelRecord Channel = fg_ReadChannel();
			EXPECT_EQ(Channel.m_bRegistered, Case.m_bRegistered);
			EXPECT_TRUE(fg_WaitSessions(1)) << "the session opens whatever the channel";
			EXPECT_EQ(Worker.m_Sync.m_nRuns, 1) << "the synchronisation runs whatever the channel";
			bool bNote = Worker.f_Log().find("NOTE: authentication integration service is configured to provide neither authentication nor credential "
											 "resolution services.")
				!= std::string::npos;
			EXPECT_EQ(bNote, !Case.m_bRegistered);
			if (Case.m_bRegistered)
			{
				EXPECT_EQ(Channel.m_Services, Case.m_Services);
				EXPECT_EQ(Channel.m_Flags, Case.m_Flags);
				EXPECT_EQ(Channel.m_Packages, Case.m_Packages);
				EXPECT_EQ(Channel.m_Target, "VEL\\svc");
			}
			if (std::string(Case.m_pName) == "both services")
				EXPECT_EQ(Channel.m_Description, "Vel domain");
			Worker.m_pObject->f_WindDownOnCaller();
		}
	}

	// Every settings warning reaches the administrator's mail, not only the log; a file changed while the
	// worker runs is not read again, and the log says when the change will count, once per change.
	TEST(Worker, SettingsWarningsAreMailedAndALaterChangeIsNoted)
	{
		std::string const Settings = fg_ServerSettings() + fg_MailSettings() + "UpdateIntervall 5\nUpdateInterval -1\nCorvaneDatabase other\n";
		CWorkerFixture Worker(Settings);
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		auto Mail = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Startup Report");
		ASSERT_TRUE(Mail) << Worker.f_Log();
		std::string Text = (*Mail)["text/plain"];
		EXPECT_NE(Text.find("Warnings about the settings file:"), std::string::npos) << Text;
		for (char const *pWarning : {"AuthIntegrationSettings(9): UpdateIntervall is not a setting; it is ignored (did you mean UpdateInterval?)",
				 "AuthIntegrationSettings(11): CorvaneDatabase is set again; the value of line 3 is used",
				 "AuthIntegrationSettings(10): UpdateInterval -1 seconds is outside 0 to 31536000 seconds; 0 seconds is used"})
		{
			EXPECT_NE(Text.find(pWarning), std::string::npos) << pWarning << "\n" << Text;
			EXPECT_NE(Worker.f_Log().find(pWarning), std::string::npos) << pWarning;
		}

		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), mc_pSettingsChangedWhileRunning), 0u);
		Worker.f_WriteSettings(Settings + "CorvaneHost elsewhere.example\n");
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), mc_pSettingsChangedWhileRunning), 1u) << Worker.f_Log();
		Worker.f_WriteSettings(Settings);
		Worker.f_Cycles(3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), mc_pSettingsChangedWhileRunning), 2u) << Worker.f_Log();
		// Still the settings it started with.
		EXPECT_EQ(fg_Count(Worker.f_Log(), "elsewhere.example"), 0u);
		Worker.m_pObject->f_WindDownOnCaller();
	}

	TEST(Worker, CorvanePortThatIsNotANumber)
	{
		CWorkerFixture Worker("CorvaneHost 127.0.0.1\nCorvanePort abc\nCorvaneUser sdkuser\nCorvanePassword sdkpass\n");
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		std::string Log = Worker.f_Log();
		// A port of 0 cannot be connected to: the key's default is taken and said so with the line.
		EXPECT_NE(Log.find("AuthIntegrationSettings(2):"), std::string::npos) << Log;
		EXPECT_NE(Log.find("corvane://sdkuser@127.0.0.1:50256;'"), std::string::npos) << Log;
		EXPECT_TRUE(fg_WaitSessions(0));
		Worker.m_pObject->f_WindDownOnCaller();
	}

	// An interval beyond what the clock can add is clamped with a warning, and the schedule sum does not
	// wrap into the past: one run, then none for a day.
	TEST(Worker, AbsurdUpdateIntervalIsClampedAndDoesNotWrap)
	{
		CWorkerFixture Worker(fg_ServerSettings("UpdateInterval 1e308\n"));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		EXPECT_NE(Worker.f_Log().find("AuthIntegrationSettings(6): UpdateInterval 1e308 seconds is outside 0 to 31536000 seconds; 31536000 seconds is used"),
			std::string::npos)
			<< Worker.f_Log();
		Worker.f_Cycles(3);
		Worker.m_Clock.f_Advance(86400);
		Worker.f_Cycles(3);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		Worker.m_pObject->f_WindDownOnCaller();
	}

	TEST(Worker, LostSessionIsReopenedAndRegisteredOnce)
	{
		CWorkerFixture Worker(fg_ServerSettings("AuthenticationPackagesEnabled \"Kerberos, NTLM\"\n"));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(2);
		CChannelRecord Before = fg_ReadChannel();
		ASSERT_TRUE(Before.m_bRegistered);
		EXPECT_EQ(g_Publication.m_nCalls, 1);

		fg_Sim().f_Kill();
		ASSERT_TRUE(Worker.f_CycleUntil([&] { return Worker.f_Log().find("Connection lost. Reason: ") != std::string::npos; })) << Worker.f_Log();
		EXPECT_EQ(Worker.m_pObject->f_Session(), nullptr);
		Worker.f_Cycles(3);
		EXPECT_EQ(Worker.m_pObject->f_Session(), nullptr);

		fg_Sim().f_Restart();
		// The attempts while it was away set the back-off: time moves on until the next one is due.
		ASSERT_TRUE(Worker.f_CycleUntil([&] {
			Worker.m_Clock.f_Advance(1);
			return fg_ReadChannel().m_bRegistered;
		})) << Worker.f_Log();
		Worker.f_Cycles(5);
		CChannelRecord After = fg_ReadChannel();
		EXPECT_EQ(fg_CallCount("SessionOpen"), 1);
		EXPECT_EQ(fg_CallCount("CommunicationChannelRegister"), 1) << "registered once per session";
		EXPECT_EQ(After.m_RawRecord, Before.m_RawRecord) << "the same package list as the first login";
		EXPECT_EQ(After.m_Packages, (std::vector<std::string>{"Kerberos", "NTLM"}));
		EXPECT_EQ(g_Publication.m_nCalls, 2) << "published again after the new session";
		EXPECT_TRUE(fg_WaitSessions(1));
		Worker.m_pObject->f_WindDownOnCaller();
	}

	TEST(Worker, ExceptionInConnectedCycleClosesSessionAndWaitsRetrySpan)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "ErrorRetryTime 0.5\n"));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		fg_Sim().f_ControlOk(R"({"control":"force_error","call":"GlobalGetRegisteredCustomSettings","code":12,"times":1})");
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_pObject->f_Session(), nullptr);
		EXPECT_TRUE(fg_WaitSessions(0));
		EXPECT_EQ(g_Publication.m_nCalls, 0);
		auto Report = fg_WaitForMail(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_TRUE(Report) << Worker.f_Log();
		EXPECT_NE((*Report)["text/plain"].find("An exception occurred during processing. The Error(s) was:"), std::string::npos);

		// The next cycle logs in again; publication and synchronisation wait 30 s (0.5 minutes).
		Worker.f_Cycles(2);
		EXPECT_TRUE(fg_WaitSessions(1));
		EXPECT_EQ(g_Publication.m_nCalls, 0);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 0);
		Worker.m_Clock.f_Advance(30);
		Worker.f_Cycles(1);
		EXPECT_EQ(g_Publication.m_nCalls, 0) << "not before the span has passed";
		Worker.m_Clock.f_Advance(1);
		Worker.f_Cycles(1);
		EXPECT_EQ(g_Publication.m_nCalls, 1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		Worker.m_pObject->f_WindDownOnCaller();
	}

	// The wall clock set back or forward while the service runs (a time service, a daylight error, a
	// virtual machine restored) neither stalls nor hurries what the worker times: the next run, the retry
	// after a failed run and the hourly limit of the error mail count the time that passed.
	TEST(Worker, ClockSetBackOrForwardKeepsTheScheduleOnTime)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "UpdateInterval 600\nErrorRetryTime 1\n"));
		bool bFail = false;
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &) {
			if (bFail)
				throw std::runtime_error("The probe's run failed.");
		};
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(2);
		ASSERT_EQ(Worker.m_Sync.m_nRuns, 1);
		struct CStep
		{
			char const *m_pWhat;
			int64_t m_WallChange; // seconds the wall clock is set forward (negative: back)
			int64_t m_Passed;     // seconds that pass after it
			bool m_bFail;
			int m_nRuns; // runs started by then
		} const Steps[] = {
			{"set back 3 hours", -3 * 3600, 0, false, 1},
			{"the interval not yet passed", 0, 599, false, 1},
			{"the interval passed", 0, 2, false, 2},
			{"set forward 5 hours", 5 * 3600, 0, false, 2},
			{"the interval not yet passed", 0, 599, false, 2},
			{"the interval passed", 0, 2, false, 3},
			// Fails: mailed, and the next run waits the error retry span (60 s).
			{"set back 23 hours as the interval passes", -23 * 3600, 601, true, 4},
			{"set back an hour", -3600, 0, true, 4},
			{"the retry span not yet passed", 0, 59, true, 4},
			// Fails again within the hour: logged, not mailed.
			{"the retry span passed", 0, 2, true, 5},
			{"set forward 2 hours", 2 * 3600, 0, true, 5},
			{"the retry span passed again", 0, 61, true, 6},
			// An hour after the first mail: mailed again.
			{"an hour after the first failure", 0, 3500, true, 7},
			{"the server works", 0, 61, false, 8},
		};
		for (CStep const &Step : Steps)
		{
			SCOPED_TRACE(Step.m_pWhat);
			bFail = Step.m_bFail;
			Worker.m_Clock.f_SetWall(Step.m_WallChange);
			Worker.m_Clock.f_Advance(Step.m_Passed);
			Worker.f_Cycles(3);
			EXPECT_EQ(Worker.m_Sync.m_nRuns, Step.m_nRuns) << Worker.f_Log();
		}
		EXPECT_EQ(fg_Count(Worker.f_Log(), "is not mailed again within the hour (occurrence "), 2u) << Worker.f_Log();
		Worker.f_WindDown();
		auto Errors = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_EQ(Errors.size(), 2u) << Worker.f_Log();
		EXPECT_NE(Errors[1]["text/plain"].find("This error occurred 3 times since it was last mailed 1 hours 0 minutes 22 seconds ago"),
			std::string::npos)
			<< Errors[1]["text/plain"];
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report - Resolved").size(), 1u) << Worker.f_Log();
	}

	// The login error report of a server that cannot be reached goes once an hour of time that passed,
	// whatever the wall clock does meanwhile, and names the outage as the time that passed.
	TEST(Worker, LoginErrorReportHourlyWhenTheClockIsMoved)
	{
		CWorkerFixture Worker("", true, false);
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		struct CStep
		{
			int64_t m_WallChange;
			int64_t m_Passed;
			char const *m_pReport; // the report logged by then (null: none new)
		} const Steps[] = {
			{-3 * 3600, 0, nullptr},
			{0, 3600, nullptr},
			{0, 1, "The server has been unable to login for 1 hours 0 minutes 1 seconds."},
			{5 * 3600, 0, nullptr},
			{0, 3599, nullptr},
			{-86400, 2, "The server has been unable to login for 2 hours 0 minutes 2 seconds."},
		};
		size_t nReports = 0;
		for (CStep const &Step : Steps)
		{
			SCOPED_TRACE(Step.m_WallChange);
			Worker.m_Clock.f_SetWall(Step.m_WallChange);
			Worker.m_Clock.f_Advance(Step.m_Passed);
			Worker.f_Cycles(3);
			if (Step.m_pReport)
			{
				++nReports;
				EXPECT_EQ(fg_Count(Worker.f_Log(), Step.m_pReport), 1u) << Worker.f_Log();
			}
			EXPECT_EQ(fg_Count(Worker.f_Log(), "The server has been unable to login"), nReports) << Worker.f_Log();
		}
		Worker.m_pObject->f_WindDownOnCaller();
	}

	// A server call that keeps failing (the simulator's forced "Unspecified error." on ResourceEnum) for
	// three minutes at the default retry time: one mail, one session re-open per retry, every occurrence
	// logged; the same text an hour after its mail is mailed again with the count; a different text at
	// once; and the first run that completes again sends one "Resolved" mail naming both.
	TEST(Worker, RepeatedCycleErrorIsMailedOnceAnHourAndResolvedOnce)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings()));
		Worker.m_Sync.m_fRun = [](ICIntegrationServices &_Services) { _Services.f_Session()->ResourceEnum(); };
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		fg_Sim().f_ControlOk(R"({"control":"force_error","call":"ResourceEnum","code":12,"times":100000})");
		int64_t OpensBefore = fg_CallCount("SessionOpen");
		for (int i = 0; i <= 180; ++i)
		{
			Worker.f_Cycles(1);
			Worker.m_Clock.f_Advance(1);
		}
		// Runs at 0, 61 and 122 s failed (each closing the session, logged in again on the next cycle).
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 3);
		EXPECT_EQ(fg_CallCount("SessionOpen") - OpensBefore, 3);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "The Error(s) was:\r\n\r\nUnspecified error."), 3u) << Worker.f_Log();
		EXPECT_EQ(fg_Count(Worker.f_Log(), "is not mailed again within the hour (occurrence "), 2u);

		// An hour after the mail: mailed again, with the count since that mail (this one included).
		Worker.m_Clock.f_Advance(3600 - 181);
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 4);
		// A different text is mailed at once.
		fg_Sim().f_ControlOk(R"({"control":"force_error","call":"ResourceEnum","code":4,"times":1})");
		Worker.m_Clock.f_Advance(61);
		Worker.f_Cycles(2);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 5);
		// The server works again: the next run completes, one mail says both errors are resolved.
		Worker.m_Clock.f_Advance(61);
		Worker.f_Cycles(2);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 6);
		Worker.m_Clock.f_Advance(61);
		Worker.f_Cycles(2);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 7);
		Worker.f_WindDown();

		auto Errors = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_EQ(Errors.size(), 3u) << Worker.f_Log();
		EXPECT_NE(Errors[0]["text/plain"].find("Unspecified error."), std::string::npos);
		EXPECT_EQ(Errors[0]["text/plain"].find("times since it was last mailed"), std::string::npos);
		EXPECT_NE(Errors[1]["text/plain"].find("Unspecified error."), std::string::npos);
		EXPECT_NE(Errors[1]["text/plain"].find("This error occurred 3 times since it was last mailed 1 hours 0 minutes 0 seconds ago"),
			std::string::npos)
			<< Errors[1]["text/plain"];
		EXPECT_NE(Errors[2]["text/plain"].find("The connection to the server was unsuccessful."), std::string::npos) << Errors[2]["text/plain"];
		auto Resolved = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report - Resolved");
		ASSERT_EQ(Resolved.size(), 1u) << Worker.f_Log();
		std::string Text = Resolved[0]["text/plain"];
		EXPECT_NE(Text.find("Unspecified error."), std::string::npos) << Text;
		EXPECT_NE(Text.find("(4 occurrences)"), std::string::npos) << Text;
		EXPECT_NE(Text.find("The connection to the server was unsuccessful."), std::string::npos) << Text;
		EXPECT_NE(Text.find("(1 occurrences)"), std::string::npos) << Text;
	}

	// The SDK's processing at a safe point finds the connection lost: the session is closed there, the run
	// ends without an error mail (what it had collected is still mailed), and the run is retried after the
	// error retry span on a new session.
	TEST(Worker, ConnectionLostAtASafePointEndsTheRunWithoutAnErrorMail)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings()));
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) {
			fg_LongRun(_Services, Worker.m_Sync, 60.0, [&](int64_t _iCall) {
				if (_iCall == 5)
					_Services.f_AddErrorToReport(CLDAPException(__FILE__, __LINE__, "Insufficient access: ou=partial", nullptr, 50));
				if (_iCall != 20)
					return;
				fg_Sim().f_ControlOk(R"({"control":"drop"})");
				// The stand-in notices the closed connection on its own thread: safe points until one sees it.
				fg_WaitFor([&] {
					_Services.f_SafePoint();
					return false;
				});
			});
		};
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nSessionLost, 1) << Worker.f_Log();
		EXPECT_EQ(Worker.m_Sync.m_nCompleted, 0);
		EXPECT_EQ(Worker.m_pObject->f_Session(), nullptr);
		EXPECT_NE(Worker.f_Log().find("Connection lost. Reason: "), std::string::npos);
		EXPECT_NE(Worker.f_Log().find(mc_pRunLostSession), std::string::npos);

		// Logged in again at once; the run waits for the retry span (60 s).
		Worker.m_Sync.m_fRun = nullptr;
		Worker.f_Cycles(2);
		EXPECT_NE(Worker.m_pObject->f_Session(), nullptr);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		Worker.m_Clock.f_Advance(61);
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 2);
		Worker.f_WindDown();

		auto Errors = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_EQ(Errors.size(), 1u) << Worker.f_Log();
		EXPECT_NE(Errors[0]["text/plain"].find("Insufficient access: ou=partial"), std::string::npos) << Errors[0]["text/plain"];
	}

	TEST(Worker, LDAPErrorsFromTheSynchronisation)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "UpdateInterval 0\n"
			+ fg_LDAPNode(std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword)));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		ASSERT_TRUE(Worker.m_pObject->f_PrimaryConnections().f_GetFirstMember()->f_IsBound());

		// A survivable error in every run: logged each time, mailed once per hour.
		Worker.m_Sync.m_fRun = [](ICIntegrationServices &_Services) {
			_Services.f_AddErrorToReport(CLDAPException(__FILE__, __LINE__, "No such object: ou=gone", nullptr, 32));
		};
		for (int i = 0; i < 5; ++i)
		{
			Worker.m_Clock.f_Advance(1);
			Worker.f_Cycles(1);
		}
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 5);
		EXPECT_EQ(fg_Count(Worker.f_Log(), "No such object: ou=gone"), 5u);
		Worker.m_Clock.f_Advance(3600);
		Worker.f_Cycles(1);

		// Server down: not collected; that LDAP connection is closed, the session kept, mailed at once.
		CLDAPConnection *pPrimary = Worker.m_pObject->f_PrimaryConnections().f_GetFirstMember();
		Worker.m_Sync.m_fRun = [pPrimary](ICIntegrationServices &) { throw CLDAPException(__FILE__, __LINE__, "Server down", pPrimary, 81); };
		Worker.m_Clock.f_Advance(1);
		Worker.f_Cycles(1);
		EXPECT_EQ(pPrimary->f_GetHandle(), nullptr);
		EXPECT_NE(Worker.m_pObject->f_Session(), nullptr);
		Worker.f_WindDown();

		auto Reports = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		int nGone = 0, nDown = 0;
		for (auto &Mail : Reports)
		{
			nGone += Mail["text/plain"].find("No such object: ou=gone") != std::string::npos;
			nDown += Mail["text/plain"].find("Server down") != std::string::npos;
		}
		EXPECT_EQ(nGone, 2) << "once in the first hour, once after it";
		EXPECT_EQ(nDown, 1);
	}

	// A pause ends the worker and a resume runs it again on the same object: settings, LDAP connections
	// and the start-up report are new, the report bookkeeping is not.
	TEST(Worker, ReportBookkeepingSurvivesPauseAndResume)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + fg_LDAPNode(std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword)));
		Worker.m_Sync.m_fRun = [](ICIntegrationServices &_Services) {
			_Services.f_AddErrorToReport(CLDAPException(__FILE__, __LINE__, "Insufficient access: ou=kept", nullptr, 50));
		};
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		Worker.m_pObject->f_WindDownOnCaller();
		EXPECT_TRUE(Worker.m_pObject->f_PrimaryConnections().f_IsEmpty());

		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		EXPECT_NE(Worker.m_pObject->f_PrimaryConnections().f_GetFirstMember(), nullptr);
		// The next synchronisation time survives too: due 60 s after the first run.
		Worker.m_Clock.f_Advance(60);
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		Worker.m_Clock.f_Advance(1);
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 2);
		Worker.f_WindDown();
		EXPECT_EQ(fg_Count(Worker.f_Log(), "Insufficient access: ou=kept"), 2u);
		int nMailed = 0;
		for (auto &Mail : fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report"))
			nMailed += Mail["text/plain"].find("Insufficient access: ou=kept") != std::string::npos;
		EXPECT_EQ(nMailed, 1) << "the same text within the hour is not mailed again after a resume";
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Startup Report").size(), 2u);
	}

	// The stop does not wait for the mail queue: a mail server that is down costs the wind-down nothing
	// (it waited up to 10 s before), and the mails are in the spool, sent by the next start.
	TEST(Worker, StopDoesNotWaitForTheMailQueue)
	{
		NVelTest::CWinSockUser WinSock;
		NVelTest::CRefusingPort const Refusing;
		CWorkerFixture Worker(fg_ServerSettings(fg_DeadMailSettings(Refusing.f_GetPort())));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_pObject->f_Mailer().f_GetPendingCount(), 1) << "the start-up report waits for the mail server";
		auto Start = std::chrono::steady_clock::now();
		Worker.m_pObject->f_WindDownOnCaller();
		Worker.f_NewObject();
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		// Not a timing of the code: the bound tells "waited for the queue" (10 s) from "did not".
		EXPECT_LT(Seconds, 5.0);
		EXPECT_NE(NVelTest::fg_ReadRaw(Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat")).find("Corvane Auth Integration Startup Report"),
			std::string::npos);

		Worker.f_WriteSettings(fg_ServerSettings(fg_MailSettings()));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_WindDown();
		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Startup Report").size(), 2u) << "the kept one and the new one";
	}

	// A spool that cannot be written (a folder in its way): a stop logs each mail it could not keep,
	// once even when an overdue stop came first, and the next start mails their list to the
	// administrator.
	TEST(Worker, MailsAStopCouldNotKeepAreLoggedAndReported)
	{
		NVelTest::CWinSockUser WinSock;
		NVelTest::CRefusingPort const Refusing;
		CWorkerFixture Worker(fg_ServerSettings(fg_DeadMailSettings(Refusing.f_GetPort())));
		CreateDirectoryW(Worker.m_Folder.f_WindowsOf("Log").c_str(), nullptr);
		ASSERT_TRUE(CreateDirectoryW(Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat").c_str(), nullptr));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		Worker.m_pObject->f_OnStopOverdue(CStr("The integration did not stop in time."));
		Worker.m_pObject->f_WindDownOnCaller();
		Worker.f_NewObject();
		std::string Lost = "EMAIL LOST! The mail to admin@vel.test with the subject 'Corvane Auth Integration Startup Report' could not be kept for "
						   "the next start (the mail spool could not be written); the next start reports it to the administrator.";
		EXPECT_EQ(fg_Count(Worker.f_Log(), Lost), 1u) << Worker.f_Log();

		ASSERT_TRUE(RemoveDirectoryW(Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat").c_str()));
		Worker.f_WriteSettings(fg_ServerSettings(fg_MailSettings()));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_WindDown();
		auto Reports = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Lost Mail Report");
		ASSERT_EQ(Reports.size(), 1u);
		EXPECT_EQ(Reports[0]["rcpt_tos"], "admin@vel.test");
		EXPECT_NE(Reports[0]["text/plain"].find("admin@vel.test\tCorvane Auth Integration Startup Report"), std::string::npos) << Reports[0]["text/plain"];
		EXPECT_FALSE(NVelTest::fg_Exists(Worker.m_Folder.f_WindowsOf("Log/EmailSpoolLost.txt")));
	}

	// The mails a given server received after _FromIndex, by subject.
	std::vector<CSMTPServerPeer::CFields> fg_ServerMails(CSMTPServerPeer &_Server, int _FromIndex, std::string const &_Subject)
	{
		std::vector<CSMTPServerPeer::CFields> Mails;
		for (int i = _FromIndex + 1; i <= _Server.f_GetMessageCount(); ++i)
		{
			auto Fields = _Server.f_WaitForMessage(i, 5.0);
			if (Fields && (_Subject.empty() || (*Fields)["header.Subject"] == _Subject))
				Mails.push_back(*Fields);
		}
		return Mails;
	}

	// A welcome mail that can never be delivered takes its account's initial password with it. However it
	// is lost (refused for good, larger than the server takes, in a spool overwritten with junk), the
	// service's log gets one line per mail that names the account and never the password, and the
	// administrator exactly one Lost Mail Report that names every such account; zeros written behind
	// the records of a sound spool lose nothing, and nothing is reported.
	TEST(Worker, LostInitialPasswordsAreLoggedAndReportedOnce)
	{
		enum EHow
		{
			EHow_Refused, // the mail server refuses the welcome mails
			EHow_Junk,    // the spool that holds them is overwritten with junk before the next start
			EHow_Zeros,   // 100 MB of zeros are written behind its records before the next start
		};
		struct CRow
		{
			char const *m_pName;
			std::string m_Faults;
			EHow m_How;
			std::string m_Why; // in each account's line
			bool m_bLost;
			bool m_bReportRefused = false; // the administrator's address is refused too
		};
		using P = CSMTPServerPeer;
		std::vector<CRow> Rows = {
			{"550 to RCPT TO", P::fs_Fault("rcpt", 550, 100, "@users.test"), EHow_Refused,
				"will not be delivered: the mail server answered RCPT TO with '550 test fault'.", true},
			{"550 to the end of the data", P::fs_Fault("dataend", 550, 100, "@users.test"), EHow_Refused,
				"will not be delivered: the mail server answered the message with '550 test fault'.", true},
			{"larger than the SIZE the server announces", P::fs_SizeLimit(12000, true), EHow_Refused,
				"will not be delivered: the message of ", true},
			{"a spool overwritten with junk", "", EHow_Junk, "was in the mail spool, whose record of it is damaged: it is not sent.", true},
			{"100 MB of zeros behind the spool's records", "", EHow_Zeros, "", false},
			// The report cannot go either: its line names the accounts, and its list waits in the log folder.
			{"550 to RCPT TO of every address", P::fs_Fault("rcpt", 550, 100), EHow_Refused,
				"will not be delivered: the mail server answered RCPT TO with '550 test fault'.", true, true},
		};
		char const *Accounts[] = {"Anne", "Bob", "Carl"};
		std::string const Subject = "Corvane Auth Integration Lost Mail Report";
		for (auto const &Row : Rows)
		{
			SCOPED_TRACE(Row.m_pName);
			CSMTPServerPeer Server("plain", {}, {}, {}, {}, Row.m_Faults);
			ASSERT_TRUE(Server.f_IsReady()) << Server.f_Log();
			std::string const LiveMail =
				"EmailServer 127.0.0.1\nEmailServerPort " + std::to_string(Server.f_GetPort()) + "\nEmailSendAdminEmailsTo admin@vel.test\n";
			NVelTest::CWinSockUser WinSock;
			NVelTest::CRefusingPort const Refusing;
			CWorkerFixture Worker(fg_ServerSettings((Row.m_How == EHow_Refused ? LiveMail : fg_DeadMailSettings(Refusing.f_GetPort())) + "UpdateInterval 0\n"));
			// One run queues a welcome mail for each account, as the synchronisation does.
			bool bSent = false;
			Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) {
				if (bSent)
					return;
				bSent = true;
				for (char const *pAccount : Accounts)
				{
					CSyncMailUser User;
					User.m_Name = pAccount;
					User.m_Email = CStr(pAccount) + "@users.test";
					User.m_WelcomeSubject = "Welcome to Corvane";
					// Larger than the SIZE of its row; the reports are not.
					User.m_WelcomeText = CStr("Your account {2} on {1}: password {3}\r\n") + CStr(std::string(16000, 'x').c_str());
					User.m_SendPasswordEmailToAdmin = 0;
					CSyncMailCommon Common;
					Common.m_AdminAddress = _Services.f_AdminAddress();
					EXPECT_EQ(fg_SendSyncMails(_Services,
								  fg_BuildWelcomeMails(User, Common, CStr(pAccount), User.m_Email, CStr("Initial-") + pAccount + "-7Qz", 1)),
						true);
				}
			};
			ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
			Worker.m_Clock.f_Advance(1);
			Worker.f_Cycles(1);
			ASSERT_TRUE(bSent);
			if (Row.m_How != EHow_Refused)
			{
				EXPECT_EQ(Worker.m_pObject->f_Mailer().f_GetPendingCount(), 4) << "the start-up report and the welcome mails wait in the spool";
				Worker.m_pObject->f_WindDownOnCaller();
				Worker.f_NewObject();
				std::wstring const SpoolPath = Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat");
				std::string Spool = NVelTest::fg_ReadRaw(SpoolPath);
				ASSERT_NE(Spool.find("Initial-Anne-7Qz"), std::string::npos) << "the welcome mails are in the spool";
				if (Row.m_How == EHow_Junk)
				{
					uint32_t Seed = 12345;
					for (char &Byte : Spool)
					{
						Seed = Seed * 1103515245u + 12345u;
						Byte = char(Seed >> 24);
					}
				}
				else
					Spool.append(100 * 1024 * 1024, '\0');
				ASSERT_TRUE(NVelTest::fg_WriteRaw(SpoolPath, Spool));
				Worker.f_WriteSettings(fg_ServerSettings(LiveMail + "UpdateInterval 0\n"));
				ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
			}
			// Losses while running are reported a moment after the last of them.
			size_t nExpected = Row.m_How == EHow_Zeros ? 3u : 1u;
			std::string const Expected = Row.m_How == EHow_Zeros ? std::string("Welcome to Corvane") : Subject;
			std::string const ReportRefused = "EMAIL DISCARDED! The Lost Mail Report to admin@vel.test will not be delivered: the mail server answered RCPT "
											  "TO with '550 test fault'. The accounts it named still need a new password: Anne, Bob, Carl. Its list is kept "
											  "in the log folder and mailed again at the next start.";
			EXPECT_TRUE(Worker.f_CycleUntil(
				[&] {
					return Row.m_bReportRefused ? Worker.f_Log().find(ReportRefused) != std::string::npos
												: fg_ServerMails(Server, 0, Expected).size() >= nExpected;
				},
				60.0))
				<< Worker.f_Log();
			Worker.f_WindDown();
			std::string Log = Worker.f_Log();

			auto Reports = fg_ServerMails(Server, 0, Subject);
			ASSERT_EQ(Reports.size(), Row.m_bLost && !Row.m_bReportRefused ? 1u : 0u) << Log;
			EXPECT_EQ(fg_Count(Log, "EMAIL DISCARDED! The Lost Mail Report"), Row.m_bReportRefused ? 1u : 0u) << "tried once, never reported in turn\n" << Log;
			if (Row.m_bReportRefused)
			{
				std::string Note = NVelTest::fg_ReadRaw(Worker.m_Folder.f_WindowsOf("Log/EmailSpoolLost.txt"));
				for (char const *pAccount : Accounts)
				{
					EXPECT_NE(Note.find(std::string("\trefused\tP\t") + pAccount + "\r\n"), std::string::npos) << Note;
				}
				EXPECT_EQ(Note.find("Initial-"), std::string::npos) << Note;
				// A mail without a password gets its line as well.
				EXPECT_EQ(fg_Count(Log, "EMAIL DISCARDED! The mail to admin@vel.test with the subject 'Corvane Auth Integration Startup Report' will "
										"not be delivered: the mail server answered RCPT TO with '550 test fault'."),
					1u)
					<< Log;
			}
			for (auto &Report : Reports)
			{
				EXPECT_EQ(Report["rcpt_tos"], "admin@vel.test");
				EXPECT_EQ(Report["header.Importance"], "High");
				std::string Text = Report["text/plain"];
				EXPECT_NE(Text.find("Each of them needs a new password, set on the server and told to its user, unless a copy of its welcome mail "
									"reached you: Anne, Bob, Carl."),
					std::string::npos)
					<< Text;
				for (char const *pAccount : Accounts)
				{
					EXPECT_EQ(fg_Count(Text, std::string("it carried the initial password of the account '") + pAccount + "'"), 1u) << Text;
				}
				EXPECT_EQ(Text.find("Initial-"), std::string::npos) << "never a password: " << Text;
				EXPECT_EQ(Report["text/html"].find("Initial-"), std::string::npos);
			}
			for (char const *pAccount : Accounts)
			{
				std::string Address = fg_Std(CStr(pAccount)) + "@users.test";
				std::string Line = (Row.m_How == EHow_Junk ? "EMAIL LOST! The mail to " : "EMAIL DISCARDED! The mail to ") + Address
					+ " with the subject 'Welcome to Corvane' " + Row.m_Why;
				EXPECT_EQ(fg_Count(Log, Line), Row.m_bLost ? 1u : 0u) << Line << "\n" << Log;
				std::string Account = std::string("It carried the initial password of the account '") + pAccount
					+ "': that account's password must be set anew. The administrator is sent a Lost Mail Report that lists it.";
				EXPECT_EQ(fg_Count(Log, Account), Row.m_bLost ? 1u : 0u) << Log;
			}
			EXPECT_EQ(Log.find("Initial-"), std::string::npos) << "never a password in the log";
			if (Row.m_How == EHow_Junk)
			{
				// The start-up report the junk held is named too, by the names journal.
				EXPECT_NE(Reports[0]["text/plain"].find("admin@vel.test\tCorvane Auth Integration Startup Report\tits record in the damaged spool"),
					std::string::npos)
					<< Reports[0]["text/plain"];
			}
			if (Row.m_How == EHow_Zeros)
			{
				EXPECT_NE(Log.find("The mail spool was found damaged at this start:"), std::string::npos) << Log;
				EXPECT_EQ(Log.find("EMAIL LOST!"), std::string::npos) << Log;
				EXPECT_EQ(fg_ServerMails(Server, 0, "Corvane Auth Integration Startup Report").size(), 2u) << "the kept one and the new one";
			}
			if (Row.m_How != EHow_Refused)
			{
				// Set aside under a name of its own for a person to look at.
				WIN32_FIND_DATAW Data;
				HANDLE hFind = FindFirstFileW(Worker.m_Folder.f_WindowsOf("Log/EmailSpool.dat.damaged-*").c_str(), &Data);
				EXPECT_NE(hFind, INVALID_HANDLE_VALUE);
				if (hFind != INVALID_HANDLE_VALUE)
					FindClose(hFind);
			}
			if (!Row.m_bReportRefused)
			{
				EXPECT_FALSE(NVelTest::fg_Exists(Worker.m_Folder.f_WindowsOf("Log/EmailSpoolLost.txt"))) << "the list is in the report that went";
			}
		}
	}

	TEST(Worker, UninstallPublishesAfterEachSessionAndNeverSynchronises)
	{
		CWorkerFixture Worker(fg_ServerSettings("Uninstall 1\nUpdateInterval 0\n"));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(3);
		EXPECT_EQ(g_Publication.m_nCalls, 1);
		EXPECT_EQ(g_Publication.m_nUninstall, 1);
		fg_Sim().f_ControlOk(R"({"control":"drop"})");
		ASSERT_TRUE(Worker.f_CycleUntil([&] { return g_Publication.m_nCalls == 2; })) << Worker.f_Log();
		EXPECT_EQ(g_Publication.m_nUninstall, 2);
		Worker.m_Clock.f_Advance(10);
		Worker.f_Cycles(3);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 0);
		EXPECT_NE(Worker.m_pObject->f_Session(), nullptr) << "the session is kept";
		Worker.m_pObject->f_WindDownOnCaller();
	}

	TEST(Worker, WithoutSynchronisationInTheBuild)
	{
		CWorkerFixture Worker(fg_ServerSettings("UpdateInterval 0\n"), false);
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		for (int i = 0; i < 3; ++i)
		{
			Worker.m_Clock.f_Advance(1);
			Worker.f_Cycles(1);
		}
		EXPECT_EQ(fg_Count(Worker.f_Log(), "Directory synchronisation is not part of this build."), 1u);
		Worker.m_pObject->f_WindDownOnCaller();
	}

	TEST(Worker, SlowSynchronisationIsLogged)
	{
		CWorkerFixture Worker(fg_ServerSettings());
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.m_Sync.m_fRun = [](ICIntegrationServices &) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
		Worker.f_Cycles(1);
		EXPECT_EQ(Worker.m_Sync.m_nRuns, 1);
		EXPECT_TRUE(std::regex_search(Worker.f_Log(), std::regex(R"(: Processing of 'Do full sync' took excessive time: \d+\.\d{10} seconds\.\r\n)")))
			<< Worker.f_Log();
		Worker.m_pObject->f_WindDownOnCaller();
	}

	// Packets on the channel without login handlers, the refused registration and the mail limit of a
	// client's exceptions.
	TEST(Worker, ChannelCallbacks)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings()));
		ASSERT_TRUE(Worker.m_pObject->f_StartUpOnCaller());
		Worker.f_Cycles(1);
		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		auto fSend = [&](std::string const &_Bytes) { fg_ClientSend(Client, _Bytes); };

		// A password start packet: answered with a failure, the protocol ended with nobody.
		fSend(fg_PasswordStartPacket(77, "alice", "pw"));
		std::string Inbox;
		ASSERT_TRUE(Worker.f_CycleUntil([&] {
			Inbox += fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}");
			return Inbox.find("\"packet\":\"") != std::string::npos;
		}));
		std::string Packet = fg_Base64Decode(fg_JsonString(Inbox, "packet"));
		auto Decoded = fg_DecodePacket(Packet.data(), NVel::mint(Packet.size()));
		ASSERT_TRUE(Decoded.m_bValid);
		EXPECT_EQ(Decoded.m_Packet.m_Header.m_MessageType, NMessages::EMessageType_Failure);
		EXPECT_EQ(Decoded.m_Packet.m_Header.m_ProtocolInstance, 77u);
		EXPECT_EQ(fg_Std(Decoded.m_Packet.m_Text), "Authentication is not available");
		std::string State = fg_Sim().f_ControlOk(R"({"control":"state"})");
		EXPECT_NE(State.find("\"protocol_ends\":[{\"channel\":\"corvane.authintegration\",\"key\":\"\",\"resource\":0,\"client\":" + std::to_string(Client)),
			std::string::npos)
			<< State;

		// A short packet, three times: logged each time, mailed once in the hour, again after it.
		for (int i = 0; i < 3; ++i)
		{
			if (i == 2)
				Worker.m_Clock.f_Advance(3601);
			fSend("\x02\x00\x00");
			ASSERT_TRUE(Worker.f_CycleUntil([&] { return fg_Count(Worker.f_Log(), "End of stream Overrun") >= size_t(i + 1); }));
		}

		// The server refuses credential resolution: logged and mailed.
		fg_Sim().f_ControlOk(R"({"control":"set","key":"refused_services","value":1})");
		fg_Sim().f_ControlOk(R"({"control":"drop"})");
		ASSERT_TRUE(Worker.f_CycleUntil([&] { return Worker.f_Log().find("Failed to register authentication channel") != std::string::npos; }))
			<< Worker.f_Log();
		fg_Sim().f_ControlOk(R"({"control":"set","key":"refused_services","value":0})");
		Worker.f_WindDown();

		EXPECT_EQ(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Notification").size(), 2u);
		auto Errors = fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report");
		bool bRefusal = false;
		for (auto &Mail : Errors)
			bRefusal |= Mail["text/plain"].find("Failed to register as a listener of the 'corvane.authintegration' communication channel") != std::string::npos;
		EXPECT_TRUE(bRefusal);
	}

	// A login that arrives while a run is under way is answered at the run's next safe point, however
	// short the time since the SDK's last processing: the SDK's request for processing is what counts.
	// (Here the unasked processing waits an hour, so only the request can make the safe point process.)
	TEST(Worker, ASafePointProcessesWhenTheSDKAsks)
	{
		CWorkerFixture Worker(fg_ServerSettings(), CWorkerFixture::EParts_ProbeSync, true, 3600.0);
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		ASSERT_TRUE(Object.f_StartUpOnCaller());
		Worker.f_Cycles(1);
		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		auto fInbox = [&] { return fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}"); };

		fg_ClientSend(Client, fg_PasswordStartPacket(78, "alice", "pw"));
		ASSERT_TRUE(fg_WaitFor([&] { return Object.f_IsProcessingRequested(); }, 30.0)) << "the SDK never asked for processing";
		Object.f_SafePoint();
		// The answer went out inside that safe point (the SDK's send is a call that waits for the server).
		std::string Inbox = fInbox();
		EXPECT_NE(Inbox.find("\"packet\":\""), std::string::npos) << Inbox << Worker.f_Log();
		EXPECT_EQ(Object.f_GetInvariantFault(), nullptr);
		Object.f_WindDownOnCaller();
	}

	// ---------------------------------------------------------------------------------------------
	// The worker thread itself.

	std::string fg_ReadLogFiles(CTempFolder const &_Folder)
	{
		std::string Text;
		WIN32_FIND_DATAW Data;
		HANDLE hFind = FindFirstFileW(_Folder.f_WindowsOf("Log\\*.log").c_str(), &Data);
		if (hFind == INVALID_HANDLE_VALUE)
			return Text;
		do
		{
			std::wstring Name = Data.cFileName;
			Text += NVelTest::fg_ReadRaw(_Folder.f_WindowsOf("Log\\" + std::string(Name.begin(), Name.end())));
		} while (FindNextFileW(hFind, &Data));
		FindClose(hFind);
		return Text;
	}

	TEST(WorkerThread, SettingsSyntaxErrorIsReportedAndReadAgainPauseResumeRereads)
	{
		std::string Good = fg_ServerSettings(fg_MailSettings() + "EmailServerLoginPassword smtp-secret\n"
			+ fg_LDAPNode(std::string(CSlapd::mc_pRootDN) + ":" + CSlapd::mc_pRootPassword));
		auto Worker = std::make_unique<CWorkerFixture>(Good);
		CVXAuthIntegration_ServiceInternal &Object = *Worker->m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitForMail(Worker->m_MailBase, "Corvane Auth Integration Startup Report")) << Worker->f_Log();
		ASSERT_TRUE(fg_WaitFor([] { return fg_ReadChannel().m_bRegistered; }));

		// Pause, break the file, resume: reported with file and line, by mail too (the mail server of the
		// last settings that parsed), no start-up report, and the worker keeps running.
		Object.f_Stop(true);
		EXPECT_TRUE(fg_WaitSessions(0));
		Worker->f_WriteSettings("CorvaneHost {\n");
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(Worker->f_WaitForLog("AuthIntegrationSettings(1): No matching '}' found")) << Worker->f_Log();
		auto Error = fg_WaitForMail(Worker->m_MailBase, "Corvane Auth Integration Error Report");
		ASSERT_TRUE(Error);
		EXPECT_NE((*Error)["text/plain"].find("AuthIntegrationSettings(1): No matching '}' found"), std::string::npos);
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		EXPECT_EQ(Object.f_GetState(), NVel::NThread::CThread::EState_Running);
		EXPECT_EQ(fg_Count(Worker->f_Log(), "An exception occurred parsing settings file."), 1u) << "one report per distinct error";
		EXPECT_EQ(fg_Mails(Worker->m_MailBase, "Corvane Auth Integration Startup Report").size(), 1u);
		EXPECT_FALSE(fg_ReadChannel().m_bRegistered);

		// Mended while running: read again, started up with the new settings.
		Worker->f_WriteSettings(Good + "AuthenticationServiceDescription \"after the mend\"\n");
		ASSERT_TRUE(Worker->f_WaitForLog("The settings file parses now.")) << Worker->f_Log();
		ASSERT_TRUE(fg_WaitFor([] { return fg_ReadChannel().m_Description == "after the mend"; })) << Worker->f_Log();
		ASSERT_TRUE(fg_WaitFor([&] { return fg_Mails(Worker->m_MailBase, "Corvane Auth Integration Startup Report").size() == 2; }));
		int nPrimary = 0;
		for (auto &Connection : Object.f_PrimaryConnections())
			nPrimary += Connection.f_IsBound();
		EXPECT_EQ(nPrimary, 1) << "the LDAP connections are built again";

		CTempFolder const &Folder = Worker->m_Folder;
		std::string Console = Worker->f_Log();
		// Deleting the object stops the worker, which closes the session and flushes the log.
		Object.f_Stop(true);
		EXPECT_TRUE(fg_WaitSessions(0));
		std::string File = fg_ReadLogFiles(Folder);
		EXPECT_TRUE(std::regex_search(File, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: The integration has stopped\.\r\n)"))) << File;
		EXPECT_TRUE(std::regex_search(File, std::regex(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: Corvane Auth Integration .* starting up on)")))
			<< File;
		EXPECT_EQ(File.find("sdkpass"), std::string::npos);
		EXPECT_EQ(File.find("smtp-secret"), std::string::npos);
		EXPECT_EQ(File.find("admin-secret"), std::string::npos);
		// Console-only lines stay out of the file.
		EXPECT_NE(Console.find("Opened session to database db"), std::string::npos);
		EXPECT_EQ(File.find("Opened session to database db"), std::string::npos);
		Worker.reset();
	}

	// A stop request during a long run ends it at the next safe point: the worker stops within seconds
	// rather than at the end of the run, reports no error, and the next start runs the synchronisation
	// again at once (the clock has not moved, so only the interrupted run makes it due).
	TEST(WorkerThread, StopDuringALongRunEndsAtTheNextSafePoint)
	{
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings()));
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) { fg_LongRun(_Services, Worker.m_Sync, 60.0); };
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return Worker.m_Sync.m_nCalls > 100; }, 30.0)) << Worker.f_Log();

		auto Start = std::chrono::steady_clock::now();
		Object.f_Stop(true);
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		EXPECT_LT(Seconds, 15.0) << "the stop waited for the run";
		EXPECT_EQ(Worker.m_Sync.m_nStopped, 1);
		EXPECT_EQ(Worker.m_Sync.m_nCompleted, 0);
		EXPECT_EQ(Object.f_GetInvariantFault(), nullptr);
		std::string Log = Worker.f_Log();
		EXPECT_NE(Log.find(mc_pRunStopped), std::string::npos) << Log;
		EXPECT_NE(Log.find(mc_pWorkerStopped), std::string::npos) << Log;
		EXPECT_EQ(Log.find("An exception occurred during processing"), std::string::npos) << Log;
		EXPECT_TRUE(fg_WaitSessions(0));

		Worker.m_Sync.m_fRun = nullptr;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		EXPECT_TRUE(fg_WaitFor([&] { return Worker.m_Sync.m_nRuns == 2; })) << Worker.f_Log();
		Object.f_Stop(true);
		EXPECT_TRUE(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report").empty());
	}

	// A login packet that arrives during a long run is answered at the run's next safe point, while the
	// run goes on (without login handlers in this build the answer is the failure packet).
	TEST(WorkerThread, PacketDuringALongRunIsAnsweredWhileTheRunGoesOn)
	{
		CWorkerFixture Worker(fg_ServerSettings());
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) { fg_LongRun(_Services, Worker.m_Sync, 60.0); };
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return Worker.m_Sync.m_nCalls > 50; }, 30.0)) << Worker.f_Log();

		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		auto Sent = std::chrono::steady_clock::now();
		fg_ClientSend(Client, fg_PasswordStartPacket(91, "alice", "pw"));
		std::string Inbox;
		bool bInRunWhenAnswered = false;
		ASSERT_TRUE(fg_WaitFor([&] {
			bool bInRun = Worker.m_Sync.m_bInRun;
			Inbox += fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}");
			bInRunWhenAnswered = bInRun;
			return Inbox.find("\"packet\":\"") != std::string::npos;
		}, 90.0)) << Worker.f_Log();
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Sent).count();
		EXPECT_TRUE(bInRunWhenAnswered) << "answered only after the run, " << Seconds << " s after it was sent";
		std::printf("  answered %.3f s after it was sent\n", Seconds);
		std::string Packet = fg_Base64Decode(fg_JsonString(Inbox, "packet"));
		auto Decoded = fg_DecodePacket(Packet.data(), NVel::mint(Packet.size()));
		ASSERT_TRUE(Decoded.m_bValid);
		EXPECT_EQ(Decoded.m_Packet.m_Header.m_MessageType, NMessages::EMessageType_Failure);
		EXPECT_EQ(Decoded.m_Packet.m_Header.m_ProtocolInstance, 91u);
		Object.f_Stop(true);
		EXPECT_EQ(Worker.m_Sync.m_nStopped, 1);
	}

	// Before the session's first run has read the directories there is nothing to answer from: a login
	// waits for the reading instead of being refused by empty tables (here the probe never opens the
	// logins, so the login waits for the run's end).
	TEST(WorkerThread, PacketDuringTheSessionsFirstRunWaitsForItsEnd)
	{
		CWorkerFixture Worker(fg_ServerSettings());
		Worker.m_Sync.m_bLoginsOpen = false;
		Worker.m_Sync.m_fRun = [&](ICIntegrationServices &_Services) { fg_LongRun(_Services, Worker.m_Sync, 4.0); };
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return Worker.m_Sync.m_nCalls > 50; }, 30.0)) << Worker.f_Log();

		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		fg_ClientSend(Client, fg_PasswordStartPacket(92, "alice", "pw"));
		std::string Inbox;
		int nCompletedWhenAnswered = 0;
		// The run takes seconds after the packet is sent; an answer from inside it is seen long before
		// it completes.
		ASSERT_TRUE(fg_WaitFor([&] {
			Inbox += fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}");
			bool bAnswered = Inbox.find("\"packet\":\"") != std::string::npos;
			if (bAnswered)
				nCompletedWhenAnswered = Worker.m_Sync.m_nCompleted;
			return bAnswered;
		}, 90.0)) << Worker.f_Log();
		EXPECT_GE(nCompletedWhenAnswered, 1) << "answered inside the first run, from tables not yet read";
		EXPECT_GT(Object.f_GetRunCounts().m_nSafePoints, 50) << "the run reached its safe points";
		Object.f_Stop(true);
	}

	// While the login backs off the worker still wakes every 0.1 s, tries nothing (the test's clock does
	// not move) and a stop ends it at once.
	TEST(WorkerThread, StopWhileTheLoginBacksOff)
	{
		NVelTest::CRefusingPort const Refusing;
		CWorkerFixture Worker("CorvaneHost 127.0.0.1\nCorvanePort " + std::to_string(Refusing.f_GetPort()) + "\n");
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(Worker.f_WaitForLog(mc_pAttemptLine)) << Worker.f_Log();
		// A second's worth of cycles (ten of them) sees no further attempt.
		std::this_thread::sleep_for(std::chrono::seconds(1));
		Object.f_Stop(true);
		EXPECT_EQ(fg_Count(Worker.f_Log(), mc_pAttemptLine), 1u) << Worker.f_Log();
		EXPECT_NE(Worker.f_Log().find(mc_pWorkerStopped), std::string::npos);
	}

	// The worker's log without the search-result lines of a large directory (for failure messages).
	std::string fg_LogWithoutSearchResults(std::string const &_Log)
	{
		std::string Kept;
		for (size_t Start = 0; Start < _Log.size();)
		{
			size_t End = _Log.find('\n', Start);
			End = End == std::string::npos ? _Log.size() : End + 1;
			std::string Line = _Log.substr(Start, End - Start);
			if (Line.find("LDAP User: ") == std::string::npos && Line.find("LDAP Group: ") == std::string::npos && Line.rfind("\t", 0) != 0)
				Kept += Line;
			Start = End;
		}
		return Kept;
	}

	// A directory of its own for the program's synchronisation: _nUsers people "<prefix>NNNNN" with GUIDs
	// of their own (another prefix byte gives another set), and the "LDAPServer" node whose user query
	// creates and pairs a resource for each.
	struct CRealDirectory
	{
		CRealDirectory(char const *_pPrefix, int _nUsers, std::string const &_Extra = {})
		{
			std::string const People = "ou=People," + std::string(CSlapd::mc_pSuffix);
			std::string Ldif = "dn: " + People + "\nobjectClass: organizationalUnit\nou: People\n\n";
			char Name[32];
			for (int i = 0; i < _nUsers; ++i)
			{
				snprintf(Name, sizeof(Name), "%s%05d", _pPrefix, i);
				std::string GUID(16, '\0');
				GUID[0] = _pPrefix[0];
				memcpy(&GUID[4], &i, sizeof(i));
				GUID[15] = '\x7e';
				Ldif += std::string("dn: cn=") + Name + "," + People + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + Name
					+ "\nsn: " + Name + "\nobjectGUID:: " + CSlapd::fs_Base64(GUID) + "\n\n";
			}
			m_Slapd.f_AddLdif(Ldif + _Extra);
			m_Node = "LDAPServer\n{\n\tServers 127.0.0.1\n\tServersPort " + std::to_string(m_Slapd.f_Port())
				+ "\n\tServersSigning 0\n\tServersEncrypt 0\n\tBindMethod Simple\n\tBindDN \"" + CSlapd::mc_pRootDN + ":" + CSlapd::mc_pRootPassword
				+ "\"\n\tAutocreateResources\n\t{\n\t\tSearchBase \"" + People
				+ "\"\n\t\tSearchScope SubTree\n\t\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\t\tResourceNameAttribute cn\n\t\t"
				  "ResourceGUIDAttribute objectGUID\n\t}\n}\n";
			// What the server answers for settings nobody has set: the definition's defaults.
			for (char const *pDefault : {R"("corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton","value":"Unset")",
					 R"("corvane.authintegration.settings/LDAPGUID/AUTHMETHODS","value":"$-1")"})
				fg_Sim().f_ControlOk(std::string(R"({"control":"set_default","identifier":"corvane.authintegration","path":)") + pDefault + "}");
		}

		CSlapd m_Slapd;
		std::string m_Node;
	};

	// A user query whose SearchBase the directory does not hold (mistyped) ends the run with an Error
	// Report that names the base and the error and says what to check, in the words the failure line of a
	// login the same mistake stopped gives; the login is answered as the directory's failure.
	TEST(WorkerThread, AMistypedSearchBaseIsReportedWithItsRemedy)
	{
		std::string const Mistyped = "ou=Peopel," + std::string(CSlapd::mc_pSuffix);
		std::string const Remedy = " - No Such Object (the server holds no entry at that BaseDN, or none the service's account may read: check the "
								   "SearchBase of the query, which may be mistyped)";
		CRealDirectory Directory("m", 3);
		std::string Node = Directory.m_Node;
		size_t Base = Node.find("SearchBase \"ou=People,");
		ASSERT_NE(Base, std::string::npos);
		Node.replace(Base + 12, 9, "ou=Peopel");
		int const MailBase = fg_SMTP().f_GetMessageCount();
		CWorkerFixture Worker(fg_ServerSettings(fg_MailSettings() + "UpdateInterval 3600\n" + Node), CWorkerFixture::EParts_Real);
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		auto Report = fg_WaitForMail(MailBase, "Corvane Auth Integration Error Report", 300.0);
		ASSERT_TRUE(Report) << Worker.f_Log();
		std::string const &Text = (*Report)["text/plain"];
		EXPECT_NE(Text.find("An exception occurred during processing. The Error(s) was:"), std::string::npos) << Text;
		EXPECT_NE(Text.find("BaseDN: '" + Mistyped + "'"), std::string::npos) << Text;
		EXPECT_NE(Text.find(Remedy), std::string::npos) << Text;

		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		fg_ClientSend(Client, fg_PasswordStartPacket(77, "m00001", "any-pw"));
		std::string Inbox;
		ASSERT_TRUE(fg_WaitFor(
			[&] {
				Inbox += fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}");
				return Inbox.find("\"packet\":\"") != std::string::npos;
			},
			120.0));
		Object.f_Stop(true);
		std::string Packet = fg_Base64Decode(fg_JsonString(Inbox, "packet"));
		auto Decoded = fg_DecodePacket(Packet.data(), NVel::mint(Packet.size()));
		ASSERT_TRUE(Decoded.m_bValid);
		EXPECT_EQ(fg_Std(Decoded.m_Packet.m_Text), "Authentication failed (the directory could not look the account up)");
		std::string const Log = Worker.f_Log();
		size_t Line = Log.find("Failed authentication attempt: Authentication failed (the directory could not look the account up) (password login of account m00001: ");
		ASSERT_NE(Line, std::string::npos) << Log;
		std::string const FailureLine = Log.substr(Line, Log.find('\n', Line) - Line);
		EXPECT_NE(FailureLine.find("BaseDN: '" + Mistyped + "'"), std::string::npos) << FailureLine;
		EXPECT_NE(FailureLine.find(Remedy), std::string::npos) << FailureLine;
	}

	// A stop during the program's first synchronisation of 2,000 users ends it at the next safe point
	// within seconds, part of the way through the creations; the next start completes the run, and the
	// server then holds exactly one paired resource per user.
	TEST(WorkerThread, StopDuringARealFirstRunAndTheNextStartCompletesIt)
	{
		constexpr int c_nUsers = 2000;
		CRealDirectory Directory("s", c_nUsers);
		NVelTest::CSimCounts Before = NVelTest::fg_SimCounts(fg_Sim());
		CWorkerFixture Worker(fg_ServerSettings("UpdateInterval 3600\n" + Directory.m_Node), CWorkerFixture::EParts_Real);
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return NVelTest::fg_SimCounts(fg_Sim()).m_nResources >= Before.m_nResources + 200; }, 300.0)) << Worker.f_Log();

		auto Start = std::chrono::steady_clock::now();
		Object.f_Stop(true);
		double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
		std::printf("  stopped %.3f s after the request\n", Seconds);
		EXPECT_LT(Seconds, 15.0) << "the stop waited for the run";
		auto Stopped = Object.f_GetRunCounts();
		EXPECT_EQ(Stopped.m_nStarted, 1);
		EXPECT_EQ(Stopped.m_nEnded, 1);
		NVelTest::CSimCounts Midway = NVelTest::fg_SimCounts(fg_Sim());
		EXPECT_LT(Midway.m_nResources, Before.m_nResources + c_nUsers) << "the run had finished before the stop";
		EXPECT_NE(Worker.f_Log().find(mc_pRunStopped), std::string::npos) << Worker.f_Log();
		EXPECT_TRUE(fg_WaitSessions(0));

		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return Object.f_GetRunCounts().m_nEnded >= 2; }, 300.0)) << Worker.f_Log();
		Object.f_Stop(true);
		NVelTest::CSimCounts After = NVelTest::fg_SimCounts(fg_Sim());
		EXPECT_EQ(After.m_nResources, Before.m_nResources + c_nUsers);
		EXPECT_EQ(After.m_nPaired, Before.m_nPaired + c_nUsers);
		EXPECT_TRUE(fg_Mails(Worker.m_MailBase, "Corvane Auth Integration Error Report").empty());
	}

	// A password login during a synchronisation run of a few thousand users is answered at the run's next
	// safe point, from the tables of the last complete run: alice, paired by the first run, logs in while
	// the second reads the directory again. The program's own synchronisation and login handlers against
	// slapd; this needs the synchronisation to reach safe points (and to keep the last complete run's
	// tables for the logins while it reads), and is skipped when it reaches none.
	TEST(WorkerThread, PasswordLoginDuringARealRunIsAnsweredFromTheLastCompleteRun)
	{
		constexpr int c_nUsers = 2000;
		std::string const Alice = "cn=alice,ou=People," + std::string(CSlapd::mc_pSuffix);
		std::string const AliceGUID("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
		CRealDirectory Directory("p", c_nUsers,
			"dn: " + Alice + "\nobjectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: alice\nsn: alice\nsAMAccountName: alice\nuserPrincipalName: "
				+ Alice + "\nuserPassword: alice-pw\nobjectGUID:: " + CSlapd::fs_Base64(AliceGUID) + "\n\n");
		std::string const &Node = Directory.m_Node;

		CWorkerFixture Worker(fg_ServerSettings("UpdateInterval 1\n" + Node), CWorkerFixture::EParts_Real);
		CVXAuthIntegration_ServiceInternal &Object = *Worker.m_pObject;
		Object.f_Start(NVel::NThread::CThread::mc_PriorityNormal, CIntegrationObject::mc_StackSize);
		ASSERT_TRUE(fg_WaitFor([&] { return Object.f_GetRunCounts().m_nEnded >= 1; }, 600.0)) << Worker.f_Log();
		auto First = Object.f_GetRunCounts();
		if (First.m_nSafePoints == 0)
		{
			Object.f_Stop(true);
			GTEST_SKIP() << "the synchronisation reaches no safe point in this build";
		}

		// The name lookup asks the directory for the typed name with the service account's domain appended
		// when the service has one (the Kerberos environment the tests run in may give it one): alice's
		// principal name is made to match what it will ask for.
		NVel::NStr::CWStr Domain = Object.f_ServiceAccountDomain();
		std::string Principal = Alice;
		if (Domain.f_GetLen() > 0)
		{
			Principal += "@";
			for (NVel::mint i = 0; i < Domain.f_GetLen(); ++i)
				Principal += char(Domain.f_GetStr()[i]);
		}
		Directory.m_Slapd.f_ModifyLdif("dn: " + Alice + "\nchangetype: modify\nreplace: userPrincipalName\nuserPrincipalName: " + Principal + "\n");

		// One password login of alice: the answer, and the run counts when it was seen.
		int64_t Client = CSimServer::fs_Number(fg_Sim().f_ControlOk(R"({"control":"open_client"})"), "client");
		struct CAnswer
		{
			bool m_bAnswered = false;
			NMessages::CPacket m_Packet;
			CVXAuthIntegration_ServiceInternal::CRunCounts m_Counts;
			double m_Seconds = 0.0;
		};
		auto fLogin = [&](uint64_t _Instance) {
			CAnswer Answer;
			auto Sent = std::chrono::steady_clock::now();
			fg_ClientSend(Client, fg_PasswordStartPacket(_Instance, Alice.c_str(), "alice-pw"));
			std::string Inbox;
			Answer.m_bAnswered = fg_WaitFor(
				[&] {
					Answer.m_Counts = Object.f_GetRunCounts();
					Inbox += fg_Sim().f_ControlOk("{\"control\":\"client_inbox\",\"client\":" + std::to_string(Client) + "}");
					return Inbox.find("\"packet\":\"") != std::string::npos;
				},
				120.0);
			Answer.m_Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Sent).count();
			std::string Packet = fg_Base64Decode(fg_JsonString(Inbox, "packet"));
			auto Decoded = fg_DecodePacket(Packet.data(), NVel::mint(Packet.size()));
			if (Decoded.m_bValid)
				Answer.m_Packet = Decoded.m_Packet;
			return Answer;
		};
		auto fAccepted = [](CAnswer const &_Answer) {
			return _Answer.m_bAnswered && _Answer.m_Packet.m_Header.m_MessageType == NMessages::EMessageType_PasswordSuccess;
		};

		// Between runs alice logs in: the last complete run knows her. A run that ended early (a read that
		// failed on a loaded machine) leaves no tables for the logins; the next run is awaited then.
		bool bKnown = fAccepted(fLogin(90));
		for (int64_t iRun = 2; iRun <= 4 && !bKnown; ++iRun)
		{
			Worker.m_Clock.f_Advance(2);
			ASSERT_TRUE(fg_WaitFor([&] { return Object.f_GetRunCounts().m_nEnded >= iRun; }, 300.0)) << fg_LogWithoutSearchResults(Worker.f_Log());
			bKnown = fAccepted(fLogin(90 + uint64_t(iRun)));
		}
		ASSERT_TRUE(bKnown) << fg_LogWithoutSearchResults(Worker.f_Log());

		// The next run: the test's clock moves past the update interval; alice logs in while it reads.
		auto Before = Object.f_GetRunCounts();
		Worker.m_Clock.f_Advance(2);
		ASSERT_TRUE(fg_WaitFor([&] {
			auto Counts = Object.f_GetRunCounts();
			return Counts.m_nStarted == Before.m_nStarted + 1 && Counts.m_nSafePoints > Before.m_nSafePoints + 10;
		}, 120.0)) << fg_LogWithoutSearchResults(Worker.f_Log());
		CAnswer During = fLogin(99);
		Object.f_Stop(true);
		ASSERT_TRUE(During.m_bAnswered);
		std::printf("  answered %.3f s after it was sent\n", During.m_Seconds);
		EXPECT_EQ(During.m_Counts.m_nStarted, Before.m_nStarted + 1);
		EXPECT_EQ(During.m_Counts.m_nEnded, Before.m_nEnded) << "answered only after the run had ended";
		EXPECT_EQ(During.m_Packet.m_Header.m_MessageType, NMessages::EMessageType_PasswordSuccess)
			<< fg_Std(During.m_Packet.m_Text) << fg_LogWithoutSearchResults(Worker.f_Log());
		EXPECT_EQ(fg_Std(During.m_Packet.m_Text), "alice");
		EXPECT_EQ(During.m_Packet.m_Header.m_ProtocolInstance, 99u);
	}
}
