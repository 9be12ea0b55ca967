#!/usr/bin/env python3
# Generates the change-callback records, their converters, the handler declarations and the
# dispatch cases from callback_kinds.txt (one line per group of kinds: "kinds: shape").
#
# Shape letters: f flag (32-bit, bool when typed), i int32, I int64, h 16-bit value, s text,
# o SDK object, b bytes (32-bit length, pointer), P communication-channel packet {b i},
# F version-control file result {s I i o}, L(...) list (32-bit count, pointer) of the shape in
# parentheses, {...} a nested record held inline.
#
# Usage: gen_callback_kinds.py <repository root>; the outputs are committed.
import os
import sys

ROOT = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))

# Kinds whose records the service reads by name.
NAMED = {
    91: ("KVXChangeCallbackData_CommunicationChannelPacketReceived", "f_OnCommunicationChannelPacketReceived",
         ["ChannelIdentifier", "Value", "ClientSession", "Packet"]),
    93: ("KVXChangeCallbackData_AuthenticationResolveCredentials", "f_OnAuthenticationResolveCredentials",
         ["ChannelIdentifier", "Value", "Request", "AccountName", "Password"]),
    94: ("KVXChangeCallbackData_CommunicationChannelRegisterFailed", "f_OnCommunicationChannelRegisterFailed",
         ["ChannelIdentifier", "Service"]),
}
# Kinds whose record is one of the version-control result records.
ALIASES = {50: "KVXVersionControlAddFilesResult"}
for k in range(53, 59):
    ALIASES[k] = "KVXVersionControlDeleteFilesResult"
# Handlers that answer the library: kind -> default answer.
ANSWERS = {47: 1, 48: 1, 73: 0}


def parse(text):
    pos = 0

    def items(end):
        nonlocal pos
        out = []
        while True:
            while pos < len(text) and text[pos] == ' ':
                pos += 1
            if pos >= len(text):
                assert end is None, text
                return out
            c = text[pos]
            if c == end:
                pos += 1
                return out
            if c == 'L':
                assert text[pos + 1] == '('
                pos += 2
                out.append(('L', items(')')))
            elif c == '{':
                pos += 1
                out.append(('R', items('}')))
            else:
                assert c in 'fiIhsobPF', text
                pos += 1
                out.append((c, None))
    return items(None)


def shape_text(members):
    parts = []
    for c, sub in members:
        if c == 'L':
            parts.append('L(' + shape_text(sub) + ')')
        elif c == 'R':
            parts.append('{' + shape_text(sub) + '}')
        else:
            parts.append(c)
    return ' '.join(parts)


kinds = {}
for line in open(os.path.join(HERE, 'callback_kinds.txt')):
    line = line.strip()
    if not line:
        continue
    head, shape = line.split(':', 1)
    for k in head.split(','):
        kinds[int(k)] = parse(shape.strip())
assert sorted(kinds) == list(range(1, 136))

PREFIX = {'f': 'Flag', 'i': 'Value', 'I': 'Value64_', 'h': 'Short', 's': 'Text', 'o': 'Object',
          'b': 'Bytes', 'P': 'Packet', 'F': 'File', 'L': 'List', 'R': 'Record'}
TYPED_SCALAR = {'f': 'bool', 'i': 'int32_t', 'I': 'int64_t', 'h': 'uint16_t', 's': 'std::wstring',
                'o': 'KVXSdkObjectRefPtr', 'b': 'std::vector<uint8_t>', 'P': 'KVXCommunicationChannelPacket',
                'F': 'KVXVersionControlFileResult'}
FLAT_SCALAR = {'f': 'int32_t', 'i': 'int32_t', 'I': 'int64_t', 'h': 'uint16_t', 's': 'wchar_t const *',
               'o': 'void *', 'P': 'NFlat::KVXCommunicationChannelPacket', 'F': 'NFlat::KVXVersionControlFileResult'}
DEFAULT = {'f': ' = false', 'i': ' = 0', 'I': ' = 0', 'h': ' = 0'}

typed_out = []
flat_out = []
convert_out = []
describe_out = []


def names_for(members, kind, top):
    if top and kind in NAMED:
        return NAMED[kind][2]
    return [PREFIX[c] + str(i) for i, (c, _) in enumerate(members)]


def element_types(c, sub, tname, fname):
    # Typed and flat element types of a list of shape sub (one member) or of records.
    if len(sub) == 1 and sub[0][0] not in 'LR':
        sc = sub[0][0]
        flat = FLAT_SCALAR[sc] if sc != 'b' else None
        assert flat, 'list of bytes is not used'
        return TYPED_SCALAR[sc], flat, False
    return tname, fname, True


def gen_record(members, tname, fname, kind, top):
    names = names_for(members, kind, top)
    tlines = []
    flines = []
    from_lines = []
    desc_lines = []
    for (c, sub), name in zip(members, names):
        m = 'm_' + name
        if c == 'L':
            et, ef, rec = element_types(c, sub, tname + '_' + name, fname + '_' + name)
            if rec:
                gen_record(sub, et, ef, kind, False)
            tlines.append(f'\t\tstd::vector<{et}> {m};')
            flines.append(f'\t\tint32_t m_n{name};')
            flines.append(f'\t\t{ef} const *m_p{name};')
            from_lines.append(f'\t\t\tNInternal::fg_ListFromSdk(_Context, _Typed.{m}, _Flat.m_n{name}, _Flat.m_p{name});')
            desc_lines.append(f'\t\tfg_DescribeList(_Out, _Value.{m});')
        elif c == 'R':
            gen_record(sub, tname + '_' + name, fname + '_' + name, kind, False)
            tlines.append(f'\t\t{tname}_{name} {m};')
            flines.append(f'\t\t{fname}_{name} {m};')
            from_lines.append(f'\t\t\tTCCppConvert<{tname}_{name}>::fs_FromSdk(_Context, _Typed.{m}, _Flat.{m});')
            desc_lines.append(f'\t\tfg_Describe(_Out, _Value.{m});')
        elif c == 'b':
            tlines.append(f'\t\tstd::vector<uint8_t> {m};')
            flines.append(f'\t\tuint32_t m_n{name};')
            flines.append(f'\t\tuint8_t const *m_p{name};')
            from_lines.append(f'\t\t\tNInternal::fg_BytesFromSdk(_Typed.{m}, _Flat.m_n{name}, _Flat.m_p{name});')
            desc_lines.append(f'\t\tfg_DescribeBytes(_Out, _Value.{m});')
        else:
            tlines.append(f'\t\t{TYPED_SCALAR[c]} {m}{DEFAULT.get(c, "")};')
            flines.append(f'\t\t{FLAT_SCALAR[c]} {m};')
            if c in 'PF':
                from_lines.append(f'\t\t\tTCCppConvert<{TYPED_SCALAR[c]}>::fs_FromSdk(_Context, _Typed.{m}, _Flat.{m});')
            else:
                from_lines.append(f'\t\t\tNInternal::fg_ScalarFromSdk(_Context, _Typed.{m}, _Flat.{m});')
            desc_lines.append(f'\t\tfg_Describe(_Out, _Value.{m});')
    typed_out.append(f'\t// Shape: {shape_text(members)}\n\tstruct {tname}\n\t{{\n' + '\n'.join(tlines) + '\n\t};\n')
    flat_out.append(f'\tstruct {fname.split("::")[-1]}\n\t{{\n' + '\n'.join(flines) + '\n\t};\n')
    convert_out.append(
        f'\ttemplate <>\n\tstruct TCCppConvert<{tname}>\n\t{{\n'
        f'\t\tstatic void fs_FromSdk([[maybe_unused]] CCppConvertContext &_Context, {tname} &_Typed, {fname} const &_Flat)\n\t\t{{\n'
        + '\n'.join(from_lines) + '\n\t\t}\n\t};\n')
    sep = "\n\t\t_Out += ',';\n"
    describe_out.append(
        f'\tinline void fg_Describe(std::string &_Out, {tname} const &_Value)\n\t{{\n\t\t_Out += \'[\';\n'
        + sep.join(desc_lines) + '\n\t\t_Out += \']\';\n\t}\n')


records = {}
for k in range(1, 136):
    members = kinds[k]
    if k in ALIASES:
        records[k] = (ALIASES[k], 'NFlat::' + ALIASES[k])
        continue
    tname = NAMED[k][0] if k in NAMED else f'KVXChangeCallbackData_Kind{k}'
    fname = 'NFlat::' + tname
    gen_record(members, tname, fname, k, True)
    records[k] = (tname, fname)

# Typed records must come after their nested records; gen_record appends children first.
hdr = []
hdr.append('#pragma once\n\n// Generated by sdk/generate/gen_callback_kinds.py from callback_kinds.txt; do not edit.\n')
hdr.append('#include "sdk/records/sdk_records.h"\n')
hdr.append('namespace KVXSdk::NFlat\n{\n' + '\n'.join(flat_out) + '}\n')
hdr.append('namespace KVXSdk\n{\n' + '\n'.join(typed_out) + '}\n')
for k in range(1, 136):
    pass
open(os.path.join(ROOT, 'sdk/callbacks/callback_records_gen.h'), 'w').write('\n'.join(hdr))

conv = ['#pragma once\n\n// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n',
        '#include "sdk/callbacks/callback_records_gen.h"\n#include "sdk/records/sdk_convert.h"\n',
        'namespace KVXSdk::NInternal\n{\n' + '\n'.join(convert_out) + '}\n']
open(os.path.join(ROOT, 'sdk/callbacks/callback_convert_gen.h'), 'w').write('\n'.join(conv))

desc = ['#pragma once\n\n// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n'
        '// Renders a typed callback record as compact JSON-like text (tests compare it with what was sent).\n',
        '#include "sdk/callbacks/callback_records_gen.h"\n#include "sdk/records/sdk_describe.h"\n',
        'namespace KVXSdk\n{\n' + '\n'.join(describe_out) + '}\n']
open(os.path.join(ROOT, 'sdk/callbacks/callback_describe_gen.h'), 'w').write('\n'.join(desc))

handlers = ['// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n'
            '// One handler per change-callback kind, from kind 135 down to kind 1 (the slot order).\n']
for k in range(135, 0, -1):
    tname = records[k][0]
    hname = NAMED[k][1] if k in NAMED else f'f_OnChangeCallbackKind{k}'
    if k in ANSWERS:
        handlers.append(f'virtual int32_t {hname}({tname} const &_Data)\n{{\n\treturn {ANSWERS[k]};\n}}')
    else:
        handlers.append(f'virtual void {hname}({tname} const &_Data)\n{{\n}}')
open(os.path.join(ROOT, 'sdk/callbacks/callback_handlers_gen.inc'), 'w').write('\n'.join(handlers) + '\n')

disp = ['// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n'
        '// Body of the dispatch switch: each kind converts its record and calls its handler.\n']
for k in range(1, 136):
    tname, fname = records[k]
    hname = NAMED[k][1] if k in NAMED else f'f_OnChangeCallbackKind{k}'
    if k in ANSWERS:
        disp.append(f'case {k}:\n\treturn fp_DispatchAnswer<{tname}, {fname}>(_pData, {ANSWERS[k]}, &KVXSdkCallbacks::{hname});')
    else:
        disp.append(f'case {k}:\n\treturn fp_Dispatch<{tname}, {fname}>(_pData, &KVXSdkCallbacks::{hname});')
open(os.path.join(ROOT, 'sdk/callbacks/callback_dispatch_gen.inc'), 'w').write('\n'.join(disp) + '\n')

shapes = ['// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n// {kind, shape} for every change-callback kind.\n']
for k in range(1, 136):
    s = shape_text(kinds[k]).replace('P', '{b i}').replace('F', '{s I i o}')
    shapes.append(f'{{{k}, "{s}"}},')
for path in ('sdk/callbacks/callback_shapes_gen.inc', 'sdkstandin/dll/callback_shapes_gen.inc'):
    open(os.path.join(ROOT, path), 'w').write('\n'.join(shapes) + '\n')

rec = ['// Generated by sdk/generate/gen_callback_kinds.py; do not edit.\n'
       '// Test receiver body: every handler reports its kind and record to f_Seen.\n']
for k in range(135, 0, -1):
    tname = records[k][0]
    hname = NAMED[k][1] if k in NAMED else f'f_OnChangeCallbackKind{k}'
    if k in ANSWERS:
        rec.append(f'int32_t {hname}(KVXSdk::{tname} const &_Data) override\n{{\n\tf_Seen({k}, _Data);\n\treturn f_Answer({k});\n}}')
    else:
        rec.append(f'void {hname}(KVXSdk::{tname} const &_Data) override\n{{\n\tf_Seen({k}, _Data);\n}}')
open(os.path.join(ROOT, 'sdk/test/callback_recorder_gen.inc'), 'w').write('\n'.join(rec) + '\n')
