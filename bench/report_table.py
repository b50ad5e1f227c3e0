"""Turns the JSON output of the benchmark programs into the table of
docs/performance.md: each measure, our figure, the baseline's, the ratio
(ours / baseline) and the target.

Benchmarks are named <measure>/<side>/<n>, side "sefta" or "baseline"; the
counter "ops" is the number of operations of one iteration.
"""

import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    runs = {}
    for path in paths:
        with open(path) as f:
            text = f.read()
        # A program whose benchmarks a --benchmark_filter left out writes
        # nothing: it has no rows.
        if not text.strip():
            continue
        data = json.loads(text)
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                raise SystemExit(f"{b['name']}: {b.get('error_message')}")
            aggregate = b.get("aggregate_name")
            if b.get("run_type") == "aggregate" and aggregate != "median":
                continue
            parts = b["run_name"].split("/")
            key = (parts[0], parts[1], int(parts[2]))
            runs[key] = b
    return runs


def per_op_ns(b):
    return b["real_time"] * UNIT_NS[b["time_unit"]] / b.get("ops", 1)


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def fmt_n(n):
    return f"{n:,}".replace(",", " ")


def main(paths):
    runs = load(paths)
    rows = []

    def pair(measure, n):
        return runs.get((measure, "sefta", n)), runs.get((measure, "baseline", n))

    def sizes(measure):
        return sorted({n for (m, side, n) in runs if m == measure})

    def timed(label, measure, target):
        for n in sizes(measure):
            ours, base = pair(measure, n)
            if ours is None or base is None:
                continue
            a, b = per_op_ns(ours), per_op_ns(base)
            rows.append((label, fmt_n(n), fmt_time(a), fmt_time(b), a / b, target))

    timed("add a property (per add)", "add_property", 2.0)
    timed("add a resource, groups of 3 (per add)", "add_resource", 2.0)
    timed("find a property by name (cached)", "find_property_by_name", 1.5)
    timed("find a property by name, keys in add order", "find_property_in_order",
          1.5)
    timed("find a resource by id (cached)", "find_resource_by_id", 1.0)
    timed("scanning lookup, mixed collection", "find_scanning", None)
    timed("remove a property by name (per remove)", "remove_property", 2.0)
    timed("remove a property by name, keys in add order", "remove_property_in_order",
          None)

    for label, measure, target in (
            ("serialize (mixed objects)", "serialize", 0.8),
            ("serialize (text-heavy objects)", "serialize_text", 0.8),
            ("serialize, first time (mixed objects)", "serialize_first", None),
            ("serialize, first time (text-heavy objects)", "serialize_first_text",
             None),
            ("read back (mixed objects)", "read_back", 1.2),
            ("read back (text-heavy objects)", "read_back_text", 1.2)):
        for n in sizes(measure):
            ours, base = pair(measure, n)
            a = ours["real_time"] * UNIT_NS[ours["time_unit"]]
            b = base["real_time"] * UNIT_NS[base["time_unit"]]
            cell = lambda r, t: (f"{fmt_time(t)}, {r['bytes_per_second'] / 1e6:.0f} MB/s"
                                 f" of {r['size'] / 1e3:.0f} kB")
            rows.append((label, fmt_n(n), cell(ours, a), cell(base, b), a / b, target))

    for label, measure, target in (
            ("SeftaSaveImpById vs serialize + upsert in raw SQLite", "save", 1.0),
            ("SeftaLoadImpById vs select + parse in raw SQLite", "load", 1.0),
            ("SeftaSaveById, same bytes (store only)", "store_bytes_save", None),
            ("SeftaSaveById, the same bytes again (nothing changes)",
             "store_bytes_resave", None),
            ("SeftaLoadById, same bytes (store only)", "store_bytes_load", None),
            ("SeftaSaveById on PostgreSQL vs raw libpq, same statements",
             "pg_bytes_save", None),
            ("SeftaLoadById on PostgreSQL vs raw libpq, same statements",
             "pg_bytes_load", None)):
        for n in sizes(measure):
            ours, base = pair(measure, n)
            a, b = per_op_ns(ours), per_op_ns(base)
            rows.append((label, fmt_n(n) + " properties", fmt_time(a), fmt_time(b),
                         a / b, target))

    for n in sizes("batch_save"):
        ours, base = pair("batch_save", n)
        a, b = per_op_ns(ours), per_op_ns(base)
        rows.append(("records in one batch vs sqlite3 .dump | sqlite3 (per record)",
                     fmt_n(n) + " records", fmt_time(a), fmt_time(b), a / b, None))

    for label, measure in (
            ("SeftaFindRecords, a property of a value, vs a host's loop of "
             "loads and finds", "search_property"),
            ("SeftaFindRecords, a resource on a workstation, vs the same loop",
             "search_resource")):
        for n in sizes(measure):
            ours, base = pair(measure, n)
            a, b = per_op_ns(ours), per_op_ns(base)
            rows.append((label, fmt_n(n) + " records of 20 objects",
                         fmt_time(a), fmt_time(b), a / b, None))

    ours, base = pair("memory_empty", 0)
    if ours is not None:
        rows.append(("memory: empty collection", "", f"{ours['bytes']:.0f} B",
                     f"{base['bytes']:.0f} B", None, "≤ 1 KiB",
                     ours["bytes"] <= 1024))
    for label, measure, target in (
            ("memory per property", "memory_per_property", 2.0),
            ("memory per property, an I4 value and a 12-character name",
             "memory_per_small_property", 1.5),
            ("memory per resource, groups of 3", "memory_per_resource", None)):
        for n in sizes(measure):
            ours, base = pair(measure, n)
            a, b = ours["bytes_per_object"], base["bytes_per_object"]
            rows.append((label, fmt_n(n), f"{a:.0f} B", f"{b:.0f} B", a / b,
                         target))

    for label, measure in (("growth of add", "add_property"),
                           ("growth of find by name", "find_property_by_name"),
                           ("growth of find by name, keys in add order",
                            "find_property_in_order"),
                           ("growth of remove", "remove_property"),
                           ("growth of remove, keys in add order",
                            "remove_property_in_order")):
        ns = sizes(measure)
        if len(ns) < 2:
            continue
        lo, hi = ns[0], ns[-1]
        cells = []
        for side in ("sefta", "baseline"):
            a = per_op_ns(runs[(measure, side, lo)])
            b = per_op_ns(runs[(measure, side, hi)])
            cells.append((f"{fmt_time(a)} → {fmt_time(b)} (×{b / a:.2f})", b / a))
        rows.append((label, f"{fmt_n(lo)} → {fmt_n(hi)}", cells[0][0], cells[1][0],
                     None, "sefta ×≤ 2.0", cells[0][1] <= 2.0))

    print("| Measure | N | sefta | baseline | ratio | target | met |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        label, n, a, b, ratio = row[:5]
        target = row[5]
        if len(row) == 7:
            target_text, met = target, row[6]
        elif target is None:
            target_text, met = "—", None
        else:
            target_text, met = f"≤ {target:.2f}", ratio <= target
        ratio_text = "" if ratio is None else f"{ratio:.2f}"
        met_text = "" if met is None else ("yes" if met else "**no**")
        print(f"| {label} | {n} | {a} | {b} | {ratio_text} | {target_text} | {met_text} |")


if __name__ == "__main__":
    main(sys.argv[1:])
