#!/usr/bin/env bash
# Device code check of the CUDA build: compiles every library source as the
# build does (relocatable device code) with ptxas reporting on, reads the
# SASS relocations with cuobjdump, and prints for every library kernel its
# registers, stack frame, spill stores and loads, and the functions it calls
# out of line.
#
# A kernel fails on a spill, and on any stack frame or out-of-line call
# that is not one of its known cold-path items below. Those are the device
# math library's slow paths for arguments the library's kernels do not
# pass in practice (huge sine/cosine arguments, square roots of subnormal
# or special values): the compiler keeps them, out of the hot loop. Every
# known item found is reported and counted per kernel; one listed but no
# longer found is reported too, so the list can shrink.
#
# Kernels named in `strict_kernels` must have none at all: no stack frame
# and no out-of-line call, whatever the list of known items says.
#
# Then count_sass.sh holds the Philox fill kernels to their recorded
# instructions per element and to cuRAND's.
#
#   check_device_code.sh NVCC ARCH SRC_DIR WORK_DIR
# Exit 77 (skipped) when cuobjdump is neither installed nor obtainable.
set -u
nvcc=$1 arch=$2 src=$3 work=$4
gen=${5:-$3}  # generated headers (the version header) of the build tree
mkdir -p "$work"

# Known cold-path items: "kernel|item|why". A kernel is its demangled name
# without return type and parameters; an item is "frame<=N" (a stack frame
# of at most N bytes) or "call NAME" (an out-of-line call of NAME).
known_cold=(
  "kelcuda::dbuff_rand_dpr32n_kf|frame<=32|local table of the float sin/cos reduction for huge arguments"
  "kelcuda::dbuff_rand_dpr32n_kf|call __cuda_sm20_sqrt_rn_f32_slowpath|float sqrt of subnormal or special values"
  "kelcuda::random::dbuff_randnf_kf|frame<=32|local table of the float sin/cos reduction for huge arguments"
  "kelcuda::random::dbuff_randnf_kf|call __cuda_sm20_sqrt_rn_f32_slowpath|float sqrt of subnormal or special values"
  "kelcuda::random::dbuff_randn_kf|call __internal_trig_reduction_slowpathd|double sin/cos reduction for huge arguments"
  "kelcuda::random::dbuff_randn_kf|call __cuda_sm20_dsqrt_rn_f64_mediumpath_v1|double sqrt outside the fast range"
  "kelcuda::dbuff_sum_exact_kf<double>|frame<=544|the thread's exact accumulator: digits indexed by exponent, in local memory by design"
  "kelcuda::dbuff_sum_exact_kf<float>|frame<=88|the thread's exact accumulator: digits indexed by exponent, in local memory by design"
)

# Kernels that must have no stack frame and no out-of-line call at all.
strict_kernels=(
  "kelcuda::random::dbuff_philox_u32_kf"
  "kelcuda::random::dbuff_philox_uniformf_kf"
  "kelcuda::random::dbuff_philox_normalf_kf"
  "kelcuda::random::dbuff_philox_uniform_kf"
  "kelcuda::random::dbuff_philox_normal_kf"
  "kelcuda::random::dbuff_philox_int_kf"
  "kelcuda::dbuff_sum_kf<float>"
  "kelcuda::dbuff_sum_kf<double>"
  "kelcuda::dbuff_sum_kf<int>"
  "kelcuda::dbuff_minmax_kf<float>"
  "kelcuda::dbuff_minmax_kf<double>"
  "kelcuda::dbuff_minmax_kf<int>"
)

# The reductions keep this many loads in flight per loop iteration: the
# longest run of global loads between two branches of their SASS.
reduction_loads=8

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
kernel_key() { sed -e 's/^void //' -e 's/(.*$//'; }  # demangled name without return type and parameters
is_strict() {
  local k
  for k in "${strict_kernels[@]}"; do [ "$k" = "$1" ] && return 0; done
  return 1
}
# known_item KEY KIND VALUE: the why of a known item of the kernel, or fails.
known_item() {
  local e kk item why
  for e in "${known_cold[@]}"; do
    IFS='|' read -r kk item why <<<"$e"
    [ "$kk" = "$1" ] || continue
    case $2 in
      frame) case $item in "frame<="*) [ "$3" -le "${item#frame<=}" ] && { echo "$why"; return 0; } ;; esac ;;
      call) [ "$item" = "call $3" ] && { echo "$why"; return 0; } ;;
    esac
  done
  return 1
}
seen_items=() seen_kernels=() known_total=0 known_kernels=0
printf '%-64s %5s %6s %7s %7s  %s\n' kernel regs stack spill_st spill_ld "calls out of line"
for cu in "$src"/*.cu; do
  base=$(basename "$cu" .cu)
  [ "$base" = main ] && continue
  # Host code only (no kernels), and it needs MPI's headers.
  [ "$base" = kelcumpi ] && continue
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
  # Per entry: registers, stack, spills (ptxas) and call targets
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
      }
      for (i = 0; i < n; ++i) { k = order[i]; print k "\t" regs[k] "\t" stack[k] "\t" st[k] "\t" ld[k] "\t" calls[k] }
    }' "$work/$base.ptxas" >"$work/$base.kernels"
  while IFS=$'\t' read -r k regs stack st ld calls; do
    name=$(echo "$k" | demangle)
    key=$(echo "$name" | kernel_key)
    calls=$(for c in $calls; do echo "$c"; done | sort -u | tr '\n' ' ')
    shown=$(for c in $calls; do echo "$c" | demangle; done | tr '\n' ' ')
    printf '%-64s %5s %6s %7s %7s  %s\n' "${name:0:64}" "$regs" "$stack" "$st" "$ld" "${shown:-none}"
    seen_kernels+=("$key")
    strict=0
    is_strict "$key" && strict=1
    found=0
    if [ "$st" != 0 ] || [ "$ld" != 0 ]; then echo "  FAIL: spills"; status=1; fi
    if [ "$stack" != 0 ]; then
      if [ $strict = 0 ] && why=$(known_item "$key" frame "$stack"); then
        echo "  known cold path: $stack-byte stack frame ($why)"
        found=$((found + 1)) seen_items+=("$key|frame")
      else
        echo "  FAIL: $stack-byte stack frame$([ $strict = 1 ] && echo ' in a kernel that must have none')"
        status=1
      fi
    fi
    for c in $calls; do
      if [ $strict = 0 ] && why=$(known_item "$key" call "$c"); then
        echo "  known cold path: calls $c out of line ($why)"
        found=$((found + 1)) seen_items+=("$key|call $c")
      else
        echo "  FAIL: calls $(echo "$c" | demangle) out of line$([ $strict = 1 ] && echo ' in a kernel that must have none')"
        status=1
      fi
    done
    if [ $found -gt 0 ]; then
      echo "  $found known cold-path item(s)"
      known_total=$((known_total + found)) known_kernels=$((known_kernels + 1))
    fi
  done <"$work/$base.kernels"
  if [ "$base" = kelcuarray_dops ]; then
    while read -r fn n; do
      echo "$(echo "$fn" | demangle): $n loads in flight per loop iteration"
      [ "$n" -ge $reduction_loads ] || { echo "  FAIL: fewer than $reduction_loads"; status=1; }
    done < <("$cuobjdump" -sass "$obj" 2>/dev/null | awk '
      /Function : / { fn = $3; run = 0; next }
      fn ~ /dbuff_(sum|minmax)_kf/ {
        if ($0 ~ /LDG/) { run++; if (run > best[fn]) best[fn] = run }
        if ($0 ~ /BRA|EXIT/) run = 0
      }
      END { for (f in best) print f, best[f] }' | sort)
  fi
done

# Strict kernels that were not built, and known items no longer found.
for k in "${strict_kernels[@]}"; do
  printf '%s\n' "${seen_kernels[@]}" | grep -qxF "$k" || { echo "FAIL: kernel $k (must have no stack frame or call) not found"; status=1; }
done
for e in "${known_cold[@]}"; do
  IFS='|' read -r kk item why <<<"$e"
  is_strict "$kk" && continue
  case $item in frame*) tag="$kk|frame" ;; *) tag="$kk|$item" ;; esac
  printf '%s\n' "${seen_items[@]}" | grep -qxF "$tag" || echo "note: known item '$item' of $kk no longer found"
done
echo "known cold-path items: $known_total in $known_kernels kernel(s); strict kernels: ${#strict_kernels[@]}"
[ $status = 0 ] && echo "device code check: no spills, no stack frames or out-of-line calls but the known cold-path items"

# The Philox fills' instructions per element against their recorded counts
# and cuRAND's kernels (skipped without python3 or libcurand.so).
bash "$(dirname "$0")/count_sass.sh" "$nvcc" "$src" "$work/sass" "$gen" "$cuobjdump"
rc=$?
[ $rc = 0 ] || [ $rc = 77 ] || status=1
exit $status
