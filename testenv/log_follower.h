#pragma once

// Follows the files of a log folder the way `tail -f` follows one file: each f_ReadNew returns only
// the bytes the files gained since the last call, so a poll costs what was written meanwhile, not the
// whole log again. A watcher that polls every half second must not weigh on the program it watches.
//
//   CLogFollower Log(Folder);
//   while (...) { std::string New = Log.f_ReadNew(); ... count markers in New ... }
//
// Only whole lines are returned: the bytes after a file's last LF wait for the rest of their line, so
// a marker is never cut in two between two calls. Files are visited in name order, which for the
// rotating writer's names (the local time they were begun) is the order they were written in; a file
// that appears later is read from its start. Built on plain Windows calls.

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

namespace NVelTest
{
	class CLogFollower
	{
	public:
		explicit CLogFollower(std::wstring const &_Folder)
			: m_Folder(_Folder)
		{
		}

		// The complete lines every file of the folder gained since the last call.
		std::string f_ReadNew()
		{
			std::map<std::wstring, bool> Names;
			WIN32_FIND_DATAW Data;
			HANDLE hFind = FindFirstFileW((m_Folder + L"\\*").c_str(), &Data);
			if (hFind != INVALID_HANDLE_VALUE)
			{
				do
				{
					if (!(Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
						Names[Data.cFileName] = true;
				} while (FindNextFileW(hFind, &Data));
				FindClose(hFind);
			}
			std::string New;
			for (auto const &[Name, bFile] : Names)
			{
				(void)bFile;
				fp_ReadFile(Name, New);
			}
			return New;
		}

		// Bytes read from the files so far (whole lines handed out or not).
		int64_t f_BytesRead() const
		{
			return m_nBytesRead;
		}

	private:
		struct CFileState
		{
			int64_t m_Offset = 0;
			std::string m_Partial; // the bytes after the last LF read so far
		};

		void fp_ReadFile(std::wstring const &_Name, std::string &o_New)
		{
			CFileState &State = m_Files[_Name];
			HANDLE hFile = CreateFileW((m_Folder + L"\\" + _Name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
			if (hFile == INVALID_HANDLE_VALUE)
				return;
			LARGE_INTEGER Size{};
			LARGE_INTEGER Position{};
			Position.QuadPart = State.m_Offset;
			if (GetFileSizeEx(hFile, &Size) && Size.QuadPart > State.m_Offset && SetFilePointerEx(hFile, Position, nullptr, FILE_BEGIN))
			{
				std::string Bytes(size_t(Size.QuadPart - State.m_Offset), '\0');
				DWORD Read = 0;
				if (ReadFile(hFile, Bytes.data(), DWORD(Bytes.size()), &Read, nullptr))
				{
					Bytes.resize(Read);
					State.m_Offset += Read;
					m_nBytesRead += Read;
					State.m_Partial += Bytes;
					size_t LastLine = State.m_Partial.rfind('\n');
					if (LastLine != std::string::npos)
					{
						o_New.append(State.m_Partial, 0, LastLine + 1);
						State.m_Partial.erase(0, LastLine + 1);
					}
				}
			}
			CloseHandle(hFile);
		}

		std::wstring m_Folder;
		std::map<std::wstring, CFileState> m_Files;
		int64_t m_nBytesRead = 0;
	};
}
