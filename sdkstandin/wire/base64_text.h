#pragma once

// Base64 (standard alphabet, "=" padding) between byte vectors and the texts of the wire form.

#include <cstdint>
#include <string>
#include <vector>

namespace NKVXSdkStandin
{
	std::wstring fg_Base64Encode(uint8_t const *_pData, size_t _Length);
	// Throws CJsonError on a character outside the alphabet or a bad length.
	std::vector<uint8_t> fg_Base64Decode(std::wstring const &_Text);
}
