#include "authintegration/ldap/ldap_connection.h"

#include <winber.h>

#include "authintegration/ldap/ldap_client_reads.h"
#include "authintegration/ldap/ldap_error_causes.h"
#include "authintegration/ldap/ldap_password_check.h"
#include "authintegration/ldap/ldap_ranged_values.h" // the connection's range follow-ups are defined there
#include "authintegration/ldap/ldap_thread_calls.h"
#include "authintegration/ldap/ldap_wide_text.h"

#include <algorithm>
#include <string>

#include "vel/format/format.h"
#include "vel/runtime/start/start_state.h"
#include "vel/runtime/time/clock.h"
#include "vel/storage/base64.h"
#include "vel/str/mstr.h"
#include "vel/str/str_compare.h"

namespace NAuthIntegration
{
	namespace
	{
		// Texts administrators and the error reports see: keep them exactly as they are.
		constexpr char const *mc_pExceptionMessage = "LDAP Server: '{}' {} - {}";
		constexpr char const *mc_pSearchDetail = "BaseDN: '{}' SearchFilter: '{}' ServerError: '{}'";
		constexpr char const *mc_pQueryFunction = "CVXAuthIntegration_ServiceInternal::CLDAPConnection::f_LDAPQuery";
		constexpr char const *mc_pUnknownServer = "Unknown";
		using CFormat = NVel::NStr::TCFormat<NVel::NStr::CStrTraits_CStr>;

		// A continuation reference (or referral) the search met and did not follow.
		constexpr char const *mc_pReferenceWithoutURL = "another LDAP server (the LDAP client does not say which)";
		constexpr char const *mc_pReferenceSkipped = "LDAP Server: '{}' BaseDN: '{}' - the answer refers to {}, which the service does not follow "
													 "(it reads the LDAP servers it is configured with): that branch was not read";
		// Follows a search that went to a second connection while this one's handle was awaited, and found the
		// server silent or gone there (or could not have it at all).
		// Follows a search asked for after the connection's handle went with an answer that did not end.
		constexpr char const *mc_pLostToTimeOutCause = " (not asked: the connection was closed when an earlier answer on it did not end within its "
													   "time limit)";
		constexpr char const *mc_pAsideCause = " (asked while another answer of this connection was awaited; a second connection to the server "
											   "for it could not be bound)";
	}

	using namespace NLDAPText;

	CLDAPException::CLDAPException(char const *_pFile, int32_t _Line, CStr const &_Message, CLDAPConnection *_pConnection, uint32_t _ErrorCode) noexcept
		: TCException(mc_pClassName, _pFile, _Line, mc_pQueryFunction, _Message)
		, m_pConnection(_pConnection)
		, m_ErrorCode(_ErrorCode)
	{
	}

	CLDAPConnection::CLDAPConnection(CRegistryPreserve const &_Settings, CServerGatePtr _pGate)
		: m_StatusTime(NVel::NTime::fg_GetRuntimeClock().f_GetMonotonicTime())
		, m_ReportTime(NVel::NTime::CTime::fs_Invalid())
		, m_pGate(std::move(_pGate))
		, m_Settings(_Settings)
	{
		if (!m_pGate)
			m_pGate = std::make_shared<CServerGate>(f_GetServerName());
		// Before the first handle: a message that announces more than it brings then costs no memory.
		fg_BoundClientReads();
		// For tests only: the ceiling of every search's time limit (f_SetTimeLimitCeiling).
		int32_t Ceiling = f_GetSetting(mc_pTestOnlySearchTimeLimitKey, CMStr("0")).f_ToInt(0);
		m_TimeLimitCeiling = Ceiling > 0 ? ULONG(Ceiling) : 0;
	}

	void CLDAPConnection::fp_Answered()
	{
		m_pGate->f_Answered();
	}

	void CLDAPConnection::fp_Unreachable(CStr const &_Reason, bool _bAfterWait)
	{
		m_pGate->f_CallTimedOut(_Reason, _bAfterWait ? m_WaitStart : 0);
	}

	void CLDAPConnection::fp_SkipReference(LDAPMessage *_pReference, CStr const &_BaseDN, FIncompleteEntry const &_fIncomplete)
	{
		PWCHAR *ppURLs = nullptr;
		CStr URLs;
		if (m_pHandle && ldap_parse_referenceW(m_pHandle, _pReference, &ppURLs) == LDAP_SUCCESS && ppURLs)
		{
			for (PWCHAR *ppURL = ppURLs; *ppURL; ++ppURL)
				URLs += CStr(URLs.f_IsEmpty() ? "" : " ") + fg_Narrow(*ppURL);
			ldap_value_freeW(ppURLs);
		}
		// Wine's client cannot take a reference's URLs apart (it answers "Parameter Error").
		if (URLs.f_IsEmpty())
			URLs = mc_pReferenceWithoutURL;
		m_SkippedReferences.f_Insert(URLs);
		if (!_fIncomplete)
			return;
		CStr Server = f_GetServerName();
		CFormat Text(mc_pReferenceSkipped);
		Text.f_AddArgument(Server);
		Text.f_AddArgument(_BaseDN);
		Text.f_AddArgument(URLs);
		// The branch it names was not read: a failed read of what the search covers.
		_fIncomplete(_BaseDN, CLDAPException(__FILE__, __LINE__, Text.f_GetStr(), this, LDAP_REFERRAL));
	}

	void CLDAPConnection::fp_ThrowSkippedReferences(CStr const &_BaseDN, CStr const &_Filter)
	{
		if (m_SkippedReferences.f_IsEmpty())
			return;
		CStr URLs;
		for (umint i = 0; i < m_SkippedReferences.f_GetLen(); ++i)
			URLs += CStr(i ? " " : "") + m_SkippedReferences[i];
		CStr Server = f_GetServerName();
		CFormat Text(mc_pReferenceSkipped);
		Text.f_AddArgument(Server);
		Text.f_AddArgument(_BaseDN);
		Text.f_AddArgument(URLs);
		(void)_Filter;
		throw CLDAPException(__FILE__, __LINE__, Text.f_GetStr(), this, LDAP_REFERRAL);
	}

	CLDAPConnection::~CLDAPConnection()
	{
		f_Close();
		m_PrimaryLink.f_Unlink();
		m_SecondaryLink.f_Unlink();
	}

	CMStr const &CLDAPConnection::f_GetSetting(char const *_pKey, CMStr const &_Default) const
	{
		return m_Settings.f_GetValue(CMStr(_pKey), _Default);
	}

	CStr CLDAPConnection::f_GetServerName() const
	{
		return fs_GetServerName(m_Settings);
	}

	CStr CLDAPConnection::fs_GetServerName(CRegistryPreserve const &_Settings)
	{
		CStr Name = fg_ToStr(_Settings.f_GetValue(CMStr("Servers"), CMStr()));
		return Name.f_IsEmpty() ? CStr(mc_pUnknownServer) : Name;
	}

	CStr CLDAPConnection::f_GetErrorText(ULONG _Code) const
	{
		return fg_Narrow(ldap_err2stringW(_Code));
	}

	CStr CLDAPConnection::fs_GetLastError()
	{
		return fg_Narrow(ldap_err2stringW(LdapGetLastError()));
	}

	CStr CLDAPConnection::f_GetServerErrorText(LDAP *_pHandle) const
	{
		if (!_pHandle)
			return CStr();
		wchar_t *pText = nullptr;
		if (ldap_get_optionW(_pHandle, LDAP_OPT_SERVER_ERROR, &pText) != LDAP_SUCCESS || !pText)
			return CStr();
		CStr Result = fg_Narrow(pText);
		ldap_memfreeW(pText);
		return Result;
	}

	ULONG CLDAPConnection::fs_SSLPageSize() noexcept
	{
		return NMSVCRuntime::fg_IsWine() ? mc_SSLPageSize : mc_PageSize;
	}

	CLDAPConnection::CAwaitScope::CAwaitScope(CLDAPConnection &_Connection) noexcept
		: m_Connection(_Connection)
		, m_bWasAwaiting(_Connection.m_bAwaiting)
	{
		_Connection.m_bAwaiting = true;
	}

	CLDAPConnection::CAwaitScope::~CAwaitScope()
	{
		m_Connection.m_bAwaiting = m_bWasAwaiting;
		// Made for the outer call's time only: an idle second connection would be dropped by the server and
		// fail the next search that needed it.
		if (!m_Connection.f_IsInUse())
			m_Connection.m_pAside.reset();
	}

	void CLDAPConnection::fp_ForgetHandle() noexcept
	{
		m_pAside.reset();
		m_pHandle = nullptr;
		m_bBound = false;
		m_DomainScope.f_Forget();
	}

	void CLDAPConnection::fp_CallBetween()
	{
		struct CInside
		{
			bool &m_bInside;
			~CInside()
			{
				m_bInside = false;
			}
		} Inside{m_bInBetween};
		m_bInBetween = true;
		m_fBetweenPages();
	}

	NVel::NFunctional::TCFunction<void()> CLDAPConnection::fp_WhileWaiting()
	{
		if (!fp_MayCallBetween())
			return {};
		return [this] { fp_CallBetween(); };
	}

	void *CLDAPConnection::fp_WhileWaitingWake() const noexcept
	{
		return fp_MayCallBetween() ? m_hBetweenWake : nullptr;
	}

	ULONG CLDAPConnection::fp_CodeOf(ULONG _Code)
	{
		// A call that fails without an LDAP code (Wine's client answers -1 once the connection is gone): the
		// handle's last error, or "Server Down" when it has none either.
		if (_Code != ULONG(-1) && _Code != LDAP_SUCCESS)
			return _Code;
		ULONG LastCode = 0;
		if (!m_pHandle || ldap_get_optionW(m_pHandle, LDAP_OPT_ERROR_NUMBER, &LastCode) != LDAP_SUCCESS || LastCode == LDAP_SUCCESS
			|| LastCode == ULONG(-1))
			LastCode = LDAP_SERVER_DOWN;
		return LastCode;
	}

	void CLDAPConnection::f_SetPageObserver(NVel::NFunctional::TCFunction<void(mint)> &&_fObserver)
	{
		m_fPageObserver = std::move(_fObserver);
	}

	void CLDAPConnection::f_SetBetweenPages(NVel::NFunctional::TCFunction<void()> &&_fBetweenPages, void *_hWake)
	{
		m_fBetweenPages = std::move(_fBetweenPages);
		m_hBetweenWake = m_fBetweenPages ? _hWake : nullptr;
	}

	void CLDAPConnection::f_WaitLike(CLDAPConnection const &_Other)
	{
		// The other connection outlives this one (it stands in for it within one call of its owner).
		if (!_Other.m_fBetweenPages)
		{
			f_SetBetweenPages({});
			return;
		}
		CLDAPConnection const *pOther = &_Other;
		m_fBetweenPages = [pOther] { pOther->m_fBetweenPages(); };
		m_hBetweenWake = _Other.m_hBetweenWake;
	}

	void CLDAPConnection::f_SetQueryObserver(NVel::NFunctional::TCFunction<void(CStr const &, CStr const &)> &&_fObserver)
	{
		m_fQueryObserver = std::move(_fObserver);
	}

	void CLDAPConnection::f_SetRequestObserver(
		NVel::NFunctional::TCFunction<void(CStr const &, CStr const &, CStr const &, NVel::NContainer::TCVector<CStr> const &)> &&_fObserver)
	{
		m_fRequestObserver = std::move(_fObserver);
	}

	char const *CLDAPConnection::f_GetInvariantFault() const noexcept
	{
		if (m_bBound && !m_pHandle)
			return "bound without a handle";
		if (m_nOpenPageSearches < 0)
			return "more page searches ended than began";
		if (m_bInBetween && !f_IsInUse())
			return "the between-pages call runs outside any call";
		if (m_pAside && !m_pHandle)
			return "a second connection without the first";
		if (m_pAside && !f_IsInUse())
			return "a second connection outside any call";
		if (m_pAside)
			return m_pAside->f_GetInvariantFault();
		return nullptr;
	}

	void CLDAPConnection::fp_ThrowSearch(int32_t _Line, ULONG _Code, CStr const &_BaseDN, CStr const &_Filter, LDAP *_pHandle, CStr const &_Cause, bool _bAfterWait)
	{
		if (_Code == LDAP_TIMEOUT)
			fp_Unreachable(CStr("no answer to a search within its time limit"), _bAfterWait);
		else if (!fg_IsConnectionLost(_Code) && _Code != ULONG(-1))
			fp_Answered();
		throw fp_SearchFailure(_Line, _Code, _BaseDN, _Filter, _pHandle, _Cause);
	}

	CLDAPException CLDAPConnection::fp_SearchFailure(int32_t _Line, ULONG _Code, CStr const &_BaseDN, CStr const &_Filter, LDAP *_pHandle, CStr const &_Cause)
	{
		CStr ServerText = f_GetServerErrorText(_pHandle);
		CFormat Detail(mc_pSearchDetail);
		Detail.f_AddArgument(_BaseDN);
		Detail.f_AddArgument(_Filter);
		Detail.f_AddArgument(ServerText);
		CStr DetailText = Detail.f_GetStr();

		CStr Server = f_GetServerName();
		CStr ErrorText = f_GetErrorText(_Code);
		CFormat Message(mc_pExceptionMessage);
		Message.f_AddArgument(Server);
		Message.f_AddArgument(DetailText);
		Message.f_AddArgument(ErrorText);
		CStr Text = Message.f_GetStr() + _Cause;
		if (_Cause.f_IsEmpty() && m_bSSL && _Code == LDAP_SERVER_DOWN && m_bBound)
			Text += mc_pSSLServerDownCause;
		return CLDAPException(__FILE__, _Line, Text, this, uint32_t(_Code));
	}

	void CLDAPConnection::fp_NoHandle(CStr const &_BaseDN, CStr const &_Filter)
	{
		// Nothing was asked of the server, so the gate hears nothing; but a caller that took "no handle" for
		// "nothing read" would take a search cut by the time-out for one that found nothing.
		if (m_bLostToTimeOut)
			throw fp_SearchFailure(__LINE__, LDAP_TIMEOUT, _BaseDN, _Filter, nullptr, CStr(mc_pLostToTimeOutCause));
	}

	void CLDAPConnection::fp_LoseToTimeOut(bool _bClose)
	{
		if (_bClose)
			f_Close();
		else
			fp_ForgetHandle();
		m_bLostToTimeOut = true;
	}

	void CLDAPConnection::fp_GiveUp(int32_t _Line, CStr const &_BaseDN, CStr const &_Filter, ULONG _TimeLimitSeconds)
	{
		// The call still holds the handle and unbinds it when the client lets go: it is no longer ours (the
		// call that gave it up counted it).
		fp_LoseToTimeOut(false);
		int64_t Seconds = int64_t(_TimeLimitSeconds) + int64_t(CLDAPThreadCall::mc_GraceSeconds);
		fp_ThrowSearch(_Line, LDAP_TIMEOUT, _BaseDN, _Filter, nullptr, fg_GivenUpCause(Seconds, m_bSSL), true);
	}

	bool CLDAPConnection::fp_SearchAside(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
		NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, CRegistryMulti &io_Into, FIncompleteEntry const &_fIncomplete,
		CSizeLimit const &_SizeLimit)
	{
		if (!m_pAside || !m_pAside->f_IsBound())
		{
			// Made and bound at the first search that needs it.
			m_pAside.reset(new CLDAPConnection(m_Settings, m_pGate));
			CStr Ignored;
			if (!m_pAside->f_Bind(Ignored, true))
			{
				uint32_t Code = m_pAside->f_GetBindResult();
				m_pAside.reset();
				// The handle is inside another thread's call and cannot be searched meanwhile.
				fp_ThrowSearch(__LINE__, Code == LDAP_SUCCESS ? ULONG(LDAP_SERVER_DOWN) : ULONG(Code), _BaseDN, _Filter, nullptr, mc_pAsideCause);
			}
			// The same server: no second read of its root DSE.
			m_pAside->m_DomainScope.f_Adopt(m_DomainScope);
		}
		CLDAPConnection &Aside = *m_pAside;
		int64_t RequestsBefore = Aside.f_GetSearchRequests();
		try
		{
			CRegistryMulti Found;
			Aside.fp_Search(_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Found, {}, _fIncomplete, nullptr, _SizeLimit);
			m_nSearchRequests += Aside.f_GetSearchRequests() - RequestsBefore;
			io_Into = std::move(Found);
		}
		catch (CLDAPException const &_Exception)
		{
			m_nSearchRequests += Aside.f_GetSearchRequests() - RequestsBefore;
			uint32_t Code = _Exception.f_GetErrorCode();
			// The second connection is made again by the next search when it is in doubt.
			if (Code == LDAP_SERVER_DOWN || Code == LDAP_CONNECT_ERROR || Code == LDAP_TIMEOUT || !Aside.f_GetHandle())
				m_pAside.reset();
			// The failure is this connection's: callers tell connections apart by it.
			throw CLDAPException(__FILE__, __LINE__, _Exception.f_GetMessage(), this, Code);
		}
		return true;
	}

	bool CLDAPConnection::f_LDAPQuery(CRegistryMulti &o_Result, CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
		NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds,
		FIncompleteEntry const &_fIncomplete)
	{
		if (!m_pHandle)
		{
			fp_NoHandle(_BaseDN, _Filter);
			return false;
		}
		// Filled only by a complete search: a failure part way leaves it empty.
		o_Result.f_DeleteAllChildren();
		m_SkippedReferences.f_SetLen(0);
		CRegistryMulti Result;
		fp_Search(_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Result, {}, _fIncomplete);
		if (!_fIncomplete)
			fp_ThrowSkippedReferences(_BaseDN, _Filter);
		o_Result = std::move(Result);
		return true;
	}

	bool CLDAPConnection::f_LDAPQueryAtMost(CRegistryMulti &o_Result, CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
		NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds,
		ULONG _MaxEntries, bool &o_bMore)
	{
		o_bMore = false;
		if (!m_pHandle)
		{
			fp_NoHandle(_BaseDN, _Filter);
			return false;
		}
		o_Result.f_DeleteAllChildren();
		m_SkippedReferences.f_SetLen(0);
		CRegistryMulti Result;
		fp_Search(_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Result, {}, {}, nullptr, CSizeLimit{_MaxEntries, &o_bMore});
		o_Result = std::move(Result);
		return true;
	}

	bool CLDAPConnection::f_LDAPQueryPages(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
		NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags,
		NVel::NFunctional::TCFunction<void(CRegistryMulti &_Page)> const &_fPage, ULONG _TimeLimitSeconds, FIncompleteEntry const &_fIncomplete)
	{
		if (!m_pHandle)
		{
			fp_NoHandle(_BaseDN, _Filter);
			return false;
		}
		m_SkippedReferences.f_SetLen(0);
		CRegistryMulti Page;
		fp_Search(
			_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Page,
			[&] {
				_fPage(Page);
				Page.f_DeleteAllChildren();
			},
			_fIncomplete);
		if (!_fIncomplete)
			fp_ThrowSkippedReferences(_BaseDN, _Filter);
		return true;
	}

	void CLDAPConnection::fp_Search(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
		NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, CRegistryMulti &io_Into,
		NVel::NFunctional::TCFunction<void()> const &_fPageDone, FIncompleteEntry const &_fIncomplete, NVel::NContainer::TCVector<CRangedEntry> *o_pRaw,
		CSizeLimit const &_SizeLimit)
	{
		auto &Clock = NVel::NTime::fg_GetRuntimeClock();
		struct CTimeSpent
		{
			NVel::NTime::CRuntimeClock &m_Clock;
			double &m_Seconds;
			int64_t m_Start;
			~CTimeSpent()
			{
				m_Seconds += double(m_Clock.f_GetClockTicks() - m_Start) / m_Clock.f_GetFrequencyDouble();
			}
		} TimeSpent{Clock, m_SearchSeconds, Clock.f_GetClockTicks()};
		if (m_fQueryObserver)
			m_fQueryObserver(_BaseDN, _Scope);
		if (m_fRequestObserver)
			m_fRequestObserver(_BaseDN, _Filter, _Scope, _Attributes);
		_TimeLimitSeconds = fp_TimeLimit(_TimeLimitSeconds);
		PLDAPControlW pScopeControl = fp_DomainScopeControl(_BaseDN, _Filter, _TimeLimitSeconds);

		ULONG Scope = LDAP_SCOPE_BASE;
		if (NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "OneLevel") == 0)
			Scope = LDAP_SCOPE_ONELEVEL;
		else if (NVel::NStr::fg_StrCmpNoCase(_Scope.f_GetStr(), "SubTree") == 0)
			Scope = LDAP_SCOPE_SUBTREE;

		CWStr BaseDN = fg_Wide(_BaseDN);
		CWStr Filter = fg_Wide(_Filter);
		NVel::NContainer::TCVector<CWStr> AttributeNames;
		NVel::NContainer::TCVector<PWCHAR> AttributeList;
		for (umint i = 0; i < _Attributes.f_GetLen(); ++i)
			AttributeNames.f_Insert(fg_Wide(_Attributes[i]));
		for (umint i = 0; i < AttributeNames.f_GetLen(); ++i)
			AttributeList.f_Insert(fg_WidePtr(AttributeNames[i]));
		if (!AttributeList.f_IsEmpty())
			AttributeList.f_Insert(nullptr);

		// Binary flag of a returned attribute: that of the first requested name equal to it (a ranged name
		// and a range request compared without their range options).
		auto fIsBinary = [&](wchar_t const *_pName, bool _bRanged) {
			CStr Ranged = _bRanged ? fg_WithoutRange(fg_Narrow(_pName)) : CStr();
			for (umint i = 0; i < _Attributes.f_GetLen(); ++i)
			{
				bool bSame = _bRanged ? NVel::NStr::fg_StrCmpNoCase(Ranged.f_GetStr(), fg_WithoutRange(_Attributes[i]).f_GetStr()) == 0
									  : NVel::NStr::fg_StrCmpNoCase(_pName, _Attributes[i].f_GetStr()) == 0;
				if (bSame)
					return i < _BinaryFlags.f_GetLen() && _BinaryFlags[i];
			}
			return false;
		};
		// The entries of the current answer that came with ranged values.
		NVel::NContainer::TCVector<CRangedEntry> Ranged;

		// The entries of one answer (a page, or a whole plain search) into io_Into. An attribute's name is
		// made once per search, not once per value.
		CRegistryMulti &Result = io_Into;
		mint nEntries = 0;
		NVel::NContainer::TCMap<CWStr, CMStr> Names;
		// _bBetween: the between-pages call also between a page's entries, every mc_EntriesBetweenCalls
		// entries or sooner when mc_BetweenCallsSeconds have passed since the last call (reading a page's
		// entries through Wine's client costs about a millisecond each, more on a loaded machine, and the
		// page's own wait counts too). Nothing of the page is handed on before its end, so a login answered
		// here sees nothing half-read.
		int64_t const BetweenTicks = int64_t(mc_BetweenCallsSeconds * Clock.f_GetFrequencyDouble());
		int64_t LastBetween = Clock.f_GetClockTicks();
		auto fBetween = [&] {
			fp_CallBetween();
			LastBetween = Clock.f_GetClockTicks();
		};
		auto fReadEntry = [&](LDAPMessage *pEntry) {
			wchar_t *pDN = ldap_get_dnW(m_pHandle, pEntry);
			if (!pDN)
				return;
			CWStr WideDN = CWStr::fs_FromUTF16(pDN);
			ldap_memfreeW(pDN);
			CRegistryMulti &EntryNode = Result.f_AddChild(CMStr(WideDN), true);
			++nEntries;
			CRangedEntry *pRanged = nullptr;

			BerElement *pCursor = nullptr;
			for (wchar_t *pAttribute = ldap_first_attributeW(m_pHandle, pEntry, &pCursor); pAttribute;
				 pAttribute = ldap_next_attributeW(m_pHandle, pEntry, pCursor))
			{
				CWStr WideName = CWStr::fs_FromUTF16(pAttribute);
				CMStr *pName = Names.f_Find(WideName);
				if (!pName)
					pName = &(Names[WideName] = CMStr(WideName));
				CMStr const &Name = *pName;
				bool bRanged = fg_HasRangeOption(pAttribute);
				bool bBinary = fIsBinary(pAttribute, bRanged);
				wchar_t **ppTexts = ldap_get_valuesW(m_pHandle, pEntry, pAttribute);
				berval **ppBytes = ldap_get_values_lenW(m_pHandle, pEntry, pAttribute);
				ULONG nTexts = ppTexts ? ldap_count_valuesW(ppTexts) : 0;
				ULONG nBytes = ppBytes ? ldap_count_values_len(ppBytes) : 0;
				if (bBinary)
				{
					// The bytes decide: random GUID bytes often have no text form at all.
					for (ULONG i = 0; i < nBytes; ++i)
						EntryNode.f_AddChild(Name, true).f_SetValue(CMStr(NVel::NDataProcessing::fg_Base64Encode(ppBytes[i]->bv_val, mint(ppBytes[i]->bv_len))));
				}
				else if (nTexts != 0 && nTexts == nBytes)
				{
					for (ULONG i = 0; i < nTexts; ++i)
						EntryNode.f_AddChild(Name, true).f_SetValue(CMStr(CWStr::fs_FromUTF16(ppTexts[i])));
				}
				if (bRanged)
				{
					if (!pRanged)
					{
						Ranged.f_Insert(CRangedEntry{&EntryNode, fg_Narrow(WideDN.f_GetStr()), {}});
						pRanged = &Ranged[Ranged.f_GetLen() - 1];
					}
					// A range without values leaves nothing in the tree; its name still tells where it ended.
					if ((bBinary ? nBytes : nTexts == nBytes ? nTexts : 0) == 0)
						pRanged->m_EmptyRanges.f_Insert(fg_Narrow(pAttribute));
				}
				if (ppTexts)
					ldap_value_freeW(ppTexts);
				if (ppBytes)
					ldap_value_free_len(ppBytes);
				ldap_memfreeW(pAttribute);
			}
			if (pCursor)
				ber_free(pCursor, 0);
		};
		// The entries of one answer's messages, its continuation references skipped (and reported).
		auto fReadMessages = [&](CLDAPMessages const &_Messages, bool _bBetween) {
			size_t iLastBetween = 0;
			size_t nRead = 0;
			for (size_t i = 0; i < _Messages.f_GetCount(); ++i)
			{
				ULONG Type = _Messages.f_GetType(i);
				if (Type == LDAP_RES_REFERRAL)
				{
					fp_SkipReference(_Messages.f_Get(i), _BaseDN, _fIncomplete);
					continue;
				}
				if (Type != LDAP_RES_SEARCH_ENTRY)
					continue;
				if (_bBetween && fp_MayCallBetween()
					&& ((nRead > 0 && nRead - iLastBetween >= mc_EntriesBetweenCalls) || Clock.f_GetClockTicks() - LastBetween >= BetweenTicks))
				{
					fBetween();
					iLastBetween = nRead;
					// A search made in there may have given the handle up: the answer cannot be read on.
					if (!m_pHandle)
						fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
				}
				fReadEntry(_Messages.f_Get(i));
				++nRead;
			}
		};
		// The result code of an answer's final message (with the server controls when asked for).
		auto fResultCode = [&](CLDAPMessages const &_Messages, PLDAPControlW **o_ppControls) -> ULONG {
			LDAPMessage *pFinal = _Messages.f_GetFinal();
			if (!pFinal || !m_pHandle)
				return LDAP_SERVER_DOWN;
			ULONG Code = LDAP_SUCCESS;
			ULONG Parsed = ldap_parse_resultW(m_pHandle, pFinal, &Code, nullptr, nullptr, nullptr, o_ppControls, FALSE);
			return Parsed != LDAP_SUCCESS ? Parsed : Code;
		};

		// After each answer, before it is handed on: its ranged entries completed, or handed out as they came.
		auto fRangesDone = [&] {
			if (o_pRaw)
				*o_pRaw = std::move(Ranged);
			else
				fp_CompleteRanges(Ranged, _Attributes, _BinaryFlags, _TimeLimitSeconds, _fIncomplete);
		};

		// A search asked for while a paged one is open on this connection (a login's look-up answered between
		// two pages of the run's search), or from inside the between-pages call, or a range follow-up, or one
		// with a size limit: one plain search, so an open search's paging state on the server is left alone.
		if (m_nOpenPageSearches > 0 || o_pRaw || m_bInBetween || _SizeLimit.m_MaxEntries > 0)
		{
			// While an answer of this handle is awaited, an answer to another request on it comes only after
			// it (tens of milliseconds through Wine's client for the rest of a page, for ever from a silent
			// server; over SSL the handle is inside another thread's call): the search goes to a second
			// connection to the same server instead.
			if (!o_pRaw && m_bAwaiting && fp_SearchAside(_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, io_Into, _fIncomplete, _SizeLimit))
			{
				if (_fPageDone)
					_fPageDone();
				return;
			}
			if (!m_pHandle)
				fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
			CLDAPMessages Answer;
			PWCHAR *pAttributes = AttributeList.f_IsEmpty() ? nullptr : AttributeList.f_GetArray();
			ULONG Code = LDAP_SUCCESS;
			if (!fp_SearchCall(fg_WidePtr(BaseDN), Scope, fg_WidePtrOrNull(Filter), pAttributes, pScopeControl, _TimeLimitSeconds, _SizeLimit.m_MaxEntries, Code,
					Answer))
				fp_GiveUp(__LINE__, _BaseDN, _Filter, _TimeLimitSeconds);
			++m_nSearchRequests;
			// The limit asked for was reached: the entries sent are the answer.
			if (Code == LDAP_SIZELIMIT_EXCEEDED && _SizeLimit.m_MaxEntries > 0)
			{
				Code = LDAP_SUCCESS;
				if (_SizeLimit.m_pMore)
					*_SizeLimit.m_pMore = true;
			}
			if (Code != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle, CStr(), true);
			fReadMessages(Answer, false);
			fp_Answered();
			fRangesDone();
			if (_fPageDone)
				_fPageDone();
			return;
		}

		// No total size limit: paging exists to read directories of any size, and a limit would end
		// every larger search with "Size Limit Exceeded".
		//
		// Each page is asked for without waiting (the page control carrying the last page's cookie) and its
		// answer awaited on a thread of its own, a message at a time (ldap_thread_calls.h): the client's own
		// wait cannot be trusted with a message cut short, nor over SSL with one that spans TLS records. The
		// between-pages call runs meanwhile and between the page's entries. The page asked for and not yet
		// answered is abandoned however the search ends.
		struct COpenSearch
		{
			CLDAPConnection &m_Connection;
			berval *m_pCookie = nullptr;
			ULONG m_MessageID = 0;
			bool m_bPageOut = false; // a page was asked for and its answer not taken
			~COpenSearch()
			{
				if (m_Connection.m_pHandle && m_bPageOut)
					ldap_abandon(m_Connection.m_pHandle, m_MessageID);
				if (m_pCookie)
					ber_bvfree(m_pCookie);
				--m_Connection.m_nOpenPageSearches;
				// Made for this search's time only: an idle second connection would be dropped by the server
				// and fail the next login that needed it.
				if (!m_Connection.f_IsInUse())
					m_Connection.m_pAside.reset();
			}
		} OpenSearch{*this};
		++m_nOpenPageSearches;
		PWCHAR *pAttributes = AttributeList.f_IsEmpty() ? nullptr : AttributeList.f_GetArray();
		// Over SSL, pages small enough for the platform's client (mc_SSLPageSize).
		ULONG const PageSize = m_bSSL ? fs_SSLPageSize() : mc_PageSize;

		// After each page: handed on, then the between-pages call.
		auto fPageRead = [&] {
			fRangesDone();
			if (_fPageDone)
				_fPageDone();
			if (m_fPageObserver)
				m_fPageObserver(nEntries);
			if (fp_MayCallBetween())
				fBetween();
		};

		while (true)
		{
			// A nested search (between pages) may have given the handle up.
			if (!m_pHandle)
				fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
			// Not critical: a server that does not page answers everything at once, or fails on its size limit.
			PLDAPControlW pPageControl = nullptr;
			ULONG Code = ldap_create_page_controlW(m_pHandle, PageSize, OpenSearch.m_pCookie, FALSE, &pPageControl);
			if (Code != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle);
			PLDAPControlW ServerControls[] = {pPageControl, pScopeControl, nullptr};
			ULONG MessageID = 0;
			Code = ldap_search_extW(m_pHandle, fg_WidePtr(BaseDN), Scope, fg_WidePtrOrNull(Filter), pAttributes, 0, ServerControls, nullptr,
				_TimeLimitSeconds, 0, &MessageID);
			ldap_control_freeW(pPageControl);
			++m_nSearchRequests;
			if (Code != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, fp_CodeOf(Code), _BaseDN, _Filter, m_pHandle);
			OpenSearch.m_MessageID = MessageID;
			OpenSearch.m_bPageOut = true;

			CLDAPMessages Page;
			ULONG Type = 0;
			if (!fp_AwaitMessages(MessageID, _TimeLimitSeconds, Type, Page))
			{
				OpenSearch.m_bPageOut = false;
				fp_GiveUp(__LINE__, _BaseDN, _Filter, _TimeLimitSeconds);
			}
			if (Type == 0 || Type == ULONG(-1))
			{
				// No answer within the time limit (the handle went with it), or the connection went.
				fp_ThrowSearch(__LINE__, Type == 0 ? ULONG(LDAP_TIMEOUT) : fp_CodeOf(ULONG(-1)), _BaseDN, _Filter, m_pHandle, CStr(), true);
			}
			OpenSearch.m_bPageOut = false;
			fReadMessages(Page, true);
			if (OpenSearch.m_pCookie)
			{
				ber_bvfree(OpenSearch.m_pCookie);
				OpenSearch.m_pCookie = nullptr;
			}
			PLDAPControlW *pAnswerControls = nullptr;
			ULONG PageCode = fResultCode(Page, &pAnswerControls);
			if (pAnswerControls)
			{
				ULONG TotalCount = 0;
				// No page control in the answer: the server did not page, and this was all of it.
				if (ldap_parse_page_controlW(m_pHandle, pAnswerControls, &TotalCount, &OpenSearch.m_pCookie) != LDAP_SUCCESS)
					OpenSearch.m_pCookie = nullptr;
				ldap_controls_freeW(pAnswerControls);
			}
			if (PageCode != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, PageCode, _BaseDN, _Filter, m_pHandle, CStr(), true);
			fp_Answered();
			fPageRead();
			if (!OpenSearch.m_pCookie || OpenSearch.m_pCookie->bv_len == 0)
				break;
		}
	}

	bool CLDAPConnection::fp_AwaitMessages(ULONG _MessageID, ULONG _TimeLimitSeconds, ULONG &o_Type, CLDAPMessages &o_Messages)
	{
		CAwaitScope Awaiting(*this);
		m_WaitStart = GetTickCount64();
		CLDAPThreadCall Call = CLDAPThreadCall::fs_Answer(m_pHandle, _MessageID, _TimeLimitSeconds);
		bool bReturned;
		try
		{
			bReturned = std::move(Call).f_ForServer(m_pGate).f_Run(o_Type, fp_WhileWaiting(), fp_WhileWaitingWake());
		}
		catch (...)
		{
			// What the between-pages call threw while the answer was on its way: the handle went with the call.
			fp_ForgetHandle();
			throw;
		}
		if (!bReturned)
		{
			fp_LoseToTimeOut(false);
			++m_nGivenUp;
			return false;
		}
		o_Messages = Call.f_TakeMessages();
		if (o_Type == 0)
		{
			// No end within the time limit: the client may hold the start of a message that announced more than
			// came (the rest of the stream would be read into it), so the handle goes with its connection.
			fp_LoseToTimeOut(true);
		}
		return true;
	}

	bool CLDAPConnection::fp_SearchCall(PWCHAR _pBase, ULONG _Scope, PWCHAR _pFilter, PWCHAR *_pAttributes, PLDAPControlW _pControl, ULONG _TimeLimitSeconds,
		ULONG _SizeLimit, ULONG &o_Code, CLDAPMessages &o_Answer)
	{
		o_Answer.f_Clear();
		PLDAPControlW Controls[] = {_pControl, nullptr};
		ULONG MessageID = 0;
		ULONG Code = ldap_search_extW(m_pHandle, _pBase, _Scope, _pFilter, _pAttributes, 0, _pControl ? Controls : nullptr, nullptr, _TimeLimitSeconds,
			_SizeLimit, &MessageID);
		if (Code != LDAP_SUCCESS)
		{
			o_Code = fp_CodeOf(Code);
			return true;
		}
		ULONG Type = 0;
		if (!fp_AwaitMessages(MessageID, _TimeLimitSeconds, Type, o_Answer))
			return false;
		if (Type == 0)
		{
			// The handle went with the time-out (fp_AwaitMessages).
			o_Code = LDAP_TIMEOUT;
			return true;
		}
		if (Type == ULONG(-1) || !o_Answer.f_GetFinal())
		{
			o_Code = fp_CodeOf(ULONG(-1));
			return true;
		}
		ULONG ResultCode = LDAP_SUCCESS;
		ULONG Parsed = ldap_parse_resultW(m_pHandle, o_Answer.f_GetFinal(), &ResultCode, nullptr, nullptr, nullptr, nullptr, FALSE);
		o_Code = Parsed != LDAP_SUCCESS ? Parsed : ResultCode;
		return true;
	}

	PLDAPControlW CLDAPConnection::fp_DomainScopeControl(CStr const &_BaseDN, CStr const &_Filter, ULONG _TimeLimitSeconds)
	{
		// A read on the handle while a page is awaited would wait behind the page: the state is the one the
		// paged search started with.
		if (m_pHandle && !m_bAwaiting && m_DomainScope.f_GetState() == CDomainScope::EState_Unknown)
		{
			int64_t ReadsBefore = m_DomainScope.f_GetReads();
			ULONG Code = LDAP_SUCCESS;
			// Made as the searches are: a silent server's root DSE does not hold the logins either.
			CDomainScope::ERead Read = m_DomainScope.f_Read(m_pHandle, Code,
				[this, _TimeLimitSeconds](PWCHAR *_pAttributes, ULONG &o_Code, CLDAPMessages &o_Answer) {
					return fp_SearchCall(const_cast<PWCHAR>(L""), LDAP_SCOPE_BASE, const_cast<PWCHAR>(L"(objectClass=*)"), _pAttributes, nullptr,
						_TimeLimitSeconds, 0, o_Code, o_Answer);
				});
			m_nSearchRequests += m_DomainScope.f_GetReads() - ReadsBefore;
			if (Read == CDomainScope::ERead_GivenUp)
				fp_GiveUp(__LINE__, _BaseDN, _Filter, _TimeLimitSeconds);
			// A server gone or silent fails the search now: asking again would double the wait.
			if (Read == CDomainScope::ERead_Failed && (fg_IsConnectionLost(Code) || Code == LDAP_TIMEOUT))
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle, CStr(), true);
			// Any other refusal leaves the search as it was before the control.
		}
		return m_DomainScope.f_GetControl();
	}

	bool CLDAPConnection::f_MayBeDomainController(ULONG _TimeLimitSeconds)
	{
		if (!m_pHandle)
			return false;
		fp_DomainScopeControl(CStr(), CStr("(objectClass=*)"), fp_TimeLimit(_TimeLimitSeconds));
		return m_DomainScope.f_GetState() != CDomainScope::EState_NotListed;
	}

	void fg_DeleteAll(CLDAPPrimaryList &io_List)
	{
		while (CLDAPConnection *pConnection = io_List.f_GetFirstMember())
			delete pConnection;
	}

	void fg_DeleteAll(CLDAPSecondaryList &io_List)
	{
		while (CLDAPConnection *pConnection = io_List.f_GetFirstMember())
			delete pConnection;
	}
}
