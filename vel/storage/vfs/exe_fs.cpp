#include "vel/storage/vfs/exe_fs.h"

#include <cstring>

#include "vel/runtime/files/host_folders.h"

namespace NVel::NFile
{
	uint8_t const *g_EmbeddedImageAddress = nullptr;
	umint g_EmbeddedImageSize = 0;

	using CFrameworkException = NException::TCException<NException::CNormalExceptionTag>;

	CExeFS::~CExeFS()
	{
		try
		{
			m_FS.f_Close();
		}
		catch (...)
		{
			// Changes that cannot reach a read-only image are dropped with the holder.
		}
		m_Window.f_Close();
		m_ProgramFile.f_Close(false);
		m_Memory.f_Close();
	}

	namespace NPrivate
	{
		bool fg_OpenAppendedFileSystem(CExeFS &_Holder, NStr::CMStr const &_ProgramPath)
		{
			try
			{
				_Holder.m_ProgramFile.f_Open(_ProgramPath, CExeFS::mc_ProgramOpenFlags);
				NStream::CBinaryStream &File = _Holder.m_ProgramFile;
				mint Length = File.f_GetLength();
				if (Length < CExeFS::mc_TrailerSize)
					return false;
				mint Marker = (Length - CExeFS::mc_TrailerSize) / CExeFS::mc_TrailerStep * CExeFS::mc_TrailerStep;
				for (mint i = 0; i < CExeFS::mc_MaxTrailerTries && Marker > 0; ++i, Marker -= CExeFS::mc_TrailerStep)
				{
					char Bytes[8];
					File.f_SetPosition(Marker);
					File.f_ConsumeBytes(Bytes, 8);
					if (memcmp(Bytes, CExeFS::mc_Marker, 8) != 0)
						continue;
					uint64_t Start = NStream::fg_ConsumeInt<uint64_t>(File);
					// The start is a number from the file: it must lie before the marker.
					if (Start >= uint64_t(Marker))
						return false;
					_Holder.m_Window.f_Open(&File, mint(Start), Marker - mint(Start));
					File.f_SetPosition(mint(Start));
					_Holder.m_FS.f_Open(_Holder.m_Window);
					return true;
				}
				return false;
			}
			catch (CFrameworkException const &)
			{
				return false;
			}
		}
	}

	bool fg_OpenExecutableFileSystem(CExeFS &_Holder)
	{
		if (g_EmbeddedImageSize != 0 && g_EmbeddedImageAddress != nullptr)
		{
			try
			{
				_Holder.m_Memory.f_OpenRead(g_EmbeddedImageAddress, mint(g_EmbeddedImageSize));
				_Holder.m_FS.f_Open(_Holder.m_Memory);
				return true;
			}
			catch (CFrameworkException const &)
			{
				return false;
			}
		}
		NStr::CMStr Path;
		try
		{
			Path = NSys::NFile::fg_GetModulePath(reinterpret_cast<void const *>(&fg_ReadExecutableFile));
		}
		catch (CFrameworkException const &)
		{
			return false;
		}
		return NPrivate::fg_OpenAppendedFileSystem(_Holder, Path);
	}

	bool fg_ReadExecutableFile(NStr::CMStr const &_Path, NContainer::TCVector<uint8_t> &o_Bytes)
	{
		CExeFS Holder;
		if (!fg_OpenExecutableFileSystem(Holder))
			return false;
		try
		{
			return Holder.m_FS.f_ReadFile(_Path, o_Bytes);
		}
		catch (CFrameworkException const &)
		{
			return false;
		}
	}
}
