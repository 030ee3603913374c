#!/usr/bin/env python3
"""Failing system calls injected into the built korvane's writing commands.

Usage: tests/faults/inject.py KORVANE [OCCURRENCES]

Each command of the table below runs once as it is, under strace, to find
how often it makes each of the calls in CALLS after its own start (the first
fcntl(0, F_GETFD), which main makes before anything else: everything before
it is the dynamic loader and the libraries' constructors, left alone). It
then runs again for each of the first OCCURRENCES (default: all of them) of
each call after that point, with that one occurrence failing with EIO, and each run is
judged:

- the status is 0 or 1, never a signal, never another status;
- status 1 comes with a message on standard error;
- status 0 comes with a whole result (the file or output checked as a
  consumer would read it: signatures verified, the key file opened);
- a result file is whole or absent, and no temporary file is left;
- an enrolment that fails after the control plane answered says that the
  token is spent.

Left out: getrandom (OpenSSL and libsodium abort by design when the random
source fails), read and the calls of the dynamic loader. Enrolment runs in a
private network namespace against tests/e2e/fake_control_plane.py, when this
runs as root and namespaces can be made; otherwise it is skipped, said so.

Prints one line per fault and a summary; exits 1 when a run was judged
wrong.
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CALLS = ["openat", "write", "fsync", "fdatasync", "rename", "renameat", "renameat2", "link", "linkat",
         "fchown", "fchownat", "fchmod", "mkdir", "mkdirat", "close"]
MARKER = re.compile(r"^fcntl\(0, F_GETFD\)")
PASS = b"fault injection passphrase\n"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 30

KORVANE = os.path.abspath(sys.argv[1])
OCCURRENCES = int(sys.argv[2]) if len(sys.argv) > 2 else sys.maxsize


class Hung(Exception):
    pass


def run(args, stdin=b"", stdout=subprocess.PIPE, cwd=None, check=False):
    # A session of its own, so a run that hangs ends whole: strace and the
    # program it traces.
    with subprocess.Popen(args, stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                          cwd=cwd, start_new_session=True) as child:
        try:
            out, err = child.communicate(stdin, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise Hung(" ".join(args))
        got = subprocess.CompletedProcess(args, child.returncode, out, err)
    if check and got.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(args), got.returncode,
                                                 got.stderr.decode(errors="replace")))
    return got


def korvane(*args, stdin=b"", check=True):
    return run([KORVANE, *args], stdin=stdin, check=check)


def leftovers(root, allowed):
    """Files under root, other than the allowed names, that a run left."""
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), root)
            if rel not in allowed:
                out.append(rel)
    return sorted(out)


class Fixtures:
    def __init__(self, work):
        self.work = work
        self.key = os.path.join(work, "ops.key")
        korvane("key", "generate", "--out", self.key, "--id", "ops", stdin=PASS + PASS)
        self.signers = os.path.join(work, "signers")
        line = korvane("key", "show", "--in", self.key).stdout
        with open(self.signers, "wb") as f:
            f.write(line)
        self.body = os.path.join(work, "body")
        with open(self.body, "w") as f:
            f.write("#cloud-config\nruncmd: [true]\n")
        self.hosts = os.path.join(work, "hosts")
        with open(self.hosts, "w") as f:
            f.write("web01\nweb02\nweb03\n")
        request = korvane("sign", "--yes", "--key", self.key, "--host", "web01", "--intent",
                          "host.reboot", stdin=PASS).stdout
        template = korvane("sign-template", "--yes", "--key", self.key, "--name", "web",
                           "--body", self.body, stdin=PASS).stdout
        self.signed = os.path.join(work, "signed")
        with open(self.signed, "wb") as f:
            f.write(request + template)
        self.verdicts = self.verify(self.signed)
        if self.verdicts.returncode != 0:
            raise RuntimeError("verify of the fixtures: %r" % self.verdicts)
        self.server = None

    def verify(self, path):
        return korvane("verify", "--signers", self.signers, "--in", path, check=False)

    def verifies(self, data, items):
        """data is items whole signed things that verify, one after another."""
        fd, path = tempfile.mkstemp(dir=self.work, prefix="check-")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        try:
            got = self.verify(path)
        finally:
            os.remove(path)
        return got.returncode == 0 and got.stdout.count(b"\n") == items


class ControlPlane:
    """tests/e2e/fake_control_plane.py on 127.0.0.1 of a private namespace."""

    def __init__(self, work):
        self.dir = os.path.join(work, "cp")
        os.mkdir(self.dir)
        p = lambda name: os.path.join(self.dir, name)
        openssl = lambda *a: run(["openssl", *a], check=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-subj",
                "/CN=fault injection CA", "-days", "1", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        openssl("req", *ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj",
                "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-copy_extensions", "copy", "-days", "1", "-out", p("server.pem"))
        self.ca = p("ca.pem")
        self.requests = p("requests.jsonl")
        self.child = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tests/e2e/fake_control_plane.py"), self.dir,
             p("ca.pem"), p("ca.key"), p("server.pem"), p("server.key")],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        for _ in range(300):
            if os.path.exists(p("port")):
                break
            time.sleep(0.1)
        with open(p("port")) as f:
            self.url = "https://127.0.0.1:" + f.read().strip()

    def answered(self):
        try:
            with open(self.requests) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def stop(self):
        self.child.stdin.close()
        self.child.wait(timeout=10)


# Each case: how to run it in a fresh directory, and how to judge a run.
class Case:
    def __init__(self, name, argv, stdin=b"", stdout="pipe", result=None, judge=None,
                 allowed=(), spends_token=False, other=None):
        self.name, self.argv, self.stdin, self.stdout = name, argv, stdin, stdout
        self.result, self.judge, self.allowed = result, judge, set(allowed)
        self.spends_token = spends_token
        # A status other than 0 and 1 the command gives by design, and the
        # start of its message.
        self.other = other or {}


def cases(fx, cp):
    key_ok = lambda d, out: run([KORVANE, "key", "show", "--in", os.path.join(d, "new.key")]
                                ).returncode == 0
    one_item = lambda d, out: fx.verifies(out, 1)
    three_items = lambda d, out: fx.verifies(out, 3)
    sign = ["sign", "--yes", "--key", fx.key, "--host", "web01", "--intent", "host.reboot"]
    # An unreadable body is a wrong command line.
    unreadable_body = {2: "korvane: reading the body: "}
    template = ["sign-template", "--yes", "--key", fx.key, "--name", "web", "--body", fx.body]
    out = [
        Case("key generate", lambda d: ["key", "generate", "--out", os.path.join(d, "new.key"),
                                        "--id", "ops"],
             PASS + PASS, result="new.key", judge=key_ok),
        Case("sign > file", lambda d: sign, PASS, "file", judge=one_item),
        Case("sign | pipe", lambda d: sign, PASS, "pipe", judge=one_item),
        Case("sign-template > file", lambda d: template, PASS, "file", judge=one_item,
             other=unreadable_body),
        Case("sign-template | pipe", lambda d: template, PASS, "pipe", judge=one_item,
             other=unreadable_body),
        Case("sign --hosts-file", lambda d: ["sign", "--yes", "--key", fx.key, "--hosts-file",
                                             fx.hosts, "--intent", "host.reboot"],
             PASS, "file", judge=three_items),
        Case("verify", lambda d: ["verify", "--signers", fx.signers, "--in", fx.signed],
             b"", "pipe", judge=lambda d, out: out == fx.verdicts.stdout),
    ]
    if cp is not None:
        state_files = ["agent.pem", "agent.json", "ca.crt"]

        def enrolled(d, out):
            state = os.path.join(d, "state")
            return all(os.path.exists(os.path.join(state, f)) for f in state_files) and \
                whole_state(state, cp)
        # The salt of the machine-id hash is optional: without it the hash is
        # left out, as a warning says.
        out.append(Case("enroll", lambda d: ["enroll", "--server", cp.url, "--token", "ok",
                                             "--ca", cp.ca, "--state-dir",
                                             os.path.join(d, "state"), "--hostname", "faulthost"],
                        b"", "pipe", judge=enrolled,
                        allowed=["state/" + f for f in state_files + ["machine-id-salt"]],
                        spends_token=True))
    return out


def whole_state(state, cp):
    """Every file enrolment left in state is whole."""
    p = lambda name: os.path.join(state, name)
    if os.path.exists(p("agent.pem")):
        for kind in ("x509", "pkey"):
            if run(["openssl", kind, "-in", p("agent.pem"), "-noout"]).returncode != 0:
                return False
    if os.path.exists(p("agent.json")):
        try:
            with open(p("agent.json")) as f:
                if json.load(f).get("hostId") != "e2ehost1":
                    return False
        except ValueError:
            return False
    if os.path.exists(p("ca.crt")):
        with open(p("ca.crt"), "rb") as f, open(cp.ca, "rb") as g:
            if f.read() != g.read():
                return False
    return True


def strace(call, when, log):
    args = ["strace", "-f", "-qq", "-o", log, "-e", "trace=%s,fcntl" % ",".join(CALLS)]
    if call is not None:
        args += ["-e", "inject=%s:error=EIO:when=%d" % (call, when)]
    return args


def execute(case, work, call=None, when=0):
    """Runs case in a fresh directory; (status, stdout, stderr, dir, strace log)."""
    d = tempfile.mkdtemp(dir=work)
    log = os.path.join(work, os.path.basename(d) + ".strace")
    args = strace(call, when, log) + [KORVANE, *case.argv(d)]
    if case.stdout == "file":
        with open(os.path.join(d, "stdout"), "wb") as sink:
            got = run(args, stdin=case.stdin, stdout=sink, cwd=d)
        with open(os.path.join(d, "stdout"), "rb") as f:
            out = f.read()
        os.remove(os.path.join(d, "stdout"))
    else:
        got = run(args, stdin=case.stdin, cwd=d)
        out = got.stdout
    return got.returncode, out, got.stderr.decode(errors="replace"), d, log


def occurrences(log):
    """Per call, how many the main thread made before its start and after."""
    before, after = {c: 0 for c in CALLS}, {c: 0 for c in CALLS}
    started = False
    main = None
    with open(log) as f:
        for line in f:
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip()
            if main is None:
                main = pid
            if pid != main:
                continue
            if not started and MARKER.match(rest):
                started = True
                continue
            name = rest.split("(", 1)[0]
            if name in before:
                (after if started else before)[name] += 1
    return before, after


def judge(case, fx, cp, status, out, err, d, answered_before):
    """The faults of one run: empty when it was right."""
    faults = []
    if status in case.other:
        if not err.startswith(case.other[status]):
            faults.append("status %d with another message" % status)
        status = 1
    elif status not in (0, 1):
        faults.append("status %d" % status)
    if status == 1 and not err.strip():
        faults.append("status 1 without a message")
    if status == 0 and not case.judge(d, out):
        faults.append("status 0 over a broken result")
    if status != 0:
        # A result put in place before a later step failed must be whole,
        # and the message must say where it is.
        if case.result and os.path.exists(os.path.join(d, case.result)) and \
                (not case.judge(d, out) or os.path.join(d, case.result) not in err):
            faults.append("a result file after a failure: %s" % case.result)
        if out and not case.judge(d, out) and case.stdout == "file" and \
                case.name != "sign --hosts-file":
            faults.append("a partial result on standard output")
        if out and case.name == "sign --hosts-file" and \
                (not out.endswith(b"\n") or not fx.verifies(out, out.count(b"\n"))):
            faults.append("signed lines printed before the failure that do not verify")
        if case.name == "verify" and not fx.verdicts.stdout.startswith(out):
            faults.append("verdicts that are no prefix of the right ones")
    allowed = set(case.allowed) | ({case.result} if case.result else set())
    if case.spends_token:
        # A failed enrolment may leave whole files; each one must be whole.
        if not whole_state(os.path.join(d, "state"), cp):
            faults.append("a partial file in the state directory")
        if status == 1 and cp.answered() > answered_before and "token is spent" not in err and \
                "Do not enrol again" not in err:
            faults.append("a failure after the control plane answered without the spent token")
    left = leftovers(d, allowed)
    if left:
        faults.append("left behind: %s" % ", ".join(left))
    return faults


def main():
    work = tempfile.mkdtemp(prefix="korvane-faults-")
    cp = None
    try:
        fx = Fixtures(work)
        if os.environ.get("KORVANE_FAULTS_NETNS") == "1":
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            cp = ControlPlane(work)
        else:
            print("fault injection: enrolment skipped: needs root and a private network "
                  "namespace", file=sys.stderr)
        all_cases = cases(fx, cp)
        plan = []
        for case in all_cases:
            status, out, err, d, log = execute(case, work)
            if status != 0 or not case.judge(d, out):
                raise RuntimeError("%s without injection: status %d: %s" % (case.name, status, err))
            before, after = occurrences(log)
            for call in CALLS:
                for j in range(1, min(after[call], OCCURRENCES) + 1):
                    plan.append((case, call, before[call] + j, j))
            shutil.rmtree(d)
            os.remove(log)

        enrol_lock = threading.Lock()

        def one(item):
            case, call, when, j = item
            try:
                if case.spends_token:
                    # The fake's record count tells whether the request was
                    # answered.
                    with enrol_lock:
                        answered = cp.answered()
                        status, out, err, d, log = execute(case, work, call, when)
                else:
                    answered = 0
                    status, out, err, d, log = execute(case, work, call, when)
            except Hung:
                return case.name, call, j, -1, "", ["did not end within %d s" % TIMEOUT]
            faults = judge(case, fx, cp, status, out, err, d, answered)
            shutil.rmtree(d, ignore_errors=True)
            os.remove(log)
            return case.name, call, j, status, err, faults

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(one, plan))
        failed = sum(1 for r in results if r[3] != 0)
        faults = [r for r in results if r[5]]
        for name, call, j, status, err, found in faults:
            print("FAULT %s, %s #%d failing: status %d: %s\n    stderr: %s" %
                  (name, call, j, status, "; ".join(found), err.strip().replace("\n", "\n    ")))
        per_case = {}
        for name, _, _, status, _, _ in results:
            n, f = per_case.get(name, (0, 0))
            per_case[name] = (n + 1, f + (status != 0))
        for name, (n, f) in per_case.items():
            print("  %-22s %3d injections, %3d failed the command" % (name, n, f))
        print("  left out: getrandom (the crypto libraries abort on it by design), read, and "
              "every call before main (the dynamic loader, the libraries' constructors)")
        print("fault injection: %d injections, %d failed the command, %d faults" %
              (len(results), failed, len(faults)))
        return 1 if faults else 0
    finally:
        if cp is not None:
            cp.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if os.environ.get("KORVANE_FAULTS_NETNS") is None:
        os.environ["KORVANE_FAULTS_NETNS"] = "0"
        if os.geteuid() == 0 and subprocess.run(["unshare", "--net", "true"]).returncode == 0:
            os.environ["KORVANE_FAULTS_NETNS"] = "1"
            os.execvp("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
