/*
 * Builds the readable texts of an SDK failure. Both constructors end in the one that takes a
 * detail, which stores the code, the detail and the entry point and then composes the what() text
 * a single time. That text runs from ErrorToStr's fixed table through ErrorToWideStr, which widens
 * it, and GetErrorText, which adds the detail, to fg_AppendUTF8, which turns the wide result back
 * into bytes. what() hands out the stored string, while GetErrorText composes its answer anew on
 * each call.
 */
#include "sdk/exception/sdk_exception.h"

namespace KVXSdk
{
	namespace
	{
		// Appends the text to io_Text as UTF-8, leaving what is already there in place. The input
		// is read as UTF-16, one 16-bit unit per character. The table's texts are plain ASCII, so
		// the longer encodings matter for the detail text, which can hold other characters.
		void fg_AppendUTF8(std::string &io_Text, std::wstring const &_Text)
		{
			for (size_t i = 0; i < _Text.size(); ++i)
			{
				// The cast drops any sign extension, so the range tests below see a value from 0
				// to 0xFFFF.
				uint32_t Code = uint16_t(_Text[i]);
				// Joins a high and a low surrogate into one code point: 0xD83D 0xDE00 gives
				// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The test on i + 1 keeps the look-ahead
				// inside the text when a high half is the last unit, and the ++i in the sum uses
				// up the low half so that the loop does not read it again.
				if (Code >= 0xD800 && Code < 0xDC00 && i + 1 < _Text.size() && uint16_t(_Text[i + 1]) >= 0xDC00 && uint16_t(_Text[i + 1]) < 0xE000)
					Code = 0x10000 + ((Code - 0xD800) << 10) + (uint16_t(_Text[++i]) - 0xDC00);
				// The size of the code point picks one to four bytes: 0x41 stays 41, 0xE9 becomes
				// C3 A9, 0x20AC becomes E2 82 AC and 0x1F600 becomes F0 9F 98 80. The lead byte
				// carries the top bits, and each following byte carries six more under 0x80.
				if (Code < 0x80)
					io_Text += char(Code);
				else if (Code < 0x800)
					io_Text += {char(0xC0 | (Code >> 6)), char(0x80 | (Code & 0x3F))};
				else if (Code < 0x10000)
					io_Text += {char(0xE0 | (Code >> 12)), char(0x80 | ((Code >> 6) & 0x3F)), char(0x80 | (Code & 0x3F))};
				else
					io_Text += {char(0xF0 | (Code >> 18)), char(0x80 | ((Code >> 12) & 0x3F)), char(0x80 | ((Code >> 6) & 0x3F)), char(0x80 | (Code & 0x3F))};
			}
		}
	}

	// A narrow string as second argument selects this constructor and means the entry point; a
	// wide one selects the constructor below and means the detail.
	KVXSdkException::KVXSdkException(int32_t _ErrorCode, char const *_pFunction)
		: KVXSdkException(_ErrorCode, std::wstring(), _pFunction)
	{
	}

	// _pFunction is kept as a bare pointer, so the name must outlive the exception and its copies;
	// m_What holds its own copy of the characters. The body relies on m_ErrorCode and m_Detail
	// being set already, because GetErrorText reads them, and _Detail itself has been moved from
	// by then.
	KVXSdkException::KVXSdkException(int32_t _ErrorCode, std::wstring _Detail, char const *_pFunction)
		: m_ErrorCode(_ErrorCode)
		, m_Detail(std::move(_Detail))
		, m_pFunction(_pFunction)
	{
		// Code 4 with the detail "x" and no entry point gives "Corvane SDK numbered exception 4:
		// The connection to the server was unsuccessful. (x)".
		m_What = std::string(mc_pSdkExceptionBaseText) + " " + std::to_string(_ErrorCode);
		// The test is needed because a std::string must not be built from a null pointer.
		if (_pFunction)
			m_What += std::string(" from ") + _pFunction;
		m_What += ": ";
		fg_AppendUTF8(m_What, GetErrorText());
	}

	KVXSdkException::~KVXSdkException() = default;

	// Allocates nothing and so keeps its noexcept promise. The pointer stays valid until this
	// exception is destroyed or assigned to.
	char const *KVXSdkException::what() const noexcept
	{
		return m_What.c_str();
	}

	// Reads the public fields as they are now: changing m_ErrorCode or m_Detail after construction
	// changes this text but not the one what() returns.
	std::wstring KVXSdkException::GetErrorText() const
	{
		std::wstring Text = ErrorToWideStr(m_ErrorCode);
		if (!m_Detail.empty())
			Text += L" (" + m_Detail + L")";
		return Text;
	}

	// The texts stand exactly as the SDK gives them, odd spacing and wording included (code 16's space
	// before the full stop, "longer that" in 18, "functions is" in 31 and 32): callers and mails show
	// them as they are.
	char const *ErrorToStr(int32_t _ErrorCode)
	{
		// The numbering has gaps: 10 and 28 have no case and, like negative codes and those above
		// 62, reach the default. The answers are string literals, so callers may keep the pointer
		// and must not free it.
		switch (_ErrorCode)
		{
		case 0:
			return "The operation completed successfully.";
		case 1:
			return "The SDK dll could not be found in the current path.";
		case 2:
			return "The SDK dll did not contain the expected functions. This could be due to an old dll being used with a new SDK header file.";
		case 3:
			return "This operation cannot be performed with this version of the SDK, you need to recompile your program with the newest version of the Corvane SDK.";
		case 4:
			return "The connection to the server was unsuccessful.";
		case 5:
			return "Unspecified login error.";
		case 6:
			return "Internal error occurred when trying to login to the database on the server.";
		case 7:
			return "The database specified does not exist on the server.";
		case 8:
			return "The database specified is not online and cannot be connected to.";
		case 9:
			return "The resource was not found or the password was incorrect when logging in.";
		case 11:
			return "An error occurred when the client was downloading the database.";
		case 12:
			return "Unspecified error.";
		case 13:
			return "The connection to the server has been lost, it's up to the user of the SDK to try to connect again.";
		case 14:
			return "The unique identifier specified to the function is not valid.";
		case 15:
			return "A password must be specified at least one character long.";
		case 16:
			return "The callback with the same function pointer and context has already been registered .";
		case 17:
			return "The specified callback does not exist.";
		case 18:
			return "A blocking operation timed out. This usually happens if the connection to the server was lost, it could also happen if an operation takes longer that 120 seconds to process on the server. When this happens you should not assume that the function finished or did not finish.";
		case 19:
			return "The resource specified was not a member of the project where the operation was performed. This usually happens when you try to set a resource to some task property and the resource isn't a member of that project.";
		case 20:
			return "The data requested was not yet available. You should wait for a callback signifying that the data is available or poll the function until the requested data is returned.";
		case 21:
			return "The data cannot be retrieved in the requested format because the conversion isn't supported.";
		case 22:
			return "The index supplied to the function was out of range.";
		case 23:
			return "The function called needs to have its functionality initialized before this function can be called.";
		case 24:
			return "The functionality has already been initialized.";
		case 25:
			return "An operation is already in progress and you must wait until it is finished before calling this function.";
		case 26:
			return "Access was denied by the server.";
		case 27:
			return "The file does not exist.";
		case 29:
			return "Failed to parse the string that was sent into the function. Additional information might be available through UtilGetLastErrorDescription.";
		case 30:
			return "The custom settings type specified was not valid for this function.";
		case 31:
			return "The called functions is not available in the client SDK.";
		case 32:
			return "The called functions is only available in the client SDK.";
		case 33:
			return "The function called has been deprecated in this version of the SDK. Check SDK release notes for more information.";
		case 34:
			return "The called function is only available for items residing in a QA project.";
		case 35:
			return "The session key provided is either too large or too small.";
		case 36:
			return "The authentication method identifier provided is either empty or too long.";
		case 37:
			return "The session pool could not be initialized.";
		case 38:
			return "No session is available in the session pool.";
		case 39:
			return "This operation is not allowed on a virtual session.";
		case 40:
			return "Session pooling is not available in the client SDK.";
		case 41:
			return "The login for the resource has been disabled.";
		case 42:
			return "Unable to complete authentication due to network problems.";
		case 43:
			return "The working directory is not available in the client SDK.";
		case 44:
			return "The application was developed with a version of the SDK, that requires that the server is updated to a newer version.";
		case 45:
			return "The identifier specified in the command never existed or has been deleted since the command was sent to server.";
		case 46:
			return "The operation cannot be performed on a task that has a proxy.";
		case 47:
			return "The full translation identifier is not available in the translation.";
		case 48:
			return "The translation identifier is not available in the translation.";
		case 49:
			return "The SDK is not allowed to set authentication provider or credential check provider.";
		case 50:
			return "The image format is not supported by the SDK.";
		case 51:
			return "The specified crop area is larger than the original image.";
		case 52:
			return "No version control history exist.";
		case 53:
			return "Not possible to set timezone start before or equal to previous timezone end or to set timezone end before timezone start.";
		case 54:
			return "Connection to server timed out.";
		case 55:
			return "Could not load downloaded SDK implementation dll.";
		case 56:
			return "Secure connection refused.";
		case 57:
			return "Secure connection not trusted.";
		case 58:
			return "Certificate error.";
		case 59:
			return "Server does not support secure connection.";
		case 60:
			return "The certificate settings are not applicable in the client SDK.";
		case 61:
			return "The provided date time parameter is out of range.";
		case 62:
			return "Could not create the SDK interface from the downloaded SDK implementation dll.";
		// This text does not tell which code was meant; what() puts the number in front, so an
		// unlisted code such as 10 can still be recognised there.
		default:
			return "Unknown error";
		}
	}

	std::wstring ErrorToWideStr(int32_t _ErrorCode)
	{
		std::wstring Text;
		// Needs no null test, since every path through ErrorToStr returns a literal. The cast to
		// unsigned char keeps a byte above 0x7F from being sign-extended where char is signed:
		// 0xE9 would widen to 0x00E9, not 0xFFE9.
		for (char const *pChar = ErrorToStr(_ErrorCode); *pChar; ++pChar)
			Text += wchar_t((unsigned char)*pChar);
		return Text;
	}
}
