# The two commands: `make bench` (build, then the benchmark table) and `make test` (build, then
# the whole suite on every interpreter >= 3.12 found).
.PHONY: bench test

bench:
	scripts/bootstrap.sh
	.venv/bin/python bench/run.py

test:
	scripts/bootstrap.sh --all-pythons
	@set -e; for venv in $$(cat .venvs); do \
	  echo "== tests on $$($$venv/bin/python -V)"; \
	  (cd tests && ../$$venv/bin/python -m pytest -c ../pyproject.toml --rootdir .. -q); \
	done
