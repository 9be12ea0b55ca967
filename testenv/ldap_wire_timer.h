#pragma once

// An LDAP proxy on loopback that times each search request on the wire (testenv/peers/ldap_wire_timer.py):
// a client pointed at it instead of the directory server gets the same answers, and each request it made
// is kept with the time from its arrival at the proxy to its result passed back. Bytes go on before the
// proxy looks at them: it adds one loopback hop each way, nothing else.
//
//   CSlapd Server;  CLDAPWireTimer Timer(Server.f_Port());
//   ... ldap://127.0.0.1:Timer.f_Port() ...
//   for (auto const &Request : Timer.f_TakeNew()) ...   // the requests finished since the last take
//
// The proxy binds a port of its own choosing; it dies with the fixture, its folder goes with it.

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace NVelTest
{
	// One search request as the wire showed it.
	struct CWireRequest
	{
		std::string m_Scope; // base, one or sub
		std::string m_Base;
		std::string m_Filter; // its string form
		std::string m_Attributes; // names separated by commas
		bool m_bFirstPage = true; // no paged-results cookie: the first request of its search
		int64_t m_nEntries = 0;
		double m_Seconds = 0.0;
	};

	class CLDAPWireTimer
	{
	public:
		explicit CLDAPWireTimer(int _UpstreamPort)
			: m_UpstreamPort(_UpstreamPort)
		{
			std::string UnixDir = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			std::vector<int> Ports{0};
			std::string Error;
			m_pProxy = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &) {
					return std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot()
							+ "/testenv/peers/ldap_wire_timer.py --upstream 127.0.0.1:" + std::to_string(_UpstreamPort) + " --times " + UnixDir + "/times",
						UnixDir + "/timer.log");
				},
				Ports, false, 20.0, Error);
			if (!m_pProxy)
				throw std::runtime_error("LDAP wire timer did not listen: " + Error);
			m_Port = Ports[0];
		}

		CLDAPWireTimer(CLDAPWireTimer const &) = delete;
		CLDAPWireTimer &operator=(CLDAPWireTimer const &) = delete;

		int f_Port() const
		{
			return m_Port;
		}
		int f_UpstreamPort() const
		{
			return m_UpstreamPort;
		}
		std::string f_Log() const
		{
			return m_pProxy->f_Log();
		}

		// The requests whose result passed since the last call, in the order they finished. The proxy passes
		// a result on before it writes its line: a request it has seen and not yet written is waited for, at
		// most _WaitSeconds (a search the client gave up is never written).
		std::vector<CWireRequest> f_TakeNew(double _WaitSeconds = 10.0)
		{
			std::string Text;
			size_t End = 0;
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_WaitSeconds);
			for (;;)
			{
				Text = fg_ReadRaw(m_Folder.f_WindowsOf("times"));
				End = Text.rfind('\n');
				End = End == std::string::npos || End < m_Taken ? m_Taken : End + 1;
				int64_t nSeen = m_nSeen, nDone = m_nDone;
				for (size_t Start = m_Taken; Start < End; Start = Text.find('\n', Start) + 1)
					++(Text.compare(Start, 2, "+\n") == 0 ? nSeen : nDone);
				if (nSeen <= nDone || std::chrono::steady_clock::now() >= Deadline)
					break;
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			std::vector<CWireRequest> Requests;
			std::string Line;
			std::istringstream Lines(Text.substr(m_Taken, End - m_Taken));
			m_Taken = End;
			while (std::getline(Lines, Line))
			{
				if (Line == "+")
				{
					++m_nSeen;
					continue;
				}
				++m_nDone;
				std::vector<std::string> Fields;
				size_t Start = 0;
				for (size_t Tab = Line.find('\t'); Tab != std::string::npos; Tab = Line.find('\t', Start))
				{
					Fields.push_back(Line.substr(Start, Tab - Start));
					Start = Tab + 1;
				}
				Fields.push_back(Line.substr(Start));
				if (Fields.size() != 7)
					throw std::runtime_error("LDAP wire timer: a line of " + std::to_string(Fields.size()) + " fields: " + Line);
				CWireRequest Request;
				Request.m_Scope = Fields[0];
				Request.m_Base = Fields[1];
				Request.m_Filter = Fields[2];
				Request.m_Attributes = Fields[3];
				Request.m_bFirstPage = Fields[4] == "1";
				Request.m_nEntries = std::atoll(Fields[5].c_str());
				Request.m_Seconds = std::atof(Fields[6].c_str());
				Requests.push_back(std::move(Request));
			}
			return Requests;
		}

	private:
		CTempFolder m_Folder;
		int m_UpstreamPort = 0;
		int m_Port = 0;
		size_t m_Taken = 0; // bytes of the times file already taken
		int64_t m_nSeen = 0; // requests the proxy had seen, and finished, in what was taken
		int64_t m_nDone = 0;
		std::unique_ptr<CPeerProcess> m_pProxy;
	};
}
