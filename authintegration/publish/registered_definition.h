#pragma once

// The definition text last registered with the server, kept as its length and MD5 digest rather than
// as text: it is only ever compared with a new text, and with every user's choice in it the text runs
// to megabytes that would otherwise stay resident from one run to the next. A digest is taken as the
// text is made, so a text equal to the registered one need not be built at all.

#include <cstdint>
#include <string>

#include "vel/storage/md5.h"

namespace NAuthIntegration
{
	// A text's digest, fed a piece at a time (UTF-16 units, as the text is registered).
	class CDefinitionDigest
	{
	public:
		void f_Add(wchar_t const *_pText, size_t _Length);
		void f_Add(std::wstring const &_Text)
		{
			f_Add(_Text.data(), _Text.size());
		}
		// Units fed so far.
		uint64_t f_GetLength() const noexcept
		{
			return m_Length;
		}

	private:
		friend class CRegisteredDefinition;
		NVel::NDataProcessing::CHash_MD5 m_Hash;
		uint64_t m_Length = 0;
	};

	class CRegisteredDefinition
	{
	public:
		// Nothing registered by this process yet (or the server kept its own).
		bool f_IsEmpty() const noexcept
		{
			return !m_bSet;
		}
		void f_Clear() noexcept
		{
			m_bSet = false;
		}
		void f_Set(CDefinitionDigest const &_Digest);
		void f_Set(std::wstring const &_Text);
		// Whether the text is the one last registered; nothing registered matches only the empty text.
		bool f_Matches(CDefinitionDigest const &_Digest) const;
		bool f_Matches(std::wstring const &_Text) const;

	private:
		bool m_bSet = false;
		uint64_t m_Length = 0;
		NVel::NDataProcessing::CHash_MD5::CDigest m_Digest{};
	};
}
