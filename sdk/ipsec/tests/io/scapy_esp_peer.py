#!/usr/bin/python3
"""An independent ESP peer for the data plane's tests, on Debian's scapy.

usage: scapy_esp_peer.py MODE CIPHER CIPHER_KEY INTEGRITY INTEGRITY_KEY SPI SRC DST FILE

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


def main(argv):
    mode, cipher, cipher_key, integrity, integrity_key, spi, src, dst, path = argv[1:10]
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
                print(bytes(outer[UDP].payload).hex())
            else:
                packet = IP(src=src, dst=dst) / UDP(sport=4500, dport=4500) / data
                try:
                    print(bytes(sa.decrypt(IP(bytes(packet)))).hex())
                except Exception:  # noqa: BLE001 - any refusal is reported alike
                    print("error")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
