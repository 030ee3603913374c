#!/usr/bin/env python3
"""Verifies a signed job request or template printed by korvane, without korvane.

usage: verify_signed.py TRUSTED_SIGNERS_LINE SIGNED_JSON_FILE
       verify_signed.py --payloads JSON_LINES_FILE

Rebuilds the canonical payload from the printed members with Python's own JSON
writer (keys sorted by code point, which is UTF-8 byte order; compact; no
escapes beyond the JSON minimum), then checks the signature with the openssl
command-line tool under the key of the trusted-signers line. Prints the
payload and openssl's verdict on success; exits non-zero otherwise. With
--payloads, every line of the file is one signed record, and only the payload
rebuilt from each is printed, one a line, for a caller that checks many
signatures without a process each.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def payload_of(record):
    if "intent" in record:
        return {
            "jobId": record["id"],
            "hostId": record["hostId"],
            "intent": record["intent"],
            "params": record["params"],
            "notBefore": record["notBefore"],
            "notAfter": record["notAfter"],
            "nonce": record["nonce"],
        }
    return {"name": record["name"], "body": record["body"]}


def check(line, record, tmp):
    """The rebuilt payload of record, or exits naming what failed."""
    algorithm, key_b64, key_id = line.split()[:3]
    if record["signerAlgorithm"] != algorithm or record["signerKeyId"] != key_id:
        sys.exit("signer does not match the trusted-signers line")
    payload = canonical(payload_of(record))
    files = {
        "pub": base64.b64decode(key_b64, validate=True),
        "sig": base64.b64decode(record["signature"], validate=True),
        "payload": payload,
    }
    for name, data in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
    p = lambda n: os.path.join(tmp, n)
    if algorithm == "ed25519":
        cmd = ["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", p("pub"),
               "-rawin", "-in", p("payload"), "-sigfile", p("sig")]
    elif algorithm == "ecdsa-p256":
        cmd = ["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", p("pub"),
               "-signature", p("sig"), p("payload")]
    else:
        sys.exit("unknown algorithm " + algorithm)
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        sys.exit("openssl refused the signature of " + json.dumps(record))
    return payload, result.stdout


def main():
    if sys.argv[1] == "--payloads":
        with open(sys.argv[2], "rb") as f:
            for text in f.read().split(b"\n")[:-1]:
                sys.stdout.write(canonical(payload_of(json.loads(text))).decode() + "\n")
        return
    line, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        record = json.loads(f.read())
    with tempfile.TemporaryDirectory() as tmp:
        payload, verdict = check(line, record, tmp)
    sys.stdout.write(payload.decode() + "\n" + verdict)


if __name__ == "__main__":
    main()
