"""Shared by the image tests: builds of the boot image with chosen payloads,
and readers for what a build leaves (link map, raw image, payload).

The repository and the main build dir come from CMake through the
environment (QUARNEL_SOURCE_DIR, QUARNEL_BUILD_DIR).  A test that needs other
payloads builds into a scratch dir of its own: the first build there compiles
the loader, the ones after it only relink with the next payload.
"""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ["QUARNEL_SOURCE_DIR"]
MAIN_BUILD_DIR = os.environ["QUARNEL_BUILD_DIR"]

sys.path.insert(0, os.path.join(SOURCE_DIR, "boot"))
import mkbootimage  # noqa: E402  (the writer itself, for its layout arithmetic)

LOAD_ADDRESS = 0x80001000
LINK_ADDRESS = 0x82000000
KERNEL_ADDRESS = 0x80001000
RESERVED_GAP = 0x80000
LOADER_STACK_SIZE = 0x2000
MAX_KERNEL_SIZE = 33_550_336
MAX_RAW_IMAGE = 33_026_048

# The reference payload's header settings, as `lzma_alone -lc1 -lp2 -pb2 -d21` writes them.
REFERENCE_PROPERTIES = bytes([0x6D, 0x00, 0x00, 0x20, 0x00])


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def lzma_header(stated_size, properties=REFERENCE_PROPERTIES):
    return properties + stated_size.to_bytes(8, "little")


def stream(length, stated_size=0x1000, properties=REFERENCE_PROPERTIES):
    """A payload of exactly `length` bytes: a header and filler.  The build
    reads only the header, so the filler need not decode."""
    header = lzma_header(stated_size, properties)
    return (header + bytes((i * 7 + 3) & 0xFF for i in range(max(0, length - len(header)))))[:length]


def read_map(build_dir):
    symbols = {}
    with open(os.path.join(build_dir, "loader.map"), encoding="ascii") as lines:
        for line in lines:
            name, address = line.split()
            symbols[name] = int(address, 16)
    return symbols


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def make_env():
    # ctest may run under make: its flags (jobserver, command-line variables
    # such as KERNEL=) must not reach the builds made here.
    env = dict(os.environ)
    for name in ("MAKEFLAGS", "MFLAGS", "MAKEOVERRIDES", "MAKELEVEL", "KERNEL", "PAYLOAD"):
        env.pop(name, None)
    return env


def run_make(build_dir, *variables, goal="target", dir_variable="BUILD", user=None):
    """Runs the top-level make into build_dir (named by BUILD= or O=), as
    another user's uid if given; returns the finished process."""
    command = ["make", "--no-print-directory", "-C", SOURCE_DIR, "-j8", f"{dir_variable}={build_dir}",
               *variables, goal]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    return subprocess.run(command, env=make_env(), capture_output=True, text=True)


class ScratchBuild:
    """A build dir of the test's own, removed at close."""

    def __init__(self, build_subdir="build"):
        self.dir = tempfile.mkdtemp(prefix="quarnel-image-")
        self._build_subdir = build_subdir
        self.payloads = os.path.join(self.dir, "payloads")
        os.makedirs(self.payloads)
        self._count = 0
        self.last_payload = None

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def payload_file(self, data, name=None):
        self._count += 1
        path = os.path.join(self.payloads, name or f"payload{self._count}.lzma")
        with open(path, "wb") as f:
            f.write(data)
        self.last_payload = path
        return path

    def build(self, *variables):
        return run_make(self.build_dir, *variables)

    def build_ok(self, *variables):
        result = self.build(*variables)
        if result.returncode != 0:
            raise AssertionError(f"make {' '.join(variables)} failed:\n{result.stdout}\n{result.stderr}")
        return result

    @property
    def build_dir(self):
        return os.path.join(self.dir, self._build_subdir)

    def snapshot(self, name):
        """Copies the build's published files aside, so that a later build can
        reuse the dir; returns the copy's dir."""
        target = os.path.join(self.dir, name)
        os.makedirs(target)
        for file in ("loader.elf", "loader.bin", "loader.map", "loader.link.elf"):
            shutil.copy(os.path.join(self.build_dir, file), target)
        return target
