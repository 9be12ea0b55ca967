// Principal name to braced GUID text: the platform's translation first, the directory behind it.

#include "authintegration/login/unique_id_lookup.h"

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <cstdio>
#include <string>
#include <vector>

#include "authintegration/guid/guid_forms.h"
#include "authintegration/ldap/ldap_error_causes.h"
#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/login/login_rules.h"
#include "vel/runtime/system/system_error.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pQueryNode = "AutocreateResources";
		constexpr char const *mc_pLogonName = "sAMAccountName";
		// Entries a look-up asks a server for: one is the answer, two make the name ambiguous. No name
		// makes a login read (or its refusal name) more of a directory.
		constexpr ULONG mc_LookupEntries = 2;

		CStr fg_Narrow(CMStr const &_Text)
		{
			CStr Result;
			Result = _Text;
			return Result;
		}

		int fg_HexValue(char _Char)
		{
			if (_Char >= '0' && _Char <= '9')
				return _Char - '0';
			if (_Char >= 'a' && _Char <= 'f')
				return _Char - 'a' + 10;
			if (_Char >= 'A' && _Char <= 'F')
				return _Char - 'A' + 10;
			return -1;
		}

		bool fg_IsHexText(char const *_pText, mint _Length)
		{
			for (mint i = 0; i < _Length; ++i)
			{
				if (fg_HexValue(_pText[i]) < 0)
					return false;
			}
			return true;
		}

		// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" between the braces.
		bool fg_IsInnerText(char const *_pText)
		{
			for (mint i = 0; i < 36; ++i)
			{
				bool bDash = i == 8 || i == 13 || i == 18 || i == 23;
				if (bDash ? _pText[i] != '-' : fg_HexValue(_pText[i]) < 0)
					return false;
			}
			return true;
		}

		CStr fg_Lower(char const *_pText, mint _Length)
		{
			CStr Result;
			for (mint i = 0; i < _Length; ++i)
			{
				char Char = _pText[i];
				if (Char >= 'A' && Char <= 'Z')
					Char = char(Char + 32);
				Result.f_AddStr(&Char, 1, NVel::NStr::EStrType_OneUnit);
			}
			return Result;
		}
	}

	bool fg_Base64Decode(CStr const &_Text, NVel::NContainer::TCVector<uint8_t> &o_Bytes)
	{
		o_Bytes.f_SetLen(0);
		mint Length = _Text.f_GetLen();
		if (Length % 4 != 0)
			return false;
		char const *pText = _Text.f_GetStr();
		uint32_t Group = 0;
		int nBits = 0;
		mint nPadding = 0;
		for (mint i = 0; i < Length; ++i)
		{
			char Char = pText[i];
			int Value;
			if (Char >= 'A' && Char <= 'Z')
				Value = Char - 'A';
			else if (Char >= 'a' && Char <= 'z')
				Value = Char - 'a' + 26;
			else if (Char >= '0' && Char <= '9')
				Value = Char - '0' + 52;
			else if (Char == '+')
				Value = 62;
			else if (Char == '/')
				Value = 63;
			else if (Char == '=' && i >= Length - 2)
			{
				++nPadding;
				continue;
			}
			else
				return false;
			if (nPadding)
				return false;
			Group = (Group << 6) | uint32_t(Value);
			nBits += 6;
			if (nBits >= 8)
			{
				nBits -= 8;
				o_Bytes.f_Insert(uint8_t(Group >> nBits));
			}
		}
		return true;
	}

	CStr fg_GUIDTextFromBytes(uint8_t const (&_Bytes)[16])
	{
		char Text[40];
		snprintf(Text, sizeof(Text), "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", _Bytes[3], _Bytes[2], _Bytes[1], _Bytes[0],
			_Bytes[5], _Bytes[4], _Bytes[7], _Bytes[6], _Bytes[8], _Bytes[9], _Bytes[10], _Bytes[11], _Bytes[12], _Bytes[13], _Bytes[14], _Bytes[15]);
		return CStr(Text);
	}

	bool fg_GUIDTextFromAttribute(CStr const &_Base64Value, CStr &o_GUIDText)
	{
		NVel::NContainer::TCVector<uint8_t> Bytes;
		if (!fg_Base64Decode(_Base64Value, Bytes))
			return false;
		mint Length = Bytes.f_GetLen();
		char const *pText = reinterpret_cast<char const *>(Bytes.f_GetArray());
		uint8_t Raw[16];
		if (Length == 16)
		{
			for (int i = 0; i < 16; ++i)
				Raw[i] = Bytes[i];
			o_GUIDText = fg_GUIDTextFromBytes(Raw);
			return true;
		}
		if (Length == 38 && pText[0] == '{' && pText[37] == '}' && fg_IsInnerText(pText + 1))
		{
			o_GUIDText = fg_Lower(pText, 38);
			return true;
		}
		if (Length == 36 && fg_IsInnerText(pText))
		{
			o_GUIDText = CStr("{") + fg_Lower(pText, 36) + "}";
			return true;
		}
		if (Length == 32 && fg_IsHexText(pText, 32))
		{
			for (int i = 0; i < 16; ++i)
				Raw[i] = uint8_t(fg_HexValue(pText[2 * i]) << 4 | fg_HexValue(pText[2 * i + 1]));
			o_GUIDText = fg_GUIDTextFromBytes(Raw);
			return true;
		}
		if (Length == 24)
		{
			// The raw bytes' Base64 stored as text.
			CStr Inner;
			Inner.f_AddStr(pText, Length, NVel::NStr::EStrType_OneUnit);
			NVel::NContainer::TCVector<uint8_t> InnerBytes;
			if (fg_Base64Decode(Inner, InnerBytes) && InnerBytes.f_GetLen() == 16)
			{
				for (int i = 0; i < 16; ++i)
					Raw[i] = InnerBytes[i];
				o_GUIDText = fg_GUIDTextFromBytes(Raw);
				return true;
			}
		}
		return false;
	}

	CUniqueIdLookup::CUniqueIdLookup(CLoginDirectory &_Directory, FTranslateName _fTranslate)
		: m_Directory(_Directory)
		, m_fTranslate(std::move(_fTranslate))
	{
		if (!m_fTranslate)
			m_fTranslate = TranslateNameW;
	}

	uint32_t CUniqueIdLookup::fs_FailureCode()
	{
		// Wine fails the translation without setting any error: a failure without a reason is the
		// platform's missing support.
		uint32_t Error = GetLastError();
		return Error == ERROR_SUCCESS ? uint32_t(ERROR_NOT_SUPPORTED) : Error;
	}

	bool CUniqueIdLookup::fs_IsNotSupported(uint32_t _Error)
	{
		return _Error == ERROR_NOT_SUPPORTED || _Error == ERROR_CALL_NOT_IMPLEMENTED || _Error == ERROR_NONE_MAPPED;
	}

	EUniqueIdResult CUniqueIdLookup::f_Lookup(CLoginName const &_Name, CDirectoryAccount &o_Account, uint32_t &o_Error)
	{
		o_Error = 0;
		o_Account = CDirectoryAccount();
		m_Searched = CStr();
		if (_Name.m_Form == ELoginNameForm::Unknown)
		{
			m_Searched = _Name.m_Problem;
			return EUniqueIdResult_NoForm;
		}
		EXTENDED_NAME_FORMAT Format = _Name.m_PlatformFormat;
		if (Format != NameUnknown)
		{
			NVel::NStr::CWStr Name(_Name.m_Text);
			ULONG Size = 0;
			SetLastError(ERROR_SUCCESS);
			BOOL bSized = m_fTranslate(Name.f_GetStr(), Format, NameUniqueId, nullptr, &Size);
			uint32_t Error = bSized ? 0 : fs_FailureCode();
			if (!bSized && (Error == ERROR_INSUFFICIENT_BUFFER || Error == ERROR_MORE_DATA) && Size > 0)
				bSized = TRUE;
			if (bSized && Size > 0)
			{
				NVel::NContainer::TCVector<wchar_t> Buffer;
				Buffer.f_SetLen(mint(Size) + 1);
				ULONG BufferSize = Size;
				SetLastError(ERROR_SUCCESS);
				if (m_fTranslate(Name.f_GetStr(), Format, NameUniqueId, Buffer.f_GetArray(), &BufferSize))
				{
					Buffer[mint(Size)] = 0;
					// The platform names the GUID only: the entry is found by it when a password is checked.
					o_Account.m_GUIDText = fg_Narrow(CMStr(NVel::NStr::CWStr::fs_FromUTF16(Buffer.f_GetArray())));
					return EUniqueIdResult_Found;
				}
				o_Error = fs_FailureCode();
				if (!fs_IsNotSupported(o_Error))
					return EUniqueIdResult_LookupFailed;
			}
			else
			{
				o_Error = bSized ? uint32_t(ERROR_NONE_MAPPED) : Error;
				if (!fs_IsNotSupported(o_Error))
					return EUniqueIdResult_SizeFailed;
			}
		}
		// The platform cannot translate names (Wine answers every name so), or not this form: ask the directory.
		EUniqueIdResult Result = fg_UniqueIdResultOf(f_LookupInDirectory(_Name, o_Account));
		// The directory's failures carry its code (a refusal for busy has none).
		if (Result == EUniqueIdResult_Found)
			o_Error = 0;
		else if (fg_IsDirectoryFailure(Result) && Result != EUniqueIdResult_Busy)
			o_Error = m_DirectoryCode;
		return Result;
	}

	EUniqueIdResult fg_UniqueIdResultOf(EDirectoryLookup _Lookup)
	{
		switch (_Lookup)
		{
		case EDirectoryLookup_Found:
			return EUniqueIdResult_Found;
		case EDirectoryLookup_Unreachable:
			return EUniqueIdResult_DirectoryUnreachable;
		case EDirectoryLookup_ServiceBindRefused:
			return EUniqueIdResult_ServiceBindRefused;
		case EDirectoryLookup_DirectoryError:
			return EUniqueIdResult_DirectoryError;
		case EDirectoryLookup_Slow:
			return EUniqueIdResult_DirectorySlow;
		case EDirectoryLookup_Busy:
			return EUniqueIdResult_Busy;
		case EDirectoryLookup_Ambiguous:
			return EUniqueIdResult_Ambiguous;
		case EDirectoryLookup_NoForm:
			return EUniqueIdResult_NoForm;
		default:
			return EUniqueIdResult_NotInDirectory;
		}
	}

	bool fg_IsDirectoryFailure(EUniqueIdResult _Result)
	{
		return _Result == EUniqueIdResult_DirectoryUnreachable || _Result == EUniqueIdResult_ServiceBindRefused || _Result == EUniqueIdResult_DirectoryError
			|| _Result == EUniqueIdResult_DirectorySlow || _Result == EUniqueIdResult_Busy;
	}

	void CUniqueIdLookup::fp_AddFailure(CStr const &_Server, CStr const &_Text)
	{
		if (!m_DirectoryFailure.f_IsEmpty())
			m_DirectoryFailure += "; ";
		m_DirectoryFailure += CStr("LDAP server '") + _Server + "': " + _Text;
	}

	bool CUniqueIdLookup::fp_ServiceBindRefused(CLDAPConnection const &_Connection, CStr const &_BindError)
	{
		uint32_t Code = _Connection.f_GetBindResult();
		if (Code == LDAP_SUCCESS || fg_IsDirectoryUnreachable(Code))
			return false;
		// The code, then the lines of the bind's error text that say why (ldap_error_causes.h): all but the
		// failed call's own line, which only repeats the code.
		CStr Text = CStr("the service's bind to LDAP server '") + _Connection.f_GetServerName() + "' failed: " + _Connection.f_GetErrorText(Code) + " ("
			+ CStr(std::to_string(Code).c_str()) + ")";
		CStr Rest = _BindError;
		while (!Rest.f_IsEmpty())
		{
			CStr Line = fg_FirstLine(Rest);
			mint Next = Line.f_GetLen();
			while (Next < Rest.f_GetLen() && (Rest.f_GetStr()[Next] == '\r' || Rest.f_GetStr()[Next] == '\n'))
				++Next;
			Rest = Rest.f_Extract(Next);
			if (!Line.f_IsEmpty() && Line.f_Find(CMStr("ldap_")) != 0)
				Text += CStr(": ") + Line;
		}
		if (m_DirectoryFailure.f_IsEmpty())
			m_DirectoryCode = Code;
		if (!m_DirectoryFailure.f_IsEmpty())
			m_DirectoryFailure += "; ";
		m_DirectoryFailure += Text;
		return true;
	}

	void CUniqueIdLookup::fp_AddSearched(CStr const &_Text)
	{
		if (!m_Searched.f_IsEmpty())
			m_Searched += "; ";
		m_Searched += _Text;
	}

	bool CUniqueIdLookup::fp_InDomain(CLDAPConnection &_Connection, CSearch const &_Search, CStr const &_DN, bool &o_bUnreachable, uint32_t &o_Code)
	{
		o_bUnreachable = false;
		if (_Search.m_Domain.f_IsEmpty())
			return true;
		CStr Domain = fg_DomainOfDN(_DN);
		if (fg_SameDomain(Domain, _Search.m_Domain))
			return true;
		if (!_Search.m_bNetBIOS)
			return false;
		CStr NetBIOSDomain;
		if (!m_Directory.f_Domains().f_DNSDomainOf(_Connection, _Search.m_Domain, NetBIOSDomain, o_Code))
		{
			o_bUnreachable = true;
			return false;
		}
		return !NetBIOSDomain.f_IsEmpty() && fg_SameDomain(Domain, NetBIOSDomain);
	}

	CUniqueIdLookup::EAsked CUniqueIdLookup::fp_SearchConnection(CLDAPConnection &_Connection, CSearch const &_Search, CMatches &io_Matches, uint32_t &o_Code,
		bool &o_bUndecided, CStr &o_Error)
	{
		NVel::NContainer::TCVector<CStr> EntryReadWith;
		// Continuation references the searches met and did not follow: the name may be behind one.
		CStr Skipped;
		try
		{
			CRegistryPreserve const &Settings = _Connection.f_GetSettings();
			for (CRegistryPreserve *pQuery = Settings.f_GetFirstChild(); pQuery && io_Matches.f_GetLen() < mint(mc_LookupEntries) && !o_bUndecided;
				 pQuery = pQuery->f_GetNextSibling())
			{
				if (!(pQuery->f_GetKey() == CMStr(mc_pQueryNode)))
					continue;
				CStr Attribute = fg_Narrow(pQuery->f_GetValue(CMStr("ResourceGUIDAttribute"), CMStr()));
				if (Attribute.f_IsEmpty())
					continue;
				NVel::NContainer::TCVector<CStr> Attributes;
				Attributes.f_Insert(Attribute);
				NVel::NContainer::TCVector<bool> Binary;
				Binary.f_Insert(true);
				// The name a Windows bind method binds the account by comes with the entry.
				bool bLogonName = Attribute.f_CompareNoCase(CMStr(mc_pLogonName)) != 0;
				if (bLogonName)
				{
					Attributes.f_Insert(CStr(mc_pLogonName));
					Binary.f_Insert(false);
				}
				CRegistryMulti Result;
				bool bMore = false;
				if (!_Search.m_EntryDN.f_IsEmpty())
				{
					// A distinguished name: that entry, read once for each GUID attribute the queries name.
					bool bRead = false;
					for (umint i = 0; i < EntryReadWith.f_GetLen(); ++i)
						bRead = bRead || EntryReadWith[i].f_CompareNoCase(CMStr(Attribute)) == 0;
					if (bRead)
						continue;
					EntryReadWith.f_Insert(Attribute);
					try
					{
						_Connection.f_LDAPQuery(Result, _Search.m_EntryDN, CStr("(objectClass=*)"), CStr("Base"), Attributes, Binary,
							CLDAPConnection::mc_LoginTimeLimitSeconds);
					}
					catch (CLDAPException const &_Exception)
					{
						// No such entry, or no DN this server can read: not here.
						uint32_t Code = _Exception.f_GetErrorCode();
						if (Code == LDAP_NO_SUCH_OBJECT || Code == LDAP_INVALID_DN_SYNTAX)
							continue;
						throw;
					}
				}
				else
				{
					CStr Base = fg_Narrow(pQuery->f_GetValue(CMStr("SearchBase"), CMStr()));
					// A login waits for one name, not for a synchronisation's page: the shorter limit.
					_Connection.f_LDAPQueryAtMost(Result, Base, _Search.m_fFilter(Attribute), CStr("SubTree"), Attributes, Binary,
						CLDAPConnection::mc_LoginTimeLimitSeconds, mc_LookupEntries, bMore);
					for (umint i = 0; i < _Connection.f_GetSkippedReferences().f_GetLen() && Skipped.f_IsEmpty(); ++i)
						Skipped = _Connection.f_GetSkippedReferences()[i];
				}
				for (CRegistryMulti *pEntry = Result.f_GetFirstChild(); pEntry; pEntry = pEntry->f_GetNextSibling())
				{
					CStr DN = fg_Narrow(pEntry->f_GetKey());
					bool bUnreachable = false;
					if (!fp_InDomain(_Connection, _Search, DN, bUnreachable, o_Code))
					{
						if (bUnreachable)
							return EAsked_Unreachable;
						continue;
					}
					CStr LogonName;
					for (CRegistryMulti *pValue = pEntry->f_GetFirstChild(); bLogonName && pValue; pValue = pValue->f_GetNextSibling())
					{
						if (LogonName.f_IsEmpty() && fg_Narrow(pValue->f_GetKey()).f_CompareNoCase(CMStr(mc_pLogonName)) == 0)
							LogonName = fg_Narrow(pValue->f_GetValue());
					}
					for (CRegistryMulti *pValue = pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
					{
						if (fg_Narrow(pValue->f_GetKey()).f_CompareNoCase(CMStr(Attribute)) != 0)
							continue;
						CStr GUIDText;
						if (!fg_GUIDTextFromAttribute(fg_Narrow(pValue->f_GetValue()), GUIDText))
							continue;
						// Queries with overlapping bases find one account twice.
						bool bKnown = false;
						for (umint i = 0; i < io_Matches.f_GetLen(); ++i)
							bKnown = bKnown || io_Matches[i].m_GUIDText == GUIDText;
						if (!bKnown)
							io_Matches.f_Insert(CMatch{GUIDText, DN, -1, _Connection.f_GetServerName(), LogonName});
						break;
					}
				}
				// The server holds more entries of the name than it sent, and those it sent do not make two
				// accounts (one was of another domain, say): nobody can be named.
				if (bMore && io_Matches.f_GetLen() < mint(mc_LookupEntries))
				{
					o_bUndecided = true;
					m_UndecidedOn = _Connection.f_GetServerName();
				}
			}
		}
		catch (CLDAPException const &_Exception)
		{
			o_Code = _Exception.f_GetErrorCode();
			if (fg_IsDirectoryUnreachable(o_Code))
				return EAsked_Unreachable;
			// The server answered with an error (a SearchBase it does not hold, a refusal, a time limit): it was
			// not asked for the name, which is no answer that the name is not there. A base the server does not
			// hold gets the words the Error Report gives it.
			o_Error = CStr(_Exception.f_GetMessage()) + fg_SearchBaseCause(o_Code);
			return EAsked_Error;
		}
		if (io_Matches.f_IsEmpty() && !Skipped.f_IsEmpty())
		{
			o_Code = LDAP_REFERRAL;
			o_Error = CStr("the search for the name was answered with a reference to ") + Skipped
				+ ", which the service does not follow (it reads the LDAP servers it is configured with)";
			return EAsked_Error;
		}
		return EAsked_Yes;
	}

	EDirectoryLookup CUniqueIdLookup::fp_Search(CSearch const &_Search, CDirectoryAccount &o_Account)
	{
		m_DirectoryFailure = CStr();
		m_DirectoryCode = 0;
		CStr Asked;
		bool bUnreachable = false;
		bool bRefused = false;
		bool bError = false;
		bool bSlow = false;
		bool bBusy = false;
		auto fFailure = [&](CStr const &_Server, CStr const &_Text, uint32_t _Code, bool &o_bKind) {
			if (m_DirectoryFailure.f_IsEmpty())
				m_DirectoryCode = _Code;
			fp_AddFailure(_Server, _Text);
			o_bKind = true;
		};
		CMatches Matches;
		bool bUndecided = false;
		m_UndecidedOn = CStr();
		CStr NetBIOSNames;
		// The servers known unreachable (or whose gate's probe is deciding) are asked last: their gates refuse at
		// once, or hold the login until the verdict, and a name an answering server holds needs neither. A name
		// found before them does not ask them.
		std::vector<mint> Order;
		std::vector<mint> Last;
		for (mint iServer = 0; iServer < m_Directory.f_GetCount(); ++iServer)
			(m_Directory.f_GetServer(iServer).m_pGate->f_GetHealth() != CServerGate::EHealth::Answering ? Last : Order).push_back(iServer);
		Order.insert(Order.end(), Last.begin(), Last.end());
		for (mint iServer : Order)
		{
			CStr Server = m_Directory.f_GetServerName(iServer);
			// A server known unreachable refuses at once: the gate's reason, no wait for its silence again.
			CLoginDirectory::CUse Use = m_Directory.f_UseForLookup(iServer, m_pPlaceWait);
			if (Use.f_IsStopped())
				throw CLoginStopped();
			if (!Use.f_IsAdmitted())
			{
				fFailure(Server, Use.f_GetRefusal(), Use.f_IsBusy() ? uint32_t(LDAP_BUSY) : uint32_t(LDAP_SERVER_DOWN), Use.f_IsBusy() ? bBusy : bUnreachable);
				continue;
			}
			// A call that got no answer in time: the gate's probe tells a slow server from a silent one.
			auto fNoAnswer = [&](CStr const &_Text, uint32_t _Code) {
				CStr Silent;
				if (Use.f_IsSlowNotSilent(Silent))
					fFailure(Server, _Text + " (the server answered the service's other calls: slow, not silent)", _Code, bSlow);
				else
					fFailure(Server, Silent, _Code, bUnreachable);
			};
			try
			{
				CLDAPConnection &Connection = Use.f_Connection();
				CStr ConnectError;
				// A failed bind of the service's: refused by the server, no answer in time, or no connection (_Code
				// when the bind names none).
				auto fBindFailed = [&](uint32_t _Code) {
					Use.f_Discard();
					if (fp_ServiceBindRefused(Connection, ConnectError))
						bRefused = true;
					else if (Connection.f_GetBindResult() == LDAP_TIMEOUT)
						fNoAnswer(fg_FirstLine(ConnectError), LDAP_TIMEOUT);
					else
						fFailure(Server, fg_FirstLine(ConnectError), _Code, bUnreachable);
				};
				if ((!Connection.f_GetHandle() || !Connection.f_IsBound()) && !Connection.f_Bind(ConnectError, true))
				{
					fBindFailed(Connection.f_GetBindResult() ? Connection.f_GetBindResult() : uint32_t(LDAP_SERVER_DOWN));
					continue;
				}
				// What this server is asked for starts from the accounts found before: it adds at most as many.
				CMatches Found = Matches;
				bool bFoundUndecided = false;
				uint32_t Code = 0;
				CStr Error;
				EAsked Answer = fp_SearchConnection(Connection, _Search, Found, Code, bFoundUndecided, Error);
				if (Answer == EAsked_Unreachable && fg_IsConnectionLost(Code))
				{
					// A kept connection the server dropped (idle, or the server restarted) and may be back: one more.
					if (!Connection.f_Bind(ConnectError, true))
					{
						fBindFailed(Code);
						continue;
					}
					Found = Matches;
					bFoundUndecided = false;
					Error = CStr();
					Answer = fp_SearchConnection(Connection, _Search, Found, Code, bFoundUndecided, Error);
				}
				if (Answer == EAsked_Unreachable)
				{
					// A dead handle is dropped, so that the next login connects again at once; one that timed out may
					// hold part of an answer that never ended: it is not kept for another login.
					if (fg_IsConnectionLost(Code))
						Connection.f_Close();
					else if (Code == LDAP_TIMEOUT)
						Use.f_Discard();
					if (Code == LDAP_TIMEOUT)
						fNoAnswer(Connection.f_GetErrorText(Code), Code);
					else
						fFailure(Server, Connection.f_GetErrorText(Code), Code, bUnreachable);
					continue;
				}
				Use.f_Answered();
				if (Answer == EAsked_Error)
				{
					fFailure(Server, CStr("the look-up failed: ") + Error, Code, bError);
					continue;
				}
				Asked += CStr(Asked.f_IsEmpty() ? "'" : ", '") + Server + "'";
				if (_Search.m_bNetBIOS)
				{
					CStr Names = m_Directory.f_Domains().f_Describe(Connection);
					if (!(Names == "not read"))
						NetBIOSNames += CStr(NetBIOSNames.f_IsEmpty() ? "" : ", ") + "'" + Server + "' " + Names;
				}
				// Found holds the accounts found before and, after them, this server's new ones: the same account
				// in two directories (one directory configured twice, say) is one account.
				for (umint i = Matches.f_GetLen(); i < Found.f_GetLen(); ++i)
				{
					Found[i].m_iServer = iServer;
					Matches.f_Insert(Found[i]);
				}
				bUndecided = bUndecided || bFoundUndecided;
			}
			catch (CLoginServerSilent const &)
			{
				// The gate found the server silent while the call waited: given up at once, with its handle.
				Use.f_Discard();
				CStr Reason;
				m_Directory.f_GetServer(iServer).m_pGate->f_IsUnreachable(&Reason);
				fFailure(Server, Reason, LDAP_SERVER_DOWN, bUnreachable);
				continue;
			}
			// Two accounts, or more than a look-up reads, decide it: nobody is named, whatever the others hold.
			if (Matches.f_GetLen() >= mint(mc_LookupEntries) || bUndecided)
				break;
			if (!_Search.m_bEveryServer && Matches.f_GetLen() > 0)
				break;
		}
		CStr Searched = _Search.m_What + (Asked.f_IsEmpty() ? CStr(" searched on no LDAP server") : CStr(" searched on LDAP server ") + Asked);
		if (!NetBIOSNames.f_IsEmpty())
			Searched += CStr(" (NetBIOS names: ") + NetBIOSNames + ")";
		if (Matches.f_GetLen() > 1 || bUndecided)
		{
			Searched += Matches.f_GetLen() > 1 ? CStr(", found as more than one account:")
											  : CStr(", found on LDAP server '") + m_UndecidedOn + "' as more entries than a login reads";
			for (umint i = 0; i < Matches.f_GetLen() && i < umint(mc_LookupEntries); ++i)
				Searched += CStr(i ? ", " : " ") + Matches[i].m_DN + " on LDAP server '" + Matches[i].m_ServerName + "'";
			fp_AddSearched(Searched);
			return EDirectoryLookup_Ambiguous;
		}
		fp_AddSearched(Searched);
		// A name every server is asked for is known to be unique only when every server answered. A refused
		// service bind names the cause, then a server's error: the servers that could not be asked stand
		// beside it in the text.
		if ((bUnreachable || bRefused || bError || bSlow || bBusy) && (Matches.f_GetLen() == 0 || _Search.m_bEveryServer))
		{
			return bRefused ? EDirectoryLookup_ServiceBindRefused
				: bError    ? EDirectoryLookup_DirectoryError
				: bSlow     ? EDirectoryLookup_Slow
				: bBusy     ? EDirectoryLookup_Busy
							: EDirectoryLookup_Unreachable;
		}
		if (Matches.f_GetLen() == 0)
			return EDirectoryLookup_NotFound;
		o_Account.m_GUIDText = Matches[0].m_GUIDText;
		o_Account.m_DN = Matches[0].m_DN;
		o_Account.m_iServer = Matches[0].m_iServer;
		o_Account.m_LogonName = Matches[0].m_LogonName;
		return EDirectoryLookup_Found;
	}

	EDirectoryLookup CUniqueIdLookup::f_LookupInDirectory(CLoginName const &_Name, CDirectoryAccount &o_Account)
	{
		o_Account = CDirectoryAccount();
		m_Searched = CStr();
		CSearch Search;
		CStr User = fg_EscapeLDAPFilterValue(_Name.m_User);
		auto fAccountName = [User](CStr const &) { return CStr("(sAMAccountName=") + User + ")"; };
		switch (_Name.m_Form)
		{
		case ELoginNameForm::DistinguishedName:
			Search.m_What = "the distinguished name";
			Search.m_EntryDN = _Name.m_Text;
			return fp_Search(Search, o_Account);
		case ELoginNameForm::Principal:
		{
			CStr Value = fg_EscapeLDAPFilterValue(_Name.m_Text);
			Search.m_What = "userPrincipalName";
			Search.m_fFilter = [Value](CStr const &) { return CStr("(userPrincipalName=") + Value + ")"; };
			EDirectoryLookup Result = fp_Search(Search, o_Account);
			if (Result != EDirectoryLookup_NotFound)
				return Result;
			// No account has it as its user principal name: the user name in the domain of that DNS name.
			Search = CSearch();
			Search.m_What = CStr("sAMAccountName in the domain ") + _Name.m_Domain;
			Search.m_fFilter = fAccountName;
			Search.m_Domain = _Name.m_Domain;
			return fp_Search(Search, o_Account);
		}
		case ELoginNameForm::DomainUser:
		case ELoginNameForm::KerberosPrincipal:
			Search.m_What = CStr("sAMAccountName in the domain ") + _Name.m_Domain;
			Search.m_fFilter = fAccountName;
			Search.m_Domain = _Name.m_Domain;
			Search.m_bNetBIOS = _Name.m_bNetBIOS;
			return fp_Search(Search, o_Account);
		case ELoginNameForm::Bare:
			Search.m_What = "sAMAccountName in any domain";
			Search.m_fFilter = fAccountName;
			Search.m_bEveryServer = true;
			return fp_Search(Search, o_Account);
		default:
			m_Searched = _Name.m_Problem;
			return EDirectoryLookup_NoForm;
		}
	}

	EDirectoryLookup CUniqueIdLookup::f_FindEntry(CStr const &_GUIDKey, CDirectoryAccount &io_Account)
	{
		m_Searched = CStr();
		NVel::NContainer::TCVector<uint8_t> Bytes;
		if (!fg_Base64Decode(_GUIDKey, Bytes) || Bytes.f_GetLen() == 0)
		{
			m_Searched = "the user table's key is no Base64 value";
			return EDirectoryLookup_NotFound;
		}
		// Every byte escaped: the value is matched as the bytes it is, whatever they are.
		CStr Value;
		for (umint i = 0; i < Bytes.f_GetLen(); ++i)
		{
			Value += "\\";
			fg_AppendHexByte(Value, Bytes[i]);
		}
		CSearch Search;
		Search.m_What = "the account's GUID attribute";
		Search.m_fFilter = [Value](CStr const &_Attribute) { return CStr("(") + _Attribute + "=" + Value + ")"; };
		CDirectoryAccount Found;
		EDirectoryLookup Result = fp_Search(Search, Found);
		if (Result == EDirectoryLookup_Found)
		{
			io_Account.m_DN = Found.m_DN;
			io_Account.m_iServer = Found.m_iServer;
			io_Account.m_LogonName = Found.m_LogonName;
		}
		return Result;
	}

	char const *fg_LookupFailureAnswer(EUniqueIdResult _Result)
	{
		switch (_Result)
		{
		case EUniqueIdResult_DirectoryUnreachable:
			return "Authentication failed (the directory cannot be reached)";
		case EUniqueIdResult_ServiceBindRefused:
			return "Authentication failed (the service cannot log in to the directory)";
		case EUniqueIdResult_DirectoryError:
			return "Authentication failed (the directory could not look the account up)";
		default:
			return nullptr;
		}
	}

	CStr fg_LookupRefusal(ICUniqueIdLookup const &_Lookup, EUniqueIdResult _Result, CStr const &_Name, uint32_t _Error)
	{
		CStr Name = CStr("the name ") + fg_LogSafe(_Name);
		switch (_Result)
		{
		case EUniqueIdResult_NotInDirectory:
			return Name + " has no entry on the configured LDAP servers (" + _Lookup.f_GetSearched() + ")";
		case EUniqueIdResult_Ambiguous:
			return Name + " is ambiguous on the configured LDAP servers (" + _Lookup.f_GetSearched() + ")";
		case EUniqueIdResult_NoForm:
			return Name + " is in no known form (" + _Lookup.f_GetSearched() + "); nothing was searched";
		case EUniqueIdResult_DirectoryUnreachable:
			return CStr("the directory cannot be reached: ") + _Lookup.f_GetDirectoryFailure();
		case EUniqueIdResult_ServiceBindRefused:
			return CStr("the service cannot log in to the directory: ") + _Lookup.f_GetDirectoryFailure();
		case EUniqueIdResult_DirectoryError:
			return CStr("the directory could not look the name up: ") + _Lookup.f_GetDirectoryFailure();
		case EUniqueIdResult_DirectorySlow:
			return CStr("the directory answered too slowly: ") + _Lookup.f_GetDirectoryFailure();
		case EUniqueIdResult_Busy:
			return CStr("the service is too busy: ") + _Lookup.f_GetDirectoryFailure();
		default:
			return Name + " has no unique identifier (" + CStr(NVel::NSys::fg_GetSystemErrorStr(_Error).f_GetStr()) + ")";
		}
	}
}
