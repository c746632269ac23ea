// The bounded string functions xml2db relies on: within the limit they copy or
// append exactly; on a violated constraint they call the handler once with the
// result code, leave the destination empty (when it can be written) and return
// non-zero. The same cases run against safeclib and the in-tree fallback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <safe_str_lib.h>

namespace {

struct handler_calls {
    int count = 0;
    errno_t last = EOK;
} calls;

void record(const char *, void *, errno_t error) {
    ++calls.count;
    calls.last = error;
}

enum class fn { cpy, cat, ncpy, ncat };

struct row {
    fn function;
    const char *dest_before;  // the destination's first bytes (with terminator), or NULL: no destination
    rsize_t dmax;
    const char *src;          // NULL: no source
    rsize_t slen;             // for the n functions
    errno_t expected;
    const char *dest_after;   // on success; a violation must leave ""
    const char *note;
};

constexpr rsize_t too_big = RSIZE_MAX_STR + 1;

const row rows[] = {
    {fn::cpy, "", 8, "Device", 0, EOK, "Device", "fits"},
    {fn::cpy, "old", 8, "Device1", 0, EOK, "Device1", "fits with its terminator exactly"},
    {fn::cpy, "old", 8, "Device12", 0, ESNOSPC, "", "one byte too long"},
    {fn::cpy, "old", 8, "", 0, EOK, "", "empty source"},
    {fn::cpy, "old", 8, nullptr, 0, ESNULLP, "", "no source"},
    {fn::cpy, nullptr, 8, "x", 0, ESNULLP, "", "no destination"},
    {fn::cpy, "old", 0, "x", 0, ESZEROL, "old", "zero limit: nothing written"},
    {fn::cpy, "old", too_big, "x", 0, ESLEMAX, "old", "limit above the maximum: nothing written"},
    {fn::cat, "Dev", 8, "ice", 0, EOK, "Device", "fits"},
    {fn::cat, "Dev", 8, "ice1", 0, EOK, "Device1", "fits with its terminator exactly"},
    {fn::cat, "Dev", 8, "ice12", 0, ESNOSPC, "", "one byte too long"},
    {fn::cat, "Dev", 8, nullptr, 0, ESNULLP, "", "no source"},
    {fn::cat, "Device1X", 8, "y", 0, ESUNTERM, "", "destination without a terminator in its limit"},
    {fn::cat, nullptr, 8, "x", 0, ESNULLP, "", "no destination"},
    {fn::cat, "old", 0, "x", 0, ESZEROL, "old", "zero limit: nothing written"},
    {fn::ncpy, "old", 8, "Device.WiFi", 6, EOK, "Device", "first slen bytes"},
    {fn::ncpy, "old", 8, "Dev", 6, EOK, "Dev", "source shorter than slen"},
    {fn::ncpy, "old", 8, "Device.WiFi", 8, ESNOSPC, "", "slen and source too long"},
    {fn::ncpy, "old", 8, nullptr, 3, ESNULLP, "", "no source"},
    {fn::ncat, "Dev", 8, "ice.WiFi", 3, EOK, "Device", "first slen bytes"},
    {fn::ncat, "Dev", 8, "ice.WiFi", 5, ESNOSPC, "", "slen bytes too long"},
    {fn::ncat, "Dev", 8, nullptr, 3, ESNULLP, "", "no source"},
};

TEST(safe_str, contract) {
    constraint_handler_t before = set_str_constraint_handler_s(record);
    for (const row &r : rows) {
        SCOPED_TRACE(r.note);
        char buffer[16], initial[16];
        std::memset(buffer, '#', sizeof buffer);
        char *dest = nullptr;
        if (r.dest_before != nullptr) {
            std::memcpy(buffer, r.dest_before, std::strlen(r.dest_before) + 1);
            dest = buffer;
        }
        std::memcpy(initial, buffer, sizeof buffer);
        calls = handler_calls{};
        errno_t result = EOK;
        switch (r.function) {
        case fn::cpy: result = strcpy_s(dest, r.dmax, r.src); break;
        case fn::cat: result = strcat_s(dest, r.dmax, r.src); break;
        case fn::ncpy: result = strncpy_s(dest, r.dmax, r.src, r.slen); break;
        case fn::ncat: result = strncat_s(dest, r.dmax, r.src, r.slen); break;
        }
        EXPECT_EQ(result, r.expected);
        EXPECT_EQ(calls.count, r.expected == EOK ? 0 : 1) << "handler calls";
        if (r.expected != EOK) {
            EXPECT_EQ(calls.last, r.expected) << "code handed to the handler";
        }
        if (dest == nullptr) continue;
        const bool writable = r.dmax != 0 && r.dmax <= RSIZE_MAX_STR;
        if (writable) {
            EXPECT_STREQ(buffer, r.expected == EOK ? r.dest_after : "");
            for (size_t i = r.dmax; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], initial[i]) << "byte " << i << " beyond the limit";
        } else {
            EXPECT_STREQ(buffer, r.dest_before) << "an unusable limit writes nothing";
        }
    }
    set_str_constraint_handler_s(before);
}

TEST(safe_str, handler_is_replaced_and_handed_back) {
    constraint_handler_t before = set_str_constraint_handler_s(record);
    EXPECT_EQ(set_str_constraint_handler_s(ignore_handler_s), record);
    calls = handler_calls{};
    char buffer[4];
    EXPECT_EQ(strcpy_s(buffer, sizeof buffer, "toolong"), ESNOSPC);
    EXPECT_EQ(calls.count, 0) << "the ignoring handler is in place";
    EXPECT_STREQ(buffer, "");
    set_str_constraint_handler_s(before);
}

// value, out of the compiler's sight: safeclib's headers reject a null
// string, a zero limit or a limit beyond the array at compile time when the
// compiler can see them (clang's diagnose_if), and it is the run-time answer
// to those that is tested.
template <class T>
T unseen(T value) {
    volatile T copy = value;
    return copy;
}

TEST(safe_str, nlen) {
    const char text[] = "Device";
    EXPECT_EQ(strnlen_s(unseen<const char *>(text), unseen<rsize_t>(16)), 6u);
    EXPECT_EQ(strnlen_s(unseen<const char *>(text), unseen<rsize_t>(3)), 3u);
    EXPECT_EQ(strnlen_s(unseen<const char *>(nullptr), unseen<rsize_t>(16)), 0u);
    EXPECT_EQ(strnlen_s(unseen<const char *>(text), unseen<rsize_t>(0)), 0u);
}

}  // namespace
