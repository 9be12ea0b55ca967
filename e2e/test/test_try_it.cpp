// The demo's try-it lines as a person uses them: sourced by bash in a fresh environment, with
// stand-ins for the programs they run (the Wine launcher, kinit, ldapadd, ls, sleep) that write down
// their arguments, standard input and environment. Every line fits a console of 80 columns, folders
// with blanks, quotes and "$" in their names, or far longer than a line, reach the programs as they
// are, and the new user's login waits for her welcome mail. Printed by the demo through a pipe, the
// lines keep "\n" line ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <string>
#include <vector>

#include "e2e/environment/line_ends.h"
#include "e2e/environment/try_it.h"
#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

namespace
{
	using NVelE2E::CTryItPlaces;
	using NVelE2E::CTryItText;
	using NVelTest::CPeerProcess;

	// One program run as the stand-in wrote it down.
	struct CCall
	{
		std::string m_Name;
		std::vector<std::string> m_Arguments;
		std::string m_Environment;
		std::string m_Input;

		bool operator==(CCall const &_Other) const = default;
	};

	std::ostream &operator<<(std::ostream &_Stream, CCall const &_Call)
	{
		_Stream << _Call.m_Name;
		for (auto const &Argument : _Call.m_Arguments)
			_Stream << " [" << Argument << "]";
		return _Stream << " env [" << _Call.m_Environment << "] stdin [" << _Call.m_Input << "]";
	}

	// Writes CALL, ARG, ENV and IN lines for each run; reads one line of standard input.
	constexpr char const *mc_pStandIn = "#!/bin/bash\n"
										"{ printf 'CALL %s\\n' \"${0##*/}\"\n"
										"  for a in \"$@\"; do printf 'ARG %s\\n' \"$a\"; done\n"
										"  printf 'ENV %s|%s|%s|%s|%s\\n' \"${WINEPREFIX-}\" \"${WINEDEBUG-}\" \"${WINEDLLOVERRIDES-}\" \"${KRB5_CONFIG-}\" "
										"\"${KRB5CCNAME-}\"\n"
										"  IFS= read -r In || true; printf 'IN %s\\n' \"$In\"; } >>\"$CALLS\"\n";

	// sleep: written down, and after the MAIL_AFTER-th call carol's welcome mail is in MAILS (as the
	// demo copies it there); without MAIL_AFTER it never comes.
	constexpr char const *mc_pSleepStandIn = "#!/bin/bash\n"
											 "{ printf 'CALL %s\\n' \"${0##*/}\"; for a in \"$@\"; do printf 'ARG %s\\n' \"$a\"; done; } >>\"$CALLS\"\n"
											 "n=$(grep -c '^CALL sleep$' \"$CALLS\")\n"
											 "if [ -n \"${MAIL_AFTER-}\" ] && [ \"$n\" -ge \"$MAIL_AFTER\" ]; then\n"
											 "  printf 'To: Carol Example\\n <carol@vel.test>\\n' >\"$MAILS/7.eml\"\n"
											 "fi\n";

	std::vector<CCall> fg_ReadCalls(std::string const &_Text)
	{
		std::vector<CCall> Calls;
		size_t Position = 0;
		while (Position < _Text.size())
		{
			size_t End = _Text.find('\n', Position);
			if (End == std::string::npos)
				End = _Text.size();
			std::string Line = _Text.substr(Position, End - Position);
			Position = End + 1;
			if (Line.rfind("CALL ", 0) == 0)
				Calls.push_back(CCall{Line.substr(5), {}, {}, {}});
			else if (Calls.empty())
				ADD_FAILURE() << "a line before any call: " << Line;
			else if (Line.rfind("ARG ", 0) == 0)
				Calls.back().m_Arguments.push_back(Line.substr(4));
			else if (Line.rfind("ENV ", 0) == 0)
				Calls.back().m_Environment = Line.substr(4);
			else if (Line.rfind("IN ", 0) == 0)
				Calls.back().m_Input = Line.substr(3);
		}
		return Calls;
	}

	std::vector<std::string> fg_Lines(std::string const &_Text)
	{
		std::vector<std::string> Lines;
		size_t Position = 0;
		while (Position < _Text.size())
		{
			size_t End = _Text.find('\n', Position);
			EXPECT_NE(End, std::string::npos) << "the text ends without a line end";
			if (End == std::string::npos)
				End = _Text.size();
			Lines.push_back(_Text.substr(Position, End - Position));
			Position = End + 1;
		}
		return Lines;
	}

	TEST(TryIt, SourcedByBashInAFreshShell)
	{
		struct CCase
		{
			char const *m_pWhat;
			std::string m_Folder; // below the test's folder: the demo's folder, the prefix and the build sit in it
			bool m_bRealm;
			// carol's welcome mail arrives after this many sleeps (0: it is there already; -1: never).
			int m_MailAfter;
		} const Cases[] = {
			{"plain", "demo-output/20240607-101112", true, 2},
			{"odd names", "it's a $HOME \"demo\" (1)/out put", true, 1},
			{"long", std::string(60, 'x') + "/" + std::string(70, 'y') + "/demo-output/20240607-101112", true, 0},
			{"no realm, no mail", "demo-output/20240607-101112", false, -1},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(Case.m_pWhat);
			NVelTest::CTempFolder Folder;
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("calls.txt"), ""));
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("stand-in"), mc_pStandIn));
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("sleep-stand-in"), mc_pSleepStandIn));
			// Below "t", which bash removes at its end: Windows calls cannot remove names with quotes.
			std::string const Base = CPeerProcess::fs_ToUnixPath(Folder.f_Windows()) + "/t/" + Case.m_Folder;
			CTryItPlaces Places;
			Places.m_OutFolder = Base + "/demo";
			Places.m_WinePrefix = Base + "/prefix";
			Places.m_WineDllOverrides = "mscoree,mshtml,winedbg.exe=d";
			Places.m_Wine = Base + "/wine bin/wine64";
			Places.m_LoginProgram = Base + "/build/tools/loginprogram/VelLogin.exe";
			Places.m_Plugin = Places.m_OutFolder + "/client/Plugin.dll";
			Places.m_ServerPort = 50256;
			Places.m_LdapPort = 38999;
			Places.m_RootDN = "cn=admin,dc=vel,dc=test";
			Places.m_RootPassword = "admin-secret";
			Places.m_NewUserLdif = Places.m_OutFolder + "/carol.ldif";
			Places.m_UpdateInterval = 20.0;
			Places.m_bRealm = Case.m_bRealm;
			Places.m_KerberosConfig = Places.m_OutFolder + "/kerberos/krb5.conf";
			Places.m_ClientCache = Places.m_OutFolder + "/kerberos/client.ccache";
			Places.m_KerberosService = "HTTP/localhost";
			std::string const Text = CTryItText::fs_Make(Places);
			ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.f_WindowsOf("try-it.txt"), Text));

			// Prose as comments, from the first line; a command last; nothing a console of 80 wraps.
			std::vector<std::string> Lines = fg_Lines(Text);
			ASSERT_GE(Lines.size(), 2u);
			EXPECT_EQ(Lines.front().rfind("# ", 0), 0u) << Lines.front();
			EXPECT_NE(Lines.back().front(), '#') << Lines.back();
			for (auto const &Line : Lines)
				EXPECT_LE(Line.size(), CTryItText::mc_MaxColumns) << Line;

			// Checked by bash, then sourced in an empty environment with the stand-ins first on the path (a
			// folder without the ":" of Wine's drive links, which would split the path).
			std::string const Unix = CPeerProcess::fs_ToUnixPath(Folder.f_Windows());
			std::string const Q = CPeerProcess::fs_ShellQuote(Unix);
			std::string const Wine = CPeerProcess::fs_ShellQuote(Places.m_Wine);
			// The mail folder holds another mail from the start, which the wait must not take for hers.
			std::string const Mails = CPeerProcess::fs_ShellQuote(Places.m_OutFolder + "/mails");
			std::string const Command = "set -e; cd " + Q + "; trap 'rm -rf t' EXIT; mkdir -p bin \"$(dirname " + Wine + ")\" " + Mails
				+ "; printf 'To: Demo Administrator\\n <admin@vel.test>\\n' >" + Mails + "/1.eml; chmod +x stand-in sleep-stand-in;"
				+ " for n in kinit ldapadd ls; do cp stand-in bin/$n; done; cp sleep-stand-in bin/sleep; cp stand-in " + Wine + ";"
				+ (Case.m_MailAfter == 0 ? " printf 'To: carol\\n <carol@vel.test>\\n' >" + Mails + "/2.eml;" : std::string())
				+ " bash -n try-it.txt; b=\"$(pwd -P)\"; env -i PATH=\"$b/bin:/usr/bin:/bin\" CALLS=\"$b/calls.txt\" MAILS=" + Mails
				+ (Case.m_MailAfter > 0 ? " MAIL_AFTER=" + std::to_string(Case.m_MailAfter) : std::string())
				+ " bash --norc --noprofile -c '. \"$1\"' _ \"$b/try-it.txt\" </dev/null";
			CPeerProcess Bash(Command, Unix + "/bash.log");
			std::optional<int> ExitCode = Bash.f_WaitExit(60.0);
			ASSERT_TRUE(ExitCode.has_value()) << "bash did not end";
			EXPECT_EQ(*ExitCode, 0) << Bash.f_Log() << "\n" << Text;

			std::string const Kerberos = Case.m_bRealm ? Places.m_KerberosConfig + "|FILE:" + Places.m_ClientCache : "|";
			std::string const Environment = Places.m_WinePrefix + "|-all|" + Places.m_WineDllOverrides + "|" + Kerberos;
			std::vector<std::string> const Login = {Places.m_LoginProgram, "--port", "50256", "--plugin", Places.m_Plugin};
			auto fLogin = [&](std::vector<std::string> _Arguments, std::string const &_Input) {
				_Arguments.insert(_Arguments.begin(), Login.begin(), Login.end());
				return CCall{"wine64", _Arguments, Environment, _Input};
			};
			std::vector<CCall> Expected = {
				fLogin({"--password", "cn=alice,ou=People,dc=vel,dc=test"}, "alice-pw"),
				fLogin({"--password", "bob@VEL.TEST"}, "bob-pw"),
			};
			if (Case.m_bRealm)
			{
				Expected.push_back(CCall{"kinit", {"bob@VEL.TEST"}, Environment, "bob-pw"});
				Expected.push_back(fLogin({"--windows", "--target", "HTTP/localhost"}, ""));
			}
			Expected.push_back(CCall{"ldapadd",
				{"-x", "-H", "ldap://127.0.0.1:38999", "-D", "cn=admin,dc=vel,dc=test", "-w", "admin-secret", "-f", Places.m_NewUserLdif}, Environment,
				""});
			// Two seconds a sleep, for at most 2 * 20 + 60 s.
			int const nSleeps = Case.m_MailAfter < 0 ? 50 : Case.m_MailAfter;
			for (int i = 0; i < nSleeps; ++i)
				Expected.push_back(CCall{"sleep", {"2"}, "", ""});
			Expected.push_back(fLogin({"--password", "cn=carol,ou=People,dc=vel,dc=test"}, "carol-pw"));
			Expected.push_back(fLogin({"--password", "vel.test\\user010"}, "pwuser010"));
			Expected.push_back(CCall{"ls", {Places.m_OutFolder + "/mails", Places.m_OutFolder + "/program/Log"}, Environment, ""});
			EXPECT_EQ(fg_ReadCalls(NVelTest::fg_ReadRaw(Folder.f_WindowsOf("calls.txt"))), Expected) << Text;
		}
	}

	// The demo prints through the C run time: through | tee (a pipe) a text-mode stream wrote "\r\n", and
	// bash took the "\r" as part of each line's last word. The demo's streams write "\n" unless a console.
	TEST(TryIt, PrintedThroughAPipeWithLineFeeds)
	{
		std::string const Text = "# a comment\nlogin() {\n  \"$w\" \"$p\" \"$@\"\n}\necho alice-pw | login --password alice\n";
		auto fPrintThroughPipe = [&](bool _bLineFeeds) {
			HANDLE hRead = nullptr;
			HANDLE hWrite = nullptr;
			EXPECT_TRUE(CreatePipe(&hRead, &hWrite, nullptr, 1 << 16));
			// Text mode, as the C run time opens the standard streams.
			FILE *pStream = _fdopen(_open_osfhandle(intptr_t(hWrite), _O_WRONLY | _O_TEXT), "wt");
			EXPECT_NE(pStream, nullptr);
			if (!pStream)
				return std::string();
			if (_bLineFeeds)
			{
				EXPECT_TRUE(NVelE2E::fg_LineFeedsUnlessConsole(pStream));
			}
			fputs(Text.c_str(), pStream);
			fclose(pStream);
			std::string Printed;
			char Buffer[4096];
			DWORD nRead = 0;
			while (ReadFile(hRead, Buffer, sizeof(Buffer), &nRead, nullptr) && nRead)
				Printed.append(Buffer, nRead);
			CloseHandle(hRead);
			return Printed;
		};
		std::string TextMode = fPrintThroughPipe(false);
		EXPECT_NE(TextMode.find("alice\r\n"), std::string::npos) << TextMode;
		EXPECT_EQ(fPrintThroughPipe(true), Text);
	}

	TEST(TryIt, QuotedForTheShell)
	{
		struct CCase
		{
			char const *m_pText;
			char const *m_pQuoted;
		} const Cases[] = {
			{"/opt/vel-deps/wineprefix", "/opt/vel-deps/wineprefix"},
			{"mscoree,mshtml,winedbg.exe=d", "mscoree,mshtml,winedbg.exe=d"},
			{"a b", "'a b'"},
			{"it's", "'it'\\''s'"},
			{"$HOME", "'$HOME'"},
			{"*", "'*'"},
			{"~x", "'~x'"},
			{"", "''"},
		};
		for (auto const &Case : Cases)
			EXPECT_EQ(CTryItText::fs_Quote(Case.m_pText), Case.m_pQuoted) << Case.m_pText;
	}
}
