#!/usr/bin/python3
"""Checks that the test files linked into one program define no name twice.

The test files of a subsystem are linked into one program (CMakeLists.txt, vel_add_tests). A class,
struct, union or enum, or an inline or template function, that two of them define at namespace scope
outside an anonymous namespace is one entity to the linker: it keeps one definition of each member
function, vtable and template instantiation (std::vector<CRow> of two different CRow, say) and drops
the other without a word, and a test then runs code of another file's type. A plain function defined
twice fails the link; it is named here too, with the files. The build runs this before it links each
such program (a name in a header is one definition, not two: only the test files are read).

    check_test_program_names.py <program> <test file> ...     exit code 1 and the names when any
    check_test_program_names.py --self-test

The reading is lexical: comments, strings and preprocessor lines are dropped, braces are followed,
and a brace is a namespace's, a type's, a function's or another (an initialiser, a lambda's, a
block) by the words before it. Names inside functions and types are not at namespace scope.
"""
import re
import sys

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<pre>^[ \t]*\#(?:[^\n]*\\\n)*[^\n]*)
  | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>\d[\w.']*)
  | (?P<punct>::|->|[{}()\[\];:<>=,&*~])
  | (?P<other>\S)
""", re.VERBOSE | re.MULTILINE)

TYPE_KEYS = {"class", "struct", "union", "enum"}


def tokens(text):
    for match in TOKEN.finditer(text):
        kind = match.lastgroup
        if kind in ("comment", "pre"):
            continue
        if kind in ("raw", "string", "char", "number"):
            yield "literal", text.count("\n", 0, match.start()) + 1
            continue
        yield match.group(), text.count("\n", 0, match.start()) + 1


def namespace_scope_names(text):
    """(qualified name, kind, line) of what the text defines at namespace scope outside anonymous
    namespaces: types, and functions (kind "inline function" for inline, constexpr and template
    ones, "function" for the rest; static functions are left out)."""
    found = []
    stack = []  # per open brace: ("namespace", name or None) or ("other", None)
    statement = []  # the tokens since the last ';', '{' or '}' at this level
    for token, line in tokens(text):
        if token == "{":
            kind = "other"
            name = None
            at_namespace_scope = all(entry[0] == "namespace" for entry in stack)
            anonymous = any(entry[1] is None for entry in stack)
            words = [t for t in statement]
            if words[:1] == ["namespace"] or (len(words) >= 2 and words[0] == "inline" and words[1] == "namespace"):
                kind = "namespace"
                rest = [w for w in words if w not in ("inline", "namespace")]
                name = "::".join(w for w in rest if w != "::") or None
            elif words[:2] == ["extern", "literal"]:
                # extern "C" { ... }: the names inside are at the scope outside.
                kind = "namespace"
                name = stack[-1][1] if stack else ""
                if name is None:
                    name = ""
            elif at_namespace_scope and not anonymous:
                entity = fp_entity(words)
                if entity:
                    qualified = "::".join([entry[1] for entry in stack if entry[1]] + [entity[0]])
                    found.append((qualified, entity[1], line))
            stack.append((kind, name if kind == "namespace" else None) if kind == "namespace" else ("other", None))
            statement = []
        elif token == "}":
            if stack:
                stack.pop()
            statement = []
        elif token == ";":
            statement = []
        else:
            statement.append(token)
    return found


def fp_entity(words):
    """(name, kind) when the words before a '{' at namespace scope begin a definition that has
    linkage, else None."""
    if not words:
        return None
    # template <...>: the head's own words follow the closing '>'.
    is_template = words[0] == "template"
    if is_template:
        depth = 0
        for i, word in enumerate(words):
            if word == "<":
                depth += 1
            elif word == ">":
                depth -= 1
                if depth == 0:
                    words = words[i + 1:]
                    break
    # A type: class/struct/union/enum [class|struct] [attributes] Name [final] [: bases] {
    for i, word in enumerate(words):
        if word in TYPE_KEYS:
            rest = [w for w in words[i + 1:] if w not in ("class", "struct")]
            # [[...]] attributes and alignas(...) before the name.
            while rest and rest[0] in ("[", "alignas"):
                if rest[0] == "[":
                    close = rest.index("]") + 1 if "]" in rest else len(rest)
                    while close < len(rest) and rest[close] == "]":
                        close += 1
                    rest = rest[close:]
                else:
                    close = rest.index(")") + 1 if ")" in rest else len(rest)
                    rest = rest[close:]
            if rest and re.match(r"[A-Za-z_]", rest[0]) and (len(rest) == 1 or rest[1] in (":", "final", "{")):
                return rest[0], "type"
            return None
        if word in ("=", "(", "return"):
            break
    # A function: ... Name ( parameters ) [qualifiers] {   (not an initialiser's or a lambda's brace)
    if "=" in words:
        return None
    if "(" not in words:
        return None
    open_at = words.index("(")
    if open_at == 0:
        return None
    name = words[open_at - 1]
    if name in ("operator",) or (open_at >= 2 and words[open_at - 2] == "operator"):
        name = "operator" + (name if name != "operator" else "()")
    elif not re.match(r"[A-Za-z_]\w*$", name):
        return None
    # A macro's invocation (TEST(...), TEST_F(...)): what it defines is named by the linker.
    if re.match(r"[A-Z][A-Z0-9_]*$", name):
        return None
    if open_at >= 2 and words[open_at - 2] == "::":
        return None  # a member defined outside its class: the class is the name
    head = words[:open_at - 1]
    if "static" in head:
        return None
    inline = is_template or any(w in ("inline", "constexpr", "consteval") for w in head)
    return name, "inline function" if inline else "function"


def check(program, files):
    definitions = {}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, kind, line in namespace_scope_names(text):
            definitions.setdefault((name, kind if kind == "type" else "function"), []).append((path, line, kind))
    faults = []
    for (name, kind), places in sorted(definitions.items()):
        files_of = sorted({path for path, _, _ in places})
        if len(files_of) > 1:
            where = ", ".join("%s:%d" % (path, line) for path, line, _ in places)
            faults.append("%s %s is defined at namespace scope in %d files linked into %s: %s"
                          % ("type" if kind == "type" else "function", name, len(files_of), program, where))
    return faults


def self_test():
    cases = [
        ("struct CRow { int a; };", [("CRow", "type")]),
        ("namespace { struct CRow { int a; }; }", []),
        ("namespace NA { namespace { struct CRow {}; } struct CKept final : CBase { void f() {} }; }", [("NA::CKept", "type")]),
        ("namespace NA::NB { enum class EMode : int { A }; }", [("NA::NB::EMode", "type")]),
        ("template <typename T> struct TCBox { T m; };", [("TCBox", "type")]),
        ("inline int fg_Twice(int x) { return 2 * x; }", [("fg_Twice", "inline function")]),
        ("static int fg_Local(int x) { return x; }", []),
        ("int fg_Plain() { return 1; }", [("fg_Plain", "function")]),
        ("TEST(Suite, Name) { struct CInside {}; }", []),
        ("TEST_F(CFixture, Name) { int x{1}; }", []),
        ("auto g_f = [](int x) { return x; };", []),
        ("std::vector<int> g_Values{1, 2};", []),
        ("void CFoo::f() { }", []),
        ('char const *p = "struct CNot { };"; // struct CNotEither {}', []),
        ('auto s = R"(namespace { struct X {}; })"; struct CAfter {};', [("CAfter", "type")]),
        ('#define DMake struct CMacro {};\nstruct CReal {};', [("CReal", "type")]),
        ('extern "C" { struct CInC { int a; }; }', [("CInC", "type")]),
        ("struct CFwd;\nclass CDef : public CFwd { };", [("CDef", "type")]),
    ]
    failures = 0
    for text, expected in cases:
        got = [(name, kind) for name, kind, _ in namespace_scope_names(text)]
        if got != expected:
            failures += 1
            print("self-test: %r gave %r, expected %r" % (text, got, expected))
    print("self-test: %d of %d cases as expected" % (len(cases) - failures, len(cases)))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    faults = check(sys.argv[1], sys.argv[2:])
    for fault in faults:
        sys.stderr.write("error: %s (give it a name of its own or put it in an anonymous namespace)\n" % fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
