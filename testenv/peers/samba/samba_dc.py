#!/usr/bin/python3
"""Runs one instance of the tests' domain controller from the provisioned template.

A domain controller listens on fixed ports (LDAP 389, LDAPS 636, the KDC's 88 and 464), so each
instance gets a loopback address of its own: the first 127.0.0.N (N from 2) whose lock file this
runner can lock and whose ports are free. The lock is held for the instance's whole life, so test
programs and people starting instances at the same time never share an address. The instance runs
from a copy of the template in <root>/127.0.0.N (the previous holder's copy is wiped first), with an
smb.conf of its own that binds that address only and starts only the LDAP server and the KDC.

Reports on stdout, one line each:
    address 127.0.0.N     the address is taken and the copy made; the server is starting
    ready 127.0.0.N       the rootDSE answers on LDAP
    failed <reason>       the server ended or did not answer in time (the runner then ends)
The server's own output follows on stdout too. SIGTERM (or SIGINT, SIGHUP) stops the server, removes
the copy and ends the runner.

  samba_dc.py --template DIR [--root /tmp/vel-samba] [--strict] [--wait SECONDS]
--strict keeps the server's default refusal of simple binds over plain LDAP.
"""
import argparse
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

TCP_PORTS = (88, 389, 464, 636, 3268, 3269)
UDP_PORTS = (88, 464)

state = {"server": None, "folder": None, "lock": None}


class Stopped(Exception):
    """Raised by the signal handler: the main line stops the server (a handler that waited for the
    server itself would deadlock on the wait the main line is in)."""


def on_signal(*_):
    raise Stopped()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def ports_free(address):
    for kind, ports in ((socket.SOCK_STREAM, TCP_PORTS), (socket.SOCK_DGRAM, UDP_PORTS)):
        for port in ports:
            probe = socket.socket(socket.AF_INET, kind)
            # As the server binds: a connection of an earlier holder in TIME_WAIT is no obstacle.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
            except OSError:
                return False
            finally:
                probe.close()
    return True


def claim_address(root):
    """The first free 127.0.0.N with its lock file locked; the lock's file stays open."""
    os.makedirs(root, exist_ok=True)
    for n in range(2, 255):
        address = "127.0.0.%d" % n
        lock = open(os.path.join(root, address + ".lock"), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if ports_free(address):
            return address, lock
        lock.close()
    return None, None


def write_config(folder, address, strict):
    lines = [
        "[global]",
        "netbios name = DC1",
        "realm = SAMBA.TEST",
        "workgroup = SAMBA",
        "server role = active directory domain controller",
        # The /8 form: the address is on no interface of its own, only inside lo's network.
        "interfaces = %s/8" % address,
        "bind interfaces only = yes",
        "server services = ldap, kdc",
        "private dir = %s/private" % folder,
        "lock directory = %s/lock" % folder,
        "state directory = %s/state" % folder,
        "cache directory = %s/cache" % folder,
        "binddns dir = %s/bind-dns" % folder,
        "ncalrpc dir = %s/ncalrpc" % folder,
        "pid directory = %s/run" % folder,
        "winbindd socket directory = %s/winbindd" % folder,
        "ntp signd socket directory = %s/ntp_signd" % folder,
        "log file = %s/log.%%m" % folder,
    ]
    if not strict:
        lines.append("ldap server require strong auth = no")
    for sub in ("lock", "state", "cache", "bind-dns", "ncalrpc", "run"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    path = os.path.join(folder, "etc", "smb.conf")
    with open(path, "w") as f:
        f.write("\n\t".join(lines) + "\n")
    return path


def root_dse_answers(address):
    try:
        return subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "nettimeout=2", "-H", "ldap://" + address, "-s", "base", "-b", "",
                               "dnsHostName"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def group_members():
    """The other processes of this runner's process group: the server's workers outlive its root process
    for a moment after it ends, holding the instance's ports and files."""
    group, members = os.getpgrp(), []
    if group != os.getpid():
        # Not a group of its own (testenv/peers/launch.py starts it as one): the others are not its own.
        return members
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The fields after the command's closing parenthesis: state, parent, group.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def stop(code):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    server = state["server"]
    if server is not None and server.poll() is None:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    if server is not None:
        # Only then are the address and the copy given up (the next holder of the address wipes the copy).
        deadline = time.monotonic() + 10
        while group_members() and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in group_members():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    if state["folder"]:
        shutil.rmtree(state["folder"], ignore_errors=True)
    return code


def run(args):
    address, state["lock"] = claim_address(args.root)
    if address is None:
        say("failed no loopback address 127.0.0.2 to 127.0.0.254 has its ports free")
        return 1
    folder = os.path.join(args.root, address)
    shutil.rmtree(folder, ignore_errors=True)
    state["folder"] = folder
    subprocess.run(["cp", "-a", args.template, folder], check=True)
    config = write_config(folder, address, args.strict)
    say("address " + address)

    # Pre-forked workers, as a domain controller serves many connections at once: the single-process model
    # accepts one connection at a time and its listening queue holds about 12, so of 16 or more connections
    # opened at once the rest waited the client's 1 s SYN retry (16 at once: 4 waited; 20 Negotiate binds
    # at once took 1.15 s against 0.3-0.5 s pre-forked). The workers stay in this runner's process group
    # (--no-process-group), which a freeze stops whole.
    state["server"] = subprocess.Popen(["samba", "-i", "-M", "prefork", "--no-process-group", "-s", config], stdin=subprocess.PIPE)
    deadline = time.monotonic() + args.wait
    while not root_dse_answers(address):
        if state["server"].poll() is not None:
            say("failed the server ended with %d before it answered" % state["server"].returncode)
            return 1
        if time.monotonic() > deadline:
            say("failed no answer on ldap://%s within %.0f s" % (address, args.wait))
            return 1
        time.sleep(0.05)
    say("ready " + address)
    code = state["server"].wait()
    say("failed the server ended with %d" % code)
    return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--template", required=True)
    parser.add_argument("--root", default="/tmp/vel-samba")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--wait", type=float, default=120.0)
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(args.template, "complete")):
        say("failed the domain controller's template %s is missing or incomplete: run scripts/setup.sh" % args.template)
        return 1
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        code = run(args)
    except Stopped:
        code = 0
    return stop(code)


if __name__ == "__main__":
    sys.exit(main())
