# make test   install what is missing, build, run every test
# make test-asan   the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make bench  build and run the benchmarks
JOBS ?= $(shell nproc)

.PHONY: deps build test build-asan test-asan bench clean

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

bench: build
	./build/default/bench/qv_bench --benchmark_counters_tabular=true

clean:
	rm -rf build
