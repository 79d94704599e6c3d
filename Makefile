# `make bench` (build, then the benchmark table), `make test` (build, then the whole suite on
# every interpreter >= 3.12 found), `make wheel` (the release artefacts in wheelhouse/, checked,
# and the suite against the wheel) and `make lint` (ruff and clang-format, as CI runs them).
# Setting up the environments (scripts/bootstrap.sh) and building the module (scripts/build.sh)
# are separate steps: lint builds nothing, and each command builds the module at most once.
.PHONY: bench test wheel lint

BENCH_ARGS ?=

bench:
	scripts/bootstrap.sh
	scripts/build.sh
	.venv/bin/python bench/run.py $(BENCH_ARGS)

# The stand-alone native checks do not depend on the interpreter: they run with the first only.
test:
	scripts/bootstrap.sh --all-pythons
	scripts/build.sh
	@set -e; checks=; for venv in $$(cat .venvs); do \
	  echo "== tests on $$($$venv/bin/python -V)"; \
	  QUORIL_NATIVE_CHECKS=$$checks $$venv/bin/python -m pytest -q; \
	  checks=skip; \
	done

wheel:
	scripts/wheel.sh

lint:
	scripts/bootstrap.sh
	.venv/bin/ruff check .
	.venv/bin/ruff format --check .
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 .venv/bin/clang-format --dry-run -Werror
