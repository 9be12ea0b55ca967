#!/usr/bin/python3
# SMTP server of the test environment (aiosmtpd) on 127.0.0.1, in one of four forms:
#   plain           no TLS, no AUTH
#   starttls        STARTTLS required before AUTH LOGIN, AUTH required before MAIL
#   starttls-first  the same, and STARTTLS required first as RFC 3207 asks: before TLS, anything but
#                   EHLO, NOOP, STARTTLS and QUIT (HELO and RSET too) is answered 530
#   tls             TLS from the first byte, AUTH LOGIN required before MAIL
# Every delivered message is stored as <n>.eml (the bytes as received) and parsed back by Python's
# own e-mail package into <n>.txt: one "key=value" line per field, "\\", "\n" and "\r" escaped, UTF-8.
# <n>.txt is written last (through a rename), so a reader that sees it sees the whole message.
# With --discard nothing is stored: every message is accepted and counted only (benchmarks).
# Faults on demand, each for its first TIMES occasions (counted over all connections of the process):
#   --fault greeting CODE TIMES -       the greeting is CODE; the connection stays open until the client goes
#   --fault STAGE CODE TIMES MATCH      STAGE ehlo, mail, rcpt, data (the DATA command) or dataend (the "."):
#                                       answered CODE; MATCH "-" for any, else a text the argument must hold
#                                       (a server that does not know EHLO: "--fault ehlo 502 1000 -")
#   --fault starttls 220 TIMES TEXT     the 220 reply to STARTTLS carries TEXT and CR LF behind it in the
#                                       same write; the handshake follows as usual
#   --bare                              every reply line goes without its text, as RFC 5321 allows
#                                       ("250", "354", "220"; "250-" for the lines before a reply's last)
#   --hide-size                         the EHLO answer announces no SIZE; a message over --size is still
#                                       refused with 552 once its data has been read
# A reply of 421 to MAIL, RCPT or DATA closes the connection after it is sent. Each stored message records the number
# of the connection it came on (from 1).
# Usage: smtp_peer.py --port P --mode M --out DIR [--cert C --key K --user U --password W] [--discard]
#                     [--size BYTES] [--hide-size] [--fault STAGE CODE TIMES MATCH]... [--bare]

import argparse
import asyncio
import email
import email.policy
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def parse(raw):
    fields = []
    message = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("From", "To", "Subject", "Date", "X-Mailer", "Importance", "MIME-Version", "Return-Path"):
        value = message[name]
        fields.append(("header." + name, "" if value is None else str(value)))
        fields.append(("count." + name, str(len(message.get_all(name) or []))))
    for name in ("From", "To"):
        header = message[name]
        if header is not None and len(header.addresses) == 1:
            fields.append(("name." + name, header.addresses[0].display_name))
            fields.append(("address." + name, header.addresses[0].addr_spec))
    fields.append(("content_type", message.get_content_type()))
    defects = len(message.defects)
    parts = []
    for part in message.walk():
        defects += len(part.defects)
        if part.is_multipart():
            continue
        parts.append(part.get_content_type())
        if part.get_content_type() in ("text/plain", "text/html"):
            fields.append((part.get_content_type(), part.get_content()))
    fields.append(("parts", ",".join(parts)))
    fields.append(("defects", str(defects)))
    return fields


class Faults:
    def __init__(self, specs):
        self.specs = [[stage, code, int(times), match] for stage, code, times, match in specs or []]

    def take(self, stage, argument=""):
        """The fault's code or text for this occasion, None when no fault applies."""
        for spec in self.specs:
            stage_, code, times, match = spec
            if stage_ != stage or times <= 0:
                continue
            if stage != "starttls" and match != "-" and match not in argument:
                continue
            spec[2] -= 1
            sys.stdout.write("fault %s %s\n" % (stage, code))
            sys.stdout.flush()
            return match if stage == "starttls" else code
        return None


def fault_reply(code):
    if code.startswith("421"):
        return "421 peer.test closing the channel (test fault)"
    return code + " test fault"


class Handler:
    def __init__(self, out, discard, faults):
        self.out = out
        self.discard = discard
        self.faults = faults
        # A restarted server goes on numbering after the messages already kept.
        self.count = 0
        if out:
            while os.path.exists(os.path.join(out, str(self.count + 1) + ".eml")):
                self.count += 1

    async def handle_DATA(self, server, session, envelope):
        code = self.faults.take("dataend", ",".join(envelope.rcpt_tos))
        if code is not None:
            return fault_reply(code)
        self.count += 1
        if self.discard:
            return "250 OK"
        base = os.path.join(self.out, str(self.count))
        raw = envelope.original_content or envelope.content
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        fields = [("mail_from", envelope.mail_from), ("rcpt_tos", ",".join(envelope.rcpt_tos)),
                  ("connection", str(server.connection_number)),
                  ("tls", "1" if session.ssl is not None or is_tls(server) else "0"),
                  ("login", (session.auth_data.login.decode("utf-8", "replace")
                             if isinstance(session.auth_data, LoginPassword) else ""))]
        try:
            fields += parse(raw)
        except Exception as error:  # the test sees the failure as a field
            fields.append(("parse_error", repr(error)))
        with open(base + ".tmp", "w", encoding="utf-8", newline="") as f:
            for key, value in fields:
                f.write(key + "=" + escape(value) + "\n")
        os.replace(base + ".tmp", base + ".txt")
        return "250 OK stored"


class FaultySMTP(SMTP):
    """The aiosmtpd server with the faults of --fault; without them it is the plain server."""
    connections = 0

    def __init__(self, handler, faults, bare=False, hide_size=False, **kwargs):
        super().__init__(handler, **kwargs)
        self.faults = faults
        self.bare = bare
        self.hide_size = hide_size
        FaultySMTP.connections += 1
        self.connection_number = FaultySMTP.connections

    async def push(self, status):
        if self.bare:
            text = status if isinstance(status, str) else status.decode("ascii")
            status = text[:3] + ("-" if text[3:4] == "-" else "")
        await super().push(status)

    async def _fault(self, stage, argument):
        code = self.faults.take(stage, argument or "")
        if code is None:
            return False
        await self.push(fault_reply(code))
        if code.startswith("421"):
            self.transport.close()
        return True

    async def _handle_client(self):
        code = self.faults.take("greeting")
        if code is None:
            return await super()._handle_client()
        await self.push(fault_reply(code))
        # A server that answered so and waits for the client to go.
        try:
            await self._reader.read()
        finally:
            if self.transport is not None:
                self.transport.close()

    async def smtp_EHLO(self, arg):
        if await self._fault("ehlo", arg):
            return
        if not self.hide_size:
            return await super().smtp_EHLO(arg)
        # The limit is the DATA handler's too: it is hidden from the answer only.
        limit, self.data_size_limit = self.data_size_limit, None
        try:
            await super().smtp_EHLO(arg)
        finally:
            self.data_size_limit = limit

    async def smtp_MAIL(self, arg):
        if not await self._fault("mail", arg):
            await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        if not await self._fault("rcpt", arg):
            await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        if not await self._fault("data", arg):
            await super().smtp_DATA(arg)

    async def smtp_STARTTLS(self, arg):
        text = self.faults.take("starttls")
        if text is None:
            return await super().smtp_STARTTLS(arg)
        original = self.push

        async def push_with_text(status):
            # Restored before the handshake: only the 220 carries the bytes.
            self.push = original
            await original(status + "\r\n" + text)

        self.push = push_with_text
        await super().smtp_STARTTLS(arg)


def is_tls(server):
    """True when the connection runs over TLS: session.ssl is set only after STARTTLS."""
    transport = getattr(server, "transport", None)
    return transport is not None and transport.get_extra_info("ssl_object") is not None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=("plain", "starttls", "starttls-first", "tls"), required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--discard", action="store_true")
    # The SIZE the EHLO answer announces, and the most message bytes taken (552 beyond).
    parser.add_argument("--size", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--hide-size", action="store_true")
    parser.add_argument("--fault", nargs=4, action="append", metavar=("STAGE", "CODE", "TIMES", "MATCH"))
    parser.add_argument("--bare", action="store_true")
    args = parser.parse_args()
    starttls = args.mode in ("starttls", "starttls-first")
    faults = Faults(args.fault)

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user and auth_data.password.decode() == args.password)
        # The login stays on the session for the stored message's fields. handled=False: the
        # server itself answers a refusal with 535 (its default, True, sends nothing at all).
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    handler = Handler(args.out, args.discard, faults)

    def factory():
        if args.mode == "plain":
            return FaultySMTP(handler, faults, bare=args.bare, hide_size=args.hide_size, hostname="peer.test",
                              data_size_limit=args.size)
        return FaultySMTP(handler, faults, bare=args.bare, hide_size=args.hide_size, hostname="peer.test",
                    data_size_limit=args.size,
                    tls_context=context if starttls else None,
                    # "starttls" lets a client do more before STARTTLS (AUTH still needs TLS);
                    # "starttls-first" answers 530 as RFC 3207 asks.
                    require_starttls=args.mode == "starttls-first",
                    authenticator=authenticator, auth_required=True,
                    auth_require_tls=starttls)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=args.port, ssl=context if args.mode == "tls" else None))
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
