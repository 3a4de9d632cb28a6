#!/usr/bin/env python3
"""The helper's steps from its strace (helper-timer under the parts scenario: strace -f -ttt -T).
Prints one line: the helper's whole time; its start-up until it opens its run folder (the
dynamic loader and the libraries' set-up); each program it ran, with what that program ran in
turn folded in; its syncs of files written; its waits outside any program (D-Bus replies); its
netlink and D-Bus messages (a kernel that loads a module for a rule answers the rule's message
only once the module is in); and the rest (its own work). Usage: trace-summary.py TRACE"""
import re
import sys

LINE = re.compile(r"^(\d+) +(\d+\.\d+) (\w+)\((.*?)(?: <(\d+\.\d+)>)?$")
events = []
for raw in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = LINE.match(raw.rstrip("\n"))
    if m:
        events.append((m.group(1), float(m.group(2)), m.group(3), m.group(4), float(m.group(5) or 0)))
if not events:
    sys.exit("trace-summary: no trace")
root = events[0][0]
start, end = events[0][1], max(when + took for _, when, _, _, took in events)
began, finished, program = {}, {}, {}
for pid, when, call, args, took in events:
    if call == "execve" and pid not in began:
        began[pid] = when
        name = re.match(r'"([^"]*)"', args)
        program[pid] = name.group(1).rsplit("/", 1)[-1] if name else "?"
    elif call == "exit_group":
        finished[pid] = when
ran = []  # (began, finished, name) of what the helper ran itself
for pid in sorted((p for p in began if p != root), key=lambda p: began[p]):
    if not any(b <= began[pid] <= f for b, f, _ in ran):
        ran.append((began[pid], finished.get(pid, end), program[pid]))
def inside_program(when):
    return any(b <= when <= f for b, f, _ in ran)
mine = [e for e in events if e[0] == root]
first_own = next((when for _, when, call, args, _ in mine if call == "openat" and "vpn-orvane" in args), start)
syncs = sum(took for _, _, call, _, took in mine if call in ("fsync", "fdatasync"))
waits = sum(took for _, when, call, _, took in mine if call in ("ppoll", "poll") and not inside_program(when))
messages = sum(took for _, _, call, _, took in mine if call in ("sendmsg", "recvmsg", "sendto", "recvfrom"))
programs = sum(f - b for b, f, _ in ran)
total = end - start
ms = lambda seconds: f"{seconds * 1000:.0f}"
print(f"helper {ms(total)} ms: start-up {ms(first_own - start)}, programs {ms(programs)} "
      f"({', '.join(f'{name} {ms(f - b)}' for b, f, name in ran)}), syncs {ms(syncs)}, waits {ms(waits)}, "
      f"messages {ms(messages)}, the rest {ms(total - (first_own - start) - programs - syncs - waits - messages)}")
