#!/usr/bin/env bash
# Device code check of the CUDA build: compiles every library source as the
# build does (relocatable device code) with ptxas reporting on, reads the
# SASS relocations with cuobjdump, and prints for every library kernel its
# registers, stack frame, spill stores and loads, and the functions it calls
# out of line. Fails when a kernel spills, has a stack frame, or calls one of
# the library's own functions out of line. One stack frame is accepted: the
# float sine/cosine argument reduction for huge arguments, which the device
# math library inlines with a small local table (the kernel then refers to
# __cudart_i2opi_f); the library's draws never reach it, their arguments
# lie in [0, 2 pi], but the compiler cannot know that.
#
#   check_device_code.sh NVCC ARCH SRC_DIR WORK_DIR
# Exit 77 (skipped) when cuobjdump is neither installed nor obtainable.
set -u
nvcc=$1 arch=$2 src=$3 work=$4
gen=${5:-$3}  # generated headers (the version header) of the build tree
mkdir -p "$work"

find_tool() {
  local name=$1
  for cand in "$(dirname "$nvcc")/$name" "$(command -v "$name" 2>/dev/null)" "$work/tools/nvidia/cu13/bin/$name"; do
    [ -n "$cand" ] && [ -x "$cand" ] && { echo "$cand"; return 0; }
  done
  return 1
}

# cuobjdump and nvdisasm ship in PyPI wheels when the toolkit lacks them.
if ! find_tool cuobjdump >/dev/null || ! find_tool nvdisasm >/dev/null; then
  if command -v python3 >/dev/null; then
    dl=$(mktemp -d)
    python3 -m pip download -q --no-deps -d "$dl" "nvidia-cuda-cuobjdump>=13,<14" "nvidia-cuda-nvdisasm>=13,<14" \
      >/dev/null 2>&1 &&
      python3 - "$dl" "$work/tools" <<'PY'
import glob, os, stat, sys, zipfile
for w in glob.glob(os.path.join(sys.argv[1], "*.whl")):
    zipfile.ZipFile(w).extractall(sys.argv[2])
for f in glob.glob(os.path.join(sys.argv[2], "nvidia", "cu13", "bin", "*")):
    os.chmod(f, os.stat(f).st_mode | stat.S_IXUSR)
PY
    rm -rf "$dl"
  fi
fi
cuobjdump=$(find_tool cuobjdump) || { echo "cuobjdump not available: device code check skipped"; exit 77; }
nvdisasm=$(find_tool nvdisasm) || { echo "nvdisasm not available: device code check skipped"; exit 77; }
export NVDISASM_PATH=$(dirname "$nvdisasm")
demangle() { if command -v c++filt >/dev/null; then c++filt; else cat; fi; }

status=0
printf '%-64s %5s %6s %7s %7s  %s\n' kernel regs stack spill_st spill_ld "calls out of line"
for cu in "$src"/*.cu; do
  base=$(basename "$cu" .cu)
  [ "$base" = main ] && continue
  obj="$work/$base.o"
  if ! "$nvcc" -std=c++17 -arch="sm_$arch" -rdc=true -c -Xptxas -v -Wno-deprecated-gpu-targets -I"$src" -I"$gen" "$cu" \
      -o "$obj" 2>"$work/$base.ptxas"; then
    cat "$work/$base.ptxas"
    echo "FAIL: $base.cu does not compile"
    status=1
    continue
  fi
  grep -q "Compiling entry function" "$work/$base.ptxas" || continue
  "$cuobjdump" -elf "$obj" >"$work/$base.elf" 2>/dev/null
  # Per entry: registers, stack, spills (ptxas) and call targets and tables
  # (relocations of the kernel's text section).
  awk -v elf="$work/$base.elf" '
    /Compiling entry function/ { match($0, /\x27[^\x27]+\x27/); k = substr($0, RSTART + 1, RLENGTH - 2); entry[k] = 1; order[n++] = k; cur = k; next }
    /Function properties for/ { cur = $NF; next }
    /bytes stack frame/ { if (cur in entry) { stack[cur] = $1; st[cur] = $5; ld[cur] = $9 } next }
    /Used [0-9]+ registers/ { if (cur in entry) { match($0, /Used [0-9]+/); regs[cur] = substr($0, RSTART + 5, RLENGTH - 5) } next }
    END {
      while ((getline line < elf) > 0) {
        if (line ~ /^\.section \.rel\.text\./) { sec = line; sub(/^\.section \.rel\.text\./, "", sec); sub(/[ \t].*/, "", sec); continue }
        if (line ~ /^\.section/) { sec = ""; continue }
        if (sec == "") continue
        split(line, f, /[ \t]+/)
        if (line ~ /R_CUDA_ABS47_34/) calls[sec] = calls[sec] " " f[2]
        if (line ~ /__cudart_i2opi_f/) trig[sec] = 1
      }
      for (i = 0; i < n; ++i) { k = order[i]; print k "\t" regs[k] "\t" stack[k] "\t" st[k] "\t" ld[k] "\t" (k in trig) "\t" calls[k] }
    }' "$work/$base.ptxas" >"$work/$base.kernels"
  while IFS=$'\t' read -r k regs stack st ld trig calls; do
    name=$(echo "$k" | demangle)
    shown=$(for c in $calls; do echo "$c" | demangle; done | sort -u | tr '\n' ' ')
    printf '%-64s %5s %6s %7s %7s  %s\n' "${name:0:64}" "$regs" "$stack" "$st" "$ld" "${shown:-none}"
    if [ "$st" != 0 ] || [ "$ld" != 0 ]; then echo "  FAIL: spills"; status=1; fi
    if [ "$stack" != 0 ]; then
      if [ "$trig" = 1 ] && [ "$stack" -le 32 ]; then
        echo "  accepted: the stack frame of the inlined float sin/cos reduction for huge arguments"
      else
        echo "  FAIL: stack frame"
        status=1
      fi
    fi
    for c in $calls; do
      case "$c" in *kelcuda*) echo "  FAIL: calls the library function $(echo "$c" | demangle) out of line"; status=1 ;; esac
    done
  done <"$work/$base.kernels"
done
[ $status = 0 ] && echo "device code check: no spills, no unexpected stack frames, no library calls out of line"
exit $status
