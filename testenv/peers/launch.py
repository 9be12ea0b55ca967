#!/usr/bin/python3
"""Runs one Linux peer for a test program running under Wine, tied to a TCP lease.

A Wine program can start a Linux process but gets no handle it can wait on or kill. So the
test opens a listening "lease" socket and starts this launcher, which connects to it, starts
the peer in its own process group and reports on the lease:
    hello <token> <s>  at once: the token it was given (the test takes no other connection for
                    its lease: any program on the machine may connect to a loopback port) and
                    the seconds from the launcher's start (the fork in the Wine program) to
                    its connection
    pid <n>         once the peer runs
    exit <code>     when the peer ends by itself (negative: the signal that ended it)
and takes orders from it, one per line:
    term [<s>]      SIGTERM to the peer's group, SIGKILL <s> seconds later (3 when not given) if
                    its leader is still there: a peer that winds down in steps of its own (a domain
                    controller's runner removes its copy of the domain) is given the time it needs
    kill            SIGKILL to the peer's group at once
    ports           answered "ports <p> <p> ...": the TCP ports on which processes of the peer's
                    group listen right now (none yet: "ports"), read from /proc, so that a fixture
                    knows the port its peer bound (port 0 included) and that it is its peer, not
                    another program, that listens there
When the lease closes (the fixture is destroyed, or the test process dies or crashes), the peer
is stopped as by "term" and the launcher ends. The command comes as hex of its UTF-8 text, run
by /bin/sh -c, so no quoting rule of the Windows command line can change it.
"""
import argparse
import os
import selectors
import signal
import socket
import subprocess
import sys
import time


def live_members(pgid):
    """Processes of the group that are not zombies, read from /proc."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            # pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[2]) == pgid and fields[0] != "Z":
                members.append(int(name))
        except (OSError, ValueError, IndexError):
            continue
    return members


def group_gone(pgid, seconds):
    """Waits until no live process of the group is left, at most `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not live_members(pgid):
            return True
        time.sleep(0.02)
    return False


def listening_ports(pgid):
    """TCP ports in LISTEN state whose sockets belong to processes of the group, in fd order."""
    inodes = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            # pid (comm) state ppid pgrp ...: comm may hold blanks and parentheses.
            if int(stat[stat.rfind(")") + 2:].split()[2]) != pgid:
                continue
            fds = sorted(os.listdir("/proc/%s/fd" % name), key=int)
        except (OSError, ValueError, IndexError):
            continue
        for fd in fds:
            try:
                target = os.readlink("/proc/%s/fd/%s" % (name, fd))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] not in inodes:
                inodes.append(target[8:-1])
    listening = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A":
                listening[fields[9]] = int(fields[1].rsplit(":", 1)[1], 16)
    ports = []
    for inode in inodes:
        port = listening.get(inode)
        if port is not None and port not in ports:
            ports.append(port)
    return ports


class Peer:
    """The peer's process, the leader of its own group, never reaped before the launcher ends: while
    its zombie holds the process id, the group's id cannot pass to another program's processes, so
    an order that comes after the peer has ended (a stop, the lease closing minutes later) reaches
    its own group or nobody. The machines' pid_max is 32,768 and tests start thousands of programs:
    a reaped leader's id came round again within minutes, to whatever group then had it."""

    def __init__(self, proc):
        self.proc = proc
        self.pid = proc.pid
        self.code = None

    def exit_code(self):
        """The exit code once the leader has ended (negative: the signal), else None; not reaped."""
        if self.code is None:
            try:
                info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                info = None
            if info is not None:
                self.code = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        return self.code

    def reap(self):
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        self.proc.returncode = self.code


def stop_group(peer, sig, grace):
    try:
        os.killpg(peer.pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while peer.exit_code() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if peer.exit_code() is None:
        try:
            os.killpg(peer.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        while peer.exit_code() is None:
            time.sleep(0.02)
    # The leader is gone; its children (a server a shell started) may still be closing.
    if not group_gone(peer.pid, grace or 2):
        try:
            os.killpg(peer.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        group_gone(peer.pid, 2)


def seconds_since_start():
    """Seconds since this process started (the fork in the Wine program), from /proc."""
    try:
        with open("/proc/self/stat") as f:
            stat = f.read()
        started = int(stat[stat.rfind(")") + 2:].split()[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            return float(f.read().split()[0]) - started
    except (OSError, ValueError, IndexError):
        return -1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lease", type=int, required=True)
    parser.add_argument("--cmd-hex", required=True)
    parser.add_argument("--log", default="")
    parser.add_argument("--cwd", default="")
    parser.add_argument("--token", default="")
    args = parser.parse_args()
    command = bytes.fromhex(args.cmd_hex).decode("utf-8")
    # A session of our own: a runner that kills the test's process group on a time-out must not
    # take the launcher with it, or the peer would outlive the test; the lease still ends us.
    try:
        os.setsid()
    except OSError:
        pass

    # One attempt: a refusal means the test gave up its lease (a port that another lease may take).
    lease = socket.create_connection(("127.0.0.1", args.lease), timeout=30)
    lease.settimeout(None)
    lease.sendall(b"hello %s %.2f\n" % (args.token.encode(), seconds_since_start()))
    out = open(args.log, "ab") if args.log else subprocess.DEVNULL
    proc = subprocess.Popen(["/bin/sh", "-c", command], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            cwd=args.cwd or None)
    lease.sendall(b"pid %d\n" % proc.pid)
    peer = Peer(proc)

    sel = selectors.DefaultSelector()
    sel.register(lease, selectors.EVENT_READ)
    pending = b""
    reported = False
    while True:
        if not reported and peer.exit_code() is not None:
            code = peer.exit_code()
            try:
                lease.sendall(b"exit %d\n" % code)
            except OSError:
                break
            reported = True
        events = sel.select(timeout=0.05)
        if not events:
            continue
        try:
            data = lease.recv(4096)
        except OSError:
            data = b""
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            order = line.strip()
            if order == b"kill":
                stop_group(peer, signal.SIGKILL, 0)
            elif order == b"term" or order.startswith(b"term "):
                try:
                    grace = float(order[5:]) if len(order) > 5 else 3.0
                except ValueError:
                    grace = 3.0
                stop_group(peer, signal.SIGTERM, max(0.0, grace))
            elif order == b"ports":
                ports = listening_ports(peer.pid) if peer.exit_code() is None else []
                try:
                    lease.sendall(("ports" + "".join(" %d" % port for port in ports) + "\n").encode())
                except OSError:
                    break
    stop_group(peer, signal.SIGTERM, 3)
    peer.reap()
    return 0


if __name__ == "__main__":
    sys.exit(main())
