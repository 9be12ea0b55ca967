#pragma once

// One login as its steps pass it between the worker and the task threads (login_handlers.h): what it
// asked, and what each step found. The task's steps (f_RunAside) touch nothing but the job itself, the
// logins' directory and its look-up; everything the worker reads of it is read after the step ended.

#include <memory>
#include <stdexcept>
#include <string>

#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/login/login_checks.h"
#include "authintegration/login/login_directory.h"
#include "authintegration/login/login_handlers.h"
#include "authintegration/login/processing_timer.h"
#include "sdk/exception/sdk_exception.h"
#include "vel/core/memory/exception.h"

namespace NAuthIntegration
{
	namespace NLoginTexts
	{
		// Texts that clients, administrators and their filters know: keep them as they are, differing
		// capitals included.
		inline constexpr char const *mc_pLeadSdk = "An exception occurred during credential packet processing. The exception was:\r\n\r\n";
		inline constexpr char const *mc_pLeadStd = "An exception occurred during credential resolution. The exception was:\r\n\r\n";
		inline constexpr char const *mc_pLeadFramework = "An Exception occurred during credential resolution. The exception was:\r\n\r\n";

		inline CStr fg_NarrowWide(std::wstring const &_Text)
		{
			CStr Result;
			Result = NVel::NStr::CMStr(NVel::NStr::CWStr::fs_FromUTF16(_Text.c_str()));
			return Result;
		}
	}

	struct CLoginHandlers::CJob final : public CLoginTask
	{
		enum class EStep
		{
			Lookup,
			Check
		};

		EJobKind m_Kind = EJobKind::Password;
		EStep m_Step = EStep::Lookup;
		LONGLONG m_StartCounter = fg_ProcessingCounter();
		// The login's wait for places (a thread's, a server's), which each server's LoginQueueSeconds bounds.
		CServerGate::CPlaceWait m_PlaceWait;
		std::shared_ptr<CLoginDirectory> m_pDirectory;
		std::unique_ptr<ICUniqueIdLookup> m_pLookup;
		CLoginName m_Name;
		CStr m_NameForLog; // the name as the refusals name it

		// A password login, or a resolve-credentials request.
		NMessages::CHeader m_Header;
		int64_t m_ClientSession = 0;
		CStr m_UserName;
		CStr m_Password;
		int64_t m_Request = 0;
		std::wstring m_AccountName;
		// A Windows login.
		uint64_t m_Instance = 0;
		CStr m_WindowsUser;
		CStr m_WindowsDomain;
		CSSPIBytes m_LastToken;

		// The look-up's answer.
		EUniqueIdResult m_Lookup = EUniqueIdResult_NotInDirectory;
		CDirectoryAccount m_Account;
		uint32_t m_Error = 0;
		CStr m_DirectoryFailure;
		CStr m_LookupRefusal;
		// The table's entry, and the name a Windows bind method binds.
		CDirectoryUser m_User;
		CStr m_WindowsName;
		// The check's answer.
		EDirectoryLookup m_Entry = EDirectoryLookup_Found;
		CStr m_EntrySearched;
		bool m_bNoServer = false;
		CPasswordCheck m_Check;
		CStr m_CheckServer;
		bool m_bSimple = true;
		// The check was not made: no place within LoginQueueSeconds (m_Check.m_Cause says so).
		bool m_bBusy = false;
		// The check got no answer in time while the server answered the service's other calls.
		bool m_bSlow = false;
		// What ended a step aside.
		bool m_bStopped = false;
		char const *m_pExceptionLead = nullptr;
		CStr m_ExceptionText;

		void f_RunAside() noexcept override
		{
			// Its time in the queue for a thread was spent queueing too.
			ULONGLONG Now = GetTickCount64();
			if (m_QueuedAt != 0 && Now > m_QueuedAt)
				m_PlaceWait.m_Seconds += double(Now - m_QueuedAt) / 1000.0;
			try
			{
				if (m_Step == EStep::Lookup)
					fp_LookUp();
				else
					fp_Check();
			}
			catch (CLoginStopped const &)
			{
				m_bStopped = true;
			}
			catch (KVXSdk::KVXSdkException const &_Exception)
			{
				m_pExceptionLead = NLoginTexts::mc_pLeadSdk;
				m_ExceptionText = NLoginTexts::fg_NarrowWide(_Exception.GetErrorText());
			}
			catch (NVel::NException::CExceptionBase const &_Exception)
			{
				m_pExceptionLead = NLoginTexts::mc_pLeadFramework;
				m_ExceptionText = CStr(_Exception.f_GetMessage());
			}
			catch (std::exception const &_Exception)
			{
				m_pExceptionLead = NLoginTexts::mc_pLeadStd;
				m_ExceptionText = CStr(_Exception.what());
			}
			catch (...)
			{
				m_pExceptionLead = NLoginTexts::mc_pLeadStd;
				m_ExceptionText = "an unknown exception";
			}
		}

	private:
		void fp_LookUp()
		{
			m_pLookup->f_SetPlaceWait(&m_PlaceWait);
			m_Lookup = m_pLookup->f_Lookup(m_Name, m_Account, m_Error);
			m_DirectoryFailure = m_pLookup->f_GetDirectoryFailure();
			if (m_Lookup != EUniqueIdResult_Found)
				m_LookupRefusal = fg_LookupRefusal(*m_pLookup, m_Lookup, m_NameForLog, m_Error);
		}

		void fp_Check()
		{
			if (m_Account.m_DN.f_IsEmpty())
			{
				// The platform's translation named the GUID only: the password is checked against the entry
				// that holds it, on its own server.
				m_pLookup->f_SetPlaceWait(&m_PlaceWait);
				m_Entry = m_pLookup->f_FindEntry(m_User.m_GUID, m_Account);
				m_DirectoryFailure = m_pLookup->f_GetDirectoryFailure();
				m_EntrySearched = m_pLookup->f_GetSearched();
				if (m_Entry != EDirectoryLookup_Found)
					return;
			}
			if (m_Account.m_iServer < 0 || m_Account.m_iServer >= m_pDirectory->f_GetCount())
			{
				m_bNoServer = true;
				return;
			}
			m_bSimple = m_pDirectory->f_GetBindMethod(m_Account.m_iServer) == CLDAPConnection::mc_AuthSimple;
			m_CheckServer = m_pDirectory->f_GetServerName(m_Account.m_iServer);
			CLoginDirectory::CUse Use = m_pDirectory->f_UseForPassword(m_Account.m_iServer, &m_PlaceWait);
			if (Use.f_IsStopped())
				throw CLoginStopped();
			if (!Use.f_IsAdmitted())
			{
				m_Check.m_Result = EPasswordCheck_Unreachable;
				m_Check.m_Cause = Use.f_GetRefusal();
				m_bBusy = Use.f_IsBusy();
				return;
			}
			try
			{
				m_Check = fg_CheckPassword(Use.f_Connection(), m_Account.m_DN, m_WindowsName, m_Password);
			}
			catch (CLoginServerSilent const &)
			{
				// The gate found the server silent while the bind waited: given up at once, with its handle.
				Use.f_Discard();
				m_Check = CPasswordCheck();
				m_Check.m_Result = EPasswordCheck_Unreachable;
				m_pDirectory->f_GetServer(m_Account.m_iServer).m_pGate->f_IsUnreachable(&m_Check.m_Cause);
				return;
			}
			if (m_Check.m_Result != EPasswordCheck_Unreachable)
				Use.f_Answered();
			else if (m_Check.m_Code == LDAP_TIMEOUT)
			{
				// No answer in time: a slow server (its gate's probe answered) or a silent one (the gate's reason).
				CStr Silent;
				if (Use.f_IsSlowNotSilent(Silent))
				{
					m_bSlow = true;
					m_Check.m_Cause += " (the server answered the service's other calls: slow, not silent)";
				}
				else
					m_Check.m_Cause = Silent;
			}
		}
	};

}
