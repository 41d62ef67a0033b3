#!/usr/bin/env python3
"""Figures of bench/tunnel.

  tunnel_figures.py measure WORK NAME CPU_TICKS CLK_TCK HWM_KB
      reads WORK/NAME.rN.{ping,tcp4.json,udp.json} and the one-stream runs
      up (WORK/NAME.rN.tcp1.*) and down (WORK/NAME.rN.tcp1down.*), each
      {json,cpu,threads0,threads1}, of the runs N = 1, 2, 3 and prints one
      JSON line with the median of each figure.
  tunnel_figures.py report RESULTS NOTE
      prints the table of every run with its ratio to the bare path, the
      download beside the upload, and the targets.
  tunnel_figures.py hops WORK NAME
      reads the captures WORK/NAME.{cl,gw}.pcapng of a slow ping through a
      tunnel and prints one JSON line with the median time of each stretch.
  tunnel_figures.py hop-report HOPS
      prints the table of those lines.
  tunnel_figures.py mtu-measure WORK NAME CLK_TCK
      reads WORK/NAME.rN.{up,down}.{json,cpu,threads0,threads1} of the runs
      at the lowered path MTU and prints one JSON line with the median of
      each direction.
  tunnel_figures.py mtu-report RESULTS MTU NOTE
      prints the table of those lines with each one's ratio to our TLS mode
      on the same path, and the targets.
"""
import json
import re
import statistics
import subprocess
import sys

# The memory a packet-tunnel extension is given on the phones the system was
# designed for.
HWM_LIMIT_KB = 15 * 1024
# Our one-stream throughput against the reference's, in the same run.
REFERENCE_FACTOR = 2.0
# Our client CPU per gigabyte against the reference's, at most.
CPU_PER_GB_FACTOR = 0.6
# Each of our modes downloads at least this share of its own upload, and at
# least REFERENCE_FACTOR times the reference's download in the same mode.
DOWN_UP_FACTOR = 0.8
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


def tcp_seconds(report):
    try:
        return report["end"]["sum_received"]["seconds"]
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


def busiest_threads(base, clk_tck, wall_s):
    """The busiest thread of the client and of the gateway over one timed
    stream, each as a share of one core, and its name."""
    def ticks(path):
        found = {}
        try:
            with open(path, encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[2].isdigit():
                        name = parts[3] if len(parts) > 3 else "?"
                        found[(parts[0], parts[1])] = (int(parts[2]), name)
        except OSError:
            pass
        return found
    before = ticks(f"{base}.threads0")
    after = ticks(f"{base}.threads1")
    top = {"client": (None, None), "gateway": (None, None)}
    if not wall_s:
        return top
    for (who, thread), (end, name) in after.items():
        share = (end - before.get((who, thread), (0, name))[0]) / clk_tck / wall_s
        if who in top and (top[who][0] is None or share > top[who][0]):
            top[who] = (share, name)
    return top


def timed_stream(base, clk_tck):
    """One TCP stream run with the CPU taken around it: Mbit/s,
    retransmits, the client's CPU seconds per gigabyte, the gateway's share
    of a core and the busiest thread of each side."""
    report = load_json(f"{base}.json")
    client_s, gateway_s, wall_s = cpu_figures(f"{base}.cpu", clk_tck)
    moved = tcp_bytes(report)
    # Shares of a core over the stream's own seconds: on a loaded machine
    # starting and ending iperf3 in the namespaces takes seconds of its own,
    # in which the tunnel carries nothing.
    busy_s = tcp_seconds(report) or wall_s
    top = busiest_threads(base, clk_tck, busy_s)
    return {
        "mbps": tcp_mbps(report),
        "retransmits": tcp_retransmits(report),
        "cpu_s_per_gb": client_s / (moved / 1e9) if moved and client_s is not None else None,
        "gateway_share": gateway_s / busy_s if busy_s and gateway_s is not None else None,
        "client_top": top["client"][0],
        "client_top_name": top["client"][1],
        "gateway_top": top["gateway"][0],
        "gateway_top_name": top["gateway"][1],
    }


def one_run(work, name, run, clk_tck):
    base = f"{work}/{name}.r{run}"
    up = timed_stream(f"{base}.tcp1", clk_tck)
    down = timed_stream(f"{base}.tcp1down", clk_tck)
    udp_pps, udp_loss = udp_figures(load_json(f"{base}.udp.json"))
    figures = {
        "rtt_ms": ping_rtt(f"{base}.ping"),
        "tcp1_mbps": up["mbps"],
        "tcp4_mbps": tcp_mbps(load_json(f"{base}.tcp4.json")),
        "udp_pps": udp_pps,
        "udp_loss": udp_loss,
    }
    for key in ("retransmits", "cpu_s_per_gb", "gateway_share", "client_top", "client_top_name",
                "gateway_top", "gateway_top_name"):
        figures[key] = up[key]
    for key, value in down.items():
        figures[f"down_{key}"] = value
    return figures


def summary(values):
    """The median of figures; of names, the one most runs had."""
    named = [v for v in values if isinstance(v, str)]
    if named:
        return max(set(named), key=named.count)
    return median(values)


def measure(work, name, ticks, clk_tck, hwm_kb):
    clk = int(clk_tck)
    runs = [one_run(work, name, run, clk) for run in RUNS]
    figures = {"name": name}
    for key in runs[0]:
        figures[key] = summary([r[key] for r in runs])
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


def read_runs(results_path):
    """The results file's runs (one JSON object a line), by name."""
    runs = {}
    with open(results_path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                r = json.loads(line)
                runs[r["name"]] = r
    return runs


def report(results_path, note):
    runs = read_runs(results_path)
    bare = runs.get("bare", {})
    print("Tunnel benchmark: medians of three runs, and in brackets the ratio to the bare path (a)")
    print(f"{'path':<18} {'TCP 1 (Mbit/s)':>15} {'TCP 4 (Mbit/s)':>15} "
          f"{'UDP 1400 B (pkt/s)':>19} {'loss':>5} {'RTT (ms)':>14} {'+RTT':>6} "
          f"{'retr':>6} {'CPU s/GB':>8} {'gw CPU':>6} {'gw top':>6} {'cl top':>6} "
          f"{'CPU (s)':>7} {'VmHWM':>6}")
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
        gw_top = "-" if r.get("gateway_top") is None else f"{100 * r['gateway_top']:.0f}%"
        cl_top = "-" if r.get("client_top") is None else f"{100 * r['client_top']:.0f}%"
        cpu = "-" if key == "bare" else f"{r['cpu_s']:.1f}"
        hwm = "-" if key == "bare" else f"{r['hwm_kb'] / 1024:.1f}"
        print(f"{label:<18} {cell(r['tcp1_mbps'], bare.get('tcp1_mbps'), '{:.0f}'):>15} "
              f"{cell(r['tcp4_mbps'], bare.get('tcp4_mbps'), '{:.0f}'):>15} "
              f"{cell(r['udp_pps'], bare.get('udp_pps'), '{:.0f}'):>19} {loss:>5} "
              f"{cell(r['rtt_ms'], base_rtt, '{:.3f}'):>14} {added:>6} {retr:>6} "
              f"{per_gb:>8} {gw:>6} {gw_top:>6} {cl_top:>6} {cpu:>7} {hwm:>6}")
    print("(+RTT: added to the bare path's; retr: TCP retransmits of the one-stream run; "
          "CPU s/GB: the client's CPU seconds per gigabyte of that run; gw CPU: the "
          "gateway's CPU time over that run as a share of one core; gw top, cl top: the "
          "busiest thread of the gateway and of the client over that run, as a share of one "
          "core (a thread near 100% is what limits the stream); CPU (s): the client's "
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

    print()
    print("Download beside upload: one TCP stream each way (iperf3, iperf3 -R), medians of "
          "three runs")
    direction_labels = {k: v for k, v in labels.items() if k != "bare"}
    direction_rows(runs, direction_labels, "tcp1_mbps", "down_mbps", "", "down_")
    print("(client top, gw top: the busiest thread of the client and of the gateway over that "
          "stream, as a share of one core, with its name; CPU s/GB down: the client's CPU "
          "seconds per gigabyte of the download)")
    print()
    print("Download targets:")
    download_targets(runs, (("ours-tls", "openconnect-tls"), ("ours-udp", "openconnect-dtls"),
                            ("ours-gmtls", "openconnect-tls")),
                     "tcp1_mbps", "down_mbps", direction_labels)


def thread_cell(share, name):
    if share is None:
        return "-"
    return f"{100 * share:.0f}% {name or '?'}"


def download_targets(runs, pairs, up_key, down_key, labels):
    """Each of our modes: its download against its own upload, and against
    the reference's download in the same mode."""
    for mine, theirs in pairs:
        if mine not in runs:
            continue
        up = runs[mine].get(up_key)
        down = runs[mine].get(down_key)
        what = labels.get(mine, mine)
        if up is None or down is None:
            print(f"  {what} download >= {DOWN_UP_FACTOR} x its upload: no figure")
        else:
            print(f"  {what} download {down:.0f} Mbit/s >= {DOWN_UP_FACTOR} x its upload "
                  f"{up:.0f} Mbit/s (ratio {down / up if up else 0:.2f}): "
                  f"{verdict(up > 0 and down >= DOWN_UP_FACTOR * up)}")
        ref = runs.get(theirs, {}).get(down_key)
        ref_what = labels.get(theirs, theirs)
        if down is None or not ref:
            print(f"  {what} download >= {REFERENCE_FACTOR} x {ref_what} download: no figure")
        else:
            print(f"  {what} download {down:.0f} Mbit/s >= {REFERENCE_FACTOR} x {ref_what} "
                  f"download {ref:.0f} Mbit/s (ratio {down / ref:.2f}): "
                  f"{verdict(down >= REFERENCE_FACTOR * ref)}")


def direction_rows(runs, labels, up_key, down_key, up_prefix, down_prefix):
    """One line per run: each direction's stream, and the busiest thread of
    the client (and of the gateway) over each."""
    print(f"{'path':<22} {'up (Mbit/s)':>11} {'down (Mbit/s)':>13} {'down/up':>7} "
          f"{'client top, up':>22} {'client top, down':>22} {'gw top, down':>20} "
          f"{'CPU s/GB down':>13}")
    for key, label in labels.items():
        r = runs.get(key)
        if r is None:
            continue
        up = r.get(up_key)
        down = r.get(down_key)
        ratio = "-" if not up or down is None else f"{down / up:.2f}"
        per_gb = r.get(f"{down_prefix}cpu_s_per_gb")
        print(f"{label:<22} {'-' if up is None else f'{up:.0f}':>11} "
              f"{'-' if down is None else f'{down:.0f}':>13} {ratio:>7} "
              f"{thread_cell(r.get(f'{up_prefix}client_top'), r.get(f'{up_prefix}client_top_name')):>22} "
              f"{thread_cell(r.get(f'{down_prefix}client_top'), r.get(f'{down_prefix}client_top_name')):>22} "
              f"{thread_cell(r.get(f'{down_prefix}gateway_top'), r.get(f'{down_prefix}gateway_top_name')):>20} "
              f"{'-' if per_gb is None else f'{per_gb:.2f}':>13}")


CLIENT_OUTER = "198.18.1.2"
SERVED_HOST = "198.18.2.2"
# The tunnel interfaces are the ones that are neither of the namespaces'
# veths.
VETHS = {"up0", "cl0", "hs0"}
# A tunnel packet that carries a ping (84 bytes of IP) is longer than one;
# TCP acknowledgements of the TLS stream are shorter.
PING_IP_LEN = 84
HOPS = (
    ("client out", "c_tun_req", "c_out"),
    ("wire", "c_out", "g_in"),
    ("gateway in", "g_in", "g_tun_req"),
    ("behind gw", "g_tun_req", "g_tun_rep"),
    ("gateway out", "g_tun_rep", "g_out"),
    ("wire", "g_out", "c_in"),
    ("client in", "c_in", "c_tun_rep"),
)


def capture_packets(path):
    """(time, interface, src, dst, ip length, ip id, icmp type, icmp seq)
    of every IPv4 packet in a capture, in time order."""
    fields = ["frame.time_epoch", "frame.interface_name", "ip.src", "ip.dst", "ip.len",
              "ip.id", "icmp.type", "icmp.seq"]
    cmd = ["tshark", "-r", path, "-Y", "ip", "-T", "fields", "-E", "occurrence=f"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=False).stdout
    packets = []
    for line in out.splitlines():
        v = line.split("\t")
        if len(v) < 8 or not v[0] or not v[4]:
            continue
        packets.append((float(v[0]), v[1], v[2], v[3], int(v[4]), v[5],
                        v[6], int(v[7]) if v[7] else None))
    packets.sort()
    return packets


def hop_times(client, gateway):
    """The time of each point for each ping sequence number seen whole."""
    def icmp(packets, kind):
        got = {}
        for p in packets:
            if p[1] not in VETHS and p[6] == kind and p[7] is not None and p[7] not in got:
                got[p[7]] = p[0]
        return got

    def first_outer(packets, iface, src, after):
        for p in packets:
            if p[0] >= after and p[1] == iface and p[2] == src and p[4] > PING_IP_LEN:
                return p
        return None

    def same_outer(packets, iface, outer):
        for p in packets:
            if p[1] == iface and p[2] == outer[2] and p[4] == outer[4] and p[5] == outer[5] \
                    and abs(p[0] - outer[0]) < 0.05:
                return p
        return None

    c_req = icmp(client, "8")
    c_rep = icmp(client, "0")
    g_req = icmp(gateway, "8")
    g_rep = icmp(gateway, "0")
    gateway_addr = next((p[3] for p in client if p[1] == "up0" and p[2] == CLIENT_OUTER), None)
    rows = []
    for seq, t0 in sorted(c_req.items()):
        if seq not in c_rep or seq not in g_req or seq not in g_rep:
            continue
        out = first_outer(client, "up0", CLIENT_OUTER, t0)
        back = first_outer(gateway, "cl0", gateway_addr, g_rep[seq]) if gateway_addr else None
        if out is None or back is None:
            continue
        g_in = same_outer(gateway, "cl0", out)
        c_in = same_outer(client, "up0", back)
        if g_in is None or c_in is None:
            continue
        rows.append({"c_tun_req": t0, "c_out": out[0], "g_in": g_in[0],
                     "g_tun_req": g_req[seq], "g_tun_rep": g_rep[seq], "g_out": back[0],
                     "c_in": c_in[0], "c_tun_rep": c_rep[seq]})
    return rows


def hops(work, name):
    client = capture_packets(f"{work}/{name}.cl.pcapng")
    gateway = capture_packets(f"{work}/{name}.gw.pcapng")
    rows = hop_times(client, gateway)
    record = {"name": name, "pings": len(rows)}
    for i, (label, start, end) in enumerate(HOPS):
        values = [1e6 * (r[end] - r[start]) for r in rows]
        record[f"{i}:{label}"] = round(statistics.median(values), 1) if values else None
    whole = [1e6 * (r["c_tun_rep"] - r["c_tun_req"]) for r in rows]
    record["round trip"] = round(statistics.median(whole), 1) if whole else None
    print(json.dumps(record))


def hop_report(path):
    records = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                records.append(json.loads(line))
    print("Where a ping's round trip goes (medians in microseconds, captured on every "
          "interface; the capture itself adds a little to each point):")
    labels = [f"{i}:{label}" for i, (label, _, _) in enumerate(HOPS)] + ["round trip"]
    print(f"{'path':<18}" + "".join(f"{l.split(':')[-1]:>12}" for l in labels) + f"{'pings':>7}")
    for r in records:
        cells = "".join("{:>12}".format("-" if r.get(l) is None else f"{r[l]:.0f}")
                        for l in labels)
        print(f"{r['name']:<18}{cells}{r['pings']:>7}")


# Our UDP modes against our TLS mode on a path with a lowered MTU, at least.
MTU_UDP_FACTOR = 0.8
MTU_LABELS = {
    "mtu-ours-tls": "ours Reliable (TLS)",
    "mtu-ours-quick": "ours Quick (UDP)",
    "mtu-ours-adaptive": "ours Adaptive (UDP)",
    "mtu-openconnect-tls": "oc TLS-only",
    "mtu-openconnect-dtls": "oc DTLS",
}


def mtu_measure(work, name, clk_tck):
    clk = int(clk_tck)
    figures = {"name": name, "runs": []}
    for run in RUNS:
        base = f"{work}/{name}.r{run}"
        one = {}
        for direction in ("up", "down"):
            for key, value in timed_stream(f"{base}.{direction}", clk).items():
                one[f"{direction}_{key}"] = value
        figures["runs"].append(one)
    for key in figures["runs"][0]:
        figures[key] = summary([r[key] for r in figures["runs"]])
    print(json.dumps(figures))


def mtu_report(results_path, mtu, note):
    runs = read_runs(results_path)
    tls = runs.get("mtu-ours-tls", {})
    print(f"Path MTU {mtu} (client's and gateway's link): one TCP stream, medians of three "
          "runs, and in brackets the ratio to our Reliable (TLS) mode on the same path")
    print(f"{'path':<22} {'upload (Mbit/s)':>17} {'download (Mbit/s)':>19} {'retr':>6}")
    for key, label in MTU_LABELS.items():
        r = runs.get(key)
        if r is None:
            continue
        retr = "-" if r.get("up_retransmits") is None else f"{r['up_retransmits']:.0f}"
        print(f"{label:<22} {cell(r['up_mbps'], tls.get('up_mbps'), '{:.0f}'):>17} "
              f"{cell(r['down_mbps'], tls.get('down_mbps'), '{:.0f}'):>19} {retr:>6}")
    print("(upload: client to the host behind the gateway; download: iperf3 -R; retr: TCP "
          "retransmits of the upload)")
    if note:
        print(f"reference: {note}")
    print()
    direction_rows(runs, MTU_LABELS, "up_mbps", "down_mbps", "up_", "down_")
    print()
    print(f"Targets at path MTU {mtu}:")
    for key in ("mtu-ours-quick", "mtu-ours-adaptive"):
        for direction in ("up_mbps", "down_mbps"):
            a = runs.get(key, {}).get(direction)
            b = tls.get(direction)
            what = f"{MTU_LABELS[key]} {direction.split('_')[0]}load"
            if a is None or not b:
                print(f"  {what} >= {MTU_UDP_FACTOR} x Reliable: no figure")
                continue
            print(f"  {what} {a:.0f} Mbit/s >= {MTU_UDP_FACTOR} x Reliable {b:.0f} Mbit/s "
                  f"(ratio {a / b:.2f}): {verdict(a >= MTU_UDP_FACTOR * b)}")
    download_targets(runs, (("mtu-ours-tls", "mtu-openconnect-tls"),
                            ("mtu-ours-quick", "mtu-openconnect-dtls"),
                            ("mtu-ours-adaptive", "mtu-openconnect-dtls")),
                     "up_mbps", "down_mbps", MTU_LABELS)


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "measure":
        measure(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "hops":
        hops(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "hop-report":
        hop_report(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "mtu-measure":
        mtu_measure(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "mtu-report":
        mtu_report(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(64)


if __name__ == "__main__":
    main()
