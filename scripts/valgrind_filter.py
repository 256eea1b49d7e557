"""Prints the errors of a valgrind XML report that concern our code.

An error or leak record is ours when a frame of its stack (or of its
allocation stack) lies in pythonzel313, libzel or libzel_kov.  Each of ours
is printed with its kind, valgrind's description and the frames down to our
last one; the others are counted.  Exit status 1 when any is ours.
    python valgrind_filter.py REPORT.xml
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

OURS = re.compile(r"(pythonzel313[^/]*\.so|libzel(_kov)?\.so)")


def frames(error):
    """Every frame of every stack of the error, in order."""
    return [frame for stack in error.findall("stack") for frame in stack.findall("frame")]


def ours(frame):
    return bool(OURS.search(frame.findtext("obj", "")))


def where(frame):
    place = frame.findtext("fn", "?")
    if frame.findtext("file"):
        place += f" ({frame.findtext('file')}:{frame.findtext('line', '?')})"
    return f"{place} in {frame.findtext('obj', '?')}"


def description(error):
    return error.findtext("what") or error.findtext("xwhat/text") or "?"


def main(path):
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError) as problem:
        print(f"valgrind: no report to read ({problem})")
        return 1
    errors = root.findall("error")
    mine = [error for error in errors if any(ours(frame) for frame in frames(error))]
    for error in mine:
        stack = frames(error)
        last = max(i for i, frame in enumerate(stack) if ours(frame))
        print(f"== {error.findtext('kind')}: {description(error)}")
        for frame in stack[:last + 1]:
            print(f"   {where(frame)}")
    print(f"valgrind: {len(mine)} report(s) in our code; "
          f"{len(errors) - len(mine)} in CPython, numpy and the C library, not shown")
    return 1 if mine else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
