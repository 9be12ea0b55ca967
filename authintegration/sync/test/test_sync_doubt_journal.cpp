// The file of server writes in doubt: what a new process takes from it (records still open, with
// their mail marks; finished ones left out), a damaged place that ends the reading (the records before
// it kept, the file set aside and written anew), compaction that keeps the records left to the next
// start, and a file that could not be read, which nothing overwrites.

#include "authintegration/sync/state/sync_doubt_journal.h"

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace NAuthIntegration;

namespace
{
	std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	// "id:kind:object:GUID:name[:mailed]" per open record, in id order.
	std::string fg_Describe(CDoubtJournal const &_Journal)
	{
		std::string Text;
		for (auto const &[Id, Record] : _Journal.f_Records())
			Text += std::to_string(Id) + ":" + std::to_string(int(Record.m_Kind)) + ":" + std::to_string(Record.m_Object) + ":" + fg_Std(Record.m_GUID) + ":"
				+ fg_Std(Record.m_Name) + (Record.m_bMailed ? ":mailed" : "") + ";";
		return Text;
	}

	struct CJournalFolder
	{
		NVelTest::CTempFolder m_Folder;
		CStr f_Path() const
		{
			return CStr(m_Folder.f_Framework(CDoubtJournal::mc_pFileName).c_str());
		}
		std::string f_Bytes() const
		{
			return NVelTest::fg_ReadRaw(m_Folder.f_WindowsOf(CDoubtJournal::mc_pFileName));
		}
		// A new process's view of the file.
		std::string f_Reload(std::string &o_Note) const
		{
			CDoubtJournal Journal(f_Path());
			CStr Note;
			Journal.f_Load(Note);
			o_Note = fg_Std(Note);
			EXPECT_EQ(Journal.f_GetInvariantFault(), nullptr);
			return fg_Describe(Journal);
		}
	};

	// Three creations: a resource mailed and paired (done), a resource mailed, a group begun.
	void fg_WriteThree(CDoubtJournal &_Journal)
	{
		CStr Error;
		uint64_t First = _Journal.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1h", "ann");
		EXPECT_TRUE(_Journal.f_Mailed(First, Error));
		EXPECT_TRUE(_Journal.f_Done(First, Error));
		uint64_t Second = _Journal.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1i", "bob");
		EXPECT_TRUE(_Journal.f_Mailed(Second, Error));
		_Journal.f_Begin(EDoubtKind_Group, -1, "R1VJRC1n", "Dev");
	}
}

TEST(SyncDoubtJournal, ANewProcessTakesTheOpenRecordsAndWhatIsCutEndsTheReading)
{
	std::string const Open = "2:1:-1:R1VJRC1i:bob:mailed;3:3:-1:R1VJRC1n:Dev;";
	struct CCase
	{
		char const *m_pWhat;
		// The file's bytes as the three creations left them -> the bytes a new process finds.
		std::function<std::string(std::string const &)> m_fDamage;
		std::string m_Taken;
		char const *m_pNote; // part of the log line; "" for none
	};
	std::vector<CCase> const Cases = {
		{"whole", [](std::string const &_Bytes) { return _Bytes; }, Open, ""},
		{"the last record torn", [](std::string const &_Bytes) { return _Bytes.substr(0, _Bytes.size() - 3); }, "2:1:-1:R1VJRC1i:bob:mailed;",
			"runs past the end"},
		{"a byte of the second record's payload changed",
			[](std::string const &_Bytes)
			{
				// Header 16, then BEGN ann (24 + payload), MAIL, DONE, BEGN bob: damage bob's name.
				std::string Bytes = _Bytes;
				Bytes[Bytes.find("bob")] = 'x';
				return Bytes;
			},
			"", "does not match its digest"},
		{"no header", [](std::string const &_Bytes) { return "KVXSyncDoubt v0\n" + _Bytes.substr(16); }, "", "no header"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CJournalFolder Folder;
		{
			CDoubtJournal Journal(Folder.f_Path());
			CStr Note;
			Journal.f_Load(Note);
			fg_WriteThree(Journal);
			EXPECT_EQ(fg_Describe(Journal), Open);
		}
		ASSERT_TRUE(NVelTest::fg_WriteRaw(Folder.m_Folder.f_WindowsOf(CDoubtJournal::mc_pFileName), Case.m_fDamage(Folder.f_Bytes())));
		std::string Note;
		EXPECT_EQ(Folder.f_Reload(Note), Case.m_Taken);
		if (*Case.m_pNote)
		{
			EXPECT_NE(Note.find(Case.m_pNote), std::string::npos) << Note;
			EXPECT_NE(Note.find("was set aside as"), std::string::npos) << Note;
		}
		else
			EXPECT_EQ(Note, "");
		// What was taken is what the file holds now: a third process finds the same, without a note.
		EXPECT_EQ(Folder.f_Reload(Note), Case.m_Taken);
		EXPECT_EQ(Note, "");
	}
}

TEST(SyncDoubtJournal, CompactionKeepsWhatIsOpenAndWhatIsLeftToTheNextStart)
{
	CJournalFolder Folder;
	CStr Note, Error;
	{
		CDoubtJournal Journal(Folder.f_Path());
		Journal.f_Load(Note);
		fg_WriteThree(Journal);
		uint64_t Conversion = Journal.f_Begin(EDoubtKind_Conversion, 17, "R1VJRC1n", "gia");
		// Its mail is in this process's memory only: not this process's to resolve, but the next start's.
		Journal.f_LeaveToNextStart(Conversion);
		EXPECT_TRUE(Journal.f_HasOpen());
		size_t Before = Folder.f_Bytes().size();
		ASSERT_TRUE(Journal.f_Compact(Error)) << fg_Std(Error);
		EXPECT_LT(Folder.f_Bytes().size(), Before) << "the finished record is still in the file";
		for (uint64_t Id : {uint64_t(2), uint64_t(3)})
			EXPECT_TRUE(Journal.f_Done(Id, Error));
		EXPECT_FALSE(Journal.f_HasOpen());
		ASSERT_TRUE(Journal.f_Compact(Error));
		EXPECT_EQ(Journal.f_GetInvariantFault(), nullptr);
	}
	std::string Reloaded;
	EXPECT_EQ(Folder.f_Reload(Reloaded), "4:2:17:R1VJRC1n:gia;");
	// Ids go on after the highest the file held, also after its records ended.
	CDoubtJournal Next(Folder.f_Path());
	Next.f_Load(Note);
	EXPECT_TRUE(Next.f_HasOpen());
	EXPECT_EQ(Next.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1j", "cal"), 5u);
}

TEST(SyncDoubtJournal, AFileThatCannotBeReadIsNotOverwritten)
{
	CJournalFolder Folder;
	{
		CDoubtJournal Journal(Folder.f_Path());
		CStr Note;
		Journal.f_Load(Note);
		Journal.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1h", "ann");
	}
	std::string Bytes = Folder.f_Bytes();
	// Held open by another without sharing: the read fails.
	HANDLE hFile = CreateFileW(Folder.m_Folder.f_WindowsOf(CDoubtJournal::mc_pFileName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
		FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
	CDoubtJournal Journal(Folder.f_Path());
	CStr Note;
	Journal.f_Load(Note);
	EXPECT_TRUE(Journal.f_ReadFailed());
	EXPECT_NE(fg_Std(Note).find("could not be read"), std::string::npos) << fg_Std(Note);
	EXPECT_THROW(Journal.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1i", "bob"), std::runtime_error);
	CloseHandle(hFile);
	EXPECT_EQ(Folder.f_Bytes(), Bytes);
	// Readable again: the record is taken, and new ones follow it.
	Journal.f_Load(Note);
	EXPECT_FALSE(Journal.f_ReadFailed());
	EXPECT_EQ(fg_Describe(Journal), "1:1:-1:R1VJRC1h:ann;");
	EXPECT_EQ(Journal.f_Begin(EDoubtKind_Resource, -1, "R1VJRC1i", "bob"), 2u);
}
