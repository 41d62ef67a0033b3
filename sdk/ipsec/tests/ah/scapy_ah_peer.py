#!/usr/bin/python3
"""An independent AH peer for the data plane's tests, on Debian's scapy.

usage: scapy_ah_peer.py MODE INTEGRITY KEY SPI SRC DST OPTIONS FILE

MODE seal: each line of FILE is an inner IPv4 packet (hex); prints the
tunnel-mode AH packet (hex, outer header first) scapy builds, the outer
header from SRC to DST with OPTIONS ("none", or "nop-ra-rr": No Operation,
Router Alert and an 11-byte Record Route), sequence numbers from 1.
MODE open: each line of FILE is a whole AH packet (hex); prints the inner
packet scapy recovers after checking the ICV, or "error".
"""
import sys

from scapy.layers.inet import IP, IPOption_NOP, IPOption_RR, IPOption_Router_Alert
from scapy.layers.ipsec import AH, SecurityAssociation


def options(name):
    if name == "none":
        return []
    return [IPOption_NOP(), IPOption_Router_Alert(), IPOption_RR(routers=["198.18.9.9", "0.0.0.0"])]


def main(argv):
    mode, integrity, key, spi, src, dst, opts, path = argv[1:9]
    sa = SecurityAssociation(
        AH,
        spi=int(spi),
        seq_num=1,
        auth_algo=integrity,
        auth_key=bytes.fromhex(key),
        tunnel_header=IP(src=src, dst=dst, options=options(opts)),
    )
    with open(path, encoding="ascii") as lines:
        for line in lines:
            data = bytes.fromhex(line.strip())
            if mode == "seal":
                print(bytes(IP(bytes(sa.encrypt(IP(data))))).hex())
            else:
                try:
                    print(bytes(sa.decrypt(IP(data))).hex())
                except Exception:  # noqa: BLE001 - any refusal is reported alike
                    print("error")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
