#pragma once

// The login handlers of the integration: the password login (start packet of authentication type
// 2), the server's resolve-credentials request, and the Windows login exchange (start, continue and
// final packets of type 1, 2 and 4).
//
// One question under both password paths: which server resource is the directory account with this
// name, and is this its password?
//
//   typed name --principal--> unique-id lookup --braced GUID, entry DN, server--> LDAP user table (any
//     GUID form) --paired resource--> bind the entry's DN on that server's secondary connection (the
//     simple method), or the entry's "domain\sAMAccountName" on a connection of its own (the other
//     methods, ldap_password_binds.h)
//
// The password is checked for exactly the account the login answers: the entry the look-up found, on
// the server that holds it. Where the platform's translation named the GUID alone, the entry holding
// it is searched for first. A password another server would take, or an entry the typed text would
// bind as, never counts.
//
// The directory steps of a login (the name's look-up, the password's bind) never run on the worker:
// each is a task of login_checks.h on a thread of its own, with connections of the logins' own
// (login_directory.h), so a slow or silent server holds neither the worker nor another login, and
// logins are checked side by side (at most ConcurrentLoginChecks at once per server). The worker
// decides between the steps (the user table, the acceptance rule) and sends every answer:
//
//   packet (worker) --checks that need no peer fail--> answer at once
//        +--> look-up (task) --> table and rules (worker) --refused--> answer
//                                      +--> password bind (task, password logins) --> rule, answer (worker)
//
// A login whose server the gate knows unreachable is answered at once, with the gate's reason in its
// failure line; the gate finds that out by a probe of its own, never by a login's wait. A login whose
// check (or look-up) got no answer in time while the gate's probe found the server answering gets
// "Authentication failed (the directory answered too slowly)" (the gate eases that server's checks). A
// login that waited LoginQueueSeconds for places and got none gets
// "Authentication failed (the service is too busy: try again shortly)" instead of being checked after its
// client has gone; Windows logins get the same two texts. When the service stops (or its LDAP connections
// are made anew) every login under way is answered "Authentication failed (the service is stopping)", or
// dropped with a log line when no session is left to answer on.
//
// A password login leaves no protocol instance: a password-success packet with a fresh key plus the
// protocol-ended call, or a failure packet "Incorrect user name or password." without one. A login the directory cannot check (no server could be asked, by the name
// lookup or the password check) is not a wrong password: it gets the protocol's failure answer
// "Authentication failed (the directory cannot be reached)", which ends the protocol on the server
// too, and the failure line names the servers and their errors; the connections reconnect on the next
// login. Two more answers of the same kind, for a directory that answers: a server that does not take
// the service's own bind (a wrong BindDN password, a policy that refuses it) gets "Authentication
// failed (the service cannot log in to the directory)", and a user's bind that the server refuses with
// any code but 49 (invalidCredentials: 53 Unwilling To Perform, 8 Strong Authentication Required, the
// client's refusal of the method) gets "Authentication failed (the directory did not check the
// password)"; each failure line names the code and the likely cause. Only 49 is a wrong password, and
// only a look-up that succeeded and found nobody names no account: one a server answered with an error
// (no such base, refused, busy, its time limit, a reference elsewhere) gets "Authentication failed (the
// directory could not look the account up: <error>)". Nor is an account the user table does not know (or holds unpaired) while no run since the
// start has read its directory and nothing kept names it (a first start, a directory down since it):
// "Authentication failed (the directory has not been read yet)", for Windows logins too. Credential
// resolution is always answered, resource 0 when unresolved.
// Every refusal leaves one log line naming the account and why (the servers asked, when the password
// was refused), never the password. A name or password holding a NUL is refused before anything else:
// the LDAP client and the name translation would read it only up to the NUL.
//
// The Windows login keeps a protocol instance (CPacketProtocol's table) per (session, identifier)
// from its start packet until its success or failure answer:
//
//   start  --instance exists-->  logged only; the running instance is untouched
//          --context unusable--> failure "Internal authentication error (server context start, ...)"
//          --step continues--->  continue packet (token)
//          --step completes--->  finish
//          --step fails------->  failure with the package's text
//   continue/final --no instance--> logged only (also for another session's identifier)
//          --final still continuing--> failure "Protocol Verb Mismatch"
//   finish --no name (the context's reason logged)--> failure "Internal authentication error (server credentials)"
//          --name, unique id, table, paired resource, lock/guest/enabled, Windows method-->
//          success block (resource name, key) encrypted by the context, Windows-success packet,
//          protocol-ended call; or a failure naming the account, with the reason in the log.
//
// After each server step the thread's identity is checked: a step that left the thread
// impersonating (a failed revert) is reverted here, and the login fails when even that fails.
//
// All of it but the directory steps runs on the integration's worker thread; the tasks own copies of
// what they need and touch nothing of the worker's. Exceptions from sending leave the handlers: the
// packet protocol logs and reports them (those of an answer after a task: logged and mailed here).

#include <cstdint>
#include <functional>
#include <memory>

#include "authintegration/login/login_checks.h"
#include "authintegration/login/unique_id_lookup.h"
#include "authintegration/protocol/packet_protocol.h"
#include "authintegration/services/integration_services.h"
#include "authintegration/sspi/sspi_context.h"
#include "sdk/callbacks/sdk_callbacks.h"

namespace NAuthIntegration
{
	// The server context of one Windows login as the protocol instance owns it: the context is
	// destroyed through its concrete class, which only the owner knows.
	class CWindowsLoginContext : public CProtocolContext
	{
	public:
		virtual CWinSSPIContext &f_Context() = 0;
		virtual CWinSSPIContext const &f_Context() const = 0;

		void f_GetAccount(CStr &io_Name, CStr &io_Domain) const override;
		uint32_t f_GetLastStatus() const override;
		// Why a complete context could not name its client (the Kerberos ticket's refusal); empty when
		// unknown.
		virtual CStr f_GetNameFailure() const
		{
			return CStr();
		}
		// Why the security package refused a step, where its status alone does not say (a keytab without
		// the ticket's principal); empty when unknown.
		virtual CStr f_GetRefusalCause() const
		{
			return CStr();
		}
		// A notice for the log about how the client was named (a ticket in a weak encryption type), given
		// once per service account; empty otherwise.
		virtual CStr f_TakeNotice()
		{
			return CStr();
		}
	};

	// Makes the server context of a new Windows login over the configured package list.
	using FMakeServerContext = std::function<std::unique_ptr<CWindowsLoginContext>(CSSPIPackageList const &_Packages)>;
	// Makes the look-up of one login, over the logins' directory (called on the worker; the look-up runs on
	// a task's thread).
	using FMakeLookup = std::function<std::unique_ptr<ICUniqueIdLookup>(CLoginDirectory &_Directory)>;

	// The system's server context (CWinSSPIServer with inbound credentials); the keytab of the ticket
	// fallback is _KeytabPath, or KRB5_KTNAME when empty.
	FMakeServerContext fg_SystemServerContext(CSSPIFunctions const *_pFunctions = nullptr, CStr const &_KeytabPath = {});

	class CLoginHandlers : public ICLoginHandlers
	{
	public:
		static constexpr double mc_TimerLimit = 0.25;
		// The failure answer to a login whose account's directory has not been read since the start.
		static constexpr char const *mc_pNotReadYetAnswer = "Authentication failed (the directory has not been read yet)";
		// The failure answer to a login under way when the service stops.
		static constexpr char const *mc_pStoppingAnswer = "Authentication failed (the service is stopping)";
		// The failure answer to a login that waited LoginQueueSeconds for places (at its servers, for a thread)
		// (its client has mostly stopped waiting by then; it is told why rather than checked after it went).
		static constexpr char const *mc_pBusyAnswer = "Authentication failed (the service is too busy: try again shortly)";
		// The failure answer to a login whose check (or look-up) got no answer in time while the server answered
		// the service's other calls: a slow server, eased (../ldap/server_gate.h), not an unreachable one.
		static constexpr char const *mc_pSlowAnswer = "Authentication failed (the directory answered too slowly)";

		// _fMakeLookup: the principal-name look-up (null: the platform's translation with the directory
		// behind it). _fMakeContext: the server contexts of Windows logins (null: the system's).
		CLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol, FMakeLookup _fMakeLookup = nullptr,
			FMakeServerContext _fMakeContext = nullptr);
		~CLoginHandlers() override;

		// The text shown to the user when the security package refused the login.
		static CStr fs_SSPIFailureText(CWinSSPIContext const &_Context);

		void f_StartWindowsProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) override;
		void f_ContinueProtocol(NMessages::CHeader const &_Header, CBinaryStreamMemoryPtr &_Stream, int64_t _ClientSession) override;
		void f_StartPasswordProtocol(NMessages::CHeader const &_Header, NMessages::CStart const &_Start, int64_t _ClientSession) override;
		void f_ResolveCredentials(KVXSdk::KVXChangeCallbackData_AuthenticationResolveCredentials const &_Data) override;
		void f_AnswerFinished() override;
		void f_StopChecks() override;
		mint f_GetUnfinished() const override;

		// The logins' directory, while one is open (tests).
		CLoginDirectory *f_GetDirectory() const noexcept
		{
			return m_pDirectory.get();
		}
		char const *f_GetInvariantFault() const override;

	private:
		enum EAuthentication : int32_t
		{
			EAuthentication_Accepted = 0,
			EAuthentication_Refused,
			EAuthentication_DirectoryUnreachable, // the name or the password could not be checked: no server could be asked
			EAuthentication_NotReadYet,           // the account's directory has not been read since the start
			EAuthentication_ServiceBindRefused,   // a server did not take the service's own bind, so the name could not be searched
			EAuthentication_NotChecked,           // the server answered the user's bind with a refusal that is not about the password
			EAuthentication_DirectoryError,       // a server answered the name's search with an error
			EAuthentication_Stopping,             // the service stops: the login was not checked
			EAuthentication_Internal,             // an exception of the service's own ended the check
			EAuthentication_Busy,                 // no place at the server within LoginQueueSeconds: not checked
			EAuthentication_Slow,                 // the server answered the service's other calls, not this one in time
		};

		struct CJob;
		enum class EJobKind
		{
			Password,
			Resolve,
			Windows
		};

		// Starts a login's look-up aside.
		void fp_StartJob(std::unique_ptr<CJob> _pJob);
		// The worker's step after a task: the next task, or the answer.
		void fp_Continue(std::unique_ptr<CJob> _pJob);
		// The answer to a look-up the directory could not answer (fg_IsDirectoryFailure), its refusal led by the kind.
		static EAuthentication fs_DirectoryFailure(EUniqueIdResult _Result, CStr const &_Failure, CStr &o_Refusal);
		// After the look-up: the table and the rules; Accepted when the password is to be checked next.
		EAuthentication fp_AfterLookup(CJob &_Job, CStr &o_Refusal);
		// After the password check.
		EAuthentication fp_AfterCheck(CJob &_Job, CStr &o_Refusal);
		void fp_AnswerPassword(CJob &_Job, EAuthentication _Result, CStr const &_Refusal);
		void fp_AnswerResolve(CJob &_Job, EAuthentication _Result, CStr const &_Refusal);
		void fp_AnswerWindows(CJob &_Job);
		// The logins' directory over the integration's connection lists, made at the first login after a
		// start (or after f_StopChecks).
		std::shared_ptr<CLoginDirectory> fp_Directory();

		bool fp_FindUserByGUID(CStr const &_GUIDText, CDirectoryUser &o_User);
		// A user the table lacks, or holds unpaired, on a directory no run since the start has read: not
		// unknown, only not read yet. The reason for the log, or "" when the directory was read.
		CStr fp_NotReadYet(bool _bFound, CDirectoryUser const &_User, mint _iServer);
		void fp_ReportException(char const *_pLead, CStr const &_Text);

		// One server step and its answer; the instance may be gone afterwards.
		void fp_Step(CProtocolInstance &_Instance, CWindowsLoginContext &_Context, int32_t _MessageType, uint8_t const *_pToken, mint _TokenLength);
		void fp_FinishWindowsProtocol(CProtocolInstance &_Instance, CWindowsLoginContext &_Context, CSSPIBytes const &_LastToken);
		// False when the thread is still impersonating after a step and cannot be reverted.
		bool fp_EnsureOwnIdentity();
		// The logged-in session; throws when there is none.
		KVXSdk::KVXSdkSession &fp_Session();

		ICIntegrationServices &m_Services;
		ICUserDirectory &m_Users;
		CPacketProtocol &m_Protocol;
		FMakeLookup m_fMakeLookup;
		FMakeServerContext m_fMakeContext;
		std::shared_ptr<CLoginDirectory> m_pDirectory;
		std::unique_ptr<CLoginChecks> m_pChecks;
	};

	std::unique_ptr<ICLoginHandlers> fg_MakeLoginHandlers(ICIntegrationServices &_Services, ICUserDirectory &_Users, CPacketProtocol &_Protocol);
}
