#!/usr/bin/env python3
"""Drives the desktop lab's VM from the host: its root shell on the serial line and QMP.

Usage:
  vmctl.py login SERIAL SECONDS          wait until root's shell on the serial line answers
  vmctl.py run SERIAL SECONDS COMMAND    run one shell line there; print its output, exit with
                                         its status (124 when it did not end in time)
  vmctl.py qmp QMP COMMAND [JSON]        one QMP command; prints its return value as JSON
  vmctl.py status QMP STATUS SECONDS     wait until QMP's query-status says STATUS
"""

import json
import os
import re
import socket
import sys
import time


def connect(path: str, seconds: float) -> socket.socket:
    deadline = time.monotonic() + seconds
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def read_until(sock: socket.socket, pattern: re.Pattern, seconds: float, send_every=None, nudge=b""):
    """Reads until PATTERN matches what came; returns (match, text) or (None, text)."""
    deadline = time.monotonic() + seconds
    text = ""
    last_nudge = time.monotonic()
    while time.monotonic() < deadline:
        sock.settimeout(0.2)
        try:
            chunk = sock.recv(65536)
            if not chunk:
                break
            text += chunk.decode("utf-8", "replace").replace("\r", "")
        except socket.timeout:
            pass
        found = pattern.search(text)
        if found:
            return found, text
        if send_every and time.monotonic() - last_nudge > send_every:
            sock.sendall(nudge)
            last_nudge = time.monotonic()
    return None, text


def login(path: str, seconds: float) -> int:
    sock = connect(path, seconds)
    # The control line: no echo, no prompt, no kernel messages between the lines.
    line = b"\nstty -echo; export PS1= PS2= TERM=dumb; dmesg -n 1; echo __READY_$((6*7))\n"
    sock.sendall(line)
    found, text = read_until(sock, re.compile(r"__READY_42"), seconds, send_every=5, nudge=line)
    if not found:
        sys.stderr.write("vmctl: no shell on the serial line; last output:\n" + text[-2000:] + "\n")
        return 1
    return 0


def run(path: str, seconds: float, command: str) -> int:
    sock = connect(path, 30)
    tag = "%d%d" % (os.getpid(), time.monotonic_ns() % 1000000)
    # One line, the command's input closed: what it would read of the line after it (apt and
    # dpkg do) would be the end marker.
    sock.sendall(f"echo __S{tag}; ( {command} ) </dev/null; echo __E{tag}_$?\n".encode())
    found, text = read_until(sock, re.compile(rf"^__S{tag}\n(.*?)^__E{tag}_(\d+)\n", re.S | re.M), seconds)
    if not found:
        sock.sendall(b"\x03\n")
        start = text.find(f"__S{tag}\n")
        sys.stdout.write(text[start:] if start >= 0 else text)
        sys.stderr.write(f"vmctl: the command did not end in {seconds:g} s\n")
        return 124
    sys.stdout.write(found.group(1))
    return int(found.group(2))


class Qmp:
    def __init__(self, path: str):
        self.sock = connect(path, 30)
        self.buffer = b""
        self.receive()  # the greeting
        self.command("qmp_capabilities")

    def receive(self) -> dict:
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("QMP closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name: str, arguments=None):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            answer = self.receive()
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise RuntimeError(answer["error"].get("desc", str(answer["error"])))


def main() -> int:
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    if what == "login" and len(sys.argv) == 4:
        return login(sys.argv[2], float(sys.argv[3]))
    if what == "run" and len(sys.argv) == 5:
        return run(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    if what == "qmp" and len(sys.argv) in (4, 5):
        arguments = json.loads(sys.argv[4]) if len(sys.argv) == 5 else None
        print(json.dumps(Qmp(sys.argv[2]).command(sys.argv[3], arguments)))
        return 0
    if what == "status" and len(sys.argv) == 5:
        qmp = Qmp(sys.argv[2])
        deadline = time.monotonic() + float(sys.argv[4])
        while time.monotonic() < deadline:
            if qmp.command("query-status")["status"] == sys.argv[3]:
                return 0
            time.sleep(0.2)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
