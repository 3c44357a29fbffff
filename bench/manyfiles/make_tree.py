#!/usr/bin/env python3
"""Writes the package tree of the many-small-files benchmark: the shape of an application that
ships a script runtime with its packages (runtime/lib/*.py, runtime/lib/site-packages/<package>/
<module>/.../*.py, with .txt and .json data files), FILE_COUNT text files of a log-normal spread
of sizes (median about 2 KB, clipped to 200 B..40 KB) whose content reads and compresses like
source code.

The bytes depend on nothing but this file: one integer generator (splitmix64) with a fixed seed,
sizes from floating-point arithmetic that uses only IEEE basic operations (no libm, whose last
bit may differ between machines), and fixed orders everywhere (no set or dict iteration over
hashed text, no directory listing).

  make_tree.py <folder>      writes the tree into <folder> (which must not exist yet) and prints
                             the file count, the folder count and the total size
"""
import os
import sys

SEED = 0x51_0BA_2_F11E5
FILE_COUNT = 10_000
MEDIAN_SIZE = 2048
SIGMA = 1.0
MIN_SIZE, MAX_SIZE = 200, 40 * 1024
MASK = (1 << 64) - 1
LN2 = 0.6931471805599453


class Rng:
    """splitmix64: the same sequence on every machine and every Python version."""

    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def unit(self):
        return (self.next() >> 11) / 9007199254740992.0

    def pick(self, items):
        return items[self.below(len(items))]

    def skewed(self, items):
        """Mostly the first items, as words and names are used in real code (cube of a uniform)."""
        u = self.unit()
        return items[int(u * u * u * len(items))]


def exp(x):
    """e**x from basic operations only: 2**k * e**r with |r| <= ln2/2 and a Taylor series."""
    k = int(x / LN2 + (0.5 if x >= 0 else -0.5))
    r = x - k * LN2
    term, total = 1.0, 1.0
    for n in range(1, 22):
        term = term * r / n
        total += term
    return total * 2.0**k


def file_size(rng):
    # Irwin-Hall: twelve uniforms less six is close enough to a standard normal for a spread.
    z = sum(rng.unit() for _ in range(12)) - 6.0
    return max(MIN_SIZE, min(MAX_SIZE, int(MEDIAN_SIZE * exp(SIGMA * z))))


SYLLABLES = ["ab", "ac", "ad", "al", "an", "ar", "as", "at", "be", "ca", "ce", "ch", "co", "da", "de",
             "di", "do", "el", "em", "en", "er", "es", "ex", "fi", "fo", "ge", "ha", "he", "in", "io",
             "is", "it", "ka", "la", "le", "li", "lo", "ma", "me", "mi", "mo", "na", "ne", "no", "ob",
             "on", "or", "pa", "pe", "po", "pr", "qu", "ra", "re", "ri", "ro", "sa", "se", "si", "so",
             "st", "ta", "te", "ti", "to", "tr", "ul", "um", "un", "ur", "va", "ve", "vi", "wa", "xy",
             "yo", "za", "ze"]
KEYWORDS_CONST = ["None", "True", "False", "0", "1", "2", "-1", "''", "[]", "{}", "()", "0.5", "1024", "'utf-8'"]
BUILTINS = ["len", "isinstance", "str", "int", "list", "dict", "tuple", "getattr", "setattr", "sorted",
            "min", "max", "range", "enumerate", "zip", "repr", "hasattr", "iter", "next", "any", "all"]


def word(rng, low=1, high=3):
    return "".join(rng.pick(SYLLABLES) for _ in range(low + rng.below(high - low + 1)))


def unique_words(rng, count, low=1, high=3):
    seen, out = set(), []
    while len(out) < count:
        w = word(rng, low, high)
        if w not in seen:  # membership only: the order is the order of drawing
            seen.add(w)
            out.append(w)
    return out


class Writer:
    """Source-like text: a vocabulary shared by the whole tree, used with a skew as real code is."""

    def __init__(self, rng):
        self.rng = rng
        self.names = unique_words(rng, 1800, 1, 3)
        self.types = ["".join(w.capitalize() for w in (word(rng, 1, 2), word(rng, 1, 2))) for _ in range(400)]
        self.modules = unique_words(rng, 300, 1, 2)

    def name(self):
        r = self.rng
        return self.rng.skewed(self.names) if r.below(3) else self.rng.skewed(self.names) + "_" + r.skewed(self.names)

    def expr(self, depth=0):
        r = self.rng
        k = r.below(9)
        if k == 0 or depth > 1:
            return r.pick(KEYWORDS_CONST)
        if k == 1:
            return f"self.{self.name()}"
        if k == 2:
            return f"{r.pick(BUILTINS)}({self.name()})"
        if k == 3:
            return f"{self.name()}.{self.name()}({self.expr(depth + 1)})"
        if k == 4:
            return f"{r.skewed(self.types)}({self.name()}, {self.expr(depth + 1)})"
        if k == 5:
            return f"{self.name()} {r.pick(['+', '-', '*', '==', '!=', 'or', 'and', 'in', 'is not'])} {self.expr(depth + 1)}"
        if k == 6:
            return f"'{self.name()}'"
        if k == 7:
            return f"{self.name()}[{self.expr(depth + 1)}]"
        return self.name()

    def block(self, indent, lines):
        r = self.rng
        pad = "    " * indent
        for _ in range(2 + r.below(6)):
            k = r.below(10)
            if k < 4:
                lines.append(f"{pad}{self.name()} = {self.expr()}")
            elif k == 4 and indent < 4:
                lines.append(f"{pad}if {self.expr()}:")
                self.block(indent + 1, lines)
            elif k == 5 and indent < 4:
                lines.append(f"{pad}for {self.name()} in {self.expr()}:")
                self.block(indent + 1, lines)
            elif k == 6:
                lines.append(f"{pad}# {' '.join(r.skewed(self.names) for _ in range(3 + r.below(8)))}")
            elif k == 7:
                lines.append(f"{pad}{self.name()}.{self.name()}({self.expr()}, {self.expr()})")
            elif k == 8 and indent < 4:
                lines.append(f"{pad}try:")
                self.block(indent + 1, lines)
                lines.append(f"{pad}except {r.pick(['KeyError', 'ValueError', 'OSError', 'TypeError'])}:")
                lines.append(f"{pad}    {r.pick(['pass', 'raise', 'return None', 'continue'])}")
            else:
                lines.append(f"{pad}return {self.expr()}")
                return

    def python(self, package, size):
        r = self.rng
        lines = [f'"""{" ".join(r.skewed(self.names) for _ in range(4 + r.below(6))).capitalize()}."""', ""]
        for _ in range(1 + r.below(5)):
            if r.below(2):
                lines.append(f"import {r.skewed(self.modules)}")
            else:
                lines.append(f"from {package}.{r.skewed(self.modules)} import {self.name()}, {r.skewed(self.types)}")
        lines.append("")
        while sum(len(line) + 1 for line in lines) < size:
            lines.append("")
            if r.below(3) == 0:
                lines.append(f"class {r.skewed(self.types)}({r.pick(['object', r.skewed(self.types)])}):")
                lines.append(f'    """{" ".join(r.skewed(self.names) for _ in range(5 + r.below(8))).capitalize()}."""')
                for _ in range(1 + r.below(4)):
                    lines.append("")
                    args = ", ".join(["self"] + [self.name() for _ in range(r.below(4))])
                    lines.append(f"    def {self.name()}({args}):")
                    self.block(2, lines)
            else:
                args = ", ".join(self.name() for _ in range(r.below(4)))
                lines.append(f"def {self.name()}({args}):")
                self.block(1, lines)
        return fit("\n".join(lines) + "\n", size)

    def text(self, size):
        r = self.rng
        lines, length = [], 0
        while length < size:
            if r.below(6) == 0:
                line = ""
            else:
                line = " ".join(r.skewed(self.names) for _ in range(6 + r.below(8))).capitalize() + "."
            lines.append(line)
            length += len(line) + 1
        return fit("\n".join(lines) + "\n", size)

    def json(self, size):
        r = self.rng
        entries, length = [], 2
        while length < size:
            value = r.pick([f'"{self.name()}"', str(r.below(100000)), "true", "false", "null",
                            f'["{self.name()}", "{self.name()}"]'])
            entry = f'  "{self.name()}": {value}'
            entries.append(entry)
            length += len(entry) + 2
        return fit("{\n" + ",\n".join(entries) + "\n}\n", size)


def fit(text, size):
    """Exactly `size` bytes of ASCII text ending with a line feed."""
    data = text.encode("ascii")
    if len(data) >= size:
        return data[: size - 1] + b"\n"
    return data + b"#" * (size - len(data) - 1) + b"\n"


def layout(rng, writer):
    """The tree's folders (relative, "/"-separated) and how many files each holds, in a fixed order."""
    folders = []  # (folder, package name for imports, file count)
    # The runtime's own library: flat modules and a few nested packages.
    folders.append(("runtime/lib", "lib", 320))
    for name in unique_words(rng, 14, 1, 2):
        folders.append((f"runtime/lib/{name}", name, 12 + rng.below(30)))
        for sub in unique_words(rng, rng.below(3), 1, 2):
            folders.append((f"runtime/lib/{name}/{sub}", name, 4 + rng.below(20)))
    # Third-party packages: a few large ones, many small ones, each with its metadata folder.
    for index, package in enumerate(unique_words(rng, 64, 1, 2)):
        root = f"runtime/lib/site-packages/{package}"
        folders.append((f"runtime/lib/site-packages/{package}-{1 + rng.below(9)}.{rng.below(30)}.info", package, 4))
        weight = 400 // (index + 1) + 8 + rng.below(20)
        stack = [(root, 4)]
        while stack:
            folder, depth = stack.pop(0)
            folders.append((folder, package, max(3, weight // 3 + rng.below(weight // 2 + 1))))
            if depth < 7:
                for sub in unique_words(rng, rng.below(4 if weight > 40 else 2), 1, 2):
                    stack.append((f"{folder}/{sub}", depth + 1))
    return folders


def main():
    if len(sys.argv) != 2:
        print("usage: make_tree.py <folder>", file=sys.stderr)
        return 2
    out = sys.argv[1]
    if os.path.exists(out):
        print(f"make_tree.py: {out} exists already; give a new folder", file=sys.stderr)
        return 1
    rng = Rng(SEED)
    writer = Writer(rng)
    folders = layout(rng, writer)
    # Scale the folders' counts to exactly FILE_COUNT files, keeping every folder non-empty.
    wanted = sum(count for _, _, count in folders)
    counts = [max(1, count * FILE_COUNT // wanted) for _, _, count in folders]
    i = 0
    while sum(counts) != FILE_COUNT:
        step = 1 if sum(counts) < FILE_COUNT else -1
        if counts[i % len(counts)] + step >= 1:
            counts[i % len(counts)] += step
        i += 1
    total = 0
    path_bytes = 0
    for (folder, package, _), count in zip(folders, counts):
        os.makedirs(os.path.join(out, *folder.split("/")), exist_ok=True)
        names = unique_words(rng, count, 1, 3)
        for name in names:
            size = file_size(rng)
            if folder.endswith(".info"):
                kind = rng.pick(["txt", "json"])
            else:
                kind = "py" if rng.below(12) else rng.pick(["txt", "json"])
            data = {"py": lambda: writer.python(package, size), "txt": lambda: writer.text(size),
                    "json": lambda: writer.json(size)}[kind]()
            path = f"{folder}/{name}.{kind}"
            with open(os.path.join(out, *path.split("/")), "xb") as f:
                f.write(data)
            total += len(data)
            path_bytes += len(path)
    print(f"{FILE_COUNT} files in {len(folders)} folders, {total} bytes; paths {path_bytes} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
