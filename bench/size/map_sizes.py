#!/usr/bin/env python3
"""What a linked Windows program is made of, read from the GNU ld map of its link (-Wl,-Map=).

Every input section that lands in an output section with bytes in the file is attributed to a
part: a library of the toolchain, liblzma, one of our modules (the object files of
installer/src/<module>), the embedded pages, the payload, or the linker itself (fill, import and
relocation tables). Usage: map_sizes.py <map> [<label>]; prints a table, largest first.
map_sizes.py --markdown <label>=<map>...: one Markdown table of every part's bytes in each program
(the README's size section).
map_sizes.py --kept-out <map>...: fails when a program links a part of libstdc++ that the programs
keep out (the path type and its locale system, iostreams, the symbol demangler).
"""
import re
import sys
from collections import defaultdict

# Output sections that take no bytes in a stripped file: uninitialised data and debug information.
NOT_IN_FILE = re.compile(r"^\.(bss|debug|zdebug|stab)")

OUTPUT = re.compile(r"^(\.\S+)(?:\s+0x[0-9a-fA-F]+\s+0x([0-9a-fA-F]+))?\s*$")
# Link-script patterns (" *(.text)", " SORT_BY_NAME(*)(.idata$3)", " KEEP (...)") hold parentheses,
# which no input section's name does.
INPUT = re.compile(r"^ ([^\s()]+)(?:\s+0x[0-9a-fA-F]+\s+0x([0-9a-fA-F]+)\s+(.*?))?\s*$")
CONTINUED = re.compile(r"^\s+0x[0-9a-fA-F]+\s+0x([0-9a-fA-F]+)\s+(.*?)\s*$")
# Data that the link script itself places (LONG, QUAD...): no file names it.
SCRIPT_DATA = re.compile(r"^\s+0x[0-9a-fA-F]+\s+0x([0-9a-fA-F]+)\s+(BYTE|SHORT|LONG|QUAD|SQUAD)\b")

# Which section kinds a column shows.
COLUMNS = (("code", (".text",)), ("rodata", (".rdata",)), ("data", (".data", ".tls", ".CRT")),
           ("unwind", (".pdata", ".xdata")), ("imports", (".idata",)), ("resources", (".rsrc",)))


def column_of(section):
    for column, names in COLUMNS:
        if section in names:
            return column
    return "other"


TOOLCHAIN = (
    (re.compile(r"(^|/)libstdc\+\+\.a\("), "libstdc++"),
    (re.compile(r"(^|/)(libgcc|libgcc_eh)\.a\(|(^|/)crt(begin|end)\.o$"), "libgcc"),
    (re.compile(r"(^|/)(libpthread|libwinpthread)\.a\("), "libwinpthread"),
    (re.compile(r"(^|/)(libmingw32|libmingwex|libmsvcrt|libmoldname|libmingwthrd|libucrt\w*)\.a\(|"
                r"(^|/)(crt2\w*|dllcrt2|crtdll)\.o$"), "mingw CRT"),
    (re.compile(r"(^|/)liblzma\.a\("), "liblzma"),
    (re.compile(r"(^|/)libzstd\.a\("), "libzstd"),
)
MODULE = re.compile(r"(?:^|/)installer/src/(\w+)/libqora_\w+\.a\(([^)]+)\)$|"
                    r"(?:^|/)src/(\w+)/libqora_\w+\.a\(([^)]+)\)$")
PAGES = re.compile(r"libqora_\w*pages\.a\(")
PAYLOAD = re.compile(r"-payload\.rc\.res\)?$")
PROGRAM_RESOURCES = re.compile(r"\.rc\.res\)?$")
# The system's import libraries come with the toolchain (/usr/x86_64-w64-mingw32/lib); any other
# archive is a library of ours or a third party's and is named by its own file.
IMPORT_LIB = re.compile(r"(?:^|/)x86_64-w64-mingw32/lib/lib\w+\.a\(")
OTHER_ARCHIVE = re.compile(r"(?:^|/)(lib[\w+-]+\.a)\(")
PROGRAM_OBJECT = re.compile(r"(?:^|/)(?:objects\.a\()?(\w+_main)\.cpp\.obj\)?$")


def part_of(source):
    """The part an input file belongs to, and the object it names within our modules (or None)."""
    for pattern, name in TOOLCHAIN:
        if pattern.search(source):
            return name, None
    if PAGES.search(source):
        return "embedded pages", None
    if PAYLOAD.search(source):
        return "payload", None
    if PROGRAM_RESOURCES.search(source):
        return "program resources (icon, manifest, version)", None
    match = MODULE.search(source)
    if match:
        module = match.group(1) or match.group(3)
        obj = (match.group(2) or match.group(4)).removesuffix(".obj").removesuffix(".o")
        return f"module {module}", obj
    match = PROGRAM_OBJECT.search(source)
    if match:
        return "module programs", match.group(1) + ".cpp"
    if IMPORT_LIB.search(source):
        return "Windows import libraries", None
    match = OTHER_ARCHIVE.search(source)
    if match:
        return match.group(1), None
    if source == "dll stuff" or source.startswith("linker"):
        return "linker (fill, import and relocation tables)", None
    return f"other: {source}", None


def parse(lines):
    """Bytes by part and column, bytes by our object files, and each output section's size."""
    parts = defaultdict(lambda: defaultdict(int))
    objects = defaultdict(int)
    sections = {}
    started = False
    section = None
    pending = None
    for line in lines:
        line = line.rstrip("\n")
        if not started:
            started = line.startswith("Linker script and memory map")
            continue
        if pending is not None:
            match = CONTINUED.match(line)
            name, pending = pending, None
            if match:
                add(parts, objects, section, int(match.group(1), 16), match.group(2))
                continue
        if not line.strip():
            continue
        if not line[0].isspace():
            match = OUTPUT.match(line)
            if match:
                section = match.group(1)
                if match.group(2) and not NOT_IN_FILE.match(section):
                    sections[section] = int(match.group(2), 16)
            elif line.startswith("LOAD ") or line.startswith("OUTPUT("):
                section = None
            continue
        if section is None or NOT_IN_FILE.match(section):
            continue
        if line.startswith(" *fill*"):
            fields = line.split()
            if len(fields) >= 3:
                parts["linker (fill, import and relocation tables)"][column_of(section)] += int(fields[2], 16)
            continue
        match = SCRIPT_DATA.match(line)
        if match:
            parts["linker (fill, import and relocation tables)"][column_of(section)] += int(match.group(1), 16)
            continue
        match = INPUT.match(line)
        if not match:
            continue
        if match.group(2) is None:
            pending = match.group(1)
            continue
        add(parts, objects, section, int(match.group(2), 16), match.group(3))
    if not started:
        raise ValueError("no memory map in it (is it a GNU ld map file?)")
    return parts, objects, sections


def add(parts, objects, section, size, source):
    if size == 0:
        return
    part, obj = part_of(source)
    parts[part][column_of(section)] += size
    if obj:
        objects[f"{part.removeprefix('module ')}/{obj}"] += size


# libstdc++'s members that no program may link: std::filesystem and the locale system it brings
# (some 580 KB), iostreams, and the demangler of the runtime's default terminate handler.
KEPT_OUT = re.compile(r"(^|/)libstdc\+\+\.a\(((fs_\w+|codecvt\w*|lt\d+-codecvt|(cxx11-|cow-)?(w?locale\w*|shim_facets)"
                      r"|(cxx11-)?w?locale-inst|ios_init|(cxx11-)?w?(sstream|fstream|ostream|istream)-inst|cp-demangle)\.o)\)")


def kept_out_members(lines):
    """The forbidden libstdc++ members that put bytes into the image, by name."""
    found = set()
    started = False
    for line in lines:
        if not started:
            started = line.startswith("Linker script and memory map")
            continue
        match = KEPT_OUT.search(line)
        if match:
            found.add(match.group(2))
    if not started:
        raise ValueError("no memory map in it (is it a GNU ld map file?)")
    return found


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            return parse(stream)
    except OSError as error:
        sys.exit(f"size: cannot read the link map {path}: {error.strerror}")
    except ValueError as error:
        sys.exit(f"size: {path}: {error}")


def markdown(programs):
    """One row per part, one column per program, largest first by the first program; the payload
    and the resources' bytes are parts like any other."""
    totals = {label: {part: sum(columns.values()) for part, columns in read(path)[0].items()}
              for label, path in programs}
    labels = [label for label, _ in programs]
    first = totals[labels[0]]
    names = sorted({part for t in totals.values() for part in t}, key=lambda p: (-first.get(p, 0), p))
    lines = ["| Part | " + " | ".join(labels) + " |", "|---|" + "---:|" * len(labels)]
    for name in names:
        lines.append(f"| {name} | " + " | ".join(f"{totals[l].get(name, 0):,}" for l in labels) + " |")
    lines.append("| all parts | " + " | ".join(f"{sum(totals[l].values()):,}" for l in labels) + " |")
    return "\n".join(lines)


def report(path, label, top_objects=12):
    parts, objects, sections = read(path)
    columns = [name for name, _ in COLUMNS] + ["other"]
    shown = [c for c in columns if any(p.get(c) for p in parts.values())]
    total = lambda p: sum(p.values())
    print(f"size: {label}, bytes in the image by part (from its link map; largest first)")
    print("size:   " + "".join(f"{c:>10}" for c in ["total"] + shown) + "  part")
    for name, p in sorted(parts.items(), key=lambda item: (-total(item[1]), item[0])):
        print("size:   " + "".join(f"{v:>10}" for v in [total(p)] + [p.get(c, 0) for c in shown]) + f"  {name}")
    everything = sum(total(p) for p in parts.values())
    print(f"size:   {everything:>10}  all parts; the output sections, rounded to the file alignment: "
          f"{sum(sections.values())}")
    if objects:
        print(f"size: {label}, our largest object files")
        for name, size in sorted(objects.items(), key=lambda item: (-item[1], item[0]))[:top_objects]:
            print(f"size:   {size:>10}  {name}")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--kept-out":
        failed = False
        for path in sys.argv[2:]:
            try:
                with open(path, encoding="utf-8", errors="replace") as stream:
                    found = kept_out_members(stream)
            except (OSError, ValueError) as error:
                sys.exit(f"size: {path}: {error}")
            if found:
                failed = True
                print(f"size: {path} links what the programs keep out of libstdc++: {', '.join(sorted(found))}"
                      " (a use of std::filesystem, iostreams or the locale in the programs' code; see the"
                      " map's \"Archive member included\" list for who pulled it in)")
        sys.exit(1 if failed else 0)
    if len(sys.argv) >= 3 and sys.argv[1] == "--markdown":
        pairs = [argument.partition("=") for argument in sys.argv[2:]]
        if any(not sep or not label or not path for label, sep, path in pairs):
            sys.exit("usage: map_sizes.py --markdown <label>=<map file>...")
        print(markdown([(label, path) for label, _, path in pairs]))
        sys.exit(0)
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: map_sizes.py <map file> [<label>]")
    report(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else sys.argv[1])
