#!/usr/bin/python3
"""Makes the tests' domain name (samba.test) resolve to one domain controller instance, as a domain's
name resolves to its controllers in every real domain, for as long as this runs.

The programs under Wine resolve names through the host (glibc: /etc/hosts first), and the service
under Wine's service manager is no child of the test, so the name goes into /etc/hosts: one line,
tagged, appended while a machine-wide lock is held. A name maps to one address at a time, and
instances run on addresses of their own (samba_dc.py), so the lock is held for this runner's whole
life: a second test that wants the name for its instance waits here until the first lets it go. Tests
that do not ask for the name are untouched (their instances answer on their own addresses; a search
that names the domain's partitions sends the domain-scope control and gets no references).

Lines of holders that were killed (they cannot remove their own) are removed by the next holder, which
holds the lock and so knows that no tagged line is anybody's. The file is changed in place (a bind
mount cannot be renamed over) and a line is only ever appended or cut from the end, so a reader sees
the file with or without it, never half of it.

Reports on stdout, one line each:
    waiting <name>             another runner holds the name; this one waits for it
    resolving <name> <address> the line is in and the name resolves to the address here
    failed <reason>            (the runner then ends)
SIGTERM (or SIGINT, SIGHUP) removes the line and ends the runner.

  domain_name.py --name samba.test --address 127.0.0.N [--root /tmp/vel-samba] [--wait SECONDS]
"""
import argparse
import fcntl
import os
import signal
import socket
import sys
import time

HOSTS = "/etc/hosts"
TAG = "# vel-test-domain-name"


class Stopped(Exception):
    pass


def on_signal(*_):
    raise Stopped()


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def without_tagged(text):
    return "".join(line for line in text.splitlines(True) if TAG not in line)


def remove_tagged():
    """Every tagged line out of the hosts file, cutting its end where that is all that changes."""
    with open(HOSTS, "r+") as f:
        old = f.read()
        new = without_tagged(old)
        if new == old:
            return
        if old.startswith(new):
            f.truncate(len(new.encode()))
        else:
            f.seek(0)
            f.write(new)
            f.truncate()


def add_line(address, name):
    with open(HOSTS, "r+") as f:
        old = f.read()
        line = "%s %s %s %d\n" % (address, name, TAG, os.getpid())
        if old and not old.endswith("\n"):
            line = "\n" + line
        f.seek(0, os.SEEK_END)
        # One write: a reader sees the line whole or not at all.
        f.write(line)


def resolves_to(name, address):
    try:
        return address in {info[4][0] for info in socket.getaddrinfo(name, 389, socket.AF_INET, socket.SOCK_STREAM)}
    except socket.gaierror:
        return False


def take_lock(root, name, wait):
    os.makedirs(root, exist_ok=True)
    lock = open(os.path.join(root, "domain-name.lock"), "a")
    deadline = time.monotonic() + wait
    said = False
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lock
        except OSError:
            pass
        if not said:
            say("waiting " + name)
            said = True
        if time.monotonic() > deadline:
            lock.close()
            return None
        time.sleep(0.2)


state = {"lock": None}


def run(args):
    state["lock"] = take_lock(args.root, args.name, args.wait)
    if state["lock"] is None:
        say("failed another test held the name %s for more than %.0f s" % (args.name, args.wait))
        return 1
    remove_tagged()
    add_line(args.address, args.name)
    if not resolves_to(args.name, args.address):
        say("failed %s does not resolve to %s after its line was added to %s" % (args.name, args.address, HOSTS))
        return 1
    say("resolving %s %s" % (args.name, args.address))
    while True:
        time.sleep(3600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--address", required=True)
    parser.add_argument("--root", default="/tmp/vel-samba")
    parser.add_argument("--wait", type=float, default=1800.0)
    args = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    try:
        code = run(args)
    except Stopped:
        code = 0
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    # Only the holder of the lock has a line in; the lock goes with the process, after the line.
    if state["lock"] is not None:
        remove_tagged()
    return code


if __name__ == "__main__":
    sys.exit(main())
