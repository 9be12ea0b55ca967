// The client principal of an accepted AP-REQ (see the header).

#include "authintegration/sspi/kerberos/ticket_name.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "authintegration/sspi/kerberos/der_reader.h"
#include "authintegration/sspi/kerberos/kerberos_enctypes.h"

namespace NAuthIntegration::NKerberos
{
	namespace
	{
		// 1.2.840.113554.1.2.2 (Kerberos 5), 1.2.840.48018.1.2.2 (the same as another vendor names it) and
		// 1.3.6.1.5.5.2 (SPNEGO), as DER OID contents.
		constexpr uint8_t mc_KerberosOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
		constexpr uint8_t mc_KerberosVendorOid[] = {0x2A, 0x86, 0x48, 0x82, 0xF7, 0x12, 0x01, 0x02, 0x02};
		constexpr uint8_t mc_SpnegoOid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
		constexpr uint8_t mc_ApReqTag = fg_DerApplication(14);
		constexpr uint8_t mc_ApRepTag = fg_DerApplication(15);
		constexpr uint8_t mc_NegTokenRespTag = fg_DerContext(1);
		// The framings a token may still have around its Kerberos message: SPNEGO outermost, then the
		// GSS-API one, then none.
		constexpr int mc_AllowSpnego = 1;
		constexpr int mc_AllowGss = 2;
		// A SPNEGO first guess is read whatever mechanism it is offered for (looking for AP-REQs, not
		// naming anyone).
		constexpr int mc_AnyFirstGuess = 4;
		constexpr uint32_t mc_UsageTicket = 2;
		constexpr uint32_t mc_UsageAuthenticator = 11;

		bool fg_OidIs(CDerElement const &_Oid, uint8_t const *_pExpected, size_t _Length)
		{
			return _Oid.m_Length == _Length && memcmp(_Oid.m_pData, _pExpected, _Length) == 0;
		}

		bool fg_IsKerberosOid(CDerElement const &_Oid)
		{
			return fg_OidIs(_Oid, mc_KerberosOid, sizeof(mc_KerberosOid)) || fg_OidIs(_Oid, mc_KerberosVendorOid, sizeof(mc_KerberosVendorOid));
		}

		// The Kerberos message inside the framings of a token: its element, whose bytes start at
		// o_pMessage (tag included) and run o_MessageLength bytes.
		bool fg_KerberosMessage(uint8_t const *_pToken, size_t _Length, CDerElement &o_Message, uint8_t const *&o_pMessage, size_t &o_MessageLength,
			std::string &o_Error, int _Allowed)
		{
			CDerReader Token(_pToken, _Length);
			CDerElement Outer;
			if (!Token.f_Next(Outer, o_Error))
			{
				o_Error = "token: " + o_Error;
				return false;
			}
			if (Outer.m_Tag == mc_ApReqTag || Outer.m_Tag == mc_ApRepTag)
			{
				o_Message = Outer;
				o_pMessage = _pToken;
				o_MessageLength = size_t(Outer.m_pData + Outer.m_Length - _pToken);
				return true;
			}
			if (Outer.m_Tag == mc_NegTokenRespTag && (_Allowed & mc_AllowSpnego))
			{
				// NegTokenResp: SEQUENCE { [0] negState, [1] supportedMech, [2] responseToken, [3] mechListMIC }
				CDerReader RespReader(Outer);
				CDerElement Resp, ResponseToken, Octets;
				if (!RespReader.f_Expect(mc_DerSequence, "NegTokenResp", Resp, o_Error))
					return false;
				CDerReader Fields(Resp);
				if (!Fields.f_Find(fg_DerContext(2), "SPNEGO responseToken", ResponseToken, o_Error))
					return false;
				CDerReader OctetsReader(ResponseToken);
				if (!OctetsReader.f_Expect(mc_DerOctetString, "SPNEGO responseToken", Octets, o_Error))
					return false;
				return fg_KerberosMessage(Octets.m_pData, Octets.m_Length, o_Message, o_pMessage, o_MessageLength, o_Error, mc_AllowGss);
			}
			if (Outer.m_Tag != fg_DerApplication(0) || !_Allowed)
			{
				o_Error = _Allowed ? "token is neither a GSS-API token nor a Kerberos message" : "Kerberos token does not hold a Kerberos message";
				return false;
			}
			CDerReader Inner(Outer);
			CDerElement Oid;
			if (!Inner.f_Expect(mc_DerOid, "token mechanism", Oid, o_Error))
				return false;
			uint8_t const *pRest = Oid.m_pData + Oid.m_Length;
			size_t RestLength = size_t(Outer.m_pData + Outer.m_Length - pRest);
			if (fg_IsKerberosOid(Oid))
			{
				// Token id 01 00 (AP-REQ) or 02 00 (AP-REP); the message must agree with it.
				if (RestLength < 2 || (pRest[0] != 0x01 && pRest[0] != 0x02) || pRest[1] != 0x00)
				{
					o_Error = "Kerberos token is neither an AP-REQ nor an AP-REP";
					return false;
				}
				uint8_t Expected = pRest[0] == 0x01 ? mc_ApReqTag : mc_ApRepTag;
				if (!fg_KerberosMessage(pRest + 2, RestLength - 2, o_Message, o_pMessage, o_MessageLength, o_Error, 0))
					return false;
				if (o_Message.m_Tag != Expected)
				{
					o_Error = "Kerberos token id does not match its message";
					return false;
				}
				return true;
			}
			if (!fg_OidIs(Oid, mc_SpnegoOid, sizeof(mc_SpnegoOid)) || !(_Allowed & mc_AllowSpnego))
			{
				o_Error = "token of another mechanism";
				return false;
			}
			// NegTokenInit: [0] { SEQUENCE { [0] mechTypes, [1] reqFlags, [2] mechToken, [3] mechListMIC } }
			CDerElement Choice, Init, MechTypes, MechList, FirstMech, MechToken, Octets;
			if (!Inner.f_Expect(fg_DerContext(0), "SPNEGO token", Choice, o_Error))
				return false;
			CDerReader ChoiceReader(Choice);
			if (!ChoiceReader.f_Expect(mc_DerSequence, "NegTokenInit", Init, o_Error))
				return false;
			CDerReader InitReader(Init);
			if (!InitReader.f_Expect(fg_DerContext(0), "SPNEGO mechTypes", MechTypes, o_Error))
				return false;
			CDerReader MechTypesReader(MechTypes);
			if (!MechTypesReader.f_Expect(mc_DerSequence, "SPNEGO mechTypes", MechList, o_Error))
				return false;
			CDerReader MechListReader(MechList);
			if (!MechListReader.f_Expect(mc_DerOid, "SPNEGO mechTypes", FirstMech, o_Error))
				return false;
			// The first-guess token belongs to the first mechanism: any other is never read by a Kerberos
			// acceptor, so it is not read here either.
			if (!fg_IsKerberosOid(FirstMech) && !(_Allowed & mc_AnyFirstGuess))
			{
				o_Error = "SPNEGO first-guess token is not for Kerberos";
				return false;
			}
			if (!InitReader.f_Find(fg_DerContext(2), "SPNEGO mechToken", MechToken, o_Error))
				return false;
			CDerReader MechReader(MechToken);
			if (!MechReader.f_Expect(mc_DerOctetString, "SPNEGO mechToken", Octets, o_Error))
				return false;
			return fg_KerberosMessage(Octets.m_pData, Octets.m_Length, o_Message, o_pMessage, o_MessageLength, o_Error, mc_AllowGss);
		}

		bool fg_String(CDerElement const &_Field, char const *_pWhat, std::string &o_Text, std::string &o_Error)
		{
			CDerReader Reader(_Field);
			CDerElement Text;
			if (!Reader.f_Expect(mc_DerGeneralString, _pWhat, Text, o_Error))
				return false;
			o_Text.assign(reinterpret_cast<char const *>(Text.m_pData), Text.m_Length);
			return true;
		}

		// The components of a PrincipalName field and their "/"-joined form.
		bool fg_PrincipalName(CDerElement const &_Field, char const *_pWhat, std::vector<std::string> &o_Components, std::string &o_Name,
			std::string &o_Error)
		{
			CDerReader Reader(_Field);
			CDerElement Sequence, Strings;
			if (!Reader.f_Expect(mc_DerSequence, _pWhat, Sequence, o_Error))
				return false;
			CDerReader Fields(Sequence);
			if (!Fields.f_Find(fg_DerContext(1), _pWhat, Strings, o_Error))
				return false;
			CDerReader StringsReader(Strings);
			CDerElement List;
			if (!StringsReader.f_Expect(mc_DerSequence, _pWhat, List, o_Error))
				return false;
			CDerReader Items(List);
			o_Components.clear();
			o_Name.clear();
			while (!Items.f_AtEnd())
			{
				CDerElement Item;
				if (!Items.f_Expect(mc_DerGeneralString, _pWhat, Item, o_Error))
					return false;
				o_Components.emplace_back(reinterpret_cast<char const *>(Item.m_pData), Item.m_Length);
				if (o_Components.size() > 1)
					o_Name += "/";
				// As Kerberos writes a principal: an enterprise name's own "@" stays apart from the realm's.
				for (char Char : o_Components.back())
				{
					if (Char == '/' || Char == '@' || Char == '\\')
						o_Name += '\\';
					o_Name += Char;
				}
			}
			if (o_Components.empty())
			{
				o_Error = std::string(_pWhat) + ": empty";
				return false;
			}
			return true;
		}

		bool fg_PrincipalName(CDerElement const &_Field, char const *_pWhat, std::string &o_Name, std::string &o_Error)
		{
			std::vector<std::string> Components;
			return fg_PrincipalName(_Field, _pWhat, Components, o_Name, o_Error);
		}

		bool fg_IntegerField(CDerElement const &_Field, char const *_pWhat, int64_t &o_Value, std::string &o_Error)
		{
			CDerReader Reader(_Field);
			CDerElement Integer;
			if (!Reader.f_Expect(mc_DerInteger, _pWhat, Integer, o_Error))
				return false;
			if (!fg_DerInteger(Integer, o_Value, o_Error))
			{
				o_Error = std::string(_pWhat) + ": " + o_Error;
				return false;
			}
			return true;
		}

		bool fg_TimeField(CDerElement const &_Field, char const *_pWhat, int64_t &o_Seconds, std::string &o_Error)
		{
			CDerReader Reader(_Field);
			CDerElement Time;
			if (!Reader.f_Expect(mc_DerGeneralizedTime, _pWhat, Time, o_Error))
				return false;
			if (!fg_ParseKerberosTime(std::string(reinterpret_cast<char const *>(Time.m_pData), Time.m_Length), o_Seconds))
			{
				o_Error = std::string(_pWhat) + ": not a Kerberos time";
				return false;
			}
			return true;
		}

		// EncryptedData: its etype, key version (-1 without one) and cipher.
		bool fg_EncryptedData(CDerElement const &_Field, char const *_pWhat, int64_t &o_EncType, int64_t &o_KeyVersion, CDerElement &o_Cipher,
			std::string &o_Error)
		{
			CDerReader Reader(_Field);
			CDerElement Sequence;
			if (!Reader.f_Expect(mc_DerSequence, _pWhat, Sequence, o_Error))
				return false;
			CDerReader Fields(Sequence);
			bool bHaveEncType = false, bHaveCipher = false;
			o_KeyVersion = -1;
			while (!Fields.f_AtEnd())
			{
				CDerElement Field;
				if (!Fields.f_Next(Field, o_Error))
				{
					o_Error = std::string(_pWhat) + ": " + o_Error;
					return false;
				}
				if (Field.m_Tag == fg_DerContext(0))
				{
					if (!fg_IntegerField(Field, _pWhat, o_EncType, o_Error))
						return false;
					bHaveEncType = true;
				}
				else if (Field.m_Tag == fg_DerContext(1))
				{
					if (!fg_IntegerField(Field, _pWhat, o_KeyVersion, o_Error))
						return false;
				}
				else if (Field.m_Tag == fg_DerContext(2))
				{
					CDerReader CipherReader(Field);
					if (!CipherReader.f_Expect(mc_DerOctetString, _pWhat, o_Cipher, o_Error))
						return false;
					bHaveCipher = true;
				}
			}
			if (!bHaveEncType || !bHaveCipher)
			{
				o_Error = std::string(_pWhat) + ": etype or cipher missing";
				return false;
			}
			if (!fg_EncTypeKeyLength(int32_t(o_EncType)))
			{
				o_Error = std::string(_pWhat) + ": " + fg_EncTypeName(int32_t(o_EncType)) + " is not supported";
				return false;
			}
			return true;
		}

		// The ticket's enc-part opened with the service's keys of its type, its key version first.
		bool fg_OpenTicket(CDerElement const &_EncPart, std::vector<CKeytabEntry> const &_Keys, CBytes &o_Plain, int32_t &o_EncType, std::string &o_Error)
		{
			int64_t EncType = 0, KeyVersion = -1;
			CDerElement Cipher;
			if (!fg_EncryptedData(_EncPart, "ticket enc-part", EncType, KeyVersion, Cipher, o_Error))
				return false;
			o_EncType = int32_t(EncType);
			std::vector<CKeytabEntry const *> Candidates;
			for (int iPass = 0; iPass < 2; ++iPass)
			{
				for (auto const &Key : _Keys)
				{
					bool bVersionMatch = KeyVersion >= 0 && Key.m_KeyVersion == uint32_t(KeyVersion);
					if (Key.m_EncType == int32_t(EncType) && (iPass == 0) == bVersionMatch)
						Candidates.push_back(&Key);
				}
			}
			if (Candidates.empty())
			{
				o_Error = "no service key of encryption type " + std::to_string(EncType) + " in the keytab";
				return false;
			}
			std::string DecryptError;
			for (auto const *pKey : Candidates)
			{
				if (fg_DecryptWithType(int32_t(EncType), pKey->m_Key, mc_UsageTicket, Cipher.m_pData, Cipher.m_Length, o_Plain, DecryptError))
					return true;
			}
			o_Error = "ticket cannot be decrypted with the service's keys: " + DecryptError;
			return false;
		}

		struct CTicketPart
		{
			int32_t m_KeyType = 0;
			CBytes m_SessionKey;
			std::vector<std::string> m_ClientComponents;
		};

		bool fg_ReadTicketPart(CBytes const &_Plain, CTicketPart &o_Part, CTicketClient &o_Client, std::string &o_Error)
		{
			CDerReader PartReader(_Plain.data(), _Plain.size());
			CDerElement Part, PartSequence, KeyField, ClientRealm, ClientName;
			if (!PartReader.f_Expect(fg_DerApplication(3), "EncTicketPart", Part, o_Error))
				return false;
			CDerReader PartInner(Part);
			if (!PartInner.f_Expect(mc_DerSequence, "EncTicketPart", PartSequence, o_Error))
				return false;
			CDerReader PartFields(PartSequence);
			if (!PartFields.f_Find(fg_DerContext(1), "ticket session key", KeyField, o_Error)
				|| !PartFields.f_Find(fg_DerContext(2), "ticket crealm", ClientRealm, o_Error) || !fg_String(ClientRealm, "ticket crealm", o_Client.m_Realm, o_Error)
				|| !PartFields.f_Find(fg_DerContext(3), "ticket cname", ClientName, o_Error)
				|| !fg_PrincipalName(ClientName, "ticket cname", o_Part.m_ClientComponents, o_Client.m_Name, o_Error))
				return false;

			// EncryptionKey ::= SEQUENCE { [0] keytype, [1] keyvalue }
			CDerReader KeyReader(KeyField);
			CDerElement KeySequence, KeyType, KeyValue, KeyOctets;
			int64_t Type = 0;
			if (!KeyReader.f_Expect(mc_DerSequence, "ticket session key", KeySequence, o_Error))
				return false;
			CDerReader KeyFields(KeySequence);
			if (!KeyFields.f_Find(fg_DerContext(0), "ticket session key type", KeyType, o_Error) || !fg_IntegerField(KeyType, "ticket session key type", Type, o_Error)
				|| !KeyFields.f_Find(fg_DerContext(1), "ticket session key value", KeyValue, o_Error))
				return false;
			CDerReader ValueReader(KeyValue);
			if (!ValueReader.f_Expect(mc_DerOctetString, "ticket session key value", KeyOctets, o_Error))
				return false;
			size_t KeyLength = fg_EncTypeKeyLength(int32_t(Type));
			if (!KeyLength || KeyOctets.m_Length != KeyLength)
			{
				o_Error = "ticket session key of type " + std::to_string(Type) + " is not supported";
				return false;
			}
			o_Client.m_SessionKeyType = int32_t(Type);
			o_Part.m_KeyType = int32_t(Type);
			o_Part.m_SessionKey.assign(KeyOctets.m_pData, KeyOctets.m_pData + KeyOctets.m_Length);

			// [4] transited, [5] authtime, [6] starttime OPTIONAL, [7] endtime.
			bool bAuthTime = false, bStartTime = false, bEndTime = false;
			int64_t AuthTime = 0;
			while (!PartFields.f_AtEnd() && !bEndTime)
			{
				CDerElement Field;
				if (!PartFields.f_Next(Field, o_Error))
				{
					o_Error = "EncTicketPart: " + o_Error;
					return false;
				}
				if (Field.m_Tag == fg_DerContext(5))
				{
					if (!fg_TimeField(Field, "ticket authtime", AuthTime, o_Error))
						return false;
					bAuthTime = true;
				}
				else if (Field.m_Tag == fg_DerContext(6))
				{
					if (!fg_TimeField(Field, "ticket starttime", o_Client.m_StartTime, o_Error))
						return false;
					bStartTime = true;
				}
				else if (Field.m_Tag == fg_DerContext(7))
				{
					if (!fg_TimeField(Field, "ticket endtime", o_Client.m_EndTime, o_Error))
						return false;
					bEndTime = true;
				}
			}
			if (!bAuthTime || !bEndTime)
			{
				o_Error = bAuthTime ? "ticket endtime: missing" : "ticket authtime: missing";
				return false;
			}
			if (!bStartTime)
				o_Client.m_StartTime = AuthTime;
			return true;
		}

		bool fg_ReadAuthenticator(CDerElement const &_Field, CTicketPart const &_Part, std::vector<std::string> &o_Components, std::string &o_Realm,
			int64_t &o_Time, std::string &o_Error)
		{
			int64_t EncType = 0, KeyVersion = -1;
			CDerElement Cipher;
			if (!fg_EncryptedData(_Field, "authenticator", EncType, KeyVersion, Cipher, o_Error))
				return false;
			if (EncType != _Part.m_KeyType)
			{
				o_Error = "authenticator is not sealed with the ticket's session key type";
				return false;
			}
			CBytes Plain;
			std::string DecryptError;
			if (!fg_DecryptWithType(_Part.m_KeyType, _Part.m_SessionKey, mc_UsageAuthenticator, Cipher.m_pData, Cipher.m_Length, Plain, DecryptError))
			{
				o_Error = "authenticator cannot be decrypted with the ticket's session key: " + DecryptError;
				return false;
			}
			CDerReader Reader(Plain.data(), Plain.size());
			CDerElement Outer, Sequence, Realm, Name, Time;
			if (!Reader.f_Expect(fg_DerApplication(2), "Authenticator", Outer, o_Error))
				return false;
			CDerReader Inner(Outer);
			if (!Inner.f_Expect(mc_DerSequence, "Authenticator", Sequence, o_Error))
				return false;
			CDerReader Fields(Sequence);
			std::string Joined;
			return Fields.f_Find(fg_DerContext(1), "authenticator crealm", Realm, o_Error) && fg_String(Realm, "authenticator crealm", o_Realm, o_Error)
				&& Fields.f_Find(fg_DerContext(2), "authenticator cname", Name, o_Error)
				&& fg_PrincipalName(Name, "authenticator cname", o_Components, Joined, o_Error)
				&& Fields.f_Find(fg_DerContext(5), "authenticator ctime", Time, o_Error) && fg_TimeField(Time, "authenticator ctime", o_Time, o_Error);
		}

		int64_t fg_DaysFromCivil(int64_t _Year, int64_t _Month, int64_t _Day)
		{
			_Year -= _Month <= 2;
			int64_t Era = (_Year >= 0 ? _Year : _Year - 399) / 400;
			int64_t YearOfEra = _Year - Era * 400;
			int64_t DayOfYear = (153 * (_Month + (_Month > 2 ? -3 : 9)) + 2) / 5 + _Day - 1;
			int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
			return Era * 146097 + DayOfEra - 719468;
		}
	}

	bool fg_ParseKerberosTime(std::string const &_Text, int64_t &o_Seconds)
	{
		if (_Text.size() != 15 || _Text[14] != 'Z')
			return false;
		int64_t Fields[6];
		int const Widths[6] = {4, 2, 2, 2, 2, 2};
		size_t Position = 0;
		for (int iField = 0; iField < 6; ++iField)
		{
			int64_t Value = 0;
			for (int i = 0; i < Widths[iField]; ++i, ++Position)
			{
				char Char = _Text[Position];
				if (Char < '0' || Char > '9')
					return false;
				Value = Value * 10 + (Char - '0');
			}
			Fields[iField] = Value;
		}
		static int const c_DaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
		if (Fields[1] < 1 || Fields[1] > 12 || Fields[2] < 1 || Fields[2] > c_DaysInMonth[Fields[1] - 1] || Fields[3] > 23 || Fields[4] > 59 || Fields[5] > 60)
			return false;
		o_Seconds = fg_DaysFromCivil(Fields[0], Fields[1], Fields[2]) * 86400 + Fields[3] * 3600 + Fields[4] * 60 + Fields[5];
		return true;
	}

	std::string fg_KerberosTimeText(int64_t _Seconds)
	{
		int64_t Days = _Seconds >= 0 ? _Seconds / 86400 : (_Seconds - 86399) / 86400;
		int64_t Rest = _Seconds - Days * 86400;
		// civil_from_days
		Days += 719468;
		int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
		int64_t DayOfEra = Days - Era * 146097;
		int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
		int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
		int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
		int64_t Day = DayOfYear - (153 * MonthIndex + 2) / 5 + 1;
		int64_t Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
		int64_t Year = YearOfEra + Era * 400 + (Month <= 2);
		char Text[32];
		snprintf(Text, sizeof(Text), "%04lld%02lld%02lld%02lld%02lld%02lldZ", (long long)Year, (long long)Month, (long long)Day, (long long)(Rest / 3600),
			(long long)(Rest / 60 % 60), (long long)(Rest % 60));
		return Text;
	}

	int64_t fg_UnixNow()
	{
		FILETIME Time;
		GetSystemTimeAsFileTime(&Time);
		uint64_t Ticks = uint64_t(Time.dwHighDateTime) << 32 | Time.dwLowDateTime;
		return int64_t(Ticks / 10000000ull) - 11644473600ll;
	}

	bool fg_FindApReq(uint8_t const *_pToken, size_t _Length, uint8_t const *&o_pApReq, size_t &o_ApReqLength, std::string &o_Error)
	{
		if (!_pToken || _Length == 0)
		{
			o_Error = "empty token";
			return false;
		}
		CDerElement Message;
		if (!fg_KerberosMessage(_pToken, _Length, Message, o_pApReq, o_ApReqLength, o_Error, mc_AllowSpnego | mc_AllowGss))
			return false;
		if (Message.m_Tag != mc_ApReqTag)
		{
			o_Error = "token holds no AP-REQ";
			return false;
		}
		return true;
	}

	namespace
	{
		// Whether the token's Kerberos message, as the framings allowed find it, has the tag.
		bool fg_HoldsMessage(uint8_t const *_pToken, size_t _Length, int _Allowed, uint8_t _Tag)
		{
			if (!_pToken || _Length == 0)
				return false;
			CDerElement Message;
			uint8_t const *pMessage = nullptr;
			size_t MessageLength = 0;
			std::string Error;
			return fg_KerberosMessage(_pToken, _Length, Message, pMessage, MessageLength, Error, _Allowed) && Message.m_Tag == _Tag;
		}
	}

	bool fg_CarriesApReq(uint8_t const *_pToken, size_t _Length)
	{
		return fg_HoldsMessage(_pToken, _Length, mc_AllowSpnego | mc_AllowGss | mc_AnyFirstGuess, mc_ApReqTag);
	}

	bool fg_HoldsApRep(uint8_t const *_pToken, size_t _Length)
	{
		return fg_HoldsMessage(_pToken, _Length, mc_AllowSpnego | mc_AllowGss, mc_ApRepTag);
	}

	namespace
	{
		// The unsealed fields of a token's AP-REQ: the ticket's realm, sname and enc-part, and the authenticator.
		struct CApReqFields
		{
			std::string m_ServiceRealm;
			std::string m_ServiceName;
			CDerElement m_EncPart;
			CDerElement m_Authenticator;
		};

		bool fg_ReadApReq(uint8_t const *_pToken, size_t _Length, CApReqFields &o_Fields, std::string &o_Error)
		{
			uint8_t const *pApReq = nullptr;
			size_t ApReqLength = 0;
			if (!fg_FindApReq(_pToken, _Length, pApReq, ApReqLength, o_Error))
				return false;

			// AP-REQ -> ticket and authenticator.
			CDerReader ApReqReader(pApReq, ApReqLength);
			CDerElement ApReq, ApReqSequence, TicketField, Ticket, TicketSequence;
			if (!ApReqReader.f_Expect(mc_ApReqTag, "AP-REQ", ApReq, o_Error))
				return false;
			CDerReader ApReqInner(ApReq);
			if (!ApReqInner.f_Expect(mc_DerSequence, "AP-REQ", ApReqSequence, o_Error))
				return false;
			CDerReader ApReqFields(ApReqSequence);
			CDerElement MessageType;
			int64_t Type = 0;
			if (!ApReqFields.f_Find(fg_DerContext(1), "AP-REQ msg-type", MessageType, o_Error) || !fg_IntegerField(MessageType, "AP-REQ msg-type", Type, o_Error))
				return false;
			if (Type != 14)
			{
				o_Error = "AP-REQ msg-type is " + std::to_string(Type);
				return false;
			}
			if (!ApReqFields.f_Find(fg_DerContext(3), "AP-REQ ticket", TicketField, o_Error)
				|| !ApReqFields.f_Find(fg_DerContext(4), "AP-REQ authenticator", o_Fields.m_Authenticator, o_Error))
				return false;
			CDerReader TicketOuter(TicketField);
			if (!TicketOuter.f_Expect(fg_DerApplication(1), "ticket", Ticket, o_Error))
				return false;
			CDerReader TicketInner(Ticket);
			if (!TicketInner.f_Expect(mc_DerSequence, "ticket", TicketSequence, o_Error))
				return false;

			CDerReader TicketFields(TicketSequence);
			CDerElement RealmField, ServiceField;
			return TicketFields.f_Find(fg_DerContext(1), "ticket realm", RealmField, o_Error)
				&& fg_String(RealmField, "ticket realm", o_Fields.m_ServiceRealm, o_Error)
				&& TicketFields.f_Find(fg_DerContext(2), "ticket sname", ServiceField, o_Error)
				&& fg_PrincipalName(ServiceField, "ticket sname", o_Fields.m_ServiceName, o_Error)
				&& TicketFields.f_Find(fg_DerContext(3), "ticket enc-part", o_Fields.m_EncPart, o_Error);
		}

		std::string fg_JoinPrincipals(std::vector<std::string> const &_Principals)
		{
			std::string List;
			for (auto const &Principal : _Principals)
				List += (List.empty() ? "" : ", ") + Principal;
			return List.empty() ? "nobody" : List;
		}
	}

	bool fg_TicketService(uint8_t const *_pToken, size_t _Length, CTicketService &o_Ticket, std::string &o_Error)
	{
		o_Ticket = CTicketService();
		CApReqFields Fields;
		if (!fg_ReadApReq(_pToken, _Length, Fields, o_Error))
			return false;
		int64_t EncType = 0, KeyVersion = -1;
		CDerElement Cipher;
		if (!fg_EncryptedData(Fields.m_EncPart, "ticket enc-part", EncType, KeyVersion, Cipher, o_Error))
			return false;
		o_Ticket.m_Principal = Fields.m_ServiceName + "@" + Fields.m_ServiceRealm;
		o_Ticket.m_EncType = int32_t(EncType);
		o_Ticket.m_KeyVersion = KeyVersion;
		return true;
	}

	std::string fg_KeytabLack(std::vector<CKeytabEntry> const &_Keys, CTicketService const &_Ticket)
	{
		std::vector<std::string> Others;
		std::vector<CKeytabEntry const *> Own;
		for (auto const &Key : _Keys)
		{
			std::string Principal = Key.f_Principal();
			if (Principal == _Ticket.m_Principal)
				Own.push_back(&Key);
			else if (std::find(Others.begin(), Others.end(), Principal) == Others.end())
				Others.push_back(Principal);
		}
		if (Own.empty())
			return "holds no keys for " + _Ticket.m_Principal + ", the principal of the ticket (it holds keys for " + fg_JoinPrincipals(Others) + ")";
		std::string Types;
		bool bType = false, bVersion = false;
		std::vector<int32_t> Seen;
		for (auto const *pKey : Own)
		{
			if (std::find(Seen.begin(), Seen.end(), pKey->m_EncType) == Seen.end())
			{
				Seen.push_back(pKey->m_EncType);
				Types += (Types.empty() ? "" : ", ") + std::to_string(pKey->m_EncType);
			}
			if (pKey->m_EncType == _Ticket.m_EncType)
			{
				bType = true;
				bVersion = bVersion || _Ticket.m_KeyVersion < 0 || pKey->m_KeyVersion == uint32_t(_Ticket.m_KeyVersion);
			}
		}
		if (!bType)
			return "holds no key of encryption type " + std::to_string(_Ticket.m_EncType) + " (" + fg_EncTypeName(_Ticket.m_EncType) + "), the ticket's, for "
				+ _Ticket.m_Principal + " (it holds types " + Types + ")";
		if (!bVersion)
		{
			std::string Versions;
			for (auto const *pKey : Own)
			{
				if (pKey->m_EncType == _Ticket.m_EncType)
					Versions += (Versions.empty() ? "" : ", ") + std::to_string(pKey->m_KeyVersion);
			}
			return "holds no key of version " + std::to_string(_Ticket.m_KeyVersion) + ", the ticket's, for " + _Ticket.m_Principal
				+ " (it holds versions " + Versions + "): the account's password changed since the keytab was exported";
		}
		return {};
	}

	bool fg_ClientFromToken(uint8_t const *_pToken, size_t _Length, std::vector<CKeytabEntry> const &_Keys, CTicketChecks const &_Checks,
		CTicketClient &o_Client, std::string &o_Error)
	{
		o_Client = CTicketClient();
		CApReqFields Fields;
		if (!fg_ReadApReq(_pToken, _Length, Fields, o_Error))
			return false;
		o_Client.m_ServiceRealm = Fields.m_ServiceRealm;
		o_Client.m_ServiceName = Fields.m_ServiceName;
		CDerElement const &EncPartField = Fields.m_EncPart;
		CDerElement const &AuthenticatorField = Fields.m_Authenticator;

		// The sname is outside the sealed part: a ticket is read only with the keys of the principal it
		// names, so a ticket renamed to another principal of the keytab does not open.
		std::string Service = o_Client.m_ServiceName + "@" + o_Client.m_ServiceRealm;
		if (!_Checks.m_ServicePrincipal.empty() && Service != _Checks.m_ServicePrincipal)
		{
			o_Error = "ticket is for " + Service + ", not for the service's principal " + _Checks.m_ServicePrincipal;
			return false;
		}
		std::vector<CKeytabEntry> ServiceKeys;
		std::vector<std::string> Held;
		for (auto const &Key : _Keys)
		{
			std::string Principal = Key.f_Principal();
			if (Principal == Service)
				ServiceKeys.push_back(Key);
			else if (std::find(Held.begin(), Held.end(), Principal) == Held.end())
				Held.push_back(Principal);
		}
		if (ServiceKeys.empty())
		{
			o_Error = "ticket is for " + Service + ", for which the keytab holds no keys (it holds keys for " + fg_JoinPrincipals(Held) + ")";
			return false;
		}

		CBytes Plain;
		CTicketPart Part;
		if (!fg_OpenTicket(EncPartField, ServiceKeys, Plain, o_Client.m_TicketEncType, o_Error) || !fg_ReadTicketPart(Plain, Part, o_Client, o_Error))
			return false;

		// The ticket's times, with the realm's skew.
		if (o_Client.m_StartTime - _Checks.m_ClockSkew > _Checks.m_Now)
		{
			o_Error = "ticket not valid before " + fg_KerberosTimeText(o_Client.m_StartTime);
			return false;
		}
		if (o_Client.m_EndTime + _Checks.m_ClockSkew < _Checks.m_Now)
		{
			o_Error = "ticket expired at " + fg_KerberosTimeText(o_Client.m_EndTime);
			return false;
		}

		// The authenticator: the same client, now.
		std::vector<std::string> Components;
		std::string Realm;
		if (!fg_ReadAuthenticator(AuthenticatorField, Part, Components, Realm, o_Client.m_AuthenticatorTime, o_Error))
			return false;
		if (Realm != o_Client.m_Realm || Components != Part.m_ClientComponents)
		{
			o_Error = "authenticator names another client than the ticket";
			return false;
		}
		int64_t Offset = o_Client.m_AuthenticatorTime - _Checks.m_Now;
		if (Offset > _Checks.m_ClockSkew || -Offset > _Checks.m_ClockSkew)
		{
			o_Error = "authenticator time " + fg_KerberosTimeText(o_Client.m_AuthenticatorTime) + " is outside the clock skew of "
				+ std::to_string(_Checks.m_ClockSkew) + " s";
			return false;
		}
		o_Error.clear();
		return true;
	}
}
