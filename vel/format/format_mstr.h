#pragma once

// The CMStr argument: kept apart so that the format engine does not depend on the multi-width string.
// Include it where a CMStr is added to a format.

#include <utility>

#include "vel/format/format.h"
#include "vel/str/mstr.h"

namespace NVel::NStr
{
	// Owns a char string made from the CMStr when it is added (Latin-1 when every character fits, else
	// UTF-8), so later changes to the CMStr do not show; the reference is dropped at destruction.
	template <typename t_CFormat>
	class TCStrFormatType_TStr<t_CFormat, CMStr, 0> final : public TCStrFormatTypeText<t_CFormat, TCStrFormatType_TStr<t_CFormat, CMStr, 0>>
	{
	public:
		static constexpr uintptr_t mc_EntryFlags = TICStrFormatType<t_CFormat>::mc_Flag_Destruct;

		// False when the text cannot be made (the heap refused it).
		static bool fs_Convert(CMStr const &_Source, CStr &o_Text) noexcept
		{
			try
			{
				o_Text = _Source.f_GetStrEncoded();
				return true;
			}
			catch (...)
			{
				return false;
			}
		}

		explicit TCStrFormatType_TStr(CStr &&_Text) noexcept
			: m_Text(std::move(_Text))
		{
		}

		char const *f_GetSourceText() const noexcept
		{
			return m_Text.f_GetStr();
		}
		mint f_GetSourceLength() const noexcept
		{
			return m_Text.f_GetLen();
		}
		EStrType f_GetSourceType() const noexcept
		{
			return m_Text.f_GetType();
		}

	private:
		CStr m_Text;
	};
}
