# The two commands of the README: `make run` and `make test`. Both set up everything they need.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: run test deps build-release build-test windows bench package clean

deps:
	./scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The relay's manager and engines on the default state directory, in the foreground (Ctrl-C stops).
# On a terminal serve runs as a job of its own (set -m), so Ctrl-C reaches serve alone and make
# reports serve's exit status; were make interrupted too, it would always end as killed (130).
run: build-release
	@bash -c '[ -t 0 ] && set -m; ./$(RELEASE_DIR)/cmd/tavrin-relay/tavrin-relay serve; exit $$?'

# CI (which sets CI=true) builds the tests with every warning an error.
build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON \
	  -DTAVRIN_WERROR=$(if $(filter true,$(CI)),ON,OFF)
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

# The Debian package of both programs and their systemd units, from the optimised build.
package: build-release
	./scripts/package $(RELEASE_DIR) build/package

clean:
	rm -rf build
