#!/usr/bin/python3
"""Writes the bench's report from its figures.

  report.py [--analysis FILE] FIGURES OUTPUT

FIGURES is a folder of JSON files as scripts/bench.sh writes them (run.json for the run, one
file per case; see bench/figures.py). OUTPUT/RESULTS.md gets the tables, OUTPUT/pictures/ the
pictures it shows; FILE (the analysis written by hand) is appended. A case without figures is
shown as not measured, so the report of a partial run has every row of a full one.
"""
import argparse
import glob
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the back end is chosen)

ALL_GROUPS = ["pack", "warm", "cold", "memory", "many", "baseline", "scale", "upgrade"]
MIB = 1048576
NOT_MEASURED = "not measured"
# The unpack's hand-over ring between decoder and writer: 32 chunks of 32 KiB.
RING_BYTES = 32 * 32768


class Figures:
    """Every figure of the folder: timings by case, facts by name, and what they were taken on."""

    def __init__(self, folder):
        self.run = {}
        self.timings = {}
        self.facts = {}
        self.sources = set()
        for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            if os.path.basename(path) == "run.json":
                self.run = data
                continue
            if "source" in data:
                self.sources.add(data["source"])
            self.timings.update(data.get("timings", {}))
            for name, value in data.get("facts", {}).items():
                if isinstance(value, dict) and isinstance(self.facts.get(name), dict):
                    self.facts[name].update(value)
                else:
                    self.facts[name] = value
        self.jobs = self.run.get("settings", {}).get("jobs") or self.run.get("machine", {}).get("cores", "?")

    def have(self, *cases):
        return all(case in self.timings for case in cases)

    def median(self, case):
        return self.timings[case]["median"]

    def low(self, case):
        return self.timings[case]["min"]

    def high(self, case):
        return self.timings[case]["max"]

    def fact(self, name, key=None):
        value = self.facts.get(name)
        if key is not None:
            value = value.get(str(key)) if isinstance(value, dict) else None
        return value

    def known(self, *names):
        return all(self.fact(*n) is not None if isinstance(n, tuple) else self.fact(n) is not None
                   for n in names)

    def setting(self, name, default=None):
        return self.run.get("settings", {}).get(name, default)


# Numbers as the report prints them.
def ms(seconds):
    return f"{seconds * 1000:.1f}"


def ratio(a, b):
    return f"{a / b:.3f}"


def verdict(value, limit):
    return "yes" if float(value) <= float(limit) else "**no**"


def mib(size):
    return f"{size / MIB:.2f} MiB"


def kib(size):
    return f"{size / 1024:.1f} KiB"


def secs(seconds):
    return f"{seconds:.1f}"


class Report:
    def __init__(self, figures):
        self.f = figures
        self.lines = []
        f = figures
        self.cold_floor = self.cold_floor_low = None
        parts = ("decode_only", "direct_console", "write_only", "write_load_only", "forwarder_shell_console")
        if f.have(*parts):
            self.cold_floor = self.floor(f.median, *parts)
            self.cold_floor_low = self.floor(f.low, *parts)
        self.many_floor = self.many_floor_low = None
        parts = ("many_decode", "many_direct", "many_write", "many_write_load", "many_forwarder")
        if f.have(*parts):
            self.many_floor = self.floor(f.median, *parts)
            self.many_floor_low = self.floor(f.low, *parts)
        self.scale_sizes = sorted((f.fact("scale_files") or {}).keys(), key=int)
        self.upgrade_labels = sorted((f.fact("upgrade_files") or {}).keys(),
                                     key=lambda label: (not label.isdigit(), int(label) if label.isdigit() else 0))
        self.scale_floor = {}
        for size in self.scale_sizes:
            parts = (f"scale_decode_{size}", "direct_console", f"scale_write_{size}",
                     f"scale_write_load_{size}", "forwarder_shell_console")
            if f.have(*parts):
                self.scale_floor[size] = self.floor(f.median, *parts)

    # The cold floor of a payload: decoding and writing without their processes' start (the
    # empty program's start, and the load of the contents), plus the forwarder starting the
    # same child.
    @staticmethod
    def floor(of, decode, empty, write, load, forwarder):
        return (of(decode) - of(empty)) + (of(write) - of(load)) + of(forwarder)

    def out(self, *text):
        self.lines.append(" ".join(part for part in text if part))

    def timing(self, case):
        f = self.f
        return f"{ms(f.median(case))} ms ({ms(f.low(case))}–{ms(f.high(case))})"

    def table(self, header):
        self.out("| " + " | ".join(header) + " |")
        self.out("| " + " | ".join("---" for _ in header) + " |")

    def row(self, *cells):
        self.out("| " + " | ".join(str(c) for c in cells) + " |")

    def goal(self, limit):
        return "report" if limit == "report" else f"≤ {limit}×"

    # A row of two timed cases: measured, compared with, the ratio of medians (and of minima),
    # the goal ("report" for none) and whether the median ratio meets it.
    def pair_row(self, label, case, other_label, other, limit):
        f = self.f
        if not f.have(case, other):
            self.row(label, self.timing(case) if f.have(case) else NOT_MEASURED, other_label,
                     self.timing(other) if f.have(other) else NOT_MEASURED, "—", self.goal(limit), "")
            return
        r = ratio(f.median(case), f.median(other))
        met = "" if limit == "report" else verdict(r, limit)
        self.row(label, self.timing(case), other_label, self.timing(other),
                 f"{r}× ({ratio(f.low(case), f.low(other))}×)", self.goal(limit), met)

    def missing_row(self, label, other_label, limit):
        self.row(label, NOT_MEASURED, other_label, NOT_MEASURED, "—", self.goal(limit), "")

    def cold_memory_limit(self, frames, frame_size, warm):
        # A framed cold start holds, for each decoder thread (min(cores, 8, frames) of them) and
        # for the frame being handed on, a buffer of the largest frame and 1 MiB (the decoder's
        # context, the thread's stack and the system's state of a thread), on top of a warm
        # start, the ring and 2 MiB.
        threads = min(int(self.f.jobs) if str(self.f.jobs).isdigit() else 8, 8, frames)
        return (threads + 1) * (frame_size + MIB) + warm + 2 * MIB + RING_BYTES

    def memory_row(self, label, measured, limit_label, limit):
        self.row(label, mib(measured), limit_label, mib(limit), f"{ratio(measured, limit)}×", "≤ 1×",
                 verdict(measured, limit))

    def fact_row(self, label, value_text, other_label, other_text, value, other, limit):
        if value is None or other is None:
            self.row(label, NOT_MEASURED, other_label, NOT_MEASURED, "—", self.goal(limit), "")
            return
        r = ratio(value, other)
        self.row(label, value_text, other_label, other_text, f"{r}×", self.goal(limit),
                 "" if limit == "report" else verdict(r, limit))

    # ---------------------------------------------------------------------------------------
    def header(self):
        f, run = self.f, self.f.run
        machine = run.get("machine", {})
        groups = run.get("groups", [])
        group_text = "all" if groups == ALL_GROUPS else " ".join(groups) or "?"
        minutes = f.fact("group_minutes") or {}
        per_group = ", ".join(f"{g} {minutes[g]}" for g in ALL_GROUPS if g in minutes) or "none"
        date = run.get("date", "?").replace("T", " ")
        date = date[:16] + " UTC" if len(date) >= 16 else date
        memory = machine.get("memory_bytes")
        self.out("# Benchmark results")
        self.out()
        for source in sorted(f.sources | {run.get("source", "")}):
            if source and not source.startswith("measured"):
                self.out(f"These figures were {source}.")
                self.out()
        revision = run.get("revision", "")
        self.out(f"Machine: {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores,",
                 f"{memory / (1 << 30):.1f} GiB memory;" if memory else "? memory;",
                 f"{machine.get('system', '?')}; {machine.get('wine', '?')};",
                 f"hyperfine {machine.get('hyperfine', '?')}, zstd {machine.get('zstd', '?')};",
                 f"{date}; load average {run.get('load_average_at_end', '?')} at the end; this run took",
                 f"{run.get('minutes', '?')} min (groups {group_text}); minutes per group, as last",
                 f"measured: {per_group}.",
                 f"Revision {revision[:7]}{' with changes' if run.get('revision_changed') else ''}."
                 if revision else "")
        self.out()
        payload = "Payload: " + (
            f"{f.fact('payload_files')} files, {f.fact('payload_bytes')} bytes of PE binaries from Wine"
            if f.known("payload_files", "payload_bytes") else "not measured; PE binaries from Wine")

        def size_of(name):
            return f.fact(name) if f.known(name) else "?"

        def window(name):
            return mib(f.fact(name)) if f.known(name) else "?"
        self.out(payload, "and mingw-w64 in five folders, a console program first. Packed with the tool's",
                 f"defaults (level 19, {f.jobs} threads): {size_of('size_console')} bytes, stream",
                 f"{size_of('stream_console')} bytes, frame window {window('window_console')}; with",
                 f"`--long`: {size_of('size_long')} bytes, stream {size_of('stream_long')} bytes, window",
                 f"{window('window_long')}.")
        self.out()
        runs = int(f.setting("runs", 15))
        rounds = (runs + 2) // 3
        slow = f.setting("slow_runs", "5")
        self.out("Timings are whole process trees started from Linux (`wine64 X.exe`, one persistent",
                 f"wineserver), timed by hyperfine: median and min–max of {rounds * 3} runs of each",
                 f"warm-start case (3 warm-up runs, then {rounds} rounds of 3 runs of every case in turn)",
                 f"and of {slow} runs of each cold-start case (1 warm-up run, then {slow} rounds of 1 run",
                 f"each); {f.setting('pack_runs', 3)} runs for packing. Memory: the median of",
                 f"{f.setting('memory_runs', 3)} runs of the largest private usage sampled every",
                 "millisecond. A warm start finds no flush marker: the mark a start that wrote files",
                 "leaves for a minute is removed first, as a start a minute later would. Each case's",
                 "figures are those of the last run of its group; the settings above are this run's.",
                 "A row whose figures are missing says so (\"not measured\").")
        self.out()
        self.out("The ratio is that of the medians, which the goal is held against; the ratio of the",
                 "minima (in brackets) is less disturbed by other work on the machine.")
        self.out()

    def main_table(self):
        f = self.f
        self.table(["case", "measured", "compared with", "that", "ratio", "goal", "met"])
        self.pair_row("warm start, GUI child", "warm_gui", "forwarder with shell, GUI child",
                      "forwarder_shell_gui", "1.03")
        self.pair_row("warm start, console child", "warm_console", "forwarder with shell, console child",
                      "forwarder_shell_console", "1.03")
        self.pair_row("warm start, console child", "warm_console", "child started directly",
                      "direct_console", "report")
        self.pair_row("warm start, GUI child", "warm_gui", "child started directly", "direct_gui", "report")
        floor_label = "decode-only (one thread, one frame) + write-only + forwarder"
        if f.have("cold") and self.cold_floor is not None:
            r = ratio(f.median("cold"), self.cold_floor)
            self.row("cold start (empty target)", self.timing("cold"), floor_label,
                     f"{ms(self.cold_floor)} ms", f"{r}× ({ratio(f.low('cold'), self.cold_floor_low)}×)",
                     "≤ 0.70×", verdict(r, 0.70))
            if f.have("cold_single"):
                self.row("cold start, one-frame pack", self.timing("cold_single"), "the same floor",
                         f"{ms(self.cold_floor)} ms", f"{ratio(f.median('cold_single'), self.cold_floor)}×",
                         "report", "")
            else:
                self.missing_row("cold start, one-frame pack", "the same floor", "report")
        else:
            self.missing_row("cold start (empty target)", floor_label, "0.70")
        frames = f.fact("frames_console") or "?"
        for threads in (1, 2, 4):
            self.pair_row(f"decoding alone, {frames} frames on {threads} thread(s)", f"decode_frames_{threads}",
                          "decode-only, one thread, one frame", "decode_only", "0.55" if threads == 2 else "report")
        repair_file = (f"{f.fact('repair_one_file')}, {f.fact('repair_one_size')} B"
                       if f.known("repair_one_file", "repair_one_size") else "about 1 MB")
        self.pair_row(f"repair of one file ({repair_file})", "repair_one", "warm start", "warm_console", "1.3")
        frame_size = mib(f.fact("frame_size_console")) if f.known("frame_size_console") else "?"
        self.fact_row(f"packed size, {frames} frames of up to {frame_size}", f"{f.fact('size_console')} B",
                      "one frame, same level", f"{f.fact('size_single')} B", f.fact("size_console"),
                      f.fact("size_single"), "1.01")
        self.pair_row("repair (stamps lost)", "repair", "cold start", "cold", "0.90")
        self.pair_row(f"one file changed ({f.fact('changed_file') or 'one library'})", "one_changed",
                      "cold start", "cold", "0.35")
        self.pair_row("cold start, `--long` pack", "cold_long", "cold start, default pack", "cold", "report")
        memory = f.fact("memory") or {}
        cold_label = "warm start + decoders and the frame handed on × (frame + 1 MiB) + 2 MiB + ring"
        if "cold" in memory and "warm" in memory and f.known("frames_console", "frame_size_console"):
            self.memory_row("peak private memory, cold", memory["cold"], cold_label,
                            self.cold_memory_limit(f.fact("frames_console"), f.fact("frame_size_console"),
                                                   memory["warm"]))
        else:
            self.missing_row("peak private memory, cold", cold_label, "1")
        if "cold_long" in memory and f.known("window_long"):
            self.memory_row("peak private memory, cold, `--long`", memory["cold_long"], "window + 2 MiB + ring",
                            f.fact("window_long") + 2 * MIB + RING_BYTES)
        else:
            self.missing_row("peak private memory, cold, `--long`", "window + 2 MiB + ring", "1")
        if "warm" in memory and "empty_gui" in memory:
            self.memory_row("peak private memory, warm", memory["warm"], "empty GUI program + 2 MiB",
                            memory["empty_gui"] + 2 * MIB)
        else:
            self.missing_row("peak private memory, warm", "empty GUI program + 2 MiB", "1")
        zstd_label = f"`zstd -19 -T{f.jobs}` over the concatenated files"
        if f.have("pack", "zstd"):
            r = ratio(f.median("pack"), f.median("zstd"))
            self.row("packing time", f"{secs(f.median('pack'))} s ({secs(f.low('pack'))}–{secs(f.high('pack'))})",
                     zstd_label, f"{secs(f.median('zstd'))} s ({secs(f.low('zstd'))}–{secs(f.high('zstd'))})",
                     f"{r}× ({ratio(f.low('pack'), f.low('zstd'))}×)", "≤ 1.05×", verdict(r, 1.05))
        else:
            self.missing_row("packing time", zstd_label, "1.05")
        output = f"`zstd -19 -T{f.jobs}` output"
        zstd = f.fact("size_zstd")
        self.fact_row("packed size, whole executable", f"{f.fact('size_console')} B", output, f"{zstd} B",
                      f.fact("size_console"), zstd, "1.01")
        self.fact_row("packed size, stream alone", f"{f.fact('stream_console')} B", output, f"{zstd} B",
                      f.fact("stream_console"), zstd, "1.01")
        stub = f.fact("size_stub")
        if stub is not None:
            self.row("stub size", kib(stub), "—", "256 KiB", f"{ratio(stub, 262144)}×", "≤ 1×",
                     verdict(stub, 262144))
        else:
            self.missing_row("stub size", "—", "1")
        for size in self.scale_sizes:
            if int(size) >= 100:
                self.pair_row(f"repair of one file of about 1 MB, {size} MB payload", f"scale_repair_one_{size}",
                              "warm start, same payload", f"scale_warm_{size}", "1.3")
        for size in self.scale_sizes:
            if int(size) < 1000:
                continue
            label = "decode-only (one thread, one frame) + write-only + forwarder, same payload"
            if f.have(f"scale_cold_{size}") and size in self.scale_floor:
                r = ratio(f.median(f"scale_cold_{size}"), self.scale_floor[size])
                self.row(f"cold start, {size} MB payload", self.timing(f"scale_cold_{size}"), label,
                         f"{ms(self.scale_floor[size])} ms", f"{r}×", "≤ 0.60×", verdict(r, 0.60))
            else:
                self.missing_row(f"cold start, {size} MB payload", label, "0.60")
            memory = f.fact("scale_pack_memory", size)
            if memory is not None:
                self.row(f"packing peak memory, {size} MB payload", mib(memory), f"level 19, {f.jobs} threads",
                         "512 MiB", f"{ratio(memory, 536870912)}×", "≤ 1×", verdict(memory, 536870912))

    def many_files_then(self):
        f = self.f
        then, now = f.fact("baseline_many_files"), f.fact("many_files")
        return f" (a payload of {then} files)" if then and now and then != now else ""

    def goals_tables(self):
        f = self.f
        base = f.fact("baseline_name") or "the baseline"
        self.out("## Goals: updates and the build record")
        self.out()
        self.table(["case", "measured", "compared with", "that", "ratio", "goal", "met"])
        self.pair_row("first start of an update, one file changed, 100 MB", "upgrade_first_100",
                      "warm start of the new build, in turn", "upgrade_warm_100", "1.3")
        self.pair_row("first start of an update, one file changed, 1 GB", "upgrade_first_1000",
                      "warm start of the new build, in turn", "upgrade_warm_1000", "1.5")
        for label in self.upgrade_labels:
            disk, one = f.fact("upgrade_disk", label), f.fact("upgrade_one_build", label)
            if disk is None or one is None:
                continue
            r = ratio(disk, one)
            self.row(f"disk after two starts of the new build, {self.upgrade_label(label)}", f"{disk} B",
                     "one build", f"{one} B", f"{r}×", "1.0×", verdict(r, 1.0))
        record = " (**no record found**)" if f.fact("baseline_record") == "missing" else ""
        self.pair_row(f"warm start with the build's record present{record}", "base_warm_record",
                      f"{base}'s warm start, in turn", "base_warm", "1.03")
        self.out()
        self.out(f"## Goals: against the launcher of {base}")
        self.out()
        if f.known("baseline_note"):
            self.out(f"Left out: {f.fact('baseline_note')}.")
        elif not (f.have("base_warm") or f.have("base_cold") or f.have("base_many_cold")
                  or f.have("base_many_warm")):
            self.out("Not measured in these figures (group `baseline`).")
        else:
            self.table(["case", "measured", "compared with", "that", "ratio", "goal", "met"])
            self.pair_row("warm start without a flush marker, 100 MB", "base_warm_current",
                          f"{base}'s warm start, in turn", "base_warm", "1.03")
            self.pair_row("first start (empty target), 100 MB", "base_cold_current",
                          f"{base}'s first start, in turn", "base_cold", "report")
            self.pair_row(f"warm start, many files{self.many_files_then()}", "base_many_warm_current",
                          f"{base}'s warm start, in turn", "base_many_warm", "report")
            self.pair_row(f"cold start, many files{self.many_files_then()}", "base_many_cold_current",
                          f"{base}'s cold start, in turn", "base_many_cold", "report")
        self.out()
        self.out("## Goals: many small files")
        self.out()
        self.table(["case", "measured", "compared with", "that", "ratio", "goal", "met"])
        self.pair_row("warm start, many files", "many_warm", "forwarder with shell, in turn", "many_forwarder", "1.10")
        self.pair_row("warm start, 100 MB", "warm_console", "forwarder with shell, in turn",
                      "forwarder_shell_console", "1.05")
        label = "write-only floor: decoding on one thread + create, write, close + forwarder"
        if f.have("many_cold") and self.many_floor is not None:
            r = ratio(f.median("many_cold"), self.many_floor)
            self.row("cold start, many files", self.timing("many_cold"), label, f"{ms(self.many_floor)} ms",
                     f"{r}× ({ratio(f.low('many_cold'), self.many_floor_low)}×)", "≤ 1.3×", verdict(r, 1.3))
        else:
            self.missing_row("cold start, many files", label, "1.3")
        self.pair_row(f"cold start, many files{self.many_files_then()}", "base_many_cold_current",
                      f"{base}'s cold start, in turn", "base_many_cold", "0.5")
        self.pair_row("first start of an update, one file changed, many files", "upgrade_first_many",
                      "warm start of the new build, in turn", "upgrade_warm_many", "1.5")
        self.pair_row("repair of one file of about 1 MB, 1 GB", "scale_repair_one_1000", "warm start, same payload",
                      "scale_warm_1000", "1.3")

    @staticmethod
    def upgrade_label(label):
        return "many files" if label == "many" else f"about {label} MB"

    def many_section(self):
        f = self.f
        self.out("## Many small files")
        self.out()
        if not f.known("many_files", "many_bytes"):
            self.out("Not measured in these figures (group `many`).")
            self.out()
            return
        skipped = f.fact("many_skipped") or ["?", "?"]
        packages = " ".join(f.fact("many_packages") or [])
        frame_size = mib(f.fact("many_frame_size")) if f.known("many_frame_size") else "?"
        runs = int(f.setting("runs", 15))
        self.out(f"{f.fact('many_files')} files{self.folders_text('many_folders')}, {f.fact('many_bytes')} bytes:",
                 f"Python's standard library ({f.fact('many_python_version') or '?'}, `/usr/lib/python3.11`",
                 "without its build configuration), the icon themes of `/usr/share/icons`, the time zones",
                 "of `/usr/share/zoneinfo`, the MIME database of `/usr/share/mime` and the compose tables",
                 f"of `/usr/share/X11/locale`, from Debian's packages ({packages}), with",
                 f"{f.fact('many_binaries') or '?'} binaries of the default payload (those that fit in",
                 f"{f.fact('many_cap') or '?'} MB, by name) and the console program first; {skipped[0]} names",
                 f"Windows cannot hold and {skipped[1]} second spellings of a name were left out. Packed",
                 f"with the defaults: {f.fact('many_packed') or '?'} bytes, {f.fact('many_frames') or '?'}",
                 f"frames of up to {frame_size}. Timed as the default payload: the quick cases in",
                 f"{(runs + 2) // 3} rounds of 3 runs, the cold ones in {f.setting('slow_runs', 5)} rounds",
                 f"of 1 run, the update in {f.setting('scale_runs', 3)} rounds.")
        self.out()
        self.table(["case", "measured", "compared with", "that", "ratio", "goal", "met"])
        self.pair_row("warm start", "many_warm", "forwarder with shell, console child", "many_forwarder", "1.10")
        self.pair_row("warm start", "many_warm", "child started directly", "many_direct", "report")
        label = "decode-only (one thread, one frame) + write-only + forwarder"
        if f.have("many_cold") and self.many_floor is not None:
            r = ratio(f.median("many_cold"), self.many_floor)
            self.row("cold start (empty target)", self.timing("many_cold"), label, f"{ms(self.many_floor)} ms",
                     f"{r}× ({ratio(f.low('many_cold'), self.many_floor_low)}×)", "≤ 1.3×", verdict(r, 1.3))
            if f.have("many_write_protocol"):
                protocol = self.floor(f.median, "many_decode", "many_direct", "many_write_protocol",
                                      "many_write_load", "many_forwarder")
                self.row("cold start (empty target)", self.timing("many_cold"),
                         "the same, each file written under a temporary name, moved and stamped",
                         f"{ms(protocol)} ms", f"{ratio(f.median('many_cold'), protocol)}×", "report", "")
        else:
            self.missing_row("cold start (empty target)", label, "1.3")
        one = (f"{f.fact('many_one_file')}, {f.fact('many_one_size')} B"
               if f.known("many_one_file", "many_one_size") else "about 1 MB")
        self.pair_row(f"repair of one file ({one})", "many_repair_one", "warm start", "many_warm", "report")
        self.pair_row(f"one file changed ({f.fact('many_one_file') or 'about 1 MB'})", "many_one_changed",
                      "cold start", "many_cold", "report")
        self.pair_row("first start of an update, one file changed", "upgrade_first_many",
                      "warm start of the new build, in turn", "upgrade_warm_many", "1.5")
        disk, one_build = f.fact("upgrade_disk", "many"), f.fact("upgrade_one_build", "many")
        if disk is not None and one_build is not None:
            d = ratio(disk, one_build)
            self.row(f"disk after two starts of the new build ({f.fact('upgrade_folders', 'many')} folder(s) left)",
                     f"{disk} B", "one build", f"{one_build} B", f"{d}×", "1.0×", verdict(d, 1.0))
        memory = f.fact("memory") or {}
        if "many_cold" in memory and "many_warm" in memory and f.known("many_frames", "many_frame_size"):
            self.memory_row("peak private memory, cold", memory["many_cold"],
                            "warm start + decoders and the frame handed on × (frame + 1 MiB) + 2 MiB + ring",
                            self.cold_memory_limit(f.fact("many_frames"), f.fact("many_frame_size"),
                                                   memory["many_warm"]))
        if "many_warm" in memory and "empty_gui" in memory:
            self.memory_row("peak private memory, warm", memory["many_warm"], "empty GUI program + 2 MiB",
                            memory["empty_gui"] + 2 * MIB)
        if f.have("many_decode", "many_direct", "many_write", "many_write_load", "many_forwarder"):
            self.out()
            seconds = f.fact("many_pack_seconds")
            self.out("Write-only floor = (decode-only − empty console program) + (write-only − its load of",
                     f"the contents) + forwarder with shell = {ms(f.median('many_decode') - f.median('many_direct'))}",
                     f"+ {ms(f.median('many_write') - f.median('many_write_load'))} + {ms(f.median('many_forwarder'))}",
                     f"ms. Packing took {seconds if seconds is not None else '?'} s (one pack).")
        self.out()

    def folders_text(self, name, key=None):
        folders = self.f.fact(name, key)
        return f" in {folders} folders" if folders is not None else ""

    def scale_sections(self):
        f = self.f
        self.out()
        self.out("## Scale series")
        self.out()
        if not self.scale_sizes:
            self.out("Not measured in these figures (group `scale`).")
        else:
            runs = f.setting("scale_runs", "3")
            self.out(f"Each payload packed once with the defaults (level 19, {f.jobs} threads); the packing tool's",
                     "peak resident memory from the kernel (`/usr/bin/time`). Starts: median and min–max of",
                     f"{runs} runs (1 warm-up run, then {runs} rounds of 1 run of every case). The cold",
                     "floor is formed as above, with that payload's decode-only and write-only programs.")
            self.out()
            self.out("![The scale series: cold start and its floor, warm start and repairs against the "
                     "payload's size](pictures/scale.png)")
            self.out()
            self.table(["payload", "files", "bytes", "executable", "packing", "packing peak memory", "cold start",
                        "cold floor", "cold / floor", "warm start", "repair", "repair / cold"])
            for size in self.scale_sizes:
                cases = (f"scale_cold_{size}", f"scale_warm_{size}", f"scale_repair_{size}")
                cold = self.timing(cases[0]) if f.have(cases[0]) else NOT_MEASURED
                warm = self.timing(cases[1]) if f.have(cases[1]) else NOT_MEASURED
                repair = self.timing(cases[2]) if f.have(cases[2]) else NOT_MEASURED
                floor = self.scale_floor.get(size)
                memory = f.fact("scale_pack_memory", size)
                self.row(f"about {size} MB", f.fact("scale_files", size), f.fact("scale_bytes", size),
                         f"{f.fact('scale_packed', size)} B", f"{f.fact('scale_pack_seconds', size)} s",
                         mib(memory) if memory is not None else "?", cold,
                         f"{ms(floor)} ms" if floor is not None else NOT_MEASURED,
                         f"{ratio(f.median(cases[0]), floor)}×" if floor is not None and f.have(cases[0]) else "—",
                         warm, repair,
                         f"{ratio(f.median(cases[2]), f.median(cases[0]))}×" if f.have(cases[0], cases[2]) else "—")
        self.out()
        self.out("## Upgrades")
        self.out()
        if not self.upgrade_labels:
            self.out("Not measured in these figures (groups `upgrade` and `many`).")
            return
        self.out("Two builds of a payload that differ in one file (one byte of the file nearest 1 MB),",
                 "each packed with a template ending in `{BUILD}`. The first start of the new build",
                 "finds the old build unpacked beside its folder (a copy made of hard links before each run),",
                 "takes every unchanged file from there and writes the changed one from the stream, decoding",
                 "only the frames that hold it; the warm start of the new build follows it in each round.",
                 "\"Without selective decoding\" is the same new build packed as one frame (up to 200 MB),",
                 "whose first start decodes the whole stream. The child ends at once, and the launcher's exit",
                 "never waits for the removal of the old folder. Disk: what is left below the builds' folder",
                 "after the new build has run twice, hard links counted once, against the new build's own",
                 "folder. Cold start: the scale series' (or the many-files payload's) start into an empty folder.")
        self.out()
        self.table(["payload", "first start of the new build", "warm start", "ratio", "without selective decoding",
                    "ratio", "cold start", "first start / cold", "goal ≤ 0.25×", "disk after two starts",
                    "one build", "ratio", "folders left"])
        for label in self.upgrade_labels:
            first, warm = f"upgrade_first_{label}", f"upgrade_warm_{label}"
            name = f"{self.upgrade_label(label)} ({f.fact('upgrade_files', label)})"
            if not f.have(first, warm):
                self.row(name, NOT_MEASURED, NOT_MEASURED, "—", "—", "—", "—", "—", "", "?", "?", "—", "?")
                continue
            cold_case = "many_cold" if label == "many" else f"scale_cold_{label}"
            single, single_ratio = "—", "—"
            if f.have(f"upgrade_single_{label}"):
                single = self.timing(f"upgrade_single_{label}")
                single_ratio = f"{ratio(f.median(f'upgrade_single_{label}'), f.median(warm))}×"
            cold, first_cold, met = "—", "—", ""
            if f.have(cold_case):
                cold = self.timing(cold_case)
                r = ratio(f.median(first), f.median(cold_case))
                first_cold, met = f"{r}×", verdict(r, "0.25")
            disk, one = f.fact("upgrade_disk", label), f.fact("upgrade_one_build", label)
            self.row(name, self.timing(first), self.timing(warm), f"{ratio(f.median(first), f.median(warm))}×",
                     single, single_ratio, cold, first_cold, met, f"{disk} B", f"{one} B",
                     f"{ratio(disk, one)}×" if disk is not None and one else "—",
                     f.fact("upgrade_folders", label))

    def per_file_section(self):
        self.out()
        self.out("## What each kind of start costs per file and per folder")
        self.out()
        rows = self.start_costs()
        if not rows:
            self.out("Not measured in these figures (groups `warm`, `cold`, `many`, `scale` and `upgrade`).")
            return
        self.out("Each start less the forwarder with the shell library starting the same child (the two",
                 "processes of any launch), divided by the payload's files and by its folders: the",
                 "launcher's own work. A start that the floor's spread hides (at or below the forwarder) is",
                 "left out of the picture.")
        self.out()
        self.out("![The launcher's own cost per file and per folder of each kind of start, for each payload]"
                 "(pictures/per-file.png)")
        self.out()
        self.table(["payload", "files", "folders", "kind of start", "start", "less the forwarder",
                    "per file", "per folder"])
        for payload, files, folders, kind, start, work in rows:
            self.row(payload, files, folders if folders is not None else "?", kind, f"{ms(start)} ms",
                     f"{ms(work)} ms", f"{work * 1e6 / files:.1f} µs",
                     f"{work * 1e3 / folders:.2f} ms" if folders else "?")

    KINDS = ["warm start", "first start", "update, one file changed", "repair of one file"]

    def start_costs(self):
        f = self.f

        def payload(name, size, files, folders, forwarder, cases):
            return (name + (f", {size / 1e6:.0f} MB" if size else ""), files, folders, forwarder, cases)
        payloads = [payload("default payload", f.fact("payload_bytes"), f.fact("payload_files"),
                            f.fact("payload_folders"), "forwarder_shell_console",
                            ["warm_console", "cold", "upgrade_first_100", "repair_one"])]
        for size in self.scale_sizes:
            if int(size) > 100:
                payloads.append(payload("scale series", f.fact("scale_bytes", size), f.fact("scale_files", size),
                                        f.fact("scale_folders", size), "forwarder_shell_console",
                                        [f"scale_warm_{size}", f"scale_cold_{size}", f"upgrade_first_{size}",
                                         f"scale_repair_one_{size}"]))
        payloads.append(payload("many small files", f.fact("many_bytes"), f.fact("many_files"),
                                f.fact("many_folders"), "many_forwarder",
                                ["many_warm", "many_cold", "upgrade_first_many", "many_repair_one"]))
        rows = []
        for name, files, folders, forwarder, cases in payloads:
            if not files or not f.have(forwarder):
                continue
            for kind, case in zip(self.KINDS, cases):
                if f.have(case):
                    rows.append((name, files, folders, kind, f.median(case), f.median(case) - f.median(forwarder)))
        return rows

    def every_measurement(self):
        f = self.f
        self.out("## Every measurement")
        self.out()
        self.table(["measurement", "median", "min–max"])
        for name in sorted(f.timings):
            if name in ("pack", "zstd"):
                continue
            self.row(f"`{name}`", f"{ms(f.median(name))} ms", f"{ms(f.low(name))}–{ms(f.high(name))} ms")
        if f.have("pack"):
            self.row("`pack` (build, GUI child first)", f"{ms(f.median('pack'))} ms",
                     f"{ms(f.low('pack'))}–{ms(f.high('pack'))} ms")
        if f.have("zstd"):
            self.row("`zstd`", f"{ms(f.median('zstd'))} ms", f"{ms(f.low('zstd'))}–{ms(f.high('zstd'))} ms")
        if f.known("long_pack_seconds"):
            self.row("`--long` pack (one run)", f"{f.fact('long_pack_seconds')} s", "")
        self.out()
        if self.cold_floor is not None:
            self.out("Cold floor = (decode-only − empty console program) + (write-only − its load of the",
                     f"contents) + forwarder with shell = {ms(f.median('decode_only') - f.median('direct_console'))}",
                     f"+ {ms(f.median('write_only') - f.median('write_load_only'))} +",
                     f"{ms(f.median('forwarder_shell_console'))} ms.")
        if f.known("probe_microseconds", "lookup_microseconds", "changes_microseconds"):
            self.out(f"The probe's {f.fact('payload_files')} metadata queries alone (`bench-probe-only`, timed",
                     f"inside one process): {f.fact('probe_microseconds')} µs per pass. A launch's six environment",
                     "changes through the launcher's environment module (`bench-probe-only --runtime-lookups`):",
                     f"{f.fact('changes_microseconds')} µs; looking up the seven runtime DLLs by name for each of",
                     f"them instead: {f.fact('lookup_microseconds')} µs.")
        if f.have("write_protocol", "write_only", "decode_crc", "decode_only"):
            self.out("From the minima, which other work on the machine disturbs least: writing each file under",
                     "a temporary name, moving it into place and setting its time (`write_protocol` −",
                     f"`write_only`) costs {ms(f.low('write_protocol') - f.low('write_only'))} ms; the CRC-32 over",
                     "the decoded bytes (`decode_crc` − `decode_only`)",
                     f"{ms(f.low('decode_crc') - f.low('decode_only'))} ms.")
        if f.have("pack", "zstd") and f.known("size_stub_console") and "cpu" in f.timings["pack"] \
                and "cpu" in f.timings["zstd"]:
            pack, zstd = f.timings["pack"]["cpu"], f.timings["zstd"]["cpu"]
            self.out(f"Processor time (user + system, mean) of packing: {secs(pack)} s, of the zstd tool:",
                     f"{secs(zstd)} s ({ratio(pack, zstd)}×). Console stub: {kib(f.fact('size_stub_console'))}.")
        self.out()
        memory = f.fact("memory") or {}
        samples = f.fact("memory_samples") or {}
        self.table(["peak private memory", "median", "above the empty GUI program", "runs (bytes)"])
        for name in ("empty_gui", "forwarder_shell", "warm", "cold", "cold_long", "many_warm", "many_cold"):
            if name in memory and "empty_gui" in memory:
                self.row(f"`{name}`", mib(memory[name]), mib(memory[name] - memory["empty_gui"]),
                         " ".join(map(str, samples.get(name, []))))
            else:
                self.row(f"`{name}`", NOT_MEASURED, "", "")
        offset = f.fact("payload_offset")
        if offset is not None:
            where = ("on a page boundary, so Wine maps it" if offset % 4096 == 0 else
                     "not on a page boundary, so Wine copies it into private memory at every start")
            self.out()
            self.out(f"The payload section starts at file offset {offset} ({where}).")

    def write(self, analysis):
        f = self.f
        self.header()
        self.main_table()
        self.out()
        self.goals_tables()
        self.out()
        self.many_section()
        self.per_file_section()
        self.scale_sections()
        if f.known("reference_result"):
            self.out()
            result = f.fact("reference_result")
            self.out(f"The default payload packed by {f.fact('reference_name')} with the same stub and options:",
                     f"{result if result == 'the same bytes' else '**' + result + '**'} as this build's.")
        threads = f.fact("pack_memory") or {}
        if threads:
            self.out()
            self.out("Packing peak resident memory of the default payload by thread count (level 19, one pack",
                     "each): " + "; ".join(f"{t} threads {mib(threads[t])}" for t in sorted(threads, key=int)) + ".")
        self.out()
        self.every_measurement()
        text = "\n".join(self.lines).rstrip("\n") + "\n"
        if analysis:
            with open(analysis, encoding="utf-8") as a:
                text += "\n" + a.read()
        return text


# ---------------------------------------------------------------------------------------------
# Pictures.
def style(axes):
    axes.grid(True, which="major", color="#d0d0d0", linewidth=0.8)
    axes.grid(True, which="minor", color="#ececec", linewidth=0.5)
    axes.set_axisbelow(True)
    for side in ("top", "right"):
        axes.spines[side].set_visible(False)


def scale_picture(report, path):
    f = report.f
    sizes = [s for s in report.scale_sizes if f.fact("scale_bytes", s)]
    if not sizes:
        return False
    figure, axes = plt.subplots(figsize=(10.5, 5.2), dpi=110)
    series = [("cold start (empty folder)", "scale_cold_{}", "#c0392b", "o"),
              ("repair, every stamp lost", "scale_repair_{}", "#e67e22", "s"),
              ("repair of one file of about 1 MB", "scale_repair_one_{}", "#8e44ad", "D"),
              ("update, one file changed (first start)", "upgrade_first_{}", "#16a085", "v"),
              ("warm start", "scale_warm_{}", "#2471a3", "^")]
    for label, pattern, colour, marker in series:
        points = [(f.fact("scale_bytes", s) / 1e6, pattern.format(s)) for s in sizes if f.have(pattern.format(s))]
        if not points:
            continue
        x = [p[0] for p in points]
        y = [f.median(c) * 1000 for _, c in points]
        below = [max(f.median(c) - f.low(c), 0) * 1000 for _, c in points]
        above = [max(f.high(c) - f.median(c), 0) * 1000 for _, c in points]
        axes.errorbar(x, y, yerr=[below, above], label=label, color=colour, marker=marker, markersize=6,
                      linewidth=1.8, capsize=3)
    floors = [(f.fact("scale_bytes", s) / 1e6, report.scale_floor[s] * 1000) for s in sizes if s in report.scale_floor]
    if floors:
        axes.plot([p[0] for p in floors], [p[1] for p in floors], color="#c0392b", linestyle="--", linewidth=1.4,
                  marker="o", markerfacecolor="white", label="cold floor: decoding + writing + forwarder")
    if f.have("forwarder_shell_console"):
        axes.axhline(f.median("forwarder_shell_console") * 1000, color="#7f8c8d", linestyle=":", linewidth=1.4,
                     label="forwarder with shell (two processes, no work)")
    axes.set_xscale("log")
    axes.set_yscale("log")
    # The payloads themselves as the ticks: their size and their files.
    axes.set_xticks([f.fact("scale_bytes", s) / 1e6 for s in sizes])
    axes.set_xticklabels([f"{f.fact('scale_bytes', s) / 1e6:.0f} MB\n{f.fact('scale_files', s)} files" for s in sizes])
    axes.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    axes.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
    axes.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    axes.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    axes.set_xlabel("payload (logarithmic)")
    axes.set_ylabel("whole start, ms (logarithmic; bars: min–max)")
    axes.set_title("Starts against the payload's size")
    style(axes)
    axes.legend(fontsize=8.5, loc="upper left", bbox_to_anchor=(1.01, 1), frameon=False)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
    return True


def per_file_picture(report, path):
    rows = [r for r in report.start_costs() if r[5] > 0]
    if not rows:
        return False
    payloads = list(dict.fromkeys(r[0] for r in rows))
    colours = ["#2471a3", "#c0392b", "#16a085", "#8e44ad", "#e67e22"]
    figure, panels = plt.subplots(1, 2, figsize=(11, 5.4), dpi=110)
    width = 0.8 / len(payloads)
    for panel, (title, unit, per) in zip(panels, [("per file", "µs per file", lambda r: r[5] * 1e6 / r[1]),
                                                  ("per folder", "ms per folder",
                                                   lambda r: r[5] * 1e3 / r[2] if r[2] else None)]):
        for index, payload in enumerate(payloads):
            xs, ys = [], []
            for kind_index, kind in enumerate(Report.KINDS):
                for r in rows:
                    if r[0] == payload and r[3] == kind and per(r):
                        xs.append(kind_index - 0.4 + width * (index + 0.5))
                        ys.append(per(r))
            label = payload + next((f" ({r[1]} files, {r[2]} folders)" for r in rows if r[0] == payload), "")
            bars = panel.bar(xs, ys, width=width * 0.92, color=colours[index % len(colours)], label=label)
            for bar, value in zip(bars, ys):
                text = f"{value:.0f}" if value >= 100 else f"{value:.3g}"
                panel.annotate(text, (bar.get_x() + bar.get_width() / 2, value), xytext=(0, 2),
                               textcoords="offset points", ha="center", fontsize=7)
        panel.set_yscale("log")
        panel.set_xticks(range(len(Report.KINDS)))
        panel.set_xticklabels([k.replace(", ", ",\n") for k in Report.KINDS], fontsize=8.5)
        panel.set_ylabel(f"the launcher's own work, {unit} (logarithmic)")
        panel.set_title(f"Cost {title} of each kind of start")
        panel.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
        panel.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        panel.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        low, high = panel.get_ylim()
        panel.set_ylim(low, high * 1.5)  # room for the figures above the bars
        style(panel)
        panel.grid(False, axis="x", which="both")
    handles, labels = panels[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=9, frameon=False)
    figure.tight_layout(rect=(0, 0.07, 1, 1))
    figure.savefig(path)
    plt.close(figure)
    return True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--analysis", help="text written by hand, appended to the report")
    parser.add_argument("figures")
    parser.add_argument("output")
    options = parser.parse_args(argv[1:])
    figures = Figures(options.figures)
    report = Report(figures)
    text = report.write(options.analysis)
    pictures = os.path.join(options.output, "pictures")
    os.makedirs(pictures, exist_ok=True)
    drawn = {name: draw(report, os.path.join(pictures, name))
             for name, draw in (("scale.png", scale_picture), ("per-file.png", per_file_picture))}
    for name, made in drawn.items():
        if not made:
            # A picture without figures is left out rather than shown empty.
            text = "\n".join(line for line in text.split("\n") if f"(pictures/{name})" not in line)
            if os.path.exists(os.path.join(pictures, name)):
                os.remove(os.path.join(pictures, name))
    with open(os.path.join(options.output, "RESULTS.md"), "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
