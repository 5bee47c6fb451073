#!/usr/bin/env python3
"""The peer of bench/plist_bench.cc: Python's plistlib on the same files.

  plistlib_peer.py measure DIR [MIN_SECONDS]
      For every DIR/<name>.xml that plist_bench --generate wrote, writes
      DIR/<name>.binary (plistlib's binary form, which plist_bench then reads
      too) and measures plistlib parsing the XML, writing it back as XML and
      reading the binary. Prints one JSON object: name -> {xml_bytes,
      binary_bytes, xml_parse_s, xml_write_s, binary_read_s}, each the CPU
      seconds of one operation (the best of three repeated means).
  plistlib_peer.py report OURS_JSON PEER_JSON
      Prints the comparison table from plist_bench's JSON output and the
      measure output, with the targets for the 1000-volume document.

Times are CPU time on both sides (the build machines are shared, so wall
clocks wander).
"""
import json
import os
import plistlib
import sys
import time

NAMES = ["local", "san10", "san100", "san1000"]


REPETITIONS = 3


def mean_seconds(operation, min_seconds):
    """The best of REPETITIONS means, each over at least `min_seconds` (and
    at least 3 runs): other work on a shared machine only ever adds time."""
    operation()  # warm up
    best = None
    for _ in range(REPETITIONS):
        runs = 0
        start = time.process_time()
        while True:
            operation()
            runs += 1
            elapsed = time.process_time() - start
            if elapsed >= min_seconds and runs >= 3:
                break
        mean = elapsed / runs
        best = mean if best is None else min(best, mean)
    return best


def measure(argv):
    directory = argv[0]
    min_seconds = float(argv[1]) if len(argv) > 1 else 1.0
    results = {}
    for name in NAMES:
        path = os.path.join(directory, name + ".xml")
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            xml = f.read()
        value = plistlib.loads(xml)
        binary = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
        with open(os.path.join(directory, name + ".binary"), "wb") as f:
            f.write(binary)
        results[name] = {
            "xml_bytes": len(xml),
            "binary_bytes": len(binary),
            "xml_parse_s": mean_seconds(lambda: plistlib.loads(xml), min_seconds),
            "xml_write_s": mean_seconds(
                lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML), min_seconds),
            "binary_read_s": mean_seconds(lambda: plistlib.loads(binary), min_seconds),
        }
    json.dump(results, sys.stdout, indent=1)
    sys.stdout.write("\n")


# Targets for the 1000-volume document: ours / plistlib speed, and the heap
# of the parsed tree per byte of XML; XML parse has its own per document,
# and one against libplist for the 100- and 1000-volume documents.
TARGETS = {"xml_write": 25.0, "binary_read": 1.0}
# XML parse against plistlib, per document.
PARSE_TARGETS = {"local": 15.0, "san100": 25.0, "san1000": 25.0}
MEMORY_TARGET = 3.0
LIBPLIST_TARGET = 4.0
OPERATIONS = [("xml_parse", "XML parse", "xml_bytes", "xml_parse_s"),
              ("xml_write", "XML write", "xml_bytes", "xml_write_s"),
              ("binary_read", "binary read", "binary_bytes", "binary_read_s")]


def report(argv):
    with open(argv[0]) as f:
        ours = {}
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            name = b.get("run_name", b["name"])
            seconds = b["cpu_time"] * scale
            if name not in ours or seconds < ours[name][0]:  # best repetition
                ours[name] = (seconds, b)
    with open(argv[1]) as f:
        peer = json.load(f)
    print("%-8s %10s  %-11s %11s %14s %9s" % (
        "document", "bytes", "operation", "ours MB/s", "plistlib MB/s", "ratio"))
    failures = []
    for name in NAMES:
        if name not in peer:
            continue
        for key, label, size_key, peer_key in OPERATIONS:
            if key + "/" + name not in ours:
                continue
            seconds, _ = ours[key + "/" + name]
            size = peer[name][size_key]
            ratio = peer[name][peer_key] / seconds
            target = ""
            wanted = PARSE_TARGETS.get(name) if key == "xml_parse" else (
                TARGETS[key] if name == "san1000" else None)
            if wanted is not None:
                met = ratio >= wanted if key != "binary_read" else ratio > wanted
                target = "  target %s%gx: %s" % (">=" if key != "binary_read" else ">",
                                                wanted, "met" if met else "MISSED")
                if not met:
                    failures.append(label + " " + name)
            print("%-8s %10d  %-11s %11.1f %14.1f %8.1fx%s" % (
                name, size, label, size / seconds / 1e6, size / peer[name][peer_key] / 1e6,
                ratio, target))
    # libplist's XML reader, measured by plist_bench on the same documents.
    print("%-8s %10s  %-11s %11s %14s %9s" % (
        "document", "bytes", "operation", "ours MB/s", "libplist MB/s", "ratio"))
    for name in NAMES:
        if "xml_parse/" + name not in ours or "libplist_xml_parse/" + name not in ours:
            continue
        seconds = ours["xml_parse/" + name][0]
        peer_seconds = ours["libplist_xml_parse/" + name][0]
        size = ours["xml_parse/" + name][1]["xml_bytes"]
        ratio = peer_seconds / seconds
        target = ""
        if name in ("san100", "san1000"):
            met = ratio >= LIBPLIST_TARGET
            target = "  target >=%gx: %s" % (LIBPLIST_TARGET, "met" if met else "MISSED")
            if not met:
                failures.append("XML parse against libplist")
        print("%-8s %10d  %-11s %11.1f %14.1f %8.1fx%s" % (
            name, size, "XML parse", size / seconds / 1e6, size / peer_seconds / 1e6, ratio,
            target))
    parse = ours.get("xml_parse/san1000")
    if parse:
        per_byte = parse[1]["tree_per_xml_byte"]
        met = per_byte < MEMORY_TARGET
        print("memory: the parsed 1000-volume tree holds %.2f heap bytes per XML byte"
              "  target < %gx: %s" % (per_byte, MEMORY_TARGET, "met" if met else "MISSED"))
        if not met:
            failures.append("memory")
    if failures:
        print("targets missed: " + ", ".join(failures))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "measure":
        measure(sys.argv[2:])
    elif len(sys.argv) > 1 and sys.argv[1] == "report":
        report(sys.argv[2:])
    else:
        sys.exit(__doc__)
