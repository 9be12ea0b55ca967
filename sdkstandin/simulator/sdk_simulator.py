#!/usr/bin/python3
"""Simulated project-management server for the stand-in SDK library.

One process holds the server's side: SDK users, resources (properties, password, lock flags,
per-resource custom settings), resource groups, global custom settings and registered
definitions, the version-control folder, communication channels, client sessions and what
the authentication protocol's ends reported. The state is worked on in memory and kept in a
store (sim_store.py): every request that changes it marks the entries it touched, and they are
written in one transaction before the answer goes out, so an answered change survives a restart
and a kill; its cost does not grow with the size of the server.

Wire form (both roles on one TCP port, one JSON object per line, UTF-8):
  SDK call      {"id": n, "call": "ResourceEnum", "args": [...]}
  its answer    {"id": n, "code": 0, "result": ..., "error": "text"}
  callback      {"event": "callback", "kind": k, "record": [...]}   (server to SDK session)
  reason        {"event": "reason", "text": "..."}                  (sent before a drop)
  a lost answer nothing: the call was carried out and its answer kept back ("lose_answer"); the
                session then stays silent (the SDK's call time-out ends it) or is dropped
  a slow call   answered after so many seconds more ("call_delay"), as a busy server answers; the
                connection waits, the lock does not (controls are answered meanwhile)
  control       {"control": "name", ...}  ->  {"ok": true, ...} or {"ok": false, "error": "..."}

Records travel as JSON arrays in the member order of the SDK's flat records; texts as strings,
bytes as Base64, objects as numbers (null for none).

Command line:
  sdk_simulator.py serve --port P --state FILE [--host 127.0.0.1]
  sdk_simulator.py control --port P '{"control": "state"}'
  sdk_simulator.py dump --state FILE        (the stored state as JSON, with no server running)
"""
import argparse
import base64
import collections
import hashlib
import json
import socket
import socketserver
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True  # no compiled cache beside the sources of the checkout
import sim_store  # noqa: E402

MAX_LINE = 16 * 1024 * 1024
SDK_VERSION = 0x7103

# Result codes of the SDK (the library's own table).
OK = 0
E_CONNECT = 4
E_DATABASE_MISSING = 7
E_LOGIN = 9
E_UNSPECIFIED = 12
E_INVALID_ID = 14
E_CALLBACK_EXISTS = 16
E_NOT_INITIALIZED = 23
E_ALREADY_INITIALIZED = 24
E_FILE_MISSING = 27
E_PARSE = 29
E_VERSION = 44
E_GONE = 45

# Version-control error codes and their texts (VersionControlErrorToStr).
VC_OK, VC_MISSING, VC_EXISTS_AS_FOLDER, VC_BAD_PATH = 0, 1, 2, 3
VC_TEXTS = {
    VC_OK: "No error.",
    VC_MISSING: "The file or folder does not exist.",
    VC_EXISTS_AS_FOLDER: "A folder exists at this path.",
    VC_BAD_PATH: "The path is not valid.",
}

# Calls that change nothing on the server (what the "writes" control leaves out).
READ_ONLY_CALLS = {"SessionOpen", "SessionSetConnectionLostTimeout", "ResourceEnum", "ResourceGetProperties",
                   "ResourceGetCustomSettingsValue", "ResourceGroupEnum", "ResourceGroupGetProperties", "ResourceGetLockFlags",
                   "VersionControlInit", "VersionControlErrorToStr", "VersionControlEnumFiles", "VersionControlGetFileInfo",
                   "UtilGetCorvaneURL", "SessionGetDisconnectReason", "GlobalGetRegisteredCustomSettings",
                   "GlobalGetCustomSettingsIdentifierHash", "GlobalGetCustomSettingsValue", "GlobalGetServerInternetName"}

# The answers of the authentication protocol; in counting mode they are only counted (high-rate tests).
TRAFFIC_CALLS = {"CommunicationChannelSendPacket", "AuthenticationIntegrationProtocolEnded"}


SERVICE_AUTHENTICATION = 1
SERVICE_CREDENTIALS = 2


def fresh_state():
    return {
        "users": {},                 # SDK user name -> {"password", "services"}
        "databases": [],             # empty: every database name is accepted
        "resources": {},             # id text -> resource
        "next_resource": 1,
        "groups": {},                # id text -> {"name", "text2", "value"}
        "next_group": 1,
        "global_custom": {},         # identifier -> path -> [flag, flag, text]
        "definitions": {},           # identifier -> definition text
        "definition_defaults": {},   # identifier -> path -> text answered for unset values
        "vc_files": {},              # path -> {"content", "md5", "version"}
        "next_vc_version": 1,
        "vc_refused": {},            # path -> version-control error code listed for it by add and delete
        "channels": {},              # identifier -> {"session", "services", "record", "description"}
        "clients": {},               # client session id text -> {"inbox": [...]}
        "next_client": 1000,
        "protocol_ends": [],
        "resolve_ends": [],
        "next_request": 1,
        "forced_errors": {},         # call name -> {"code", "times"}
        "refused_services": 0,       # service bits whose registration is refused
        "server_internet_name": "corvane.test",
        "url_base": "corvane://corvane.test/",
    }


# How each part of the state is kept in the store: one entry per member of a map, per value of
# the two-level custom-settings maps, per item of the appended lists, and whole for the rest.
LAYOUT = {
    "users": sim_store.MAP, "databases": sim_store.VALUE, "resources": sim_store.NUMBERED,
    "next_resource": sim_store.VALUE, "groups": sim_store.NUMBERED, "next_group": sim_store.VALUE,
    "global_custom": sim_store.MAP2, "definitions": sim_store.MAP, "definition_defaults": sim_store.MAP2,
    "vc_files": sim_store.MAP, "next_vc_version": sim_store.VALUE, "vc_refused": sim_store.MAP,
    "channels": sim_store.VOLATILE,  # sessions end with the process that held them
    "clients": sim_store.NUMBERED, "next_client": sim_store.VALUE,
    "protocol_ends": sim_store.LIST, "resolve_ends": sim_store.LIST, "next_request": sim_store.VALUE,
    "forced_errors": sim_store.MAP, "refused_services": sim_store.VALUE,
    "server_internet_name": sim_store.VALUE, "url_base": sim_store.VALUE,
}

# What the "counts" control reads: the custom setting that pairs a resource (under the identifier
# asked for) and the lock flag that locks it.
COUNTS_IDENTIFIER = "corvane.authintegration"
PAIRING_PATH = ".settings/LDAPGUID/LDAPGUID"
LOCKED_BIT = 2


class ControlError(Exception):
    pass


class AnswerLost(Exception):
    """The call was carried out and its answer is not sent ("silence": nothing more happens; "drop":
    the session is shut down without a reason)."""

    def __init__(self, then):
        super().__init__(then)
        self.then = then


class SdkError(Exception):
    def __init__(self, code, text=""):
        super().__init__(text)
        self.code = code
        self.text = text


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    if text is None:
        return b""
    return base64.b64decode(text.encode("ascii"), validate=True)


def fnv1a32(text):
    value = 0x811C9DC5
    for byte in text.encode("utf-8"):
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


PROPERTY_KEYS = ["name", "text2", "text3", "email", "account_flags", "type", "flags2", "guest", "text5", "groups"]
PROPERTY_DEFAULTS = {"name": "", "text2": "", "text3": "", "email": "", "account_flags": 0, "type": 1,
                     "flags2": 1, "guest": -1, "text5": "", "groups": []}


def properties_from_record(record):
    if not isinstance(record, list) or len(record) != len(PROPERTY_KEYS):
        raise SdkError(E_PARSE, "resource properties record has the wrong shape")
    props = dict(zip(PROPERTY_KEYS, record))
    for key in ("name", "text2", "text3", "email", "text5"):
        if not isinstance(props[key], str):
            raise SdkError(E_PARSE, "resource property %s is not a text" % key)
    for key in ("account_flags", "type", "flags2", "guest"):
        if not isinstance(props[key], int):
            raise SdkError(E_PARSE, "resource property %s is not a number" % key)
    if not isinstance(props["groups"], list) or not all(isinstance(g, int) for g in props["groups"]):
        raise SdkError(E_PARSE, "resource groups are not a list of numbers")
    return props


def properties_to_record(props):
    return [props.get(k, PROPERTY_DEFAULTS[k]) for k in PROPERTY_KEYS]


class Timing:
    """The simulator's own work on the requests it answered, from the line read to the answer sent:
    the processor time of the thread that answered (a wall clock would also count the time the
    thread waited for a processor, e.g. while the client it just woke with the answer ran)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.seconds = 0.0
        self.wall_seconds = 0.0
        self.store_seconds = 0.0  # of that, writing the store (added with the simulator's lock held)

    def add(self, seconds, wall_seconds):
        with self.lock:
            self.requests += 1
            self.seconds += seconds
            self.wall_seconds += wall_seconds

    def report(self, commits):
        with self.lock:
            return {"requests": self.requests, "seconds": self.seconds, "wall_seconds": self.wall_seconds,
                    "store_seconds": self.store_seconds, "store_commits": commits}


class Gaps:
    """Per call name, how long its connection was quiet before the call: from the answer to the connection's
    previous call sent to this call's line read, the client's own time between two calls. How long the
    server sat idle changes what a call costs it (a processor left to sleep, caches gone cold), so a
    client that prices the server's calls must pace them alike. Kept as counts of rounded values (to the
    microsecond below 1 ms, to 10 us below 10 ms, to the millisecond above): bounded however many calls."""

    def __init__(self):
        self.by_name = {}

    def add(self, name, seconds):
        us = int(seconds * 1e6)
        key = us if us < 1000 else us // 10 * 10 if us < 10000 else us // 1000 * 1000
        counts = self.by_name.setdefault(name, {})
        counts[key] = counts.get(key, 0) + 1

    def report(self):
        report = {}
        for name, counts in self.by_name.items():
            total = sum(counts.values())
            marks = {}
            seen = 0
            for key in sorted(counts):
                seen += counts[key]
                for label, share in (("p25", 0.25), ("median", 0.5), ("p75", 0.75)):
                    if label not in marks and seen >= share * total:
                        marks[label] = key / 1e6
            report[name] = dict(count=total, **marks)
        return report


class Session:
    """One connection of the SDK library."""

    def __init__(self, server, handler):
        self.server = server
        self.handler = handler
        self.id = None
        self.user = None
        self.vc_folder = None
        self.timeout = 0.0
        self.send_lock = threading.Lock()

    def send(self, message):
        data = (json.dumps(message, separators=(",", ":")) + "\n").encode("utf-8")
        self.send_raw(data)

    def send_raw(self, data):
        with self.send_lock:
            try:
                self.handler.request.sendall(data)
            except OSError:
                pass

    def callback(self, kind, record):
        self.send({"event": "callback", "kind": kind, "record": record})

    def drop(self, reason):
        if reason:
            self.send({"event": "reason", "text": reason})
        try:
            self.handler.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Simulator:
    def __init__(self, state_path):
        self.state_path = state_path
        self.lock = threading.RLock()
        # Signalled whenever a packet reaches a client's inbox (client_inbox with "wait").
        self.inbox_changed = threading.Condition(self.lock)
        self.sessions = {}
        self.next_session = 1
        self.calls = {}  # call name -> count (what the SDK sessions asked for)
        self.call_seconds = {}  # call name -> seconds from its line read to its answer sent
        self.call_gaps = Gaps()  # call name -> how long its connection was quiet before it
        self.count_traffic = False
        self.traffic = self.fresh_traffic()
        self.timing = Timing()
        # call name -> {"times", "after", "then"}: answers to keep back ("lose_answer"). Kept in memory
        # only: a test's control, it ends with the process (the stored state keeps its shape).
        self.lost_answers = {}
        # call name -> seconds each such call waits before it is carried out ("call_delay"); in memory only.
        self.call_delays = {}
        # What the clients' requests met, newest last (time, client, what, seconds waited for the lock):
        # a slow login says where its time went. In memory only, like lost_answers.
        self.client_events = collections.deque(maxlen=400)
        self.under_way = threading.local()  # the control request this thread serves: its lock_waited
        self.store = sim_store.Store(state_path, LAYOUT, fresh_state)
        self.state = self.store.load()

    @staticmethod
    def fresh_traffic():
        return {"packets": 0, "by_type": {}, "short": 0, "ends": 0, "ends_with_key": 0, "ends_with_resource": 0}

    def touch(self, part, key=None):
        self.store.touch(part, key)

    def commit(self):
        """Writes what the request changed before it is answered (called with the lock held)."""
        if not self.store.touched:
            return
        start = time.thread_time()
        try:
            self.store.commit(self.state)
        finally:
            self.timing.store_seconds += time.thread_time() - start

    # ----- SDK side -----

    def sdk_call(self, session, name, args):
        with self.lock:
            st = self.state
            self.calls[name] = self.calls.get(name, 0) + 1
            forced = st["forced_errors"].get(name)
            if forced and forced.get("after", 0) > 0:
                # Calls let through before the failures begin ("fail the third create").
                forced["after"] -= 1
                self.touch("forced_errors", name)
                forced = None
            if forced:
                forced["times"] -= 1
                if forced["times"] <= 0:
                    del st["forced_errors"][name]
            if forced:
                self.touch("forced_errors", name)
            self.commit_sdk()
            if forced:
                raise SdkError(forced["code"], "Forced failure of %s" % name)
            lose = self.take_lost_answer(name)
            try:
                result = self.carry_out(session, name, args)
            except SdkError:
                if lose:
                    raise AnswerLost(lose) from None
                raise
            if lose:
                raise AnswerLost(lose)
            return result

    def take_lost_answer(self, name):
        """The way this call's answer is lost ("silence" or "drop"), or None; counted like a forced error."""
        lost = self.lost_answers.get(name)
        if lost is None:
            return None
        if lost["after"] > 0:
            lost["after"] -= 1
            return None
        lost["times"] -= 1
        if lost["times"] <= 0:
            del self.lost_answers[name]
        return lost["then"]

    def carry_out(self, session, name, args):
        """One SDK call on the state (the simulator's lock held); its changes are stored before it returns."""
        with self.lock:
            if name != "SessionOpen" and session.id is None:
                raise SdkError(E_UNSPECIFIED, "No session is open on this connection")
            method = getattr(self, "call_" + name, None)
            if method is None:
                raise SdkError(E_UNSPECIFIED, "Unknown call %s" % name)
            if not isinstance(args, list):
                raise SdkError(E_PARSE, "Arguments are not a list")
            try:
                result = method(session, *args)
            except SdkError:
                self.store.discard(self.state)
                raise
            except TypeError as error:
                self.store.discard(self.state)
                raise SdkError(E_PARSE, "Bad arguments for %s: %s" % (name, error))
            except (ValueError, KeyError, IndexError, AttributeError) as error:
                # A record of the wrong shape or a text that is not Base64: refused, and nothing of it kept.
                self.store.discard(self.state)
                raise SdkError(E_PARSE, "Bad arguments for %s: %s %s" % (name, type(error).__name__, error))
            self.commit_sdk()
            return result

    def commit_sdk(self):
        try:
            self.commit()
        except sim_store.StoreError as error:
            raise SdkError(E_UNSPECIFIED, "The server could not keep the change: %s" % error)

    def call_SessionOpen(self, session, database, user, password, version, working_folder, certificate):
        st = self.state
        if version < SDK_VERSION:
            raise SdkError(E_VERSION, "The server needs SDK version %d or newer" % SDK_VERSION)
        if st["databases"] and database not in st["databases"]:
            raise SdkError(E_DATABASE_MISSING, "Database '%s' does not exist on this server" % database)
        account = st["users"].get(user)
        if account is None or account["password"] != password:
            raise SdkError(E_LOGIN, "Login refused for user '%s'" % user)
        session.id = self.next_session
        self.next_session += 1
        session.user = user
        self.sessions[session.id] = session
        return session.id

    def call_SessionSetConnectionLostTimeout(self, session, seconds):
        session.timeout = float(seconds)
        return None

    def resource(self, rid):
        res = self.state["resources"].get(str(rid))
        if res is None:
            raise SdkError(E_INVALID_ID, "No resource %s" % rid)
        return res

    def group(self, gid):
        grp = self.state["groups"].get(str(gid))
        if grp is None:
            raise SdkError(E_INVALID_ID, "No resource group %s" % gid)
        return grp

    def check_groups(self, groups):
        for gid in groups:
            self.group(gid)

    def call_ResourceCreate(self, session, record, password, flag):
        props = properties_from_record(record)
        self.check_groups(props["groups"])
        return self.add_resource(props, password, 0)

    def add_resource(self, props, password, lock_flags):
        st = self.state
        rid = st["next_resource"]
        st["next_resource"] += 1
        st["resources"][str(rid)] = {"properties": props, "password": password, "lock_flags": lock_flags, "custom": {}}
        self.touch("next_resource")
        self.touch("resources", str(rid))
        return rid

    def call_ResourceEnum(self, session):
        return [[int(k) for k in sorted(self.state["resources"], key=int)]]

    def call_ResourceGetProperties(self, session, rid):
        return properties_to_record(self.resource(rid)["properties"])

    def call_ResourceSetProperties(self, session, rid, record, password):
        res = self.resource(rid)
        props = properties_from_record(record)
        self.check_groups(props["groups"])
        res["properties"] = props
        if password:
            res["password"] = password
        self.touch("resources", str(rid))
        return None

    def custom_value(self, table, identifier, path):
        value = table.get(identifier, {}).get(path)
        if value is None:
            default = self.state["definition_defaults"].get(identifier, {}).get(path, "")
            return [True, False, default]
        return value

    def set_custom_value(self, table, identifier, path, value):
        if not (isinstance(value, list) and len(value) == 3 and isinstance(value[2], str)):
            raise SdkError(E_PARSE, "custom settings value has the wrong shape")
        table.setdefault(identifier, {})[path] = [bool(value[0]), bool(value[1]), value[2]]

    def call_ResourceGetCustomSettingsValue(self, session, kind, rid, identifier, path):
        return self.custom_value(self.resource(rid)["custom"], identifier, path)

    def call_ResourceSetCustomSettingsValue(self, session, kind, rid, identifier, path, value):
        self.set_custom_value(self.resource(rid)["custom"], identifier, path, value)
        self.touch("resources", str(rid))
        return None

    def call_ResourceGroupCreate(self, session, record):
        st = self.state
        name, text2, value = record
        gid = st["next_group"]
        st["next_group"] += 1
        st["groups"][str(gid)] = {"name": name, "text2": text2, "value": value}
        self.touch("next_group")
        self.touch("groups", str(gid))
        return gid

    def call_ResourceGroupEnum(self, session):
        return [[int(k) for k in sorted(self.state["groups"], key=int)]]

    def call_ResourceGroupGetProperties(self, session, gid):
        grp = self.group(gid)
        return [grp["name"], grp["text2"], grp["value"]]

    def call_ResourceGroupSetProperties(self, session, gid, record):
        grp = self.group(gid)
        grp["name"], grp["text2"], grp["value"] = record
        self.touch("groups", str(gid))
        return None

    def call_ResourceGetLockFlags(self, session, rid):
        return self.resource(rid)["lock_flags"]

    def call_ResourceChangeLockFlags(self, session, rid, clear, set_):
        res = self.resource(rid)
        res["lock_flags"] = (res["lock_flags"] & ~clear) | set_
        self.touch("resources", str(rid))
        return None

    # Version control: files by full path ("a/b/c.txt"); folders are the prefixes of file paths.
    def vc_check(self, session):
        if session.vc_folder is None:
            raise SdkError(E_NOT_INITIALIZED, "Version control is not initialised")

    def call_VersionControlInit(self, session, folder):
        if session.vc_folder is not None:
            raise SdkError(E_ALREADY_INITIALIZED, "Version control is initialised already")
        session.vc_folder = folder
        return None

    def call_VersionControlErrorToStr(self, session, code):
        return [VC_TEXTS.get(code, "Unknown version control error %d." % code)]

    @staticmethod
    def vc_norm(path):
        return path.strip("/")

    def vc_is_folder(self, path):
        prefix = path + "/" if path else ""
        return any(p.startswith(prefix) for p in self.state["vc_files"]) or path == ""

    def file_info(self, name, entry):
        if entry is None:
            return [1, 0, 0, 0, 0, 1, 0, 0, 0, "00" * 16, name, "", "", "", -1, []]
        return [0, len(unb64(entry["content"])), entry["version"], 0, 0, 1, 0, 0, entry["version"],
                entry["md5"], name, "", "", "", -1, entry.get("metadata", [])]

    def call_VersionControlEnumFiles(self, session, path, flag):
        self.vc_check(session)
        path = self.vc_norm(path)
        files = self.state["vc_files"]
        if path in files or not self.vc_is_folder(path) or (path == "" and not files):
            raise SdkError(E_FILE_MISSING, "No folder %s" % path)
        prefix = path + "/" if path else ""
        entries = {}
        for p in sorted(files):
            if not p.startswith(prefix):
                continue
            rest = p[len(prefix):]
            head = rest.split("/", 1)[0]
            entries.setdefault(head, None if "/" in rest else files[p])
        return [[self.file_info(n, e) for n, e in entries.items()]]

    def call_VersionControlGetFileInfo(self, session, path, flag):
        self.vc_check(session)
        path = self.vc_norm(path)
        name = path.rsplit("/", 1)[-1]
        if path in self.state["vc_files"]:
            return self.file_info(name, self.state["vc_files"][path])
        if path and self.vc_is_folder(path):
            return self.file_info(name, None)
        raise SdkError(E_FILE_MISSING, "No file %s" % path)

    def new_object(self):
        st = self.state
        st["next_vc_version"] += 1
        self.touch("next_vc_version")
        return st["next_vc_version"]

    def call_VersionControlAddFiles(self, session, request):
        self.vc_check(session)
        files, comment, value, extra = request
        failed, added, updated = [], [], []
        for (path, metadata), text2, content in files:
            norm = self.vc_norm(path)
            if not norm or "//" in norm:
                failed.append([path, 0, VC_BAD_PATH, None])
                continue
            if norm in self.state["vc_refused"]:
                failed.append([path, 0, self.state["vc_refused"][norm], None])
                continue
            if norm not in self.state["vc_files"] and self.vc_is_folder(norm):
                failed.append([path, 0, VC_EXISTS_AS_FOLDER, None])
                continue
            data = unb64(content)
            old = self.state["vc_files"].get(norm)
            version = self.new_object()
            self.state["vc_files"][norm] = {"content": content, "md5": hashlib.md5(data).hexdigest(),
                                            "version": version, "metadata": metadata, "comment": comment}
            self.touch("vc_files", norm)
            (updated if old else added).append([path, version, VC_OK, version])
        return [failed, added, updated, ""]

    def call_VersionControlDeleteFiles(self, session, request):
        self.vc_check(session)
        files, comment, flag1, flag2 = request
        failed, deleted = [], []
        for path, metadata in files:
            norm = self.vc_norm(path)
            if norm in self.state["vc_refused"]:
                failed.append([path, 0, self.state["vc_refused"][norm], None])
                continue
            victims = [p for p in self.state["vc_files"] if p == norm or (norm and p.startswith(norm + "/"))]
            if not victims:
                failed.append([path, 0, VC_MISSING, None])
                continue
            for p in victims:
                del self.state["vc_files"][p]
                self.touch("vc_files", p)
            deleted.append([path, 0, VC_OK, None])
        return [failed, deleted]

    def call_CommunicationChannelRegister(self, session, identifier, services, record, description):
        st = self.state
        rights = st["users"].get(session.user, {}).get("services", 3)
        refused = services & (~rights | st["refused_services"])
        granted = services & ~refused
        if granted:
            st["channels"][identifier] = {"session": session.id, "services": granted, "record": record,
                                          "description": description}
        for bit, kind in ((SERVICE_AUTHENTICATION, 0), (SERVICE_CREDENTIALS, 1)):
            if refused & bit:
                session.callback(94, [identifier, kind])
        return None

    def call_CommunicationChannelSendPacket(self, session, identifier, destination, packet):
        client = self.state["clients"].get(str(destination))
        if client is None:
            raise SdkError(E_GONE, "No client session %s" % destination)
        data, value = packet
        if self.count_traffic:
            raw = unb64(data)
            t = self.traffic
            t["packets"] += 1
            if len(raw) < 12:
                t["short"] += 1
            else:
                kind = str(int.from_bytes(raw[:4], "little", signed=True))
                t["by_type"][kind] = t["by_type"].get(kind, 0) + 1
            return None
        client["inbox"].append({"channel": identifier, "packet": data, "value": value})
        self.touch("clients", str(destination))
        self.client_event(destination, "answered by the service", 0.0)
        self.inbox_changed.notify_all()
        return None

    def call_UtilGetCorvaneURL(self, session, text):
        return [self.state["url_base"] + text]

    def call_SessionGetDisconnectReason(self, session):
        return [""]

    def call_AuthenticationIntegrationProtocolEnded(self, session, identifier, key, resource, client):
        if self.count_traffic:
            t = self.traffic
            t["ends"] += 1
            t["ends_with_key"] += 1 if unb64(key) else 0
            t["ends_with_resource"] += 1 if resource else 0
            return None
        self.state["protocol_ends"].append({"channel": identifier, "key": key, "resource": resource, "client": client})
        self.touch("protocol_ends", len(self.state["protocol_ends"]) - 1)
        return None

    def call_AuthenticationResolveCredentialsEnded(self, session, request, account, resource, text):
        self.state["resolve_ends"].append({"request": request, "account": account, "resource": resource, "text": text})
        self.touch("resolve_ends", len(self.state["resolve_ends"]) - 1)
        return None

    def call_GlobalRegisterCustomSettings(self, session, identifier, definition):
        self.state["definitions"][identifier] = definition
        self.touch("definitions", identifier)
        return None

    def call_GlobalUnregisterCustomSettings(self, session, identifier):
        self.state["definitions"].pop(identifier, None)
        self.touch("definitions", identifier)
        return None

    def call_GlobalGetRegisteredCustomSettings(self, session, identifier):
        return [self.state["definitions"].get(identifier, "")]

    def call_GlobalGetCustomSettingsIdentifierHash(self, session, identifier):
        return fnv1a32(identifier)

    def call_GlobalGetCustomSettingsValue(self, session, kind, identifier, path):
        return self.custom_value(self.state["global_custom"], identifier, path)

    def call_GlobalSetCustomSettingsValue(self, session, kind, identifier, path, value):
        self.set_custom_value(self.state["global_custom"], identifier, path, value)
        self.touch("global_custom", (identifier, path))
        return None

    def call_GlobalGetServerInternetName(self, session):
        return [self.state["server_internet_name"]]

    def session_closed(self, session):
        with self.lock:
            if session.id is None:
                return
            self.sessions.pop(session.id, None)
            for identifier in [k for k, v in self.state["channels"].items() if v["session"] == session.id]:
                del self.state["channels"][identifier]

    # ----- control side -----

    def control(self, message):
        name = message.get("control")
        method = getattr(self, "ctl_" + str(name), None)
        if method is None:
            raise ControlError("unknown control request '%s'" % name)
        asked = time.perf_counter()
        with self.lock:
            self.under_way.lock_waited = time.perf_counter() - asked
            try:
                result = method(message)
            except ControlError:
                self.store.discard(self.state)
                raise
            except (KeyError, TypeError, ValueError) as error:
                self.store.discard(self.state)
                raise ControlError("bad '%s' request: %s %s" % (name, type(error).__name__, error))
            except SdkError as error:
                self.store.discard(self.state)
                raise ControlError("bad '%s' request: %s" % (name, error.text))
            try:
                self.commit()
            except sim_store.StoreError as error:
                raise ControlError(str(error))
        return result or {}

    def ctl_ping(self, m):
        return {}

    def ctl_state(self, m):
        # "parts": only these parts of the state (a test that reads the protocol ends of a large server).
        parts = m.get("parts")
        if parts is None:
            return {"state": self.state}
        if not isinstance(parts, list) or not all(isinstance(part, str) and part in self.state for part in parts):
            raise ControlError("'parts' lists parts of the state: %s" % ", ".join(self.state))
        return {"state": {part: self.state[part] for part in parts}}

    def ctl_counts(self, m):
        """What tests of large servers count, without sending the whole state: resources, those locked,
        those paired (unlocked, with a pairing value longer than one character), groups, the channels,
        the version-control files and those under "prefix" (compared without regard to case)."""
        identifier = str(m.get("identifier", COUNTS_IDENTIFIER))
        path = identifier + PAIRING_PATH
        prefix = str(m.get("prefix", "")).lower()
        locked = paired = 0
        for res in self.state["resources"].values():
            if res["lock_flags"] & LOCKED_BIT:
                locked += 1
            elif len(res["custom"].get(identifier, {}).get(path, [True, False, ""])[2]) > 1:
                paired += 1
        files = self.state["vc_files"]
        return {"counts": {"resources": len(self.state["resources"]), "locked": locked, "paired": paired,
                           "groups": len(self.state["groups"]), "channels": sorted(self.state["channels"]),
                           "vc_files": len(files), "vc_files_under_prefix": sum(1 for p in files if p.lower().startswith(prefix))}}

    def ctl_check(self, m):
        """The server's invariants: memory and store agree, and the counters are above every id they gave."""
        return {"fault": self.invariant_fault()}

    def invariant_fault(self):
        st = self.state
        for part, counter in (("resources", "next_resource"), ("groups", "next_group"), ("clients", "next_client")):
            if st[part] and max(int(k) for k in st[part]) >= st[counter]:
                return "%s %d is not above the highest id of %s" % (counter, st[counter], part)
        versions = [f["version"] for f in st["vc_files"].values()]
        if versions and max(versions) > st["next_vc_version"]:
            return "next_vc_version %d is below a file's version" % st["next_vc_version"]
        return self.store.fault(st)

    def ctl_timing(self, m):
        """The simulator's own work on the requests it answered (from the line read to the answer sent),
        and of that the store's writes."""
        timing = self.timing.report(self.store.commits)
        if m.get("reset", False):
            self.timing = Timing()
            self.store.commits = 0
        return {"timing": timing}

    def ctl_store_limit(self, m):
        """The store may not grow beyond "pages" pages (0: no limit): a full disk, as the store meets it."""
        return {"store": self.store.set_page_limit(int(m["pages"]))}

    def ctl_calls(self, m):
        return {"calls": self.calls}

    def ctl_call_seconds(self, m):
        # Per call name, the seconds from its request line read to its answer sent, since the last reset
        # of the counts: what the server itself spent on each kind of call.
        return {"seconds": self.call_seconds}

    def ctl_call_gaps(self, m):
        # Per call name, the count, quartiles and median of the quiet time before it on its connection
        # since the last reset (Gaps), in seconds; "reset" starts afresh after the answer.
        gaps = self.call_gaps.report()
        if m.get("reset", False):
            self.call_gaps = Gaps()
        return {"gaps": gaps}

    def ctl_writes(self, m):
        # SDK calls that change the server's state, counted since the last reset.
        writes = sum(n for name, n in self.calls.items() if name not in READ_ONLY_CALLS)
        if m.get("reset", False):
            self.calls = {}
            self.call_seconds = {}
        return {"writes": writes}

    def ctl_summary(self, m):
        # One line per group ("G|id|name") and per resource ("R|id|name|email|type|account flags|
        # second flags|lock flags|groups|LDAPGUID|CheckButton|AUTHMETHODS"), for tests to compare.
        identifier = str(m.get("identifier", "corvane.authintegration"))
        prefix = identifier + ".settings/LDAPGUID/"
        lines = []
        for gid in sorted(self.state["groups"], key=int):
            lines.append("G|%s|%s" % (gid, self.state["groups"][gid]["name"]))
        for rid in sorted(self.state["resources"], key=int):
            res = self.state["resources"][rid]
            props = res["properties"]
            custom = res["custom"].get(identifier, {})
            values = [custom.get(prefix + path, [True, False, ""])[2] for path in ("LDAPGUID", "NameDescription/CheckButton", "AUTHMETHODS")]
            lines.append("R|%s|%s|%s|%d|%d|%d|%d|%s|%s" % (rid, props["name"], props["email"], props["type"], props["account_flags"],
                                                          props["flags2"], res["lock_flags"], ",".join(str(g) for g in props["groups"]),
                                                          "|".join(values)))
        return {"lines": lines}

    def ctl_persist(self, m):
        # Off: changes are kept in memory only; on: the whole state is written once, then every change.
        try:
            self.store.set_enabled(self.state, bool(m["on"]))
        except sim_store.StoreError as error:
            raise ControlError(str(error))

    def ctl_sessions(self, m):
        return {"sessions": [{"id": s.id, "user": s.user, "vc_folder": s.vc_folder, "timeout": s.timeout}
                             for s in self.sessions.values()]}

    def ctl_add_user(self, m):
        services = int(m.get("services", 3))
        self.state["users"][str(m["name"])] = {"password": str(m["password"]), "services": services}
        self.touch("users", str(m["name"]))

    def ctl_set(self, m):
        key = m["key"]
        if key not in ("databases", "server_internet_name", "url_base", "refused_services"):
            raise ControlError("'%s' cannot be set" % key)
        self.state[key] = m["value"]
        self.touch(key)

    def ctl_add_resource(self, m):
        props = dict(PROPERTY_DEFAULTS)
        for key in PROPERTY_KEYS:
            if key in m:
                props[key] = m[key]
        props = properties_from_record(properties_to_record(props))
        return {"id": self.add_resource(props, str(m.get("password", "")), int(m.get("lock_flags", 0)))}

    def ctl_add_resources(self, m):
        first = None
        for i in range(int(m["count"])):
            props = dict(PROPERTY_DEFAULTS)
            props["name"] = "%s%d" % (m.get("prefix", "user"), i)
            rid = self.add_resource(props, "", 0)
            first = rid if first is None else first
        return {"first": first}

    def ctl_resource(self, m):
        res = self.resource(int(m["id"]))
        return {"resource": res}

    def ctl_set_resource_custom(self, m):
        self.set_custom_value(self.resource(int(m["id"]))["custom"], m["identifier"], m["path"],
                              [bool(m.get("flag1", False)), bool(m.get("flag2", False)), str(m["value"])])
        self.touch("resources", str(int(m["id"])))

    def ctl_set_global_custom(self, m):
        self.set_custom_value(self.state["global_custom"], m["identifier"], m["path"],
                              [bool(m.get("flag1", False)), bool(m.get("flag2", False)), str(m["value"])])
        self.touch("global_custom", (m["identifier"], m["path"]))

    def ctl_set_default(self, m):
        self.state["definition_defaults"].setdefault(m["identifier"], {})[m["path"]] = str(m["value"])
        self.touch("definition_defaults", (m["identifier"], m["path"]))

    def ctl_add_group(self, m):
        return {"id": self.call_ResourceGroupCreate(None, [str(m["name"]), str(m.get("text2", "")), int(m.get("value", 0))])}

    def ctl_group_members(self, m):
        gid = int(m["id"])
        self.group(gid)
        return {"members": [int(k) for k, r in sorted(self.state["resources"].items(), key=lambda x: int(x[0]))
                            if gid in r["properties"]["groups"]]}

    def ctl_vc_put(self, m):
        data = unb64(m["content"])
        version = self.new_object()
        self.state["vc_files"][self.vc_norm(m["path"])] = {"content": m["content"], "md5": hashlib.md5(data).hexdigest(),
                                                           "version": version, "metadata": []}
        self.touch("vc_files", self.vc_norm(m["path"]))

    def ctl_vc_refuse(self, m):
        """Add and delete list this path as failed with the given version-control code (0 ends it)."""
        norm = self.vc_norm(str(m["path"]))
        code = int(m.get("code", VC_MISSING))
        if code:
            self.state["vc_refused"][norm] = code
        else:
            self.state["vc_refused"].pop(norm, None)
        self.touch("vc_refused", norm)

    def ctl_open_client(self, m):
        st = self.state
        cid = st["next_client"]
        st["next_client"] += 1
        st["clients"][str(cid)] = {"inbox": []}
        self.touch("next_client")
        self.touch("clients", str(cid))
        self.client_event(cid, "opened")
        return {"client": cid}

    def client_event(self, cid, what, lock_waited=None):
        if lock_waited is None:
            lock_waited = getattr(self.under_way, "lock_waited", 0.0)
        self.client_events.append((time.perf_counter(), int(cid), what, lock_waited))

    def ctl_client_events(self, m):
        """The clients' last requests and answers: seconds ago, client, what, seconds its request waited
        for the simulator's lock (0 for what an SDK call did)."""
        now = time.perf_counter()
        return {"events": [[round(now - t, 4), cid, what, round(waited, 4)] for t, cid, what, waited in self.client_events]}

    def listener(self, identifier, bit):
        channel = self.state["channels"].get(identifier)
        if channel is None or not channel["services"] & bit or channel["session"] not in self.sessions:
            raise ControlError("no session listens on channel '%s' for service %d" % (identifier, bit))
        return self.sessions[channel["session"]]

    def ctl_client_send(self, m):
        cid = int(m["client"])
        if str(cid) not in self.state["clients"]:
            raise ControlError("no client session %d" % cid)
        identifier = str(m["channel"])
        unb64(m["packet"])
        session = self.listener(identifier, SERVICE_AUTHENTICATION)
        session.callback(91, [identifier, int(m.get("value64", 0)), cid, [m["packet"], int(m.get("value", 1))]])
        self.client_event(cid, "sent to the service")

    def ctl_client_send_batch(self, m):
        """Many client packets on one channel in one request: "packets" is a list of [client, Base64]."""
        identifier = str(m["channel"])
        session = self.listener(identifier, SERVICE_AUTHENTICATION)
        packets = m["packets"]
        for cid, data in packets:
            if str(int(cid)) not in self.state["clients"]:
                raise ControlError("no client session %d" % int(cid))
        lines = []
        for cid, data in packets:
            lines.append(json.dumps({"event": "callback", "kind": 91, "record": [identifier, 0, int(cid), [data, 1]]},
                                    separators=(",", ":")))
        session.send_raw(("\n".join(lines) + "\n").encode("utf-8") if lines else b"")
        return {"sent": len(packets)}

    def ctl_client_echo(self, m):
        """The simulator's own echo: the packet goes straight back into the client's inbox."""
        client = self.state["clients"].get(str(int(m["client"])))
        if client is None:
            raise ControlError("no client session %s" % m["client"])
        unb64(m["packet"])
        client["inbox"].append({"channel": str(m["channel"]), "packet": m["packet"], "value": int(m.get("value", 1))})
        self.touch("clients", str(int(m["client"])))
        self.inbox_changed.notify_all()

    def ctl_traffic_mode(self, m):
        """"count": answers are only counted, not kept or saved; "keep": back to the inboxes."""
        mode = str(m["mode"])
        if mode not in ("count", "keep"):
            raise ControlError("traffic mode is 'count' or 'keep'")
        self.count_traffic = mode == "count"
        self.traffic = self.fresh_traffic()

    def ctl_traffic(self, m):
        return {"traffic": self.traffic}

    def ctl_client_inbox(self, m):
        key = str(int(m["client"]))
        client = self.state["clients"].get(key)
        if client is None:
            raise ControlError("no client session %s" % m["client"])
        # "wait": up to that many seconds for a packet when the inbox is empty (the lock is free meanwhile),
        # so a client waiting for an answer need not ask again and again.
        wait = float(m.get("wait", 0))
        if wait > 0 and not client["inbox"]:
            self.inbox_changed.wait_for(lambda: self.state["clients"].get(key, {}).get("inbox"), timeout=wait)
            client = self.state["clients"].get(key)
            if client is None:
                raise ControlError("no client session %s" % m["client"])
        inbox = client["inbox"]
        if inbox:
            self.client_event(key, "read %d packets" % len(inbox))
        if m.get("take", True):
            client["inbox"] = []
            self.touch("clients", str(int(m["client"])))
        return {"packets": inbox}

    def ctl_resolve_credentials(self, m):
        identifier = str(m["channel"])
        session = self.listener(identifier, SERVICE_CREDENTIALS)
        request = self.state["next_request"]
        self.state["next_request"] += 1
        self.touch("next_request")
        session.callback(93, [identifier, 0, request, str(m["account"]), str(m["password"])])
        return {"request": request}

    def ctl_force_error(self, m):
        code = int(m["code"])
        if code == 0:
            raise ControlError("a forced error needs a nonzero code")
        times = int(m.get("times", 1))
        if times <= 0:
            # No failure left to force: the call's forced error, if any, is taken away.
            self.state["forced_errors"].pop(str(m["call"]), None)
        else:
            self.state["forced_errors"][str(m["call"])] = {"code": code, "times": times, "after": int(m.get("after", 0))}
        self.touch("forced_errors", str(m["call"]))

    def target_sessions(self, m):
        if "session" in m:
            session = self.sessions.get(int(m["session"]))
            if session is None:
                raise ControlError("no SDK session %s" % m["session"])
            return [session]
        return list(self.sessions.values())

    def ctl_callback(self, m):
        kind = int(m["kind"])
        if not isinstance(m["record"], list):
            raise ControlError("a callback record is a list")
        sessions = self.target_sessions(m)
        for session in sessions:
            session.callback(kind, m["record"])
        return {"sessions": len(sessions)}

    def ctl_send_raw(self, m):
        data = m["data"].encode("utf-8") * int(m.get("repeat", 1))
        sessions = self.target_sessions(m)
        for session in sessions:
            session.send_raw(data)
        return {"sessions": len(sessions)}

    @staticmethod
    def take_back(table, call):
        """A test's control taken back: the entry of one call, or every one for "*"."""
        if call == "*":
            table.clear()
        else:
            table.pop(call, None)

    def ctl_lose_answer(self, m):
        """The next "times" calls of "call" (after "after" let through) are carried out and their answers
        kept back; "then" is "silence" (the client's call time-out ends the session) or "drop" (the
        session is shut down at once). times 0 takes it back ("call" "*": every one)."""
        call = str(m["call"])
        times = int(m.get("times", 1))
        then = str(m.get("then", "silence"))
        if then not in ("silence", "drop"):
            raise ControlError("'then' is 'silence' or 'drop'")
        if times <= 0:
            self.take_back(self.lost_answers, call)
        else:
            self.lost_answers[call] = {"times": times, "after": int(m.get("after", 0)), "then": then}
        return {"lost_answers": self.lost_answers}

    def ctl_call_delay(self, m):
        """Each "call" waits "seconds" before it is carried out, without the lock: a run's writes take a
        known least time, however fast the machine. 0 takes it back ("call" "*": every one)."""
        call = str(m["call"])
        seconds = float(m.get("seconds", 0))
        if seconds != seconds or seconds > 60:
            raise ControlError("'seconds' is at most 60")
        if seconds <= 0:
            self.take_back(self.call_delays, call)
        else:
            self.call_delays[call] = seconds
        return {"call_delays": dict(self.call_delays)}

    def ctl_drop(self, m):
        sessions = self.target_sessions(m)
        for session in sessions:
            session.drop(str(m.get("reason", "")))
        return {"sessions": len(sessions)}


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        # Answers and callbacks are small lines: waiting for an acknowledgement before sending one
        # costs a delayed-ACK period per exchange.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def handle(self):
        sim = self.server.simulator
        session = Session(sim, self)
        clock, work = time.perf_counter, time.thread_time
        answered = None  # when this connection's last call was answered
        try:
            while True:
                line = self.rfile.readline(MAX_LINE + 1)
                if not line:
                    return
                start, start_work = clock(), work()
                if len(line) > MAX_LINE:
                    self.reply(session, {"ok": False, "error": "line too long"})
                    return
                try:
                    message = json.loads(line.decode("utf-8"))
                    if not isinstance(message, dict):
                        raise ValueError("not an object")
                except ValueError as error:
                    self.reply(session, {"ok": False, "error": "malformed request: %s" % error})
                    continue
                if "control" in message:
                    try:
                        answer = {"ok": True}
                        answer.update(sim.control(message))
                    except ControlError as error:
                        answer = {"ok": False, "error": str(error)}
                    except Exception as error:
                        answer = {"ok": False, "error": self.internal_error(error)}
                    self.reply(session, answer)
                    sim.timing.add(work() - start_work, clock() - start)
                    answered = None
                    continue
                rid = message.get("id")
                delay = sim.call_delays.get(str(message.get("call")))
                if delay:
                    time.sleep(delay)
                # The answer leaves before the lock does: a control (a drop) never falls between a call
                # carried out and its answer, which would leave the client not knowing what was done;
                # only lose_answer splits them, on purpose.
                lost = None
                with sim.lock:
                    try:
                        result = sim.sdk_call(session, str(message.get("call")), message.get("args", []))
                        answer = {"id": rid, "code": OK, "result": result}
                    except AnswerLost as error:
                        lost = error
                    except SdkError as error:
                        answer = {"id": rid, "code": error.code, "error": error.text}
                    except Exception as error:
                        answer = {"id": rid, "code": E_UNSPECIFIED, "error": self.internal_error(error)}
                    # Taken before the answer goes: the client may read it and call again before this
                    # thread runs on, and a time taken after the send made a quiet 4 ms measure 3.7.
                    replied = clock()
                    if lost is None:
                        self.reply(session, answer)
                    elif lost.then == "drop":
                        session.drop("")
                    name = str(message.get("call"))
                    if answered is not None:
                        sim.call_gaps.add(name, start - answered)
                    answered = replied
                    sim.call_seconds[name] = sim.call_seconds.get(name, 0.0) + (clock() - start)
                sim.timing.add(work() - start_work, clock() - start)
        except OSError:
            pass
        finally:
            sim.session_closed(session)

    @staticmethod
    def internal_error(error):
        # A fault of the simulator itself: answered and logged, and the connection goes on.
        traceback.print_exc(file=sys.stderr)
        sys.stderr.flush()
        return "internal error of the simulated server: %s %s" % (type(error).__name__, error)

    def reply(self, session, answer):
        session.send(answer)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    try:
        sim = Simulator(args.state)
    except sim_store.StoreError as error:
        print("sdk_simulator: %s" % error, file=sys.stderr, flush=True)
        return 2
    server = Server((args.host, args.port), Handler)
    server.simulator = sim
    print("listening on %s:%d" % server.server_address, flush=True)
    server.serve_forever()
    return 0


def dump(args):
    try:
        store = sim_store.Store(args.state, LAYOUT, fresh_state)
    except sim_store.StoreError as error:
        print("sdk_simulator: %s" % error, file=sys.stderr, flush=True)
        return 2
    try:
        print(json.dumps(store.load(), indent=1, sort_keys=True))
    finally:
        store.close()
    return 0


def control(args):
    message = json.loads(args.request)
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as conn:
        conn.sendall((json.dumps(message) + "\n").encode("utf-8"))
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data.decode("utf-8"))
    print(json.dumps(answer, indent=1, sort_keys=True))
    return 0 if answer.get("ok") else 1


def main():
    parser = argparse.ArgumentParser(description="Simulated server for the stand-in SDK library")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--state", required=True)
    p = sub.add_parser("control")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("request")
    p = sub.add_parser("dump")
    p.add_argument("--state", required=True)
    args = parser.parse_args()
    if args.command == "serve":
        return serve(args)
    if args.command == "dump":
        return dump(args)
    return control(args)


if __name__ == "__main__":
    sys.exit(main())
