"""Compares the two builds' end-to-end outputs: every output that the x86_64 build and the i686
build both recorded (see e2e/hostrun.py) must have the same bytes. It names each output that
differs by its test, shows the difference of texts, says how many were compared, and fails when
nothing could be compared (a leg that did not run, or a record that was not written), so that a
silent comparison cannot pass.

usage: compare_records.py X86_64_RECORD I686_RECORD"""
import difflib
import json
import sys


def load(path):
    items = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            item = json.loads(line)
            items[item["key"]] = item
    return items


def main(first, second):
    try:
        theirs, ours = load(first), load(second)
    except OSError as e:
        print(f"cross-build: cannot read a record: {e}")
        return 1
    both = sorted(set(theirs) & set(ours))
    differ = [key for key in both if theirs[key]["sha256"] != ours[key]["sha256"]]
    only_here = sorted(set(ours) - set(theirs))
    only_there = sorted(set(theirs) - set(ours))
    for key in differ:
        print(f"differs: {key} ({theirs[key]['size']} bytes from x86_64, {ours[key]['size']} from i686)")
        if "text" in theirs[key] and "text" in ours[key]:
            diff = difflib.unified_diff(theirs[key]["text"].splitlines(), ours[key]["text"].splitlines(),
                                        "x86_64", "i686", lineterm="", n=1)
            print("\n".join(list(diff)[:80]))
    for key in only_here:
        print(f"only in the i686 record: {key}")
    print(f"cross-build: {len(both)} outputs compared, {len(differ)} differ; "
          f"{len(only_there)} recorded only by x86_64 (tests the i686 leg leaves out), "
          f"{len(only_here)} only by i686")
    if not both:
        print("cross-build: nothing was compared")
        return 1
    # An output only the i686 leg has means the two legs ran the same test differently.
    return 1 if differ or only_here else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
