#!/usr/bin/env python3
"""Checks what an install or an uninstall left, against the payload's own files.

  check_tree.py installed <files> <folder>   every file below <files> is in <folder> with the same
                                             bytes (the folder may hold more: a record, an
                                             uninstaller); exit code 1 and the first few
                                             differences otherwise
  check_tree.py removed <folder> [<allowed>...]
                                             no file is left in <folder> but the relative paths
                                             allowed (say "peer-uninstall.exe"); a folder that is
                                             gone altogether passes; prints what is left (files,
                                             empty folders), exit code 1 when that is more than
                                             allowed
"""
import os
import sys


def relative_files(root):
    out = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            out.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return out


def installed(files, folder):
    problems = []
    for rel in relative_files(files):
        there = os.path.join(folder, *rel.split("/"))
        try:
            with open(os.path.join(files, *rel.split("/")), "rb") as a, open(there, "rb") as b:
                if a.read() != b.read():
                    problems.append(f"{rel} differs")
        except FileNotFoundError:
            problems.append(f"{rel} is missing")
        if len(problems) >= 5:
            break
    for problem in problems:
        print(f"{folder}: {problem}", file=sys.stderr)
    return 1 if problems else 0


def removed(folder, allowed):
    if not os.path.lexists(folder):
        print("nothing (the folder is gone)")
        return 0
    left = []
    for entry_folder, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            left.append(os.path.relpath(os.path.join(entry_folder, name), folder).replace(os.sep, "/"))
    unexpected = [rel for rel in left if rel not in allowed]
    # Folders left empty say nothing about the files; they are shown, not counted against the run.
    empty = sorted(os.path.relpath(d, folder).replace(os.sep, "/") for d, sub, names in os.walk(folder)
                   if not sub and not names and d != folder)
    shown = ", ".join(left[:5]) + (f" and {len(left) - 5} more" if len(left) > 5 else "")
    print(f"the folder with {len(left)} files ({shown or 'none'}) and {len(empty)} empty folders below it")
    if unexpected:
        print(f"{folder}: {len(unexpected)} files are left, such as {unexpected[0]}", file=sys.stderr)
        return 1
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "installed":
        return installed(sys.argv[2], sys.argv[3])
    if len(sys.argv) >= 3 and sys.argv[1] == "removed":
        return removed(sys.argv[2], set(sys.argv[3:]))
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
