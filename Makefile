# Orvex: set-up, build, tests and demo on a Debian machine.
#
#   make deps    system packages (only those missing) and a Python environment in build-venv/
#   make build   the C++ library and its tests in build/
#   make test    deps + test-deps + build + ctest + `pip install .` + pytest
#   make test-deps   what only the tests need: a single-node SLURM (slurm-wlm, munge) and a headless browser
#                    (chromium) for the cohort tests; where they cannot be installed those tests skip, saying why
#   make demo    deps + `pip install .` + `orvex demo`
#   make bench   deps + Google Benchmark + a release build in build-bench/ + one table of figures (not a test);
#                BENCH_ARGS=--quick runs smaller workloads once, to check the scripts
#
# Reliability (docs/reliability.md), each in its own build directory:
#   make test-sanitize   the C++ tests built with AddressSanitizer + UndefinedBehaviorSanitizer (build-sanitize/)
#   make test-memcheck   every entry point end to end on a small slice under valgrind memcheck (build-memcheck/)
#   make fuzz            libFuzzer on every entry point, FUZZ_SECONDS each, in a temporary directory (build-fuzz/)
#
# The Python environment is a virtual environment that also sees the system's site-packages, so packages
# already installed (numpy, scipy) are reused, and Debian's "externally managed" system Python is left alone.

SHELL := /bin/bash
PYTHON ?= python3
VENV ?= build-venv
BUILD_DIR ?= build
BENCH_BUILD_DIR ?= build-bench
JOBS ?= 2

VENV_PYTHON := $(VENV)/bin/python
PIP := $(VENV_PYTHON) -m pip
# Development libraries are checked with dpkg; tools are checked on the PATH, since they may come from
# elsewhere than Debian (cmake from pip, Python from pyenv).
DEB_LIBRARIES := libeigen3-dev libgtest-dev
# Programs the tests run: SLURM's daemons and clients with munge (scans as SLURM jobs), chromium (the QC
# report rendered headless).
TEST_PROGRAMS := slurmctld:slurm-wlm slurmd:slurm-wlm sbatch:slurm-wlm munged:munge chromium:chromium
PYTHON_DEPS := numpy scipy tqdm nibabel h5py matplotlib threadpoolctl pytest hypothesis scikit-build-core "dask[distributed]" pydicom dask-jobqueue pybids
# The package is built in the environment itself (no isolated build environment): the CMake build in
# build-wheel/ then keeps the same cmake from one install to the next and rebuilds only what changed.
PIP_INSTALL := $(PIP) install --quiet --disable-pip-version-check --no-build-isolation
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

SANITIZE_DIR ?= build-sanitize
MEMCHECK_DIR ?= build-memcheck
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps test-deps build test demo bench clean reliability-deps test-sanitize test-memcheck fuzz

deps:
	@missing=""; \
	for package in $(DEB_LIBRARIES); do \
	  dpkg -s $$package >/dev/null 2>&1 || missing="$$missing $$package"; \
	done; \
	command -v cmake >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	command -v $(PYTHON) >/dev/null || missing="$$missing python3"; \
	$(PYTHON) -c "import ensurepip, venv" >/dev/null 2>&1 || missing="$$missing python3-venv python3-pip"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
	@test -x $(VENV_PYTHON) || $(PYTHON) -m venv --system-site-packages $(VENV)
	$(PIP) install --quiet --disable-pip-version-check $(PYTHON_DEPS)

test-deps:
	@missing=""; \
	for entry in $(TEST_PROGRAMS); do \
	  command -v $${entry%%:*} >/dev/null || case " $$missing " in *" $${entry#*:} "*) ;; *) missing="$$missing $${entry#*:}";; esac; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  { $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; } || \
	  echo "Could not install$$missing: the tests that need them skip and say so"; \
	fi

build:
	cmake -S . -B $(BUILD_DIR) -DORVEX_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: deps test-deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)
	$(PIP_INSTALL) ".[test]"
	$(VENV_PYTHON) -m pytest tests/python

demo: deps
	$(PIP_INSTALL) .
	$(VENV)/bin/orvex demo

# The benchmark programs and the library are built in release mode in their own directory; run_all.py uses
# the package from there (nothing is installed) and prints the table (see docs/performance.md).
bench: deps
	@dpkg -s libbenchmark-dev >/dev/null 2>&1 || { \
	  echo "Installing Debian packages: libbenchmark-dev"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libbenchmark-dev; }
	cmake -S . -B $(BENCH_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DORVEX_BUILD_BENCHMARKS=ON
	cmake --build $(BENCH_BUILD_DIR) -j$(JOBS) --target orvex orvex_core_bench orvex_lut_bench orvex_regularized_bench
	$(VENV_PYTHON) bench/run_all.py --build-dir $(BENCH_BUILD_DIR) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR) build-wheel $(VENV) $(SANITIZE_DIR) $(MEMCHECK_DIR) $(FUZZ_DIR)

# valgrind for the memcheck run; clang with its compiler runtime (libFuzzer and the sanitizers) for the
# fuzzers. Debian ships the runtime of clang N as libclang-rt-N-dev, so the version is read from the clang
# that is installed.
reliability-deps: deps
	@missing=""; \
	command -v valgrind >/dev/null || missing="$$missing valgrind"; \
	command -v clang++ >/dev/null || missing="$$missing clang"; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi; \
	runtime="libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev"; \
	if ! dpkg -s $$runtime >/dev/null 2>&1; then \
	  echo "Installing Debian packages: $$runtime"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$runtime; \
	fi

# Debug build type keeps Eigen's bounds assertions; the library flags still add -O3 -mavx2 -mfma.
# Use-after-return detection moves every frame to a fake stack, where arrays lie alike in every thread; on
# the real stacks, which the kernel places at random, an array's alignment differs between threads and
# runs, so the calls from many threads are also run there (a result that depended on it would show).
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -DORVEX_BUILD_TESTS=ON -DORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(SANITIZE_DIR) -j$(JOBS)
	$(SANITIZER_ENV) ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j$(JOBS)
	@echo "the calls from many threads again, on the threads' real stacks (no fake frames), five times"
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -R '^Concurrency\.' --repeat until-fail:5

test-memcheck: reliability-deps
	cmake -S . -B $(MEMCHECK_DIR) -DORVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(MEMCHECK_DIR) -j$(JOBS) --target orvex_every_entry_point
	@echo "valgrind memcheck of every entry point (the ERROR lines are the refusals the program asks for)"
	cd $$(mktemp -d) && valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
	  --errors-for-leak-kinds=all --track-origins=yes --quiet \
	  $(CURDIR)/$(MEMCHECK_DIR)/tests/memcheck/orvex_every_entry_point >/dev/null

fuzz: reliability-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_FUZZERS=ON
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target orvex_fuzzers
	fuzz/run_fuzzers.sh $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS)
