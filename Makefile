# Entry points; see README.md. Each target installs what it needs first.
.PHONY: all build run test test-ha fuzz bench package image install format clean

CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

all: build

build:
	@scripts/install-deps.sh build
	@$(CMAKE_CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@scripts/run.sh

# Unit and end-to-end tests (g++, AddressSanitizer + UBSan), the tests of threads again under
# ThreadSanitizer, and short fuzz runs (clang, libFuzzer), all against throwaway PostgreSQL
# clusters; and the Debian package, built here and checked by tests/package. scripts/test.sh
# builds what it needs and spreads the suites out (see its top).
test:
	@scripts/install-deps.sh test
	@scripts/check-format.sh
	@JOBS=$(JOBS) scripts/test.sh

# The service on PostgreSQL under Patroni and etcd (deploy/patroni), three database hosts in
# network namespaces, through nine events under load on each of the two routes to the leader
# (tests/ha/run.sh, tests/ha/failover_test.sh); about 25 minutes, so not part of make test.
test-ha: build
	@scripts/install-deps.sh ha
	@tests/ha/run.sh $(CURDIR)/build/release/authsvc

# Longer fuzz runs: FUZZ_SECONDS per target (default 600).
fuzz:
	@scripts/install-deps.sh test
	@$(CMAKE_CONFIGURE) -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAUTHSVC_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DAUTHSVC_FUZZ_SECONDS=$(or $(FUZZ_SECONDS),600) >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	@ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps.sh bench
	@$(CMAKE_CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=Release -DAUTHSVC_BENCH=ON >/dev/null
	@cmake --build build/release -j $(JOBS)
	@bench/run

# The Debian package, dist/authsvc_<version>_<arch>.deb, and its debug symbols,
# dist/authsvc-dbgsym_<version>_<arch>.deb (debian/, scripts/package.sh); the unit tests that need
# no database run in its build unless DEB_BUILD_OPTIONS=nocheck.
package:
	@scripts/install-deps.sh package
	@JOBS=$(JOBS) scripts/package.sh

# The OCI image authsvc:<version> from that package, built first (scripts/image.sh, buildah); it
# lands in the machine's podman store, and `podman save` gives a tarball of it.
image: package
	@scripts/install-deps.sh image
	@scripts/image.sh

# The same files as the package, under PREFIX (default /usr/local), staged under DESTDIR if set.
install:
	@scripts/install-deps.sh build
	@$(CMAKE_CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build/release -j $(JOBS)
	@DESTDIR=$(if $(DESTDIR),$(abspath $(DESTDIR))) cmake --install build/release

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build dist
