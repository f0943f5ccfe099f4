/*
 * Writes a file so that its name gets the new contents in one step: the bytes go to a hidden part
 * file in the same directory, which is then renamed over the target. A WholeFile carries one part
 * through begin, writing to its descriptor, finish and place, in that order, and an object that
 * goes away earlier deletes its part. write_whole_file runs that sequence for a block of memory,
 * and writes directly into targets that can't be replaced this way. A fixed table of part paths,
 * shared by all WholeFile objects, lets the ending code in terminal.cpp delete what is unfinished.
 */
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

#include "platform/host/whole_file_system.h"
#include "platform/trace.h"

namespace host {

namespace {

// Unfinished files, by absolute host path, so that a signal that ends the
// process can still take them away (async-signal-safe: fixed buffers,
// unlink only).
constexpr int kMaxUnfinished = 64;
char g_unfinished[kMaxUnfinished][PATH_MAX];
volatile sig_atomic_t g_unfinished_used[kMaxUnfinished];

// Returns the slot, or -1 when the path with its final NUL does not fit or the table is full. The
// write still goes on then, but a signal leaves the part behind.
int remember_unfinished(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kMaxUnfinished; ++i) {
        if (g_unfinished_used[i]) continue;
        std::memcpy(g_unfinished[i], path.c_str(), path.size() + 1);
        // Raised after the copy, because discard_unfinished_files unlinks whatever path a raised
        // flag stands for.
        g_unfinished_used[i] = 1;
        return i;
    }
    return -1;
}
void forget_unfinished(int slot) {
    if (slot >= 0) g_unfinished_used[slot] = 0;
}

// Renames `from` to `to` in the same directory, but only where `to` is
// free.
int rename_no_replace(int dir, const char* from, const char* to) {
    if (const int done = rename_where_free(dir, from, to); done <= 0) return done;
    struct stat st;
    // Not following links makes a symbolic link count as taken even when it points nowhere.
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir, from, dir, to);
}

// Returns 0 or an errno value. A short write goes on where it stopped: if 4096 of 10000 bytes are
// taken, the next call offers the other 5904.
int write_all(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // No progress without an error would loop forever, so it is reported as a full disk.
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

// The part held so far is deleted first; the self check keeps an object from deleting its own.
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

// Takes over `dir_fd`: closed here on failure, otherwise kept until place or drop. Returns 0 or an
// errno value.
int WholeFile::begin(int dir_fd, const std::string& name, std::optional<mode_t> keep_mode,
                     bool read_only) {
    drop();
    remove_stale_parts_once(dir_fd);
    // A new file is made with 0666 (0444 read-only) and the kernel takes the
    // umask (or the directory's default ACL) away, as for any new file.
    const mode_t create_mode = keep_mode ? 0600 : read_only ? 0444 : 0666;
    static unsigned serial = 0;
    std::string part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // For "a.wav" in process 4242 the first name is ".a.wav.4242-1.part"; if that exists,
        // O_EXCL refuses it and the next serial is tried.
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
    // fchmod is not subject to the umask, so the old mode comes back exactly; read-only takes the
    // write bits off, 0644 becoming 0444.
    if (keep_mode) ::fchmod(fd, *keep_mode & (read_only ? 0555 : 0777));
    lock_part(fd);
    fd_ = fd;
    dir_fd_ = dir_fd;
    part_ = part;
    char at[PATH_MAX];
    // The table needs an absolute path, since the cleanup has no directory descriptor. If the link
    // can't be read, slot_ stays -1.
    const std::string dir_link = "/proc/self/fd/" + std::to_string(dir_fd);
    const ssize_t n = ::readlink(dir_link.c_str(), at, sizeof at - 1);
    if (n > 0) slot_ = remember_unfinished(std::string(at, size_t(n)) + "/" + part);
    return 0;
}

// Syncs before the rename, so that the name does not come to stand for data still unwritten. The
// descriptor is given up even on an error.
int WholeFile::finish() {
    if (fd_ < 0) return EBADF;
    int e = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && !e && errno != EINTR) e = errno;
    fd_ = -1;
    return e;
}

// Refused with EBADF until finish has closed the descriptor. After a failed rename the part is
// still held, so another name can be tried.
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
            // `st` described the link until here; the type and mode wanted are the target's.
            if (::stat(target.c_str(), &st) != 0) return errno;
        }
        // A device or pipe must be written into: a rename would put a regular file in its place.
        if (!S_ISREG(st.st_mode)) return write_straight(target, data, size);
        keep = st.st_mode & 0777;
    }
    // "x/y.wav" splits into "x" and "y.wav", "/y.wav" into "/" and "y.wav", and a bare "y.wav"
    // gets ".". A trailing slash leaves an empty name, refused below.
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

// Runs inside signal handlers too, hence no allocation or locks. The flag drops after the unlink,
// so an interruption between them only repeats the unlink.
void discard_unfinished_files() {
    for (int i = 0; i < kMaxUnfinished; ++i)
        if (g_unfinished_used[i]) {
            ::unlink(g_unfinished[i]);
            g_unfinished_used[i] = 0;
        }
}

}  // namespace host
