// Keytab and credentials-cache reading (see the header).

#include "authintegration/sspi/kerberos/kerberos_files.h"

#include <windows.h>

#include <cstdlib>

namespace NAuthIntegration::NKerberos
{
	namespace
	{
		class CBigEndianReader
		{
		public:
			CBigEndianReader(uint8_t const *_pData, size_t _Length)
				: m_pData(_pData)
				, m_Length(_Length)
			{
			}
			bool f_Read(size_t _nBytes, uint64_t &o_Value)
			{
				if (_nBytes > m_Length - m_Position)
					return false;
				o_Value = 0;
				for (size_t i = 0; i < _nBytes; ++i)
					o_Value = o_Value << 8 | m_pData[m_Position++];
				return true;
			}
			bool f_Bytes(size_t _nBytes, uint8_t const *&o_pBytes)
			{
				if (_nBytes > m_Length - m_Position)
					return false;
				o_pBytes = m_pData + m_Position;
				m_Position += _nBytes;
				return true;
			}
			bool f_Counted(size_t _CountBytes, std::string &o_Text)
			{
				uint64_t Count;
				uint8_t const *pBytes;
				if (!f_Read(_CountBytes, Count) || Count > m_Length || !f_Bytes(size_t(Count), pBytes))
					return false;
				o_Text.assign(reinterpret_cast<char const *>(pBytes), size_t(Count));
				return true;
			}
			size_t f_Position() const
			{
				return m_Position;
			}
			size_t f_Left() const
			{
				return m_Length - m_Position;
			}

		private:
			uint8_t const *m_pData;
			size_t m_Length;
			size_t m_Position = 0;
		};

		std::wstring fg_WindowsPath(std::string const &_Path)
		{
			if (!_Path.empty() && _Path[0] == '/')
			{
				// A Unix path: the platform's own translation, present only where the platform has one.
				using FToDos = wchar_t *(__cdecl *)(char const *);
				auto fToDos = (FToDos)(void *)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name");
				if (fToDos)
				{
					wchar_t *pDos = fToDos(_Path.c_str());
					if (pDos)
					{
						std::wstring Result = pDos;
						HeapFree(GetProcessHeap(), 0, pDos);
						return Result;
					}
				}
			}
			int nChars = MultiByteToWideChar(CP_UTF8, 0, _Path.c_str(), -1, nullptr, 0);
			std::wstring Result(size_t(nChars > 0 ? nChars : 1), L'\0');
			if (nChars > 0)
				MultiByteToWideChar(CP_UTF8, 0, _Path.c_str(), -1, Result.data(), nChars);
			Result.resize(Result.size() - 1);
			return Result;
		}
	}

	std::string CKeytabEntry::f_Principal() const
	{
		std::string Result;
		for (size_t i = 0; i < m_Components.size(); ++i)
			Result += (i ? "/" : "") + m_Components[i];
		return Result + "@" + m_Realm;
	}

	bool fg_ParseKeytab(uint8_t const *_pData, size_t _Length, std::vector<CKeytabEntry> &o_Entries, std::string &o_Error)
	{
		o_Entries.clear();
		if (_Length < 2 || _pData[0] != 5)
		{
			o_Error = "not a keytab";
			return false;
		}
		if (_pData[1] != 2)
		{
			o_Error = "keytab version " + std::to_string(_pData[1]) + " is not supported";
			return false;
		}
		CBigEndianReader File(_pData + 2, _Length - 2);
		while (File.f_Left() > 0)
		{
			uint64_t SizeWord;
			if (!File.f_Read(4, SizeWord))
			{
				o_Error = "keytab entry size truncated";
				return false;
			}
			int32_t Size = int32_t(uint32_t(SizeWord));
			uint8_t const *pEntry;
			size_t EntryLength = Size < 0 ? size_t(-int64_t(Size)) : size_t(Size);
			if (!File.f_Bytes(EntryLength, pEntry))
			{
				o_Error = "keytab entry past the end of the file";
				return false;
			}
			if (Size <= 0)
				continue;  // a hole left by a removed entry
			CBigEndianReader Entry(pEntry, EntryLength);
			CKeytabEntry Key;
			uint64_t nComponents, NameType, Time, KeyVersion8, EncType;
			std::string KeyText;
			bool bValid = Entry.f_Read(2, nComponents) && Entry.f_Counted(2, Key.m_Realm);
			for (uint64_t i = 0; bValid && i < nComponents; ++i)
			{
				std::string Component;
				bValid = Entry.f_Counted(2, Component);
				Key.m_Components.push_back(Component);
			}
			bValid = bValid && Entry.f_Read(4, NameType) && Entry.f_Read(4, Time) && Entry.f_Read(1, KeyVersion8) && Entry.f_Read(2, EncType)
				&& Entry.f_Counted(2, KeyText);
			if (!bValid)
			{
				o_Error = "keytab entry truncated";
				return false;
			}
			Key.m_KeyVersion = uint32_t(KeyVersion8);
			uint64_t KeyVersion32;
			if (Entry.f_Left() >= 4 && Entry.f_Read(4, KeyVersion32) && KeyVersion32 != 0)
				Key.m_KeyVersion = uint32_t(KeyVersion32);
			Key.m_EncType = int32_t(EncType);
			Key.m_Key.assign(KeyText.begin(), KeyText.end());
			o_Entries.push_back(std::move(Key));
		}
		return true;
	}

	bool fg_ParseCachePrincipal(uint8_t const *_pData, size_t _Length, std::string &o_Principal, std::string &o_Error)
	{
		if (_Length < 2 || _pData[0] != 5)
		{
			o_Error = "not a credentials cache";
			return false;
		}
		if (_pData[1] != 3 && _pData[1] != 4)
		{
			o_Error = "credentials cache version " + std::to_string(_pData[1]) + " is not supported";
			return false;
		}
		CBigEndianReader File(_pData + 2, _Length - 2);
		uint64_t HeaderLength, NameType, nComponents;
		uint8_t const *pHeader;
		if (_pData[1] == 4 && (!File.f_Read(2, HeaderLength) || !File.f_Bytes(size_t(HeaderLength), pHeader)))
		{
			o_Error = "credentials cache header truncated";
			return false;
		}
		std::string Realm;
		if (!File.f_Read(4, NameType) || !File.f_Read(4, nComponents) || nComponents > File.f_Left() || !File.f_Counted(4, Realm))
		{
			o_Error = "credentials cache principal truncated";
			return false;
		}
		std::string Name;
		for (uint64_t i = 0; i < nComponents; ++i)
		{
			std::string Component;
			if (!File.f_Counted(4, Component))
			{
				o_Error = "credentials cache principal truncated";
				return false;
			}
			Name += (i ? "/" : "") + Component;
		}
		if (Name.empty())
		{
			o_Error = "credentials cache without a default principal";
			return false;
		}
		o_Principal = Name + "@" + Realm;
		return true;
	}

	namespace
	{
		// A variable of the process's environment. A service started by the service manager gets the
		// system's environment block, while the platform's own Kerberos reads the Unix environment the
		// process was started with; where the block lacks the variable, that Unix environment is read
		// too (only where the platform exposes it as a file).
		std::string fg_EnvironmentValue(char const *_pName)
		{
			if (char const *pValue = std::getenv(_pName))
				return pValue;
			std::wstring Path = fg_WindowsPath("/proc/self/environ");
			if (Path.empty() || Path[0] == L'/')
				return {};
			HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
			if (File == INVALID_HANDLE_VALUE)
				return {};
			std::string Text;
			char Buffer[4096];
			DWORD nRead = 0;
			while (Text.size() < (1u << 20) && ReadFile(File, Buffer, sizeof(Buffer), &nRead, nullptr) && nRead > 0)
				Text.append(Buffer, nRead);
			CloseHandle(File);
			std::string const Prefix = std::string(_pName) + "=";
			for (size_t Start = 0; Start < Text.size();)
			{
				size_t End = Text.find('\0', Start);
				if (End == std::string::npos)
					End = Text.size();
				if (Text.compare(Start, Prefix.size(), Prefix) == 0)
					return Text.substr(Start + Prefix.size(), End - Start - Prefix.size());
				Start = End + 1;
			}
			return {};
		}
	}

	std::string fg_ResolveLocation(std::string const &_Location, char const *_pEnvironment, char const *_pDefault)
	{
		std::string Location = _Location;
		if (Location.empty() && _pEnvironment)
			Location = fg_EnvironmentValue(_pEnvironment);
		if (Location.empty() && _pDefault)
			Location = _pDefault;
		for (char const *pPrefix : {"FILE:", "WRFILE:"})
		{
			if (Location.rfind(pPrefix, 0) == 0)
				Location.erase(0, strlen(pPrefix));
		}
		return Location;
	}

	std::string fg_KeytabLocation(std::string const &_Location)
	{
		return fg_ResolveLocation(_Location, "KRB5_KTNAME", "/etc/krb5.keytab");
	}

	bool fg_ReadLocation(std::string const &_Location, char const *_pEnvironment, char const *_pDefault, CBytes &o_Bytes, std::string &o_Error)
	{
		std::string Location = fg_ResolveLocation(_Location, _pEnvironment, _pDefault);
		if (Location.empty())
		{
			o_Error = std::string(_pEnvironment ? _pEnvironment : "location") + " is not set";
			return false;
		}
		if (Location.find(':') != std::string::npos && Location.size() > 2 && Location[1] != ':')
		{
			o_Error = "only file locations are supported: " + Location;
			return false;
		}
		std::wstring Path = fg_WindowsPath(Location);
		HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
		if (File == INVALID_HANDLE_VALUE)
		{
			o_Error = "cannot open " + Location + " (" + std::to_string(GetLastError()) + ")";
			return false;
		}
		LARGE_INTEGER Size{};
		bool bRead = GetFileSizeEx(File, &Size) && Size.QuadPart >= 0 && Size.QuadPart < (16 << 20);
		if (bRead)
		{
			o_Bytes.resize(size_t(Size.QuadPart));
			DWORD nRead = 0;
			bRead = o_Bytes.empty() || (ReadFile(File, o_Bytes.data(), DWORD(o_Bytes.size()), &nRead, nullptr) && nRead == o_Bytes.size());
		}
		CloseHandle(File);
		if (!bRead)
		{
			o_Error = "cannot read " + Location;
			return false;
		}
		return true;
	}

	bool fg_ReadKeytab(std::string const &_Location, std::vector<CKeytabEntry> &o_Entries, std::string &o_Error)
	{
		CBytes Bytes;
		if (!fg_ReadLocation(_Location, "KRB5_KTNAME", "/etc/krb5.keytab", Bytes, o_Error))
			return false;
		if (!fg_ParseKeytab(Bytes.data(), Bytes.size(), o_Entries, o_Error))
		{
			o_Error = "keytab: " + o_Error;
			return false;
		}
		return true;
	}

	bool fg_KeytabPrincipal(std::string const &_Location, std::string &o_Principal, std::string &o_Error)
	{
		std::vector<CKeytabEntry> Entries;
		if (!fg_ReadKeytab(_Location, Entries, o_Error))
			return false;
		if (Entries.empty())
		{
			o_Error = "keytab: no keys";
			return false;
		}
		o_Principal = Entries.front().f_Principal();
		return true;
	}

	bool fg_CachePrincipal(std::string const &_Location, std::string &o_Principal, std::string &o_Error)
	{
		CBytes Bytes;
		if (!fg_ReadLocation(_Location, "KRB5CCNAME", nullptr, Bytes, o_Error))
			return false;
		if (!fg_ParseCachePrincipal(Bytes.data(), Bytes.size(), o_Principal, o_Error))
		{
			o_Error = "credentials cache: " + o_Error;
			return false;
		}
		return true;
	}

	namespace
	{
		std::string fg_TrimBlanks(std::string const &_Text)
		{
			size_t Start = _Text.find_first_not_of(" \t\r");
			if (Start == std::string::npos)
				return {};
			size_t End = _Text.find_last_not_of(" \t\r");
			return _Text.substr(Start, End + 1 - Start);
		}

		// Seconds, or a sequence of numbers with the units d, h, m and s ("1h30m"); -1 for anything else.
		int64_t fg_ParseDuration(std::string const &_Text)
		{
			if (_Text.empty())
				return -1;
			int64_t Total = 0;
			size_t Position = 0;
			bool bUnits = false;
			while (Position < _Text.size())
			{
				int64_t Number = 0;
				size_t Start = Position;
				while (Position < _Text.size() && _Text[Position] >= '0' && _Text[Position] <= '9' && Position - Start < 9)
					Number = Number * 10 + (_Text[Position++] - '0');
				if (Position == Start)
					return -1;
				if (Position == _Text.size())
					return bUnits ? -1 : Number;  // "1h30" is no duration
				int64_t Unit;
				switch (_Text[Position++])
				{
				case 'd':
					Unit = 86400;
					break;
				case 'h':
					Unit = 3600;
					break;
				case 'm':
					Unit = 60;
					break;
				case 's':
					Unit = 1;
					break;
				default:
					return -1;
				}
				bUnits = true;
				Total += Number * Unit;
			}
			return Total;
		}
	}

	int64_t fg_ParseClockSkew(std::string const &_ConfigText)
	{
		bool bInLibDefaults = false;
		int Depth = 0;
		int64_t Skew = -1;
		size_t Start = 0;
		while (Start < _ConfigText.size())
		{
			size_t End = _ConfigText.find('\n', Start);
			if (End == std::string::npos)
				End = _ConfigText.size();
			std::string Line = fg_TrimBlanks(_ConfigText.substr(Start, End - Start));
			Start = End + 1;
			if (Line.empty() || Line[0] == '#' || Line[0] == ';')
				continue;
			if (Depth == 0 && Line[0] == '[')
			{
				size_t Close = Line.find(']');
				bInLibDefaults = Close != std::string::npos && fg_TrimBlanks(Line.substr(1, Close - 1)) == "libdefaults";
				continue;
			}
			if (Line.find('{') != std::string::npos)
				++Depth;
			if (Line.find('}') != std::string::npos && Depth > 0)
				--Depth;
			size_t Equals = Line.find('=');
			if (!bInLibDefaults || Depth != 0 || Equals == std::string::npos)
				continue;
			if (fg_TrimBlanks(Line.substr(0, Equals)) == "clockskew")
				Skew = fg_ParseDuration(fg_TrimBlanks(Line.substr(Equals + 1)));
		}
		return Skew;
	}

	int64_t fg_ClockSkew(std::string const &_Location)
	{
		std::string Location = _Location.empty() ? fg_EnvironmentValue("KRB5_CONFIG") : _Location;
		// A list of files: the first one (Unix paths only, a drive letter has a ":" of its own).
		if (!Location.empty() && Location[0] == '/' && Location.find(':') != std::string::npos)
			Location.erase(Location.find(':'));
		CBytes Bytes;
		std::string Error;
		if (!fg_ReadLocation(Location, nullptr, "/etc/krb5.conf", Bytes, Error))
			return mc_DefaultClockSkewSeconds;
		int64_t Skew = fg_ParseClockSkew(std::string(Bytes.begin(), Bytes.end()));
		return Skew >= 0 ? Skew : mc_DefaultClockSkewSeconds;
	}
}
