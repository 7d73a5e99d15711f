#!/usr/bin/env python3
"""Fails where a coroutine could meet the compiler's fault with temporaries (base/async/README.md).

g++ 12 may destroy a temporary that lives across a suspension twice when the coroutine fails:
a default argument of a function returning an awaitable, or a temporary with a destructor in
the arguments of a call to one. The rule: no default argument on a function returning an
awaitable, and such calls take named values (`std::move(x)`), never a temporary.

This is a text check, not a compiler: it reads the sources with comments and string contents
blanked and flags
  - a declaration returning `awaitable<...>` (or an alias of it), or a lambda declared
    `-> awaitable<...>`, with a default argument;
  - a call to a function of the tree that returns an awaitable (or to such a lambda right where
    it is written) with an obvious temporary of a class type as an argument: a string literal
    turned into a string or path, a braced temporary, `Type(...)` or `Type{...}` of a class
    type, a string built with `+`, the result of a function that returns a class type, or a
    lambda made into a std::function (or, for a deduced parameter, one that holds copies).
Calls are matched by name; a name the tree also uses for a function that is not a coroutine
is only checked where the call is awaited or spawned directly.
Usage: scripts/check-coroutines.py [ROOT | FILE...]   (ROOT defaults to this repository)
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
SKIPPED_DIRS = {".git", "build", ".cache"}

# Types whose objects have no destructor to run: passing one as a temporary is harmless.
TRIVIAL_TYPE = re.compile(
    r"^(?:const\s+)?(?:"
    r"bool|char|wchar_t|char8_t|char16_t|char32_t|short|int|long|long long|unsigned|signed|"
    r"unsigned \w+|float|double|long double|std::size_t|size_t|std::ptrdiff_t|"
    r"std::u?int(?:8|16|32|64)_t|u?int(?:8|16|32|64)_t|std::byte|auto|"
    r"std::string_view|std::u8string_view|std::span<.*>|"
    r"std::chrono::\w+|std::chrono::\w+::(?:duration|time_point)|\w+::(?:duration|time_point)|"
    r"boost::asio::ip::(?:address|address_v4|address_v6|udp::endpoint|tcp::endpoint)|"
    r"(?:asio::ip::)?(?:udp|tcp)::endpoint|boost::asio::[\w:]*executor_type|[\w:]*Executor"
    r")\s*(?:&|&&)?$")
# A parameter taking a pointer or a plain character pointer: a literal converts to no object.
POINTER_TYPE = re.compile(r"\*\s*$|^(?:const\s+)?char\s*\*")
# Results of these are class objects with a destructor: strings, paths, containers, pointers.
CLASS_RESULT_CALLS = re.compile(
    r"^(?:std::(?:string|wstring|u8string|vector|map|set|unordered_map|unordered_set|deque|list|"
    r"optional|variant|function|shared_ptr|unique_ptr|filesystem::path|to_string|make_shared|"
    r"make_unique|make_optional)|fs::path|fmt::format|nlohmann::(?:ordered_)?json)\b")
STRING_MEMBER_CALL = re.compile(r"\.(?:string|str|generic_string|u8string|substr|dump)\s*\(")
TYPE_NAME = re.compile(r"^(?:[A-Za-z_]\w*::)*[A-Z]\w*$")


def blank_comments_and_strings(text):
    """`text` with comments and the contents of string and character literals blanked; line
    breaks and every other offset stay where they were."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or
                                                                          text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator (30'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


CLOSE = {"(": ")", "[": "]", "{": "}", "<": ">"}


def match_close(text, start):
    """The offset just past the bracket that closes the one at `start`, or None."""
    opener = text[start]
    closer = CLOSE[opener]
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if opener == "<" and c in "(;{}":
            # Angle brackets only nest names and types; a parenthesis inside is skipped whole.
            if c != "(":
                return None
            end = match_close(text, i)
            if end is None:
                return None
            i = end
            continue
        if c == opener:
            depth += 1
        elif c == closer:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return None


def split_top_level(text):
    """`text` cut at the commas outside every bracket."""
    parts, depth, angle, start = [], 0, 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and depth == 0 and re.search(r"[\w:]\s*$", text[:i]) and \
                not text.startswith("<<", i) and not text[i - 1] == "<":
            angle += 1
        elif c == ">" and depth == 0 and angle > 0 and text[i - 1] != "-":
            angle -= 1
        elif c == "," and depth == 0 and angle == 0:
            parts.append(text[start:i])
            start = i + 1
    last = text[start:]
    if parts or last.strip():
        parts.append(last)
    return [p.strip() for p in parts]


def default_of(param):
    """The default argument text of one parameter declaration, or None."""
    depth = 0
    for i, c in enumerate(param):
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "=" and depth == 0 and param[i + 1:i + 2] != "=" and param[i - 1] not in "=!<>":
            return param[i + 1:].strip()
    return None


def param_type(param):
    """The declared type of one parameter (its name and default dropped)."""
    default = default_of(param)
    if default is not None:
        param = param[:param.rfind("=", 0, len(param) - len(default))]
    param = param.strip()
    m = re.match(r"^(.*?[\w>&*\s])\s*\b([a-z_]\w*)$", param)
    if m and not re.fullmatch(r"(?:const|unsigned|signed|long|short|int|char|bool|double|float)",
                              m.group(2)) and not m.group(1).strip().endswith("::"):
        return m.group(1).strip()
    return param


class Types:
    """What the tree says about its own types: which structs and classes have a destructor to
    run (one of their own, or a member that has one), which names are enums, what aliases
    stand for."""

    STRUCT = re.compile(r"\b(?:struct|class)\s+(?:\[\[\w+\]\]\s*)?([A-Z]\w*)\s*(?:final\s*)?(?::[^;{]*)?\{")
    ENUM = re.compile(r"\benum\s+(?:class\s+|struct\s+)?(\w+)")
    USING = re.compile(r"\busing\s+([A-Z]\w*)\s*=\s*([^;]+);")
    MEMBER = re.compile(r"^\s*((?:const\s+)?(?:[\w:]+)(?:<[^;]*>)?)\s*[&*]?\s*\w+\s*(?:=[^;]*|\{[^;]*\})?;\s*$",
                        re.M)

    def __init__(self, sources):
        self.enums = set()
        self.aliases = {}
        self.bodies = {}  # name -> [member types], None when it declares a destructor
        for text in sources.values():
            self.enums.update(self.ENUM.findall(text))
            for m in self.USING.finditer(text):
                self.aliases.setdefault(m.group(1), m.group(2).strip())
            for m in self.STRUCT.finditer(text):
                end = match_close(text, m.end() - 1)
                if end is None:
                    continue
                body = text[m.end():end - 1]
                # Only the body's own level: nested bodies (functions, nested types) dropped.
                flat, depth = [], 0
                for c in body:
                    if c == "{":
                        depth += 1
                    elif c == "}":
                        depth -= 1
                        if depth == 0:
                            flat.append(";")
                            continue
                    if depth == 0:
                        flat.append(c)
                flat = "".join(flat).replace(";", ";\n")
                if re.search(r"~\s*" + m.group(1) + r"\s*\(", flat) or "virtual" in flat:
                    self.bodies[m.group(1)] = None
                else:
                    members = [t for t in self.MEMBER.findall(flat)
                               if not re.match(r"(?:using|return|friend|static|typedef)\b", t)]
                    self.bodies.setdefault(m.group(1), members)

    def has_destructor(self, type_text, seen=()):
        """Whether an object of the type has a destructor to run; unknown types count as
        having one, references and pointers as not."""
        t = re.sub(r"\bconst\b|\bvolatile\b", "", type_text).strip()
        if t.endswith(("&", "*")) or POINTER_TYPE.search(t):
            return False
        if TRIVIAL_TYPE.match(t):
            return False
        m = re.fullmatch(r"(?:[A-Za-z_]\w*::)*(\w+)\s*(?:<(.*)>)?", t, re.S)
        if not m:
            return True
        name, args = m.group(1), m.group(2)
        if name in ("optional", "array", "pair", "tuple") and t.startswith("std::") and args:
            return any(self.has_destructor(a, seen) for a in split_top_level(args)
                       if not re.fullmatch(r"[\d\s\w:]*[\d]\w*", a))
        if t.startswith("std::"):
            return True
        if name in self.enums:
            return False
        if name in seen:
            return True
        if name in self.aliases:
            return self.has_destructor(self.aliases[name], seen + (name,))
        if name in self.bodies:
            members = self.bodies[name]
            if members is None:
                return True
            return any(self.has_destructor(mt, seen + (name,)) for mt in members)
        return True


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


class Coroutine:
    def __init__(self, name, params, path, line, template_params=()):
        self.name = name
        self.params = params  # parameter declaration texts
        self.path = path
        self.line = line
        self.template_params = set(template_params)  # names of deduced types

    def types(self):
        return [param_type(p) for p in self.params if p != "void"]


def awaitable_pattern(aliases):
    names = "|".join(["awaitable"] + sorted(aliases))
    return re.compile(r"(?<![\w:])(?:(?:boost::)?asio::)?(?:%s)\s*<" % names)


ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*(?:typename\s+)?(?:(?:boost::)?asio::)?awaitable\s*<")
DECLARED_NAME = re.compile(r"\s*((?:[A-Za-z_]\w*::)*~?[A-Za-z_]\w*)\s*\(")
LAMBDA_RETURN = re.compile(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*$")
# A function returning a class type (for calls whose result is passed as a temporary).
RETURNING = re.compile(
    r"(?:^|[;{}]|\bstatic\b|\binline\b|\bconst\b)\s*((?:std|fs|boost|nlohmann)::[\w:]+(?:<[^;(){}]*>)?|"
    r"(?:[a-z_]\w*::)*[A-Z]\w*(?:<[^;(){}]*>)?)\s+(?:[A-Za-z_]\w*::)*([a-z_]\w*)\s*\(", re.M)


def find_coroutines(text, path, pattern):
    """Declared coroutines (by name) and immediately declared lambdas, with their parameters;
    each as (Coroutine, offset of the parameter list's opening parenthesis, its end)."""
    found = []
    for m in pattern.finditer(text):
        open_angle = m.end() - 1
        end_angle = match_close(text, open_angle)
        if end_angle is None:
            continue
        before = text[:m.start()].rstrip()
        if before.endswith("->"):
            # A trailing return type: the parameters stand before it.
            head = text[:m.start()]
            lm = LAMBDA_RETURN.search(head)
            if not lm:
                continue
            close = lm.start()
            depth, i = 0, close
            while i >= 0:
                if text[i] == ")":
                    depth += 1
                elif text[i] == "(":
                    depth -= 1
                    if depth == 0:
                        break
                i -= 1
            if i < 0:
                continue
            is_lambda = text[:i].rstrip().endswith("]")
            params = split_top_level(text[i + 1:close])
            name = "<lambda>" if is_lambda else None
            if not is_lambda:
                nm = re.search(r"((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)\s*$", text[:i])
                name = nm.group(1) if nm else "<function>"
            found.append((Coroutine(name, params, path, line_of(text, i)), i, close + 1))
            continue
        dm = DECLARED_NAME.match(text, end_angle)
        if not dm:
            continue
        if before.endswith(("<", ",")) and not before.endswith("<<"):
            continue  # a template argument, e.g. std::function<awaitable<T>(Args)>
        open_paren = dm.end() - 1
        close = match_close(text, open_paren)
        if close is None:
            continue
        params = split_top_level(text[open_paren + 1:close - 1])
        template = re.search(r"template\s*<([^;{}]*)>\s*(?:inline\s+|static\s+)*$",
                             text[max(0, m.start() - 300):m.start()])
        deduced = re.findall(r"(?:typename|class)\s*\.*\s*(\w+)", template.group(1)) \
            if template else []
        found.append((Coroutine(dm.group(1), params, path, line_of(text, open_paren), deduced),
                      open_paren, close))
    return found


def read_sources(paths):
    sources = {}
    for path, full in paths:
        with open(full, encoding="utf-8", errors="replace") as f:
            sources[path] = blank_comments_and_strings(f.read())
    return sources


def top_level(text):
    """`text` with what stands inside brackets dropped."""
    out, depth = [], 0
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def is_plain_value(arg):
    """A named value, a reference to one or a literal of a type with no destructor."""
    return re.fullmatch(
        r"(?:std::move\(\s*)?[&*]?\s*[A-Za-z_][\w:]*(?:\s*(?:\.|->)\s*\w+|\[[^\]]*\])*\s*\)?|"
        r"[-+]?[\d'.]+[\w.]*|true|false|nullptr|'.*'", arg) is not None


def temporary_reason(arg, ptype, class_results, types, deduced=()):
    """Why `arg`, passed for a parameter of type `ptype`, is a temporary with a destructor, or
    None. `ptype` is None when the parameter is not known; `deduced` names template
    parameters, whose type is the argument's own."""
    arg = arg.strip()
    if not arg or is_plain_value(arg) or arg.startswith("std::move("):
        return None
    bare = re.sub(r"^const\s+|\s*&+$", "", ptype.strip()) if ptype else None
    if arg.startswith("["):
        captures = arg[1:arg.find("]")] if "]" in arg else ""
        if bare in deduced:
            # The closure itself: it has a destructor only when it holds copies.
            if all(re.fullmatch(r"\s*(?:&\s*\w*|this)?\s*", c) for c in captures.split(",")):
                return None
            return "a lambda holding copies"
        if ptype is not None and types.has_destructor(bare):
            return "a lambda made into a {}".format(bare)
        return None
    if bare in deduced:
        if re.fullmatch(r'"[^"]*"', arg):
            return None  # deduced as a character array
    takes_object = ptype is not None and bare not in deduced and types.has_destructor(bare)
    if re.fullmatch(r'(?:u8|L|u|U)?"[^"]*"(?:\s*(?:u8|L|u|U)?"[^"]*")*(?:sv)?', arg):
        if arg.endswith("sv"):
            return None
        return "a string literal made into a {}".format(ptype) if takes_object else None
    if arg.startswith("{"):
        return "a braced temporary {}".format(ptype) if takes_object else None
    if re.search(r'"\s*\+|\+\s*"', top_level(arg)):
        return "a string built with +"
    if STRING_MEMBER_CALL.search(arg) and arg.rstrip().endswith(")"):
        return "a string made by a call"
    member = re.match(r"^[A-Za-z_][\w:]*(?:\s*(?:\.|->)\s*\w+)*\s*(?:\.|->)\s*(\w+)\s*\(", arg)
    if member and match_close(arg, member.end() - 1) == len(arg):
        kind = class_results.get(member.group(1))
        if kind and types.has_destructor(kind):
            return "a {} returned by {}()".format(kind, member.group(1))
    m = re.match(r"^((?:[A-Za-z_]\w*::)*[A-Za-z_]\w*)\s*(<[^;]*>)?\s*([({])", arg)
    if m and match_close(arg, m.end() - 1) == len(arg):
        callee = m.group(1)
        if CLASS_RESULT_CALLS.match(callee):
            return "a temporary from {}".format(callee)
        if TYPE_NAME.match(callee) and types.has_destructor(callee):
            return "a temporary {}".format(callee)
        last = callee.split("::")[-1]
        if last in class_results and types.has_destructor(class_results[last]):
            return "a {} returned by {}".format(class_results[last], callee)
    return None


def class_results_seen_from(class_results, path, types):
    """Function name -> the class type with a destructor it returns, as seen from `path`: its
    own declaration when it has one, else only when every declaration in the tree returns
    such a type."""
    seen = {}
    for name, by_path in class_results.items():
        kinds = [by_path[path]] if path in by_path else sorted(by_path.values(), key=str)
        if all(k and types.has_destructor(k) for k in kinds):
            seen[name] = kinds[0] if len(set(kinds)) == 1 else "class object"
    return seen


def check(sources):
    """The problems found in `sources` (path -> blanked text), as printable lines."""
    aliases = set()
    for text in sources.values():
        aliases.update(ALIAS.findall(text))
    pattern = awaitable_pattern(aliases)

    problems = []
    coroutines = {}  # name -> [Coroutine]
    lambdas = []  # (path, Coroutine, offset past its body)
    declared_at = set()
    for path, text in sources.items():
        for coroutine, open_paren, close in find_coroutines(text, path, pattern):
            declared_at.add((path, open_paren))
            for param in coroutine.params:
                default = default_of(param)
                if default is not None:
                    problems.append("{}:{}: {} has a default argument ({}): pass a named value "
                                    "instead".format(path, coroutine.line, coroutine.name,
                                                     param.strip()))
            if coroutine.name == "<lambda>":
                body = text.find("{", close)
                end = match_close(text, body) if body >= 0 else None
                if end is not None:
                    lambdas.append((path, coroutine, end))
            else:
                coroutines.setdefault(coroutine.name.split("::")[-1], []).append(coroutine)

    # Names the tree also gives to functions that are not coroutines, and what functions of
    # the tree return a class type.
    types = Types(sources)
    plain_names = set()
    class_results = {}
    for path, text in sources.items():
        for m in RETURNING.finditer(text):
            rtype, name = m.group(1), m.group(2)
            if rtype in ("return", "co_return", "co_await", "co_yield", "new", "delete"):
                continue
            if not pattern.match(rtype):
                plain_names.add(name)
                kind = None if TRIVIAL_TYPE.match(rtype) else rtype
                class_results.setdefault(name, {}).setdefault(path, kind)
        for m in re.finditer(r"\b(?:void|bool|int|auto|std::size_t|unsigned|double|char)\s+"
                             r"(?:[A-Za-z_]\w*::)*([a-z_]\w*)\s*\(", text):
            plain_names.add(m.group(1))
    for name in coroutines:
        class_results.pop(name, None)

    call = re.compile(r"(?<![\w~])((?:[A-Za-z_]\w*::)*(%s))\s*(?:<[^;(){}]*>)?\s*\(" %
                      "|".join(re.escape(n) for n in sorted(coroutines)))
    for path, text in sources.items():
        results = class_results_seen_from(class_results, path, types)
        sites = []
        if coroutines:
            for m in call.finditer(text):
                open_paren = m.end() - 1
                if (path, open_paren) in declared_at:
                    continue
                name = m.group(2)
                before = text[:m.start()]
                awaited = re.search(r"(?:co_await|co_return|co_spawn\s*\(\s*[^,;]+,)\s*[\w:.>\-\s(]*$",
                                    before[-200:]) is not None
                if name in plain_names and not awaited:
                    continue
                if re.search(r"(?:\.|->)\s*$", before) and name in plain_names:
                    continue
                sites.append((m.group(1), coroutines[name], open_paren))
        for lpath, coroutine, end in lambdas:
            if lpath == path and text[end:end + 1] == "(":
                sites.append(("the lambda", [coroutine], end))
        for callee, candidates, open_paren in sites:
            close = match_close(text, open_paren)
            if close is None:
                continue
            args = split_top_level(text[open_paren + 1:close - 1])
            fitting = [c for c in candidates if len(c.types()) >= len(args)]
            if not fitting:
                continue
            for index, arg in enumerate(args):
                reasons = [temporary_reason(arg, c.types()[index], results, types,
                                            c.template_params) for c in fitting]
                if all(reasons):
                    problems.append("{}:{}: {} takes {} as argument {}: pass a named value "
                                    "instead".format(path, line_of(text, open_paren + 1 + text[
                                        open_paren + 1:].find(arg)), callee, reasons[0],
                                                     index + 1))
    return problems


def tree_files(root):
    files = []
    for directory, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS)
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(directory, name)
            files.append((os.path.relpath(full, root).replace(os.sep, "/"), full))
    return files


def main(argv):
    args = argv[1:]
    if args and all(os.path.isfile(a) for a in args):
        files = [(a, a) for a in args]
    else:
        root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        files = tree_files(root)
    problems = check(read_sources(files))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print("{} place(s) against the coroutine rule (base/async/README.md)".format(
            len(problems)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
