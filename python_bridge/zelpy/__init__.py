"""Python side of engine objects handed to Python by pythonzel313.

An engine object of a class that has no Python counterpart reaches Python
as a ``ZEL`` instance holding its heap variable identifier.  The instance
holds one engine reference for as long as it lives, so the engine object
stays alive exactly while Python uses it; handed back to the engine, the
``hvid`` attribute names the same object again.  ``copy.copy`` and
``copy.deepcopy`` give another wrapper of the same engine object, with a
reference of its own; pickling is refused.
"""

import pythonzel313

__all__ = ["ZEL"]


class ZEL:
    """An engine heap object, named by its heap variable identifier."""

    def __init__(self, hvid):
        self._holds_reference = False
        self.hvid = hvid
        pythonzel313.heapIncrRefCount(hvid)
        self._holds_reference = True

    def __del__(self):
        # Runs also at interpreter shutdown and after the engine has exited:
        # dropping the reference then is impossible and must not raise.
        if not getattr(self, "_holds_reference", False):
            return
        self._holds_reference = False
        try:
            pythonzel313.heapDecrRefCount(self.hvid)
        except Exception:
            pass

    def __copy__(self):
        # A copy names the same engine object and holds a reference of its
        # own, so either may go first.
        return type(self)(self.hvid)

    def __deepcopy__(self, memo):
        # The engine object is not duplicated: the copy is one more
        # reference to it, like copy.copy.
        return type(self)(self.hvid)

    def __reduce_ex__(self, protocol):
        raise TypeError(
            "a zelpy.ZEL object cannot be pickled: its heap id names an engine "
            "object of this process only")

    def __repr__(self):
        return f"<zelpy.ZEL object hvid={self.hvid}>"
