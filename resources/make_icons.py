#!/usr/bin/env python3
"""Draws the program's icon once, as 32x32 pixels in the standard Windows
16-colour palette, and writes it as a 4-bit .ico with a 1-bit mask, as the
same picture in SVG, and as hicolor PNGs. Run it again after changing the
drawing; its outputs are committed."""
import pathlib
import struct
import zlib

PALETTE = [  # the standard Windows 16-colour palette, by index
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
    (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, SILVER, GRAY, YELLOW, BLUE, WHITE, OLIVE = 0, 4, 7, 8, 11, 12, 15, 3
SIZE = 32
HERE = pathlib.Path(__file__).resolve().parent


def draw():
    """An envelope, and a padlock before its lower right corner."""
    pixels = [[None] * SIZE for _ in range(SIZE)]

    def fill(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                pixels[y][x] = colour

    def line(x0, y0, x1, y1, colour):
        steps = max(abs(x1 - x0), abs(y1 - y0))
        for i in range(steps + 1):
            pixels[round(y0 + (y1 - y0) * i / steps)][round(x0 + (x1 - x0) * i / steps)] = colour

    fill(1, 6, 26, 23, WHITE)                     # envelope
    line(1, 6, 26, 6, BLACK); line(1, 23, 26, 23, BLACK)
    line(1, 6, 1, 23, BLACK); line(26, 6, 26, 23, BLACK)
    line(2, 7, 13, 15, GRAY); line(25, 7, 14, 15, GRAY)  # flap
    line(2, 22, 10, 15, SILVER); line(25, 22, 17, 15, SILVER)
    fill(19, 14, 27, 19, None)                    # room for the shackle
    for x, y in [(20, 15), (20, 16), (20, 17), (20, 18), (21, 14), (22, 13), (23, 13),
                 (24, 13), (25, 14), (26, 15), (26, 16), (26, 17), (26, 18)]:
        pixels[y][x] = NAVY                       # shackle
    fill(18, 19, 28, 29, YELLOW)                  # lock body
    line(18, 19, 28, 19, OLIVE); line(18, 29, 28, 29, OLIVE)
    line(18, 19, 18, 29, OLIVE); line(28, 19, 28, 29, OLIVE)
    fill(22, 22, 24, 24, BLACK); fill(23, 25, 23, 27, BLACK)  # keyhole
    return pixels


def write_ico(pixels, path):
    def rows_bottom_up():
        return reversed(pixels)
    xor = bytearray()
    for row in rows_bottom_up():
        for x in range(0, SIZE, 2):
            hi, lo = (row[x] or 0), (row[x + 1] or 0)
            xor.append(hi << 4 | lo)
    mask = bytearray()
    for row in rows_bottom_up():
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (1 if row[x] is None else 0)
        mask += bits.to_bytes(4, 'big')           # 32 bits a row: already 4-byte aligned
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask),
                         0, 0, 16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack(
        '<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    path.write_bytes(directory + image)


def write_png(pixels, scale, path):
    size = SIZE * scale
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            colour = pixels[y // scale][x // scale]
            raw += bytes(PALETTE[colour]) + b'\xff' if colour is not None else b'\0\0\0\0'

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    path.write_bytes(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
                     + chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def write_svg(pixels, path):
    rects = []
    for y, row in enumerate(pixels):
        x = 0
        while x < SIZE:
            colour = row[x]
            end = x
            while end < SIZE and row[end] == colour:
                end += 1
            if colour is not None:
                r, g, b = PALETTE[colour]
                rects.append(f'<rect x="{x}" y="{y}" width="{end - x}" height="1" fill="#{r:02x}{g:02x}{b:02x}"/>')
            x = end
    path.write_text('<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32" '
                    'shape-rendering="crispEdges">\n' + '\n'.join(rects) + '\n</svg>\n')


if __name__ == '__main__':
    picture = draw()
    write_ico(picture, HERE / 'icons' / 'brezlin.ico')
    write_svg(picture, HERE / 'icons' / 'brezlin.svg')
    for scale in (1, 2, 4, 8):
        write_png(picture, scale, HERE / 'icons' / f'brezlin-{SIZE * scale}.png')
