# Orvex: set-up, build, tests and demo on a Debian machine.
#
#   make deps    system packages (only those missing) and a Python environment in build-venv/
#   make build   the C++ library and its tests in build/
#   make test    deps + build + ctest + `pip install .` + pytest
#   make demo    deps + `pip install .` + `orvex demo`
#
# The Python environment is a virtual environment that also sees the system's site-packages, so packages
# already installed (numpy, scipy) are reused, and Debian's "externally managed" system Python is left alone.

SHELL := /bin/bash
PYTHON ?= python3
VENV ?= build-venv
BUILD_DIR ?= build
JOBS ?= 2

VENV_PYTHON := $(VENV)/bin/python
PIP := $(VENV_PYTHON) -m pip
# Development libraries are checked with dpkg; tools are checked on the PATH, since they may come from
# elsewhere than Debian (cmake from pip, Python from pyenv).
DEB_LIBRARIES := libeigen3-dev libgtest-dev
PYTHON_DEPS := numpy scipy tqdm nibabel h5py matplotlib pytest hypothesis scikit-build-core "dask[distributed]"
# The package is built in the environment itself (no isolated build environment): the CMake build in
# build-wheel/ then keeps the same cmake from one install to the next and rebuilds only what changed.
PIP_INSTALL := $(PIP) install --quiet --disable-pip-version-check --no-build-isolation
SUDO := $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: deps build test demo clean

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

build:
	cmake -S . -B $(BUILD_DIR) -DORVEX_BUILD_TESTS=ON
	cmake --build $(BUILD_DIR) -j$(JOBS)

test: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)
	$(PIP_INSTALL) ".[test]"
	$(VENV_PYTHON) -m pytest tests/python

demo: deps
	$(PIP_INSTALL) .
	$(VENV)/bin/orvex demo

clean:
	rm -rf $(BUILD_DIR) build-wheel $(VENV)
