#pragma once

// The server gate's probe (server_gate.h) and the gate the service makes for each "LDAPServer" node.
//
// A probe asks the server one cheap question on a fresh connection of its own, unbound: its root DSE (the
// base entry "", which every LDAP server lets anyone read), bounded by the seconds the gate gives and ended at
// once by the gate's stop handle. Any answer counts, an error result too: the server is there. A connection
// that is refused or dropped at once is not silence (the server is down, and says so at once to every login);
// only no answer within the time is. The probe's connection has a gate of its own without a probe, so that
// neither its calls nor its time-outs count against the server's gate: only its verdict does.

#include "authintegration/ldap/ldap_connection.h"
#include "authintegration/ldap/server_gate.h"

namespace NAuthIntegration
{
	// One probe of the server the settings name.
	CServerGate::EProbe fg_ProbeRootDSE(CRegistryPreserve const &_Settings, HANDLE _hStop, double _Seconds, CStr &o_Failure);

	// The gate of an "LDAPServer" node (ConcurrentLoginChecks, LoginQueueSeconds), deciding by fg_ProbeRootDSE.
	CServerGatePtr fg_MakeServerGate(CRegistryPreserve const &_Node);

	// The owner of these connections is done with their gates (server_gate.h, f_Retire): before the
	// connections go, so that no probe outlives them and no line reaches a log that goes with them.
	void fg_RetireGates(CLDAPPrimaryList const &_Connections);
	void fg_RetireGates(CLDAPSecondaryList const &_Connections);
}
