// The Kerberos pieces behind the ticket fallback: the published AES string-to-key and ciphertext-
// stealing vectors, n-fold, the checksummed message form, the DER reader's bounds, keytab, credentials-
// cache and configuration files, and synthetic AP-REQs read back: their times and authenticators
// checked, their SPNEGO framings, truncated and altered. Real tickets from a KDC are read in
// test_sspi_kerberos.cpp.

#include "authintegration/sspi/kerberos/der_reader.h"
#include "authintegration/sspi/kerberos/kerberos_crypto.h"
#include "authintegration/sspi/kerberos/kerberos_files.h"
#include "authintegration/sspi/kerberos/ticket_name.h"
#include "authintegration/sspi/test/kerberos_test_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace NAuthIntegration::NKerberos;
using namespace NKerberosTest;

namespace
{
	// Taken from a default CTicketPlan, so the tokens built from default plans and the keytab of
	// fg_Keys share one key. A change to the plan's default key carries over to both sides.
	CBytes const c_ServiceKey = CTicketPlan().m_ServiceKey;
	constexpr char const *mc_pService = "HTTP/localhost@VEL.TEST";
	// The reading time, the allowed clock skew in seconds and the one service principal accepted.
	// The time is fixed, so no result here depends on the machine's clock.
	CTicketChecks const c_Now{mc_SyntheticNow, 300, mc_pService};

	// A GSS-framed AP-REQ whose ticket names _Client, sealed with c_ServiceKey (aes256, kvno _KeyVersion).
	CBytes fg_Token(std::vector<std::string> const &_Client, std::string const &_Realm, int _KeyVersion = 3)
	{
		CTicketPlan Plan;
		Plan.m_Client = _Client;
		Plan.m_ClientRealm = _Realm;
		Plan.m_KeyVersion = _KeyVersion;
		return fg_GssKerberos(fg_ApReq(Plan));
	}

	// Two keys of one principal and type that differ in version and bytes. The one that opens the
	// default ticket stands second, so a reader that tried just the first entry would fail. Tests
	// rely on this order when they change Keys[1].
	std::vector<CKeytabEntry> fg_Keys()
	{
		CKeytabEntry Other;
		Other.m_Realm = "VEL.TEST";
		Other.m_Components = {"HTTP", "localhost"};
		Other.m_KeyVersion = 2;
		Other.m_EncType = mc_EncTypeAes256;
		// A key of the right length for aes256 but with other bytes: it can be tried on the ticket
		// and must fail the checksum there.
		Other.m_Key = CBytes(32, 9);
		CKeytabEntry Right = Other;
		Right.m_KeyVersion = 3;
		Right.m_Key = c_ServiceKey;
		return {Other, Right};
	}

	// The name the token gives, or "error: " and why.
	std::string fg_Read(CBytes const &_Token, CTicketChecks const &_Checks = c_Now)
	{
		CTicketClient Client;
		std::string Error;
		// Client is looked at after a success only. Folding the name and the error into one string
		// lets a table hold both outcomes in a single column, and a wrong refusal shows its reason
		// in the failure message.
		if (!fg_ClientFromToken(_Token.data(), _Token.size(), fg_Keys(), _Checks, Client, Error))
			return "error: " + Error;
		return Client.m_Name + "@" + Client.m_Realm;
	}
}

// Each password and salt is turned into a key of both AES sizes. The 64 and 65 character passwords
// stand on either side of the HMAC-SHA1 block size: a longer HMAC key is hashed first, so the two
// take different paths. Other rows use a salt and a password that are not ASCII text, which must
// pass through as plain bytes.
TEST(KerberosCrypto, StringToKeyPublishedVectors)
{
	struct CCase
	{
		uint32_t m_Iterations;
		std::string m_Password;
		std::string m_Salt;
		char const *m_pKey128;
		char const *m_pKey256;
	} Cases[] = {
		{1, "password", "ATHENA.MIT.EDUraeburn", "42a27ca8d938251dad4fdbbc35be9349",
			"fe697b52bc0d3ce14432ba036a92e65bbb52280990a2fa27883998d72af30161"},
		{2, "password", "ATHENA.MIT.EDUraeburn", "c66f5d74c3168a9a204f8f1db06ac141",
			"a2e16d16b36069c135d5e9d2e25f896102685618b95914b467c67622225824ff"},
		{1200, "password", "ATHENA.MIT.EDUraeburn", "4c50e3b4b406215ed4df2506a9640387",
			"55a6ac740ad17b4846941051e1e8b0a7548d93b0ab30a8bc3ff16280382b8c2a"},
		{5, "password", "\x12\x34\x56\x78\x78\x56\x34\x12", "e98819ca37dd670df67096991d489b8e",
			"97a4e786be20d81a382d5ebc96d5909cabcdadc87ca48f574504159f16c36e31"},
		{1200, std::string(64, 'X'), "pass phrase equals block size", "59d1bb789a828b1aa54ef9c2883f69ed",
			"89adee3608db8bc71f1bfbfe459486b05618b70cbae22092534e56c553ba4b34"},
		{1200, std::string(65, 'X'), "pass phrase exceeds block size", "cb8005dc5f90179a7f02104c0018751d",
			"d78c5c9cb872a8c9dad4697f0bb5b2d21496c82beb2caeda2112fceea057401b"},
		{50, "\xf0\x9d\x84\x9e", "EXAMPLE.COMpianist", "f149c1f2e154a73452d43e7fe62a56e5",
			"4b6d9839f84406df1f09cc166db4b83c571848b784a3d6bdc346589a3e393f9e"},
	};
	for (auto const &Case : Cases)
	{
		CBytes Key;
		ASSERT_TRUE(fg_StringToKey(mc_EncTypeAes128, Case.m_Password, Case.m_Salt, Case.m_Iterations, Key));
		EXPECT_EQ(Key, fg_Hex(Case.m_pKey128)) << Case.m_Salt << " " << Case.m_Iterations;
		// Key still holds the 16-byte result from above, so the function has to replace the
		// contents of its output and not append to them.
		ASSERT_TRUE(fg_StringToKey(mc_EncTypeAes256, Case.m_Password, Case.m_Salt, Case.m_Iterations, Key));
		EXPECT_EQ(Key, fg_Hex(Case.m_pKey256)) << Case.m_Salt << " " << Case.m_Iterations;
	}
	CBytes Key;
	EXPECT_FALSE(fg_StringToKey(23, "password", "salt", 1, Key));  // not an AES type
	// Zero iterations would derive nothing from the password, so the count must be at least one.
	EXPECT_FALSE(fg_StringToKey(mc_EncTypeAes128, "password", "salt", 0, Key));
}

// In this mode the last two cipher blocks change places and the final one is cut to the input's
// length, so output and input are equally long. The swap also happens for whole blocks: at 32
// bytes the block 9768... comes second, while at 48 bytes, where it is no longer among the last
// two, it comes first.
TEST(KerberosCrypto, CiphertextStealingPublishedVectors)
{
	CBytes const Key = fg_Hex("636869636b656e207465726979616b69");
	std::string const Plain = "I would like the General Gau's Chicken, please, and wonton soup.";
	struct CCase
	{
		size_t m_Length;
		char const *m_pOutput;
		// The chaining value for a following message is the last full block the cipher made, which
		// the swap puts next to last in the output. For 47 bytes that is the second block,
		// b3ff..., and not the 15 bytes at the end.
		char const *m_pNextIV;
	} Cases[] = {
		{17, "c6353568f2bf8cb4d8a580362da7ff7f97", "c6353568f2bf8cb4d8a580362da7ff7f"},
		{31, "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5", "fc00783e0efdb2c1d445d4c8eff7ed22"},
		{32, "39312523a78662d5be7fcbcc98ebf5a897687268d6ecccc0c07b25e25ecfe584", "39312523a78662d5be7fcbcc98ebf5a8"},
		{47, "97687268d6ecccc0c07b25e25ecfe584b3fffd940c16a18c1b5549d2f838029e39312523a78662d5be7fcbcc98ebf5",
			"b3fffd940c16a18c1b5549d2f838029e"},
		{48, "97687268d6ecccc0c07b25e25ecfe5849dad8bbb96c4cdc03bc103e1a194bbd839312523a78662d5be7fcbcc98ebf5a8",
			"9dad8bbb96c4cdc03bc103e1a194bbd8"},
		{64,
			"97687268d6ecccc0c07b25e25ecfe58439312523a78662d5be7fcbcc98ebf5a84807efe836ee89a526730dbc2f7bc8409dad8bbb96c4cdc03bc103e1a194bbd8",
			"4807efe836ee89a526730dbc2f7bc840"},
	};
	for (auto const &Case : Cases)
	{
		// The lengths are prefixes of one 64-byte text, so no case may ask for more than 64.
		CBytes Input(Plain.begin(), Plain.begin() + Case.m_Length);
		CBytes Output, NextIV, Back;
		ASSERT_TRUE(fg_AesCtsEncrypt(Key, CBytes(16, 0), Input, Output, &NextIV));
		EXPECT_EQ(Output, fg_Hex(Case.m_pOutput)) << Case.m_Length;
		EXPECT_EQ(NextIV, fg_Hex(Case.m_pNextIV)) << Case.m_Length;
		// Decryption starts from the same all-zero IV as the encryption. It has to undo both the
		// swap and the cut, which the lengths 17, 31 and 47 exercise with a partial last block.
		ASSERT_TRUE(fg_AesCtsDecrypt(Key, CBytes(16, 0), Output, Back));
		EXPECT_EQ(Back, Input) << Case.m_Length;
	}
	CBytes Output;
	EXPECT_FALSE(fg_AesCtsEncrypt(Key, CBytes(16, 0), CBytes(15, 1), Output));  // shorter than a block
	EXPECT_FALSE(fg_AesCtsDecrypt(Key, CBytes(16, 0), CBytes(15, 1), Output));
	EXPECT_FALSE(fg_AesCtsEncrypt(CBytes(24, 1), CBytes(16, 0), CBytes(16, 1), Output));  // no 192-bit type here
}

// Folding lines up copies of the input, each rotated right by 13 bits more than the one before,
// and adds them with end-around carry. For the single byte "Q" the copies just stand side by side:
// 0x51 rotated by 13, which is 5 for eight bits, gives 0x8a, the second byte expected. Folding
// "kerberos" to its own 64 bits returns it unchanged.
TEST(KerberosCrypto, NFold)
{
	struct CCase
	{
		std::string m_Input;
		// Given in bits as in the published vectors, while fg_NFold takes bytes. The value must be
		// a multiple of 8, or the division below would drop the rest.
		size_t m_Bits;
		char const *m_pOutput;
	} Cases[] = {
		{"012345", 64, "be072631276b1955"},
		{"password", 56, "78a07b6caf85fa"},
		{"Rough Consensus, and Running Code", 64, "bb6ed30870b7f0e0"},
		{"password", 168, "59429585e66c284b061919421d2cd1ba90a53a4477"},
		{"Q", 168, "518a54a215a8452a518a54a215a8452a518a54a215"},
		{"kerberos", 64, "6b65726265726f73"},
		{"kerberos", 128, "6b65726265726f737b9b5b2b93132b93"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_NFold(fg_Text(Case.m_Input), Case.m_Bits / 8), fg_Hex(Case.m_pOutput)) << Case.m_Input << " " << Case.m_Bits;
}

TEST(KerberosCrypto, MessageFormRoundTripAndIntegrity)
{
	// With 16 random-position bytes put in front, the sealed text is 16, 17, 31, 32, 33 and 116
	// bytes long. That covers a single block, whole blocks and partial last blocks of the
	// ciphertext stealing.
	for (size_t Length : {0u, 1u, 15u, 16u, 17u, 100u})
	{
		CBytes Plain(Length, uint8_t(Length));
		CBytes Cipher, Back;
		std::string Error;
		ASSERT_TRUE(fg_Encrypt(c_ServiceKey, 2, CBytes(16, 5), Plain, Cipher));
		// The 16 bytes are the confounder sealed ahead of the text and the 12 are the truncated
		// HMAC behind it; nothing is padded. An empty text gives 28 bytes, one of 17 gives 45.
		EXPECT_EQ(Cipher.size(), 16 + Length + 12);
		ASSERT_TRUE(fg_Decrypt(c_ServiceKey, 2, Cipher.data(), Cipher.size(), Back, Error)) << Error;
		EXPECT_EQ(Back, Plain);
		// Another key usage, another key, or any altered byte fails the checksum.
		EXPECT_FALSE(fg_Decrypt(c_ServiceKey, 3, Cipher.data(), Cipher.size(), Back, Error));
		// The usage number goes into the derived keys, so the right key under the wrong usage
		// looks just like a wrong key. The caller gets the same message for both.
		EXPECT_EQ(Error, "integrity check failed");
		EXPECT_FALSE(fg_Decrypt(CBytes(32, 1), 2, Cipher.data(), Cipher.size(), Back, Error));
		// A step of 7 is shorter than the 12-byte checksum at the end, so for every length at
		// least one altered byte lies in the checksum and others lie in the sealed text before it.
		for (size_t iByte = 0; iByte < Cipher.size(); iByte += 7)
		{
			CBytes Altered = Cipher;
			Altered[iByte] ^= 0x80;
			EXPECT_FALSE(fg_Decrypt(c_ServiceKey, 2, Altered.data(), Altered.size(), Back, Error)) << Length << " " << iByte;
		}
	}
	CBytes Back;
	std::string Error;
	// One byte less than the 28 that even an empty text needs (16 for the confounder and 12 for
	// the checksum), so this must be refused before the sizes are subtracted from each other.
	EXPECT_FALSE(fg_Decrypt(c_ServiceKey, 2, CBytes(27, 0).data(), 27, Back, Error));
	EXPECT_EQ(Error, "cipher text too short");
	// 40 bytes are enough for a message, so what is refused here is the key: only 16 and 32 byte
	// keys belong to the AES types.
	EXPECT_FALSE(fg_Decrypt(CBytes(20, 0), 2, CBytes(40, 0).data(), 40, Back, Error));
	EXPECT_EQ(Error, "unsupported key length");
}

// A length is checked against the bytes that remain before it is used. 3005 0102 announces five
// bytes and has two. 3084 ffffffff announces 4294967295 with one byte left, where adding the
// length to a 32-bit position would wrap round. Four length bytes are the most accepted, so 3085
// is refused for its count alone, although the length it spells is 1.
TEST(KerberosDer, MalformedElementsFailInsideTheirBytes)
{
	struct CCase
	{
		char const *m_pBytes;
		char const *m_pError;
	} Cases[] = {
		{"", "DER element truncated"},
		{"30", "DER element truncated"},
		{"3005 0102", "DER length past the end of its container"},
		{"3080 0000", "DER indefinite length"},
		{"3085 0000000001 00", "DER length word too long"},
		{"3082 01", "DER length truncated"},
		{"3084 ffffffff 00", "DER length past the end of its container"},
		{"1f01 00", "DER tag number above 30 is not used here"},
	};
	for (auto const &Case : Cases)
	{
		CBytes Bytes = fg_Hex(Case.m_pBytes);
		CDerReader Reader(Bytes.data(), Bytes.size());
		CDerElement Element;
		std::string Error;
		EXPECT_FALSE(Reader.f_Next(Element, Error)) << Case.m_pBytes;
		EXPECT_EQ(Error, Case.m_pError) << Case.m_pBytes;
	}
	// The length in its long form: 0x82 says two length bytes follow, and 0x01 0x00 make 256. It
	// shows that the refusals above do not reject valid long lengths.
	CBytes Long = fg_Cat({{0x04, 0x82, 0x01, 0x00}, CBytes(256, 9)});
	CDerReader Reader(Long.data(), Long.size());
	CDerElement Element;
	std::string Error;
	ASSERT_TRUE(Reader.f_Next(Element, Error));
	EXPECT_EQ(Element.m_Length, 256u);
	// Reading the element moves the reader past the header and all 256 content bytes, which leaves
	// nothing of the 260.
	EXPECT_TRUE(Reader.f_AtEnd());
}

// The components are joined with "/" after "/", "@" and "\" inside them are escaped with a
// backslash. Without that, the single component "a/b" and the two components "a" and "b" would
// give the same name, and two different clients could not be told apart by it.
TEST(KerberosTicket, SyntheticApReqNamesItsClient)
{
	struct CCase
	{
		std::vector<std::string> m_Client;
		std::string m_Name;
	} Cases[] = {
		{{"alice"}, "alice"},
		{{"svc", "host.vel.test"}, "svc/host.vel.test"},
		// An enterprise name keeps its own "@" apart from the realm's; so is any separator in a component.
		{{"carol.smith@example.com"}, "carol.smith\\@example.com"},
		{{"a/b", "c\\d"}, "a\\/b/c\\\\d"},
	};
	for (auto const &Case : Cases)
	{
		CBytes Token = fg_Token(Case.m_Client, "VEL.TEST");
		CTicketClient Client;
		std::string Error;
		ASSERT_TRUE(fg_ClientFromToken(Token.data(), Token.size(), fg_Keys(), c_Now, Client, Error)) << Error;
		EXPECT_EQ(Client.m_Name, Case.m_Name);
		EXPECT_EQ(Client.m_Realm, "VEL.TEST");
		// The service name is given without its realm, unlike the principal strings of the checks
		// and the keytab messages.
		EXPECT_EQ(Client.m_ServiceName, "HTTP/localhost");
		EXPECT_EQ(Client.m_StartTime, mc_SyntheticNow);
		// 36000 seconds are ten hours, so the default ticket ends at 20260101100000Z, the time
		// that the expiry message in a later test quotes.
		EXPECT_EQ(Client.m_EndTime, mc_SyntheticNow + 36000);
		EXPECT_EQ(Client.m_AuthenticatorTime, mc_SyntheticNow);
	}
}

// The token's framings: bare, GSS-API, a SPNEGO first guess (read only when it is for Kerberos, as
// only then does a Kerberos acceptor take it) and a SPNEGO follow-up.
TEST(KerberosTicket, FramingsAndTheFirstGuessRule)
{
	CBytes ApReq = fg_ApReq(CTicketPlan());
	CBytes Gss = fg_GssKerberos(ApReq);
	// A second object identifier in use for Kerberos. As the first entry of a mechanism list it
	// has to count as Kerberos, just like c_KerberosOid.
	CBytes VendorOid = fg_Der(mc_DerOid, fg_Hex("2a864882f712010202"));
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Token;
		// The first mechanism in the list decides, not the presence of Kerberos somewhere in it:
		// the list with c_NtlmOid in front is refused even though the token inside is a sound
		// AP-REQ. The errors name the element that failed, so a change in the order of the checks
		// shows up here.
		std::string m_Result;
	} Cases[] = {
		{"bare AP-REQ", ApReq, "alice@VEL.TEST"},
		{"GSS-API framing", Gss, "alice@VEL.TEST"},
		{"first guess for Kerberos", fg_SpnegoInit({c_KerberosOid, c_NtlmOid}, Gss), "alice@VEL.TEST"},
		{"first guess under the vendor's Kerberos name", fg_SpnegoInit({VendorOid, c_KerberosOid}, Gss), "alice@VEL.TEST"},
		{"first guess for another mechanism", fg_SpnegoInit({c_NtlmOid, c_KerberosOid}, Gss), "error: SPNEGO first-guess token is not for Kerberos"},
		{"opening without a first guess", fg_SpnegoInit({c_KerberosOid}, {}), "error: SPNEGO mechToken: missing"},
		{"follow-up with a response token", fg_SpnegoResp(Gss), "alice@VEL.TEST"},
		{"follow-up with a MIC only", fg_SpnegoResp({}, CBytes(28, 4)), "error: SPNEGO responseToken: missing"},
		{"AP-REQ under the AP-REP token id", fg_GssKerberos(ApReq, 2), "error: Kerberos token id does not match its message"},
		// No acceptor unwraps a framing twice; neither does the reader.
		{"SPNEGO inside SPNEGO", fg_SpnegoResp(fg_SpnegoInit({c_KerberosOid}, Gss)), "error: token of another mechanism"},
		{"follow-up inside a follow-up", fg_SpnegoResp(fg_SpnegoResp(Gss)), "error: token is neither a GSS-API token nor a Kerberos message"},
		{"GSS-API framing twice", fg_GssKerberos(Gss), "error: Kerberos token does not hold a Kerberos message"},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_Read(Case.m_Token), Case.m_Result) << Case.m_pWhat;
}

// The acceptor's answer that marks the step it took: an AP-REP, bare, framed or in a NegTokenResp.
TEST(KerberosTicket, ApRepInAnAcceptorsAnswer)
{
	// Just the outer tag, the protocol version 5 and the message type 15, without the encrypted
	// part. That is enough for fg_HoldsApRep, which recognises the message and does not verify it.
	CBytes ApRep = fg_Der(fg_DerApplication(15), fg_Sequence({fg_Context(0, fg_Int(5)), fg_Context(1, fg_Int(15))}));
	CBytes ApReq = fg_GssKerberos(fg_ApReq(CTicketPlan()));
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Token;
		// The answer is a plain yes or no: malformed, truncated and empty input count as no
		// AP-REP, with no error to report.
		bool m_bApRep;
	} Cases[] = {
		{"bare", ApRep, true},
		{"framed", fg_GssKerberos(ApRep, 2), true},
		{"in a NegTokenResp", fg_SpnegoResp(fg_GssKerberos(ApRep, 2), CBytes(28, 1)), true},
		{"an AP-REQ", ApReq, false},
		{"a NegTokenResp without token (request-mic)", fg_Context(1, fg_Sequence({fg_Context(0, fg_Der(0x0A, {3}))})), false},
		{"nothing", {}, false},
		{"truncated", CBytes(ApRep.begin(), ApRep.end() - 1), false},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_HoldsApRep(Case.m_Token.data(), Case.m_Token.size()), Case.m_bApRep) << Case.m_pWhat;
}

// A ticket that decrypts is not enough: its times must hold and its authenticator must name the same
// client now, each within the realm's clock skew (300 s here).
TEST(KerberosTicket, TimesAndAuthenticatorAreChecked)
{
	int64_t const Now = mc_SyntheticNow;
	struct CCase
	{
		char const *m_pWhat;
		// Changes a fresh default plan, so each case differs from a sound ticket only in what it
		// sets. The lambdas that capture by reference use Now, which outlives the table.
		std::function<void(CTicketPlan &)> m_fChange;
		// The limits are inclusive: a difference of 300 s passes and 301 s is refused. With Now at
		// midnight, Now + 301 prints as 000501Z and Now - 301 as 235459Z of the day before. A
		// session key must match its type in length too: 16 bytes under type 18 give the same
		// message as an unknown type.
		std::string m_Result;
	} Cases[] = {
		{"sound", [](CTicketPlan &) {}, "alice@VEL.TEST"},
		{"starts within the skew", [&](CTicketPlan &_S) { _S.m_StartTime = Now + 300; }, "alice@VEL.TEST"},
		{"starts later", [&](CTicketPlan &_S) { _S.m_StartTime = Now + 301; }, "error: ticket not valid before 20260101000501Z"},
		{"no starttime, issued later", [&](CTicketPlan &_S) { _S.m_AuthTime = Now + 301; _S.m_AuthenticatorTime = Now; },
			"error: ticket not valid before 20260101000501Z"},
		{"ended within the skew", [&](CTicketPlan &_S) { _S.m_AuthTime = Now - 3600; _S.m_EndTime = Now - 300; }, "alice@VEL.TEST"},
		{"expired", [&](CTicketPlan &_S) { _S.m_AuthTime = Now - 3600; _S.m_EndTime = Now - 301; }, "error: ticket expired at 20251231235459Z"},
		{"authenticator of another client", [](CTicketPlan &_S) { _S.m_AuthenticatorClient = {"mallory"}; },
			"error: authenticator names another client than the ticket"},
		{"authenticator of the client in another realm", [](CTicketPlan &_S) { _S.m_AuthenticatorRealm = "OTHER.TEST"; },
			"error: authenticator names another client than the ticket"},
		{"authenticator of an instance of the client", [](CTicketPlan &_S) { _S.m_AuthenticatorClient = {"alice", "admin"}; },
			"error: authenticator names another client than the ticket"},
		{"authenticator at the skew's edges", [&](CTicketPlan &_S) { _S.m_AuthenticatorTime = Now - 300; }, "alice@VEL.TEST"},
		{"authenticator too old", [&](CTicketPlan &_S) { _S.m_AuthenticatorTime = Now - 301; },
			"error: authenticator time 20251231235459Z is outside the clock skew of 300 s"},
		{"authenticator from the future", [&](CTicketPlan &_S) { _S.m_AuthenticatorTime = Now + 301; },
			"error: authenticator time 20260101000501Z is outside the clock skew of 300 s"},
		{"authenticator sealed with another key", [](CTicketPlan &_S) { _S.m_AuthenticatorKey = CBytes(32, 8); },
			"error: authenticator cannot be decrypted with the ticket's session key: integrity check failed"},
		{"session key of a type not read", [](CTicketPlan &_S) { _S.m_SessionKeyType = 16; _S.m_SessionKey = CBytes(24, 7); },
			"error: ticket session key of type 16 is not supported"},
		{"session key of the wrong length", [](CTicketPlan &_S) { _S.m_SessionKey = CBytes(16, 7); }, "error: ticket session key of type 18 is not supported"},
	};
	for (auto const &Case : Cases)
	{
		CTicketPlan Plan;
		Case.m_fChange(Plan);
		EXPECT_EQ(fg_Read(fg_GssKerberos(fg_ApReq(Plan))), Case.m_Result) << Case.m_pWhat;
	}

	// The same ticket read a day later, and with the skew the realm sets.
	CBytes Token = fg_Token({"alice"}, "VEL.TEST");
	// The authenticator is a day old as well, but the ticket's own times are checked first, so the
	// expiry is what gets reported. The 86400 s passed are well beyond the 36000 s of life plus
	// 300 s of skew.
	EXPECT_EQ(fg_Read(Token, {Now + 86400, 300, mc_pService}), "error: ticket expired at 20260101100000Z");
	// A skew of 0 is a real limit and does not mean a default or no check: an authenticator one
	// second old is already refused, while the ticket itself is still within its times.
	EXPECT_EQ(fg_Read(Token, {Now + 1, 0, mc_pService}), "error: authenticator time 20260101000000Z is outside the clock skew of 0 s");
}

// The ticket's server name is outside its sealed part: a ticket is read only with the keys of the
// principal it names (another service's key in the same keytab would open a ticket whose name was
// rewritten), for any principal the keytab holds keys for, or only the one the checks name.
TEST(KerberosTicket, OnlyATicketForAPrincipalOfTheKeytab)
{
	CKeytabEntry Neighbour;
	Neighbour.m_Realm = "VEL.TEST";
	Neighbour.m_Components = {"HTTP", "neighbour"};
	Neighbour.m_KeyVersion = 3;
	Neighbour.m_EncType = mc_EncTypeAes256;
	Neighbour.m_Key = CBytes(32, 0x21);
	// Each principal is listed once, in keytab order, although HTTP/localhost has two keys in it.
	std::string const NoKeys = ", for which the keytab holds no keys (it holds keys for HTTP/localhost@VEL.TEST, HTTP/neighbour@VEL.TEST)";
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(CTicketPlan &)> m_fChange;
		std::string m_Expected;  // the principal the reader is told; empty: any of the keytab
		std::string m_Result;
	} Cases[] = {
		{"for the service", [](CTicketPlan &) {}, "", "alice@VEL.TEST"},
		{"for the service, named", [](CTicketPlan &) {}, mc_pService, "alice@VEL.TEST"},
		{"for another service", [](CTicketPlan &_P) { _P.m_Service = {"HTTP", "elsewhere"}; }, "", "error: ticket is for HTTP/elsewhere@VEL.TEST" + NoKeys},
		{"for the service in another realm", [](CTicketPlan &_P) { _P.m_ServiceRealm = "OTHER.TEST"; }, "",
			"error: ticket is for HTTP/localhost@OTHER.TEST" + NoKeys},
		{"names differing in case only", [](CTicketPlan &_P) { _P.m_Service = {"http", "localhost"}; }, "",
			"error: ticket is for http/localhost@VEL.TEST" + NoKeys},
		{"one component less", [](CTicketPlan &_P) { _P.m_Service = {"HTTP"}; }, "", "error: ticket is for HTTP@VEL.TEST" + NoKeys},
		{"the neighbour's ticket renamed to the service", [&](CTicketPlan &_P) { _P.m_ServiceKey = Neighbour.m_Key; }, "",
			"error: ticket cannot be decrypted with the service's keys: integrity check failed"},
		{"the service's ticket renamed to the neighbour", [](CTicketPlan &_P) { _P.m_Service = {"HTTP", "neighbour"}; }, "",
			"error: ticket cannot be decrypted with the service's keys: integrity check failed"},
		{"the neighbour's own ticket: not the first principal of the keytab", [&](CTicketPlan &_P) {
			 // Key and name are changed together here, so this is a ticket really issued for the
			 // neighbour. The two cases above change one without the other and fail, because only
			 // the keys of the named principal are tried.
			 _P.m_ServiceKey = Neighbour.m_Key;
			 _P.m_Service = {"HTTP", "neighbour"};
		 },
			"", "alice@VEL.TEST"},
		{"the neighbour's own ticket, where the checks name the service", [&](CTicketPlan &_P) {
			 // The same ticket as in the case before. It could be opened with the keytab, but the
			 // expected principal is compared as well and refuses it.
			 _P.m_ServiceKey = Neighbour.m_Key;
			 _P.m_Service = {"HTTP", "neighbour"};
		 },
			mc_pService, "error: ticket is for HTTP/neighbour@VEL.TEST, not for the service's principal HTTP/localhost@VEL.TEST"},
	};
	std::vector<CKeytabEntry> Keys = fg_Keys();
	// Added last, so that the neighbour's ticket can be read only if the whole keytab is searched
	// for its principal.
	Keys.push_back(Neighbour);
	for (auto const &Case : Cases)
	{
		CTicketPlan Plan;
		Case.m_fChange(Plan);
		CBytes Token = fg_GssKerberos(fg_ApReq(Plan));
		CTicketChecks Checks = c_Now;
		// c_Now names the service, so the case's value always overwrites it; an empty string lifts
		// the restriction to one principal.
		Checks.m_ServicePrincipal = Case.m_Expected;
		CTicketClient Client;
		std::string Error;
		bool bRead = fg_ClientFromToken(Token.data(), Token.size(), Keys, Checks, Client, Error);
		EXPECT_EQ(bRead ? Client.m_Name + "@" + Client.m_Realm : "error: " + Error, Case.m_Result) << Case.m_pWhat;
	}
	// A keytab of other services only names them all.
	CTicketPlan Plan;
	CBytes Token = fg_GssKerberos(fg_ApReq(Plan));
	CTicketClient Client;
	std::string Error;
	CTicketChecks Checks = c_Now;
	Checks.m_ServicePrincipal.clear();
	EXPECT_FALSE(fg_ClientFromToken(Token.data(), Token.size(), {Neighbour}, Checks, Client, Error));
	EXPECT_EQ(Error, "ticket is for HTTP/localhost@VEL.TEST, for which the keytab holds no keys (it holds keys for HTTP/neighbour@VEL.TEST)");
	// An empty keytab takes the same path as one without the principal, and the list of names then
	// reads "nobody".
	EXPECT_FALSE(fg_ClientFromToken(Token.data(), Token.size(), {}, Checks, Client, Error));
	EXPECT_EQ(Error, "ticket is for HTTP/localhost@VEL.TEST, for which the keytab holds no keys (it holds keys for nobody)");
}

// What a package's refusal of a ticket is put down to: the ticket's unsealed principal, type and key version
// against the keytab, without opening the ticket. The keytab holds HTTP/localhost (aes256, versions 2 and
// 3) and HTTP/neighbour (aes256, version 3).
TEST(KerberosTicket, WhatTheKeytabLacksForATicket)
{
	CKeytabEntry Neighbour;
	Neighbour.m_Realm = "VEL.TEST";
	Neighbour.m_Components = {"HTTP", "neighbour"};
	Neighbour.m_KeyVersion = 3;
	Neighbour.m_EncType = mc_EncTypeAes256;
	Neighbour.m_Key = CBytes(32, 0x21);
	std::vector<CKeytabEntry> Keys = fg_Keys();
	Keys.push_back(Neighbour);
	struct CCase
	{
		char const *m_pWhat;
		std::function<void(CTicketPlan &)> m_fChange;
		std::vector<CKeytabEntry> m_Keys;
		// Empty when the keytab has a matching entry. Otherwise the principal is looked at first,
		// then the encryption type, then the version, and the first one missing gives the text.
		// The case for version 2 shows that entries are compared and no key is tried: that ticket
		// is sealed with the key of version 3, yet nothing is reported as lacking.
		std::string m_Lack;
	} const Cases[] = {
		{"a key of the ticket's principal, type and version", [](CTicketPlan &) {}, Keys, ""},
		{"another version: the one of an older password", [](CTicketPlan &_P) { _P.m_KeyVersion = 2; }, Keys, ""},
		{"a principal the keytab lacks", [](CTicketPlan &_P) { _P.m_Service = {"HTTP", "elsewhere"}; }, Keys,
			"holds no keys for HTTP/elsewhere@VEL.TEST, the principal of the ticket (it holds keys for HTTP/localhost@VEL.TEST, HTTP/neighbour@VEL.TEST)"},
		{"the same name in another realm", [](CTicketPlan &_P) { _P.m_ServiceRealm = "OTHER.TEST"; }, {Neighbour},
			"holds no keys for HTTP/localhost@OTHER.TEST, the principal of the ticket (it holds keys for HTTP/neighbour@VEL.TEST)"},
		{"an empty keytab", [](CTicketPlan &) {}, {},
			"holds no keys for HTTP/localhost@VEL.TEST, the principal of the ticket (it holds keys for nobody)"},
		{"a type the principal has no key of", [](CTicketPlan &_P) {
			 // The version stays at one the keytab holds, so the type is the only thing missing.
			 // The key is 16 bytes long, as rc4-hmac needs.
			 _P.m_ServiceEncType = mc_EncTypeRc4Hmac;
			 _P.m_ServiceKey = CBytes(16, 5);
		 },
			Keys, "holds no key of encryption type 23 (rc4-hmac), the ticket's, for HTTP/localhost@VEL.TEST (it holds types 18)"},
		{"a version the principal has no key of", [](CTicketPlan &_P) { _P.m_KeyVersion = 7; }, Keys,
			"holds no key of version 7, the ticket's, for HTTP/localhost@VEL.TEST (it holds versions 2, 3): the account's password changed since the keytab "
			"was exported"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CTicketPlan Plan;
		Case.m_fChange(Plan);
		// The reading does not depend on the framing.
		for (CBytes const &Token : {fg_GssKerberos(fg_ApReq(Plan)), fg_ApReq(Plan), fg_SpnegoInit({c_KerberosOid}, fg_GssKerberos(fg_ApReq(Plan)))})
		{
			CTicketService Ticket;
			std::string Error;
			ASSERT_TRUE(fg_TicketService(Token.data(), Token.size(), Ticket, Error)) << Error;
			// Every service in the table has two components, which this joins by hand rather than
			// with the code under test. A case with another number of components would need its
			// own expected name.
			EXPECT_EQ(Ticket.m_Principal, Plan.m_Service.size() == 2 ? Plan.m_Service[0] + "/" + Plan.m_Service[1] + "@" + Plan.m_ServiceRealm : "");
			EXPECT_EQ(Ticket.m_EncType, Plan.m_ServiceEncType);
			EXPECT_EQ(Ticket.m_KeyVersion, Plan.m_KeyVersion);
			EXPECT_EQ(fg_KeytabLack(Case.m_Keys, Ticket), Case.m_Lack);
		}
	}
	// A token without a ticket has no service to name.
	CTicketService Ticket;
	std::string Error;
	// A small AP-REP: its tag 0x6F is the application tag of number 15. It is a Kerberos message,
	// but one that carries no ticket.
	CBytes Rep = fg_Hex("6f03020105");
	EXPECT_FALSE(fg_TicketService(Rep.data(), Rep.size(), Ticket, Error));
	EXPECT_FALSE(Error.empty());
}

// Which tokens carry an AP-REQ, in whatever framing and whoever would read it: the SPNEGO first guess
// for another mechanism counts too (an acceptor skips it, but it is there).
TEST(KerberosTicket, TokensThatCarryAnApReq)
{
	CBytes ApReq = fg_ApReq(CTicketPlan());
	CBytes Gss = fg_GssKerberos(ApReq);
	CBytes ApRep = fg_GssKerberos(fg_Der(fg_DerApplication(15), fg_Sequence({fg_Context(0, fg_Int(5)), fg_Context(1, fg_Int(15))})), 2);
	struct CCase
	{
		char const *m_pWhat;
		CBytes m_Token;
		// Differs from what fg_ClientFromToken accepts: the order of the mechanism list plays no
		// part, and no key or time is needed. The message must still be complete, as a token cut
		// by one byte does not count.
		bool m_bCarries;
	} Cases[] = {
		{"bare", ApReq, true},
		{"GSS-API framing", Gss, true},
		{"first guess for Kerberos", fg_SpnegoInit({c_KerberosOid, c_NtlmOid}, Gss), true},
		{"first guess for another mechanism", fg_SpnegoInit({c_NtlmOid, c_KerberosOid}, Gss), true},
		{"bare AP-REQ as a first guess for another mechanism", fg_SpnegoInit({c_NtlmOid}, ApReq), true},
		{"follow-up with a response token", fg_SpnegoResp(Gss), true},
		{"first guess of another mechanism's own token", fg_SpnegoInit({c_NtlmOid, c_KerberosOid}, fg_Text("NTLMSSP\0\1")), false},
		{"opening without a first guess", fg_SpnegoInit({c_KerberosOid}, {}), false},
		{"follow-up with a MIC only", fg_SpnegoResp({}, CBytes(28, 4)), false},
		{"an AP-REP", ApRep, false},
		{"truncated", CBytes(Gss.begin(), Gss.end() - 1), false},
		{"nothing", {}, false},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_CarriesApReq(Case.m_Token.data(), Case.m_Token.size()), Case.m_bCarries) << Case.m_pWhat;
}

// Each step changes one thing of a keytab or token that would otherwise be accepted, and checks
// that the message names that cause. Keys is rebuilt from fg_Keys before each change, so that no
// earlier change lingers.
TEST(KerberosTicket, RefusalsSayWhy)
{
	CBytes Token = fg_Token({"alice"}, "VEL.TEST");
	CTicketClient Client;
	std::string Error;

	auto Keys = fg_Keys();
	// Now neither entry opens the ticket: version 2 never did, and version 3 has other bytes. The
	// message reports the failed check and not a missing key.
	Keys[1].m_Key = CBytes(32, 4);
	EXPECT_FALSE(fg_ClientFromToken(Token.data(), Token.size(), Keys, c_Now, Client, Error));
	EXPECT_EQ(Error, "ticket cannot be decrypted with the service's keys: integrity check failed");

	Keys = fg_Keys();
	// The key bytes stay right and only the type differs, so the refusal shows that keys are
	// chosen by type before any is tried.
	for (auto &Key : Keys)
		Key.m_EncType = mc_EncTypeAes128;
	EXPECT_FALSE(fg_ClientFromToken(Token.data(), Token.size(), Keys, c_Now, Client, Error));
	EXPECT_EQ(Error, "no service key of encryption type 18 in the keytab");

	// A key of the right type found under another version still opens the ticket.
	Keys = fg_Keys();
	// The entries now have the versions 2 and 9 while the ticket says 3. The version in the ticket
	// therefore sets a preference and does not exclude the other keys; the checksum decides which
	// one fits.
	Keys[1].m_KeyVersion = 9;
	EXPECT_TRUE(fg_ClientFromToken(Token.data(), Token.size(), Keys, c_Now, Client, Error)) << Error;

	// The outer GSS-API frame is well formed, so it is the foreign object identifier that is
	// refused, before the two bytes behind it are read as a token id.
	CBytes Other = fg_Der(fg_DerApplication(0), fg_Cat({fg_Der(mc_DerOid, fg_Hex("2b0601040182370202")), {1, 0}}));
	EXPECT_FALSE(fg_ClientFromToken(Other.data(), Other.size(), fg_Keys(), c_Now, Client, Error));
	EXPECT_EQ(Error, "token of another mechanism");
	// A null pointer is allowed together with length 0: the length is checked before any byte is
	// read.
	EXPECT_FALSE(fg_ClientFromToken(nullptr, 0, fg_Keys(), c_Now, Client, Error));
	EXPECT_EQ(Error, "empty token");
}

TEST(KerberosTicket, TruncatedAndAlteredTokensFailCleanly)
{
	// Wrapped in a SPNEGO follow-up, so that the cuts and changes below strike every layer: the
	// SPNEGO and GSS-API framings, the AP-REQ, the ticket and the authenticator.
	CBytes Token = fg_SpnegoResp(fg_Token({"alice"}, "VEL.TEST"));
	auto Keys = fg_Keys();
	CTicketClient Client;
	std::string Error;
	for (size_t Length = 0; Length < Token.size(); ++Length)
	{
		EXPECT_FALSE(fg_ClientFromToken(Token.data(), Length, Keys, c_Now, Client, Error)) << Length;
		EXPECT_FALSE(Error.empty()) << Length;
	}
	// Any single altered byte either leaves the parts that are read untouched (the name is still
	// right) or is refused; never another name.
	std::mt19937 Random(7);
	for (size_t iByte = 0; iByte < Token.size(); ++iByte)
	{
		CBytes Altered = Token;
		// The mask lies between 1 and 255. It is never 0, which would leave the byte as it was and
		// test nothing.
		Altered[iByte] ^= uint8_t(1 + Random() % 255);
		// Cleared so that a name left by an earlier round cannot pass for the result of this one.
		Client = {};
		if (fg_ClientFromToken(Altered.data(), Altered.size(), Keys, c_Now, Client, Error))
		{
			EXPECT_EQ(Client.m_Name + "@" + Client.m_Realm, "alice@VEL.TEST") << iByte;
		}
	}
}

// The text is exactly YYYYMMDDHHMMSSZ: fractions, a missing Z or a missing digit are refused.
// Fields are checked against their own range and then added up, so a day or second too many runs
// over: 20250229 gives 1 March 2025, and second 60 on 29 February 2024 gives midnight of 1 March.
// For 21000301 the count is 4102444800 plus 59 days, as 2100 has no leap day.
TEST(KerberosTicket, KerberosTimeText)
{
	struct CCase
	{
		char const *m_pText;
		bool m_bValid;
		int64_t m_Seconds;
	} Cases[] = {
		{"19700101000000Z", true, 0},
		{"20260101000000Z", true, mc_SyntheticNow},
		{"20240229235960Z", true, 1709251200},  // a leap day and a leap second
		{"21000301000000Z", true, 4107542400},
		{"20250229000000Z", true, 1740787200},  // no leap-year check beyond the days of February
		{"20261301000000Z", false, 0},
		{"20260132000000Z", false, 0},
		{"20260101240000Z", false, 0},
		{"2026010100000Z", false, 0},
		{"20260101000000", false, 0},
		{"2026010100000aZ", false, 0},
		{"20260101000000.5Z", false, 0},
	};
	for (auto const &Case : Cases)
	{
		int64_t Seconds = -1;
		EXPECT_EQ(fg_ParseKerberosTime(Case.m_pText, Seconds), Case.m_bValid) << Case.m_pText;
		// A refused text says nothing about Seconds, so the value is compared for valid texts
		// only.
		if (Case.m_bValid)
		{
			EXPECT_EQ(Seconds, Case.m_Seconds) << Case.m_pText;
		}
	}
	// 951868799 is the last second of 29 February 2000, a leap day that exists because 2000 is
	// divisible by 400. 4102444800 is the start of 2100, which is not a leap year.
	for (int64_t Seconds : {int64_t(0), mc_SyntheticNow, int64_t(951868799), int64_t(4102444800)})
	{
		int64_t Back = -1;
		ASSERT_TRUE(fg_ParseKerberosTime(fg_KerberosTimeText(Seconds), Back)) << fg_KerberosTimeText(Seconds);
		EXPECT_EQ(Back, Seconds);
	}
}

// Only a clockskew directly in [libdefaults] counts, not one in another section, in a realm's
// braces or behind "#". A value is a bare number of seconds or numbers that each carry a unit:
// 1h30m10s is 3600 + 1800 + 10 = 5410. 1h30 mixes the two forms and is refused as a whole instead
// of being read in part. -1 stands for no usable value.
TEST(KerberosFiles, ClockSkewOfTheConfiguration)
{
	struct CCase
	{
		char const *m_pText;
		int64_t m_Skew;
	} Cases[] = {
		{"[libdefaults]\n\tdefault_realm = VEL.TEST\n\tclockskew = 1\n", 1},
		{"[libdefaults]\n clockskew=600\r\n", 600},
		{"[libdefaults]\n clockskew = 5m\n", 300},
		{"[libdefaults]\n clockskew = 1h30m10s\n", 5410},
		{"[libdefaults]\n clockskew = 1h30\n", -1},
		{"[libdefaults]\n clockskew = soon\n", -1},
		{"[libdefaults]\n clockskew = \n", -1},
		{"[libdefaults]\n default_realm = VEL.TEST\n", -1},
		{"[realms]\n VEL.TEST = {\n  clockskew = 7\n }\n[libdefaults]\n ticket_lifetime = 1d\n", -1},
		{"[libdefaults]\n# clockskew = 9\n clockskew = 8\n", 8},
		{"[kdcdefaults]\n clockskew = 9\n", -1},
		{"", -1},
	};
	for (auto const &Case : Cases)
		EXPECT_EQ(fg_ParseClockSkew(Case.m_pText), Case.m_Skew) << Case.m_pText;
	// A configuration that cannot be read leaves the usual skew.
	EXPECT_EQ(fg_ClockSkew("/nonexistent/krb5.conf"), mc_DefaultClockSkewSeconds);
}

TEST(KerberosFiles, KeytabEntriesHolesAndVersions)
{
	// Keytab strings have a 16-bit length in front, high byte first, and no terminator.
	auto fCounted = [](std::string const &_Text) { return fg_Cat({{uint8_t(_Text.size() >> 8), uint8_t(_Text.size())}, fg_Text(_Text)}); };
	// Builds one entry: component count, realm, components, name type, timestamp, 8-bit version,
	// encryption type, key length and key. The count of 2 covers the components and leaves out the
	// realm.
	auto fEntry = [&](uint8_t _Version8, uint32_t _Version32, bool _bWithVersion32, uint16_t _EncType, uint8_t _KeyByte) {
		CBytes Body = fg_Cat({{0, 2}, fCounted("VEL.TEST"), fCounted("HTTP"), fCounted("localhost"), {0, 0, 0, 1}, {0, 0, 0, 0}, {_Version8},
			{uint8_t(_EncType >> 8), uint8_t(_EncType)}, {0, 32}, CBytes(32, _KeyByte)});
		// No flag announces the 32-bit version. A reader can tell that it is there only by the
		// bytes left between the key and the end given by the entry's size.
		if (_bWithVersion32)
			Body = fg_Cat({Body, {uint8_t(_Version32 >> 24), uint8_t(_Version32 >> 16), uint8_t(_Version32 >> 8), uint8_t(_Version32)}});
		// Counts the body without these four bytes themselves. It is read as a signed number,
		// which is how a hole can be marked by a negative size.
		uint32_t Size = uint32_t(Body.size());
		return fg_Cat({{uint8_t(Size >> 24), uint8_t(Size >> 16), uint8_t(Size >> 8), uint8_t(Size)}, Body});
	};
	CBytes Hole = {0xFF, 0xFF, 0xFF, 0xFC, 0, 0, 0, 0};  // size -4, then 4 bytes of nothing
	// The hole stands between two entries, so the second is found only if the reader skips exactly
	// four bytes. Its 8-bit version says 1 and its 32-bit version says 300, a number that does not
	// fit in 8 bits, so the result shows which field was used.
	CBytes File = fg_Cat({{5, 2}, fEntry(2, 0, false, 18, 1), Hole, fEntry(1, 300, true, 17, 2)});
	std::vector<CKeytabEntry> Entries;
	std::string Error;
	ASSERT_TRUE(fg_ParseKeytab(File.data(), File.size(), Entries, Error)) << Error;
	ASSERT_EQ(Entries.size(), 2u);
	EXPECT_EQ(Entries[0].f_Principal(), "HTTP/localhost@VEL.TEST");
	EXPECT_EQ(Entries[0].m_KeyVersion, 2u);
	EXPECT_EQ(Entries[0].m_EncType, 18);
	EXPECT_EQ(Entries[1].m_KeyVersion, 300u);  // the 32-bit version wins
	EXPECT_EQ(Entries[1].m_Key, CBytes(32, 2));

	// Starts at 2 because the first two bytes are the format version. The borders lie at 2, at 80
	// after the first entry (4 + 74 bytes) and at 88 after the hole. Entries still holds two from
	// the full parse, so a cut that parses must also have cleared the list.
	for (size_t Length = 2; Length < File.size(); ++Length)
	{
		bool bParsed = fg_ParseKeytab(File.data(), Length, Entries, Error);
		// Only a cut exactly between entries parses (with fewer entries).
		if (bParsed)
			EXPECT_LT(Entries.size(), 2u) << Length;
		else
			EXPECT_FALSE(Error.empty()) << Length;
	}
	CBytes Old = {5, 1, 0, 0};
	EXPECT_FALSE(fg_ParseKeytab(Old.data(), Old.size(), Entries, Error));
	EXPECT_EQ(Error, "keytab version 1 is not supported");
}

// Versions 3 and 4 hold the principal in the same form, but version 4 has a header with a 16-bit
// length ahead of it, which must be skipped by that length. The lengths and counts in the file are
// checked against its size: a header of 200 with 12 bytes there, or a count of 0xFFFFFFFF
// components, ends in an error.
TEST(KerberosFiles, CacheDefaultPrincipal)
{
	// Strings in the cache have a 32-bit length, unlike the 16 bits of a keytab. Only its low byte
	// is filled in, which limits the texts here to 255 bytes.
	auto fCounted = [](std::string const &_Text) { return fg_Cat({{0, 0, 0, uint8_t(_Text.size())}, fg_Text(_Text)}); };
	// Name type, then the component count, then the realm. As in the keytab the realm is not
	// counted, so 2 stands for "alice" and "admin"; a count of 0 with a realm is the case without
	// a default principal.
	CBytes Principal = fg_Cat({{0, 0, 0, 1}, {0, 0, 0, 2}, fCounted("VEL.TEST"), fCounted("alice"), fCounted("admin")});
	struct CCase
	{
		CBytes m_File;
		bool m_bValid;
		std::string m_Result;
	} Cases[] = {
		{fg_Cat({{5, 4, 0, 12}, CBytes(12, 0), Principal}), true, "alice/admin@VEL.TEST"},
		{fg_Cat({{5, 3}, Principal}), true, "alice/admin@VEL.TEST"},
		{fg_Cat({{5, 4, 0, 12}, CBytes(12, 0), {0, 0, 0, 1, 0, 0, 0, 0}, fCounted("VEL.TEST")}), false, "credentials cache without a default principal"},
		{fg_Cat({{5, 4, 0, 200}, CBytes(12, 0)}), false, "credentials cache header truncated"},
		{fg_Cat({{5, 4, 0, 0}, {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, fCounted("VEL.TEST")}), false, "credentials cache principal truncated"},
		{{5, 2, 0, 0}, false, "credentials cache version 2 is not supported"},
		{{4}, false, "not a credentials cache"},
	};
	for (auto const &Case : Cases)
	{
		std::string Result, Error;
		EXPECT_EQ(fg_ParseCachePrincipal(Case.m_File.data(), Case.m_File.size(), Result, Error), Case.m_bValid);
		// Compares the principal or the error, whichever the case expects.
		EXPECT_EQ(Case.m_bValid ? Result : Error, Case.m_Result);
	}
}
