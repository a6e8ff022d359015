# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: run test release build-test build-fuzz fuzz bench setup clean

setup:
	./scripts/setup.sh

release: setup
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLIRN_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# The main job: build the index once (a no-op when one exists), then list sessions.
run: release
	./build/release/lirn-cli index
	./build/release/lirn-cli sessions

# The test tree runs its release checks against the programs of build/release.
build-test: setup
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLIRN_SANITIZE=ON -DLIRN_WERROR=ON \
	  -DLIRN_RELEASE_DIR=$(CURDIR)/build/release
	cmake --build build/test -j $(JOBS)

# The fuzz program: clang's libFuzzer over the core, with the sanitizers (see fuzz/).
build-fuzz: setup
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DLIRN_SANITIZE=ON -DLIRN_WERROR=ON -DLIRN_TESTS=OFF -DLIRN_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target lirn_fuzz

# Every fuzz target for FUZZ_SECONDS each, FUZZ_JOBS at once; corpora grow in build/fuzz/work.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 4
fuzz: build-fuzz
	fuzz/run.sh --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

# The tests (the release checks among them need the release programs), then every fuzz
# target from its seeds, all targets within FUZZ_TEST_TOTAL seconds.
FUZZ_TEST_TOTAL ?= 40
test: build-test build-fuzz release
	ctest --test-dir build/test --output-on-failure -j $(JOBS)
	rm -rf build/fuzz/test-run
	fuzz/run.sh --total $(FUZZ_TEST_TOTAL) --jobs $(JOBS) --work build/fuzz/test-run

# Benchmarks: a seeded synthetic corpus (SIZE=100M by default), measured against its bounds.
SIZE ?= 100M
bench:
	bench/run.sh --size $(SIZE)

clean:
	rm -rf build
