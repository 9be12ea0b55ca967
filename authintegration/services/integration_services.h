#pragma once

// What the integration object gives the parts that work on its behalf (the directory
// synchronisation, the login handlers), and what those parts give it back.
// Its own folder, below both: the integration includes its parts, and the parts include this, never
// ../integration/.
//
//   integration object (worker, session, reports)  --ICIntegrationServices-->  sync, logins
//   sync                                           --ICDirectorySync------->  worker cycle
//   sync's LDAP user table                         --ICUserDirectory------->  logins
//   logins                                         --ICLoginHandlers------->  packet protocol, SDK callbacks
//
// Everything here runs on the integration's worker thread; nothing takes a lock (the logins' directory
// steps run on threads of their own, which touch none of this: ../login/login_checks.h). The integration
// object owns the parts (one CDirectorySync, one CLoginHandlers) and outlives them.

#include <cstdint>
#include <memory>
#include <string>

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/protocol/packet_protocol.h"
#include "authintegration/publish/registered_definition.h"
#include "appobjects/smtp/smtp_mailer.h"
#include "sdk/session/sdk_session.h"
#include "vel/runtime/time/time.h"
#include "vel/storage/registry.h"

namespace NAuthIntegration
{
	// Fixed text of the log: the line the change log's lines follow (operators search for it).
	inline constexpr char mc_pChangeLogHeader[] = "Change Log:";

	class ICIntegrationServices
	{
	public:
		virtual ~ICIntegrationServices() = default;

		// The integration log: one line "2012-03-04 05:06:07.089: text" (trailing blanks and line ends
		// dropped). Console only: not written to the log file, only echoed when run as a program.
		virtual void f_Log(CStr const &_Text, bool _bConsoleOnly = false) = 0;

		// Lines of the synchronisation's change log as they are made (each ending in "\r\n"): they follow
		// a "Change Log:" log line as they are, and that line is written again whenever other lines came
		// between. Here: each piece as a log line of its own under that line.
		virtual void f_LogChangeLog(CStr const &_Lines)
		{
			f_Log(CStr(mc_pChangeLogHeader) + "\r\n" + _Lines);
		}

		// The main log file's current name (the search-result log points administrators to it); empty
		// when unknown.
		virtual CStr f_LogFileName()
		{
			return CStr();
		}

		// The parsed settings file of the current start (empty when there is none).
		virtual CRegistryPreserve const &f_Settings() = 0;
		// The program folder in framework form.
		virtual CStr f_ProgramFolder() = 0;
		// Where the service keeps state across restarts (the Log folder, beside the mail spool); empty:
		// nowhere (the state lives as long as the object that holds it).
		virtual CStr f_StateFolder()
		{
			return CStr();
		}

		// The logged-in session, null while logged out. An SDK call may throw KVXSdk::KVXSdkException.
		virtual KVXSdk::KVXSdkSession *f_Session() = 0;
		// "corvane.authintegration"
		virtual std::wstring const &f_Identifier() = 0;

		// One connection of each list per "LDAPServer" node, in the file's order; the secondary
		// connections only check passwords.
		virtual CLDAPPrimaryList &f_PrimaryConnections() = 0;
		virtual CLDAPSecondaryList &f_SecondaryConnections() = 0;

		// The collected error report: connection-class LDAP codes are thrown on (the cycle closes that
		// connection and mails at once); others are logged always and mailed once an hour per text.
		virtual void f_AddErrorToReport(CLDAPException const &_Exception) = 0;
		// States of the directories that are no failure but want the administrator's eye (a group that
		// lists a member that does not exist), as one run met them: kept in the repeated-error book, each
		// mailed the first time it is met, and once more ("Resolved") when a run that read every directory
		// (_bComplete) no longer meets it; a run that did not look everywhere ends none. The caller logs
		// each occurrence.
		virtual void f_StandingConditions(NVel::NContainer::TCVector<CStr> const &_Texts, bool _bComplete) = 0;
		// A report mail in the common form, to the administrator (dropped when no address is set).
		virtual void f_SendReport(CStr const &_Subject, int32_t _Importance, NVel::NQE::CQEEmailSMTP::CMessage const &_Message) = 0;
		// The mailer itself, for mails to resources (welcome and rename mails).
		virtual NVel::NQE::CQEEmailSMTP &f_Mailer() = 0;
		virtual CStr f_AdminAddress() = 0;
		virtual CStr f_AdminName() = 0;
		virtual bool f_SendAdminNotifications() = 0;

		// Worker state the synchronisation reads.
		virtual bool f_FirstCycle() = 0;
		virtual float f_FuzzyMatchingStrength() = 0;
		virtual bool f_LockResourcesWithNoMapping() = 0;
		// The service account's domain (lower case), learned at login; the default domain of logins.
		virtual CWStr f_ServiceAccountDomain() = 0;
		// The security packages of the channel (AuthenticationPackagesEnabled).
		virtual NVel::NContainer::TCVector<CStr> const &f_SecurityPackages() = 0;

		// The custom-settings definition and the text last registered with the server.
		virtual CRegistryPreserve &f_DefinitionTree() = 0;
		virtual CRegisteredDefinition &f_RegisteredDefinition() = 0;

		// The retry rule after a failed LDAP login: the next run starts at now + ErrorRetryTime when that is
		// sooner than the update interval.
		virtual void f_RequestEarlyRetry() = 0;

		// The wall clock: the runtime's UTC time, for what is shown and stored.
		virtual NVel::NTime::CTime f_Now() = 0;
		// Monotonic time (a span from any origin) for intervals kept in memory, such as the hourly limit of
		// a report: a clock set back or forward does not move it.
		virtual NVel::NTime::CTime f_Elapsed() = 0;

		// A point of a synchronisation run where nothing is half done: between two server writes and
		// between two directory reads or pages. The worker answers what arrived meanwhile (the SDK's
		// processing: logins see what the runs read, ICDirectorySync::f_LoginsOpen) and ends the run here
		// when it was asked to stop, by throwing CRunStopped. Cheap when nothing is due.
		virtual void f_SafePoint()
		{
		}
		// Wakes the worker (any thread): a login's directory step ended and its answer is due.
		virtual void f_WakeWorker()
		{
		}
		// A waitable handle that is signalled when a safe point has work (a login arrived, a stop was asked
		// for), and at least every 0.1 s: a wait on another thread's call waits on it rather than waking
		// every few milliseconds to ask. Null: none (the wait asks every few milliseconds).
		virtual void *f_SafePointWake()
		{
			return nullptr;
		}
	};

	// Thrown by f_SafePoint when the worker was asked to stop: the run ends where it stands (the next
	// run completes it without duplicates) and nothing is reported as an error. Deliberately not a
	// framework or standard exception, so that no handler of a failure takes it for one.
	struct CRunStopped
	{
	};

	// Thrown by f_SafePoint when the SDK's processing there found the server connection lost: the session
	// is closed already, so nothing more can be written; the run ends as on a failed server call, only
	// without an error mail (the login path reports what follows). Not a CRunStopped: a handler that
	// records work on the server before a stop must not try to write without a session.
	struct CRunSessionLost
	{
	};

	// An LDAP user as the logins see it (what the runs read; after a start, what the last session kept).
	struct CDirectoryUser
	{
		CStr m_GUID;            // GUID key text
		CStr m_Name;            // name as read (or name@domain after a clash)
		CStr m_Domain;          // the DN's domain
		int32_t m_Resource = 0; // paired server resource id, 0 when unpaired
		CStr m_ResourceName;
		bool m_bDisabled = false;
		// The resource's login methods (bit 0 server password, bit 1 Windows or LDAP); 1 when unpaired.
		int32_t m_EnabledMethods = 1;
		bool m_bLocked = false;
		// The resource's lock flags (bit 0 deleted, bit 1 locked; m_bLocked alone counts as locked) and
		// guest marker (-1 a regular resource, 0 or more a guest): the login names the reason.
		int32_t m_LockFlags = 0;
		int32_t m_GuestMarker = -1;
		// The paired resource's account flags (bit 0: login enabled); 0 when unpaired. A login asks these,
		// not the LDAP user's m_bDisabled: the two differ after a run that stopped part way.
		int32_t m_AccountFlags = 0;
	};

	class ICUserDirectory
	{
	public:
		virtual ~ICUserDirectory() = default;
		// By GUID key text; false when the table has no such user.
		virtual bool f_FindUserByGUID(CStr const &_GUID, CDirectoryUser &o_User) = 0;
		// Whether a run since the start has read the users of the LDAP server at this position of the
		// configuration (-1: of every server). Until then a user the table lacks, or holds unpaired, may
		// not have been read yet: the logins say so rather than refuse the account.
		virtual bool f_DirectoryRead(NVel::mint _iServer)
		{
			(void)_iServer;
			return true;
		}
	};

	class ICDirectorySync : public ICUserDirectory
	{
	public:
		// One full run (the worker times it as "Do full sync"). Throws what the cycle handles:
		// CLDAPException, KVXSdk::KVXSdkException, framework exceptions, std::runtime_error.
		virtual void f_FullSync() = 0;
		// The per-session tables are emptied (fp_Disconnect with its clearing flag).
		virtual void f_ClearTables() = 0;
		// The logins can be answered from what the directory holds while a run is under way: a run of this
		// session has read the directories (its reading ended, however the run went on), or the state file
		// kept the last session's reading. Until then a login waits for the reading: an empty table would
		// refuse a valid user.
		virtual bool f_LoginsOpen() const = 0;
	};

	class ICLoginHandlers
	{
	public:
		virtual ~ICLoginHandlers() = default;
		// Packet handlers of the protocol (the integration's ICProtocolHost forwards to these).
		virtual void f_StartWindowsProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) = 0;
		virtual void f_ContinueProtocol(NMessages::CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) = 0;
		virtual void f_StartPasswordProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) = 0;
		// The SDK's resolve-credentials callback.
		virtual void f_ResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data) = 0;
		// The logins' directory steps run aside (../login/login_checks.h); the worker answers those that ended
		// here, each time it wakes and at a run's safe points. Cheap when none ended.
		virtual void f_AnswerFinished()
		{
		}
		// Ends every login under way at once (the service stops, or its LDAP connections are made anew): each
		// is answered as refused for that reason while a session is there, else dropped with a log line. The
		// next login starts afresh on the connections there are then.
		virtual void f_StopChecks()
		{
		}
		// Logins whose directory step is under way or whose answer is due.
		virtual NVel::mint f_GetUnfinished() const
		{
			return 0;
		}
		// Null when sound.
		virtual char const *f_GetInvariantFault() const
		{
			return nullptr;
		}
	};

	// Made by the integration object at construction; a build without a part passes none.
	using FMakeDirectorySync = std::unique_ptr<ICDirectorySync> (*)(ICIntegrationServices &_Services);
	using FMakeLoginHandlers =
		std::unique_ptr<ICLoginHandlers> (*)(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol);
}
