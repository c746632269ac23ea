// Output of the benchmark: aligned text tables for people, and one TSV file
// (section, file, bytes, subject, metric, value) for scripts.
#ifndef BENCH_LIBRARY_REPORT_H
#define BENCH_LIBRARY_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

struct table {
    std::string title;
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
    // The first column is left-aligned, the others right-aligned.
    void print(FILE *out) const;
};

// A number with the given decimals; "-" for a negative or non-finite value,
// which is how the tables say "rejected" or "not measured".
std::string fixed(double value, int decimals);

class tsv_file {
public:
    // Opens path for writing (nothing is written when path is empty).
    explicit tsv_file(const std::string &path);
    ~tsv_file();
    tsv_file(const tsv_file &) = delete;
    tsv_file &operator=(const tsv_file &) = delete;
    bool ok() const { return path_.empty() || out_ != nullptr; }
    void row(const std::string &section, const std::string &file, size_t bytes, const std::string &subject,
             const std::string &metric, double value);
    void row(const std::string &section, const std::string &file, size_t bytes, const std::string &subject,
             const std::string &metric, const std::string &value);

private:
    std::string path_;
    FILE *out_ = nullptr;
};

#endif
