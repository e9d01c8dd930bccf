#!/usr/bin/env python3
"""Writes the seed corpora of find_fuzz and sync_fuzz: for each operation of
the client and each stage of the session, the answers a well-behaved target
gives (as the tests' fake targets and scripted peers answer), in the script
form of fuzz/ScriptSocket.h; of control_fuzz, the answers of a chain's links;
and of the configuration program's parsers (console text, update settings,
reply bound, debug monitor) what a device, a settings file, a server and the
driver's log send. Run from the repository root."""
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


# ---- the control-table client ----

def control_link(kinds, values):
    """One link's answers: client, count, each entry's kind."""
    e = entry(msg(59), 8)
    e += entry(msg(61, 1, (len(kinds), 0, 0, 0)))
    for i, kind in enumerate(kinds, 1):
        e += entry(msg(61, 1, (i, kind, 0, 0)))
    return e


def control_values(count, playing=True):
    e = b""
    for i in range(1, count + 1):
        e += entry(msg(63, 1 | (2 if playing else 0), (i, 0x1234, 0x0018, 0)))
    return e


def control_seeds():
    seeds = {}
    # one link, the sink's own and the chain's end: a status and a volume entry
    seeds["one_link"] = bytes([0, 1, 1, 0x0F]) + control_link([1, 2], []) + control_values(2) * 3
    # two links: the sink, then an endpoint that ends the chain
    seeds["two_links"] = bytes([1, 1, 2, 0x05]) + control_link([1], []) + control_link([2, 2], []) + \
        control_values(1) + control_values(2) + control_values(3) * 2
    # a link that announces more than a table holds
    seeds["many_entries"] = bytes([0, 1, 1, 0x01]) + entry(msg(59), 8) + entry(msg(61, 1, (200, 0, 0, 0))) + \
        b"".join(entry(msg(61, 1, (i, 1 + i % 2, 0, 0))) for i in range(1, 60))
    seeds["refused_count"] = bytes([0, 1, 1, 0]) + entry(msg(59), 8) + entry(msg(61, 1, (0x8000, 0, 0, 0)))
    seeds["silent"] = bytes([2, 7, 4, 0x0F]) + TIMEOUT * 9
    write("control_fuzz", seeds)


# ---- the configuration program's parsers ----

def console_seeds():
    seeds = {
        "lines": b"\x00login: root\r\nversion 1.2\n# ",
        "split_characters": b"\x5b" + "gr\u00fc\u00dfe \u20ac \U0001f3b5\n".encode() * 4,
        "invalid_bytes": b"\x13" + b"\xff\xfe\xc3\n\xe2\x82\n\xf0\x9f\x8e" + b"a" * 50,
        "long_line": b"\x07" + b"x" * 100 + b"\n" + "\U0001f3b5".encode() * 30,
    }
    write("consoletext_fuzz", seeds)


def settings_seeds():
    seeds = {
        "complete": b"[global]\r\nUpdateHost=update.example:8443\r\nUpdateUser=user\r\n"
                    b"UpdatePassword=secret\r\nFirmwareLimit=1048576\r\n",
        "v6_host": b"[global]\nUpdateHost=[fe80::1]:443\nUpdateUser=u\nUpdatePassword=p\n",
        "bad_host": b"[global]\nUpdateHost=a@b/c?d\nUpdateUser=u\nUpdatePassword=p\nFirmwareLimit=x\n",
        "template": b"[global]\r\nUpdateHost=\r\nUpdateUser=\r\nUpdatePassword=\r\nUpdateCAFile=\r\n"
                    b"InstallerCommand=\r\nFirmwareLimit=\r\n",
        "other_section": b"[other]\nUpdateHost=h\n[global]\nUpdateUser=u\n",
    }
    write("updatesettings_fuzz", seeds)


def bound_seeds():
    def ev(kind, value):
        return struct.pack("<BH", kind, value)
    seeds = {
        "within": struct.pack("<Q", 4096) + b"\0" + ev(1, 64) + ev(0, 1000) + ev(2, 1000) + ev(3, 1000) +
                  ev(0, 2000) + ev(2, 3000) + ev(5, 0),
        "beyond": struct.pack("<Q", 4096) + b"\0" + ev(0, 3000) + ev(3, 3000) + ev(0, 3000) + ev(2, 6000) +
                  ev(4, 0) + ev(5, 0),
        "announced": struct.pack("<Q", 1000) + b"\0" + ev(1, 100) + ev(4, 0),
        "timed": struct.pack("<Q", 65536) + b"\1" + ev(0, 10) + ev(4, 0) + ev(4, 0) + ev(0, 10) + ev(4, 0),
    }
    write("replybound_fuzz", seeds)


def debug_seeds():
    prefix = b"000012.345678 quorvel host".ljust(31)  # 31 bytes before the text
    assert len(prefix) == 31

    def line(text):
        d = prefix + text
        return struct.pack("<H", len(d)) + d

    def samples(t0, n):
        d = bytearray(35)
        d[33] = n
        d[34] = 1
        for i in range(n):
            d += struct.pack(">If", t0 + 5 * i, 0.25)
        return struct.pack("<H", len(d)) + bytes(d)
    seeds = {
        "fields": line(b"InterfaceMTU=9000 ActiveMtu=1500") + line(b"DATASIZE_REQ smtu=1452") +
                  line(b"LATENCY_REQ hw=2500us") + line(b"CONNECTPRE_REQ latency=3000us") +
                  line(b"configTransfer fit 2") + line(b"MS master") + line(b"Skip MTU TEST") +
                  line(b"start SPEED=48000.0 size=1024 packets=3ppc") + line(b"Target: fs=100 cy=250"),
        "long_line": line(b"y" * 1500) + line("\U0001f3b5".encode() * 400),
        # a spectrum window's span (over 91920 us) in one sample a datagram, then a restart
        "samples": b"".join(samples(t, 1) for t in range(0, 100000, 1000)) + samples(0, 30),
        "short": struct.pack("<H", 3) + b"abc" + struct.pack("<H", 40) + bytes(31) + b"\0\0\0\x09\x01",
    }
    write("debugmonitor_fuzz", seeds)


if __name__ == "__main__":
    find_seeds()
    sync_seeds()
    control_seeds()
    console_seeds()
    settings_seeds()
    bound_seeds()
    debug_seeds()
