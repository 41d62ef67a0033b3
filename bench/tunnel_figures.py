#!/usr/bin/env python3
"""Figures of bench/tunnel.

  tunnel_figures.py measure WORK NAME CPU_TICKS CLK_TCK HWM_KB
      reads WORK/NAME.{ping,tcp1.json,tcp4.json,udp.json} and prints one JSON
      line with the run's figures.
  tunnel_figures.py report RESULTS NOTE
      prints the table of every run with its ratio to the bare path, and the
      targets.
"""
import json
import re
import sys

# The memory a packet-tunnel extension is given on the phones the system was
# designed for.
HWM_LIMIT_KB = 15 * 1024
# Our throughput against the reference's, in the same run.
REFERENCE_FACTOR = 1.2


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


def measure(work, name, ticks, clk_tck, hwm_kb):
    udp_pps, udp_loss = udp_figures(load_json(f"{work}/{name}.udp.json"))
    figures = {
        "name": name,
        "rtt_ms": ping_rtt(f"{work}/{name}.ping"),
        "tcp1_mbps": tcp_mbps(load_json(f"{work}/{name}.tcp1.json")),
        "tcp4_mbps": tcp_mbps(load_json(f"{work}/{name}.tcp4.json")),
        "udp_pps": udp_pps,
        "udp_loss": udp_loss,
        "cpu_s": int(ticks) / int(clk_tck),
        "hwm_kb": int(hwm_kb),
    }
    print(json.dumps(figures))


def cell(value, base, fmt):
    if value is None:
        return "-"
    text = fmt.format(value)
    if base:
        text += f" ({value / base:.2f})"
    return text


def report(results_path, note):
    runs = {}
    with open(results_path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                r = json.loads(line)
                runs[r["name"]] = r
    bare = runs.get("bare", {})
    print("Tunnel benchmark: figures, and in brackets the ratio to the bare path (a)")
    print(f"{'path':<18} {'TCP 1 (Mbit/s)':>18} {'TCP 4 (Mbit/s)':>18} "
          f"{'UDP 1400 B (pkt/s)':>22} {'loss':>6} {'RTT (ms)':>14} "
          f"{'client CPU (s)':>14} {'VmHWM (MiB)':>12}")
    labels = {
        "bare": "(a) bare veth",
        "ours-tls": "(b) ours TLS",
        "ours-udp": "(c) ours UDP",
        "ours-gmtls": "(d) ours GM-TLS",
        "openconnect-tls": "(e) oc TLS-only",
        "openconnect-dtls": "(e) oc DTLS",
    }
    for key, label in labels.items():
        r = runs.get(key)
        if r is None:
            continue
        loss = "-" if r["udp_loss"] is None else f"{100 * r['udp_loss']:.0f}%"
        cpu = "-" if key == "bare" else f"{r['cpu_s']:.2f}"
        hwm = "-" if key == "bare" else f"{r['hwm_kb'] / 1024:.1f}"
        print(f"{label:<18} {cell(r['tcp1_mbps'], bare.get('tcp1_mbps'), '{:.0f}'):>18} "
              f"{cell(r['tcp4_mbps'], bare.get('tcp4_mbps'), '{:.0f}'):>18} "
              f"{cell(r['udp_pps'], bare.get('udp_pps'), '{:.0f}'):>22} {loss:>6} "
              f"{cell(r['rtt_ms'], bare.get('rtt_ms'), '{:.3f}'):>14} {cpu:>14} {hwm:>12}")
    if note:
        print(f"reference: {note}")

    print()
    print("Targets:")
    ours = [k for k in ("ours-tls", "ours-udp", "ours-gmtls") if k in runs]
    peak = max((runs[k]["hwm_kb"] for k in ours), default=0)
    verdict = "met" if 0 < peak < HWM_LIMIT_KB else "NOT met"
    print(f"  extension peak resident memory {peak / 1024:.1f} MiB < 15 MiB: {verdict}")
    for mine, theirs in (("ours-tls", "openconnect-tls"), ("ours-udp", "openconnect-dtls")):
        a = runs.get(mine, {}).get("tcp1_mbps")
        b = runs.get(theirs, {}).get("tcp1_mbps")
        if a is None or not b:
            print(f"  {mine} >= {REFERENCE_FACTOR} x {theirs} (one TCP stream): no figure")
            continue
        verdict = "met" if a >= REFERENCE_FACTOR * b else "NOT met"
        print(f"  {mine} {a:.0f} Mbit/s >= {REFERENCE_FACTOR} x {theirs} {b:.0f} Mbit/s "
              f"(ratio {a / b:.2f}): {verdict}")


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
