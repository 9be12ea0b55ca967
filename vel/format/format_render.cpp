#include "vel/format/format.h"

// The rendering core of the standard fixed outputs, compiled once.
namespace NVel::NStr
{
	template void TCFormat<TCStrImp_Fixed<char, 256>>::fp_Format(char const *, EStrType, TCStrImp_Fixed<char, 256> &) noexcept;
	template void TCFormat<TCStrImp_Fixed<char, 64>>::fp_Format(char const *, EStrType, TCStrImp_Fixed<char, 64> &) noexcept;
	template void TCFormat<TCStrImp_Fixed<char, 17>>::fp_Format(char const *, EStrType, TCStrImp_Fixed<char, 17> &) noexcept;
	template void TCFormat<TCStrImp_Fixed<wchar_t, 128>>::fp_Format(wchar_t const *, EStrType, TCStrImp_Fixed<wchar_t, 128> &) noexcept;
	template void TCFormat<TCStrImp_Fixed<wchar_t, 16>>::fp_Format(wchar_t const *, EStrType, TCStrImp_Fixed<wchar_t, 16> &) noexcept;
	template void TCFormat<CStrTraits_CStr>::fp_Format(char const *, EStrType, CStr &);
	template void TCFormat<CStrTraits_CStrNonTracked>::fp_Format(char const *, EStrType, CStrNonTracked &);
	template void TCFormat<CStrTraits_CStr>::fp_FormatAppend(char const *, EStrType, CStr &);
	template void TCFormat<CStrTraits_CStrNonTracked>::fp_FormatAppend(char const *, EStrType, CStrNonTracked &);
}
