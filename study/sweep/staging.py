"""Complete or absent: interrupts held while a step must not be cut in
half, and the study's files staged in a private folder and moved into
--out only once all of them are written."""
import contextlib
import os
import shutil
import signal
import tempfile

from .common import STUDY_FILES, Refusal, not_a_file

INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Hold:
    """Interrupts held while a step must not be cut in half: one Hold for
    the whole study, made before its signal handlers are set, and owned by
    its Staging. It counts how deep the holds go and keeps the interrupt
    that came during one. Blocking the signals holds them only for the main
    thread: a thread of a numeric library (OpenBLAS starts its own when
    matplotlib loads numpy) may take a process's signal meanwhile, and
    Python then runs the handler in the main thread all the same. So the
    handler itself also waits while a hold is on (postponed())."""

    def __init__(self):
        self.depth = 0
        self.pending = None

    @contextlib.contextmanager
    def held(self):
        """Steps that must not be cut in half: an interrupt arriving
        meanwhile takes effect when they are done."""
        before = signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
        self.depth += 1
        try:
            yield
        finally:
            self.depth -= 1
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
            pending = self.pending
            if self.depth == 0 and pending is not None:
                self.pending = None
                os.kill(os.getpid(), pending)  # now handled as it would have been

    def postponed(self, signum):
        """For the signal handler: whether a hold is on, the interrupt then
        kept for when it ends (the first of several)."""
        if self.depth > 0:
            self.pending = self.pending or signum
            return True
        return False

    def forever(self):
        """A hold that never ends: from here on an interrupt changes nothing."""
        signal.pthread_sigmask(signal.SIG_BLOCK, INTERRUPTS)
        self.depth += 1


def stop_here(point):
    """For the tests: with ROWDOT_SWEEP_STOP_AT=POINT the tool stops itself
    (SIGSTOP) at POINT, so that a test can interrupt it at a known moment
    and then let it go on (SIGCONT)."""
    if point in os.environ.get("ROWDOT_SWEEP_STOP_AT", "").split(","):
        os.kill(os.getpid(), signal.SIGSTOP)


class Staging:
    """Where a study's files are written before they are in place. They go
    into a private folder inside --out and are moved into --out only once
    all of them are written, with interrupts held while they move: whenever
    the study is interrupted, --out holds either the complete new study or
    none of it, and the earlier study a --force replaces stays until the new
    one is in place. Inside --out, the moves are renames within one file
    system, and --out itself (a mount point, someone's current folder, its
    permissions) stays the folder it was. An --out that does not exist is
    made at the start, so that the study's place is taken, and removed again
    when the study does not complete. hold: the study's Hold, under which
    each of these steps is taken."""

    def __init__(self, out, replaced, hold):
        self.out, self.replaced, self.hold = out, replaced, hold
        # made: this study made --out; created: and it is still there.
        self.made = self.created = False
        self.folder = None
        self.stage = "running"  # then: writing, complete
        self.kept = False
        self.left = []

    def begin(self):
        with self.hold.held():
            if not os.path.lexists(self.out):
                os.mkdir(self.out)
                self.made = self.created = True
            try:
                self.folder = tempfile.mkdtemp(prefix=".rowdot-sweep-", dir=self.out)
            except BaseException:
                self.left = self.discard()
                raise

    def commit(self):
        """Moves the files written into place, the earlier study's aside
        first (back again if a move fails), then removes the private folder
        with the earlier study in it. What took the place of an earlier
        study's file during the runs (a folder, a link) is not the tool's:
        then nothing is replaced."""
        names = [n for n in STUDY_FILES if os.path.exists(os.path.join(self.folder, n))]
        with self.hold.held():
            def there(name):
                return os.path.join(self.out, name)
            clash = [n for n in names if n not in self.replaced and os.path.lexists(there(n))]
            clash += [f"{n} ({not_a_file(there(n))})" for n in self.replaced if not_a_file(there(n))]
            if clash:
                self.kept = True
                raise Refusal(f"'{self.out}' now holds {', '.join(clash)}, which this study did not write: nothing "
                              f"there is replaced")
            aside = os.path.join(self.folder, "replaced")
            os.mkdir(aside)
            moved = []
            try:
                for name in self.replaced:
                    move = (os.path.join(self.out, name), os.path.join(aside, name))
                    if os.path.lexists(move[0]):
                        os.rename(*move)
                        moved.append(move)
                for i, name in enumerate(names):
                    move = (os.path.join(self.folder, name), os.path.join(self.out, name))
                    os.rename(*move)
                    moved.append(move)
                    if i == 0:
                        stop_here("moving")
            except OSError:
                for source, target in reversed(moved):
                    try:
                        os.rename(target, source)
                    except OSError:
                        # Then the private folder holds files that belong
                        # in --out: it must stay.
                        self.kept = True
                raise
            self.stage = "complete"
            self.left = self.discard()

    def discard(self):
        """Removes the private folder (mode 0700: nobody else put anything
        there; the earlier study's files in it go first, one by one) unless it
        keeps a complete study, and --out when this study made it and it holds
        nothing else. Returns what could not be removed."""
        left = []
        with self.hold.held():
            if self.folder and not self.kept:
                if self.remove_replaced():
                    shutil.rmtree(self.folder, ignore_errors=True)
                if os.path.lexists(self.folder):
                    left.append(self.folder)
                self.folder = None
            if self.created and self.stage != "complete":
                try:
                    os.rmdir(self.out)
                    self.created = False
                except FileNotFoundError:
                    self.created = False
                except OSError:
                    left.append(self.out)
        return left

    def remove_replaced(self):
        """Removes the earlier study's files moved aside, each only while it
        is still a regular file, and then the folder they were moved into.
        False when anything else is left there: it came in place of a file
        between the check and the move, is not the tool's to remove, and the
        private folder holding it stays."""
        aside = os.path.join(self.folder, "replaced")
        if not os.path.lexists(aside):
            return True
        for name in self.replaced:
            path = os.path.join(aside, name)
            try:
                if os.path.lexists(path) and not not_a_file(path):
                    os.remove(path)
            except OSError:
                pass  # then the folder is not empty and stays
        try:
            os.rmdir(aside)
        except OSError:
            return False
        return True

    def aftermath(self):
        """What an unfinished study left, as clauses to follow the reason."""
        if self.created:
            said = f"'{self.out}', made for this study, now holds what the study did not write and is left"
        elif self.made:
            said = f"'{self.out}', made for this study, is removed"
        elif self.replaced:
            said = f"the earlier study in '{self.out}' is untouched"
        else:
            said = f"'{self.out}' is left as it was"
        left = [x for x in self.left if x != self.out]
        return "; " + said + (f"; could not remove {', '.join(repr(x) for x in left)}" if left else "")
