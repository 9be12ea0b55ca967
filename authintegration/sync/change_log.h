#pragma once

// The change log of the synchronisation: the search-result lines and the change-log lines of the
// runs, in the order they happen, each ending in "\r\n". It never exists as one text on its way out,
// so the end of a run that changed 100,000 accounts adds little to the service's memory:
//
//   piece --+--> the integration log at once (ICIntegrationServices::f_LogChangeLog: the lines under
//           |    a "Change Log:" line)
//           +--> the mail's text, kept only while this run's change-log mail will go out (notifications
//                on and an administrator's address); stage 20 hands it to the mail body, which takes it
//                over as its plain text instead of copying it (fg_SendChangeLog)
//
// The mail's text stops at f_SetMailTextLimit bytes (a mail server refuses a message over its size
// limit, and a refused mail is discarded: the administrator would get no change log at all). The rest
// is in the log, and the mail's last line says where.
//
// A search-result line is logged on its own already (the search-result log): f_AddLogged keeps it for
// the mail only. What a run that ended early added stays for the next complete run's mail; it was
// logged when it was made. Without an output (a table test) every piece is kept and nothing logged.
//
// Worker thread only, like the tables it belongs to.

#include "vel/str/str.h"

namespace NAuthIntegration
{
	using NVel::NStr::CStr;

	class ICIntegrationServices;

	// The integration's main log file as a mail names it: its own name, or the folder it is in.
	CStr fg_LogFileNameForMail(ICIntegrationServices &_Services);

	class CChangeLog
	{
	public:
		CChangeLog() = default;
		CChangeLog(CChangeLog const &) = delete;
		CChangeLog &operator=(CChangeLog const &) = delete;

		// Where pieces are logged, and what says whether a mail will go; null: kept only.
		void f_SetOutput(ICIntegrationServices *_pServices)
		{
			m_pServices = _pServices;
		}

		// Bytes of text the mail carries at most; pieces beyond go to the log only.
		static constexpr NVel::umint mc_DefaultMailTextLimit = 2 * 1024 * 1024;
		void f_SetMailTextLimit(NVel::umint _Bytes)
		{
			m_MailTextLimit = _Bytes;
		}

		// A piece of the change log: logged now, kept when the mail will go.
		CChangeLog &operator+=(CStr const &_Piece);
		CChangeLog &operator+=(char const *_pPiece)
		{
			return *this += CStr(_pPiece);
		}
		// A piece the caller has logged itself: kept when the mail will go.
		void f_AddLogged(CStr const &_Piece);

		// Something was added since the last f_Clear (logged or kept).
		bool f_HasPieces() const
		{
			return m_bPieces;
		}
		// The text the change-log mail will hold (empty while no mail is to go).
		CStr const &f_GetMailText() const
		{
			return m_MailText;
		}
		// The mail's text, moved out (the change log keeps nothing of it).
		CStr f_TakeMailText();
		// Forgets everything: the end of stage 20.
		void f_Clear();

	private:
		bool fp_KeepsMailText() const;

		ICIntegrationServices *m_pServices = nullptr;
		CStr m_MailText;
		NVel::umint m_MailTextLimit = mc_DefaultMailTextLimit;
		bool m_bMailTextCut = false;
		bool m_bPieces = false;
	};
}
