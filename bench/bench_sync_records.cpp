// What a synchronisation run's per-user records hold in memory: VEL_BENCH_RECORD_USERS users
// (default 100,000) and a tenth as many groups of ten, built the way a run builds them (the tables'
// own maps, lists and index helpers; every text a fresh one, as read from a page, and shared where a
// run shares it: the resources' and the members' texts are the users'), each kind measured
// by the growth of this process's resident set, per user, beside the bytes of text it holds (what
// the kind could not hold less than).

#include "bench_linux_process.h"
#include "bench_runner.h"

#include "authintegration/sync/state/user_snapshot.h"
#include "authintegration/sync/sync_tables.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace NAuthIntegration;

namespace
{
	double fg_ResidentKB()
	{
		int Pid = NVelBench::fg_OwnLinuxPid();
		return Pid ? NVelBench::fg_LinuxProcessStatusKB(Pid, "VmRSS") : -1.0;
	}

	// A fresh text (its own block), as a page's value gives it.
	CStr fg_Text(std::string const &_Text)
	{
		return CStr(_Text.c_str());
	}

	std::string fg_GUIDText(int _i)
	{
		char Text[32];
		snprintf(Text, sizeof(Text), "Zm9v%08dYmFyYmF6cXV4==", _i);
		return Text;
	}

	std::string fg_Name(int _i)
	{
		char Text[16];
		snprintf(Text, sizeof(Text), "u%05d", _i);
		return Text;
	}

	struct CStep
	{
		char const *m_pName;
		double m_KB;
		double m_TextBytes;
	};
}

VEL_BENCH(sync_records)
{
	char const *pUsers = std::getenv("VEL_BENCH_RECORD_USERS");
	int const nUsers = pUsers && std::atoi(pUsers) > 0 ? std::atoi(pUsers) : 100000;
	int const nGroups = nUsers / 10;
	CSyncTables Tables;
	CUserSnapshot Snapshot;
	CUserNodeValues Template;
	Template.m_Mail.m_WelcomeSubject = "Welcome";
	Template.m_Mail.m_WelcomeText = "Your account is ready.";
	CUserNodeValues const *pNode = &Tables.f_AddUserNode(Template);
	CStr Domain = "vel.test";
	CStep Steps[5] = {};
	double Before = fg_ResidentKB();
	auto fStep = [&](int _Index, char const *_pName, double _TextBytes) {
		double Now = fg_ResidentKB();
		Steps[_Index] = {_pName, Now - Before, _TextBytes};
		Before = Now;
	};

	for (int i = 0; i < nUsers; ++i)
	{
		std::string Name = fg_Name(i);
		CStr GUID = fg_Text(fg_GUIDText(i));
		CLDAPUserEntry &User = Tables.m_LDAPUsers[GUID];
		User.m_Key.m_Domain = Domain;
		User.m_Key.m_Name = fg_Text(Name);
		User.m_GUID = GUID;
		User.m_Name = User.m_Key.m_Name;
		User.m_Email = fg_Text(Name + "@corp.test");
		User.m_pNode = pNode;
		Tables.m_LDAPUserList.f_InsertLast(&User);
		Tables.f_IndexLDAPUserName(User);
	}
	fStep(0, "LDAP users (table, name index, list)", 24.0 + 6.0 + 16.0);

	for (int i = 0; i < nUsers; ++i)
	{
		std::string Name = fg_Name(i);
		std::wstring WideName(Name.begin(), Name.end());
		CServerResource &Resource = Tables.m_ServerResources[i + 1];
		Resource.m_Resource = i + 1;
		KVXSdk::KVXResourceProperties Properties;
		Properties.m_Name = WideName;
		Properties.m_EmailAddress = WideName + L"@corp.test";
		Properties.m_Groups.push_back(i / 10 + 1);
		Resource.m_Name = fg_Text(Name);
		Resource.m_Email = fg_Text(Name + "@corp.test");
		Resource.m_Properties.f_Set(static_cast<KVXSdk::KVXResourceProperties &&>(Properties), Resource.m_Name, Resource.m_Email);
		Resource.m_LDAPGUID = fg_Text(fg_GUIDText(i));
		Tables.f_ShareUserTexts(Resource);
		Resource.m_Groups[i / 10 + 1] = 1;
		Tables.m_ReadResources.f_InsertLast(&Resource);
		Tables.f_IndexServerResourceName(Resource);
		Tables.f_IndexResourceLDAPGUID(Resource);
	}
	// Name, address and GUID are the user's texts (a run shares them), the group id's.
	fStep(1, "server resources (table, name and GUID indexes, list)", 4.0);

	// Pairs: each user with its resource.
	for (auto Iterator = Tables.m_LDAPUsers.f_GetIterator(); Iterator; ++Iterator)
	{
		CLDAPUserEntry &User = Iterator.f_GetValue();
		CResourceGUIDList *pList = Tables.m_ResourceLDAPGUIDs.f_Find(User.m_GUID);
		if (!pList)
			continue;
		pList->f_ForEach([&](CServerResource &_Resource) {
			if (User.m_pResource)
				return;
			User.m_pResource = &_Resource;
			_Resource.m_pLDAPUser = &User;
		});
	}

	for (int g = 0; g < nGroups; ++g)
	{
		char Name[16];
		snprintf(Name, sizeof(Name), "g%04d", g);
		CStr GUID = fg_Text(fg_GUIDText(nUsers + g));
		CLDAPGroupEntry &Group = Tables.m_LDAPGroups[GUID];
		Group.m_GUID = GUID;
		Group.m_Key.m_Domain = Domain;
		Group.m_Key.m_Name = fg_Text(Name);
		Group.m_Name = Group.m_Key.m_Name;
		for (int m = 0; m < 10; ++m)
			Group.m_Members.f_Insert(fg_Text(fg_GUIDText(g * 10 + m)));
		Tables.f_IndexLDAPGroupName(Group);
		// As a run does once the users are read (here group by group, so that the freed copies are reused
		// and the growth is what the lists keep).
		Tables.f_ShareMemberTexts(Group);
	}
	// The members' GUIDs are the users' texts.
	fStep(2, "LDAP groups' member lists (per member)", 0.0);

	Snapshot.f_Merge(
		Tables, [](CLDAPUserEntry const &_User) -> CServerResource const * { return _User.m_pResource; },
		[](CStr const &, CServerResource const *&) { return CUserSnapshot::EMissed_Drop; });
	fStep(3, "the logins' snapshot", 0.0);

	char What[200];
	for (int i = 0; i < 4; ++i)
	{
		snprintf(What, sizeof(What), "sync records per user: %s", Steps[i].m_pName);
		NVelBench::fg_Report(What, Steps[i].m_KB * 1024.0 / nUsers, "its texts' bytes", Steps[i].m_TextBytes, "bytes");
	}
	NVelBench::fg_Note("sync records: users", double(nUsers), "users");
	if (char const *pFault = Tables.f_GetInvariantFault())
		NVelBench::fg_Fail("  sync records: the tables are not sound: %s\n", pFault);
	if (char const *pFault = Snapshot.f_GetInvariantFault(Tables))
		NVelBench::fg_Fail("  sync records: the snapshot is not sound: %s\n", pFault);
}
