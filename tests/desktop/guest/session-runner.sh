#!/bin/bash
# Runs in the auto-logged-in tty1 session (the active seat0 session): each job that the lab's
# control line drops into the jobs folder runs here, so polkit sees it as the person at the
# machine. A job NAME.job becomes NAME.running, then NAME.out and NAME.rc.
jobs=/run/orvane-lab/session
while :; do
  for job in "$jobs"/*.job; do
    [ -e "$job" ] || continue
    base=${job%.job}
    mv "$job" "$base.running" 2>/dev/null || continue
    bash "$base.running" >"$base.out" 2>&1
    echo $? >"$base.rc.new"
    mv "$base.rc.new" "$base.rc"
  done
  sleep 0.05
done
