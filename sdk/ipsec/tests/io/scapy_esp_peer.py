#!/usr/bin/python3
"""An independent ESP peer for the data plane's tests, on Debian's scapy.

usage: scapy_esp_peer.py MODE CIPHER CIPHER_KEY INTEGRITY INTEGRITY_KEY SPI SRC DST FILE
       scapy_esp_peer.py --jobs JOBS

With --jobs, each line of JOBS holds the nine arguments of one run, and the
run's lines go to FILE.out instead of standard output: one start of Python
and scapy for every suite of a test.

MODE encrypt: each line of FILE is an inner IPv4 packet (hex); prints, one
per line, the ESP part (hex) of the tunnel-mode packet scapy builds for it
inside UDP 4500 from SRC to DST (sequence numbers from 1).
MODE decrypt: each line of FILE is the ESP part (hex) of a packet from SRC
to DST inside UDP 4500; prints the inner IPv4 packet (hex) scapy recovers,
or "error" when it refuses the packet.
Keys are hex ("-" for none); the SPI is decimal.
"""
import sys

from scapy.layers.inet import IP, UDP
from scapy.layers.ipsec import ESP, SecurityAssociation


def run(args, out):
    mode, cipher, cipher_key, integrity, integrity_key, spi, src, dst, path = args
    sa = SecurityAssociation(
        ESP,
        spi=int(spi),
        seq_num=1,
        crypt_algo=cipher,
        crypt_key=None if cipher_key == "-" else bytes.fromhex(cipher_key),
        auth_algo=integrity,
        auth_key=None if integrity_key == "-" else bytes.fromhex(integrity_key),
        tunnel_header=IP(src=src, dst=dst),
        nat_t_header=UDP(sport=4500, dport=4500),
    )
    with open(path, encoding="ascii") as lines:
        for line in lines:
            data = bytes.fromhex(line.strip())
            if mode == "encrypt":
                outer = sa.encrypt(IP(data))
                print(bytes(outer[UDP].payload).hex(), file=out)
            else:
                packet = IP(src=src, dst=dst) / UDP(sport=4500, dport=4500) / data
                try:
                    print(bytes(sa.decrypt(IP(bytes(packet)))).hex(), file=out)
                except Exception:  # noqa: BLE001 - any refusal is reported alike
                    print("error", file=out)


def main(argv):
    if argv[1:2] == ["--jobs"]:
        with open(argv[2], encoding="ascii") as jobs:
            for job in jobs:
                args = job.split()
                with open(args[8] + ".out", "w", encoding="ascii") as out:
                    run(args, out)
        return 0
    run(argv[1:10], sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
