// The synchronisation's state file: the store's bytes whole or not at all (a table of damaged forms),
// sections of unknown tags kept, and the file itself: written only when it changed, a damaged one set
// aside with a note, the memory of the reads carried through it.

#include "authintegration/sync/guard/sync_read_memory.h"
#include "authintegration/sync/state/sync_state_file.h"

#include "testenv/peer_process.h"
#include "testenv/temp_folder.h"
#include "vel/storage/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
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

	CSyncStateFile::CSections fg_Sections()
	{
		CSyncStateFile::CSections Sections;
		Sections[CSyncStateFile::ESection_NodeMemory] = "node memory";
		Sections[CSyncStateFile::ESection_Holds] = std::string("\0\x01\x02", 3);
		Sections[77] = "a later build's records";
		Sections[CSyncStateFile::ESection_MissMarks] = "";
		return Sections;
	}

	bool fg_Decode(std::string const &_Bytes, CSyncStateFile::CSections &o_Sections, std::string &o_Fault)
	{
		CStr Fault;
		bool bOk = CSyncStateFile::fs_Decode(reinterpret_cast<uint8_t const *>(_Bytes.data()), NVel::mint(_Bytes.size()), o_Sections, Fault);
		o_Fault = fg_Std(Fault);
		return bOk;
	}

	// The digest over everything before it, as the encoder writes it: a damaged form that is still
	// digested right shows what the structure checks catch.
	std::string fg_Redigest(std::string _Bytes)
	{
		_Bytes.resize(_Bytes.size() - 16);
		NVel::NDataProcessing::CDigest_MD5 Digest = NVel::NDataProcessing::fg_DigestMD5(_Bytes.data(), NVel::mint(_Bytes.size()));
		return _Bytes + std::string(reinterpret_cast<char const *>(Digest.m_Bytes), 16);
	}
}

TEST(SyncStateFile, BytesAreTakenWholeOrNotAtAll)
{
	std::string const Whole = CSyncStateFile::fs_Encode(fg_Sections());
	struct CCase
	{
		char const *m_pWhat;
		std::function<std::string()> m_fBytes;
		char const *m_pFault; // nullptr: decodes to the sections
	};
	std::vector<CCase> const Cases = {
		{"whole", [&] { return Whole; }, nullptr},
		{"no sections", [] { return CSyncStateFile::fs_Encode({}); }, nullptr},
		{"empty file", [] { return std::string(); }, "no state header"},
		{"another file", [] { return std::string("QE SMTP spool 1\n") + std::string(40, 'x'); }, "no state header"},
		{"header only", [] { return std::string(CSyncStateFile::mc_Header, 16); }, "ends before its digest"},
		{"last byte lost", [&] { return Whole.substr(0, Whole.size() - 1); }, "does not match its digest"},
		{"a section lost at the end", [&] { return fg_Redigest(Whole.substr(0, Whole.size() - 16 - 3) + Whole.substr(Whole.size() - 16)); },
			"runs past the end"},
		{"one bit flipped", [&] { std::string Bytes = Whole; Bytes[20] ^= 0x10; return Bytes; }, "does not match its digest"},
		{"a tag twice",
			[&] {
				std::string Bytes = CSyncStateFile::fs_Encode({{5, "ab"}});
				std::string Section = Bytes.substr(16, 10);
				Bytes.insert(26, Section);
				return fg_Redigest(Bytes);
			},
			"repeats tag 5"},
	};
	for (auto const &Case : Cases)
	{
		SCOPED_TRACE(Case.m_pWhat);
		CSyncStateFile::CSections Sections;
		std::string Fault;
		bool bOk = fg_Decode(Case.m_fBytes(), Sections, Fault);
		if (!Case.m_pFault)
		{
			EXPECT_TRUE(bOk) << Fault;
			if (std::string(Case.m_pWhat) == "whole")
				EXPECT_EQ(Sections, fg_Sections());
			continue;
		}
		EXPECT_FALSE(bOk);
		EXPECT_NE(Fault.find(Case.m_pFault), std::string::npos) << Fault;
		EXPECT_TRUE(Sections.empty()) << "a damaged file gave sections";
	}
}

TEST(SyncStateFile, SavedWhenChangedAndSetAsideWhenDamaged)
{
	NVelTest::CTempFolder Folder;
	CStr Path(Folder.f_Framework("SyncState.dat").c_str());
	std::wstring const WindowsPath = Folder.f_WindowsOf("SyncState.dat");
	{
		CSyncStateFile File(Path);
		CStr Note;
		EXPECT_EQ(File.f_Load(Note), CSyncStateFile::ELoad_Absent);
		for (auto const &[Tag, Payload] : fg_Sections())
			File.f_Set(Tag, std::string(Payload));
		CStr Error;
		ASSERT_TRUE(File.f_Save(Error)) << fg_Std(Error);
		// Unchanged: not written again (a file replaced meanwhile stays as it is).
		ASSERT_TRUE(NVelTest::fg_WriteRaw(WindowsPath, "replaced"));
		ASSERT_TRUE(File.f_Save(Error));
		EXPECT_EQ(NVelTest::fg_ReadRaw(WindowsPath), "replaced");
		File.f_Set(9, "changed");
		ASSERT_TRUE(File.f_Save(Error));
		EXPECT_NE(NVelTest::fg_ReadRaw(WindowsPath), "replaced");
	}
	{
		// Read back whole, the unknown tags too; no temporary file left behind.
		CSyncStateFile File(Path);
		CStr Note;
		ASSERT_EQ(File.f_Load(Note), CSyncStateFile::ELoad_Read) << fg_Std(Note);
		EXPECT_EQ(fg_Std(Note), "");
		ASSERT_NE(File.f_Find(77), nullptr);
		EXPECT_EQ(*File.f_Find(77), "a later build's records");
		EXPECT_EQ(*File.f_Find(9), "changed");
		EXPECT_EQ(GetFileAttributesW((WindowsPath + L".tmp").c_str()), INVALID_FILE_ATTRIBUTES);
	}
	{
		// Cut short: set aside, nothing taken, a note that names both files.
		std::string Bytes = NVelTest::fg_ReadRaw(WindowsPath);
		ASSERT_TRUE(NVelTest::fg_WriteRaw(WindowsPath, Bytes.substr(0, Bytes.size() / 2)));
		CSyncStateFile File(Path);
		CStr Note;
		EXPECT_EQ(File.f_Load(Note), CSyncStateFile::ELoad_SetAside);
		EXPECT_EQ(File.f_Find(77), nullptr);
		std::string Text = fg_Std(Note);
		EXPECT_NE(Text.find("is damaged (the file does not match its digest)"), std::string::npos) << Text;
		EXPECT_NE(Text.find("SyncState.dat.damaged-"), std::string::npos) << Text;
		EXPECT_EQ(GetFileAttributesW(WindowsPath.c_str()), INVALID_FILE_ATTRIBUTES) << "the damaged file is still in place";
		CStr Again;
		EXPECT_EQ(CSyncStateFile(Path).f_Load(Again), CSyncStateFile::ELoad_Absent);
	}
}

namespace
{
	CHashSet fg_Hashes(std::vector<char const *> const &_GUIDs)
	{
		CHashSet Set;
		for (char const *pGUID : _GUIDs)
			Set.push_back(CReadMemory::fs_HashKey(CStr(pGUID)));
		std::sort(Set.begin(), Set.end());
		return Set;
	}

	CReadMemory fg_Memory()
	{
		CReadMemory Memory;
		CNodeMemory &Users = Memory.m_Nodes[CStr("users\x1fhost")];
		Users.m_Kind = EReadKind_Users;
		Users.m_Found = {{CStr("AAAA"), CReadMemory::fs_HashDN(CStr("cn=a,dc=x"))}, {CStr("BBBB"), 7}};
		Users.m_bCarriageKnown = true;
		Users.m_WithoutAttribute = fg_Hashes({"BBBB"});
		CNodeMemory &Groups = Memory.m_Nodes[CStr("groups\x1fhost")];
		Groups.m_Kind = EReadKind_Groups;
		Groups.m_Found = {{CStr("GGGG"), 9}};
		CMemberMemory &Group = Groups.m_Members[CStr("GGGG")];
		Group.m_Members = fg_Hashes({"AAAA", "BBBB"});
		Group.m_Print = CReadMemory::fs_Print(Group.m_Members);
		Group.m_bNamed = true;
		CHold &Hold = Memory.m_Holds[CReadMemory::fs_HoldKey(CStr("users\x1fhost"), CStr())];
		Hold.m_NodeKey = "users\x1fhost";
		Hold.m_Node.m_Server = "ldap.corp";
		Hold.m_Node.m_SearchBase = "ou=People";
		Hold.m_nBefore = 2;
		Hold.m_Start = CTime(1000, 5);
		Hold.m_CleanSince = CTime(1200, 0);
		Hold.m_nCleanRuns = 2;
		Hold.m_bAnnounced = true;
		Hold.m_bHeldKnown = true;
		Hold.m_Held = fg_Hashes({"AAAA", "BBBB"});
		Memory.m_Missed[EMissMark_Lock] = {3, 4};
		Memory.m_Missed[EMissMark_Removal] = {(uint64_t(3) << 32) | 8};
		Memory.m_nRuns = 12;
		Memory.m_MissedRun[EMissMark_Lock] = 11;
		Memory.m_MissedRun[EMissMark_Removal] = 10;
		Memory.m_Unknown.m_bActive = true;
		Memory.m_Unknown.m_Reason = "set aside";
		Memory.m_Unknown.m_Start = CTime(900, 0);
		Memory.m_Unknown.m_CleanSince = CTime(1100, 0);
		Memory.m_Unknown.m_nCleanRuns = 1;
		Memory.m_Unknown.m_bAnnounced = true;
		return Memory;
	}
}

// The memory of the reads goes through the file and comes back as it was; a section that does not
// decode is refused whole.
TEST(SyncStateFile, ReadMemoryRoundTrip)
{
	CReadMemory Memory = fg_Memory();
	ASSERT_EQ(Memory.f_GetInvariantFault(), nullptr);

	CSyncStateFile File;
	Memory.f_Store(File);
	CReadMemory Loaded;
	CStr Fault;
	ASSERT_TRUE(Loaded.f_Load(File, Fault)) << fg_Std(Fault);
	CNodeMemory const *pUsers = Loaded.m_Nodes.f_Find(CStr("users\x1fhost"));
	ASSERT_NE(pUsers, nullptr);
	ASSERT_EQ(pUsers->m_Found.size(), 2u);
	EXPECT_EQ(fg_Std(pUsers->m_Found[0].m_GUID), "AAAA");
	EXPECT_EQ(pUsers->m_Found[0].m_DNHash, CReadMemory::fs_HashDN(CStr("CN=A,DC=X"))) << "a DN is the same whatever the letter case";
	EXPECT_TRUE(pUsers->m_bCarriageKnown);
	EXPECT_EQ(pUsers->m_WithoutAttribute, fg_Hashes({"BBBB"}));
	CNodeMemory const *pGroups = Loaded.m_Nodes.f_Find(CStr("groups\x1fhost"));
	ASSERT_NE(pGroups, nullptr);
	CMemberMemory const *pGroup = pGroups->m_Members.f_Find(CStr("GGGG"));
	ASSERT_NE(pGroup, nullptr);
	EXPECT_TRUE(pGroup->m_bNamed);
	EXPECT_EQ(pGroup->m_Members, fg_Hashes({"AAAA", "BBBB"}));
	CHold const *pHold = Loaded.m_Holds.f_Find(CReadMemory::fs_HoldKey(CStr("users\x1fhost"), CStr()));
	ASSERT_NE(pHold, nullptr);
	EXPECT_EQ(fg_Std(pHold->m_Node.m_SearchBase), "ou=People");
	EXPECT_EQ(pHold->m_Start.m_Seconds, 1000);
	EXPECT_EQ(pHold->m_Start.m_Fraction, 5u);
	EXPECT_EQ(pHold->m_nCleanRuns, 2);
	EXPECT_TRUE(pHold->m_bAnnounced);
	EXPECT_TRUE(pHold->m_bHeldKnown);
	EXPECT_EQ(pHold->m_Held, fg_Hashes({"AAAA", "BBBB"}));
	EXPECT_EQ(Loaded.m_Missed[EMissMark_Lock], (std::set<uint64_t>{3, 4}));
	EXPECT_EQ(Loaded.m_Missed[EMissMark_Removal].size(), 1u);
	EXPECT_EQ(Loaded.m_nRuns, 12);
	EXPECT_EQ(Loaded.m_MissedRun[EMissMark_Lock], 11);
	EXPECT_EQ(Loaded.m_MissedRun[EMissMark_Removal], 10);
	EXPECT_EQ(Loaded.m_MissedRun[EMissMark_GroupMark], -1);
	EXPECT_TRUE(Loaded.m_Unknown.m_bActive);
	EXPECT_EQ(fg_Std(Loaded.m_Unknown.m_Reason), "set aside");
	EXPECT_EQ(Loaded.m_Unknown.m_CleanSince.m_Seconds, 1100);
	EXPECT_TRUE(Loaded.m_Unknown.m_bAnnounced);
	EXPECT_EQ(Loaded.f_GetInvariantFault(), nullptr);

	// One byte less in the hold section, or in the additions: nothing is taken.
	for (uint32_t Section : {uint32_t(CSyncStateFile::ESection_Holds), uint32_t(CSyncStateFile::ESection_GuardAdditions)})
	{
		CSyncStateFile Cut;
		Memory.f_Store(Cut);
		std::string Bytes = *Cut.f_Find(Section);
		Cut.f_Set(Section, Bytes.substr(0, Bytes.size() - 1));
		CReadMemory Refused;
		Refused.m_Missed[EMissMark_Lock] = {99};
		EXPECT_FALSE(Refused.f_Load(Cut, Fault));
		EXPECT_EQ(fg_Std(Fault), Section == CSyncStateFile::ESection_Holds ? "the hold section does not decode" : "the section of additions does not decode");
		EXPECT_EQ(Refused.m_Missed[EMissMark_Lock], (std::set<uint64_t>{99})) << "a refused load changed the memory";
	}
}

// Files of earlier builds load: one without the additions (groups with their print alone, holds whose
// objects are not known, marks of no known run), and one whose sections 1-3 an earlier build rewrote
// after a later one added to them (each addition is taken only while its item is what it describes).
TEST(SyncStateFile, FilesOfEarlierBuildsLoad)
{
	CReadMemory Memory = fg_Memory();
	CSyncStateFile File;
	Memory.f_Store(File);
	std::string const Additions = *File.f_Find(CSyncStateFile::ESection_GuardAdditions);
	File.f_Remove(CSyncStateFile::ESection_GuardAdditions);
	CReadMemory Older;
	CStr Fault;
	ASSERT_TRUE(Older.f_Load(File, Fault)) << fg_Std(Fault);
	CMemberMemory const *pGroup = Older.m_Nodes.f_Find(CStr("groups\x1fhost"))->m_Members.f_Find(CStr("GGGG"));
	ASSERT_NE(pGroup, nullptr);
	EXPECT_FALSE(pGroup->m_bNamed);
	EXPECT_EQ(pGroup->m_Print.m_nObjects, 2);
	EXPECT_FALSE(Older.m_Holds.f_Find(CReadMemory::fs_HoldKey(CStr("users\x1fhost"), CStr()))->m_bHeldKnown);
	EXPECT_FALSE(Older.m_Nodes.f_Find(CStr("users\x1fhost"))->m_bCarriageKnown);
	EXPECT_EQ(Older.m_MissedRun[EMissMark_Lock], -1);
	EXPECT_FALSE(Older.m_Unknown.m_bActive);
	EXPECT_EQ(Older.f_GetInvariantFault(), nullptr);

	// An earlier build ran in between: it found another member of the group, collected other lock marks,
	// began the hold anew and found a third user; the removal marks and the rest are as the additions say.
	Memory.m_Nodes.f_Find(CStr("users\x1fhost"))->m_Found.push_back({CStr("CCCC"), 11});
	CMemberMemory &Group = Memory.m_Nodes.f_Find(CStr("groups\x1fhost"))->m_Members[CStr("GGGG")];
	Group.m_Members = fg_Hashes({"AAAA", "BBBB", "CCCC"});
	Group.m_Print = CReadMemory::fs_Print(Group.m_Members);
	Memory.m_Missed[EMissMark_Lock] = {5};
	Memory.m_Holds.f_Find(CReadMemory::fs_HoldKey(CStr("users\x1fhost"), CStr()))->m_Start = CTime(1300, 0);
	CSyncStateFile Rewritten;
	Memory.f_Store(Rewritten);
	Rewritten.f_Set(CSyncStateFile::ESection_GuardAdditions, std::string(Additions));
	CReadMemory Mixed;
	ASSERT_TRUE(Mixed.f_Load(Rewritten, Fault)) << fg_Std(Fault);
	EXPECT_FALSE(Mixed.m_Nodes.f_Find(CStr("groups\x1fhost"))->m_Members.f_Find(CStr("GGGG"))->m_bNamed);
	EXPECT_FALSE(Mixed.m_Nodes.f_Find(CStr("users\x1fhost"))->m_bCarriageKnown);
	EXPECT_FALSE(Mixed.m_Holds.f_Find(CReadMemory::fs_HoldKey(CStr("users\x1fhost"), CStr()))->m_bHeldKnown);
	EXPECT_EQ(Mixed.m_MissedRun[EMissMark_Lock], -1);
	EXPECT_EQ(Mixed.m_MissedRun[EMissMark_Removal], 10);
	EXPECT_EQ(Mixed.f_GetInvariantFault(), nullptr);
}
