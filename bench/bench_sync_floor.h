#pragma once
// The round-trip floor of a synchronisation run: what the run's LDAP requests and SDK calls cost when
// each kind is timed alone against the same peers, times how many of each the run made. A run cannot
// cost less than its round trips; the ratio run/floor is what the service adds around them.
//
// The run's SDK calls are the simulator's own count (its "calls" control) before and after the run;
// its LDAP requests are the connections' count (one per page, a base read is one), split into base
// reads and pages of a search by the queries' scope. A call kind this file does not time is priced
// at the cheapest kind it does (the floor stays a lower bound) and counted as unpriced.

#include "authintegration/integration/integration_services.h"
#include "authintegration/ldap/ldap_connection.h"
#include "sdk/session/sdk_session.h"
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

	// The same round trips made by native Linux clients (vel_native_replay, built by the set-up beside
	// the build's programs) against the same peers: the searches a run made and its SDK calls, kind by
	// kind and count by count.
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
	};

	struct CNativeFloor
	{
		bool m_bDone = false;
		std::string m_Error;
		int64_t m_nLDAPRequests = 0;
		double m_LDAPSeconds = 0.0;
		int64_t m_nSdkCalls = 0;
		double m_SdkSeconds = 0.0;
		CCallCounts m_Unreplayed; // kinds the replay cannot make (not in its seconds)

		double f_Seconds() const
		{
			return m_LDAPSeconds + m_SdkSeconds;
		}
	};

	CNativeFloor fg_NativeReplay(CNativePeers const &_Peers, std::vector<std::string> const &_Searches, CCallCounts const &_SdkCalls);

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
	// The native floor's lines beside the run and the Wine-side floor, with both ratios.
	void fg_ReportNativeFloor(char const *_pWhat, double _RunSeconds, CFloor const &_WineFloor, CNativeFloor const &_Native);
}
