#!/usr/bin/env python3
"""Runs the payload decoder micro-benchmarks of kestrum_bench binaries in
alternating rounds and prints the median CPU time of each decoder beside its
anchor from the same binary, and their ratio (anchor / decoder: 1.0 means
the decoder costs no more than the bare library work).

  bench/decode_compare.py [--rounds N] BINARY [BINARY...]

Give the binary built from an older commit first to compare before and
after; every round runs each binary once, so load from other work on the
machine falls on all of them alike. Bounded: one second of measuring per
benchmark and round.
"""
import argparse
import statistics

from rounds import bench_rounds

PAIRS = [("BM_DecodeForm", "BM_FormSplitUnescapeAnchor"),
         ("BM_DecodeXML", "BM_ExpatAnchor")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    names = [n for pair in PAIRS for n in pair]
    times = bench_rounds(args.binaries, names, args.rounds, 0.25)
    print(f"medians of {args.rounds} alternating rounds, CPU µs per decode")
    for decoder, anchor in PAIRS:
        for b in args.binaries:
            d = statistics.median(times[b][decoder])
            a = statistics.median(times[b][anchor])
            print(f"{decoder:14} {d:8.1f}   {anchor:27} {a:8.1f}   "
                  f"anchor/decoder {a / d:5.2f}   {b}")


if __name__ == "__main__":
    main()
