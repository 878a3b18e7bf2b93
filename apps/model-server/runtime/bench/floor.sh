#!/usr/bin/env bash
# The measured floor under the decode goals (shares of the read-bandwidth probe): for each
# model of the side-by-side script's folders and each thread count, in one process, round
# after round with the order of the measurements turned each round (runtime_floor_bench):
#   probe GB/s               runtime-speed --probe's figure (read_probe.h), the goals' divisor;
#   single matrix            this runtime's product kernel on the token's largest matrix,
#                            over distinct copies (512 MiB or more) so nothing stays in cache;
#   products, a phase each   every matrix of one token, each product its own phase of one
#                            parallel region (what the products cost with a phase end each);
#   products, one phase      the same products as one phase over all their rows (no phase end
#                            until the token's end: what no grouping of phases can beat);
#   whole token              the decoded token as runtime-speed --decode (and so the
#                            side-by-side script) measures it: tok/s x bytes per token;
# each as GB/s and, in brackets, its share of the probe of the same round; medians over the
# rounds, with the 1-minute load average's range over them.
#
# Reading it: a goal's share above "products, one phase" is above what this kernel streams
# on those very bytes with nothing else in the token; above "single matrix", above what it
# streams on any one matrix of the shape. The gap from "one phase" to "a phase each" is what
# phase ends as such cost at that thread count, and from there to "whole token" the rest of
# the forward pass. On a busy machine every figure but the probe falls (the probe keeps the
# best of its passes): read the rows of a quiet run (a low load column) only.
#
# usage (from the repository root, after building runtime_floor_bench and make-test-model):
#   apps/model-server/runtime/bench/floor.sh
# Environment (all optional):
#   BUILD           this repository's build folder (default: build)
#   MODELS          model folders, shared with side_by_side.sh (default /tmp/fw-side-by-side)
#   SHAPES          make-test-model shapes (default "0.6b 4b"; "tiny" for a smoke run)
#   FORMS           "dense" (default) or "dense hybrid"
#   BITS            "4" (default) or "4 8" (the 4b shape is dense 4-bit only)
#   THREADS         thread counts (default "1 8 16")
#   ROUNDS          rounds per model (default 5)
#   DECODE_TOKENS   timed tokens of the whole-token measurement (default 64)
#   QUIET_LOAD      wait before each model until the 1-minute load average is below this
#                   (default: no wait), for at most QUIET_WAIT seconds (default 600)
#   QUICK=1         small buffers and short measurements: figures that mean nothing (smoke)
set -euo pipefail

BUILD=${BUILD:-build}
MODELS=${MODELS:-/tmp/fw-side-by-side}
SHAPES=${SHAPES:-"0.6b 4b"}
FORMS=${FORMS:-dense}
BITS=${BITS:-4}
THREADS=${THREADS:-"1 8 16"}
ROUNDS=${ROUNDS:-5}
DECODE_TOKENS=${DECODE_TOKENS:-64}
QUIET_LOAD=${QUIET_LOAD:-}
QUIET_WAIT=${QUIET_WAIT:-600}
RT=$BUILD/apps/model-server/runtime
FLOOR=$RT/runtime_floor_bench
MAKE=$RT/make-test-model

for p in "$FLOOR" "$MAKE"; do
  [[ -x $p ]] || { echo "missing $p: build the runtime_floor_bench and make-test-model targets" >&2; exit 2; }
done
mkdir -p "$MODELS"

# The side-by-side script's folder names: the 0.6B shape keeps its old names.
suffix_of() { [[ $1 == 0.6b ]] || echo "-$1"; }
ours_dir() { echo "$MODELS/ours-$1-$2$(suffix_of "$3")"; }

load1() { cut -d' ' -f1 /proc/loadavg; }
wait_quiet() {
  [[ -n $QUIET_LOAD ]] || return 0
  local waited=0
  while awk -v l="$(load1)" -v q="$QUIET_LOAD" 'BEGIN {exit !(l >= q)}' && ((waited < QUIET_WAIT)); do
    sleep 10
    waited=$((waited + 10))
  done
  ((waited < QUIET_WAIT)) || echo "load still $(load1) after ${QUIET_WAIT}s: measuring anyway" >&2
}

quick=()
[[ ${QUICK:-0} == 1 ]] && quick=(--quick)
header=()
for shape in $SHAPES; do
  for form in $FORMS; do
    for bits in $BITS; do
      [[ $shape == 4b && ( $form != dense || $bits != 4 ) ]] && continue
      d=$(ours_dir "$form" "$bits" "$shape")
      if [[ ! -s $d/config.json ]]; then
        arch=qwen3; [[ $form == hybrid ]] && arch=qwen3_5_text
        rm -rf "$d"
        "$MAKE" "$d" --kind decision --shape "$shape" --bits "$bits" --arch "$arch" >&2
      fi
      wait_quiet
      "$FLOOR" "$d" --label "$shape $form $bits-bit" --threads "$THREADS" --rounds "$ROUNDS" \
        --tokens "$DECODE_TOKENS" "${quick[@]}" "${header[@]}"
      header=(--no-header)
    done
  done
done
