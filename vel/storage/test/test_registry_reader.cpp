#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "registry_test.h"
#include "vel/storage/file.h"
#include "vel/storage/memory_stream.h"

using namespace NVelRegistryTest;
using NVel::NRegistry::ERegistrySlot_AfterValue;

namespace
{
	std::string fg_Parse(char const *_pText)
	{
		CRegistryPreserve Tree;
		std::string Error = fg_Thrown([&] { Tree.f_ParseStr(CMStr(_pText)); });
		if (Error != "<none>")
			return Error;
		EXPECT_EQ(Tree.f_GetInvariantFault(), nullptr);
		return fg_Dump(Tree);
	}

	enum EReader
	{
		EReader_Unnamed,
		EReader_Named,
		EReader_Multi
	};

	std::string fg_ParseError(char const *_pText, EReader _Reader)
	{
		return fg_Thrown([&] {
			if (_Reader == EReader_Multi)
			{
				CRegistryMulti Tree;
				Tree.f_ParseStr(CMStr(_pText));
			}
			else
			{
				CRegistryPreserve Tree;
				if (_Reader == EReader_Named)
					Tree.f_ParseStr(CMStr(_pText), CStr("Settings"));
				else
					Tree.f_ParseStr(CMStr(_pText));
			}
		});
	}
}

TEST(RegistryReader, ErrorTextsAndLines)
{
	struct CCase
	{
		char const *m_pText;
		EReader m_Reader;
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		{"a b\n}", EReader_Unnamed, "(2): No matching '{' found"},
		{"x y\na {\n b c\n\n", EReader_Named, "Settings(2): No matching '}' found"}, // line of its "{"
		{"a {\n b {\n\n}", EReader_Unnamed, "(1): No matching '}' found"}, // b's block closed, a's did not
		{"a b\nc", EReader_Unnamed, "(2): Mismatching key/value pairs within scope"},
		{"a {\n b c d\n}", EReader_Named, "Settings(3): Mismatching key/value pairs within scope"},
		{"\n{ a b }", EReader_Unnamed, "(2): Children without key not supported"},
		{"a { b c } x y { d e }", EReader_Unnamed, "<none>"},
		{"a\n{ b c }\n{ d e }", EReader_Named, "Settings(3): You cannot specify two child sections for one key"},
		{"a b\n/* x\n\n", EReader_Unnamed, "(2): No end found for block comment"},
		{"a b /*/", EReader_Unnamed, "(1): No end found for block comment"},
		{"a \\\n\n  {", EReader_Unnamed, "(3): \\ needs to be followed with a continuation of the text"},
		{"a \\", EReader_Unnamed, "(1): \\ needs to be followed with a continuation of the text"},
		{"a \\ }", EReader_Unnamed, "(1): \\ needs to be followed with a continuation of the text"},
		{"a \\ //c", EReader_Unnamed, "(1): \\ needs to be followed with a continuation of the text"},
		{"a \\ /*c*/ b", EReader_Unnamed, "(1): \\ needs to be followed with a continuation of the text"},
		{"\na \"x\\q\"", EReader_Unnamed, "(2): Invalid escape character"},
		{"a \"x\\", EReader_Named, "Settings(1): Invalid escape character"},
		{"a \"x\ny\"", EReader_Unnamed, "(2): No matching end for escaped text (\") before end of line"},
		{"a \"x\ry\"", EReader_Unnamed, "(1): No matching end for escaped text (\") before end of line"},
		{"a \"x\ny\"", EReader_Named, "<none>"},
		{"a \"xy", EReader_Unnamed, "(1): No matching end for escaped text (\")"},
		{"a \"x\n\ny", EReader_Named, "Settings(1): No matching end for escaped text (\")"}, // the line the quote opened on
		// The key-only reader names no source and no line.
		{"a b\n\n}", EReader_Multi, "(0): No matching '{' found"},
		{"a \"x\ny\"", EReader_Multi, "(0): No matching end for escaped text (\") before end of line"},
		{"a b\n\nc", EReader_Multi, "(0): Mismatching key/value pairs within scope"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_ParseError(Case.m_pText, Case.m_Reader), Case.m_pMessage) << "text: " << Case.m_pText;
}

// A settings file may hold line breaks inside quotes, so a quote left open takes in the lines after it
// and the parse fails far below (at the end, at a brace, or at a backslash that was never meant as an
// escape). The error names the line where that quote opened; a value that spans lines on purpose moves
// no error.
TEST(RegistryReader, QuoteLeftOpenIsNamedByItsLine)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pMessage;
	};
	CCase const Cases[] = {
		// The next value's opening quote closes it; a later "//" inside a value starts a comment and leaves
		// a key without a value at the end.
		{"CorvaneHost \"host\"\nEmailServer \"smtp.example\nEmailServerPort 25\nEmailsFromName \"Corvane Auth\"\n"
		 "LDAPAuthTarget \"ldap://dc1/x\"\nUpdateInterval 60\n",
			"Settings(2): Mismatching key/value pairs within scope"},
		// The same with CR LF line ends.
		{"CorvaneHost \"host\"\r\nEmailServer \"smtp.example\r\nEmailServerPort 25\r\nEmailsFromName \"Corvane Auth\"\r\n"
		 "LDAPAuthTarget \"ldap://dc1/x\"\r\nUpdateInterval 60\r\n",
			"Settings(2): Mismatching key/value pairs within scope"},
		// No quote after it: the end of the text inside the quote.
		{"CorvaneHost \"host\"\nLDAPServer\n{\n\tServers \"dc1\n\tServersPort 389\n}\nUpdateInterval 60\n",
			"Settings(4): No matching end for escaped text (\")"},
		// A closing brace read as the top level's.
		{"EmailServer \"smtp\nLDAPServer\n{\n\tServers \"ldap://dc1\"\n}\n", "Settings(1): No matching '{' found"},
		// A backslash outside quotes read as an escape inside the open quote.
		{"EmailServer \"smtp\nBindDN CORP\\admin:pw\n", "Settings(1): Invalid escape character"},
		// On the first line, with many values after it.
		{"EmailServer \"smtp\nA \"1\"\nB \"2\"\nC \"3\"\nD \"4\"\nE \"5\"\n", "Settings(1): No matching end for escaped text (\")"},
		// Values that span lines on purpose, then a fault of their own: the fault's line.
		{"EmailsFromName \"Corvane\nAuth\"\nUpdateInterval 60\n}\n", "Settings(4): No matching '{' found"},
		{"Text \"one\n\"\\\n  \"two\"\nKey\n", "Settings(5): Mismatching key/value pairs within scope"},
		{"Text \"one\ntwo\"\nEmailServer \"smtp\nUpdateInterval 60\n", "Settings(3): No matching end for escaped text (\")"},
		{"Text \"one\ntwo\"\nA \"x\\q\"\n", "Settings(3): Invalid escape character"},
		{"Text \"one\ntwo\\q\"\n", "Settings(1): Invalid escape character"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_ParseError(Case.m_pText, EReader_Named), Case.m_pMessage) << "text: " << Case.m_pText;
}

TEST(RegistryReader, Grammar)
{
	struct CCase
	{
		char const *m_pText;
		char const *m_pTree;
	};
	CCase const Cases[] = {
		{"Servers srv1\nServersPort 389\n", "Servers=srv1 ServersPort=389"},
		{"Servers srv1 ServersPort 389", "Servers=srv1 ServersPort=389"},
		{"Node\n{\n\tA 1\n}", "Node{A=1}"},
		{"Node value\n{\n\tA 1\n}", "Node=value{A=1}"},
		{"k 2\nk 1\nj 0", "j=0 k=2 k=1"},
		{"a/b c", "a{b=c}"},
		{"\"a/b\" c", "a{b=c}"},
		{"x \"a\\tb\"", "x=a\tb"},
		{"x \"q\\\"\\\\\\r\"", "x=q\"\\\r"},
		{"x \"\"", "x"},
		{"\"\" x", "=x"},
		{"x a\"b c\"d", "x=ab cd"},
		{"x \"a\"\\\n   \"b\"", "x=ab"},
		{"x \"a\" \\\n   \"b\"", "(2): Mismatching key/value pairs within scope"}, // the blank ended the value
		{"x \"line\\n\"\\\r\n  \"two\"", "x=line\ntwo"},
		{"x 1 #y 2", "#y=2 x=1"},
		{"", ""},
		{"// only\n/* comments */\n", ""},
		{"x /* c */ 1 /* d */", "x=1"},
		{"x 1\n\xE9t\xE9 caf\xE9", "x=1 \xE9t\xE9=caf\xE9"},
		{"a { } b c", "a b=c"},
	};
	for (CCase const &Case : Cases)
		EXPECT_EQ(fg_Parse(Case.m_pText), Case.m_pTree) << "text: " << Case.m_pText;
	// "//" inside a bare token ends it: "a" is the key and the comment runs to the line end.
	EXPECT_EQ(fg_Parse("a//b c\nv"), "a=v");
	// The first character 0 ends the text.
	CRegistryPreserve Tree;
	std::string Text("a 1\0b 2 }}}", 11);
	NVel::NStr::CStr Raw;
	Raw.f_SetUnits(Text.data(), NVel::mint(Text.size()), NVel::NStr::EStrType_OneUnit);
	Tree.f_ParseStr(CMStr(Raw));
	EXPECT_EQ(fg_Dump(Tree), "a=1");
}

TEST(RegistryReader, ParseReplacesChildrenAndRecordsSourceAndLines)
{
	CRegistryPreserve Tree;
	Tree.f_FindOrCreateChild("old");
	Tree.f_ParseStr(CMStr("// header\n\nName \"x\"\n\"Block\"\n{\n\tText \"a\nb\"\n\tAfter 1\n}\n"), CStr("AuthIntegrationSettings"));
	EXPECT_EQ(fg_Dump(Tree), "Block{After=1 Text=a\nb} Name=x");
	EXPECT_EQ(fg_S(Tree.f_GetSourceName()), "AuthIntegrationSettings");
	EXPECT_EQ(Tree.f_GetLine(), 0u);

	CRegistryPreserve const *pName = Tree.f_FindChild("Name");
	EXPECT_EQ(pName->f_GetLine(), 3u);
	EXPECT_FALSE(pName->f_IsKeyQuoted());
	EXPECT_TRUE(pName->f_IsValueQuoted());
	EXPECT_EQ(fg_S(pName->f_GetSourceName()), "AuthIntegrationSettings");
	CRegistryPreserve const *pBlock = Tree.f_FindChild("Block");
	EXPECT_EQ(pBlock->f_GetLine(), 5u) << "a node made at \"{\" takes the line of the brace";
	EXPECT_TRUE(pBlock->f_IsKeyQuoted());
	EXPECT_EQ(Tree.f_FindChild("Block/Text")->f_GetLine(), 7u) << "the line at the end of the value";
	EXPECT_EQ(Tree.f_FindChild("Block/After")->f_GetLine(), 8u) << "lines after a multi-line value still count";

	// Without a name the nodes carry none.
	CRegistryPreserve Unnamed;
	Unnamed.f_ParseStr(CMStr("a 1"));
	EXPECT_TRUE(Unnamed.f_FindChild("a")->f_GetSourceName().f_IsEmpty());

	// A last line without a line break is recorded, so none is added on writing.
	EXPECT_TRUE(Unnamed.f_FindChild("a")->f_HasSlot(ERegistrySlot_AfterValue));
	EXPECT_TRUE(Unnamed.f_FindChild("a")->f_GetSlot(ERegistrySlot_AfterValue).f_IsEmpty());
}

TEST(RegistryReader, MultiTreeKeepsDuplicatesAndPaths)
{
	CRegistryMulti Map;
	Map.f_AddChild("stale");
	Map.f_ParseStr(CMStr("GUID\n{\n\t12 abc\n\t12 def\n}\nDeleted\n{\n\ta/b 1\n}\n"));
	EXPECT_EQ(fg_Dump(Map), "Deleted{a{b=1}} GUID{12=abc 12=def}");
	EXPECT_EQ(Map.f_GetInvariantFault(), nullptr);
}

TEST(RegistryReader, ByteOrderMarks)
{
	// The same settings in every encoding the stream reader recognises; the value holds non-Latin text.
	std::u32string const Text = U"Name \"\u0416\u00E9 \U0001F600\"\r\nPort 389\r\n";
	auto fEncode = [&](int _Form) {
		std::vector<unsigned char> Bytes;
		auto fUnit = [&](uint32_t _Unit, int _Size, bool _bBig) {
			for (int i = 0; i < _Size; ++i)
				Bytes.push_back(uint8_t(_Unit >> (8 * (_bBig ? _Size - 1 - i : i))));
		};
		switch (_Form)
		{
		case 0:
			Bytes = {0xEF, 0xBB, 0xBF};
			for (char32_t Char : Text)
			{
				if (Char < 0x80)
					Bytes.push_back(uint8_t(Char));
				else if (Char < 0x800)
					Bytes.insert(Bytes.end(), {uint8_t(0xC0 | (Char >> 6)), uint8_t(0x80 | (Char & 0x3F))});
				else if (Char < 0x10000)
					Bytes.insert(Bytes.end(), {uint8_t(0xE0 | (Char >> 12)), uint8_t(0x80 | ((Char >> 6) & 0x3F)), uint8_t(0x80 | (Char & 0x3F))});
				else
					Bytes.insert(Bytes.end(), {uint8_t(0xF0 | (Char >> 18)), uint8_t(0x80 | ((Char >> 12) & 0x3F)), uint8_t(0x80 | ((Char >> 6) & 0x3F)),
												  uint8_t(0x80 | (Char & 0x3F))});
			}
			break;
		case 1:
		case 2:
			fUnit(0xFEFF, 2, _Form == 2);
			for (char32_t Char : Text)
			{
				if (Char < 0x10000)
					fUnit(Char, 2, _Form == 2);
				else
				{
					fUnit(0xD800 + ((Char - 0x10000) >> 10), 2, _Form == 2);
					fUnit(0xDC00 + ((Char - 0x10000) & 0x3FF), 2, _Form == 2);
				}
			}
			break;
		default:
			fUnit(0xFEFF, 4, _Form == 4);
			for (char32_t Char : Text)
				fUnit(Char, 4, _Form == 4);
			break;
		}
		return Bytes;
	};
	char const *const pForms[] = {"UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE"};
	for (int Form = 0; Form < 5; ++Form)
	{
		std::vector<unsigned char> Bytes = fEncode(Form);
		NVel::NStream::CBinaryStreamMemory Stream;
		Stream.f_FeedBytes(Bytes.data(), NVel::mint(Bytes.size()));
		Stream.f_SetPosition(0);
		CRegistryPreserve Tree;
		Tree.f_ParseFile(Stream, CStr("AuthIntegrationSettings"));
		EXPECT_EQ(fg_U(Tree.f_GetValue("Name", "")), U"\u0416\u00E9 \U0001F600") << pForms[Form];
		EXPECT_EQ(Tree.f_GetValue("Port", "").f_ToInt(0), 389) << pForms[Form];
		EXPECT_EQ(Tree.f_FindChild("Port")->f_GetLine(), 2u) << pForms[Form];

		// The same bytes as a settings file on disk, read through the file stream.
		wchar_t TempDirectory[MAX_PATH];
		ASSERT_GT(GetTempPathW(MAX_PATH, TempDirectory), 0u);
		std::wstring Path = std::wstring(TempDirectory) + L"vel_registry_bom_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
		HANDLE hFile = CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
		ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
		DWORD nWritten = 0;
		ASSERT_TRUE(WriteFile(hFile, Bytes.data(), DWORD(Bytes.size()), &nWritten, nullptr));
		CloseHandle(hFile);
		{
			NVel::NFile::TCBinaryStreamFile<> File;
			CMStr FilePath;
			FilePath.f_SetStr(Path.c_str(), -1);
			File.f_Open(FilePath, 0x1184);
			CRegistryPreserve FromFile;
			FromFile.f_ParseFile(File, CStr("AuthIntegrationSettings"));
			EXPECT_EQ(fg_Difference(Tree, FromFile), "") << pForms[Form];
			EXPECT_EQ(fg_S(FromFile.f_FindChild("Name")->f_GetSourceName()), "AuthIntegrationSettings");
		}
		DeleteFileW(Path.c_str());
	}

	// No mark: the bytes as 8-bit text.
	NVel::NStream::CBinaryStreamMemory Plain;
	char const Latin[] = "Name caf\xE9\n";
	Plain.f_FeedBytes(Latin, sizeof(Latin) - 1);
	Plain.f_SetPosition(0);
	CRegistryPreserve Tree;
	Tree.f_ParseStream(Plain);
	EXPECT_EQ(fg_S(Tree.f_GetValue("Name", "")), "caf\xE9");
}
