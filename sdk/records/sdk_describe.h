/*
 * Appends a fixed text form of SDK values to the caller's string, which is neither cleared nor
 * returned. Simple values are written by the fg_Describe overloads; a record writes its brackets
 * and commas itself and hands each field to the matching overload, to fg_DescribeList or to
 * fg_DescribeBytes. The list template in turn calls fg_Describe per element, so a new element type
 * needs only an overload in this namespace. Fields carry no names, so their order is part of the
 * format and changing it breaks stored expectations.
 */
#pragma once

// Compact JSON-like text of typed records, for tests that compare a record with what the server
// sent: flags true/false, integers in decimal, texts quoted (non-ASCII as \uXXXX), bytes as quoted
// hexadecimal, SDK objects as "obj" (null when none), lists and records as [a,b,...].

#include "sdk/records/sdk_records.h"

#include <string>

namespace KVXSdk
{
	inline void fg_Describe(std::string &o_Out, bool _bValue)
	{
		o_Out += _bValue ? "true" : "false";
	}
	inline void fg_Describe(std::string &o_Out, int32_t _Value)
	{
		o_Out += std::to_string(_Value);
	}
	inline void fg_Describe(std::string &o_Out, int64_t _Value)
	{
		o_Out += std::to_string(_Value);
	}
	inline void fg_Describe(std::string &o_Out, uint16_t _Value)
	{
		o_Out += std::to_string(_Value);
	}
	inline void fg_Describe(std::string &o_Out, std::wstring const &_Text)
	{
		static char const s_Hex[] = "0123456789abcdef";
		o_Out += '"';
		for (wchar_t Char : _Text)
		{
			unsigned u = unsigned(Char) & 0xFFFF;
			if (u == '"' || u == '\\')
			{
				o_Out += '\\';
				o_Out += char(u);
			}
			else if (u >= 0x20 && u < 0x7F)
				o_Out += char(u);
			else
			{
				o_Out += "\\u";
				for (int Shift = 12; Shift >= 0; Shift -= 4)
					o_Out += s_Hex[(u >> Shift) & 15];
			}
		}
		o_Out += '"';
	}
	inline void fg_Describe(std::string &o_Out, KVXSdkObjectRefPtr const &_Object)
	{
		// The address itself is left out because it would differ between runs.
		o_Out += _Object.f_Object() ? "\"obj\"" : "null";
	}
	inline void fg_DescribeBytes(std::string &o_Out, std::vector<uint8_t> const &_Bytes)
	{
		static char const s_Hex[] = "0123456789abcdef";
		o_Out += '"';
		for (uint8_t Byte : _Bytes)
		{
			// The high half goes first, so the byte 0x3F is written as 3f and each byte takes two
			// digits.
			o_Out += s_Hex[Byte >> 4];
			o_Out += s_Hex[Byte & 15];
		}
		o_Out += '"';
	}
	template <typename t_CValue>
	void fg_DescribeList(std::string &o_Out, std::vector<t_CValue> const &_List)
	{
		o_Out += '[';
		for (size_t i = 0; i < _List.size(); ++i)
		{
			// The comma goes before each element but the first, so an empty list gives [] and no
			// comma trails.
			if (i)
				o_Out += ',';
			fg_Describe(o_Out, _List[i]);
		}
		o_Out += ']';
	}

	inline void fg_Describe(std::string &o_Out, KVXCommunicationChannelPacket const &_Packet)
	{
		o_Out += '[';
		fg_DescribeBytes(o_Out, _Packet.m_Data);
		o_Out += ',';
		fg_Describe(o_Out, _Packet.m_Value);
		o_Out += ']';
	}
	// A default-constructed result gives ["",0,0,null].
	inline void fg_Describe(std::string &o_Out, KVXVersionControlFileResult const &_Result)
	{
		o_Out += '[';
		fg_Describe(o_Out, _Result.m_Path);
		o_Out += ',';
		fg_Describe(o_Out, _Result.m_Value64);
		o_Out += ',';
		fg_Describe(o_Out, _Result.m_ErrorCode);
		o_Out += ',';
		fg_Describe(o_Out, _Result.m_Object);
		o_Out += ']';
	}
	inline void fg_Describe(std::string &o_Out, KVXVersionControlAddFilesResult const &_Result)
	{
		o_Out += '[';
		fg_DescribeList(o_Out, _Result.m_Failed);
		o_Out += ',';
		fg_DescribeList(o_Out, _Result.m_Results2);
		o_Out += ',';
		fg_DescribeList(o_Out, _Result.m_Results3);
		o_Out += ',';
		fg_DescribeBytes(o_Out, _Result.m_Bytes);
		o_Out += ']';
	}
	inline void fg_Describe(std::string &o_Out, KVXVersionControlDeleteFilesResult const &_Result)
	{
		o_Out += '[';
		fg_DescribeList(o_Out, _Result.m_Failed);
		o_Out += ',';
		fg_DescribeList(o_Out, _Result.m_Results2);
		o_Out += ']';
	}
}
