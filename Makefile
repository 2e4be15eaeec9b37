# The two commands of the README:
#   make test   install what is missing, build, run every test
#   make demo   install what is missing, build, run the demonstration
# Installing (README, "Installing"):
#   make install PREFIX=DIR   build quarn-host and the plug-ins, install
#                             them under DIR (default /usr/local)
#   make package              the Debian packages, BUILD/quarn_VERSION_ARCH.deb
#                             and BUILD/quarn-dev_VERSION_all.deb
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# What install and package build: the installed files only, not the tests.
INSTALLED_TARGETS = quarn-host quarn_host dirgate veilix quarn_docs
ifeq ($(CI),true)
CMAKE_FLAGS += -DQUARN_WERROR=ON
endif

.PHONY: all deps configure build test demo bench install package format clean

# cmake --build runs make in the build folder, and every nested make would
# say which folder it enters and leaves.
MAKEFLAGS += --no-print-directory

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@examples/demo.sh $(BUILD)

bench: build
	@bench/run.sh $(BUILD)

# The prefix is a cache setting of the build folder; each of these two sets
# its own (only quarn-host's default plug-in folder depends on it).
install: deps
	@cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS) \
	  -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX))
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@cmake --install $(BUILD)

# dpkg-shlibdeps (dpkg-dev, which calls file) names the run-time dependencies;
# lintian checks the packages in scripts/package-smoke.sh.
package: deps
	@scripts/install-deps.sh dpkg-dev file lintian
	@cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS) \
	  -DCMAKE_INSTALL_PREFIX=/usr
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@cd $(BUILD) && cpack -G DEB

format:
	@scripts/ci-lint.sh apply-format

clean:
	rm -rf $(BUILD)
