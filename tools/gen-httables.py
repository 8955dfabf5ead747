#!/usr/bin/env python3
"""Writes src/liblorq/jpc/t1/jpc_httables.h, the fixed code tables of the
high-throughput block coder, from their data files (the directory given,
normally ../shared/reference/htj2k): the CxtVLC codewords of the initial and
the other quad rows, the U-VLC prefix code and the MEL exponents.

Usage: tools/gen-httables.py TABLE_DIR [OUTPUT]   (OUTPUT - : standard output)
The tables are rows as read; each coder builds the lookups it wants from them.
"""
import os
import sys


def rows(path):
    with open(path) as f:
        lines = [l.rstrip('\n').split('\t') for l in f if l.strip()]
    head, body = lines[0], lines[1:]
    return head, body


def vlc_rows(path):
    head, body = rows(path)
    want = ['c_q', 'rho', 'u_off', 'e_k', 'e_1', 'cwd', 'len']
    if head != want:
        sys.exit(f'{path}: columns {head}, expected {want}')
    out = []
    for r in body:
        v = [int(x) for x in r]
        cq, rho, uoff, ek, e1, cwd, ln = v
        if not (0 <= cq < 8 and 0 <= rho < 16 and uoff in (0, 1) and 0 <= ek < 16 and 0 <= e1 < 16
                and 1 <= ln <= 7 and 0 <= cwd < (1 << ln)):
            sys.exit(f'{path}: bad row {r}')
        out.append(v)
    # Each context's codewords form a complete prefix code.
    for cq in range(8):
        words = [(c, l) for q, _, _, _, _, c, l in out if q == cq]
        if sum(2.0 ** -l for _, l in words) != 1.0:
            sys.exit(f'{path}: context {cq} is not a complete prefix code')
    return out


def main():
    src = sys.argv[1]
    dst = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), '..', 'src', 'liblorq', 'jpc',
                                                             't1', 'jpc_httables.h')
    initial = vlc_rows(os.path.join(src, 'cxtvlc-initial.tsv'))
    other = vlc_rows(os.path.join(src, 'cxtvlc-other.tsv'))
    head, uvlc = rows(os.path.join(src, 'uvlc.tsv'))
    if head != ['prefix_bits', 'prefix_len', 'u_pfx', 'suffix_len']:
        sys.exit('uvlc.tsv: unexpected columns')
    head, mel = rows(os.path.join(src, 'mel.tsv'))
    if head != ['k', 'mel_e'] or [int(k) for k, _ in mel] != list(range(13)):
        sys.exit('mel.tsv: unexpected rows')

    o = []
    o.append('// The fixed code tables of the high-throughput block coder, as rows: the')
    o.append('// CxtVLC codewords of the initial quad row and of the other quad rows, the')
    o.append('// U-VLC prefix code and the MEL exponents. Written by tools/gen-httables.py')
    o.append('// from the tables\' data files; do not edit (a test compares it with them).')
    o.append('//')
    o.append('// Codewords and prefixes are integers whose least significant bit is the')
    o.append('// first bit read. Each coder builds the lookups it wants from these rows.')
    o.append('#pragma once')
    o.append('')
    o.append('#include <cstdint>')
    o.append('')
    o.append('// One CxtVLC codeword: quad context, significance pattern (bit i: sample i')
    o.append('// of the quad, in the order top-left, bottom-left, top-right, bottom-right),')
    o.append('// whether a U-VLC value follows, the EMB patterns e_k and e_1, the codeword')
    o.append('// and its length in bits.')
    o.append('struct jpc_htvlc_row_t {')
    o.append('  uint8_t cq, rho, uoff, ek, e1, cwd, len;')
    o.append('};')
    o.append('')
    for name, tab, what in (('jpc_htvlc_initial', initial, 'initial quad row'),
                            ('jpc_htvlc_other', other, 'other quad rows')):
        o.append(f'// The CxtVLC code of the {what}.')
        o.append(f'inline constexpr jpc_htvlc_row_t {name}[{len(tab)}] = {{')
        for r in tab:
            o.append('    {%s},' % ', '.join(str(x) for x in r))
        o.append('};')
        o.append('')
    o.append('// One U-VLC prefix: its bits (first read in bit 0) and length, the u_pfx it')
    o.append('// gives and the number of suffix bits that follow.')
    o.append('struct jpc_htuvlc_row_t {')
    o.append('  uint8_t prefix, prefixlen, upfx, suffixlen;')
    o.append('};')
    o.append('')
    o.append(f'inline constexpr jpc_htuvlc_row_t jpc_htuvlc[{len(uvlc)}] = {{')
    for bits, ln, upfx, sfx in uvlc:
        if len(bits) != int(ln) or set(bits) - {'0', '1'}:
            sys.exit(f'uvlc.tsv: bad prefix {bits}')
        val = sum(1 << i for i, b in enumerate(bits) if b == '1')
        o.append(f'    {{{val}, {ln}, {upfx}, {sfx}}},')
    o.append('};')
    o.append('')
    o.append('// The MEL exponent of each state k = 0 .. 12.')
    o.append('inline constexpr uint8_t jpc_htmel_e[13] = {%s};' % ', '.join(e for _, e in mel))
    text = '\n'.join(o) + '\n'
    if dst == '-':
        sys.stdout.write(text)
    else:
        with open(dst, 'w') as f:
            f.write(text)


if __name__ == '__main__':
    main()
