"""Small doubles shared by the test modules."""


class Truthy:
    """A comparison result whose truth is decided by the host's truth test."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value
