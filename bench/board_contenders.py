"""What the board benchmark times: the contenders (the updater, it without
its flush, and the shell scripts around cp and rsync), the floors under
them, their names in the reports, and the file systems and modes."""





KiB = 1 << 10
MiB = 1 << 20
UPDATER = "kestrune-update"
WITHOUT_FLUSH = "kestrune-update-without-flush"
TOOLS = ("gnu-cp", "busybox-cp", "rsync", "rsync-fsync")
CONTENDERS = (UPDATER, WITHOUT_FLUSH, *TOOLS)
# The updater's commands (the services stopped, the remount, the reboot
# request) with no copy at all, timed on the patch release only: the part
# of every contender's time that no copy can save.
COMMANDS_ONLY = "commands-only"
# The same commands around a read of every byte of both trees, the installed
# one from its disk (mounted afresh, so nothing of it is cached), timed on
# the patch release too: what any copy that compares the staged bytes with
# the installed ones cannot do without.
READ_BOTH = "read-both"
# The same commands around the patch release's changed files alone, each
# rewritten whole in place by busybox cp, and one sync: the bytes on the
# disk that writing those files whole cannot do without (their data
# blocks and the file system's records of them), whatever the copy.
CHANGED_ALONE = "changed-alone"
FLOORS = (COMMANDS_ONLY, READ_BOTH, CHANGED_ALONE)
# The floors that leave no installed tree to check: they copy nothing.
COPY_NOTHING = (COMMANDS_ONLY, READ_BOTH)
# busybox cp -r with one sync after it, before the reboot request: the
# fastest copy here with its bytes made durable all at once, nothing
# ordered, timed with --write-out against rsync -r --fsync on every tree
# and mode but the patch release's and the sweep's (WRITE_OUT_RUNS): what
# a copy that keeps its promise across a power cut would cost if keeping
# its order cost nothing.
SYNCED = "busybox-cp-sync"
# The updater built optimised for size (as the armel build is), with
# --size-optimized: timed against the updater alone.
SMALL = "kestrune-update-small"
# The updater as it was before it left unchanged files alone and overlapped
# its flushes, with --before: timed against the updater alone.
BEFORE = "kestrune-update-before"
NAMES = {UPDATER: "kestrune-update", WITHOUT_FLUSH: "updater without flush",
         "gnu-cp": "GNU cp -r", "busybox-cp": "busybox cp -r", "rsync": "rsync -r",
         "rsync-fsync": "rsync -r --fsync", COMMANDS_ONLY: "the commands alone",
         SYNCED: "busybox cp -r and sync",
         READ_BOTH: "the commands and a read of both trees",
         CHANGED_ALONE: "the changed files alone, rewritten in place",
         SMALL: "updater optimised for size", BEFORE: "the updater before"}
# The updater built at another commit, with --versus: AT + the commit.
AT = "kestrune-update-at-"
# ext2 has no journal: there the copies are flushed the most careful way.
FILE_SYSTEMS = ("ext4", "f2fs", "ext2")
MODES = ("fresh", "replace")
