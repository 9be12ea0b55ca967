#pragma once

// The one exception type of the SDK binding: a nonzero SDK result code, with an optional detail
// text (only a failed session open carries one: the library's own error text). It derives from
// std::exception and not from the framework's exception base, so framework handlers do not catch
// it. what() is the fixed base text for every instance; GetErrorText gives the code's text.

#include <cstdint>
#include <exception>
#include <string>

namespace KVXSdk
{
	class KVXSdkException : public std::exception
	{
	public:
		explicit KVXSdkException(int32_t _ErrorCode);
		KVXSdkException(int32_t _ErrorCode, std::wstring _Detail);
		KVXSdkException(KVXSdkException const &_Other) = default;
		KVXSdkException &operator=(KVXSdkException const &_Other) = default;
		~KVXSdkException() override;

		// "Corvane SDK numbered exception" for every instance.
		char const *what() const noexcept override;

		// The code's text; with a detail: text + " (" + detail + ")".
		std::wstring GetErrorText() const;

		int32_t m_ErrorCode;
		std::wstring m_Detail;
	};

	// Fixed 8-bit text of a code; "Unknown error" outside the table. Never null.
	char const *ErrorToStr(int32_t _ErrorCode);
	// The same text, each character widened to one 16-bit unit.
	std::wstring ErrorToWideStr(int32_t _ErrorCode);
}
