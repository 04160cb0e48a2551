"""Plain-Python twin of trevani.compiled: numeric helpers."""


def harmonic_mean(nums: "list[float]") -> "float":
    # The parameter is typed: exactly a list (no subclass, no None).
    if type(nums) is not list:
        raise TypeError(f"Argument 'nums' has incorrect type "
                        f"(expected list, got {type(nums).__name__})")
    return len(nums) / sum(1 / x for x in nums)
