#pragma once

// Names and credentials that hold a control character once read. Inside quotes the settings reader
// takes "\t", "\n" and "\r" as a tab, a line feed and a carriage return, so "CORP\tadmin" reads as
// "CORP", a tab and "admin", and a server would be asked for that: a name or a credential holding a
// control character is nearly always a backslash meant as a backslash ("CORP\\tadmin" reads as
// "CORP\tadmin"). Such a value is used as it reads, with a warning naming the file, the line, the key
// and the characters, never the value (it may be a secret):
//
//   AuthIntegrationSettings(12): BindDN holds a tab after reading (inside quotes a backslash starts an
//   escape: \t, \n, \r, \" or \\); a backslash is written \\, as in "DOMAIN\\user:password"
//
// Keys checked: at the top level CorvaneHost, CorvaneDatabase, CorvaneUser, CorvanePassword, EmailServer,
// EmailServerLoginName, EmailServerLoginPassword, EmailsFromEmail, EmailSendAdminEmailsTo and
// LDAPAuthTarget; in each LDAPServer node Servers, ServersSASLMethod and BindDN.

#include "authintegration/settings/settings.h"

namespace NAuthIntegration
{
	// Appends a warning for each checked key whose value holds a control character; _FileName names
	// the file in them.
	void fg_CheckControlCharacters(NVel::NRegistry::CRegistryPreserve const &_Tree, CStr const &_FileName, CStrVector &o_Messages);
}
