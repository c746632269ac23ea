// The converter's diagnostic log: critical reports go to the system log, the
// device console, both or neither, as two exported variables choose.
#ifndef XML2DB_LOG_H
#define XML2DB_LOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" {
extern uint16_t unkorrinLogLevel;  // critical reports need 2 or more; initially 5
extern uint16_t unkorrinLogType;   // 1: system log, 2: console; initially 1
}

// A critical report: to the system log at LOG_CRIT and/or as a red console
// line, when the level and type allow.
void log_critical(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One console line: colour, "<day-month-year hh:mm:ss>", "[level]", the
// message, the colour reset. Dropped when the console cannot be opened.
void console_log(const char *colour, const char *level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void console_vlog(const char *colour, const char *level, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

// Where the two destinations lead; tests replace them. As shipped:
// vsyslog(priority, ...) and fopen("/dev/console", "w+").
struct log_sinks {
    void (*system_log)(int priority, const char *fmt, va_list args);
    FILE *(*open_console)();
};
extern log_sinks log_sink;

// Sets the two controls from a run-time setting (the command's XML2DB_LOG):
// comma-separated words, "syslog" and "console" naming the destinations (the
// type becomes their sum), "none" for neither, "level=N" (0 to 65535) for the
// level. A setting without a destination word keeps the type. False, and
// both controls as they were, for an empty or unknown word.
bool log_configure(const char *setting);

#ifdef XML2DB_TESTING
// Test hook of the command's testing build: with XML2DB_LOG_CAPTURE=<prefix>
// in the environment, system-log entries are appended to <prefix>.syslog as
// "<priority>message" and console lines to <prefix>.console, instead of the
// real destinations. Returns true when the hook is on.
bool log_capture_from_environment();
#endif

#endif
