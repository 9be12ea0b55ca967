// The settings reference (authintegration/settings/README.md) against the program's key tables: every
// key of every node is documented once, with the form, unit, default and range the readers use, and
// nothing else is documented.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "authintegration/settings/settings_keys.h"
#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

using namespace NAuthIntegration;

namespace
{
	struct CDocumentedKey
	{
		int m_Line = 0;
		std::string m_Form;
		std::string m_Default;
		std::string m_Range;
		std::string m_Meaning;
	};
	using CKeyId = std::pair<ESettingsNode, std::string>;

	std::string fg_Trim(std::string const &_Text)
	{
		size_t First = _Text.find_first_not_of(" \t\r");
		if (First == std::string::npos)
			return {};
		return _Text.substr(First, _Text.find_last_not_of(" \t\r") - First + 1);
	}

	// The texts between backticks, in order.
	std::vector<std::string> fg_Quoted(std::string const &_Cell)
	{
		std::vector<std::string> Quoted;
		for (size_t Start = _Cell.find('`'); Start != std::string::npos; Start = _Cell.find('`', Start))
		{
			size_t End = _Cell.find('`', Start + 1);
			if (End == std::string::npos)
				break;
			Quoted.push_back(_Cell.substr(Start + 1, End - Start - 1));
			Start = End + 1;
		}
		return Quoted;
	}

	// The rows of the key tables below the headings that name a node ("Top level" for the file's own).
	std::map<CKeyId, CDocumentedKey> fg_ReadReference(std::string const &_Text, std::vector<std::string> &o_Faults)
	{
		std::map<CKeyId, CDocumentedKey> Keys;
		std::istringstream Lines(_Text);
		std::string Line;
		int nLine = 0;
		int Node = -1;
		while (std::getline(Lines, Line))
		{
			++nLine;
			if (Line.rfind("## ", 0) == 0)
			{
				std::string Heading = fg_Trim(Line.substr(3));
				Node = -1;
				for (int Kind = 0; Kind < ESettingsNode_Count; ++Kind)
				{
					if (Heading == (Kind == ESettingsNode_File ? std::string("Top level") : std::string(fg_GetSettingsNodeKey(ESettingsNode(Kind)))))
						Node = Kind;
				}
				continue;
			}
			if (Line.rfind("| `", 0) != 0)
				continue;
			std::vector<std::string> Cells;
			std::string Cell;
			std::istringstream Row(Line.substr(1));
			while (std::getline(Row, Cell, '|'))
				Cells.push_back(fg_Trim(Cell));
			if (Node < 0 || Cells.size() < 5)
			{
				o_Faults.push_back("line " + std::to_string(nLine) + ": a key row outside a node's table or with too few columns");
				continue;
			}
			std::vector<std::string> Key = fg_Quoted(Cells[0]);
			CKeyId Id{ESettingsNode(Node), Key.empty() ? std::string() : Key[0]};
			if (Keys.count(Id))
				o_Faults.push_back("line " + std::to_string(nLine) + ": " + Id.second + " is documented twice");
			Keys[Id] = CDocumentedKey{nLine, Cells[1], Cells[2], Cells[3], Cells[4]};
		}
		return Keys;
	}

	std::string fg_FormText(CSettingsKey const &_Key)
	{
		// By ESettingsForm.
		constexpr char const *c_Forms[] = {"integer", "number", "text", "node"};
		char const *pForm = c_Forms[int(_Key.m_Form)];
		std::string Unit = fg_Trim(_Key.m_pUnit);
		return Unit.empty() ? pForm : std::string(pForm) + ", " + Unit;
	}

	bool fg_Near(double _Documented, double _Used)
	{
		return std::fabs(_Documented - _Used) <= 1e-6 * std::max(1.0, std::fabs(_Used));
	}

	// What is wrong with the documented row of a key read by these rows (one per reading); empty: right.
	std::string fg_CompareRow(CDocumentedKey const &_Documented, std::vector<CSettingsKey> const &_Readings)
	{
		CSettingsKey const &Key = _Readings.front();
		if (_Documented.m_Form != fg_FormText(Key))
			return "form \"" + _Documented.m_Form + "\", the readers' \"" + fg_FormText(Key) + "\"";
		if (Key.m_Form == ESettingsForm::Node)
		{
			if (_Documented.m_Default != "-" || _Documented.m_Range != "-")
				return "a node has no default and no range: write \"-\"";
			return _Documented.m_Meaning.empty() ? "no meaning" : "";
		}
		// Each reading's default, "" written as `""`.
		std::set<std::string> Defaults;
		for (CSettingsKey const &Reading : _Readings)
			Defaults.insert(Reading.m_pDefault);
		std::set<std::string> Written;
		for (std::string const &Value : fg_Quoted(_Documented.m_Default))
			Written.insert(Value == "\"\"" ? std::string() : Value);
		if (Written != Defaults)
		{
			std::string Expected;
			for (std::string const &Default : Defaults)
				Expected += " `" + (Default.empty() ? std::string("\"\"") : Default) + "`";
			return "default \"" + _Documented.m_Default + "\", the readers':" + Expected;
		}
		if (Key.m_Form == ESettingsForm::Text)
		{
			if (_Documented.m_Range != "-")
				return "a text has no range: write \"-\"";
		}
		else
		{
			for (CSettingsKey const &Reading : _Readings)
			{
				if (Reading.m_Min != Key.m_Min || Reading.m_Max != Key.m_Max)
					return "the readings have different ranges";
			}
			bool bFull = Key.m_Min == double(std::numeric_limits<int32_t>::min()) && Key.m_Max == double(std::numeric_limits<int32_t>::max());
			std::vector<std::string> Ends = fg_Quoted(_Documented.m_Range);
			if (bFull ? _Documented.m_Range != "any 32-bit integer"
					  : Ends.size() < 2 || !fg_Near(std::atof(Ends[0].c_str()), Key.m_Min) || !fg_Near(std::atof(Ends[1].c_str()), Key.m_Max))
			{
				char Buffer[128];
				snprintf(Buffer, sizeof(Buffer), "%.9g to %.9g", Key.m_Min, Key.m_Max);
				return "range \"" + _Documented.m_Range + "\", the readers': " + (bFull ? "any 32-bit integer" : Buffer);
			}
		}
		return _Documented.m_Meaning.empty() ? "no meaning" : "";
	}

	TEST(SettingsReference, DocumentsEveryKeyAsTheReadersUseIt)
	{
		std::string const Path = NVelTest::CPeerProcess::fs_RepoRoot() + "/authintegration/settings/README.md";
		std::string Text = NVelTest::fg_ReadRaw(NVelTest::CPeerProcess::fs_ToWindowsPath(Path));
		ASSERT_FALSE(Text.empty()) << Path;
		std::vector<std::string> Faults;
		std::map<CKeyId, CDocumentedKey> Documented = fg_ReadReference(Text, Faults);

		std::map<CKeyId, std::vector<CSettingsKey>> Read;
		for (CSettingsKeyEntry const &Entry : fg_GetSettingsKeys())
			Read[{Entry.m_Node, Entry.m_Key.m_pKey}].push_back(Entry.m_Key);
		ASSERT_GT(Read.size(), 80u);

		for (auto const &[Id, Readings] : Read)
		{
			std::string Where = std::string(Id.first == ESettingsNode_File ? "top level" : fg_GetSettingsNodeKey(Id.first)) + " " + Id.second;
			auto pDocumented = Documented.find(Id);
			if (pDocumented == Documented.end())
			{
				Faults.push_back(Where + ": not documented");
				continue;
			}
			std::string Fault = fg_CompareRow(pDocumented->second, Readings);
			if (!Fault.empty())
				Faults.push_back("line " + std::to_string(pDocumented->second.m_Line) + ", " + Where + ": " + Fault);
		}
		for (auto const &[Id, Row] : Documented)
		{
			if (!Read.count(Id))
				Faults.push_back("line " + std::to_string(Row.m_Line) + ": " + Id.second + " is documented but read nowhere at that place");
		}
		std::string All;
		for (std::string const &Fault : Faults)
			All += Fault + "\n";
		EXPECT_TRUE(Faults.empty()) << All;
	}

	// The checker itself: a reference that drifted is found, whatever the drift.
	TEST(SettingsReference, DriftIsFound)
	{
		std::vector<CSettingsKey> const Port{{"CorvanePort", ESettingsForm::Integer, "50256", 0, 1, 65535, ""}};
		std::vector<CSettingsKey> const Interval{{"UpdateInterval", ESettingsForm::Number, "60", 60, 0, 31536000, " seconds"}};
		std::vector<CSettingsKey> const TwoReadings{{"ProvideCredentialResolutionServices", ESettingsForm::Integer, "1", 1, -2147483648.0, 2147483647.0, ""},
			{"ProvideCredentialResolutionServices", ESettingsForm::Integer, "0", 0, -2147483648.0, 2147483647.0, ""}};
		std::vector<CSettingsKey> const Host{{"CorvaneHost", ESettingsForm::Text, "", 0, 0, 0, ""}};
		struct CCase
		{
			char const *m_pForm;
			char const *m_pDefault;
			char const *m_pRange;
			std::vector<CSettingsKey> const &m_Readings;
			bool m_bRight;
		} const Cases[] = {
			{"integer", "`50256`", "`1` to `65535`", Port, true},
			{"number", "`50256`", "`1` to `65535`", Port, false},
			{"integer", "`50255`", "`1` to `65535`", Port, false},
			{"integer", "`50256`", "`0` to `65535`", Port, false},
			{"integer", "`50256`", "any 32-bit integer", Port, false},
			{"number, seconds", "`60`", "`0` to `31536000`", Interval, true},
			{"number", "`60`", "`0` to `31536000`", Interval, false},
			{"integer", "`1` in the report, `0` at the registration", "any 32-bit integer", TwoReadings, true},
			{"integer", "`1`", "any 32-bit integer", TwoReadings, false},
			{"text", "`\"\"`", "-", Host, true},
			{"text", "empty", "-", Host, false},
		};
		for (auto const &Case : Cases)
		{
			SCOPED_TRACE(std::string(Case.m_pForm) + " | " + Case.m_pDefault + " | " + Case.m_pRange);
			std::string Fault = fg_CompareRow(CDocumentedKey{1, Case.m_pForm, Case.m_pDefault, Case.m_pRange, "meaning"}, Case.m_Readings);
			EXPECT_EQ(Fault.empty(), Case.m_bRight) << Fault;
		}
	}
}
