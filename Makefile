# The two commands of the README: `make run` and `make test`. Both set up everything they need.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: run test deps build-release build-test windows bench clean

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The serve command is not built yet: until it is, `make run` prints the program's versions.
run: build-release
	./$(RELEASE_DIR)/cmd/tavrin-relay/tavrin-relay --version

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

# The Windows program and its tests, cross-built with mingw-w64; `make test` runs them under wine.
windows:
	JOBS=$(JOBS) ./scripts/windows-build

test: build-test
	JOBS=$(JOBS) ./scripts/windows-build --if-available
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target bench

clean:
	rm -rf build
