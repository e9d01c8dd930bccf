#!/usr/bin/env python3
"""Writes the seed corpora of find_fuzz and sync_fuzz: for each operation of
the client and each stage of the session, the answers a well-behaved target
gives (as the tests' fake targets and scripted peers answer), in the script
form of fuzz/ScriptSocket.h. Run from the repository root."""
import os
import struct

MAGIC = 100


def msg(command, flags=1, p=(0, 0, 0, 0), payload=b""):
    n = len(payload)
    total = (n + 23) & ~7
    length = total | ((-n) & 7)
    p = tuple(p) + (0,) * (4 - len(p))
    head = struct.pack("<8H", MAGIC, length, command, flags, *p)
    return (head + payload).ljust(total, b"\0")


def msg64(command, value, flags=1, payload=b""):
    return msg(command, flags, struct.unpack("<4H", struct.pack("<Q", value)), payload)


def entry(data=b"", control=0):
    return bytes([control, len(data) & 255, len(data) >> 8]) + data


TIMEOUT = entry()


def write(name, seeds):
    folder = os.path.join("fuzz", "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(folder, key), "wb") as f:
            f.write(data)


# ---- the discovery and target client ----

def probe_sums():
    """The echo probes of the MTU test for a 9000-byte link, as the client makes them."""
    state = 0x2545F491
    accepted = 0
    out = []
    for bit in range(15, -1, -1):
        size = accepted | (1 << bit)
        if size > 9000:
            continue
        if size <= 64:
            break
        datagram = size - 48
        s = 0
        for _ in range(datagram - 16):
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            s = (s + (state & 0xFF)) & 0xFFFF
        out.append((bit, datagram, s))
        accepted = size
    return out


def status_answer(number, kind, port, peer_port):
    record = bytes(15) + b"\x01" + struct.pack("<H", peer_port)  # ::1 with its port
    return entry(msg(57, 1, (number, kind, port, 1), record + b"status text"))


def sinks_answers(count=2):
    e = entry(msg(23))  # SYNCNAME_SET
    e += entry(msg(3, 1, (count, 0, 0, 0)))  # port count
    e += entry(msg(17, 1, (0, 0, 0, 0), b"sink at [myaddress]"))
    for n in range(1, count + 1):
        e += entry(msg(3, 1, (n, 0, 50000 + n, 1), b"registration"))
        e += entry(msg(75, 1, (6, 0, 1, 0)))  # channel words, from the sink
    return e


def status_answers():
    e = entry(msg(23)) + entry(msg(57, 1, (3, 0, 0, 0)))
    e += status_answer(1, 1, 50001, 40000)
    e += status_answer(2, 2, 50002, 40000)
    e += status_answer(3, 0, 50003, 50001)
    return e


def find_seeds():
    seeds = {}
    prefix = lambda op, a=0, b=0, c=0: bytes([op, a, b, c])
    discover = msg64(1, 42, 1, b"fuzz target")
    seeds["ping"] = prefix(0) + entry(discover)
    seeds["ping_other_sender"] = prefix(0) + entry(discover, 2) + entry(discover)
    seeds["find_sinks_status"] = (prefix(1) + entry(discover) + TIMEOUT + TIMEOUT + TIMEOUT +
                                  entry(msg(23)) + sinks_answers() + status_answers())
    seeds["find_nop_break"] = (prefix(1, 0, 0, 1) + entry(discover) + TIMEOUT + TIMEOUT + TIMEOUT +
                               entry(msg(23)) + entry(msg(23)) + entry(msg(5)) + entry(msg(3, 1, (1, 0, 0, 0))) +
                               entry(msg(17)) + entry(msg(5)) + entry(msg(3, 1, (1, 0, 50001, 1))) +
                               entry(msg(75)))
    seeds["query_one"] = prefix(2) + entry(discover) + entry(msg(23))
    seeds["find_sinks"] = prefix(3) + sinks_answers(3)
    bitmap = bytes([0b101]) + bytes(1023)
    seeds["find_sinks_bitmap"] = (prefix(3) + entry(msg(23)) + entry(msg(3, 1, (3, 0, 0, 0), bitmap)) +
                                  entry(msg(17)) + entry(msg(3, 1, (1, 0, 50001, 1))) + entry(msg(75)))
    seeds["find_sinks_kinds"] = (prefix(3, 1) + entry(msg(23)) + entry(msg(3, 1, (0, 0, 6, 0))) +
                                 entry(msg(3, 1, (2, 0, 2, 0))) + entry(msg(17)) +
                                 entry(msg(3, 1, (1, 0, 50001, 1))) + entry(msg(75)))
    seeds["find_target"] = (prefix(4, 1) + entry(msg(3, 1, (1, 0, 50001, 1), b"reg")) + entry(msg(75)) +
                            entry(discover) + entry(msg(17, 1, (0, 0, 0, 0), b"[myaddress]")))
    seeds["query_ports"] = prefix(5, 0, 1) + entry(msg(3, 1, (4, 0, 1, 0), bitmap))
    seeds["register_port"] = prefix(6, 1) + entry(msg(3, 1, (1, 0, 50001, 1), b"reg")) + entry(msg(75))
    seeds["register_too_new"] = prefix(6, 1) + entry(msg(3, 1, (1, 0, 50001, 9)))
    seeds["status"] = prefix(7) + status_answers()
    seeds["status_entry"] = prefix(8, 2) + entry(msg(57, 1, (2, 0, 0, 0))) + status_answer(2, 1, 50001, 4000)
    mtu = prefix(9)
    for bit, datagram, s in probe_sums():
        mtu += entry(msg(81, 1, (0, bit, 0, s), struct.pack("<I", datagram)))
    seeds["mtu"] = mtu
    seeds["mtu_echoed"] = prefix(9) + entry(msg(80, 0, (0, 13, 0, 0)))
    seeds["texts"] = (prefix(10, 3) + entry(msg(33, 1, (0, 0, 0, 0), b"1.2.3")) +
                      entry(msg(35, 1, (0, 0, 0, 0), b"info")) + entry(msg(45, 1, (3, 0, 1, 0), b"\x01\x02")) +
                      entry(msg(45, 1, (3, 0, 1, 0), b"text")))
    seeds["info_list"] = (prefix(11, 5) + entry(msg(45, 1, (5, 0, 3, 0), b"one")) +
                          entry(msg(45, 1, (5, 1, 3, 0), b"two")) + entry(msg(45, 1, (5, 2, 3, 0), b"three")))
    seeds["command"] = prefix(12, 9, 1) + entry(msg(37, 1, (9, 0, 0, 0)))
    seeds["text_pairs"] = (prefix(13) + entry(msg(79, 1, (2, 0, 0, 0))) +
                           entry(msg(79, 1, (1, 5, 0, 0), b"first\0one\0")) +
                           entry(msg(79, 1, (2, 6, 0, 0), b"second\0two\0")))
    settings = (entry(msg(49, 1, (3, 0, 0, 0))) +
                entry(msg(49, 1, (1, 3, 0, 1), b"switch")) + entry(msg(51, 1, (1, 1, 0, 0))) +
                entry(msg(51, 1, (1, 0, 0, 0), b"off")) + entry(msg(51, 1, (1, 0, 0, 0), b"on")) +
                entry(msg(49, 1, (2, 4, 0, 0), b"name")) + entry(msg(51, 1, (2, 0, 0, 0), b"value")) +
                entry(msg(49, 1, (3, 6, 0, 2), b"choice")) + entry(msg(51, 1, (3, 0, 0, 1))) +
                entry(msg(51, 1, (3,), b"a")) + entry(msg(51, 1, (3,), b"b")) + entry(msg(51, 1, (3,), b"c")))
    seeds["settings"] = prefix(14, 0, 2) + settings
    seeds["settings_signed"] = (prefix(14) + entry(msg(49, 1, (1, 0, 0, 0))) +
                                entry(msg(49, 1, (1, 2, 0xFFF0, 0x10), b"signed")) +
                                entry(msg(51, 1, (1, 0xFFFF, 0, 0))))
    seeds["write_setting"] = prefix(15, 1, 2) + entry(msg(51)) + entry(msg(51))
    seeds["transfer_write"] = (prefix(16, 0, 1) + entry(msg(31, 1, (1, 0x1234, 2, 0))) +
                               entry(msg(31, 1, (1, 0x1234, 0, 0))))
    icon = msg(65, 1, (1, 4, 2, 0))
    chunk = msg(65, 1, (1, 1, 1, 9), bytes(range(32)))
    seeds["icon"] = prefix(17, 1) + entry(icon) + entry(chunk)
    seeds["icon_one_byte"] = prefix(17, 1) + entry(msg(65, 1, (1, 3, 1, 2))) + entry(msg(65, 1, (1, 1, 1, 4), b"abc"))
    seeds["icon_wide"] = (prefix(17, 2) + entry(msg(65, 1, (2, 2000, 1, 0))) +
                          entry(msg(65, 1, (2, 1, 1, 0), bytes(4000))) + entry(msg(65, 1, (2, 1001, 1, 0), bytes(4000))))
    seeds["load_icon"] = (prefix(18, 2) + entry(msg(65)) + entry(icon) + entry(chunk) + entry(icon) + entry(chunk))
    seeds["transfer"] = (prefix(19, 3, 0) + entry(msg(27, 1, (2, 0xFFFF, 0, 0))) +
                         entry(msg(27, 1, (1, 63, 7, 3))) + entry(msg(29, 1, (1, 0, 0, 0))) +
                         entry(msg(31, 1, (1, 0, 0xFFFF, 0))))
    seeds["transfer_resend"] = (prefix(19, 20, 4) + entry(msg(27, 1, (2, 2, 0, 0))) +
                                entry(msg(27, 1, (1, 63, 7, 3))) + entry(msg(29, 1, (1, 0, 0, 0))) +
                                TIMEOUT + entry(msg(29, 1, (1, 1, 0, 0))) + entry(msg(29, 1, (1, 3, 0, 0))) +
                                entry(msg(29, 1, (1, 5, 0, 0))))
    seeds["slot_size"] = prefix(19, 0, 1) + entry(msg(27, 1, (2, 0, 0, 0))) + entry(msg(27, 1, (1, 63, 7, 3)))
    seeds["shaped"] = prefix(13) + entry(struct.pack("<8H", 0, 0, 0, 0, 1, 0, 0, 0), 8) + \
        entry(struct.pack("<8H", 0, 0, 0, 0, 1, 1, 0, 0) + b"x\0y\0", 8)
    write("find_fuzz", seeds)


# ---- the stream session ----

PCM_SUMMARY = 0xF00
PCM_MASK = 0x2 | 0xE00 | (4 << 32) | (0xF << 35)


def handshake(capability=None, requested_mtu=1500, dsd=False, nop=False, latency=False):
    e = entry(msg(5)) if nop else b""
    if dsd:
        e += entry(msg64(5, PCM_SUMMARY | 0x10000 | (1 << 21)))
        e += entry(msg64(5, PCM_MASK)) + entry(msg64(5, 0x2 | 0x10000 | (1 << 21) | (2 << 32) | (0xF << 35)))
    else:
        e += entry(msg64(5, PCM_SUMMARY)) + entry(msg64(5, PCM_MASK))
    e += entry(msg(21, 1, (0, 0, 0, 0)))
    e += entry(msg(7, 1, (100, 20, 2000, 0)))
    if latency:
        e += entry(msg(7, 1, (50, 20, 2000, 0)))
    e += entry(msg(75, 0)) if capability is None else entry(msg(75, 1, (capability, 0, 0, 0)))
    e += entry(msg(15, 1, (1500, 15000, requested_mtu, 0), struct.pack("<II", 0, requested_mtu)))
    return e


def stream_answers():
    e = b""
    for p0 in (0x2000, 0x2010, 0x1FF0, 0x8000 | 0x10, 0xC000):
        e += entry(msg(11, 1, (p0, 0, 0, 0)))
    e += entry(msg(11, 1, (0, 4800, 4790, 0)))
    e += entry(msg(11, 0x101, (0x2000, 0, 0, 0)))  # play phase inverted
    e += TIMEOUT
    e += entry(msg(11, 0x9, (0, 2, 0, 0)))  # resend from sequence 2
    e += entry(msg(77, 1))
    e += entry(msg(41, 1, (2, 0, 0, 0), b"target log line"))
    e += entry(msg(11, 1, (0x2000, 0, 0, 0))) + entry(msg(11, 1, (0x2000, 0, 0, 0)), 4)
    e += entry(msg(11, 1, (0x2000, 0, 0, 0)), 2)  # from another host: ignored
    return e


def closing():
    # The host stops; the stream runs out with info requests, then the disconnect.
    e = entry(b"", 0x10)
    for _ in range(6):
        e += TIMEOUT + entry(msg(11, 1, (0x2000, 0, 0, 0)))
    e += entry(msg(11, 1)) + entry(msg(13)) + entry(msg(13))
    return e


def sync_seeds():
    seeds = {}
    pre = entry(msg(19, 1, (0, 50, 0, 0))) + entry(msg(25))
    debug = entry(msg(41))
    opened = entry(msg(9, 1, (50000, 0, 0, 0)))
    seeds["handshake"] = bytes([0x00, 0, 0, 0]) + handshake()
    seeds["handshake_latency"] = bytes([0x00, 0, 0x50, 0]) + handshake(latency=True)
    seeds["handshake_nop_mtu"] = bytes([0x04, 0x40, 0, 0]) + handshake(None, 9000, nop=True) + \
        entry(msg(15, 1, (0, 0, 0, 0), struct.pack("<I", 8952))) + entry(msg(15, 1, (0, 0, 0, 0)))
    seeds["connect_pre"] = bytes([0x09, 0, 0, 0]) + handshake() + pre
    seeds["stream"] = bytes([0x0A, 0, 0, 0]) + handshake() + pre + debug + opened + stream_answers() + closing()
    seeds["stream_auto"] = bytes([0x0A, 1, 0x03, 0x08]) + handshake() + pre + debug + opened + stream_answers() + closing()
    seeds["stream_fit"] = bytes([0x02, 2, 0, 0x18]) + handshake() + debug + opened + stream_answers() + closing()
    seeds["stream_max_packet"] = bytes([0x02, 0x1F, 0, 0x0C]) + handshake() + debug + opened + stream_answers() + closing()
    mode2 = bytes([0x32, 0, 0, 0]) + handshake(2) + debug + entry(msg(73, 1, (50000, 50010, 0, 0))) + \
        stream_answers() + closing()
    seeds["stream_mode2"] = mode2
    seeds["stream_mode1"] = bytes([0x22, 0, 0, 0]) + handshake(1) + debug + \
        entry(msg(73, 0x101, (50000, 50010, 0, 0))) + stream_answers() + closing()
    seeds["stream_dsd"] = bytes([0x02, 0, 0, 0x02]) + handshake(dsd=True) + debug + opened + stream_answers() + closing()
    seeds["stream_rejected"] = bytes([0x02, 0, 0, 0]) + handshake() + debug + entry(msg(9, 0)) + debug
    seeds["stream_silent"] = bytes([0x02, 0, 0, 0]) + handshake() + debug + opened + TIMEOUT * 40
    write("sync_fuzz", seeds)


if __name__ == "__main__":
    find_seeds()
    sync_seeds()
