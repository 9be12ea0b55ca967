/*
 * Prices a run's server round trips, SDK calls and LDAP requests, as a floor under its time and
 * prints the two side by side. One way stays in this process: CRoundTrips times each kind of trip
 * alone, and f_Floor multiplies those prices by call counts such as fg_CallDelta yields and by the
 * base reads and pages CLDAPRequestCount tells apart. The other has a separate native program
 * repeat what fg_RunTrips gathered: fg_NativeReplay runs it and fg_ReportKindFloor scales its
 * prices to the run's counts. Counts and seconds from the simulator are running totals, so they
 * are used as differences of two readings. Reading them through fg_SimCallTimes also restarts the
 * gap figures, so the two readings must enclose just the work being measured.
 */
#include "bench_sync_floor.h"

#include "bench_runner.h"

#include "testenv/peer_process.h"
#include "testenv/sim_state.h"
#include "testenv/temp_folder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace NVelBench
{
	namespace
	{
		// The cheaper kinds use this count as it stands; creating calls use a quarter of it, 50
		// per round, and the two listings pass their own smaller counts.
		constexpr int mc_nCalls = 200;   // calls of one kind per timing
		constexpr int mc_nBaseReads = 200;
		constexpr char const *mc_pPath = "corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton";

		// Seconds per call: best of three rounds of _nCalls.
		double fg_PerCall(int _nCalls, std::function<void()> const &_fCall)
		{
			// The whole loop is timed and then divided, so the timer's own cost is spread over the
			// calls. _nCalls must be above zero.
			return fg_TimeBest(
					   [&] {
						   for (int i = 0; i < _nCalls; ++i)
							   _fCall();
					   },
					   3)
				/ _nCalls;
		}

		// Sums the running request counters of the connections in both sets at this moment. The
		// absolute figure says little; CLDAPRequestCount subtracts an earlier one from it.
		int64_t fg_ConnectionRequests(NAuthIntegration::ICIntegrationServices &_Services)
		{
			int64_t nRequests = 0;
			_Services.f_PrimaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) { nRequests += _Connection.f_GetSearchRequests(); });
			_Services.f_SecondaryConnections().f_ForEach([&](NAuthIntegration::CLDAPConnection &_Connection) { nRequests += _Connection.f_GetSearchRequests(); });
			return nRequests;
		}
	}

	// Totals per call name as the simulator holds them now. The reply must have a "calls" object,
	// because the result of f_Find is dereferenced directly.
	CCallCounts fg_SimCalls(NVelTest::CSimServer &_Server)
	{
		CCallCounts Calls;
		auto Reply = NVelTest::fg_SimReply(_Server, R"({"control":"calls"})");
		for (auto const &[Name, Count] : Reply.f_Find("calls")->f_Members())
			Calls[Name] = Count.f_Integer();
		return Calls;
	}

	// Walks _After, so a name found only in _Before is left out, and a name new in _After counts
	// from zero. Unchanged names are dropped: {A:3, B:2} to {A:5, B:2, C:1} gives {A:2, C:1}.
	// fg_SimSplit relies on this to get only kinds with a nonzero count.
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

	// Takes the request total as the starting point and puts an observer on each connection
	// present in the two sets now. Create it once the connections are set up, and before the run
	// to be counted.
	CLDAPRequestCount::CLDAPRequestCount(NAuthIntegration::ICIntegrationServices &_Services)
		: m_Services(_Services)
		, m_RequestsAtStart(fg_ConnectionRequests(_Services))
		, m_pSeen(std::make_shared<CSeen>())
	{
		// Every query is a page search; one with the base scope reads one entry in one request.
		auto fObserve = [&](NAuthIntegration::CLDAPConnection &_Connection) {
			// The observer holds its own share of the counters rather than a pointer to this
			// object, so what it writes to stays alive as long as the observer does.
			std::shared_ptr<CSeen> pSeen = m_pSeen;
			_Connection.f_SetRequestObserver([pSeen](NAuthIntegration::CStr const &_Base, NAuthIntegration::CStr const &_Filter,
												 NAuthIntegration::CStr const &_Scope, NVel::NContainer::TCVector<NAuthIntegration::CStr> const &_Attributes) {
				// Any scope other than the two named ones counts as base, the empty one included;
				// f_TimeLDAP passes an empty scope for its single-entry reads.
				char const *pScope = NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "OneLevel") == 0 ? "one"
					: NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "SubTree") == 0                  ? "sub"
																										: "base";
				// Of the three words chosen above only "base" starts with b, so one character
				// settles it.
				if (pScope[0] == 'b')
					++pSeen->m_nBaseReads;
				// Scope, base, filter and comma-joined attributes, parted by tabs, for example
				// "one", "ou=x", "(cn=a)", "cn,mail". fg_RunTrips writes its search lines in the
				// same field order and adds the kind at the end.
				std::string Line = std::string(pScope) + "\t" + _Base.f_GetStr() + "\t" + _Filter.f_GetStr() + "\t";
				for (NVel::umint i = 0; i < _Attributes.f_GetLen(); ++i)
					Line += (i ? "," : "") + std::string(_Attributes[i].f_GetStr());
				pSeen->m_Searches.push_back(Line);
			});
		};
		m_Services.f_PrimaryConnections().f_ForEach(fObserve);
		m_Services.f_SecondaryConnections().f_ForEach(fObserve);
	}

	// Puts an empty observer in place of the counting one. The services are held by reference, so
	// they have to outlive this object.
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

	// A base read costs exactly one request, so whatever else was sent is pages of searches: 120
	// requests with 20 base reads leave 100 pages.
	int64_t CLDAPRequestCount::f_Pages() const
	{
		return f_Requests() - f_BaseReads();
	}

	// Fills m_SdkSeconds, which f_Floor later looks up by call name, so the keys must be spelled
	// as the call counts spell them. The session's data is changed: properties are written back
	// and new resources and groups are left behind. The listings are timed before the creating
	// calls, so the added entries do not lengthen them.
	void CRoundTrips::f_TimeSdk(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier)
	{
		std::vector<int32_t> Resources = _Session.ResourceEnum();
		std::vector<int32_t> Groups = _Session.ResourceGroupEnum();
		// Widens the path byte by byte, which is right only while it stays plain ASCII.
		std::wstring const Path(mc_pPath, mc_pPath + strlen(mc_pPath));
		m_SdkSeconds["ResourceEnum"] = fg_PerCall(5, [&] { fg_Keep(_Session.ResourceEnum().size()); });
		m_SdkSeconds["ResourceGroupEnum"] = fg_PerCall(20, [&] { fg_Keep(_Session.ResourceGroupEnum().size()); });
		m_SdkSeconds["GlobalGetCustomSettingsValue"] = fg_PerCall(mc_nCalls, [&] { _Session.GlobalGetCustomSettingsValue(_Identifier, Path); });
		// With no resource to work on, these kinds stay out of the map and f_Floor prices them as
		// the cheapest timed kind. The same holds for the groups below.
		if (!Resources.empty())
		{
			int32_t Resource = Resources[Resources.size() / 2];
			// Properties and value are read up front so that the timed Set calls write back what
			// was already there.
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
		// Shared by both creating loops and never reset between rounds, so each resource and group
		// gets a name of its own: floor0, floor1 and on, the groups continuing where the resources
		// stopped.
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

	// Sets the two LDAP prices: m_BaseRead for one entry read by its DN, m_Page for one page of a
	// one-level search. _EntryDN should name an existing entry and _Filter should match enough
	// entries to give typical pages.
	void CRoundTrips::f_TimeLDAP(NAuthIntegration::CLDAPConnection &_Connection, std::string const &_EntryDN, std::string const &_SearchBase,
		std::string const &_Filter)
	{
		NVel::NContainer::TCVector<NAuthIntegration::CStr> Attributes;
		Attributes.f_Insert(NAuthIntegration::CStr("cn"));
		Attributes.f_Insert(NAuthIntegration::CStr("objectGUID"));
		Attributes.f_Insert(NAuthIntegration::CStr("mail"));
		// Runs parallel to Attributes, one flag per attribute in the same order; only objectGUID
		// is asked for as binary.
		NVel::NContainer::TCVector<bool> Binary;
		Binary.f_Insert(false);
		Binary.f_Insert(true);
		Binary.f_Insert(false);
		m_BaseRead = fg_PerCall(mc_nBaseReads, [&] {
			NAuthIntegration::CRegistryMulti Result;
			_Connection.f_LDAPQuery(Result, NAuthIntegration::CStr(_EntryDN.c_str()), NAuthIntegration::CStr(), NAuthIntegration::CStr(), Attributes, Binary);
		});
		// The request counter tells how many pages the search took. The divisor below must match
		// the number of timed rounds: 30 requests over 3 rounds are 10 pages, and a best round of
		// 0.05 s then prices a page at 5 ms.
		int64_t Before = _Connection.f_GetSearchRequests();
		double Search = fg_TimeBest(
			[&] {
				NAuthIntegration::CRegistryMulti Result;
				_Connection.f_LDAPQuery(Result, NAuthIntegration::CStr(_SearchBase.c_str()), NAuthIntegration::CStr(_Filter.c_str()),
					NAuthIntegration::CStr("OneLevel"), Attributes, Binary);
			},
			3);
		int64_t nPages = (_Connection.f_GetSearchRequests() - Before) / 3;
		// No counted request gives a price of zero instead of a division by zero.
		m_Page = nPages > 0 ? Search / double(nPages) : 0.0;
	}

	// Multiplies counts by the prices taken earlier, so f_TimeSdk and f_TimeLDAP have to run
	// first.
	CFloor CRoundTrips::f_Floor(CCallCounts const &_SdkCalls, int64_t _nBaseReads, int64_t _nPages) const
	{
		// Zero stands for "none seen yet". It stays zero when nothing was timed, and calls of
		// unknown kinds then add nothing to the floor.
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
				// A kind without a price takes the lowest known one, which keeps the floor from
				// being overstated by a guess: 40 such calls at 10 us add 0.4 ms. They are also
				// counted apart so the report can show how much rests on this.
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

	// Sorts a request into one of four kinds by scope and filter text. The order of the tests
	// matters: a base read is one whatever its filter, and a batch is recognised before the search
	// for "group" could claim it.
	std::string fg_LDAPRequestKind(std::string const &_Scope, std::string const &_Filter)
	{
		if (_Scope == "base")
			return "base-read";
		// Finding the text at position 0 is a prefix test: "(|(cn=a)(cn=b))" is a batch,
		// "(&(cn=a)(|(cn=b)))" is not.
		if (_Filter.rfind("(|(", 0) == 0)
			return "member-batch";
		// By what the filter selects: the user searches ask for the member attribute too (they answer the
		// group queries' member reads), so the attributes no longer tell the two apart. Group filters
		// name a group class (groupOfNames, group, posixGroup), user filters none.
		std::string Lower = _Filter;
		// The cast matters for bytes above 127, since std::tolower is undefined for negative
		// values other than EOF.
		for (char &Char : Lower)
			Char = char(std::tolower((unsigned char)Char));
		// Looks through the whole lowered filter: "(objectClass=groupOfNames)" gives group-page,
		// "(objectClass=person)" gives user-page.
		return Lower.find("group") != std::string::npos ? "group-page" : "user-page";
	}

	// Starts a wire timer in front of the first LDAP port the settings name and points the
	// settings at the timer instead. The caller owns the timer and must keep it while the changed
	// settings are in use. Settings that name no port throw.
	std::unique_ptr<NVelTest::CLDAPWireTimer> fg_WireTimerInFront(std::string &io_Settings)
	{
		std::string const Key = "ServersPort ";
		size_t Found = io_Settings.find(Key);
		if (Found == std::string::npos)
			throw std::runtime_error("the settings name no LDAP server port");
		// Takes the digits after the key. If the text ends with them, the length comes out far too
		// large and substr cuts it at the end of the text.
		std::string Port = io_Settings.substr(Found + Key.size(), io_Settings.find_first_not_of("0123456789", Found + Key.size()) - Found - Key.size());
		auto pTimer = std::make_unique<NVelTest::CLDAPWireTimer>(std::atoi(Port.c_str()));
		// The line break belongs to the pattern so that port 389 does not also match the start of
		// 3890. Entries with another port are left as they are.
		std::string const From = Key + Port + "\n";
		std::string const To = Key + std::to_string(pTimer->f_Port()) + "\n";
		// The search goes on behind the text just put in, so a replacement is not looked at again.
		for (size_t Pos = io_Settings.find(From); Pos != std::string::npos; Pos = io_Settings.find(From, Pos + To.size()))
			io_Settings.replace(Pos, From.size(), To);
		return pTimer;
	}

	// Reads the simulator's totals of calls and seconds, then the gaps between calls. The gaps are
	// reset by being read, so those returned cover the time since the reading before. An extra
	// call between a "before" and an "after" reading would take the gaps away from the latter.
	CSimCallTimes fg_SimCallTimes(NVelTest::CSimServer &_Server)
	{
		CSimCallTimes Times;
		auto Reply = NVelTest::fg_SimReply(_Server, R"({"control":"calls"})");
		for (auto const &[Name, Count] : Reply.f_Find("calls")->f_Members())
			Times.m_Calls[Name] = Count.f_Integer();
		auto Seconds = NVelTest::fg_SimReply(_Server, R"({"control":"call_seconds"})");
		for (auto const &[Name, Value] : Seconds.f_Find("seconds")->f_Members())
			Times.m_Seconds[Name] = Value.f_Number();
		auto Gaps = NVelTest::fg_SimReply(_Server, R"({"control":"call_gaps","reset":true})");
		for (auto const &[Name, Value] : Gaps.f_Find("gaps")->f_Members())
		{
			CCallGap &Gap = Times.m_Gaps[Name];
			Gap.m_nCalls = Value.f_Find("count")->f_Integer();
			Gap.m_P25 = Value.f_Find("p25")->f_Number();
			Gap.m_Median = Value.f_Find("median")->f_Number();
			Gap.m_P75 = Value.f_Find("p75")->f_Number();
		}
		return Times;
	}

	namespace
	{
		// Per kind: _After minus _Before.
		CKindSplit fg_SimSplit(CSimCallTimes const &_Before, CSimCallTimes const &_After)
		{
			// Starts from the changed call counts, so a kind with no new calls has no entry. Calls
			// going from 10 to 14 and seconds from 0.5 to 0.7 give 4 requests and 0.2 s.
			CKindSplit Split;
			for (auto const &[Name, Count] : fg_CallDelta(_Before.m_Calls, _After.m_Calls))
			{
				auto fSeconds = [&](CSimCallTimes const &_Times) {
					// A kind first called after the earlier reading has no seconds there and
					// counts from zero.
					auto iSeconds = _Times.m_Seconds.find(Name);
					return iSeconds == _Times.m_Seconds.end() ? 0.0 : iSeconds->second;
				};
				Split[Name] = CKindFigures{Count, fSeconds(_After) - fSeconds(_Before)};
			}
			return Split;
		}

		CKindFigures fg_Total(CKindSplit const &_Split)
		{
			CKindFigures Total;
			for (auto const &[Kind, Figures] : _Split)
			{
				Total.m_nRequests += Figures.m_nRequests;
				Total.m_Seconds += Figures.m_Seconds;
			}
			return Total;
		}
	}

	CCallCounts CRunTrips::f_SdkCalls() const
	{
		CCallCounts Calls;
		for (auto const &[Name, Figures] : m_Sdk)
			Calls[Name] = Figures.m_nRequests;
		return Calls;
	}

	// Joins the wire timer's requests with the simulator's two readings into one record of the
	// run. The gaps come from _After alone, since they are no running total; they are the run's
	// only if _Before was read right before it.
	CRunTrips fg_RunTrips(std::vector<NVelTest::CWireRequest> const &_Requests, CSimCallTimes const &_Before, CSimCallTimes const &_After)
	{
		CRunTrips Run;
		for (auto const &Request : _Requests)
		{
			// The kind keys the run's figures and also goes last on the search line, because
			// fg_ReportKindFloor pairs the run's kinds with the replay's by name. Later pages
			// count here too, though only first pages become searches.
			std::string Kind = fg_LDAPRequestKind(Request.m_Scope, Request.m_Filter);
			auto &Figures = Run.m_LDAP[Kind];
			++Figures.m_nRequests;
			Figures.m_Seconds += Request.m_Seconds;
			// The replay pages through a search itself: its first request stands for the search.
			if (Request.m_bFirstPage)
				Run.m_Searches.push_back(Request.m_Scope + "\t" + Request.m_Base + "\t" + Request.m_Filter + "\t" + Request.m_Attributes + "\t" + Kind);
		}
		Run.m_Sdk = fg_SimSplit(_Before, _After);
		Run.m_SdkGaps = _After.m_Gaps;
		return Run;
	}

	// Adds up the replay's own trips at the replay's own counts. Its SDK calls are a capped
	// sample, so this is not the floor of the run; fg_ReportKindFloor scales each kind to the
	// run's count for that.
	double CNativeFloor::f_Seconds() const
	{
		return fg_Total(m_LDAP).m_Seconds + fg_Total(m_Sdk).m_Seconds;
	}

	namespace
	{
		// What one run of the replay printed.
		struct CReplayOutput
		{
			CKindSplit m_LDAP; // by request kind
			CKindSplit m_Sdk;  // by call: the replay's own round trips
			CCallCounts m_Unreplayed;
			// The server's counts and seconds after the replay's own reads, before its timed calls.
			CSimCallTimes m_ServerBefore;
			bool m_bServerBefore = false;
		};

		// The replay's lines; false with o_Error set on an error line.
		bool fg_ParseReplay(std::string const &_Output, CReplayOutput &o_Output, std::string &o_Error)
		{
			// Reads word by word: the first word of a line names its type and the matching branch
			// must consume the rest, or the leftovers would be taken for the next type. Empty
			// output parses as success with nothing filled in.
			std::istringstream Lines(_Output);
			std::string Kind;
			while (Lines >> Kind)
			{
				if (Kind == "ldap")
				{
					// Read only to move past them; the per-kind lines carry the same time in finer
					// parts.
					int64_t nRequests = 0;
					double Seconds = 0.0;
					Lines >> nRequests >> Seconds; // the sum of the kinds
				}
				else if (Kind == "ldap-kind" || Kind == "sdk")
				{
					std::string Name;
					CKindFigures Figures;
					Lines >> Name >> Figures.m_nRequests >> Figures.m_Seconds;
					(Kind == "sdk" ? o_Output.m_Sdk : o_Output.m_LDAP)[Name] = Figures;
				}
				else if (Kind == "server-calls" || Kind == "server-seconds")
				{
					// The rest of the line is one JSON answer and may hold blanks, so it is taken
					// whole instead of word by word.
					std::string Answer;
					std::getline(Lines, Answer);
					try
					{
						auto Reply = NKVXSdkStandin::CJsonValue::fs_Parse(Answer);
						bool bCalls = Kind == "server-calls";
						auto const *pMembers = Reply.f_Find(bCalls ? "calls" : "seconds");
						// Thrown so that a reply without the expected member ends in the same
						// error text as one that does not parse.
						if (!pMembers)
							throw std::runtime_error("no " + std::string(bCalls ? "calls" : "seconds"));
						for (auto const &[Name, Value] : pMembers->f_Members())
						{
							if (bCalls)
								o_Output.m_ServerBefore.m_Calls[Name] = Value.f_Integer();
							else
								o_Output.m_ServerBefore.m_Seconds[Name] = Value.f_Number();
						}
						o_Output.m_bServerBefore = true;
					}
					catch (std::exception const &_Exception)
					{
						o_Error = "the replay's " + Kind + " line does not parse (" + _Exception.what() + "):" + Answer;
						return false;
					}
				}
				else if (Kind == "sdk-unreplayed")
				{
					std::string Name;
					int64_t Count = 0;
					Lines >> Name >> Count;
					o_Output.m_Unreplayed[Name] = Count;
				}
				else
				{
					// Any other first word means the replay reported a problem. The word already
					// read is put back in front, so the message shows the line as it was written.
					std::getline(Lines, o_Error);
					o_Error = Kind + o_Error;
					return false;
				}
			}
			return true;
		}

		// A server idle for longer than this is as cold as it gets: a kind the run called once or twice after
		// seconds of directory reading is paced by this, not by the seconds.
		constexpr double mc_MaxPause = 0.02;

		// Keeps a pause between zero and the cap: -0.001 becomes 0, 0.004 stays, 0.35 becomes
		// 0.02.
		double fg_ClampPause(double _Seconds)
		{
			return _Seconds < 0.0 ? 0.0 : _Seconds > mc_MaxPause ? mc_MaxPause : _Seconds;
		}

		// Seconds as microseconds with _nDecimals, or "none" for a figure not measured (negative).
		std::string fg_Micro(double _Seconds, int _nDecimals)
		{
			if (_Seconds < 0.0)
				return "none";
			char Text[32];
			snprintf(Text, sizeof(Text), "%.*f us", _nDecimals, _Seconds * 1e6);
			return Text;
		}

		// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 3, 10
		// gives 2.5; an empty list gives 0.
		double fg_Median(std::vector<double> _Values)
		{
			if (_Values.empty())
				return 0.0;
			std::sort(_Values.begin(), _Values.end());
			size_t Middle = _Values.size() / 2;
			return _Values.size() % 2 ? _Values[Middle] : (_Values[Middle - 1] + _Values[Middle]) / 2.0;
		}
	}

	// Goes in steps: the searches with the calls back to back, then rounds of calls paced like the
	// run, then, with a timer port set, the searches once more through the timer. m_bDone is set
	// just before the last return, so an early return leaves a floor that fg_ReportKindFloor
	// refuses to print.
	CNativeFloor fg_NativeReplay(NVelTest::CSimServer &_Server, CNativePeers const &_Peers, CRunTrips const &_Run)
	{
		CNativeFloor Floor;
		// The replay is a Linux program of the build (the set-up makes it): beside this program's folder.
		wchar_t ProgramPath[MAX_PATH];
		GetModuleFileNameW(nullptr, ProgramPath, MAX_PATH);
		std::wstring ProgramFolder = ProgramPath;
		// Cuts off the program's file name and keeps its folder.
		ProgramFolder.resize(ProgramFolder.find_last_of(L"\\/"));
		std::string Replay = NVelTest::CPeerProcess::fs_ToUnixPath(ProgramFolder) + "/native/vel_native_replay";
		if (GetFileAttributesW(NVelTest::CPeerProcess::fs_ToWindowsPath(Replay).c_str()) == INVALID_FILE_ATTRIBUTES)
		{
			Floor.m_Error = "no native replay at " + Replay + " (scripts/setup.sh builds it)";
			return Floor;
		}
		// Holds the input files, output and log of each replay run, so it has to live until the
		// function returns.
		NVelTest::CTempFolder Folder;
		std::string Searches;
		for (auto const &Line : _Run.m_Searches)
			Searches += Line + "\n";
		if (!NVelTest::fg_WriteRaw(Folder.f_WindowsOf("searches.txt"), Searches))
		{
			Floor.m_Error = "cannot write the replay's files";
			return Floor;
		}
		std::string Unix = NVelTest::CPeerProcess::fs_ToUnixPath(Folder.f_Windows());
		auto fLDAP = [&](int _Port) {
			return " --ldap 127.0.0.1:" + std::to_string(_Port) + " --bind '" + _Peers.m_BindDN + "' --password '" + _Peers.m_BindPassword + "' --searches "
				+ Unix + "/searches.txt";
		};
		// The path of calls.txt is fixed here while its content is rewritten before each round;
		// that is how a round gets new pauses with the same arguments.
		std::string const Sdk = " --sdk 127.0.0.1:" + std::to_string(_Peers.m_SdkPort) + " --database '" + _Peers.m_Database + "' --user '" + _Peers.m_SdkUser
			+ "' --sdk-password '" + _Peers.m_SdkPassword + "' --identifier '" + _Peers.m_Identifier + "' --calls " + Unix + "/calls.txt";
		// Each kind's calls of one round (a sample of the run's: priced per call), after each answer the
		// pause _fPause gives the kind.
		auto fWriteCalls = [&](auto &&_fPause) {
			std::string Calls;
			for (auto const &[Name, Count] : _Run.f_SdkCalls())
			{
				// The pause goes out in whole microseconds, so 0.0043 s is written as 4300.
				char Pause[32];
				snprintf(Pause, sizeof(Pause), "%.0f", _fPause(Name) * 1e6);
				Calls += Name + "\t" + std::to_string(Count < CNativeFloor::mc_nCallsPerRound ? Count : CNativeFloor::mc_nCallsPerRound) + "\t" + Pause + "\n";
			}
			return NVelTest::fg_WriteRaw(Folder.f_WindowsOf("calls.txt"), Calls);
		};
		// One run of the replay, its output parsed; false with m_Error set.
		auto fRun = [&](std::string const &_Arguments, CReplayOutput &o_Output) {
			NVelTest::CPeerProcess Process("exec " + Replay + " --out " + Unix + "/out.txt" + _Arguments, Unix + "/replay.log");
			auto ExitCode = Process.f_WaitExit(3600.0);
			// Read before the exit code is tested, so that a failed run's output can go into the
			// error message. No exit code within the hour counts as a failure too.
			std::string Output = NVelTest::fg_ReadRaw(Folder.f_WindowsOf("out.txt"));
			if (!ExitCode || *ExitCode != 0)
			{
				Floor.m_Error = "the native replay failed: " + Output + Process.f_Log();
				return false;
			}
			return fg_ParseReplay(Output, o_Output, Floor.m_Error);
		};
		// The server's seconds per call of each kind the replay made, from the simulator's figures before
		// and after one run of it, and the quiet time before its calls.
		struct CServerSide
		{
			std::map<std::string, double> m_PerCall;
			CCallGaps m_Gaps;
		};
		// To be called once, right after a run: it takes the "after" reading and with it the gaps
		// since the last reset. A kind the server shows no calls for gets no price, which is later
		// shown as not measured.
		auto fServerSide = [&](CSimCallTimes const &_Before, CReplayOutput const &_Output) {
			CSimCallTimes After = fg_SimCallTimes(_Server);
			CServerSide Side;
			Side.m_Gaps = After.m_Gaps;
			// The replay's reads before its timing (what its calls go over, back to back) are left out by its
			// own figures of the server taken after them; the gaps were started afresh there too.
			CKindSplit Split = fg_SimSplit(_Output.m_bServerBefore ? _Output.m_ServerBefore : _Before, After);
			for (auto const &[Name, Figures] : _Output.m_Sdk)
			{
				auto iServer = Split.find(Name);
				if (iServer != Split.end() && iServer->second.m_nRequests > 0)
					Side.m_PerCall[Name] = iServer->second.m_Seconds / double(iServer->second.m_nRequests);
			}
			return Side;
		};

		// The searches, and the calls back to back: the replay's own quiet time between calls, which the
		// paced rounds' pauses add to.
		CSimCallTimes Before = fg_SimCallTimes(_Server);
		CReplayOutput BackToBack;
		// The calls file has to exist before the run that reads it. This run alone has the
		// straight LDAP searches; the paced rounds pass the SDK arguments only.
		if (!fWriteCalls([](std::string const &) { return 0.0; }) || !fRun(fLDAP(_Peers.m_LDAPPort) + Sdk, BackToBack))
			return Floor;
		CServerSide BackToBackSide = fServerSide(Before, BackToBack);
		Floor.m_LDAP = BackToBack.m_LDAP;
		Floor.m_Unreplayed = BackToBack.m_Unreplayed;
		for (auto const &[Name, Figures] : BackToBack.m_Sdk)
		{
			CSdkPacing &Pacing = Floor.m_SdkPacing[Name];
			auto iPerCall = BackToBackSide.m_PerCall.find(Name);
			// A negative price marks one that was not measured; fg_Micro prints it as "none".
			Pacing.m_ServerBackToBack = iPerCall == BackToBackSide.m_PerCall.end() ? -1.0 : iPerCall->second;
			auto iRunGap = _Run.m_SdkGaps.find(Name);
			auto iOwnGap = BackToBackSide.m_Gaps.find(Name);
			if (iRunGap != _Run.m_SdkGaps.end())
			{
				Pacing.m_RunGap = iRunGap->second.m_Median;
				double Own = iOwnGap == BackToBackSide.m_Gaps.end() ? 0.0 : iOwnGap->second.m_Median;
				// The replay has some quiet time of its own, so only the difference is slept. With
				// a run gap of 3 ms and an own gap of 0.4 ms the pause is 2.6 ms; a run gap of 500
				// ms ends at the 20 ms cap.
				Pacing.m_Pause = fg_ClampPause(Pacing.m_RunGap - Own);
			}
		}

		// The paced rounds: the processes land wherever the scheduler puts them, round by round. A sleep
		// overshoots by the machine's wake-up latency: each round's pause is corrected by how far the quiet
		// time the server saw in the round before missed the run's.
		std::map<std::string, std::vector<double>> OwnRounds, GapRounds;
		for (int iRound = 0; iRound < CNativeFloor::mc_nPacedRounds; ++iRound)
		{
			// Looks up the pause as last corrected. A kind without pacing goes back to back.
			if (!fWriteCalls([&](std::string const &_Name) {
					auto iPacing = Floor.m_SdkPacing.find(_Name);
					return iPacing == Floor.m_SdkPacing.end() ? 0.0 : iPacing->second.m_Pause;
				}))
			{
				Floor.m_Error = "cannot write the replay's files";
				return Floor;
			}
			Before = fg_SimCallTimes(_Server);
			CReplayOutput Paced;
			if (!fRun(Sdk, Paced))
				return Floor;
			CServerSide Side = fServerSide(Before, Paced);
			for (auto const &[Name, Figures] : Paced.m_Sdk)
			{
				// Without requests there is no price per call, and the division below needs a
				// nonzero count.
				if (Figures.m_nRequests <= 0)
					continue;
				OwnRounds[Name].push_back(Figures.m_Seconds / double(Figures.m_nRequests));
				auto iPerCall = Side.m_PerCall.find(Name);
				if (iPerCall != Side.m_PerCall.end())
					Floor.m_SdkPacing[Name].m_ServerRounds.push_back(iPerCall->second);
				auto iGap = Side.m_Gaps.find(Name);
				if (iGap != Side.m_Gaps.end())
				{
					GapRounds[Name].push_back(iGap->second.m_Median);
					CSdkPacing &Pacing = Floor.m_SdkPacing[Name];
					// The target is the run's gap after the same cap, since a longer one is not
					// imitated. With a target of 3 ms, a pause of 2.6 ms and 3.3 ms seen at the
					// server, the next pause is 2.3 ms. After the last round nothing is changed,
					// so m_Pause stays the one that round used, which the report prints.
					if (Pacing.m_RunGap >= 0.0 && iRound + 1 < CNativeFloor::mc_nPacedRounds)
						Pacing.m_Pause = fg_ClampPause(Pacing.m_Pause + (fg_ClampPause(Pacing.m_RunGap) - iGap->second.m_Median));
				}
			}
		}
		for (auto &[Name, Pacing] : Floor.m_SdkPacing)
		{
			auto iOwn = OwnRounds.find(Name);
			if (iOwn == OwnRounds.end())
				continue;
			// Each kind is priced by the median of its rounds, so one badly placed round does not
			// decide it: 70, 80 and 200 us give 80 us, and for 30 calls 2.4 ms. The back-to-back
			// run supplies the count.
			int64_t nCalls = BackToBack.m_Sdk[Name].m_nRequests;
			Floor.m_Sdk[Name] = CKindFigures{nCalls, fg_Median(iOwn->second) * double(nCalls)};
			if (!Pacing.m_ServerRounds.empty())
				Floor.m_SdkServer[Name] = CKindFigures{nCalls, fg_Median(Pacing.m_ServerRounds) * double(nCalls)};
			// Checked first because the indexing on the next line would otherwise add an empty
			// entry.
			if (GapRounds.count(Name))
				Pacing.m_ReplayGap = fg_Median(GapRounds[Name]);
		}

		// The same searches again through the wire timer: what its hop adds to each request of the run.
		if (_Peers.m_TimerPort)
		{
			// Needs the searches file only, which is unchanged since the first run. Without a
			// timer port m_LDAPThroughTimer stays empty and the report compares LDAP with the
			// straight figures.
			CReplayOutput Through;
			if (!fRun(fLDAP(_Peers.m_TimerPort), Through))
				return Floor;
			Floor.m_LDAPThroughTimer = Through.m_LDAP;
		}
		Floor.m_bDone = true;
		return Floor;
	}

	// Builds one line per kind of the run, prints them, then the totals, and last a finding if the
	// run took less time than the floor. _Run must be the record the floor was replayed from,
	// since kinds are paired by name.
	void fg_ReportKindFloor(char const *_pWhat, double _RunSeconds, CRunTrips const &_Run, CNativeFloor const &_Floor)
	{
		if (!_Floor.m_bDone)
		{
			NVelBench::fg_Fail("  %s: no floor: %s\n", _pWhat, _Floor.m_Error.c_str());
			return;
		}
		struct CLine
		{
			std::string m_Kind;
			CKindFigures m_Run;    // the run's own: on the wire (LDAP), at the server (SDK)
			CKindFigures m_Native; // the replay's own round trips
			// The replay's figure on the path the run's is taken on, priced per run request: through the wire timer
			// (LDAP), the server's part (SDK); negative when not measured.
			double m_LikeForLike = -1.0;
			double m_Floor = 0.0;  // the run's count at the replay's price per request
			bool m_bPriced = false;
		};
		std::vector<CLine> Lines;
		auto fAdd = [&](char const *_pSide, CKindSplit const &_RunSplit, CKindSplit const &_NativeSplit, CKindSplit const &_LikeForLike) {
			// Led by the run's kinds: one that only the replay has is not listed, and one the
			// replay lacks is kept without a price so that it still shows.
			for (auto const &[Kind, Figures] : _RunSplit)
			{
				CLine Line;
				Line.m_Kind = std::string(_pSide) + Kind;
				Line.m_Run = Figures;
				auto iNative = _NativeSplit.find(Kind);
				if (iNative != _NativeSplit.end() && iNative->second.m_nRequests > 0)
				{
					Line.m_Native = iNative->second;
					// A sample is scaled to the run: 50 replayed requests in 5 ms are 0.1 ms each,
					// so 200 requests in the run make a floor of 20 ms.
					double PerRequest = Line.m_Native.m_Seconds / double(Line.m_Native.m_nRequests);
					Line.m_Floor = PerRequest * double(Figures.m_nRequests);
					Line.m_bPriced = true;
					auto iLike = _LikeForLike.find(Kind);
					if (iLike != _LikeForLike.end() && iLike->second.m_nRequests > 0)
						Line.m_LikeForLike = iLike->second.m_Seconds / double(iLike->second.m_nRequests) * double(Figures.m_nRequests);
				}
				Lines.push_back(Line);
			}
		};
		fAdd("LDAP ", _Run.m_LDAP, _Floor.m_LDAP, _Floor.m_LDAPThroughTimer);
		fAdd("SDK ", _Run.m_Sdk, _Floor.m_Sdk, _Floor.m_SdkServer);

		std::printf("  %s, by kind: the run's own time (LDAP on the wire, SDK at the server) | the floor (native round trips, at its price per"
					" request) [the floor taken as the run's is: LDAP through the wire timer, SDK at the server] | run/floor like for like\n",
			_pWhat);
		double RunLDAP = 0.0, FloorLDAP = 0.0, RunSdk = 0.0, FloorSdk = 0.0;
		std::vector<std::string> Above;
		for (auto const &Line : Lines)
		{
			// The prefix given to fAdd tells the sides apart. An unpriced kind still adds to the
			// run's sum while its floor is zero, so the totals can differ by such kinds.
			bool bLDAP = Line.m_Kind.rfind("LDAP ", 0) == 0;
			(bLDAP ? RunLDAP : RunSdk) += Line.m_Run.m_Seconds;
			(bLDAP ? FloorLDAP : FloorSdk) += Line.m_Floor;
			// The count is not zero here: LDAP kinds exist only once a request was counted, and
			// fg_CallDelta drops SDK kinds without change.
			double PerRun = Line.m_Run.m_Seconds / double(Line.m_Run.m_nRequests) * 1e6;
			if (!Line.m_bPriced)
			{
				std::printf("    %-36s %8lld x %10.1f ms (%9.1f us each) | not replayed: not in the floor\n", Line.m_Kind.c_str(),
					(long long)Line.m_Run.m_nRequests, Line.m_Run.m_Seconds * 1000.0, PerRun);
				continue;
			}
			double PerFloor = Line.m_Floor / double(Line.m_Run.m_nRequests) * 1e6;
			std::printf("    %-36s %8lld x %10.1f ms (%9.1f us each) | %8lld x %10.1f ms (%9.1f us each)", Line.m_Kind.c_str(), (long long)Line.m_Run.m_nRequests,
				Line.m_Run.m_Seconds * 1000.0, PerRun, (long long)Line.m_Native.m_nRequests, Line.m_Floor * 1000.0, PerFloor);
			// An SDK call's run figure is the server's part only, an LDAP request's includes the timer's hop: the
			// ratio sets each beside the floor's figure taken the same way.
			double FloorSide = Line.m_LikeForLike >= 0.0 ? Line.m_LikeForLike : Line.m_Floor;
			if (Line.m_LikeForLike >= 0.0)
				std::printf(" [%9.1f ms]", Line.m_LikeForLike * 1000.0);
			// A floor of zero prints as nan instead of dividing by zero.
			std::printf(" | run/floor %6.3f\n", FloorSide > 0.0 ? Line.m_Run.m_Seconds / FloorSide : NAN);
			// Drops the four characters of "SDK " to get back the bare call name. LDAP lines have
			// no pacing.
			auto iPacing = bLDAP ? _Floor.m_SdkPacing.end() : _Floor.m_SdkPacing.find(Line.m_Kind.substr(4));
			if (iPacing != _Floor.m_SdkPacing.end() && !iPacing->second.m_ServerRounds.empty())
			{
				CSdkPacing const &Pacing = iPacing->second;
				auto Bounds = std::minmax_element(Pacing.m_ServerRounds.begin(), Pacing.m_ServerRounds.end());
				std::printf("      at the server per call: %.1f us, median of %zu rounds paced as the run (%.1f to %.1f us by where the processes ran;"
							" %s back to back); quiet before a call: run %s, replay %s (its pause %.0f us%s)\n",
					fg_Median(Pacing.m_ServerRounds) * 1e6, Pacing.m_ServerRounds.size(), *Bounds.first * 1e6, *Bounds.second * 1e6,
					fg_Micro(Pacing.m_ServerBackToBack, 1).c_str(), fg_Micro(Pacing.m_RunGap, 0).c_str(), fg_Micro(Pacing.m_ReplayGap, 0).c_str(),
					Pacing.m_Pause * 1e6, Pacing.m_RunGap > mc_MaxPause ? "; paced to at most 20 ms" : "");
			}
			// Collected now but printed only if the run as a whole ends up below its floor, where
			// these kinds help to explain it.
			if (Line.m_Run.m_Seconds < FloorSide)
			{
				char Text[200];
				snprintf(Text, sizeof(Text), "%s (%.1f ms in the run, %.1f ms in the floor taken the same way)", Line.m_Kind.c_str(),
					Line.m_Run.m_Seconds * 1000.0, FloorSide * 1000.0);
				Above.push_back(Text);
			}
		}

		char What[240];
		snprintf(What, sizeof(What), "%s: LDAP, the run's on the wire", _pWhat);
		fg_Report(What, RunLDAP, "its floor", FloorLDAP, "s");
		snprintf(What, sizeof(What), "%s: SDK, the run's at the server", _pWhat);
		fg_Report(What, RunSdk, "its floor (round trips)", FloorSdk, "s");
		{
			// The run's replayed calls at the server's price on the floor's: paced (the rounds' median, and the
			// least and most a round gave) and back to back, each per call times the run's count.
			double RunReplayed = 0.0, Median = 0.0, Least = 0.0, Most = 0.0, BackToBack = 0.0;
			bool bBackToBack = true; // every replayed kind was priced back to back too
			// Only kinds with at least one paced price take part, on the run's side as well, so
			// both sums cover the same calls. For 1000 calls with rounds of 70, 80 and 200 us the
			// median adds 0.08 s, the least 0.07 s and the most 0.2 s.
			for (auto const &[Kind, Figures] : _Run.m_Sdk)
			{
				auto iPacing = _Floor.m_SdkPacing.find(Kind);
				if (iPacing == _Floor.m_SdkPacing.end() || iPacing->second.m_ServerRounds.empty())
					continue;
				CSdkPacing const &Pacing = iPacing->second;
				double Count = double(Figures.m_nRequests);
				auto Bounds = std::minmax_element(Pacing.m_ServerRounds.begin(), Pacing.m_ServerRounds.end());
				RunReplayed += Figures.m_Seconds;
				Median += fg_Median(Pacing.m_ServerRounds) * Count;
				Least += *Bounds.first * Count;
				Most += *Bounds.second * Count;
				// One kind without a back-to-back price makes that sum meaningless, so the text
				// below then says "not measured" in its place.
				if (Pacing.m_ServerBackToBack < 0.0)
					bBackToBack = false;
				BackToBack += Pacing.m_ServerBackToBack * Count;
			}
			if (Median > 0.0)
			{
				snprintf(What, sizeof(What), "%s: SDK at the server, the replayed kinds", _pWhat);
				fg_Report(What, RunReplayed, "the floor's, paced", Median, "s");
				char BackToBackText[32];
				// The second format uses no argument; printf functions ignore surplus ones.
				snprintf(BackToBackText, sizeof(BackToBackText), bBackToBack ? "%.3f s" : "not measured", BackToBack);
				std::printf("    the floor's at the server with each kind at its least and at its most round: %.3f to %.3f s (where the processes"
							" ran); back to back %s\n",
					Least, Most, BackToBackText);
			}
		}
		if (!_Floor.m_LDAPThroughTimer.empty())
		{
			// The run's requests went through the timer: its hop is in the run's time, not in the floor.
			CKindFigures Straight = fg_Total(_Floor.m_LDAP), Through = fg_Total(_Floor.m_LDAPThroughTimer);
			// The hop is the extra time spread over the straight requests, then applied to the
			// run's count. If 3000 requests take 1.0 s straight and 1.3 s through the timer, the
			// hop is 0.1 ms, which makes 500 ms for a run of 5000 requests.
			double PerRequest = Straight.m_nRequests ? (Through.m_Seconds - Straight.m_Seconds) / double(Straight.m_nRequests) : 0.0;
			snprintf(What, sizeof(What), "%s: LDAP, the floor's searches through the wire timer", _pWhat);
			fg_Report(What, Through.m_Seconds, "straight to the server", Straight.m_Seconds, "s");
			snprintf(What, sizeof(What), "%s: of the run's time, the wire timer's hop (%lld requests)", _pWhat, (long long)fg_Total(_Run.m_LDAP).m_nRequests);
			fg_Note(What, PerRequest * double(fg_Total(_Run.m_LDAP).m_nRequests) * 1000.0, "ms");
		}
		double Floor = FloorLDAP + FloorSdk;
		snprintf(What, sizeof(What), "%s: the run outside LDAP and SDK answers", _pWhat);
		// Request times are summed one by one, so requests that overlapped can push this below
		// zero.
		fg_Note(What, (_RunSeconds - RunLDAP - RunSdk) * 1000.0, "ms");
		fg_Report(_pWhat, _RunSeconds, "its round trips, native (floor)", Floor, "s");
		if (Floor > 0.0 && _RunSeconds < Floor)
		{
			std::printf("  FINDING %s: run/floor %.3f is below 1: the run took less than its round trips made natively.\n", _pWhat, _RunSeconds / Floor);
			// With no single kind to blame, the explanation must lie in overlapping trips or in
			// transport time that the run's SDK figures do not contain.
			if (Above.empty())
				std::printf("    no kind cost more in the floor taken the same way: the run's round trips overlap one another, or its SDK calls'"
							" transport (the floor's round trips beyond the server's part) is what the floor exceeds it by\n");
			for (auto const &Text : Above)
				std::printf("    cost more in the floor than in the run: %s\n", Text.c_str());
		}
		std::fflush(stdout);
	}

	// Prints the floor that CRoundTrips::f_Floor worked out, counts before times. The line on
	// untimed kinds appears only when there are such calls, as a sign that part of the floor rests
	// on the cheapest price.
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
