// The encryption types the ticket reader opens beside AES: rc4-hmac's key stream against published
// vectors, its message form (usage, checksum, lengths), and tickets and authenticators sealed in it
// read back. A real KDC's RC4 tickets are read in the login tests (test_login_kerberos_keytabs.cpp).

#include "authintegration/sspi/kerberos/kerberos_enctypes.h"
#include "authintegration/sspi/kerberos/kerberos_rc4.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "authintegration/sspi/test/kerberos_test_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace NAuthIntegration::NKerberos;
using namespace NKerberosTest;

// The classic RC4 vectors: key, plaintext, cipher text.
TEST(KerberosRc4, KeyStreamPublishedVectors)
{
	struct CCase
	{
		char const *m_pKey;
		char const *m_pPlain;
		char const *m_pCipher;
	} Cases[] = {
		{"Key", "Plaintext", "bbf316e8d940af0ad3"},
		{"Wiki", "pedia", "1021bf0420"},
		{"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
	};
	for (auto const &Case : Cases)
	{
		CBytes Plain = fg_Text(Case.m_pPlain);
		EXPECT_EQ(fg_Rc4(fg_Text(Case.m_pKey), Plain.data(), Plain.size()), fg_Hex(Case.m_pCipher)) << Case.m_pKey;
		CBytes Cipher = fg_Hex(Case.m_pCipher);
		EXPECT_EQ(fg_Rc4(fg_Text(Case.m_pKey), Cipher.data(), Cipher.size()), Plain) << Case.m_pKey;
	}
}

// The message form: what one usage seals only that usage opens (3 and 9 are read as 8, 23 as 13, as
// the scheme maps them), any changed byte fails the checksum, and short or mis-keyed input says why.
TEST(KerberosRc4, MessageForm)
{
	CBytes const Key = fg_Hex("8846f7eaee8fb117ad06bdd830b7586c");
	CBytes const Confounder = fg_Hex("0102030405060708");
	CBytes const Plain = fg_Text("an authenticator, say");
	CBytes Cipher;
	ASSERT_TRUE(fg_Rc4HmacEncrypt(Key, 11, Confounder, Plain, Cipher));
	ASSERT_EQ(Cipher.size(), mc_Rc4ChecksumLength + mc_Rc4ConfounderLength + Plain.size());

	struct CCase
	{
		char const *m_pWhat;
		uint32_t m_SealUsage;
		uint32_t m_OpenUsage;
		bool m_bOpens;
	} Cases[] = {
		{"the same usage", 11, 11, true},
		{"another usage", 11, 2, false},
		{"3 is read as 8", 3, 8, true},
		{"9 is read as 8", 9, 8, true},
		{"23 is read as 13", 23, 13, true},
		{"2 is not 8", 2, 8, false},
	};
	for (auto const &Case : Cases)
	{
		CBytes Sealed;
		ASSERT_TRUE(fg_Rc4HmacEncrypt(Key, Case.m_SealUsage, Confounder, Plain, Sealed));
		CBytes Opened;
		std::string Error;
		EXPECT_EQ(fg_Rc4HmacDecrypt(Key, Case.m_OpenUsage, Sealed.data(), Sealed.size(), Opened, Error), Case.m_bOpens) << Case.m_pWhat;
		if (Case.m_bOpens)
			EXPECT_EQ(Opened, Plain) << Case.m_pWhat;
		else
			EXPECT_EQ(Error, "integrity check failed") << Case.m_pWhat;
	}

	for (size_t iByte = 0; iByte < Cipher.size(); ++iByte)
	{
		CBytes Altered = Cipher;
		Altered[iByte] ^= 0x40;
		CBytes Opened;
		std::string Error;
		EXPECT_FALSE(fg_Rc4HmacDecrypt(Key, 11, Altered.data(), Altered.size(), Opened, Error)) << iByte;
		EXPECT_EQ(Error, "integrity check failed") << iByte;
	}

	CBytes Opened;
	std::string Error;
	EXPECT_FALSE(fg_Rc4HmacDecrypt(fg_Hex("00112233445566778899aabbccddeeff"), 11, Cipher.data(), Cipher.size(), Opened, Error));
	EXPECT_EQ(Error, "integrity check failed");
	EXPECT_FALSE(fg_Rc4HmacDecrypt(Key, 11, Cipher.data(), mc_Rc4ChecksumLength + mc_Rc4ConfounderLength - 1, Opened, Error));
	EXPECT_EQ(Error, "cipher text too short");
	EXPECT_FALSE(fg_Rc4HmacDecrypt(CBytes(32, 1), 11, Cipher.data(), Cipher.size(), Opened, Error));
	EXPECT_EQ(Error, "unsupported key length");
	// The empty plaintext: checksum and confounder alone.
	ASSERT_TRUE(fg_Rc4HmacEncrypt(Key, 2, Confounder, {}, Cipher));
	EXPECT_TRUE(fg_Rc4HmacDecrypt(Key, 2, Cipher.data(), Cipher.size(), Opened, Error)) << Error;
	EXPECT_TRUE(Opened.empty());
}

TEST(KerberosEncTypes, WhatIsRead)
{
	struct CCase
	{
		int32_t m_Type;
		size_t m_KeyLength;
		char const *m_pName;
		bool m_bWeak;
	} Cases[] = {
		{17, 16, "aes128-cts-hmac-sha1-96", false},
		{18, 32, "aes256-cts-hmac-sha1-96", false},
		{23, 16, "rc4-hmac", true},
		{16, 0, "encryption type 16", false},
		{24, 0, "encryption type 24", false},
	};
	for (auto const &Case : Cases)
	{
		EXPECT_EQ(fg_EncTypeKeyLength(Case.m_Type), Case.m_KeyLength) << Case.m_Type;
		EXPECT_EQ(fg_EncTypeName(Case.m_Type), Case.m_pName);
		EXPECT_EQ(fg_IsWeakEncType(Case.m_Type), Case.m_bWeak) << Case.m_Type;
	}
	CBytes Plain;
	std::string Error;
	uint8_t const Cipher[64] = {};
	EXPECT_FALSE(fg_DecryptWithType(16, CBytes(24, 1), 2, Cipher, sizeof(Cipher), Plain, Error));
	EXPECT_EQ(Error, "encryption type 16 is not supported");
}

// Tickets sealed with a service's RC4 key, with an RC4 or an AES session key, read as the AES ones
// are; a keytab without an RC4 key of the principal, or with another one, does not open them.
TEST(KerberosEncTypes, Rc4TicketsAreRead)
{
	CBytes const Rc4Key = fg_Hex("c0ffee00112233445566778899aabbcc");
	auto fKeytab = [&](int32_t _Type, CBytes const &_Key) {
		CKeytabEntry Entry;
		Entry.m_Realm = "VEL.TEST";
		Entry.m_Components = {"HTTP", "localhost"};
		Entry.m_KeyVersion = 3;
		Entry.m_EncType = _Type;
		Entry.m_Key = _Key;
		return Entry;
	};
	CTicketChecks const Checks{mc_SyntheticNow, 300, ""};
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(CTicketPlan &)> m_fPlan;
		std::vector<CKeytabEntry> m_Keys;
		std::string m_Result;
	} Cases[] = {
		{"RC4 ticket, AES session key", [](CTicketPlan &) {}, {fKeytab(23, Rc4Key)}, "alice@VEL.TEST 23 18"},
		{"RC4 ticket, RC4 session key", [](CTicketPlan &_P) { _P.m_SessionKeyType = 23; _P.m_SessionKey = CBytes(16, 5); }, {fKeytab(23, Rc4Key)},
			"alice@VEL.TEST 23 23"},
		{"beside the principal's AES key", [](CTicketPlan &) {}, {fKeytab(18, CBytes(32, 9)), fKeytab(23, Rc4Key)}, "alice@VEL.TEST 23 18"},
		{"no RC4 key of the principal", [](CTicketPlan &) {}, {fKeytab(18, CBytes(32, 9))}, "error: no service key of encryption type 23 in the keytab"},
		{"another RC4 key", [](CTicketPlan &) {}, {fKeytab(23, CBytes(16, 9))},
			"error: ticket cannot be decrypted with the service's keys: integrity check failed"},
		{"RC4 session key of the wrong length", [](CTicketPlan &_P) { _P.m_SessionKeyType = 23; }, {fKeytab(23, Rc4Key)},
			"error: ticket session key of type 23 is not supported"},
		{"authenticator sealed with another RC4 key", [](CTicketPlan &_P) {
			 _P.m_SessionKeyType = 23;
			 _P.m_SessionKey = CBytes(16, 5);
			 _P.m_AuthenticatorKey = CBytes(16, 6);
		 },
			{fKeytab(23, Rc4Key)}, "error: authenticator cannot be decrypted with the ticket's session key: integrity check failed"},
	};
	for (auto const &Case : Cases)
	{
		CTicketPlan Plan;
		Plan.m_ServiceEncType = 23;
		Plan.m_ServiceKey = Rc4Key;
		Case.m_fPlan(Plan);
		CBytes Token = fg_GssKerberos(fg_ApReq(Plan));
		CTicketClient Client;
		std::string Error;
		bool bRead = fg_ClientFromToken(Token.data(), Token.size(), Case.m_Keys, Checks, Client, Error);
		EXPECT_EQ(bRead ? Client.m_Name + "@" + Client.m_Realm + " " + std::to_string(Client.m_TicketEncType) + " " + std::to_string(Client.m_SessionKeyType)
						: "error: " + Error,
			Case.m_Result)
			<< Case.m_pWhat;
	}
}
