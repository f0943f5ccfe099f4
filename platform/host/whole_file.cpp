#include "platform/host/whole_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/trace.h"

namespace host {

namespace {

// Unfinished files, by absolute host path, so that a signal that ends the
// process can still take them away (async-signal-safe: fixed buffers,
// unlink only).
constexpr int kMaxUnfinished = 64;
char g_unfinished[kMaxUnfinished][PATH_MAX];
volatile sig_atomic_t g_unfinished_used[kMaxUnfinished];

int remember_unfinished(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kMaxUnfinished; ++i) {
        if (g_unfinished_used[i]) continue;
        std::memcpy(g_unfinished[i], path.c_str(), path.size() + 1);
        g_unfinished_used[i] = 1;
        return i;
    }
    return -1;
}
void forget_unfinished(int slot) {
    if (slot >= 0) g_unfinished_used[slot] = 0;
}

#ifndef __EMSCRIPTEN__
// The process that a part file's name ".NAME.PID-N.part" says wrote it (a
// non-empty NAME, PID and N in decimal without leading zeros), or 0 when
// the name is not exactly of that form.
pid_t part_owner(const char* n) {
    const size_t len = std::strlen(n);
    constexpr size_t kSuffix = 5;  // ".part"
    if (len < 6 + kSuffix || n[0] != '.' || std::strcmp(n + len - kSuffix, ".part") != 0) return 0;
    auto digits_before = [n](size_t end) {
        size_t i = end;
        while (i > 0 && std::isdigit(static_cast<unsigned char>(n[i - 1]))) --i;
        return i;
    };
    const size_t serial_end = len - kSuffix;
    const size_t serial = digits_before(serial_end);
    if (serial == serial_end || n[serial] == '0' || serial < 1 || n[serial - 1] != '-') return 0;
    const size_t pid_end = serial - 1;
    const size_t pid = digits_before(pid_end);
    if (pid == pid_end || n[pid] == '0' || pid_end - pid > 9 || pid < 3 || n[pid - 1] != '.')
        return 0;
    long value = 0;
    for (size_t i = pid; i < pid_end; ++i) value = value * 10 + (n[i] - '0');
    return pid_t(value);
}

// Cleans each directory once a run: the first save there.
void remove_stale_parts_once(int dir_fd) {
    static std::vector<std::pair<dev_t, ino_t>> seen;
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) return;
    for (const auto& [dev, ino] : seen)
        if (dev == st.st_dev && ino == st.st_ino) return;
    if (seen.size() < 64) seen.emplace_back(st.st_dev, st.st_ino);
    remove_stale_parts(dir_fd);
}
#endif

// Renames `from` to `to` in the same directory, but only where `to` is
// free.
int rename_no_replace(int dir, const char* from, const char* to) {
#ifndef __EMSCRIPTEN__
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a second link fails when the name is
    // taken.
    if (::linkat(dir, from, dir, to, 0) == 0) {
        ::unlinkat(dir, from, 0);
        return 0;
    }
    if (errno == EEXIST) return -1;
#endif
    struct stat st;
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir, from, dir, to);
}

int write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        done += size_t(n);
    }
    return 0;
}

// Where nothing can go beside: written into what has the name.
int write_straight(const std::string& path, const void* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return errno;
    int e = write_all(fd, data, size);
    if (::close(fd) != 0 && !e && errno != EINTR) e = errno;
    return e;
}

}  // namespace

WholeFile::WholeFile(WholeFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      part_(std::move(other.part_)) {}

WholeFile& WholeFile::operator=(WholeFile&& other) noexcept {
    if (this != &other) {
        drop();
        fd_ = std::exchange(other.fd_, -1);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        slot_ = std::exchange(other.slot_, -1);
        part_ = std::move(other.part_);
    }
    return *this;
}

WholeFile::~WholeFile() {
    drop();
}

int WholeFile::begin(int dir_fd, const std::string& name, std::optional<mode_t> keep_mode,
                     bool read_only) {
    drop();
#ifndef __EMSCRIPTEN__
    remove_stale_parts_once(dir_fd);
#endif
    // A new file is made with 0666 (0444 read-only) and the kernel takes the
    // umask (or the directory's default ACL) away, as for any new file.
    const mode_t create_mode = keep_mode ? 0600 : read_only ? 0444 : 0666;
    static unsigned serial = 0;
    std::string part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++serial) +
               ".part";
        fd = ::openat(dir_fd, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      create_mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = errno;
        ::close(dir_fd);
        return e;
    }
    if (keep_mode) ::fchmod(fd, *keep_mode & (read_only ? 0555 : 0777));
#ifndef __EMSCRIPTEN__
    // Held until it is closed: a part file that is locked is being written.
    ::flock(fd, LOCK_EX | LOCK_NB);
#endif
    fd_ = fd;
    dir_fd_ = dir_fd;
    part_ = part;
    char at[PATH_MAX];
    const std::string dir_link = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(dir_link.c_str(), at, sizeof at - 1);
    if (n > 0) slot_ = remember_unfinished(std::string(at, size_t(n)) + "/" + part);
    return 0;
}

int WholeFile::finish() {
    if (fd_ < 0) return EBADF;
    int e = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && !e && errno != EINTR) e = errno;
    fd_ = -1;
    return e;
}

int WholeFile::place(const std::string& name, bool replace) {
    if (!active() || fd_ >= 0) return EBADF;
    const int r = replace ? ::renameat(dir_fd_, part_.c_str(), dir_fd_, name.c_str())
                          : rename_no_replace(dir_fd_, part_.c_str(), name.c_str());
    if (r != 0) return errno;
    forget_unfinished(std::exchange(slot_, -1));
    ::close(std::exchange(dir_fd_, -1));
    part_.clear();
    return 0;
}

void WholeFile::drop() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (dir_fd_ >= 0) {
        ::unlinkat(dir_fd_, part_.c_str(), 0);
        ::close(std::exchange(dir_fd_, -1));
    }
    forget_unfinished(std::exchange(slot_, -1));
    part_.clear();
}

int write_whole_file(const std::string& path, const void* data, size_t size, bool replace) {
    if (path.empty()) return ENOENT;
    std::string target = path;
    std::optional<mode_t> keep;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!replace) return EEXIST;
        if (S_ISLNK(st.st_mode)) {
            // The file it names is replaced; the link stays.
            char* real = ::realpath(path.c_str(), nullptr);
            if (!real) return write_straight(path, data, size);  // dangling: made where it points
            target = real;
            std::free(real);
            if (::stat(target.c_str(), &st) != 0) return errno;
        }
        if (!S_ISREG(st.st_mode)) return write_straight(target, data, size);
        keep = st.st_mode & 0777;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return EISDIR;
    int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    WholeFile file;
    int e = file.begin(dir_fd, name, keep, false);
    if (e) {
        // A file that may be written in a directory where nothing may be
        // made: written in place, as the only way left.
        if (keep && (e == EACCES || e == EPERM) && ::access(target.c_str(), W_OK) == 0)
            return write_straight(target, data, size);
        return e;
    }
    e = write_all(file.fd(), data, size);
    if (!e) e = file.finish();
    if (!e) e = file.place(name, replace);
    return e;  // a file that failed is dropped with `file`
}

bool write_trace_file(const pc::Trace& trace, const std::string& path, std::string* error) {
    const std::string t = trace.text();
    if (int e = write_whole_file(path, t.data(), t.size(), true)) {
        if (error) *error = std::strerror(e);
        return false;
    }
    return true;
}

int remove_stale_parts(int dir_fd) {
#ifdef __EMSCRIPTEN__
    (void)dir_fd;
    return 0;
#else
    int dfd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return 0;
    }
    const pid_t self = ::getpid();
    int removed = 0;
    while (dirent* e = ::readdir(d)) {
        const pid_t owner = part_owner(e->d_name);
        if (owner <= 0 || owner == self) continue;
        // A process that exists, or one that cannot be told apart from one
        // that does, keeps its file.
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        int fd =
            ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, now;
        // Not locked: no process anywhere (another PID namespace, another
        // host on a shared directory) is still writing it. The name still
        // the same file: it goes.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) == 0 &&
            ::fstatat(dfd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino && ::unlinkat(dfd, e->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(d);
    return removed;
#endif
}

void discard_unfinished_files() {
    for (int i = 0; i < kMaxUnfinished; ++i)
        if (g_unfinished_used[i]) {
            ::unlink(g_unfinished[i]);
            g_unfinished_used[i] = 0;
        }
}

}  // namespace host
