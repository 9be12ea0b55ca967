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
// The mail is cut to the size of the message that carries it, not of its text: the message holds the
// text twice (plain and HTML), each in Base64, so 2 MB of text made a message of more than 7 MB, and a
// mail server refuses a message over its limit (a refused mail is discarded: the administrator would
// get no change log at all). The text is kept only as far as it could still fit (3/8 of the limit: a
// message takes at least 8/3 of its text's bytes); the exact cut, after a whole line, is made when the
// mail is built (f_TakeMailBody), within the limit then in force: 2 MB, or the SIZE the mail server
// announced when that is smaller. The rest is in the log, and the mail's last line says where.
//
// The kept text is written beside the state file as it grows (f_SetFile: one append per piece, no
// flush, as the mail journal's), and the file is emptied once the mail is in the mail journal. A run
// that a stop or a lost session ends mails its change log there and then (CDirectorySync::f_FullSync);
// a process that ends before that (a stop the host found overdue, a crash) leaves the text in the file,
// and the next start's first run mails it on its own.
//
//   file    = header record*
//   header  = "KVXChangeLog v1\n"                                  16 bytes
//   record  = kind[4] u32 payload-length md5(payload)[16] payload   little-endian (the spool's framing)
//   TEXT    = the piece's bytes
//   CUT     = nothing: pieces were left out from here on
//
// A record that is damaged or runs past the end is passed over: the reading goes on at the next whole
// record (a marker whose record checks out), as the mail spool's reader does, so one damaged record
// costs its own text only. The mail's text then holds a line, where the gap is, that says part of the
// change log is missing there and that the log file has every line; the note of f_SetFile counts the
// damaged places and the bytes passed over.
//
// A search-result line is logged on its own already (the search-result log): f_AddLogged keeps it for
// the mail only. What a run that ended early otherwise added stays for the next complete run's mail; it
// was logged when it was made. Without an output (a table test) every piece is kept and nothing logged.
//
// Worker thread only, like the tables it belongs to.

#include "appobjects/smtp/smtp_message.h"
#include "appobjects/smtp/smtp_spool.h"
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

		// Bytes of the message that carries the text at most (headers included).
		static constexpr NVel::umint mc_DefaultMailSizeLimit = 2 * 1024 * 1024;
		void f_SetMailSizeLimit(NVel::umint _Bytes)
		{
			m_MailSizeLimit = _Bytes;
		}
		NVel::umint f_GetMailSizeLimit() const
		{
			return m_MailSizeLimit;
		}
		// What the headers of the change-log mail may take: the rest of the limit is the MIME body's.
		static constexpr NVel::umint mc_HeaderReserve = 4096;

		static constexpr char const *mc_pFileName = "SyncChangeLog.dat";
		static constexpr char const mc_Header[] = "KVXChangeLog v1\n";
		static constexpr NVel::mint mc_HeaderLength = 16;
		// Where the kept text goes as it grows (empty: memory only). Takes over the text an earlier process
		// left there; true when there was any (the caller mails it at once). o_Note is a log line when the
		// file could not be read or written, or was damaged.
		bool f_SetFile(CStr const &_Path, CStr &o_Note);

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
		// The mail's body: the kept text, cut after a whole line when the message would be larger than
		// _MessageBytes, then ending in the line that says where the rest is. The change log keeps nothing
		// of the text in memory; the file keeps it until f_Clear.
		NVel::NQE::CQEEmailMessage f_TakeMailBody(NVel::umint _MessageBytes);
		// Forgets everything: the end of stage 20. The file is emptied when the mail is in the mail
		// journal (_bJournaled); else it keeps the text, which the next start mails (the mail may then
		// come twice: never none).
		void f_Clear(bool _bJournaled = true);

	private:
		bool fp_KeepsMailText() const;

		CStr fp_CutNote() const;
		void fp_Keep(CStr const &_Piece);
		void fp_KeepCut();
		void fp_KeepGap();
		void fp_Write(char const *_pKind, CStr const &_Payload);

		ICIntegrationServices *m_pServices = nullptr;
		CStr m_MailText;
		// m_MailText's length before the cut note.
		NVel::mint m_PiecesLength = 0;
		NVel::umint m_MailSizeLimit = mc_DefaultMailSizeLimit;
		bool m_bMailTextCut = false;
		bool m_bPieces = false;
		NVel::NQE::NSMTP::CSpoolFile m_File;
		// The file could not be written: what follows stays in memory only (and is logged once).
		bool m_bFileFailed = false;
	};
}
