#!/usr/bin/python3
"""An LDAP proxy on 127.0.0.1 that answers as a Windows domain controller does with multi-valued
attributes: in front of a directory server that returns every value at once, it cuts each attribute
with more than LIMIT values into ranges, and answers the client's requests for the rest itself.

    search asking for member (or for all)   ->  member;range=0-<LIMIT-1> and the first LIMIT values
    search asking for member;range=A-*      ->  member;range=A-<A+LIMIT-1>, or member;range=A-* with the last
    search asking for member;range=A-B      ->  the same, ending at B at the latest

A ranged request goes on to the server for the plain attribute; the cut is made on its answer.
Every other message passes as it came.

Faults, read from the control file (one "key value" per line, read again at each search request,
so a test changes them between two runs without a restart of the proxy):
    limit N        the cut (default: the --limit argument)
    fault NAME     what a request for a range (a follow-up) gets:
        none       the right answer
        malformed  the right values under a range name that does not read ("member;range=A-x")
        refuse     no entry: the search ends with unwillingToPerform (53)
        busy       no entry: the search ends with busy (51)
        gone       no entry: the search ends with noSuchObject (32)
        noentry    no entry: the search ends with success (0)
        stuck      the first range again, whatever was asked: it never advances
        empty      the entry without the attribute, although values remain
        short      the right range name with one value fewer than it says (a range that ends in "*" says
                   no count, so only the ranges before it)
        refuse-search  not a follow-up's fault: every search whose request names attribute A (in its
                   filter or its attribute list) ends with unwillingToPerform (53), no entry
        refer      not a follow-up's fault: every search (whose request names attribute A, when one is
                   given) gets a continuation reference to the control's "url" right before its end, as a
                   server that holds a branch elsewhere answers
        cut        not a follow-up's fault: every search (whose request names attribute A, when one is
                   given) gets, in place of its first entry (or its end), a message that announces 2 GB and
                   brings nothing more; nothing else is sent on that connection from then on, while it stays
                   open (a server that died in the middle of a message, or a hostile one); "cutclosed N"
                   counts such connections the client has closed since
    url U          the reference of the "refer" fault
    attribute A    the fault hits only follow-ups for attribute A (default: all)
    bind refuse    every bind is answered "strongerAuthRequired" (8) as a domain controller answers a simple
                   bind over plain LDAP by default
Each follow-up answered is counted; "followups N" is written to the count file after each one, and
"split N" after each answer sent in more than one TLS record (a client that cannot read such an answer
waits from then on).

With --tls CERT KEY the proxy speaks LDAPS to its clients (plain LDAP upstream) and writes as Samba does
(measured): the whole answer to a request (a search's entries and its result) as one stream cut into TLS
records of at most --record bytes (Samba: 1 KB), so a message starts wherever the one before it ended:
a server for clients that cannot read a message spanning records. The records of one answer leave
10 ms apart, so a client never finds them all in one read.

Usage: ldap_range_proxy.py --upstream HOST:PORT --limit N --control FILE --count FILE [--port P]
                           [--tls CERT KEY --record BYTES]
"""

import argparse
import asyncio
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ldap_ber  # noqa: E402

BIND_REQUEST = 0x60
BIND_RESPONSE = 0x61
SEARCH_RESULT_REFERENCE = 0x73
# Faults whose follow-up gets no entry, only this result code.
REFUSALS = {"refuse": 53, "busy": 51, "gone": 32, "noentry": 0}


def parse_range(description: bytes):
    """(attribute, low, high or None) for "attr;range=low-high", None for a plain description."""
    parts = description.split(b";")
    rest = [parts[0]]
    found = None
    for option in parts[1:]:
        if option.lower().startswith(b"range="):
            low, _, high = option[6:].partition(b"-")
            found = (int(low), None if high == b"*" else int(high))
        else:
            rest.append(option)
    if found is None:
        return None
    return (b";".join(rest), found[0], found[1])


class Settings:
    def __init__(self, limit, control, count):
        self.default_limit = limit
        self.control = control
        self.count = count
        self.followups = 0
        self.split = 0
        self.references = 0
        self.cuts = 0
        self.cut_closed = 0
        self.url = ""

    def read(self):
        values = {"limit": str(self.default_limit), "fault": "none", "attribute": "", "bind": "", "url": ""}
        try:
            with open(self.control) as f:
                for line in f:
                    key, _, value = line.strip().partition(" ")
                    if key:
                        values[key] = value.strip()
        except FileNotFoundError:
            pass
        self.url = values["url"]
        return int(values["limit"]), values["fault"], values["attribute"].lower(), values["bind"]

    def counted(self):
        self.followups += 1
        self.write_counts()

    def split_sent(self):
        self.split += 1
        self.write_counts()

    def referred(self):
        self.references += 1
        self.write_counts()

    def cut_sent(self):
        self.cuts += 1
        self.write_counts()

    def cut_connection_closed(self):
        self.cut_closed += 1
        self.write_counts()

    def write_counts(self):
        with open(self.count + ".tmp", "w") as f:
            f.write("followups %d\nsplit %d\nreferences %d\ncuts %d\ncutclosed %d\n"
                    % (self.followups, self.split, self.references, self.cuts, self.cut_closed))
        os.replace(self.count + ".tmp", self.count)


class Connection:
    """One client's connection: cut is set once an answer on it was cut short."""

    def __init__(self):
        self.cut = False


class Request:
    """What one search asked for: the ranges by lower-case attribute name, and the settings then."""

    def __init__(self, ranges, limit, fault, fault_attribute):
        self.ranges = ranges
        self.limit = limit
        self.fault = fault
        self.fault_attribute = fault_attribute
        self.refused = False
        # The whole search's faults (not a follow-up's): set when the request met them.
        self.refer_url = None
        self.cut = False


def cut(entry: ldap_ber.SearchResultEntry, request: Request, settings: Settings):
    attributes = []
    for name, values in entry.attributes:
        key = name.lower()
        asked = request.ranges.get(key)
        limit = request.limit
        if asked is None:
            if len(values) > limit:
                attributes.append((name + b";range=0-%d" % (limit - 1), values[:limit]))
            else:
                attributes.append((name, values))
            continue
        low, high = asked
        fault = request.fault if request.fault_attribute in ("", key.decode()) else "none"
        settings.counted()
        if fault == "stuck":
            low = 0
        end = min(len(values) - 1, low + limit - 1, high if high is not None else len(values) - 1)
        last = end == len(values) - 1
        part = values[low:end + 1]
        range_name = name + b";range=%d-%s" % (low, b"*" if last else b"%d" % end)
        if fault == "malformed":
            range_name = name + b";range=%d-x" % low
        elif fault == "empty":
            continue
        elif fault == "short" and not last and len(part) > 1:
            part = part[:-1]
        attributes.append((range_name, part))
    return ldap_ber.SearchResultEntry(entry.dn, attributes)


async def messages(stream_reader):
    """The messages of a stream as they arrive: lists of (bytes, decoded message)."""
    reader = ldap_ber.MessageReader()
    while True:
        data = await stream_reader.read(65536)
        if not data:
            return
        yield [(raw, ldap_ber.decode_message(raw)) for raw in reader.feed(data)]


async def answer(client_writer, message_id, tag, code, text):
    client_writer.write(ldap_ber.encode_message(ldap_ber.Message(message_id, ldap_ber.Result(tag, code, b"", text))))
    await client_writer.drain()


async def pump_requests(client_reader, upstream_writer, client_writer, pending, settings):
    async for batch in messages(client_reader):
        for raw, message in batch:
            op = message.op
            if isinstance(op, ldap_ber.Other) and op.tag == BIND_REQUEST and settings.read()[3] == "refuse":
                await answer(client_writer, message.id, BIND_RESPONSE, 8, b"BindSimple: Transport encryption required.")
                continue
            if isinstance(op, ldap_ber.SearchRequest):
                limit, fault, fault_attribute, _ = settings.read()
                ranges = {}
                attributes = []
                for attribute in op.attributes:
                    parsed = parse_range(attribute)
                    if parsed is None:
                        attributes.append(attribute)
                        continue
                    ranges[parsed[0].lower()] = (parsed[1], parsed[2])
                    if parsed[0] not in attributes:
                        attributes.append(parsed[0])
                if fault == "refuse-search" and fault_attribute and fault_attribute.encode() in raw.lower():
                    await answer(client_writer, message.id, ldap_ber.SEARCH_RESULT_DONE, 53, b"searches naming this attribute are refused")
                    continue
                request = Request(ranges, limit, fault, fault_attribute)
                if fault in ("refer", "cut") and (fault_attribute == "" or fault_attribute.encode() in raw.lower()):
                    request.refer_url = settings.url.encode() if fault == "refer" else None
                    request.cut = fault == "cut"
                pending[message.id] = request
                if ranges and fault in REFUSALS and (fault_attribute == "" or fault_attribute.encode() in ranges):
                    settings.counted()
                    await answer(client_writer, message.id, ldap_ber.SEARCH_RESULT_DONE, REFUSALS[fault], b"range requests refused")
                    del pending[message.id]
                    continue
                if ranges:
                    op.attributes = attributes
                    raw = ldap_ber.encode_message(message)
            upstream_writer.write(raw)
        await upstream_writer.drain()


def reference_message(message_id, url):
    return ldap_ber.encode_tlv(0x30, ldap_ber.encode_integer(0x02, message_id) + ldap_ber.encode_tlv(SEARCH_RESULT_REFERENCE, ldap_ber.encode_tlv(0x04, url)))


def cut_message(message_id):
    """The start of an LDAPMessage that says it holds 2 GB: its length and message id, and nothing more."""
    return bytes([0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF]) + ldap_ber.encode_integer(0x02, message_id)


async def pump_answers(upstream_reader, client_writer, pending, settings, record, connection):
    answer_stream = bytearray()
    async for batch in messages(upstream_reader):
        if connection.cut:
            continue
        out = []
        for raw, message in batch:
            request = pending.get(message.id)
            is_entry = isinstance(message.op, ldap_ber.SearchResultEntry)
            is_done = isinstance(message.op, ldap_ber.Result) and message.op.tag == ldap_ber.SEARCH_RESULT_DONE
            if request is not None and request.cut and (is_entry or is_done):
                out.append(cut_message(message.id))
                connection.cut = True  # nothing more goes to the client
                settings.cut_sent()
                break
            if request is not None and request.refer_url is not None and is_done:
                out.append(reference_message(message.id, request.refer_url))
                settings.referred()
            if request is not None and isinstance(message.op, ldap_ber.SearchResultEntry):
                message.op = cut(message.op, request, settings)
                raw = ldap_ber.encode_message(message)
            elif request is not None and isinstance(message.op, ldap_ber.Result) and message.op.tag == ldap_ber.SEARCH_RESULT_DONE:
                del pending[message.id]
            if not record:
                out.append(raw)
                continue
            # One write is one TLS record: an answer goes out once it is whole (its last message is no entry
            # or reference), cut at the record size, its records sent apart.
            answer_stream.extend(raw)
            if isinstance(message.op, ldap_ber.SearchResultEntry) or (isinstance(message.op, ldap_ber.Other) and message.op.tag == SEARCH_RESULT_REFERENCE):
                continue
            for start in range(0, len(answer_stream), record):
                if start:
                    await client_writer.drain()
                    await asyncio.sleep(0.01)
                client_writer.write(bytes(answer_stream[start:start + record]))
            if len(answer_stream) > record:
                settings.split_sent()
            answer_stream.clear()
        client_writer.write(b"".join(out))
        await client_writer.drain()


async def serve(client_reader, client_writer, upstream, settings, record):
    host, port = upstream
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection(host, port)
    except OSError as error:
        print("upstream: %s" % error, flush=True)
        client_writer.close()
        return
    pending = {}
    connection = Connection()
    tasks = [asyncio.ensure_future(pump_requests(client_reader, upstream_writer, client_writer, pending, settings)),
             asyncio.ensure_future(pump_answers(upstream_reader, client_writer, pending, settings, record, connection))]
    done, rest = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    if connection.cut:
        # The client let a connection go whose answer was cut short (its end, or its reset, has come).
        settings.cut_connection_closed()
    for task in done:
        if task.exception() is not None:
            print("connection ended: %r" % task.exception(), flush=True)
    for task in rest:
        task.cancel()
    for writer in (upstream_writer, client_writer):
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--limit", type=int, required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--count", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--record", type=int, default=0)
    args = parser.parse_args()
    host, _, port = args.upstream.rpartition(":")
    settings = Settings(args.limit, args.control, args.count)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    record = args.record if args.tls else 0
    server = await asyncio.start_server(lambda r, w: serve(r, w, (host, int(port)), settings, record), "127.0.0.1", args.port, ssl=context)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
