// The change log of the synchronisation: see change_log.h.

#include "authintegration/sync/change_log.h"

#include "authintegration/integration/integration_services.h"

namespace NAuthIntegration
{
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
		if (fp_KeepsMailText())
			m_MailText += _Piece;
	}

	CStr CChangeLog::f_TakeMailText()
	{
		CStr Text = std::move(m_MailText);
		m_MailText = CStr();
		return Text;
	}

	void CChangeLog::f_Clear()
	{
		m_MailText = CStr();
		m_bPieces = false;
	}
}
