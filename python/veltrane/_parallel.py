"""Running the chunks of a batch on a thread pool, with progress and prompt cancellation.

Every compute call of the compiled module releases the interpreter lock, so plain threads run
the chunks in parallel (no fork, no pickling, no OpenMP). Each chunk gets a ``ComputeControl``
of its own: the waiting thread reads their ``completed()`` counters for the progress bar and,
on Ctrl-C or on the first error, calls ``cancel()`` on all of them.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import threading
from collections.abc import Callable, Sequence
from typing import Any, TypeVar

import _descriptor_cpp

T = TypeVar("T")

# How often the waiting thread wakes up to refresh the bar and to notice Ctrl-C (seconds).
_POLL = 0.05


def resolve_n_jobs(n_jobs: Any) -> int:
    """``n_jobs`` as a thread count: a positive integer, or -1 for every core available to
    this process."""
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, int) or not (n_jobs >= 1 or n_jobs == -1):
        raise ValueError(f"n_jobs must be a positive integer or -1 (every core), got {n_jobs!r}")
    if n_jobs == -1:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except AttributeError:  # pragma: no cover - platforms without affinity masks
            return max(1, os.cpu_count() or 1)
    return n_jobs


def split(count: int, n_workers: int, per_worker: int = 4) -> list[tuple[int, int]]:
    """Contiguous ranges [a, b) covering ``count`` items: a few per worker so that uneven
    structures even out, at least one item each."""
    if count == 0:
        return []
    pieces = min(count, max(1, n_workers * per_worker))
    bounds = [count * i // pieces for i in range(pieces + 1)]
    return [(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


def progress_bar(total: int, enabled: bool, description: str) -> Any:
    if not enabled:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install 'veltrane[progress]'") from None
    return tqdm(total=total, desc=description, unit="structure")


def run_chunks(task: Callable[[int, Any], T], sizes: Sequence[int], n_workers: int,
               progress: Any = None) -> list[T]:
    """Call ``task(i, control)`` for every chunk i on ``n_workers`` threads and return the
    results in chunk order. ``sizes[i]`` is the number of structures of chunk i (for the bar).

    On KeyboardInterrupt (or any error) every chunk's control is cancelled, chunks not yet
    started are dropped, and the call returns only after every worker has stopped: no thread is
    left computing. A resetting entry point clears a cancel that arrives before its reset, so
    the controls of unfinished chunks are cancelled again at every wake-up until all stop."""
    controls = [_descriptor_cpp.ComputeControl() for _ in sizes]
    stop = threading.Event()
    finished = [False] * len(sizes)

    def run(i: int) -> T:
        if stop.is_set():
            raise _descriptor_cpp.CancelledError("descriptor computation cancelled")
        result = task(i, controls[i])
        finished[i] = True
        return result

    pool = cf.ThreadPoolExecutor(max_workers=max(1, n_workers),
                                 thread_name_prefix="veltrane-worker")
    futures = [pool.submit(run, i) for i in range(len(sizes))]
    shown = 0
    try:
        pending = set(futures)
        while pending:
            done, pending = cf.wait(pending, timeout=_POLL, return_when=cf.FIRST_EXCEPTION)
            for future in done:
                error = future.exception()
                if error is not None:
                    raise error
            if progress is not None:
                count = sum(size if finished[i] else min(controls[i].completed(), size)
                            for i, size in enumerate(sizes))
                if count > shown:
                    progress.update(count - shown)
                    shown = count
        return [future.result() for future in futures]
    except BaseException:
        stop.set()
        for future in futures:
            future.cancel()
        while not all(future.done() for future in futures):
            for i, control in enumerate(controls):
                if not finished[i]:
                    control.cancel()
            cf.wait(futures, timeout=0.01)
        raise
    finally:
        pool.shutdown(wait=True)
        if progress is not None:
            progress.close()
