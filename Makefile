# The two commands: `make bench` (build, then the benchmark table) and `make test` (build, then
# the whole suite on every interpreter >= 3.12 found).
.PHONY: bench test

BENCH_ARGS ?=

bench:
	scripts/bootstrap.sh
	.venv/bin/python bench/run.py $(BENCH_ARGS)

test:
	scripts/bootstrap.sh --all-pythons
	@set -e; for venv in $$(cat .venvs); do \
	  echo "== tests on $$($$venv/bin/python -V)"; \
	  $$venv/bin/python -m pytest -q; \
	done
