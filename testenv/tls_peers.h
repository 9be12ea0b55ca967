#pragma once

// TLS peers for the tests: a test CA with its server certificates made on the fly by
// testenv/peers/make_certs.sh into a temporary folder, and `openssl s_server` instances on 127.0.0.1
// serving them. The servers run in "-rev" mode: each line received is sent back reversed with a
// line feed, so sending "\r" + reversed text + "\n" gets back text + "\r\n"; "CLOSE" ends the
// connection. Built on the peer fixture and plain Windows calls only.

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace NVelTest
{
	class CTestCertificates
	{
	public:
		CTestCertificates()
		{
			m_Unix = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			CPeerProcess Maker("exec /bin/sh " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/make_certs.sh " + m_Unix + "/certs", m_Unix + "/make.log");
			auto Exit = Maker.f_WaitExit(120.0);
			if (!Exit || *Exit != 0)
				throw std::runtime_error("make_certs.sh failed: " + Maker.f_Log());
		}

		// Unix path of a file made by the script ("ca.pem", "localhost.key", ...).
		std::string f_Unix(std::string const &_Name) const
		{
			return m_Unix + "/certs/" + _Name;
		}
		std::wstring f_Windows(std::string const &_Name) const
		{
			return m_Folder.f_WindowsOf("certs/" + _Name);
		}
		std::string f_Framework(std::string const &_Name) const
		{
			return m_Folder.f_Framework("certs/" + _Name);
		}
		std::string f_Read(std::string const &_Name) const
		{
			return fg_ReadRaw(f_Windows(_Name));
		}
		CTempFolder const &f_GetFolder() const
		{
			return m_Folder;
		}

	private:
		CTempFolder m_Folder;
		std::string m_Unix;
	};

	class CTlsServer
	{
	public:
		// Serves <_Name>.pem with <_Name>.key; _Extra is added to the command line (e.g. "-cert_chain ...").
		// The server binds port 0 itself (its pick, read back from its process).
		CTlsServer(CTestCertificates const &_Certificates, std::string const &_Name, std::string const &_Extra = {})
		{
			std::vector<int> Ports{0};
			std::string Error;
			m_pPeer = CPeerProcess::fs_StartListening(
				[&](std::vector<int> const &) {
					return std::make_unique<CPeerProcess>("exec openssl s_server -quiet -rev -accept 127.0.0.1:0 -cert " + _Certificates.f_Unix(_Name + ".pem")
							+ " -key " + _Certificates.f_Unix(_Name + ".key") + " " + _Extra,
						_Certificates.f_Unix("server_" + _Name + ".log"));
				},
				Ports, false, 20.0, Error);
			if (!m_pPeer)
				throw std::runtime_error("s_server did not listen: " + Error);
			m_Port = Ports[0];
		}

		uint16_t f_GetPort() const
		{
			return uint16_t(m_Port);
		}
		CPeerProcess &f_GetPeer()
		{
			return *m_pPeer;
		}

	private:
		int m_Port = 0;
		std::unique_ptr<CPeerProcess> m_pPeer;
	};
}
