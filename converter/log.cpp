// Diagnostic log: the two exported controls, the critical report and the
// console line writer. Nothing here fails loudly: an unwritable destination
// drops the message.
#include "log.h"

#include <sys/time.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>

extern "C" {
uint16_t unkorrinLogLevel = 5;
uint16_t unkorrinLogType = 1;
}

namespace {

constexpr uint16_t to_system_log = 1;
constexpr uint16_t to_console = 2;
constexpr uint16_t critical_level = 2;

void system_log_sink(int priority, const char *fmt, va_list args) { vsyslog(priority, fmt, args); }

FILE *console_sink() { return std::fopen("/dev/console", "w+"); }

// The capture hook's files; set once from the environment.
const char *capture_prefix = nullptr;

FILE *open_capture(const char *suffix) {
    char path[4096];
    int n = std::snprintf(path, sizeof path, "%s%s", capture_prefix, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
    return std::fopen(path, "a");
}

void capture_system_log(int priority, const char *fmt, va_list args) {
    FILE *f = open_capture(".syslog");
    if (f == nullptr) return;
    std::fprintf(f, "<%d>", priority);
    std::vfprintf(f, fmt, args);
    std::fclose(f);
}

FILE *capture_console() { return open_capture(".console"); }

}  // namespace

log_sinks log_sink = {system_log_sink, console_sink};

bool log_capture_from_environment() {
    const char *prefix = std::getenv("XML2DB_LOG_CAPTURE");
    if (prefix == nullptr || *prefix == '\0') return false;
    capture_prefix = prefix;
    log_sink = {capture_system_log, capture_console};
    return true;
}

void log_critical(const char *fmt, ...) {
    if (unkorrinLogLevel < critical_level) return;
    va_list args;
    if (unkorrinLogType & to_system_log) {
        va_start(args, fmt);
        log_sink.system_log(LOG_CRIT, fmt, args);
        va_end(args);
    }
    if (unkorrinLogType & to_console) {
        va_start(args, fmt);
        console_vlog("\033[31m", "CRITICAL", fmt, args);
        va_end(args);
    }
}

void console_vlog(const char *colour, const char *level, const char *fmt, va_list args) {
    char when[50] = "";
    struct timeval now;
    struct tm local;
    if (gettimeofday(&now, nullptr) == 0) {
        time_t seconds = now.tv_sec;
        if (localtime_r(&seconds, &local) != nullptr &&
            std::strftime(when, sizeof when, "%d-%m-%Y %T", &local) == 0)
            when[0] = '\0';
    }
    char prefix[256];
    std::snprintf(prefix, sizeof prefix, "%s<%s> [%s] ", colour, when, level);

    FILE *console = log_sink.open_console();
    if (console == nullptr) return;
    std::fputs(prefix, console);
    std::vfprintf(console, fmt, args);
    std::fputs("\033[0m", console);
    std::fflush(console);
    std::fclose(console);
}

void console_log(const char *colour, const char *level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    console_vlog(colour, level, fmt, args);
    va_end(args);
}
