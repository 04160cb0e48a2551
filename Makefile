# Fresh machine:  make demo   (the holdings demo against a local simulated DEGIRO service)
#                 make test   (every test)
PYTHON ?= python3.11
VENV   := .venv
BIN    := $(VENV)/bin
PIP    := $(BIN)/python -m pip --disable-pip-version-check -q

.PHONY: install demo test bench sanitize clean

$(BIN)/python:
	$(PYTHON) -m venv $(VENV)

# Build and install the package (with its test extras) into the virtual environment.
install: $(BIN)/python
	$(PIP) install 'scikit-build-core>=0.10' 'cmake>=3.21' ninja setuptools wheel
	$(PIP) install --no-build-isolation '.[test]'

demo: install
	$(BIN)/python examples/demo.py

test: install
	$(BIN)/python -m pytest

bench: install
	$(BIN)/python bench/run_all.py

# The same package built with AddressSanitizer and UndefinedBehaviorSanitizer, in
# its own environment, running the whole test suite.
SAN_VENV := .venv-sanitize
sanitize:
	test -x $(SAN_VENV)/bin/python || $(PYTHON) -m venv $(SAN_VENV)
	$(SAN_VENV)/bin/python -m pip --disable-pip-version-check -q install 'scikit-build-core>=0.10' 'cmake>=3.21' ninja setuptools wheel
	$(SAN_VENV)/bin/python -m pip --disable-pip-version-check -q install --no-build-isolation \
	    -C build-dir=build/sanitize -C cmake.define.TREVANI_SANITIZE=ON '.[test]'
	ASAN_OPTIONS=detect_leaks=0 \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    $(SAN_VENV)/bin/python -m pytest -p no:cacheprovider

clean:
	rm -rf build $(VENV) $(SAN_VENV)
