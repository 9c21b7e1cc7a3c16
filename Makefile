# make test   install what is missing, build, run every test
# make test-asan   the same tests (but the WebDriver suites and the page tests, which run no C++) under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz   build the libFuzzer targets in the sanitizer tree and run each for a short time from its seeds
# make bench  build and run the benchmarks (all but the peers bench)
# make bench-peers   this program beside scp, rsync, a bare TLS stream and plain TCP (long)
# make bench-peers-deps   install what bench-peers compares against: openssh-server, rsync, perf
# make run    install what is missing, build and start the desktop program
# make install   build and install the desktop program (PREFIX, default /usr/local; DESTDIR honoured)
# make uninstall   remove what the last make install put in place
JOBS ?= $(shell nproc)
# Tests run in more slots than there are cores: most of them wait on other
# processes, sockets and bounds rather than compute (on two cores the optimised
# tests used about a fifth of the CPU over their wall time), so each core takes
# a second test, up to four more than the cores in all.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n + (n < 4 ? n : 4) )))

PREFIX ?= /usr/local

.PHONY: install uninstall deps build test build-asan test-asan build-fuzz fuzz bench bench-peers bench-peers-deps run clean

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default -j $(TEST_JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(TEST_JOBS)

# The fuzz targets in the sanitizer tree (build/asan, clang 19): after
# `make test-asan` only the targets themselves are left to compile.
build-fuzz: deps
	cmake --preset asan
	cmake --build --preset fuzz -j $(JOBS)

fuzz: build-fuzz
	scripts/run-fuzz

# Without a display the program runs in a virtual one (Xvfb), which nobody
# sees: it says so, and how to stop it.
run: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target quorvane-desktop
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: the window opens on your display; closing it leaves the program in the tray (Quit there, or Ctrl+C here, stops it)"; \
	  ./build/default/desktop/app/quorvane-desktop; \
	else \
	  echo "make run: no display here (DISPLAY and WAYLAND_DISPLAY are unset), so the window opens on an invisible virtual display (Xvfb)."; \
	  echo "make run: nothing will show; press Ctrl+C here to stop the program."; \
	  xvfb-run -a -s "-screen 0 1280x1024x24" ./build/default/desktop/app/quorvane-desktop; \
	fi

# Its own tree (preset install, build/install): the program alone, without the
# tests, the benchmarks or the test doubles a test tree builds into it.
install: deps
	cmake --preset install
	cmake --build --preset install -j $(JOBS)
	DESTDIR=$(DESTDIR) scripts/install-desktop install build/install $(PREFIX)

uninstall:
	@DESTDIR=$(DESTDIR) scripts/install-desktop uninstall build/install

bench: build
	cmake --build --preset default -j $(JOBS) --target qv_bench qv_desktop_bench
	./build/default/bench/qv_bench --benchmark_counters_tabular=true --benchmark_filter=-BM_Peers
	scripts/run-gui-test ./build/default/desktop/app/qv_desktop_bench --benchmark_counters_tabular=true
	cmake --build --preset default -j $(JOBS) --target qv_ui_commands
	cd desktop/ui && QV_UI_OUT=$(CURDIR)/build/default/desktop/app/ui node bench/page.bench.mjs

# The SSH server it measures against is one of the bench's own (bench/ssh_server.h); a missing
# tool skips its rows. About 25 minutes on 8 cores.
bench-peers: build
	cmake --build --preset default -j $(JOBS) --target qv_bench qv_e2e_side
	./build/default/bench/qv_bench --benchmark_filter='^BM_Peers/'

# Never part of deps: make test and make run put no SSH server on a machine.
bench-peers-deps:
	@bash scripts/install-peers-deps

clean:
	rm -rf build
