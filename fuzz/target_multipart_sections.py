"""Fuzz target for quoril_accel.multipart_sections against the pure-Python reference splitter.

Run through scripts/fuzz.sh, which builds an instrumented module; directly:
    python fuzz/target_multipart_sections.py [libFuzzer options] [corpus directory ...]
"""

import fuzz_target

if __name__ == "__main__":
    fuzz_target.main("check_multipart_sections")
