# make run   installs what is missing, builds, and starts the daemon on its
#            defaults (SQLite in ~/.vigilnest, 127.0.0.1:8391).
# make test  installs what is missing, builds, starts a throwaway PostgreSQL
#            server and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all setup build run test bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/cmd/vigilnest/vigilnest $(ARGS)

test: build
	scripts/with-postgres ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

bench: build
	scripts/bench

clean:
	rm -rf $(BUILD)
