#!/usr/bin/python3
"""The bench's figures as JSON: one file per case, written by scripts/bench/*.sh as each figure
becomes known, read by bench/report.py.

A case file holds what it was measured on (revision, machine, settings, date) next to its
figures: "timings" (seconds: median, min, max, every run's time, and processor time where
hyperfine gave it) and "facts" (sizes, counts, names; NAME[KEY] puts KEY below NAME).

  figures.py run RUN_FILE                   the run's revision, machine and settings (BENCH_*)
  figures.py finish RUN_FILE GROUPS MINUTES  what the run did, once it is over
  figures.py new FILE GROUP                 a case file of its own, its figures forgotten
  figures.py put FILE NAME VALUE            a fact (a number where it reads as one)
  figures.py list FILE NAME VALUE...        a fact that is a list of numbers
  figures.py times FILE NAME TIMES_FILE     a timing from one run's time (seconds) per line
  figures.py csv FILE NAME CSV_FILE         a timing from hyperfine's CSV export
  figures.py get FILE NAME                  a fact, printed (nothing when it is missing)
"""
import csv
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys

NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?")


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def save(path, data):
    # Written whole under another name first: an interrupted run leaves the last complete file.
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(path + ".new", path)


def value_of(text):
    if NUMBER.fullmatch(text):
        number = float(text)
        return int(number) if number.is_integer() and "." not in text and "e" not in text.lower() else number
    return text


def split_name(name):
    match = re.fullmatch(r"([A-Za-z0-9_]+)(?:\[(.+)\])?", name)
    if not match:
        sys.exit(f"figures: '{name}' is no name of a figure")
    return match.group(1), match.group(2)


def set_fact(data, name, value):
    base, key = split_name(name)
    facts = data.setdefault("facts", {})
    if key is None:
        facts[base] = value
    else:
        facts.setdefault(base, {})[key] = value


def output_of(*command):
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=60).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine():
    cpu = ""
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    memory = 0
    with open("/proc/meminfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = int(line.split()[1]) * 1024
    zstd = re.search(r"v[0-9.]+", output_of("zstd", "-V"))
    return {
        "cpu": cpu,
        "cores": len(os.sched_getaffinity(0)),
        "memory_bytes": memory,
        "system": f"{platform.system()} {platform.release()}",
        "wine": output_of(os.environ.get("BENCH_WINE", "wine"), "--version"),
        "hyperfine": output_of("hyperfine", "--version").replace("hyperfine ", ""),
        "zstd": zstd.group(0) if zstd else "",
    }


def settings():
    paths = {"ROOT", "OUT", "WORK", "RESULTS", "PACK", "STUB", "PROGRAMS", "WINE", "APPDATA", "GROUP",
             "WINEPREFIX", "REFERENCE_PACK"}
    return {key[len("BENCH_"):].lower(): value_of(value) for key, value in sorted(os.environ.items())
            if key.startswith("BENCH_") and key[len("BENCH_"):] not in paths}


def revision(root):
    head = output_of("git", "-C", root, "rev-parse", "HEAD")
    changed = output_of("git", "-C", root, "status", "--porcelain", "--untracked-files=no")
    return head, bool(changed)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    command, path, rest = argv[1], argv[2], argv[3:]
    if command == "run":
        head, changed = revision(os.environ.get("BENCH_ROOT", "."))
        save(path, {"source": "measured by scripts/bench.sh", "revision": head,
                    "revision_changed": changed, "date": now(), "machine": machine(),
                    "settings": settings()})
    elif command == "finish":
        data = load(path)
        data["groups"] = rest[0].split()
        data["minutes"] = float(rest[1])
        data["load_average_at_end"] = " ".join(open("/proc/loadavg", encoding="utf-8").read().split()[:3])
        data["finished"] = now()
        save(path, data)
    elif command == "new":
        run = load(os.path.join(os.path.dirname(path), "..", "run.json"))
        data = {key: run[key] for key in ("source", "revision", "revision_changed", "machine", "settings")}
        data.update({"group": rest[0], "case": os.path.basename(path)[:-len(".json")], "date": now(),
                     "timings": {}, "facts": {}})
        save(path, data)
    elif command in ("put", "list"):
        data = load(path)
        value = value_of(rest[1]) if command == "put" else [value_of(v) for v in rest[1:]]
        set_fact(data, rest[0], value)
        save(path, data)
    elif command in ("times", "csv"):
        data = load(path)
        if command == "times":
            with open(rest[1], encoding="utf-8") as f:
                times = [float(line) for line in f if line.strip()]
            timing = {"median": statistics.median(times), "min": min(times), "max": max(times),
                      "times": times}
        else:
            # hyperfine's columns: command, mean, stddev, median, user, system, min, max.
            with open(rest[1], encoding="utf-8", newline="") as f:
                row = list(csv.DictReader(f))[0]
            timing = {"median": float(row["median"]), "min": float(row["min"]),
                      "max": float(row["max"]), "cpu": float(row["user"]) + float(row["system"])}
        data["timings"][rest[0]] = timing
        save(path, data)
        print(timing["median"], timing["min"], timing["max"])
    elif command == "get":
        if os.path.exists(path):
            base, key = split_name(rest[0])
            value = load(path).get("facts", {}).get(base)
            if key is not None:
                value = value.get(key) if isinstance(value, dict) else None
            if value is not None:
                print(" ".join(map(str, value)) if isinstance(value, list) else value)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
