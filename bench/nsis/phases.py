#!/usr/bin/env python3
"""Where a silent install's time goes, from runs made with "/LOG=": each argument is
"<launched> <ended> <log file>", the wall-clock seconds (Unix time) at which the process was
started and had ended, and the run log it wrote. The log's records date the phases inside the
process: from "start" to the first stage (before the run), the stages (the run), from the last
stage's end to "exit" (after the run). Prints each phase's median over the runs, in seconds and as
a share of the reference time given by --reference (NSIS's median install).

With --files N, also the time per file of each stage named by --per-file (say "copying"), and of
the reference, in milliseconds: where a payload of many small files spends its time. --label sets
the prefix of the lines, --what names the runs measured, --reference-name the reference."""
import argparse
import datetime
import json
import statistics
import sys


def seconds(record):
    stamp = datetime.datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def phases(launched, ended, log):
    records = [json.loads(line) for line in open(log, encoding="utf-8") if line.strip()]
    events = [r["event"] for r in records]
    if not records or events[0] != "start" or events[-1] != "exit" or records[-1].get("code") != 0:
        raise ValueError(f"{log}: not the log of one successful run")
    stages = [r for r in records if r["event"] in ("stage", "stageEnd")]
    if not stages:
        raise ValueError(f"{log}: no stage was logged")
    start, first, last, exit_ = seconds(records[0]), seconds(stages[0]), seconds(stages[-1]), seconds(records[-1])
    result = {
        "process start to its first record": start - launched,
        "before the run": first - start,
        "the run": last - first,
        "after the run": exit_ - last,
        "process end after its last record": ended - exit_,
    }
    for r in records:
        if r["event"] == "stageEnd":
            result[f"  stage {r['stage']}"] = r["durationMs"] / 1000
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", type=float, required=True)
    parser.add_argument("--label", default="nsis")
    parser.add_argument("--what", default="our silent install")
    parser.add_argument("--reference-name", default="NSIS's median install")
    parser.add_argument("--files", type=int, default=0)
    parser.add_argument("--per-file", action="append", default=[])
    parser.add_argument("runs", nargs="+")
    args = parser.parse_args()
    try:
        report(args)
    except (OSError, ValueError, KeyError) as error:
        sys.exit(f"{args.label}: {error}")


def report(args):
    measured = []
    for run in args.runs:
        launched, ended, log = run.split(" ", 2)
        measured.append(phases(float(launched), float(ended), log))
    label = args.label
    print(f"{label}: phases of {args.what}, median of {len(measured)} logged runs (share of {args.reference_name}):")
    for name in measured[0]:
        value = statistics.median(m.get(name, 0.0) for m in measured)
        print(f"{label}:   {name:36s} {value:7.3f} s  {value / args.reference:6.3f}")
    if args.files > 0:
        for stage in args.per_file:
            key = f"  stage {stage}"
            if not all(key in m for m in measured):
                raise ValueError(f"the stage {stage} is missing from a run log")
            value = statistics.median(m[key] for m in measured)
            print(f"{label}:   per file, stage {stage}: {value * 1000 / args.files:.3f} ms"
                  f" ({args.files} files; {args.reference_name}: {args.reference * 1000 / args.files:.3f} ms per file)")


if __name__ == "__main__":
    main()
