# Writes a large PNM made of mirrored copies of a photograph, so that the
# copies meet at their edges. Usage: bench-tile-image.py src.ppm out.pnm width height grey(0|1)
import sys
src, out, W, H, grey = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(src, 'rb').read()
# parse P6 header
parts = []
i = 0
while len(parts) < 4:
    while data[i:i+1].isspace(): i += 1
    if data[i:i+1] == b'#':
        while data[i:i+1] != b'\n': i += 1
        continue
    j = i
    while not data[j:j+1].isspace(): j += 1
    parts.append(data[i:j]); i = j
i += 1
w, h = int(parts[1]), int(parts[2])
pix = data[i:i + w * h * 3]
rows = []
for y in range(h):
    r = pix[y * w * 3:(y + 1) * w * 3]
    if grey:
        g = bytes((r[3*x] * 77 + r[3*x+1] * 150 + r[3*x+2] * 29) >> 8 for x in range(w))
        fwd = g
        rev = g[::-1]
    else:
        fwd = r
        rev = b''.join(r[3*x:3*x+3] for x in range(w - 1, -1, -1))
    rows.append((fwd, rev))
bpp = 1 if grey else 3
reps = (W + 2 * w - 1) // (2 * w)
lines = []
for y in range(h):
    fwd, rev = rows[y]
    lines.append(((fwd + rev) * reps)[:W * bpp])
with open(out, 'wb') as f:
    f.write(b'P5\n' if grey else b'P6\n')
    f.write(b'%d %d\n255\n' % (W, H))
    for Y in range(H):
        q, yy = divmod(Y, h)
        f.write(lines[yy if q % 2 == 0 else h - 1 - yy])
