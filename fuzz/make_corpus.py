#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: the replies a
printer sends by default (the simulated printer's), the records and files
of the formats' worked examples, each in the input layout of its target.
Run from anywhere; it rewrites the seed files it owns and leaves others."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

def packet(code, payload=b"", status=0, sequence=0, session=0, announced=None):
    length = len(payload) if announced is None else announced
    return b"QZNT" + struct.pack(">HHHHI", code, status, sequence, session, length) + payload

def prefixed(text):
    data = text.encode()
    return struct.pack(">H", len(data)) + data

def plan(command, flags=0, attempts=2, room=512, request=0, target=b"\0" * 6):
    return bytes([command, flags, attempts - 1]) + struct.pack(">H", room) + bytes([request]) + target

def piece(data, fixes=0):
    return bytes([fixes]) + struct.pack(">H", len(data)) + data

MAC1 = bytes([0x02, 0x00, 0x00, 0x00, 0x09, 0x01])
MAC2 = bytes([0x02, 0x00, 0x00, 0x12, 0x34, 0x56])
IP = bytes([127, 0, 10, 1])
DEVICE_ID = "MFG:ACME;MDL:PX 100;CMD:ACMEPL,IVEC2;DES:ACME PX 100;"
READY = "DBS:NO;DOC:5;PID:1,00;"

def nic(mac, ip=IP):
    return struct.pack(">HH", 1, 0x0800) + bytes([6, 4]) + mac + ip

def session_info():
    field = lambda text, size: (b"\xfe\xff" + text.encode("utf-16-be")).ljust(size, b"\0")
    return struct.pack(">HH", 1, 1) + field("user", 64) + field("host", 64) + field("job", 256)

# Command rows: reply code of the base code with channel class 0, payload.
REPLIES = {
    0: (0x8000, bytes([0x86, 0x11, 1, 0, 0, 0, 0, 0, 0x86, 0x12, 2, 0, 0, 0, 0, 0])),
    1: (0x8100, bytes([1, 0, 0, 0])),
    2: (0x8101, nic(MAC1)),
    3: (0x8110, struct.pack(">I", 1)),
    4: (0x8111, b""),
    5: (0x8112, session_info()),
    6: (0x8113, struct.pack(">I", 60)),
    7: (0x8114, b""),
    8: (0x8120, prefixed(READY)),
    9: (0x8121, struct.pack(">I", 100)),
    10: (0x8130, prefixed(DEVICE_ID)),
    11: (0x8131, b""),
    12: (0x8101, nic(MAC1)),
}
NAMES = ["port_config", "version", "nic", "session_start", "session_end", "session_info",
         "get_timeout", "set_timeout", "data_read", "data_write", "device_id", "soft_reset", "search"]
ALL_FIXES = 1 | 2 | 4 | 8 | 32

def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)

def reply_seeds(target, session):
    for command, (code, payload) in REPLIES.items():
        name = NAMES[command]
        real = packet(code, payload, session=session)
        flags = 4 if session else 0
        room = 32 if command == 0 else 512
        request = 100 if command == 9 else 0
        write(target, name, plan(command, flags, room=room, request=request) + piece(real))
        write(target, name + "_export", plan(command, flags | 64, room=room, request=request) + piece(real))
        write(target, name + "_variant", plan(command, flags | 192, room=room + 1, request=request) + piece(real))
        # The same reply behind junk, and with a status word of its own.
        junk = piece(b"junk datagram!!!!") + piece(packet(code, payload, session=session)[:10])
        write(target, name + "_behind_junk", plan(command, flags, room=room, request=request) + junk + piece(real))
        for status in (0x8100, 0x8200, 0x8300, 0x8400, 0x8501, 0x8502, 0x8001):
            refused = packet(code, struct.pack(">I", 7) if status == 0x8502 else b"", status=status, session=session)
            write(target, "%s_status_%04x" % (name, status), plan(command, flags | 64, room=room) + piece(refused))
        write(target, name + "_huge", plan(command, flags, room=room) + piece(packet(code, payload, announced=0xFFFFFFF0, session=session)))
        write(target, name + "_fitted", plan(command, 0, room=room) + piece(payload, ALL_FIXES))

def main():
    reply_seeds("reply_datagram_fuzzer", 0)
    reply_seeds("reply_stream_fuzzer", 0x1001)
    # A search collecting three answers, the second of them the target.
    answers = b"".join(piece(packet(0x8101, nic(mac))) for mac in (MAC1, MAC2, bytes([2, 0, 0, 0, 0, 9])))
    write("reply_datagram_fuzzer", "search_target", plan(12, 32, room=30, target=MAC2) + answers)
    write("reply_datagram_fuzzer", "search_listening", plan(12, 8, room=50) + answers)
    write("reply_datagram_fuzzer", "nic_foreign", plan(2) + piece(packet(0x8101, nic(MAC1)), 16) + piece(packet(0x8101, nic(MAC2))))

    # Status records: the worked examples, for both rules.
    statuses = ["DBS:DS;", "DBS:SL;", "DBS:SD;", "DBS:XX;", "DBS:NO;PID:1,00;DOC:1,2,NO;DSC:NO;",
                "DBS:UK;PID:1,00;DOC:1,2,NO;DSC:NO;", "DBS:NO;PID:1,00;DOC:1,2,NO;",
                "DBS:NO;PID:1,01;DOC:1,2,NO;DSC:NO;", "DBS:NO", "DBS:NO;DOC:5;PID:1,00;",
                "DBS:UK;DOC:5;PID:1,00;", "DBS:NO;DOC:6;PID:1,00;", "DBS:NO;DOC:7;PID:1,00;",
                "DBS:NO;DOC:60;PID:1,00;", "DBS:DS;DOC:5;PID:1,00;", "DOC:5;PID:1,00;"]
    for i, text in enumerate(statuses):
        write("print_status_fuzzer", "check_%02d" % i, b"\0" + prefixed(text))
        write("print_status_fuzzer", "start_%02d" % i, b"\1" + prefixed(text))
    write("print_status_fuzzer", "too_long", b"\0" + prefixed("DBS:DS;" + "X" * 600))

    # Field searches: (text, key index, item), the worked examples.
    keys = ["MDL:", "DES:", "CMD:", "DBS:", "PID:", "DOC:", "DSC:", "MFG:"]
    text = "MFG:ACME;MDL:PX 100;DES:ACME PX 100,EXTRA;"
    searches = [(text, 0, -1), (text, 1, 1), (text, 1, 2), (text, 1, 3), (text, 1, 0),
                ("MFG:ACME;MDL:PX 100", 0, -1), ("MFG:ACME;MDL:", 0, -1),
                ("DES:NOTE CMD:X;CMD:IVEC;", 2, 1), ("MDL:;", 0, 1), ("", 0, 1),
                (DEVICE_ID, 2, 2), ("A" * 1100 + ";MDL:X;", 0, -1)]
    for i, (t, key, item) in enumerate(searches):
        write("device_id_fuzzer", "search_%02d" % i, bytes([item & 0xFF, key, 0]) + prefixed(t))
    write("device_id_fuzzer", "own_key", bytes([1, 8 * 28 + 4, 0]) + b"CLS:" + prefixed("CLS:PRINTER;"))
    write("device_id_fuzzer", "cut_record", bytes([0xFF, 0, 12]) + prefixed(text))

    # Text conversions: the worked examples.
    utf = [(0, 63, b"AB"), (0, 0, b"\xc3\xa9"), (0, 0, b"\xe2\x82\xac"), (0, 0, b"\xf0\x9f\x98\x80"),
           (0, 0, b"\xef\xbb\xbfA"), (0, 0, b"\xef\xbb\xbf"), (0, 0, b"A\xfeB"), (0, 0, b"\x85A"),
           (0, 0, b"\xe3"), (0, 6, b"ABC"), (0, 63, b"x" * 40), (0, 1, b"A"),
           (1, 0, b"\x00\x41\x00\xe9\x20\xac"), (1, 3, b"\x00\x41\x00\xe9\x20\xac"),
           (1, 4, b"\x00\x41\x00\xe9\x20\xac"), (1, 0, b"\x00\x41\x00\x00\x00\x42"),
           (1, 0, b"\xd8\x3d\xde\x00"), (1, 0, b""), (1, 0, b"\x00\x41\x00")]
    for i, (mode, capacity, data) in enumerate(utf):
        mode |= 2 if capacity == 0 else 0
        write("utf_fuzzer", "example_%02d" % i, bytes([mode]) + struct.pack(">H", capacity) + data)

    # Cache files: as this system writes them, and as other programs might.
    def entry(mac, ip, method="BROADCAST"):
        line = ("IPADDR_CACHE %s %s %s" % (mac, ip, method)).ljust(575) + "\n"
        return line.encode()
    mac_a, mac_b = "02-00-00-00-00-01", "02-00-00-00-00-00"
    files = {
        "empty": b"",
        "written": entry(mac_a, "192.168.1.20") + entry(mac_b, "192.168.1.21", "UNICAST"),
        "twice": entry(mac_b, "10.0.0.1") + b"# comment\n" + entry(mac_b, "10.0.0.2"),
        "crlf_and_runs": b"IPADDR_CACHE   02-00-00-00-00-00\t 10.0.0.3 UNICAST\r\n\n",
        "tabs_only": b"IPADDR_CACHE\t02-00-00-00-00-00\t10.0.0.4\n",
        "leading_space": b" IPADDR_CACHE 02-00-00-00-00-00 10.0.0.5 X\n",
        "short_line": b"IPADDR_CACHE 02-00-00-00-00-00 10.0.0.6 UNICAST\n" + entry(mac_a, "10.0.0.7"),
        "unterminated": entry(mac_a, "10.0.0.8") + b"IPADDR_CACHE 02-00-00-00-00-00 10.0.0.9",
        "unterminated_other": entry(mac_a, "10.0.0.8") + b"some text",
        "long_fields": b"IPADDR_CACHE " + b"m" * 80 + b" " + b"9" * 70 + b" W\n",
    }
    for i, (name, data) in enumerate(files.items()):
        write("address_cache_fuzzer", name, bytes([i % 3]) + b"\x02" + b"\0" * 5 + bytes([20 + i]) + data)

main()
