#pragma once

// The platform LDAP client's socket reads, bounded to slices of mc_ClientReadSliceBytes.
//
// Why: Wine 8's client (the directory library built into wldap32) reads a message as soon as its header
// has come: it allocates the length the header announces (up to 4 GB) and asks the socket for all the
// rest in one recv. Wine's recv first writes to every page of the buffer it is given
// (virtual_check_buffer_for_write in ntdll's socket code), before it looks at the socket. A message that
// announces 2 GB and never brings them therefore made the process commit all 2 GB, page by page (20-100
// MB/s on these machines), and its connection, shut down when the call was given up, let go only once
// the last page was written: the recv had not yet reached the socket (measured: the thread's program
// counter in that loop of ntdll.so, over a 2 GB anonymous mapping, 0x7fffe pages to go).
//
// So wldap32's own calls of ws2_32's recv go through fg_SlicedRecv, which asks for at most a slice. The
// client reads a message that arrives in parts anyway (each short read leaves it waiting for the socket
// again), so a slice is one more such part: a message longer than a slice costs one more wait that
// returns at once. What the announced length costs is then the address space alone; the pages written
// are those the data filled, and a slice.
//
//   process:   fg_BoundClientReads()  (once, before the first handle; CLDAPConnection's constructor)
//   wldap32:   recv(socket, buffer, 2 GB, 0) --> fg_SlicedRecv --> ws2_32 recv(socket, buffer, 64 KB, 0)
//
// Only wldap32's import is replaced: the service's own sockets (SMTP, the server session) read as before.

#include <cstdint>

namespace NAuthIntegration
{
	// A read of the client asks the socket for at most this much.
	inline constexpr int mc_ClientReadSliceBytes = 64 * 1024;

	// Puts the slices in place (once per process; later calls only answer). False where the client does not
	// import recv by name from ws2_32 (another platform's client): its reads are then left as they are.
	bool fg_BoundClientReads() noexcept;

	// Reads of the client that asked for more than a slice, since the process started.
	int64_t fg_GetSlicedClientReads() noexcept;
}
