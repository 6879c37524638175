// kr_test_sleeper [args...]: a program for the daemon's tests to start, find and kill. When
// KR_SLEEPER_REPORT_DIR is set it first writes <dir>/<pid>.report with what it started with (its
// working folder, its arguments, its open descriptors above 2 and its ignored and blocked signal
// masks), then sleeps until it is killed.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string statusLine(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 1);
    return std::string();
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b);
}

void writeReport(const std::string& dir, int argc, char** argv) {
    const std::string path = dir + "/" + std::to_string(::getpid()) + ".report";
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        char cwd[PATH_MAX];
        out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
        for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
        if (DIR* fds = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(fds);
            while (const dirent* e = ::readdir(fds)) {
                const int fd = std::atoi(e->d_name);
                if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
                char link[PATH_MAX];
                const ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
                out << "fd " << fd << " " << std::string(link, n > 0 ? static_cast<size_t>(n) : 0) << "\n";
            }
            ::closedir(fds);
        }
        out << "sigign " << trim(statusLine("SigIgn")) << "\n";
        out << "sigblk " << trim(statusLine("SigBlk")) << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = std::getenv("KR_SLEEPER_REPORT_DIR")) writeReport(dir, argc, argv);
    for (;;) ::pause();
}
