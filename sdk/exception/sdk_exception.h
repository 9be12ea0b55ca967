#pragma once

// The one exception type of the SDK binding: a nonzero SDK result code, with an optional detail
// text (only a failed session open carries one: the library's own error text) and the SDK entry
// point that answered it. It derives from std::exception and not from the framework's exception
// base, so framework handlers do not catch it. GetErrorText gives the code's text, which the
// service logs and mails; what() starts with the fixed base text and names the entry point, the
// code and its text, so that an exception nobody caught (a test's, printed by what()) says which
// call failed and how.

#include <cstdint>
#include <exception>
#include <string>

namespace KVXSdk
{
	class KVXSdkException : public std::exception
	{
	public:
		// _pFunction: the entry point's name ("KVXSdk_ResourceEnum"), static text; null when unknown.
		explicit KVXSdkException(int32_t _ErrorCode, char const *_pFunction = nullptr);
		KVXSdkException(int32_t _ErrorCode, std::wstring _Detail, char const *_pFunction = nullptr);
		KVXSdkException(KVXSdkException const &_Other) = default;
		KVXSdkException &operator=(KVXSdkException const &_Other) = default;
		~KVXSdkException() override;

		// "Corvane SDK numbered exception 13 from KVXSdk_ResourceEnum: <GetErrorText()>" (without
		// " from ..." when the entry point is not known; the detail's text in UTF-8).
		char const *what() const noexcept override;

		// The code's text; with a detail: text + " (" + detail + ")".
		std::wstring GetErrorText() const;

		int32_t m_ErrorCode;
		std::wstring m_Detail;
		char const *m_pFunction = nullptr;

	private:
		std::string m_What;
	};

	// The base text every what() starts with.
	inline constexpr char mc_pSdkExceptionBaseText[] = "Corvane SDK numbered exception";

	// Fixed 8-bit text of a code; "Unknown error" outside the table. Never null.
	char const *ErrorToStr(int32_t _ErrorCode);
	// The same text, each character widened to one 16-bit unit.
	std::wstring ErrorToWideStr(int32_t _ErrorCode);
}
