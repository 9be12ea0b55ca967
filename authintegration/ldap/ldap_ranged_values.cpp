// Ranged attribute values followed to their end; the rules are in the header.

#include "authintegration/ldap/ldap_ranged_values.h"

#include "authintegration/ldap/ldap_connection.h"
#include "vel/str/mstr.h"

#include <map>
#include <string>
#include <vector>

namespace NAuthIntegration
{
	namespace
	{
		// Joins attribute values that a directory server hands out in numbered pieces, such as
		// "member;range=0-1499", into one list under the plain attribute name. Entries reach
		// fp_CompleteRanges, which gives each to a CRangedValues; f_Complete groups the entry's
		// names, and fp_CompleteOne requests the next range through the reader callback until one
		// ends in "*". That callback leads back to fp_ReadRange, which searches for the same entry
		// on the same connection. f_LDAPReadInRanges takes the same path for one attribute whose
		// first range it requests itself. A list that cannot be completed is reported as a failure
		// with its reason.
		constexpr char const *mc_pRangeOption = "range=";
		// Longer numbers are no range a server means (and would overflow).
		constexpr size_t mc_MaxDigits = 15;

		// Folds A to Z only, whatever the locale, so the results can serve as map keys for names
		// that differ in ASCII case.
		std::string fg_Lower(std::string _Text)
		{
			for (char &Char : _Text)
				Char = (Char >= 'A' && Char <= 'Z') ? char(Char + 32) : Char;
			return _Text;
		}

		std::string fg_Std(CStr const &_Text)
		{
			return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
		}

		CStr fg_Str(std::string const &_Text)
		{
			return CStr(_Text.c_str());
		}

		CStr fg_Key(CMStr const &_Key)
		{
			CStr Text;
			Text = _Key;
			return Text;
		}

		// Accepts digits alone: no sign, no blank, not empty. Fifteen digits stay far below the
		// int64_t limit, so neither the sum here nor a later High + 1 can overflow. o_Value is
		// written on success only.
		bool fg_ParseNumber(std::string const &_Text, int64_t &o_Value)
		{
			if (_Text.empty() || _Text.size() > mc_MaxDigits)
				return false;
			int64_t Value = 0;
			for (char Char : _Text)
			{
				if (Char < '0' || Char > '9')
					return false;
				Value = Value * 10 + (Char - '0');
			}
			o_Value = Value;
			return true;
		}

		bool fg_IsRangeOption(std::string const &_Option)
		{
			return _Option.size() >= 6 && fg_Lower(_Option.substr(0, 6)) == mc_pRangeOption;
		}
	}

	// Splits at ";" and takes the range option out wherever it stands, keeping the other options
	// in the attribute: "member;binary;range=0-1499" gives "member;binary", low 0, high 1499. A
	// Plain result leaves o_Range untouched. A Malformed one still fills m_Attribute, which
	// fg_WithoutRange and the failure texts use.
	ERangedName fg_ParseRangedName(CStr const &_Description, CValueRange &o_Range)
	{
		std::string Description = fg_Std(_Description);
		if (Description.find(';') == std::string::npos)
			return ERangedName_Plain;
		std::vector<std::string> Parts;
		for (size_t Start = 0;;)
		{
			size_t End = Description.find(';', Start);
			Parts.push_back(Description.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
			if (End == std::string::npos)
				break;
			Start = End + 1;
		}
		std::string Attribute = Parts[0];
		std::string Range;
		int nRanges = 0;
		for (size_t i = 1; i < Parts.size(); ++i)
		{
			if (fg_IsRangeOption(Parts[i]))
			{
				++nRanges;
				Range = Parts[i].substr(6);
			}
			else
				Attribute += ";" + Parts[i];
		}
		if (nRanges == 0)
			return ERangedName_Plain;
		o_Range = CValueRange();
		o_Range.m_Attribute = fg_Str(Attribute);
		size_t Dash = Range.find('-');
		// Two range options, no attribute before the first ";", no dash or a bad lower bound are
		// all malformed.
		if (nRanges > 1 || Parts[0].empty() || Dash == std::string::npos || !fg_ParseNumber(Range.substr(0, Dash), o_Range.m_Low))
			return ERangedName_Malformed;
		std::string High = Range.substr(Dash + 1);
		if (High == "*")
		{
			// "*" marks the end of the list; m_High gets no value from the text then, so callers
			// must look at m_bLast first.
			o_Range.m_bLast = true;
			return ERangedName_Ranged;
		}
		// High may equal Low (one value) but not be below it. This is also what makes the
		// follow-up loop advance by at least one value per answer.
		if (!fg_ParseNumber(High, o_Range.m_High) || o_Range.m_High < o_Range.m_Low)
			return ERangedName_Malformed;
		return ERangedName_Ranged;
	}

	// Looks for ";range=" in any letter case without allocating or checking the numbers, so a
	// malformed range counts too. A null description gives false.
	bool fg_HasRangeOption(wchar_t const *_pDescription)
	{
		for (wchar_t const *pChar = _pDescription; pChar && *pChar; ++pChar)
		{
			if (*pChar != ';')
				continue;
			int i = 0;
			// The test for a terminator comes before the comparison, so a description that ends
			// within the option is not read past its end.
			while (i < 6 && pChar[1 + i] && (pChar[1 + i] | 0x20) == mc_pRangeOption[i])
				++i;
			// "=" has no letter case, and | 0x20 leaves it alone.
			if (i == 6)
				return true;
		}
		return false;
	}

	CStr fg_WithoutRange(CStr const &_Description)
	{
		CValueRange Range;
		return fg_ParseRangedName(_Description, Range) == ERangedName_Plain ? _Description : Range.m_Attribute;
	}

	CStr fg_RangeRequest(CStr const &_Attribute, int64_t _Low, int64_t _High)
	{
		// A negative _High asks for everything that is left: low 1500 gives "range=1500-*", and
		// with high 2999 "range=1500-2999".
		return fg_Str(fg_Std(_Attribute) + ";" + mc_pRangeOption + std::to_string(_Low) + "-" + (_High < 0 ? std::string("*") : std::to_string(_High)));
	}

	CRangedValues::CRangedValues(FReadRange &&_fRead, int32_t _MaxFollowUps, int64_t _FollowUpSize)
		: m_fRead(std::move(_fRead))
		, m_MaxFollowUps(_MaxFollowUps)
		, m_FollowUpSize(_FollowUpSize)
	{
	}

	namespace
	{
		// The ranged names of one answer, grouped by attribute (without case): the first name of each,
		// and whether a second range or plain values of the same attribute came too.
		struct CRangedAttribute
		{
			CStr m_Name;
			CValueRange m_Range;
			bool m_bMalformed = false;
			int m_nNames = 0;
		};

		// Takes down the names of an answer before any value is changed, so that the caller can
		// rename and add children while it goes through m_Ranged.
		struct CAnswerNames
		{
			std::map<std::string, CRangedAttribute> m_Ranged; // lower-case attribute -> its range
			std::map<std::string, bool> m_Plain;             // lower-case plain names present

			void f_Add(CStr const &_Name)
			{
				CValueRange Range;
				ERangedName Kind = fg_ParseRangedName(_Name, Range);
				if (Kind == ERangedName_Plain)
				{
					m_Plain[fg_Lower(fg_Std(_Name))] = true;
					return;
				}
				// A malformed name may have no attribute part: it is grouped under its text up to ";".
				std::string Key = fg_Lower(Kind == ERangedName_Malformed ? fg_Std(_Name).substr(0, fg_Std(_Name).find(';')) : fg_Std(Range.m_Attribute));
				CRangedAttribute &Attribute = m_Ranged[Key];
				// The first name supplies the range; later ones only raise the count or mark the
				// attribute malformed. A count above 1 makes the callers fail, as they could not
				// tell which range to follow.
				if (Attribute.m_nNames++ == 0)
				{
					Attribute.m_Name = _Name;
					Attribute.m_Range = Range;
					Attribute.m_bMalformed = Kind == ERangedName_Malformed;
				}
				else if (Kind == ERangedName_Malformed)
					Attribute.m_bMalformed = true;
			}

			void f_AddEntry(CRangedAnswer const &_Answer)
			{
				CMStr Last;
				bool bFirst = true;
				for (CRegistryMulti const *pValue = _Answer.m_pEntry->f_GetFirstChild(); pValue; pValue = pValue->f_GetNextSibling())
				{
					// Values of one name are neighbours in the tree: each name once.
					if (!bFirst && pValue->f_GetKey() == Last)
						continue;
					bFirst = false;
					Last = pValue->f_GetKey();
					f_Add(fg_Key(Last));
				}
				// Ranges that came without values have no child in the tree, so their names are
				// added from this list; otherwise an empty last range would look like a missing
				// one.
				for (umint i = 0; i < _Answer.m_EmptyRanges.f_GetLen(); ++i)
					f_Add(_Answer.m_EmptyRanges[i]);
			}
		};

		// Collects the pointers first, so that a caller can change the keys after the walk by key
		// has ended.
		std::vector<CRegistryMulti *> fg_Values(CRegistryMulti &_Entry, CStr const &_Name)
		{
			std::vector<CRegistryMulti *> Values;
			CMStr Key(_Name);
			for (auto Iterator = _Entry.f_FindFirstChild(Key); Iterator && Iterator->f_GetKey() == Key; ++Iterator)
				Values.push_back(&*Iterator);
			return Values;
		}
	}

	// Completes the attributes one after another and stops at the first failure; attributes
	// finished before it stay joined in the entry. An entry without ranged names succeeds
	// unchanged.
	bool CRangedValues::f_Complete(CRangedAnswer const &_Entry, CRangeFailure &o_Failure)
	{
		CAnswerNames Names;
		Names.f_AddEntry(_Entry);
		for (auto const &[Key, Attribute] : Names.m_Ranged)
		{
			auto fFail = [&](std::string const &_Reason) {
				o_Failure.m_Text = fg_Str("the values of " + fg_Std(Attribute.m_Range.m_Attribute.f_IsEmpty() ? Attribute.m_Name : Attribute.m_Range.m_Attribute)
					+ " could not be read whole: " + _Reason);
				o_Failure.m_Code = mc_CodeMalformed;
				return false;
			};
			if (Attribute.m_bMalformed)
				return fFail("the range '" + fg_Std(Attribute.m_Name) + "' is malformed");
			if (Attribute.m_nNames > 1)
				return fFail("the server returned it in " + std::to_string(Attribute.m_nNames) + " ranges at once");
			if (Names.m_Plain.count(Key))
				return fFail("the server returned it both whole and in ranges");
			if (!fp_CompleteOne(*_Entry.m_pEntry, Attribute.m_Range, Attribute.m_Name, o_Failure))
				return false;
		}
		return true;
	}

	bool CRangedValues::fp_CompleteOne(CRegistryMulti &io_Entry, CValueRange const &_First, CStr const &_FirstName, CRangeFailure &o_Failure)
	{
		CStr const &Attribute = _First.m_Attribute;
		CMStr AttributeKey(Attribute);
		auto fFail = [&](uint32_t _Code, std::string const &_Reason) {
			o_Failure.m_Text = fg_Str("the values of " + fg_Std(Attribute) + " could not be read whole: " + _Reason);
			o_Failure.m_Code = _Code;
			return false;
		};
		// A closed range must hold exactly as many values as its bounds say: 0-1499 needs 1500. A
		// last range has no upper bound to count against, so any number passes, zero included.
		auto fHolds = [](CValueRange const &_Range, size_t _nValues) {
			return _Range.m_bLast || int64_t(_nValues) == _Range.m_High - _Range.m_Low + 1;
		};

		if (_First.m_Low != 0)
			return fFail(mc_CodeMalformed, "the first range '" + fg_Std(_FirstName) + "' does not start at 0");
		std::vector<CRegistryMulti *> First = fg_Values(io_Entry, _FirstName);
		if (!fHolds(_First, First.size()))
			return fFail(mc_CodeMalformed, "the range '" + fg_Std(_FirstName) + "' holds " + std::to_string(First.size()) + " values");
		// From here on the values stand under the plain name. If a follow-up fails later, the
		// entry keeps the part read so far, and the false result is what tells the caller that it
		// is incomplete.
		for (CRegistryMulti *pValue : First)
			pValue->f_SetKey(AttributeKey);

		bool bLast = _First.m_bLast;
		// Next is the index of the first value not read yet. It comes from the range the server
		// returned, not from the one requested: if 1500-2999 is answered with 1500-1999, the next
		// request starts at 2000.
		int64_t Next = _First.m_High + 1;
		for (int32_t nFollowUps = 0; !bLast; ++nFollowUps)
		{
			// Tested before the request, so at most m_MaxFollowUps are sent for one attribute,
			// even to a server that never sends "*".
			if (nFollowUps >= m_MaxFollowUps)
				return fFail(mc_CodeNoProgress, "the server had not ended after " + std::to_string(nFollowUps) + " further requests");
			CStr Request = fg_RangeRequest(Attribute, Next, m_FollowUpSize > 0 ? Next + m_FollowUpSize - 1 : -1);
			std::string RequestText = fg_Std(Request);
			// Answer points into Tree, so both live for one round, and the values must be taken
			// over before it ends.
			CRegistryMulti Tree;
			CRangedAnswer Answer;
			++m_nFollowUps;
			try
			{
				m_fRead(Request, Tree, Answer);
			}
			catch (CLDAPException const &_Exception)
			{
				// The message ends in the error's text ("... - Unwilling To Perform"); the rest repeats the entry.
				std::string Message = _Exception.f_GetMessage();
				size_t Text = Message.rfind(" - ");
				uint32_t Code = _Exception.f_GetErrorCode();
				// These codes are passed on as they are, so the caller can still tell a lost or
				// silent connection from a request the server refused; other codes become
				// mc_CodeFollowUpFailed.
				bool bConnectionGone = Code == LDAP_SERVER_DOWN || Code == LDAP_CONNECT_ERROR || Code == LDAP_TIMEOUT;
				return fFail(bConnectionGone ? Code : mc_CodeFollowUpFailed,
					"the request for '" + RequestText + "' failed: " + (Text == std::string::npos ? Message : Message.substr(Text + 3)));
			}
			if (!Answer.m_pEntry)
				return fFail(mc_CodeFollowUpFailed, "the entry was not returned for '" + RequestText + "'");

			CAnswerNames Names;
			Names.f_AddEntry(Answer);
			auto Found = Names.m_Ranged.find(fg_Lower(fg_Std(Attribute)));
			if (Names.m_Plain.count(fg_Lower(fg_Std(Attribute))))
				return fFail(mc_CodeMalformed, "the answer to '" + RequestText + "' holds the values whole");
			if (Found == Names.m_Ranged.end())
				return fFail(mc_CodeMalformed, "the answer to '" + RequestText + "' holds no range of them");
			CRangedAttribute const &Range = Found->second;
			if (Range.m_bMalformed)
				return fFail(mc_CodeMalformed, "the range '" + fg_Std(Range.m_Name) + "' is malformed");
			if (Range.m_nNames > 1)
				return fFail(mc_CodeMalformed, "the answer to '" + RequestText + "' holds " + std::to_string(Range.m_nNames) + " ranges");
			// An answer that starts earlier would repeat values and one that starts later would
			// leave a gap, so only an exact match goes on.
			if (Range.m_Range.m_Low != Next)
				return fFail(mc_CodeNoProgress, "the answer to '" + RequestText + "' starts at " + std::to_string(Range.m_Range.m_Low) + ", not at "
					+ std::to_string(Next));
			std::vector<CRegistryMulti *> Values = fg_Values(*Answer.m_pEntry, Range.m_Name);
			if (!fHolds(Range.m_Range, Values.size()))
				return fFail(mc_CodeMalformed, "the range '" + fg_Std(Range.m_Name) + "' holds " + std::to_string(Values.size()) + " values");
			for (CRegistryMulti *pValue : Values)
				io_Entry.f_AddChild(AttributeKey, true).f_SetValue(pValue->f_GetValue());
			bLast = Range.m_Range.m_bLast;
			Next = Range.m_Range.m_High + 1;
		}
		return true;
	}

	// ---- The connection's follow-ups (members of CLDAPConnection kept with the rules they serve) -----

	namespace
	{
		// What a follow-up's base read filters on: every entry has an object class.
		constexpr char const *mc_pAnyEntry = "(objectClass=*)";
	}

	bool CLDAPConnection::f_LDAPReadInRanges(CRegistryMulti &o_Result, CStr const &_DN, CStr const &_Attribute, bool _bBinary, int64_t _FirstHigh,
		ULONG _TimeLimitSeconds)
	{
		if (!m_pHandle)
		{
			fp_NoHandle(_DN, CStr(mc_pAnyEntry));
			return false;
		}
		// Emptied at the start and filled at the end: when a read or a follow-up throws, the
		// caller is left with no values instead of some of them. An entry that was not returned
		// gives true and an empty result.
		o_Result.f_DeleteAllChildren();
		CRegistryMulti Result;
		CRangedAnswer First;
		fp_ReadRange(_DN, fg_RangeRequest(_Attribute, 0, _FirstHigh), _bBinary, _TimeLimitSeconds, Result, First);
		if (First.m_pEntry)
		{
			NVel::NContainer::TCVector<CRangedEntry> Entries;
			Entries.f_Insert(CRangedEntry{First.m_pEntry, _DN, First.m_EmptyRanges});
			NVel::NContainer::TCVector<CStr> Names;
			Names.f_Insert(_Attribute);
			NVel::NContainer::TCVector<bool> Binary;
			Binary.f_Insert(_bBinary);
			// The follow-ups keep the size of the first range: a _FirstHigh of 499 makes them 500
			// values each, and -1 gives size 0, which asks up to "*". With no callback for
			// incomplete entries, a failure throws.
			fp_CompleteRanges(Entries, Names, Binary, _TimeLimitSeconds, {}, _FirstHigh + 1);
		}
		o_Result = std::move(Result);
		return true;
	}

	void CLDAPConnection::fp_ReadRange(CStr const &_DN, CStr const &_Request, bool _bBinary, ULONG _TimeLimitSeconds, CRegistryMulti &o_Tree,
		CRangedAnswer &o_Answer)
	{
		NVel::NContainer::TCVector<CStr> Names;
		Names.f_Insert(_Request);
		NVel::NContainer::TCVector<bool> Binary;
		Binary.f_Insert(_bBinary);
		NVel::NContainer::TCVector<CRangedEntry> Raw;
		// Counted before the search, so requests that fail are included.
		++m_nRangeRequests;
		fp_Search(_DN, mc_pAnyEntry, CStr(), Names, Binary, _TimeLimitSeconds, o_Tree, {}, {}, &Raw);
		o_Answer.m_pEntry = o_Tree.f_GetFirstChild();
		o_Answer.m_EmptyRanges.f_SetLen(0);
		for (umint i = 0; i < Raw.f_GetLen(); ++i)
		{
			// Raw entries are matched by address with the tree's first child, so empty ranges of
			// another entry are not taken. m_pEntry is null when the search returned nothing, and
			// is valid only as long as o_Tree.
			if (Raw[i].m_pEntry == o_Answer.m_pEntry)
				o_Answer.m_EmptyRanges = Raw[i].m_EmptyRanges;
		}
	}

	void CLDAPConnection::fp_CompleteRanges(NVel::NContainer::TCVector<CRangedEntry> &io_Entries, NVel::NContainer::TCVector<CStr> const &_Attributes,
		NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, FIncompleteEntry const &_fIncomplete, int64_t _FollowUpSize)
	{
		// The follow-up keeps the binary flag the search gave the attribute.
		auto fIsBinary = [&](CStr const &_Request) {
			// The request carries a range the caller's list does not, so it is removed before
			// comparing. A name that is not listed, or has no flag, is read as text.
			CStr Attribute = fg_WithoutRange(_Request);
			for (umint k = 0; k < _Attributes.f_GetLen(); ++k)
			{
				if (NVel::NStr::fg_StrCmpNoCase(_Attributes[k].f_GetStr(), Attribute.f_GetStr()) == 0)
					return k < _BinaryFlags.f_GetLen() && _BinaryFlags[k];
			}
			return false;
		};
		for (umint i = 0; i < io_Entries.f_GetLen(); ++i)
		{
			CRangedEntry const &Entry = io_Entries[i];
			struct CFollowUp
			{
				CLDAPConnection &m_Connection;
				CRangedEntry const &m_Entry;
				decltype(fIsBinary) &m_fIsBinary;
				ULONG m_TimeLimitSeconds;
			} FollowUp{*this, Entry, fIsBinary, _TimeLimitSeconds};
			// The callback holds a reference to FollowUp, which is declared before Values and so
			// outlives it.
			CRangedValues Values([&FollowUp](CStr const &_Request, CRegistryMulti &o_Tree, CRangedAnswer &o_Answer) {
				FollowUp.m_Connection.fp_ReadRange(FollowUp.m_Entry.m_DN, _Request, FollowUp.m_fIsBinary(_Request), FollowUp.m_TimeLimitSeconds, o_Tree, o_Answer);
			}, CRangedValues::mc_MaxFollowUps, _FollowUpSize);
			CRangeFailure Failure;
			if (Values.f_Complete(CRangedAnswer{Entry.m_pEntry, Entry.m_EmptyRanges}, Failure))
				continue;
			// Named like every other failed read: the server, the entry, then what went wrong.
			CStr Message = CStr("LDAP Server: '") + f_GetServerName() + "' BaseDN: '" + Entry.m_DN + "' - " + Failure.m_Text;
			CLDAPException Exception(__FILE__, __LINE__, Message, this, Failure.m_Code);
			// Without a callback the first incomplete entry ends the whole call; with one, each is
			// reported and the remaining entries are still completed.
			if (!_fIncomplete)
				throw Exception;
			_fIncomplete(Entry.m_DN, Exception);
		}
		// The list holds pointers into the result tree; it is emptied once they have been used,
		// though not when an exception leaves the loop.
		io_Entries.f_SetLen(0);
	}

}
