// The decisions of a login that need no peer; the rules are in the header.

#include "authintegration/login/login_rules.h"

#include "authintegration/guid/guid_forms.h"
#include "vel/format/format.h"
#include "vel/str/str_codec.h"

#include <cstring>
#include <string>

namespace NAuthIntegration
{
	namespace
	{
		// Log texts that administrators filter on: keep them as they are.
		constexpr char const *mc_pNoEntry = "User with GUID {} does not exist";
		constexpr char const *mc_pUnpaired = "User with GUID {} has no matching Corvane user";
		constexpr char const *mc_pLocked = "User with GUID {} is locked for use. Reason: ";
		constexpr char const *mc_pGuest = "User with GUID {} is a guest user in Corvane database.";
		constexpr char const *mc_pDisabled = "User with GUID {} is not enabled in Corvane";
		// Follows the text above (or the unpaired one) when the directory itself disables the account: the
		// synchronisation creates no user for it and disables the one it had, so that is the cause.
		constexpr char const *mc_pDisabledInDirectory = ": the account is disabled in the directory";

		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		CStr fg_Fill(char const *_pPattern, CStr const &_Argument)
		{
			CFormat Format(_pPattern);
			Format.f_AddArgument(_Argument);
			return Format.f_GetStr();
		}

		bool fg_IsBlank(char _Char)
		{
			return _Char == ' ' || _Char == '\t' || _Char == '\b' || _Char == '\r' || _Char == '\n';
		}

		CStr fg_TrimBlanks(CStr const &_Text)
		{
			char const *pText = _Text.f_GetStr();
			mint Start = 0;
			mint End = _Text.f_GetLen();
			while (Start < End && fg_IsBlank(pText[Start]))
				++Start;
			while (End > Start && fg_IsBlank(pText[End - 1]))
				--End;
			return _Text.f_Extract(Start, End - Start);
		}

		// Each byte through the map, NULs included.
		template <typename t_FMap>
		CStr fg_MapBytes(CStr const &_Text, t_FMap &&_fMap)
		{
			std::string Bytes(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
			for (char &Char : Bytes)
				Char = char(_fMap((unsigned char)Char));
			CStr Result;
			Result.f_AddStr(Bytes.data(), mint(Bytes.size()), _Text.f_GetType());
			return Result;
		}

		// A to Z and 0xC0 to 0xDF down to lower case, as the table's keys were written.
		CStr fg_LowerKey(CStr const &_Text)
		{
			return fg_MapBytes(_Text, [](unsigned char _Char) {
				return (_Char >= 'A' && _Char <= 'Z') || (_Char >= 0xC0 && _Char <= 0xDF) ? _Char + 32 : _Char;
			});
		}
	}

	bool fg_FindUserByGUIDForms(ICUserDirectory &_Users, CStr const &_GUIDText, CDirectoryUser &o_User)
	{
		CStr Text = fg_TrimBlanks(fg_LowerKey(_GUIDText));
		CStr Binary = fg_ParseGUID(Text);
		CStr const Forms[] = {Binary, fg_GUIDTextBase64(Text, false), fg_GUIDTextBase64(Text, true), fg_GUIDInnerTextBase64(Text, false),
			fg_GUIDInnerTextBase64(Text, true), fg_GUIDHexBase64(Text, false), fg_GUIDHexBase64(Text, true), fg_GUIDDoubleBase64(Text)};
		for (CStr const &Form : Forms)
		{
			if (_Users.f_FindUserByGUID(Form, o_User))
				return true;
		}
		return false;
	}

	bool fg_IsLocked(CDirectoryUser const &_User)
	{
		return _User.m_LockFlags != 0 || _User.m_bLocked;
	}

	CStr fg_LockReasons(int32_t _LockFlags)
	{
		CStr Reasons;
		if (_LockFlags & mc_LockLocked)
			Reasons = "locked";
		if (_LockFlags & mc_LockDeleted)
			Reasons = Reasons.f_IsEmpty() ? CStr("deleted") : Reasons + ", deleted";
		if (Reasons.f_IsEmpty())
			Reasons = "unknown lock";
		return Reasons;
	}

	CStr fg_LoginRefusal(bool _bFound, CDirectoryUser const &_User, CStr const &_GUIDKey)
	{
		if (!_bFound)
			return fg_Fill(mc_pNoEntry, _GUIDKey);
		if (_User.m_Resource == 0)
			return fg_Fill(mc_pUnpaired, _GUIDKey) + (_User.m_bDisabled ? mc_pDisabledInDirectory : "");
		if (fg_IsLocked(_User))
		{
			// A table that only knows "locked" has no flags to name.
			int32_t Flags = _User.m_LockFlags == 0 ? mc_LockLocked : _User.m_LockFlags;
			return fg_Fill(mc_pLocked, _GUIDKey) + fg_LockReasons(Flags);
		}
		if (_User.m_GuestMarker >= 0)
			return fg_Fill(mc_pGuest, _GUIDKey);
		if (!(_User.m_AccountFlags & mc_AccountFlagLoginEnabled))
			return fg_Fill(mc_pDisabled, _GUIDKey) + (_User.m_bDisabled ? mc_pDisabledInDirectory : "");
		return CStr();
	}

	bool fg_HoldsNul(CStr const &_Text)
	{
		return _Text.f_GetLen() > 0 && memchr(_Text.f_GetStr(), 0, size_t(_Text.f_GetLen())) != nullptr;
	}

	CStr fg_LogSafe(CStr const &_Text)
	{
		CStr Text = _Text;
		if (Text.f_GetType() == NVel::NStr::EStrType_Unicode)
		{
			// Bytes that are not UTF-8 are shown as "?" too: a lenient reader of the log could take an
			// over-long form (C0 8A) for a line feed.
			std::string Bytes(Text.f_GetStr(), size_t(Text.f_GetLen()));
			mint Length = mint(Bytes.size());
			for (mint Offset = 0; Offset < Length;)
			{
				mint Bad = NVel::NStr::fg_FindIllFormedUTF8(Bytes.data() + Offset, Length - Offset);
				if (Bad < 0)
					break;
				Bad += Offset;
				NVel::NStr::TCStrIterator_UTF8 Reader(Bytes.data() + Bad, Bytes.data() + Length);
				Reader.f_Next();
				Offset = mint(reinterpret_cast<char const *>(Reader.m_pCurrent) - Bytes.data());
				for (mint i = Bad; i < Offset; ++i)
					Bytes[size_t(i)] = '?';
			}
			Text = CStr();
			Text.f_AddStr(Bytes.data(), Length, NVel::NStr::EStrType_Unicode);
		}
		return fg_MapBytes(Text, [](unsigned char _Char) { return _Char < 0x20 || _Char == 0x7F ? '?' : _Char; });
	}
}
