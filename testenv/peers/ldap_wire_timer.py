#!/usr/bin/python3
"""An LDAP proxy on 127.0.0.1 that times each search request on the wire: from the moment the
request reaches the proxy to the moment the search's result (SearchResultDone) has been passed on to
the client. Bytes go on as they come in both directions, before the proxy looks at them, so what it
adds to a request is one hop each way; nothing is decoded but the search requests and the message
header (id and operation) of each answer.

A line "+" is appended to the times file when a search request arrives, before it goes on, so that a
reader who has an answer can tell whether the proxy has written its line yet. One line a finished
search request follows, fields separated by tabs:

    scope  base  filter  attributes  first  entries  seconds

scope is base, one or sub; the filter in its string form (RFC 4515); the attributes separated by
commas; first is 1 for a search's first page (a request without a paged-results cookie, or with no
paged-results control at all), 0 for a later page; entries is how many entries the request was
answered with. The file is flushed after each batch of lines, so a reader sees whole lines only.

Usage: ldap_wire_timer.py --upstream HOST:PORT --times FILE [--port P]
"""

import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ldap_ber  # noqa: E402

PAGED_RESULTS = b"1.2.840.113556.1.4.319"
SCOPES = {0: "base", 1: "one", 2: "sub"}


def escape_value(value: bytes) -> str:
    out = []
    for byte in value:
        char = chr(byte)
        if char in "*()\\" or byte == 0 or byte >= 0x80:
            out.append("\\%02x" % byte)
        else:
            out.append(char)
    return "".join(out)


def filter_text(data: bytes, pos: int, end: int) -> str:
    """The filter element at pos in its string form."""
    tag, start, stop = ldap_ber.read_tlv(data, pos, end)
    if tag in (0xA0, 0xA1):  # and, or
        parts = []
        p = start
        while p < stop:
            _, _, next_end = ldap_ber.read_tlv(data, p, stop)
            parts.append(filter_text(data, p, next_end))
            p = next_end
        return "(%s%s)" % ("&" if tag == 0xA0 else "|", "".join(parts))
    if tag == 0xA2:  # not
        return "(!%s)" % filter_text(data, start, stop)
    if tag in (0xA3, 0xA5, 0xA6, 0xA8):  # equality, >=, <=, approximate
        a_start, a_end = ldap_ber.expect(data, start, stop, ldap_ber.OCTET_STRING, "attribute")
        v_start, v_end = ldap_ber.expect(data, a_end, stop, ldap_ber.OCTET_STRING, "value")
        operator = {0xA3: "=", 0xA5: ">=", 0xA6: "<=", 0xA8: "~="}[tag]
        return "(%s%s%s)" % (data[a_start:a_end].decode("utf-8", "replace"), operator, escape_value(data[v_start:v_end]))
    if tag == 0x87:  # present
        return "(%s=*)" % data[start:stop].decode("utf-8", "replace")
    if tag == 0xA4:  # substrings
        a_start, a_end = ldap_ber.expect(data, start, stop, ldap_ber.OCTET_STRING, "attribute")
        s_start, s_end = ldap_ber.expect(data, a_end, stop, ldap_ber.SEQUENCE, "substrings")
        initial, middle, final = "", [], ""
        p = s_start
        while p < s_end:
            kind, v_start, v_end = ldap_ber.read_tlv(data, p, s_end)
            value = escape_value(data[v_start:v_end])
            if kind == 0x80:
                initial = value
            elif kind == 0x82:
                final = value
            else:
                middle.append(value)
            p = v_end
        return "(%s=%s*%s%s)" % (data[a_start:a_end].decode("utf-8", "replace"), initial, "".join(m + "*" for m in middle), final)
    # An extensible match or anything else: its bytes, so that two requests still compare.
    return "(?%s)" % data[pos:stop].hex()


def first_page(controls) -> bool:
    """Whether a request is a search's first request: no paged-results cookie."""
    if not controls:
        return True
    _, start, end = ldap_ber.read_tlv(controls, 0, len(controls))
    pos = start
    while pos < end:
        c_start, c_end = ldap_ber.expect(controls, pos, end, ldap_ber.SEQUENCE, "control")
        o_start, o_end = ldap_ber.expect(controls, c_start, c_end, ldap_ber.OCTET_STRING, "control type")
        if controls[o_start:o_end] == PAGED_RESULTS:
            p = o_end
            while p < c_end:
                tag, v_start, v_end = ldap_ber.read_tlv(controls, p, c_end)
                if tag == ldap_ber.OCTET_STRING:
                    s_start, s_end = ldap_ber.expect(controls, v_start, v_end, ldap_ber.SEQUENCE, "paged value")
                    _, p2 = ldap_ber.read_integer(controls, s_start, s_end, ldap_ber.INTEGER, "page size")
                    k_start, k_end = ldap_ber.expect(controls, p2, s_end, ldap_ber.OCTET_STRING, "cookie")
                    return k_end == k_start
                p = v_end
            return True
        pos = c_end
    return True


class Pending:
    __slots__ = ("fields", "start", "entries")

    def __init__(self, fields, start):
        self.fields = fields
        self.start = start
        self.entries = 0


async def pump_requests(client_reader, upstream_writer, pending, times):
    reader = ldap_ber.MessageReader()
    while True:
        data = await client_reader.read(65536)
        if not data:
            return
        arrived = time.perf_counter()
        seen = 0
        for raw in reader.feed(data):
            message = ldap_ber.decode_message(raw)
            op = message.op
            if isinstance(op, ldap_ber.SearchRequest):
                fields = "\t".join((SCOPES.get(op.scope, str(op.scope)), op.base.decode("utf-8", "replace"),
                                    filter_text(op.filter, 0, len(op.filter)), ",".join(a.decode("utf-8", "replace") for a in op.attributes),
                                    "1" if first_page(message.controls) else "0"))
                pending[message.id] = Pending(fields, arrived)
                seen += 1
        if seen:
            times.write("+\n" * seen)
            times.flush()
        upstream_writer.write(data)
        await upstream_writer.drain()


async def pump_answers(upstream_reader, client_writer, pending, times):
    reader = ldap_ber.MessageReader()
    while True:
        data = await upstream_reader.read(262144)
        if not data:
            return
        client_writer.write(data)
        passed = time.perf_counter()
        done = []
        for raw in reader.feed(data):
            message_id, tag = ldap_ber.message_header(raw)
            request = pending.get(message_id)
            if request is None:
                continue
            if tag == ldap_ber.SEARCH_RESULT_ENTRY:
                request.entries += 1
            elif tag == ldap_ber.SEARCH_RESULT_DONE:
                done.append(pending.pop(message_id))
        await client_writer.drain()
        if done:
            for request in done:
                times.write("%s\t%d\t%.6f\n" % (request.fields, request.entries, passed - request.start))
            times.flush()


async def serve(client_reader, client_writer, upstream, times):
    host, port = upstream
    try:
        upstream_reader, upstream_writer = await asyncio.open_connection(host, port)
    except OSError as error:
        print("upstream: %s" % error, flush=True)
        client_writer.close()
        return
    pending = {}
    tasks = [asyncio.ensure_future(pump_requests(client_reader, upstream_writer, pending, times)),
             asyncio.ensure_future(pump_answers(upstream_reader, client_writer, pending, times))]
    done, rest = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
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
    parser.add_argument("--times", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    host, _, port = args.upstream.rpartition(":")
    times = open(args.times, "a")
    server = await asyncio.start_server(lambda r, w: serve(r, w, (host, int(port)), times), "127.0.0.1", args.port)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
