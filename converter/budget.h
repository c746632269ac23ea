// The run's memory budget: what the machine gives the process (physical
// memory, or its cgroup's limit where that is smaller), a quarter of it by
// default, XML2DB_MAX_MEMORY when set; and the byte counts both that and
// XML2DB_MAX_INPUT are written in.
#ifndef XML2DB_BUDGET_H
#define XML2DB_BUDGET_H

#include <cstddef>
#include <cstdint>

// A decimal byte count, optionally followed by K, M or G (times 1024,
// 1024^2, 1024^3). False for anything else, 0, and counts of SIZE_MAX or
// more (a buffer of one byte more must stay possible).
bool parse_byte_count(const char *value, size_t *bytes);

// The smallest memory limit set on the process's cgroup or any cgroup above
// it (cgroup v2 memory.max, v1 memory.limit_in_bytes); 0 when none is set
// or none can be read. The testing build reads the files named by
// XML2DB_TEST_PROC_CGROUP (for /proc/self/cgroup) and XML2DB_TEST_CGROUP_ROOT
// (for /sys/fs/cgroup) when they are set.
uintmax_t cgroup_memory_limit();

// The machine's memory as the process sees it: physical memory, or the
// cgroup limit where that is smaller; 0 when neither can be read.
uintmax_t machine_memory();

// A quarter of machine_memory(); SIZE_MAX (no bound) when that is unknown.
size_t default_budget();

// The budget XML2DB_MAX_MEMORY sets, default_budget() when it is unset or
// empty; false when it is no byte count.
bool budget_from_environment(size_t *budget);

#endif
