"""Commands run under a hard time limit, each in a session of its own, and
nothing of them left running afterwards, also when the caller is stopped by
SIGINT or SIGTERM.

A job is started as `timeout -k 10 SECONDS COMMAND...` in a new session, so
its session id (and process group) is the pid of that timeout. When the
timeout ends, it is not reaped at once: while it stays a zombie, no new
process can take its pid, so killing what is left of its session (an MPI
rank that outlived its launcher, an emulator whose parent is gone) can only
reach processes of this job. Then it is reaped."""
import os
import signal
import subprocess
import time

# Jobs started and not yet reaped: pid -> Popen.
_live = {}


class Stopped(Exception):
    """SIGINT or SIGTERM arrived; the caller unwinds and cleans up."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_stopped(signum, _frame):
    raise Stopped(signum)


def stop_on_signals():
    """SIGINT and SIGTERM raise Stopped, so that `finally` blocks run."""
    signal.signal(signal.SIGINT, _raise_stopped)
    signal.signal(signal.SIGTERM, _raise_stopped)


def _in_session(pid, sid):
    """Whether pid is a live (not zombie) process of session sid."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    # After the command name, in parentheses that may hold anything: state,
    # ppid, pgrp, session.
    fields = stat[stat.rindex(b")") + 2:].split()
    return fields[0] != b"Z" and int(fields[3]) == sid


def _session_members(sid):
    return [int(n) for n in os.listdir("/proc") if n.isdigit() and _in_session(int(n), sid)]


def _end_session(pid):
    """Kills what is left of job pid's session; pid itself is a zombie not
    yet reaped (or still running, when the caller is being stopped)."""
    for _ in range(200):
        members = _session_members(pid)
        if not members:
            return
        for m in members:
            # Through a pidfd, checked again once open: the signal reaches
            # the process that was seen in the session, never one that took
            # its pid after it ended.
            try:
                fd = os.pidfd_open(m)
            except ProcessLookupError:
                continue
            try:
                if _in_session(m, sid=pid):
                    signal.pidfd_send_signal(fd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            finally:
                os.close(fd)
        time.sleep(0.05)


def run(argv, seconds, stdout_path, stderr_path, env=None, cwd=None):
    """Runs argv under `timeout -k 10 seconds`, stdin from /dev/null and its
    output into the two files. Returns the status (124 after the time
    limit, 137 when it had to be killed)."""
    # A signal between the start and the bookkeeping would leave a job no
    # clean-up knows of: both happen with SIGINT and SIGTERM held back.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            p = subprocess.Popen(["timeout", "-k", "10", str(seconds)] + list(argv), stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, env=env, cwd=cwd, start_new_session=True)
        _live[p.pid] = p
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    # Waited for without reaping: the pid stays this job's until the session
    # is empty.
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    _end_session(p.pid)
    del _live[p.pid]
    return p.wait()


def end_all():
    """For the caller's clean-up: every job still running is killed with
    what it started. A second SIGINT or SIGTERM no longer cuts it short."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for pid, p in list(_live.items()):
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        _end_session(pid)
        p.wait()
        del _live[pid]
