#!/usr/bin/python3
"""Tables of one bench/wan.sh run: per case (RTT, loss), the link's own capacity, then each
figure of darorod beside each reference variant, the ratio darorod ÷ the better reference, the
goal and PASS/MISS.

    wan_table.py [--meta OUT/meta.txt] OUT/raw.jsonl
"""
import argparse, json, statistics, sys

REFS = ("ref-default", "ref-interactive")
USER = "user:TOTAL"
# (metric, label, better) — goals per kind of case in goal_for()
ROWS = [
    ("up.MBps", "one upload stream (lab→target), MB/s", "hi"),
    ("up_vs_link", "  the same ÷ one plain TCP stream node→user", "hi"),
    ("down.MBps", "one download stream (target→lab), MB/s", "hi"),
    ("streams8_down.MBps", "8 download streams together, MB/s", "hi"),
    ("streams8_up.MBps", "8 upload streams together, MB/s", "hi"),
    ("newconn.p50_ms", "GET on a new connection, p50 ms", "lo"),
    ("newconn.p99_ms", "GET on a new connection, p99 ms", "lo"),
    ("newconn_b2b.p50_ms", "the same back to back, p50 ms", "lo"),
    ("newconn_b2b.p99_ms", "the same back to back, p99 ms", "lo"),
    ("wrk16.rps", "16 connections of 1 KiB GETs, req/s", "hi"),
    ("wrk16.p99_ms", "16 connections of 1 KiB GETs, p99 ms", "lo"),
    ("wrk16_after_bulk.rps", "the same after the bulk transfers, req/s", "hi"),
    ("wrk16_after_bulk.p99_ms", "the same after the bulk transfers, p99 ms", "lo"),
    ("wrk16.p50_ms", "16 connections of 1 KiB GETs, p50 ms", "lo"),
    (f"up.cpu_s_per_GiB.{USER}", "user-side CPU s/GiB, upload stream", "lo"),
    (f"down.cpu_s_per_GiB.{USER}", "user-side CPU s/GiB, download stream", "lo"),
    ("retrans", "TCP segments retransmitted during the side's run", "lo"),
    ("loss_probes", "tail-loss probes sent during the side's run", "lo"),
    ("link_lost", "frames the link lost during the side's run", "lo"),
]
FAILURES = ("wrk16.errors", "wrk16_after_bulk.errors", "newconn.failed", "newconn_b2b.failed")


def goal_for(metric, rtt, loss, rtt_measured):
    """(kind, x): ("ratio", x) darorod ÷ better reference ≥ x (hi) or ≤ x (lo); ("abs", x) darorod's
    own value ≤ x (lo) or ≥ x (hi); None: shown only. rtt_measured: the idle link's round trip."""
    if rtt == 0 or metric.startswith(("wrk16.p50", "up.cpu", "down.cpu", "retrans", "loss_probes", "link_lost")):
        return None
    if loss:
        return None if metric == "up_vs_link" else ("ratio", 1.0)
    return {
        "up.MBps": ("ratio", 1.5), "up_vs_link": ("abs", 0.9),
        "down.MBps": ("ratio", 1.0), "streams8_down.MBps": ("ratio", 1.0),
        "streams8_up.MBps": ("ratio", 1.0),
        "newconn.p50_ms": ("abs", round(2 * rtt_measured + 2, 1)), "newconn.p99_ms": ("ratio", 1.0),
        "newconn_b2b.p50_ms": ("abs", round(2 * rtt_measured + 2, 1)), "newconn_b2b.p99_ms": ("ratio", 1.0),
        "wrk16.rps": ("ratio", 1.2), "wrk16.p99_ms": ("ratio", 1.0),
        "wrk16_after_bulk.rps": ("ratio", 1.2), "wrk16_after_bulk.p99_ms": ("ratio", 1.0),
    }.get(metric)


def fmt(v):
    if v is None:
        return "–"
    a = abs(v)
    return f"{v:.0f}" if a >= 100 else f"{v:.1f}" if a >= 10 else f"{v:.2f}" if a >= 1 else f"{v:.3f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--meta")
    ap.add_argument("raw")
    a = ap.parse_args()
    meta = {}
    if a.meta:
        for line in open(a.meta):
            k, _, v = line.rstrip("\n").partition("=")
            meta[k] = v
    data, cases, sides = {}, [], []
    for line in open(a.raw):
        if not line.strip():
            continue
        r = json.loads(line)
        case, _, side = r["scenario"].rpartition("/")
        if case not in cases:
            cases.append(case)
        if side != "link" and side not in sides:
            sides.append(side)
        data.setdefault((case, side, r["metric"]), []).append(float(r["value"]))
    med = lambda c, s, m: statistics.median(data[(c, s, m)]) if data.get((c, s, m)) else None
    refs = [s for s in REFS if s in sides]

    print(f"## Long links: {meta.get('label', 'darorod')} vs the reference user side "
          "(stunnel + ssh -R + squid)\n")
    if meta:
        print(f"{meta.get('date_utc', '')}, {meta.get('machine', '')}; cores {meta.get('cpus', '')}; "
              f"link {meta.get('link', '')}; {meta.get('sizes', '')}; load average "
              f"{meta.get('loadavg_before', '')} before, {meta.get('loadavg_after', '')} after; "
              f"{meta.get('seconds', '?')} s.\n")
    print("ratio = darorod ÷ the better reference variant (ref-default: ssh -N; ref-interactive: "
          "ssh -tt, OpenSSH's TCP_NODELAY mode). Loss is per direction. The new-connection goal "
          "2 RTT + 2 ms takes the idle link's measured round trip.\n")
    misses = 0
    for case in cases:
        rtt = int(case.split("/")[0])
        loss = float(case.split("/")[1]) if "/" in case else 0.0
        lk = lambda m: med(case, "link", m)
        up_link = lk("link.up.MBps")
        for s in sides:
            v = med(case, s, "up.MBps")
            if v is not None and up_link:
                data[(case, s, "up_vs_link")] = [v / up_link]
        title = f"RTT {rtt} ms" + (f", {loss:g} % loss" if loss else "")
        print(f"### {title}\n")
        print(f"Link (one plain TCP stream, iperf3): node→user {fmt(up_link)} MB/s "
              f"({fmt(lk('link.up.retrans'))} segments retransmitted, {fmt(lk('link.up.lost'))} frames lost), "
              f"user→node {fmt(lk('link.down.MBps'))} MB/s ({fmt(lk('link.down.retrans'))} retransmitted, "
              f"{fmt(lk('link.down.lost'))} lost); "
              f"round trip idle {fmt(lk('link.rtt_idle_ms'))} ms, under that load "
              f"{fmt(lk('link.rtt_loaded_ms'))} ms.\n")
        if not loss and ((lk("link.up.lost") or 0) > 0 or (lk("link.down.lost") or 0) > 0):
            print("**The loss-free link lost frames: this case's figures are suspect.**\n")
        elif not loss and ((lk("link.up.retrans") or 0) > 0 or (lk("link.down.retrans") or 0) > 0):
            print("The link lost no frame: its retransmissions were spurious (timers, not loss).\n")
        # A second build (side darorod-b, DAROROD_BIN_B) is shown after the verdict, with its ratio.
        b_side = "darorod-b" in sides
        hdr = ["figure", "goal", "darorod"] + refs + ["ratio", "verdict"] + (["darorod-b", "ratio b"] if b_side else [])
        print("| " + " | ".join(hdr) + " |")
        print("|" + "|".join(["---"] * 2 + ["---:"] * (len(hdr) - 3 - 2 * b_side) + ["---"]
                                 + ["---:"] * (2 * b_side)) + "|")
        for metric, label, better in ROWS:
            ours = med(case, "darorod", metric)
            rv = [med(case, s, metric) for s in refs]
            known = [x for x in rv if x is not None]
            best = (max(known) if better == "hi" else min(known)) if known else None
            ratio = ours / best if ours is not None and best else None
            goal = goal_for(metric, rtt, loss, lk("link.rtt_idle_ms") or rtt)
            goal_text, verdict = "", ""
            if goal:
                kind, x = goal
                if kind == "ratio":
                    goal_text = f"{'≥' if better == 'hi' else '≤'} {x}×"
                    ok = ratio is not None and (ratio >= x if better == "hi" else ratio <= x)
                else:
                    goal_text = f"{'≥' if better == 'hi' else '≤'} {x:g}"
                    ok = ours is not None and (ours >= x if better == "hi" else ours <= x)
                verdict = "PASS" if ok else "**MISS**"
                misses += not ok
            extra = []
            if b_side:
                theirs = med(case, "darorod-b", metric)
                extra = [fmt(theirs), fmt(theirs / best if theirs is not None and best else None)]
            print("| " + " | ".join([label, goal_text, fmt(ours)] + [fmt(x) for x in rv]
                                    + [fmt(ratio), verdict] + extra) + " |")
        fails = {s: sum(sum(data.get((case, s, m), [])) for m in FAILURES)
                 + sum(1 for (c, ss, m) in data if c == case and ss == s and m.endswith(".failures"))
                 for s in ["darorod"] + refs}
        ok = fails.get("darorod", 0) == 0
        misses += not ok
        print("| errors (wrk, failed GETs and transfers) | 0 | " + " | ".join(fmt(fails[s]) for s in ["darorod"] + refs)
              + " |  | " + ("PASS" if ok else "**MISS**") + " |\n")
    print(f"{misses} goal(s) missed.")


if __name__ == "__main__":
    sys.exit(main())
