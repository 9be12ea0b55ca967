#!/usr/bin/env bash
# Runs the ctest suite under Wine with a warm wineserver. Extra arguments go to ctest.
# Exits non-zero when any test fails; ctest's summary is the last output.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
source "$VEL_ROOT/scripts/wine_server.sh"
# Files the service writes for its account alone (the mail spool holds initial passwords) get Unix
# mode 0750 from Wine's mapping of their DACL unless the umask takes the group's bits away; the
# wineserver sets the mode, so the umask is set before it starts.
umask 077

# Kerberos files for tests that run a realm without files of their own (the end-to-end programs that
# share this session; those in sessions of their own get theirs from scripts/own_wine_session.sh): Wine's
# Kerberos reads these from the environment the Wine session starts with, so the service under the
# service manager sees them too.
source "$VEL_ROOT/scripts/kerberos_files.sh"
vel_kerberos_files "$VEL_BUILD/kerberos/suite"
# The build's files are written out before the first test: a program that makes a file durable (the
# service's state file and mail spool: FlushFileBuffers, an fsync under Wine) otherwise waits behind
# the build's dirty pages, which these machines keep for up to 10 minutes (vm.dirty_expire_centisecs
# 60000): after a build from an empty cache the synchronisation's state-file stage took 33 s (0.7 s of
# processor) in a test, which then lost its server session and failed.
sync
# The server stays for the whole run (stopped at its end): the end-to-end suites in sessions of their
# own may leave this session without a program for minutes.
VEL_WINE_PERSIST=forever
vel_wine_up
trap vel_wine_down EXIT
cd "$VEL_BUILD" || exit 1
# What ctest may run at once: a test takes one of the "cores", an end-to-end suite that runs in a Wine
# session of its own takes one of the "wine_sessions" instead (e2e/CMakeLists.txt). Those suites wait
# on their peers and the service much of the time, so two of them run beside a full set of the others
# (made RUN_SERIAL in e2e/CMakeLists.txt, they would run alone all the same). Two at a time they are the
# longest path of a two-core run (56 minutes of suites in the fresh machine's cold run, whose tests took
# 30.4); VEL_WINE_SESSIONS=3 runs three, which no whole two-core run has measured yet (the service suite
# alone used 103 processor-seconds in 267 s at a load of 43-50: not only waiting). The AD suite takes
# two cores besides (at least two are offered, so that it runs on one core too).
sessions="${VEL_WINE_SESSIONS:-2}"
((sessions >= 1)) || sessions=1
cat >"$VEL_BUILD/test_resources.json" <<EOF
{"version": {"major": 1, "minor": 0},
 "local": [{"cores": [{"id": "all", "slots": $((VEL_JOBS > 2 ? VEL_JOBS : 2))}], "wine_sessions": [{"id": "own", "slots": $sessions}]}]}
EOF
# ctest reads the file the build names (CTEST_RESOURCE_SPEC_FILE in CMakeLists.txt).
ctest --output-on-failure -j "$((VEL_JOBS + sessions))" "$@"
