"""Interleaved rounds for the benchmarks.

Each round runs every side once, the order turning from round to round, so a change in the
machine's load during a run hits all sides alike. Figures are printed as the median with the
range of the rounds; a ratio is taken round by round, between figures measured side by side.
"""

from __future__ import annotations

import statistics
import time
from collections.abc import Awaitable, Callable, Mapping


class Samples(list[float]):
    """One figure per round."""

    @property
    def median(self) -> float:
        return statistics.median(self)

    def show(self, scale: float = 1.0, digits: int = 1) -> str:
        """'median (low..high)', each multiplied by scale."""
        low, mid, high = (f"{value * scale:.{digits}f}" for value in (min(self), self.median, max(self)))
        return f"{mid} ({low}..{high})"


def ratio(numerator: Samples, denominator: Samples) -> Samples:
    return Samples(a / b for a, b in zip(numerator, denominator, strict=True))


def _order(names: list[str], round_index: int) -> list[str]:
    k = round_index % len(names)
    return names[k:] + names[:k]


def interleave(sides: Mapping[str, Callable[[], float]], rounds: int, warmup: int = 1) -> dict[str, Samples]:
    """Calls every side once per round; each call returns its own figure (a time, a rate)."""
    names = list(sides)
    samples = {name: Samples() for name in names}
    for r in range(warmup + rounds):
        for name in _order(names, r):
            figure = sides[name]()
            if r >= warmup:
                samples[name].append(figure)
    return samples


async def interleave_awaited(
    sides: Mapping[str, Callable[[], Awaitable[object]]], rounds: int, warmup: int = 1
) -> dict[str, Samples]:
    """As interleave, for steps that are awaited: the figure is the wall time of each await."""
    names = list(sides)
    samples = {name: Samples() for name in names}
    for r in range(warmup + rounds):
        for name in _order(names, r):
            start = time.perf_counter()
            await sides[name]()
            if r >= warmup:
                samples[name].append(time.perf_counter() - start)
    return samples


def seconds(step: Callable[[], object]) -> Callable[[], float]:
    """A side whose figure is the wall time of one call of step."""

    def timed() -> float:
        start = time.perf_counter()
        step()
        return time.perf_counter() - start

    return timed


def drive(coro):
    """Complete a coroutine that never suspends, without an event loop in the way: only its own
    path is timed. Its result, or an error when it suspends after all."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("suspended unexpectedly")
