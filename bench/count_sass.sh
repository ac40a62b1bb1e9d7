#!/usr/bin/env bash
# SASS instructions per element in the loop body of the six Philox fill
# kernels and of cuRAND's own Philox generate kernels, side by side, at
# sm_80 (the counts below are recorded there).
#
# A kernel's loop is the backward branch whose body holds its widest global
# store; its count is the shortest path through that body from the loop
# head to the back branch among those that do all its stores (the
# iteration with no slow path and no carry), every instruction counted
# once, BSSY/BSYNC included. Elements per
# iteration are the store bytes on that path over the element size. Of
# cuRAND's two variants of a kernel the one with fewer counts.
#
# Fails when one of ours goes over its recorded count, or over cuRAND's
# kernel of the same kind where it is held to it (see below).
#
#   count_sass.sh NVCC SRC_DIR WORK_DIR [GEN_DIR] [CUOBJDUMP]
# Exit 77 (skipped) without cuobjdump, python3, c++filt or libcurand.so.
set -u
nvcc=$1 src=$2 work=$3
gen=${4:-$2}
cuobjdump=${5:-$(command -v cuobjdump 2>/dev/null || true)}
arch=80
mkdir -p "$work"
[ -n "$cuobjdump" ] && [ -x "$cuobjdump" ] || { echo "cuobjdump not available: SASS count skipped"; exit 77; }
for t in python3 c++filt; do
  command -v $t >/dev/null || { echo "$t not available: SASS count skipped"; exit 77; }
done
root=$(cd "$(dirname "$nvcc")/.." && pwd)
curand=
for c in "$root/lib64/libcurand.so" "$root/targets/x86_64-linux/lib/libcurand.so" "$root/lib/libcurand.so"; do
  [ -f "$c" ] && { curand=$c; break; }
done
[ -n "$curand" ] || { echo "libcurand.so not found: SASS count skipped"; exit 77; }

# Recorded counts: "kind|element bytes|our kernel|instructions per element
# at most|cuRAND kernel (a pattern of its demangled name)|its element
# bytes|held to it (1) or not (0)|its count as recorded (CUDA 13.0; a
# toolkit that differs gets a note)". The int fill has no cuRAND kernel: it
# is held to cuRAND's double uniform, which draws the same two words per
# value. The normal fills compute the library's own log, square root and
# sin/cos with one rounding per step (the host and the device give the same
# bits), where cuRAND uses the device's approximate units: they keep their
# own recorded counts.
kinds=(
  "u32|4|dbuff_philox_u32_kf|14.25|gen_sequenced_Philox<.*uint4, int, .*curand_state_philox|4|1|17.00"
  "uniformf|4|dbuff_philox_uniformf_kf|16.50|gen_sequenced_Philox<.*float4, int, .*curand_uniform_noargs_philox|4|1|19.25"
  "uniform|8|dbuff_philox_uniform_kf|35.25|gen_sequenced_Philox<.*double4, int, .*curand_uniform_double_noargs4|8|1|36.75"
  "normalf|4|dbuff_philox_normalf_kf|60.00|gen_sequenced_Philox<.*float4, normal_args_st, .*curand_normal_scaled4_philox|4|0|41.25"
  "normal|8|dbuff_philox_normal_kf|94.25|gen_sequenced_Philox<.*double4, normal_args_double_st, .*curand_normal_scaled4_double|8|0|83.00"
  "int|4|dbuff_philox_int_kf|30.75|gen_sequenced_Philox<.*double4, int, .*curand_uniform_double_noargs4|8|1|36.75"
)

"$nvcc" -std=c++17 -arch=sm_$arch -rdc=true -c -Wno-deprecated-gpu-targets -I"$src" -I"$gen" "$src/kelcuphilox.cu" \
  -o "$work/kelcuphilox.o" || { echo "FAIL: kelcuphilox.cu does not compile"; exit 1; }
"$cuobjdump" -sass "$work/kelcuphilox.o" >"$work/ours.sass" 2>/dev/null
rm -rf "$work/curand" && mkdir -p "$work/curand"
(cd "$work/curand" && "$cuobjdump" -xelf all "$curand" >/dev/null 2>&1)
: >"$work/theirs.sass"
for f in "$work"/curand/*.sm_$arch.cubin; do
  [ -f "$f" ] || continue
  "$cuobjdump" -sass "$f" 2>/dev/null | grep -q 'gen_sequenced_Philox' && "$cuobjdump" -sass "$f" >>"$work/theirs.sass"
done
rm -rf "$work/curand"

printf '%s\n' "${kinds[@]}" >"$work/kinds"
python3 - "$work/ours.sass" "$work/theirs.sass" "$work/kinds" <<'PY'
import re, subprocess, sys

def functions(path):
    fns, name = {}, None
    for line in open(path):
        m = re.search(r"Function : (\S+)", line)
        if m:
            name = m.group(1)
            fns[name] = []
            continue
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+(.*?)\s*;", line)
        if m and name:
            fns[name].append((int(m.group(1), 16), m.group(2)))
    out = subprocess.run(["c++filt"], input="\n".join(fns), capture_output=True, text=True).stdout.split("\n")
    return {d: fns[n] for n, d in zip(fns, out)}

def store_bytes(text):
    m = re.search(r"\bSTG\.E(?:\.(\d+)|\.U8|\.U16|\.S8|\.S16)?(?:\.\w+)*\s", text + " ")
    if not m:
        return 0
    if m.group(1):
        return int(m.group(1)) // 8
    return 1 if "8" in text.split()[0] else (2 if "16" in text.split()[0] else 4)

def loop_count(code):
    idx = {a: i for i, (a, _) in enumerate(code)}
    best = None
    for i, (a, t) in enumerate(code):
        m = re.search(r"\bBRA\s+(?:`\(\S+\)\s*)?0x([0-9a-f]+)", t)
        if not m or int(m.group(1), 16) > a or int(m.group(1), 16) not in idx:
            continue
        h = idx[int(m.group(1), 16)]
        width = max(store_bytes(code[j][1]) for j in range(h, i + 1))
        if width and (best is None or width > best[0] or (width == best[0] and i - h > best[2] - best[1])):
            best = (width, h, i)
    if best is None:
        return None
    _, h, e = best
    # Forward edges only (the back branch ends the path): the path in
    # address order that stores the most bytes, the shortest of those.
    best_at = {h: (0, 1)}  # node: (-bytes stored, instructions)
    for i in range(h, e):
        if i not in best_at:
            continue
        t = code[i][1]
        pred = t.startswith("@")
        op = t.split()[1] if pred else t.split()[0]
        succ = []
        m = re.search(r"\bBRA\s+(?:`\(\S+\)\s*)?0x([0-9a-f]+)", t)
        if m:
            tgt = idx.get(int(m.group(1), 16))
            if tgt is not None and i < tgt <= e:
                succ.append(tgt)
        if not (op.startswith("BRA") and not pred) and not op.startswith("EXIT") and not op.startswith("RET"):
            succ.append(i + 1)
        for s in succ:
            cand = (best_at[i][0] - store_bytes(code[s][1]), best_at[i][1] + 1)
            if s not in best_at or cand < best_at[s]:
                best_at[s] = cand
    if e not in best_at:
        return None
    return best_at[e][1], -best_at[e][0] + store_bytes(code[h][1])

ours, theirs = functions(sys.argv[1]), functions(sys.argv[2])
status = 0
print("%-9s %26s %26s %8s" % ("fill", "ours: instr/iter elems per", "cuRAND: instr/iter elems per", "recorded"))
for row in open(sys.argv[3]).read().split("\n"):
    if not row:
        continue
    kind, esize, kernel, limit, pattern, asize, held, theirs_then = row.split("|")
    asize, held = int(asize), held == "1"
    esize, limit = int(esize), float(limit)
    mine = [c for n, c in ours.items() if re.search(r"::%s\(" % kernel, n)]
    r = loop_count(mine[0]) if mine else None
    if r is None:
        print("FAIL: %s: kernel or its loop not found" % kernel)
        status = 1
        continue
    per = r[0] / (r[1] / esize)
    anchors = []
    for n, c in theirs.items():
        if re.search(pattern, n) and "_polluted" not in n:
            a = loop_count(c)
            if a and a[1]:
                anchors.append((a[0] / (a[1] / asize), a))
    anchor = min(anchors) if anchors else None
    print("%-9s %12d %5d %7.2f   %12s %5s %7s %8.2f" % (
        kind, r[0], r[1] // esize, per,
        anchor[1][0] if anchor else "-", anchor[1][1] // asize if anchor else "-",
        "%.2f" % anchor[0] if anchor else "-", limit))
    if per > limit + 1e-9:
        print("  FAIL: %s over its recorded %.2f instructions per element" % (kernel, limit))
        status = 1
    if anchor and per > anchor[0] + 1e-9:
        print("  %s: %s over cuRAND's %.2f instructions per element" % ("FAIL" if held else "note", kernel, anchor[0]))
        status = 1 if held else status
    if not anchor:
        print("  FAIL: no cuRAND kernel matches %s" % pattern)
        status = 1
    elif abs(anchor[0] - float(theirs_then)) > 1e-9:
        print("  note: cuRAND's kernel counts %.2f here, %s when recorded" % (anchor[0], theirs_then))
sys.exit(status)
PY
