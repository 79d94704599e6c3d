"""What the tests, the fuzzers and the benchmarks share, kept once: the references that give the
expected results (JSON text, float text, multipart sections), the module's messages and its
limits (read from its sources), and the pytest fixtures.

Tests find this package through pytest's `pythonpath` setting; the fuzzers and the benchmarks
add this folder's parent to their path once, in fuzz/fuzz_oracles.py and bench/harness.py. It
imports nothing from tests, fuzz or bench.
"""
