"""The watchdog device of one test host, for cluster.sh.

Patroni's `testing` watchdog driver writes to a named pipe what the Linux driver would send to
/dev/watchdog: "Ctimeout=N\n" when it sets the timeout, "1" for each keepalive, "V" when it closes
the device on purpose (the magic close that disarms it). This reads that pipe and does what the
device does: once armed, if no keepalive comes for the timeout, it resets the host, here by
killing every process in the host's network namespace, at once, as a reboot would. Each firing is
a line in FIFO.fired (the time in ms), for the test to report; a keepalive that came later than any
before it (and more than loop_wait after the one before) is logged with the gap.

Usage: watchdog.py FIFO N   (host N is the namespace authsvc-dbN)
"""
import os
import select
import subprocess
import sys
import time

fifo, host = sys.argv[1], sys.argv[2]


def log(message):
    print(time.strftime("%H:%M:%S"), f"db{host} watchdog:", message, flush=True)


def reset_host():
    pids = subprocess.run(["ip", "netns", "pids", f"authsvc-db{host}"],
                          capture_output=True, text=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), 9)
        except ProcessLookupError:
            pass
    with open(fifo + ".fired", "a") as fired:
        fired.write(f"{time.time_ns() // 1_000_000}\n")
    log(f"fired: host reset ({len(pids)} processes killed)")


# Opened for reading and writing, so that it never sees the end of the stream when Patroni closes
# it, and Patroni's open for writing never waits.
pipe = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
timeout = 60.0  # the testing driver's until it sets one
armed = False
last_keepalive = 0.0
longest_gap = 5.0  # loop_wait: the usual gap is not worth a line
pending = b""
while True:
    readable, _, _ = select.select([pipe], [], [], 0.1)
    if readable:
        pending += os.read(pipe, 4096)
        while pending:
            if pending.startswith(b"C"):
                line, newline, rest = pending.partition(b"\n")
                if not newline:
                    break
                pending = rest
                timeout = float(line.split(b"=", 1)[1])
                armed, last_keepalive = True, time.monotonic()
                log(f"armed, timeout {timeout:g} s")
            else:
                byte, pending = pending[:1], pending[1:]
                if byte == b"V":
                    armed = False
                    log("disarmed")
                else:
                    now = time.monotonic()
                    if not armed:
                        log("armed by a keepalive")
                    elif now - last_keepalive > longest_gap:
                        longest_gap = now - last_keepalive
                        log(f"a keepalive {longest_gap:.1f} s after the one before, the longest yet")
                    armed, last_keepalive = True, now
    if armed and time.monotonic() - last_keepalive > timeout:
        reset_host()
        armed = False
