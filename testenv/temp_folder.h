#pragma once

// A fresh folder below the system's temporary folder for one test, removed with everything in it when
// the object goes. Built on plain Windows calls so a fault in the code under test cannot leave it behind.

#include <windows.h>

#include <string>

namespace NVelTest
{
	class CTempFolder
	{
	public:
		CTempFolder()
		{
			wchar_t Temp[MAX_PATH + 1];
			GetTempPathW(MAX_PATH + 1, Temp);
			static LONG s_Counter = 0;
			m_Path = Temp;
			m_Path += L"vel_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(InterlockedIncrement(&s_Counter));
			fs_RemoveTree(m_Path);
			CreateDirectoryW(m_Path.c_str(), nullptr);
		}

		~CTempFolder()
		{
			fs_RemoveTree(m_Path);
		}

		CTempFolder(CTempFolder const &) = delete;
		CTempFolder &operator=(CTempFolder const &) = delete;

		// Windows form, no trailing separator.
		std::wstring const &f_Windows() const
		{
			return m_Path;
		}

		// Framework form ('/' separators) of the folder or of a name below it, as UTF-8.
		std::string f_Framework(std::string const &_Name = {}) const
		{
			std::string Result;
			for (wchar_t Char : m_Path)
				Result += Char == L'\\' ? '/' : char(Char);
			if (!_Name.empty())
				Result += "/" + _Name;
			return Result;
		}

		std::wstring f_WindowsOf(std::string const &_Name) const
		{
			std::wstring Result = m_Path + L"\\";
			for (char Char : _Name)
				Result += Char == '/' ? L'\\' : wchar_t(Char);
			return Result;
		}

		static void fs_RemoveTree(std::wstring const &_Path)
		{
			DWORD Attributes = GetFileAttributesW(_Path.c_str());
			if (Attributes == INVALID_FILE_ATTRIBUTES)
				return;
			SetFileAttributesW(_Path.c_str(), FILE_ATTRIBUTE_NORMAL | (Attributes & FILE_ATTRIBUTE_DIRECTORY));
			if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY))
			{
				DeleteFileW(_Path.c_str());
				return;
			}
			WIN32_FIND_DATAW Data;
			HANDLE hFind = FindFirstFileW((_Path + L"\\*").c_str(), &Data);
			if (hFind != INVALID_HANDLE_VALUE)
			{
				do
				{
					std::wstring Name = Data.cFileName;
					if (Name != L"." && Name != L"..")
						fs_RemoveTree(_Path + L"\\" + Name);
				} while (FindNextFileW(hFind, &Data));
				FindClose(hFind);
			}
			RemoveDirectoryW(_Path.c_str());
		}

	private:
		std::wstring m_Path;
	};

	// Writes bytes to a file with plain Windows calls.
	inline bool fg_WriteRaw(std::wstring const &_Path, std::string const &_Bytes)
	{
		HANDLE hFile = CreateFileW(_Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
			return false;
		DWORD Written = 0;
		bool bOk = WriteFile(hFile, _Bytes.data(), DWORD(_Bytes.size()), &Written, nullptr) && Written == _Bytes.size();
		CloseHandle(hFile);
		return bOk;
	}

	// The whole file read with plain Windows calls; "<missing>" when it cannot be opened.
	inline std::string fg_ReadRaw(std::wstring const &_Path)
	{
		HANDLE hFile = CreateFileW(_Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
		if (hFile == INVALID_HANDLE_VALUE)
			return "<missing>";
		std::string Result;
		char Buffer[4096];
		DWORD Read = 0;
		while (ReadFile(hFile, Buffer, sizeof(Buffer), &Read, nullptr) && Read > 0)
			Result.append(Buffer, Read);
		CloseHandle(hFile);
		return Result;
	}

	inline bool fg_Exists(std::wstring const &_Path)
	{
		return GetFileAttributesW(_Path.c_str()) != INVALID_FILE_ATTRIBUTES;
	}
}
