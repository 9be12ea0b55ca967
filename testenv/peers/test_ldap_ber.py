#!/usr/bin/python3
"""The LDAP message codec of the test proxies (ldap_ber.py): a table of streams, each with the
messages it holds or the error it must end in, fed three ways (whole, a byte at a time, split at
random points); canonical messages must also encode back to their own bytes. Exit 0 when every
case holds, 1 with the differences otherwise (testenv/test/test_ldap_range_proxy.cpp runs it).
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ldap_ber import (BerError, Message, MessageReader, Other, Result, SearchRequest,  # noqa: E402
                      SearchResultEntry, decode_message, encode_message, message_header)

SEARCH = ("30 31 02 01 02 63 2c 04 04 64 63 3d 78 0a 01 02 0a 01 00 02 01 00 02 01 3c 01 01 00"
          " 87 0b 6f 62 6a 65 63 74 43 6c 61 73 73 30 08 04 06 6d 65 6d 62 65 72")
SEARCH_RECORD = Message(2, SearchRequest(b"dc=x", 2, 0, 0, 60, False, bytes.fromhex("870b6f626a656374436c617373"), [b"member"]))
ENTRY = ("30 25 02 01 02 64 20 04 04 63 6e 3d 67 30 18 30 16 04 06 6d 65 6d 62 65 72 31 0c"
         " 04 04 63 6e 3d 61 04 04 63 6e 3d 62")
ENTRY_RECORD = Message(2, SearchResultEntry(b"cn=g", [(b"member", [b"cn=a", b"cn=b"])]))
DONE_WITH_CONTROLS = "30 13 02 01 02 65 07 0a 01 00 04 00 04 00 a0 05 30 03 04 01 78"
UNBIND = "30 05 02 01 03 42 00"

# (name, stream as hex, messages expected or the error text, canonical: encodes back to its bytes)
CASES = [
    ("search request", SEARCH, [SEARCH_RECORD], True),
    # The platform's client writes every length in four bytes: the same request.
    ("search request, four-byte lengths",
     "30 84 00 00 00 35 02 01 02 63 84 00 00 00 2c" + SEARCH[20:], [SEARCH_RECORD], False),
    ("entry with two values", ENTRY, [ENTRY_RECORD], True),
    ("entry without attributes", "30 0d 02 01 07 64 08 04 04 63 6e 3d 67 30 00",
     [Message(7, SearchResultEntry(b"cn=g", []))], True),
    ("done with controls", DONE_WITH_CONTROLS,
     [Message(2, Result(0x65, 0, b"", b""), bytes.fromhex("a0053003040178"))], True),
    ("unbind", UNBIND, [Message(3, Other(0x42, b""))], True),
    ("message id of two bytes", "30 06 02 02 01 00 42 00", [Message(256, Other(0x42, b""))], True),
    ("three messages in one stream", ENTRY + " " + UNBIND + " " + DONE_WITH_CONTROLS,
     [ENTRY_RECORD, Message(3, Other(0x42, b"")), Message(2, Result(0x65, 0, b"", b""), bytes.fromhex("a0053003040178"))], True),
    ("empty stream", "", [], True),
    # Errors of the framing.
    ("not a sequence", "31 00", "message tag 0x31 at stream offset 0", False),
    ("indefinite length", "30 80 02 01 01", "indefinite length at stream offset 1", False),
    ("length of five bytes", "30 85 00 00 00 00 05", "length of 5 bytes at stream offset 1", False),
    ("message over the limit", "30 84 7f ff ff ff", "message of 2147483647 bytes is over the limit of 67108864", False),
    ("garbage after a whole message", UNBIND + " 04 00", "message tag 0x04 at stream offset 7", False),
    # Errors inside a message whose frame is whole.
    ("element past its container", "30 05 02 05 01 02 03", "message id: element at offset 2 runs 2 bytes past its container", False),
    ("message id not an integer", "30 05 04 01 01 42 00", "message id: tag 0x04 where 0x02 belongs, at offset 2", False),
    ("message id of no bytes", "30 04 02 00 42 00", "message id: integer of 0 bytes at offset 2", False),
    ("entry value not a string", "30 11 02 01 02 64 0c 04 00 30 08 30 06 04 01 61 31 01 05",
     "value: length missing at offset 19", False),
    ("entry value of the wrong type", "30 12 02 01 02 64 0d 04 00 30 09 30 07 04 01 61 31 02 05 00",
     "value: tag 0x05 where 0x04 belongs, at offset 18", False),
    ("element after the controls", DONE_WITH_CONTROLS[:2] + " 15" + DONE_WITH_CONTROLS[5:] + " 04 00",
     "unexpected element 0xa0 after the operation", False),
    ("bytes after an attribute's values", "30 12 02 01 02 64 0d 04 00 30 09 30 07 04 01 61 31 00 04 00",
     "attribute values: 2 bytes after it", False),
    ("search without its attribute list", "30 27 02 01 02 63 22" + SEARCH[20:20 + 3 * 34],
     "attribute list: element missing at offset 41", False),
    # A stream that ends inside a message holds no message yet.
    ("cut inside a message", ENTRY[:-6], "incomplete", False),
]


def run(name, chunks, expected):
    """The messages of the chunks fed in order, or the error text; "incomplete" when the stream ended
    inside a message."""
    reader = MessageReader()
    messages = []
    try:
        for chunk in chunks:
            for raw in reader.feed(chunk):
                messages.append(decode_message(raw))
    except BerError as error:
        return str(error)
    if not reader.idle():
        return "incomplete"
    return messages


def main():
    failures = []
    rng = random.Random(0x5eed)
    nRuns = 0
    for name, hex_text, expected, canonical in CASES:
        data = bytes.fromhex(hex_text)
        ways = [("whole", [data]), ("byte by byte", [data[i:i + 1] for i in range(len(data))])]
        for attempt in range(20):
            points = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 4)))) if len(data) > 1 else []
            bounds = [0] + points + [len(data)]
            ways.append(("split at %s" % points, [data[a:b] for a, b in zip(bounds, bounds[1:])]))
        for way, chunks in ways:
            nRuns += 1
            got = run(name, chunks, expected)
            if got != expected:
                failures.append("%s, %s:\n  expected %r\n  got      %r" % (name, way, expected, got))
        if canonical and isinstance(expected, list):
            encoded = b"".join(encode_message(m) for m in expected)
            if encoded != data:
                failures.append("%s: encodes to %s" % (name, encoded.hex(" ")))
    # The id and operation of a whole message, as the proxies that only route read them.
    for name, hex_text, expected in [("search request", SEARCH, (2, 0x63)), ("unbind", UNBIND, (3, 0x42)),
                                     ("a message id and nothing more", "30 03 02 01 07", "message 7 has no operation")]:
        try:
            got = message_header(bytes.fromhex(hex_text))
        except BerError as error:
            got = str(error)
        if got != expected:
            failures.append("message_header, %s: expected %r, got %r" % (name, expected, got))
    for failure in failures:
        print(failure)
    print("%d cases, %d runs, %d failures" % (len(CASES), nRuns, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
