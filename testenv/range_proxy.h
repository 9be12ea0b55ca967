#pragma once

// An LDAP proxy on loopback that answers as a Windows domain controller does with attributes of many
// values (testenv/peers/ldap_range_proxy.py): in front of a directory server (slapd here), every
// attribute with more than a limit of values comes cut into ranges ("member;range=0-4"), and requests
// for the rest ("member;range=5-*") are answered range by range. Faults for the follow-ups are set
// while it runs and hold from the next search request on:
//
//   CSlapd Server;  CRangeProxy Proxy(Server.f_Port(), 5);
//   ... ldap://127.0.0.1:Proxy.f_Port() ...
//   Proxy.f_SetFault("refuse");          // none, malformed, refuse (53), busy (51), gone (32), noentry, stuck, empty, short
//   Proxy.f_Refer("ldap://127.0.0.1:5/ou=People,dc=vel,dc=test"); // every search refers there before its end
//   Proxy.f_SetFault("cut");             // every search's first message announces 2 GB and brings nothing more
//   Proxy.f_CutsClosed();                // connections with a cut answer that the client has let go
//   Proxy.f_SetFault("stuck", "member"); // only the follow-ups of one attribute
//   Proxy.f_SetFault("refuse-search", "primarygroupid"); // every search naming the attribute: 53
//   Proxy.f_SetLimit(3);
//   Proxy.f_RefuseBinds(true);           // binds answered "Strong Authentication Required" (8)
//   Proxy.f_FollowUps();                 // follow-up requests answered so far
//   Proxy.f_SplitAnswers();              // with TLS: answers sent in more than one record so far
//
// With TLS it is also a server of small TLS records: CRangeProxy(Server.f_Port(), 1000000, CRangeProxy::fs_TLS(Server, 1024))
// speaks LDAPS with slapd's certificate and writes the whole answer to a request as one stream cut into
// records of at most 1,024 bytes, as Samba does (and ranges nothing below its limit).
//
// The proxy binds a port of its own choosing (read back from its process); it dies with the fixture
// or the test process, and its folder is removed by the fixture.

#include "testenv/peer_process.h"
#include "testenv/slapd.h"
#include "testenv/temp_folder.h"

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace NVelTest
{
	class CRangeProxy
	{
	public:
		// The arguments that make the proxy an LDAPS server with the slapd's certificate and records of at most
		// _RecordBytes.
		static std::string fs_TLS(CSlapd const &_Server, int _RecordBytes)
		{
			return " --tls " + _Server.f_UnixDir() + "/cert.pem " + _Server.f_UnixDir() + "/key.pem --record " + std::to_string(_RecordBytes);
		}

		// _UpstreamHost: another loopback address (a domain controller instance of its own).
		CRangeProxy(int _UpstreamPort, int _Limit, std::string const &_Extra = {}, std::string const &_UpstreamHost = "127.0.0.1")
			: m_Limit(_Limit)
		{
			m_UnixDir = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			std::vector<int> Ports{0};
			std::string Error;
			m_pProxy = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &) {
					return std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot()
							+ "/testenv/peers/ldap_range_proxy.py --upstream " + _UpstreamHost + ":" + std::to_string(_UpstreamPort) + " --limit "
							+ std::to_string(_Limit) + " --control " + m_UnixDir + "/control --count " + m_UnixDir + "/count" + _Extra,
						m_UnixDir + "/proxy.log");
				},
				Ports, false, 20.0, Error);
			if (!m_pProxy)
				throw std::runtime_error("range proxy did not listen: " + Error);
			m_Port = Ports[0];
		}

		CRangeProxy(CRangeProxy const &) = delete;
		CRangeProxy &operator=(CRangeProxy const &) = delete;

		int f_Port() const
		{
			return m_Port;
		}
		std::string f_Log() const
		{
			return m_pProxy->f_Log();
		}

		void f_SetFault(std::string const &_Fault, std::string const &_Attribute = {})
		{
			m_Fault = _Fault;
			m_Attribute = _Attribute;
			fp_WriteControl();
		}
		// Every search from now on gets a continuation reference to _URL before its end (plain LDAP).
		void f_Refer(std::string const &_URL, std::string const &_Attribute = {})
		{
			m_URL = _URL;
			f_SetFault("refer", _Attribute);
		}
		void f_SetLimit(int _Limit)
		{
			m_Limit = _Limit;
			fp_WriteControl();
		}
		void f_RefuseBinds(bool _bRefuse)
		{
			m_bRefuseBinds = _bRefuse;
			fp_WriteControl();
		}

		// Follow-up requests (searches that asked for a range) answered since the proxy started.
		int f_FollowUps() const
		{
			std::string Text = fg_ReadRaw(m_Folder.f_WindowsOf("count"));
			return Text.rfind("followups ", 0) == 0 ? std::atoi(Text.c_str() + 10) : 0;
		}
		// Continuation references added ("refer"), and answers cut short ("cut"), since the proxy started.
		int f_References() const
		{
			return fp_Count("references");
		}
		int f_Cuts() const
		{
			return fp_Count("cuts");
		}
		// Connections whose answer was cut short and that the client has closed since (the proxy saw their end).
		int f_CutsClosed() const
		{
			return fp_Count("cutclosed");
		}
		// With TLS: answers sent in more than one record since the proxy started (a client that cannot read
		// a message spanning records waits from the first of them on).
		int f_SplitAnswers() const
		{
			std::string Text = fg_ReadRaw(m_Folder.f_WindowsOf("count"));
			size_t Position = Text.find("\nsplit ");
			return Position == std::string::npos ? 0 : std::atoi(Text.c_str() + Position + 7);
		}

	private:
		int fp_Count(std::string const &_Name) const
		{
			std::string Text = "\n" + fg_ReadRaw(m_Folder.f_WindowsOf("count"));
			size_t Position = Text.find("\n" + _Name + " ");
			return Position == std::string::npos ? 0 : std::atoi(Text.c_str() + Position + _Name.size() + 2);
		}

		// Written aside and moved into place, so the proxy never reads half a file.
		void fp_WriteControl()
		{
			std::string Text = "limit " + std::to_string(m_Limit) + "\nfault " + m_Fault + "\n";
			if (!m_URL.empty())
				Text += "url " + m_URL + "\n";
			if (!m_Attribute.empty())
				Text += "attribute " + m_Attribute + "\n";
			if (m_bRefuseBinds)
				Text += "bind refuse\n";
			std::wstring Aside = m_Folder.f_WindowsOf("control.new");
			if (!fg_WriteRaw(Aside, Text) || !MoveFileExW(Aside.c_str(), m_Folder.f_WindowsOf("control").c_str(), MOVEFILE_REPLACE_EXISTING))
				throw std::runtime_error("range proxy: cannot write its control file");
		}

		CTempFolder m_Folder;
		std::string m_UnixDir;
		int m_Port = 0;
		int m_Limit;
		std::string m_Fault = "none";
		std::string m_Attribute;
		std::string m_URL;
		bool m_bRefuseBinds = false;
		std::unique_ptr<CPeerProcess> m_pProxy;
	};
}
