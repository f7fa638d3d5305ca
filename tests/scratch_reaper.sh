#!/bin/sh
# Cleans up after a test however it ended: waits until process $1 has gone, then ends every
# process whose environment still carries QVL_TEST_SCRATCH=$2 (servers the test started, also
# ones that detached, such as a tmux server) and removes the directory $2. ctest stops a test on
# its timeout with SIGKILL, which leaves the test itself no chance to do this.
# usage: scratch_reaper.sh <pid> <directory>   (started detached, by scratch.sh or test_support)
# Without set -e, and by design: a process that has gone before it is killed, or a file that
# can't be read, must not stop the cleanup of the rest; nobody waits for its status.
watched=$1
scratch=$2
unset QVL_TEST_SCRATCH
while kill -0 "$watched" 2>/dev/null; do
    sleep 0.2
done
grep -lzxF -e "QVL_TEST_SCRATCH=$scratch" /proc/[0-9]*/environ 2>/dev/null |
    while read -r environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] || kill -KILL "$pid" 2>/dev/null
    done
rm -rf -- "$scratch"
