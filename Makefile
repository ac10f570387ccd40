# The two front doors: `make run` and `make test` (both install what they need first).
.PHONY: deps build run test bench clean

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

clean:
	rm -rf build build-test build-bench
