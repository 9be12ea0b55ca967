// The forms of a login name (see the header for the table).

#include "authintegration/login/login_name_forms.h"

#include <string>

#include "authintegration/ldap/ldap_dn.h"
#include "authintegration/sync/directory_sync.h"
#include "vel/str/str_codec.h"

namespace NAuthIntegration
{
	namespace
	{
		// fg_NoForm appends this after the specific reason, so every refusal ends with the forms
		// that are accepted.
		constexpr char const *mc_pNoForm =
			"a login name is a distinguished name, domain\\user, user@domain or a user name alone";

		// Bytes outside A-Z pass through unchanged, so the bytes of a multi-byte UTF-8 character
		// are never altered.
		char fg_LowerAscii(char _Char)
		{
			return _Char >= 'A' && _Char <= 'Z' ? char(_Char + 32) : _Char;
		}

		// The first (or, with _bLast, the last) position of a byte; -1 without one.
		mint fg_FindByte(CStr const &_Text, char _Byte, bool _bLast = false)
		{
			char const *pText = _Text.f_GetStr();
			mint Found = -1;
			for (mint i = 0; i < _Text.f_GetLen(); ++i)
			{
				if (pText[i] != _Byte)
					continue;
				Found = i;
				if (!_bLast)
					break;
			}
			return Found;
		}

		mint fg_CountByte(CStr const &_Text, char _Byte)
		{
			mint Count = 0;
			char const *pText = _Text.f_GetStr();
			for (mint i = 0; i < _Text.f_GetLen(); ++i)
				Count += pText[i] == _Byte;
			return Count;
		}

		bool fg_HoldsControl(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			for (mint i = 0; i < _Text.f_GetLen(); ++i)
			{
				// The cast matters where char is signed: without it every UTF-8 byte from 0x80 up
				// would be negative, compare below 0x20 and count as a control character.
				if (uint8_t(pText[i]) < 0x20 || pText[i] == 0x7F)
					return true;
			}
			return false;
		}

		// UTF-8 text whose bytes are not all UTF-8: the position of the first one, else -1. Text of the other
		// tags is one character per byte (or the code page's) and always decodes.
		mint fg_IllFormedAt(CStr const &_Text)
		{
			if (_Text.f_GetType() != NVel::NStr::EStrType_Unicode)
				return -1;
			return NVel::NStr::fg_FindIllFormedUTF8(_Text.f_GetStr(), _Text.f_GetLen());
		}

		CStr fg_NotUTF8(mint _Position)
		{
			// Positions count from 0 and the text from 1: a bad first byte is reported as byte 1.
			return CStr("the name is not valid UTF-8 (byte ") + CStr(std::to_string(_Position + 1).c_str()) + " is no part of a character)";
		}

		// Strips spaces only. A tab or line break at either end stays and is then refused by
		// fg_HoldsControl.
		CStr fg_TrimSpaces(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			mint Start = 0;
			mint End = _Text.f_GetLen();
			while (Start < End && pText[Start] == ' ')
				++Start;
			while (End > Start && pText[End - 1] == ' ')
				--End;
			return _Text.f_Extract(Start, End - Start);
		}

		// The form and the platform format keep their Unknown defaults, so callers recognise a
		// refusal by m_Form and read the reason from m_Problem.
		CLoginName fg_NoForm(CStr const &_Text, CStr const &_Why)
		{
			CLoginName Name;
			Name.m_Text = _Text;
			Name.m_Problem = _Why + "; " + mc_pNoForm;
			return Name;
		}

		// A name with a domain on one side of a separator and a user on the other.
		bool fg_Split(CStr const &_Text, mint _Separator, CStr &o_Before, CStr &o_After)
		{
			// Both outputs are written even when the result is false. The separator itself lands
			// in neither.
			o_Before = _Text.f_Left(_Separator);
			o_After = _Text.f_Extract(_Separator + 1);
			return !o_Before.f_IsEmpty() && !o_After.f_IsEmpty();
		}

		// "name@realm" with the name's own "@" escaped: the position of the realm's "@"; -1 without one.
		mint fg_RealmSeparator(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			mint Found = -1;
			for (mint i = 0; i < _Text.f_GetLen(); ++i)
			{
				if (pText[i] == '\\')
					++i;
				else if (pText[i] == '@')
					Found = i;
			}
			return Found;
		}

		// Drops each escaping backslash and keeps the character after it; o_bHadAt tells whether
		// one of those was "@", which marks an enterprise name. A lone backslash at the very end
		// has nothing to escape and is kept.
		CStr fg_Unescape(CStr const &_Text, bool &o_bHadAt)
		{
			char const *pText = _Text.f_GetStr();
			mint Length = _Text.f_GetLen();
			o_bHadAt = false;
			CStr Result;
			for (mint i = 0; i < Length; ++i)
			{
				if (pText[i] == '\\' && i + 1 < Length)
				{
					++i;
					o_bHadAt = o_bHadAt || pText[i] == '@';
				}
				// Each byte is appended with the source's encoding tag, so that a character split
				// over several appends is still read as the source had it.
				Result.f_AddStr(pText + i, 1, _Text.f_GetType());
			}
			return Result;
		}
	}

	// Letters outside ASCII must match byte for byte, and two empty names count as the same.
	bool fg_SameDomain(CStr const &_Left, CStr const &_Right)
	{
		if (_Left.f_GetLen() != _Right.f_GetLen())
			return false;
		char const *pLeft = _Left.f_GetStr();
		char const *pRight = _Right.f_GetStr();
		for (mint i = 0; i < _Left.f_GetLen(); ++i)
		{
			if (fg_LowerAscii(pLeft[i]) != fg_LowerAscii(pRight[i]))
				return false;
		}
		return true;
	}

	CStr fg_DomainOfDN(CStr const &_DN)
	{
		// Borrows the directory sync's own conversion, so logins and the sync derive a DN's domain
		// in the same way.
		CLDAPObjectKey Key;
		CDirectorySync::fs_DNToDomain(Key, _DN, CStr());
		return Key.m_Domain;
	}

	CLoginName fg_ParseLoginName(CStr const &_Typed)
	{
		CStr Text = fg_TrimSpaces(_Typed);
		if (Text.f_IsEmpty())
			return fg_NoForm(Text, "the name is empty");
		if (fg_HoldsControl(Text))
			return fg_NoForm(Text, "the name holds a control character");
		// Checked before any part of it is taken apart or searched for.
		if (mint Position = fg_IllFormedAt(Text); Position >= 0)
			return fg_NoForm(Text, fg_NotUTF8(Position));

		CLoginName Name;
		Name.m_Text = Text;
		// The DN test comes first because a DN may itself hold backslash escapes or "@":
		// "cn=Smith\, Al,dc=x" would otherwise be split as a domain and a user. Text that does not
		// split as a DN goes on to the other forms.
		mint Equals = fg_FindByte(Text, '=');
		if (Equals >= 0)
		{
			CFirstRDN RDN;
			if (fg_SplitFirstRDN(NVel::NStr::CWStr(Text), RDN))
			{
				Name.m_Form = ELoginNameForm::DistinguishedName;
				Name.m_PlatformFormat = NameFullyQualifiedDN;
				return Name;
			}
		}
		// Tested before "@", so "SAMBA\a@b" is the user "a@b" in the domain "SAMBA".
		mint Backslash = fg_FindByte(Text, '\\');
		if (Backslash >= 0)
		{
			if (fg_CountByte(Text, '\\') > 1)
				return fg_NoForm(Text, "the name holds more than one backslash");
			if (!fg_Split(Text, Backslash, Name.m_Domain, Name.m_User))
				return fg_NoForm(Text, "a backslash without a domain before it or a user after it");
			// This cannot empty the domain: Text was trimmed at the front, so a non-empty domain
			// starts with something other than a space. The user part is left as typed.
			Name.m_Domain = fg_TrimSpaces(Name.m_Domain);
			Name.m_Form = ELoginNameForm::DomainUser;
			Name.m_bNetBIOS = true;
			Name.m_PlatformFormat = NameSamCompatible;
			return Name;
		}
		mint At = fg_FindByte(Text, '@', true);
		if (At >= 0)
		{
			if (!fg_Split(Text, At, Name.m_User, Name.m_Domain))
				return fg_NoForm(Text, "an \"@\" without a user before it or a domain after it");
			Name.m_Form = ELoginNameForm::Principal;
			Name.m_PlatformFormat = NameUserPrincipal;
			return Name;
		}
		// Reached only when the DN split failed and neither separator was found; a bare user name
		// with "=" is refused rather than searched.
		if (Equals >= 0)
			return fg_NoForm(Text, "the name holds \"=\" but is no distinguished name");
		Name.m_Form = ELoginNameForm::Bare;
		Name.m_User = Text;
		return Name;
	}

	// Unlike a typed name, the parts are neither trimmed nor checked for control characters; only
	// their UTF-8 is. A given domain decides the form before the user text is examined for "@".
	CLoginName fg_PackageLoginName(CStr const &_User, CStr const &_Domain)
	{
		CLoginName Name;
		if (mint Position = fg_IllFormedAt(_User); Position >= 0)
			return fg_NoForm(_User, fg_NotUTF8(Position));
		if (fg_IllFormedAt(_Domain) >= 0)
			return fg_NoForm(_User, "the domain is not valid UTF-8");
		if (!_Domain.f_IsEmpty())
		{
			// "DOMAIN\user" as the package named it; the platform translates its principal form.
			Name.m_Form = ELoginNameForm::DomainUser;
			Name.m_Text = _User + "@" + _Domain;
			Name.m_User = _User;
			Name.m_Domain = _Domain;
			Name.m_bNetBIOS = true;
			Name.m_PlatformFormat = NameUserPrincipal;
			return Name;
		}
		Name.m_Text = _User;
		mint At = fg_RealmSeparator(_User);
		if (At < 0)
		{
			if (_User.f_IsEmpty())
				return fg_NoForm(_User, "the security package named no user");
			Name.m_Form = ELoginNameForm::Bare;
			Name.m_User = _User;
			return Name;
		}
		bool bEnterprise = false;
		CStr Principal = fg_Unescape(_User.f_Left(At), bEnterprise);
		CStr Realm = _User.f_Extract(At + 1);
		if (bEnterprise)
		{
			// An enterprise name is a user principal name: its realm is only where the ticket came from.
			Name = fg_ParseLoginName(Principal);
			// The unescaped text could also parse as a DN, as domain and user or as no form; only
			// a principal is accepted here, so the "@" cannot lead to another kind of search.
			if (Name.m_Form != ELoginNameForm::Principal)
				return fg_NoForm(Principal, "the Kerberos enterprise name is no user principal name");
			return Name;
		}
		// Refuses "@REALM" and "alice@", where one side of the separator is empty.
		if (Principal.f_IsEmpty() || Realm.f_IsEmpty())
			return fg_NoForm(_User, "the Kerberos principal has no name or no realm");
		// m_Text keeps the whole reported name with its realm, while m_User is the unescaped part.
		// m_bNetBIOS stays false, so the realm counts as a DNS name only.
		Name.m_Form = ELoginNameForm::KerberosPrincipal;
		Name.m_User = Principal;
		Name.m_Domain = Realm;
		Name.m_PlatformFormat = NameUserPrincipal;
		return Name;
	}
}
