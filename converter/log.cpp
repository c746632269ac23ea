// Diagnostic log: the two exported controls, the critical report and the
// console line writer. Nothing here fails loudly: an unwritable destination
// drops the message.
#include "log.h"

#include <sys/time.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
// Sends printf-style messages to the system log, the console, both or neither, as the two 16-bit
// controls here select. log_configure parses a setting into local values and writes the controls
// only after the whole text is accepted. log_critical reads them on each call and reaches its
// destinations through log_sink, a pair of function pointers that a testing build can point at
// capture files instead.
uint16_t unkorrinLogLevel = 5;
uint16_t unkorrinLogType = 1;
}

namespace {

// Destinations are bits, so 3 selects both and 0 neither.
constexpr uint16_t to_system_log = 1;
constexpr uint16_t to_console = 2;
constexpr uint16_t critical_level = 2;

void system_log_sink(int priority, const char *fmt, va_list args) { vsyslog(priority, fmt, args); }

FILE *console_sink() { return std::fopen("/dev/console", "w+"); }

#ifdef XML2DB_TESTING
// The capture hook's files; set once from the environment.
const char *capture_prefix = nullptr;

FILE *open_capture(const char *suffix) {
    char path[4096];
    // snprintf returns the length it needed, so a result of 4096 or more means a cut path; the
    // entry is dropped rather than written to a wrong file.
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
#endif

// The word at *p up to the next comma or the end; *p moves past the comma.
bool next_word(const char **p, const char **word, size_t *len) {
    // Only the end of the text stops the walk: "syslog,,console" yields an empty middle word,
    // which log_configure refuses.
    if (**p == '\0') return false;
    const char *end = std::strchr(*p, ',');
    if (end == nullptr) end = *p + std::strlen(*p);
    *word = *p;
    *len = static_cast<size_t>(end - *p);
    *p = *end == ',' ? end + 1 : end;
    return true;
}

bool word_is(const char *word, size_t len, const char *expected) {
    return len == std::strlen(expected) && std::memcmp(word, expected, len) == 0;
}

}  // namespace

log_sinks log_sink = {system_log_sink, console_sink};

bool log_configure(const char *setting) {
    if (setting == nullptr || *setting == '\0') return false;
    // Starting from the current level lets a setting without "level=" keep it.
    uint16_t type = 0, level = unkorrinLogLevel;
    bool type_named = false;
    const char *p = setting, *word = nullptr;
    size_t len = 0;
    static const char level_word[] = "level=";
    while (next_word(&p, &word, &len)) {
        if (word_is(word, len, "syslog")) {
            type |= to_system_log;
        } else if (word_is(word, len, "console")) {
            type |= to_console;
        } else if (!word_is(word, len, "none")) {
            const size_t prefix = sizeof level_word - 1;
            // One to five digits may follow the prefix, so n stays at 99999 or below and cannot
            // overflow before the range check: "level=70000" gets through here and fails there.
            if (len <= prefix || len > prefix + 5 || std::memcmp(word, level_word, prefix) != 0) return false;
            unsigned long n = 0;
            for (size_t i = prefix; i < len; ++i) {
                if (word[i] < '0' || word[i] > '9') return false;
                n = n * 10 + static_cast<unsigned long>(word[i] - '0');
            }
            if (n > UINT16_MAX) return false;
            level = static_cast<uint16_t>(n);
            // Skips type_named, so "level=1" alone leaves the destinations unchanged.
            continue;
        }
        // "none" adds no bit but still counts as a destination word: alone it sets the type to 0,
        // while "none,console" gives 2.
        type_named = true;
    }
    // A trailing comma leaves an empty last word: a typo, not a setting.
    if (setting[std::strlen(setting) - 1] == ',') return false;
    if (type_named) unkorrinLogType = type;
    unkorrinLogLevel = level;
    return true;
}

#ifdef XML2DB_TESTING
bool log_capture_from_environment() {
    const char *prefix = std::getenv("XML2DB_LOG_CAPTURE");
    if (prefix == nullptr || *prefix == '\0') return false;
    // Keeps getenv's pointer, not a copy, so the variable must stay unchanged while capturing.
    capture_prefix = prefix;
    log_sink = {capture_system_log, capture_console};
    return true;
}
#endif

void log_critical(const char *fmt, ...) {
    if (unkorrinLogLevel < critical_level) return;
    va_list args;
    if (unkorrinLogType & to_system_log) {
        va_start(args, fmt);
        log_sink.system_log(LOG_CRIT, fmt, args);
        va_end(args);
    }
    if (unkorrinLogType & to_console) {
        // The first sink has used up its va_list, so the console needs a fresh one.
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

    // The sink hands over an open stream, which is closed here after each line.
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
