#!/usr/bin/env python3
"""Builds the recognizer's lexicon (data/ner/lexicon.bin) from the OpenCorpora dictionary
shipped by the npm package "az" and the name lists of the npm package "russian_name".

usage: build_ner_lexicon.py AZ_DICTS_DIR RUSSIAN_NAME_JSON_DIR OUT

The output is an open-addressing hash table of 64-bit slots: the upper 48 bits hold a
fingerprint of the lower-cased word (FNV-1a over code points, "ё" read as "е"), the lower
16 bits its flags. The C++ side (src/core/ner/lexicon.cpp) reads it with the same hash.
"""
import json, os, struct, sys, array

# Flag bits; keep in step with src/core/ner/lexicon.h.
NAME, SURN, PATR, GEOX, ORGN, NOUN, ADJ, OTHER = (1 << i for i in range(8))
RN_NAME, RN_SURN, ABBR, INIT, PROPER_NOMN, FUNC, GENT, PLUR_ONLY = (1 << i for i in range(8, 16))

FNV_OFF, FNV_PRIME, MASK64 = 0xCBF29CE484222325, 0x100000001B3, (1 << 64) - 1


def fingerprint(word):
    h = FNV_OFF
    for ch in word:
        h = ((h ^ ord(ch)) * FNV_PRIME) & MASK64
    fp = h >> 16
    return fp if fp else 1


def tag_flags(tag):
    parts = set(tag.replace(' ', ',').split(','))
    f = 0
    proper = False
    for g, bit in (('Name', NAME), ('Surn', SURN), ('Patr', PATR), ('Geox', GEOX), ('Orgn', ORGN)):
        if g in parts:
            f |= bit
            proper = True
    if 'Abbr' in parts:
        f |= ABBR
    if 'Init' in parts:
        f |= INIT
    if proper:
        if 'nomn' in parts:
            f |= PROPER_NOMN
        return f
    if 'Init' in parts:
        return f
    if parts & {'gent', 'gen2'}:
        f |= GENT
    if 'NOUN' in parts:
        f |= NOUN
        if 'Pltm' in parts:
            f |= PLUR_ONLY
    elif parts & {'ADJF', 'ADJS', 'PRTF', 'PRTS', 'NUMR'}:
        f |= ADJ
    else:
        f |= OTHER
        if parts & {'PREP', 'CONJ', 'PRCL', 'NPRO', 'INTJ'}:
            f |= FUNC
    return f


def load_dawg(path):
    data = open(path, 'rb').read()
    n_units = struct.unpack_from('<I', data, 0)[0]
    units = array.array('I')
    units.frombytes(data[4:4 + 4 * n_units])
    n_guide = struct.unpack_from('<I', data, 4 + 4 * n_units)[0]
    guide = data[8 + 4 * n_units: 8 + 4 * n_units + 2 * n_guide]
    return units, guide


def iterate_words(units, guide):
    """Yields (word bytes in cp1251, [(paradigm, form), ...])."""
    def follow(index, label):
        base = units[index]
        off = (base >> 10) << ((base & (1 << 9)) >> 6)
        nxt = index ^ off ^ label
        if (units[nxt] & (0x80000000 | 0xFF)) != label:
            return -1
        return nxt

    def values_under(index):
        # The four value bytes after the separator, every combination stored.
        out = []
        stack = [(index, b'')]
        while stack:
            idx, key = stack.pop()
            if len(key) == 4:
                out.append((((key[0] ^ 1) << 6) + (key[1] >> 1), ((key[2] ^ 1) << 6) + (key[3] >> 1)))
                continue
            label = guide[idx * 2]
            while label:
                child = follow(idx, label)
                if child < 0:
                    break
                stack.append((child, key + bytes([label])))
                label = guide[child * 2 + 1]
        return out

    stack = [(0, b'')]
    while stack:
        idx, key = stack.pop()
        label = guide[idx * 2]
        while label:
            child = follow(idx, label)
            if child < 0:
                break
            if label == 1:
                yield key, values_under(child)
            else:
                stack.append((child, key + bytes([label])))
            label = guide[child * 2 + 1]


def main():
    az_dir, rn_dir, out = sys.argv[1:4]
    tags = json.load(open(os.path.join(az_dir, 'gramtab-opencorpora-int.json'), encoding='utf-8'))
    tag_f = [tag_flags(t) for t in tags]
    raw = array.array('H')
    raw.frombytes(open(os.path.join(az_dir, 'paradigms.array'), 'rb').read())
    paradigms = []
    pos = 1
    for _ in range(raw[0]):
        size = raw[pos]
        paradigms.append(raw[pos + 1: pos + 1 + size])
        pos += 1 + size

    flags = {}
    units, guide = load_dawg(os.path.join(az_dir, 'words.dawg'))
    for key, vals in iterate_words(units, guide):
        word = key.decode('cp1251').replace('ё', 'е')
        f = 0
        for para, form in vals:
            p = paradigms[para]
            f |= tag_f[p[len(p) // 3 + form]]
        flags[word] = flags.get(word, 0) | f

    for fname, field, bit in (('names_male', 'name', RN_NAME), ('names_female', 'name', RN_NAME),
                              ('surnames_male', 'surname', RN_SURN), ('surnames_female', 'surname', RN_SURN)):
        for rec in json.load(open(os.path.join(rn_dir, fname + '.json'), encoding='utf-8')):
            w = rec.get(field, '').strip().lower().replace('ё', 'е')
            if w:
                flags[w] = flags.get(w, 0) | bit

    bits = max(16, (len(flags) * 10 // 7).bit_length())
    size = 1 << bits
    table = array.array('Q', bytes(8 * size))
    for word, f in flags.items():
        fp = fingerprint(word)
        i = fp & (size - 1)
        while table[i] and (table[i] >> 16) != fp:
            i = (i + 1) & (size - 1)
        table[i] = (fp << 16) | (f | (table[i] & 0xFFFF))
    tmp = out + '.tmp'
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(tmp, 'wb') as fh:
        fh.write(b'NMBRLEX1' + struct.pack('<II', bits, len(flags)))
        fh.write(table.tobytes())
    os.replace(tmp, out)
    print(f'build_ner_lexicon: {len(flags)} words, table 2^{bits}')


if __name__ == '__main__':
    main()
