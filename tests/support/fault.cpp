/*
 * Forwards each test helper to the library's internal hooks, so that tests reach its allocation
 * counters and its mapping switch without including internal headers.
 */
#include "fault.h"

#include "ezxml/common.h"
#include "ezxml/input.h"

void fail_from(long k) { ezxml::detail::fail_after(k); }
void fail_once(long k) { ezxml::detail::fail_only(k); }
// Zero lies below the smallest k that names an allocation, so none is picked to fail.
void fail_none() { ezxml::detail::fail_after(0); }
long allocations_seen() { return ezxml::detail::allocations(); }
long record_chunks_alive() { return ezxml::detail::record_chunks_alive(); }
long live_blocks() { return ezxml::detail::live_blocks(); }
bool is_heap_block(const void *block) { return ezxml::detail::block_is_live(block); }
void *resize_library_block(void *block, size_t size) { return ezxml::detail::resize(block, size); }
void free_library_block(void *block) { ezxml::detail::release(block); }

file_mappings_refused::file_mappings_refused() { ezxml::detail::refuse_file_mappings(true); }
file_mappings_refused::~file_mappings_refused() { ezxml::detail::refuse_file_mappings(false); }
