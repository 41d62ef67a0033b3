#!/usr/bin/python3
"""A gateway that fragments, on Debian's scapy, for the task adapter's tests.

usage: scapy_fragment_peer.py CIPHER CIPHER_KEY INTEGRITY INTEGRITY_KEY SPI SRC DST SIZE MTU

Builds one UDP datagram from SRC:1701 to DST:1701 whose payload is SIZE
bytes (byte i = (i * 13) % 256), lets scapy fragment it for an MTU of MTU
bytes, seals each fragment in tunnel-mode ESP inside UDP 4500 from SRC to
DST (sequence numbers from 1), and prints one line per fragment: the ESP
part (hex), as it arrives on the receiver's UDP 4500 socket.
Keys are hex ("-" for none); the SPI is decimal.
"""
import sys

from scapy.layers.inet import IP, UDP, fragment
from scapy.layers.ipsec import ESP, SecurityAssociation


def main(argv):
    cipher, cipher_key, integrity, integrity_key, spi, src, dst, size, mtu = argv[1:10]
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
    payload = bytes((i * 13) % 256 for i in range(int(size)))
    datagram = IP(src=src, dst=dst, id=0x4242) / UDP(sport=1701, dport=1701) / payload
    # fragment() takes the payload bytes per fragment, a multiple of 8.
    for piece in fragment(datagram, fragsize=(int(mtu) - 20) // 8 * 8):
        outer = sa.encrypt(IP(bytes(piece)))
        print(bytes(outer[UDP].payload).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
