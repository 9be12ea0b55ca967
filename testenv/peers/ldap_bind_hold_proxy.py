#!/usr/bin/python3
"""An LDAP proxy on 127.0.0.1 that holds bind requests and lets everything else through at once: a
directory server (or the host in front of it) that checks passwords slowly while it answers searches in
their usual time. Searches, their answers and the answers to binds pass as they come; a bind request
waits before it goes on to the server, as the control file says (read again at each bind, so a test
changes it while the proxy runs):

    hold S       each bind request waits S seconds, every one on its own (default 0)
    serial S     bind requests go on one at a time, each S seconds after the one before went: a server
                 that checks one password at a time, so that a bind waits S for each bind ahead of it
                 (the binds held at once make it slow, not the server's answers)

A SASL bind that seals its connection (Negotiate) turns what follows into wrapped frames: once a
message from the client does not start as an LDAP message (0x30), the connection passes raw.
As each bind request arrives, the count file gets "binds N" (bind requests seen) and "held N" (those
that wait), and as each goes on to the server "released N".

Usage: ldap_bind_hold_proxy.py --upstream HOST:PORT --control FILE --count FILE [--port P]
"""

import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ldap_ber  # noqa: E402

BIND_REQUEST = 0x60


class Proxy:
    def __init__(self, upstream, control, count):
        self.upstream = upstream
        self.control = control
        self.count = count
        self.binds = 0
        self.held = 0
        self.released = 0
        self.serial = asyncio.Lock()

    def read(self):
        values = {"hold": "0", "serial": "0"}
        try:
            with open(self.control) as f:
                for line in f:
                    key, _, value = line.strip().partition(" ")
                    if key:
                        values[key] = value.strip()
        except FileNotFoundError:
            pass
        return float(values["hold"]), float(values["serial"])

    def write_counts(self):
        with open(self.count + ".tmp", "w") as f:
            f.write("binds %d\nheld %d\nreleased %d\n" % (self.binds, self.held, self.released))
        os.replace(self.count + ".tmp", self.count)

    async def hold_bind(self):
        hold, serial = self.read()
        self.binds += 1
        if serial > 0 or hold > 0:
            self.held += 1
        # Counted as it arrives: a test reads them while the binds are still held.
        self.write_counts()
        if serial > 0:
            async with self.serial:
                await asyncio.sleep(serial)
        elif hold > 0:
            await asyncio.sleep(hold)

    async def client_to_server(self, reader, writer):
        raw = False
        messages = ldap_ber.MessageReader()
        while True:
            data = await reader.read(65536)
            if not data:
                return
            # A sealed connection's frames begin where a message would: everything from there passes as it is.
            if not raw and messages.idle() and data[0] != ldap_ber.SEQUENCE:
                raw = True
            if raw:
                writer.write(data)
                await writer.drain()
                continue
            for message in messages.feed(data):
                if ldap_ber.message_header(message)[1] == BIND_REQUEST:
                    await self.hold_bind()
                    writer.write(message)
                    await writer.drain()
                    self.released += 1
                    self.write_counts()
                else:
                    writer.write(message)
            await writer.drain()

    async def server_to_client(self, reader, writer):
        while True:
            data = await reader.read(65536)
            if not data:
                return
            writer.write(data)
            await writer.drain()

    async def serve(self, client_reader, client_writer):
        host, port = self.upstream
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection(host, port)
        except OSError as error:
            print("upstream: %s" % error, flush=True)
            client_writer.close()
            return
        tasks = [asyncio.ensure_future(self.client_to_server(client_reader, upstream_writer)),
                 asyncio.ensure_future(self.server_to_client(upstream_reader, client_writer))]
        done, rest = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in rest:
            task.cancel()
        for writer in (upstream_writer, client_writer):
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--count", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    host, _, port = args.upstream.rpartition(":")
    proxy = Proxy((host, int(port)), args.control, args.count)
    proxy.write_counts()
    server = await asyncio.start_server(proxy.serve, "127.0.0.1", args.port)
    print("listening on %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
