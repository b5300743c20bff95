"""Running a call on a second thread with a bound on how long it may take, so that a call that
fails to stop makes its test fail instead of hanging the suite."""

import threading
import time


class Outcome:
    """What a call returned or raised, and when it ended."""

    def __init__(self):
        self.value = None
        self.error = None
        self.ended = None


def start(fn, *args, **kwargs):
    """Runs ``fn`` on a daemon thread; returns (thread, outcome)."""
    outcome = Outcome()

    def body():
        try:
            outcome.value = fn(*args, **kwargs)
        except BaseException as error:  # handed back to the test
            outcome.error = error
        outcome.ended = time.perf_counter()

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def finish(thread, outcome, timeout):
    """Waits at most ``timeout`` seconds for the call; fails the test if it is still running."""
    thread.join(timeout)
    assert not thread.is_alive(), f"the call did not end within {timeout} s"
    return outcome


class Ticker:
    """A Python thread that records a time stamp every millisecond while it runs."""

    def __init__(self):
        self.ticks = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._done.is_set():
            self.ticks.append(time.perf_counter())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join(5)

    def count_between(self, begin, end):
        return sum(begin < t < end for t in self.ticks)


def fork_while_another_thread_computes(compute, in_child, forks, failure):
    """Another thread keeps its latest result of ``compute()`` in a list while this one forks
    ``forks`` children. Each child gets that list (inherited, holding the other thread's result)
    and exits with 0 when ``in_child(latest)`` is true, else 2. A lock inherited held would leave a
    child waiting forever: one still running after ten seconds is killed and the test fails with
    ``failure``. Returns the exit codes of the children."""
    import os
    import signal

    import pytest

    latest = []
    stop = threading.Event()

    def compute_in_a_loop():
        while not stop.is_set():
            latest[:] = [compute()]

    worker = threading.Thread(target=compute_in_a_loop, daemon=True)
    worker.start()
    codes = []
    try:
        for _ in range(forks):
            pid = os.fork()
            if pid == 0:  # the child: only this thread exists here
                code = 1
                try:
                    code = 0 if in_child(latest) else 2
                finally:
                    os._exit(code)
            deadline = time.monotonic() + 10.0
            while (status := os.waitpid(pid, os.WNOHANG))[0] == 0:
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    pytest.fail(failure)
                time.sleep(0.0005)
            codes.append(os.waitstatus_to_exitcode(status[1]))
    finally:
        stop.set()
        worker.join(timeout=60)
    assert not worker.is_alive()
    return codes
