#pragma once

// The logins' reading kept across a restart: the user snapshot (user_snapshot.h) as one section of
// the state file (sync_state_file.h), so that a start answers logins at once from what the last
// session read instead of refusing everyone until its first run has read the directories.
//
//   section  = u32 format (1), u32 domain count, domain text*, u32 entry count, entry*
//   entry    = GUID text, name text, u32 domain index, u32 marks, [key name text], i32 resource,
//              [resource name text], i32 methods, i32 node methods, i32 lock flags, i32 guest marker,
//              i32 account flags
//   marks    = bit 0 disabled, bit 1 key name as the name, bit 2 resource name as the name,
//              bits 8-9 the entry's state (read, kept, gone)
//
// The texts a login names and the resource state it checks, nothing secret (no password is ever
// part of an entry). Domains are written once (a directory's users share a handful). A section that
// does not decode whole (a count past the end, an unknown state, a GUID twice, bytes left over) gives
// nothing: a half-read snapshot could let a login through that the server no longer allows. What is
// loaded is unconfirmed (its resource part is what the server held then) and counts as not read by
// this session.

#include "authintegration/sync/state/sync_state_file.h"
#include "authintegration/sync/state/user_snapshot.h"

namespace NAuthIntegration
{
	// Writes the snapshot's section (an empty snapshot writes an empty one).
	void fg_StoreUserSnapshot(CUserSnapshot const &_Snapshot, CSyncStateFile &o_File);

	// Adds the section's entries to the snapshot, unconfirmed, where their GUID is not there already;
	// o_nAdded says how many. False with o_Fault when the section is there but does not decode: then
	// nothing is added. No section: true, nothing added.
	bool fg_LoadUserSnapshot(CSyncStateFile const &_File, CUserSnapshot &io_Snapshot, mint &o_nAdded, CStr &o_Fault);
}
