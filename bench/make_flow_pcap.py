#!/usr/bin/env python3
"""Writes an Ethernet pcap file of TCP and UDP traffic for the offline flow-metering pair.

  make_flow_pcap.py FILE PACKETS FLOWS [PACKETS_PER_SECOND]

Flow f is a client of 10.0.0.0/8 talking to a server of 172.16.0.0/12 from its own port; packets
pick flows at random (fixed seed) and go either way, 60 to 117 bytes captured in full. Timestamps
start at 2026-01-01 and advance at the given rate (default 100000 packets a second). With PACKETS
below 16 the file is a short mixed exchange instead (a TCP handshake and data, DNS over UDP, ICMP).
"""
import random
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def frame(src, dst, proto, sport, dport, payload_len, flags=0x18):
    if proto == 6:
        l4 = struct.pack("!HHIIBBHHH", sport, dport, 1, 2, 5 << 4, flags, 65535, 0, 0)
    else:
        l4 = struct.pack("!HHHH", sport, dport, 8 + payload_len, 0)
    if proto == 1:
        l4 = struct.pack("!BBHHH", 8, 0, 0, sport, dport)
    l4 += bytes(payload_len)
    total = 20 + len(l4)
    ip = struct.pack("!BBHHHBBHII", 0x45, 0, total, 1, 0, 64, proto, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = b"\x02\x00\x00\x00\x00\xbb\x02\x00\x00\x00\x00\xaa\x08\x00"
    return eth + ip + l4


def small():
    c, s, d = 0x0A000001, 0xAC100001, 0x08080808
    pkts = [
        frame(c, s, 6, 40000, 443, 0, 0x02), frame(s, c, 6, 443, 40000, 0, 0x12),
        frame(c, s, 6, 40000, 443, 0, 0x10), frame(c, s, 6, 40000, 443, 300),
        frame(s, c, 6, 443, 40000, 1200), frame(c, d, 17, 53001, 53, 40),
        frame(d, c, 17, 53, 53001, 120), frame(c, d, 1, 1, 1, 56),
        frame(d, c, 1, 1, 1, 56), frame(c, s, 6, 40000, 443, 0, 0x11),
    ]
    return [(i * 1000, p) for i, p in enumerate(pkts)]


def main():
    path, packets, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
    rng = random.Random(7)
    start = 1767225600
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        if packets < 16:
            for usec, p in small()[:packets]:
                f.write(struct.pack("<IIII", start, usec, len(p), len(p)) + p)
            return
        tuples = [(0x0A000000 | rng.getrandbits(24), 0xAC100000 | rng.getrandbits(20),
                   1024 + rng.randrange(64512), 6 if i % 4 else 17) for i in range(flows)]
        cache = {}
        step = 1000000 / rate
        for n in range(packets):
            fl = rng.randrange(flows)
            reply = rng.getrandbits(1)
            key = (fl, reply)
            p = cache.get(key)
            if p is None:
                c, s, sport, proto = tuples[fl]
                size = 6 + (fl * 37) % 58
                p = frame(s, c, proto, 443, sport, size) if reply else frame(c, s, proto, sport, 443, size)
                if len(cache) < 500000:
                    cache[key] = p
            t = int(n * step)
            f.write(struct.pack("<IIII", start + t // 1000000, t % 1000000, len(p), len(p)) + p)


if __name__ == "__main__":
    main()
