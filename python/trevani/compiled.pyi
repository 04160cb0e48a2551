# doctest's per-module test table, always empty.
__test__: dict[str, object]

def harmonic_mean(nums: list[float]) -> float: ...
