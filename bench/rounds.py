"""Alternating rounds of kestrum_bench cases, shared by the decoder scripts."""
import json
import subprocess
import sys


def bench_rounds(binaries, names, rounds, min_time):
    """CPU µs per iteration of each case in `names`: times[binary][name] is
    the list of one figure per round. Every round runs each binary once, so
    load from other work on the machine falls on all of them alike."""
    pattern = "^(" + "|".join(names) + ")$"
    times = {b: {} for b in binaries}
    for r in range(rounds):
        for b in binaries:
            out = subprocess.run(
                [b, "--benchmark_filter=" + pattern,
                 "--benchmark_min_time=%g" % min_time,
                 "--benchmark_format=json"],
                check=True, capture_output=True, text=True,
                timeout=600).stdout
            for case in json.loads(out)["benchmarks"]:
                times[b].setdefault(case["name"], []).append(
                    case["cpu_time"] / 1000.0)
        print("round %d of %d done" % (r + 1, rounds), file=sys.stderr)
    return times
