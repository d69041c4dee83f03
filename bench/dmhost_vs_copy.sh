#!/usr/bin/env bash
# dmhost end to end beside a plain copy of the same bytes: a backup of one file against dd
# of that file, a restore against dd of the chunk files it reads. Each side removes its own
# last output and syncs before it runs, and ends in sync, so neither writes into pages the
# other freed; the sides take turns going first. Prints each side's median seconds and the
# ratio copy/dmhost (1.0: as fast as the copy).
# Usage: dmhost_vs_copy.sh DMHOST [MB] [ROUNDS]   (defaults 512 MiB, 5 rounds; 64 KiB blocks);
# ZQ_BENCH_TIMES=1 prints every run. The last line is the machine's load before and after:
# on a shared machine, figures taken at different loads do not compare.
set -euo pipefail
DMHOST=$(realpath "$1")
MB=${2:-512}
ROUNDS=${3:-5}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zqe2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/src" "$WORK/out"
head -c "$((MB << 20))" /dev/urandom > "$WORK/src/data"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

now() { date +%s.%N; }
# Seconds of one side's run: its last output removed and synced first, sync at the end.
timed() {
  local last=$1
  shift
  rm -rf "$last"
  sync
  local t0
  t0=$(now)
  "$@" > /dev/null
  sync
  echo "$(now) - $t0" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

backup() { ZQ_PLATFORM_HOME="$WORK/home-b" "$DMHOST" backup --volume "$WORK/vol-b" --block-kb 64 "$WORK/src/data"; }
# A backup's chunks, for the next round to remove: each side leaves only its last output.
chunks_b() { ls "$WORK"/vol-b/V_*/CHUNK* 2> /dev/null || true; }

# The archive file the restores read, its chunk files those the copy reads.
ZQ_PLATFORM_HOME="$WORK/home-r" "$DMHOST" backup --volume "$WORK/vol-r" --block-kb 64 "$WORK/src/data" > /dev/null
restore() { ZQ_PLATFORM_HOME="$WORK/home-r" "$DMHOST" restore --archive-file 1 --to "$WORK/out"; }
copy_chunks() {
  for c in "$WORK"/vol-r/V_*/CHUNK_*; do
    dd if="$c" of="$WORK/copy-r" bs=64K oflag=append conv=notrunc status=none
  done
}

for ((r = 0; r < ROUNDS; ++r)); do
  for side in $(if ((r % 2)); then echo copy dm; else echo dm copy; fi); do
    if [ $side = dm ]; then
      old=$(chunks_b)
      # shellcheck disable=SC2086
      rm -f $old
      timed "$WORK/none" backup >> "$WORK/b.dm"
      timed "$WORK/out/data" restore >> "$WORK/r.dm"
    else
      timed "$WORK/copy-b" dd if="$WORK/src/data" of="$WORK/copy-b" bs=64K status=none >> "$WORK/b.copy"
      timed "$WORK/copy-r" copy_chunks >> "$WORK/r.copy"
    fi
  done
done

for what in b r; do
  dm=$(median < "$WORK/$what.dm")
  copy=$(median < "$WORK/$what.copy")
  name=$([ $what = b ] && echo backup || echo restore)
  # ZQ_BENCH_TIMES=1: every run's seconds too.
  if [ "${ZQ_BENCH_TIMES:-0}" != 0 ]; then
    echo "$name runs: dmhost $(tr '\n' ' ' < "$WORK/$what.dm")/ dd $(tr '\n' ' ' < "$WORK/$what.copy")"
  fi
  printf '%-8s %d MiB: dmhost %.3f s, dd %.3f s, ratio %.3f\n' "$name" "$MB" "$dm" "$copy" "$(echo "$copy / $dm" | bc -l)"
done
echo "load average before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
