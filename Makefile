# `make bench` (build, then the benchmark table), `make test` (build, then the whole suite on
# every interpreter >= 3.12 found), `make wheel` (the release artefacts in wheelhouse/, checked,
# and the suite against the wheel) and `make lint` (ruff and clang-format, as CI runs them).
.PHONY: bench test wheel lint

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

wheel:
	scripts/wheel.sh

lint:
	scripts/bootstrap.sh
	.venv/bin/ruff check .
	.venv/bin/ruff format --check .
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 .venv/bin/clang-format --dry-run -Werror
