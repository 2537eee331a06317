"""Reads the JSON of a Google Benchmark program by each benchmark's own name, and keeps the table
of comparisons that scripts/run-benchmarks.sh prints at its end.

A benchmark is found by the name it was registered under plus its arguments ("ParseOnArena",
"ScalarLoop/2"), whatever the library appends for how it was run ("/real_time", "/threads:1",
...), and an aggregate by the library's own aggregate_name field. A name or field that is not
there stops the run with a message naming what the file does hold, so a renamed benchmark or a
changed JSON layout fails the script (and CI's quick run of it) instead of printing nothing.

Used as a module by the comparisons (PYTHONPATH is set by the script) and from the shell:
    benchmark_results.py record COMPARISON VALUE OP LIMIT [FORMAT]
    benchmark_results.py skipped COMPARISON WHY
    benchmark_results.py table
"""
import json
import os
import re
import sys

# Parts of a run name that say how a benchmark was run, not which benchmark it is.
_RUN_OPTIONS = re.compile(r"^(real_time|manual_time|process_time|min_time:.*|min_warmup_time:.*"
                          r"|iterations:.*|repeats:.*|threads:.*)$")


def quick():
    """True in the quick mode: figures are printed, goals are not judged."""
    return os.environ.get("PELVANA_BENCH_QUICK") == "1"


_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Run(dict):
    """One entry of the results; a missing field says which benchmark lacks it."""

    def __init__(self, label, fields):
        super().__init__(fields)
        self.label = label

    def __missing__(self, key):
        raise KeyError(f"{self.label} has no field {key!r}; it has {sorted(self)}")

    def time(self, unit, field="real_time"):
        """A time field in the unit asked for ("ns", "us", "ms", "s"), read through the run's own
        time_unit: a benchmark given another unit then changes no figure or goal."""
        return self[field] * _SECONDS[self["time_unit"]] / _SECONDS[unit]


class Results:
    """The runs of one benchmark program's JSON output."""

    def __init__(self, path):
        self.path = path
        with open(path) as stream:
            document = json.load(stream)
        self.iterations = {}  # name -> [Run, ...], one per repetition
        self.aggregates = {}  # (name, aggregate name) -> Run
        for fields in document["benchmarks"]:
            name = "/".join(part for part in fields["run_name"].split("/") if not _RUN_OPTIONS.match(part))
            kind = fields["run_type"]
            if fields.get("error_occurred"):
                raise ValueError(f"{path}: benchmark {name!r} failed: {fields.get('error_message', '')}")
            if kind == "aggregate":
                key = (name, fields["aggregate_name"])
                if key in self.aggregates:
                    raise ValueError(f"{path}: two {key[1]} aggregates of {name!r}")
                self.aggregates[key] = Run(f"{path}: {name} ({key[1]})", fields)
            elif kind == "iteration":
                self.iterations.setdefault(name, []).append(Run(f"{path}: {name}", fields))
            else:
                raise ValueError(f"{path}: {fields['name']!r} has an unknown run_type {kind!r}")
        if not self.iterations and not self.aggregates:
            raise ValueError(f"{path}: no benchmark results")

    def _names(self):
        return sorted(set(self.iterations) | {name for name, _ in self.aggregates})

    def aggregate(self, name, statistic):
        """The aggregate (mean, median, stddev, cv) of a benchmark run with repetitions."""
        try:
            return self.aggregates[(name, statistic)]
        except KeyError:
            raise KeyError(f"{self.path}: no {statistic} of benchmark {name!r}; "
                           f"the benchmarks here are {self._names()}") from None

    def median(self, name):
        return self.aggregate(name, "median")

    def single(self, name):
        """The run of a benchmark run once (no repetitions)."""
        runs = self.iterations.get(name)
        if runs is None:
            raise KeyError(f"{self.path}: no run of benchmark {name!r}; "
                           f"the benchmarks here are {self._names()}")
        if len(runs) != 1:
            raise ValueError(f"{self.path}: benchmark {name!r} ran {len(runs)} times, one was expected")
        return runs[0]

    def only(self):
        """The run of a program that holds exactly one benchmark, run once."""
        names = list(self.iterations)
        if len(names) != 1:
            raise ValueError(f"{self.path}: one benchmark expected, found {self._names()}")
        return self.single(names[0])


_COMPARE = {"<=": lambda value, limit: value <= limit,
            ">=": lambda value, limit: value >= limit,
            "==": lambda value, limit: value == limit}


def record(comparison, value, op, limit, fmt="{:.2f}"):
    """Adds a row to the final table: the figure, its goal and whether it was met."""
    value, limit = float(value), float(limit)
    verdict = "not judged" if quick() else ("met" if _COMPARE[op](value, limit) else "missed")
    _add({"comparison": comparison, "figure": fmt.format(value), "goal": f"{op} {fmt.format(limit)}",
          "verdict": verdict})


def skipped(comparison, why):
    """Adds a row for a comparison that could not run here."""
    _add({"comparison": comparison, "figure": "-", "goal": "-", "verdict": f"not run: {why}"})


def _add(row):
    with open(os.environ["PELVANA_BENCH_TABLE"], "a") as table:
        table.write(json.dumps(row) + "\n")


def print_table():
    rows = []
    with open(os.environ["PELVANA_BENCH_TABLE"]) as table:
        rows = [json.loads(line) for line in table if line.strip()]
    head = {"comparison": "comparison", "figure": "figure", "goal": "goal", "verdict": "result"}
    widths = {key: max(len(row[key]) for row in rows + [head]) for key in head}
    line = lambda row: (f"{row['comparison']:<{widths['comparison']}}  {row['figure']:>{widths['figure']}}  "
                        f"{row['goal']:<{widths['goal']}}  {row['verdict']}")
    print(line(head))
    for row in rows:
        print(line(row))
    missed = sum(row["verdict"] == "missed" for row in rows)
    judged = sum(row["verdict"] in ("met", "missed") for row in rows)
    print(f"{len(rows)} rows, {judged} judged, {missed} missed" if judged else
          f"{len(rows)} rows, not judged (quick mode)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["record"] and len(sys.argv) in (6, 7):
        record(*sys.argv[2:])
    elif sys.argv[1:2] == ["skipped"] and len(sys.argv) == 4:
        skipped(*sys.argv[2:])
    elif sys.argv[1:] == ["table"]:
        print_table()
    else:
        sys.exit(__doc__)
