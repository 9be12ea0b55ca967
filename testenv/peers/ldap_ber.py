"""The part of LDAP's BER encoding that the test proxies need: framing of LDAPMessages out of a
byte stream, and the search request, search result entry and result operations decoded into
records and encoded back. Everything else travels as raw bytes.

    reader = MessageReader()
    for raw in reader.feed(data):      # any split of the stream; whole messages out, in order
        message = decode_message(raw)  # Message(id, op, controls)
        ...
        data = encode_message(message)

The reader keeps its place in an explicit state (tag, first length byte, further length bytes,
contents) and consumes every byte it is given or raises BerError; once it has raised it refuses
further input. decode_message raises BerError for anything it cannot read whole. Only definite
lengths are LDAP's (RFC 4511 section 5.1): an indefinite length is an error, so is a length of
more than four bytes or a message over MAX_MESSAGE bytes.
"""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple

MAX_MESSAGE = 64 * 1024 * 1024

# Tags (class and constructed bits included).
INTEGER = 0x02
OCTET_STRING = 0x04
BOOLEAN = 0x01
ENUMERATED = 0x0A
SEQUENCE = 0x30
SET = 0x31
SEARCH_REQUEST = 0x63
SEARCH_RESULT_ENTRY = 0x64
SEARCH_RESULT_DONE = 0x65
CONTROLS = 0xA0


class BerError(Exception):
    pass


def encode_length(length: int) -> bytes:
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def encode_tlv(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + encode_length(len(content)) + content


def encode_integer(tag: int, value: int) -> bytes:
    size = 1
    while not -(1 << (8 * size - 1)) <= value < (1 << (8 * size - 1)):
        size += 1
    return encode_tlv(tag, value.to_bytes(size, "big", signed=True))


def read_tlv(data: bytes, pos: int, end: int) -> Tuple[int, int, int]:
    """The TLV at pos inside data[:end]: (tag, start of contents, end of contents)."""
    if pos >= end:
        raise BerError("element missing at offset %d" % pos)
    tag = data[pos]
    if tag & 0x1F == 0x1F:
        raise BerError("multi-byte tag at offset %d" % pos)
    if pos + 1 >= end:
        raise BerError("length missing at offset %d" % (pos + 1))
    first = data[pos + 1]
    start = pos + 2
    if first == 0x80:
        raise BerError("indefinite length at offset %d" % (pos + 1))
    if first & 0x80:
        count = first & 0x7F
        if count > 4:
            raise BerError("length of %d bytes at offset %d" % (count, pos + 1))
        if start + count > end:
            raise BerError("length cut short at offset %d" % (pos + 1))
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    else:
        length = first
    if start + length > end:
        raise BerError("element at offset %d runs %d bytes past its container" % (pos, start + length - end))
    return tag, start, start + length


def expect(data: bytes, pos: int, end: int, tag: int, what: str) -> Tuple[int, int]:
    try:
        got, start, stop = read_tlv(data, pos, end)
    except BerError as error:
        raise BerError("%s: %s" % (what, error))
    if got != tag:
        raise BerError("%s: tag 0x%02x where 0x%02x belongs, at offset %d" % (what, got, tag, pos))
    return start, stop


def expect_last(data: bytes, pos: int, end: int, tag: int, what: str) -> Tuple[int, int]:
    """An element that must fill its container to the end."""
    start, stop = expect(data, pos, end, tag, what)
    if stop != end:
        raise BerError("%s: %d bytes after it" % (what, end - stop))
    return start, stop


def read_strings(data: bytes, start: int, end: int, what: str) -> List[bytes]:
    """The contents of the OCTET STRINGs that fill data[start:end]."""
    strings = []
    while start < end:
        s, e = expect(data, start, end, OCTET_STRING, what)
        strings.append(data[s:e])
        start = e
    return strings


def read_integer(data: bytes, pos: int, end: int, tag: int, what: str) -> Tuple[int, int]:
    start, stop = expect(data, pos, end, tag, what)
    if start == stop or stop - start > 8:
        raise BerError("%s: integer of %d bytes at offset %d" % (what, stop - start, pos))
    return int.from_bytes(data[start:stop], "big", signed=True), stop


@dataclass
class SearchRequest:
    base: bytes
    scope: int
    deref: int
    size_limit: int
    time_limit: int
    types_only: bool
    filter: bytes                       # the whole filter element, as it came
    attributes: List[bytes] = field(default_factory=list)


@dataclass
class SearchResultEntry:
    dn: bytes
    attributes: List[Tuple[bytes, List[bytes]]] = field(default_factory=list)


@dataclass
class Result:                           # SearchResultDone (and the other LDAPResult operations)
    tag: int
    code: int
    matched: bytes
    message: bytes
    rest: bytes = b""                   # a referral, a server's extras: kept as they came


@dataclass
class Other:
    tag: int
    content: bytes


@dataclass
class Message:
    id: int
    op: object
    controls: Optional[bytes] = None    # the whole [0] element, as it came


def decode_message(raw: bytes) -> Message:
    start, end = expect(raw, 0, len(raw), SEQUENCE, "message")
    if end != len(raw):
        raise BerError("%d bytes after the message" % (len(raw) - end))
    message_id, pos = read_integer(raw, start, end, INTEGER, "message id")
    tag, op_start, op_end = read_tlv(raw, pos, end)
    controls = None
    if op_end < end:
        ctag, _, cend = read_tlv(raw, op_end, end)
        if ctag != CONTROLS or cend != end:
            raise BerError("unexpected element 0x%02x after the operation" % ctag)
        controls = raw[op_end:end]
    return Message(message_id, decode_op(raw, tag, op_start, op_end), controls)


def message_header(raw: bytes) -> Tuple[int, int]:
    """(message id, operation tag) of a whole message, without decoding the rest."""
    start, end = expect(raw, 0, len(raw), SEQUENCE, "message")
    message_id, pos = read_integer(raw, start, end, INTEGER, "message id")
    if pos >= end:
        raise BerError("message %d has no operation" % message_id)
    return message_id, raw[pos]


def decode_op(raw: bytes, tag: int, start: int, end: int):
    if tag == SEARCH_REQUEST:
        base_start, base_end = expect(raw, start, end, OCTET_STRING, "search base")
        scope, pos = read_integer(raw, base_end, end, ENUMERATED, "scope")
        deref, pos = read_integer(raw, pos, end, ENUMERATED, "deref")
        size_limit, pos = read_integer(raw, pos, end, INTEGER, "size limit")
        time_limit, pos = read_integer(raw, pos, end, INTEGER, "time limit")
        types_start, pos = expect(raw, pos, end, BOOLEAN, "types only")
        if pos - types_start != 1:
            raise BerError("types only: boolean of %d bytes" % (pos - types_start))
        _, _, filter_end = read_tlv(raw, pos, end)
        filter_bytes = raw[pos:filter_end]
        list_start, list_end = expect_last(raw, filter_end, end, SEQUENCE, "attribute list")
        attributes = read_strings(raw, list_start, list_end, "attribute")
        return SearchRequest(raw[base_start:base_end], scope, deref, size_limit, time_limit, raw[types_start] != 0, filter_bytes, attributes)
    if tag == SEARCH_RESULT_ENTRY:
        dn_start, pos = expect(raw, start, end, OCTET_STRING, "entry name")
        dn = raw[dn_start:pos]
        list_start, list_end = expect_last(raw, pos, end, SEQUENCE, "entry attributes")
        attributes = []
        pos = list_start
        while pos < list_end:
            p_start, p_end = expect(raw, pos, list_end, SEQUENCE, "attribute")
            t_start, t_end = expect(raw, p_start, p_end, OCTET_STRING, "attribute type")
            v_start, v_end = expect_last(raw, t_end, p_end, SET, "attribute values")
            attributes.append((raw[t_start:t_end], read_strings(raw, v_start, v_end, "value")))
            pos = p_end
        return SearchResultEntry(dn, attributes)
    if tag in (0x61, SEARCH_RESULT_DONE, 0x67, 0x69, 0x6B, 0x6D, 0x6F, 0x78):
        code, pos = read_integer(raw, start, end, ENUMERATED, "result code")
        m_start, pos = expect(raw, pos, end, OCTET_STRING, "matched DN")
        matched = raw[m_start:pos]
        d_start, d_end = expect(raw, pos, end, OCTET_STRING, "diagnostic message")
        return Result(tag, code, matched, raw[d_start:d_end], raw[d_end:end])
    return Other(tag, raw[start:end])


def encode_op(op) -> bytes:
    if isinstance(op, SearchRequest):
        body = (encode_tlv(OCTET_STRING, op.base) + encode_integer(ENUMERATED, op.scope) + encode_integer(ENUMERATED, op.deref)
                + encode_integer(INTEGER, op.size_limit) + encode_integer(INTEGER, op.time_limit)
                + encode_tlv(BOOLEAN, b"\xff" if op.types_only else b"\x00") + op.filter
                + encode_tlv(SEQUENCE, b"".join(encode_tlv(OCTET_STRING, a) for a in op.attributes)))
        return encode_tlv(SEARCH_REQUEST, body)
    if isinstance(op, SearchResultEntry):
        attributes = b"".join(
            encode_tlv(SEQUENCE, encode_tlv(OCTET_STRING, name) + encode_tlv(SET, b"".join(encode_tlv(OCTET_STRING, v) for v in values)))
            for name, values in op.attributes)
        return encode_tlv(SEARCH_RESULT_ENTRY, encode_tlv(OCTET_STRING, op.dn) + encode_tlv(SEQUENCE, attributes))
    if isinstance(op, Result):
        return encode_tlv(op.tag, encode_integer(ENUMERATED, op.code) + encode_tlv(OCTET_STRING, op.matched)
                          + encode_tlv(OCTET_STRING, op.message) + op.rest)
    return encode_tlv(op.tag, op.content)


def encode_message(message: Message) -> bytes:
    return encode_tlv(SEQUENCE, encode_integer(INTEGER, message.id) + encode_op(message.op) + (message.controls or b""))


class MessageReader:
    """Whole LDAPMessages (their bytes) out of a stream fed in pieces of any size."""

    TAG, LENGTH, LENGTH_MORE, CONTENT, FAILED = range(5)

    def __init__(self, max_message: int = MAX_MESSAGE):
        self.max_message = max_message
        self.state = self.TAG
        self.current = bytearray()
        self.length_bytes = 0
        self.length = 0
        self.offset = 0                 # stream offset of the next byte, for error texts

    def feed(self, data: bytes) -> List[bytes]:
        if self.state == self.FAILED:
            raise BerError("the stream failed before")
        messages = []
        pos = 0
        try:
            while pos < len(data):
                byte = data[pos]
                if self.state == self.TAG:
                    if byte != SEQUENCE:
                        raise BerError("message tag 0x%02x at stream offset %d" % (byte, self.offset + pos))
                    self.current = bytearray([byte])
                    self.state = self.LENGTH
                    pos += 1
                elif self.state == self.LENGTH:
                    self.current.append(byte)
                    pos += 1
                    if byte == 0x80:
                        raise BerError("indefinite length at stream offset %d" % (self.offset + pos - 1))
                    if byte & 0x80:
                        self.length_bytes = byte & 0x7F
                        if self.length_bytes > 4:
                            raise BerError("length of %d bytes at stream offset %d" % (self.length_bytes, self.offset + pos - 1))
                        self.length = 0
                        self.state = self.LENGTH_MORE
                    else:
                        self.length = byte
                        self.state = self.CONTENT
                elif self.state == self.LENGTH_MORE:
                    self.current.append(byte)
                    pos += 1
                    self.length = (self.length << 8) | byte
                    self.length_bytes -= 1
                    if self.length_bytes == 0:
                        self.state = self.CONTENT
                if self.state == self.CONTENT:
                    if self.length > self.max_message:
                        raise BerError("message of %d bytes is over the limit of %d" % (self.length, self.max_message))
                    # The whole of what is there, at most the rest of this message.
                    take = min(len(data) - pos, self.length - (len(self.current) - self.header_size()))
                    self.current += data[pos:pos + take]
                    pos += take
                    if len(self.current) - self.header_size() == self.length:
                        messages.append(bytes(self.current))
                        self.current = bytearray()
                        self.state = self.TAG
        except BerError:
            self.state = self.FAILED
            raise
        finally:
            self.offset += pos
        return messages

    def header_size(self) -> int:
        first = self.current[1]
        return 2 + (first & 0x7F if first & 0x80 else 0)

    def idle(self) -> bool:
        """No message begun and not yet whole."""
        return self.state == self.TAG
