# The two front doors: `make run` and `make test` (both install what they need first).
.PHONY: deps build run test bench fuzz clean

deps:
	tools/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_AUTOMATION=OFF
	cmake --build build

run: build
	./build/velmora-app

test: deps
	tools/run-tests

bench: deps
	bench/run

# Every fuzz target at once for FUZZ_SECONDS (default 600); what they find stays in build-fuzz/corpus/.
FUZZ_SECONDS ?= 600
fuzz: deps
	tools/fuzz run $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-bench build-fuzz
