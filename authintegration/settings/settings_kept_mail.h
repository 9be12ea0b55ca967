#pragma once

// The mail settings of the last settings file that read, kept beside the logs, so that a start whose
// file cannot be read can still mail its error to the administrator it would have told.
//
// The copy is written when a reading gives mail settings other than the kept ones, through the mail
// spool's file (appobjects/smtp/smtp_spool.h): a temporary file with a DACL that grants the service's
// account alone, renamed over the old copy. The mail server's password is never written as it reads:
// it is sealed with the platform's data protection for the service's account (CryptProtectData) and
// kept as hex digits. A copy whose password cannot be unsealed (another account, another machine)
// gives the other settings and no password.
//
// File "KeptMailSettings" in the state folder, in the registry text format, one key per field:
//   Server, Port, FromName, FromEmail, LoginName, SealedPassword, SecurityMode, AdminEmail, AdminName
// then a last line "Digest <hex>": the MD5 of every byte before that line. A copy whose digest does not
// match, or that has none (cut short), is damaged and gives nothing: a changed byte in an address or
// the server could send the error elsewhere or nowhere while the log said it went. A copy written
// before the digest was kept is taken when every key is in it.
//
// Reading gives three outcomes: no copy, a copy, or an error (unreadable or damaged) that names why.

#include "authintegration/settings/settings.h"

namespace NAuthIntegration
{
	struct CKeptMailSettings
	{
		CEmailSettings m_Email;
		CStr m_AdminEmail;
		CStr m_AdminName;

		bool operator==(CKeptMailSettings const &_Other) const;
	};

	inline constexpr char mc_pKeptMailSettingsFileName[] = "KeptMailSettings";

	CStr fg_KeptMailSettingsPath(CStr const &_Folder);

	// Writes the copy unless the kept one says the same; false with o_Error when it cannot be written.
	bool fg_KeepMailSettings(CStr const &_Folder, CKeptMailSettings const &_Settings, CStr &o_Error);

	// False when no copy is kept, or (with o_Error) when it cannot be read; o_bDamaged when it was read
	// and is damaged (o_Error says how).
	bool fg_ReadKeptMailSettings(CStr const &_Folder, CKeptMailSettings &o_Settings, CStr &o_Error, bool *o_pDamaged = nullptr);

	// The sealing of the password, for the file and its tests: hex digits, empty for an empty text or
	// when the platform refuses; and back, false when the digits do not unseal.
	CStr fg_SealSecret(CStr const &_Secret);
	bool fg_UnsealSecret(CStr const &_Sealed, CStr &o_Secret);
}
