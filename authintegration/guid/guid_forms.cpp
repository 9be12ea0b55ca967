#include "authintegration/guid/guid_forms.h"

#include "vel/format/format.h"
#include "vel/format/parse.h"
#include "vel/str/str_compare.h"
#include "vel/storage/base64.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr mint mc_BracedLength = 38;

		bool fg_IsBraced(CStr const &_Text)
		{
			return _Text.f_GetLen() == mc_BracedLength;
		}
	}

	bool fg_GUIDBytes(CStr const &_Text, uint8_t (&o_Bytes)[16])
	{
		if (!fg_IsBraced(_Text))
			return false;
		// Each group keeps 0 when the match stops before it: a malformed text still yields 16 bytes.
		unsigned int Data1 = 0;
		unsigned short Data2 = 0;
		unsigned short Data3 = 0;
		unsigned short Data4 = 0;
		long long Data5 = 0;
		NVel::NStr::CStrParse Parse("{{{nfh}-{nfh}-{nfh}-{nfh}-{nfh}}");
		Parse.f_AddArgument(Data1);
		Parse.f_AddArgument(Data2);
		Parse.f_AddArgument(Data3);
		Parse.f_AddArgument(Data4);
		Parse.f_AddArgument(Data5);
		mint nFields = 0;
		Parse.f_Parse(_Text.f_GetStr(), nFields);

		for (int i = 0; i < 4; ++i)
			o_Bytes[i] = uint8_t(Data1 >> (8 * i));
		o_Bytes[4] = uint8_t(Data2);
		o_Bytes[5] = uint8_t(Data2 >> 8);
		o_Bytes[6] = uint8_t(Data3);
		o_Bytes[7] = uint8_t(Data3 >> 8);
		uint64_t Tail = (uint64_t(Data4) << 48) | uint64_t(Data5);
		for (int i = 0; i < 8; ++i)
			o_Bytes[8 + i] = uint8_t(Tail >> (8 * (7 - i)));
		return true;
	}

	CStr fg_ParseGUID(CStr _Text)
	{
		uint8_t Bytes[16];
		if (!fg_GUIDBytes(_Text, Bytes))
			return mc_pInvalidGUID;
		return NVel::NDataProcessing::fg_Base64Encode(Bytes, 16);
	}

	CStr fg_GUIDTextBase64(CStr _Text, bool _bUpper)
	{
		if (!fg_IsBraced(_Text))
			return mc_pInvalidGUID;
		return NVel::NDataProcessing::fg_Base64Encode(_bUpper ? _Text.f_UpperCase() : _Text);
	}

	CStr fg_GUIDInnerTextBase64(CStr _Text, bool _bUpper)
	{
		if (!fg_IsBraced(_Text))
			return mc_pInvalidGUID;
		CStr Inner = _Text.f_Extract(1, mc_BracedLength - 2);
		return NVel::NDataProcessing::fg_Base64Encode(_bUpper ? Inner.f_UpperCase() : Inner);
	}

	CStr fg_GUIDHexBase64(CStr _Text, bool _bUpper)
	{
		uint8_t Bytes[16];
		if (!fg_GUIDBytes(_Text, Bytes))
			return mc_pInvalidGUID;
		CStr Hex;
		for (uint8_t Byte : Bytes)
			fg_AppendHexByte(Hex, Byte);
		return NVel::NDataProcessing::fg_Base64Encode(_bUpper ? Hex.f_UpperCase() : Hex);
	}

	CStr fg_GUIDDoubleBase64(CStr _Text)
	{
		if (!fg_IsBraced(_Text))
			return mc_pInvalidGUID;
		return NVel::NDataProcessing::fg_Base64Encode(fg_ParseGUID(_Text));
	}

	void fg_AppendHexByte(CStr &io_String, uint8_t _Byte)
	{
		unsigned int Value = _Byte;
		NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format("{nfh,sj2,sf0}");
		Format.f_AddArgument(Value);
		io_String += Format.f_GetStr();
	}

	NVel::NContainer::TCVector<CWStr> fg_SplitSemicolonList(CWStr _Text)
	{
		NVel::NContainer::TCVector<CWStr> Pieces;
		while (!_Text.f_IsEmpty())
			Pieces.f_Insert(NVel::NStr::fg_GetStrSep(_Text, ";"));
		return Pieces;
	}
}
