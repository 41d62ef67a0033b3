#!/usr/bin/env python3
"""Figures of bench/tunnel.

  tunnel_figures.py measure WORK NAME CPU_TICKS CLK_TCK HWM_KB
      reads WORK/NAME.rN.{ping,tcp1.json,tcp4.json,udp.json,cpu} of the runs
      N = 1, 2, 3 and prints one JSON line with the median of each figure.
  tunnel_figures.py report RESULTS NOTE
      prints the table of every run with its ratio to the bare path, and the
      targets.
"""
import json
import re
import statistics
import sys

# The memory a packet-tunnel extension is given on the phones the system was
# designed for.
HWM_LIMIT_KB = 15 * 1024
# Our one-stream throughput against the reference's, in the same run.
REFERENCE_FACTOR = 2.0
# Our client CPU per gigabyte against the reference's, at most.
CPU_PER_GB_FACTOR = 0.6
RUNS = (1, 2, 3)


def load_json(path):
    """The report iperf3 wrote; a warning it printed before it is skipped."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        return json.loads(text[text.index("{"):])
    except (OSError, ValueError):
        return None


def tcp_mbps(report):
    try:
        return report["end"]["sum_received"]["bits_per_second"] / 1e6
    except (KeyError, TypeError):
        return None


def tcp_bytes(report):
    try:
        return report["end"]["sum_received"]["bytes"]
    except (KeyError, TypeError):
        return None


def tcp_retransmits(report):
    try:
        return report["end"]["sum_sent"]["retransmits"]
    except (KeyError, TypeError):
        return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def udp_figures(report):
    """Packets per second that arrived, and the share lost."""
    try:
        end = report["end"]
        total = end.get("sum_received") or end["sum"]
        packets = total.get("packets") or end["sum"]["packets"]
        lost = total.get("lost_packets", end["sum"].get("lost_packets", 0))
        seconds = total.get("seconds") or end["sum"]["seconds"]
        return (packets - lost) / seconds, (lost / packets if packets else 0.0)
    except (KeyError, TypeError, ZeroDivisionError):
        return None, None


def ping_rtt(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r"= [\d.]+/([\d.]+)/[\d.]+/[\d.]+ ms", text)
    return float(m.group(1)) if m else None


def cpu_figures(path, clk_tck):
    """Client CPU seconds, gateway CPU seconds and wall seconds of the
    one-stream TCP run."""
    try:
        with open(path, encoding="utf-8") as f:
            client, gateway, wall_ms = (int(x) for x in f.read().split())
        return client / clk_tck, gateway / clk_tck, wall_ms / 1000
    except (OSError, ValueError):
        return None, None, None


def one_run(work, name, run, clk_tck):
    base = f"{work}/{name}.r{run}"
    tcp1 = load_json(f"{base}.tcp1.json")
    udp_pps, udp_loss = udp_figures(load_json(f"{base}.udp.json"))
    client_s, gateway_s, wall_s = cpu_figures(f"{base}.cpu", clk_tck)
    moved = tcp_bytes(tcp1)
    return {
        "rtt_ms": ping_rtt(f"{base}.ping"),
        "tcp1_mbps": tcp_mbps(tcp1),
        "tcp4_mbps": tcp_mbps(load_json(f"{base}.tcp4.json")),
        "udp_pps": udp_pps,
        "udp_loss": udp_loss,
        "retransmits": tcp_retransmits(tcp1),
        "cpu_s_per_gb": client_s / (moved / 1e9) if moved and client_s is not None else None,
        "gateway_share": gateway_s / wall_s if wall_s else None,
    }


def measure(work, name, ticks, clk_tck, hwm_kb):
    clk = int(clk_tck)
    runs = [one_run(work, name, run, clk) for run in RUNS]
    figures = {"name": name}
    for key in runs[0]:
        figures[key] = median([r[key] for r in runs])
    figures["runs"] = runs
    figures["cpu_s"] = int(ticks) / clk
    figures["hwm_kb"] = int(hwm_kb)
    print(json.dumps(figures))


def cell(value, base, fmt):
    if value is None:
        return "-"
    text = fmt.format(value)
    if base:
        text += f" ({value / base:.2f})"
    return text


def verdict(ok):
    return "met" if ok else "NOT met"


def report(results_path, note):
    runs = {}
    with open(results_path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                r = json.loads(line)
                runs[r["name"]] = r
    bare = runs.get("bare", {})
    print("Tunnel benchmark: medians of three runs, and in brackets the ratio to the bare path (a)")
    print(f"{'path':<18} {'TCP 1 (Mbit/s)':>15} {'TCP 4 (Mbit/s)':>15} "
          f"{'UDP 1400 B (pkt/s)':>19} {'loss':>5} {'RTT (ms)':>14} {'+RTT':>6} "
          f"{'retr':>6} {'CPU s/GB':>8} {'gw CPU':>6} {'CPU (s)':>7} {'VmHWM':>6}")
    labels = {
        "bare": "(a) bare veth",
        "ours-tls": "(b) ours TLS",
        "ours-udp": "(c) ours UDP",
        "ours-gmtls": "(d) ours GM-TLS",
        "openconnect-tls": "(e) oc TLS-only",
        "openconnect-dtls": "(e) oc DTLS",
    }
    base_rtt = bare.get("rtt_ms")
    for key, label in labels.items():
        r = runs.get(key)
        if r is None:
            continue
        loss = "-" if r["udp_loss"] is None else f"{100 * r['udp_loss']:.0f}%"
        added = "-" if r["rtt_ms"] is None or base_rtt is None or key == "bare" \
            else f"{r['rtt_ms'] - base_rtt:.3f}"
        retr = "-" if r.get("retransmits") is None else f"{r['retransmits']:.0f}"
        per_gb = "-" if key == "bare" or r.get("cpu_s_per_gb") is None \
            else f"{r['cpu_s_per_gb']:.2f}"
        gw = "-" if r.get("gateway_share") is None else f"{100 * r['gateway_share']:.0f}%"
        cpu = "-" if key == "bare" else f"{r['cpu_s']:.1f}"
        hwm = "-" if key == "bare" else f"{r['hwm_kb'] / 1024:.1f}"
        print(f"{label:<18} {cell(r['tcp1_mbps'], bare.get('tcp1_mbps'), '{:.0f}'):>15} "
              f"{cell(r['tcp4_mbps'], bare.get('tcp4_mbps'), '{:.0f}'):>15} "
              f"{cell(r['udp_pps'], bare.get('udp_pps'), '{:.0f}'):>19} {loss:>5} "
              f"{cell(r['rtt_ms'], base_rtt, '{:.3f}'):>14} {added:>6} {retr:>6} "
              f"{per_gb:>8} {gw:>6} {cpu:>7} {hwm:>6}")
    print("(+RTT: added to the bare path's; retr: TCP retransmits of the one-stream run; "
          "CPU s/GB: the client's CPU seconds per gigabyte of that run; gw CPU: the "
          "gateway's CPU time over that run as a share of one core; CPU (s): the client's "
          "over every measure; VmHWM in MiB)")
    if note:
        print(f"reference: {note}")

    print()
    print("Targets:")
    ours = [k for k in ("ours-tls", "ours-udp", "ours-gmtls") if k in runs]
    peak = max((runs[k]["hwm_kb"] for k in ours), default=0)
    print(f"  extension peak resident memory {peak / 1024:.1f} MiB < 15 MiB: "
          f"{verdict(0 < peak < HWM_LIMIT_KB)}")
    pairs = (("ours-tls", "openconnect-tls"), ("ours-udp", "openconnect-dtls"))
    for mine, theirs in pairs:
        a = runs.get(mine, {}).get("tcp1_mbps")
        b = runs.get(theirs, {}).get("tcp1_mbps")
        if a is None or not b:
            print(f"  {mine} >= {REFERENCE_FACTOR} x {theirs} (one TCP stream): no figure")
            continue
        print(f"  {mine} {a:.0f} Mbit/s >= {REFERENCE_FACTOR} x {theirs} {b:.0f} Mbit/s "
              f"(ratio {a / b:.2f}): {verdict(a >= REFERENCE_FACTOR * b)}")
    a = runs.get("ours-udp", {}).get("tcp1_mbps")
    b = runs.get("ours-tls", {}).get("tcp1_mbps")
    if a is not None and b:
        print(f"  ours-udp {a:.0f} Mbit/s >= ours-tls {b:.0f} Mbit/s (ratio {a / b:.2f}): "
              f"{verdict(a >= b)}")
    for mine, theirs in pairs:
        a = runs.get(mine, {}).get("rtt_ms")
        b = runs.get(theirs, {}).get("rtt_ms")
        if a is None or b is None or base_rtt is None:
            continue
        print(f"  {mine} added RTT {a - base_rtt:.3f} ms <= {theirs} {b - base_rtt:.3f} ms: "
              f"{verdict(a - base_rtt <= b - base_rtt)}")
    for mine, theirs in pairs:
        a = runs.get(mine, {}).get("cpu_s_per_gb")
        b = runs.get(theirs, {}).get("cpu_s_per_gb")
        if a is None or not b:
            continue
        print(f"  {mine} CPU {a:.2f} s/GB <= {CPU_PER_GB_FACTOR} x {theirs} {b:.2f} s/GB "
              f"(ratio {a / b:.2f}): {verdict(a <= CPU_PER_GB_FACTOR * b)}")


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "measure":
        measure(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(64)


if __name__ == "__main__":
    main()
