#!/usr/bin/env python3
"""Writes the SMBIOS fixtures in the layout of `dmidecode --dump-bin`: the entry point at
offset 0 with its table address pointing at offset 32, the structure table from there.

Check one with: dmidecode --from-dump smbios3.bin
"""
import struct


def structure(stype, handle, formatted, strings):
    body = struct.pack("<BBH", stype, 4 + len(formatted), handle) + formatted
    if strings:
        body += b"".join(s.encode() + b"\0" for s in strings) + b"\0"
    else:
        body += b"\0\0"
    return body


def checksum(b):
    return (-sum(b)) & 0xFF


def sm3_entry(table_len):
    ep = bytearray(struct.pack("<5sBBBBBBBIQ", b"_SM3_", 0, 0x18, 3, 2, 0, 1, 0, table_len, 32))
    ep[5] = checksum(ep)
    return bytes(ep)


def sm2_entry(table_len, count):
    ep = bytearray(struct.pack("<4sBBBBHB5s5sBHIHB", b"_SM_", 0, 0x1F, 2, 8, 0x100, 0, b"\0" * 5,
                               b"_DMI_", 0, table_len, 32, count, 0x28))
    ep[0x15] = checksum(ep[0x10:0x1F])
    ep[4] = checksum(ep[:0x1F])
    return bytes(ep)


def image(entry, table):
    return entry.ljust(32, b"\0") + table


def system_info(serial_index, handle=0x0001):
    # Manufacturer 1, Product 2, Version 3, Serial serial_index, UUID, wake-up type, SKU, family.
    return struct.pack("<BBBB", 1, 2, 3, serial_index) + bytes(range(16)) + bytes([6, 0, 0])


def bios():
    return struct.pack("<BBHBBQ", 1, 2, 0xE800, 3, 0xFF, 0x08) + bytes([0, 0])


end = structure(127, 0xFEFF, b"", [])

# SMBIOS 3.2: BIOS, system (serial with spaces around it), baseboard, chassis without a serial,
# a processor whose own serial string must not be picked up, and a second system structure.
t3 = b"".join([
    structure(0, 0x0000, bios(), ["Firmware Inc.", "1.2.3", "01/02/2024"]),
    structure(1, 0x0001, system_info(4), ["Maker", "Model X", "1.0", "  SYS-1234  "]),
    structure(2, 0x0002, struct.pack("<BBBBB", 1, 2, 3, 4, 0), ["Maker", "Board", "A1", "BB-5678"]),
    structure(3, 0x0003, struct.pack("<BBBBB", 1, 3, 2, 0, 0), ["Maker", "1.0"]),
    structure(4, 0x0004, struct.pack("<BBBB", 1, 3, 1, 2) + bytes(0x20 - 8) + bytes([3, 0, 0]),
              ["CPU0", "Chips", "CPU-SERIAL"]),
    structure(1, 0x0005, system_info(1), ["SYS-2"]),
    end,
])
open("smbios3.bin", "wb").write(image(sm3_entry(len(t3)), t3))

# SMBIOS 2.8: the system's serial number points past its strings, the baseboard's formatted area
# ends before the serial field, the chassis serial is the only one.
t2 = b"".join([
    structure(1, 0x0001, system_info(7), ["Maker", "Model", "1.0"]),
    structure(2, 0x0002, struct.pack("<BBB", 1, 2, 3), ["Maker", "Board", "A1"]),
    structure(3, 0x0003, struct.pack("<BBBBB", 1, 3, 2, 3, 0), ["Maker", "1.0", "CH-42"]),
    end,
])
open("smbios2.bin", "wb").write(image(sm2_entry(len(t2), 4), t2))

# A machine whose firmware reports no serial strings.
t0 = b"".join([
    structure(1, 0x0001, system_info(0), ["Maker", "Model"]),
    structure(2, 0x0002, struct.pack("<BBBBB", 1, 2, 0, 0, 0), ["Maker", "Board"]),
    structure(3, 0x0003, struct.pack("<BBBBB", 1, 3, 0, 2, 0), ["Maker", "   "]),
    end,
])
open("noserial.bin", "wb").write(image(sm3_entry(len(t0)), t0))
