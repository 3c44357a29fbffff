"""The update benchmark (run by bench/delta/run.sh, which prepares Wine): two real version pairs
from the npm registry, each added to the sample application folder as versions A and B; for each
pair the update payload against B's full payload, our patches against the smallest that bsdiff,
xdelta3 and zstd make of the same changed files, the update's time against B's full install over
A (interleaved rounds, ratio of medians) and the update's peak anonymous memory.

Inputs are made again only when what they are made from changed: the npm tarballs are fetched
once, the folders and payloads follow the sample folder and the packer, and the tools' patch sizes
are kept per pair of file hashes. Fails on a failed or wrong install, never on a missed goal.
"""
import argparse
import concurrent.futures
import filecmp
import hashlib
import json
import lzma
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peak_anon  # noqa: E402

VERSION_A = "9.1.0"
VERSION_B = "9.1.1"
REGISTRY_KEY = "Software\\QORA-bench-delta"
DRIVER_MARKER = "qora-install-driver"
TOOLS = ("bsdiff", "xdelta3", "zstd")


@dataclass
class Pair:
    label: str
    package: str
    version_a: str
    version_b: str
    folder: str  # where the package goes in the application folder
    executable: str = ""  # the pair's large executable, relative to the package
    # Goals: the update payload against B's full payload (scripts), our patch of the executable
    # against the smallest tool patch (executable), the update's time against the full install.
    payload_goal: float = 0.0
    exe_goal: float = 0.0
    time_goal: float = 0.0


PAIRS = [
    Pair("executable", "@esbuild/win32-x64", "0.24.1", "0.24.2", "tools/esbuild", executable="esbuild.exe",
         exe_goal=0.9, time_goal=0.5),
    Pair("scripts", "rxjs", "7.8.1", "7.8.2", "resources/rxjs", payload_goal=0.005, time_goal=0.2),
]
MEMORY_GOAL = 64 << 20


def say(text):
    print(f"delta: {text}", flush=True)


class Failure(Exception):
    pass


def newer(target: Path, *sources: Path) -> bool:
    """True when `target` is missing or older than any existing source."""
    if not target.exists():
        return True
    t = target.stat().st_mtime
    return any(s.exists() and s.stat().st_mtime > t for s in sources)


def sha256_file(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def files_below(root: Path) -> dict:
    """Relative path (with /) -> Path of every file below root."""
    return {p.relative_to(root).as_posix(): p for p in sorted(root.rglob("*")) if p.is_file()}


# ---- inputs ---------------------------------------------------------------------------------------

def fetch(work: Path, package: str, version: str) -> Path:
    """The package's tarball from the npm registry, downloaded once."""
    npm_dir = work / "npm"
    npm_dir.mkdir(parents=True, exist_ok=True)
    tgz = npm_dir / f"{package.lstrip('@').replace('/', '-')}-{version}.tgz"
    if not tgz.exists():
        result = subprocess.run(["npm", "pack", "--silent", f"{package}@{version}", "--pack-destination", str(npm_dir)],
                                capture_output=True, text=True)
        if result.returncode != 0 or not tgz.exists():
            raise Failure(f"npm pack {package}@{version} failed: {result.stderr.strip()}")
    return tgz


def make_app(sample: Path, tgz: Path, folder: str, out: Path):
    """The sample application folder with the package's files below `folder`. The sample's files
    are hard links (the packer only reads them)."""
    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(sample, out, copy_function=os.link)
    target = out / folder
    with tarfile.open(tgz) as tar, tempfile.TemporaryDirectory(dir=out.parent) as tmp:
        tar.extractall(tmp, filter="data")
        shutil.move(os.path.join(tmp, "package"), target)


def pack(packer: Path, args: list, out: Path, log: Path) -> subprocess.CompletedProcess:
    result = subprocess.run([str(packer), *args, str(out)], capture_output=True, text=True)
    log.write_text(result.stdout + result.stderr)
    return result


def update_supported(packer: Path) -> bool:
    """Whether the packer makes update payloads (it refuses options it does not know with 2)."""
    result = subprocess.run([str(packer), "--update-from=/nonexistent.xz", "/nonexistent", "1", "/nonexistent.xz"],
                            capture_output=True, text=True)
    return "unknown option" not in result.stderr


def read_update_manifest(path: Path) -> tuple:
    """The manifest at the front of an update payload: (parsed, its JSON bytes)."""
    decoder = lzma.LZMADecompressor()
    data = b""
    with open(path, "rb") as f:
        while len(data) < 12 or len(data) < 12 + struct.unpack_from("<I", data, 8)[0]:
            chunk = f.read(1 << 16)
            if not chunk:
                raise Failure(f"{path} ends inside its manifest")
            data += decoder.decompress(chunk)
    if data[:8] != b"QORAUPD1":
        raise Failure(f"{path} is not an update payload")
    length = struct.unpack_from("<I", data, 8)[0]
    text = data[12:12 + length]
    return json.loads(text), text


# ---- the tools' patches ------------------------------------------------------------------------------

def tool_sizes(old: Path, new: Path) -> dict:
    """The size of the patch each tool makes of `new` against `old`, and of `new` compressed alone
    by xz -9e (what a file that is not patched costs, roughly)."""
    sizes = {}
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "patch"
        commands = {
            "bsdiff": ["bsdiff", str(old), str(new), str(out)],
            "xdelta3": ["xdelta3", "-9", "-e", "-f", "-s", str(old), str(new), str(out)],
            "zstd": ["zstd", "-q", "-f", "-19", f"--patch-from={old}", str(new), "-o", str(out)],
            "xz": ["sh", "-c", f'xz -9e -c "$0" > "{out}"', str(new)],
        }
        for tool, command in commands.items():
            result = subprocess.run(command, capture_output=True, text=True)
            if result.returncode != 0:
                raise Failure(f"{tool} failed on {new}: {result.stderr.strip()}")
            sizes[tool] = out.stat().st_size
            out.unlink()
    return sizes


def tool_patches(work: Path, pairs: list) -> dict:
    """(old, new) -> sizes, for every pair of files, reusing the sizes kept from earlier runs
    (keyed by both files' hashes)."""
    cache_path = work / "tool-patches.json"
    cache = json.loads(cache_path.read_text()) if cache_path.exists() else {}
    keys = {(old, new): f"{sha256_file(old)}:{sha256_file(new)}" for old, new in pairs}
    missing = sorted({(old, new) for (old, new), key in keys.items() if key not in cache})
    if missing:
        say(f"making the tools' patches of {len(missing)} files (kept for later runs)")
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for (old, new), sizes in zip(missing, pool.map(lambda p: tool_sizes(*p), missing)):
                cache[keys[(old, new)]] = sizes
        cache_path.write_text(json.dumps(cache, indent=1, sort_keys=True))
    return {p: cache[keys[p]] for p in pairs}


def compare_patches(pair: Pair, dir_a: Path, dir_b: Path, manifest):
    """Prints our patches against the tools' over the files of B that differ from A's file of the
    same path. Ours: the entry's patchSize, or for a file the update adds whole, its xz -9e size
    alone (marked); with no update payload, the tools alone."""
    a_files, b_files = files_below(dir_a), files_below(dir_b)
    changed = [p for p in b_files if p in a_files and
               (a_files[p].stat().st_size != b_files[p].stat().st_size or sha256_file(a_files[p]) != sha256_file(b_files[p]))]
    if not changed:
        raise Failure(f"{pair.label}: versions {pair.version_a} and {pair.version_b} have the same files")
    sizes = tool_patches(dir_a.parent.parent, [(a_files[p], b_files[p]) for p in changed])
    entries = {e["path"]: e for e in manifest["files"]} if manifest else {}

    def ours_of(path, size_of):
        entry = entries.get(path)
        if entry is None:
            raise Failure(f"{pair.label}: the update payload does not list {path}")
        op = entry.get("op", "add")
        if op == "patch":
            return entry["patchSize"], op
        if op == "keep":
            return 0, op
        return size_of["xz"], op

    def report(what, paths):
        total = {tool: sum(sizes[(a_files[p], b_files[p])][tool] for p in paths) for tool in TOOLS}
        new_bytes = sum(b_files[p].stat().st_size for p in paths)
        smallest = min(TOOLS, key=lambda t: total[t])
        per_file_best = sum(min(sizes[(a_files[p], b_files[p])][t] for t in TOOLS) for p in paths)
        tools_text = ", ".join(f"{t} {total[t]:,}" for t in TOOLS) + f", the smallest of the three per file {per_file_best:,}"
        say(f"{pair.label}: {what} ({new_bytes:,} bytes in B): tool patches {tools_text} bytes")
        if not manifest:
            return None
        ours = [ours_of(p, sizes[(a_files[p], b_files[p])]) for p in paths]
        ours_total = sum(size for size, _ in ours)
        ops = {op: sum(1 for _, o in ours if o == op) for op in ("patch", "add", "keep")}
        added = f"; {ops['add']} added whole, counted at their xz -9e size" if ops["add"] else ""
        say(f"{pair.label}: {what}: ours {ours_total:,} bytes ({ops['patch']} patched{added}) = "
            f"{ours_total / total[smallest]:.3f} x the smallest tool's ({smallest})")
        return ours_total / total[smallest]

    report(f"{len(changed)} changed files", changed)
    if pair.executable:
        exe = f"{pair.folder}/{pair.executable}"
        if exe not in changed:
            raise Failure(f"{pair.label}: {exe} is not among the changed files")
        ratio = report(f"the executable {pair.executable} alone", [exe])
        if ratio is not None:
            say(f"{pair.label}: executable patch / smallest tool patch: {ratio:.3f} (goal: at most {pair.exe_goal})")


# ---- installs under Wine -------------------------------------------------------------------------

def win_path(path: Path) -> str:
    return "Z:" + str(path).replace("/", "\\")


class Installs:
    """Runs the install engine (the install driver: a process of its own per run, the user
    registry root redirected to a key of this benchmark's own) on payload files."""

    def __init__(self, driver: Path, scratch: Path, scratch_win: str):
        self.driver = driver
        self.scratch = scratch  # the same folder as scratch_win, as this side sees it
        self.scratch_win = scratch_win
        self.count = 0

    def folder(self, kind: str) -> Path:
        self.count += 1
        return self.scratch / f"{kind}-{self.count}"

    def command(self, payload: Path, folder: Path) -> list:
        return ["wine", str(self.driver), "install", win_path(payload), f"{self.scratch_win}\\{folder.name}",
                f"{REGISTRY_KEY}\\{folder.name}"]

    def run(self, payload: Path, folder: Path, log: Path, sampled=False):
        """Installs the payload into the folder; returns (wall seconds, process seconds, peak
        anonymous bytes when sampled); raises with the driver's message when it fails."""
        cpu = peak_anon.children_cpu_seconds()
        with open(log, "wb") as out:
            args = dict(stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            if sampled:
                code, peak, _, wall = peak_anon.run_sampled(self.command(payload, folder), DRIVER_MARKER, **args)
            else:
                started = time.monotonic()
                code = subprocess.run(self.command(payload, folder), **args).returncode
                wall, peak = time.monotonic() - started, 0
        cpu = peak_anon.children_cpu_seconds() - cpu
        if code != 0:
            text = log.read_bytes().decode("utf-8", "replace").strip()
            raise Failure(f"installing {payload.name} into {folder.name} ended with exit code {code}: {text}")
        return wall, cpu, peak

    def start_alone(self, log: Path) -> float:
        """The wall time of starting the driver with no work (it prints its usage and exits)."""
        started = time.monotonic()
        with open(log, "wb") as out:
            subprocess.run(["wine", str(self.driver)], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return time.monotonic() - started

    def remove(self, folder: Path):
        """Removes the folder; the registry keys go all at once at the end (run.sh)."""
        shutil.rmtree(folder, ignore_errors=True)


def check_installed(folder: Path, app: Path, package_folder: str, what: str):
    """Every file of the application folder is in the installation byte for byte, and the
    package's folder holds no other file (a file that B dropped must be gone)."""
    expected = files_below(app)
    for rel, path in expected.items():
        got = folder / rel
        if not got.is_file() or not filecmp.cmp(path, got, shallow=False):
            raise Failure(f"{what}: {rel} differs or is missing in {folder}")
    extra = set(files_below(folder / package_folder)) - {r[len(package_folder) + 1:] for r in expected
                                                         if r.startswith(package_folder + "/")}
    if extra:
        raise Failure(f"{what}: {folder / package_folder} holds files that B does not: {sorted(extra)[:3]}")


def time_pair(pair: Pair, installs: Installs, a_xz: Path, b_xz: Path, u_xz: Path, dir_a: Path, dir_b: Path,
              logs: Path, rounds: int):
    """Interleaved rounds of B's full install over A and the update over A, each over a copy of
    one installation of A (the folder with its record, copied before the run, untimed; what each
    run finds in its registry key is empty either way); then one sampled run of each for memory."""
    ways = ("full", "update", "start")
    wall = {w: [] for w in ways}
    cpu = {w: [] for w in ways}
    payload_of = {"full": b_xz, "update": u_xz}
    template = installs.folder(f"{pair.label}-A")
    installs.run(a_xz, template, logs / "install-a.log")
    check_installed(template, dir_a, pair.folder, f"{pair.label}: the install of A")

    def installed_a(kind):
        folder = installs.folder(kind)
        if subprocess.run(["cp", "-a", str(template), str(folder)]).returncode != 0:
            raise Failure(f"cannot copy the installation of A to {folder}")
        return folder

    for round_ in range(rounds):
        order = ways[round_ % len(ways):] + ways[:round_ % len(ways)]
        for way in order:
            if way == "start":
                wall[way].append(installs.start_alone(logs / "start.log"))
                continue
            folder = installed_a(f"{pair.label}-{way}")
            w, c, _ = installs.run(payload_of[way], folder, logs / f"{way}.log")
            check_installed(folder, dir_b, pair.folder, f"{pair.label}: the {way} install over A")
            installs.remove(folder)
            wall[way].append(w)
            cpu[way].append(c)
    peaks = {}
    for way in ("full", "update"):
        folder = installed_a(f"{pair.label}-{way}-memory")
        _, _, peaks[way] = installs.run(payload_of[way], folder, logs / f"{way}.log", sampled=True)
        if peaks[way] == 0:
            raise Failure(f"no memory sample of the {way} install's process was taken (it ended too soon, or no "
                          f"process named {DRIVER_MARKER} was found)")
        check_installed(folder, dir_b, pair.folder, f"{pair.label}: the sampled {way} install over A")
        installs.remove(folder)
    installs.remove(template)
    # The seconds themselves, for whoever looks into a figure (the results are the ratios).
    (logs / "seconds.json").write_text(json.dumps({"wall": wall, "cpu": cpu}, indent=1))
    med = {w: statistics.median(wall[w]) for w in ways}
    say(f"{pair.label}: update / full install of B over A, {rounds} rounds each (whole processes under Wine): "
        f"median {med['update'] / med['full']:.3f}, best {min(wall['update']) / min(wall['full']):.3f} "
        f"(goal: at most {pair.time_goal})")
    say(f"{pair.label}: the same in process time: median "
        f"{statistics.median(cpu['update']) / statistics.median(cpu['full']):.3f}; "
        f"a process that starts and exits alone: median {med['start'] / med['full']:.3f} of the full install")
    mib = lambda b: f"{b / 1048576:.1f} MiB"
    say(f"{pair.label}: peak anonymous memory (RssAnon) of the update: {mib(peaks['update'])} "
        f"(goal: at most {mib(MEMORY_GOAL)}); of the full install: {mib(peaks['full'])} "
        f"(both hold their whole payload file in memory: {mib(u_xz.stat().st_size)} and {mib(b_xz.stat().st_size)})")


# ---- main ----------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    root = args.root
    work = root / "target/bench/delta"
    sample = root / "target/sample-app"
    sample_stamp = root / "target/sample-payload.xz"  # rewritten whenever the sample folder is
    packer = root / "target/build/native/tools/packer/qora-pack"
    driver = root / "target/build/win/test-programs/qora-install-driver.exe"
    for needed in (sample, sample_stamp, packer, driver):
        if not needed.exists():
            raise Failure(f"{needed} is missing; run make win first")
    can_update = update_supported(packer)
    status = 0
    for pair in PAIRS:
        try:
            run_pair(pair, work, sample, sample_stamp, packer, driver, can_update, args.rounds)
        except Failure as failure:
            say(f"{pair.label}: {failure}")
            status = 1
    return status


def run_pair(pair, work, sample, sample_stamp, packer, driver, can_update, rounds):
    pair_dir = work / pair.label
    pair_dir.mkdir(parents=True, exist_ok=True)
    tgz_a, tgz_b = fetch(work, pair.package, pair.version_a), fetch(work, pair.package, pair.version_b)
    dir_a, dir_b = pair_dir / "A", pair_dir / "B"
    apps_stamp = pair_dir / "apps.stamp"
    if newer(apps_stamp, sample_stamp, tgz_a, tgz_b):
        apps_stamp.unlink(missing_ok=True)
        make_app(sample, tgz_a, pair.folder, dir_a)
        make_app(sample, tgz_b, pair.folder, dir_b)
        apps_stamp.touch()
    if pair.executable:
        exe_size = (dir_b / pair.folder / pair.executable).stat().st_size
        if exe_size < 10_000_000:
            raise Failure(f"{pair.executable} of {pair.package}@{pair.version_b} has only {exe_size:,} bytes")
    say(f"{pair.label}: {pair.package} {pair.version_a} -> {pair.version_b} below {pair.folder}/ "
        f"in the sample application ({len(files_below(dir_b))} files in B)")

    a_xz, b_xz, u_xz = pair_dir / "A.xz", pair_dir / "B.xz", pair_dir / "update.xz"
    for out, folder, version in ((a_xz, dir_a, VERSION_A), (b_xz, dir_b, VERSION_B)):
        if newer(out, apps_stamp, packer):
            out.unlink(missing_ok=True)
            if pack(packer, [str(folder), version], out, pair_dir / f"{out.stem}.pack.log").returncode != 0:
                raise Failure(f"qora-pack failed on {folder}: {(pair_dir / f'{out.stem}.pack.log').read_text().strip()}")
    manifest = None
    if not can_update:
        say(f"{pair.label}: qora-pack makes no update payloads yet (no --update-from): only the tools are compared")
    else:
        if newer(u_xz, a_xz, b_xz, packer):
            u_xz.unlink(missing_ok=True)
            log = pair_dir / "update.pack.log"
            if pack(packer, [f"--update-from={a_xz}", str(dir_b), VERSION_B], u_xz, log).returncode != 0:
                raise Failure(f"qora-pack --update-from failed: {log.read_text().strip()}")
        manifest, manifest_text = read_update_manifest(u_xz)
        full, update = b_xz.stat().st_size, u_xz.stat().st_size
        line = f"{pair.label}: update payload {update:,} bytes / B's full payload {full:,} bytes: {update / full:.5f}"
        if pair.payload_goal:
            line += f" (goal: at most {pair.payload_goal})"
        say(line)
        ops = {op: [e for e in manifest["files"] if e.get("op", "add") == op] for op in ("keep", "patch", "add")}
        say(f"{pair.label}: the update's parts: manifest {len(manifest_text):,} bytes of JSON "
            f"({len(lzma.compress(manifest_text, preset=9)):,} bytes as xz -9 alone; {len(manifest['files'])} files, "
            f"{len(manifest['sources'])} sources); {len(ops['keep'])} kept; {len(ops['patch'])} patched with "
            f"{sum(e['patchSize'] for e in ops['patch']):,} bytes of patches; {len(ops['add'])} added with "
            f"{sum(e['size'] for e in ops['add']):,} bytes")

    compare_patches(pair, dir_a, dir_b, manifest)

    if manifest is None:
        say(f"{pair.label}: skipped the install timing: there is no update payload to install")
        return
    scratch = Path(os.environ["QORA_DELTA_SCRATCH"]).resolve()
    logs = pair_dir / "logs"
    logs.mkdir(exist_ok=True)
    installs = Installs(driver, scratch, os.environ["QORA_DELTA_SCRATCH_WIN"])
    time_pair(pair, installs, a_xz, b_xz, u_xz, dir_a, dir_b, logs, rounds)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        say(str(failure))
        sys.exit(1)
