#!/usr/bin/env python3
"""Counts the SASS instructions on the common path of a kernel's main loop:
from the target of the loop's backward branch to that branch, through the
fall-through side of every conditional branch (the finite-value side in the
exact sum) except those given with --take, following unconditional ones.

    cuobjdump -sass -fun KERNEL OBJ | python3 bench/sass_loop_count.py [--take ADDR,...]

The loop is the first backward conditional branch whose range holds the
first global load. --take lists branches (hex addresses) that the common
path takes, such as the skip over a carry pass that runs once in 2047
iterations. Prints the instructions and the global loads of one iteration.
"""
import re
import sys

take = set()
if len(sys.argv) > 2 and sys.argv[1] == "--take":
    take = {int(a, 16) for a in sys.argv[2].split(",")}
ins = []
for line in sys.stdin:
    m = re.match(r"\s+/\*([0-9a-f]+)\*/\s+(.*?)\s*;", line)
    if m:
        ins.append((int(m.group(1), 16), m.group(2)))
at = {a: i for i, (a, _) in enumerate(ins)}
first_load = next(a for a, t in ins if "LDG" in t)
head = back = None
for a, t in ins:
    m = re.search(r"BRA (0x[0-9a-f]+)", t)
    if m and t.startswith("@") and int(m.group(1), 16) <= first_load < a:
        head, back = int(m.group(1), 16), a
        break
if head is None:
    sys.exit("no loop found")
i, n, loads = at[head], 0, 0
while True:
    a, t = ins[i]
    n += 1
    loads += "LDG" in t
    if a == back:
        break
    m = re.search(r"BRA (0x[0-9a-f]+)", t)
    if m and (not t.startswith("@") or a in take):
        i = at[int(m.group(1), 16)]
    else:
        i += 1
    if n > len(ins):
        sys.exit("the path does not reach the backward branch")
print("loop 0x%x-0x%x: %d instructions, %d global loads per iteration" % (head, back, n, loads))
