#pragma once

// An Active Directory domain controller (Samba's) for tests that run under Wine: the domain samba.test
// (NetBIOS SAMBA, realm SAMBA.TEST) with the directory of testenv/peers/samba/directory.py, started as
// the test's own process from the template scripts/setup.sh provisions once per machine
// ($VEL_DEPS/samba-dc).
//
// Its LDAP, LDAPS and KDC ports are fixed (389, 636, 88), so each instance runs on a loopback address
// of its own, 127.0.0.2 and up, claimed under a lock file by testenv/peers/samba/samba_dc.py (several
// test programs and people start instances at once), with nothing listening outside it. The instance
// works on a copy of the template, so what a test changes is gone with the fixture. It runs pre-forked
// workers, so that many connections opened at once are all accepted, as a real domain controller's are.
//
//   CSambaDC Dc;                                      // started; the rootDSE answers
//   ... ldap://Dc.f_Address() ... (simple binds allowed; CSambaDC Dc(CSambaDC::EBinds::Strict) keeps
//                                  the server's default refusal of them over plain LDAP)
//   auto Name = Dc.f_ResolveDomainName();             // samba.test resolves to this instance while Name lives
//   Dc.f_FindAccount("alice")                         // an entry by sAMAccountName (DN, objectGUID, ...)
//   Dc.f_Modify(Ldif); Dc.f_Rename(DN, "CN=New", NewParent); Dc.f_Delete(DN);
//   Dc.f_WriteKrb5Config(UnixPath);                   // the realm on the instance's KDC
//   Dc.f_Kinit("alice", "Alice-pw-1", UnixCache, UnixConfig);
//   Dc.f_ExportKeytab("HTTP/kvx.samba.test", UnixKeytab);
//   Dc.f_ReplaceKeytab({"HTTP/kvx-rc4.samba.test", "HTTP/kvx.samba.test"}, UnixKeytab);  // at once, in that order
//   { CFrozenSambaDC Frozen(Dc, 60.0); ... }          // nothing answers (SIGSTOP) until the scope ends, 60 s at most
//
// The domain is provisioned with its own DNS (the partitions DomainDnsZones and ForestDnsZones exist,
// so a search at the domain root meets them as references to samba.test), but its name resolves only
// while a test holds f_ResolveDomainName: one line in /etc/hosts (testenv/peers/samba/domain_name.py),
// taken under a machine-wide lock because one name maps to one instance at a time, so a second test that
// asks for it waits until the first lets it go.
//
// The fixture reads and writes the directory as Administrator over LDAPS with the command-line
// tools, and runs samba-tool on the instance's own configuration: whatever the bind policy. The
// server dies with the fixture or the test process (CPeerProcess's lease); its copy is removed when it
// stops, or by the next instance on its address when it was killed.

#include "testenv/frozen_peer.h"
#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace NVelTest
{
	// One entry of a search: its DN and its values by attribute name (as the server spells the name;
	// binary values as raw bytes).
	struct CDirectoryEntry
	{
		std::string m_DN;
		std::map<std::string, std::vector<std::string>> m_Values;

		// The values of an attribute, its name compared without regard to case.
		std::vector<std::string> f_Values(std::string const &_Name) const
		{
			for (auto const &[Name, Values] : m_Values)
			{
				if (fs_Lower(Name) == fs_Lower(_Name))
					return Values;
			}
			return {};
		}

		// The first value, or empty.
		std::string f_Value(std::string const &_Name) const
		{
			auto Values = f_Values(_Name);
			return Values.empty() ? std::string() : Values[0];
		}

		static std::string fs_Lower(std::string _Text)
		{
			for (char &Char : _Text)
				Char = char(tolower((unsigned char)Char));
			return _Text;
		}
	};

	class CSambaDC
	{
	public:
		static constexpr char const *mc_pRealm = "SAMBA.TEST";
		static constexpr char const *mc_pDnsDomain = "samba.test";
		static constexpr char const *mc_pNetbiosDomain = "SAMBA";
		static constexpr char const *mc_pBaseDN = "DC=samba,DC=test";
		static constexpr char const *mc_pPeopleDN = "OU=People,DC=samba,DC=test";
		static constexpr char const *mc_pOfficeDN = "OU=Office,OU=People,DC=samba,DC=test";
		static constexpr char const *mc_pFieldDN = "OU=Field,OU=People,DC=samba,DC=test";
		static constexpr char const *mc_pGroupsDN = "OU=Groups,DC=samba,DC=test";
		static constexpr char const *mc_pServicesDN = "OU=Services,DC=samba,DC=test";
		static constexpr char const *mc_pAdministratorDN = "CN=Administrator,CN=Users,DC=samba,DC=test";
		static constexpr char const *mc_pAdministratorPassword = "Admin-pw-1";

		// What directory.py builds below OU=People and OU=Groups.
		static constexpr int mc_nPeople = 2300;     // 2,000 in OU=Office, 300 in OU=Field
		static constexpr int mc_nDisabled = 17;     // erin, every 125th office user, field150
		static constexpr int mc_nGroups = 8;
		static constexpr int mc_nAllOffice = 2000;  // members of "All Office"

		// The accounts with passwords (the bulk users office0001.., field001.. have none).
		struct CAccount
		{
			char const *m_pName;      // sAMAccountName (UTF-8)
			char const *m_pPassword;
			char const *m_pUPN;       // nullptr: none
			char const *m_pMail;      // nullptr: none
			bool m_bDisabled;
		};
		static constexpr CAccount mc_Accounts[] = {
			{"alice", "Alice-pw-1", "alice@samba.test", "alice@samba.test", false},
			{"bob", "Bob-pw-1", "bob@samba.test", nullptr, false},
			// A UPN of another suffix.
			{"carol", "Carol-pw-1", "carol.smith@example.com", "carol.smith@example.com", false},
			// No UPN.
			{"dave", "Dave-pw-1", nullptr, "dave@samba.test", false},
			{"erin", "Erin-pw-1", "erin@samba.test", "erin@samba.test", true},
			// CN=Smith\, John
			{"jsmith", "John-pw-1", "jsmith@samba.test", "john.smith@samba.test", false},
			// CN=Müller\, Jürgen
			{"jm\xc3\xbcller", "Juergen-pw-1", "j\xc3\xbcrgen.m\xc3\xbcller@samba.test", "juergen.mueller@samba.test", false},
			// CN=\#1 O\"Neil\+Dev \<ops\>\; a=b\\c: every character a DN escapes
			{"oneil", "Oneil-pw-1", "oneil@samba.test", "oneil@samba.test", false},
		};

		// The service accounts below OU=Services, each with one SPN.
		struct CServiceAccount
		{
			char const *m_pName;
			char const *m_pPassword;
			char const *m_pSPN;
			bool m_bAES; // msDS-SupportedEncryptionTypes 24; without it the KDC issues RC4 tickets
		};
		static constexpr CServiceAccount mc_ServiceAES = {"kvxsvc", "Kvx-svc-pw-1", "HTTP/kvx.samba.test", true};
		static constexpr CServiceAccount mc_ServiceRC4 = {"kvxrc4", "Kvx-rc4-pw-1", "HTTP/kvx-rc4.samba.test", false};
		static constexpr char const *mc_pServiceDN = "CN=kvxsvc,OU=Services,DC=samba,DC=test";

		// Simple binds over plain LDAP: allowed (Relaxed) or refused as the server does by default (Strict).
		enum class EBinds
		{
			Relaxed,
			Strict
		};

		explicit CSambaDC(EBinds _Binds = EBinds::Relaxed, double _StartSeconds = 120.0)
		{
			// The drive's own folder rather than its "c:" link: Kerberos takes a ':' in KRB5_CONFIG for a separator.
			m_UnixDir = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows());
			size_t Drive = m_UnixDir.find("/dosdevices/c:/");
			if (Drive != std::string::npos)
				m_UnixDir.replace(Drive, 15, "/drive_c/");
			char const *pDeps = std::getenv("VEL_DEPS");
			std::string Template = std::string(pDeps && *pDeps ? pDeps : "/opt/vel-deps") + "/samba-dc";
			m_pRunner = std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/samba/samba_dc.py --template "
					+ Template + " --root " + mc_pInstanceRoot + (_Binds == EBinds::Strict ? " --strict" : "") + " --wait " + std::to_string(int(_StartSeconds)),
				m_UnixDir + "/samba.log");
			// The runner polls the rootDSE itself and says when it answers.
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t((_StartSeconds + 30.0) * 1000));
			for (;;)
			{
				std::string Log = m_pRunner->f_Log();
				std::string Ready = fs_LineAfter(Log, "ready ");
				if (!Ready.empty())
				{
					m_Address = Ready;
					break;
				}
				if (!fs_LineAfter(Log, "failed ").empty() || m_pRunner->f_HasExited() || std::chrono::steady_clock::now() >= Deadline)
					throw std::runtime_error("the domain controller did not start: " + Log);
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			m_InstanceDir = std::string(mc_pInstanceRoot) + "/" + m_Address;
		}

		~CSambaDC()
		{
			// Stopped rather than killed: the runner then removes its copy of the domain. It bounds each of
			// its steps itself (the server 10 s, its workers 10 s, then the copy's removal), so it is given
			// the time to end rather than the launcher's usual 3 s: on two loaded cores the launcher's
			// SIGKILL came before the copy was removed, and the copy stayed.
			if (m_pRunner)
				m_pRunner->f_Stop(180.0, 150.0);
		}

		CSambaDC(CSambaDC const &) = delete;
		CSambaDC &operator=(CSambaDC const &) = delete;

		// 127.0.0.N
		std::string const &f_Address() const
		{
			return m_Address;
		}
		std::string f_LdapUrl() const
		{
			return "ldap://" + m_Address;
		}
		std::string f_LdapsUrl() const
		{
			return "ldaps://" + m_Address;
		}
		// The instance's configuration (Unix path), for Samba's tools.
		std::string f_ConfigPath() const
		{
			return m_InstanceDir + "/etc/smb.conf";
		}
		// The runner's and the server's output so far.
		std::string f_Log() const
		{
			return m_pRunner ? m_pRunner->f_Log() : std::string();
		}
		CPeerProcess &f_Process()
		{
			return *m_pRunner;
		}
		// SIGSTOP to the server's processes (the runner's group): its connections stay up, nothing is
		// answered (also not the fixture's own tools) until f_Thaw (SIGCONT). CFrozenSambaDC does both for a scope.
		void f_Freeze()
		{
			CFrozenPeer::fs_Signal(*m_pRunner, "STOP");
		}
		void f_Thaw()
		{
			CFrozenPeer::fs_Signal(*m_pRunner, "CONT");
		}
		CTempFolder const &f_Folder() const
		{
			return m_Folder;
		}
		// That folder's Unix path (without a ':', so that it can stand in KRB5_CONFIG).
		std::string const &f_UnixDir() const
		{
			return m_UnixDir;
		}

		// The domain's DNS name resolves to this instance for the returned runner's life (the processes
		// under Wine resolve through the host, the service under the service manager too). Waits at most
		// _WaitSeconds while another test holds the name; checked here from Wine's side before it returns.
		std::unique_ptr<CPeerProcess> f_ResolveDomainName(double _WaitSeconds = 480.0)
		{
			auto pRunner = std::make_unique<CPeerProcess>("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/samba/domain_name.py --name "
					+ mc_pDnsDomain + " --address " + m_Address + " --root " + mc_pInstanceRoot + " --wait " + std::to_string(int(_WaitSeconds)),
				m_UnixDir + "/domain_name_" + std::to_string(++m_nCommands) + ".log");
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t((_WaitSeconds + 30.0) * 1000));
			for (;;)
			{
				std::string Log = pRunner->f_Log();
				if (!fs_LineAfter(Log, "resolving ").empty())
					break;
				if (!fs_LineAfter(Log, "failed ").empty() || pRunner->f_HasExited() || std::chrono::steady_clock::now() >= Deadline)
					throw std::runtime_error("samba: the domain's name was not made to resolve: " + Log);
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
			// What Wine's resolver answers now (the host's, read at each look-up).
			auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
			for (;;)
			{
				std::string Resolved = fs_Resolve(mc_pDnsDomain);
				if (Resolved == m_Address)
					return pRunner;
				if (std::chrono::steady_clock::now() >= Until)
					throw std::runtime_error("samba: " + std::string(mc_pDnsDomain) + " resolves to '" + Resolved + "' under Wine, not to " + m_Address);
				std::this_thread::sleep_for(std::chrono::milliseconds(50));
			}
		}

		// The first IPv4 address a name resolves to in this process ("" when none).
		static std::string fs_Resolve(char const *_pName)
		{
			WSADATA Data;
			WSAStartup(0x0202, &Data);
			addrinfo Hints{};
			Hints.ai_family = AF_INET;
			Hints.ai_socktype = SOCK_STREAM;
			addrinfo *pInfo = nullptr;
			std::string Address;
			if (getaddrinfo(_pName, "389", &Hints, &pInfo) == 0 && pInfo)
			{
				char Text[INET_ADDRSTRLEN] = {};
				inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(pInfo->ai_addr)->sin_addr, Text, sizeof(Text));
				Address = Text;
			}
			if (pInfo)
				freeaddrinfo(pInfo);
			WSACleanup();
			return Address;
		}

		// Entries of a search as Administrator; _Scope "base", "one" or "sub".
		std::vector<CDirectoryEntry> f_Search(std::string const &_Base, std::string const &_Scope, std::string const &_Filter,
			std::vector<std::string> const &_Attributes = {})
		{
			std::string Command = fp_LdapTool("ldapsearch") + " -LLL -o ldif-wrap=no -b " + CPeerProcess::fs_ShellQuote(_Base) + " -s " + _Scope + " " + CPeerProcess::fs_ShellQuote(_Filter);
			for (auto const &Attribute : _Attributes)
				Command += " " + CPeerProcess::fs_ShellQuote(Attribute);
			return fs_ParseLdif(fp_Run(Command));
		}

		// The user or group of a sAMAccountName below the domain, with every attribute; nothing when none.
		std::optional<CDirectoryEntry> f_FindAccount(std::string const &_Name)
		{
			auto Entries = f_Search(mc_pBaseDN, "sub", "(sAMAccountName=" + fs_FilterValue(_Name) + ")", {"*", "+"});
			if (Entries.size() > 1)
				throw std::runtime_error("samba: " + std::to_string(Entries.size()) + " accounts named " + _Name);
			if (Entries.empty())
				return std::nullopt;
			return Entries[0];
		}

		// An account's DN and its objectGUID (16 raw bytes); throw when there is no such account.
		std::string f_DN(std::string const &_Name)
		{
			return fp_Account(_Name).m_DN;
		}
		std::string f_GUID(std::string const &_Name)
		{
			return fp_Account(_Name).f_Value("objectGUID");
		}

		// LDIF records with a changetype (add, modify, modrdn, delete), as Administrator; throws with the
		// tool's output when one is refused.
		void f_Modify(std::string const &_Ldif)
		{
			std::string Name = "change_" + std::to_string(++m_nCommands) + ".ldif";
			if (!fg_WriteRaw(m_Folder.f_WindowsOf(Name), _Ldif))
				throw std::runtime_error("samba: cannot write " + Name);
			fp_Run(fp_LdapTool("ldapmodify") + " -f " + m_UnixDir + "/" + Name);
		}

		// Entries added whole (LDIF without changetype lines).
		void f_Add(std::string const &_Ldif)
		{
			std::string Name = "add_" + std::to_string(++m_nCommands) + ".ldif";
			if (!fg_WriteRaw(m_Folder.f_WindowsOf(Name), _Ldif))
				throw std::runtime_error("samba: cannot write " + Name);
			fp_Run(fp_LdapTool("ldapadd") + " -f " + m_UnixDir + "/" + Name);
		}

		// A new RDN ("CN=New Name"), and with _NewParent a move below that DN: a rename, an OU move, or both.
		void f_Rename(std::string const &_DN, std::string const &_NewRDN, std::string const &_NewParent = {})
		{
			std::string Ldif = fs_LdifLine("dn", _DN) + "changetype: modrdn\n" + fs_LdifLine("newrdn", _NewRDN) + "deleteoldrdn: 1\n";
			if (!_NewParent.empty())
				Ldif += fs_LdifLine("newsuperior", _NewParent);
			f_Modify(Ldif);
		}

		void f_Delete(std::string const &_DN)
		{
			f_Modify(fs_LdifLine("dn", _DN) + "changetype: delete\n");
		}

		// One attribute's values replaced (none: removed).
		void f_Replace(std::string const &_DN, std::string const &_Attribute, std::vector<std::string> const &_Values)
		{
			std::string Ldif = fs_LdifLine("dn", _DN) + "changetype: modify\nreplace: " + _Attribute + "\n";
			for (auto const &Value : _Values)
				Ldif += fs_LdifLine(_Attribute, Value);
			f_Modify(Ldif + "-\n");
		}

		// Values added to or removed from a multi-valued attribute (a group's member).
		void f_AddValue(std::string const &_DN, std::string const &_Attribute, std::string const &_Value)
		{
			f_Modify(fs_LdifLine("dn", _DN) + "changetype: modify\nadd: " + _Attribute + "\n" + fs_LdifLine(_Attribute, _Value) + "-\n");
		}
		void f_DeleteValue(std::string const &_DN, std::string const &_Attribute, std::string const &_Value)
		{
			f_Modify(fs_LdifLine("dn", _DN) + "changetype: modify\ndelete: " + _Attribute + "\n" + fs_LdifLine(_Attribute, _Value) + "-\n");
		}

		// A user set enabled or disabled (userAccountControl 512 or 514).
		void f_SetDisabled(std::string const &_Name, bool _bDisabled)
		{
			f_Replace(f_DN(_Name), "userAccountControl", {_bDisabled ? "514" : "512"});
		}

		void f_SetPassword(std::string const &_Name, std::string const &_Password)
		{
			fp_SambaTool("user setpassword " + CPeerProcess::fs_ShellQuote(_Name) + " --newpassword=" + CPeerProcess::fs_ShellQuote(_Password));
		}

		// samba-tool on the instance's configuration and database (arguments as a shell would split
		// them); its output.
		std::string f_SambaTool(std::string const &_Arguments)
		{
			return fp_SambaTool(_Arguments);
		}

		// The keys of the account an SPN or account name belongs to, under that name, appended to a
		// keytab (Unix path).
		void f_ExportKeytab(std::string const &_Principal, std::string const &_UnixKeytab)
		{
			fp_SambaTool("domain exportkeytab " + CPeerProcess::fs_ShellQuote(_UnixKeytab) + " --principal=" + CPeerProcess::fs_ShellQuote(_Principal));
		}

		// A keytab of these principals' keys, in this order, in place of _UnixKeytab: written beside it and
		// renamed over it, so that a process reading it at any moment (a running service's Kerberos, which
		// opens the file at each login) reads the old keys or the new ones whole.
		void f_ReplaceKeytab(std::vector<std::string> const &_Principals, std::string const &_UnixKeytab)
		{
			std::string Next = _UnixKeytab + ".next";
			fp_Run("rm -f " + CPeerProcess::fs_ShellQuote(Next));
			for (auto const &Principal : _Principals)
				f_ExportKeytab(Principal, Next);
			fp_Run("mv -f " + CPeerProcess::fs_ShellQuote(Next) + " " + CPeerProcess::fs_ShellQuote(_UnixKeytab));
		}

		// A Kerberos configuration for the realm on this instance's KDC (over TCP), written to _UnixPath.
		void f_WriteKrb5Config(std::string const &_UnixPath, int _ClockSkewSeconds = 300) const
		{
			std::string Text = std::string("[libdefaults]\n\tdefault_realm = ") + mc_pRealm
				+ "\n\tdns_lookup_kdc = false\n\tdns_lookup_realm = false\n\trdns = false\n\tdns_canonicalize_hostname = false\n"
				  "\tudp_preference_limit = 1\n\tclockskew = "
				+ std::to_string(_ClockSkewSeconds) + "\n[realms]\n\t" + mc_pRealm + " = {\n\t\tkdc = " + m_Address + ":88\n\t}\n[domain_realm]\n\t."
				+ mc_pDnsDomain + " = " + mc_pRealm + "\n\t" + mc_pDnsDomain + " = " + mc_pRealm + "\n";
			if (!fg_WriteRaw(CPeerProcess::fs_ToWindowsPath(_UnixPath), Text))
				throw std::runtime_error("samba: cannot write " + _UnixPath);
		}

		// A user's ticket-granting ticket into a cache of the caller's (Unix paths), with a configuration
		// f_WriteKrb5Config wrote. _bEnterprise: the name is an enterprise name (kinit -E: a UPN as it stands).
		void f_Kinit(std::string const &_Principal, std::string const &_Password, std::string const &_UnixCache, std::string const &_UnixConfig,
			bool _bEnterprise = false)
		{
			fp_Run("echo " + CPeerProcess::fs_ShellQuote(_Password) + " | KRB5_CONFIG=" + _UnixConfig + " KRB5CCNAME=FILE:" + _UnixCache + " kinit " + (_bEnterprise ? "-E " : "")
				+ CPeerProcess::fs_ShellQuote(_Principal) + " >/dev/null");
		}

		// A service ticket for _Service into that cache too (kvno), so that a client need not ask the KDC.
		void f_GetServiceTicket(std::string const &_Service, std::string const &_UnixCache, std::string const &_UnixConfig)
		{
			fp_Run("KRB5_CONFIG=" + _UnixConfig + " KRB5CCNAME=FILE:" + _UnixCache + " kvno " + CPeerProcess::fs_ShellQuote(_Service));
		}

		// Runs a Linux command to its end; its output, or a throw with it when the command fails.
		std::string f_Run(std::string const &_Command)
		{
			return fp_Run(_Command);
		}

		// The same users and groups as LDIF for the tests' slapd (below CSlapd's suffix, the project's
		// directory-like schema), written by the directory's own generator: for comparisons of the two
		// servers on one directory.
		static std::string fs_SlapdLdif()
		{
			CTempFolder Folder;
			std::string Dir = CPeerProcess::fs_ToUnixPath(Folder.f_Windows());
			CPeerProcess Generator("exec /usr/bin/python3 " + CPeerProcess::fs_RepoRoot() + "/testenv/peers/samba/directory.py --slapd > " + Dir + "/people.ldif",
				Dir + "/errors.log");
			auto ExitCode = Generator.f_WaitExit(120.0);
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error("samba: the directory's LDIF was not written: " + Generator.f_Log());
			return fg_ReadRaw(Folder.f_WindowsOf("people.ldif"));
		}

		// A value as it stands in an LDAP filter (RFC 4515).
		static std::string fs_FilterValue(std::string const &_Value)
		{
			std::string Out;
			for (char Char : _Value)
			{
				if (Char == '*' || Char == '(' || Char == ')' || Char == '\\' || Char == '\0')
				{
					char Hex[4];
					snprintf(Hex, sizeof(Hex), "\\%02x", (unsigned char)Char);
					Out += Hex;
				}
				else
					Out += Char;
			}
			return Out;
		}

		// "name: value", or "name:: base64" where LDIF asks for it (non-ASCII, a leading blank, colon or <).
		static std::string fs_LdifLine(std::string const &_Name, std::string const &_Value)
		{
			bool bSafe = _Value.empty() || (_Value[0] != ' ' && _Value[0] != ':' && _Value[0] != '<' && _Value.back() != ' ');
			for (char Char : _Value)
				bSafe = bSafe && (unsigned char)Char >= 0x20 && (unsigned char)Char < 0x80;
			return bSafe ? _Name + ": " + _Value + "\n" : _Name + ":: " + fs_Base64(_Value) + "\n";
		}

		static std::string fs_Base64(std::string const &_Bytes)
		{
			static char const c_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
			std::string Out;
			for (size_t i = 0; i < _Bytes.size(); i += 3)
			{
				uint32_t Group = uint32_t(uint8_t(_Bytes[i])) << 16;
				if (i + 1 < _Bytes.size())
					Group |= uint32_t(uint8_t(_Bytes[i + 1])) << 8;
				if (i + 2 < _Bytes.size())
					Group |= uint8_t(_Bytes[i + 2]);
				Out += c_Alphabet[Group >> 18 & 63];
				Out += c_Alphabet[Group >> 12 & 63];
				Out += i + 1 < _Bytes.size() ? c_Alphabet[Group >> 6 & 63] : '=';
				Out += i + 2 < _Bytes.size() ? c_Alphabet[Group & 63] : '=';
			}
			return Out;
		}

		static std::string fs_Base64Decode(std::string const &_Text)
		{
			std::string Out;
			uint32_t Group = 0;
			int nBits = 0;
			for (char Char : _Text)
			{
				int Value = Char >= 'A' && Char <= 'Z' ? Char - 'A'
					: Char >= 'a' && Char <= 'z'       ? Char - 'a' + 26
					: Char >= '0' && Char <= '9'       ? Char - '0' + 52
					: Char == '+'                      ? 62
					: Char == '/'                      ? 63
													   : -1;
				if (Value < 0)
					continue;
				Group = Group << 6 | uint32_t(Value);
				nBits += 6;
				if (nBits >= 8)
				{
					nBits -= 8;
					Out += char(Group >> nBits & 0xFF);
				}
			}
			return Out;
		}

		// ldapsearch -LLL -o ldif-wrap=no output into entries (search references, which have no DN, left out).
		static std::vector<CDirectoryEntry> fs_ParseLdif(std::string const &_Text)
		{
			std::vector<CDirectoryEntry> Entries;
			CDirectoryEntry Entry;
			auto fFlush = [&] {
				if (!Entry.m_DN.empty())
					Entries.push_back(std::move(Entry));
				Entry = CDirectoryEntry();
			};
			size_t Start = 0;
			while (Start <= _Text.size())
			{
				size_t End = _Text.find('\n', Start);
				std::string Line = _Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
				Start = End == std::string::npos ? _Text.size() + 1 : End + 1;
				if (!Line.empty() && Line.back() == '\r')
					Line.pop_back();
				if (Line.empty())
				{
					fFlush();
					continue;
				}
				size_t Colon = Line.find(':');
				if (Line[0] == '#' || Colon == std::string::npos)
					continue;
				std::string Name = Line.substr(0, Colon);
				bool bBase64 = Colon + 1 < Line.size() && Line[Colon + 1] == ':';
				size_t ValueStart = Colon + (bBase64 ? 2 : 1);
				while (ValueStart < Line.size() && Line[ValueStart] == ' ')
					++ValueStart;
				std::string Value = Line.substr(ValueStart);
				if (bBase64)
					Value = fs_Base64Decode(Value);
				if (Name == "dn")
					Entry.m_DN = Value;
				else if (!Entry.m_DN.empty())
					Entry.m_Values[Name].push_back(Value);
			}
			fFlush();
			return Entries;
		}

	private:
		// Instances live below this folder, one per address (samba_dc.py): short paths, because the
		// server's sockets live in its folders and a socket's path is limited to 107 bytes.
		static constexpr char const *mc_pInstanceRoot = "/tmp/vel-samba";

		static std::string fs_LineAfter(std::string const &_Log, std::string const &_Prefix)
		{
			for (size_t Position = 0; Position < _Log.size();)
			{
				size_t End = _Log.find('\n', Position);
				if (End == std::string::npos)
					return {};
				if (_Log.compare(Position, _Prefix.size(), _Prefix) == 0)
					return _Log.substr(Position + _Prefix.size(), End - Position - _Prefix.size());
				Position = End + 1;
			}
			return {};
		}

		CDirectoryEntry fp_Account(std::string const &_Name)
		{
			auto Entry = f_FindAccount(_Name);
			if (!Entry)
				throw std::runtime_error("samba: no account named " + _Name);
			return *Entry;
		}

		// An LDAP tool bound as Administrator over LDAPS (the certificate is the template's own).
		std::string fp_LdapTool(char const *_pTool) const
		{
			return std::string("LDAPTLS_REQCERT=never ") + _pTool + " -x -H " + f_LdapsUrl() + " -D " + CPeerProcess::fs_ShellQuote(mc_pAdministratorDN) + " -w "
				+ mc_pAdministratorPassword;
		}

		std::string fp_SambaTool(std::string const &_Arguments)
		{
			return fp_Run("samba-tool " + _Arguments + " -s " + f_ConfigPath());
		}

		std::string fp_Run(std::string const &_Command)
		{
			std::string Log = m_UnixDir + "/command_" + std::to_string(++m_nCommands) + ".log";
			CPeerProcess Command(_Command, Log);
			auto ExitCode = Command.f_WaitExit(120.0);
			std::string Output = Command.f_Log();
			if (!ExitCode || *ExitCode != 0)
				throw std::runtime_error("samba: command failed (" + (ExitCode ? std::to_string(*ExitCode) : std::string("timeout")) + "): " + _Command + "\n"
					+ Output);
			return Output;
		}

		CTempFolder m_Folder;
		std::string m_UnixDir;
		std::string m_Address;
		std::string m_InstanceDir;
		int m_nCommands = 0;
		std::unique_ptr<CPeerProcess> m_pRunner;
	};

	// A domain controller frozen for a scope, thawed at the latest after a deadline (testenv/frozen_peer.h).
	using CFrozenSambaDC = TCFrozenServer<CSambaDC>;
}
