"""The peak anonymous memory of a Windows program that runs under Wine.

peak_anon(command, marker) runs `command` (a Wine command line), and every ~20 ms reads RssAnon
from /proc/<pid>/status of each process started by it (the Popen process and its descendants)
whose command line holds `marker` (the program's file name), so that Wine's own helpers (the
wineserver, services) are left out. Anonymous memory is what the program allocates (heap, stacks,
buffers): mapped views of files count as file pages and are left out, so a program that maps its
payload and its files is charged for what it holds, not for what it reads.
"""
import os
import resource
import subprocess
import time

POLL_SECONDS = 0.02


def _children(pid):
    """The pids whose parent is `pid` (one scan of /proc)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The parent pid is the second field after the parenthesized command name.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found.append(int(name))
    return found


def _descendants(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(_children(p))
    return seen


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def _rss_anon(pid):
    """RssAnon of the process in bytes, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def run_sampled(command, marker, **popen_args):
    """Runs the command; returns (exit code, peak RssAnon in bytes of the marked processes, samples
    taken, wall seconds). The peak is 0 when no marked process was ever seen."""
    started = time.monotonic()
    proc = subprocess.Popen(command, **popen_args)
    peak, samples, watched = 0, 0, set()
    while proc.poll() is None:
        # Wine may exec through its loader before the program runs: look for the marked process
        # among the descendants until one is found, then sample just those.
        if not watched:
            watched = {p for p in _descendants(proc.pid) if marker in _cmdline(p)}
        for p in list(watched):
            value = _rss_anon(p)
            if value is None:
                watched.discard(p)
                continue
            samples += 1
            peak = max(peak, value)
        time.sleep(POLL_SECONDS)
    return proc.returncode, peak, samples, time.monotonic() - started


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
