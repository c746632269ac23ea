# One-word entry points around CMake. `make` installs missing build
# dependencies first (scripts/install-deps, apt-get); NO_DEPS=1 skips that,
# and configuring with CMake directly never installs anything.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_FLAGS ?=
NO_DEPS ?=

.PHONY: all deps configure build test demo bench sanitize cross consumer deb deb-test footprint clean

all: build

deps:
ifeq ($(NO_DEPS),)
	@scripts/install-deps
endif

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

# BENCH_FLAGS=--small: a tiny corpus and one round, as CI runs it.
bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DEZXML_BENCH=ON -DEZXML_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/bench $(BUILD)-bench $(BENCH_FLAGS)

sanitize:
	$(MAKE) test BUILD=$(BUILD)-sanitize CMAKE_FLAGS="-DEZXML_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

# armhf, s390x and mips under qemu-user (installs cross compilers and target
# libraries with apt-get).
cross:
	scripts/cross-test

# The installed library as another project uses it.
consumer:
	scripts/consumer-test

# A Debian package of the shared library, header, xml2db and man pages.
deb: deps
	cmake -S . -B $(BUILD)-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DBUILD_SHARED_LIBS=ON -DEZXML_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-deb -j $(JOBS)
	cd $(BUILD)-deb && cpack -G DEB

# The package installed with apt-get, checked by the consumer test, purged.
deb-test: deb
	scripts/deb-test $(BUILD)-deb

# Library .text on armhf at -Os and the size of a static xml2db.
footprint:
	scripts/footprint

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-bench $(BUILD)-deb build-cross build-footprint
