#!/usr/bin/env bash
# What the mount commits and when: fsync and fsyncdir commit at once, an idle mount
# commits by itself; a mount killed (kill -9) at any moment of a copy loses only what
# came after its last commit, never a file in part, and the next velk command leaves the
# player clean; stored times round-trip, so a second rsync -a of an unchanged folder
# writes nothing and erases nothing.
# Usage: commit_test.sh VELK_BINARY. Exit 77 (skipped) without FUSE on this machine.
set -euo pipefail

velk=$1
. "$(dirname "$0")/common.sh"
need_mount_tools rsync cmp
make_work commit-test

"$velk" -q sim create "$img" --chips 1x64 --format >/dev/null

# A folder of small files, and one with subfolders; every time on an even second
# (2021-06-15 12:34:56 UTC and a minute apart), as the player keeps them.
make_tree() {  # folder, file count
    mkdir -p "$1"
    local i
    for ((i = 1; i <= $2; i++)); do head -c $((i * 331 % 9000 + 1)) /dev/urandom >"$1/f$i.mp3"; done
}
make_tree "$work/few" 20
make_tree "$work/many" 120
make_tree "$work/tree/a" 10
make_tree "$work/tree/b/c" 5
i=0
while IFS= read -r path; do
    touch -h -d "@$((1623760496 + 60 * i))" "$path"
    i=$((i + 1))
done < <(find "$work/tree" -depth)

server_pid() { sed -n "s|^velk:\([0-9]*\) $mnt .*|\1|p" /proc/mounts; }

# Kills the serving process as a power cut would, and clears the dead mount.
kill_mount() {
    local pid
    pid=$(server_pid)
    [[ -n $pid ]] || fail "no mount process"
    kill -9 "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt"
}

# The next command rolls the cut back and the checker finds the player clean.
expect_clean() {
    "$velk" --image "$img" fsck >"$work/fsck.out" 2>&1 || { cat "$work/fsck.out"; fail "fsck after $1"; }
}

# Every file of the player folder is whole: the same bytes as its source.
expect_whole() {  # player folder, source folder; prints how many files are there
    rm -rf "$work/back" && mkdir "$work/back"
    "$velk" -q --image "$img" get "/$1" "$work/back" >/dev/null
    local n=0 f
    for f in "$work/back/$1"/*; do
        [[ -e $f ]] || continue
        cmp -s "$f" "$2/${f##*/}" || fail "/$1/${f##*/} is not what was copied"
        n=$((n + 1))
    done
    echo "$n"
}

expect_all() {  # player folder, source folder
    local n want
    n=$(expect_whole "$1" "$2")
    want=$(find "$2" -maxdepth 1 -type f | wc -l)
    [[ $n == "$want" ]] || fail "/$1 holds $n of its $want files"
}

expect_absent() {
    if "$velk" -q --image "$img" ls "/$1" >/dev/null 2>&1; then fail "/$1 is there: $2"; fi
}

step "an idle time that is no number of seconds is refused"
for bad in commit= commit=x commit=-1 commit=2s commit=100000; do
    if "$velk" -q --image "$img" mount -o "$bad" "$mnt" 2>"$work/err"; then fail "-o $bad mounted"; fi
    grep -q "idle seconds" "$work/err" || fail "-o $bad: $(cat "$work/err")"
    grep -qs " $mnt " /proc/mounts && fail "-o $bad left a mount"
done

step "fsync and fsyncdir commit; what came after them is rolled back"
mount_player -o commit=600
cp -r "$work/few" "$mnt/F1"
sync "$mnt/F1/f3.mp3"  # fsync of one file commits every change before it
cp -r "$work/few" "$mnt/F2"
sync "$mnt/F2"  # fsyncdir
cp -r "$work/few" "$mnt/F3"
kill_mount
expect_clean "a killed mount"
expect_all F1 "$work/few"
expect_all F2 "$work/few"
expect_absent F3 "it was never committed"

step "an idle mount commits by itself"
mount_player -o commit=0.3
cp -r "$work/few" "$mnt/I"
sleep 1.5
kill_mount
expect_clean "a killed idle mount"
expect_all I "$work/few"

step "SIGTERM, SIGINT and SIGHUP end the mount with a commit"
for sig in TERM INT HUP; do
    mount_player -o commit=600
    cp -r "$work/few" "$mnt/S$sig"
    pid=$(server_pid)
    kill -"$sig" "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null && ((tries++ < 200)); do sleep 0.05; done
    kill -0 "$pid" 2>/dev/null && fail "SIG$sig did not end the mount"
    grep -qs " $mnt " /proc/mounts && fail "SIG$sig left the mount"
    [[ ! -e $img.journal ]] || fail "SIG$sig left the journal"
    expect_all "S$sig" "$work/few"
done

step "kill -9 at several moments of a cp -r"
# A checkpoint after about every file, so the cuts fall among stores and commits alike;
# each kill once the copy has shown so many files (a folder holds 126).
for moment in 1 25 60 100; do
    VELK_CHECKPOINT_SECONDS=0.01 mount_player -o commit=600
    cp -r "$work/many" "$mnt/K$moment" 2>/dev/null &
    copier=$!
    for ((tries = 0; tries < 1000; tries++)); do
        [[ $(ls "$mnt/K$moment" 2>/dev/null | wc -l) -ge $moment ]] && break
        sleep 0.01
    done
    kill_mount
    wait "$copier" || true
    expect_clean "a kill after $moment files"
    kept=$(expect_whole "K$moment" "$work/many")
    echo "killed after $moment files shown: $kept whole files kept"
    # Each file's store costs more link time than the checkpoint figure, so every file
    # but the one being written when the copy was seen was committed.
    [[ $kept -ge $((moment - 1)) ]] || fail "a committed file was lost: $kept kept of $moment seen"
    expect_all F1 "$work/few"
    expect_all I "$work/few"
done
step "stored times round-trip in 2-second steps"
mount_player
for t in 1623760496 1623760497 1700000000; do
    touch -d "@$t" "$mnt/I/f1.mp3"
    [[ $(stat -c %Y "$mnt/I/f1.mp3") == $((t - t % 2)) ]] || fail "time $t reads $(stat -c %Y "$mnt/I/f1.mp3")"
done
touch -d @1623760496 "$mnt/I"
cp -p "$work/tree/a/f2.mp3" "$mnt/I/kept.mp3"
"$velk" -q umount "$mnt"
mount_player -o ro
[[ $(stat -c %Y "$mnt/I/f1.mp3") == 1700000000 ]] || fail "the time set did not stay"
[[ $(stat -c %Y "$mnt/I") == 1623760496 ]] || fail "a folder's time did not stay"
[[ $(stat -c %Y "$mnt/I/kept.mp3") == $(stat -c %Y "$work/tree/a/f2.mp3") ]] || fail "cp -p time"
cmp "$mnt/I/f1.mp3" "$work/few/f1.mp3" || fail "setting a time changed the file"
"$velk" -q umount "$mnt"

step "folders made through the mount are stored in natural order; older ones keep theirs"
album=$work/album
mkdir -p "$album"
for n in 7 12 3 10 1 5 11 2 9 4 8 6; do head -c $((n * 97)) /dev/urandom >"$album/$n x.mp3"; done
natural=$(printf '%s x.mp3\n' {1..12})
"$velk" -q --image "$img" mkdir /Old
"$velk" -q --image "$img" put "$album"/*.mp3 /Old >/dev/null
"$velk" -q --image "$img" sort --by name /Old
by_name=$("$velk" -q --image "$img" ls /Old)
mount_player -o commit=600
cp -r "$album" "$mnt/Copied"
# One by one in shuffled order, so that the order before the commit is surely not natural;
# renamed and moved before the commit, as a new folder still.
mkdir "$mnt/Tmp" "$mnt/Tmp/CD2"
for n in 7 12 3 10 1 5 11 2 9 4 8 6; do cp "$album/$n x.mp3" "$mnt/Tmp/"; cp "$album/$n x.mp3" "$mnt/Tmp/CD2/"; done
[[ $(ls -U "$mnt/Tmp") != "CD2"$'\n'"$natural" ]] || fail "the copy came in natural order already"
mv "$mnt/Tmp" "$mnt/Album"
mv "$mnt/Album/CD2" "$mnt/Old/CD2"
cp "$album/5 x.mp3" "$mnt/Old/50 x.mp3"
sync "$mnt/Album"
[[ $(ls -U "$mnt/Album") == "$natural" ]] || fail "after a commit: $(ls -U "$mnt/Album")"
cp "$album/1 x.mp3" "$mnt/Album/0 x.mp3"  # a new folder stays one for the next commit
"$velk" -q umount "$mnt"
[[ $("$velk" -q --image "$img" ls /Copied) == "$natural" ]] || fail "cp -r: $("$velk" -q --image "$img" ls /Copied)"
[[ $("$velk" -q --image "$img" ls /Album) == "0 x.mp3"$'\n'"$natural" ]] || fail "renamed: $("$velk" -q --image "$img" ls /Album)"
[[ $("$velk" -q --image "$img" ls /Old/CD2) == "$natural" ]] || fail "moved: $("$velk" -q --image "$img" ls /Old/CD2)"
[[ $("$velk" -q --image "$img" ls /Old) == "$by_name"$'\n'"CD2"$'\n'"50 x.mp3" ]] || fail "an older folder was reordered: $("$velk" -q --image "$img" ls /Old)"
expect_clean "the ordered copies"

step "a second rsync -a of an unchanged folder writes nothing"
# The mount in the foreground, for its meter line at the end.
rsync_metered() {  # log
    "$velk" -q --meter --image "$img" mount -f "$mnt" 2>"$work/meter.err" &
    local server=$! tries=0
    until grep -qs " $mnt " /proc/mounts; do
        sleep 0.1
        tries=$((tries + 1))
        ((tries < 100)) || fail "the mount did not come up: $(cat "$work/meter.err")"
    done
    rsync -a --stats "$work/tree/" "$mnt/R/" >"$1"
    "$velk" -q umount "$mnt"
    wait "$server"
}
rsync_metered "$work/rsync1"
grep -q "Number of regular files transferred: 15" "$work/rsync1" || fail "first rsync: $(cat "$work/rsync1")"
rsync_metered "$work/rsync2"
grep -q "Number of regular files transferred: 0" "$work/rsync2" || fail "second rsync: $(cat "$work/rsync2")"
meter=$(tail -n 1 "$work/meter.err")
for field in page_programs erases; do
    [[ $meter == *"\"$field\":0,"* ]] || fail "the second rsync changed the flash ($field): $meter"
done
expect_clean "the rsyncs"
echo "PASS"
