"""zel_url_scheme run from a real directory tree with a stand-in launcher.

The stand-in (copied as the launcher `zel`) writes "<its path>.record": its
working directory and its argument vector, each ended by a NUL byte.
"""
import errno
import os
import shutil
import subprocess
from pathlib import Path

import pytest

PROGRAM = Path(os.environ["ZEL_URL_SCHEME"])
STANDIN = Path(os.environ["ZEL_LAUNCHER_STANDIN"])
HANDLER = "zelorva_scheme_handler.sav"
STANDIN_LINE = b"launcher stand-in ran\n"


def install(source, target):
    """Copies an executable to target, making the folders on the way."""
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(source, target)
    return target


def run(program, args, argv0=None, cwd=None):
    """Runs program with args (str or bytes); argv0 defaults to its path."""
    argv = [os.fsencode(argv0 if argv0 is not None else program)]
    argv += [os.fsencode(a) for a in args]
    return subprocess.run(argv, executable=program, cwd=cwd, capture_output=True, timeout=60)


def read_record(launcher):
    """(working directory, argument vector) that the stand-in recorded, or None."""
    record = Path(str(launcher) + ".record")
    if not record.exists():
        return None
    entries = record.read_bytes().split(b"\0")
    assert entries[-1] == b"", "record does not end with a NUL"
    return entries[0], entries[1:-1]


def expected_argv(root, url):
    handler = os.fsencode(root / "lib" / "hook" / HANDLER)
    return [b"../zel", b"-rt=" + handler, b"-arg", os.fsencode(url)]


@pytest.fixture
def tree(tmp_path):
    """<root>/bin/arch/zel_url_scheme beside the stand-in <root>/bin/zel."""
    root = Path(os.path.realpath(tmp_path)) / "root"
    program = install(PROGRAM, root / "bin" / "arch" / "zel_url_scheme")
    launcher = install(STANDIN, root / "bin" / "zel")
    return root, program, launcher


def test_plain_url_starts_launcher_on_handler(tree):
    root, program, launcher = tree
    url = "zelorva://open?file=/data/a.zel&line=3"
    result = run(program, [url], cwd="/")
    assert result.returncode == 0
    assert result.stderr == b""
    # The launcher shares the program's standard output.
    assert result.stdout == STANDIN_LINE
    # The record is written only after a pause: it is there because the
    # program waited for the launcher to end.
    assert read_record(launcher) == (os.fsencode(root / "bin" / "arch"), expected_argv(root, url))


@pytest.mark.parametrize(
    "args, argv0, url",
    [
        ([], "first-word-of-its-own", "first-word-of-its-own"),
        ([], "/some where/zel_url_scheme", "/some where/zel_url_scheme"),
        (["zelorva://first", "zelorva://second", "third"], None, "zelorva://first"),
        (["", "zelorva://second"], None, ""),
        ([b"zelorva://\xff\xfe\x01raw"], None, b"zelorva://\xff\xfe\x01raw"),
    ],
    ids=["no-argument", "no-argument-with-blank", "several-arguments", "empty-url", "raw-bytes"],
)
def test_url_choice(tree, args, argv0, url):
    root, program, launcher = tree
    result = run(program, args, argv0=argv0)
    assert result.returncode == 0
    assert read_record(launcher) == (os.fsencode(root / "bin" / "arch"), expected_argv(root, url))


SHELL_URLS = [
    "zelorva://a b  c\td",
    "zelorva://\"quoted\" and 'single'",
    "zelorva://x;touch {marker}",
    "zelorva://$(touch {marker})",
    "zelorva://`touch {marker}`",
    "zelorva://x && touch {marker}",
    "zelorva://x & touch {marker}",
    "zelorva://x | touch {marker}",
    "zelorva://x\ntouch {marker}",
    "zelorva://x' ; touch {marker} ; '",
    "zelorva://x\" ; touch {marker} ; \"",
    "zelorva://$HOME ${{PATH}} $0 $1 \\$ \\\\ \\n",
    "zelorva://x > {marker}",
    "-rt=/elsewhere.sav",
]


@pytest.mark.parametrize("template", SHELL_URLS)
def test_shell_characters_reach_handler_unchanged(tree, tmp_path, template):
    root, program, launcher = tree
    marker = Path(os.path.realpath(tmp_path)) / "MARKER"
    url = template.format(marker=marker)
    result = run(program, [url])
    assert result.returncode == 0
    assert result.stderr == b""
    assert read_record(launcher) == (os.fsencode(root / "bin" / "arch"), expected_argv(root, url))
    assert not marker.exists(), "a shell ran the URL"


def test_executable_directly_under_a_root_like_folder(tmp_path):
    base = Path(os.path.realpath(tmp_path))
    program = install(PROGRAM, base / "a" / "zel_url_scheme")
    launcher = install(STANDIN, base / "zel")
    url = "zelorva://top"
    result = run(program, [url])
    assert result.returncode == 0
    # Two levels above the executable's folder is the parent of base.
    handler = os.fsencode(base.parent / "lib" / "hook" / HANDLER)
    assert read_record(launcher) == (
        os.fsencode(base / "a"),
        [b"../zel", b"-rt=" + handler, b"-arg", url.encode()],
    )


@pytest.mark.parametrize(
    "launcher_kind, error",
    [
        ("missing", errno.ENOENT),
        ("not-executable", errno.EACCES),
        ("directory", errno.EACCES),
        # Only a shell would run this; the launcher is started without one.
        ("no-interpreter-line", errno.ENOEXEC),
    ],
)
def test_launcher_that_cannot_start_is_reported_with_failure_status(tree, launcher_kind, error):
    root, program, launcher = tree
    launcher.unlink()
    if launcher_kind == "not-executable":
        launcher.write_text("#!/bin/sh\ntouch ran\n")
        launcher.chmod(0o644)
    elif launcher_kind == "no-interpreter-line":
        launcher.write_text("touch ran\n")
        launcher.chmod(0o755)
    elif launcher_kind == "directory":
        launcher.mkdir()
    result = run(program, ["zelorva://x"])
    # A status of 0 would tell the desktop that the URL was handled.
    assert result.returncode != 0
    assert result.stdout == b""
    # One line naming the program that did not start and why.
    expected = "zel_url_scheme: cannot start the launcher ../zel ({}): {}\n".format(
        launcher, os.strerror(error)
    )
    assert result.stderr == os.fsencode(expected)
    assert not (root / "bin" / "arch" / "ran").exists()


def deep_program(base, length):
    """Places the program at a path of exactly length characters, the
    stand-in launcher in the folder above its own; returns both paths."""
    tail = "/arch/zel_url_scheme"
    remaining = length - len(str(base)) - len(tail)
    assert remaining >= 2
    folder = str(base)
    while remaining > 0:
        step = min(201, remaining)
        if remaining - step == 1:
            step -= 1
        folder += "/" + "d" * (step - 1)
        remaining -= step
    program = Path(folder + tail)
    assert len(str(program)) == length
    install(PROGRAM, program)
    launcher = install(STANDIN, Path(folder) / "zel")
    return program, launcher


def test_executable_path_of_1024_characters_is_read_whole(tmp_path):
    base = Path(os.path.realpath(tmp_path))
    program, launcher = deep_program(base, 1024)
    result = run(program, ["zelorva://deep"])
    assert result.returncode == 0
    root = program.parent.parent.parent
    assert read_record(launcher) == (
        os.fsencode(program.parent),
        expected_argv(root, "zelorva://deep"),
    )


@pytest.mark.parametrize("length", [1025, 1100])
def test_longer_executable_path_fails_without_starting_anything(tmp_path, length):
    base = Path(os.path.realpath(tmp_path))
    program, launcher = deep_program(base, length)
    # Started from its own folder: had it gone on without changing the
    # working directory, ../zel would still reach the stand-in.
    result = run(program, ["zelorva://deep"], cwd=program.parent)
    assert result.returncode == 1
    assert result.stdout == b""
    assert b"1024" in result.stderr
    assert read_record(launcher) is None


def test_removed_program_folder_fails_without_starting_anything(tree, tmp_path):
    root, program, launcher = tree
    # A stand-in that ../zel would reach from the folder the program starts in.
    elsewhere = Path(os.path.realpath(tmp_path)) / "elsewhere"
    other_launcher = install(STANDIN, elsewhere / "zel")
    (elsewhere / "arch").mkdir()
    # Run the program from an open descriptor after its folder is gone: its
    # own path still names that folder, which cannot become the working
    # directory any more.
    fd = os.open(program, os.O_RDONLY)
    try:
        shutil.rmtree(program.parent)
        result = subprocess.run(
            [b"zel_url_scheme", b"zelorva://x"],
            executable=f"/proc/self/fd/{fd}",
            pass_fds=(fd,),
            cwd=elsewhere / "arch",
            capture_output=True,
            timeout=60,
        )
    finally:
        os.close(fd)
    assert result.returncode == 1
    assert result.stdout == b""
    assert os.fsencode(program.parent) in result.stderr
    assert read_record(launcher) is None
    assert read_record(other_launcher) is None
