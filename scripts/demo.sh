#!/usr/bin/env bash
# The main job end to end: builds the example host (and the tape lab tool beside it), backs up
# a folder that ships with the machine into a fresh disk volume, restores it elsewhere,
# compares the trees and prints the figures.
#   scripts/demo.sh [FOLDER]   (default /usr/share/doc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
SOURCE=$(realpath "${1:-/usr/share/doc}")
BUILD=${ZQ_DEMO_BUILD_DIR:-build/demo}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target dmhost zqtapelab
DMHOST="$PWD/$BUILD/tools/dmhost/dmhost"

WORK=$(mktemp -d /tmp/dmhost-demo.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export ZQ_PLATFORM_HOME="$WORK/home"

echo "== backup of $SOURCE"
"$DMHOST" backup --volume "$WORK/volume" --chunk-mb 64 "$SOURCE" | tee "$WORK/backup.txt"
AF=$(sed -n 's/^archive file \([0-9]*\)$/\1/p' "$WORK/backup.txt")
echo "== list"
"$DMHOST" list
echo "== verify"
"$DMHOST" verify --archive-file "$AF"
echo "== restore"
"$DMHOST" restore --archive-file "$AF" --to "$WORK/restored"

# Regular files and their names; links and special files are not backed up.
echo "== compare"
sums() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
sums "$SOURCE" >"$WORK/source.sums"
sums "$WORK/restored/$(basename "$SOURCE")" >"$WORK/restored.sums"
if ! diff -q "$WORK/source.sums" "$WORK/restored.sums" >/dev/null; then
    diff "$WORK/source.sums" "$WORK/restored.sums" | head -20
    echo "demo: the restored tree differs from $SOURCE" >&2
    exit 1
fi
echo "demo: $(wc -l <"$WORK/source.sums") files restored byte-identical; volume $(du -sh "$WORK/volume" | cut -f1)"
