/* The log controls seen from C: they must have C linkage and 16 bits. */
#include <stddef.h>
#include <stdint.h>

extern uint16_t unkorrinLogLevel;
extern uint16_t unkorrinLogType;

uint16_t log_level_seen_from_c(void) { return unkorrinLogLevel; }
uint16_t log_type_seen_from_c(void) { return unkorrinLogType; }
size_t log_control_sizes_from_c(void) { return sizeof unkorrinLogLevel + sizeof unkorrinLogType; }
