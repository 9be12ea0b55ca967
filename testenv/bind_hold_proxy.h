#pragma once

// An LDAP proxy on loopback that holds bind requests and lets searches through at once
// (testenv/peers/ldap_bind_hold_proxy.py): a directory that checks passwords slowly while it answers
// everything else in its usual time, as a domain controller does when its host is too busy for the
// password checks it is sent at once. A Negotiate bind's connection passes raw once sealed.
//
//   CSlapd Server;  CBindHoldProxy Proxy(Server.f_Port());
//   ... ldap://127.0.0.1:Proxy.f_Port() ...
//   Proxy.f_Hold(12.0);      // every bind request from now on waits 12 s before it goes on
//   Proxy.f_Serial(1.5);     // bind requests go on one at a time, 1.5 s apart
//   Proxy.f_Hold(0.0);       // through at once again
//   Proxy.f_Binds(), Proxy.f_Held();   // bind requests that came so far, and those held
//   Proxy.f_Released();                // bind requests gone on to the server
//
// The proxy binds a port of its own choosing; it dies with the fixture, its folder goes with it.

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace NVelTest
{
	class CBindHoldProxy
	{
	public:
		// _UpstreamHost: another loopback address (a domain controller instance of its own).
		explicit CBindHoldProxy(int _UpstreamPort, std::string const &_UpstreamHost = "127.0.0.1")
		{
			std::string UnixDir = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			std::vector<int> Ports{0};
			std::string Error;
			m_pProxy = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &) {
					return std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/ldap_bind_hold_proxy.py --upstream "
							+ _UpstreamHost + ":" + std::to_string(_UpstreamPort) + " --control " + UnixDir + "/control --count " + UnixDir + "/count",
						UnixDir + "/proxy.log");
				},
				Ports, false, 20.0, Error);
			if (!m_pProxy)
				throw std::runtime_error("bind-hold proxy did not listen: " + Error);
			m_Port = Ports[0];
		}

		CBindHoldProxy(CBindHoldProxy const &) = delete;
		CBindHoldProxy &operator=(CBindHoldProxy const &) = delete;

		int f_Port() const
		{
			return m_Port;
		}
		std::string f_Log() const
		{
			return m_pProxy->f_Log();
		}

		void f_Hold(double _Seconds)
		{
			fp_WriteControl("hold " + std::to_string(_Seconds) + "\n");
		}
		void f_Serial(double _Seconds)
		{
			fp_WriteControl("serial " + std::to_string(_Seconds) + "\n");
		}

		// Bind requests that came since the proxy started, and how many of them were held (counted as they come).
		int f_Binds() const
		{
			return fp_Count("binds");
		}
		int f_Held() const
		{
			return fp_Count("held");
		}
		// Bind requests that have gone on to the server (held or not).
		int f_Released() const
		{
			return fp_Count("released");
		}

	private:
		int fp_Count(std::string const &_Name) const
		{
			std::string Text = "\n" + fg_ReadRaw(m_Folder.f_WindowsOf("count"));
			size_t Position = Text.find("\n" + _Name + " ");
			return Position == std::string::npos ? 0 : std::atoi(Text.c_str() + Position + _Name.size() + 2);
		}

		// Written aside and moved into place, so the proxy never reads half a file.
		void fp_WriteControl(std::string const &_Text)
		{
			std::wstring Aside = m_Folder.f_WindowsOf("control.new");
			if (!fg_WriteRaw(Aside, _Text) || !MoveFileExW(Aside.c_str(), m_Folder.f_WindowsOf("control").c_str(), MOVEFILE_REPLACE_EXISTING))
				throw std::runtime_error("bind-hold proxy: cannot write its control file");
		}

		CTempFolder m_Folder;
		int m_Port = 0;
		std::unique_ptr<CPeerProcess> m_pProxy;
	};
}
