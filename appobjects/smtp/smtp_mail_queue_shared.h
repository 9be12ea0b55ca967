#pragma once

// What the files of the mail queue share (smtp_mail_queue*.cpp): the formatting of their lines, the
// spool record of a queued mail, the conversions between the framework's and the standard strings. Not
// for other users.

#include <cmath>
#include <string>

#include "appobjects/smtp/smtp_mail_queue.h"
#include "vel/format/format.h"
#include "vel/runtime/time/calendar.h"
#include "vel/runtime/time/clock.h"

namespace NVel::NQE::NSMTP::NMailQueue
{
	using CStr = NStr::CStr;

	// Fixed text: the owner writes it to the e-mail log and administrators search for it.
	inline constexpr char const *mc_pSpoolFailed = "FAILED! spool {}: {}";

	// Every whole write begins with a TIME record.

	inline constexpr mint mc_SpoolOverhead = mc_SpoolHeaderLength + mc_SpoolTimeSize;

	inline int64_t fg_Milliseconds(double _Seconds)
	{
		return int64_t(std::floor(_Seconds * 1000.0));
	}

	template <typename... tp_CArgs>
	inline CStr fg_Format(char const *_pPattern, tp_CArgs const &..._Args)
	{
		NStr::TCFormat<NStr::CStrTraits_CStr> Format(_pPattern);
		(Format.f_AddArgument(_Args), ...);
		return Format.f_GetStr();
	}

	inline CSpoolMail fg_SpoolMail(CQueuedMail const &_Mail)
	{
		CSpoolMail Mail;
		Mail.m_Id = _Mail.m_SpoolId;
		Mail.m_QueuedMilliseconds = fg_Milliseconds(_Mail.m_QueuedTime);
		Mail.m_AgeFromMilliseconds = fg_Milliseconds(_Mail.m_AgeFrom);
		Mail.m_bCarriesPassword = _Mail.m_bCarriesPassword;
		Mail.m_RecipientName = _Mail.m_RecipientName;
		Mail.m_RecipientAddress = _Mail.m_RecipientAddress;
		Mail.m_Subject = _Mail.m_Subject;
		// A report carries its list, so that the next opening knows which lost mails it names.
		Mail.m_bLostMailReport = _Mail.m_bLostMailReport;
		Mail.m_Account = _Mail.m_bLostMailReport ? _Mail.m_ReportLines : _Mail.m_Account;
		Mail.m_HtmlBody = _Mail.m_Message.f_GetHtmlBody();
		Mail.m_PlainText = _Mail.m_Message.f_GetPlainText();
		Mail.m_Importance = _Mail.m_Importance;
		Mail.m_nAttempts = _Mail.m_nAttempts;
		return Mail;
	}

	inline std::string fg_Std(CStr const &_Text)
	{
		return std::string(_Text.f_GetStr(), size_t(_Text.f_GetLen()));
	}

	inline CStr fg_Text(std::string const &_Text)
	{
		CStr Text;
		Text.f_AddStr(_Text.data(), mint(_Text.size()), NStr::EStrType_Unicode);
		return Text;
	}

	// "2024-01-31 08:03:09", local time: the lost-mail note is for people.
	inline CStr fg_LocalTimeText()
	{
		NTime::CCalendar Local = NTime::fg_GetLocalTime().f_GetCalendar();
		return fg_Format("{}-{sj2,sf0}-{sj2,sf0} {sj2,sf0}:{sj2,sf0}:{sj2,sf0}", Local.m_Year, Local.m_Month, Local.m_DayOfMonth, Local.m_Hour,
			Local.m_Minute, Local.m_Second);
	}
}

namespace NVel::NQE::NSMTP
{
	template <typename... tp_CArgs>
	void CMailQueue::CLog::f_Add(int32_t _Level, char const *_pPattern, tp_CArgs const &..._Args)
	{
		m_Lines.f_Insert(std::pair<int32_t, CStr>(_Level, NMailQueue::fg_Format(_pPattern, _Args...)));
	}
}
