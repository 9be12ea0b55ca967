// Registers the program's file-system image before WinMain: the image's bytes are placed in the
// program's initialised data by program_image_data.cpp (generated: .incbin of the packed image), and
// this static initialiser hands their address and size to the image holder.

#include <cstdint>

#include "vel/storage/vfs/exe_fs.h"

extern "C" uint8_t const vel_program_image_begin[];
extern "C" uint8_t const vel_program_image_end[];

namespace
{
	struct CRegisterProgramImage
	{
		CRegisterProgramImage() noexcept
		{
			NVel::NFile::g_EmbeddedImageAddress = vel_program_image_begin;
			NVel::NFile::g_EmbeddedImageSize = NVel::umint(vel_program_image_end - vel_program_image_begin);
		}
	} g_RegisterProgramImage;
}

// Programs link with -u on this symbol, so the archive member with the initialiser is always pulled.
extern "C" void fg_VelProgramImage_Anchor()
{
}
