// Whether a long paged search slows down as it goes: the users of a generated directory of
// VEL_BENCH_LDAP_PAGE_USERS users (default 50,000) read as a run reads them (one subtree search with the
// run's attributes, page by page through the connection), the time per page of the last tenth of the
// search beside the first tenth's. A page that costs more the further the search has come makes the
// reading grow faster than the users.

#include "bench_runner.h"

#include "authintegration/ldap/test/ldap_test_support.h"
#include "testenv/flat_directory.h"
#include "testenv/slapd.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace NAuthIntegration;

VEL_BENCH(ldap_pages_scale)
{
	char const *pValue = std::getenv("VEL_BENCH_LDAP_PAGE_USERS");
	int nUsers = pValue && std::atoi(pValue) >= 1000 ? std::atoi(pValue) : 50000;
	try
	{
		NVelTest::CSlapd Server;
		Server.f_AddLdif(NVelTest::fg_FlatDirectoryLdif(nUsers, 0));
		std::string Admin = std::string(NVelTest::CSlapd::mc_pRootDN) + ":" + NVelTest::CSlapd::mc_pRootPassword;
		CLDAPConnection Connection(NLDAPTest::fg_ServerSettings(Server.f_Port(), false, Admin.c_str()));
		CStr Errors;
		if (!Connection.f_Bind(Errors, true))
		{
			NVelBench::fg_Fail("ldap_pages_scale: bind failed: %s\n", Errors.f_GetStr());
			return;
		}
		NVel::NContainer::TCVector<CStr> Attributes;
		NVel::NContainer::TCVector<bool> Binary;
		for (char const *pName : {"mail", "userAccountControl", "objectGUID", "sAMAccountName", "cn"})
		{
			Attributes.f_Insert(CStr(pName));
			Binary.f_Insert(std::string(pName) == "objectGUID");
		}
		std::vector<double> PageEnds;
		mint nEntries = 0;
		double Start = NVelBench::fg_Now();
		Connection.f_LDAPQueryPages(CStr((std::string("ou=People,") + NVelTest::CSlapd::mc_pSuffix).c_str()), CStr("(objectClass=inetOrgPerson)"),
			CStr("SubTree"), Attributes, Binary, [&](CRegistryMulti &_Page) {
				for (auto const *pEntry = _Page.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
					++nEntries;
				PageEnds.push_back(NVelBench::fg_Now() - Start);
			});
		size_t const nTenth = PageEnds.size() / 10;
		if (nTenth == 0 || nEntries != nUsers)
		{
			std::printf("ldap_pages_scale: %lld entries in %zu pages\n", (long long)nEntries, PageEnds.size());
			return;
		}
		double First = PageEnds[nTenth - 1] / double(nTenth);
		double Last = (PageEnds.back() - PageEnds[PageEnds.size() - 1 - nTenth]) / double(nTenth);
		char What[120];
		snprintf(What, sizeof(What), "ldap page of %d users, last tenth", nUsers);
		NVelBench::fg_Report(What, Last, "the first tenth", First);
		NVelBench::fg_Note("ldap pages of the search", double(PageEnds.size()), "pages");
	}
	catch (std::exception const &_Exception)
	{
		NVelBench::fg_Fail("ldap_pages_scale: %s\n", _Exception.what());
	}
}
