#!/bin/sh
# The token mask next to the peer engine's, on the same schema, reply and 151,669-token
# vocabulary, in alternated rounds (ours, then the peer's, then ours again...). Ours is shown
# cold (a freshly compiled grammar, every lexer state's mask built on first use) and warm (the
# grammar reset, as the server reuses a repeated grammar); the peer reuses its compiled
# grammar, whose masks it builds while compiling (its compile_ms). Ours is also shown on the
# three-tool grammar, which has no peer form (free text without a tag, raw parameter blocks).
#   sh bench/grammar_side_by_side.sh <build folder> <peer module folder> [rounds] [old build folder]
# The peer (npm @mlc-ai/web-xgrammar) is installed apart: give its package folder, e.g.
# /tmp/peer-xgrammar/node_modules/@mlc-ai/web-xgrammar. With an old build folder (one that
# holds apps/model-server/server_grammar_bench, built from the code before a change), each
# round runs the old build's benchmarks first, then the new one's, then the peer.
set -eu
build=$1
peer=$2
rounds=${3:-3}
old=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
bench="$build/apps/model-server/server_grammar_bench"
filter='BM_MaskSchema|BM_CompileSchema|BM_MaskTools|BM_CompileTools'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
FABLEWICK_GRAMMAR_PEER_DIR="$tmp" "$bench" --benchmark_filter='BM_CompileSchema' --benchmark_min_time=0.05 >/dev/null 2>&1
i=1
while [ "$i" -le "$rounds" ]; do
  echo "round $i"
  if [ -n "$old" ]; then
    "$old/apps/model-server/server_grammar_bench" --benchmark_filter="$filter" 2>/dev/null | grep '^BM_' |
      sed -e 's/^/  old   /'
  fi
  "$bench" --benchmark_filter="$filter" 2>/dev/null | grep '^BM_' | sed -e 's/^/  ours  /'
  # An assignment, so that a peer that fails to load stops the script instead of printing nothing.
  peer_line=$(node "$here/grammar_peer.mjs" "$peer" "$tmp/inputs.json" 20)
  printf '  peer  %s\n' "$peer_line"
  i=$((i + 1))
done
