#!/usr/bin/env bash
# Decoding and prefill speed of this runtime next to llama.cpp's on random-weight models of
# Qwen3-0.6B's shape (dense) and of the hybrid form of the same size (Qwen3.5's mix of
# gated delta-net linear-attention layers and full-attention layers), alternating the two engines run by run (A/B, then B/A) and reporting
# paired medians, with the 1-minute load average around each pair.
#
# usage (from the repository root, after building runtime-speed and make-test-model):
#   LLAMA_BENCH=/path/to/llama.cpp/build/bin/llama-bench \
#     apps/model-server/runtime/bench/side_by_side.sh
# llama.cpp is never part of this tree: build it from its public source in a folder of its
# own (cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLLAMA_CURL=OFF, then
# cmake --build build -j3 --target llama-bench). The GGUF files are written once with that
# tree's gguf-py (random_gguf.py beside this script): the dense ones with random weights of
# the same shape, the hybrid ones from this runtime's own hybrid model folders (the same
# weights stored again as Q4_0 / Q8_0), which needs an engine tree that knows the "qwen35"
# layout; with an older tree the hybrid rows have no llama.cpp column.
#
# Environment (all optional except LLAMA_BENCH for the comparison):
#   LLAMA_BENCH     llama.cpp's llama-bench program; without it only this runtime is measured.
#   LLAMA_GGUF_PY   the gguf-py folder of the same llama.cpp tree (default: found from
#                   LLAMA_BENCH's path, <tree>/gguf-py); needs python3-numpy.
#   PYTHON          the Python that has numpy (default /usr/bin/python3)
#   BUILD           this repository's build folder (default: build)
#   MODELS          where model folders and GGUF files are written once and kept
#                   (default: /tmp/fw-side-by-side)
#   ROUNDS          pairs per row (default 3)
#   LOAD_MOVE       a pair during which the 1-minute load average moved by more than this
#                   (its value just before the pair against just after) is dropped from the
#                   row's figures (default 1.0; "off" keeps every pair)
#   EXTRA_ROUNDS    pairs a row may take beyond ROUNDS to replace dropped ones (default
#                   ROUNDS): a row stops once it has ROUNDS kept pairs
#   THREADS         thread counts (default "1 8 16")
#   FORMS           "dense hybrid" (default)
#   BITS            "4 8" (default): 4-bit against Q4_0, 8-bit against Q8_0 (same bytes per weight)
#   WORK            "decode prefill" (default)
#   DECODE_TOKENS   tokens decoded per measurement (default 64)
#   PREFILL_TOKENS  prompt length of a prefill measurement (default 512)
#   TIMEOUT         seconds one llama.cpp run may take (default 300): on a busy host its
#                   threads can all wait on one that lost its core; such a run counts as
#                   "timed out" in the row and gives no ratio
#
#   SHAPES          model shapes of make-test-model (default "0.6b"; "0.6b 4b" adds the 4B-sized
#                   dense 4-bit model, ~2.2 GB, decoded only; its GGUF file, of random weights
#                   of the same shape, takes a few minutes to write)
#
# Output: one markdown table, one row per form / bits / threads / work, with both engines'
# median tokens per second, the median of the per-pair ratios (ours / llama.cpp) and their range;
# each pair is taken back to back, A/B in one round and B/A in the next, and with llama.cpp a
# pair whose load moved (LOAD_MOVE) counts in neither engine's median nor the ratios (the
# ratios column lists it in brackets; when none is kept the row uses every pair and says so);
# a decode row also has the machine's read bandwidth at that thread count (runtime-speed --probe,
# measured in every round beside the two engines) and the share of the limit it sets that this
# runtime reaches: tok/s x bytes per token / bandwidth. Last come the pairs kept and dropped.
set -euo pipefail

BUILD=${BUILD:-build}
MODELS=${MODELS:-/tmp/fw-side-by-side}
ROUNDS=${ROUNDS:-3}
LOAD_MOVE=${LOAD_MOVE:-1.0}
EXTRA_ROUNDS=${EXTRA_ROUNDS:-$ROUNDS}
THREADS=${THREADS:-"1 8 16"}
FORMS=${FORMS:-"dense hybrid"}
BITS=${BITS:-"4 8"}
WORK=${WORK:-"decode prefill"}
DECODE_TOKENS=${DECODE_TOKENS:-64}
PREFILL_TOKENS=${PREFILL_TOKENS:-512}
TIMEOUT=${TIMEOUT:-300}
SHAPES=${SHAPES:-0.6b}
HERE=$(cd "$(dirname "$0")" && pwd)
RT=$BUILD/apps/model-server/runtime
SPEED=$RT/runtime-speed
MAKE=$RT/make-test-model

for p in "$SPEED" "$MAKE"; do
  [[ -x $p ]] || { echo "missing $p: build the runtime-speed and make-test-model targets" >&2; exit 2; }
done
LLAMA=${LLAMA_BENCH:-}
if [[ -n $LLAMA && ! -x $LLAMA ]]; then echo "LLAMA_BENCH=$LLAMA is not a program" >&2; exit 2; fi
if [[ -n $LLAMA ]]; then
  GGUF_PY=${LLAMA_GGUF_PY:-$(cd "$(dirname "$LLAMA")" && cd ../.. && pwd)/gguf-py}
  [[ -d $GGUF_PY/gguf ]] || { echo "no gguf-py at $GGUF_PY (set LLAMA_GGUF_PY)" >&2; exit 2; }
fi
mkdir -p "$MODELS"

# Model folders and files, written once.
# The 0.6B shape keeps its old names; others carry the shape in theirs.
suffix_of() { [[ $1 == 0.6b ]] || echo "-$1"; }
ours_dir() { echo "$MODELS/ours-$1-$2$(suffix_of "${3:-0.6b}")"; }
gguf_of() { echo "$MODELS/$1-q$2_0$(suffix_of "${3:-0.6b}").gguf"; }
# The cells: shape, form, bits (the 4B-sized model only dense 4-bit).
cells=()
for shape in $SHAPES; do
  for form in $FORMS; do
    for bits in $BITS; do
      [[ $shape == 4b && ( $form != dense || $bits != 4 ) ]] && continue
      cells+=("$shape $form $bits")
    done
  done
done
for cell in "${cells[@]}"; do
  read -r shape form bits <<<"$cell"
  {
    d=$(ours_dir "$form" "$bits" "$shape")
    if [[ ! -s $d/config.json ]]; then
      arch=qwen3; [[ $form == hybrid ]] && arch=qwen3_5_text
      rm -rf "$d"
      "$MAKE" "$d" --kind decision --shape "$shape" --bits "$bits" --arch "$arch" >&2
    fi
    g=$(gguf_of "$form" "$bits" "$shape")
    if [[ -n $LLAMA && ! -s $g ]]; then
      from=(--shape "$shape")
      if [[ $form == hybrid ]]; then
        # The engine tree must know the hybrid layout (older ones do not).
        if ! grep -q '"qwen35"' "$GGUF_PY/gguf/constants.py"; then
          echo "the gguf-py at $GGUF_PY has no qwen35 layout: hybrid rows without llama.cpp" >&2
          continue
        fi
        from=(--from "$d")
      fi
      echo "writing $g" >&2
      "${PYTHON:-/usr/bin/python3}" "$HERE/random_gguf.py" "$g.tmp" --bits "$bits" --gguf-py "$GGUF_PY" "${from[@]}" && mv "$g.tmp" "$g"
    fi
  }
done

load1() { cut -d' ' -f1 /proc/loadavg; }

# One measurement of this runtime: "tokens/s bytes-per-token" (the second only for decode).
run_ours() {  # dir threads work
  local flag=--decode n=$DECODE_TOKENS
  [[ $3 == prefill ]] && flag=--prefill n=$PREFILL_TOKENS
  # A run whose weights did not all land on huge pages (the machine short of free 2 MiB
  # blocks) can be half as fast at one thread: say so beside the table.
  "$SPEED" "$1" --threads "$2" "$flag" "$n" | awk -v dir="$1" -v t="$2" '
    /^tok_s/ {t_s = $2} /^bytes_per_tok/ {b = $2} /^huge_page_bytes/ {h = $2}
    END {
      if (b > 0 && h != "" && h < 0.8 * b)
        printf "warning: %s at %s threads ran with %.0f of %.0f MB on huge pages\n", dir, t, h / 1e6, b / 1e6 > "/dev/stderr"
      print t_s, b
    }'
}

# The machine's read bandwidth with that many threads, GB/s.
run_probe() { "$SPEED" --probe "$1" 2>/dev/null | awk '/^read_GB_s/ {print $2}'; }

# One measurement of llama.cpp (one repetition after its own warm-up): tokens per second.
run_llama() {  # gguf threads work
  local p=0 n=$DECODE_TOKENS
  [[ $3 == prefill ]] && p=$PREFILL_TOKENS n=0
  timeout "$TIMEOUT" "$LLAMA" -m "$1" -t "$2" -p "$p" -n "$n" -r 1 -o csv 2>/dev/null |
    awk -F, 'NR == 1 {for (i = 1; i <= NF; ++i) if ($i == "avg_ts") c = i} NR == 2 {gsub(/"/, "", $c); print $c}'
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "| shape | form | bits | threads | work | ours tok/s | llama.cpp tok/s | ours / llama.cpp (median of pairs) | pair ratios | probe GB/s | of limit | load | pairs kept | dropped (load moved > $LOAD_MOVE) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for cell in "${cells[@]}"; do
  read -r shape form bits <<<"$cell"
  dir=$(ours_dir "$form" "$bits" "$shape")
  g=$(gguf_of "$form" "$bits" "$shape")
  have_llama=0
  [[ -n $LLAMA && -s $g ]] && have_llama=1
  for work in $WORK; do
    [[ $shape == 4b && $work == prefill ]] && continue
    for t in $THREADS; do
      ours=() theirs=() ratios=() loads=() probes=() bpt="" timeouts=0
      # Every pair's figures, and whether its load held still.
      all_ours=() all_theirs=() all_ratios=() kept=0 dropped=0 dropped_ratios=()
      for ((r = 0; r < ROUNDS + EXTRA_ROUNDS && (r < ROUNDS || (have_llama && kept < ROUNDS)); ++r)); do
        l0=$(load1)
        loads+=("$l0")
        if ((have_llama && r % 2 == 1)); then
          b=$(run_llama "$g" "$t" "$work" || true); a=$(run_ours "$dir" "$t" "$work")
        else
          a=$(run_ours "$dir" "$t" "$work")
          b=""; ((have_llama)) && b=$(run_llama "$g" "$t" "$work" || true)
        fi
        l1=$(load1)
        read -r a bpt <<<"$a"
        [[ $work == decode ]] && probes+=("$(run_probe "$t")")
        all_ours+=("$a")
        moved=0
        if ((have_llama)) && [[ $LOAD_MOVE != off ]]; then
          moved=$(awk -v x="$l0" -v y="$l1" -v m="$LOAD_MOVE" 'BEGIN {d = y - x; if (d < 0) d = -d; print (d > m) ? 1 : 0}')
        fi
        if [[ -n $b ]]; then
          ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", a / b}')
          all_theirs+=("$b")
          all_ratios+=("$ratio")
          if ((moved)); then
            dropped_ratios+=("[$ratio]")
          else
            theirs+=("$b") ratios+=("$ratio") ours+=("$a")
          fi
        elif ((have_llama)); then
          timeouts=$((timeouts + 1))
          ((moved)) || ours+=("$a")
        else
          ours+=("$a")
        fi
        if ((moved)); then dropped=$((dropped + 1)); else kept=$((kept + 1)); fi
      done
      none_kept=0
      if ((have_llama && kept == 0)); then
        none_kept=1 ours=("${all_ours[@]}") theirs=("${all_theirs[@]}") ratios=("${all_ratios[@]}")
      fi
      loads+=("$(load1)")
      om=$(printf '%s\n' "${ours[@]}" | median)
      if ((${#theirs[@]})); then
        lm=$(printf '%s\n' "${theirs[@]}" | median)
        rm_=$(printf '%s\n' "${ratios[@]}" | median | awk '{printf "%.2f", $1}')
        rr=$(printf '%s\n' "${ratios[@]}" | sort -g | paste -sd' ')
        ((none_kept || ! ${#dropped_ratios[@]})) || rr="$rr ${dropped_ratios[*]}"
      else
        lm="—" rm_="—" rr="—"
      fi
      ((timeouts)) && rr="$rr ($timeouts timed out)"
      pm="—" pct="—"
      if ((${#probes[@]})) && [[ -n $bpt ]]; then
        pm=$(printf '%s\n' "${probes[@]}" | median | awk '{printf "%.1f", $1}')
        pct=$(awk -v t="$om" -v b="$bpt" -v p="$pm" 'BEGIN {printf "%.0f %%", 100 * t * b / (p * 1e9)}')
      fi
      lr=$(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd'-')
      kd="$kept of $((kept + dropped))" dd=$dropped
      ((have_llama)) || kd="—" dd="—"
      ((none_kept)) && kd="none: every pair used"
      printf '| %s | %s | %s | %s | %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$shape" "$form" "$bits" "$t" \
        "$work$([[ $work == prefill ]] && echo " $PREFILL_TOKENS")" "$om" \
        "$([[ $lm == — ]] && echo — || printf '%.1f' "$lm")" "$rm_" "$rr" "$pm" "$pct" "$lr" "$kd" "$dd"
    done
  done
done
