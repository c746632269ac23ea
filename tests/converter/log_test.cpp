// The diagnostic log through its sinks: which destinations a critical report
// reaches, what the system-log entry and the console line hold, and the
// command's capture hook.
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "support/scratch_dir.h"

extern "C" {
// Defined in a C source file; the surrounding extern "C" makes these declarations refer to the
// same unmangled names, and their bodies read the log controls by C linkage too.
uint16_t log_level_seen_from_c(void);
uint16_t log_type_seen_from_c(void);
size_t log_control_sizes_from_c(void);
}

namespace {

struct entry {
    int priority;
    std::string message;
};
std::vector<entry> system_entries;
// One memory stream per console line opened; std::list keeps the addresses
// the streams write through stable.
struct stream_slot {
    // The memory stream sets data and size when it is flushed or closed. The buffer comes from
    // malloc and belongs to the slot until console_lines frees it.
    char *data = nullptr;
    size_t size = 0;
};
std::list<stream_slot> console_slots;
bool console_available = true;

// Stands in for the system log: it formats the message as the real sink would and keeps it with
// its priority. Text beyond 511 bytes is cut by the buffer.
void record_system_log(int priority, const char *fmt, va_list args) {
    char message[512];
    std::vsnprintf(message, sizeof message, fmt, args);
    system_entries.push_back({priority, message});
}

// A null return plays the part of a console that cannot be opened. Otherwise the caller gets a
// fresh stream to write one line to and must close it, or the slot's data stays unset.
FILE *record_console() {
    if (!console_available) return nullptr;
    console_slots.emplace_back();
    return open_memstream(&console_slots.back().data, &console_slots.back().size);
}

// The console lines written so far (each stream is closed by then).
std::vector<std::string> console_lines() {
    // Empties the slots as it reads them, so a second call returns just the lines written since
    // the first.
    std::vector<std::string> lines;
    for (auto &slot : console_slots) {
        lines.emplace_back(slot.data, slot.size);
        std::free(slot.data);
    }
    console_slots.clear();
    return lines;
}

class log_fixture : public ::testing::Test {
  protected:
    // Initialised when the fixture is built, before SetUp replaces the sinks, so it holds the ones
    // to put back in TearDown.
    log_sinks saved = log_sink;
    void SetUp() override {
        system_entries.clear();
        console_available = true;
        log_sink = {record_system_log, record_console};
    }
    void TearDown() override {
        // Called for its side effect: it frees the stream buffers of a test that did not collect
        // its lines.
        console_lines();
        log_sink = saved;
        // Back to the initial level and type, which log_controls_exported_to_c expects to find
        // whatever test ran before it.
        unkorrinLogLevel = 5;
        unkorrinLogType = 1;
    }
};

const char console_pattern[] =
    "\033\\[31m<[0-3][0-9]-[01][0-9]-[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]> \\[CRITICAL\\] "
    "korrin\\{VASK_CREATE_OBJ, 102\\}: malloc failed\n\033\\[0m";

TEST_F(log_fixture, log_controls_exported_to_c) {
    EXPECT_EQ(log_level_seen_from_c(), 5);
    EXPECT_EQ(log_type_seen_from_c(), 1);
    // Two controls of 16 bits each, 2 + 2 bytes as the C compiler sees them.
    EXPECT_EQ(log_control_sizes_from_c(), 4u);
    unkorrinLogType = 3;
    EXPECT_EQ(log_type_seen_from_c(), 3);
}

// The rows treat the type as bits, 1 for the system log and 2 for the console, so 3 reaches both
// and 65535 does too. The level decides first: below 2 a critical report goes nowhere, whatever
// the type.
TEST_F(log_fixture, log_destinations_by_level_and_type) {
    struct {
        uint16_t level, type;
        size_t system, console;
        const char *note;
    } rows[] = {
        {5, 1, 1, 0, "initial values: system log only"},
        {2, 1, 1, 0, "level 2 is enough"},
        {1, 3, 0, 0, "level 1: nothing at all"},
        {0, 3, 0, 0, "level 0: nothing at all"},
        {5, 3, 1, 1, "type 3: both"},
        {5, 2, 0, 1, "type 2: console only"},
        {5, 0, 0, 0, "type 0: neither"},
        {65535, 65535, 1, 1, "all bits"},
    };
    for (const auto &row : rows) {
        system_entries.clear();
        unkorrinLogLevel = row.level;
        unkorrinLogType = row.type;
        log_critical("korrin{%s, %d}: malloc failed\n", "VASK_CREATE_OBJ", 102);
        std::vector<std::string> got = console_lines();
        EXPECT_EQ(system_entries.size(), row.system) << row.note;
        EXPECT_EQ(got.size(), row.console) << row.note;
        for (const auto &e : system_entries) {
            EXPECT_EQ(e.priority, LOG_CRIT) << row.note;
            EXPECT_EQ(e.message, "korrin{VASK_CREATE_OBJ, 102}: malloc failed\n") << row.note;
        }
        // The pattern has to match the whole line, so a missing colour reset or text after it
        // fails as well.
        for (const auto &line : got)
            EXPECT_TRUE(std::regex_match(line, std::regex(console_pattern))) << row.note << ": " << line;
    }
}

TEST_F(log_fixture, log_console_line_prefix_cut_and_drop) {
    // A prefix longer than its 256-byte buffer is cut; the message still follows.
    std::string level(300, 'L');
    console_log("", level.c_str(), "msg %d\n", 7);
    std::vector<std::string> got = console_lines();
    ASSERT_EQ(got.size(), 1u);
    // The 256-byte prefix buffer holds 255 characters and its terminator; "msg 7" with its line
    // feed adds 6 and the colour reset 4. Of the 255, the timestamp, a blank and the opening
    // bracket take 23, which leaves 232 of the 300 L's.
    ASSERT_EQ(got[0].size(), 255u + 6 + 4);
    EXPECT_EQ(got[0].substr(255), "msg 7\n\033[0m");
    EXPECT_TRUE(std::regex_match(got[0].substr(0, 255), std::regex("<[0-9-]{10} [0-9:]{8}> \\[L+")))
        << got[0].substr(0, 40);

    // No console: the line is dropped.
    console_available = false;
    unkorrinLogType = 2;
    log_critical("korrin{%s, %d}: malloc failed\n", "VASK_CREATE_OBJ", 102);
    EXPECT_TRUE(console_lines().empty());
}

TEST_F(log_fixture, log_capture_hook) {
    scratch_dir dir{"logcap"};
    ASSERT_FALSE(dir.path().empty());
    const std::string prefix = dir / "log";
    EXPECT_FALSE(log_capture_from_environment());  // unset: sinks untouched
    EXPECT_EQ(log_sink.open_console, &record_console);
    setenv("XML2DB_LOG_CAPTURE", prefix.c_str(), 1);
    EXPECT_TRUE(log_capture_from_environment());
    // The variable is needed only during the call above; the sinks it installed stay in force
    // until TearDown.
    unsetenv("XML2DB_LOG_CAPTURE");
    unkorrinLogType = 3;
    log_critical("korrin{%s, %d}: malloc failed\n", "VASK_CREATE_OBJ", 102);
    log_critical("second %s\n", "entry");
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The number in angle brackets is the priority, and LOG_CRIT is 2. The second report is
    // appended to the first, not written over it.
    EXPECT_EQ(read(prefix + ".syslog"), "<2>korrin{VASK_CREATE_OBJ, 102}: malloc failed\n<2>second entry\n");
    std::string console = read(prefix + ".console");
    // The reset sequence is 4 bytes long; adding them keeps it in the first line, as the pattern
    // demands.
    std::string first = console.substr(0, console.find("\033[0m") + 4);
    EXPECT_TRUE(std::regex_match(first, std::regex(console_pattern))) << console;
    EXPECT_NE(console.find("[CRITICAL] second entry\n\033[0m"), std::string::npos) << console;
    EXPECT_TRUE(system_entries.empty());
}

// The run-time setting: destinations replace the type, a level alone keeps
// it, and a setting that cannot be read changes nothing.
TEST_F(log_fixture, log_configure_words) {
    struct {
        const char *setting;
        bool accepted;
        uint16_t level, type;
        const char *note;
    } rows[] = {
        {"syslog", true, 9, 1, "system log"},
        {"console", true, 9, 2, "console"},
        {"console,syslog", true, 9, 3, "both, any order"},
        {"syslog,syslog", true, 9, 1, "a word twice"},
        {"none", true, 9, 0, "neither"},
        {"none,console", true, 9, 2, "none adds nothing"},
        {"level=0", true, 0, 7, "a level alone keeps the type"},
        {"level=65535,console", true, 65535, 2, "the largest level"},
        {"", false, 9, 7, "empty"},
        {",", false, 9, 7, "an empty word"},
        {"console,", false, 9, 7, "a trailing comma"},
        {"console,bogus", false, 9, 7, "an unknown word after a good one"},
        {"level=65536", false, 9, 7, "a level beyond 16 bits"},
        {"level=", false, 9, 7, "a level without digits"},
        {"level=1 ", false, 9, 7, "a blank after the digits"},
        {"SYSLOG", false, 9, 7, "words are lower case"},
    };
    for (const auto &row : rows) {
        // Start values that no accepted row asks for, so a control still at 9 or 7 shows that the
        // setting left it alone. In the row "console,bogus" this proves that the good word was not
        // applied before the bad one was found.
        unkorrinLogLevel = 9;
        unkorrinLogType = 7;
        EXPECT_EQ(log_configure(row.setting), row.accepted) << row.note;
        EXPECT_EQ(unkorrinLogLevel, row.level) << row.note;
        EXPECT_EQ(unkorrinLogType, row.type) << row.note;
    }
    EXPECT_FALSE(log_configure(nullptr));
}

}  // namespace
