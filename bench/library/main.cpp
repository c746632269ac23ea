// The library benchmark, ezxml beside its peers and a memchr floor, reported
// as medians and ratios from one run:
//   - CPU work (the primary tables): every parser in this one process,
//     interleaved, glibc keeping its heap (the benchmark re-executes itself
//     with the tunables), pinned to one core: parse plus release, parse
//     alone, release alone, and 4x scaling;
//   - one shot: each parser in a fresh process parsing the file once, as a
//     command-line tool does, page faults included;
//   - serialisation, API building and peak memory.
//
//   bench_library [options] FILE...
//     --rounds R      timed samples per parser and file (default 5; files
//                     under 4 MB get proportionally more, up to 20 times)
//     --processes P   one-shot processes per parser and file (default 5;
//                     three times as many for files under 1 MB)
//     --build-n N     API building with N and 4N appends (default 25000)
//     --only LIST     a comma-separated subset of
//                     parse,oneshot,serialize,build,memory
//     --tsv PATH      also write every figure to PATH, one per line
//   bench_library --memory-run PARSER FILE COPIES
//                   COPIES documents of FILE parsed in this process and held,
//                   for /usr/bin/time -v; PARSER "none" reads the file only
//   bench_library --one-shot PARSER FILE
//                   one parse and release of FILE; prints parse and release
//                   seconds and the minor faults of each
//
// A file named NAME-quarter.xml beside NAME.xml is the same shape at a
// quarter of the size: it is parsed only for the scaling table.
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peers.h"
#include "report.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct input {
    std::string label;  // the file's base name
    std::string path;
    std::string bytes;
    bool quarter = false;  // only for the scaling table
};

bool read_file(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

double megabytes(size_t bytes) { return static_cast<double>(bytes) / 1e6; }

// ---- The regime: heap kept, one core -------------------------------------

// With glibc's defaults, a freed large tree goes back to the kernel and the
// next parse faults every page in again: a loop of parses would measure the
// faults. These keep the heap, so the in-process tables measure CPU work;
// the benchmark re-executes itself with them. The one-shot and memory
// children get the environment as it was.
const char heap_tunables[] = "glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=33554432";
const char started_tunables[] = "BENCH_LIBRARY_TUNABLES_WERE";  // GLIBC_TUNABLES before, "-" for unset

// The environment the benchmark was started with.
std::vector<char *> starting_environment() {
    static std::vector<std::string> kept;
    if (kept.empty()) {
        const char *was = std::getenv(started_tunables);
        for (char **e = environ; *e != nullptr; ++e) {
            std::string v = *e;
            if (was != nullptr && v.rfind("GLIBC_TUNABLES=", 0) == 0) continue;
            if (v.rfind(std::string(started_tunables) + "=", 0) == 0) continue;
            kept.push_back(v);
        }
        if (was != nullptr && std::strcmp(was, "-") != 0) kept.push_back(std::string("GLIBC_TUNABLES=") + was);
    }
    std::vector<char *> env;
    for (auto &v : kept) env.push_back(&v[0]);
    env.push_back(nullptr);
    return env;
}

// Re-executes the benchmark with the heap tunables unless it runs with them
// already; returns only when it does, or when the exec failed.
void keep_heap(char **argv) {
    if (std::getenv(started_tunables) != nullptr) return;
    const char *was = std::getenv("GLIBC_TUNABLES");
    std::string tunables = was != nullptr && *was != '\0' ? std::string(was) + ":" + heap_tunables : heap_tunables;
    setenv(started_tunables, was != nullptr ? was : "-", 1);
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    execv("/proc/self/exe", argv);
    unsetenv(started_tunables);  // no re-exec: the heap is glibc's default
    if (was != nullptr)
        setenv("GLIBC_TUNABLES", was, 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

// Idle time per core from /proc/stat (index: core number); empty when it
// cannot be read.
std::vector<long long> idle_per_core() {
    std::vector<long long> idle;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        size_t core;
        long long user, nice, system, idle_time;
        if (!(fields >> core >> user >> nice >> system >> idle_time)) continue;
        if (idle.size() <= core) idle.resize(core + 1, -1);
        idle[core] = idle_time;
    }
    return idle;
}

// Pins the process to one core, the most idle of those it may run on over a
// fifth of a second (of equals the last: the first cores tend to take the
// interrupts), so that its samples are not spread over cores that other work
// shares. Returns the core, or -1.
int pin_to_one_core() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    int cpu = sched_getcpu();
    std::vector<long long> before = idle_per_core();
    usleep(200000);
    std::vector<long long> after = idle_per_core();
    long long best = -1;
    for (size_t c = 0; c < after.size() && c < before.size() && c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &allowed) || before[c] < 0) continue;
        if (after[c] - before[c] >= best) {
            best = after[c] - before[c];
            cpu = static_cast<int>(c);
        }
    }
    if (cpu < 0) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

std::string regime_now(int cpu) {
    std::string r = std::getenv(started_tunables) != nullptr ? "heap kept" : "heap as glibc's defaults leave it";
    r += cpu >= 0 ? ", pinned to CPU " + std::to_string(cpu) : ", not pinned";
    return r + ", every parser in one process, interleaved";
}

// Ratio of two rates; "-" when either is missing.
std::string ratio(double a, double b) { return a > 0 && b > 0 ? fixed(a / b, 2) : "-"; }

struct options {
    int rounds = 5;
    int processes = 5;
    size_t build_n = 25000;
    std::string regime;  // how the CPU-work table's heap and core were set
    std::set<std::string> sections{"parse", "oneshot", "serialize", "build", "memory"};
    std::string tsv;
    std::vector<std::string> files;
};

// ---- Parse plus release --------------------------------------------------

struct parse_samples {
    std::vector<double> parse, release, total;
    bool rejected = false;
    std::string error;
    tree_counts counts;
};

// Samples of every parser on one file. Each timed sample parses a fresh copy
// and releases it; right before it the same parser parses and releases once
// untimed, so it meets the heap as its own previous document left it rather
// than as another parser did. Rounds take the parsers in turn, so a change
// in the machine's load falls on all alike.
std::vector<parse_samples> sample_parsers(const input &in, std::vector<std::unique_ptr<parser>> &parsers,
                                          int rounds) {
    std::vector<parse_samples> out(parsers.size());
    std::vector<char> scratch(in.bytes.size() + 1);
    auto fresh_copy = [&] {
        std::memcpy(scratch.data(), in.bytes.data(), in.bytes.size());
        scratch[in.bytes.size()] = '\0';
    };
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < parsers.size(); ++i) {
            parser &p = *parsers[i];
            parse_samples &s = out[i];
            if (s.rejected) continue;
            fresh_copy();
            bool ok = p.parse(scratch.data(), in.bytes.size());
            if (ok && r == 0) s.counts = p.count();
            if (!ok) s.error = p.error();
            p.release();
            if (!ok) {
                s.rejected = true;
                continue;
            }
            fresh_copy();
            auto start = clock_type::now();
            ok = p.parse(scratch.data(), in.bytes.size());
            double parsed = since(start);
            p.release();
            double total = since(start);
            if (!ok) {
                s.rejected = true;
                s.error = p.error();
                continue;
            }
            s.parse.push_back(parsed);
            s.release.push_back(total - parsed);
            s.total.push_back(total);
        }
    }
    return out;
}

int rounds_for(size_t bytes, int rounds) {
    double more = 4e6 / static_cast<double>(std::max<size_t>(bytes, 1));
    return static_cast<int>(rounds * std::min(20.0, std::max(1.0, more)));
}

// The columns of the parse tables, found by name; absent ones (ezxml's
// option variants in a library without the options) are npos.
struct columns {
    std::vector<std::string> names;
    static constexpr size_t npos = ~size_t{0};
    size_t at(const char *name) const {
        size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        return i == names.size() ? npos : i;
    }
};

// A rate per parser of one file (MB/s; -1 when rejected or absent), and the
// comparisons every table of parse rates ends with.
struct rates {
    std::vector<double> of;
    double get(size_t i) const { return i < of.size() ? of[i] : -1; }
    // The fair peer: the faster of pugixml keeping whitespace text and RapidXML.
    double fair(const columns &c) const { return std::max(get(c.at("pugixml-ws")), get(c.at("rapidxml"))); }
};

struct ratio_column {
    const char *head;
    const char *subject;  // the parser compared
    const char *against;  // a parser's name, or "fair"
};
const ratio_column ratio_columns[] = {
    {"ez/fair", "ezxml", "fair"},          {"ez/pugi", "ezxml", "pugixml"},
    {"ez/floor", "ezxml", "floor"},        {"warn/fair", "ezxml-warn", "fair"},
    {"strict/fair", "ezxml-strict", "fair"}, {"skip/pugi", "ezxml-skip", "pugixml"},
    // The checks' cost: the checked parse's time over the lenient one's.
    {"ez/warn", "ezxml", "ezxml-warn"},    {"ez/strict", "ezxml", "ezxml-strict"},
};

// Adds the ratio columns that apply to the parsers present.
bool applies(const ratio_column &r, const columns &c) {
    if (c.at(r.subject) == columns::npos) return false;
    return std::strcmp(r.against, "fair") == 0 || c.at(r.against) != columns::npos;
}

void ratio_heads(table &t, const columns &c) {
    for (const ratio_column &r : ratio_columns)
        if (applies(r, c)) t.head.push_back(r.head);
}

void ratio_cells(std::vector<std::string> &row, const columns &c, const rates &r, tsv_file &tsv,
                 const char *section, const input &in) {
    for (const ratio_column &rc : ratio_columns) {
        if (!applies(rc, c)) continue;
        size_t s = c.at(rc.subject);
        double against = std::strcmp(rc.against, "fair") == 0 ? r.fair(c) : r.get(c.at(rc.against));
        row.push_back(ratio(r.get(s), against));
        if (r.get(s) > 0 && against > 0)
            tsv.row(section, in.label, in.bytes.size(), rc.subject,
                    std::string("ratio_") + (std::strcmp(rc.against, "fair") == 0 ? "fair" : rc.against),
                    r.get(s) / against);
    }
}

void run_parse(const std::vector<input> &inputs, const options &opt, tsv_file &tsv) {
    auto parsers = make_parsers();
    columns c;
    for (auto &p : parsers) c.names.push_back(p->name());
    const size_t floor_i = c.at("floor");

    table total{"CPU work, " + opt.regime + ": parse + release, MB/s of input (median of the rounds); fair = the"
                " faster of pugixml-ws (parse_default | parse_ws_pcdata) and rapidxml",
                {"file", "MB", "rounds"},
                {}};
    table parse_only{"CPU work: parse alone, MB/s of input (median)", {"file", "MB"}, {}};
    table release{"CPU work: release alone, ms (median)", {"file", "MB"}, {}};
    table built{"Tree built (elements/text nodes; ezxml keeps text inside elements)", {"file"}, {}};
    for (auto &n : c.names) {
        total.head.push_back(n);
        parse_only.head.push_back(n);
        if (n != "floor") {
            release.head.push_back(n);
            built.head.push_back(n);
        }
    }
    ratio_heads(total, c);
    ratio_heads(parse_only, c);
    table scaling{"4x the input: time(full) / time(quarter), parse + release (target <= 4.5)",
                  {"shape", "full MB", "bytes x"},
                  {}};
    for (auto &n : c.names)
        if (n != "floor") scaling.head.push_back(n);

    std::map<std::string, std::vector<parse_samples>> by_label;
    std::map<std::string, size_t> size_of;
    for (const input &in : inputs) {
        const int rounds = rounds_for(in.bytes.size(), opt.rounds);
        std::fprintf(stderr, "parse: %s (%.2f MB, %d rounds)\n", in.label.c_str(), megabytes(in.bytes.size()),
                     rounds);
        std::vector<parse_samples> s = sample_parsers(in, parsers, rounds);
        const size_t bytes = in.bytes.size();
        const double mb = megabytes(bytes);
        for (size_t i = 0; i < c.names.size(); ++i) {
            if (s[i].rejected) {
                tsv.row("parse", in.label, bytes, c.names[i], "rejected", s[i].error);
                std::fprintf(stderr, "  %s rejected %s: %s\n", c.names[i].c_str(), in.label.c_str(),
                             s[i].error.c_str());
                continue;
            }
            tsv.row("parse", in.label, bytes, c.names[i], "parse_s", median(s[i].parse));
            tsv.row("parse", in.label, bytes, c.names[i], "release_s", median(s[i].release));
            tsv.row("parse", in.label, bytes, c.names[i], "total_s", median(s[i].total));
            tsv.row("parse", in.label, bytes, c.names[i], "total_mb_per_s", mb / median(s[i].total));
            tsv.row("parse", in.label, bytes, c.names[i], "samples", static_cast<double>(s[i].total.size()));
            if (i != floor_i) {
                tsv.row("parse", in.label, bytes, c.names[i], "elements", static_cast<double>(s[i].counts.elements));
                tsv.row("parse", in.label, bytes, c.names[i], "text_nodes", static_cast<double>(s[i].counts.texts));
            }
        }
        by_label[in.label] = s;
        size_of[in.label] = bytes;
        if (in.quarter) continue;

        rates whole, parsed;
        for (size_t i = 0; i < c.names.size(); ++i) {
            whole.of.push_back(s[i].rejected ? -1 : mb / median(s[i].total));
            parsed.of.push_back(s[i].rejected ? -1 : mb / median(s[i].parse));
        }
        std::vector<std::string> row{in.label, fixed(mb, 2), std::to_string(rounds)};
        std::vector<std::string> prow{in.label, fixed(mb, 2)}, rrow{in.label, fixed(mb, 2)}, brow{in.label};
        for (size_t i = 0; i < c.names.size(); ++i) {
            row.push_back(s[i].rejected ? "rejected" : fixed(whole.of[i], 0));
            prow.push_back(s[i].rejected ? "rejected" : fixed(parsed.of[i], 0));
            if (i == floor_i) continue;
            rrow.push_back(s[i].rejected ? "rejected" : fixed(median(s[i].release) * 1e3, 3));
            brow.push_back(s[i].rejected ? "rejected"
                                         : std::to_string(s[i].counts.elements) + "/" +
                                               std::to_string(s[i].counts.texts));
        }
        ratio_cells(row, c, whole, tsv, "parse", in);
        ratio_cells(prow, c, parsed, tsv, "parse_alone", in);
        total.rows.push_back(row);
        parse_only.rows.push_back(prow);
        release.rows.push_back(rrow);
        built.rows.push_back(brow);
    }
    total.print(stdout);
    parse_only.print(stdout);
    release.print(stdout);
    built.print(stdout);

    for (const input &in : inputs) {
        if (!in.quarter) continue;
        const std::string full = in.label.substr(0, in.label.size() - std::strlen("-quarter.xml")) + ".xml";
        if (!by_label.count(full)) continue;
        const auto &f = by_label[full], &q = by_label[in.label];
        const double bytes_x = static_cast<double>(size_of[full]) / static_cast<double>(size_of[in.label]);
        std::vector<std::string> row{full, fixed(megabytes(size_of[full]), 2), fixed(bytes_x, 2)};
        for (size_t i = 0; i < c.names.size(); ++i) {
            if (i == floor_i) continue;
            double x = f[i].rejected || q[i].rejected ? -1 : median(f[i].total) / median(q[i].total);
            row.push_back(fixed(x, 2));
            if (x > 0) tsv.row("scaling", full, size_of[full], c.names[i], "time_full_over_quarter", x);
        }
        scaling.rows.push_back(row);
    }
    if (!scaling.rows.empty()) scaling.print(stdout);
}

// ---- One shot ------------------------------------------------------------

// What one fresh process measured of its one parse.
struct shot {
    double parse_s = -1, release_s = -1;
    long parse_faults = -1, release_faults = -1;
    bool rejected = false;
};

long minor_faults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The child's side: read the file as a command-line tool would (untimed),
// parse it once, release it, and print the four figures.
int one_shot_run(const std::string &parser_name, const std::string &path) {
    std::string bytes;
    if (!read_file(path, bytes) || bytes.empty()) return 2;
    std::unique_ptr<parser> p = make_parser(parser_name);
    if (p == nullptr) return 2;
    std::vector<char> buf(bytes.begin(), bytes.end());
    buf.push_back('\0');
    std::string().swap(bytes);
    long f0 = minor_faults();
    auto start = clock_type::now();
    bool ok = p->parse(buf.data(), buf.size() - 1);
    double parsed = since(start);
    long f1 = minor_faults();
    auto released_from = clock_type::now();
    p->release();
    double released = since(released_from);
    long f2 = minor_faults();
    if (!ok) return 3;
    std::printf("%.9g %.9g %ld %ld\n", parsed, released, f1 - f0, f2 - f1);
    return 0;
}

// One child process: self --one-shot PARSER FILE, with the environment the
// benchmark was started with (glibc's heap as a tool meets it).
shot one_shot(const std::string &self, const std::string &parser_name, const std::string &path) {
    shot s;
    int out[2];
    if (pipe(out) != 0) return s;
    std::vector<std::string> args{self, "--one-shot", parser_name, path};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char *> env = starting_environment();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string reply;
    char chunk[256];
    for (ssize_t n; spawned && (n = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    if (!spawned) return s;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) s.rejected = true;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return s;
    std::sscanf(reply.c_str(), "%lf %lf %ld %ld", &s.parse_s, &s.release_s, &s.parse_faults, &s.release_faults);
    return s;
}

double median_of(const std::vector<shot> &shots, double shot::*field) {
    std::vector<double> v;
    for (const shot &s : shots)
        if (s.*field >= 0) v.push_back(s.*field);
    return median(v);
}

double median_faults(const std::vector<shot> &shots) {
    std::vector<double> v;
    for (const shot &s : shots)
        if (s.parse_faults >= 0) v.push_back(static_cast<double>(s.parse_faults + s.release_faults));
    return median(v);
}

void run_one_shot(const std::vector<input> &inputs, const options &opt, tsv_file &tsv) {
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    self[len] = '\0';
    auto parsers = make_parsers();
    columns c;
    for (auto &p : parsers)
        if (std::strcmp(p->name(), "floor") != 0) c.names.push_back(p->name());
    table total{"One shot: a fresh process per parse (glibc's defaults, page faults included), parse + release,"
                " MB/s of input (median of the processes)",
                {"file", "MB", "processes"},
                {}};
    table split{"One shot: parse ms / release ms (median)", {"file"}, {}};
    table faults{"One shot: minor page faults of parse + release (median)", {"file"}, {}};
    for (auto &n : c.names) {
        total.head.push_back(n);
        split.head.push_back(n);
        faults.head.push_back(n);
    }
    ratio_heads(total, c);
    for (const input &in : inputs) {
        if (in.quarter) continue;
        // Small files take more processes: each is short and the spread large.
        const int processes = in.bytes.size() < 1000000 ? 3 * opt.processes : opt.processes;
        std::fprintf(stderr, "one shot: %s (%d processes)\n", in.label.c_str(), processes);
        std::vector<std::vector<shot>> shots(c.names.size());
        std::vector<bool> rejected(c.names.size(), false);
        for (int r = 0; r < processes; ++r) {
            for (size_t i = 0; i < c.names.size(); ++i) {
                if (rejected[i]) continue;
                shot s = one_shot(self, c.names[i], in.path);
                if (s.rejected) rejected[i] = true;
                if (s.parse_s >= 0) shots[i].push_back(s);
            }
        }
        const size_t bytes = in.bytes.size();
        const double mb = megabytes(bytes);
        rates whole;
        std::vector<std::string> row{in.label, fixed(mb, 2), std::to_string(processes)}, srow{in.label},
            frow{in.label};
        for (size_t i = 0; i < c.names.size(); ++i) {
            double p = median_of(shots[i], &shot::parse_s), rel = median_of(shots[i], &shot::release_s);
            std::vector<double> totals;
            for (const shot &s : shots[i]) totals.push_back(s.parse_s + s.release_s);
            double t = rejected[i] || shots[i].empty() ? -1 : median(totals);
            whole.of.push_back(t > 0 ? mb / t : -1);
            const char *missing = rejected[i] ? "rejected" : "-";
            row.push_back(t > 0 ? fixed(mb / t, 0) : missing);
            srow.push_back(t > 0 ? fixed(p * 1e3, 3) + " / " + fixed(rel * 1e3, 3) : missing);
            frow.push_back(t > 0 ? fixed(median_faults(shots[i]), 0) : missing);
            if (t > 0) {
                tsv.row("one_shot", in.label, bytes, c.names[i], "parse_s", p);
                tsv.row("one_shot", in.label, bytes, c.names[i], "release_s", rel);
                tsv.row("one_shot", in.label, bytes, c.names[i], "total_s", t);
                tsv.row("one_shot", in.label, bytes, c.names[i], "total_mb_per_s", mb / t);
                tsv.row("one_shot", in.label, bytes, c.names[i], "minor_faults", median_faults(shots[i]));
                tsv.row("one_shot", in.label, bytes, c.names[i], "processes", static_cast<double>(shots[i].size()));
            } else if (rejected[i]) {
                tsv.row("one_shot", in.label, bytes, c.names[i], "rejected", "rejected");
            }
        }
        ratio_cells(row, c, whole, tsv, "one_shot", in);
        total.rows.push_back(row);
        split.rows.push_back(srow);
        faults.rows.push_back(frow);
    }
    total.print(stdout);
    split.print(stdout);
    faults.print(stdout);
}

// ---- Serialisation -------------------------------------------------------

void run_serialize(const std::vector<input> &inputs, const options &opt, tsv_file &tsv) {
    auto writers = make_serializers();
    table t{"Serialise to memory, MB/s of each one's own output (median), and ratios per output byte and per"
            " document; pugixml: format_raw, whitespace kept",
            {"file", "ezxml out MB"},
            {}};
    for (auto &w : writers) t.head.push_back(w->name());
    // Per output byte, and per document: ezxml writes an empty element as a
    // start and an end tag, the peers as one empty tag.
    for (size_t i = 1; i < writers.size(); ++i) t.head.push_back(std::string("ez/") + writers[i]->name());
    for (size_t i = 1; i < writers.size(); ++i) t.head.push_back(std::string("ez/") + writers[i]->name() + " doc/s");

    for (const input &in : inputs) {
        if (in.quarter) continue;
        const int rounds = rounds_for(in.bytes.size(), opt.rounds);
        std::fprintf(stderr, "serialize: %s (%d rounds)\n", in.label.c_str(), rounds);
        std::vector<std::vector<double>> times(writers.size());
        std::vector<size_t> out_bytes(writers.size(), 0);
        std::vector<bool> loaded(writers.size(), false);
        for (size_t i = 0; i < writers.size(); ++i) {
            loaded[i] = writers[i]->load(in.bytes);
            if (!loaded[i]) {
                tsv.row("serialize", in.label, in.bytes.size(), writers[i]->name(), "rejected", writers[i]->error());
                std::fprintf(stderr, "  %s rejected %s: %s\n", writers[i]->name(), in.label.c_str(),
                             writers[i]->error().c_str());
                writers[i]->unload();
            }
        }
        for (int r = 0; r < rounds; ++r) {
            for (size_t i = 0; i < writers.size(); ++i) {
                if (!loaded[i]) continue;
                writers[i]->write();  // untimed, as for parsing
                writers[i]->discard();
                auto start = clock_type::now();
                out_bytes[i] = writers[i]->write();
                times[i].push_back(since(start));
                writers[i]->discard();
            }
        }
        std::vector<double> rate(writers.size(), -1);
        for (size_t i = 0; i < writers.size(); ++i) {
            if (!loaded[i]) continue;
            writers[i]->unload();
            rate[i] = megabytes(out_bytes[i]) / median(times[i]);
            tsv.row("serialize", in.label, in.bytes.size(), writers[i]->name(), "out_bytes",
                    static_cast<double>(out_bytes[i]));
            tsv.row("serialize", in.label, in.bytes.size(), writers[i]->name(), "write_s", median(times[i]));
            tsv.row("serialize", in.label, in.bytes.size(), writers[i]->name(), "out_mb_per_s", rate[i]);
        }
        std::vector<std::string> row{in.label, loaded[0] ? fixed(megabytes(out_bytes[0]), 2) : "-"};
        for (size_t i = 0; i < writers.size(); ++i) row.push_back(loaded[i] ? fixed(rate[i], 0) : "rejected");
        std::vector<double> per_doc(writers.size(), -1);
        for (size_t i = 0; i < writers.size(); ++i)
            if (loaded[i]) per_doc[i] = 1 / median(times[i]);
        for (size_t i = 1; i < writers.size(); ++i) row.push_back(ratio(rate[0], rate[i]));
        for (size_t i = 1; i < writers.size(); ++i) row.push_back(ratio(per_doc[0], per_doc[i]));
        if (rate[0] > 0 && rate[1] > 0) {
            tsv.row("serialize", in.label, in.bytes.size(), "ezxml", "ratio_pugixml_output_rate", rate[0] / rate[1]);
            tsv.row("serialize", in.label, in.bytes.size(), "ezxml", "ratio_pugixml_documents_per_s",
                    per_doc[0] / per_doc[1]);
        }
        t.rows.push_back(row);
    }
    t.print(stdout);
}

// ---- API building --------------------------------------------------------

void run_build(const options &opt, tsv_file &tsv) {
    struct build_case {
        const char *library;
        bool chain;
        size_t count;
        double (*build)(bool, size_t);
        std::vector<double> samples;
        double spent = 0;
        bool failed = false;
    };
    const size_t n = opt.build_n;
    std::vector<build_case> cases;
    for (bool chain : {false, true})
        for (size_t count : {n, 4 * n}) {
            cases.push_back({"ezxml", chain, count, build_ezxml, {}, 0, false});
            cases.push_back({"pugixml", chain, count, build_pugixml, {}, 0, false});
        }
    // A slow case (today's quadratic appends) stops repeating once it has
    // spent a few seconds, so the whole run stays within minutes.
    const double budget = 4.0;
    const int rounds = std::max(3, opt.rounds);
    for (int r = 0; r < rounds; ++r) {
        for (build_case &c : cases) {
            if (c.failed || (r > 0 && c.spent > budget)) continue;
            std::fprintf(stderr, "build: %s %s %zu, round %d\n", c.library, c.chain ? "chain" : "children", c.count,
                         r + 1);
            double s = c.build(c.chain, c.count);
            if (s < 0) {
                c.failed = true;
                continue;
            }
            c.samples.push_back(s);
            c.spent += s;
        }
    }
    table t{"API building, ms (median): N = " + std::to_string(n) + " and 4N appends (target 4N/N <= 4.5)",
            {"shape", "library", "N ms", "4N ms", "4N/N", "samples"},
            {}};
    for (size_t i = 0; i + 4 <= cases.size(); i += 4) {
        for (size_t k = 0; k < 2; ++k) {
            const build_case &one = cases[i + k], &four = cases[i + 2 + k];
            double a = one.failed ? -1 : median(one.samples), b = four.failed ? -1 : median(four.samples);
            const std::string shape = one.chain ? "chain (each the only child of the last)" : "children of one parent";
            t.rows.push_back({shape, one.library, fixed(a * 1e3, 2), fixed(b * 1e3, 2), a > 0 && b > 0 ? fixed(b / a, 2) : "-",
                              std::to_string(one.samples.size()) + "/" + std::to_string(four.samples.size())});
            const std::string label = one.chain ? "chain" : "children";
            if (a > 0) tsv.row("build", label, one.count, one.library, "build_s", a);
            if (b > 0) tsv.row("build", label, four.count, four.library, "build_s", b);
            if (a > 0 && b > 0) tsv.row("build", label, one.count, one.library, "ratio_4n_over_n", b / a);
        }
    }
    t.print(stdout);
}

// ---- Peak memory ---------------------------------------------------------

// One parse in a process of its own, measured from outside by /usr/bin/time:
// copies documents from copies buffers, each holding the file, held at once.
int memory_run(const std::string &parser_name, const std::string &path, int copies) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 2;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size < 0 || copies < 1) return 2;
    const size_t n = static_cast<size_t>(size);
    // The buffers are the same in the baseline and under every parser.
    std::vector<char *> bufs;
    for (int c = 0; c < copies; ++c) {
        char *buf = static_cast<char *>(std::malloc(n + 1));
        if (buf == nullptr) return 2;
        if (c == 0) {
            if (std::fread(buf, 1, n, f) != n) return 2;
        } else {
            std::memcpy(buf, bufs[0], n);
        }
        buf[n] = '\0';
        bufs.push_back(buf);
    }
    std::fclose(f);
    if (parser_name == "none") return 0;
    // No release: the peak is what the documents hold at their largest.
    std::vector<std::unique_ptr<parser>> held;
    for (char *buf : bufs) {
        held.push_back(make_parser(parser_name));
        if (held.back() == nullptr) return 2;
        if (!held.back()->parse(buf, n)) return 3;
    }
    return 0;
}

// A small file's few pages would be lost in the granularity of pages and
// heap arenas: it is measured as about 2 MB of documents held at once.
int memory_copies(size_t bytes) {
    if (bytes >= 512 * 1024) return 1;
    return static_cast<int>(std::min<size_t>(1000, (2000000 + bytes - 1) / std::max<size_t>(bytes, 1)));
}

// Peak resident set of one memory_run, in kB; -1 when it failed, -2 when the
// parser rejected the file.
long peak_kb(const std::string &self, const std::string &parser_name, const std::string &path, int copies) {
    char report[] = "/tmp/bench_memory_XXXXXX";
    int fd = mkstemp(report);
    if (fd < 0) return -1;
    close(fd);
    std::vector<std::string> args{"/usr/bin/time", "-v", "-o", report, self, "--memory-run", parser_name, path,
                                  std::to_string(copies)};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    long kb = -1;
    std::vector<char *> env = starting_environment();
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::ifstream in(report);
        std::string line;
        const std::string key = "Maximum resident set size (kbytes):";
        while (std::getline(in, line)) {
            size_t at = line.find(key);
            if (at != std::string::npos) kb = std::atol(line.c_str() + at + key.size());
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) kb = -2;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) kb = -1;
    }
    unlink(report);
    return kb;
}

void run_memory(const std::vector<input> &inputs, tsv_file &tsv) {
    if (access("/usr/bin/time", X_OK) != 0) {
        std::printf("\nPeak memory: not measured, /usr/bin/time is missing (Debian package time)\n");
        return;
    }
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return;
    self[len] = '\0';
    const std::vector<std::string> names{"ezxml", "pugixml-ws", "pugixml", "rapidxml", "libxml2"};
    table t{"Peak memory: (peak RSS - same binary reading the file, no parse) / input bytes",
            {"file", "MB", "copies", "base MB"},
            {}};
    for (auto &n : names) t.head.push_back(n);
    t.head.push_back("ez/fair");
    t.head.push_back("ez/pugi");
    for (const input &in : inputs) {
        if (in.quarter) continue;
        std::fprintf(stderr, "memory: %s\n", in.label.c_str());
        const int copies = memory_copies(in.bytes.size());
        const double bytes = static_cast<double>(in.bytes.size()) * copies;
        long base = peak_kb(self, "none", in.path, copies);
        std::vector<std::string> row{in.label, fixed(megabytes(in.bytes.size()), 2), std::to_string(copies),
                                     base > 0 ? fixed(base / 1024.0, 1) : "-"};
        std::vector<double> extra;
        for (const auto &n : names) {
            long kb = peak_kb(self, n, in.path, copies);
            double per_byte = kb >= 0 && base > 0 ? std::max(0L, kb - base) * 1024.0 / bytes : -1;
            extra.push_back(per_byte);
            row.push_back(kb == -2 ? "rejected" : fixed(per_byte, 2));
            if (kb >= 0) {
                tsv.row("memory", in.label, in.bytes.size(), n, "peak_kb", static_cast<double>(kb));
                tsv.row("memory", in.label, in.bytes.size(), n, "base_kb", static_cast<double>(base));
                tsv.row("memory", in.label, in.bytes.size(), n, "copies", copies);
                tsv.row("memory", in.label, in.bytes.size(), n, "extra_bytes_per_input_byte", per_byte);
            }
        }
        row.push_back(extra[1] > 0 ? fixed(extra[0] / extra[1], 2) : "-");
        row.push_back(extra[2] > 0 ? fixed(extra[0] / extra[2], 2) : "-");
        t.rows.push_back(row);
    }
    t.print(stdout);
}

// ---- Arguments -----------------------------------------------------------

int usage() {
    std::fprintf(stderr,
                 "usage: bench_library [--rounds R] [--processes P] [--build-n N]"
                 " [--only parse,oneshot,serialize,build,memory] [--tsv PATH] FILE...\n"
                 "       bench_library --memory-run PARSER FILE COPIES\n"
                 "       bench_library --one-shot PARSER FILE\n");
    return 2;
}

int bench_main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--memory-run") == 0)
        return memory_run(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--one-shot") == 0) return one_shot_run(argv[2], argv[3]);
    options opt;
    opt.regime = regime_now(pin_to_one_core());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--rounds" && has_value) {
            opt.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--processes" && has_value) {
            opt.processes = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--build-n" && has_value) {
            long long v = std::atoll(argv[++i]);
            if (v < 1) return usage();
            opt.build_n = static_cast<size_t>(v);
        } else if (a == "--only" && has_value) {
            opt.sections.clear();
            std::stringstream list(argv[++i]);
            std::string s;
            while (std::getline(list, s, ',')) {
                if (s != "parse" && s != "oneshot" && s != "serialize" && s != "build" && s != "memory")
                    return usage();
                opt.sections.insert(s);
            }
        } else if (a == "--tsv" && has_value) {
            opt.tsv = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            opt.files.push_back(a);
        }
    }
    tsv_file tsv(opt.tsv);
    if (!tsv.ok()) {
        std::fprintf(stderr, "bench_library: cannot write %s\n", opt.tsv.c_str());
        return 1;
    }
    // Every file is read once, here.
    std::vector<input> inputs;
    for (const std::string &path : opt.files) {
        input in;
        in.path = path;
        in.label = base_name(path);
        if (!read_file(path, in.bytes)) {
            std::fprintf(stderr, "bench_library: cannot read %s\n", path.c_str());
            return 1;
        }
        if (in.bytes.empty()) {
            std::fprintf(stderr, "bench_library: %s is empty, left out\n", path.c_str());
            continue;
        }
        in.quarter = ends_with(in.label, "-quarter.xml");
        inputs.push_back(std::move(in));
    }
    std::printf("bench_library: %zu files, --rounds %d, --processes %d, --build-n %zu; %s\n", inputs.size(),
                opt.rounds, opt.processes, opt.build_n, opt.regime.c_str());
    if (opt.sections.count("parse")) run_parse(inputs, opt, tsv);
    if (opt.sections.count("oneshot")) run_one_shot(inputs, opt, tsv);
    if (opt.sections.count("serialize")) run_serialize(inputs, opt, tsv);
    if (opt.sections.count("build")) run_build(opt, tsv);
    if (opt.sections.count("memory")) run_memory(inputs, tsv);
    if (!opt.tsv.empty()) std::printf("\nTSV: %s\n", opt.tsv.c_str());
    return 0;
}

struct job {
    int argc;
    char **argv;
    int status;
};

void *run_job(void *arg) {
    job *j = static_cast<job *>(arg);
    j->status = bench_main(j->argc, j->argv);
    return nullptr;
}

}  // namespace

// Everything runs on a thread with a 1 GiB stack: RapidXML and tinyxml2
// recurse once per nesting level, and the deep shape must measure them, not
// crash them. Untouched stack pages cost no memory.
int main(int argc, char **argv) {
    // The children's figures are taken under the environment they are given.
    bool child = argc > 1 && (std::strcmp(argv[1], "--memory-run") == 0 || std::strcmp(argv[1], "--one-shot") == 0);
    if (!child) keep_heap(argv);
    job j{argc, argv, 1};
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, size_t(1) << 30) == 0 &&
        pthread_create(&thread, &attr, run_job, &j) == 0) {
        pthread_join(thread, nullptr);
    } else {
        run_job(&j);
    }
    return j.status;
}
