// The NetBIOS names of a directory's domains (see the header).

#include "authintegration/login/directory_domains.h"

#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/login/login_name_forms.h"

namespace NAuthIntegration
{
	namespace
	{
		// The copy takes its length from f_GetLen, so it does not depend on a terminating zero.
		std::string fg_Bytes(CMStr const &_Text)
		{
			CStr Narrow;
			Narrow = _Text;
			return std::string(Narrow.f_GetStr(), size_t(Narrow.f_GetLen()));
		}

		std::string fg_Upper(std::string _Text)
		{
			for (char &Char : _Text)
			{
				// Only the bytes a to z change, by subtracting 32 ('a' is 97, 'A' is 65), so
				// "samba" becomes "SAMBA" whatever the locale. Digits, hyphens and bytes above 127
				// stay as they are.
				if (Char >= 'a' && Char <= 'z')
					Char = char(Char - 32);
			}
			return _Text;
		}

		// The first value of an entry's attribute (names compared without case).
		CMStr fg_FirstValue(CRegistryMulti const &_Entry, char const *_pAttribute)
		{
			CStr Attribute(_pAttribute);
			// An entry's values are its children, with the attribute name as key. When no key
			// matches, the result is empty, which fp_Read takes as the attribute being absent.
			for (CRegistryMulti *pValue = _Entry.f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
			{
				CStr Key;
				Key = pValue->f_GetKey();
				if (fg_SameDomain(Key, Attribute))
					return pValue->f_GetValue();
			}
			return CMStr();
		}

		void fg_Query(CLDAPConnection &_Connection, CRegistryMulti &o_Result, CStr const &_Base, CStr const &_Filter, CStr const &_Scope,
			std::initializer_list<char const *> _Attributes)
		{
			NVel::NContainer::TCVector<CStr> Attributes;
			NVel::NContainer::TCVector<bool> Binary;
			for (char const *pAttribute : _Attributes)
			{
				Attributes.f_Insert(CStr(pAttribute));
				// One flag for each attribute, at the same position, so the two lists must grow
				// together.
				Binary.f_Insert(false);
			}
			_Connection.f_LDAPQuery(o_Result, _Base, _Filter, _Scope, Attributes, Binary, CLDAPConnection::mc_LoginTimeLimitSeconds);
		}
	}

	// Connections with the same two settings share one list. Servers "dc1" with no ServersPort
	// gives "dc1:389", the same key as with the port set to 389.
	std::string CDirectoryDomains::fsp_ServerKey(CLDAPConnection const &_Connection)
	{
		return fg_Bytes(_Connection.f_GetSetting("Servers", CMStr())) + ":" + fg_Bytes(_Connection.f_GetSetting("ServersPort", CMStr("389")));
	}

	// Works in two queries: the root entry gives the configuration's DN, and the container below
	// it gives the pairs. True with an empty list is a full answer, which f_DNSDomainOf stores;
	// false stores nothing, and only then is o_Code set.
	bool CDirectoryDomains::fp_Read(CLDAPConnection &_Connection, CNames &o_Names, uint32_t &o_Code)
	{
		o_Names.clear();
		try
		{
			CRegistryMulti Root;
			fg_Query(_Connection, Root, CStr(), CStr("(objectClass=*)"), CStr("Base"), {"configurationNamingContext"});
			CRegistryMulti const *pRoot = Root.f_GetFirstChild();
			CStr Configuration;
			if (pRoot)
				Configuration = fg_FirstValue(*pRoot, "configurationNamingContext");
			// Without this return the next query would have the base "CN=Partitions," with nothing
			// after the comma.
			if (Configuration.f_IsEmpty())
				return true;
			CRegistryMulti Partitions;
			fg_Query(_Connection, Partitions, CStr("CN=Partitions,") + Configuration, CStr("(&(objectClass=crossRef)(nETBIOSName=*))"), CStr("OneLevel"),
				{"nCName", "nETBIOSName"});
			for (CRegistryMulti *pEntry = Partitions.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
			{
				CStr Domain = fg_DomainOfDN(CStr(fg_Bytes(fg_FirstValue(*pEntry, "nCName")).c_str()));
				// Stored in upper case because f_DNSDomainOf upper-cases the name it seeks and
				// then compares exactly.
				std::string NetBIOS = fg_Upper(fg_Bytes(fg_FirstValue(*pEntry, "nETBIOSName")));
				// An entry that lacks either half cannot map a name to a domain and is left out.
				if (!Domain.f_IsEmpty() && !NetBIOS.empty())
					o_Names.emplace_back(NetBIOS, std::string(Domain.f_GetStr(), size_t(Domain.f_GetLen())));
			}
		}
		catch (CLDAPException const &_Exception)
		{
			if (fg_IsDirectoryUnreachable(_Exception.f_GetErrorCode()))
			{
				o_Code = _Exception.f_GetErrorCode();
				return false;
			}
			// The server answered, only not with names (no such container, say): it names none.
			o_Names.clear();
		}
		return true;
	}

	bool CDirectoryDomains::f_DNSDomainOf(CLDAPConnection &_Connection, CStr const &_NetBIOS, CStr &o_DNSDomain, uint32_t &o_Code)
	{
		o_DNSDomain = CStr();
		std::string Key = fsp_ServerKey(_Connection);
		CNames Names;
		// The list is copied out, so the search further down needs no lock.
		AcquireSRWLockShared(&m_Lock);
		auto iServer = m_Servers.find(Key);
		bool bKnown = iServer != m_Servers.end();
		if (bKnown)
			Names = iServer->second;
		ReleaseSRWLockShared(&m_Lock);
		if (!bKnown)
		{
			// Read without the lock: logins of other servers do not wait for this one. Two logins may read the
			// same server at once; the first answer is kept.
			if (!fp_Read(_Connection, Names, o_Code))
				return false;
			AcquireSRWLockExclusive(&m_Lock);
			// emplace leaves an entry that is already there untouched; this call still searches
			// the list it read itself.
			m_Servers.emplace(Key, Names);
			ReleaseSRWLockExclusive(&m_Lock);
		}
		std::string Sought = fg_Upper(std::string(_NetBIOS.f_GetStr(), size_t(_NetBIOS.f_GetLen())));
		for (auto const &[NetBIOS, Domain] : Names)
		{
			if (NetBIOS == Sought)
			{
				o_DNSDomain = CStr(Domain.c_str());
				break;
			}
		}
		return true;
	}

	// Looks only at what is stored and never asks the server, so a known server with an empty list
	// ("none") differs from one without an entry ("not read").
	CStr CDirectoryDomains::f_Describe(CLDAPConnection const &_Connection) const
	{
		CNames Names;
		AcquireSRWLockShared(&m_Lock);
		auto iServer = m_Servers.find(fsp_ServerKey(_Connection));
		bool bKnown = iServer != m_Servers.end();
		if (bKnown)
			Names = iServer->second;
		ReleaseSRWLockShared(&m_Lock);
		if (!bKnown)
			return "not read";
		if (Names.empty())
			return "none";
		CStr Text;
		for (auto const &[NetBIOS, Domain] : Names)
			Text += CStr(Text.f_IsEmpty() ? "" : ", ") + NetBIOS.c_str() + " = " + Domain.c_str();
		return Text;
	}
}
