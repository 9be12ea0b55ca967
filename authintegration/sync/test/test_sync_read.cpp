// The reading stages of the directory synchronisation against real peers: two slapd servers loaded
// with a generated directory (nested groups with a cycle, users in several groups, disabled users,
// users without e-mail, names that clash in letter case and across domains and servers, entries
// without a name or a GUID), and the simulated server seeded with groups, resources, their custom
// settings and a group map. The LDAP tables are compared with what a plain model computes from the
// generator's own data; the server tables with a table of expectations.

#include "authintegration/sync/directory_sync.h"
#include "authintegration/sync/sync_text.h"
#include "authintegration/sync/test/sync_test_host.h"
#include "sdk/test/sdk_test_support.h"

#include "testenv/file_environment.h"
#include "testenv/flat_directory.h"
#include "testenv/sim_server.h"
#include "testenv/slapd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace NAuthIntegration;
using namespace NSyncTest;
using NVelTest::CSimServer;
using NVelTest::CSlapd;

namespace
{
	constexpr char const *mc_pSuffix = "dc=vel,dc=test";
	constexpr char const *mc_pService = "cn=svc,dc=vel,dc=test";
	constexpr char const *mc_pServicePassword = "svc-pw";

	// ---------------------------------------------------------------------------------------------
	// The generated directory and its plain model

	struct CEntryData
	{
		std::string m_DN;
		bool m_bGroup = false;
		std::string m_Sam;     // name attribute 1 ("" = absent)
		std::string m_Display; // name attribute 2
		std::string m_Mail;
		int m_UAC = -1; // -1 = absent
		std::string m_GUID; // 16 bytes, "" = absent
		std::vector<std::string> m_Members;
	};

	std::string fg_GUIDBytes(uint32_t _Seed)
	{
		uint32_t State = _Seed * 2654435761u + 12345;
		return NVelTest::CSlapd::fs_NextGUID(State);
	}

	std::string fg_Ldif(CEntryData const &_Entry)
	{
		std::string RDN = _Entry.m_DN.substr(3, _Entry.m_DN.find(',') - 3);
		std::string Ldif = "dn: " + _Entry.m_DN + "\n";
		if (_Entry.m_bGroup)
			Ldif += "objectClass: groupOfNames\nobjectClass: directoryAccount\ncn: " + RDN + "\n";
		else
			Ldif += "objectClass: inetOrgPerson\nobjectClass: directoryAccount\ncn: " + RDN + "\nsn: " + RDN + "\n";
		if (!_Entry.m_Sam.empty())
			Ldif += "sAMAccountName: " + _Entry.m_Sam + "\n";
		if (!_Entry.m_Display.empty())
			Ldif += "displayName: " + _Entry.m_Display + "\n";
		if (!_Entry.m_Mail.empty())
			Ldif += "mail: " + _Entry.m_Mail + "\n";
		if (_Entry.m_UAC >= 0)
			Ldif += "userAccountControl: " + std::to_string(_Entry.m_UAC) + "\n";
		if (!_Entry.m_GUID.empty())
			Ldif += "objectGUID:: " + CSlapd::fs_Base64(_Entry.m_GUID) + "\n";
		for (auto const &Member : _Entry.m_Members)
			Ldif += "member: " + Member + "\n";
		return Ldif + "\n";
	}

	struct CDirectoryData
	{
		std::vector<CEntryData> m_Entries;

		CEntryData const *f_Find(std::string const &_DN) const
		{
			for (auto const &Entry : m_Entries)
			{
				if (Entry.m_DN == _DN)
					return &Entry;
			}
			return nullptr;
		}
		std::string f_Ldif() const
		{
			std::string Ldif;
			for (auto const &Entry : m_Entries)
				Ldif += fg_Ldif(Entry);
			return Ldif;
		}
	};

	std::string fg_Domain(std::string const &_DN)
	{
		std::string Domain;
		size_t Start = 0;
		while (Start <= _DN.size())
		{
			size_t End = _DN.find(',', Start);
			if (End == std::string::npos)
				End = _DN.size();
			std::string Component = _DN.substr(Start, End - Start);
			if (Component.size() > 3 && (Component[0] | 0x20) == 'd' && (Component[1] | 0x20) == 'c' && Component[2] == '=')
				Domain += (Domain.empty() ? "" : ".") + Component.substr(3);
			Start = End + 1;
		}
		return Domain;
	}

	std::string fg_Lower(std::string _Text)
	{
		for (char &Char : _Text)
			Char = char((Char >= 'A' && Char <= 'Z') ? Char + 32 : Char);
		return _Text;
	}

	struct CModelObject
	{
		std::string m_Name;
		std::string m_Domain;
		std::string m_KeyName;
		std::string m_Email;
		int m_bDisabled = 0;
		bool m_bWithoutAttribute = false; // its entry has no userAccountControl
		bool m_bInIndex = false;
		std::vector<std::string> m_Members;
	};

	// What the reading makes of the directories: visit each server's entries in DN order (the order of
	// the result tree), the first GUID wins, name clashes as the rules say.
	struct CModel
	{
		std::map<std::string, CModelObject> m_Objects; // GUID key text
		std::map<std::string, std::string> m_Index;    // lower-case name -> GUID
		std::vector<std::string> m_Order;
		std::vector<std::string> m_Invalid; // DNs without a name

		void f_Add(std::vector<CDirectoryData const *> const &_Servers, bool _bGroups, int _DisabledMask)
		{
			for (CDirectoryData const *pServer : _Servers)
			{
				std::vector<CEntryData const *> Entries;
				for (auto const &Entry : pServer->m_Entries)
				{
					if (Entry.m_bGroup == _bGroups && !Entry.m_DN.empty())
						Entries.push_back(&Entry);
				}
				std::sort(Entries.begin(), Entries.end(), [](auto *_pA, auto *_pB) { return _pA->m_DN < _pB->m_DN; });
				for (CEntryData const *pEntry : Entries)
					fp_Add(*pServer, *pEntry, _bGroups, _DisabledMask);
			}
		}

	private:
		void fp_Add(CDirectoryData const &_Server, CEntryData const &_Entry, bool _bGroup, int _DisabledMask)
		{
			std::string Name = !_Entry.m_Sam.empty() ? _Entry.m_Sam : _Entry.m_Display;
			if (Name.empty())
			{
				m_Invalid.push_back(_Entry.m_DN);
				return;
			}
			std::string GUID = _Entry.m_GUID.empty() ? "Invalid" : CSlapd::fs_Base64(_Entry.m_GUID);
			if (m_Objects.count(GUID))
				return;
			CModelObject Object;
			Object.m_KeyName = Name;
			Object.m_Domain = fg_Domain(_Entry.m_DN);
			Object.m_Email = _Entry.m_Mail;
			Object.m_bDisabled = _Entry.m_UAC >= 0 && (_Entry.m_UAC & _DisabledMask) != 0;
			Object.m_bWithoutAttribute = _Entry.m_UAC < 0;
			bool bIndex = true;
			auto Clash = m_Index.find(fg_Lower(Name));
			if (Clash != m_Index.end())
			{
				CModelObject &Existing = m_Objects[Clash->second];
				std::string Renamed = Existing.m_KeyName + "@" + Existing.m_Domain;
				bool bSameDomain = !_bGroup && Existing.m_Domain == Object.m_Domain;
				if (m_Index.count(fg_Lower(Renamed)) || bSameDomain)
				{
					if (_bGroup)
						return; // a group whose clash cannot be settled is left out
					bIndex = false;
				}
				else
				{
					std::string ExistingGUID = Clash->second;
					m_Index.erase(Clash);
					Existing.m_Name = Renamed;
					m_Index[fg_Lower(Renamed)] = ExistingGUID;
					Name = Object.m_KeyName + "@" + Object.m_Domain;
				}
			}
			Object.m_Name = Name;
			if (bIndex && !m_Index.count(fg_Lower(Name)))
			{
				m_Index[fg_Lower(Name)] = GUID;
				Object.m_bInIndex = true;
			}
			if (_bGroup)
			{
				for (auto const &Member : _Entry.m_Members)
				{
					std::set<std::string> Visited;
					fp_AddMember(_Server, Object, Member, Visited);
				}
				std::sort(Object.m_Members.begin(), Object.m_Members.end());
			}
			m_Objects[GUID] = Object;
			m_Order.push_back(GUID);
		}

		void fp_AddMember(CDirectoryData const &_Server, CModelObject &_Group, std::string const &_DN, std::set<std::string> &io_Visited)
		{
			CEntryData const *pMember = _Server.f_Find(_DN);
			if (!pMember)
				return; // the base query fails; the member is skipped
			if (!pMember->m_GUID.empty())
				_Group.m_Members.push_back(CSlapd::fs_Base64(pMember->m_GUID));
			if (!io_Visited.insert(_DN).second)
				return;
			for (auto const &Member : pMember->m_Members)
				fp_AddMember(_Server, _Group, Member, io_Visited);
		}
	};

	// Registry text of an "LDAPServer" node's children: connection, one group query, one user query.
	std::string fg_NodeText(CSlapd const &_Server, std::string const &_GroupExtra = {}, std::string const &_UserExtra = {},
		std::string const &_BindDN = std::string(mc_pService) + ":" + mc_pServicePassword)
	{
		return "Servers 127.0.0.1\nServersPort " + std::to_string(_Server.f_Port())
			+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"" + _BindDN + "\"\n"
			  "AutocreateResourceGroups\n{\n\tSearchBase \"dc=vel,dc=test\"\n\tSearchScope SubTree\n\tSearchFilter \"(objectClass=groupOfNames)\"\n"
			  "\tResourceGroupNameAttribute \" sAMAccountName ; displayName \"\n\tResourceAssignAttribute member\n"
			  "\tResourceGroupGUIDAttribute objectGUID\n\tResourceAssignGUIDAttribute objectGUID\n"
			+ _GroupExtra
			+ "}\n"
			  "AutocreateResources\n{\n\tSearchBase \"dc=vel,dc=test\"\n\tSearchScope subtree\n\tSearchFilter \"(objectClass=inetOrgPerson)\"\n"
			  "\tEmailAttribute mail\n\tResourceNameAttribute \"sAMAccountName;displayName\"\n\tDisabledAttribute userAccountControl\n"
			  "\tDisabledAttributeFlag 2\n\tResourceGUIDAttribute objectGUID\n"
			+ _UserExtra + "}\n";
	}

	std::string fg_BaseLdif()
	{
		return "dn: cn=svc,dc=vel,dc=test\nobjectClass: person\ncn: svc\nsn: svc\nuserPassword: " + std::string(mc_pServicePassword)
			+ "\n\n"
			  "dn: ou=People,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: People\n\n"
			  "dn: ou=Groups,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Groups\n\n"
			  "dn: dc=sub,dc=vel,dc=test\nobjectClass: domain\ndc: sub\n\n"
			  "dn: ou=People,dc=sub,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: People\n\n"
			  "dn: ou=Groups,dc=sub,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Groups\n\n";
	}

	std::string const mc_People = "ou=People,dc=vel,dc=test";
	std::string const mc_SubPeople = "ou=People,dc=sub,dc=vel,dc=test";
	std::string const mc_Groups = "ou=Groups,dc=vel,dc=test";
	std::string const mc_SubGroups = "ou=Groups,dc=sub,dc=vel,dc=test";

	std::string fg_DN(char const *_pRDN, std::string const &_Container)
	{
		return std::string("cn=") + _pRDN + "," + _Container;
	}

	// First server: 24 ordinary users (every third without mail, every fifth disabled, every fourth
	// named by its display name only) and the special cases; groups nested three deep with a cycle,
	// a group that shares members, a dangling member, a case clash across domains and a nameless group.
	CDirectoryData fg_FirstDirectory()
	{
		CDirectoryData Directory;
		for (int i = 0; i < 24; ++i)
		{
			char RDN[16];
			snprintf(RDN, sizeof(RDN), "u%02d", i);
			CEntryData User;
			User.m_DN = fg_DN(RDN, mc_People);
			(i % 4 == 3 ? User.m_Display : User.m_Sam) = std::string("user") + RDN;
			if (i % 3 != 0)
				User.m_Mail = std::string(RDN) + "@vel.test";
			User.m_UAC = i % 5 == 0 ? 514 : 512;
			User.m_GUID = fg_GUIDBytes(uint32_t(i + 1));
			Directory.m_Entries.push_back(User);
		}
		auto fUser = [&](char const *_pRDN, std::string const &_Container, std::string _Sam, std::string _GUID, std::string _Display = {}) {
			CEntryData User;
			User.m_DN = fg_DN(_pRDN, _Container);
			User.m_Sam = _Sam;
			User.m_Display = _Display;
			User.m_GUID = _GUID;
			Directory.m_Entries.push_back(User);
		};
		fUser("alice", mc_People, "Alice", fg_GUIDBytes(101));
		fUser("alice2", mc_People, "ALICE", fg_GUIDBytes(102)); // same domain: stays "ALICE", out of the index
		fUser("bob", mc_People, "bob", fg_GUIDBytes(103));
		fUser("bob", mc_SubPeople, "Bob", fg_GUIDBytes(104)); // other domain: both renamed to name@domain
		fUser("nameless", mc_People, "", fg_GUIDBytes(105));
		fUser("noguid1", mc_People, "noguid1", "");
		fUser("noguid2", mc_People, "noguid2", ""); // shares "Invalid" with noguid1: ignored
		fUser("dup", mc_People, "dup", fg_GUIDBytes(3)); // same GUID as u02, visited first

		auto fGroup = [&](char const *_pRDN, std::string const &_Container, std::string _Sam, uint32_t _Seed, std::vector<std::string> _Members) {
			CEntryData Group;
			Group.m_bGroup = true;
			Group.m_DN = fg_DN(_pRDN, _Container);
			Group.m_Sam = _Sam;
			Group.m_GUID = _Seed ? fg_GUIDBytes(_Seed) : std::string();
			Group.m_Members = _Members;
			Directory.m_Entries.push_back(Group);
		};
		fGroup("top", mc_Groups, "Top", 201, {fg_DN("mid", mc_Groups), fg_DN("u00", mc_People)});
		fGroup("mid", mc_Groups, "Mid", 202, {fg_DN("low", mc_Groups), fg_DN("u01", mc_People), fg_DN("u02", mc_People)});
		// The cycle: low contains top again.
		fGroup("low", mc_Groups, "Low", 203, {fg_DN("top", mc_Groups), fg_DN("u03", mc_People), fg_DN("u01", mc_People)});
		fGroup("shared", mc_Groups, "Shared", 204,
			{fg_DN("u01", mc_People), fg_DN("low", mc_Groups), fg_DN("alice", mc_People), fg_DN("gone", mc_People)});
		fGroup("Staff", mc_Groups, "Staff", 205, {fg_DN("u05", mc_People)});
		fGroup("staff", mc_SubGroups, "staff", 206, {fg_DN("bob", mc_SubPeople)});
		fGroup("anon", mc_Groups, "", 207, {fg_DN("u06", mc_People)});
		return Directory;
	}

	// Second server: a user whose GUID the first server has (ignored), "Alice" again in the same domain,
	// and its own user and group.
	CDirectoryData fg_SecondDirectory()
	{
		CDirectoryData Directory;
		CEntryData Carol;
		Carol.m_DN = fg_DN("carol", mc_People);
		Carol.m_Sam = "carol";
		Carol.m_Mail = "carol@vel.test";
		Carol.m_GUID = fg_GUIDBytes(301);
		Directory.m_Entries.push_back(Carol);
		CEntryData Alice;
		Alice.m_DN = fg_DN("alice", mc_People);
		Alice.m_Sam = "alice";
		Alice.m_GUID = fg_GUIDBytes(302);
		Directory.m_Entries.push_back(Alice);
		CEntryData Copy;
		Copy.m_DN = fg_DN("u07copy", mc_People);
		Copy.m_Sam = "u07copy";
		Copy.m_GUID = fg_GUIDBytes(8); // u07's
		Directory.m_Entries.push_back(Copy);
		CEntryData Team;
		Team.m_bGroup = true;
		Team.m_DN = fg_DN("team", mc_Groups);
		Team.m_Sam = "Team";
		Team.m_GUID = fg_GUIDBytes(401);
		Team.m_Members = {fg_DN("carol", mc_People), fg_DN("alice", mc_People)};
		Directory.m_Entries.push_back(Team);
		return Directory;
	}

	// ---------------------------------------------------------------------------------------------
	// Peers, started once for the program

	CSlapd *g_pFirst = nullptr;
	CSlapd *g_pSecond = nullptr;
	CSimServer *g_pSim = nullptr;
	CDirectoryData g_FirstData;
	CDirectoryData g_SecondData;

	class CPeers : public ::testing::Environment
	{
	public:
		void SetUp() override
		{
			try
			{
				m_pFirst = std::make_unique<CSlapd>();
				m_pSecond = std::make_unique<CSlapd>();
				m_pSim = std::make_unique<CSimServer>();
				g_FirstData = fg_FirstDirectory();
				g_SecondData = fg_SecondDirectory();
				m_pFirst->f_AddLdif(fg_BaseLdif() + g_FirstData.f_Ldif());
				m_pSecond->f_AddLdif(fg_BaseLdif() + g_SecondData.f_Ldif());
			}
			catch (std::exception const &_Exception)
			{
				FAIL() << _Exception.what();
			}
			g_pFirst = m_pFirst.get();
			g_pSecond = m_pSecond.get();
			g_pSim = m_pSim.get();
		}
		void TearDown() override
		{
			g_pFirst = g_pSecond = nullptr;
			g_pSim = nullptr;
			m_pFirst.reset();
			m_pSecond.reset();
			m_pSim.reset();
		}

	private:
		std::unique_ptr<CSlapd> m_pFirst;
		std::unique_ptr<CSlapd> m_pSecond;
		std::unique_ptr<CSimServer> m_pSim;
	};

	auto *g_pEnvironment = NVelTest::fg_AddFileEnvironment(new CPeers);

	// The host with a session of its own to the simulated server, as "sdkuser".
	class CHost : public CSyncTestHost
	{
	public:
		explicit CHost(CSimServer &_Server)
		{
			NSdkTest::fg_AddSdkUser(_Server);
			m_Session.reset(NSdkTest::fg_Open(_Server, &m_Receiver, m_Signal));
			m_pSession = m_Session.get();
		}

	private:
		NSdkTest::CRecordingReceiver m_Receiver;
		NSdkTest::CProcessSignal m_Signal;
		NSdkTest::CSessionPtr m_Session;
	};

	// The synchronisation with its one-resource read reachable, for the test that reads a resource again.
	class CSyncSteps : public CDirectorySync
	{
	public:
		using CDirectorySync::CDirectorySync;
		CServerResource &f_ReadServerResource(int32_t _Resource)
		{
			return fp_ReadServerResource(_Resource);
		}
	};

	void fg_ExpectSound(CDirectorySync const &_Sync, char const *_pStep)
	{
		char const *pFault = _Sync.f_Tables().f_GetInvariantFault();
		EXPECT_EQ(pFault, nullptr) << _pStep << ": " << pFault;
	}

	std::string fg_Base64(std::string const &_Bytes)
	{
		return CSlapd::fs_Base64(_Bytes);
	}
}

// ---------------------------------------------------------------------------------------------------
// Pure pieces

TEST(SyncRead, DNToDomain)
{
	struct CCase
	{
		char const *m_pDN;
		char const *m_pDomain;
	};
	CCase const Cases[] = {
		{"CN=a,OU=x,DC=corp,DC=example,DC=com", "corp.example.com"},
		{"cn=a,ou=x,dc=vel,dc=test", "vel.test"}, // lower-case attribute names count too
		{"cn=a, Dc = sub ,\tdC=vel\r\n", "sub.vel"},
		{"cn=a,ou=People", ""},
		{"", ""},
		{"cn=dc,ou=DCs,dcx=no,xdc=no,dc=only", "only"},
		{"DC=a,cn=b,DC=c", "a.c"},
	};
	for (auto const &Case : Cases)
	{
		CLDAPObjectKey Key;
		CDirectorySync::fs_DNToDomain(Key, Case.m_pDN, "name");
		EXPECT_EQ(fg_Std(Key.m_Domain), Case.m_pDomain) << Case.m_pDN;
		EXPECT_EQ(fg_Std(Key.m_Name), "name");
	}
}

TEST(SyncRead, GroupMapLookUpAndRemoval)
{
	CRegistryMulti Map;
	Map.f_ParseStr(CMStr("GUID\n{\n\t5 abc\n\t5 second\n\t7 \"\"\n}\nDeleted\n{\n\t9 1\n}\n"));
	struct CCase
	{
		char const *m_pFirst;
		char const *m_pSecond;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"GUID", "5", "abc"}, // the first of equal keys
		{"GUID", "7", ""},
		{"GUID", "8", "default"},
		{"Deleted", "9", "1"},
		{"Missing", "5", "default"},
		{"guid", "5", "default"}, // keys are exact
	};
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(fg_Std(CDirectorySync::fs_GetResourceGroupMapValue(Map, CMStr(Case.m_pFirst), CMStr(Case.m_pSecond), CMStr("default"))),
			Case.m_pExpected)
			<< Case.m_pFirst << "/" << Case.m_pSecond;
	}
	CDirectorySync::fs_RemoveResourceGroupMapValue(Map, CMStr("GUID"), CMStr("5"));
	EXPECT_EQ(fg_Std(CDirectorySync::fs_GetResourceGroupMapValue(Map, CMStr("GUID"), CMStr("5"), CMStr("-"))), "second");
	CDirectorySync::fs_RemoveResourceGroupMapValue(Map, CMStr("Nothing"), CMStr("5"));
	CDirectorySync::fs_RemoveResourceGroupMapValue(Map, CMStr("GUID"), CMStr("404"));
	EXPECT_EQ(Map.f_GetInvariantFault(), nullptr);
	EXPECT_EQ(Map.f_FindChild(CMStr("GUID"))->f_CountChildren(), 2);
}

TEST(SyncRead, EnabledMethodsAndMemberSearch)
{
	CUserNodeValues Node;
	Node.m_DefaultEnabledAuthenticationMethods = 2;
	CLDAPUserEntry User;
	User.m_pNode = &Node;
	CServerResource Resource;
	EXPECT_EQ(Resource.f_GetEnabledMethods(), 1); // unpaired
	Resource.m_AuthMethods = 3;
	EXPECT_EQ(Resource.f_GetEnabledMethods(), 1);
	Resource.m_pLDAPUser = &User;
	EXPECT_EQ(Resource.f_GetEnabledMethods(), 3);
	Resource.m_AuthMethods = -1;
	EXPECT_EQ(Resource.f_GetEnabledMethods(), 2);

	CLDAPGroupEntry Group;
	for (char const *pGUID : {"AA", "AB", "AB", "b", "zz"})
		Group.m_Members.f_Insert(CStr(pGUID));
	for (char const *pGUID : {"AA", "AB", "b", "zz"})
		EXPECT_TRUE(Group.f_HasMember(pGUID)) << pGUID;
	for (char const *pGUID : {"", "A", "ab", "B", "zzz"})
		EXPECT_FALSE(Group.f_HasMember(pGUID)) << pGUID;
}

// What a run keeps of a resource's properties gives back, on a write, the record it read: the texts it
// never reads and a name or address its own texts cannot say (a lone surrogate) included; a name or
// address the run changed is written as its text says.
TEST(SyncRead, ResourcePropertiesWriteBackWhatWasRead)
{
	struct CCase
	{
		char const *m_pWhat;
		std::wstring m_Name;
		std::wstring m_Email;
		std::wstring m_Text2;
		std::wstring m_Text3;
		std::wstring m_Text5;
	};
	CCase const Cases[] = {
		{"plain", L"ann", L"ann@corp", L"", L"", L""},
		{"texts never read", L"ben", L"", L"two", L"three", L"five"},
		{"wide characters", L"\u00e9l\u00e8ve \u4e2d", L"\u00e9@corp", L"", L"", L""},
		{"a lone surrogate", std::wstring(L"x") + wchar_t(0xD800) + L"y", std::wstring(1, wchar_t(0xDC00)), L"", L"t", L""},
	};
	for (auto const &Case : Cases)
	{
		KVXSdk::KVXResourceProperties Read;
		Read.m_Name = Case.m_Name;
		Read.m_EmailAddress = Case.m_Email;
		Read.m_Text2 = Case.m_Text2;
		Read.m_Text3 = Case.m_Text3;
		Read.m_Text5 = Case.m_Text5;
		Read.m_AccountFlags = 1;
		Read.m_ResourceType = 2;
		Read.m_SecondFlags = 9;
		Read.m_GuestMarker = 4;
		Read.m_Groups = {7, 3, 7};
		CServerResource Resource;
		Resource.m_Name = NSyncText::fg_Str(Read.m_Name);
		Resource.m_Email = NSyncText::fg_Str(Read.m_EmailAddress);
		Resource.m_Properties.f_Set(KVXSdk::KVXResourceProperties(Read), Resource.m_Name, Resource.m_Email);
		EXPECT_EQ(Resource.m_Properties.m_Groups, Read.m_Groups) << Case.m_pWhat;

		KVXSdk::KVXResourceProperties Written = Resource.m_Properties.f_ToSdk(Resource.m_Name, Resource.m_Email);
		EXPECT_TRUE(Written.m_Name == Read.m_Name && Written.m_EmailAddress == Read.m_EmailAddress) << Case.m_pWhat;
		EXPECT_TRUE(Written.m_Text2 == Read.m_Text2 && Written.m_Text3 == Read.m_Text3 && Written.m_Text5 == Read.m_Text5) << Case.m_pWhat;
		EXPECT_EQ(Written.m_AccountFlags, 1);
		EXPECT_EQ(Written.m_ResourceType, 2);
		EXPECT_EQ(Written.m_SecondFlags, 9);
		EXPECT_EQ(Written.m_GuestMarker, 4);
		EXPECT_EQ(Written.m_Groups, Read.m_Groups);

		// A rename and a new address, as the update stage makes them.
		Resource.m_Name = "renamed";
		Resource.m_Properties.f_NameChanged();
		Resource.m_Email = "new@corp";
		Resource.m_Properties.f_EmailChanged();
		Resource.m_Properties.m_ResourceType = 1;
		Written = Resource.m_Properties.f_ToSdk(Resource.m_Name, Resource.m_Email);
		EXPECT_TRUE(Written.m_Name == L"renamed" && Written.m_EmailAddress == L"new@corp") << Case.m_pWhat;
		EXPECT_TRUE(Written.m_Text2 == Read.m_Text2 && Written.m_Text3 == Read.m_Text3 && Written.m_Text5 == Read.m_Text5) << Case.m_pWhat;
		EXPECT_EQ(Written.m_ResourceType, 1);
	}
}

// ---------------------------------------------------------------------------------------------------
// Reading the directories

namespace
{
	// The sync's LDAP tables against the model: every object, its fields, the index and the list order.
	void fg_ExpectUsers(CDirectorySync const &_Sync, CModel const &_Model)
	{
		auto const &Tables = _Sync.f_Tables();
		EXPECT_EQ(Tables.m_LDAPUsers.f_CountNodes(), mint(_Model.m_Objects.size()));
		for (auto const &[GUID, Expected] : _Model.m_Objects)
		{
			CLDAPUserEntry const *pUser = Tables.m_LDAPUsers.f_Find(CStr(GUID.c_str()));
			if (!pUser)
			{
				ADD_FAILURE() << "user missing: " << Expected.m_Name << " " << GUID;
				continue;
			}
			EXPECT_EQ(fg_Std(pUser->m_Name), Expected.m_Name) << GUID;
			EXPECT_EQ(fg_Std(pUser->m_Key.m_Name), Expected.m_KeyName) << GUID;
			EXPECT_EQ(fg_Std(pUser->m_Key.m_Domain), Expected.m_Domain) << GUID;
			EXPECT_EQ(fg_Std(pUser->m_Email), Expected.m_Email) << Expected.m_Name;
			EXPECT_EQ(pUser->m_bDisabled, Expected.m_bDisabled) << Expected.m_Name;
			EXPECT_EQ(pUser->m_bInNameIndex, Expected.m_bInIndex) << Expected.m_Name;
		}
		std::vector<std::string> Order;
		Tables.m_LDAPUserList.f_ForEach([&](CLDAPUserEntry const &_User) { Order.push_back(fg_Std(_User.m_GUID)); });
		EXPECT_EQ(Order, _Model.m_Order);
	}

	void fg_ExpectGroups(CDirectorySync const &_Sync, CModel const &_Model)
	{
		auto const &Tables = _Sync.f_Tables();
		EXPECT_EQ(Tables.m_LDAPGroups.f_CountNodes(), mint(_Model.m_Objects.size()));
		for (auto const &[GUID, Expected] : _Model.m_Objects)
		{
			CLDAPGroupEntry const *pGroup = Tables.m_LDAPGroups.f_Find(CStr(GUID.c_str()));
			if (!pGroup)
			{
				ADD_FAILURE() << "group missing: " << Expected.m_Name;
				continue;
			}
			EXPECT_EQ(fg_Std(pGroup->m_Name), Expected.m_Name);
			EXPECT_EQ(fg_Std(pGroup->m_Key.m_Domain), Expected.m_Domain) << Expected.m_Name;
			EXPECT_EQ(pGroup->m_bInNameIndex, Expected.m_bInIndex) << Expected.m_Name;
			std::vector<std::string> Members;
			for (umint i = 0; i < pGroup->m_Members.f_GetLen(); ++i)
				Members.push_back(fg_Std(pGroup->m_Members[i]));
			EXPECT_EQ(Members, Expected.m_Members) << Expected.m_Name;
		}
		std::vector<std::string> Order;
		Tables.m_UnpairedLDAPGroups.f_ForEach([&](CLDAPGroupEntry const &_Group) { Order.push_back(fg_Std(_Group.m_GUID)); });
		EXPECT_EQ(Order, _Model.m_Order);
	}
}

TEST(SyncRead, TablesFromTwoDirectoriesEqualTheModel)
{
	ASSERT_TRUE(g_pFirst && g_pSecond && g_pSim);
	CHost Host(*g_pSim);
	Host.f_AddConnection(fg_NodeText(*g_pFirst));
	Host.f_AddConnection(fg_NodeText(*g_pSecond));
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();
	fg_ExpectSound(Sync, "after the run");
	EXPECT_EQ(fg_Std(Sync.f_LastRunEndedEarly()), "");

	CModel Users;
	Users.f_Add({&g_FirstData, &g_SecondData}, false, 2);
	fg_ExpectUsers(Sync, Users);
	CModel Groups;
	Groups.f_Add({&g_FirstData, &g_SecondData}, true, 0);
	fg_ExpectGroups(Sync, Groups);

	// The model's hand-checked corners, so a model fault cannot hide a reader fault.
	EXPECT_EQ(Users.m_Objects.count(fg_Base64(fg_GUIDBytes(3))), 1u);
	EXPECT_EQ(fg_Std(Sync.f_Tables().m_LDAPUsers.f_Find(CStr(fg_Base64(fg_GUIDBytes(103)).c_str()))->m_Name), "bob@vel.test");
	EXPECT_EQ(fg_Std(Sync.f_Tables().m_LDAPUsers.f_Find(CStr(fg_Base64(fg_GUIDBytes(104)).c_str()))->m_Name), "Bob@sub.vel.test");
	EXPECT_NE(Sync.f_Tables().m_LDAPUsers.f_Find(CStr("Invalid")), nullptr);
	EXPECT_EQ(Sync.f_Tables().m_LDAPGroupNames.f_Find(CStr("staff@sub.vel.test")) != nullptr, true);
	EXPECT_EQ(Sync.f_Tables().m_LDAPGroupNames.f_Find(CStr("STAFF@VEL.TEST")) != nullptr, true);

	// The dangling member names nobody: no failed read, one log line naming its group. A user entry that
	// never carried the disabled attribute is read as enabled, not as a failed read. The loop through "top"
	// was noticed.
	EXPECT_EQ(Host.m_Errors, std::vector<std::string>{});
	auto Dangling = Host.f_LogLines("lists the member 'cn=gone");
	EXPECT_EQ(Dangling.size(), 1u);
	int nWithoutAttribute = 0;
	for (auto Iterator = Sync.f_Tables().m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
	{
		CLDAPUserEntry const &User = Iterator.f_GetValue();
		EXPECT_FALSE(User.m_bDisabledUnknown) << fg_Std(User.m_Name);
		std::string GUID = fg_Std(User.m_GUID);
		nWithoutAttribute += Users.m_Objects.count(GUID) && Users.m_Objects.at(GUID).m_bWithoutAttribute;
	}
	EXPECT_GT(nWithoutAttribute, 0) << "the directory has no entry without the attribute: nothing was tried";
	EXPECT_TRUE(Host.f_Logged("loops back to 'cn=top,ou=Groups,dc=vel,dc=test'"));
	EXPECT_EQ(Host.m_nEarlyRetries, 0);
	EXPECT_TRUE(Host.m_Reports.empty());

	// The logins' view of the table (what a run's snapshot would hold of it, unpaired).
	CDirectoryUser Found;
	auto fFindUser = [&](CStr const &_GUID, CDirectoryUser &o_User)
	{
		CLDAPUserEntry const *pUser = Sync.f_Tables().m_LDAPUsers.f_Find(_GUID);
		if (pUser)
			CUserSnapshot::fs_Fill(o_User, *pUser, pUser->m_pResource);
		return pUser != nullptr;
	};
	ASSERT_TRUE(fFindUser(CStr(fg_Base64(fg_GUIDBytes(104)).c_str()), Found));
	EXPECT_EQ(fg_Std(Found.m_Name), "Bob@sub.vel.test");
	EXPECT_EQ(fg_Std(Found.m_Domain), "sub.vel.test");
	EXPECT_EQ(Found.m_Resource, 0);
	EXPECT_EQ(Found.m_EnabledMethods, 1);
	ASSERT_TRUE(fFindUser(CStr(fg_Base64(fg_GUIDBytes(1)).c_str()), Found));
	EXPECT_TRUE(Found.m_bDisabled); // u00: userAccountControl 514
	EXPECT_FALSE(fFindUser(CStr("bm90IGEgdXNlcg=="), Found));

	// A second run rebuilds the same tables from scratch.
	Sync.f_RunReadingStages();
	fg_ExpectSound(Sync, "after the second run");
	fg_ExpectUsers(Sync, Users);
	fg_ExpectGroups(Sync, Groups);
}

TEST(SyncRead, FailedLoginEndsTheRunReportsHourlyAndResolves)
{
	ASSERT_TRUE(g_pFirst && g_pSecond && g_pSim);
	// The second server's own service account, whose password the test changes.
	g_pSecond->f_AddLdif("dn: cn=svc2,dc=vel,dc=test\nobjectClass: person\ncn: svc2\nsn: svc2\nuserPassword: old-pw\n\n");

	CHost Host(*g_pSim);
	Host.f_AddConnection(fg_NodeText(*g_pFirst));
	CLDAPConnection &Second = Host.f_AddConnection(fg_NodeText(*g_pSecond, {}, {}, "cn=svc2,dc=vel,dc=test:svc2-pw"));
	CDirectorySync Sync(Host);

	NVel::NTime::CTime Start = NVel::NTime::fg_GetRuntimeClock().f_GetTime();
	Second.m_StatusTime = Start.f_Subtract(NVel::NTime::CTime(7530, 0)); // last good login 2 h 5 min 30 s ago
	Host.m_Now = Start;
	Sync.f_RunReadingStages();

	EXPECT_NE(fg_Std(Sync.f_LastRunEndedEarly()), "");
	EXPECT_EQ(Host.m_nEarlyRetries, 1);
	ASSERT_EQ(Host.m_Reports.size(), 1u);
	EXPECT_EQ(Host.m_Reports[0].m_Subject, "Corvane Auth Integration LDAP Login Error Report");
	EXPECT_EQ(Host.m_Reports[0].m_Importance, 1);
	EXPECT_NE(Host.m_Reports[0].m_Text.find("The server has been unable to login to LDAP server '127.0.0.1' for 2 hours 5 minutes 30 seconds."),
		std::string::npos)
		<< Host.m_Reports[0].m_Text;
	EXPECT_NE(Host.m_Reports[0].m_Text.find("Failed to connect to LDAP server '127.0.0.1'. The Error(s) was:"), std::string::npos);
	EXPECT_NE(Host.m_Reports[0].m_Text.find("ldap_bind_s failed"), std::string::npos);
	EXPECT_NE(Host.m_Reports[0].m_Text.find("Will continue to try to connect periodically"), std::string::npos);
	EXPECT_TRUE(Host.f_Logged("Failed to connect to the LDAP server '127.0.0.1'. The Error(s) was:"));

	// The first server's data was read before the run ended; the second's users are missing.
	auto const &Users = Sync.f_Tables().m_LDAPUsers;
	EXPECT_NE(Users.f_Find(CStr(fg_Base64(fg_GUIDBytes(101)).c_str())), nullptr);
	EXPECT_EQ(Users.f_Find(CStr(fg_Base64(fg_GUIDBytes(301)).c_str())), nullptr);
	fg_ExpectSound(Sync, "after the failed login");

	// Within the hour: no new report, but another early retry.
	Host.m_Now = Start.f_Add(NVel::NTime::CTime(3599, 0));
	Sync.f_RunReadingStages();
	EXPECT_EQ(Host.m_Reports.size(), 1u);
	EXPECT_EQ(Host.m_nEarlyRetries, 2);

	// An hour after the report: reported again.
	Host.m_Now = Start.f_Add(NVel::NTime::CTime(3600, 0));
	Sync.f_RunReadingStages();
	ASSERT_EQ(Host.m_Reports.size(), 2u);
	EXPECT_EQ(Host.m_Reports[1].m_Subject, "Corvane Auth Integration LDAP Login Error Report");

	// The password works again: one resolved report, the run reads both servers.
	g_pSecond->f_ModifyLdif("dn: cn=svc2,dc=vel,dc=test\nchangetype: modify\nreplace: userPassword\nuserPassword: svc2-pw\n\n");
	Host.m_Now = Start.f_Add(NVel::NTime::CTime(3700, 0));
	Sync.f_RunReadingStages();
	EXPECT_EQ(fg_Std(Sync.f_LastRunEndedEarly()), "");
	ASSERT_EQ(Host.m_Reports.size(), 3u);
	EXPECT_EQ(Host.m_Reports[2].m_Subject, "Corvane Auth Integration LDAP Login Error Report - Resolved");
	EXPECT_EQ(Host.m_Reports[2].m_Importance, 0);
	EXPECT_NE(Host.m_Reports[2].m_Text.find("The server was unable to login to LDAP server '127.0.0.1' for 3 hours 7 minutes 10 seconds."),
		std::string::npos)
		<< Host.m_Reports[2].m_Text;
	EXPECT_NE(Host.m_Reports[2].m_Text.find("The connection to LDAP server '127.0.0.1' has now been restored."), std::string::npos);
	EXPECT_NE(Users.f_Find(CStr(fg_Base64(fg_GUIDBytes(301)).c_str())), nullptr);
	EXPECT_FALSE(Second.m_ReportTime.f_IsValid());

	// Working on: nothing more to report.
	Sync.f_RunReadingStages();
	EXPECT_EQ(Host.m_Reports.size(), 3u);
	EXPECT_EQ(Host.m_nEarlyRetries, 3);
}

// The first of two connections cannot log in: the run ends before any change, but the other directory
// is still read (its users' logins are answered from what the run read).
TEST(SyncRead, FailedFirstLoginStillReadsTheOthers)
{
	ASSERT_TRUE(g_pFirst && g_pSim);
	CHost Host(*g_pSim);
	Host.m_AdminAddress = CStr();
	CLDAPConnection &First = Host.f_AddConnection(fg_NodeText(*g_pFirst));
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();
	ASSERT_GT(Sync.f_Tables().m_LDAPUsers.f_CountNodes(), 0);

	// The connection's handle goes (as after a failed cycle) and the password is now wrong.
	g_pFirst->f_AddLdif("dn: cn=svc3,dc=vel,dc=test\nobjectClass: person\ncn: svc3\nsn: svc3\nuserPassword: right\n\n");
	CLDAPConnection &Wrong = Host.f_AddConnection(fg_NodeText(*g_pFirst, {}, {}, "cn=svc3,dc=vel,dc=test:wrong"));
	Wrong.m_PrimaryLink.f_Unlink();
	Host.f_PrimaryConnections().f_Insert(&Wrong); // now first in order
	(void)First;
	mint nUsers = Sync.f_Tables().m_LDAPUsers.f_CountNodes();
	EXPECT_FALSE(Sync.f_RunReadingStages());
	EXPECT_NE(fg_Std(Sync.f_LastRunEndedEarly()), "");
	EXPECT_EQ(Sync.f_Tables().m_LDAPUsers.f_CountNodes(), nUsers);
	EXPECT_NE(Sync.f_Tables().m_LDAPUsers.f_Find(CStr(fg_Base64(fg_GUIDBytes(101)).c_str())), nullptr);
	// Without an administrator address the report is logged, not mailed.
	EXPECT_TRUE(Host.m_Reports.empty());
	EXPECT_TRUE(Host.f_Logged("unable to login to LDAP server"));
	EXPECT_EQ(Host.m_nEarlyRetries, 1);
}

TEST(SyncRead, SearchResultLogOfTheFirstCycle)
{
	ASSERT_TRUE(g_pFirst && g_pSim);
	CHost Host(*g_pSim);
	Host.m_bFirstCycle = true;
	Host.f_AddConnection(fg_NodeText(*g_pFirst, "\tLogSearchResults 1\n", "\tLogSearchResults 1\n\tLogSearchResultAttributes 1\n\tLogMaxEmailLines 3\n"));
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();

	// The expected text, from the generator's data in the result tree's (DN) order.
	std::vector<CEntryData const *> Groups;
	std::vector<CEntryData const *> Users;
	for (auto const &Entry : g_FirstData.m_Entries)
		(Entry.m_bGroup ? Groups : Users).push_back(&Entry);
	auto fByDN = [](auto *_pA, auto *_pB) { return _pA->m_DN < _pB->m_DN; };
	std::sort(Groups.begin(), Groups.end(), fByDN);
	std::sort(Users.begin(), Users.end(), fByDN);

	std::string Expected = "Results for LDAP group query, using:\r\n  SearchBase = dc=vel,dc=test, SearchScope = SubTree, SearchFilter = "
						   "(objectClass=groupOfNames)\r\n\r\n";
	for (auto *pGroup : Groups)
	{
		Expected += "LDAP Group: " + pGroup->m_DN + "\r\n\t\r\n";
		if (pGroup->m_Sam.empty())
			Expected += "Invalid Group: " + pGroup->m_DN + ": Valid groupname not found in attributes ( sAMAccountName ; displayName )\r\n";
	}
	Expected += "End of results list for LDAP group query\r\n";
	Expected += "Results for LDAP user query, using:\r\n  SearchBase = dc=vel,dc=test, SearchScope = subtree, SearchFilter = "
				"(objectClass=inetOrgPerson)\r\n\r\n";
	std::vector<std::string> UserLines;
	for (auto *pUser : Users)
	{
		std::string Line = "LDAP User: " + pUser->m_DN + "\r\n\t(";
		if (!pUser->m_Mail.empty())
			Line += " mail:" + pUser->m_Mail;
		if (pUser->m_UAC >= 0)
			Line += " userAccountControl:" + std::to_string(pUser->m_UAC);
		if (!pUser->m_GUID.empty())
			Line += " objectGUID:" + fg_Base64(pUser->m_GUID);
		if (!pUser->m_Sam.empty())
			Line += " sAMAccountName:" + pUser->m_Sam;
		if (!pUser->m_Display.empty())
			Line += " displayName:" + pUser->m_Display;
		UserLines.push_back(Line + " )\r\n");
	}
	// LogMaxEmailLines 3 counts as 5: four lines, then the notice.
	for (size_t i = 0; i < 4; ++i)
		Expected += UserLines[i];
	Expected += "...\r\nThe remainder of the query results can be found in the log file: C:\\Program\\Log\\AuthIntegration.log\r\n\r\n";
	Expected += "Invalid User: " + fg_DN("nameless", mc_People) + ": Valid username not found in attributes (sAMAccountName;displayName)\r\n";
	Expected += "End of results list for LDAP user query\r\n";
	EXPECT_EQ(fg_Std(Sync.f_Tables().m_ChangeLog.f_GetMailText()), Expected);

	// Every line reaches the log file; the log's own line form drops the trailing line end.
	for (auto const &Line : UserLines)
		EXPECT_TRUE(Host.f_Logged(Line.substr(0, Line.size() - 2))) << Line;

	// Outside the first cycle nothing is added (the text stays until a complete run mails it).
	Host.m_bFirstCycle = false;
	size_t nLogLines = Host.m_Log.size();
	Sync.f_RunReadingStages();
	EXPECT_EQ(fg_Std(Sync.f_Tables().m_ChangeLog.f_GetMailText()), Expected);
	for (size_t i = nLogLines; i < Host.m_Log.size(); ++i)
		EXPECT_EQ(Host.m_Log[i].find("LDAP User:"), std::string::npos) << Host.m_Log[i];
}

// ---------------------------------------------------------------------------------------------------
// Reading the server

namespace
{
	int32_t fg_AddGroup(CSimServer &_Server, char const *_pName)
	{
		return int32_t(CSimServer::fs_Number(_Server.f_ControlOk(std::string("{\"control\":\"add_group\",\"name\":\"") + _pName + "\"}"), "id"));
	}

	void fg_SetCustom(CSimServer &_Server, int32_t _Resource, wchar_t const *_pPath, std::string const &_Value, bool _bFlag1 = false)
	{
		std::string Path(_pPath, _pPath + wcslen(_pPath));
		_Server.f_ControlOk("{\"control\":\"set_resource_custom\",\"id\":" + std::to_string(_Resource)
			+ ",\"identifier\":\"corvane.authintegration\",\"path\":" + CSimServer::fs_Quote(Path) + ",\"value\":" + CSimServer::fs_Quote(_Value)
			+ ",\"flag1\":" + (_bFlag1 ? "true" : "false") + "}");
	}

	// A JSON string literal of a text with line ends and tabs.
	std::string fg_JsonText(std::string const &_Text)
	{
		std::string Out = "\"";
		for (char Char : _Text)
		{
			if (Char == '\n')
				Out += "\\n";
			else if (Char == '\t')
				Out += "\\t";
			else if (Char == '\r')
				Out += "\\r";
			else
			{
				if (Char == '"' || Char == '\\')
					Out += '\\';
				Out += Char;
			}
		}
		return Out + "\"";
	}

	void fg_SetGroupMap(CSimServer &_Server, std::string const &_Text)
	{
		_Server.f_ControlOk("{\"control\":\"set_global_custom\",\"identifier\":\"corvane.authintegration\",\"path\":"
			"\"corvane.authintegration.internal/ResourceGroupMap\",\"value\":"
			+ fg_JsonText(_Text) + "}");
	}
}

TEST(SyncRead, ServerGroupsResourcesAndGroupMap)
{
	ASSERT_TRUE(g_pFirst);
	CSimServer Server;
	int32_t Alpha = fg_AddGroup(Server, "Alpha");
	int32_t Beta = fg_AddGroup(Server, "Beta");
	int32_t BetaLower = fg_AddGroup(Server, "beta"); // listed later: left out of the table
	int32_t Gamma = fg_AddGroup(Server, "Gamma");
	std::string MapText = "GUID\n{\n\t" + std::to_string(Alpha) + " AAAA\n\t" + std::to_string(BetaLower) + " CCCC\n\t" + std::to_string(Gamma)
		+ " AAAA\n\t999 gone\n}\nDeleted\n{\n\t" + std::to_string(Beta) + " 1\n}\n";
	fg_SetGroupMap(Server, MapText);
	// The definition's default of CheckButton, as the registered definition gives it.
	Server.f_ControlOk("{\"control\":\"set_default\",\"identifier\":\"corvane.authintegration\",\"path\":"
					   "\"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton\",\"value\":\"Unset\"}");

	struct CResourceCase
	{
		char const *m_pName;
		int m_Type;
		char const *m_pLDAPGUID;    // null: not set
		char const *m_pCheckButton; // null: not set
		char const *m_pAuthMethods; // null: not set
		bool m_bAuthFlag1;
		// expected
		char const *m_pExpectedGUID;
		int m_ExpectedCheck;
		int m_bExpectedNotSet;
		int m_ExpectedMethods;
		bool m_bRead;
		bool m_bIndexed;
	};
	CResourceCase const Cases[] = {
		{"ADMINISTRATOR", 1, nullptr, "1", nullptr, false, "", 0, 0, -1, false, true},
		{"ann", 1, "$XYZ=", "Unset", "$2", false, "XYZ=", 0, 1, 2, true, true},
		{"ben", 2, "XYZ=", "0", "2", false, "XYZ=", 0, 0, -1, true, true},
		{"cat", 4, "$", "1", "$3:extra", false, "", 1, 0, 3, true, true},
		{"dan", 8, "$Q", nullptr, "$1", true, "Q", 0, 1, -1, false, true},
		{"Ann", 1, nullptr, "7x", "$abc", false, "", 7, 0, -1, true, false},
		{"eve", 1, nullptr, nullptr, nullptr, false, "", 0, 1, -1, true, true},
	};
	std::vector<int32_t> Ids;
	for (auto const &Case : Cases)
	{
		std::string Groups = std::string(Case.m_pName) == "ann" ? "[" + std::to_string(Alpha) + "," + std::to_string(Gamma) + "]" : "[]";
		int32_t Id = int32_t(CSimServer::fs_Number(Server.f_ControlOk(std::string("{\"control\":\"add_resource\",\"name\":\"") + Case.m_pName
														  + "\",\"type\":" + std::to_string(Case.m_Type) + ",\"email\":\"" + Case.m_pName
														  + "@corp\",\"groups\":" + Groups + ",\"lock_flags\":3}"),
			"id"));
		Ids.push_back(Id);
		if (Case.m_pLDAPGUID)
			fg_SetCustom(Server, Id, mc_pLDAPGUIDPath, Case.m_pLDAPGUID);
		if (Case.m_pCheckButton)
			fg_SetCustom(Server, Id, mc_pCheckButtonPath, Case.m_pCheckButton);
		if (Case.m_pAuthMethods)
			fg_SetCustom(Server, Id, mc_pAuthMethodsPath, Case.m_pAuthMethods, Case.m_bAuthFlag1);
	}

	CHost Host(Server);
	CSyncSteps Sync(Host);

	// No LDAP connection: nothing is read from the server either.
	Sync.f_RunReadingStages();
	EXPECT_EQ(Sync.f_Tables().m_ServerGroups.f_CountNodes(), 0);
	EXPECT_EQ(Sync.f_Tables().m_ServerResources.f_CountNodes(), 0);
	EXPECT_FALSE(Sync.f_NewGroupMap().f_HasChildren());
	EXPECT_EQ(fg_Std(Sync.f_GroupMapText()), MapText); // kept as read, for the comparison at the end of the run

	Host.f_AddConnection(fg_NodeText(*g_pFirst));
	Sync.f_RunReadingStages();
	fg_ExpectSound(Sync, "after reading the server");
	auto const &Tables = Sync.f_Tables();

	// Groups: the case clash is left out; paired GUIDs from the old map; the GUID index keeps the first.
	EXPECT_EQ(Tables.m_ServerGroups.f_CountNodes(), 3);
	EXPECT_EQ(Tables.m_ServerGroups.f_Find(BetaLower), nullptr);
	ASSERT_NE(Tables.m_ServerGroups.f_Find(Alpha), nullptr);
	EXPECT_EQ(fg_Std(Tables.m_ServerGroups.f_Find(Alpha)->m_GUID), "AAAA");
	EXPECT_EQ(fg_Std(Tables.m_ServerGroups.f_Find(Beta)->m_GUID), "");
	EXPECT_EQ(fg_Std(Tables.m_ServerGroups.f_Find(Gamma)->m_GUID), "AAAA");
	EXPECT_TRUE(Tables.m_ServerGroups.f_Find(Alpha)->m_bInGUIDIndex);
	EXPECT_FALSE(Tables.m_ServerGroups.f_Find(Gamma)->m_bInGUIDIndex);
	std::vector<int32_t> ReadGroups;
	Tables.m_ReadGroups.f_ForEach([&](CServerResourceGroup const &_Group) { ReadGroups.push_back(_Group.m_Group); });
	EXPECT_EQ(ReadGroups, (std::vector<int32_t>{Alpha, Beta, Gamma}));

	// The group map: the old one as read, the new one with every existing group (the clash included).
	EXPECT_EQ(fg_Std(Sync.f_GroupMapText()), MapText);
	EXPECT_EQ(fg_Std(CDirectorySync::fs_GetResourceGroupMapValue(Sync.f_OldGroupMap(), CMStr("GUID"), CMStr("999"), CMStr("-"))), "gone");
	auto fNew = [&](int32_t _Id) {
		return fg_Std(CDirectorySync::fs_GetResourceGroupMapValue(Sync.f_NewGroupMap(), CMStr("GUID"), CMStr(std::to_string(_Id).c_str()), CMStr("-")));
	};
	EXPECT_EQ(fNew(Alpha), "AAAA");
	EXPECT_EQ(fNew(Beta), "");
	EXPECT_EQ(fNew(BetaLower), "CCCC");
	EXPECT_EQ(fNew(999), "-");
	EXPECT_EQ(Sync.f_NewGroupMap().f_FindChild(CMStr("Deleted")), nullptr);

	// Resources, case by case.
	std::vector<int32_t> Read;
	Tables.m_ReadResources.f_ForEach([&](CServerResource const &_Resource) { Read.push_back(_Resource.m_Resource); });
	for (size_t i = 0; i < std::size(Cases); ++i)
	{
		auto const &Case = Cases[i];
		CServerResource const *pResource = Tables.m_ServerResources.f_Find(Ids[i]);
		ASSERT_NE(pResource, nullptr) << Case.m_pName;
		EXPECT_EQ(fg_Std(pResource->m_Name), Case.m_pName);
		EXPECT_EQ(fg_Std(pResource->m_Email), std::string(Case.m_pName) + "@corp");
		EXPECT_EQ(fg_Std(pResource->m_LDAPGUID), Case.m_pExpectedGUID) << Case.m_pName;
		EXPECT_EQ(pResource->m_CheckButton, Case.m_ExpectedCheck) << Case.m_pName;
		EXPECT_EQ(pResource->m_bCheckButtonNotSet, Case.m_bExpectedNotSet) << Case.m_pName;
		EXPECT_EQ(pResource->m_AuthMethods, Case.m_ExpectedMethods) << Case.m_pName;
		EXPECT_EQ(pResource->m_LockFlags, 3) << Case.m_pName;
		EXPECT_EQ(pResource->m_Properties.m_ResourceType, Case.m_Type);
		EXPECT_EQ(std::count(Read.begin(), Read.end(), Ids[i]) == 1, Case.m_bRead) << Case.m_pName;
		EXPECT_EQ(pResource->m_bInNameIndex, Case.m_bIndexed) << Case.m_pName;
	}
	CServerResource const *pAnn = Tables.m_ServerResources.f_Find(Ids[1]);
	EXPECT_EQ(pAnn->m_Groups.f_CountNodes(), 2);
	EXPECT_NE(pAnn->m_Groups.f_Find(Alpha), nullptr);
	EXPECT_NE(pAnn->m_Groups.f_Find(Gamma), nullptr);

	// The LDAPGUID index: both carriers of "XYZ=" in reading order.
	CResourceGUIDList const *pCarriers = Tables.m_ResourceLDAPGUIDs.f_Find(CStr("XYZ="));
	ASSERT_NE(pCarriers, nullptr);
	std::vector<int32_t> Carriers;
	pCarriers->f_ForEach([&](CServerResource const &_Resource) { Carriers.push_back(_Resource.m_Resource); });
	EXPECT_EQ(Carriers, (std::vector<int32_t>{Ids[1], Ids[2]}));

	// Reading one resource again (as after creating it) files it once.
	Sync.f_ReadServerResource(Ids[1]);
	fg_ExpectSound(Sync, "after reading a resource again");
	Carriers.clear();
	Tables.m_ResourceLDAPGUIDs.f_Find(CStr("XYZ="))->f_ForEach([&](CServerResource const &_Resource) { Carriers.push_back(_Resource.m_Resource); });
	EXPECT_EQ(Carriers.size(), 2u);

	// A group map that is no registry text leaves the run before any LDAP login.
	fg_SetGroupMap(Server, "GUID\n{\n\t1 x\n");
	CHost Fresh(Server);
	CLDAPConnection &Connection = Fresh.f_AddConnection(fg_NodeText(*g_pFirst));
	CDirectorySync FreshSync(Fresh);
	EXPECT_ANY_THROW(FreshSync.f_RunReadingStages());
	EXPECT_EQ(Connection.f_GetHandle(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Nesting limits and cut reads (servers of their own)

TEST(SyncRead, NestingStopsAtLoopsAndDepthAndSaysSo)
{
	ASSERT_TRUE(g_pSim);
	CSlapd Server;
	std::string Ldif = fg_BaseLdif() + "dn: ou=Deep,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Deep\n\n";
	// A chain of 40 groups, d00 -> d01 -> ... -> d39 -> the user "leaf".
	CEntryData Leaf;
	Leaf.m_DN = fg_DN("leaf", "ou=Deep,dc=vel,dc=test");
	Leaf.m_Sam = "leaf";
	Leaf.m_GUID = fg_GUIDBytes(900);
	Ldif += fg_Ldif(Leaf);
	for (int i = 0; i < 40; ++i)
	{
		char RDN[8];
		snprintf(RDN, sizeof(RDN), "d%02d", i);
		char Next[8];
		snprintf(Next, sizeof(Next), "d%02d", i + 1);
		CEntryData Group;
		Group.m_bGroup = true;
		Group.m_DN = fg_DN(RDN, "ou=Deep,dc=vel,dc=test");
		Group.m_Sam = RDN;
		Group.m_GUID = fg_GUIDBytes(uint32_t(1000 + i));
		Group.m_Members = {i == 39 ? Leaf.m_DN : fg_DN(Next, "ou=Deep,dc=vel,dc=test")};
		Ldif += fg_Ldif(Group);
	}
	// Users found through groups (the user query's expansion), with a loop between two groups.
	for (char const *pName : {"m1", "m2"})
	{
		CEntryData User;
		User.m_DN = fg_DN(pName, mc_People);
		User.m_Sam = pName;
		User.m_GUID = fg_GUIDBytes(uint32_t(pName[1]) + 950);
		Ldif += fg_Ldif(User);
	}
	CEntryData G1;
	G1.m_bGroup = true;
	G1.m_DN = fg_DN("g1", mc_Groups);
	G1.m_Sam = "g1";
	G1.m_Members = {fg_DN("m1", mc_People), fg_DN("g2", mc_Groups)};
	CEntryData G2 = G1;
	G2.m_DN = fg_DN("g2", mc_Groups);
	G2.m_Sam = "g2";
	G2.m_Members = {fg_DN("m2", mc_People), fg_DN("g1", mc_Groups)};
	Ldif += fg_Ldif(G1) + fg_Ldif(G2);
	Server.f_AddLdif(Ldif);

	CHost Host(*g_pSim);
	Host.f_AddConnection("Servers 127.0.0.1\nServersPort " + std::to_string(Server.f_Port())
		+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"cn=svc,dc=vel,dc=test:svc-pw\"\n"
		  "AutocreateResourceGroups\n{\n\tSearchBase \"cn=d00,ou=Deep,dc=vel,dc=test\"\n\tSearchScope Base\n"
		  "\tResourceGroupNameAttribute sAMAccountName\n\tResourceAssignAttribute member\n\tResourceGroupGUIDAttribute objectGUID\n"
		  "\tResourceAssignGUIDAttribute objectGUID\n}\n"
		  "AutocreateResources\n{\n\tSearchBase \"cn=g1,ou=Groups,dc=vel,dc=test\"\n\tResourceNameAttribute sAMAccountName\n"
		  "\tResourceGUIDAttribute objectGUID\n\tResolveGroupsRecursively 1\n\tRecursiveResourceObjectClass inetOrgPerson\n"
		  "\tRecursiveGroupObjectClass groupOfNames\n}\n");
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();
	fg_ExpectSound(Sync, "after the deep run");

	// d00's members: d01 and, through 32 levels of expansion, the groups down to d33; no further.
	CLDAPGroupEntry const *pTop = Sync.f_Tables().m_LDAPGroups.f_Find(CStr(fg_Base64(fg_GUIDBytes(1000)).c_str()));
	ASSERT_NE(pTop, nullptr);
	std::vector<std::string> Expected;
	for (int i = 1; i <= 33; ++i)
		Expected.push_back(fg_Base64(fg_GUIDBytes(uint32_t(1000 + i))));
	std::sort(Expected.begin(), Expected.end());
	std::vector<std::string> Members;
	for (umint i = 0; i < pTop->m_Members.f_GetLen(); ++i)
		Members.push_back(fg_Std(pTop->m_Members[i]));
	EXPECT_EQ(Members, Expected);
	EXPECT_FALSE(pTop->f_HasMember(CStr(fg_Base64(Leaf.m_GUID).c_str())));
	EXPECT_TRUE(Host.f_Logged("is deeper than 32 levels; 'cn=d33,ou=Deep,dc=vel,dc=test' is not expanded")) << Host.m_Log.size();

	// The user query's expansion ends at the loop g1 -> g2 -> g1 with both users found.
	EXPECT_EQ(Sync.f_Tables().m_LDAPUsers.f_CountNodes(), 2);
	EXPECT_NE(Sync.f_Tables().m_LDAPUserNames.f_Find(CStr("m1")), nullptr);
	EXPECT_NE(Sync.f_Tables().m_LDAPUserNames.f_Find(CStr("m2")), nullptr);
	EXPECT_TRUE(Host.f_Logged("loops back to 'cn=g1,ou=Groups,dc=vel,dc=test'"));
}

TEST(SyncRead, ReadCutBySizeLimitEndsTheRunLikeAFailedLogin)
{
	ASSERT_TRUE(g_pSim);
	// The service account may see 10 entries per search; the directory holds 30 people.
	CSlapd Server("limits dn.exact=\"cn=svc,dc=vel,dc=test\" size=10");
	Server.f_AddLdif(fg_BaseLdif() + CSlapd::fs_PeopleLdif("Many", 30, 7, false));
	CHost Host(*g_pSim);
	CLDAPConnection &Connection = Host.f_AddConnection(fg_NodeText(Server));
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();

	EXPECT_NE(fg_Std(Sync.f_LastRunEndedEarly()).find("size limit"), std::string::npos) << fg_Std(Sync.f_LastRunEndedEarly());
	EXPECT_EQ(Host.m_nEarlyRetries, 1);
	ASSERT_EQ(Host.m_Reports.size(), 1u);
	EXPECT_EQ(Host.m_Reports[0].m_Subject, "Corvane Auth Integration LDAP Login Error Report");
	EXPECT_NE(Host.m_Reports[0].m_Text.find("size limit"), std::string::npos) << Host.m_Reports[0].m_Text;
	// Nothing of the cut answer reached the tables; the server side was not read.
	EXPECT_EQ(Sync.f_Tables().m_LDAPUsers.f_CountNodes(), 0);
	EXPECT_EQ(Sync.f_Tables().m_ServerResources.f_CountNodes(), 0);
	EXPECT_NE(Connection.f_GetHandle(), nullptr); // the connection itself is sound

	// Still cut in the next run: the working login does not claim the problem is over.
	Sync.f_RunReadingStages();
	EXPECT_EQ(Host.m_Reports.size(), 1u);
	EXPECT_EQ(Host.m_nEarlyRetries, 2);
}

// ---------------------------------------------------------------------------------------------------
// One pass against reading every entry again

namespace
{
	// Everything the reading leaves for the later stages and the administrators, as text: the LDAP
	// tables (fields, name index, list order, members), the change log, the log lines and the errors.
	struct CReading
	{
		std::vector<std::string> m_Users;
		std::vector<std::string> m_Groups;
		std::string m_ChangeLog;
		std::vector<std::string> m_Log;
		std::vector<std::string> m_Errors;
		int64_t m_nRequests = 0;
		// The member batches sent ("base filter"), in order.
		std::vector<std::string> m_Batches;
	};

	CReading fg_Read(CSimServer &_Sim, std::vector<std::string> const &_Nodes, bool _bEntryReads, bool _bMemberBatches = true)
	{
		CHost Host(_Sim);
		Host.m_bFirstCycle = true;
		CReading Reading;
		for (auto const &Node : _Nodes)
		{
			Host.f_AddConnection(Node).f_SetRequestObserver(
				[&](CStr const &_Base, CStr const &_Filter, CStr const &, NVel::NContainer::TCVector<CStr> const &) {
					if (fg_Std(_Filter).rfind("(|", 0) == 0)
						Reading.m_Batches.push_back(fg_Std(_Base) + " " + fg_Std(_Filter));
				});
		}
		CDirectorySync Sync(Host);
		Sync.f_SetEntryReads(_bEntryReads);
		Sync.f_SetMemberBatches(_bMemberBatches);
		Sync.f_RunReadingStages();
		fg_ExpectSound(Sync, _bEntryReads ? "entry reads" : "one pass");
		auto const &Tables = Sync.f_Tables();
		Tables.m_LDAPUserList.f_ForEach([&](CLDAPUserEntry const &_User) {
			Reading.m_Users.push_back(fg_Std(_User.m_GUID) + "|" + fg_Std(_User.m_Name) + "|" + fg_Std(_User.m_Key.m_Name) + "|"
				+ fg_Std(_User.m_Key.m_Domain) + "|" + fg_Std(_User.m_Email) + "|" + std::to_string(_User.m_bDisabled) + "|"
				+ std::to_string(_User.m_bInNameIndex));
		});
		Tables.m_UnpairedLDAPGroups.f_ForEach([&](CLDAPGroupEntry const &_Group) {
			std::string Line = fg_Std(_Group.m_GUID) + "|" + fg_Std(_Group.m_Name) + "|" + fg_Std(_Group.m_Key.m_Domain) + "|"
				+ std::to_string(_Group.m_bInNameIndex) + "|";
			for (umint i = 0; i < _Group.m_Members.f_GetLen(); ++i)
				Line += fg_Std(_Group.m_Members[i]) + ",";
			Reading.m_Groups.push_back(Line);
		});
		Reading.m_ChangeLog = fg_Std(Tables.m_ChangeLog.f_GetMailText());
		Reading.m_Log = Host.m_Log;
		Reading.m_Errors = Host.m_Errors;
		Host.f_PrimaryConnections().f_ForEach([&](CLDAPConnection &_Connection) { Reading.m_nRequests += _Connection.f_GetSearchRequests(); });
		return Reading;
	}
}

// A user search of several pages is taken a page at a time; its entries must still be visited in the
// order of its whole result (by DN), not in the order the server sent them: that order decides which of
// two entries of one GUID is kept and which of two equal names the name index holds. The directory is
// added in reverse DN order, so the server's order is the reverse too, and the pairs sit pages apart.
TEST(SyncRead, AUserSearchOfManyPagesIsVisitedInTheOrderOfItsWholeResult)
{
	ASSERT_TRUE(g_pSim);
	CSlapd Server;
	std::string Ldif = fg_BaseLdif();
	constexpr int c_nUsers = 250;
	for (int i = c_nUsers - 1; i >= 0; --i)
	{
		char RDN[16];
		snprintf(RDN, sizeof(RDN), "p%03d", i);
		CEntryData User;
		User.m_DN = fg_DN(RDN, mc_People);
		User.m_Sam = i == 1 || i == 248 ? std::string("same name") : std::string("user") + RDN;
		User.m_Mail = std::string(RDN) + "@vel.test";
		// The first and the last share a GUID.
		User.m_GUID = fg_GUIDBytes(uint32_t(i == c_nUsers - 1 ? 9000 : 9000 + i));
		Ldif += fg_Ldif(User);
	}
	Server.f_AddLdif(Ldif);
	std::vector<std::string> const Nodes = {fg_NodeText(Server)};
	CReading EntryReads = fg_Read(*g_pSim, Nodes, true);
	CReading OnePass = fg_Read(*g_pSim, Nodes, false);
	ASSERT_EQ(OnePass.m_Users.size(), size_t(c_nUsers - 1));
	EXPECT_EQ(OnePass.m_Users, EntryReads.m_Users);
	EXPECT_EQ(OnePass.m_Errors, EntryReads.m_Errors);
	// By DN order: p000 keeps the shared GUID, and p001 holds the name.
	std::string const Shared = fg_Base64(fg_GUIDBytes(9000));
	EXPECT_EQ(OnePass.m_Users.front().rfind(Shared + "|userp000|", 0), 0u) << OnePass.m_Users.front();
	EXPECT_EQ(OnePass.m_Users[1].rfind(fg_Base64(fg_GUIDBytes(9001)) + "|same name|same name|vel.test|p001@vel.test|0|1", 0), 0u) << OnePass.m_Users[1];
	EXPECT_NE(std::find_if(OnePass.m_Users.begin(), OnePass.m_Users.end(),
				  [&](std::string const &_Line) { return _Line.find("|same name|same name|vel.test|p248@vel.test|0|0") != std::string::npos; }),
		OnePass.m_Users.end());
}

TEST(SyncRead, OnePassGivesWhatReadingEveryEntryAgainGave)
{
	ASSERT_TRUE(g_pFirst && g_pSecond && g_pSim);
	// Groups found by a user query, expanded into their users: "multi" has two addresses and is reached
	// through both groups, directly and through the nesting.
	CSlapd Nested;
	std::string Ldif = fg_BaseLdif();
	CEntryData Multi;
	Multi.m_DN = fg_DN("multi", mc_People);
	Multi.m_Sam = "multi";
	Multi.m_GUID = fg_GUIDBytes(700);
	CEntryData Plain;
	Plain.m_DN = fg_DN("plain", mc_People);
	Plain.m_Display = "Plain";
	Plain.m_Mail = "plain@vel.test";
	Plain.m_UAC = 2;
	Plain.m_GUID = fg_GUIDBytes(701);
	CEntryData Outer;
	Outer.m_bGroup = true;
	Outer.m_DN = fg_DN("outer", mc_Groups);
	Outer.m_Sam = "outer";
	Outer.m_Members = {Multi.m_DN, fg_DN("inner", mc_Groups)};
	CEntryData Inner = Outer;
	Inner.m_DN = fg_DN("inner", mc_Groups);
	Inner.m_Sam = "inner";
	Inner.m_Members = {Multi.m_DN, Plain.m_DN};
	Ldif += fg_Ldif(Plain) + fg_Ldif(Outer) + fg_Ldif(Inner);
	std::string MultiLdif = fg_Ldif(Multi);
	MultiLdif.insert(MultiLdif.size() - 1, "mail: first@vel.test\nmail: second@vel.test\n");
	Nested.f_AddLdif(Ldif + MultiLdif);

	std::string const Logging = "\tLogSearchResults 1\n\tLogSearchResultAttributes 1\n\tLogMaxEmailLines 1000\n";
	std::string NestedNode = "Servers 127.0.0.1\nServersPort " + std::to_string(Nested.f_Port())
		+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"cn=svc,dc=vel,dc=test:svc-pw\"\n"
		  "AutocreateResources\n{\n\tSearchBase \"ou=Groups,dc=vel,dc=test\"\n\tSearchScope OneLevel\n\tResourceNameAttribute \"sAMAccountName;displayName\"\n"
		  "\tEmailAttribute mail\n\tDisabledAttribute userAccountControl\n\tDisabledAttributeFlag 2\n"
		  "\tResourceGUIDAttribute objectGUID\n\tResolveGroupsRecursively 1\n\tRecursiveResourceObjectClass inetOrgPerson\n"
		  "\tRecursiveGroupObjectClass groupOfNames\n"
		+ Logging + "}\n";
	std::vector<std::string> const Nodes = {fg_NodeText(*g_pFirst, Logging, Logging), fg_NodeText(*g_pSecond, Logging, Logging), NestedNode};

	CReading EntryReads = fg_Read(*g_pSim, Nodes, true);
	CReading OnePass = fg_Read(*g_pSim, Nodes, false);
	EXPECT_EQ(OnePass.m_Users, EntryReads.m_Users);
	EXPECT_EQ(OnePass.m_Groups, EntryReads.m_Groups);
	EXPECT_EQ(OnePass.m_ChangeLog, EntryReads.m_ChangeLog);
	EXPECT_EQ(OnePass.m_Log, EntryReads.m_Log);
	EXPECT_EQ(OnePass.m_Errors, EntryReads.m_Errors);

	// The corners that say the comparison compared something.
	EXPECT_FALSE(OnePass.m_Users.empty());
	EXPECT_NE(OnePass.m_ChangeLog.find("Invalid User: cn=nameless,ou=People,dc=vel,dc=test: Valid username not found"), std::string::npos);
	std::string MultiLine = fg_Base64(Multi.m_GUID) + "|multi|multi|vel.test|first@vel.test|0|";
	EXPECT_EQ(std::count_if(OnePass.m_Users.begin(), OnePass.m_Users.end(), [&](std::string const &_Line) { return _Line.rfind(MultiLine, 0) == 0; }), 1)
		<< "the first of two addresses, also when the user is reached through nested groups";
	// Users and groups come with their searches: far fewer requests than one per entry.
	EXPECT_LT(OnePass.m_nRequests * 2, EntryReads.m_nRequests) << OnePass.m_nRequests << " against " << EntryReads.m_nRequests;
}

TEST(SyncRead, ReadCutBySizeLimitSaysSoAndWhenItIsOver)
{
	ASSERT_TRUE(g_pSim);
	CSlapd Server("limits dn.exact=\"cn=svc,dc=vel,dc=test\" size=10\n" + CSlapd::fs_LiveConfig());
	Server.f_AddLdif(fg_BaseLdif() + CSlapd::fs_PeopleLdif("Many", 30, 7, false));
	CHost Host(*g_pSim);
	Host.f_AddConnection(fg_NodeText(Server));
	CDirectorySync Sync(Host);
	Sync.f_RunReadingStages();

	ASSERT_EQ(Host.m_Reports.size(), 1u);
	std::string const &Cut = Host.m_Reports[0].m_Text;
	EXPECT_NE(Cut.find("LDAP server '127.0.0.1' cut its answer to a synchronisation query short at a size limit"), std::string::npos) << Cut;
	EXPECT_NE(Cut.find("Size Limit Exceeded"), std::string::npos) << Cut;
	EXPECT_NE(Cut.find("Raise the limit for the account the service binds with"), std::string::npos) << Cut;
	EXPECT_EQ(Cut.find("unable to login"), std::string::npos) << Cut;

	// The limit goes while the server runs: the next run reads to the end and says so.
	Server.f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig) + "\nchangetype: modify\ndelete: olcLimits\n\n");
	Sync.f_RunReadingStages();
	EXPECT_EQ(fg_Std(Sync.f_LastRunEndedEarly()), "");
	EXPECT_EQ(Host.m_nEarlyRetries, 1);
	ASSERT_EQ(Host.m_Reports.size(), 2u);
	EXPECT_EQ(Host.m_Reports[1].m_Subject, "Corvane Auth Integration LDAP Login Error Report - Resolved");
	EXPECT_NE(Host.m_Reports[1].m_Text.find("LDAP server '127.0.0.1' answers the synchronisation's queries to the end again."), std::string::npos)
		<< Host.m_Reports[1].m_Text;
	EXPECT_EQ(Host.m_Reports[1].m_Text.find("unable to login"), std::string::npos) << Host.m_Reports[1].m_Text;
	Sync.f_RunReadingStages();
	EXPECT_EQ(Host.m_Reports.size(), 2u);
}

TEST(SyncRead, RemainderNoticeNamesTheLogFolderWithoutAFileName)
{
	ASSERT_TRUE(g_pFirst && g_pSim);
	struct CCase
	{
		char const *m_pFolder;
		char const *m_pExpected;
	};
	CCase const Cases[] = {
		{"C:/Program Files/Vel", "C:/Program Files/Vel/Log"},
		{"C:/Program Files/Vel/", "C:/Program Files/Vel/Log"},
		{"C:\\Program\\", "C:\\Program\\Log"},
	};
	for (auto const &Case : Cases)
	{
		CHost Host(*g_pSim);
		Host.m_bFirstCycle = true;
		Host.m_LogFileName = CStr();
		Host.m_ProgramFolder = Case.m_pFolder;
		Host.f_AddConnection(fg_NodeText(*g_pFirst, {}, "\tLogSearchResults 1\n\tLogMaxEmailLines 5\n"));
		CDirectorySync Sync(Host);
		Sync.f_RunReadingStages();
		EXPECT_NE(fg_Std(Sync.f_Tables().m_ChangeLog.f_GetMailText()).find(std::string("The remainder of the query results can be found in the log file: ") + Case.m_pExpected
					  + "\r\n"),
			std::string::npos)
			<< Case.m_pFolder;
	}
}

// ---------------------------------------------------------------------------------------------------
// Members read in batches against members read one by one

namespace
{
	// A connection with a group query (names from sAMAccountName, else cn) and a user query.
	std::string fg_QueryNodes(CSlapd const &_Server, std::string const &_GroupBase, std::string const &_GroupScope, std::string const &_UserBase,
		std::string const &_Extra)
	{
		return "Servers 127.0.0.1\nServersPort " + std::to_string(_Server.f_Port())
			+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"cn=svc,dc=vel,dc=test:svc-pw\"\n"
			  "AutocreateResourceGroups\n{\n\tSearchBase \""
			+ _GroupBase + "\"\n\tSearchScope " + _GroupScope
			+ "\n\tSearchFilter \"(objectClass=groupOfNames)\"\n\tResourceGroupNameAttribute \"sAMAccountName;cn\"\n"
			  "\tResourceAssignAttribute member\n\tResourceGroupGUIDAttribute objectGUID\n\tResourceAssignGUIDAttribute objectGUID\n"
			+ _Extra + "}\nAutocreateResources\n{\n\tSearchBase \"" + _UserBase
			+ "\"\n\tSearchScope SubTree\n\tSearchFilter \"(objectClass=inetOrgPerson)\"\n\tEmailAttribute mail\n"
			  "\tResourceNameAttribute \"sAMAccountName;cn\"\n\tResourceGUIDAttribute objectGUID\n"
			+ _Extra + "}\n";
	}

	// One LDIF record with every value in base64 (DNs and values of any bytes).
	std::string fg_Record(std::string const &_DN, std::vector<std::pair<std::string, std::string>> const &_Values)
	{
		std::string Ldif = "dn:: " + CSlapd::fs_Base64(_DN) + "\n";
		for (auto const &[Name, Value] : _Values)
			Ldif += Name + ":: " + CSlapd::fs_Base64(Value) + "\n";
		return Ldif + "\n";
	}

	struct COddUser
	{
		char const *m_pDN;  // as the members name it (RFC 4514 escaping)
		char const *m_pCN;  // the value itself
	};
}

TEST(SyncRead, MemberBatchesGiveWhatMemberReadsGave)
{
	ASSERT_TRUE(g_pFirst && g_pSecond && g_pSim);
	std::string const Logging = "\tLogSearchResults 1\n\tLogSearchResultAttributes 1\n\tLogMaxEmailLines 1000\n";

	// Members whose names need escaping, non-ASCII names, a multi-valued RDN, a name in other letter
	// case than the entry's, members below a parent the account may read but not search by name, a
	// member below a parent the account may not search at all, members
	// that do not exist (below an existing parent and below a missing one), nested groups below another
	// base with a loop, all outside the group search's base.
	CSlapd Odd(CSlapd::fs_LiveConfig());
	std::string const People = "ou=People,dc=vel,dc=test";
	COddUser const c_Users[] = {
		{"cn=Smith\\2C John", "Smith, John"},
		{"cn=a\\+b", "a+b"},
		{"cn=q\\\"uote", "q\"uote"},
		{"cn=back\\\\slash", "back\\slash"},
		{"cn=lt\\<gt\\>", "lt<gt>"},
		{"cn=semi\\;colon", "semi;colon"},
		{"cn=eq\\=ual", "eq=ual"},
		{"cn=star*(paren)", "star*(paren)"},
		{"cn=\\#hash", "#hash"},
		{"cn=J\xc3\xb6rg", "J\xc3\xb6rg"},
		{"cn=\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
		{"cn=plain", "plain"},
	};
	std::string Ldif = fg_BaseLdif() + "dn: ou=Secret,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Secret\n\n"
		+ "dn: ou=Nested,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Nested\n\n"
		+ "dn: ou=Locked,dc=vel,dc=test\nobjectClass: organizationalUnit\nou: Locked\n\n";
	std::vector<std::string> Members;
	std::vector<std::string> Expected; // member GUIDs of "odd"
	uint32_t Seed = 800;
	auto fUser = [&](std::string const &_DN, std::vector<std::pair<std::string, std::string>> _Values) {
		std::string GUID = fg_GUIDBytes(++Seed);
		_Values.insert(_Values.end(), {{"objectClass", "inetOrgPerson"}, {"objectClass", "directoryAccount"}, {"objectGUID", GUID},
										  {"sAMAccountName", "odd" + std::to_string(Seed)}});
		Ldif += fg_Record(_DN, _Values);
		return fg_Base64(GUID);
	};
	for (auto const &User : c_Users)
	{
		std::string DN = std::string(User.m_pDN) + "," + People;
		Expected.push_back(fUser(DN, {{"cn", User.m_pCN}, {"sn", User.m_pCN}}));
		Members.push_back(User.m_pDN == std::string("cn=plain") ? "cn=PLAIN,ou=people,dc=vel,dc=test" : DN);
	}
	Expected.push_back(fUser("cn=multi+sn=valued," + People, {{"cn", "multi"}, {"sn", "valued"}}));
	Members.push_back("cn=multi+sn=valued," + People);
	Expected.push_back(fUser("cn=hidden,ou=Secret,dc=vel,dc=test", {{"cn", "hidden"}, {"sn", "hidden"}}));
	Members.push_back("cn=hidden,ou=Secret,dc=vel,dc=test");
	Expected.push_back(fUser("cn=locked,ou=Locked,dc=vel,dc=test", {{"cn", "locked"}, {"sn", "locked"}}));
	Members.push_back("cn=locked,ou=Locked,dc=vel,dc=test");
	Members.push_back("cn=absent," + People);
	Members.push_back("cn=missing,ou=Nowhere,dc=vel,dc=test");
	// inner -> deep -> inner (a loop), each with a user.
	std::string const Inner = "cn=inner,ou=Nested,dc=vel,dc=test";
	std::string const Deep = "cn=deep,ou=Nested,dc=vel,dc=test";
	std::string InnerGUID = fg_GUIDBytes(880);
	std::string DeepGUID = fg_GUIDBytes(881);
	Ldif += fg_Record(Inner, {{"objectClass", "groupOfNames"}, {"objectClass", "directoryAccount"}, {"cn", "inner"}, {"objectGUID", InnerGUID},
								 {"member", Deep}, {"member", "cn=J\xc3\xb6rg," + People}});
	Ldif += fg_Record(Deep, {{"objectClass", "groupOfNames"}, {"objectClass", "directoryAccount"}, {"cn", "deep"}, {"objectGUID", DeepGUID},
								{"member", Inner}, {"member", "cn=eq\\=ual," + People}});
	Members.push_back(Inner);
	Expected.push_back(fg_Base64(InnerGUID));
	Expected.push_back(fg_Base64(DeepGUID));
	std::vector<std::pair<std::string, std::string>> Group = {
		{"objectClass", "groupOfNames"}, {"objectClass", "directoryAccount"}, {"cn", "odd"}, {"objectGUID", fg_GUIDBytes(890)}};
	for (auto const &Member : Members)
		Group.push_back({"member", Member});
	Ldif += fg_Record("cn=odd,ou=Groups,dc=vel,dc=test", Group);
	// A second group sharing members: read once per node either way.
	Ldif += fg_Record("cn=odd2,ou=Groups,dc=vel,dc=test", {{"objectClass", "groupOfNames"}, {"objectClass", "directoryAccount"}, {"cn", "odd2"},
															  {"objectGUID", fg_GUIDBytes(891)}, {"member", Members[0]}, {"member", "cn=absent," + People}});
	Odd.f_AddLdif(Ldif);
	// Below ou=Secret the names cannot be searched for (no search right on cn), but the entries read.
	Odd.f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig)
		+ "\nchangetype: modify\nadd: olcAccess\nolcAccess: {0}to dn.children=\"ou=Secret,dc=vel,dc=test\" attrs=cn by * =rcd\n\n");
	// Below ou=Locked nothing can be searched (the search below it fails), but each entry reads by itself.
	Odd.f_ModifyConfig("dn: " + std::string(CSlapd::mc_pDatabaseConfig)
		+ "\nchangetype: modify\nadd: olcAccess\nolcAccess: {0}to dn.base=\"ou=Locked,dc=vel,dc=test\" by * none\n\n");

	// The flat directory of the benchmarks, small.
	int const nUsers = 450;
	CSlapd Flat;
	Flat.f_AddLdif("dn: cn=svc,dc=vel,dc=test\nobjectClass: person\ncn: svc\nsn: svc\nuserPassword: svc-pw\n\n" + NVelTest::fg_FlatDirectoryLdif(nUsers, nUsers / 10));

	struct CCase
	{
		char const *m_pWhat;
		std::vector<std::string> m_Nodes;
	};
	CCase const c_Cases[] = {
		{"nested groups, loops, dangling members, two servers",
			{fg_NodeText(*g_pFirst, Logging, Logging), fg_NodeText(*g_pSecond, Logging, Logging)}},
		{"odd names and parents", {fg_QueryNodes(Odd, "ou=Groups,dc=vel,dc=test", "OneLevel", "dc=vel,dc=test", Logging)}},
		// No user search returns the odd members: they go through the batches.
		{"odd names and parents, batched", {fg_QueryNodes(Odd, "ou=Groups,dc=vel,dc=test", "OneLevel", "ou=Nested,dc=vel,dc=test", Logging)}},
		{"flat", {fg_QueryNodes(Flat, "ou=Groups,dc=vel,dc=test", "OneLevel", People, "")}},
	};
	std::map<std::string, std::pair<CReading, CReading>> Readings;
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReading OneByOne = fg_Read(*g_pSim, Case.m_Nodes, false, false);
		CReading Batched = fg_Read(*g_pSim, Case.m_Nodes, false, true);
		EXPECT_EQ(Batched.m_Users, OneByOne.m_Users);
		EXPECT_EQ(Batched.m_Groups, OneByOne.m_Groups);
		EXPECT_EQ(Batched.m_ChangeLog, OneByOne.m_ChangeLog);
		EXPECT_EQ(Batched.m_Log, OneByOne.m_Log);
		EXPECT_EQ(Batched.m_Errors, OneByOne.m_Errors);
		EXPECT_LT(Batched.m_nRequests, OneByOne.m_nRequests);
		Readings[Case.m_pWhat] = {OneByOne, Batched};
	}

	// What says that the comparisons compared something.
	EXPECT_FALSE(Readings["odd names and parents, batched"].second.m_Batches.empty());
	auto const &[OddOneByOne, OddBatched] = Readings["odd names and parents"];
	std::string const *pOdd = nullptr;
	for (auto const &Line : OddBatched.m_Groups)
	{
		if (Line.find("|odd|") != std::string::npos)
			pOdd = &Line;
	}
	ASSERT_NE(pOdd, nullptr);
	for (auto const &GUID : Expected)
		EXPECT_NE(pOdd->find(GUID + ","), std::string::npos) << GUID << " missing from " << *pOdd;
	// The two members that do not exist name nobody: no failed read, a log line for each group that names it.
	EXPECT_TRUE(OddBatched.m_Errors.empty());
	std::vector<std::string> Stale;
	for (auto const &Line : OddBatched.m_Log)
	{
		if (Line.find("lists the member") != std::string::npos)
			Stale.push_back(Line);
	}
	ASSERT_EQ(Stale.size(), 3u);
	EXPECT_NE(Stale[0].find("cn=absent"), std::string::npos) << Stale[0];
	EXPECT_NE(Stale[1].find("cn=missing,ou=Nowhere"), std::string::npos) << Stale[1];
	EXPECT_NE(Stale[2].find("cn=absent"), std::string::npos) << Stale[2];

	// Flat: the group search, one request per member one by one, the user search's pages; batched, every
	// member is a user the user search returns: no request of their own. Each reading's new connection
	// reads its server's root DSE once (the domain-scope control).
	auto const &[FlatOneByOne, FlatBatched] = Readings["flat"];
	int64_t const PageSize = int64_t(CLDAPConnection::mc_PageSize);
	int64_t const UserPages = (nUsers + PageSize - 1) / PageSize;
	EXPECT_EQ(FlatOneByOne.m_nRequests, 1 + 1 + nUsers + UserPages);
	EXPECT_EQ(FlatBatched.m_nRequests, 1 + 1 + UserPages);
	EXPECT_TRUE(FlatBatched.m_Batches.empty());
	EXPECT_EQ(FlatBatched.m_Groups.size(), size_t(nUsers / 10));
}

// Members that a user node's search returns come from it: no batch and no read of their own. Only what no
// user search returned is batched: a member under the user base that the user filter leaves out (a
// contact, a user the filter excludes), a nested group elsewhere, and every member when the user search
// failed. Either way the reading is what reading every member on its own gives.
TEST(SyncRead, MembersTheUserSearchReturnedAreNotReadAgain)
{
	ASSERT_TRUE(g_pSim);
	std::string const People = "ou=People,dc=vel,dc=test";
	std::string const Other = "ou=Other,dc=vel,dc=test";
	std::string Ldif = fg_BaseLdif() + "dn: " + Other + "\nobjectClass: organizationalUnit\nou: Other\n\n";
	uint32_t Seed = 950;
	auto fEntry = [&](std::string const &_DN, std::string const &_Class, std::vector<std::pair<std::string, std::string>> _Values) {
		std::string CN = _DN.substr(3, _DN.find(',') - 3);
		_Values.insert(_Values.begin(), {{"objectClass", _Class}, {"objectClass", "directoryAccount"}, {"cn", CN},
											{"objectGUID", fg_GUIDBytes(++Seed)}, {"sAMAccountName", CN}});
		if (_Class != "groupOfNames")
			_Values.push_back({"sn", CN});
		Ldif += fg_Record(_DN, _Values);
	};
	for (char const *pName : {"u1", "u2", "u3", "u4", "u5"})
		fEntry("cn=" + std::string(pName) + "," + People, "inetOrgPerson", {{"mail", std::string(pName) + "@vel.test"}});
	fEntry("cn=excluded," + People, "inetOrgPerson", {{"description", "excluded"}});
	fEntry("cn=contact," + People, "organizationalPerson", {});
	fEntry("cn=outside," + Other, "groupOfNames", {{"member", "cn=u4," + People}, {"member", "cn=excluded," + People}});
	fEntry("cn=users,ou=Groups,dc=vel,dc=test", "groupOfNames", {{"member", "cn=u1," + People}, {"member", "cn=u2," + People}});
	fEntry("cn=mixed,ou=Groups,dc=vel,dc=test", "groupOfNames",
		{{"member", "cn=u3," + People}, {"member", "cn=contact," + People}, {"member", "cn=outside," + Other}});

	// The user search fails with a size limit (five users), the group search and the batches do not (at most four).
	CSlapd Server;
	CSlapd Limited("limits dn.exact=\"cn=svc,dc=vel,dc=test\" size=4\n");
	Server.f_AddLdif(Ldif);
	Limited.f_AddLdif(Ldif);
	auto fNode = [&](CSlapd const &_Server, std::string const &_GroupFilter) {
		return "Servers 127.0.0.1\nServersPort " + std::to_string(_Server.f_Port())
			+ "\nServersSigning 0\nServersEncrypt 0\nBindMethod Simple\nBindDN \"cn=svc,dc=vel,dc=test:svc-pw\"\n"
			  "AutocreateResourceGroups\n{\n\tSearchBase \"ou=Groups,dc=vel,dc=test\"\n\tSearchScope OneLevel\n\tSearchFilter \""
			+ _GroupFilter
			+ "\"\n\tResourceGroupNameAttribute cn\n\tResourceAssignAttribute member\n\tResourceGroupGUIDAttribute objectGUID\n"
			  "\tResourceAssignGUIDAttribute objectGUID\n}\nAutocreateResources\n{\n\tSearchBase \""
			+ People
			+ "\"\n\tSearchScope OneLevel\n\tSearchFilter \"(&(objectClass=inetOrgPerson)(!(description=excluded)))\"\n\tEmailAttribute mail\n"
			  "\tResourceNameAttribute \"sAMAccountName;cn\"\n\tResourceGUIDAttribute objectGUID\n}\n";
	};
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Node;
		std::vector<std::string> m_Batches;
	};
	CCase const c_Cases[] = {
		{"every member a user the user search reads", fNode(Server, "(cn=users)"), {}},
		{"a contact, a user the filter leaves out, a nested group elsewhere", fNode(Server, "(objectClass=groupOfNames)"),
			{People + " (|(cn=contact))", Other + " (|(cn=outside))", People + " (|(cn=excluded))"}},
		{"the user search failed", fNode(Limited, "(objectClass=groupOfNames)"),
			{People + " (|(cn=u3)(cn=contact)(cn=u1)(cn=u2))", Other + " (|(cn=outside))", People + " (|(cn=u4)(cn=excluded))"}},
	};
	for (auto const &Case : c_Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CReading OneByOne = fg_Read(*g_pSim, {Case.m_Node}, false, false);
		CReading Batched = fg_Read(*g_pSim, {Case.m_Node}, false, true);
		EXPECT_EQ(Batched.m_Batches, Case.m_Batches);
		EXPECT_TRUE(OneByOne.m_Batches.empty());
		EXPECT_EQ(Batched.m_Users, OneByOne.m_Users);
		EXPECT_EQ(Batched.m_Groups, OneByOne.m_Groups);
		EXPECT_EQ(Batched.m_ChangeLog, OneByOne.m_ChangeLog);
		EXPECT_EQ(Batched.m_Log, OneByOne.m_Log);
		EXPECT_EQ(Batched.m_Errors, OneByOne.m_Errors);
		EXPECT_FALSE(Batched.m_Groups.empty());
	}
	// Every member of "mixed" reached the table, through the contact, the nested group and below it.
	CReading Mixed = fg_Read(*g_pSim, {c_Cases[1].m_Node}, false, true);
	auto const pMixed = std::find_if(Mixed.m_Groups.begin(), Mixed.m_Groups.end(), [](std::string const &_Line) { return _Line.find("|mixed|") != std::string::npos; });
	ASSERT_NE(pMixed, Mixed.m_Groups.end());
	EXPECT_EQ(std::count(pMixed->begin(), pMixed->end(), ','), 5) << *pMixed;
	// Without batches the members are read one by one, one request each: "users" costs two more requests
	// than with them (the root DSE, group search and user page either way).
	EXPECT_EQ(fg_Read(*g_pSim, {c_Cases[0].m_Node}, false, true).m_nRequests, 3);
	EXPECT_EQ(fg_Read(*g_pSim, {c_Cases[0].m_Node}, false, false).m_nRequests, 5);
}
