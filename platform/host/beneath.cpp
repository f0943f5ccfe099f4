#include "platform/host/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace host {

namespace {

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

std::vector<std::string> split_path(const std::string& p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

long openat2_resolving(int root, const std::string& rel, int flags, mode_t mode, uint64_t resolve) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    for (;;) {
        long fd = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0 && errno == EAGAIN) continue;  // a rename raced the lookup
        return fd;
    }
}

// `rel` beneath `root` with every link followed here rather than by the
// kernel (the last one too unless `follow_last` is false), so that a link
// written as an absolute path to a place beneath the root counts as one
// written relative. nullopt with errno EXDEV when it leads out (by "..",
// or an absolute link to anywhere else), ELOOP for too many links.
std::optional<std::string> resolve_links_beneath(int root, const std::string& rel,
                                                 bool follow_last) {
    struct stat top;
    if (::fstat(root, &top) != 0) return std::nullopt;
    std::vector<std::string> todo = split_path(rel), done;
    std::reverse(todo.begin(), todo.end());  // the next component last
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (done.empty()) {
                errno = EXDEV;
                return std::nullopt;
            }
            done.pop_back();
            continue;
        }
        std::string here;
        for (const std::string& d : done) here = join(here, d);
        here = join(here, c);
        struct stat st;
        if ((todo.empty() && !follow_last) ||
            ::fstatat(root, here.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            done.push_back(c);
            continue;
        }
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(root, here.c_str(), buf, sizeof buf);
        if (n <= 0 || n == ssize_t(sizeof buf) || ++links > 40) {
            errno = n < 0 ? errno : ELOOP;
            return std::nullopt;
        }
        const std::string target(buf, size_t(n));
        std::vector<std::string> parts = split_path(target);
        size_t from = 0;
        if (target[0] == '/') {
            // The shortest leading part of the link that is the root itself
            // (found by what it is, so that a root reached through other
            // links or a bind mount is known too); the rest lies beneath.
            bool found = false;
            for (size_t k = 0; k <= parts.size() && !found; ++k) {
                std::string prefix;
                for (size_t i = 0; i < k; ++i) prefix += "/" + parts[i];
                int fd =
                    ::open(prefix.empty() ? "/" : prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd < 0) continue;
                found = ::fstat(fd, &st) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino;
                ::close(fd);
                if (found) from = k;
            }
            if (!found) {
                errno = EXDEV;
                return std::nullopt;
            }
            done.clear();
        }
        for (size_t i = parts.size(); i > from; --i) todo.push_back(parts[i - 1]);
    }
    std::string out;
    for (const std::string& d : done) out = join(out, d);
    return out;
}

}  // namespace

// openat2 with RESOLVE_BENEATH; the links of an absolute path to a place
// beneath the root are looked at here.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = openat2_resolving(root, rel, flags, mode, kBeneath);
    if (fd >= 0 || errno != EXDEV) return int(fd);
    // The kernel refuses every absolute link beneath: look at the links
    // here, then open what they lead to with no link left on the way (a
    // link put there since is refused, and looked at again).
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto path = resolve_links_beneath(root, rel, !(flags & O_NOFOLLOW));
        if (!path) return -1;
        fd = openat2_resolving(root, *path, flags, mode, kBeneath | RESOLVE_NO_SYMLINKS);
        if (fd >= 0 || errno != ELOOP) return int(fd);
    }
    errno = EXDEV;
    return -1;
}

}  // namespace host
