#pragma once

#include <cstdint>

#include "vel/core/types.h"
#include "vel/str/str_fixed.h"
#include "vel/str/str_type.h"

namespace NVel::NStr
{
	// Heap policy of a format object: where argument objects beyond the arena and the argument
	// vector beyond 16 entries come from. The fixed outputs never allocate: such arguments become
	// empty entries and render as "###format var out of range###".
	struct CFormatHeap_None
	{
		static void *fs_Alloc(umint) noexcept
		{
			return nullptr;
		}

		static void fs_Free(void *) noexcept
		{
		}
	};

	// Output policy of TCFormat: one specialisation per kind of output string. It fixes the output's
	// unit, the format text's unit, the heap, and how the rendering core and the formatters write.
	template <typename t_COutput>
	struct TCFormatOutput;

	template <typename t_CChar, mint t_Capacity>
	struct TCFormatOutput<TCStrImp_Fixed<t_CChar, t_Capacity>>
	{
		using COutput = TCStrImp_Fixed<t_CChar, t_Capacity>;
		using CChar = t_CChar;            // unit of the output
		using CFormatChar = t_CChar;      // unit of the format text (16-bit for the wide outputs)
		using CHeap = CFormatHeap_None;
		static constexpr bool mc_bFixed = true;
		static constexpr mint mc_Capacity = t_Capacity;

		// Start of a rendering: empty text with the format text's tag, position 0.
		static void fs_Begin(COutput &o_Output, EStrType _TextType) noexcept
		{
			o_Output.f_GetBuffer()[0] = 0;
			o_Output.f_SetType(_TextType);
			o_Output.f_SetLen(0);
		}

		// A literal run is due only while there is room; a full output ends the rendering.
		static bool fs_IsFull(COutput const &, mint _Position) noexcept
		{
			return _Position >= t_Capacity - 1;
		}

		// Literal text of the format, in the format text's encoding.
		static void fs_AppendLiteral(COutput &io_Output, mint &io_Position, EStrType _TextType, CFormatChar const *_pText, mint _Length) noexcept
		{
			io_Output.f_AppendCounted(io_Position, _TextType, _pText, _Length, false);
		}

		// ASCII text of the engine itself (fault texts, "{", unknown-option texts): unit by unit while
		// a unit and the terminator fit.
		static void fs_AppendAscii(COutput &io_Output, mint &io_Position, char const *_pText, mint _Length) noexcept
		{
			t_CChar *pBuffer = io_Output.f_GetBuffer();
			for (mint i = 0; i < _Length && io_Position >= 0 && io_Position + 2 <= t_Capacity; ++i)
				pBuffer[io_Position++] = t_CChar(static_cast<unsigned char>(_pText[i]));
			if (io_Position >= 0 && io_Position < t_Capacity)
				pBuffer[io_Position] = 0;
			io_Output.f_SetLen(io_Position);
		}

		// Units of the output's own width and of a given tag (digits, string arguments of the same width).
		static void fs_AppendUnits(COutput &io_Output, mint &io_Position, EStrType _TextType, t_CChar const *_pText, mint _Length) noexcept
		{
			io_Output.f_AppendCounted(io_Position, _TextType, _pText, _Length, false);
		}

		static void fs_AppendFill(COutput &io_Output, mint &io_Position, t_CChar _Fill, mint _Count) noexcept
		{
			io_Output.f_AppendFill(io_Position, _Fill, _Count);
		}

		static EStrType fs_GetType(COutput const &_Output) noexcept
		{
			return _Output.f_GetType();
		}

		// End of a rendering: the length word gets the position.
		static void fs_End(COutput &io_Output, mint _Position) noexcept
		{
			io_Output.f_SetLen(_Position);
		}
	};
}
