// The counters directory of a served tree in a coverage build: made before
// the server starts, emptied into the build directory's collection before
// the tree is removed. scripts/coverage merges the collection.
#include "tests/support/coverage.hpp"

#if defined(SELVIN_COVERAGE)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace support {

namespace {

std::string counters_of(const std::string& served) {
    return served + "/" + SELVIN_COVERAGE_TREE_DIR;
}

void put_back_times(const std::string& path, const struct stat& before) {
    timespec times[2] = {before.st_atim, before.st_mtim};
    (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The whole file, read under a shared lock: the gcov runtime holds an
// exclusive one while it merges, so a file is never read half rewritten.
bool read_locked(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
    }
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

bool write_new(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && written == content.size();
}

}  // namespace

bool coverage_prepare(const std::string& served) {
    struct stat before;
    if (::stat(served.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
    const std::string counters = counters_of(served);
    if (::mkdir(counters.c_str(), 0777) != 0) return false;
    // The runs-as user of any test must be able to make its files here.
    (void)::chmod(counters.c_str(), 0777);
    put_back_times(served, before);
    return true;
}

void coverage_collect(const std::string& served, bool remove_directory) {
    struct stat before;
    bool have_times = ::stat(served.c_str(), &before) == 0;
    const std::filesystem::path counters = counters_of(served);
    // The server's files lie at the top, named by their object; those of
    // the forked test children in children/, laid out as in the build
    // directory. Both keep their place in the collection.
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(counters, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".gcda" && it->is_regular_file(ec)) files.push_back(it->path());
    if (!files.empty()) {
        std::string into = SELVIN_COVERAGE_DIR "/trees/tree-XXXXXX";
        (void)::mkdir(SELVIN_COVERAGE_DIR, 0755);
        (void)::mkdir(SELVIN_COVERAGE_DIR "/trees", 0755);
        if (::mkdtemp(into.data()) != nullptr) {
            for (const std::filesystem::path& from : files) {
                const std::filesystem::path to = into / from.lexically_relative(counters);
                std::filesystem::create_directories(to.parent_path(), ec);
                std::string content;
                if (read_locked(from.string(), content)) (void)write_new(to.string(), content);
                (void)::unlink(from.c_str());
            }
        }
    }
    if (remove_directory) {
        std::filesystem::remove_all(counters, ec);
        if (have_times) put_back_times(served, before);
    }
}

}  // namespace support

#endif
