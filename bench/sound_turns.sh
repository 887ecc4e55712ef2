#!/bin/bash
# Runs builds of one of the benches of the song change as heard (song_gap_bench,
# song_change_controls_bench) in turns, one round each at a time, so that every build meets the
# machine as it is at that moment; then prints each build's summary over all its rounds.
#
#   bench/sound_turns.sh ROUNDS OUTPUT-FOLDER NAME=PROGRAM...
#
# Each build's output is kept in OUTPUT-FOLDER/NAME.txt. Pin the run to cores, or run a load
# beside it, from outside: taskset -c 6-7 bench/sound_turns.sh 4 /tmp/gaps new=... old=...
set -u
if [ $# -lt 3 ]; then
    echo "usage: $0 ROUNDS OUTPUT-FOLDER NAME=PROGRAM..." >&2
    exit 2
fi
rounds=$1
out=$2
shift 2
mkdir -p "$out"
names=()
programs=()
for build in "$@"; do
    names+=("${build%%=*}")
    programs+=("${build#*=}")
    : > "$out/${build%%=*}.txt"
done

failed=0
for ((round = 1; round <= rounds; ++round)); do
    for i in "${!names[@]}"; do
        echo "round $round: ${names[$i]}" >&2
        if ! "${programs[$i]}" 1 >> "$out/${names[$i]}.txt" 2>/dev/null; then
            echo "round $round: ${names[$i]} did not play its round through (see $out/${names[$i]}.txt)" >&2
            failed=1
        fi
    done
done

for i in "${!names[@]}"; do
    "${programs[0]}" --summary "${names[$i]}" "$out/${names[$i]}.txt"
done
exit $failed
