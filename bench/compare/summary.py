#!/usr/bin/env python3
"""The figures of a bench/compare/run.sh output folder, before against after.

    bench/compare/summary.py OUT_DIR

Reads every OUT_DIR/<bench>-<before|after>-<round>.txt and prints, per benchmark, each figure of
each row (a label, then numbers under the header line above it): the range over the rounds of
either side, the change of the medians, and whether the two ranges overlap. A number printed
with its unit (1.33ms, 406.00us) is read in microseconds.
"""
import re
import statistics
import sys
from collections import defaultdict
from pathlib import Path

UNITS = {"us": 1.0, "ms": 1000.0, "s": 1e6}
NUMBER = re.compile(r"^(-?\d+(?:\.\d+)?)(us|ms|s)?$")


def number(text):
    match = NUMBER.match(text)
    if not match:
        return None
    value = float(match.group(1))
    return value * UNITS[match.group(2)] if match.group(2) else value


def figures(path):
    """{(row, column): value} of one benchmark's output: its rows are a label and right-aligned
    numbers, each under the column name that ends where the number ends on the header line above."""
    found = {}
    header = ""
    for line in path.read_text().splitlines():
        counted = re.search(r"\((\d+) bytes each\)|sign-in storm: (\d+) failing", line)
        if counted:
            name = ("idle connection", "bytes") if counted.group(1) else ("sign-in storm", "failing sign-ins")
            found[name] = float(counted.group(1) or counted.group(2))
            continue
        label = re.match(r"\s*(\S+(?: \S+)*)", line)
        if not label or not line[label.end():].strip():
            continue
        values = []
        for token in re.finditer(r"\S+", line[label.end():]):
            value = number(token.group())
            if value is None and token.group() != "-":
                break
            values.append((label.end() + token.end(), value))
        if not values:
            header = line
            continue
        # Column names apart by two spaces or more; a run of names one space apart is cut where
        # the numbers below end.
        names = {m.end(): m for m in re.finditer(r"\S+(?: \S+)*", header)}
        start = label.end()
        for end, value in values:
            name = names.get(end)
            column = name.group() if name and name.start() >= start else header[start:end].strip()
            start = end
            if value is not None and column:
                found[(label.group(1), column)] = value
    return found


def main(folder):
    runs = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))  # bench -> figure -> side -> values
    for path in sorted(Path(folder).glob("*-*-*.txt")):
        bench, side, _ = path.stem.rsplit("-", 2)
        for figure, value in figures(path).items():
            runs[bench][figure][side].append(value)
    for bench, table in runs.items():
        print(f"== {bench}")
        print(f"{'figure':58} {'before':>21} {'after':>21} {'change':>8}  ranges")
        for (row, column), sides in table.items():
            before, after = sides.get("before", []), sides.get("after", [])
            def span(values):
                return f"{min(values):.4g}-{max(values):.4g} ({len(values)})" if values else "-"
            change = ""
            overlap = ""
            if before and after:
                b, a = statistics.median(before), statistics.median(after)
                change = f"{(a - b) / b * 100:+.1f}%" if b else ""
                overlap = "overlap" if min(after) <= max(before) and min(before) <= max(after) else "apart"
            print(f"{row + ' / ' + column:58} {span(before):>21} {span(after):>21} {change:>8}  {overlap}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
