#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: valid messages of every
kind, with the parameter bytes each target reads first."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(msg_type, length, status=0, lock_type=0):
    return bytes([0, 0, 1, msg_type]) + struct.pack(">H", length) + bytes([status, lock_type])


def message(msg_type, payload=b"", status=0, lock_type=0):
    return header(msg_type, len(payload), status, lock_type) + payload


def text(s):
    return struct.pack(">I", len(s)) + s.encode() if s is not None else b"\xff\xff\xff\xff"


def serial_record(mode="RS485", parity="None"):
    return (struct.pack(">i", 1) + text(mode) + struct.pack(">iii", 9600, 8, 1) + text(parity)
            + struct.pack(">iiii", 0, 1, 1, 0))


def coax_record(mode="PAL"):
    return struct.pack(">i", 2) + text(mode)


NONE_RECORD = struct.pack(">i", 0)
CHALLENGE = bytes(range(64))
DIGEST = bytes(range(0x80, 0x94))

SEEDS = {
    "fuzz_config_deserialize": {
        "none": NONE_RECORD,
        "serial": serial_record(),
        "serial_null_texts": serial_record(None, None),
        "coax": coax_record(),
    },
    "fuzz_get_connect_req": {"connect": message(5)},
    "fuzz_get_connect_resp": {
        "challenge": b"\x03" + message(6, CHALLENGE),
        "empty": b"\x00" + message(6),
        "refused": b"\x01" + message(6, status=4),
    },
    "fuzz_get_link_req": {
        "digest": bytes([20]) + message(7, DIGEST),
        "empty": bytes([0]) + message(7),
    },
    "fuzz_get_link_resp": {
        "ok": b"\x01" + message(8),
        "refused": b"\x00" + message(8, status=2),
    },
    "fuzz_get_config_req": {
        "serial": message(4, serial_record()),
        "coax": message(4, coax_record()),
        "none": message(4, NONE_RECORD),
    },
    "fuzz_get_lock_resp": {
        # flags, lock type, buffer size, bytes in it, pending
        "caller_buffer": bytes([0x05, 1]) + struct.pack(">HHH", 64, 5, 0)
        + message(4, bytes(10)) + message(0, bytes(range(20))) + message(3, lock_type=1),
        "scratch": bytes([0x02, 1]) + struct.pack(">HHH", 0, 0, 0)
        + message(0, bytes(30)) + message(3, lock_type=1),
        "pending": bytes([0x01, 2]) + struct.pack(">HHH", 32, 0, 6)
        + bytes(6) + message(3, status=4, lock_type=2),
    },
    "fuzz_get_serial_data": {
        "two_messages": bytes([15]) + message(0, bytes(range(10))) + message(4, b"abcdef"),
        "split": bytes([3]) + message(0, bytes(range(10))),
    },
    "fuzz_get_generic_req": {
        "requests": bytes([16]) + message(2, lock_type=1) + message(1, b"\x81\x01\x04\x07\x02\xff")
        + message(4, serial_record()) + message(2, lock_type=3),
    },
    # The first byte is the size of the pieces the input is fed in.
    "fuzz_telnet_codec": {
        "pyserial_opening": bytes([7]) + bytes.fromhex(
            "fffd00fffb00fffd03fffb03fffb2c"
            "fffa2c0100009600fff0fffa2c0208fff0fffa2c0301fff0fffa2c0401fff0"
            "fffa2c0501fff0fffa2c0c01fff0") + b"\xff\xff\x01\x00\x51\x00\x00\x52",
        "broken_subnegotiation": bytes([1]) + bytes.fromhex("fffb2cfffa2c01ff41fffa2c00") + b"a" * 300,
        "text_with_cr": bytes([3]) + b"AT\r\x00\r\n" + bytes.fromhex("fff1fff9fff0fffd18"),
    },
}

for target, seeds in SEEDS.items():
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
