// libFuzzer target: the UTF-16 conversion. Input without a byte-order mark
// is left alone; with one, the result is what iconv makes of the same units
// whenever iconv accepts them (well-formed UTF-16), and the parser takes any
// conversion without complaint about the encoding.
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

namespace {

// iconv's UTF-8 for the units after the mark; false when it refuses them.
bool iconv_utf8(const uint8_t *units, size_t len, bool big_endian, std::string *out) {
    iconv_t cd = iconv_open("UTF-8", big_endian ? "UTF-16BE" : "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::vector<char> in(units, units + len), buf(len * 2 + 16);
    char *ip = in.data(), *op = buf.data();
    size_t il = in.size(), ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0) return false;
    out->assign(buf.data(), static_cast<size_t>(op - buf.data()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<char> input(data, data + size);
    char *text = input.data();
    size_t len = size;
    char *result = ezxml_str2utf8(&text, &len);
    const bool marked = data[0] == 0xFE || data[0] == 0xFF;
    if (!marked) {
        FUZZ_REQUIRE(result == nullptr && text == input.data() && len == size, "input without a mark was changed");
        return 0;
    }
    FUZZ_REQUIRE(std::memcmp(input.data(), data, size) == 0, "the input is only read");
    if (result == nullptr) {
        FUZZ_REQUIRE(text == nullptr && len == 0, "NULL result without an empty conversion");
    } else {
        FUZZ_REQUIRE(result == text && len > 0, "result is the new text");
    }
    std::string got = result ? std::string(result, len) : std::string();
    std::free(result);

    // The mark's second byte is taken as part of it whatever it is; an odd
    // last byte is no unit.
    size_t units = size >= 2 ? (size - 2) & ~size_t{1} : 0;
    std::string want;
    if (iconv_utf8(data + 2, units, data[0] == 0xFE, &want) && got != want) {
        std::fprintf(stderr, "converted %zu bytes, iconv %zu\n", got.size(), want.size());
        std::abort();
    }

    // Through the parser: a conversion to nothing gives no document.
    fuzz_parse p(data, size);
    if (got.empty()) {
        FUZZ_REQUIRE(p.root == nullptr, "a conversion to nothing gave a document");
    } else {
        FUZZ_REQUIRE(p.root != nullptr, "a converted input gave no document");
        require_consistent(p.root);
    }
    return 0;
}
