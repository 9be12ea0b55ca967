#pragma once

// A virtual X display (Xvfb) for tests of windows under Wine. Xvfb picks a free display number
// itself (-displayfd: it takes the first number whose lock file it can create, so two displays
// started at once never share one) and writes it once it accepts clients; no TCP port is opened.
// The display goes with the fixture, also when a test fails.
//
//   NVelTest::CVirtualDisplay Display;
//   ASSERT_TRUE(Display.f_IsReady()) << Display.f_Log();
//   ... DISPLAY=<Display.f_Display()> in the environment of the program under test ...

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace NVelTest
{
	class CVirtualDisplay
	{
	public:
		explicit CVirtualDisplay(double _Seconds = 20.0)
		{
			m_LogFile = CPeerProcess::fs_ToUnixPath(m_Folder.f_Windows()) + "/xvfb.log";
			m_pServer = std::make_unique<CPeerProcess>("exec Xvfb -displayfd 1 -screen 0 1024x768x24", m_LogFile);
			auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(_Seconds * 1000));
			while (m_Number < 0 && !m_pServer->f_HasExited() && std::chrono::steady_clock::now() < Deadline)
			{
				m_Number = fp_ReadNumber();
				if (m_Number < 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
		}

		bool f_IsReady() const
		{
			return m_Number >= 0;
		}
		std::wstring f_Display() const
		{
			return L":" + std::to_wstring(m_Number);
		}
		std::string f_Log() const
		{
			return m_pServer->f_Log();
		}

	private:
		// The display number: a line of digits alone (Xvfb writes its other messages to the same log).
		int fp_ReadNumber() const
		{
			std::string Log = m_pServer->f_Log();
			size_t Start = 0;
			while (Start < Log.size())
			{
				size_t End = Log.find('\n', Start);
				if (End == std::string::npos)
					break;
				std::string Line = Log.substr(Start, End - Start);
				Start = End + 1;
				bool bDigits = !Line.empty();
				for (char Char : Line)
					bDigits = bDigits && isdigit((unsigned char)Char);
				if (bDigits)
					return std::stoi(Line);
			}
			return -1;
		}

		CTempFolder m_Folder;
		std::string m_LogFile;
		int m_Number = -1;
		std::unique_ptr<CPeerProcess> m_pServer;
	};
}
