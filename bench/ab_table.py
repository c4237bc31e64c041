#!/usr/bin/python3
"""A/B table for a run made with bench/ab_user_side.sh: the n-th chain-custom scenario of each
round is build n (in DAROROD_BINS order), so two builds are compared within one run.

    ab_table.py --names old,new OUT_DIR/raw-*.jsonl
"""
import argparse, json, statistics, sys, os

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from full_chain_table import ROWS, fmt  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--names", default="A,B")
    ap.add_argument("raw", nargs="+")
    a = ap.parse_args()
    names = a.names.split(",")
    vals = {}  # (column, metric) -> [values]
    for path in a.raw:
        seg = {}  # round -> index of the chain-custom scenario being read
        for line in open(path):
            if not line.strip():
                continue
            r = json.loads(line)
            col = r["scenario"]
            if col == "chain-custom":
                k = seg.setdefault(r["round"], 0)
                col = names[k % len(names)]
                if r["metric"] == "env.quiet_wait_s":
                    seg[r["round"]] = k + 1
            vals.setdefault((col, r["metric"]), []).append(float(r["value"]))
    cols = ["chain-squid"] + names
    med = lambda c, m: statistics.median(vals[(c, m)]) if vals.get((c, m)) else None
    print("| figure | " + " | ".join(cols) + f" | {names[-1]}÷{names[0]} | {names[-1]}÷squid |")
    print("|---|" + "---:|" * (len(cols) + 2))
    for metric, label, _, _ in ROWS:
        v = [med(c, metric) for c in cols]
        r1 = v[-1] / v[1] if v[-1] is not None and v[1] else None
        r2 = v[-1] / v[0] if v[-1] is not None and v[0] else None
        print(f"| {label} | " + " | ".join(fmt(x) for x in v) + f" | {fmt(r1)} | {fmt(r2)} |")
    for c in names:
        errs = sum(x for m in ("wrk.c1.errors", "wrk.c64.errors", "wrk.c256.errors") for x in vals.get((c, m), []))
        fails = [m for (cc, m) in vals if cc == c and m.endswith(".failures")]
        print(f"\n{c}: wrk errors {errs:.0f}, failed transfers {fails or 'none'}")


if __name__ == "__main__":
    main()
