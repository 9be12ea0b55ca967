// The round trips of a synchronisation run replayed by native Linux clients against the same peers:
// the floor the service's own round trips are set beside, without Wine's LDAP client and sockets in
// between. Built by scripts/setup.sh (g++, OpenLDAP's client library); the benchmark starts it.
//
//   vel_native_replay --out FILE
//       [--ldap HOST:PORT --bind DN --password PW --searches FILE]
//       [--sdk HOST:PORT --database DB --user U --sdk-password PW --identifier ID --calls FILE]
//
// Searches file: one request a line, fields separated by tabs: scope (base, one, sub), base DN,
// filter (may be empty), attribute names separated by commas, and optionally the kind of request it
// is (a word: its requests and seconds are summed under it). Each is made the way the service makes
// it: a paged search, pages of 100, every value of every entry read.
//
// Calls file: "Name<TAB>count[<TAB>pause]" a line: that many calls of that SDK call, made one after the
// other over the server's own resources and groups (writes put back what a read gave), each call sent
// "pause" microseconds after the answer to the call before came (none: at once). A server left idle between
// calls spends more on each (the service's calls come a few hundred microseconds apart), so the pause
// paces the calls as the run paced them. Calls this program cannot make are reported as such, not priced.
//
// Output, one line each:  ldap <requests> <seconds>
//                         ldap-kind <kind> <requests> <seconds>     (searches with a kind)
//                         server-calls <answer>, server-seconds <answer>  (the simulated server's "calls" and
//                                                   "call_seconds" after the reads the calls go over)
//                         sdk <Name> <count> <seconds>              (round trips, pauses left out)
//                         sdk-unreplayed <Name> <count>

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
	constexpr int mc_PageSize = 100;

	double fg_Now()
	{
		return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
	}

	// Sleeps until _Until (fg_Now's clock, which is CLOCK_MONOTONIC).
	void fg_SleepUntil(double _Until)
	{
		timespec Deadline;
		Deadline.tv_sec = time_t(_Until);
		Deadline.tv_nsec = long((_Until - double(Deadline.tv_sec)) * 1e9);
		while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Deadline, nullptr) == EINTR)
			;
	}

	std::vector<std::string> fg_Split(std::string const &_Text, char _Separator)
	{
		std::vector<std::string> Parts;
		std::string Part;
		std::istringstream Stream(_Text);
		while (std::getline(Stream, Part, _Separator))
			Parts.push_back(Part);
		if (!_Text.empty() && _Text.back() == _Separator)
			Parts.push_back("");
		return Parts;
	}

	// ---- LDAP --------------------------------------------------------------------------------------

	struct CLdapReplay
	{
		LDAP *m_pLdap = nullptr;
		long m_nRequests = 0;

		CLdapReplay(std::string const &_HostPort, std::string const &_BindDN, std::string const &_Password)
		{
			std::string Url = "ldap://" + _HostPort;
			if (ldap_initialize(&m_pLdap, Url.c_str()) != LDAP_SUCCESS)
				throw std::runtime_error("ldap_initialize failed");
			int Version = LDAP_VERSION3;
			ldap_set_option(m_pLdap, LDAP_OPT_PROTOCOL_VERSION, &Version);
			berval Credentials{ber_len_t(_Password.size()), const_cast<char *>(_Password.c_str())};
			int Code = ldap_sasl_bind_s(m_pLdap, _BindDN.c_str(), LDAP_SASL_SIMPLE, &Credentials, nullptr, nullptr, nullptr);
			if (Code != LDAP_SUCCESS)
				throw std::runtime_error(std::string("bind failed: ") + ldap_err2string(Code));
		}

		~CLdapReplay()
		{
			ldap_unbind_ext_s(m_pLdap, nullptr, nullptr);
		}

		// One paged search to its end, every value read; returns the entries.
		long f_Search(int _Scope, std::string const &_Base, std::string const &_Filter, std::vector<std::string> const &_Attributes)
		{
			std::vector<char *> Attributes;
			for (auto const &Name : _Attributes)
				Attributes.push_back(const_cast<char *>(Name.c_str()));
			Attributes.push_back(nullptr);
			berval *pCookie = nullptr;
			long nEntries = 0;
			for (;;)
			{
				LDAPControl *pPage = nullptr;
				if (ldap_create_page_control(m_pLdap, mc_PageSize, pCookie, 0, &pPage) != LDAP_SUCCESS)
					throw std::runtime_error("cannot make a page control");
				LDAPControl *Controls[2] = {pPage, nullptr};
				timeval Timeout{60, 0};
				LDAPMessage *pResult = nullptr;
				int Code = ldap_search_ext_s(m_pLdap, _Base.c_str(), _Scope, _Filter.empty() ? nullptr : _Filter.c_str(),
					_Attributes.empty() ? nullptr : Attributes.data(), 0, Controls, nullptr, &Timeout, 0, &pResult);
				++m_nRequests;
				ldap_control_free(pPage);
				if (Code != LDAP_SUCCESS && Code != LDAP_NO_SUCH_OBJECT)
				{
					if (pResult)
						ldap_msgfree(pResult);
					throw std::runtime_error("search of " + _Base + " failed: " + ldap_err2string(Code));
				}
				for (LDAPMessage *pEntry = ldap_first_entry(m_pLdap, pResult); pEntry; pEntry = ldap_next_entry(m_pLdap, pEntry))
				{
					++nEntries;
					char *pDN = ldap_get_dn(m_pLdap, pEntry);
					ldap_memfree(pDN);
					BerElement *pCursor = nullptr;
					for (char *pName = ldap_first_attribute(m_pLdap, pEntry, &pCursor); pName; pName = ldap_next_attribute(m_pLdap, pEntry, pCursor))
					{
						berval **ppValues = ldap_get_values_len(m_pLdap, pEntry, pName);
						ldap_value_free_len(ppValues);
						ldap_memfree(pName);
					}
					ber_free(pCursor, 0);
				}
				LDAPControl **ppServerControls = nullptr;
				int Result = 0;
				ldap_parse_result(m_pLdap, pResult, &Result, nullptr, nullptr, nullptr, &ppServerControls, 1);
				if (pCookie)
				{
					ber_bvfree(pCookie);
					pCookie = nullptr;
				}
				LDAPControl *pResponse = ppServerControls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ppServerControls, nullptr) : nullptr;
				ber_int_t Estimate = 0;
				berval Cookie{0, nullptr};
				if (pResponse && ldap_parse_pageresponse_control(m_pLdap, pResponse, &Estimate, &Cookie) == LDAP_SUCCESS && Cookie.bv_len > 0)
					pCookie = ber_bvdup(&Cookie);
				if (Cookie.bv_val)
					ber_memfree(Cookie.bv_val);
				if (ppServerControls)
					ldap_controls_free(ppServerControls);
				if (!pCookie)
					return nEntries;
			}
		}
	};

	// ---- SDK ---------------------------------------------------------------------------------------

	// The JSON value after "key": in a reply line (object, array, string or scalar), as text.
	std::string fg_JsonMember(std::string const &_Line, char const *_pKey)
	{
		std::string Key = std::string("\"") + _pKey + "\":";
		size_t Start = _Line.find(Key);
		if (Start == std::string::npos)
			return {};
		Start += Key.size();
		size_t End = Start;
		int Depth = 0;
		bool bString = false;
		for (; End < _Line.size(); ++End)
		{
			char Char = _Line[End];
			if (bString)
			{
				if (Char == '\\')
					++End;
				else if (Char == '"')
					bString = false;
				continue;
			}
			if (Char == '"')
				bString = true;
			else if (Char == '[' || Char == '{')
				++Depth;
			else if (Char == ']' || Char == '}')
			{
				if (Depth == 0)
					break;
				--Depth;
			}
			else if (Char == ',' && Depth == 0)
				break;
		}
		return _Line.substr(Start, End - Start);
	}

	std::vector<long> fg_JsonIntegers(std::string const &_Array)
	{
		std::vector<long> Values;
		for (size_t i = 0; i < _Array.size();)
		{
			if ((_Array[i] >= '0' && _Array[i] <= '9') || _Array[i] == '-')
			{
				char *pEnd = nullptr;
				Values.push_back(std::strtol(_Array.c_str() + i, &pEnd, 10));
				i = size_t(pEnd - _Array.c_str());
			}
			else
				++i;
		}
		return Values;
	}

	std::string fg_Quote(std::string const &_Text)
	{
		std::string Out = "\"";
		for (char Char : _Text)
		{
			if (Char == '"' || Char == '\\')
				Out += '\\';
			Out += Char;
		}
		return Out + "\"";
	}

	class CSdkReplay
	{
	public:
		CSdkReplay(std::string const &_HostPort, std::string const &_Database, std::string const &_User, std::string const &_Password)
		{
			auto Parts = fg_Split(_HostPort, ':');
			m_Socket = socket(AF_INET, SOCK_STREAM, 0);
			int One = 1;
			setsockopt(m_Socket, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
			sockaddr_in Address{};
			Address.sin_family = AF_INET;
			Address.sin_port = htons(uint16_t(std::atoi(Parts.at(1).c_str())));
			inet_pton(AF_INET, Parts.at(0).c_str(), &Address.sin_addr);
			if (connect(m_Socket, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0)
				throw std::runtime_error("cannot connect to the server at " + _HostPort);
			// The version is the stand-in library's own (the server refuses older ones).
			std::string Reply = f_Call("SessionOpen", fg_Quote(_Database) + "," + fg_Quote(_User) + "," + fg_Quote(_Password) + ",100000,\"\",null");
			if (fg_JsonMember(Reply, "code") != "0")
				throw std::runtime_error("the server refused the session: " + Reply);
		}

		~CSdkReplay()
		{
			close(m_Socket);
		}

		// One call, its answer line.
		std::string f_Call(char const *_pName, std::string const &_Args)
		{
			return fp_Exchange("{\"id\":" + std::to_string(++m_Id) + ",\"call\":" + fg_Quote(_pName) + ",\"args\":[" + _Args + "]}\n");
		}

		// One control request of the simulated server (a JSON object), its answer line.
		std::string f_Control(std::string const &_Request)
		{
			return fp_Exchange(_Request + "\n");
		}

	private:
		std::string fp_Exchange(std::string const &_Line)
		{
			for (size_t Done = 0; Done < _Line.size();)
			{
				ssize_t Sent = send(m_Socket, _Line.data() + Done, _Line.size() - Done, 0);
				if (Sent <= 0)
					throw std::runtime_error("the server's connection broke");
				Done += size_t(Sent);
			}
			for (;;)
			{
				size_t End = m_Buffer.find('\n');
				if (End != std::string::npos)
				{
					std::string Reply = m_Buffer.substr(0, End);
					m_Buffer.erase(0, End + 1);
					// Callbacks and notices of the server are not answers.
					if (Reply.find("\"event\"") != std::string::npos)
						continue;
					return Reply;
				}
				char Chunk[65536];
				ssize_t Received = recv(m_Socket, Chunk, sizeof(Chunk), 0);
				if (Received <= 0)
					throw std::runtime_error("the server closed the connection");
				m_Buffer.append(Chunk, size_t(Received));
			}
		}

		int m_Socket = -1;
		long m_Id = 0;
		std::string m_Buffer;
	};

	// Argument lists of each call kind the replay can make, over the server's resources and groups.
	struct CSdkArguments
	{
		std::string m_Identifier;
		std::vector<long> m_Resources;
		std::vector<long> m_Groups;
		std::string m_ResourceRecord;
		std::string m_GroupRecord;
		std::string m_ResourceValue;
		std::string m_GlobalValue;
		std::string m_Definition;
		long m_nCreated = 0;

		static constexpr char const *mc_pPaths[3] = {"corvane.authintegration.settings/LDAPGUID/LDAPGUID",
			"corvane.authintegration.settings/LDAPGUID/NameDescription/CheckButton", "corvane.authintegration.settings/LDAPGUID/AUTHMETHODS"};
		static constexpr char const *mc_pGroupMap = "corvane.authintegration.internal/ResourceGroupMap";

		long f_Resource(long _i) const
		{
			return m_Resources.empty() ? 1 : m_Resources[size_t(_i) % m_Resources.size()];
		}
		long f_Group(long _i) const
		{
			return m_Groups.empty() ? 1 : m_Groups[size_t(_i) % m_Groups.size()];
		}

		// The arguments of call _i of a kind; false when this program cannot make that kind.
		bool f_Get(std::string const &_Name, long _i, std::string &o_Args)
		{
			std::string Id = fg_Quote(m_Identifier);
			std::string R = std::to_string(f_Resource(_i));
			std::string G = std::to_string(f_Group(_i));
			if (_Name == "ResourceEnum" || _Name == "ResourceGroupEnum" || _Name == "GlobalGetServerInternetName" || _Name == "SessionGetDisconnectReason")
				o_Args = "";
			else if (_Name == "ResourceGetProperties" || _Name == "ResourceGetLockFlags")
				o_Args = R;
			else if (_Name == "ResourceGetCustomSettingsValue")
				o_Args = "1," + R + "," + Id + "," + fg_Quote(mc_pPaths[_i % 3]);
			else if (_Name == "ResourceGroupGetProperties")
				o_Args = G;
			else if (_Name == "GlobalGetCustomSettingsValue")
				o_Args = "1," + Id + "," + fg_Quote(mc_pGroupMap);
			else if (_Name == "GlobalGetRegisteredCustomSettings" || _Name == "GlobalGetCustomSettingsIdentifierHash")
				o_Args = Id;
			else if (_Name == "UtilGetCorvaneURL")
				o_Args = "\"\"";
			else if (_Name == "ResourceSetProperties" && !m_ResourceRecord.empty())
				o_Args = std::to_string(f_Resource(0)) + "," + m_ResourceRecord + ",\"\"";
			else if (_Name == "ResourceSetCustomSettingsValue" && !m_ResourceValue.empty())
				o_Args = "1," + std::to_string(f_Resource(0)) + "," + Id + "," + fg_Quote(mc_pPaths[1]) + "," + m_ResourceValue;
			else if (_Name == "ResourceChangeLockFlags")
				o_Args = std::to_string(f_Resource(0)) + ",0,0";
			else if (_Name == "ResourceGroupSetProperties" && !m_GroupRecord.empty())
				o_Args = std::to_string(f_Group(0)) + "," + m_GroupRecord;
			else if (_Name == "ResourceCreate")
				o_Args = "[\"replay" + std::to_string(++m_nCreated) + "\",\"\",\"\",\"\",73,1,1,-1,\"\",[]],\"replay-pw\",0";
			else if (_Name == "ResourceGroupCreate")
				o_Args = "[\"replay" + std::to_string(++m_nCreated) + "\",\"\",0]";
			else if (_Name == "GlobalSetCustomSettingsValue" && !m_GlobalValue.empty())
				o_Args = "1," + Id + "," + fg_Quote(mc_pGroupMap) + "," + m_GlobalValue;
			else if (_Name == "GlobalRegisterCustomSettings" && !m_Definition.empty())
				o_Args = Id + "," + m_Definition;
			else
				return false;
			return true;
		}
	};

	std::string fg_Option(int _nArgs, char **_ppArgs, char const *_pName)
	{
		for (int i = 1; i + 1 < _nArgs; ++i)
		{
			if (std::strcmp(_ppArgs[i], _pName) == 0)
				return _ppArgs[i + 1];
		}
		return {};
	}

	std::vector<std::string> fg_Lines(std::string const &_Path)
	{
		std::ifstream File(_Path);
		if (!File)
			throw std::runtime_error("cannot read " + _Path);
		std::vector<std::string> Lines;
		std::string Line;
		while (std::getline(File, Line))
		{
			if (!Line.empty() && Line.back() == '\r')
				Line.pop_back();
			if (!Line.empty())
				Lines.push_back(Line);
		}
		return Lines;
	}
}

int main(int _nArgs, char **_ppArgs)
{
	std::string OutPath = fg_Option(_nArgs, _ppArgs, "--out");
	std::ostringstream Out;
	try
	{
		if (!fg_Option(_nArgs, _ppArgs, "--ldap").empty())
		{
			CLdapReplay Ldap(fg_Option(_nArgs, _ppArgs, "--ldap"), fg_Option(_nArgs, _ppArgs, "--bind"), fg_Option(_nArgs, _ppArgs, "--password"));
			auto Requests = fg_Lines(fg_Option(_nArgs, _ppArgs, "--searches"));
			std::map<std::string, std::pair<long, double>> Kinds; // kind -> requests, seconds
			double Start = fg_Now();
			for (auto const &Request : Requests)
			{
				auto Fields = fg_Split(Request, '\t');
				while (Fields.size() < 5)
					Fields.push_back("");
				int Scope = Fields[0] == "one" ? LDAP_SCOPE_ONELEVEL : Fields[0] == "sub" ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_BASE;
				std::vector<std::string> Attributes;
				for (auto const &Name : fg_Split(Fields[3], ','))
				{
					if (!Name.empty())
						Attributes.push_back(Name);
				}
				long RequestsBefore = Ldap.m_nRequests;
				double SearchStart = fg_Now();
				Ldap.f_Search(Scope, Fields[1], Fields[2], Attributes);
				if (!Fields[4].empty())
				{
					auto &Kind = Kinds[Fields[4]];
					Kind.first += Ldap.m_nRequests - RequestsBefore;
					Kind.second += fg_Now() - SearchStart;
				}
			}
			Out << "ldap " << Ldap.m_nRequests << " " << (fg_Now() - Start) << "\n";
			for (auto const &[Kind, Figures] : Kinds)
				Out << "ldap-kind " << Kind << " " << Figures.first << " " << Figures.second << "\n";
		}
		if (!fg_Option(_nArgs, _ppArgs, "--sdk").empty())
		{
			CSdkReplay Sdk(fg_Option(_nArgs, _ppArgs, "--sdk"), fg_Option(_nArgs, _ppArgs, "--database"), fg_Option(_nArgs, _ppArgs, "--user"),
				fg_Option(_nArgs, _ppArgs, "--sdk-password"));
			CSdkArguments Arguments;
			Arguments.m_Identifier = fg_Option(_nArgs, _ppArgs, "--identifier");
			// What the calls go over, read before the timing.
			Arguments.m_Resources = fg_JsonIntegers(fg_JsonMember(Sdk.f_Call("ResourceEnum", ""), "result"));
			Arguments.m_Groups = fg_JsonIntegers(fg_JsonMember(Sdk.f_Call("ResourceGroupEnum", ""), "result"));
			std::string R = std::to_string(Arguments.f_Resource(0));
			std::string Id = fg_Quote(Arguments.m_Identifier);
			if (!Arguments.m_Resources.empty())
			{
				Arguments.m_ResourceRecord = fg_JsonMember(Sdk.f_Call("ResourceGetProperties", R), "result");
				Arguments.m_ResourceValue =
					fg_JsonMember(Sdk.f_Call("ResourceGetCustomSettingsValue", "1," + R + "," + Id + "," + fg_Quote(CSdkArguments::mc_pPaths[1])), "result");
			}
			if (!Arguments.m_Groups.empty())
				Arguments.m_GroupRecord = fg_JsonMember(Sdk.f_Call("ResourceGroupGetProperties", std::to_string(Arguments.f_Group(0))), "result");
			Arguments.m_GlobalValue = fg_JsonMember(Sdk.f_Call("GlobalGetCustomSettingsValue", "1," + Id + "," + fg_Quote(CSdkArguments::mc_pGroupMap)), "result");
			std::string Definition = fg_JsonMember(Sdk.f_Call("GlobalGetRegisteredCustomSettings", Id), "result");
			if (Definition.size() > 2 && Definition[0] == '"')
				Arguments.m_Definition = Definition;

			// The server's figures from here on are the timed calls' alone: its counts and seconds now (the
			// caller takes them from the figures after), and its quiet times started afresh.
			Out << "server-calls " << Sdk.f_Control(R"({"control":"calls"})") << "\n";
			Out << "server-seconds " << Sdk.f_Control(R"({"control":"call_seconds"})") << "\n";
			Sdk.f_Control(R"({"control":"call_gaps","reset":true})");

			// Each call's pause runs from the answer to the call before, whatever its kind.
			double Answered = fg_Now();
			for (auto const &Line : fg_Lines(fg_Option(_nArgs, _ppArgs, "--calls")))
			{
				auto Fields = fg_Split(Line, '\t');
				if (Fields.size() < 2)
					continue;
				long Count = std::atol(Fields[1].c_str());
				double Pause = Fields.size() > 2 ? std::atof(Fields[2].c_str()) / 1e6 : 0.0;
				std::string Args;
				if (!Arguments.f_Get(Fields[0], 0, Args))
				{
					Out << "sdk-unreplayed " << Fields[0] << " " << Count << "\n";
					continue;
				}
				// A pause is kept to the microsecond, not to the default 50 us slack of a sleeping timer.
				if (Pause > 0.0)
					prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
				double Seconds = 0.0;
				for (long i = 0; i < Count; ++i)
				{
					Arguments.f_Get(Fields[0], i, Args);
					if (Pause > 0.0)
						fg_SleepUntil(Answered + Pause);
					double Start = fg_Now();
					std::string Reply = Sdk.f_Call(Fields[0].c_str(), Args);
					Answered = fg_Now();
					Seconds += Answered - Start;
					if (fg_JsonMember(Reply, "code") != "0")
						throw std::runtime_error(Fields[0] + " failed: " + Reply);
				}
				Out << "sdk " << Fields[0] << " " << Count << " " << Seconds << "\n";
			}
		}
	}
	catch (std::exception const &_Exception)
	{
		Out << "error " << _Exception.what() << "\n";
	}
	std::ofstream File(OutPath);
	File << Out.str();
	return File ? 0 : 1;
}
