#!/usr/bin/env python3
"""Writes a key file by hand, with nothing but the standard library.

The private key is RFC 8032 TEST 1; the box key is the first 32 bytes of the
RFC 7914 vector with N=16384 (passphrase "pleaseletmein", salt
"SodiumChloride"); the secretbox is computed here in pure Python and checked
against the known secretbox answer first. The JSON is written the way another
program might: compact, members in another order, an extra member, no kdf.

usage: handwritten_key.py <vectors directory> <output path>
"""
import base64
import json
import os
import sys

M = 0xFFFFFFFF


def rotl(v, c):
    return ((v << c) & M) | (v >> (32 - c))


def salsa_core(state):
    x = list(state)

    def qr(a, b, c, d):
        x[b] ^= rotl((x[a] + x[d]) & M, 7)
        x[c] ^= rotl((x[b] + x[a]) & M, 9)
        x[d] ^= rotl((x[c] + x[b]) & M, 13)
        x[a] ^= rotl((x[d] + x[c]) & M, 18)

    for _ in range(10):
        qr(0, 4, 8, 12); qr(5, 9, 13, 1); qr(10, 14, 2, 6); qr(15, 3, 7, 11)
        qr(0, 1, 2, 3); qr(5, 6, 7, 4); qr(10, 11, 8, 9); qr(15, 12, 13, 14)
    return x


def words(b):
    return [int.from_bytes(b[i:i + 4], "little") for i in range(0, len(b), 4)]


def setup(key, inp):
    k, n = words(key), words(inp)
    return [0x61707865, k[0], k[1], k[2], k[3], 0x3320646E, n[0], n[1], n[2], n[3],
            0x79622D32, k[4], k[5], k[6], k[7], 0x6B206574]


def hsalsa20(key, inp16):
    x = salsa_core(setup(key, inp16))
    return b"".join(x[i].to_bytes(4, "little") for i in (0, 5, 10, 15, 6, 7, 8, 9))


def xsalsa20_stream(key, nonce, length):
    sub = hsalsa20(key, nonce[:16])
    out = b""
    counter = 0
    while len(out) < length:
        state = setup(sub, nonce[16:24] + counter.to_bytes(8, "little"))
        x = salsa_core(state)
        out += b"".join(((x[i] + state[i]) & M).to_bytes(4, "little") for i in range(16))
        counter += 1
    return out[:length]


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:32], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        acc = (acc + int.from_bytes(msg[i:i + 16] + b"\x01", "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def secretbox(key, nonce, msg):
    stream = xsalsa20_stream(key, nonce, 32 + len(msg))
    c = bytes(a ^ b for a, b in zip(msg, stream[32:]))
    return poly1305(stream[:32], c) + c


def main():
    vectors, out = sys.argv[1], sys.argv[2]
    with open(os.path.join(vectors, "secretbox.json")) as f:
        box = json.load(f)
    got = secretbox(bytes.fromhex(box["key_hex"]), bytes.fromhex(box["nonce_hex"]),
                    bytes.fromhex(box["plaintext_hex"]))
    if got != bytes.fromhex(box["ciphertext_hex"]):
        sys.exit("the pure-Python secretbox disagrees with the known answer")

    with open(os.path.join(vectors, "rfc7914_scrypt.json")) as f:
        kdf = next(v for v in json.load(f)["vectors"] if v["N"] == 16384)
    with open(os.path.join(vectors, "rfc8032_ed25519.json")) as f:
        ed = json.load(f)["vectors"][0]

    seed = bytes.fromhex(ed["secret_key_hex"])
    public = bytes.fromhex(ed["public_key_hex"])
    # PrivateKeyInfo { 0, { id-Ed25519 }, OCTET STRING { OCTET STRING seed } }
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + seed
    # SubjectPublicKeyInfo { { id-Ed25519 }, BIT STRING public }
    spki = bytes.fromhex("302a300506032b6570032100") + public

    box_key = bytes.fromhex(kdf["dk_hex"])[:32]
    nonce = os.urandom(24)
    doc = {
        "ciphertext": base64.b64encode(secretbox(box_key, nonce, pkcs8)).decode(),
        "nonce": base64.b64encode(nonce).decode(),
        "salt": base64.b64encode(kdf["salt"].encode()).decode(),
        "p": kdf["p"],
        "r": kdf["r"],
        "n": kdf["N"],
        "comment": "written by hand",
        "publicKey": base64.b64encode(spki).decode(),
        "algorithm": "ed25519",
        "keyId": "rfc8032-test1",
        "version": 1,
    }
    with open(out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
