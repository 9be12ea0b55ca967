// The change log of the synchronisation: see change_log.h.

#include "authintegration/sync/reports/change_log.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "appobjects/smtp/smtp_message_cut.h"
#include "appobjects/smtp/smtp_mime.h"
#include "authintegration/services/integration_services.h"
#include "vel/format/format.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pMailTextCut = "...\r\nThe change log is longer than one mail can carry; the remainder can be found in the log file: ";
		constexpr char const *mc_pKindText = "TEXT";
		constexpr char const *mc_pKindCut = "CUT ";
		// More than the kept text can ever be (3/8 of a limit of some megabytes): a larger file is no
		// change log of ours.
		constexpr NVel::mint mc_MaxFileBytes = NVel::mint(64) * 1024 * 1024;

		constexpr char const *mc_pFileUnreadable = "The change log kept for its mail in '{}' could not be read ({}); it is not mailed.";
		constexpr char const *mc_pFileDamaged =
			"The change log kept for its mail in '{}' is damaged: {} damaged places, the first at byte {}; {} bytes were passed over, and every "
			"whole record around them is mailed (the log file has every line).";
		// Where the mail's text misses what a damaged record held.
		constexpr char const *mc_pMailTextGap = "...\r\nPart of the change log is missing here (its copy kept for this mail was damaged); the log file has every line: ";
		constexpr char const *mc_pFileUnwritable =
			"The change log could not be kept for its mail in '{}' ({}): a stop before the mail goes out loses the change log's mail (the "
			"log file has every line).";

		template <typename... tp_CArgs>
		CStr fg_Format(char const *_pPattern, tp_CArgs const &...p_Args)
		{
			NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr> Format(_pPattern);
			(Format.f_AddArgument(p_Args), ...);
			return Format.f_GetStr();
		}

		CStr fg_Bytes(char const *_pData, NVel::mint _Count)
		{
			CStr Text;
			Text.f_AddStr(_pData, _Count, NVel::NStr::EStrType_OneUnit);
			return Text;
		}

		bool fg_IsRecordKind(uint8_t const *_pData) noexcept
		{
			return memcmp(_pData, mc_pKindText, 4) == 0 || memcmp(_pData, mc_pKindCut, 4) == 0;
		}

		// The next whole record at or after _Position; _Count when there is none.
		NVel::mint fg_NextWholeRecord(uint8_t const *_pData, NVel::mint _Count, NVel::mint _Position) noexcept
		{
			for (; _Position + 4 <= _Count; ++_Position)
			{
				NVel::mint Length = 0;
				if (fg_IsRecordKind(_pData + _Position)
					&& NVel::NQE::NSMTP::fg_CheckSpoolRecord(_pData, _Count, _Position, Length) == NVel::NQE::NSMTP::ESpoolRecord_Whole)
				{
					return _Position;
				}
			}
			return _Count;
		}

		NVel::NQE::CQEEmailMessage fg_Body(CStr const &_Text)
		{
			NVel::NQE::CQEEmailMessage Body;
			Body.f_AddPreformatted(_Text, false);
			return Body;
		}
	}

	CStr fg_LogFileNameForMail(ICIntegrationServices &_Services)
	{
		CStr Name = _Services.f_LogFileName();
		if (!Name.f_IsEmpty())
			return Name;
		// Without the file's own name, the folder it is in: "Log" in the program folder.
		CStr Folder = _Services.f_ProgramFolder();
		NVel::mint Length = Folder.f_GetLen();
		if (Length > 0 && Folder.f_GetStr()[Length - 1] != '/' && Folder.f_GetStr()[Length - 1] != '\\')
			Folder += "/";
		return Folder + "Log";
	}

	bool CChangeLog::fp_KeepsMailText() const
	{
		// The mail's conditions (stage 20): notifications on and an address to send it to.
		return !m_pServices || (m_pServices->f_SendAdminNotifications() && !m_pServices->f_AdminAddress().f_IsEmpty());
	}

	CStr CChangeLog::fp_CutNote() const
	{
		return CStr(mc_pMailTextCut) + (m_pServices ? fg_LogFileNameForMail(*m_pServices) : CStr("the integration's log")) + "\r\n";
	}

	bool CChangeLog::f_SetFile(CStr const &_Path, CStr &o_Note)
	{
		m_File.f_SetPath(_Path);
		m_bFileFailed = false;
		if (_Path.f_IsEmpty())
			return false;
		std::string Bytes;
		bool bLonger = false;
		CStr Error;
		NVel::NQE::NSMTP::CSpoolFile::EReadResult Result = m_File.f_Read(mc_MaxFileBytes, Bytes, bLonger, Error);
		if (Result == NVel::NQE::NSMTP::CSpoolFile::EReadResult_Failed)
		{
			// Left as it is: a later start may read it.
			o_Note = fg_Format(mc_pFileUnreadable, _Path, Error);
			m_File.f_SetPath(CStr());
			return false;
		}

		// Every whole record; a damaged stretch is passed over to the next whole record, as the mail
		// spool's reader does, and the mail's text says where it was.
		NVel::mint nDamaged = 0;
		NVel::mint FirstDamaged = -1;
		NVel::mint PassedOver = 0;
		auto fDamaged = [&](NVel::mint _From, NVel::mint _To, bool _bText) {
			++nDamaged;
			if (FirstDamaged < 0)
				FirstDamaged = _From;
			PassedOver += _To - _From;
			if (_bText)
				fp_KeepGap();
		};
		bool bLeftover = false;
		if (Result == NVel::NQE::NSMTP::CSpoolFile::EReadResult_Read && !Bytes.empty())
		{
			NVel::mint Count = NVel::mint(Bytes.size());
			auto const *pData = reinterpret_cast<uint8_t const *>(Bytes.data());
			NVel::mint Position = mc_HeaderLength;
			if (Count < mc_HeaderLength || memcmp(pData, mc_Header, size_t(mc_HeaderLength)) != 0)
			{
				// Not ours, or its head is damaged: the records in it are still looked for. Text was lost
				// only when the damage reaches past the header's place to a record of ours (a file with none
				// is no change log).
				Position = fg_NextWholeRecord(pData, Count, 0);
				fDamaged(0, Position, Position > mc_HeaderLength && Position < Count);
			}
			while (Position < Count)
			{
				NVel::mint Length = 0;
				if (!fg_IsRecordKind(pData + Position)
					|| NVel::NQE::NSMTP::fg_CheckSpoolRecord(pData, Count, Position, Length) != NVel::NQE::NSMTP::ESpoolRecord_Whole)
				{
					NVel::mint Next = fg_NextWholeRecord(pData, Count, Position + 1);
					fDamaged(Position, Next, true);
					Position = Next;
					continue;
				}
				char const *pKind = Bytes.data() + Position;
				char const *pPayload = pKind + NVel::NQE::NSMTP::mc_SpoolRecordHead;
				if (memcmp(pKind, mc_pKindText, 4) == 0)
					fp_Keep(fg_Bytes(pPayload, Length));
				else
					fp_KeepCut();
				Position += NVel::NQE::NSMTP::mc_SpoolRecordHead + Length;
			}
			// Beyond the limit is no change log of ours: what lies there is not read.
			if (bLonger)
				fDamaged(Count, Count, true);
			bLeftover = m_bPieces;
		}
		if (nDamaged > 0)
			o_Note = fg_Format(mc_pFileDamaged, _Path, nDamaged, FirstDamaged, PassedOver);

		// The file anew, with what was taken: open for the appends that follow.
		std::string Content(mc_Header, size_t(mc_HeaderLength));
		if (m_PiecesLength > 0)
			NVel::NQE::NSMTP::fg_AddSpoolRecord(mc_pKindText, std::string(m_MailText.f_GetStr(), size_t(m_PiecesLength)), Content);
		if (m_bMailTextCut)
			NVel::NQE::NSMTP::fg_AddSpoolRecord(mc_pKindCut, std::string(), Content);
		if (!m_File.f_Replace(Content, Error))
		{
			CStr Note = fg_Format(mc_pFileUnwritable, _Path, Error);
			o_Note = o_Note.f_IsEmpty() ? Note : o_Note + "\r\n" + Note;
			m_bFileFailed = true;
		}
		return bLeftover;
	}

	void CChangeLog::fp_Write(char const *_pKind, CStr const &_Payload)
	{
		if (!m_File.f_IsSet() || m_bFileFailed)
			return;
		std::string Record;
		NVel::NQE::NSMTP::fg_AddSpoolRecord(_pKind, std::string(_Payload.f_GetStr(), size_t(_Payload.f_GetLen())), Record);
		CStr Error;
		if (m_File.f_IsOpen() && m_File.f_Append(Record, Error))
			return;
		if (Error.f_IsEmpty())
			Error = "the file is not open";
		// Once: a run of thousands of changes would otherwise say it thousands of times.
		m_bFileFailed = true;
		if (m_pServices)
			m_pServices->f_Log(fg_Format(mc_pFileUnwritable, m_File.f_GetPath(), Error));
	}

	void CChangeLog::fp_Keep(CStr const &_Piece)
	{
		m_bPieces = true;
		m_MailText += _Piece;
		m_PiecesLength = m_MailText.f_GetLen();
	}

	void CChangeLog::fp_KeepGap()
	{
		// Once behind a cut (the rest is not mailed anyway) and once per gap.
		if (m_bMailTextCut)
			return;
		fp_Keep(CStr(mc_pMailTextGap) + (m_pServices ? fg_LogFileNameForMail(*m_pServices) : CStr("the integration's log")) + "\r\n");
	}

	void CChangeLog::fp_KeepCut()
	{
		m_bPieces = true;
		if (m_bMailTextCut)
			return;
		m_bMailTextCut = true;
		m_MailText += fp_CutNote();
	}

	CChangeLog &CChangeLog::operator+=(CStr const &_Piece)
	{
		if (_Piece.f_IsEmpty())
			return *this;
		if (m_pServices)
			m_pServices->f_LogChangeLog(_Piece);
		f_AddLogged(_Piece);
		return *this;
	}

	void CChangeLog::f_AddLogged(CStr const &_Piece)
	{
		if (_Piece.f_IsEmpty())
			return;
		m_bPieces = true;
		if (!fp_KeepsMailText() || m_bMailTextCut)
			return;
		// A message takes at least 8/3 of its text's bytes (two parts, Base64 each): text beyond 3/8 of
		// the limit can never be mailed.
		if (NVel::umint(m_PiecesLength) + NVel::umint(_Piece.f_GetLen()) > m_MailSizeLimit / 8 * 3)
		{
			// Whole pieces only: the mail ends on a complete line, then says where the rest is.
			fp_KeepCut();
			fp_Write(mc_pKindCut, CStr());
			return;
		}
		fp_Keep(_Piece);
		fp_Write(mc_pKindText, _Piece);
	}

	NVel::NQE::CQEEmailMessage CChangeLog::f_TakeMailBody(NVel::umint _MessageBytes)
	{
		CStr Text = std::move(m_MailText);
		NVel::mint PiecesLength = m_PiecesLength;
		m_MailText = CStr();
		m_PiecesLength = 0;
		m_bMailTextCut = false;

		NVel::umint Budget = _MessageBytes > mc_HeaderReserve ? _MessageBytes - mc_HeaderReserve : 0;
		NVel::NQE::CQEEmailMessage Body = fg_Body(Text);
		NVel::umint Size = NVel::umint(NVel::NQE::NSMTP::fg_MimeBodySize(Body));
		if (Size <= Budget)
			return Body;

		// After a whole line, the note behind; when not even the note alone fits a limit that small, it
		// goes as it is.
		NVel::NQE::NSMTP::fg_CutPreformatted(Text, PiecesLength, NVel::mint(Size), fp_CutNote(), NVel::mint(Budget), false,
			[](NVel::NQE::CQEEmailMessage const &_Body) { return NVel::NQE::NSMTP::fg_MimeBodySize(_Body); }, Body);
		return Body;
	}

	void CChangeLog::f_Clear(bool _bJournaled)
	{
		m_MailText = CStr();
		m_PiecesLength = 0;
		m_bMailTextCut = false;
		m_bPieces = false;
		if (!_bJournaled || !m_File.f_IsSet())
			return;
		CStr Error;
		if (m_File.f_IsOpen() && !m_bFileFailed && m_File.f_Truncate(mc_HeaderLength, Error))
			return;
		// The file as a whole (also after a write that failed, so the next run keeps its text again); when
		// this fails too, the next start mails what the file holds once more.
		std::string Header(mc_Header, size_t(mc_HeaderLength));
		m_bFileFailed = !m_File.f_Replace(Header, Error);
		if (m_bFileFailed && m_pServices)
			m_pServices->f_Log(fg_Format(mc_pFileUnwritable, m_File.f_GetPath(), Error));
	}
}
