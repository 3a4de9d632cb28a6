#!/usr/bin/env python3
"""The helper's steps from its strace (helper-timer under the parts scenario: strace -f -b execve
-ttt -T). Prints one line: the helper's whole time; its start-up until it opens its run folder
(the dynamic loader and the libraries' set-up); each program it ran, from its spawn to its reaping
(a program left running, the LAN gate, counts its spawn only); its syncs of files written; its
netlink and D-Bus messages (a kernel that loads a module for a rule answers that rule's message
only once the module is in); its waits outside any program (D-Bus replies); and the rest (its own
work). Usage: trace-summary.py TRACE"""
import re
import sys

LINE = re.compile(r"^(\d+) +(\d+\.\d+) (.*?)(?: <(\d+\.\d+)>)?$")
CALL = re.compile(r"^(?:<\.\.\. )?(\w+)[( ](.*)$")
events = []
for raw in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = LINE.match(raw.rstrip("\n"))
    if not m:
        continue
    c = CALL.match(m.group(3))
    if c:
        events.append((m.group(1), float(m.group(2)), c.group(1), c.group(2), float(m.group(4) or 0)))
if not events:
    sys.exit("trace-summary: no trace")
root = events[0][0]
start = events[0][1]
end = max(when + took for _, when, _, _, took in events)
names, spawned, reaped = {}, {}, {}
for pid, when, call, args, took in events:
    if call == "execve" and pid != root and pid not in names:
        name = re.match(r'"([^"]*)"', args)
        names[pid] = name.group(1).rsplit("/", 1)[-1] if name else "?"
    if pid != root:
        continue
    result = re.search(r"= (\d+)$", args)
    if call in ("clone", "clone3", "vfork") and result:
        spawned[result.group(1)] = when
    elif call in ("wait4", "waitid") and result and result.group(1) in spawned:
        reaped.setdefault(result.group(1), when + took)
ran = sorted((spawned[pid], reaped.get(pid, spawned[pid]), names.get(pid, "?")) for pid in spawned)
def inside_program(when):
    return any(b <= when <= f for b, f, _ in ran)
mine = [e for e in events if e[0] == root]
first_own = next((when for _, when, call, args, _ in mine if call == "openat" and "vpn-orvane" in args), start)
syncs = sum(took for _, _, call, _, took in mine if call in ("fsync", "fdatasync"))
messages = sum(took for _, _, call, _, took in mine if call in ("sendmsg", "recvmsg", "sendto", "recvfrom"))
waits = sum(took for _, when, call, _, took in mine if call in ("ppoll", "poll") and not inside_program(when))
programs = sum(f - b for b, f, _ in ran)
total = end - start
ms = lambda seconds: f"{seconds * 1000:.0f}"
print(f"helper {ms(total)} ms: start-up {ms(first_own - start)}, programs {ms(programs)} "
      f"({', '.join(f'{name} {ms(f - b)}' for b, f, name in ran)}), syncs {ms(syncs)}, messages {ms(messages)}, "
      f"waits {ms(waits)}, the rest {ms(total - (first_own - start) - programs - syncs - messages - waits)}")
