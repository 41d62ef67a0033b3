#!/usr/bin/env python3
"""Figures of bench/round_trip.

  round_trip_figures.py RESULTS LABEL...
      RESULTS has a line "TREE ROUND MODE KIND FILE" (tab-separated) for
      each ping (KIND ping: ping's own output) and each download (KIND
      down: iperf3's JSON); TREE indexes the LABELs. Prints, per tree and
      mode, what the tunnel adds to the bare path's round trip (the mean of
      the ping less the bare path's mean in the same world and round; also
      from the medians of the pings), the median over the rounds with its
      spread, the download's median, and each as a ratio to the first
      tree's; the echoes that waited behind a stall, counted apart; and
      each tree's added round trip less the first tree's, round by round.
"""
import json
import re
import statistics
import sys

PING_TIME = re.compile(r"time=([\d.]+) ms")
# An echo answered this much later than the bare path's median took waited
# behind something (a stall of a thread, a queue): counted apart.
STALL_MS = 2.0


def ping_times(path):
    """The round trip of each echo answered, in milliseconds."""
    try:
        with open(path, encoding="utf-8") as f:
            return [float(t) for t in PING_TIME.findall(f.read())]
    except OSError:
        return []


def download_mbps(path):
    try:
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
        return report["end"]["sum_received"]["bits_per_second"] / 1e6
    except (OSError, ValueError, KeyError, TypeError):
        return None


def read_results(path):
    """{(tree, mode): {round: {"mean", "median", "lost", "down"}}}"""
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            tree, rnd, mode, kind, file = int(parts[0]), int(parts[1]), parts[2], parts[3], parts[4]
            row = table.setdefault((tree, mode), {}).setdefault(rnd, {})
            if kind == "ping":
                times = ping_times(file)
                if times:
                    row["mean"] = statistics.fmean(times)
                    row["median"] = statistics.median(times)
                    row["slowest"] = max(times)
                    row["times"] = times
                row["answered"] = len(times)
            elif kind == "down":
                row["down"] = download_mbps(file)
    return table


def added_by_round(table, tree, mode, key):
    """What the tunnel adds in each round: its figure less the bare path's."""
    bare = table.get((tree, "bare"), {})
    tunnel = table.get((tree, mode), {})
    return {r: tunnel[r][key] - bare[r][key] for r in sorted(tunnel)
            if key in tunnel[r] and key in bare.get(r, {})}


def added(table, tree, mode, key):
    return list(added_by_round(table, tree, mode, key).values())


def paired(table, tree, mode):
    """The median over the rounds of what this tree's tunnel adds (from the
    pings' medians) less the first tree's in the same round: the rounds'
    loads differ, the trees' within a round less."""
    mine = added_by_round(table, tree, mode, "median")
    first = added_by_round(table, 0, mode, "median")
    diffs = [mine[r] - first[r] for r in mine if r in first]
    return f"{statistics.median(diffs):+.3f}" if diffs else "-"


def stalls(table, tree, mode):
    """Echoes of every round answered STALL_MS or more after the bare path's
    median, as "COUNT/ALL", and the slowest answer in ms."""
    bare = [r["median"] for r in table.get((tree, "bare"), {}).values() if "median" in r]
    limit = (statistics.median(bare) if bare else 0.0) + STALL_MS
    times = [t for r in table.get((tree, mode), {}).values() for t in r.get("times", [])]
    return f"{sum(1 for t in times if t >= limit)}/{len(times)}", max(times, default=0.0)


def spread(values):
    """lowest / first quartile / third quartile / highest"""
    if len(values) < 2:
        return "-"
    q = statistics.quantiles(values, n=4)
    return f"{min(values):.3f} {q[0]:.3f}-{q[2]:.3f} {max(values):.3f}"


def ratio(value, base):
    if value is None or base is None or base == 0:
        return ""
    return f" ({value / base:.2f})"


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(64)
    table = read_results(sys.argv[1])
    labels = sys.argv[2:]
    modes = sorted({m for (_, m) in table if m != "bare"},
                   key=lambda m: (not m.startswith("tls"), m))
    rounds = max((len(v) for v in table.values()), default=0)
    print(f"Added round trip over the bare path, ms: medians of {rounds} rounds, "
          f"in brackets the ratio to {labels[0]}")
    print(f"{'tree':<12}{'mode':<12}{'added (means)':>18}{'added (medians)':>18}"
          f"{'spread of added (means): min q1-q3 max':>42}{'down Mbit/s':>14}"
          f"{'stalled':>9}{'slowest':>9}{'paired':>9}")
    for mode in modes:
        base_mean = base_median = base_down = None
        for tree, label in enumerate(labels):
            means = added(table, tree, mode, "mean")
            medians = added(table, tree, mode, "median")
            downs = [r["down"] for r in table.get((tree, mode), {}).values()
                     if r.get("down") is not None]
            mean = statistics.median(means) if means else None
            med = statistics.median(medians) if medians else None
            down = statistics.median(downs) if downs else None
            if tree == 0:
                base_mean, base_median, base_down = mean, med, down
            mean_cell = "-" if mean is None else f"{mean:.3f}{ratio(mean, base_mean)}"
            med_cell = "-" if med is None else f"{med:.3f}{ratio(med, base_median)}"
            down_cell = "-" if down is None else f"{down:.0f}{ratio(down, base_down)}"
            stalled, slowest = stalls(table, tree, mode)
            print(f"{label:<12}{mode:<12}{mean_cell:>18}{med_cell:>18}{spread(means):>42}"
                  f"{down_cell:>14}{stalled:>9}{slowest:>9.1f}{paired(table, tree, mode):>9}")
    print()
    print(f"stalled: echoes answered {STALL_MS} ms or more after the bare path's median; "
          "slowest: the slowest answer, ms;")
    print(f"paired: the median over the rounds of the added round trip (medians) less "
          f"{labels[0]}'s in the same round, ms")
    for tree, label in enumerate(labels):
        rows = table.get((tree, "bare"), {}).values()
        means = [r["mean"] for r in rows if "mean" in r]
        medians = [r["median"] for r in rows if "median" in r]
        if means:
            stalled, slowest = stalls(table, tree, "bare")
            print(f"bare path, {label}: {statistics.median(means):.3f} ms (means), "
                  f"{statistics.median(medians):.3f} ms (medians), stalled {stalled}, "
                  f"slowest {slowest:.1f} ms")
    short = [f"{labels[t]} {m}: {sum(r.get('answered', 0) for r in rows.values())}"
             for (t, m), rows in sorted(table.items())]
    print("echo answers counted: " + ", ".join(short))


if __name__ == "__main__":
    main()
