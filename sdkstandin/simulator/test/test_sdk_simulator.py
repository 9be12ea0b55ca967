#!/usr/bin/python3
"""The simulated server on its own, as real processes on 127.0.0.1 (no Wine): every answered change
is in its store after a kill -9 and a restart, the bytes a change writes do not grow with the size of
the server, files that are not a store are refused and left as they were, a full store refuses the
change and the server goes on, and the answers on the wire stay what the stand-in library reads.

wire_transcript.json holds requests and the exact lines the simulator answered before its store was
replaced; the same requests must still get the same bytes.

    /usr/bin/python3 sdkstandin/simulator/test/test_sdk_simulator.py      (ctest: sdkstandin.test_sdk_simulator)

SIMULATOR=<script> runs the tests against another simulator script (an older one, to see what it fails).
"""
import hashlib
import json
import select
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.environ.get("SIMULATOR", os.path.join(os.path.dirname(HERE), "sdk_simulator.py"))
PYTHON = "/usr/bin/python3"
START_SECONDS = 60.0
SDK_VERSION = 0x7103
IDENTIFIER = "corvane.authintegration"
PAIRING = IDENTIFIER + ".settings/LDAPGUID/LDAPGUID"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.0f s" % (what, seconds))
        time.sleep(0.02)


class SimProcess:
    """One simulator process on a free port over a state file; killed at the end of the test."""

    def __init__(self, state, log):
        self.state = state
        self.log_path = log
        self.port = free_port()
        self.process = None

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([PYTHON, SIMULATOR, "serve", "--port", str(self.port), "--state", self.state],
                                            stdout=log, stderr=subprocess.STDOUT)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("simulator ended with %s: %s" % (self.process.returncode, self.log()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for(ready, START_SECONDS, "simulator listening")
        return self

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=START_SECONDS)

    def restart(self):
        self.kill()
        return self.start()

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def written_bytes(self):
        """Bytes the process has handed to write calls so far (the kernel's count)."""
        with open("/proc/%d/io" % self.process.pid) as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
        raise AssertionError("no wchar in /proc/%d/io" % self.process.pid)


class Connection:
    """One client connection: control requests and SDK calls; callback lines are collected aside."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=START_SECONDS)
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.socket.makefile("rb")
        self.events = []
        self.next_id = 1

    def close(self):
        self.reader.close()
        self.socket.close()

    def line(self, text):
        """Sends one line; the lines that came back up to the answer (callbacks first)."""
        self.socket.sendall(text.encode("utf-8") + b"\n")
        lines = []
        while True:
            raw = self.reader.readline()
            if not raw:
                raise ConnectionError("the simulator closed the connection after %s" % text[:200])
            lines.append(raw.decode("utf-8").rstrip("\n"))
            if not lines[-1].startswith('{"event"'):
                return lines

    def request(self, message):
        lines = self.line(json.dumps(message, separators=(",", ":")))
        self.events += [json.loads(line) for line in lines[:-1]]
        return json.loads(lines[-1])

    def control(self, name, /, **fields):
        return self.request(dict(control=name, **fields))

    def ok(self, name, /, **fields):
        answer = self.control(name, **fields)
        if answer.get("ok") is not True:
            raise AssertionError("%s refused: %s" % (name, answer))
        return answer

    def call(self, name, *args):
        self.next_id += 1
        return self.request({"id": self.next_id, "call": name, "args": list(args)})

    def result(self, name, *args):
        answer = self.call(name, *args)
        if answer.get("code") != 0:
            raise AssertionError("%s failed: %s" % (name, answer))
        return answer["result"]

    def open_session(self, user="sdk", password="pw"):
        self.ok("add_user", name=user, password=password)
        return self.result("SessionOpen", "db", user, password, SDK_VERSION, "", None)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def properties(name, email="", groups=()):
    return [name, "", "", email, 0, 1, 1, -1, "", list(groups)]


class SimTestCase(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="sim-test-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.state_path = os.path.join(self.folder, "state.db")
        self.sim = self.new_sim(self.state_path)

    def new_sim(self, state_path):
        sim = SimProcess(state_path, os.path.join(self.folder, "simulator.log"))
        self.addCleanup(sim.kill)
        return sim

    def connect(self, sim=None):
        connection = Connection((sim or self.sim).port)
        self.addCleanup(connection.close)
        return connection

    def assert_consistent(self, connection, step=""):
        answer = connection.ok("check")
        self.assertEqual(answer["fault"], "", "after %s" % step)

    @staticmethod
    def kept_state(connection):
        """The state without what ends with the process (the channels of its sessions)."""
        state = connection.ok("state")["state"]
        state["channels"] = {}
        return state


class StoreTests(SimTestCase):
    def test_every_kind_of_change_is_kept_through_a_kill(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        group = c.result("ResourceGroupCreate", ["Sales", "", 0])
        # Each step changes another part of the state (or fails and must change nothing); after each one
        # the store must hold exactly what memory holds.
        steps = [
            ("create a resource", lambda: c.result("ResourceCreate", properties("Ann \u00e4\udc80", "ann@example.test"), "pw", 0)),
            ("change its properties", lambda: c.result("ResourceSetProperties", 1, properties("Ann", groups=[group]), "new")),
            ("set its custom value", lambda: c.result("ResourceSetCustomSettingsValue", 0, 1, IDENTIFIER, PAIRING, [True, False, "R1VJRA=="])),
            ("lock it", lambda: c.result("ResourceChangeLockFlags", 1, 0, 2)),
            ("rename the group", lambda: c.result("ResourceGroupSetProperties", group, ["Sales (old)", "x", 3])),
            ("register a definition", lambda: c.result("GlobalRegisterCustomSettings", IDENTIFIER, "definition")),
            ("set a global value", lambda: c.result("GlobalSetCustomSettingsValue", 0, IDENTIFIER, "g/map", [False, False, "map"])),
            ("add files", lambda: c.result("VersionControlInit", "C:/vc") or c.result(
                "VersionControlAddFiles", [[[["SDK/a.txt", []], "", "aGVsbG8="], [["SDK/b/c.bin", []], "", "AAEC"]], "comment", 0, 0])),
            ("delete a folder", lambda: c.result("VersionControlDeleteFiles", [[["SDK/b", []]], "c", 0, 0])),
            ("register the channel", lambda: c.result("CommunicationChannelRegister", IDENTIFIER, 3, "AQAAAAEAAAA=", "EXAMPLE")),
            ("open a client", lambda: c.ok("open_client")),
            ("send it a packet", lambda: c.result("CommunicationChannelSendPacket", IDENTIFIER, 1000, ["CQgH", 1])),
            ("take its inbox", lambda: c.ok("client_inbox", client=1000)),
            ("echo into the inbox", lambda: c.ok("client_echo", client=1000, channel=IDENTIFIER, packet="AQ==")),
            ("end a protocol", lambda: c.result("AuthenticationIntegrationProtocolEnded", IDENTIFIER, "AAEC", 1, 1000)),
            ("ask a resolution", lambda: c.ok("resolve_credentials", channel=IDENTIFIER, account="DOM\\ann", password="pw")),
            ("end the resolution", lambda: c.result("AuthenticationResolveCredentialsEnded", 1, "DOM\\ann", 1, "")),
            ("force an error later", lambda: c.ok("force_error", call="ResourceEnum", code=26, after=1, times=2)),
            ("a call let through", lambda: c.result("ResourceEnum")),
            ("a forced failure", lambda: self.assertEqual(c.call("ResourceEnum")["code"], 26)),
            ("take the last forced failure back", lambda: c.ok("force_error", call="ResourceEnum", code=26, times=0)),
            ("the call goes through again", lambda: c.result("ResourceEnum")),
            ("set server values", lambda: [c.ok("set", key=k, value=v) for k, v in
                                           (("databases", ["db"]), ("url_base", "corvane://x/"), ("refused_services", 0))]),
            ("add resources", lambda: c.ok("add_resources", count=5, prefix="p")),
            ("add a resource by control", lambda: c.ok("add_resource", name="Bob", lock_flags=1, password="pw", groups=[group])),
            ("set a resource value by control", lambda: c.ok("set_resource_custom", id=2, identifier=IDENTIFIER, path=PAIRING, value="QUJD")),
            ("set a global value by control", lambda: c.ok("set_global_custom", identifier=IDENTIFIER, path="g/p", value="v", flag1=True)),
            ("set a default", lambda: c.ok("set_default", identifier=IDENTIFIER, path="d/p", value="Unset")),
            ("put a file", lambda: c.ok("vc_put", path="/x/y.txt", content="aGk=")),
            ("refuse a path", lambda: c.ok("vc_refuse", path="x/z.txt")),
            ("refuse no more", lambda: c.ok("vc_refuse", path="x/z.txt", code=0)),
            ("add a group by control", lambda: c.ok("add_group", name="Ops")),
            ("unregister the definition", lambda: c.result("GlobalUnregisterCustomSettings", IDENTIFIER)),
        ]
        for name, step in steps:
            with self.subTest(step=name):
                step()
                self.assert_consistent(c, name)
        before = self.kept_state(c)

        self.sim.restart()
        after = self.connect()
        self.assertEqual(self.kept_state(after), before)
        self.assert_consistent(after, "the restart")
        # The next ids go on from where they were.
        after.open_session("other", "pw2")
        self.assertEqual(after.result("ResourceCreate", properties("next"), "", 0), before["next_resource"])

    def test_answered_changes_survive_a_kill_in_the_middle_of_a_run(self):
        self.sim.start()
        writer = self.connect()
        writer.open_session()
        answered = []  # (id, value) of every creation and custom value the server answered
        stop = threading.Event()

        def write():
            try:
                for i in range(100000):
                    if stop.is_set():
                        return
                    rid = writer.result("ResourceCreate", properties("r%d" % i), "", 0)
                    writer.result("ResourceSetCustomSettingsValue", 0, rid, IDENTIFIER, PAIRING, [True, False, "v%d" % i])
                    answered.append((rid, "v%d" % i))
            except (OSError, ConnectionError, ValueError):
                pass  # the server went away under us

        thread = threading.Thread(target=write)
        thread.start()
        try:
            wait_for(lambda: len(answered) >= 300, 120, "300 answered changes")
            self.sim.kill()
        finally:
            stop.set()
            thread.join(timeout=START_SECONDS)

        self.sim.start()
        c = self.connect()
        state = c.ok("state")["state"]
        for rid, value in answered:
            resource = state["resources"].get(str(rid))
            self.assertIsNotNone(resource, "answered resource %d lost" % rid)
            self.assertEqual(resource["custom"][IDENTIFIER][PAIRING][2], value)
        self.assertGreater(state["next_resource"], max(int(k) for k in state["resources"]))
        self.assert_consistent(c, "the restart")

    def test_bytes_written_by_a_change_do_not_grow_with_the_server(self):
        self.sim.start()
        c = self.connect()
        c.open_session()

        def bytes_per_creation(budget=None, count=1000):
            # Over many creations: one alone may split a page or land on a checkpoint of the log. Past
            # the budget the answer is known (a store that rewrites everything would take hours here).
            before = self.sim.written_bytes()
            for i in range(count):
                c.result("ResourceCreate", properties("n%d" % i, "n@example.test"), "pw", 0)
                written = self.sim.written_bytes() - before
                if budget is not None and written > budget * count:
                    return written / (i + 1)
            return written / count

        c.ok("add_resources", count=1000)
        small = bytes_per_creation()
        c.ok("add_resources", count=30000)
        large = bytes_per_creation(budget=small * 1.5)
        self.assertLessEqual(large, small * 1.5, "bytes per creation: %d at 1,000 resources, %d at 32,000" % (small, large))

    def test_a_full_store_refuses_the_change_and_the_server_goes_on(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.ok("add_resources", count=20)
        c.ok("store_limit", pages=c.ok("store_limit", pages=0)["store"]["pages"])
        refused = None
        for i in range(2000):
            before = c.ok("state")["state"]
            answer = c.call("ResourceCreate", properties("filler %d %s" % (i, "x" * 200)), "", 0)
            if answer["code"] != 0:
                refused = answer
                break
        self.assertIsNotNone(refused, "the store never filled up")
        self.assertEqual(refused["code"], 12)
        self.assertIn("could not keep the change", refused["error"])
        self.assertIn("full", refused["error"])
        self.assertEqual(c.ok("state")["state"], before, "the refused creation stayed in memory")
        self.assert_consistent(c, "a refused creation")
        control = c.control("add_resource", name="x" * 4000)
        self.assertEqual(control["ok"], False)
        self.assertIn("the store refused the change", control["error"])
        self.assertEqual(c.ok("state")["state"], before)
        # Reads still work; once there is room again, so do changes.
        self.assertEqual(len(c.result("ResourceEnum")[0]), len(before["resources"]))
        c.ok("store_limit", pages=0)
        rid = c.result("ResourceCreate", properties("after"), "", 0)
        self.assertEqual(rid, before["next_resource"])
        kept = self.kept_state(c)
        self.sim.restart()
        self.assertEqual(self.kept_state(self.connect()), kept)

    def test_a_call_that_fails_half_way_changes_nothing(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.result("VersionControlInit", "C:/vc")
        before = self.kept_state(c)
        cases = [
            # The first file is fine, the second is not Base64: neither may stay.
            ("VersionControlAddFiles", [[[[["a.txt", []], "", "aGk="], [["b.txt", []], "", "not base64!"]], "c", 0, 0]]),
            ("ResourceGroupSetProperties", [1, ["only two", "items"]]),
            ("ResourceSetCustomSettingsValue", [0, 77, IDENTIFIER, PAIRING, [True, False, "v"]]),
            ("GlobalSetCustomSettingsValue", [0, IDENTIFIER, "p", [True, "no text"]]),
        ]
        for name, args in cases:
            with self.subTest(call=name):
                answer = c.call(name, *args)
                self.assertNotEqual(answer["code"], 0, answer)
                self.assertEqual(self.kept_state(c), before)
                self.assert_consistent(c, name)
        self.assertEqual(c.result("ResourceEnum"), [[]], "the connection must go on after a refused call")

    def test_reads_do_not_write_the_store(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.ok("timing", reset=True)
        for i in range(5):
            c.result("ResourceCreate", properties("r%d" % i), "", 0)
        for i in range(20):
            c.result("ResourceGetProperties", 1 + i % 5)
            c.result("ResourceEnum")
        timing = c.ok("timing")["timing"]
        self.assertEqual(timing["store_commits"], 5)
        self.assertEqual(timing["requests"], 5 + 40 + 1)


class StoreFileTests(SimTestCase):
    def other_sqlite(self, path):
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE notes (text TEXT)")
        db.commit()
        db.close()

    def newer_store(self, path):
        sim = self.new_sim(path).start()
        sim.kill()
        db = sqlite3.connect(path)
        db.execute("PRAGMA user_version=99")
        db.commit()
        db.close()

    def test_files_that_are_not_a_store_are_refused_and_left_alone(self):
        cases = [
            ("garbage", lambda p: write_file(p, b"hello\x00world"), "not a store of the simulated server"),
            ("former JSON state", lambda p: write_file(p, b'{\n "users": {}\n}\n'), "former JSON store"),
            ("another program's SQLite file", self.other_sqlite, "another program"),
            ("a newer simulator's store", self.newer_store, "newer simulator"),
        ]
        for name, make, text in cases:
            with self.subTest(file=name):
                path = os.path.join(self.folder, name.replace(" ", "_").replace("'", ""))
                make(path)
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                result = subprocess.run([PYTHON, SIMULATOR, "serve", "--port", str(free_port()), "--state", path],
                                        capture_output=True, text=True, timeout=START_SECONDS)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(text, result.stderr)
                self.assertIn(path, result.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, "the refused file was changed")

    def test_a_store_in_use_is_refused_to_a_second_simulator(self):
        self.sim.start()
        c = self.connect()
        c.ok("add_resource", name="first")
        result = subprocess.run([PYTHON, SIMULATOR, "serve", "--port", str(free_port()), "--state", self.state_path],
                                capture_output=True, text=True, timeout=START_SECONDS)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("in use by another simulator", result.stderr)
        c.ok("add_resource", name="second")
        self.assertEqual(len(c.ok("state")["state"]["resources"]), 2)
        self.assert_consistent(c, "a refused second simulator")

    def test_dump_prints_the_stored_state(self):
        self.sim.start()
        c = self.connect()
        c.ok("add_resource", name="Ann")
        c.ok("add_group", name="Ops")
        kept = self.kept_state(c)
        self.sim.kill()
        result = subprocess.run([PYTHON, SIMULATOR, "dump", "--state", self.state_path], capture_output=True, text=True, timeout=START_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), kept)


class ControlTests(SimTestCase):
    def test_counts_agree_with_the_state(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        rows = [("plain", 0, None), ("paired", 0, "QUJD"), ("paired and locked", 2, "QUJD"), ("one character", 0, "x"),
                ("locked", 3, None), ("other lock bit", 1, "QUJD")]
        for name, lock, value in rows:
            rid = c.ok("add_resource", name=name, lock_flags=lock)["id"]
            if value is not None:
                c.ok("set_resource_custom", id=rid, identifier=IDENTIFIER, path=PAIRING, value=value)
        c.ok("add_group", name="g1")
        c.ok("add_group", name="g2")
        prefix = "sdk/plugins/%s/" % IDENTIFIER
        for path in ("SDK/Plugins/%s/a.txt" % IDENTIFIER, "sdk/PLUGINS/%s/x/b.bin" % IDENTIFIER.upper(), "SDK/Plugins/other/c", "top.txt"):
            c.ok("vc_put", path=path, content="aGk=")
        c.result("CommunicationChannelRegister", IDENTIFIER, 3, "", "d")

        counts = c.ok("counts", prefix=prefix)["counts"]
        # The same figures from the whole state, the way a test of a small server reads them.
        state = c.ok("state")["state"]
        resources = state["resources"].values()
        locked = [r for r in resources if r["lock_flags"] & 2]
        paired = [r for r in resources if not r["lock_flags"] & 2
                  and len(r["custom"].get(IDENTIFIER, {}).get(PAIRING, [True, False, ""])[2]) > 1]
        self.assertEqual(counts, {"resources": 6, "locked": len(locked), "paired": len(paired), "groups": 2, "channels": [IDENTIFIER],
                                  "vc_files": 4, "vc_files_under_prefix": sum(p.lower().startswith(prefix) for p in state["vc_files"])})
        self.assertEqual((len(locked), len(paired), counts["vc_files_under_prefix"]), (2, 2, 2))

    def test_call_seconds_follow_the_calls_by_name(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.ok("add_resource", name="a")
        for _ in range(3):
            c.result("ResourceEnum")
        c.result("ResourceGroupEnum")
        self.assertNotEqual(c.call("ResourceGetProperties", 999999)["code"], 0)  # an error answer is a call too
        calls = c.ok("calls")["calls"]
        seconds = c.ok("call_seconds")["seconds"]
        self.assertEqual(sorted(seconds), sorted(calls))
        self.assertEqual(calls["ResourceEnum"], 3)
        for name, value in seconds.items():
            self.assertGreater(value, 0.0, name)
        c.ok("writes", reset=True)
        self.assertEqual((c.ok("calls")["calls"], c.ok("call_seconds")["seconds"]), ({}, {}))

    def test_call_gaps_are_the_quiet_time_before_each_call(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.ok("call_gaps", reset=True)
        c.result("ResourceEnum")  # the first call after a control has no gap of its own
        for _ in range(5):
            time.sleep(0.004)
            c.result("ResourceGroupEnum")
        for _ in range(5):
            c.result("ResourceEnum")
        gaps = c.ok("call_gaps", reset=True)["gaps"]
        self.assertEqual(sorted(gaps), ["ResourceEnum", "ResourceGroupEnum"])
        paced, unpaced = gaps["ResourceGroupEnum"], gaps["ResourceEnum"]
        self.assertEqual((paced["count"], unpaced["count"]), (5, 5))
        self.assertGreaterEqual(paced["median"], 0.004)
        self.assertLess(unpaced["median"], paced["median"])
        for figures in (paced, unpaced):
            self.assertLessEqual(figures["p25"], figures["median"])
            self.assertLessEqual(figures["median"], figures["p75"])
        self.assertEqual(c.ok("call_gaps")["gaps"], {})

    def test_state_parts(self):
        self.sim.start()
        c = self.connect()
        c.open_session()
        c.result("AuthenticationIntegrationProtocolEnded", IDENTIFIER, "", 0, 1000)
        answer = c.line('{"control":"state","parts":["protocol_ends","next_request"]}')[-1]
        self.assertEqual(answer, '{"ok":true,"state":{"protocol_ends":[{"channel":"%s","key":"","resource":0,"client":1000}],'
                                 '"next_request":1}}' % IDENTIFIER)
        for bad in (["nothing"], "protocol_ends", [1]):
            with self.subTest(parts=bad):
                self.assertEqual(c.control("state", parts=bad)["ok"], False)

    def test_the_check_names_what_the_store_lacks(self):
        self.sim.start()
        c = self.connect()
        c.ok("persist", on=False)
        rid = c.ok("add_resource", name="memory only")["id"]
        fault = c.ok("check")["fault"]
        self.assertIn("resources %d: the store holds (absent)" % rid, fault)
        c.ok("persist", on=True)
        self.assert_consistent(c, "persist on")
        kept = self.kept_state(c)
        self.sim.restart()
        self.assertEqual(self.kept_state(self.connect()), kept)

    def test_an_inbox_read_can_wait_for_the_answer(self):
        # A client that waits for its answer asks once: the read returns the packet that arrives while it
        # waits (sent on another connection), and an empty inbox when nothing came in time.
        self.sim.start()
        service = self.connect()
        service.open_session()
        service.result("CommunicationChannelRegister", IDENTIFIER, 3, "", "d")
        client = self.connect()
        cid = client.ok("open_client")["client"]
        self.assertEqual(client.ok("client_inbox", client=cid, wait=0.2)["packets"], [])

        answer = {}
        reader = threading.Thread(target=lambda: answer.update(client.ok("client_inbox", client=cid, wait=30)))
        reader.start()
        time.sleep(0.3)
        self.assertTrue(reader.is_alive(), "the read did not wait")
        service.result("CommunicationChannelSendPacket", IDENTIFIER, cid, ["CQgH", 1])
        reader.join(30)
        self.assertEqual([p["packet"] for p in answer["packets"]], ["CQgH"])
        self.assertEqual(client.ok("client_inbox", client=cid)["packets"], [])
        # What a slow login is explained by: its client's steps in order, newest last.
        client.ok("client_send", client=cid, channel=IDENTIFIER, packet="CQgH")
        events = [e for e in client.ok("client_events")["events"] if e[1] == cid]
        self.assertEqual([e[2] for e in events], ["opened", "answered by the service", "read 1 packets", "sent to the service"])
        self.assertEqual(sorted(events, key=lambda e: -e[0]), events)


    def test_a_delayed_call_waits_without_holding_the_server(self):
        # The delay is the call's alone: a control on another connection is answered while it waits,
        # and the call is carried out after it (a run's creations take a known least time).
        self.sim.start()
        control = self.connect()
        self.assertEqual(control.ok("call_delay", call="ResourceCreate", seconds=0.6)["call_delays"], {"ResourceCreate": 0.6})
        self.assertFalse(control.request({"control": "call_delay", "call": "ResourceCreate", "seconds": 61})["ok"])
        service = self.connect()
        service.open_session()
        created = {}
        started = time.perf_counter()
        caller = threading.Thread(target=lambda: created.update(id=service.result("ResourceCreate", properties("slow"), "", 0),
                                                                 seconds=time.perf_counter() - started))
        caller.start()
        time.sleep(0.1)
        asked = time.perf_counter()
        control.ok("counts")
        self.assertLess(time.perf_counter() - asked, 0.3, "the control waited for the delayed call")
        names = lambda: [line.split("|")[2] for line in control.ok("summary")["lines"] if line.startswith("R|")]
        self.assertNotIn("slow", names(), "carried out before its delay")
        caller.join(30)
        self.assertGreaterEqual(created["seconds"], 0.6)
        self.assertIn("slow", names())
        # Taken back: answered at once again.
        control.ok("call_delay", call="*", seconds=0)
        started = time.perf_counter()
        service.result("ResourceCreate", properties("quick"), "", 0)
        self.assertLess(time.perf_counter() - started, 0.5)

    def test_a_lost_answer_is_a_call_carried_out_and_never_answered(self):
        self.sim.start()
        control = self.connect()
        # One let through, then two lost; the one after them is answered again.
        for then, expect_dropped in (("silence", False), ("drop", True)):
            with self.subTest(then=then):
                control.ok("lose_answer", call="ResourceCreate", after=1, times=2, then=then)
                c = self.connect()
                c.open_session("user-" + then, "pw")
                first = c.result("ResourceCreate", properties("kept-" + then), "", 0)
                c.socket.sendall((json.dumps({"id": 99, "call": "ResourceCreate", "args": [properties("lost-" + then), "", 0]}) + "\n").encode())
                if expect_dropped:
                    self.assertEqual(c.reader.readline(), b"", "the session was not shut down")
                else:
                    self.assertEqual(select.select([c.socket], [], [], 1.0)[0], [], "an answer came")
                # Carried out all the same, and stored.
                names = {r["properties"]["name"]: int(k) for k, r in control.ok("state")["state"]["resources"].items()}
                self.assertIn("lost-" + then, names)
                self.assertEqual(names["lost-" + then], first + 1)
                self.assert_consistent(control, "a lost answer")
                if not expect_dropped:
                    # The next call's answer is lost too (times 2), the one after it is answered.
                    c.socket.sendall((json.dumps({"id": 100, "call": "ResourceCreate", "args": [properties("lost2"), "", 0]}) + "\n").encode())
                    self.assertEqual(c.result("ResourceEnum")[0][-1], first + 2)
                    self.assertEqual(c.call("ResourceCreate", properties("answered"), "", 0)["result"], first + 3)
        self.assertEqual(control.ok("lose_answer", call="*", times=0)["lost_answers"], {})
        self.assertEqual(control.control("lose_answer", call="ResourceCreate", then="later")["ok"], False)


class WireTests(SimTestCase):
    def test_answers_are_byte_for_byte_the_former_ones_and_kept_through_a_restart(self):
        with open(os.path.join(HERE, "wire_transcript.json"), encoding="utf-8") as f:
            transcript = json.load(f)
        self.sim.start()
        c = self.connect()
        state_line = None
        for entry in transcript:
            with self.subTest(request=entry["request"][:120]):
                self.assertEqual(c.line(entry["request"]), entry["answer"])
            if entry["request"] == '{"control":"state"}':
                state_line = entry["answer"][-1]
        # After a restart the state reads the same, in the same order, without the ended session's channel.
        expected = json.loads(state_line)
        expected["state"]["channels"] = {}
        self.sim.restart()
        self.assertEqual(self.connect().line('{"control":"state"}'), [json.dumps(expected, separators=(",", ":"))])


if __name__ == "__main__":
    unittest.main(verbosity=2)
