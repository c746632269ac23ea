// xml2db on a generated data model of 100,000 objects, with the flushes off,
// against the floor: a plain loop that writes the same files (same bytes,
// same count) with open, write and rename. Reports objects per second and
// the ratio of the two times, best of a few runs each.
// Usage: bench_converter [scratch directory]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

constexpr int objects = 100000;
constexpr int runs = 3;

// Device. and Device.Hosts, then one Host object per remaining object, each
// with the parameters a gateway keeps for a host on its LAN.
std::string generate_model() {
    std::string xml = "<?xml version=\"1.0\"?>\n<Device>\n <Hosts>\n  <HostNumberOfEntries>";
    xml += std::to_string(objects - 2) + "</HostNumberOfEntries>\n";
    char host[512];
    for (int i = 1; i <= objects - 2; ++i) {
        std::snprintf(host, sizeof host,
                      "  <Host Instance=\"%d\"><PhysAddress>02:00:%02x:%02x:%02x:%02x</PhysAddress>"
                      "<IPAddress>10.%d.%d.%d</IPAddress><HostName>host-%d</HostName>"
                      "<Active>%d</Active><Layer1Interface>Device.WiFi.SSID.%d</Layer1Interface></Host>\n",
                      i, (i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255, (i >> 16) & 255,
                      (i >> 8) & 255, i & 255, i, i & 1, i % 3 + 1);
        xml += host;
    }
    xml += " </Hosts>\n</Device>\n";
    return xml;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One xml2db run into root, standard output discarded. Returns seconds.
double run_converter(const fs::path &input, const fs::path &root) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VASK_", 5) != 0) env.push_back(*e);
    env.push_back("VASK_DB_ROOT=" + root.string());
    env.push_back("VASK_DB_SYNC=0");
    std::vector<char *> envp;
    for (auto &s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string program = XML2DB_PATH, in = input.string();
    char *argv[] = {&program[0], &in[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = std::chrono::steady_clock::now();
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "bench_converter: cannot run %s: %s\n", program.c_str(), std::strerror(spawned));
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_converter: xml2db failed (wait status %d)\n", status);
        std::exit(1);
    }
    return elapsed;
}

// The floor: each file written to a temporary name and renamed into place.
double run_plain(const std::vector<std::pair<std::string, std::string>> &files, const fs::path &dir) {
    const std::string temp = (dir / ".tmp").string();
    auto start = std::chrono::steady_clock::now();
    for (const auto &[name, bytes] : files) {
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            close(fd) != 0 || rename(temp.c_str(), (dir / name).c_str()) != 0) {
            std::perror("bench_converter: plain loop");
            std::exit(1);
        }
    }
    return seconds_since(start);
}

void fresh(const fs::path &root) {
    fs::remove_all(root);
    fs::create_directories(root / "output");
}

}  // namespace

int main(int argc, char **argv) {
    fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string pattern = (scratch / "bench-converter-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("bench_converter: scratch directory");
        return 1;
    }
    const fs::path base = pattern, input = base / "model.xml", root = base / "root", floor_root = base / "floor";
    const std::string xml = generate_model();
    std::ofstream(input, std::ios::binary) << xml;
    sync();

    // One converter run first, to have the files the floor writes again.
    fresh(root);
    double converter_best = run_converter(input, root);
    std::vector<std::pair<std::string, std::string>> files;
    size_t bytes = 0;
    for (const auto &e : fs::directory_iterator(root / "output")) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        files.emplace_back(e.path().filename().string(), s.str());
        bytes += files.back().second.size();
    }
    if (files.size() != static_cast<size_t>(objects)) {
        std::fprintf(stderr, "bench_converter: %zu files stored, %d expected\n", files.size(), objects);
        return 1;
    }
    std::sort(files.begin(), files.end());  // the order the converter wrote them in does not matter

    // Then the two in turn, each after the previous run's files have been
    // removed and everything written back, so neither pays for the other.
    double plain_best = 1e30;
    for (int i = 0; i < runs; ++i) {
        fresh(floor_root);
        sync();
        plain_best = std::min(plain_best, run_plain(files, floor_root / "output"));
        if (i + 1 == runs) break;
        fresh(root);
        sync();
        converter_best = std::min(converter_best, run_converter(input, root));
    }
    size_t floor_count = 0;
    for (const auto &e : fs::directory_iterator(floor_root / "output")) floor_count += e.is_regular_file();

    std::printf("data model: %d objects, %zu bytes of XML; %zu files, %zu bytes stored (sync off)\n", objects,
                xml.size(), files.size(), bytes);
    std::printf("xml2db (parse, walk, stores):  %8.3f s  %10.0f objects/s\n", converter_best,
                objects / converter_best);
    std::printf("plain open/write/rename loop:  %8.3f s  %10.0f files/s  (%zu files)\n", plain_best,
                objects / plain_best, floor_count);
    std::printf("ratio xml2db / plain loop:     %8.2f\n", converter_best / plain_best);
    fs::remove_all(base);
    return 0;
}
