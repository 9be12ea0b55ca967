#pragma once

// The JSON values of the simulated server's wire form: one object per line. Texts are held as
// UTF-16 (the SDK's texts are wide), so \uXXXX escapes map straight onto code units and a lone
// surrogate survives the trip. Numbers are 64-bit integers when they have no fraction or exponent.
//
// The parser is strict (RFC 8259 grammar, no trailing text) and bounded: nesting deeper than
// mc_MaxDepth is refused, so a hostile line cannot exhaust the stack. Errors are CJsonError with a
// byte offset.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace NKVXSdkStandin
{
	class CJsonError : public std::runtime_error
	{
	public:
		using std::runtime_error::runtime_error;
	};

	class CJsonValue
	{
	public:
		enum EType
		{
			EType_Null,
			EType_Bool,
			EType_Integer,
			EType_Double,
			EType_String,
			EType_Array,
			EType_Object
		};

		static constexpr int mc_MaxDepth = 64;

		CJsonValue() = default;
		CJsonValue(std::nullptr_t) {}
		CJsonValue(bool _bValue) : m_Type(EType_Bool), m_Integer(_bValue) {}
		CJsonValue(int64_t _Value) : m_Type(EType_Integer), m_Integer(_Value) {}
		CJsonValue(int32_t _Value) : m_Type(EType_Integer), m_Integer(_Value) {}
		CJsonValue(uint32_t _Value) : m_Type(EType_Integer), m_Integer(_Value) {}
		CJsonValue(double _Value) : m_Type(EType_Double), m_Double(_Value) {}
		CJsonValue(std::wstring _Value) : m_Type(EType_String), m_String(std::move(_Value)) {}
		CJsonValue(wchar_t const *_pValue) : m_Type(EType_String), m_String(_pValue) {}
		// An 8-bit text; only ASCII is expected here (names of calls and keys).
		static CJsonValue fs_Ascii(std::string_view _Value);
		static CJsonValue fs_Array(std::vector<CJsonValue> _Items = {});
		// A text the value does not own, for a large argument of a request: it must outlive the value and
		// its copies, and is only serialised (f_String throws).
		static CJsonValue fs_Borrowed(std::wstring_view _Text);
		static CJsonValue fs_Object();

		EType f_Type() const
		{
			return m_Type;
		}
		bool f_IsNull() const
		{
			return m_Type == EType_Null;
		}

		// Typed reads: throw CJsonError when the value has another type (a number with a fraction is
		// not an integer; a bool is not a number).
		bool f_Bool() const;
		int64_t f_Integer() const;
		double f_Number() const;
		std::wstring const &f_String() const;
		std::vector<CJsonValue> const &f_Array() const;
		std::vector<CJsonValue> &f_Array();

		// Object members keep their order; f_Find gives null for a missing key.
		CJsonValue const *f_Find(std::string_view _Key) const;
		// An object's members in order (empty for any other type).
		std::vector<std::pair<std::string, CJsonValue>> const &f_Members() const
		{
			return m_Members;
		}
		CJsonValue &f_Set(std::string_view _Key, CJsonValue _Value);
		void f_Append(CJsonValue _Value);

		// Compact text (no blanks); every non-ASCII code unit is written as \uXXXX.
		std::string f_Serialise() const;
		void f_Serialise(std::string &o_Out) const;

		static CJsonValue fs_Parse(std::string_view _Text);

	private:
		template <typename t_COut>
		void fp_Serialise(t_COut &o_Out) const;

		EType m_Type = EType_Null;
		int64_t m_Integer = 0;
		double m_Double = 0.0;
		std::wstring m_String;
		bool m_bBorrowed = false;
		std::wstring_view m_Borrowed;
		std::vector<CJsonValue> m_Items;
		std::vector<std::pair<std::string, CJsonValue>> m_Members;
	};
}
