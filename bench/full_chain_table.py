#!/usr/bin/python3
"""One table from bench/full_chain.sh's runs: darorod (chain-custom) beside the reference user
side (chain-squid) of each variant, the ratio darorod ÷ the better reference, the goal, PASS/MISS.

    full_chain_table.py [--label TEXT] default=DIR interactive=DIR

Each DIR holds the raw-*.jsonl of one reference.sh invocation. Every cell is the median over
that invocation's rounds; darorod's rounds of all variants are pooled (its side does not change
with the variant, which only switches the reference ssh client to interactive mode).
"""
import argparse, glob, json, os, statistics, sys

USER = "user:TOTAL"
# (metric, label, better: "hi"|"lo", goal) — goal: ("ratio", x) darorod ÷ better reference must be
# ≥ x (hi) or ≤ x (lo); ("abs", x) darorod's own value ≤ x; None: shown only.
ROWS = [
    ("bulk.MBps", "(a) bulk GET, MB/s", "hi", ("ratio", 1.5)),
    ("connect_down.MBps", "(b) CONNECT target→lab, MB/s", "hi", ("ratio", 1.5)),
    ("connect_up.MBps", "(b) CONNECT lab→target, MB/s", "hi", ("ratio", 1.5)),
    ("iperf_connect_down.MBps", "(b) iperf3 -R via CONNECT (socat hop), MB/s", "hi", ("ratio", 1.5)),
    ("iperf_connect_up.MBps", "(b) iperf3 via CONNECT (socat hop), MB/s", "hi", ("ratio", 1.5)),
    ("wrk.c1.rps", "(c) 1 KiB GET, 1 conn, req/s", "hi", ("ratio", 1.5)),
    ("wrk.c1.p99_ms", "(c) 1 KiB GET, 1 conn, p99 ms", "lo", ("ratio", 1.0)),
    ("wrk.c64.rps", "(c) 1 KiB GET, 64 conns, req/s", "hi", ("ratio", 2.0)),
    ("wrk.c64.p99_ms", "(c) 1 KiB GET, 64 conns, p99 ms", "lo", ("ratio", 0.5)),
    ("wrk.c256.rps", "(c) 1 KiB GET, 256 conns, req/s", "hi", ("ratio", 2.0)),
    ("wrk.c256.p99_ms", "(c) 1 KiB GET, 256 conns, p99 ms", "lo", ("ratio", 0.5)),
    (f"bulk.cpu_s_per_GiB.{USER}", "user-side CPU s/GiB, bulk GET", "lo", ("ratio", 0.5)),
    (f"connect_down.cpu_s_per_GiB.{USER}", "user-side CPU s/GiB, CONNECT down", "lo", ("ratio", 0.5)),
    (f"connect_up.cpu_s_per_GiB.{USER}", "user-side CPU s/GiB, CONNECT up", "lo", ("ratio", 0.5)),
    (f"wrk.c1.cpu_us_per_req.{USER}", "user-side CPU µs/request, 1 conn", "lo", ("ratio", 0.33)),
    (f"wrk.c64.cpu_us_per_req.{USER}", "user-side CPU µs/request, 64 conns", "lo", ("ratio", 0.33)),
    (f"wrk.c256.cpu_us_per_req.{USER}", "user-side CPU µs/request, 256 conns", "lo", ("ratio", 0.33)),
    (f"rss_idle.MiB.{USER}", "user-side RSS idle, MiB", "lo", ("abs", 16)),
    (f"rss_peak_c256.MiB.{USER}", "user-side peak RSS, 256 conns, MiB", "lo", ("abs", 32)),
    ("wrk.c1.p50_ms", "(c) 1 KiB GET, 1 conn, p50 ms", "lo", None),
    ("wrk.c64.p50_ms", "(c) 1 KiB GET, 64 conns, p50 ms", "lo", None),
    ("wrk.c256.p50_ms", "(c) 1 KiB GET, 256 conns, p50 ms", "lo", None),
    ("bulk[ssh=aes128-gcm].MBps", "(a) bulk GET, reference ssh -c aes128-gcm, MB/s", "hi", None),
    ("bulk.cpu_s_per_GiB.node:TOTAL", "node-side CPU s/GiB, bulk GET", "lo", None),
    ("connect_down.cpu_s_per_GiB.node:TOTAL", "node-side CPU s/GiB, CONNECT down", "lo", None),
    ("connect_up.cpu_s_per_GiB.node:TOTAL", "node-side CPU s/GiB, CONNECT up", "lo", None),
    ("env.busy.bulk", "whole machine busy during the bulk GET, %", "lo", None),
    ("env.busy.connect_down", "whole machine busy during CONNECT down, %", "lo", None),
    ("env.busy.connect_up", "whole machine busy during CONNECT up, %", "lo", None),
    ("env.foreign_cpu_pct", "foreign CPU during the scenario, %", "lo", None),
]
ERROR_METRICS = ("wrk.c1.errors", "wrk.c64.errors", "wrk.c256.errors")


def load(d):
    data = {}  # (scenario, metric) -> [values]
    for path in sorted(glob.glob(os.path.join(d, "raw-*.jsonl"))):
        with open(path) as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    data.setdefault((r["scenario"], r["metric"]), []).append(float(r["value"]))
    return data


def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    return f"{v:.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else f"{v:.2f}" if a >= 1 else f"{v:.3f}"


def med(vals):
    return statistics.median(vals) if vals else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--label", default="darorod")
    ap.add_argument("runs", nargs="+", help="VARIANT=DIR")
    a = ap.parse_args()
    runs = [tuple(r.split("=", 1)) for r in a.runs]
    data = {name: load(d) for name, d in runs}
    names = [n for n, _ in runs]

    def node_total(dd):  # node-side components summed per round are not recorded: add them here
        out = {}
        for (scen, metric), vals in dd.items():
            figure, _, component = metric.partition(".cpu_s_per_GiB.node:")
            if component:
                out.setdefault((scen, figure), []).append(vals)
        for (scen, figure), lists in out.items():
            dd[(scen, f"{figure}.cpu_s_per_GiB.node:TOTAL")] = [sum(x) for x in zip(*lists)]

    for dd in data.values():
        node_total(dd)

    print(f"## Full chain: {a.label} vs the reference user side (stunnel + ssh -R + squid)\n")
    rounds = {n: len(data[n].get(("chain-custom", "bulk.MBps"), [])) for n in names}
    print("Medians over rounds; darorod pooled over the variants "
          + ", ".join(f"{n}: {rounds[n]} round(s)" for n in names)
          + ". ratio = darorod ÷ the better reference (higher for MB/s and req/s, lower otherwise).\n")
    hdr = ["figure", "goal", "darorod"] + [f"ref {n}" for n in names] + ["ratio", "verdict"]
    print("| " + " | ".join(hdr) + " |")
    print("|" + "|".join(["---"] * 2 + ["---:"] * (len(hdr) - 3) + ["---"]) + "|")
    misses = 0
    for metric, label, better, goal in ROWS:
        ours = med([v for n in names for v in data[n].get(("chain-custom", metric), [])])
        refs = [med(data[n].get(("chain-squid", metric), [])) for n in names]
        known = [r for r in refs if r is not None]
        best = (max(known) if better == "hi" else min(known)) if known else None
        ratio = ours / best if ours is not None and best else None
        verdict, goal_text = "", ""
        if goal:
            kind, x = goal
            if kind == "ratio":
                goal_text = f"{'≥' if better == 'hi' else '≤'} {x}×"
                ok = ratio is not None and (ratio >= x if better == "hi" else ratio <= x)
            else:
                goal_text = f"≤ {x}"
                ok = ours is not None and ours <= x
            verdict = "PASS" if ok else "**MISS**"
            misses += not ok
        cells = [label, goal_text, fmt(ours)] + [fmt(r) for r in refs] + [fmt(ratio), verdict]
        print("| " + " | ".join(cells) + " |")
    errors = sum(v for n in names for m in ERROR_METRICS for v in data[n].get(("chain-custom", m), []))
    failures = sorted({m for n in names for (s, m) in data[n] if s == "chain-custom" and m.endswith(".failures")})
    ok = errors == 0 and not failures
    misses += not ok
    print(f"| errors (wrk connect/write/timeout/non-2xx, failed transfers) | 0 | {errors:.0f}"
          + (f" + failed: {', '.join(failures)}" if failures else "")
          + " | " + " | ".join("" for _ in names) + " |  | " + ("PASS" if ok else "**MISS**") + " |")
    print(f"\n{misses} goal(s) missed.")


if __name__ == "__main__":
    sys.exit(main())
