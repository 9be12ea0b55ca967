#pragma once

// The lines the demo prints for a person to try the system by hand from another terminal, and keeps
// in try-it.txt. They must paste into a fresh bash as they stand and source as a file:
//   - prose is shell comments, and the text starts with a comment and ends with a command;
//   - no line is wider than mc_MaxColumns, so a console of 80 columns never wraps one (a wrapped
//     line pastes as two); long values are built up in a variable over several lines;
//   - every path and value is quoted for the shell, so blanks, quotes or "$" in a folder's name
//     reach the programs as they are.
// Text in, text out, so a test can source it with stand-in programs and read what they were given.

#include <string>
#include <vector>

namespace NVelE2E
{
	// Where everything is (Unix paths) and what the demo's peers listen on.
	struct CTryItPlaces
	{
		std::string m_OutFolder;
		std::string m_WinePrefix;
		std::string m_WineDllOverrides;
		// The Wine launcher the scripts use.
		std::string m_Wine;
		std::string m_LoginProgram;
		std::string m_Plugin;
		int m_ServerPort = 0;
		int m_LdapPort = 0;
		std::string m_RootDN;
		std::string m_RootPassword;
		// The new user's LDIF file.
		std::string m_NewUserLdif;
		// Seconds between the service's synchronisations: the new user's login waits for the next one.
		double m_UpdateInterval = 20.0;
		// With a Kerberos realm: the krb5.conf and the client's own ticket cache (beside the service's).
		bool m_bRealm = false;
		std::string m_KerberosConfig;
		std::string m_ClientCache;
		std::string m_KerberosService;
	};

	class CTryItText
	{
	public:
		static constexpr size_t mc_MaxColumns = 79;

		// The lines, each ended by "\n".
		static std::string fs_Make(CTryItPlaces const &_Places)
		{
			CTryItText Text(_Places);
			Text.fp_Build();
			return Text.m_Text;
		}

		// A text as one word for the shell: bare when it holds only characters the shell leaves alone,
		// else in single quotes (a quote inside as '\'').
		static std::string fs_Quote(std::string const &_Text)
		{
			bool bPlain = !_Text.empty();
			for (char Char : _Text)
			{
				bool bSafe = (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') || (Char >= '0' && Char <= '9')
					|| std::string("/._-+,:=@%").find(Char) != std::string::npos;
				bPlain = bPlain && bSafe;
			}
			if (bPlain)
				return _Text;
			std::string Quoted = "'";
			for (char Char : _Text)
				Quoted += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
			return Quoted + "'";
		}

	private:
		explicit CTryItText(CTryItPlaces const &_Places)
			: m_Places(_Places)
		{
		}

		void fp_Build()
		{
			CTryItPlaces const &P = m_Places;
			fp_Comment("Try the demo by hand while it runs: paste these lines into another terminal, or source this file there "
					   "(. try-it.txt in the demo's folder).");
			fp_Assign("d", P.m_OutFolder);
			fp_Assign("WINEPREFIX", P.m_WinePrefix, true);
			fp_Line("export WINEDEBUG=-all");
			fp_Assign("WINEDLLOVERRIDES", P.m_WineDllOverrides, true);
			if (P.m_bRealm)
			{
				fp_Comment("The login program's own Kerberos ticket cache (the service keeps another):");
				fp_AssignPath("KRB5_CONFIG", "", P.m_KerberosConfig, true);
				fp_AssignPath("KRB5CCNAME", "FILE:", P.m_ClientCache, true);
			}
			fp_Comment("The login program, through the plug-in the service published:");
			fp_Assign("w", P.m_Wine);
			fp_Assign("p", P.m_LoginProgram);
			fp_AssignPath("g", "", P.m_Plugin);
			fp_Line("login() {");
			fp_Line("  \"$w\" \"$p\" --port " + std::to_string(P.m_ServerPort) + " --plugin \"$g\" \"$@\"");
			fp_Line("}");
			fp_Comment("alice's directory password:");
			fp_Line("echo alice-pw | login --password cn=alice,ou=People,dc=vel,dc=test");
			fp_Comment("bob's, by his principal name:");
			fp_Line("echo bob-pw | login --password bob@VEL.TEST");
			if (P.m_bRealm)
			{
				fp_Comment("bob's Kerberos ticket:");
				fp_Line("echo bob-pw | kinit bob@VEL.TEST &&");
				fp_Line("  login --windows --target " + fs_Quote(P.m_KerberosService));
			}
			// The service knows carol only after its next run, which mails her welcome: the lines wait for
			// that mail (the demo copies each mail into its folder within a second), then log her in.
			int const Interval = int(P.m_UpdateInterval + 0.999);
			int const WaitSeconds = 2 * Interval + 60;
			fp_Comment("carol, a new directory account: the service creates her at its next synchronisation (every "
				+ std::to_string(Interval) + " seconds) and mails her welcome.");
			fp_AssignPath("f", "", P.m_NewUserLdif);
			fp_Line("ldapadd -x -H ldap://127.0.0.1:" + std::to_string(P.m_LdapPort) + " \\");
			fp_Line("  -D " + fs_Quote(P.m_RootDN) + " -w " + fs_Quote(P.m_RootPassword) + " -f \"$f\"");
			fp_Comment("Wait for her welcome mail (at most " + std::to_string(WaitSeconds) + " s), then log her in:");
			fp_Line("for i in $(seq " + std::to_string(WaitSeconds / 2) + "); do");
			fp_Line("  grep -qs '<carol@vel.test>' \"$d\"/mails/*.eml && break");
			fp_Line("  sleep 2");
			fp_Line("done");
			fp_Line("echo carol-pw | login --password cn=carol,ou=People,dc=vel,dc=test");
			fp_Comment("The other accounts are user002 to user299, each with the password pw and its name (user017, user034 and every "
					   "17th after them are disabled):");
			fp_Line("echo pwuser010 | login --password 'vel.test\\user010'");
			fp_Comment("The mails as they arrive, and the service's log (read it with: less \"$d\"/program/Log/*):");
			fp_Line("ls \"$d/mails\" \"$d/program/Log\"");
		}

		void fp_Line(std::string const &_Line)
		{
			m_Text += _Line + "\n";
		}

		// Prose as comments, broken at blanks to fit.
		void fp_Comment(std::string const &_Prose)
		{
			std::string Line = "#";
			size_t Position = 0;
			while (Position < _Prose.size())
			{
				size_t End = _Prose.find(' ', Position);
				if (End == std::string::npos)
					End = _Prose.size();
				std::string Word = _Prose.substr(Position, End - Position);
				if (Line.size() > 1 && Line.size() + 1 + Word.size() > mc_MaxColumns)
				{
					fp_Line(Line);
					Line = "#";
				}
				Line += " " + Word;
				Position = End + 1;
			}
			fp_Line(Line);
		}

		// name="_Prefix$d/..." for a path in the demo's folder that reads so plainly on one line, else
		// name=value as below.
		void fp_AssignPath(std::string const &_Name, std::string const &_Prefix, std::string const &_Path, bool _bExport = false)
		{
			std::string const &Out = m_Places.m_OutFolder;
			std::string const Rest = _Path.size() > Out.size() ? _Path.substr(Out.size()) : std::string();
			std::string const Line = _Name + "=\"" + _Prefix + "$d" + Rest + "\"";
			if (Out.empty() || _Path.compare(0, Out.size() + 1, Out + "/") != 0 || fs_Quote(_Prefix + Rest) != _Prefix + Rest
				|| Line.size() > mc_MaxColumns)
			{
				fp_Assign(_Name, _Prefix + _Path, _bExport);
				return;
			}
			fp_Line(Line);
			if (_bExport)
				fp_Line("export " + _Name);
		}

		// name=value, built up over lines when it does not fit on one; exported when asked.
		void fp_Assign(std::string const &_Name, std::string const &_Value, bool _bExport = false)
		{
			std::string const Head = _Name + "=";
			std::string Whole = Head + fs_Quote(_Value);
			if (Whole.size() <= mc_MaxColumns)
				fp_Line(Whole);
			else
			{
				// Each piece quoted on its own: a piece of the value is cut anywhere, a quoting never.
				std::string const AddHead = _Name + "+=";
				size_t const Piece = mc_MaxColumns - AddHead.size() - 2;
				for (size_t Position = 0; Position < _Value.size();)
				{
					std::string const &Lead = Position == 0 ? Head : AddHead;
					size_t Length = Piece;
					std::string Quoted;
					// A piece whose quotes need room (a "'" takes four columns) is made shorter until it fits.
					for (;;)
					{
						Quoted = "'";
						for (char Char : _Value.substr(Position, Length))
							Quoted += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
						Quoted += "'";
						if (Lead.size() + Quoted.size() <= mc_MaxColumns || Length == 1)
							break;
						--Length;
					}
					fp_Line(Lead + Quoted);
					Position += Length;
				}
			}
			if (_bExport)
				fp_Line("export " + _Name);
		}

		CTryItPlaces const &m_Places;
		std::string m_Text;
	};
}
