#!/usr/bin/env python3
"""Writes the library's icon "COMMSERV" (src/rkcom.ico): 32x32 pixels, 16 colours, one image.
A D-sub connector face in the standard VGA palette. Run it again only to change the picture."""
import struct, sys

W = H = 32
# Standard 16-colour palette (BGRX as a DIB wants it).
PAL = [(0,0,0),(128,0,0),(0,128,0),(128,128,0),(0,0,128),(128,0,128),(0,128,128),(192,192,192),
       (128,128,128),(255,0,0),(0,255,0),(255,255,0),(0,0,255),(255,0,255),(0,255,255),(255,255,255)]
BLACK, NAVY, SILVER, GREY, YELLOW, WHITE = 0, 4, 7, 8, 11, 15

def picture():
    px = [[None] * W for _ in range(H)]          # None: transparent
    for y in range(6, 26):                        # trapezoid shell, wider at the top
        inset = (y - 6) // 4
        for x in range(3 + inset, 29 - inset):
            px[y][x] = GREY
    for y in range(8, 24):                        # face
        inset = (y - 6) // 4
        for x in range(5 + inset, 27 - inset):
            px[y][x] = NAVY
    for row, (y, xs) in enumerate([(11, range(8, 25, 4)), (18, range(10, 23, 4))]):
        for x0 in xs:                             # 5 + 4 pins of a DE-9
            for dy in range(2):
                for dx in range(2):
                    px[y + dy][x0 + dx] = YELLOW
    for y in range(0, 6):                         # the cable
        for x in range(14, 18):
            px[y][x] = BLACK if x in (14, 17) else SILVER
    return px

def ico(px):
    xor = bytearray()
    andm = bytearray()
    for y in reversed(range(H)):                  # DIB rows bottom-up
        row = px[y]
        for x in range(0, W, 2):
            a = row[x] if row[x] is not None else 0
            b = row[x + 1] if row[x + 1] is not None else 0
            xor.append(a << 4 | b)
        bits = 0
        for x in range(W):
            bits = bits << 1 | (1 if row[x] is None else 0)
        andm += struct.pack(">I", bits)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PAL)
    bih = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 4, 0, len(xor) + len(andm), 0, 0, 16, 0)
    image = bih + pal + bytes(xor) + bytes(andm)
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", W, H, 16, 0, 1, 4, len(image), 6 + 16)
    return head + entry + image

out = sys.argv[1] if len(sys.argv) > 1 else "src/rkcom.ico"
with open(out, "wb") as f:
    f.write(ico(picture()))
