#!/bin/sh
# freqtide-sb finds its card through BLASTER, the emulated card sits where
# FREQTIDE_SB puts it: matching settings run, the others end with the
# card's messages and status 1.
#   sb_settings_test.sh SB_PROGRAM PAS_PROGRAM WORK_DIR
set -u
SB=$1 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0
nl='
'

# check NAME STATUS OUTPUT CARD BLASTER: one run of a second, headless.
check() {
    if [ -n "$5" ]; then
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY BLASTER="$5" FREQTIDE_SB="$4" FREQTIDE_INPUT=tone:1000 \
            FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_KEYS="{wait 1000}q" "$SB" </dev/null 2>err.txt)
    else
        out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u BLASTER FREQTIDE_SB="$4" FREQTIDE_INPUT=tone:1000 \
            FREQTIDE_CLOCK=fast FREQTIDE_VIDEO=none FREQTIDE_KEYS="{wait 1000}q" "$SB" </dev/null 2>err.txt)
    fi
    status=$?
    if [ "$status" -ne "$2" ]; then
        echo "FAIL: $1: status $status, expected $2: $(cat err.txt)"
        failures=$((failures + 1))
    elif [ "$out" != "$3" ]; then
        echo "FAIL: $1: output"
        echo "$out"
        failures=$((failures + 1))
    fi
}

banner="freqtide 1.0 - real-time audio spectrum analyser (SB)${nl}Thanks for watching your sound. Written by the freqtide team."
check "defaults" 0 "$banner" "A220 I5 D1" ""
check "card moved, BLASTER follows" 0 "$banner" "A240 I7 D3" "A240 I7 D3 T3"
check "card moved, no BLASTER" 1 "Soundblaster not found at 0x0220" "A240 I5 D1" ""
check "BLASTER names another base" 1 "Soundblaster not found at 0x0280" "A220 I5 D1" "A280 I5 D1"
check "16-bit DMA channel" 1 "Error resetting SB DMA channel.${nl}Invalid DMA channel number." "A220 I5 D1" "A220 I5 D5 H5"
check "second 8259" 1 "Soundblaster interrupt 10 is not supported (lines 2 to 7 only)." "A220 I10 D1" "A220 I10 D1"

[ "$failures" -eq 0 ] || exit 1
echo "Sound Blaster settings work end to end"
