#!/usr/bin/env python3
"""A control plane for the end-to-end tests of enrolment, on 127.0.0.1.

Usage: fake_control_plane.py DIR CA_CERT CA_KEY SERVER_CERT SERVER_KEY

The test's CA (its certificate and key, PEM) issues the hosts' certificates;
the server certificate (for 127.0.0.1 and localhost) is the one it serves
with. At start it makes, with the openssl command, two Ed25519 template
signers (DIR/signers lists the first one; the second signs the "wrongly
signed" template). It serves HTTPS on an ephemeral port, written to DIR/port
once it listens.

Each request is checked (method, path, headers, compact JSON in the declared
member order, the certificate request's signature, subject, extensions and
key) and recorded as one JSON line in DIR/requests.jsonl. A request that
fails a check gets 400 with the failure as its message. Otherwise the token
chooses the answer, so one server serves every case.
"""

import base64
import datetime
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import time

DIR, CA_CERT, CA_KEY, SERVER_CERT, SERVER_KEY = sys.argv[1:6]
MAX_BODY = 1 << 20
ENROLL_KEYS = ["token", "csr", "hostname", "machineIdHash", "agentVersion"]
TEMPLATE_BODY = "#cloud-config\nruncmd: [true]\n"


def path(name):
    return os.path.join(DIR, name)


def openssl(*args, data=None):
    run = subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    if run.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (args[0], run.stderr.decode(errors="replace")))
    return run


def make_signers():
    for name in ("signer", "stranger", "online"):
        openssl("genpkey", "-algorithm", "ed25519", "-out", path(name + ".key"))
    with open(path("signers"), "w") as f:
        f.write(signers_line("signer", "ops") + "\n")


def signers_line(name, key_id):
    der = openssl("pkey", "-in", path(name + ".key"), "-pubout", "-outform", "DER").stdout
    return "ed25519 %s %s" % (base64.b64encode(der).decode(), key_id)


def sign(name, data):
    with tempfile.NamedTemporaryFile(dir=DIR) as f:
        f.write(data)
        f.flush()
        sig = openssl("pkeyutl", "-sign", "-inkey", path(name + ".key"), "-rawin", "-in",
                      f.name).stdout
    return base64.b64encode(sig).decode()


def template(name, signer="signer"):
    payload = json.dumps({"body": TEMPLATE_BODY, "name": name}, sort_keys=True,
                         separators=(",", ":"), ensure_ascii=False).encode()
    out = {"name": name, "version": 1, "body": TEMPLATE_BODY, "signerKeyId": "server-says"}
    if signer:
        out["signature"] = sign(signer, payload)
    return out


serial = [100]
serial_lock = threading.Lock()


def issue(csr_pem):
    """A certificate signed by the CA for the request's key, and the request's
    failings (empty when it is what a host must send)."""
    with serial_lock:
        serial[0] += 1
        n = serial[0]
    csr = path("req-%d.csr" % n)
    with open(csr, "w") as f:
        f.write(csr_pem)
    problems = []
    check = subprocess.run(["openssl", "req", "-in", csr, "-noout", "-verify", "-subject",
                            "-nameopt", "RFC2253"], capture_output=True, text=True, check=False)
    if check.returncode != 0 or "verify OK" not in check.stderr + check.stdout:
        problems.append("the request's signature does not verify")
    if check.stdout.strip() != "subject=CN=korvane-agent":
        problems.append("subject is %r" % check.stdout.strip())
    text = subprocess.run(["openssl", "req", "-in", csr, "-noout", "-text"], capture_output=True,
                          text=True, check=False).stdout
    # The text form always names the extensions section; an empty request
    # has no attributes and no X.509v3 extension in it.
    if not re.search(r"Attributes:\s*\(none\)", text) or "X509v3" in text:
        problems.append("the request carries attributes or extensions")
    if "ecdsa-with-SHA256" not in text or "prime256v1" not in text:
        problems.append("not a P-256 key signed with ECDSA-SHA256")
    if csr_pem.count("-----BEGIN ") != 1 or "-----BEGIN CERTIFICATE REQUEST-----" not in csr_pem:
        problems.append("not one CERTIFICATE REQUEST block")
    leaf = subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", CA_CERT, "-CAkey",
                           CA_KEY, "-set_serial", str(n), "-days", "1"],
                          capture_output=True, text=True, check=False).stdout
    return leaf, problems


def other_certificate():
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path("other.key"))
    return openssl("req", "-new", "-x509", "-key", path("other.key"), "-subj", "/CN=other",
                   "-days", "1").stdout.decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(405, {"error": "method_not_allowed", "message": "POST only"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(min(length, MAX_BODY))
        problems = []
        if self.path != "/agent/v1/enroll":
            problems.append("path %s" % self.path)
        if not self.headers.get("User-Agent", "").startswith("korvane-agent/"):
            problems.append("User-Agent %r" % self.headers.get("User-Agent"))
        if self.headers.get("Accept") != "application/json":
            problems.append("Accept %r" % self.headers.get("Accept"))
        if self.headers.get("Content-Type") != "application/json":
            problems.append("Content-Type %r" % self.headers.get("Content-Type"))
        try:
            body = json.loads(raw)
        except ValueError as e:
            body = {}
            problems.append("body is not JSON: %s" % e)
        compact = json.dumps(body, separators=(",", ":"), ensure_ascii=False).encode()
        if compact != raw:
            problems.append("body is not compact JSON")
        want = ENROLL_KEYS + (["requestedBootstrap"] if "requestedBootstrap" in body else [])
        if list(body) != want:
            problems.append("members %s" % list(body))
        if body.get("requestedBootstrap") == "":
            problems.append("an empty requestedBootstrap is sent")
        token = body.get("token", "")
        leaf, csr_problems = issue(body.get("csr", ""))
        problems += csr_problems
        record = {"token": token, "body": body, "problems": problems,
                  "userAgent": self.headers.get("User-Agent", "")}
        with open(path("requests.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        if problems:
            self.answer(400, {"error": "bad_request", "message": "; ".join(problems)})
            return
        self.respond(token, body, leaf)

    def respond(self, token, body, leaf):
        with open(CA_CERT) as f:
            ca = f.read()
        ok = {"hostId": "e2ehost1", "certificate": leaf + ca, "caBundle": ca,
              "serverTime": datetime.datetime.now(datetime.timezone.utc).isoformat(),
              "nextHeartbeatSeconds": 30, "futureMember": {"ignored": True}}
        requested = body.get("requestedBootstrap", "")
        if token == "ok":
            if requested:
                ok["bootstrap"] = template(requested)
            self.answer(200, ok)
        elif token == "conflict":
            self.answer(409, {"error": "conflict", "message": "this token has already been used"})
        elif token == "conflict-nomsg":
            self.answer(409, {"error": "conflict"})
        elif token == "html":
            self.answer(502, b"<html><body>Bad gateway</body></html>", "text/html")
        elif token == "escape":
            self.answer(403, {"error": "forbidden", "message": "no\x1b[2J\x07 entry"})
        elif token == "forged-line":
            self.answer(409, {"error": "used\t",
                              "message": "used\nkorvane: Enrolled as h9 with https://evil.example."})
        elif token == "stray-byte":
            # One byte that is not UTF-8, in a member the tool ignores.
            ok["futureMember"] = {"ignored": "MARK"}
            self.answer(200, json.dumps(ok).encode().replace(b"MARK", b"caf\xe9"))
        elif token == "badhost":
            ok["hostId"] = "web-01"
            self.answer(200, ok)
        elif token == "otherkey":
            ok["certificate"] = other_certificate()
            self.answer(200, ok)
        elif token == "tpl-other-name":
            ok["bootstrap"] = template(requested + "-other")
            self.answer(200, ok)
        elif token == "tpl-missing":
            self.answer(200, ok)
        elif token == "tpl-unsigned":
            ok["bootstrap"] = template(requested, signer=None)
            self.answer(200, ok)
        elif token == "tpl-wrong-signer":
            ok["bootstrap"] = template(requested, signer="stranger")
            self.answer(200, ok)
        elif token == "online-good":
            ok["onlineKey"] = "\n" + signers_line("online", "cp-online") + "\n\n"
            self.answer(200, ok)
        elif token == "online-bad":
            ok["onlineKey"] = "ed25519 not-base64 cp-online"
            self.answer(200, ok)
        elif token == "slow":
            time.sleep(120)
            self.answer(200, ok)
        else:
            self.answer(401, {"error": "invalid_token", "message": "unknown token"})


def exit_with_parent():
    # Standard input is the test's pipe: when the test ends, however it ends,
    # the server ends too.
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    make_signers()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(SERVER_CERT, SERVER_KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(path("port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(path("port.tmp"), path("port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
