#!/usr/bin/env python3
"""Checks scripts/run-benchmarks.sh: every comparison block's python text ends (a line "PY")
and its "if" closes ("fi") before the next section starts, and each python text compiles.
Merges of branches that each add a block have more than once dropped these closing lines
without making the shell script invalid: the python text then swallowed the next section.
It also refuses a field of a run read with a default (`results.single(...).get("x", 0)`): a
renamed counter would then print the default instead of failing the quick run in CI."""
import re
import sys

# A run's field read with .get: Run answers a missing field with an error only when subscripted.
_FIELD_WITH_DEFAULT = re.compile(r"\)\.get\(")

def main(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    faults = []
    block = None  # (start line, python lines, inside an if) while inside a heredoc
    for number, line in enumerate(lines, 1):
        if block is not None:
            if line == "PY":
                try:
                    compile("\n".join(block[1]), f"{path}:{block[0]}", "exec")
                except SyntaxError as error:
                    faults.append(f"line {block[0]}: the python text does not compile: {error}")
                inside_if = block[2]
                block = None
                if inside_if:
                    # The "if" may tidy up after its comparison, but must close before the
                    # next section begins.
                    rest = lines[number:]
                    closing = next((i for i, text in enumerate(rest)
                                    if text == "fi" or text.startswith('echo "==')), None)
                    if closing is None or rest[closing] != "fi":
                        faults.append(f"line {number}: the \"if\" around this comparison does not close "
                                      "before the next section")
            elif line.startswith('echo "=='):
                faults.append(f"line {block[0]}: the python text runs into the section at line {number}")
                block = None
            else:
                if _FIELD_WITH_DEFAULT.search(line):
                    faults.append(f"line {number}: a run's field is read with .get, so a missing field "
                                  "goes unnoticed; subscript it")
                block[1].append(line)
        elif line.rstrip().endswith("<<'PY'"):
            # An indented heredoc sits inside an "if [ -x benchmark ]" that must close after it.
            block = (number, [], line.startswith(" "))
    if block is not None:
        faults.append(f"line {block[0]}: the python text never ends")
    for fault in faults:
        print(f"{path}: {fault}")
    return 1 if faults else 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
