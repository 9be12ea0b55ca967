#include "bench_sync_floor.h"

#include "bench_runner.h"

#include "testenv/peer_process.h"
#include "testenv/sim_state.h"
#include "testenv/temp_folder.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

namespace NVelBench
{
	namespace
	{
		constexpr int mc_nCalls = 200;   // calls of one kind per timing
		constexpr int mc_nBaseReads = 200;
		constexpr char const *mc_pPath = "corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";

		// Seconds per call: best of three rounds of _nCalls.
		double fg_PerCall(int _nCalls, std::function<void()> const &_fCall)
		{
			return fg_TimeBest(
					   [&] {
						   for (int i = 0; i < _nCalls; ++i)
							   _fCall();
					   },
					   3)
				/ _nCalls;
		}

		int64_t fg_ConnectionRequests(NAuthIntegration::ICIntegrationServices &_Services)
		{
			int64_t nRequests = 0;
			_Services.f_PrimaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) { nRequests += _Connection.f_GetSearchRequests(); });
			_Services.f_SecondaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) { nRequests += _Connection.f_GetSearchRequests(); });
			return nRequests;
		}
	}

	CCallCounts fg_SimCalls(NVelTest::CSimServer &_Server)
	{
		CCallCounts Calls;
		auto Reply = NVelTest::fg_SimReply(_Server, R"({"control":"calls"})");
		for (auto const &[Name, Count] : Reply.f_Find("calls")->f_Members())
			Calls[Name] = Count.f_Integer();
		return Calls;
	}

	CCallCounts fg_CallDelta(CCallCounts const &_Before, CCallCounts const &_After)
	{
		CCallCounts Delta;
		for (auto const &[Name, Count] : _After)
		{
			auto iBefore = _Before.find(Name);
			int64_t Change = Count - (iBefore == _Before.end() ? 0 : iBefore->second);
			if (Change)
				Delta[Name] = Change;
		}
		return Delta;
	}

	int64_t fg_CallTotal(CCallCounts const &_Calls)
	{
		int64_t Total = 0;
		for (auto const &[Name, Count] : _Calls)
			Total += Count;
		return Total;
	}

	CLDAPRequestCount::CLDAPRequestCount(NAuthIntegration::ICIntegrationServices &_Services)
		: m_Services(_Services)
		, m_RequestsAtStart(fg_ConnectionRequests(_Services))
		, m_pSeen(std::make_shared<CSeen>())
	{
		// Every query is a page search; one with the base scope reads one entry in one request.
		auto fObserve = [&](NAuthIntegration::CLDAPConnection &_Connection) {
			std::shared_ptr<CSeen> pSeen = m_pSeen;
			_Connection.f_SetRequestObserver([pSeen](NAuthIntegration::CStr const &_Base, NAuthIntegration::CStr const &_Filter,
												 NAuthIntegration::CStr const &_Scope, NVel::NContainer::TCVector<NAuthIntegration::CStr> const &_Attributes) {
				char const *pScope = NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "OneLevel") == 0 ? "one"
					: NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "SubTree") == 0                  ? "sub"
																										: "base";
				if (pScope[0] == 'b')
					++pSeen->m_nBaseReads;
				std::string Line = std::string(pScope) + "\t" + _Base.f_GetStr() + "\t" + _Filter.f_GetStr() + "\t";
				for (NVel::umint i = 0; i < _Attributes.f_GetLen(); ++i)
					Line += (i ? "," : "") + std::string(_Attributes[i].f_GetStr());
				pSeen->m_Searches.push_back(Line);
			});
		};
		m_Services.f_PrimaryConnections().f_ForEach(fObserve);
		m_Services.f_SecondaryConnections().f_ForEach(fObserve);
	}

	CLDAPRequestCount::~CLDAPRequestCount()
	{
		auto fForget = [](NAuthIntegration::CLDAPConnection &_Connection) { _Connection.f_SetRequestObserver({}); };
		m_Services.f_PrimaryConnections().f_ForEach(fForget);
		m_Services.f_SecondaryConnections().f_ForEach(fForget);
	}

	int64_t CLDAPRequestCount::f_Requests() const
	{
		return fg_ConnectionRequests(m_Services) - m_RequestsAtStart;
	}

	int64_t CLDAPRequestCount::f_BaseReads() const
	{
		return m_pSeen->m_nBaseReads;
	}

	int64_t CLDAPRequestCount::f_Pages() const
	{
		return f_Requests() - f_BaseReads();
	}

	void CRoundTrips::f_TimeSdk(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier)
	{
		std::vector<int32_t> Resources = _Session.ResourceEnum();
		std::vector<int32_t> Groups = _Session.ResourceGroupEnum();
		std::wstring const Path(mc_pPath, mc_pPath + strlen(mc_pPath));
		m_SdkSeconds["ResourceEnum"] = fg_PerCall(5, [&] { fg_Keep(_Session.ResourceEnum().size()); });
		m_SdkSeconds["ResourceGroupEnum"] = fg_PerCall(20, [&] { fg_Keep(_Session.ResourceGroupEnum().size()); });
		m_SdkSeconds["GlobalGetCustomSettingsValue"] = fg_PerCall(mc_nCalls, [&] { _Session.GlobalGetCustomSettingsValue(_Identifier, Path); });
		if (!Resources.empty())
		{
			int32_t Resource = Resources[Resources.size() / 2];
			KVXSdk::KVXResourceProperties Properties = _Session.ResourceGetProperties(Resource);
			KVXSdk::KVXCustomSettingsValue Value = _Session.ResourceGetCustomSettingsValue(Resource, _Identifier, Path);
			m_SdkSeconds["ResourceGetProperties"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceGetProperties(Resource); });
			m_SdkSeconds["ResourceGetCustomSettingsValue"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceGetCustomSettingsValue(Resource, _Identifier, Path); });
			m_SdkSeconds["ResourceGetLockFlags"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceGetLockFlags(Resource); });
			m_SdkSeconds["ResourceSetProperties"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceSetProperties(Resource, Properties, std::wstring()); });
			m_SdkSeconds["ResourceSetCustomSettingsValue"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceSetCustomSettingsValue(Resource, _Identifier, Path, Value); });
			m_SdkSeconds["ResourceChangeLockFlags"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceChangeLockFlags(Resource, 0, 0); });
		}
		if (!Groups.empty())
		{
			int32_t Group = Groups[Groups.size() / 2];
			KVXSdk::KVXResourceGroupProperties Properties = _Session.ResourceGroupGetProperties(Group);
			m_SdkSeconds["ResourceGroupGetProperties"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceGroupGetProperties(Group); });
			m_SdkSeconds["ResourceGroupSetProperties"] = fg_PerCall(mc_nCalls, [&] { _Session.ResourceGroupSetProperties(Group, Properties); });
		}
		int Created = 0;
		m_SdkSeconds["ResourceCreate"] = fg_PerCall(mc_nCalls / 4, [&] {
			KVXSdk::KVXResourceProperties Properties;
			Properties.m_Name = L"floor" + std::to_wstring(Created++);
			_Session.ResourceCreate(Properties, L"floor-pw");
		});
		m_SdkSeconds["ResourceGroupCreate"] = fg_PerCall(mc_nCalls / 4, [&] {
			KVXSdk::KVXResourceGroupProperties Properties;
			Properties.m_Name = L"floor" + std::to_wstring(Created++);
			_Session.ResourceGroupCreate(Properties);
		});
	}

	void CRoundTrips::f_TimeLDAP(NAuthIntegration::CLDAPConnection &_Connection, std::string const &_EntryDN, std::string const &_SearchBase,
		std::string const &_Filter)
	{
		NVel::NContainer::TCVector<NAuthIntegration::CStr> Attributes;
		Attributes.f_Insert(NAuthIntegration::CStr("cn"));
		Attributes.f_Insert(NAuthIntegration::CStr("objectGUID"));
		Attributes.f_Insert(NAuthIntegration::CStr("mail"));
		NVel::NContainer::TCVector<bool> Binary;
		Binary.f_Insert(false);
		Binary.f_Insert(true);
		Binary.f_Insert(false);
		m_BaseRead = fg_PerCall(mc_nBaseReads, [&] {
			NAuthIntegration::CRegistryMulti Result;
			_Connection.f_LDAPQuery(Result, NAuthIntegration::CStr(_EntryDN.c_str()), NAuthIntegration::CStr(), NAuthIntegration::CStr(), Attributes, Binary);
		});
		int64_t Before = _Connection.f_GetSearchRequests();
		double Search = fg_TimeBest(
			[&] {
				NAuthIntegration::CRegistryMulti Result;
				_Connection.f_LDAPQuery(Result, NAuthIntegration::CStr(_SearchBase.c_str()), NAuthIntegration::CStr(_Filter.c_str()),
					NAuthIntegration::CStr("OneLevel"), Attributes, Binary);
			},
			3);
		int64_t nPages = (_Connection.f_GetSearchRequests() - Before) / 3;
		m_Page = nPages > 0 ? Search / double(nPages) : 0.0;
	}

	CFloor CRoundTrips::f_Floor(CCallCounts const &_SdkCalls, int64_t _nBaseReads, int64_t _nPages) const
	{
		double Cheapest = 0.0;
		for (auto const &[Name, Seconds] : m_SdkSeconds)
			if (Cheapest == 0.0 || Seconds < Cheapest)
				Cheapest = Seconds;
		CFloor Floor;
		for (auto const &[Name, Count] : _SdkCalls)
		{
			auto iTimed = m_SdkSeconds.find(Name);
			Floor.m_nSdkCalls += Count;
			if (iTimed == m_SdkSeconds.end())
			{
				Floor.m_nUnpriced += Count;
				Floor.m_SdkSeconds += double(Count) * Cheapest;
			}
			else
				Floor.m_SdkSeconds += double(Count) * iTimed->second;
		}
		Floor.m_nLDAPRequests = _nBaseReads + _nPages;
		Floor.m_LDAPSeconds = double(_nBaseReads) * m_BaseRead + double(_nPages) * m_Page;
		Floor.m_Seconds = Floor.m_SdkSeconds + Floor.m_LDAPSeconds;
		return Floor;
	}

	void CRoundTrips::f_Print(char const *_pPrefix) const
	{
		char What[200];
		for (auto const &[Name, Seconds] : m_SdkSeconds)
		{
			snprintf(What, sizeof(What), "%s: %s alone", _pPrefix, Name.c_str());
			fg_Note(What, Seconds * 1e6, "us");
		}
		snprintf(What, sizeof(What), "%s: LDAP base read alone", _pPrefix);
		fg_Note(What, m_BaseRead * 1e6, "us");
		snprintf(What, sizeof(What), "%s: LDAP page of a search alone", _pPrefix);
		fg_Note(What, m_Page * 1e6, "us");
	}

	CNativeFloor fg_NativeReplay(CNativePeers const &_Peers, std::vector<std::string> const &_Searches, CCallCounts const &_SdkCalls)
	{
		CNativeFloor Floor;
		// The replay is a Linux program of the build (the set-up makes it): beside this program's folder.
		wchar_t ProgramPath[MAX_PATH];
		GetModuleFileNameW(nullptr, ProgramPath, MAX_PATH);
		std::wstring ProgramFolder = ProgramPath;
		ProgramFolder.resize(ProgramFolder.find_last_of(L"\\/"));
		std::string Replay = NVelTest::CPeerProcess::fs_ToUnixPath(ProgramFolder) + "/native/vel_native_replay";
		if (GetFileAttributesW(NVelTest::CPeerProcess::fs_ToWindowsPath(Replay).c_str()) == INVALID_FILE_ATTRIBUTES)
		{
			Floor.m_Error = "no native replay at " + Replay + " (scripts/setup.sh builds it)";
			return Floor;
		}
		NVelTest::CTempFolder Folder;
		std::string Searches;
		for (auto const &Line : _Searches)
			Searches += Line + "\n";
		std::string Calls;
		for (auto const &[Name, Count] : _SdkCalls)
			Calls += Name + "\t" + std::to_string(Count) + "\n";
		if (!NVelTest::fg_WriteRaw(Folder.f_WindowsOf("searches.txt"), Searches) || !NVelTest::fg_WriteRaw(Folder.f_WindowsOf("calls.txt"), Calls))
		{
			Floor.m_Error = "cannot write the replay's files";
			return Floor;
		}
		std::string Unix = NVelTest::CPeerProcess::fs_ToUnixPath(Folder.f_Windows());
		std::string Command = "exec " + Replay + " --out " + Unix + "/out.txt --ldap 127.0.0.1:" + std::to_string(_Peers.m_LDAPPort) + " --bind '"
			+ _Peers.m_BindDN + "' --password '" + _Peers.m_BindPassword + "' --searches " + Unix + "/searches.txt --sdk 127.0.0.1:"
			+ std::to_string(_Peers.m_SdkPort) + " --database '" + _Peers.m_Database + "' --user '" + _Peers.m_SdkUser + "' --sdk-password '"
			+ _Peers.m_SdkPassword + "' --identifier '" + _Peers.m_Identifier + "' --calls " + Unix + "/calls.txt";
		NVelTest::CPeerProcess Process(Command, Unix + "/replay.log");
		auto ExitCode = Process.f_WaitExit(3600.0);
		std::string Output = NVelTest::fg_ReadRaw(Folder.f_WindowsOf("out.txt"));
		if (!ExitCode || *ExitCode != 0)
		{
			Floor.m_Error = "the native replay failed: " + Output + Process.f_Log();
			return Floor;
		}
		std::istringstream Lines(Output);
		std::string Kind;
		while (Lines >> Kind)
		{
			if (Kind == "ldap")
				Lines >> Floor.m_nLDAPRequests >> Floor.m_LDAPSeconds;
			else if (Kind == "sdk")
			{
				std::string Name;
				int64_t Count = 0;
				double Seconds = 0.0;
				Lines >> Name >> Count >> Seconds;
				Floor.m_nSdkCalls += Count;
				Floor.m_SdkSeconds += Seconds;
			}
			else if (Kind == "sdk-unreplayed")
			{
				std::string Name;
				int64_t Count = 0;
				Lines >> Name >> Count;
				Floor.m_Unreplayed[Name] = Count;
			}
			else
			{
				std::getline(Lines, Floor.m_Error);
				Floor.m_Error = Kind + Floor.m_Error;
				return Floor;
			}
		}
		Floor.m_bDone = true;
		return Floor;
	}

	void fg_ReportNativeFloor(char const *_pWhat, double _RunSeconds, CFloor const &_WineFloor, CNativeFloor const &_Native)
	{
		char What[240];
		if (!_Native.m_bDone)
		{
			std::printf("  %s: no native floor: %s\n", _pWhat, _Native.m_Error.c_str());
			return;
		}
		snprintf(What, sizeof(What), "%s: native floor, of which LDAP requests (%lld)", _pWhat, (long long)_Native.m_nLDAPRequests);
		fg_Note(What, _Native.m_LDAPSeconds * 1000.0, "ms");
		snprintf(What, sizeof(What), "%s: native floor, of which SDK calls (%lld)", _pWhat, (long long)_Native.m_nSdkCalls);
		fg_Note(What, _Native.m_SdkSeconds * 1000.0, "ms");
		for (auto const &[Name, Count] : _Native.m_Unreplayed)
			std::printf("  %s: not replayed natively (not in its floor): %s x %lld\n", _pWhat, Name.c_str(), (long long)Count);
		fg_Report(_pWhat, _RunSeconds, "its round trips, native (floor)", _Native.f_Seconds(), "s");
		snprintf(What, sizeof(What), "%s: its Wine-side floor", _pWhat);
		fg_Report(What, _WineFloor.m_Seconds, "its native floor", _Native.f_Seconds(), "s");
	}

	void fg_ReportFloor(char const *_pWhat, double _RunSeconds, CFloor const &_Floor)
	{
		char What[240];
		snprintf(What, sizeof(What), "%s: SDK calls", _pWhat);
		fg_Note(What, double(_Floor.m_nSdkCalls), "calls");
		if (_Floor.m_nUnpriced)
		{
			snprintf(What, sizeof(What), "%s: of those of kinds not timed (priced as the cheapest)", _pWhat);
			fg_Note(What, double(_Floor.m_nUnpriced), "calls");
		}
		snprintf(What, sizeof(What), "%s: LDAP requests", _pWhat);
		fg_Note(What, double(_Floor.m_nLDAPRequests), "requests");
		snprintf(What, sizeof(What), "%s: floor, of which SDK calls", _pWhat);
		fg_Note(What, _Floor.m_SdkSeconds * 1000.0, "ms");
		snprintf(What, sizeof(What), "%s: floor, of which LDAP requests", _pWhat);
		fg_Note(What, _Floor.m_LDAPSeconds * 1000.0, "ms");
		fg_Report(_pWhat, _RunSeconds, "its round trips alone (floor)", _Floor.m_Seconds, "s");
	}
}
