# shellcheck shell=sh
# Variables and functions it uses come from rcS.
# shellcheck disable=SC2154
# The board benchmark's side on the board (bench/board_bench.py), sourced by the
# board's start-up (testbed/board/guest/rcS) in the modes it adds:
#
#   bench     runs /tmp/build/plan, one line "CONTENDER SHAPE MODE [check]"
#             a run, each on an install disk made afresh, and reports
#             "bench contender=... shape=... mode=... seconds=... written=...
#             requests=... commits=..." (the bytes written to the install disk,
#             write-back included; the write requests it completed; the file
#             system's own commits: ext4's journal transactions, f2fs's
#             checkpoints); after a
#             run marked check, the install tree must hold the staged
#             tree's files, byte for byte
#   paths     runs /tmp/build/create-paths (bench/create_paths.py) for each
#             line "FS WAY COUNT SIZE" of /tmp/build/plan, on a file system
#             of kind FS made afresh on the install disk when the kind
#             changes, and reports "paths fs=... way=... calls=... syncfs=..."
#   benchcut  looks at the disk the last cut left, as the cut mode does,
#             then runs one contender (kestrune.contender) on the staged
#             tree, reporting the guest's clock every 50 ms ("tick t=...")
#             until the host cuts the power
#
# A contender is the updater (kestrune-update), the updater with its flush
# made a no-op (kestrune-update-without-flush), another build of the
# updater staged beside the trees (kestrune-update-small, optimised for
# size; kestrune-update-before, an earlier version; kestrune-update-at-COMMIT,
# the updater at another commit), or a shell script with
# the updater's commands around one copy tool (gnu-cp, busybox-cp, rsync,
# rsync-fsync, or busybox-cp-sync: busybox cp -r and a sync), around none
# (commands-only), around a read of both trees (read-both) or around a
# rewrite of the patch release's changed files alone (changed-alone). A run
# is timed from its start to its reboot request, which is reported, not
# done.

touch /run/board/no-reboot

# The shell script a copy tool runs in, with the updater's commands around
# it; its reboot request is written down instead of done.
contender_script() {
  case $1 in
    gnu-cp) copy="/bin/cp -r /tmp/build/. /opt/kestrune" ;;
    busybox-cp) copy="busybox cp -r /tmp/build/. /opt/kestrune" ;;
    # The same, its bytes then made durable all at once, in no order.
    busybox-cp-sync) copy="busybox cp -r /tmp/build/. /opt/kestrune && sync" ;;
    rsync) copy="/usr/bin/rsync -r /tmp/build/ /opt/kestrune/" ;;
    rsync-fsync) copy="/usr/bin/rsync -r --fsync /tmp/build/ /opt/kestrune/" ;;
    # The updater's commands with no copy between them: what no copy tool,
    # however fast, can save.
    commands-only) copy=":" ;;
    # The commands and every byte of both trees read once, the installed
    # one from its disk: what any copy that compares bytes must do.
    read-both) copy="find /tmp/build /opt/kestrune -type f -exec cat {} + >/dev/null" ;;
    # The commands and only the patch release's changed files, each
    # rewritten whole in place, then one sync: what writing the changed
    # files whole costs the disk at the least, their data blocks and the
    # file system's own records of them, with no copy beside them.
    changed-alone)
      # shellcheck disable=SC2016 # expanded by the script it goes into
      copy='while read -r f; do busybox cp "/tmp/build/$f" "/opt/kestrune/$f"; done'
      copy="$copy </tmp/bench/patch/changed && sync" ;;
    *) return 1 ;;
  esac
  cat >"/run/$1.sh" <<SCRIPT
$COMMANDS_BEFORE
$copy
read -r up _ </proc/uptime
echo "\$up" >/run/reboot-requested
SCRIPT
}

# Starts contender $1 on the staged tree; returns at once for the updater
# (its caller does), when the script ends otherwise.
start_contender() {
  rm -rf /run/board/runs /run/reboot-requested
  case $1 in
    kestrune-update) kestrune-update ;;
    kestrune-update-without-flush) board-reaper --no-flush -- kestrune-update & ;;
    # Another build, staged beside the trees.
    kestrune-update-small | kestrune-update-before | kestrune-update-at-*) "/tmp/bench/$1" ;;
    *) contender_script "$1" && sh "/run/$1.sh" & ;;
  esac
}

# The uptime of the running contender's reboot request, once it has made it.
reboot_requested() {
  request="/run/board/runs/$(hold_key "nohup reboot & disown").t"
  while [ ! -e "$request" ] && [ ! -e /run/reboot-requested ]; do usleep 10000; done
  cat "$request" /run/reboot-requested 2>/dev/null | head -n 1
}

# How many bytes have been written to the install disk since the board
# started, as its block device counts them (sectors of 512 bytes).
bytes_written() {
  read -r _ _ _ _ _ _ sectors _ <"/sys/block/${disk_install##*/}/stat"
  echo $((sectors * 512))
}

# How many write requests the install disk has completed since the board
# started.
writes_done() {
  read -r _ _ _ _ writes _ <"/sys/block/${disk_install##*/}/stat"
  echo "${writes:-0}"
}

# How many commits of its own the install file system has made since it was
# mounted: ext4's journal transactions, f2fs's checkpoints; 0 where it has
# neither (ext2).
commits_made() {
  case $fs in
    ext4)
      read -r transactions _ <"/proc/fs/jbd2/${disk_install##*/}-8/info" 2>/dev/null
      echo "${transactions:-0}" ;;
    f2fs)
      [ -e /sys/kernel/debug/f2fs ] || mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
      sed -n 's/^CP calls: \([0-9]*\).*/\1/p' /sys/kernel/debug/f2fs/status 2>/dev/null |
        head -n 1 ;;
    *) echo 0 ;;
  esac
}

# Waits until nothing the run started is left.
settle() {
  while pidof kestrune-update kestrune-update-small cp rsync >/dev/null; do usleep 20000; done
  wait
}

# A new, empty file system on the install disk; the tools by their paths,
# since the board's shell would run busybox's own mke2fs and mkfs.vfat.
# ext4's inode tables and journal are written out here: left to the kernel,
# it zeroes the tables (16 MiB on this disk) in the background after a
# random delay of up to 5 s from the mount, during whichever run comes then,
# as no device's long-made install file system does.
make_file_system() {
  case $fs in
    ext4) /sbin/mke2fs -q -F -t ext4 -E lazy_itable_init=0,lazy_journal_init=0 "$disk_install" ;;
    ext2) /sbin/mke2fs -q -F -t ext2 "$disk_install" ;;
    f2fs) /sbin/mkfs.f2fs -q -f "$disk_install" >/dev/null ;;
    vfat) /sbin/mkfs.fat "$disk_install" >/dev/null ;;
  esac
}

# Stops the benchmark with its reason, which the host shows.
give_up() {
  say "bench failed: $*"
  power_off
  exit 1
}

case $mode in
  bench)
    mv /tmp/build /tmp/bench
    while read -r contender shape run_mode check; do
      make_file_system || give_up "no $fs file system on $disk_install"
      mount -t "$fs" "$disk_install" /opt/kestrune || give_up "cannot mount $disk_install"
      # A shape with a list of changed files (a patch release, or every
      # file changed at its end) stages the software tree over a copy of it
      # with the last byte of each file listed in /tmp/bench/SHAPE/changed
      # set to 0xff (0xfe where it is 0xff already).
      staged=$shape
      if [ -e "/tmp/bench/$shape/changed" ]; then
        staged=software
        cp -a "/tmp/bench/software/new/." /opt/kestrune/
        while read -r changed; do
          size=$(stat -c %s "/opt/kestrune/$changed")
          if [ "$(tail -c 1 "/opt/kestrune/$changed" | od -An -tx1 | tr -d ' ')" = ff ]; then
            byte=$(printf '\376')
          else
            byte=$(printf '\377')
          fi
          printf '%s' "$byte" | dd of="/opt/kestrune/$changed" bs=1 seek=$((size - 1)) conv=notrunc \
            2>/dev/null
        done <"/tmp/bench/$shape/changed"
      elif [ "$run_mode" = replace ]; then
        cp -a "/tmp/bench/$shape/old/." /opt/kestrune/
      fi
      umount /opt/kestrune
      mount_install
      grep -q " /opt/kestrune $fs ro," /proc/mounts || give_up "the install tree is not mounted read-only"
      mv "/tmp/bench/$staged/new" /tmp/build || give_up "no staged $staged tree"
      start_services >/dev/null
      sync
      before=$(bytes_written)
      requested=$(writes_done)
      committed=$(commits_made)
      read -r start _ </proc/uptime
      start_contender "$contender"
      end=$(reboot_requested)
      settle
      # What the run left for write-back counts as what it wrote.
      sync
      after=$(bytes_written)
      requests=$(($(writes_done) - requested))
      commits=$(($(commits_made) - committed))
      if [ -n "$check" ]; then
        files /tmp/build >/run/staged.sha256
        files /opt/kestrune >/run/installed.sha256
        cmp -s /run/staged.sha256 /run/installed.sha256 ||
          give_up "$contender did not install the $shape tree ($run_mode)"
      fi
      say "bench contender=$contender shape=$shape mode=$run_mode" \
        "seconds=$(echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }')" \
        "written=$((after - before)) requests=$requests commits=$commits"
      umount /opt/kestrune
      mv /tmp/build "/tmp/bench/$staged/new"
    done </tmp/bench/plan
    say "bench done t=$(now)"
    power_off
    ;;
  paths)
    made=
    run=0
    while read -r kind way count size; do
      if [ "$kind" != "$made" ]; then
        [ -n "$made" ] && umount /opt/kestrune
        fs=$kind
        make_file_system || give_up "no $fs file system on $disk_install"
        mount -t "$fs" "$disk_install" /opt/kestrune || give_up "cannot mount $disk_install"
        made=$kind
      fi
      run=$((run + 1))
      mkdir "/opt/kestrune/run$run"
      taken=$(/tmp/build/create-paths "$way" "/opt/kestrune/run$run" "$count" "$size") ||
        give_up "create-paths $way failed on $fs"
      rm -rf "/opt/kestrune/run$run"
      sync
      say "paths fs=$fs way=$way calls=${taken% *} syncfs=${taken#* }"
    done </tmp/build/plan
    umount /opt/kestrune
    say "paths done t=$(now)"
    power_off
    ;;
  benchcut)
    after_the_last_cut
    mount_install
    staged
    read -r start _ </proc/uptime
    say "contender $(option contender) started t=$start"
    start_contender "$(option contender)"
    while :; do
      say "tick t=$(now)"
      usleep 50000
    done
    ;;
esac
