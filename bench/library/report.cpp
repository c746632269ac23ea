// Table layout and the TSV writer.
#include "report.h"

#include <algorithm>
#include <cmath>

// Formats benchmark results in two ways: a padded text table on a stream, and tab-separated lines
// in a file that stays open as long as its writer object lives. Table cells arrive as ready text,
// and fixed can turn numbers into such cells. The file writer takes numbers or text and sends both
// through one output routine.
void table::print(FILE *out) const {
    std::vector<size_t> width(head.size(), 0);
    auto widen = [&](const std::vector<std::string> &cells) {
        // Columns are set by head: cells beyond it are dropped here and in line, and a shorter row
        // is padded with blanks.
        for (size_t i = 0; i < cells.size() && i < width.size(); ++i) width[i] = std::max(width[i], cells[i].size());
    };
    widen(head);
    for (const auto &r : rows) widen(r);
    auto line = [&](const std::vector<std::string> &cells) {
        for (size_t i = 0; i < width.size(); ++i) {
            const std::string &c = i < cells.size() ? cells[i] : std::string();
            int w = static_cast<int>(width[i]);
            if (i == 0)
                std::fprintf(out, "%-*s", w, c.c_str());
            else
                std::fprintf(out, "  %*s", w, c.c_str());
        }
        std::fputc('\n', out);
    };
    std::fprintf(out, "\n%s\n", title.c_str());
    line(head);
    for (const auto &r : rows) line(r);
    std::fflush(out);
}

std::string fixed(double value, int decimals) {
    // Written as !(value >= 0) because NaN fails that comparison too; isfinite is then left to
    // catch +infinity.
    if (!(value >= 0) || !std::isfinite(value)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

tsv_file::tsv_file(const std::string &path) : path_(path) {
    if (path_.empty()) return;
    // If opening fails, out_ stays null, which ok() reports and row() takes as nothing to write.
    out_ = std::fopen(path_.c_str(), "w");
    if (out_ != nullptr) std::fputs("section\tfile\tbytes\tsubject\tmetric\tvalue\n", out_);
}

tsv_file::~tsv_file() {
    if (out_ != nullptr) std::fclose(out_);
}

void tsv_file::row(const std::string &section, const std::string &file, size_t bytes, const std::string &subject,
                   const std::string &metric, double value) {
    char buf[64];
    // Nine significant digits: 0.123456789012 is written as 0.123456789.
    std::snprintf(buf, sizeof buf, "%.9g", value);
    row(section, file, bytes, subject, metric, std::string(buf));
}

void tsv_file::row(const std::string &section, const std::string &file, size_t bytes, const std::string &subject,
                   const std::string &metric, const std::string &value) {
    if (out_ == nullptr) return;
    std::fprintf(out_, "%s\t%s\t%zu\t%s\t%s\t%s\n", section.c_str(), file.c_str(), bytes, subject.c_str(),
                 metric.c_str(), value.c_str());
}
