// A mail cut to a size: see smtp_message_cut.h.

#include "appobjects/smtp/smtp_message_cut.h"

#include <cstdint>

namespace NVel::NQE::NSMTP
{
	namespace
	{
		CQEEmailMessage fg_Preformatted(CStr const &_Text)
		{
			CQEEmailMessage Body;
			Body.f_AddPreformatted(_Text, false);
			return Body;
		}
	}

	bool fg_CutPreformatted(CStr const &_Text, mint _Length, mint _Size, CStr const &_Note, mint _MaxBytes, bool _bInLine,
		FMeasureMessage const &_fMeasure, CQEEmailMessage &o_Body)
	{
		char const *pText = _Text.f_GetStr();
		bool bUTF8 = _Text.f_GetType() == NStr::EStrType_Unicode;
		mint Cut = _Length;
		mint Size = _Size > 0 ? _Size : 1;
		while (Cut > 0)
		{
			mint Aim = mint(double(Cut) * double(_MaxBytes) / double(Size));
			if (Aim >= Cut)
				Aim = Cut - 1;
			mint End = Aim;
			while (End > 0 && pText[End - 1] != '\n')
				--End;
			if (End == 0 && _bInLine)
			{
				// One long line: cut inside it, not inside a character.
				End = Aim;
				while (bUTF8 && End > 0 && (uint8_t(pText[End]) & 0xC0) == 0x80)
					--End;
			}
			Cut = End;
			o_Body = fg_Preformatted(_Text.f_Left(Cut) + _Note);
			Size = _fMeasure(o_Body);
			if (Size <= _MaxBytes)
				return true;
		}
		o_Body = fg_Preformatted(_Note);
		return _fMeasure(o_Body) <= _MaxBytes;
	}

	bool fg_CutMessage(CMessageHeaders const &_Headers, CQEEmailMessage const &_Message, mint _MaxBytes, CStr const &_Note,
		CQEEmailMessage &o_Message)
	{
		auto fMeasure = [&](CQEEmailMessage const &_Body) { return fg_MessageSize(_Headers, _Body); };
		if (fMeasure(_Message) <= _MaxBytes)
		{
			o_Message = _Message;
			return true;
		}
		CStr const &Text = _Message.f_GetPlainText();
		// The text made preformatted, whole, is where the proportion starts from: the original's HTML may
		// weigh quite differently.
		return fg_CutPreformatted(Text, Text.f_GetLen(), fMeasure(fg_Preformatted(Text + _Note)), _Note, _MaxBytes, true, fMeasure, o_Message);
	}
}
