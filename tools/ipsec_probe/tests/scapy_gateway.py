#!/usr/bin/python3
"""The gateway side of the probe's peer test, on Debian's scapy.

usage: scapy_gateway.py LOCAL PEER EXPECT < keys

Listens on LOCAL:4500 for ESP in UDP (RFC 3948) from the probe at PEER,
opens each datagram with the probe's "out" SA, checks the inner UDP
datagram (PEER:1701 -> LOCAL:1701), and answers it: the same payload back to
the probe's port 1701 sealed with the probe's "in" SA and, after the first
one, a 3000-byte datagram that scapy fragments for a 1400-byte MTU, each
fragment sealed on its own. Ends after EXPECT datagrams (or 30 s without
one). Prints one JSON object per line: "listening", "opened", "answered",
"fragments", "refused", "done". The keys come in on standard input as the
probe reads them.
"""
import json
import socket
import sys

from scapy.layers.inet import IP, UDP, fragment
from scapy.layers.ipsec import ESP, SecurityAssociation

CIPHERS = {"aes128": "AES-CBC", "aes256": "AES-CBC", "3des": "3DES"}
INTEGRITY = {"sha1": "HMAC-SHA1-96", "sha256": "SHA2-256-128", "md5": "HMAC-MD5-96"}
L2TP_PORT = 1701
NAT_T_PORT = 4500


def emit(event, **fields):
    print(json.dumps(dict(event=event, **fields), separators=(",", ":")), flush=True)


def make_sa(keys, side, src, dst):
    return SecurityAssociation(
        ESP,
        spi=int(keys[side + "_spi"]),
        seq_num=1,
        crypt_algo=CIPHERS[keys["enc"]],
        crypt_key=bytes.fromhex(keys[side + "_enc_key"]),
        auth_algo=INTEGRITY[keys["auth"]],
        auth_key=bytes.fromhex(keys[side + "_auth_key"]),
        tunnel_header=IP(src=src, dst=dst),
        nat_t_header=UDP(sport=NAT_T_PORT, dport=NAT_T_PORT),
    )


def main(argv):
    local, peer, expect = argv[1], argv[2], int(argv[3])
    keys = dict(line.strip().split("=", 1) for line in sys.stdin if "=" in line)
    # The probe's "out" SA carries what reaches us; its "in" SA what we send.
    opener = make_sa(keys, "out", peer, local)
    sealer = make_sa(keys, "in", local, peer)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((local, NAT_T_PORT))
    sock.settimeout(30)
    emit("listening")
    opened = 0
    while opened < expect:
        try:
            data, (addr, port) = sock.recvfrom(4096)
        except socket.timeout:
            break
        if data[:4] == b"\0\0\0\0":
            continue  # an IKE message: not this test's
        outer = IP(src=addr, dst=local) / UDP(sport=port, dport=NAT_T_PORT) / data
        try:
            inner = opener.decrypt(IP(bytes(outer)))
        except Exception:  # noqa: BLE001 - any refusal is reported alike
            emit("refused", len=len(data))
            continue
        udp = inner[UDP]
        payload = bytes(udp.payload)
        opened += 1
        emit("opened", src=inner.src, dst=inner.dst, sport=udp.sport, dport=udp.dport,
             payload=len(payload), from_port=port)
        answer = IP(src=local, dst=peer, id=0x100 + opened) / UDP(
            sport=L2TP_PORT, dport=L2TP_PORT) / payload
        sock.sendto(bytes(sealer.encrypt(answer)[UDP].payload), (addr, port))
        emit("answered", payload=len(payload))
        if opened == 1:
            big = bytes((i * 13) % 256 for i in range(3000))
            datagram = IP(src=local, dst=peer, id=0x4242) / UDP(
                sport=L2TP_PORT, dport=L2TP_PORT) / big
            pieces = fragment(datagram, fragsize=(1400 - 20) // 8 * 8)
            for piece in pieces:
                sealed = sealer.encrypt(IP(bytes(piece)))
                sock.sendto(bytes(sealed[UDP].payload), (addr, port))
            emit("fragments", count=len(pieces))
    emit("done", opened=opened)
    return 0 if opened == expect else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
