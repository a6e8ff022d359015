# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test release build-test bench setup clean

setup:
	./scripts/setup.sh

release: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRN_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# The main job: build the index once (a no-op when one exists), then list sessions.
run: release
	./build/release/lirn-cli index
	./build/release/lirn-cli sessions

build-test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRN_SANITIZE=ON -DLIRN_WERROR=ON
	cmake --build build/test -j $(JOBS)

test: build-test
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

# Benchmarks: a seeded synthetic corpus (SIZE=100M by default), measured against its bounds.
SIZE ?= 100M
bench:
	bench/run.sh --size $(SIZE)

clean:
	rm -rf build
