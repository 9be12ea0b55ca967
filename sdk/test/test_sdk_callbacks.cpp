// Every change-callback kind, sent by the simulated server, reaches its own handler with its typed
// record; the dispatcher's answers and its edges are checked by calling it directly.

#include "sdk_test_support.h"

#include "sdk/callbacks/callback_describe_gen.h"

#include <cstring>
#include <map>

using namespace NSdkTest;
using namespace KVXSdk;

namespace
{
	struct CKindShape
	{
		int32_t m_Kind;
		char const *m_pShape;
	};
	CKindShape const g_KindShapes[] = {
#include "sdk/callbacks/callback_shapes_gen.inc"
	};

	class CAllKindsReceiver : public CRecordingReceiver
	{
	public:
		template <typename t_CRecord>
		void f_Seen(int32_t _Kind, t_CRecord const &_Record)
		{
			std::string Text;
			fg_Describe(Text, _Record);
			m_Seen.emplace_back(_Kind, Text);
		}
		int32_t f_Answer(int32_t _Kind)
		{
			return 1000 + _Kind;
		}

#include "callback_recorder_gen.inc"

		std::vector<std::pair<int32_t, std::string>> m_Seen;
	};

	std::string fg_Base64(std::vector<uint8_t> const &_Bytes)
	{
		static char const s_Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
		std::string Out;
		for (size_t i = 0; i < _Bytes.size(); i += 3)
		{
			uint32_t Group = uint32_t(_Bytes[i]) << 16 | (i + 1 < _Bytes.size() ? uint32_t(_Bytes[i + 1]) << 8 : 0) | (i + 2 < _Bytes.size() ? _Bytes[i + 2] : 0);
			Out += s_Alphabet[(Group >> 18) & 63];
			Out += s_Alphabet[(Group >> 12) & 63];
			Out += i + 1 < _Bytes.size() ? s_Alphabet[(Group >> 6) & 63] : '=';
			Out += i + 2 < _Bytes.size() ? s_Alphabet[Group & 63] : '=';
		}
		return Out;
	}

	// Builds a sample record for a shape: the JSON the server sends and the description the typed
	// record must give. Every value depends on the kind and the position, so a member that lands in
	// the wrong place, or a kind that reaches another kind's handler, shows.
	class CSampleBuilder
	{
	public:
		CSampleBuilder(int32_t _Kind, char const *_pShape) : m_Kind(_Kind), m_pShape(_pShape) {}

		void f_Build(std::string &o_Json, std::string &o_Expected)
		{
			fp_Members('\0', o_Json, o_Expected);
		}

	private:
		void fp_Members(char _End, std::string &o_Json, std::string &o_Expected)
		{
			o_Json += '[';
			o_Expected += '[';
			bool bFirst = true;
			while (true)
			{
				while (*m_pShape == ' ')
					++m_pShape;
				char c = *m_pShape;
				if (c == _End)
				{
					if (c)
						++m_pShape;
					break;
				}
				++m_pShape;
				if (!bFirst)
				{
					o_Json += ',';
					o_Expected += ',';
				}
				bFirst = false;
				fp_Value(c, o_Json, o_Expected);
			}
			o_Json += ']';
			o_Expected += ']';
		}

		void fp_Value(char _Letter, std::string &o_Json, std::string &o_Expected)
		{
			int64_t Seed = int64_t(m_Kind) * 100 + (m_Counter++);
			switch (_Letter)
			{
			case 'f':
				o_Json += Seed % 2 ? "true" : "false";
				o_Expected += Seed % 2 ? "true" : "false";
				return;
			case 'i':
			case 'h':
			{
				std::string Text = std::to_string(_Letter == 'h' ? Seed % 60000 : -Seed);
				o_Json += Text;
				o_Expected += Text;
				return;
			}
			case 'I':
			{
				std::string Text = std::to_string(Seed * 10000000000LL + 7);
				o_Json += Text;
				o_Expected += Text;
				return;
			}
			case 's':
			{
				std::string Text = "\"k" + std::to_string(Seed) + " \\u00e9\"";
				o_Json += Text;
				o_Expected += Text;
				return;
			}
			case 'o':
				o_Json += std::to_string(Seed);
				o_Expected += "\"obj\"";
				return;
			case 'b':
			{
				std::vector<uint8_t> Bytes = {uint8_t(m_Kind), uint8_t(Seed), 0xff};
				o_Json += "\"" + fg_Base64(Bytes) + "\"";
				char Hex[16];
				snprintf(Hex, sizeof(Hex), "%02x%02xff", unsigned(uint8_t(m_Kind)), unsigned(uint8_t(Seed)));
				o_Expected += "\"" + std::string(Hex) + "\"";
				return;
			}
			case '{':
				fp_Members('}', o_Json, o_Expected);
				return;
			case 'L':
			{
				++m_pShape; // '('
				char const *pStart = m_pShape;
				// Two elements of the element shape; a list of one letter has plain elements.
				std::string Json = "[", Expected = "[";
				for (int i = 0; i < 2; ++i)
				{
					m_pShape = pStart;
					if (i)
					{
						Json += ',';
						Expected += ',';
					}
					std::string ElementJson, ElementExpected;
					fp_Members(')', ElementJson, ElementExpected);
					bool bPlain = (pStart[1] == ')');
					if (bPlain || (pStart[0] == '{' && m_pShape[-2] == '}' && fp_OneRecord(pStart)))
					{
						// Strip the record brackets of a one-member element.
						ElementJson = ElementJson.substr(1, ElementJson.size() - 2);
						ElementExpected = ElementExpected.substr(1, ElementExpected.size() - 2);
					}
					Json += ElementJson;
					Expected += ElementExpected;
				}
				o_Json += Json + "]";
				o_Expected += Expected + "]";
				return;
			}
			default:
				FAIL() << "shape letter " << _Letter;
			}
		}

		// True when the list's element text is exactly one braced record.
		static bool fp_OneRecord(char const *_pStart)
		{
			int Depth = 0;
			for (char const *p = _pStart; *p; ++p)
			{
				if (*p == '{' || *p == '(')
					++Depth;
				else if (*p == '}' || *p == ')')
				{
					if (Depth == 0)
						return false;
					--Depth;
					if (Depth == 0 && *p == '}')
						return p[1] == ')';
				}
			}
			return false;
		}

		int32_t m_Kind;
		char const *m_pShape;
		int m_Counter = 0;
	};
}

TEST(SdkCallbacks, EveryKindReachesItsHandlerWithItsRecord)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CPinnedLibrary Pin(fg_StandinFolder());
	CAllKindsReceiver Receiver;
	CProcessSignal Signal;
	CSessionPtr pSession(fg_Open(Server, &Receiver, Signal));
	std::map<int32_t, std::string> Expected;
	for (auto &Entry : g_KindShapes)
	{
		std::string Json, Describe;
		CSampleBuilder(Entry.m_Kind, Entry.m_pShape).f_Build(Json, Describe);
		Expected[Entry.m_Kind] = Describe;
		Server.f_ControlOk("{\"control\":\"callback\",\"kind\":" + std::to_string(Entry.m_Kind) + ",\"record\":" + Json + "}");
	}
	ASSERT_EQ(Expected.size(), 135u);
	ASSERT_TRUE(fg_ProcessUntil(*pSession, [&] { return Receiver.m_Seen.size() >= 135; }));
	ASSERT_EQ(Receiver.m_Seen.size(), 135u);
	for (size_t i = 0; i < Receiver.m_Seen.size(); ++i)
	{
		auto &[Kind, Text] = Receiver.m_Seen[i];
		EXPECT_EQ(Kind, g_KindShapes[i].m_Kind) << "callbacks arrive in the order sent";
		EXPECT_EQ(Text, Expected[Kind]) << "kind " << Kind << " shape " << g_KindShapes[i].m_pShape;
	}
	// Each object reference was added and released in pairs; nothing of the records is left.
	EXPECT_EQ(Pin.f_Counter(ECounter_ObjectAddRef), Pin.f_Counter(ECounter_ObjectFree));
	EXPECT_GT(Pin.f_Counter(ECounter_ObjectAddRef), 0);
	EXPECT_EQ(Pin.f_Counter(ECounter_LiveObjects), 0);
}

TEST(SdkCallbacks, DispatcherAnswersAndEdges)
{
	NVelTest::CSimServer Server;
	fg_AddSdkUser(Server);
	CAllKindsReceiver Receiver;
	CProcessSignal Signal;
	CSessionPtr pWith(fg_Open(Server, &Receiver, Signal));
	CSessionPtr pWithout(fg_Open(Server, nullptr, Signal));
	NFlat::KVXChangeCallbackData_Kind47 Lists{};
	NFlat::KVXChangeCallbackData_Kind73 Text{};
	// A list whose count is 0 is empty whatever its pointer; a null text is empty.
	wchar_t const *Garbage[1] = {reinterpret_cast<wchar_t const *>(1)};
	Lists.m_nList0 = 0;
	Lists.m_pList0 = Garbage;
	NFlat::KVXChangeCallbackData_CommunicationChannelPacketReceived Packet{};
	struct CCase
	{
		KVXSdkSession *m_pSession;
		int32_t m_Kind;
		void const *m_pRecord;
		int32_t m_Answer;
		bool m_bReaches;
	} Cases[] = {
		{pWith.get(), 0, nullptr, 1, false},
		{pWith.get(), 136, nullptr, 1, false},
		{pWith.get(), 47, &Lists, 1047, true},
		{pWith.get(), 48, &Lists, 1048, true},
		{pWith.get(), 73, &Text, 1073, true},
		{pWith.get(), 91, &Packet, 1, true},
		{pWithout.get(), 47, &Lists, 1, false},
		{pWithout.get(), 48, &Lists, 1, false},
		{pWithout.get(), 73, &Text, 0, false},
	};
	for (auto &Case : Cases)
	{
		SCOPED_TRACE(Case.m_Kind);
		Receiver.m_Seen.clear();
		NFlat::KVXChangeCallbackInfo Info{Case.m_pSession, Case.m_Kind, Case.m_pRecord};
		EXPECT_EQ(KVXSdkSession::fs_OnChangeCallback(&Info), Case.m_Answer);
		EXPECT_EQ(Receiver.m_Seen.size(), Case.m_bReaches ? 1u : 0u);
	}
	Receiver.m_Seen.clear();
	NFlat::KVXChangeCallbackInfo Info{pWith.get(), 47, &Lists};
	KVXSdkSession::fs_OnChangeCallback(&Info);
	ASSERT_EQ(Receiver.m_Seen.size(), 1u);
	EXPECT_EQ(Receiver.m_Seen[0].second, "[[],[]]");
	Info = {pWith.get(), 91, &Packet};
	Receiver.m_Seen.clear();
	KVXSdkSession::fs_OnChangeCallback(&Info);
	EXPECT_EQ(Receiver.m_Seen[0].second, "[\"\",0,0,[\"\",0]]");
}

TEST(SdkCallbacks, HandlerSlotOrderRunsFrom135DownTo1)
{
	// The vtable slot of each handler: slot 0 and 1 the destructor pair, then process error and the
	// version-control callback; kind 135 comes next and kind 1 last.
	struct CProbe : KVXSdkCallbacks
	{
		void f_OnProcessError(int32_t) override {}
	} Probe;
	auto fSlot = [](auto _fMember)
	{
		// Itanium ABI: a virtual member pointer holds 1 + the byte offset of its slot.
		ptrdiff_t Raw;
		std::memcpy(&Raw, &_fMember, sizeof(Raw));
		return (Raw - 1) / ptrdiff_t(sizeof(void *));
	};
	EXPECT_EQ(fSlot(&KVXSdkCallbacks::f_OnProcessError), 2);
	EXPECT_EQ(fSlot(&KVXSdkCallbacks::f_OnVersionControlChangedData), 3);
	EXPECT_EQ(fSlot(&KVXSdkCallbacks::f_OnChangeCallbackKind135), 4);
	EXPECT_EQ(fSlot(&KVXSdkCallbacks::f_OnCommunicationChannelRegisterFailed), 4 + 135 - 94);
	EXPECT_EQ(fSlot(&KVXSdkCallbacks::f_OnChangeCallbackKind1), 4 + 134);
}
