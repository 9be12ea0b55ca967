#pragma once

// Attribute values a server hands out in ranges. A directory may cut a multi-valued attribute with
// more values than its limit (1,500 by default on a Windows domain controller) and return only a
// part under a ranged name; the client then asks the same entry for the rest, range by range:
//
//   search ... member            ->  member;range=0-1499      values 0 .. 1499
//   base read  member;range=1500-*  ->  member;range=1500-2999  values 1500 .. 2999
//   base read  member;range=3000-*  ->  member;range=3000-*     the last values ("*": no more)
//
// CRangedValues completes one entry: every ranged attribute is followed up to its range ending in
// "*", and its values end up under the plain name, in the server's order, as if they had come whole.
// What cannot be completed is refused with a reason, never taken as fewer values:
//   - a range that does not read "<low>-<high>" or "<low>-*" (decimal, low <= high);
//   - a first range that does not start at 0, or a follow-up that does not start where the range
//     before ended (a server that repeats itself or skips);
//   - a range "<low>-<high>" whose value count is not high - low + 1;
//   - an attribute returned both whole and in ranges, or in two ranges at once;
//   - a follow-up that fails, returns no entry, or returns nothing for the attribute without
//     ending in "*" (never "no such object": the entry was there when its first values came);
//   - more than mc_MaxFollowUps follow-ups for one attribute (a server that never ends).
// A follow-up asks for the rest ("member;range=1500-*"), or, given a size, for that many values
// ("member;range=1500-1599"): a server that ranges only when asked (Samba) answers "-*" with every value
// left in one message, so a read that asks in ranges to keep each answer small asks each follow-up so too.
// A server may answer fewer values than asked; the next request starts after the last it gave.
// The values of the ranges read whole before the failure are under the plain name (a faulty first
// range leaves its values under the name they came with): the caller counts the entry as incompletely
// read (what was read may be added, nothing may be taken away because of it).
//
// The reads go through a function the caller gives (the connection's own base read), so the rules
// are tested without a server.

#include <cstdint>

#include "vel/core/containers/function.h"
#include "vel/core/containers/vector.h"
#include "vel/storage/registry.h"
#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;
	using NVel::NRegistry::CRegistryMulti;

	// An attribute description with a range option: "member;range=1500-2999", "member;range=3000-*".
	struct CValueRange
	{
		CStr m_Attribute;     // the description without its range option (other options kept)
		int64_t m_Low = 0;
		int64_t m_High = -1;  // -1 when the range ends in "*"
		bool m_bLast = false; // ends in "*"
	};

	enum ERangedName
	{
		ERangedName_Plain,     // no range option
		ERangedName_Ranged,
		ERangedName_Malformed, // a range option that does not read as one
	};

	// The option is found without regard to letter case ("Range=" too).
	ERangedName fg_ParseRangedName(CStr const &_Description, CValueRange &o_Range);
	// Whether a name as the client returns it carries a range option at all (cheap; no parsing).
	bool fg_HasRangeOption(wchar_t const *_pDescription);
	// The description without a range option; the description itself when it has none.
	CStr fg_WithoutRange(CStr const &_Description);
	// "member;range=1500-*" (_High < 0) or "member;range=0-9".
	CStr fg_RangeRequest(CStr const &_Attribute, int64_t _Low, int64_t _High = -1);

	// One answer as the completion needs it: the entry's values keyed by the names the server returned,
	// and the ranged names that came without any value (a client's tree cannot hold those).
	struct CRangedAnswer
	{
		CRegistryMulti *m_pEntry = nullptr;
		NVel::NContainer::TCVector<CStr> m_EmptyRanges;
	};

	// Why an entry's values could not be completed.
	struct CRangeFailure
	{
		CStr m_Text;          // "the values of member could not be read whole: ..."
		uint32_t m_Code = 0;  // LDAP result code: the failed follow-up's own, else one of mc_Code...
	};

	class CRangedValues
	{
	public:
		// Codes of the failures. None is "no such object" (its first values came: the entry is there) or a
		// code of the connection's own trouble (busy, a limit, a protocol error): a follow-up fails that
		// entry's read alone. Only a follow-up that finds the connection gone or hung (81, 91, 85) keeps
		// its code: nothing else can be read on it either.
		static constexpr uint32_t mc_CodeMalformed = 0x50;      // LDAP_OTHER
		static constexpr uint32_t mc_CodeNoProgress = 0x36;     // LDAP_LOOP_DETECT
		static constexpr uint32_t mc_CodeFollowUpFailed = 0x50; // LDAP_OTHER: no entry, or the server's error (named in the text)
		static constexpr int32_t mc_MaxFollowUps = 100000;

		// One base read of the entry asking for one range request ("member;range=1500-*"): the entry's
		// node into o_Answer.m_pEntry (null when the entry was not returned), its empty ranged names into
		// m_EmptyRanges. May throw CLDAPException: the failure then carries its text and code.
		using FReadRange = NVel::NFunctional::TCFunction<void(CStr const &_Request, CRegistryMulti &o_Tree, CRangedAnswer &o_Answer)>;

		// _FollowUpSize: the values each follow-up asks for; 0: the rest.
		explicit CRangedValues(FReadRange &&_fRead, int32_t _MaxFollowUps = mc_MaxFollowUps, int64_t _FollowUpSize = 0);

		// Completes every ranged attribute of the entry in place. False with o_Failure after the first
		// attribute that could not be completed (its values read so far are under the plain name).
		bool f_Complete(CRangedAnswer const &_Entry, CRangeFailure &o_Failure);

		// Follow-up requests made so far.
		int64_t f_GetFollowUps() const noexcept
		{
			return m_nFollowUps;
		}

	private:
		bool fp_CompleteOne(CRegistryMulti &io_Entry, CValueRange const &_First, CStr const &_FirstName, CRangeFailure &o_Failure);

		FReadRange m_fRead;
		int32_t m_MaxFollowUps;
		int64_t m_FollowUpSize;
		int64_t m_nFollowUps = 0;
	};
}
