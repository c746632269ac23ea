# One-word entry points around CMake. Each target first installs the build
# dependencies it is missing, from debian/control's Build-Depends
# (scripts/install-deps, apt-get): `make demo` only what building xml2db
# needs, `make test` the tests' too. NO_DEPS=1 skips that, and configuring
# with CMake directly never installs anything.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
BENCH_FLAGS ?=
NO_DEPS ?=
# What scripts/install-deps installs for (tool, test, bench, deb, clang) and
# whether the tests are built; the targets below set them.
DEPS ?= test
TESTS ?= ON
# Set to the compilers' environment for a build with another tool chain.
COMPILERS ?=

.PHONY: all deps configure build test demo bench sanitize size-test clang cross consumer deb deb-test footprint clean

all: build

deps:
ifeq ($(NO_DEPS),)
	@scripts/install-deps $(DEPS)
endif

configure: deps
	$(COMPILERS) cmake -S . -B $(BUILD) -DEZXML_TESTS=$(TESTS) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A compiler and CMake are all the demo needs: no tests are built.
demo: DEPS = tool
demo: TESTS = OFF
demo: build
	@scripts/demo $(BUILD)

# BENCH_FLAGS=--small: a tiny corpus and one round, as CI runs it.
bench: DEPS = bench
bench: deps
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DEZXML_BENCH=ON -DEZXML_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-bench -j $(JOBS)
	scripts/bench $(BUILD)-bench $(BENCH_FLAGS)

sanitize:
	$(MAKE) test BUILD=$(BUILD)-sanitize CMAKE_FLAGS="-DEZXML_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

# The whole suite on the library as the size build configures it (no checks,
# no exact columns after rewritten text, no unmarked UTF-16, no writer's
# options, no tree tools), into $(BUILD)-size.
size-test:
	$(MAKE) test BUILD=$(BUILD)-size CMAKE_FLAGS="-DEZXML_CHECKS=OFF -DEZXML_EXACT_COLUMNS=OFF -DEZXML_UTF16_UNMARKED=OFF -DEZXML_FORMAT=OFF -DEZXML_TREE_TOOLS=OFF $(CMAKE_FLAGS)"

# The whole suite built with clang 14 (add -DEZXML_SANITIZE=ON to CMAKE_FLAGS
# for its sanitizers), into $(BUILD)-clang.
clang:
	$(MAKE) test BUILD=$(BUILD)-clang DEPS=clang COMPILERS="CC=clang CXX=clang++"

# armhf, s390x and mips under qemu-user (installs cross compilers and target
# libraries with apt-get).
cross:
	scripts/cross-test

# The installed library as another project uses it.
consumer:
	scripts/consumer-test

# The Debian source package and the packages libezxml0, libezxml-dev and
# xml2db, built by dpkg-buildpackage from a copy of the tree in $(BUILD)-deb/,
# where the packages land. Check them with lintian $(BUILD)-deb/ezxml_*.dsc
# and lintian $(BUILD)-deb/ezxml_*.changes.
deb: DEPS = deb
deb: deps
	JOBS=$(JOBS) scripts/deb-build $(BUILD)-deb

# The three packages installed with apt-get, checked by the autopkgtests of
# debian/tests (the converter and the consumer test), purged.
deb-test: deb
	scripts/deb-test $(BUILD)-deb

# Library .text on armhf at -Os and the size of a static xml2db.
footprint:
	scripts/footprint

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-clang $(BUILD)-bench $(BUILD)-deb $(BUILD)-size build-cross build-footprint build-tsan \
	  build-abi build-repro
