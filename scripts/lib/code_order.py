"""Orders the functions that traced runs executed, for lld's --symbol-ordering-file.

code_order.py OUT PROGRAM:TRACE...   each TRACE holds the addresses (hex) of the
blocks of code PROGRAM ran under valgrind's lackey, each the first time it ran.

Functions that more of the runs execute come first, and among those the one a
run reached first: the code every statement needs (start, opening, preparing,
reading a result) is packed together, the code of a kind of statement after it.
"""
import bisect
import subprocess
import sys


def text_symbols(program):
    """Sorted starts and [start, end, names] of the program's functions."""
    text = subprocess.run(['nm', '-n', '-S', '--defined-only', program], capture_output=True, text=True,
                          check=True).stdout
    by_start = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) != 4 or parts[2] not in 'tTwWi':
            continue
        start, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
        entry = by_start.setdefault(start, [start, start + size, []])
        entry[1] = max(entry[1], start + size)
        entry[2].append(name)
    ranges = sorted(by_start.values())
    return [r[0] for r in ranges], ranges


def entry_offset(program):
    text = subprocess.run(['nm', '--defined-only', program], capture_output=True, text=True, check=True).stdout
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == '_start':
            return int(parts[0], 16)
    raise SystemExit('code-order: no _start in ' + program)


def run_functions(program, path, symbols):
    """The functions one traced run executed, in the order it first ran them."""
    if program not in symbols:
        symbols[program] = text_symbols(program)
    starts, ranges = symbols[program]
    blocks = [int(line, 16) for line in open(path)]
    # valgrind maps the program below its own loader and the shared libraries:
    # the first block under the loader is the program's entry point.
    first = next(b for b in blocks if b < 0x4000000)
    base = first - entry_offset(program)
    if base % 4096:
        raise SystemExit('code-order: cannot place ' + program)
    names, seen = [], set()
    for block in blocks:
        offset = block - base
        i = bisect.bisect_right(starts, offset) - 1
        if i < 0 or offset >= ranges[i][1]:
            continue
        for name in ranges[i][2]:
            if name not in seen:
                seen.add(name)
                names.append(name)
    return names


def main():
    out, traces = sys.argv[1], sys.argv[2:]
    symbols = {}
    runs = {}  # name -> number of runs that executed it
    first = {}  # name -> (run, position) where it first ran
    for r, trace in enumerate(traces):
        program, path = trace.split(':', 1)
        for position, name in enumerate(run_functions(program, path, symbols)):
            runs[name] = runs.get(name, 0) + 1
            first.setdefault(name, (r, position))
    order = sorted(first, key=lambda name: (-runs[name], first[name]))
    with open(out, 'w') as f:
        for name in order:
            f.write(name + '\n')
    print('code-order: %d functions in %s' % (len(order), out))


main()
