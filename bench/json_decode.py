#!/usr/bin/env python3
"""JSON decoding speed beside RapidJSON's SAX reader, in alternating rounds.

Runs BM_DecodeJSON and the RapidJSON anchors of kestrum_bench (plain SAX,
SAX with SSE2 scanning, DOM) for a number of rounds; with a second binary
(an older build), rounds alternate between the two. Prints the median CPU
time of every case per binary and the ratio anchor time / decode time
(the decoder's speed as a fraction of the anchor's).

  bench/json_decode.py [--rounds N] [--min-time S] NEW_BENCH [OLD_BENCH]
"""
import argparse
import statistics

from rounds import bench_rounds

CASES = ["BM_DecodeJSON", "BM_RapidJSONSAXAnchor",
         "BM_RapidJSONSAXSSE2Anchor", "BM_RapidJSONAnchor"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--min-time", type=float, default=0.5)
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    times = bench_rounds(args.binaries, CASES, args.rounds, args.min_time)
    for b in args.binaries:
        med = {n: statistics.median(ts) for n, ts in times[b].items()}
        print("%s (medians of %d rounds, CPU time)" % (b, args.rounds))
        for n in CASES:
            if n in med:
                print("  %-28s %9.1f us" % (n, med[n]))
        d = med.get("BM_DecodeJSON")
        for n in CASES[1:]:
            if d and n in med:
                print("  decode speed / %-26s %.2fx" % (n, med[n] / d))
    if len(args.binaries) == 2:
        new, old = (statistics.median(times[b]["BM_DecodeJSON"])
                    for b in args.binaries)
        print("decode speed-up, %s over %s: %.2fx"
              % (args.binaries[0], args.binaries[1], old / new))


if __name__ == "__main__":
    main()
