// The change log of the synchronisation: see change_log.h.

#include "authintegration/sync/change_log.h"

#include "authintegration/integration/integration_services.h"

namespace NAuthIntegration
{
	namespace
	{
		constexpr char const *mc_pMailTextCut = "...\r\nThe change log is longer than one mail can carry; the remainder can be found in the log file: ";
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
		if (NVel::umint(m_MailText.f_GetLen()) + NVel::umint(_Piece.f_GetLen()) > m_MailTextLimit)
		{
			// Whole pieces only: the mail ends on a complete line, then says where the rest is.
			m_bMailTextCut = true;
			m_MailText += CStr(mc_pMailTextCut) + (m_pServices ? fg_LogFileNameForMail(*m_pServices) : CStr("the integration's log")) + "\r\n";
			return;
		}
		m_MailText += _Piece;
	}

	CStr CChangeLog::f_TakeMailText()
	{
		CStr Text = std::move(m_MailText);
		m_MailText = CStr();
		m_bMailTextCut = false;
		return Text;
	}

	void CChangeLog::f_Clear()
	{
		m_MailText = CStr();
		m_bMailTextCut = false;
		m_bPieces = false;
	}
}
