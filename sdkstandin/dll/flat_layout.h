#pragma once

// Lays the SDK's flat records out from a shape text and moves values between those records and the
// JSON of the wire form. The layout is the 64-bit one with natural alignment: 32-bit members on
// 4-byte boundaries, pointers and 64-bit members on 8-byte ones, a nested record aligned to its
// widest member and padded to a multiple of that.
//
// Shape letters: f flag (32-bit), i int32, I int64, h 16-bit, s text pointer, o SDK object pointer,
// d 16 bytes held inline, b bytes (uint32 length, then pointer), L(...) list (int32 count, then
// pointer to the elements), {...} nested record held inline. A list of one plain letter has plain
// elements; otherwise its elements are records.
//
// JSON forms: flags true/false (numbers accepted), integers, texts as strings (null read as
// empty), objects as numbers (the server's id; null for none), d as 32 hexadecimal digits, bytes as
// Base64, lists and records as arrays. A value of the wrong form throws CJsonError.

#include "sdkstandin/dll/sdk_objects.h"
#include "sdkstandin/wire/json_value.h"

#include <string_view>
#include <vector>

namespace NKVXSdkStandin
{
	struct CShape
	{
		char m_Letter = 'R'; // R: record
		std::vector<CShape> m_Members; // R: the members; L: one element
		std::vector<size_t> m_Offsets; // R: each member's offset (count offset for L and b)
		size_t m_Size = 0;
		size_t m_Align = 1;
		size_t m_PointerDelta = 8; // L and b: from the count to the pointer, set by the enclosing record
	};

	// The top level is a record. Throws CJsonError on a malformed shape.
	CShape fg_ParseShape(std::string_view _Shape);

	// Offset of the pointer that follows the 32-bit count or length at _CountOffset.
	inline size_t fg_PointerAfterCount(size_t _CountOffset)
	{
		return (_CountOffset + 4 + 7) & ~size_t(7);
	}

	// Writes a record's value (a JSON array) into _pRecord (m_Size zero bytes owned by the caller);
	// buffers come from the arena, objects are made and held by the arena.
	void fg_WriteRecord(CShape const &_Shape, CJsonValue const &_Value, void *_pRecord, CArena &_Arena);
	// Reads a record the caller built; a null record reads as null.
	CJsonValue fg_ReadRecord(CShape const &_Shape, void const *_pRecord);
	// Builds a new output object holding the record.
	CSdkObject *fg_NewRecordObject(CShape const &_Shape, CJsonValue const &_Value);
}
