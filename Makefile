# The two commands of the README:
#   make test   install what is missing, build, run every test
#   make demo   install what is missing, build, run the demonstration
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQUARN_WERROR=ON
endif

.PHONY: all deps configure build test demo bench format clean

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

format:
	@scripts/ci-lint.sh apply-format

clean:
	rm -rf $(BUILD)
