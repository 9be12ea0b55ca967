#include "authintegration/ldap/ldap_connection.h"

#include <winber.h>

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

		// The server does not answer, or the connection to it is gone: asking it again now only waits again.
		bool fg_IsSilentOrGone(uint32_t _Code)
		{
			return _Code == LDAP_TIMEOUT || _Code == LDAP_SERVER_DOWN || _Code == LDAP_CONNECT_ERROR;
		}

		// Follows a search that went to a second connection while this one's handle was awaited, and found the
		// server silent or gone there (or, over SSL, could not have it at all).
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

	CLDAPConnection::CLDAPConnection(CRegistryPreserve const &_Settings)
		: m_StatusTime(NVel::NTime::fg_GetRuntimeClock().f_GetMonotonicTime())
		, m_ReportTime(NVel::NTime::CTime::fs_Invalid())
		, m_Settings(_Settings)
	{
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
		CStr Name = fg_ToStr(f_GetSetting("Servers", CMStr()));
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

	ULONG CLDAPConnection::fp_AwaitAnswer(ULONG _MessageID, ULONG _TimeLimitSeconds, LDAPMessage *&o_pAnswer)
	{
		o_pAnswer = nullptr;
		auto &Clock = NVel::NTime::fg_GetRuntimeClock();
		double const Frequency = Clock.f_GetFrequencyDouble();
		int64_t const BetweenTicks = int64_t(mc_BetweenCallsSeconds * Frequency);
		int64_t Deadline = Clock.f_GetClockTicks() + int64_t(double(_TimeLimitSeconds) * Frequency);
		while (true)
		{
			int64_t Now = Clock.f_GetClockTicks();
			if (Now >= Deadline)
			{
				ldap_abandon(m_pHandle, _MessageID);
				return LDAP_TIMEOUT;
			}
			int64_t Wait = Deadline - Now;
			if (fp_MayCallBetween())
				Wait = std::min(Wait, BetweenTicks);
			int64_t WaitMicroseconds = std::max<int64_t>(int64_t(double(Wait) / Frequency * 1e6), 1000);
			l_timeval Timeout{LONG(WaitMicroseconds / 1000000), LONG(WaitMicroseconds % 1000000)};
			LDAPMessage *pAnswer = nullptr;
			ULONG Type = ldap_result(m_pHandle, _MessageID, LDAP_MSG_ALL, &Timeout, &pAnswer);
			if (Type != 0 && Type != ULONG(-1) && pAnswer)
			{
				o_pAnswer = pAnswer;
				return LDAP_SUCCESS;
			}
			if (pAnswer)
				ldap_msgfree(pAnswer);
			if (Type != 0)
				return fp_CodeOf(ULONG(-1));
			if (!fp_MayCallBetween())
				continue;
			// The time inside the between-pages call does not count: the answer may have waited in the client.
			int64_t Before = Clock.f_GetClockTicks();
			try
			{
				fp_CallBetween();
			}
			catch (...)
			{
				if (m_pHandle)
					ldap_abandon(m_pHandle, _MessageID);
				throw;
			}
			Deadline += Clock.f_GetClockTicks() - Before;
			if (!m_pHandle)
				return LDAP_SERVER_DOWN;
		}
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

	void CLDAPConnection::fp_ThrowSearch(int32_t _Line, ULONG _Code, CStr const &_BaseDN, CStr const &_Filter, LDAP *_pHandle, CStr const &_Cause)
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
		throw CLDAPException(__FILE__, _Line, Text, this, uint32_t(_Code));
	}

	void CLDAPConnection::fp_GiveUp(int32_t _Line, CStr const &_BaseDN, CStr const &_Filter, ULONG _TimeLimitSeconds)
	{
		// The call still holds the handle and unbinds it when the client lets go: it is no longer ours.
		fp_ForgetHandle();
		++m_nGivenUp;
		int64_t Seconds = int64_t(_TimeLimitSeconds) + int64_t(CLDAPThreadCall::mc_GraceSeconds);
		fp_ThrowSearch(_Line, LDAP_TIMEOUT, _BaseDN, _Filter, nullptr, fg_SSLGivenUpCause(Seconds));
	}

	bool CLDAPConnection::fp_SearchAside(CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope, NVel::NContainer::TCVector<CStr> const &_Attributes,
		NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds, CRegistryMulti &io_Into, FIncompleteEntry const &_fIncomplete,
		CSizeLimit const &_SizeLimit)
	{
		if (!m_pAside || !m_pAside->f_IsBound())
		{
			// Made and bound at the first search that needs it; one that cannot be made leaves the search
			// to this handle, behind the page.
			m_pAside.reset(new CLDAPConnection(m_Settings));
			CStr Ignored;
			if (!m_pAside->f_Bind(Ignored, true))
			{
				uint32_t Code = m_pAside->f_GetBindResult();
				m_pAside.reset();
				// A server that did not answer the second connection would not answer this one either (the
				// search would wait behind the awaited answer for nothing); an SSL handle is inside another
				// thread's call and cannot be searched at all.
				if (fg_IsSilentOrGone(Code) || m_bSSL)
					fp_ThrowSearch(__LINE__, Code == LDAP_SUCCESS ? ULONG(LDAP_SERVER_DOWN) : ULONG(Code), _BaseDN, _Filter, nullptr, mc_pAsideCause);
				return false;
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
			return false;
		// Filled only by a complete search: a failure part way leaves it empty.
		o_Result.f_DeleteAllChildren();
		CRegistryMulti Result;
		fp_Search(_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Result, {}, _fIncomplete);
		o_Result = std::move(Result);
		return true;
	}

	bool CLDAPConnection::f_LDAPQueryAtMost(CRegistryMulti &o_Result, CStr const &_BaseDN, CStr const &_Filter, CStr const &_Scope,
		NVel::NContainer::TCVector<CStr> const &_Attributes, NVel::NContainer::TCVector<bool> const &_BinaryFlags, ULONG _TimeLimitSeconds,
		ULONG _MaxEntries, bool &o_bMore)
	{
		o_bMore = false;
		if (!m_pHandle)
			return false;
		o_Result.f_DeleteAllChildren();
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
			return false;
		CRegistryMulti Page;
		fp_Search(
			_BaseDN, _Filter, _Scope, _Attributes, _BinaryFlags, _TimeLimitSeconds, Page,
			[&] {
				_fPage(Page);
				Page.f_DeleteAllChildren();
			},
			_fIncomplete);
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
		PLDAPControlW pScopeControl = fp_DomainScopeControl(_BaseDN, _Filter, _TimeLimitSeconds);
		PLDAPControlW ScopeControls[] = {pScopeControl, nullptr};
		PLDAPControlW *pServerControls = pScopeControl ? ScopeControls : nullptr;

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
		auto fReadEntries = [&](LDAPMessage *pPage, bool _bBetween) {
			ULONG nPageEntries = ldap_count_entries(m_pHandle, pPage);
			LDAPMessage *pEntry = ldap_first_entry(m_pHandle, pPage);
			ULONG iLastBetween = 0;
			for (ULONG iEntry = 0; iEntry < nPageEntries && pEntry; ++iEntry, pEntry = ldap_next_entry(m_pHandle, pEntry))
			{
				if (_bBetween && fp_MayCallBetween()
					&& ((iEntry > 0 && iEntry - iLastBetween >= mc_EntriesBetweenCalls) || Clock.f_GetClockTicks() - LastBetween >= BetweenTicks))
				{
					fBetween();
					iLastBetween = iEntry;
				}
				fReadEntry(pEntry);
			}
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
			LDAPMessage *pAnswer = nullptr;
			PWCHAR *pAttributes = AttributeList.f_IsEmpty() ? nullptr : AttributeList.f_GetArray();
			ULONG Code = LDAP_SUCCESS;
			if (!fp_SearchCall(fg_WidePtr(BaseDN), Scope, fg_WidePtrOrNull(Filter), pAttributes, pScopeControl, _TimeLimitSeconds, _SizeLimit.m_MaxEntries, Code,
					pAnswer))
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
			{
				if (pAnswer)
					ldap_msgfree(pAnswer);
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle);
			}
			if (pAnswer)
			{
				fReadEntries(pAnswer, false);
				ldap_msgfree(pAnswer);
			}
			fRangesDone();
			if (_fPageDone)
				_fPageDone();
			return;
		}

		// No total size limit: paging exists to read directories of any size, and a limit would end
		// every larger search with "Size Limit Exceeded".
		//
		// The paged search is abandoned however the call ends (a failed page, or an exception from the
		// between-pages call): over SSL the client's page search, over plain LDAP the page asked for and
		// not yet answered.
		struct COpenSearch
		{
			CLDAPConnection &m_Connection;
			PLDAPSearch m_pSearch = nullptr;
			berval *m_pCookie = nullptr;
			ULONG m_MessageID = 0;
			~COpenSearch()
			{
				if (m_Connection.m_pHandle && m_pSearch)
					ldap_search_abandon_page(m_Connection.m_pHandle, m_pSearch);
				if (m_Connection.m_pHandle && m_Connection.m_bAwaiting)
					ldap_abandon(m_Connection.m_pHandle, m_MessageID);
				m_Connection.m_bAwaiting = false;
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

		if (m_bSSL)
		{
			OpenSearch.m_pSearch = ldap_search_init_pageW(m_pHandle, fg_WidePtr(BaseDN), Scope, fg_WidePtrOrNull(Filter), pAttributes, 0, pServerControls, nullptr,
				_TimeLimitSeconds, 0, nullptr);
			if (!OpenSearch.m_pSearch)
				fp_ThrowSearch(__LINE__, LdapGetLastError(), _BaseDN, _Filter, m_pHandle);
			while (true)
			{
				// A nested search (between pages) may have given the handle up.
				if (!m_pHandle)
					fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
				LDAPMessage *pPage = nullptr;
				ULONG Code;
				bool bReturned;
				{
					CAwaitScope Awaiting(*this);
					try
					{
						bReturned = CLDAPThreadCall::fs_NextPage(m_pHandle, OpenSearch.m_pSearch, _TimeLimitSeconds, fs_SSLPageSize())
										.f_Run(Code, pPage, fp_WhileWaiting(), fp_WhileWaitingWake());
					}
					catch (...)
					{
						// What the between-pages call threw while the page was on its way: the page search and
						// the handle went with the call.
						OpenSearch.m_pSearch = nullptr;
						fp_ForgetHandle();
						throw;
					}
				}
				if (!bReturned)
				{
					// The call's thread abandons the page search with the handle.
					OpenSearch.m_pSearch = nullptr;
					fp_GiveUp(__LINE__, _BaseDN, _Filter, _TimeLimitSeconds);
				}
				// The call after the last page (the server's cookie came back empty) sends nothing.
				if (Code != LDAP_NO_RESULTS_RETURNED)
					++m_nSearchRequests;
				if (Code == LDAP_NO_RESULTS_RETURNED)
				{
					if (pPage)
						ldap_msgfree(pPage);
					break;
				}
				if (Code != LDAP_SUCCESS)
				{
					if (pPage)
						ldap_msgfree(pPage);
					fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle);
				}
				if (!pPage)
					continue;
				try
				{
					fReadEntries(pPage, true);
				}
				catch (...)
				{
					// What the between-pages call threw ends the search; the page goes with it.
					ldap_msgfree(pPage);
					throw;
				}
				ldap_msgfree(pPage);
				fPageRead();
			}
			return;
		}

		// Plain LDAP: each page is asked for without waiting (the page control carrying the last page's
		// cookie) and its answer taken a message at a time, so the between-pages call comes while the page
		// arrives too. Wine's client spends most of a second per 1,000 entries inside a page call that waits
		// for the whole page; here the caller is never held longer than one entry. A search the between-pages
		// call makes on this connection meanwhile is a second request on it, answered in its own turn.
		// The client's wait is bounded by the time limit per page, the between-pages calls not counted.
		int64_t const LimitTicks = int64_t(double(_TimeLimitSeconds) * Clock.f_GetFrequencyDouble());
		auto fCodeOf = [&](ULONG _Code) { return fp_CodeOf(_Code); };
		while (true)
		{
			if (!m_pHandle)
				fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
			// Not critical: a server that does not page answers everything at once, or fails on its size limit.
			PLDAPControlW pPageControl = nullptr;
			ULONG Code = ldap_create_page_controlW(m_pHandle, mc_PageSize, OpenSearch.m_pCookie, FALSE, &pPageControl);
			if (Code != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle);
			PLDAPControlW ServerControls[] = {pPageControl, pScopeControl, nullptr};
			ULONG MessageID = 0;
			Code = ldap_search_extW(m_pHandle, fg_WidePtr(BaseDN), Scope, fg_WidePtrOrNull(Filter), pAttributes, 0, ServerControls, nullptr,
				_TimeLimitSeconds, 0, &MessageID);
			ldap_control_freeW(pPageControl);
			++m_nSearchRequests;
			if (Code != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, fCodeOf(Code), _BaseDN, _Filter, m_pHandle);
			OpenSearch.m_MessageID = MessageID;
			m_bAwaiting = true;

			int64_t Deadline = Clock.f_GetClockTicks() + LimitTicks;
			ULONG PageCode = LDAP_SUCCESS;
			while (m_bAwaiting)
			{
				int64_t Now = Clock.f_GetClockTicks();
				if (fp_MayCallBetween() && Now - LastBetween >= BetweenTicks)
				{
					fBetween();
					Deadline += LastBetween - Now;
					Now = LastBetween;
					// A nested search may have lost the connection.
					if (!m_pHandle)
						fp_ThrowSearch(__LINE__, LDAP_SERVER_DOWN, _BaseDN, _Filter, nullptr);
				}
				if (Now >= Deadline)
				{
					// The server holds the connection but does not answer: the page is abandoned (the
					// destructor), the search fails as the client's own wait would.
					fp_ThrowSearch(__LINE__, LDAP_TIMEOUT, _BaseDN, _Filter, m_pHandle);
				}
				int64_t Wait = Deadline - Now;
				if (fp_MayCallBetween())
					Wait = std::min(Wait, std::max<int64_t>(LastBetween + BetweenTicks - Now, 1));
				double WaitSeconds = double(Wait) / Clock.f_GetFrequencyDouble();
				int64_t WaitMicroseconds = std::max<int64_t>(int64_t(WaitSeconds * 1e6), 1000);
				l_timeval Timeout{LONG(WaitMicroseconds / 1000000), LONG(WaitMicroseconds % 1000000)};
				LDAPMessage *pMessage = nullptr;
				ULONG Type = ldap_result(m_pHandle, MessageID, LDAP_MSG_ONE, &Timeout, &pMessage);
				if (Type == 0)
				{
					if (pMessage)
						ldap_msgfree(pMessage);
					continue;
				}
				if (Type == ULONG(-1) || !pMessage)
				{
					if (pMessage)
						ldap_msgfree(pMessage);
					m_bAwaiting = false;
					fp_ThrowSearch(__LINE__, fCodeOf(ULONG(-1)), _BaseDN, _Filter, m_pHandle);
				}
				if (Type == LDAP_RES_SEARCH_ENTRY)
				{
					try
					{
						fReadEntry(pMessage);
					}
					catch (...)
					{
						ldap_msgfree(pMessage);
						throw;
					}
					ldap_msgfree(pMessage);
					continue;
				}
				if (Type != LDAP_RES_SEARCH_RESULT)
				{
					// References and intermediate answers carry no entry.
					ldap_msgfree(pMessage);
					continue;
				}
				m_bAwaiting = false;
				PLDAPControlW *pAnswerControls = nullptr;
				Code = ldap_parse_resultW(m_pHandle, pMessage, &PageCode, nullptr, nullptr, nullptr, &pAnswerControls, TRUE);
				if (Code != LDAP_SUCCESS)
					PageCode = Code;
				if (OpenSearch.m_pCookie)
				{
					ber_bvfree(OpenSearch.m_pCookie);
					OpenSearch.m_pCookie = nullptr;
				}
				if (pAnswerControls)
				{
					ULONG TotalCount = 0;
					// No page control in the answer: the server did not page, and this was all of it.
					if (ldap_parse_page_controlW(m_pHandle, pAnswerControls, &TotalCount, &OpenSearch.m_pCookie) != LDAP_SUCCESS)
						OpenSearch.m_pCookie = nullptr;
					ldap_controls_freeW(pAnswerControls);
				}
			}
			if (PageCode != LDAP_SUCCESS)
				fp_ThrowSearch(__LINE__, PageCode, _BaseDN, _Filter, m_pHandle);
			fPageRead();
			if (!OpenSearch.m_pCookie || OpenSearch.m_pCookie->bv_len == 0)
				break;
		}
	}

	bool CLDAPConnection::fp_SearchCall(PWCHAR _pBase, ULONG _Scope, PWCHAR _pFilter, PWCHAR *_pAttributes, PLDAPControlW _pControl, ULONG _TimeLimitSeconds,
		ULONG _SizeLimit, ULONG &o_Code, LDAPMessage *&o_pAnswer)
	{
		o_pAnswer = nullptr;
		PLDAPControlW Controls[] = {_pControl, nullptr};
		PLDAPControlW *pControls = _pControl ? Controls : nullptr;
		// A search of the outer call (a follow-up, a base read) waits with the between-pages call; one made
		// from inside it waits its own time limit.
		bool const bOuter = fp_MayCallBetween();
		if (!m_bSSL && !bOuter)
		{
			l_timeval Timeout{LONG(_TimeLimitSeconds), 0};
			o_Code = ldap_search_ext_sW(m_pHandle, _pBase, _Scope, _pFilter, _pAttributes, 0, pControls, nullptr, &Timeout, _SizeLimit, &o_pAnswer);
			return true;
		}
		if (!m_bSSL)
		{
			ULONG MessageID = 0;
			ULONG Code = ldap_search_extW(m_pHandle, _pBase, _Scope, _pFilter, _pAttributes, 0, pControls, nullptr, _TimeLimitSeconds, _SizeLimit, &MessageID);
			if (Code != LDAP_SUCCESS)
			{
				o_Code = fp_CodeOf(Code);
				return true;
			}
			CAwaitScope Awaiting(*this);
			o_Code = fp_AwaitAnswer(MessageID, _TimeLimitSeconds, o_pAnswer);
			if (o_Code == LDAP_SUCCESS)
				o_Code = ldap_result2error(m_pHandle, o_pAnswer, 0);
			return true;
		}
		CAwaitScope Awaiting(*this);
		try
		{
			return CLDAPThreadCall::fs_Search(m_pHandle, _pBase, _Scope, _pFilter, _pAttributes, _TimeLimitSeconds, _pControl, _SizeLimit)
				.f_Run(o_Code, o_pAnswer, fp_WhileWaiting(), fp_WhileWaitingWake());
		}
		catch (...)
		{
			fp_ForgetHandle();
			throw;
		}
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
			CDomainScope::ERead Read = m_DomainScope.f_Read(m_pHandle, m_bSSL, _TimeLimitSeconds, Code,
				[this, _TimeLimitSeconds](PWCHAR *_pAttributes, ULONG &o_Code, LDAPMessage *&o_pAnswer) {
					return fp_SearchCall(const_cast<PWCHAR>(L""), LDAP_SCOPE_BASE, const_cast<PWCHAR>(L"(objectClass=*)"), _pAttributes, nullptr,
						_TimeLimitSeconds, 0, o_Code, o_pAnswer);
				});
			m_nSearchRequests += m_DomainScope.f_GetReads() - ReadsBefore;
			if (Read == CDomainScope::ERead_GivenUp)
				fp_GiveUp(__LINE__, _BaseDN, _Filter, _TimeLimitSeconds);
			// A server gone or silent fails the search now: asking again would double the wait.
			if (Read == CDomainScope::ERead_Failed && (fg_IsConnectionLost(Code) || Code == LDAP_TIMEOUT))
				fp_ThrowSearch(__LINE__, Code, _BaseDN, _Filter, m_pHandle);
			// Any other refusal leaves the search as it was before the control.
		}
		return m_DomainScope.f_GetControl();
	}

	bool CLDAPConnection::f_MayBeDomainController(ULONG _TimeLimitSeconds)
	{
		if (!m_pHandle)
			return false;
		fp_DomainScopeControl(CStr(), CStr("(objectClass=*)"), _TimeLimitSeconds);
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
