// The native host's part of writing whole files
// (platform/host/whole_file_system.h): an exclusive rename, a lock on a
// part file while it is written, and stale part files of ended processes
// taken away.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/host/whole_file.h"
#include "platform/host/whole_file_system.h"

namespace host {

namespace {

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

}  // namespace

void remove_stale_parts_once(int dir_fd) {
    static std::vector<std::pair<dev_t, ino_t>> seen;
    struct stat st;
    if (::fstat(dir_fd, &st) != 0) return;
    for (const auto& [dev, ino] : seen)
        if (dev == st.st_dev && ino == st.st_ino) return;
    if (seen.size() < 64) seen.emplace_back(st.st_dev, st.st_ino);
    remove_stale_parts(dir_fd);
}

int rename_where_free(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a second link fails when the name is
    // taken.
    if (::linkat(dir, from, dir, to, 0) == 0) {
        ::unlinkat(dir, from, 0);
        return 0;
    }
    if (errno == EEXIST) return -1;
    return 1;
}

void lock_part(int fd) {
    // Held until it is closed: a part file that is locked is being written.
    ::flock(fd, LOCK_EX | LOCK_NB);
}

int remove_stale_parts(int dir_fd) {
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
}

}  // namespace host
