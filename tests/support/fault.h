// Fault injection for tests: fail the k-th allocation of the library from now
// on; refuse every file mapping for a while.
#ifndef TESTS_FAULT_H
#define TESTS_FAULT_H

#include <cstddef>

// Every allocation from the k-th on fails (k >= 1) until fail_none().
void fail_from(long k);
// Only the k-th allocation fails.
void fail_once(long k);
void fail_none();
// Allocations asked for since the last call above.
long allocations_seen();
// Chunks of element records the library holds now.
long record_chunks_alive();
// Heap blocks the library holds now (the kit checks after every test that
// a test leaves as many as it found).
long live_blocks();
// Whether block is a heap block of the library's, alive: what free() may take.
bool is_heap_block(const void *block);
// A test that changes a document's table by hand resizes or frees the
// library's blocks through these, as the library itself would.
void *resize_library_block(void *block, size_t size);
void free_library_block(void *block);

// Runs body with the k-th allocation failing, for k = 1, 2, ... until a run
// asks for fewer than k allocations (so every allocation has failed once).
// Returns the number of runs.
template <class Body>
long for_each_failing_allocation(Body body, bool only_one = false) {
    long k = 1;
    for (;; ++k) {
        if (only_one)
            fail_once(k);
        else
            fail_from(k);
        body();
        long seen = allocations_seen();
        fail_none();
        if (seen < k) break;
    }
    return k;
}

// While one lives, the library's file mappings fail as if mmap refused them.
class file_mappings_refused {
public:
    file_mappings_refused();
    ~file_mappings_refused();
    file_mappings_refused(const file_mappings_refused &) = delete;
    file_mappings_refused &operator=(const file_mappings_refused &) = delete;
};

#endif
