# Entry points for people and CI. Every target first installs the missing packages it needs
# (scripts/deps.sh): building and running need the libraries only, the tests their toolchain.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
GENERATOR := -G Ninja
VERSION ?=

.PHONY: deps run build test bench fuzz package format clean windows windows-test package-windows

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
	$(MAKE) windows-test QORV_LINUX_BUILD=$(CURDIR)/build-test

# Windows x86-64, cross-built with MinGW-w64 (the libraries Debian has only for Linux are built
# once per machine by scripts/windows-deps.sh), tests run under Wine.
QORV_LINUX_BUILD ?=
windows:
	@bash scripts/deps.sh windows
	deps=$$(bash scripts/windows-deps.sh) && \
	cmake -S . -B build-windows $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
	  -DQORV_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=Release -DQORV_WERROR=ON \
	  -DQORV_VERSION="$(VERSION)" -DQORV_LINUX_BUILD="$(QORV_LINUX_BUILD)"
	cmake --build build-windows -j $(JOBS)

windows-test: windows
	bash scripts/windows-test.sh build-windows -j $(JOBS) $(CTEST_ARGS)

# The per-user Windows installer, build-windows/qorv-companion-<version>-setup.exe (NSIS).
package-windows: windows
	cmake --build build-windows --target package-windows

# The benchmarks of the Linux build; the route decode's is also built for Windows (in the
# Windows build folder, configured as `make windows` does) and run under Wine beside it.
bench:
	@bash scripts/deps.sh bench
	cmake -S . -B build-bench $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQORV_TESTS=OFF -DQORV_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	deps=$$(bash scripts/windows-deps.sh) && \
	cmake -S . -B build-windows $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
	  -DQORV_WINDOWS_DEPS="$$deps" -DCMAKE_BUILD_TYPE=Release -DQORV_WERROR=ON \
	  -DQORV_VERSION="$(VERSION)" -DQORV_BENCH=ON
	cmake --build build-windows -j $(JOBS) --target route_cpu
	WINDOWS_BUILD=build-windows bash scripts/bench.sh build-bench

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
	rm -rf build build-test build-bench build-fuzz build-windows
