// The login decisions that need no peer, in tables: the GUID forms tried against the user table, the
// refusal reasons, the texts of attribute values that the directory lookup turns back into braced
// GUIDs, and log-safe names.

#include "authintegration/guid/guid_forms.h"
#include "authintegration/login/login_rules.h"
#include "authintegration/login/unique_id_lookup.h"
#include "vel/storage/base64.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	std::string fg_Base64(std::string const &_Bytes)
	{
		return fg_Std(NVel::NDataProcessing::fg_Base64Encode(_Bytes.data(), mint(_Bytes.size())));
	}

	// Remembers every key asked, in order.
	class CTable : public ICUserDirectory
	{
	public:
		bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) override
		{
			m_Asked.push_back(fg_Std(_GUID));
			auto iUser = m_Users.find(fg_Std(_GUID));
			if (iUser == m_Users.end())
				return false;
			o_User = iUser->second;
			return true;
		}
		std::map<std::string, CDirectoryUser> m_Users;
		std::vector<std::string> m_Asked;
	};

	constexpr char const *mc_pGUID = "{00112233-4455-6677-8899-aabbccddeeff}";
	std::string const c_Raw("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
}

// Every spelling of one GUID finds the entry, whichever form the directory's attribute held; the
// forms are tried in their order and the first found wins.
TEST(CLoginRules, GUIDFormsFindTheEntryInAnySpelling)
{
	std::string Braced = mc_pGUID;
	std::string Upper = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
	std::string Inner = Braced.substr(1, 36);
	struct CCase
	{
		char const *m_pStored;
		std::string m_Key;
		size_t m_nAsked;
	} Stored[] = {
		{"raw bytes", fg_Base64(c_Raw), 1},
		{"braced lower", fg_Base64(Braced), 2},
		{"braced upper", fg_Base64(Upper), 3},
		{"inner lower", fg_Base64(Inner), 4},
		{"inner upper", fg_Base64("00112233-4455-6677-8899-AABBCCDDEEFF"), 5},
		{"hex lower", fg_Base64("33221100554477668899aabbccddeeff"), 6},
		{"hex upper", fg_Base64("33221100554477668899AABBCCDDEEFF"), 7},
		{"raw bytes twice encoded", fg_Base64(fg_Base64(c_Raw)), 8},
	};
	char const *Spellings[] = {mc_pGUID, "{00112233-4455-6677-8899-AABBCCDDEEFF}", "  {00112233-4455-6677-8899-AaBbCcDdEeFf}\r\n\t"};
	for (auto const &Case : Stored)
	{
		for (char const *pSpelling : Spellings)
		{
			SCOPED_TRACE(std::string(Case.m_pStored) + " / " + pSpelling);
			CTable Table;
			CDirectoryUser User;
			User.m_Resource = 42;
			Table.m_Users[Case.m_Key] = User;
			CDirectoryUser Found;
			ASSERT_TRUE(fg_FindUserByGUIDForms(Table, CStr(pSpelling), Found));
			EXPECT_EQ(Found.m_Resource, 42);
			EXPECT_EQ(Table.m_Asked.size(), Case.m_nAsked);
		}
	}
	// Not a braced text: every form is "Invalid", and a table keyed "Invalid" (objects without the
	// attribute) must not answer for it... the forms ask for it, so the caller gets that entry only
	// when such a key exists; an empty table answers nothing.
	CTable Empty;
	CDirectoryUser Found;
	EXPECT_FALSE(fg_FindUserByGUIDForms(Empty, CStr("00112233-4455-6677-8899-aabbccddeeff"), Found));
	EXPECT_EQ(Empty.m_Asked.size(), 8u);
	for (std::string const &Asked : Empty.m_Asked)
		EXPECT_EQ(Asked, mc_pInvalidGUID);
}

TEST(CLoginRules, RefusalReasonsInTheirOrder)
{
	CStr Key("M0IRAFVEd2aImaq7zN3u/w==");
	auto fUser = [](std::function<void(CDirectoryUser &)> const &_fChange) {
		CDirectoryUser User;
		User.m_Resource = 5;
		User.m_ResourceName = "Res";
		User.m_AccountFlags = 1;
		_fChange(User);
		return User;
	};
	struct CCase
	{
		char const *m_pWhat;
		bool m_bFound;
		CDirectoryUser m_User;
		char const *m_pReason;
	} Cases[] = {
		{"no entry", false, fUser([](CDirectoryUser &) {}), "User with GUID M0IRAFVEd2aImaq7zN3u/w== does not exist"},
		{"unpaired", true, fUser([](CDirectoryUser &_U) { _U.m_Resource = 0; _U.m_LockFlags = 3; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== has no matching Corvane user"},
		// A disabled directory account gets no user: the refusal says why rather than suggest a pairing fault.
		{"unpaired, disabled in the directory", true, fUser([](CDirectoryUser &_U) { _U.m_Resource = 0; _U.m_bDisabled = true; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== has no matching Corvane user: the account is disabled in the directory"},
		{"locked and deleted", true, fUser([](CDirectoryUser &_U) { _U.m_LockFlags = 3; _U.m_GuestMarker = 1; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: locked, deleted"},
		{"locked", true, fUser([](CDirectoryUser &_U) { _U.m_LockFlags = 2; }), "User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: locked"},
		{"deleted", true, fUser([](CDirectoryUser &_U) { _U.m_LockFlags = 1; }), "User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: deleted"},
		{"other lock bit", true, fUser([](CDirectoryUser &_U) { _U.m_LockFlags = 4; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: unknown lock"},
		{"locked without flags", true, fUser([](CDirectoryUser &_U) { _U.m_bLocked = true; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: locked"},
		{"guest", true, fUser([](CDirectoryUser &_U) { _U.m_GuestMarker = 0; _U.m_AccountFlags = 0; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is a guest user in Corvane database."},
		// The resource's own login flag decides; the LDAP user's disabled flag may lag behind it or run
		// ahead of it after a run that stopped part way.
		{"resource not enabled, LDAP user enabled", true, fUser([](CDirectoryUser &_U) { _U.m_AccountFlags = 0; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is not enabled in Corvane"},
		{"resource not enabled, other account flags set", true, fUser([](CDirectoryUser &_U) { _U.m_AccountFlags = 6; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is not enabled in Corvane"},
		{"resource enabled, LDAP user disabled", true, fUser([](CDirectoryUser &_U) { _U.m_bDisabled = true; }), ""},
		{"resource not enabled, LDAP user disabled", true, fUser([](CDirectoryUser &_U) { _U.m_AccountFlags = 0; _U.m_bDisabled = true; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is not enabled in Corvane: the account is disabled in the directory"},
		// A lock outranks the directory's disabling.
		{"locked, LDAP user disabled", true, fUser([](CDirectoryUser &_U) { _U.m_LockFlags = 2; _U.m_bDisabled = true; }),
			"User with GUID M0IRAFVEd2aImaq7zN3u/w== is locked for use. Reason: locked"},
		{"acceptable, whatever its methods", true, fUser([](CDirectoryUser &_U) { _U.m_EnabledMethods = 0; }), ""},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		EXPECT_EQ(fg_Std(fg_LoginRefusal(Case.m_bFound, Case.m_User, Key)), Case.m_pReason);
	}
}

// Attribute values as the LDAP query returns binary attributes (Base64 of the bytes), in each form a
// directory may hold a GUID; anything else is no GUID.
TEST(CLoginRules, AttributeValuesBackToBracedText)
{
	std::string Braced = mc_pGUID;
	struct CCase
	{
		char const *m_pWhat;
		std::string m_Value;
		char const *m_pGUID;  // null: not a GUID
	} Cases[] = {
		{"raw bytes", fg_Base64(c_Raw), mc_pGUID},
		{"raw bytes above 0x7F", fg_Base64(std::string("\xff\xfe\xfd\xfc\x80\x81\x00\x00\xc3\x28\xa0\xa1\xa2\xa3\xa4\xa5", 16)),
			"{fcfdfeff-8180-0000-c328-a0a1a2a3a4a5}"},
		{"braced text", fg_Base64(Braced), mc_pGUID},
		{"braced upper text", fg_Base64("{00112233-4455-6677-8899-AABBCCDDEEFF}"), mc_pGUID},
		{"inner text", fg_Base64(Braced.substr(1, 36)), mc_pGUID},
		{"hex digits in byte order", fg_Base64("33221100554477668899AABBCCDDEEFF"), mc_pGUID},
		{"Base64 of the raw bytes", fg_Base64(fg_Base64(c_Raw)), mc_pGUID},
		{"15 bytes", fg_Base64(c_Raw.substr(0, 15)), nullptr},
		{"38 characters, not a GUID", fg_Base64("{00112233-4455-6677-8899+aabbccddeeff}"), nullptr},
		{"32 characters, not hex", fg_Base64("33221100554477668899aabbccddeefg"), nullptr},
		{"not Base64", "M0IRAFVEd2aImaq7zN3u/w=", nullptr},
		{"padding inside", "M0IR=FVEd2aImaq7zN3u/w==", nullptr},
		{"empty", "", nullptr},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CStr GUID;
		bool bFound = fg_GUIDTextFromAttribute(CStr(Case.m_Value.c_str()), GUID);
		EXPECT_EQ(bFound, Case.m_pGUID != nullptr) << fg_Std(GUID);
		if (Case.m_pGUID)
		{
			EXPECT_EQ(fg_Std(GUID), Case.m_pGUID);
			// And back: the text parses to the same bytes the value held.
			if (Case.m_Value == fg_Base64(c_Raw))
			{
				EXPECT_EQ(fg_Std(fg_ParseGUID(GUID)), Case.m_Value);
			}
		}
	}
}

TEST(CLoginRules, LogSafeNames)
{
	using NVel::NStr::EStrType_OneUnit;
	using NVel::NStr::EStrType_Unicode;
	struct CCase
	{
		std::string m_In;
		std::string m_Out;
		NVel::NStr::EStrType m_Type = EStrType_OneUnit;
	} Cases[] = {
		{"DOM\\alice", "DOM\\alice"},
		{"a\r\nb", "a??b"},
		{std::string("a\0b", 3), "a?b"},
		{"tab\there\x7f", "tab?here?"},
		{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
		// UTF-8: what is not UTF-8 is shown as "?" (an over-long line feed, a lead byte cut by a NUL).
		{"\xc3\xa9t\xc3\xa9 \xef\xbf\xbd", "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd", EStrType_Unicode},
		{"a\xc0\x8a" "b", "a??b", EStrType_Unicode},
		{std::string("a\xe4\0b\x80", 5), "a??b?", EStrType_Unicode},
		{"\xed\xa0\x80\xc3", "????", EStrType_Unicode},
	};
	for (auto const &Case : Cases)
	{
		CStr In;
		In.f_AddStr(Case.m_In.data(), mint(Case.m_In.size()), Case.m_Type);
		EXPECT_EQ(fg_Std(fg_LogSafe(In)), Case.m_Out) << Case.m_In;
	}
}
