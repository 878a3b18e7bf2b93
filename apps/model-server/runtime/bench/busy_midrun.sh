#!/usr/bin/env bash
# Decoding speed while other processes start and stop after the model loaded: the runtime's
# own thread count (--threads default, chosen token by token) next to fixed counts, run
# after run in alternating order. In each run, BUSY busy processes (one core each) start
# BUSY_AT seconds after the decode began and stop BUSY_FOR seconds later; the run's
# per-token trace (runtime-speed --trace) splits its tokens into the windows before, during
# (from the moment they start, so the time to adapt counts) and after them. A run decodes
# as many tokens as the fastest fixed count makes in BUSY_AT + BUSY_FOR + AFTER seconds on
# a quiet machine, so that every mode, however it copes with the busy window, still decodes
# after it.
#
# A fixed count's tokens/s varies from run to run by several percent on a shared machine, so
# the best of four of them in one round is biased high: the figure the runtime is judged by
# is its ratio to the fixed count with the best median of the window over the rounds, taken
# in the same round (median, and the range over the rounds); the ratio to the best fixed
# count of each round is given too, as a bound, and the mean thread count the runtime's
# choice ran the window's tokens with (median over the rounds).
#
# usage (from the repository root, after building runtime-speed and make-test-model):
#   apps/model-server/runtime/bench/busy_midrun.sh
#
# Environment (all optional):
#   BUILD      this repository's build folder (default: build)
#   MODELS     where model folders are written once and kept (default: /tmp/fw-side-by-side,
#              shared with side_by_side.sh)
#   SHAPES     "0.6b 4b" (default): dense 4-bit models of make-test-model's shapes
#   MODES      "default 16 12 8 4" (default): "default" is the runtime's choice, numbers are
#              fixed counts
#   BASE       another build folder (say, of the main branch): adds the mode "base", its
#              runtime's own choice, run in turn with the others
#   ROUNDS     runs per mode (default 5)
#   BUSY       busy processes started mid-run (default 10)
#   BUSY_AT    seconds into the decode when they start (default 4)
#   BUSY_FOR   seconds they run (default 6)
#   AFTER      seconds of decoding after they stopped, at least (default 5)
#
# Output: one markdown table per shape: per window, each mode's median tokens/s over the
# rounds, and the runtime's choice against the best fixed count of the same round (median
# of the per-round ratios, and their range), with the 1-minute load average around the rows.
set -euo pipefail

BUILD=${BUILD:-build}
MODELS=${MODELS:-/tmp/fw-side-by-side}
SHAPES=${SHAPES:-"0.6b 4b"}
MODES=${MODES:-"default 16 12 8 4"}
ROUNDS=${ROUNDS:-5}
BUSY=${BUSY:-10}
BUSY_AT=${BUSY_AT:-4}
BUSY_FOR=${BUSY_FOR:-6}
AFTER=${AFTER:-5}
BASE=${BASE:-}
RT=$BUILD/apps/model-server/runtime
SPEED=$RT/runtime-speed
MAKE=$RT/make-test-model
BASE_SPEED=${BASE:+$BASE/apps/model-server/runtime/runtime-speed}
[[ -n $BASE ]] && MODES="$MODES base"
for p in "$SPEED" "$MAKE" $BASE_SPEED; do
  [[ -x $p ]] || { echo "missing $p: build the runtime-speed and make-test-model targets" >&2; exit 2; }
done
mkdir -p "$MODELS"
TMP=$(mktemp -d)
busy_pids=()
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap 'stop_busy; rm -rf "$TMP"' EXIT

dir_of() { [[ $1 == 0.6b ]] && echo "$MODELS/ours-dense-4" || echo "$MODELS/ours-dense-4-$1"; }
for shape in $SHAPES; do
  d=$(dir_of "$shape")
  if [[ ! -s $d/config.json ]]; then
    rm -rf "$d"
    "$MAKE" "$d" --kind decision --shape "$shape" --bits 4 --arch qwen3 >&2
  fi
done

now() { date +%s.%N; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# Tokens per second of one shape at a fixed count, quickly, to size the runs.
probe_rate() {  # dir threads
  "$SPEED" "$1" --threads "$2" --decode 32 | awk '/^tok_s/ {print $2}'
}

# One run: writes "quiet busy after" tokens/s for the mode to stdout.
one_run() {  # dir mode tokens
  local trace=$TMP/trace start t_on t_off speed=$SPEED threads=$2
  [[ $2 == base ]] && speed=$BASE_SPEED threads=default
  rm -f "$trace"
  "$speed" "$1" --threads "$threads" --decode "$3" --trace "$trace" >/dev/null 2>&1 &
  local speed_pid=$!
  # The decode starts once the model is loaded and warmed: wait for its first tokens.
  start=$(now)
  while kill -0 "$speed_pid" 2>/dev/null; do
    # runtime-speed writes the trace at the end; time the busy window from the launch plus
    # the load time measured on the first run of the shape.
    sleep 0.05
    if awk -v s="$start" -v n="$(now)" -v w="$LOAD_S" 'BEGIN {exit !(n - s >= w)}'; then break; fi
  done
  sleep "$BUSY_AT"
  t_on=$(now)
  for ((i = 0; i < BUSY; ++i)); do
    bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  sleep "$BUSY_FOR"
  t_off=$(now)
  stop_busy
  wait "$speed_pid"
  awk -v on="$t_on" -v off="$t_off" '
    {t[NR] = $1; c[NR] = $2}
    END {
      # Each window: tokens ending in it over the time from the window start (or the first
      # token) to its last token; then the mean thread count of its tokens.
      split("", n); split("", a); split("", b); split("", k)
      for (i = 2; i <= NR; ++i) {
        w = t[i] < on ? 1 : t[i] < off ? 2 : 3
        if (!(w in n)) {n[w] = 0; a[w] = t[i - 1]}
        n[w]++; b[w] = t[i]; k[w] += c[i]
      }
      for (w = 1; w <= 3; ++w) printf "%s ", (w in n && b[w] > a[w]) ? n[w] / (b[w] - a[w]) : "-"
      for (w = 1; w <= 3; ++w) printf "%s ", (w in n) ? sprintf("%.1f", k[w] / n[w]) : "-"
      print ""
    }' "$trace"
}

for shape in $SHAPES; do
  d=$(dir_of "$shape")
  # Load time and rate, to start the busy processes inside the decode and size the runs: the
  # first probe reads the weights into the page cache, the load time is the last one's (at 8
  # threads), the rate the fastest fixed count's.
  rate=0
  for m in $MODES 8; do
    [[ $m == default || $m == base ]] && continue
    t0=$(now)
    r1=$(probe_rate "$d" "$m")
    t1=$(now)
    rate=$(awk -v a="$rate" -v b="$r1" 'BEGIN {print (b > a ? b : a)}')
  done
  LOAD_S=$(awk -v a="$t0" -v b="$t1" -v r="$r1" 'BEGIN {l = (b - a) - 36 / r; printf "%.2f", (l > 0 ? l : 0)}')
  tokens=$(awk -v r="$rate" -v s="$((BUSY_AT + BUSY_FOR + AFTER))" 'BEGIN {printf "%d", r * s}')
  declare -A got=()
  loads=("$(load1)")
  modes=($MODES)
  for ((r = 0; r < ROUNDS; ++r)); do
    order=("${modes[@]}")
    if ((r % 2)); then
      order=()
      for ((i = ${#modes[@]} - 1; i >= 0; --i)); do order+=("${modes[i]}"); done
    fi
    for m in "${order[@]}"; do
      got[$r,$m]=$(one_run "$d" "$m" "$tokens")
      loads+=("$(load1)")
    done
  done
  lr=$(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd'-')
  echo
  echo "shape $shape (dense 4-bit), $BUSY busy processes from ${BUSY_AT}s to $((BUSY_AT + BUSY_FOR))s of the decode, $tokens tokens, $ROUNDS rounds, load $lr"
  echo
  # Median of the numbers on stdin ("-" when none), and their range.
  median() { sort -g | awk -v f="${1:-%.2f}" 'NF && $1 != "-" {v[++n] = $1} END {if (!n) print "-"; else printf f, (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2}'; }
  range() { sort -g | awk 'NF && $1 != "-" {v[++n] = $1} END {if (n) printf "%.2f-%.2f", v[1], v[n]; else print "-"}'; }
  col() { for ((r = 0; r < ROUNDS; ++r)); do echo "${got[$r,$1]}" | cut -d' ' -f"$2"; done; }
  header="| window |"
  sep="|---|"
  for m in "${modes[@]}"; do header+=" $m tok/s |"; sep+="---|"; done
  ours_modes=(default)
  [[ -n $BASE ]] && ours_modes+=(base)
  for o in "${ours_modes[@]}"; do header+=" $o / best count (median, range) | $o / best of round | $o threads |"; sep+="---|---|---|"; done
  echo "$header"
  echo "$sep"
  for w in 1 2 3; do
    name=$(echo "before during after" | cut -d' ' -f$w)
    row="| $name |"
    best_m="" best_med=0
    for m in "${modes[@]}"; do
      med=$(col "$m" $w | median "%.1f")
      row+=" $med ($(col "$m" $w | range | tr - ' ' | awk '{if (NF == 2) printf "%.0f-%.0f", $1, $2; else print "-"}')) |"
      [[ $m == default || $m == base || $med == - ]] && continue
      if awk -v a="$med" -v b="$best_med" 'BEGIN {exit !(a > b)}'; then best_m=$m best_med=$med; fi
    done
    for o in "${ours_modes[@]}"; do
      # Against the count with the best median, round by round; and against each round's best.
      vs=$(for ((r = 0; r < ROUNDS; ++r)); do
        a=$(echo "${got[$r,$o]}" | cut -d' ' -f$w)
        b=$(echo "${got[$r,$best_m]:-}" | cut -d' ' -f$w)
        [[ -n $best_m && $a != - && $b != - ]] && awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f\n", a / b}'
      done)
      vr=$(for ((r = 0; r < ROUNDS; ++r)); do
        a=$(echo "${got[$r,$o]}" | cut -d' ' -f$w)
        best=0
        for m in "${modes[@]}"; do
          [[ $m == default || $m == base ]] && continue
          v=$(echo "${got[$r,$m]}" | cut -d' ' -f$w)
          [[ $v == - ]] && continue
          best=$(awk -v a="$best" -v b="$v" 'BEGIN {print (b > a ? b : a)}')
        done
        [[ $a != - && $best != 0 ]] && awk -v a="$a" -v b="$best" 'BEGIN {printf "%.3f\n", a / b}'
      done)
      row+=" $(echo "$vs" | median) vs ${best_m:--} ($(echo "$vs" | range)) | $(echo "$vr" | median) | $(col "$o" $((w + 3)) | median "%.1f") |"
    done
    echo "$row"
  done
  unset got
done
