#!/usr/bin/env bash
# The mount end to end, through the programs people use on it: a simulated player
# mounted, a tree copied in with cp and rsync and compared back, renames, deletes,
# sizes, space, reads at offsets, a write that does not fit; the checker clean after.
# Usage: mount_test.sh VELK_BINARY PATCH_BLOCK_BINARY. Exit 77 (skipped) without FUSE.
set -euo pipefail

velk=$1
patch_block=$2
. "$(dirname "$0")/common.sh"
need_mount_tools rsync diff dd cmp
make_work mount-test

mkdir -p "$work/src/sub/deeper"
"$velk" -q sim create "$img" --chips 1x64 --format

# A tree with the sizes that matter on 16 KiB blocks, a recording of whole pieces
# and a name of the full 117 bytes.
src=$work/src
head -c 0 /dev/urandom >"$src/empty.bin"
head -c 1 /dev/urandom >"$src/one.bin"
head -c 16384 /dev/urandom >"$src/block.bin"
head -c 20000 /dev/urandom >"$src/sub/odd.txt"
head -c 700000 /dev/urandom >"$src/sub/big.mp3"
head -c $((504 * 70)) /dev/urandom >"$src/sub/voice.pcm"
head -c 3000 /dev/urandom >"$src/sub/deeper/notes.txt"
head -c 10 /dev/urandom >"$src/.hidden"
long=$(printf 'n%.0s' $(seq 1 113)).mp3
head -c 5000 /dev/urandom >"$src/$long"
# Names whose first byte is 0xE5, stored with 0x05 in its place, and recordings with
# ".pcm" inside the name.
mkdir -p "$src/坂本龍一"
head -c 3000 /dev/urandom >"$src/坂本龍一/周杰伦.txt"
head -c $((504 * 5)) /dev/urandom >"$src/坂本龍一/interview.pcm.mp3"
head -c $((504 * 3)) /dev/urandom >"$src/odd.pcm.txt"
# Bytes a Linux name may hold that the Windows application cannot show, and a folder
# whose name begins with '.'.
head -c 100 /dev/urandom >"$src/a:b.txt"
head -c 100 /dev/urandom >"$src/back\\slash.txt"
head -c 100 /dev/urandom >"$src/"$'tab\there.txt'
head -c 100 /dev/urandom >"$src/"$'new\nline.txt'
mkdir -p "$src/...And Justice for All"
head -c 100 /dev/urandom >"$src/...And Justice for All/One.mp3"

step mount
mount_player

step "cp -r and diff -r"
cp -r "$src" "$mnt/A"
diff -r "$src" "$mnt/A" || fail "cp -r copy differs"

step "rsync -a and diff -r"
# rsync writes under a temporary name 8 bytes longer: a 117-byte name cannot pass.
rsync -a --exclude "$long" "$src/" "$mnt/B/"
diff -r -x "$long" "$src" "$mnt/B" || fail "rsync copy differs"

step "ls -l: sizes, modes, owner"
line=$(ls -l "$mnt/A/sub" | grep ' voice.pcm$')
[[ $line == -rw-r--r--* ]] || fail "file mode: $line"
[[ $(stat -c %s "$mnt/A/sub/voice.pcm") == $((504 * 70)) ]] || fail "recording size"
[[ $(stat -c %A "$mnt/A/sub") == drwxr-xr-x ]] || fail "directory mode"
[[ $(stat -c %u "$mnt/A/one.bin") == $(id -u) ]] || fail "owner"
[[ $(stat -c %Y "$mnt/A/one.bin") -gt 0 ]] || fail "modification time"
ls -l "$mnt/A" >/dev/null

step "names"
too_long=$(printf 'x%.0s' $(seq 1 118))
if touch "$mnt/A/$too_long" 2>"$work/err"; then fail "a 118-byte name was taken"; fi
grep -q "File name too long" "$work/err" || fail "118-byte name: $(cat "$work/err")"
[[ -f "$mnt/A/$long" ]] || fail "the 117-byte name"

step "du and df"
# big.mp3: 700000 bytes in 43 blocks of 16 KiB.
[[ $(du -B1 "$mnt/A/sub/big.mp3" | cut -f1) == $((43 * 16384)) ]] || fail "du of big.mp3"
read -r bsize frsize free_before < <(stat -f -c '%s %S %f' "$mnt")
[[ $bsize == 16384 && $frsize == 16384 ]] || fail "statfs block size $bsize/$frsize"
head -c $((3 * 16384)) /dev/urandom >"$mnt/three.bin"
[[ $(stat -f -c %f "$mnt") == $((free_before - 3)) ]] || fail "free blocks after a 3-block file"
df "$mnt" >/dev/null

step "dd reads at offsets"
dd if="$mnt/A/sub/big.mp3" bs=1000 skip=377 count=9 status=none >"$work/got"
dd if="$src/sub/big.mp3" bs=1000 skip=377 count=9 status=none >"$work/want"
cmp "$work/got" "$work/want" || fail "dd in the middle of big.mp3"
dd if="$mnt/A/sub/voice.pcm" bs=100 skip=173 count=7 status=none >"$work/got"
dd if="$src/sub/voice.pcm" bs=100 skip=173 count=7 status=none >"$work/want"
cmp "$work/got" "$work/want" || fail "dd in the middle of voice.pcm"

step "mv inside a folder, replacing, and across folders"
mv "$mnt/A/one.bin" "$mnt/A/uno.bin"
cmp "$mnt/A/uno.bin" "$src/one.bin" || fail "renamed file"
[[ ! -e "$mnt/A/one.bin" ]] || fail "old name still there"
mv -f "$mnt/A/block.bin" "$mnt/A/uno.bin"
cmp "$mnt/A/uno.bin" "$src/block.bin" || fail "rename over a file"
mv "$mnt/A/sub/odd.txt" "$mnt/B/sub/deeper/"
cmp "$mnt/B/sub/deeper/odd.txt" "$src/sub/odd.txt" || fail "moved across folders"
[[ ! -e "$mnt/A/sub/odd.txt" ]] || fail "moved file left behind"
mv "$mnt/A/sub/deeper" "$mnt/A/sub/deep2"
cmp "$mnt/A/sub/deep2/notes.txt" "$src/sub/deeper/notes.txt" || fail "renamed folder"

step "rename(2) across folders moves the entry (no EXDEV for mv to fall back on)"
move() { perl -e 'rename($ARGV[0], $ARGV[1]) or die "$!\n"' "$1" "$2"; }
move "$mnt/A/uno.bin" "$mnt/B/uno.bin" || fail "a file moved across folders"
cmp "$mnt/B/uno.bin" "$src/block.bin" || fail "moved file differs"
[[ ! -e "$mnt/A/uno.bin" ]] || fail "moved file left behind"
move "$mnt/A/sub/deep2" "$mnt/A/deep3" || fail "a folder moved across folders"
cmp "$mnt/A/deep3/notes.txt" "$src/sub/deeper/notes.txt" || fail "moved folder's file differs"
[[ ! -e "$mnt/A/sub/deep2" ]] || fail "moved folder left behind"
why=$(move "$mnt/A" "$mnt/A/deep3/A" 2>&1) && fail "a folder moved into itself"
[[ $why == "Invalid argument" ]] || fail "a folder into itself gave: $why"
[[ -e "$mnt/A/deep3/notes.txt" ]] || fail "the refused move changed the tree"
# A file still open for writing is stored where it moved to when it is closed.
exec 3>"$mnt/A/open.bin"
printf 'written while open' >&3
move "$mnt/A/open.bin" "$mnt/A/deep3/open.bin" || fail "an open file moved across folders"
printf ', then moved' >&3
exec 3>&-
[[ $(cat "$mnt/A/deep3/open.bin") == "written while open, then moved" ]] ||
    fail "the open file moved across folders: $(cat "$mnt/A/deep3/open.bin" 2>&1)"
[[ ! -e "$mnt/A/open.bin" ]] || fail "the open file is still at its old place"
rm "$mnt/A/deep3/open.bin"

step "names beginning with 0xE5"
mv "$mnt/A/坂本龍一/周杰伦.txt" "$mnt/A/坂本龍一/山下達郎.txt"
cmp "$mnt/A/坂本龍一/山下達郎.txt" "$src/坂本龍一/周杰伦.txt" || fail "renamed 0xE5 name"
mkdir "$mnt/A/宇多田ヒカル" && rmdir "$mnt/A/宇多田ヒカル"
if touch "$mnt/A/"$'\x05'"x" 2>/dev/null; then fail "a name beginning with 0x05 was taken"; fi

step "rmdir and rm -r"
if rmdir "$mnt/A/sub" 2>"$work/err"; then fail "removed a full folder"; fi
grep -q "not empty" "$work/err" || fail "rmdir: $(cat "$work/err")"
rm -r "$mnt/B"
[[ ! -e "$mnt/B" ]] || fail "rm -r left the folder"
mkdir "$mnt/E" && rmdir "$mnt/E"

step "a write that does not fit"
free=$(stat -f -c %f "$mnt")
cp "$mnt/A/sub/big.mp3" "$work/keep.mp3"
if head -c $(((free + 10) * 16384)) /dev/zero >"$mnt/huge.bin" 2>"$work/err"; then
    fail "a file larger than the free space was taken"
fi
grep -q "No space left" "$work/err" || fail "too large: $(cat "$work/err")"
[[ ! -e "$mnt/huge.bin" ]] || fail "the file that did not fit is there"
if head -c $(((free + 50) * 16384)) /dev/zero >"$mnt/A/sub/big.mp3" 2>/dev/null; then
    fail "a replacement larger than the space was taken"
fi
cmp "$mnt/A/sub/big.mp3" "$work/keep.mp3" || fail "the file a failed replacement aimed at changed"
[[ $(stat -f -c %f "$mnt") == "$free" ]] || fail "space changed by the writes that did not fit"

step "read-only files that stay: diff what is left"
diff "$src/sub/voice.pcm" "$mnt/A/sub/voice.pcm" || fail "recording changed"

step umount
"$velk" -q umount "$mnt"
grep -qs " $mnt " /proc/mounts && fail "still mounted"

step "the checker finds the player clean"
"$velk" --image "$img" fsck || fail "fsck after the mount"

step "read-only mount"
"$velk" -q --image "$img" mount -o ro "$mnt"
if touch "$mnt/new.bin" 2>/dev/null; then fail "wrote on a read-only mount"; fi
cmp "$mnt/A/deep3/notes.txt" "$src/sub/deeper/notes.txt" || fail "read on the read-only mount"
"$velk" -q umount "$mnt"

step "a file whose chain is gone reads as an error, at its recorded size"
head -c 12345 /dev/urandom >"$work/lost.bin"
"$velk" -q --image "$img" put "$work/lost.bin" /
slot=$("$velk" --image "$img" ls / | grep -n '^lost.bin$' | cut -d: -f1)
slot=$((slot - 1))
# The root table's slots from block 1, 128 to a block; block 4000 holds no chain.
"$patch_block" "$img" $((1 + slot / 128)) set $(((slot % 128) * 128 + 122)) 0xA0 0x0F
"$velk" -q --image "$img" mount -o ro "$mnt"
[[ $(stat -c %s "$mnt/lost.bin") == 12345 ]] || fail "recorded size of lost.bin"
if cat "$mnt/lost.bin" >/dev/null 2>"$work/err"; then fail "read a file whose chain is gone"; fi
grep -q "Input/output error" "$work/err" || fail "lost.bin: $(cat "$work/err")"
"$velk" -q umount "$mnt"
echo "PASS"
