#!/usr/bin/env python3
"""Runs a command on a terminal of its own and answers each password prompt there.

Usage: prompt_driver.py PASSWORD TRANSCRIPT COMMAND...

A text authentication agent (pkttyagent) asks on that terminal; this plays the person at it.
Prints the number of prompts answered on standard error as "prompts: N" and exits with the
command's status. The whole terminal output, the command's own included, goes to TRANSCRIPT.
"""

import os
import pty
import select
import sys
import termios
import time

# Bounds against a hang, so the test's cleanup always gets its turn; never a measure of speed.
LIMIT_SECONDS = 180


def wait_for_echo_off(fd: int, deadline: float) -> bool:
    """Waits until the terminal reads without echo; on Linux the master sees the terminal's modes."""
    while termios.tcgetattr(fd)[3] & termios.ECHO:
        if time.monotonic() > deadline:
            return False
        select.select([], [], [], 0.01)
    return True


def main() -> int:
    password, transcript_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(command[0], command)

    transcript = b""
    answered = 0  # bytes of the transcript already looked at for a prompt
    prompts = 0
    status = None
    deadline = time.monotonic() + LIMIT_SECONDS
    # Until the command ends: an agent it started may keep the terminal open after it.
    while status is None:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            sys.stderr.write("prompt_driver: the command did not end in time\n")
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            transcript += chunk
            if b"Password:" in transcript[answered:]:
                answered = len(transcript)
                prompts += 1
                # The agent discards pending input as it turns echo off: answer once it has.
                if not wait_for_echo_off(fd, deadline):
                    os.kill(pid, 9)
                    sys.stderr.write("prompt_driver: the terminal's echo never went off\n")
                else:
                    os.write(fd, password.encode() + b"\n")
        done, wait_status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = wait_status
    # What the command wrote last.
    while select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        transcript += chunk

    with open(transcript_path, "wb") as out:
        out.write(transcript)
    sys.stderr.write(f"prompts: {prompts}\n")
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) else 1


if __name__ == "__main__":
    sys.exit(main())
