#pragma once
// The round-trip floor of a synchronisation run: what the run's LDAP requests and SDK calls cost when
// made by a client no slower than the service's, kind by kind, times how many of each the run made. A
// run cannot cost less than its round trips; the ratio run/floor is what the service adds around them.
//
// The installed service (e2e): its LDAP requests are timed on the wire by a proxy between it and the
// directory server, its SDK calls by the simulated server; right after the run, native Linux clients
// make the same searches and calls against the same peers (bench/native/native_replay.cpp), and each
// kind is priced by the replay's own time per request of that kind. Timed minutes apart, the two would
// set a run against a server that has changed speed meanwhile (a few hundred microseconds a call).
//
// An SDK call costs the server more when it comes after a quiet stretch (15-17 us back to back, 34-90 us
// a few hundred microseconds apart, measured): the replay paces each kind as the run paced it (the
// server's median quiet time before a call of that kind, less the replay's own), and prices it by the
// median of several rounds with both processes wherever the scheduler puts them. The rounds' spread and
// the price back to back are printed beside it: where the processes land moves the price that much.
//
// In process (CRoundTrips, the in-process synchronisation cases): the run's client is the benchmark's
// own, so each kind is timed alone in it. The run's SDK calls are the simulator's count before and after
// the run; its LDAP requests the connections' count, split into base reads and pages of a search by the
// queries' scope. A call kind not timed is priced at the cheapest kind that is (the floor stays a lower
// bound) and counted as unpriced.

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/services/integration_services.h"
#include "sdk/session/sdk_session.h"
#include "testenv/ldap_wire_timer.h"
#include "testenv/sim_server.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NVelBench
{
	using CCallCounts = std::map<std::string, int64_t>;

	// The simulator's count of each SDK call since it started.
	CCallCounts fg_SimCalls(NVelTest::CSimServer &_Server);
	// _After minus _Before, kinds that did not change left out.
	CCallCounts fg_CallDelta(CCallCounts const &_Before, CCallCounts const &_After);
	int64_t fg_CallTotal(CCallCounts const &_Calls);

	// Counts the LDAP requests of every connection of a host from the moment it is made, and keeps each
	// search it asks for in the native replay's form (bench/native/native_replay.cpp).
	class CLDAPRequestCount
	{
	public:
		explicit CLDAPRequestCount(NAuthIntegration::ICIntegrationServices &_Services);
		~CLDAPRequestCount();

		int64_t f_Requests() const;                      // all requests since made
		int64_t f_BaseReads() const;                     // of those, reads of one entry
		int64_t f_Pages() const;                         // the rest: pages of a search
		// One line a search: scope, base DN, filter, attributes (tabs between).
		std::vector<std::string> const &f_Searches() const
		{
			return m_pSeen->m_Searches;
		}

	private:
		struct CSeen
		{
			int64_t m_nBaseReads = 0;
			std::vector<std::string> m_Searches;
		};
		NAuthIntegration::ICIntegrationServices &m_Services;
		int64_t m_RequestsAtStart = 0;
		std::shared_ptr<CSeen> m_pSeen;
	};

	// The kind of an LDAP request of a synchronisation run, from what it asked for: "base-read" (one entry),
	// "member-batch" (the members named in one "(|(...)...)" filter), "group-page" (a page of a search whose
	// filter names a group class), "user-page" (any other page).
	std::string fg_LDAPRequestKind(std::string const &_Scope, std::string const &_Filter);

	// Requests (or calls) of one kind and the seconds they took.
	struct CKindFigures
	{
		int64_t m_nRequests = 0;
		double m_Seconds = 0.0;
	};
	using CKindSplit = std::map<std::string, CKindFigures>;

	// How long a connection was quiet before a call of a kind (from the answer to its previous call to the
	// request read: the client's own time between calls), in seconds.
	struct CCallGap
	{
		int64_t m_nCalls = 0;
		double m_P25 = 0.0;
		double m_Median = 0.0;
		double m_P75 = 0.0;
	};
	using CCallGaps = std::map<std::string, CCallGap>;

	// The simulator's count of each SDK call since it started, the seconds it spent on each kind (from the
	// request line read to the answer sent: its "call_seconds" control), and the quiet time before the
	// calls of each kind since the previous fg_SimCallTimes (its "call_gaps", read and reset here).
	struct CSimCallTimes
	{
		CCallCounts m_Calls;
		std::map<std::string, double> m_Seconds;
		CCallGaps m_Gaps;
	};
	CSimCallTimes fg_SimCallTimes(NVelTest::CSimServer &_Server);

	// A wire timer in front of the LDAP server a settings text names (its first "ServersPort"), and the
	// text pointed at the timer instead: every server line of that port.
	std::unique_ptr<NVelTest::CLDAPWireTimer> fg_WireTimerInFront(std::string &io_Settings);

	// A run's own round trips by kind: its LDAP requests timed on the wire (testenv/ldap_wire_timer.h,
	// between the service and the directory server), its SDK calls timed by the server, and the run's
	// searches in the native replay's form (a line per search, its kind last).
	struct CRunTrips
	{
		CKindSplit m_LDAP;
		CKindSplit m_Sdk;
		CCallGaps m_SdkGaps; // the quiet time before the run's calls, by kind
		std::vector<std::string> m_Searches;

		CCallCounts f_SdkCalls() const;
	};
	CRunTrips fg_RunTrips(std::vector<NVelTest::CWireRequest> const &_Requests, CSimCallTimes const &_Before, CSimCallTimes const &_After);

	// The same round trips made by native Linux clients (vel_native_replay, built by the set-up beside
	// the build's programs) against the same peers, right after the run: the searches a run made and its
	// SDK calls, kind by kind and count by count, each kind timed by its own requests.
	struct CNativePeers
	{
		int m_LDAPPort = 0;
		std::string m_BindDN;
		std::string m_BindPassword;
		int m_SdkPort = 0;
		std::string m_Database;
		std::string m_SdkUser;
		std::string m_SdkPassword;
		std::string m_Identifier;
		int m_TimerPort = 0; // the wire timer the run's LDAP requests went through (0: none)
	};

	// How the replay paced one kind of call and what the pacing did to the server's price per call.
	struct CSdkPacing
	{
		double m_RunGap = -1.0;    // the run's median quiet time before a call of the kind (-1: none known)
		double m_ReplayGap = -1.0; // the replay's, paced (median of the rounds' medians)
		double m_Pause = 0.0;      // what the replay waited after each answer
		double m_ServerBackToBack = -1.0;  // the server's seconds per call with no pause
		std::vector<double> m_ServerRounds; // per paced round, the server's seconds per call
	};

	struct CNativeFloor
	{
		// Paced rounds of the replay's SDK calls, and the calls of a kind made in each (a sample of the
		// run's count: each kind is priced per call).
		static constexpr int mc_nPacedRounds = 5;
		static constexpr int64_t mc_nCallsPerRound = 2000;

		bool m_bDone = false;
		std::string m_Error;
		CKindSplit m_LDAP;      // by request kind, the replay's own round trips
		CKindSplit m_Sdk;       // by call, the replay's own round trips (the paced rounds' median)
		CKindSplit m_SdkServer; // by call, the server's seconds on the replay's calls (the paced rounds' median)
		std::map<std::string, CSdkPacing> m_SdkPacing;
		CKindSplit m_LDAPThroughTimer; // the same searches again through the wire timer (when it had one)
		CCallCounts m_Unreplayed; // kinds the replay cannot make (not in its seconds)

		double f_Seconds() const;
	};

	CNativeFloor fg_NativeReplay(NVelTest::CSimServer &_Server, CNativePeers const &_Peers, CRunTrips const &_Run);

	// The run's split by kind beside its floor's, each kind priced by the replay's time per request of that
	// kind, and run/floor; a run that took less than its floor is said to be a finding, with the kinds whose
	// floor came out above the run's own time on the wire. Under each SDK kind: the quiet time before its
	// calls in the run and in the replay, and the server's price per call paced (median and spread of the
	// rounds) and back to back.
	void fg_ReportKindFloor(char const *_pWhat, double _RunSeconds, CRunTrips const &_Run, CNativeFloor const &_Floor);

	struct CFloor
	{
		double m_Seconds = 0.0;
		int64_t m_nSdkCalls = 0;
		int64_t m_nUnpriced = 0;     // SDK calls of kinds not timed here (priced at the cheapest kind)
		int64_t m_nLDAPRequests = 0;
		double m_SdkSeconds = 0.0;
		double m_LDAPSeconds = 0.0;
	};

	class CRoundTrips
	{
	public:
		// SDK calls of each kind on one resource and one group of the server; the writes set what is
		// there already, creations add resources and groups named "floor..." (call it after the runs).
		void f_TimeSdk(KVXSdk::KVXSdkSession &_Session, std::wstring const &_Identifier);
		// One base read of _EntryDN, and one page of the OneLevel search of _SearchBase (the whole search
		// over its pages).
		void f_TimeLDAP(NAuthIntegration::CLDAPConnection &_Connection, std::string const &_EntryDN, std::string const &_SearchBase,
			std::string const &_Filter);

		CFloor f_Floor(CCallCounts const &_SdkCalls, int64_t _nBaseReads, int64_t _nPages) const;
		// One line per kind: its time alone (ms).
		void f_Print(char const *_pPrefix) const;

		std::map<std::string, double> m_SdkSeconds; // per call
		double m_BaseRead = 0.0;
		double m_Page = 0.0;
	};

	// "floor" report lines and counts for one run.
	void fg_ReportFloor(char const *_pWhat, double _RunSeconds, CFloor const &_Floor);
}
