#!/usr/bin/env bash
# The quality bench on recorded human speech beside the espeak-ng voices and the synthetic
# ones: installs the peers and the material (Debian packages, for the bench only, never a
# build dependency), builds the speech files into a temporary folder and runs
# stretch_quality_bench with them.
#   Rubber Band 3.1.2 (rubberband-cli): the R2 and R3 columns;
#   gcin-voice: Mandarin syllables read by two speakers, one file per syllable and speaker;
#   alsa-utils: English channel names read by one speaker;
#   sox (with libsox-fmt-all for Ogg Vorbis): joins the syllables, adds the room; run with
#   -R, so its noise and dither are the same in every run and runs compare row by row.
# Usage: bench/quality_bench.sh BUILD_DIR [OUTPUT.md] [extra bench flags...]
set -euo pipefail
build=${1:?build folder}
shift
output=${1:-}
[[ $# -gt 0 ]] && shift

if [[ ${STRETCH_BENCH_NO_INSTALL:-} != 1 ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends rubberband-cli sox libsox-fmt-all gcin-voice alsa-utils espeak-ng >/dev/null
fi

material=$(mktemp -d /tmp/stretch-material-XXXXXX)
trap 'rm -rf "$material"' EXIT
gap="$material/gap.wav"
sox -R -n -r 48000 -c 1 -b 16 "$gap" trim 0 0.25

# Plosive-rich syllables (ba pa da ta ga ka, then pa and ta on other vowels and tones), one
# line per speaker. A syllable the speaker did not record is left out.
syllables=(ㄅㄚ ㄆㄚ ㄉㄚ ㄊㄚ ㄍㄚ ㄎㄚ ㄆㄧ ㄊㄧ ㄆㄛ ㄊㄨ ㄎㄨ ㄅㄚ4 ㄆㄚ2 ㄉㄚ4 ㄊㄚ3 ㄆㄧ4 ㄊㄧ2)
for speaker in 3 5; do
  parts=()
  for s in "${syllables[@]}"; do
    f=/usr/share/gcin-voice/ogg/$s/$speaker.ogg
    [[ -f $f ]] || continue
    sox -R "$f" -r 48000 -c 1 -b 16 "$material/$s-$speaker.wav"
    parts+=("$material/$s-$speaker.wav" "$gap")
  done
  sox -R "$gap" "${parts[@]}" "$material/recorded Mandarin, speaker $speaker.wav"
  rm -f "$material"/*-"$speaker".wav
done

# English channel names: "front left", "rear center", ... (plosives in "front", "center").
en=()
for n in Front_Left Front_Center Front_Right Rear_Left Rear_Center Rear_Right Side_Left Side_Right; do
  sox -R /usr/share/sounds/alsa/$n.wav -r 48000 -c 1 -b 16 "$material/$n.wav"
  en+=("$material/$n.wav" "$gap")
done
sox -R "$gap" "${en[@]}" "$material/recorded English.wav"
# The same speech in a reverberant room with a steady noise 30 dB under its peaks.
sox -R "$material/recorded English.wav" "$material/room.wav" reverb 50 50 80 norm -1
seconds=$(soxi -D "$material/room.wav")
sox -R -n -r 48000 -c 1 -b 16 "$material/noise.wav" synth "$seconds" pinknoise vol 0.03
sox -R -m "$material/room.wav" "$material/noise.wav" "$material/recorded English, noisy reverberant room.wav"
rm -f "$material"/Front_* "$material"/Rear_* "$material"/Side_* "$material/room.wav" "$material/noise.wav" "$gap"

"$build/tools/stretch-tool/stretch_quality_bench" --material "$material" "$@" ${output:+"$output"}
