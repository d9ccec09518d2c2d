#!/usr/bin/env python3
"""heap_diff.py: what grew between two heap profiles of the gperftools heap profiler.

    tests/heap_diff.py BASE.heap LATER.heap [TOP] [DEPTH]

Prints the in-use bytes and objects of both profiles, then the TOP (25) allocation stacks whose
in-use bytes grew most, each as its DEPTH (12) innermost frames, named from the symbol tables of
the binaries the profiles' mapping lists (nm; no debug information needed), and the same growth
summed per library (the innermost frame outside tcmalloc, libc and libstdc++).
"""
import bisect
import collections
import re
import subprocess
import sys

STACK = re.compile(r"^\s*(\d+):\s*(\d+)\s*\[\s*(\d+):\s*(\d+)\]\s*@(.*)$")
MAP = re.compile(r"^([0-9a-f]+)-([0-9a-f]+)\s+(\S+)\s+([0-9a-f]+)\s+\S+\s+\d+\s*(\S*)$")
RUNTIME = ("libtcmalloc", "libc.so", "libc-", "libstdc++", "ld-linux", "libprofiler")


def read(path):
    stacks, maps, in_maps = {}, [], False
    total = (0, 0)
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("MAPPED_LIBRARIES"):
                in_maps = True
                continue
            if in_maps:
                m = MAP.match(line.strip())
                if m and "x" in m.group(3) and m.group(5).startswith("/"):
                    maps.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(4), 16),
                                 m.group(5)))
                continue
            if line.startswith("heap profile:"):
                m = STACK.match(line.replace("heap profile:", "", 1).replace("heapprofile", ""))
                if m:
                    total = (int(m.group(2)), int(m.group(1)))
                continue
            m = STACK.match(line)
            if m:
                addrs = tuple(int(a, 16) for a in m.group(5).split())
                bytes_, objs = stacks.get(addrs, (0, 0))
                stacks[addrs] = (bytes_ + int(m.group(2)), objs + int(m.group(1)))
    return total, stacks, maps


class Symbols:
    def __init__(self, maps):
        self.maps = sorted(maps)
        self.tables = {}

    def table(self, path):
        if path not in self.tables:
            syms = []
            for flags in (["-C", "-n", "--defined-only"], ["-C", "-n", "-D", "--defined-only"]):
                try:
                    out = subprocess.run(["nm"] + flags + [path], capture_output=True,
                                         text=True).stdout
                except OSError:
                    out = ""
                for line in out.splitlines():
                    parts = line.split(" ", 2)
                    if len(parts) == 3 and parts[1] in "tTwWiI":
                        syms.append((int(parts[0], 16), parts[2]))
                if syms:
                    break
            syms.sort()
            self.tables[path] = ([a for a, _ in syms], [n for _, n in syms])
        return self.tables[path]

    def name(self, addr):
        i = bisect.bisect_right([m[0] for m in self.maps], addr) - 1
        if i < 0 or addr >= self.maps[i][1]:
            return "?", "0x%x" % addr
        start, _, offset, path = self.maps[i]
        addrs, names = self.table(path)
        # Position-independent code: symbols are file addresses; the text segment maps at start.
        rel = addr - start + offset
        j = bisect.bisect_right(addrs, rel) - 1
        lib = path.rsplit("/", 1)[-1]
        return lib, (names[j] if j >= 0 else "0x%x" % rel)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    depth = int(sys.argv[4]) if len(sys.argv) > 4 else 12
    (b_total, base, b_maps), (l_total, later, maps) = read(sys.argv[1]), read(sys.argv[2])
    # A profile over the profiler's 1 MiB buffer loses its tail, the mapping among it (the
    # smallest stacks go first; they come last): the process is the same, so is the mapping.
    maps = maps or b_maps
    print("in use: %d -> %d bytes (%+d), %d -> %d objects" %
          (b_total[0], l_total[0], l_total[0] - b_total[0], b_total[1], l_total[1]))
    syms = Symbols(maps)
    growth = []
    for stack in set(base) | set(later):
        d = later.get(stack, (0, 0))[0] - base.get(stack, (0, 0))[0]
        if d:
            growth.append((d, stack))
    growth.sort(reverse=True)
    per_lib = collections.Counter()
    for d, stack in growth:
        owner = "?"
        for a in stack:
            lib, _ = syms.name(a - 1 if a else a)
            if not lib.startswith(RUNTIME):
                owner = lib
                break
        per_lib[owner] += d
    print("growth per library (innermost frame outside the allocator and the C/C++ runtime):")
    for lib, d in per_lib.most_common():
        print("  %+10d  %s" % (d, lib))
    for d, stack in growth[:top]:
        objs = later.get(stack, (0, 0))[1] - base.get(stack, (0, 0))[1]
        print("%+d bytes (%+d objects)" % (d, objs))
        for a in stack[:depth]:
            lib, name = syms.name(a - 1 if a else a)
            print("    %-22s %s" % (lib[:22], name[:160]))


if __name__ == "__main__":
    main()
