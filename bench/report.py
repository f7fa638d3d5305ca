"""Turns the measurements that bench/run leaves in its work folder into the benchmark's tables.

usage: report.py WORK_DIR
"""
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

WORK = sys.argv[1]
ALLOC_FUNCTIONS = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}


def read(name):
    with open(os.path.join(WORK, name), encoding="utf-8", errors="replace") as file:
        return file.read()


def instructions(row_id):
    return int(re.search(r"Collected : (\d+)", read(row_id + ".callgrind.log")).group(1))


def callgrind_calls(row_id, wanted):
    """Counts the calls into functions named in `wanted`, from the raw callgrind profile. Names
    are compressed: the first fn= or cfn= line with an id gives its name, later ones the id."""
    names, calls, callee = {}, 0, None
    for line in read(row_id + ".callgrind").splitlines():
        match = re.match(r"(c?)fn=\((\d+)\)(?: (.*))?$", line)
        if match:
            if match.group(3):
                names[match.group(2)] = match.group(3).split("'")[0]
            if match.group(1):
                callee = names.get(match.group(2))
        elif line.startswith("calls=") and callee in wanted:
            calls += int(line.split("=")[1].split()[0])
    return calls


def links_allocator(program):
    """Whether the program's symbol table holds an allocator entry point."""
    symbols = subprocess.run(["nm", program], capture_output=True, text=True).stdout.split()
    return any(name in ALLOC_FUNCTIONS or name.startswith("__libc_malloc") for name in symbols)


def heap_allocations(row_id, linking, program):
    if linking == "musl" and not links_allocator(program):
        return "no allocator linked"
    if linking != "dynamic":
        return callgrind_calls(row_id, ALLOC_FUNCTIONS)
    return int(re.search(r"total heap usage: ([\d,]+) allocs", read(row_id + ".memcheck.log"))
               .group(1).replace(",", ""))


def syscalls(row_id):
    """Returns the total and the count of each system call from `strace -c`."""
    counts, total = collections.Counter(), 0
    for line in read(row_id + ".strace").splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and not line.startswith("-"):
            count, name = int(fields[3]), fields[-1]
            if name == "total":
                total = count
            else:
                counts[name] = count
    return total, counts


def file_size(program):
    """The size of the program as it would be installed: our builds are measured stripped."""
    if "/build/" not in program:
        return os.path.getsize(program)
    with tempfile.TemporaryDirectory() as folder:
        stripped = os.path.join(folder, "stripped")
        subprocess.run(["strip", "-o", stripped, program], check=True)
        return os.path.getsize(stripped)


def libraries(row_id):
    return sum("=>" in line for line in read(row_id + ".ldd").splitlines())


def judge_share(row_id, total):
    """Percentage of the run's instructions spent in ipc_judge_reply and what it calls, or None
    if the compiler inlined it."""
    annotated = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100",
         os.path.join(WORK, row_id + ".callgrind")], capture_output=True, text=True, check=True)
    for line in annotated.stdout.splitlines():
        if "ipc_judge_reply(" in line:
            return 100.0 * int(line.split()[0].replace(",", "")) / total
    return None


def cost_by_object(row_id):
    """Self instructions summed by the file they ran in (program, C library, dynamic loader),
    from the raw profile: ob= sets the file of the functions that follow (its name is given the
    first time an id appears, in ob= or cob=), and a cost line after calls= is the callee's."""
    objects, current, costs, after_call = {}, "?", collections.Counter(), False
    for line in read(row_id + ".callgrind").splitlines():
        match = re.match(r"(c?)ob=\((\d+)\)(?: (.*))?$", line)
        if match:
            if match.group(3):
                objects[match.group(2)] = os.path.basename(match.group(3))
            if not match.group(1):
                current = objects.get(match.group(2), "?")
        elif line.startswith("calls="):
            after_call = True
        elif re.match(r"[+\-*\d]", line):
            if not after_call:
                costs[current] += int(line.split()[1])
            after_call = False
    return costs


def print_cost_by_object(rows):
    print("== where the instructions go (callgrind, self cost by file)")
    for row_id in ("qvl_quick", "min_quick", "sqvl_quick", "mqvl_save", "mmin_save"):
        row = rows[row_id]
        costs = cost_by_object(row_id)
        parts = ["%s %.1f%%" % (name, 100.0 * cost / row["instructions"])
                 for name, cost in costs.most_common(4)]
        print("  %-7s %-22s %s" % (row["linking"], row["label"] + ":", ", ".join(parts)))
    print()


def load_rows():
    rows = []
    with open(os.path.join(WORK, "rows.tsv"), encoding="utf-8") as file:
        for line in file:
            fields = line.rstrip("\n").split("\t")
            row_id, label, linking, program = fields[:4]
            rows.append({"id": row_id, "label": label, "linking": linking, "program": program,
                         "argv": fields[5:]})
    with open(os.path.join(WORK, "hyperfine.json"), encoding="utf-8") as file:
        timings = json.load(file)["results"]
    start_only = timings[len(rows)]["median"]
    for row, timing in zip(rows, timings):
        row["wall"] = timing["median"]
        row["instructions"] = instructions(row["id"])
        row["heap"] = heap_allocations(row["id"], row["linking"], row["program"])
        row["syscalls"], row["syscall_counts"] = syscalls(row["id"])
        row["size"] = file_size(row["program"])
        row["libraries"] = libraries(row["id"])
    return {row["id"]: row for row in rows}, start_only


def heap_text(heap):
    return heap if isinstance(heap, str) else "{:,}".format(heap)


def load_paired():
    """Per musl row: its dynamic partner, both medians, and the median of the pair ratios."""
    paired = {}
    with open(os.path.join(WORK, "paired.tsv"), encoding="utf-8") as file:
        for line in file:
            row_id, partner, result = line.rstrip("\n").split("\t")
            theirs, ours, pair_ratio = (float(x) for x in result.split())
            paired[row_id] = {"partner": partner, "partner_wall": theirs, "wall": ours,
                              "ratio": pair_ratio}
    return paired


# The musl floor each row is held against: the minimal client with the same reply.
MUSL_FLOOR = {"mqvl_status": "mmin_quick", "mqvl_quick": "mmin_quick", "mqvl_save": "mmin_save",
              "mmin_quick": "mmin_quick", "mmin_save": "mmin_save", "mstart": "mmin_quick"}


def print_musl_table(rows, paired):
    print("== static-pie against musl (the release-static preset)")
    print("instructions against the minimal client built the same way (same reply); wall time")
    print("as the median of paired ratios against the dynamic release build's qvl-cli")
    header = ("client", "instructions", "vs floor", "syscalls", "allocations", "stripped size",
              "paired wall", "against")
    lines = [header]
    for row_id in ("mqvl_status", "mqvl_quick", "mqvl_save", "mmin_quick", "mmin_save", "mstart"):
        row, floor, pair = rows[row_id], rows[MUSL_FLOOR[row_id]], paired[row_id]
        lines.append((row["label"], "{:,}".format(row["instructions"]),
                      ratio(row["instructions"], floor["instructions"]), str(row["syscalls"]),
                      heap_text(row["heap"]), "{:,} B".format(row["size"]),
                      "%.2fx" % pair["ratio"], rows[pair["partner"]]["label"]))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for index, line in enumerate(lines):
        cells = [line[0].ljust(widths[0])] + [cell.rjust(width) for cell, width
                                              in zip(line[1:-1], widths[1:-1])]
        cells.append(line[-1].ljust(widths[-1]))
        print("| " + " | ".join(cells) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    print()


def print_musl_bars(rows, paired):
    print("== bars (the static build: musl, static-pie)")
    print("  %-6s %9s  %-9s %s" % ("", "measured", "bar", "what"))
    for row_id in ("mqvl_status", "mqvl_save"):
        row, floor = rows[row_id], rows[MUSL_FLOOR[row_id]]
        value = row["instructions"] / floor["instructions"]
        bar("instructions, %s / %s" % (row["label"], floor["label"]), "%.3f" % value, "<= 1.50",
            value <= 1.50)
    for row_id in ("mqvl_status", "mqvl_save"):
        pair = paired[row_id]
        bar("paired wall-time median, %s / dynamic %s" % (rows[row_id]["label"],
                                                         rows[pair["partner"]]["label"]),
            "%.3f" % pair["ratio"], "<= 0.60", pair["ratio"] <= 0.60)
    for row_id in ("mqvl_status", "mqvl_quick", "mqvl_save"):
        heap = rows[row_id]["heap"]
        bar("allocator, " + rows[row_id]["label"], "none" if isinstance(heap, str) else heap,
            "none", isinstance(heap, str))
    for other in ("socat", "nc", "python"):
        value = paired["mqvl_quick_vs_" + other]["ratio"]
        bar("paired wall-time median, static qvl-cli toggle-pause / " + rows[other]["label"],
            "%.3f" % value, "< 1", value < 1)
    print()


def ratio(value, reference):
    return "%.2fx" % (value / reference) if reference else "-"


def print_table(title, rows, reference):
    print("== " + title)
    print("ratios are the client's figure divided by %s's" % reference["label"])
    header = ("client", "instructions", "ratio", "wall median", "ratio", "syscalls", "ratio",
              "heap allocs", "size", "shared libs")
    lines = [header]
    for row in rows:
        lines.append((row["label"], "{:,}".format(row["instructions"]),
                      ratio(row["instructions"], reference["instructions"]),
                      "%.3f ms" % (row["wall"] * 1000), ratio(row["wall"], reference["wall"]),
                      str(row["syscalls"]), ratio(row["syscalls"], reference["syscalls"]),
                      heap_text(row["heap"]), "{:,} B".format(row["size"]),
                      str(row["libraries"])))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for index, line in enumerate(lines):
        cells = [line[0].ljust(widths[0])] + [cell.rjust(width)
                                              for cell, width in zip(line[1:], widths[1:])]
        print("| " + " | ".join(cells) + " |")
        if index == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    print()


def syscall_difference(row, floor):
    """Names the system calls `row` makes beyond (+) or short of (-) the floor's."""
    mine, theirs = row["syscall_counts"], floor["syscall_counts"]
    parts = []
    for name in sorted(set(mine) | set(theirs)):
        difference = mine[name] - theirs[name]
        if difference:
            parts.append("%s %+d" % (name, difference))
    return ", ".join(parts) or "none"


# Calls qvl-cli makes on purpose that the floor leaves out (PERFORMANCE.md explains each):
# close, because the socket is closed on every path rather than left to exit; rt_sigaction,
# because SIGPIPE is ignored so that a closed output pipe is a reported failure, not a kill.
EXPLAINED_EXTRAS = {"close": 1, "rt_sigaction": 1}


def output_writes_as_one(counts):
    """The counts with writev counted as write: qvl-cli writes a reply's data and its newline
    with one writev where the floor writes its line with one write."""
    merged = collections.Counter(counts)
    merged["write"] += merged.pop("writev", 0)
    return merged


def syscalls_within_floor(row, floor):
    """Whether `row` makes no system call beyond the floor's but the explained extras."""
    mine = output_writes_as_one(row["syscall_counts"])
    theirs = output_writes_as_one(floor["syscall_counts"])
    return all(mine[name] - theirs[name] <= EXPLAINED_EXTRAS.get(name, 0) for name in mine)


def bar(text, value, limit, holds):
    print("  %-6s %9s  %-9s %s" % ("holds" if holds else "MISSED", value, limit, text))


def main():
    rows, start_only = load_rows()
    dynamic = [rows[i] for i in ("qvl_status", "qvl_quick", "qvl_save", "qvl_large", "min_quick",
                                 "min_save", "socat", "nc", "python")]
    static = [rows[i] for i in ("sqvl_quick", "sqvl_save", "smin_quick", "smin_save")]
    print_table("dynamic glibc (the default build)", dynamic, rows["qvl_quick"])
    print_table("static glibc (-static; measured, not offered)", static, rows["sqvl_quick"])
    print("Wall times include starting each client through bench_with_input, which alone (with")
    print("/usr/bin/true as the client) takes %.3f ms." % (start_only * 1000))
    print()

    print("== bars (the default build: dynamic glibc)")
    print("  %-6s %9s  %-9s %s" % ("", "measured", "bar", "what"))
    for kind, floor_id in (("quick", "min_quick"), ("save", "min_save")):
        ours, floor = rows["qvl_" + kind], rows[floor_id]
        value = ours["instructions"] / floor["instructions"]
        bar("instructions, %s / %s" % (ours["label"], floor["label"]), "%.3f" % value,
            "<= 1.10", value <= 1.10)
        bar("system calls, %s / %s" % (ours["label"], floor["label"]),
            "%d/%d" % (ours["syscalls"], floor["syscalls"]), "<= floor+",
            syscalls_within_floor(ours, floor))
    for row_id in ("qvl_quick", "qvl_save", "qvl_large"):
        bar("heap allocations, " + rows[row_id]["label"], rows[row_id]["heap"], "0",
            rows[row_id]["heap"] == 0)
    with open(os.path.join(WORK, "paths.tsv"), encoding="utf-8") as file:
        for line in file:
            label, status, allocs = line.rstrip("\n").split("\t")
            allocs = int(allocs.replace(",", "")) if allocs else -1
            bar("heap allocations, qvl-cli %s (exit %s)" % (label, status),
                allocs if allocs >= 0 else "?", "0", allocs == 0)
    for other in ("socat", "nc", "python"):
        value = rows["qvl_quick"]["wall"] / rows[other]["wall"]
        bar("wall-time median, qvl-cli toggle-pause / " + rows[other]["label"], "%.3f" % value,
            "< 1", value < 1)
    for row_id, size in (("qvl_quick", "23 B"), ("qvl_save", "92 B")):
        share = judge_share(row_id, rows[row_id]["instructions"])
        bar("judging the %s reply, share of the run" % size,
            "%.2f%%" % share if share is not None else "inlined", "< 1%",
            share is not None and share < 1)
    share = judge_share("qvl_large", rows["qvl_large"]["instructions"])
    print("  %-6s %9s  %-9s %s" % ("", "%.2f%%" % share if share is not None else "inlined",
                                   "none", "judging the 8 KiB reply, share of the run"))
    print()

    print("== static glibc, for comparison (no bars: the build is not offered)")
    for kind in ("quick", "save"):
        ours, floor = rows["sqvl_" + kind], rows["smin_" + kind]
        print("  instructions, %s / %s: %.3f; heap allocations %d (the minimal client's: %d)"
              % (ours["label"], floor["label"], ours["instructions"] / floor["instructions"],
                 ours["heap"], floor["heap"]))
    print()

    paired = load_paired()
    print_musl_table(rows, paired)
    print_musl_bars(rows, paired)

    print_cost_by_object(rows)

    print("== system calls beyond (+) or short of (-) the minimal client's (strace -c)")
    for prefix in ("", "s", "m"):
        for kind, floor_id in (("quick", "min_quick"), ("save", "min_save")):
            ours, floor = rows[prefix + "qvl_" + kind], rows[prefix + floor_id]
            print("  %-7s %-34s %s" % (ours["linking"], ours["label"] + ":",
                                      syscall_difference(ours, floor)))


main()
