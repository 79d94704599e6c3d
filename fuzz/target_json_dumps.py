"""Fuzz target for quoril_accel.json_dumps against the pure-Python reference encoder.

Run through scripts/fuzz.sh, which builds an instrumented module; directly:
    python fuzz/target_json_dumps.py [libFuzzer options] [corpus directory ...]
"""

import fuzz_target

if __name__ == "__main__":
    fuzz_target.main("check_json_dumps")
