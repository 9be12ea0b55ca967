/*
 * Draws a UUID from Windows, copies it field by field into the library's own struct and formats
 * that into a fixed-size text, from which the returned string is made; a failed draw throws before
 * any field is read.
 */
#include "vel/runtime/system/uuid.h"

#include <windows.h>
#include <rpc.h>

#include "vel/core/memory/exception.h"
#include "vel/format/format.h"
#include "vel/runtime/system/system_error.h"

namespace NVel::NSys
{
	CUUIDStrFixed fg_FormatUUID(CUUIDFields const &_UUID) noexcept
	{
		// Placeholders take the arguments in the order they are added: three integers padded to 8,
		// 4 and 4 digits, then eight bytes at 2 each, so 0x00EF prints as 00ef. The doubled
		// opening brace yields a literal one.
		NStr::TCFormat<CUUIDStrFixed> Format("{{{nfh,sj8,sf0}-{nfh,sj4,sf0}-{nfh,sj4,sf0}-{nfh,sj2,sf0}{nfh,sj2,sf0}-{nfh,sj2,sf0}"
											 "{nfh,sj2,sf0}{nfh,sj2,sf0}{nfh,sj2,sf0}{nfh,sj2,sf0}{nfh,sj2,sf0}}");
		Format.f_AddArgument(_UUID.m_Data1);
		Format.f_AddArgument(_UUID.m_Data2);
		Format.f_AddArgument(_UUID.m_Data3);
		for (int i = 0; i < 8; ++i)
			Format.f_AddArgument(_UUID.m_Data4[i]);
		return Format.f_GetStr();
	}

	NStr::CStr fg_System_GenerateUUID()
	{
		UUID Value;
		RPC_STATUS Status = UuidCreate(&Value);
		if (Status != RPC_S_OK)
		{
			NStr::TCFormat<NStr::TCStrImp_Fixed<char, 256>> Message("Windows returned an error from UuidCreate: {}");
			auto ErrorText = fg_GetSystemErrorStr(uint32_t(Status));
			Message.f_AddArgument(ErrorText);
			throw NException::CException(NException::CException::mc_pClassName, "core/runtime/vel_runtime_msvc", __LINE__, DVelFunctionName,
				Message.f_GetStr());
		}
		CUUIDFields Fields;
		Fields.m_Data1 = Value.Data1;
		Fields.m_Data2 = Value.Data2;
		Fields.m_Data3 = Value.Data3;
		for (int i = 0; i < 8; ++i)
			Fields.m_Data4[i] = Value.Data4[i];
		CUUIDStrFixed Text = fg_FormatUUID(Fields);
		return NStr::CStr::fs_FromText(Text.f_GetStr(), NStr::EStrType_OneUnit);
	}
}
