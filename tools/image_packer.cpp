// vel_image_packer: builds file-system images through the framework's own CVirtualFS, so an image is
// always written with the digest kinds the reader uses.
//
//   vel_image_packer pack <folder> <image> [cluster size]   the folder's tree into a new image
//   vel_image_packer append <program> <image> <output>      program + image + "VELEXEFS" trailer
//   vel_image_packer list <image>                           every path and length, depth first
//
// Entries are stored in byte order of their names, directories walked where they stand. The image
// grows one cluster at a time, so it ends exactly at its last cluster in use; its header carries the
// cache limits the service opens it with (256 directories, 8,192 clusters).

#include <cstdio>
#include <cstring>

#include "vel/core/containers/sort.h"
#include "vel/core/containers/str_order.h"
#include "vel/runtime/files/path_parts.h"
#include "vel/storage/file.h"
#include "vel/storage/memory_stream.h"
#include "vel/storage/vfs/exe_fs.h"
#include "vel/str/str_path.h"

using namespace NVel;

namespace
{
	constexpr uint32_t mc_WriteNewFile = 0x1988;

	NContainer::TCVector<NStr::CMStr> fg_SortedNames(NStr::CMStr const &_Folder, uint32_t _Mask)
	{
		NContainer::TCVector<NStr::CMStr> Names;
		for (auto const &Path : NFile::CFile::fs_FindFiles(NStr::fg_AppendPath(_Folder, "*"), _Mask, false))
		{
			bool bDirectoryOnly = _Mask == 0x1;
			if (bDirectoryOnly && !NFile::CFile::fs_FileExists(NStr::CStr(Path.f_GetStrEncoded()), 0x1))
				continue;
			Names.f_Insert(NFile::fg_GetFileName(Path));
		}
		fg_Sort(Names);
		return Names;
	}

	void fg_PackFolder(NFile::CVirtualFS &_FS, NStr::CMStr const &_Host, NStr::CMStr const &_Image)
	{
		NContainer::TCVector<NStr::CMStr> Files = fg_SortedNames(_Host, 0x20);
		NContainer::TCVector<NStr::CMStr> Directories = fg_SortedNames(_Host, 0x1);
		// One merged order: every entry by name.
		NContainer::TCVector<NStr::CMStr> All;
		for (auto const &Name : Files)
			All.f_Insert(Name);
		for (auto const &Name : Directories)
			All.f_Insert(Name);
		fg_Sort(All);
		for (auto const &Name : All)
		{
			NStr::CMStr HostPath = NStr::fg_AppendPath(_Host, Name);
			NStr::CMStr ImagePath = NStr::fg_AppendPath(_Image, Name);
			bool bDirectory = false;
			for (auto const &Directory : Directories)
				bDirectory = bDirectory || Directory == Name;
			if (bDirectory)
			{
				_FS.f_CreateDirectory(ImagePath);
				fg_PackFolder(_FS, HostPath, ImagePath);
				continue;
			}
			NContainer::TCVector<uint8_t> Bytes = NFile::CFile::fs_ReadFileBytes(HostPath);
			NFile::CVirtualFS::CFile File;
			File.f_Open(_FS, ImagePath, NFile::CVirtualFS::mc_Open_Write);
			if (Bytes.f_GetLen())
				File.f_Write(Bytes.f_GetArray(), Bytes.f_GetLen());
			File.f_Close();
		}
	}

	void fg_WriteHostFile(NStr::CMStr const &_Path, void const *_pData, mint _Count)
	{
		NFile::CFile File;
		File.f_OpenTracked(_Path, mc_WriteNewFile);
		if (_Count)
			File.f_Write(_pData, _Count);
		File.f_Close();
	}

	int fg_Pack(NStr::CMStr const &_Folder, NStr::CMStr const &_Output, umint _ClusterSize)
	{
		NStream::CBinaryStreamMemory Stream;
		{
			NFile::CVirtualFS FS;
			FS.f_Format(Stream, _ClusterSize, 1, 256, 8192);
			fg_PackFolder(FS, _Folder, NStr::CMStr());
			FS.f_Close();
		}
		fg_WriteHostFile(_Output, Stream.f_GetData(), Stream.f_GetLength());
		printf("%lld bytes, %lld clusters\n", (long long)Stream.f_GetLength(), (long long)(Stream.f_GetLength() / mint(_ClusterSize)));
		return 0;
	}

	int fg_Append(NStr::CMStr const &_Program, NStr::CMStr const &_Image, NStr::CMStr const &_Output)
	{
		NContainer::TCVector<uint8_t> Program = NFile::CFile::fs_ReadFileBytes(_Program);
		NContainer::TCVector<uint8_t> Image = NFile::CFile::fs_ReadFileBytes(_Image);
		// The marker must stand on a multiple of 1,024: zeros between the program and the image.
		umint Marker = (Program.f_GetLen() + Image.f_GetLen() + 1023) / 1024 * 1024;
		umint Start = Marker - Image.f_GetLen();
		NStream::CBinaryStreamMemory Out;
		Out.f_FeedBytes(Program.f_GetArray(), mint(Program.f_GetLen()));
		Out.f_SetLength(mint(Start));
		Out.f_SetPosition(mint(Start));
		Out.f_FeedBytes(Image.f_GetArray(), mint(Image.f_GetLen()));
		Out.f_FeedBytes(NFile::CExeFS::mc_Marker, 8);
		uint64_t Start64 = Start;
		Out.f_FeedBytes(&Start64, 8);
		fg_WriteHostFile(_Output, Out.f_GetData(), Out.f_GetLength());
		return 0;
	}

	int fg_List(NStr::CMStr const &_Image)
	{
		NContainer::TCVector<uint8_t> Bytes = NFile::CFile::fs_ReadFileBytes(_Image);
		NStream::CBinaryStreamMemoryPtr Stream(Bytes.f_GetArray(), mint(Bytes.f_GetLen()));
		NFile::CVirtualFS FS;
		FS.f_Open(Stream);
		for (auto const &Path : FS.f_EnumFilesRecursive("*", 0x21, true))
		{
			bool bDirectory = FS.f_GetAttributes(Path) & 1;
			NStr::CStr Text = Path.f_GetStrEncoded();
			if (bDirectory)
				printf("%s/\n", Text.f_GetStr());
			else
			{
				NFile::CVirtualFS::CFile File(FS, Path);
				printf("%s %llu\n", Text.f_GetStr(), (unsigned long long)File.f_GetLength());
			}
		}
		return 0;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	try
	{
		if (_nArgs >= 4 && strcmp(_ppArgs[1], "pack") == 0)
			return fg_Pack(_ppArgs[2], _ppArgs[3], _nArgs >= 5 ? umint(strtoull(_ppArgs[4], nullptr, 10)) : 1024);
		if (_nArgs == 5 && strcmp(_ppArgs[1], "append") == 0)
			return fg_Append(_ppArgs[2], _ppArgs[3], _ppArgs[4]);
		if (_nArgs == 3 && strcmp(_ppArgs[1], "list") == 0)
			return fg_List(_ppArgs[2]);
	}
	catch (NException::CExceptionBase const &_Exception)
	{
		fprintf(stderr, "vel_image_packer: %s\n", _Exception.f_GetMessage());
		return 1;
	}
	fprintf(stderr, "usage: vel_image_packer pack <folder> <image> [cluster size]\n"
					"       vel_image_packer append <program> <image> <output>\n"
					"       vel_image_packer list <image>\n");
	return 2;
}
