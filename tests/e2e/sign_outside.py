#!/usr/bin/env python3
"""Signs job requests and templates without korvane, and reshapes signatures.

usage:
  sign_outside.py line KEY_PEM ALGORITHM KEY_ID [raw]
      the trusted-signers line of the key, written by hand: base64 of the DER
      SubjectPublicKeyInfo, or with "raw" the 32 bytes of an Ed25519 key
  sign_outside.py sign KEY_PEM ALGORITHM KEY_ID RECORD_FILE
      the record (a job request's seven members or a template's name and body)
      with signature, signerAlgorithm and signerKeyId added, on one line
  sign_outside.py reshape ALGORITHM SIGNATURE_B64 FORM
      the signature in another form (see FORMS)

The payload is canonicalised by Python's own JSON writer: keys sorted by code
point (which is UTF-8 byte order), compact, no escapes beyond the JSON
minimum. That agrees with korvane's canonical form for the records used here;
it would not for numbers with a fraction or exponent (Python writes them,
korvane refuses them), integers beyond 64 bits, NaN or Infinity (Python
writes them, JSON has none), or strings with lone surrogates (Python fails to
encode them, korvane writes U+FFFD). Signatures come from `openssl pkeyutl`.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

# The same rebuild of the payload that checks korvane's own output; no
# bytecode cache is left in the source tree.
sys.dont_write_bytecode = True
from verify_signed import canonical, payload_of  # noqa: E402

# The order of the Ed25519 group and of the P-256 curve.
ED25519_L = 2**252 + 27742317777372353535851937790883648493
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, check=True).stdout


def line(key_pem, algorithm, key_id, form="der"):
    der = openssl("pkey", "-in", key_pem, "-pubout", "-outform", "DER")
    key = der[-32:] if form == "raw" else der
    return f"{algorithm} {base64.b64encode(key).decode()} {key_id}"


def sign(key_pem, algorithm, key_id, record_file):
    with open(record_file, "rb") as f:
        record = json.loads(f.read())
    payload = canonical(payload_of(record))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in")
        with open(path, "wb") as f:
            # Ed25519 signs the message itself, ECDSA its SHA-256 digest.
            f.write(payload if algorithm == "ed25519" else hashlib.sha256(payload).digest())
        raw = ["-rawin"] if algorithm == "ed25519" else []
        signature = openssl("pkeyutl", "-sign", "-inkey", key_pem, *raw, "-in", path)
    record["signature"] = base64.b64encode(signature).decode()
    record["signerAlgorithm"] = algorithm
    record["signerKeyId"] = key_id
    return json.dumps(record, ensure_ascii=False)


def der_integers(sig):
    assert sig[0] == 0x30 and sig[1] == len(sig) - 2
    out, i = [], 2
    while i < len(sig):
        assert sig[i] == 0x02
        n = sig[i + 1]
        out.append(int.from_bytes(sig[i + 2:i + 2 + n], "big"))
        i += 2 + n
    return out


def der_integer(v):
    b = v.to_bytes((v.bit_length() + 8) // 8, "big")  # a leading zero keeps it positive
    return bytes([0x02, len(b)]) + b


# FORMS: each reshapes a valid signature the way a class of public test
# vectors does.
def reshape(algorithm, sig, form):
    if form == "truncated":
        return sig[:-1]
    if form == "extended":
        return sig + b"\x00"
    if algorithm == "ed25519" and form == "s+L":
        s = int.from_bytes(sig[32:], "little") + ED25519_L
        return sig[:32] + s.to_bytes(32, "little")
    r, s = der_integers(sig)
    body = der_integer(r) + der_integer(s)
    if form == "n-s":
        body = der_integer(r) + der_integer(P256_N - s)
        return bytes([0x30, len(body)]) + body
    if form == "ber-length":
        return bytes([0x30, 0x81, len(body)]) + body
    if form == "p1363":
        return r.to_bytes(32, "big") + s.to_bytes(32, "big")
    raise SystemExit("unknown form " + form)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "line":
        print(line(*args))
    elif cmd == "sign":
        print(sign(*args))
    elif cmd == "reshape":
        algorithm, sig, form = args
        print(base64.b64encode(reshape(algorithm, base64.b64decode(sig), form)).decode())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
