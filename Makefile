# Entry points for people and CI. Every target first installs the missing packages it needs
# (scripts/deps.sh): building and running need the libraries only, the tests their toolchain.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
GENERATOR := -G Ninja
VERSION ?=

.PHONY: deps run build test bench fuzz package format clean

deps:
	@bash scripts/deps.sh all

build:
	@bash scripts/deps.sh build
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_TESTS=OFF -DQORV_VERSION="$(VERSION)"
	cmake --build build -j $(JOBS)

run: build
	./build/qorv-companion $(ARGS)

test:
	@bash scripts/deps.sh test
	cmake -S . -B build-test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQORV_SANITIZE=ON -DQORV_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench:
	@bash scripts/deps.sh bench
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF -DQORV_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	bash scripts/bench.sh build-bench

fuzz:
	@bash scripts/deps.sh fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQORV_TESTS=OFF -DQORV_FUZZ=ON -DQORV_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build-fuzz

package: build
	cd build && cpack -G DEB

format:
	find src tools tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-test build-bench build-fuzz
