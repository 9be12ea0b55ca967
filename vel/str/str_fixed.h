#pragma once

#include <cstdint>
#include <type_traits>

#include "vel/core/types.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// What the out-of-line appenders see of a fixed-capacity string: one body serves every capacity.
	template <typename t_CChar>
	struct TCStrFixedView
	{
		t_CChar *m_pText;
		mint m_Capacity;        // units including the terminator
		umint *m_pLengthWord;
	};

	namespace NFixed
	{
		// Slow paths of the fixed-string appenders (str_fixed.cpp). Each writes at the caller's
		// position, copies at most capacity - 1 - position units, keeps the text NUL-terminated,
		// stores the new position as the length, drops what does not fit and never allocates.
		void fg_AppendCounted(TCStrFixedView<char> const &_View, mint &io_Position, EStrType _TextType, char const *_pText, mint _Length, bool _bAdoptWhenEmpty) noexcept;
		void fg_AppendCounted(TCStrFixedView<wchar_t> const &_View, mint &io_Position, EStrType _TextType, wchar_t const *_pText, mint _Length, bool _bAdoptWhenEmpty) noexcept;
		void fg_AppendConverted(TCStrFixedView<char> const &_View, mint &io_Position, EStrType _SourceType, char const *_pText, mint _Length) noexcept;
		void fg_AppendConverted(TCStrFixedView<wchar_t> const &_View, mint &io_Position, EStrType _SourceType, wchar_t const *_pText, mint _Length) noexcept;
		// 16-bit text into an 8-bit output: raw keeps the low byte of each unit, anything else becomes UTF-8.
		void fg_AppendWide(TCStrFixedView<char> const &_View, mint &io_Position, EStrType _TextType, wchar_t const *_pText, mint _Length) noexcept;
		// Converts the first io_Position units in place to UTF-8 (8-bit) or UTF-16 (16-bit); io_Position becomes the new end.
		void fg_ConvertToUnicode(TCStrFixedView<char> const &_View, mint &io_Position) noexcept;
		void fg_ConvertToUnicode(TCStrFixedView<wchar_t> const &_View, mint &io_Position) noexcept;
		void fg_AppendFill(TCStrFixedView<char> const &_View, mint &io_Position, char _Fill, mint _Count) noexcept;
		void fg_AppendFill(TCStrFixedView<wchar_t> const &_View, mint &io_Position, wchar_t _Fill, mint _Count) noexcept;
		void fg_Trim(TCStrFixedView<char> const &_View) noexcept;
		void fg_Trim(TCStrFixedView<wchar_t> const &_View) noexcept;

		template <typename t_CChar>
		constexpr mint fg_TextLength(t_CChar const *_pText) noexcept
		{
			if (!_pText)
				return 0;
			mint Length = 0;
			while (_pText[Length])
				++Length;
			return Length;
		}
	}

	// Fixed-capacity string: a length word and N units inline. Holds at most N - 1 characters and a
	// terminator, never touches a heap and never fails: text beyond the capacity is dropped.
	template <typename t_CChar, mint t_Capacity>
	class TCStrImp_Fixed
	{
		static_assert(sizeof(t_CChar) == 1 || sizeof(t_CChar) == 2, "fixed strings hold 8-bit or 16-bit units");
		// In-place conversions decode through a stack buffer sized by the capacity.
		static_assert(t_Capacity >= 1 && t_Capacity <= 4096, "fixed strings are small inline buffers");

	public:
		using CChar = t_CChar;
		static constexpr mint mc_Capacity = t_Capacity;

		constexpr TCStrImp_Fixed() noexcept = default;

		explicit TCStrImp_Fixed(t_CChar const *_pText, EStrType _Type = EStrType_OneUnit) noexcept
		{
			f_Assign(_pText, _Type);
		}

		TCStrImp_Fixed(TCStrImp_Fixed const &) noexcept = default;
		TCStrImp_Fixed &operator=(TCStrImp_Fixed const &) noexcept = default;

		t_CChar const *f_GetStr() const noexcept
		{
			return m_Text;
		}

		// Direct access for writers that keep the protocol: terminate, then f_SetLen or f_MarkUncounted.
		t_CChar *f_GetBuffer() noexcept
		{
			return m_Text;
		}

		// Counted on first need, the count stored back with the tag kept.
		mint f_GetLen() const noexcept
		{
			umint Length = fg_StrLengthWordLength(m_LengthWord);
			if (Length == mc_StrLengthUncounted)
			{
				Length = umint(fp_CountUnits());
				m_LengthWord = fg_StrLengthWord(Length, f_GetType());
			}
			return mint(Length);
		}

		bool f_IsEmpty() const noexcept
		{
			return m_Text[0] == 0;
		}

		EStrType f_GetType() const noexcept
		{
			return fg_StrLengthWordType(m_LengthWord);
		}

		void f_SetType(EStrType _Type) noexcept
		{
			m_LengthWord = (m_LengthWord & mc_StrLengthMask) | (umint(_Type) << mc_StrTypeShift);
		}

		umint f_GetLengthWord() const noexcept
		{
			return m_LengthWord;
		}

		// The closing step: the text ends at _Length.
		void f_SetLen(mint _Length) noexcept
		{
			if (_Length < 0)
				_Length = 0;
			if (_Length > t_Capacity - 1)
				_Length = t_Capacity - 1;
			m_Text[_Length] = 0;
			m_LengthWord = fg_StrLengthWord(umint(_Length), f_GetType());
		}

		void f_MarkUncounted() noexcept
		{
			m_LengthWord = fg_StrLengthWord(mc_StrLengthUncounted, f_GetType());
		}

		// Empty text, tag kept.
		void f_Clear() noexcept
		{
			m_Text[0] = 0;
			m_LengthWord = fg_StrLengthWord(0, f_GetType());
		}

		// Both sides, of space, backspace, tab, line feed and carriage return; leaves the length uncounted.
		void f_Trim() noexcept
		{
			NFixed::fg_Trim(fp_View());
		}

		// Replaces the text (tag of the text taken).
		void f_Assign(t_CChar const *_pText, EStrType _Type = EStrType_OneUnit) noexcept
		{
			m_Text[0] = 0;
			m_LengthWord = fg_StrLengthWord(0, EStrType_OneUnit);
			mint Position = 0;
			f_AppendText(Position, _Type, _pText);
		}

		// Appends counted text of a tag at the position; an empty output (position 0) adopts the text's tag.
		void f_AppendCounted(mint &io_Position, EStrType _TextType, t_CChar const *_pText, mint _Length, bool _bAdoptWhenEmpty = true) noexcept
		{
			// Fast path: same encoding (or raw text), everything fits.
			if (_Length > 0 && io_Position >= 0 && io_Position + _Length < t_Capacity
				&& (_TextType == EStrType_Raw || _TextType == f_GetType() || (io_Position == 0 && _bAdoptWhenEmpty)))
			{
				if (io_Position == 0 && _bAdoptWhenEmpty && _TextType != EStrType_Raw)
					f_SetType(_TextType);
				t_CChar *pOut = m_Text + io_Position;
				__builtin_memmove(pOut, _pText, size_t(_Length) * sizeof(t_CChar));
				pOut[_Length] = 0;
				io_Position += _Length;
				m_LengthWord = fg_StrLengthWord(umint(io_Position), f_GetType());
				return;
			}
			NFixed::fg_AppendCounted(fp_View(), io_Position, _TextType, _pText, _Length, _bAdoptWhenEmpty);
		}

		void f_AppendText(mint &io_Position, EStrType _TextType, t_CChar const *_pText) noexcept
		{
			f_AppendCounted(io_Position, _TextType, _pText, NFixed::fg_TextLength(_pText));
		}

		// Appends text converted from its tag into this string's encoding.
		void f_AppendConverted(mint &io_Position, EStrType _SourceType, t_CChar const *_pText, mint _Length) noexcept
		{
			NFixed::fg_AppendConverted(fp_View(), io_Position, _SourceType, _pText, _Length);
		}

		// 16-bit text into an 8-bit string (as UTF-8; raw text keeps each unit's low byte).
		void f_AppendWide(mint &io_Position, EStrType _TextType, wchar_t const *_pText, mint _Length) noexcept
			requires(sizeof(t_CChar) == 1)
		{
			NFixed::fg_AppendWide(fp_View(), io_Position, _TextType, _pText, _Length);
		}

		void f_AppendFill(mint &io_Position, t_CChar _Fill, mint _Count) noexcept
		{
			NFixed::fg_AppendFill(fp_View(), io_Position, _Fill, _Count);
		}

		// The text up to the position made UTF-8 (8-bit) or UTF-16 (16-bit) in place.
		void f_ConvertToUnicode(mint &io_Position) noexcept
		{
			NFixed::fg_ConvertToUnicode(fp_View(), io_Position);
		}

		// Invariant checker for tests: terminated within the capacity, a counted length matches the text.
		bool f_CheckInvariants() const noexcept
		{
			mint Units = 0;
			while (Units < t_Capacity && m_Text[Units])
				++Units;
			if (Units >= t_Capacity)
				return false;
			umint Length = fg_StrLengthWordLength(m_LengthWord);
			return Length == mc_StrLengthUncounted || Length == umint(Units);
		}

	private:
		mint fp_CountUnits() const noexcept
		{
			mint Units = 0;
			while (Units < t_Capacity - 1 && m_Text[Units])
				++Units;
			return Units;
		}

		TCStrFixedView<t_CChar> fp_View() noexcept
		{
			return {m_Text, t_Capacity, &m_LengthWord};
		}

		mutable umint m_LengthWord = fg_StrLengthWord(0, EStrType_OneUnit);
		t_CChar m_Text[t_Capacity] = {};
	};
}
