#include "platform/host/posix_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/host/beneath.h"
#include "platform/host/whole_file.h"

namespace host {

namespace {

using namespace pc;  // the DOS error codes

uint16_t error_from_errno(int e, uint16_t not_found) {
    switch (e) {
        case ENOENT:
            return not_found;
        case ENOTDIR:
        case ENAMETOOLONG:
            return kPathNotFound;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        default:
            return kAccessDenied;
    }
}

uint16_t error_for_lookup(int e, uint16_t not_found) {
    if (e == EXDEV || e == ELOOP) return kAccessDenied;  // leads out of the mapping
    return error_from_errno(e, not_found);
}

// The directory beneath the root (opened for *at calls) and the last
// component of a path.
int open_parent(int root, const std::string& path, std::string* leaf) {
    size_t slash = path.rfind('/');
    *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return open_beneath(root, slash == std::string::npos ? "" : path.substr(0, slash),
                        O_PATH | O_DIRECTORY);
}

constexpr uint16_t kRetry = 0xFFFF;

// A link: where it leads, as a directory beneath the root and a name, and
// the permissions of the file there. kRetry when the file was renamed over
// meanwhile.
uint16_t link_target(const std::string& path, int root, std::string* dir, std::string* name,
                     std::optional<mode_t>* mode) {
    int fd = open_beneath(root, path, O_PATH);
    if (fd < 0) {
        // A dangling link, or one that leads out of the mapping.
        return errno == ENOENT ? uint16_t(kAccessDenied) : error_for_lookup(errno, kPathNotFound);
    }
    struct stat st;
    char real[PATH_MAX], top[PATH_MAX];
    std::string fd_link = "/proc/self/fd/" + std::to_string(fd);
    std::string root_link = "/proc/self/fd/" + std::to_string(root);
    ssize_t n = ::readlink(fd_link.c_str(), real, sizeof real - 1);
    ssize_t t = ::readlink(root_link.c_str(), top, sizeof top - 1);
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool gone = regular && st.st_nlink == 0;
    ::close(fd);
    if (gone) return kRetry;
    if (!regular || n <= 0 || t <= 0) return kAccessDenied;
    real[n] = top[t] = 0;
    std::string r = real, rt = top;
    if (rt != "/") rt += "/";
    if (r.compare(0, rt.size(), rt) != 0) return kAccessDenied;
    r = r.substr(rt.size());
    size_t slash = r.rfind('/');
    *dir = slash == std::string::npos ? "" : r.substr(0, slash);
    *name = slash == std::string::npos ? r : r.substr(slash + 1);
    *mode = st.st_mode & 0777;
    return 0;
}

// The directory (beneath the root) and the name that a create replaces or
// makes: a link that stays inside is followed to the file it names.
uint16_t create_place(const std::string& path, bool exists, int root, std::string* dir,
                      std::string* name, std::optional<mode_t>* mode) {
    size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!exists) return 0;
    // The name itself, when it is a plain file: its path is already known,
    // and another process may rename over it at any moment.
    struct stat st;
    int own = open_beneath(root, path, O_PATH | O_NOFOLLOW);
    if (own < 0 && errno == ENOENT) return 0;  // gone since: made anew
    if (own >= 0) {
        bool plain = ::fstat(own, &st) == 0 && !S_ISLNK(st.st_mode);
        ::close(own);
        if (plain) {
            if (!S_ISREG(st.st_mode)) return kAccessDenied;
            *mode = st.st_mode & 0777;
            return 0;
        }
    }
    // A link: where it leads. A file renamed over between the open and the
    // lookup reads back as deleted, so look again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        uint16_t err = link_target(path, root, dir, name, mode);
        if (err != kRetry) return err;
    }
    return kAccessDenied;
}

// A host file open on the drive: one that was there (`fd`), or one being
// created beside its name (`whole`).
class PosixFile : public DriveFile {
  public:
    explicit PosixFile(int fd) : fd_(fd) {}
    PosixFile(WholeFile whole, std::string name)
        : fd_(whole.fd()), whole_(std::move(whole)), name_(std::move(name)) {}
    ~PosixFile() override {
        if (!whole_.active() && fd_ >= 0) ::close(fd_);
        // A created file not closed goes with `whole_`.
    }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    uint16_t read(uint8_t* dst, size_t n, size_t* got) override {
        *got = 0;
        while (*got < n) {
            ssize_t k = ::read(fd_, dst + *got, n - *got);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return kReadFault;
            if (k == 0) break;
            *got += size_t(k);
        }
        return 0;
    }
    uint16_t write(const uint8_t* src, size_t n, size_t* done) override {
        *done = 0;
        while (*done < n) {
            ssize_t k = ::write(fd_, src + *done, n - *done);
            if (k < 0 && errno == EINTR) continue;
            // A full disk (or a file grown past its limit) takes fewer
            // bytes than asked, as DOS does; anything else is a fault.
            if (k < 0 && errno != ENOSPC && errno != EDQUOT && errno != EFBIG) return kWriteFault;
            if (k <= 0) break;
            *done += size_t(k);
        }
        return 0;
    }
    uint16_t seek(int64_t offset, Whence from, int64_t* pos) override {
        static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        off_t p = ::lseek(fd_, off_t(offset), kWhence[int(from)]);
        if (p < 0) return kInvalidFunction;
        *pos = int64_t(p);
        return 0;
    }
    uint16_t size(int64_t* bytes) override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return kAccessDenied;
        *bytes = int64_t(st.st_size);
        return 0;
    }
    uint16_t truncate() override {
        off_t pos = ::lseek(fd_, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(fd_, pos) != 0) return kAccessDenied;
        return 0;
    }
    uint16_t close(bool keep) override {
        uint16_t err = 0;
        if (whole_.active()) {
            if (keep && whole_.finish() != 0)
                err = kWriteFault;
            else if (keep)
                if (int e = whole_.place(name_, true)) err = error_from_errno(e, kPathNotFound);
            // A file that did not take its name goes.
            whole_.drop();
        } else if (fd_ >= 0) {
            if (::close(fd_) != 0 && errno != EINTR) err = kWriteFault;
        }
        fd_ = -1;
        return err;
    }

  private:
    int fd_ = -1;
    WholeFile whole_;
    std::string name_;  // the name a created file takes
};

}  // namespace

PosixDrive::PosixDrive(std::string directory) : base_(std::move(directory)) {
    if (base_.empty()) base_ = ".";
}

int PosixDrive::open_root() const {
    return ::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool PosixDrive::present() const {
    int root = open_root();
    if (root < 0) return false;
    ::close(root);
    return true;
}

Drive::Entry PosixDrive::entry(const std::string& dir, const std::string& name) const {
    int root = open_root();
    if (root < 0) return Entry::Missing;
    int dfd = open_beneath(root, dir, O_RDONLY | O_DIRECTORY);
    ::close(root);
    if (dfd < 0) return Entry::Missing;
    struct stat st;
    Entry e = Entry::Missing;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link to a directory counts; where it leads is checked on opening.
        e = S_ISDIR(st.st_mode) ||
                    (S_ISLNK(st.st_mode) && ::fstatat(dfd, name.c_str(), &st, 0) == 0 &&
                     S_ISDIR(st.st_mode))
                ? Entry::Directory
                : Entry::Other;
    }
    ::close(dfd);
    return e;
}

std::vector<std::string> PosixDrive::list(const std::string& dir) const {
    std::vector<std::string> names;
    int root = open_root();
    if (root < 0) return names;
    int dfd = open_beneath(root, dir, O_RDONLY | O_DIRECTORY);
    ::close(root);
    if (dfd < 0) return names;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return names;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
}

uint16_t PosixDrive::open(const std::string& path, bool read, bool write,
                          std::unique_ptr<DriveFile>* file) {
    int root = open_root();
    if (root < 0) return kPathNotFound;
    const int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // Non-blocking so that a FIFO put under the name cannot hold DOS up;
    // only a regular file is a DOS file.
    int fd = open_beneath(root, path, flags | O_NONBLOCK | O_NOCTTY);
    int e = errno;
    ::close(root);
    if (fd < 0) return e == EISDIR ? uint16_t(kAccessDenied) : error_for_lookup(e, kFileNotFound);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kAccessDenied;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = std::make_unique<PosixFile>(fd);
    return 0;
}

uint16_t PosixDrive::create(const std::string& path, bool exists, bool read_only,
                            std::unique_ptr<DriveFile>* file) {
    int root = open_root();
    if (root < 0) return kPathNotFound;
    std::string dir, final_name;
    // A file it replaces keeps its permissions; a new one takes the umask's.
    std::optional<mode_t> mode;
    uint16_t err = create_place(path, exists, root, &dir, &final_name, &mode);
    int dir_fd = err ? -1 : open_beneath(root, dir, O_PATH | O_DIRECTORY);
    if (!err && dir_fd < 0) err = error_for_lookup(errno, kPathNotFound);
    ::close(root);
    if (err) return err;
    // Beside the final name, in the same directory, so that the rename that
    // puts it in place is atomic.
    WholeFile whole;
    if (int e = whole.begin(dir_fd, final_name, mode, read_only))
        return error_from_errno(e, kPathNotFound);
    *file = std::make_unique<PosixFile>(std::move(whole), final_name);
    return 0;
}

uint16_t PosixDrive::remove(const std::string& path) {
    int root = open_root();
    if (root < 0) return kPathNotFound;
    // The entry itself goes (a link, not what it names), from a directory
    // that lies beneath the root.
    std::string leaf;
    int dir_fd = open_parent(root, path, &leaf);
    int e = errno;
    ::close(root);
    if (dir_fd < 0) return error_for_lookup(e, kPathNotFound);
    struct stat st;
    uint16_t err = 0;
    if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlinkat(dir_fd, leaf.c_str(), 0) != 0))
        err = error_from_errno(errno, kFileNotFound);
    else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        err = kAccessDenied;
    ::close(dir_fd);
    return err;
}

uint16_t PosixDrive::rename(const std::string& from, const std::string& to) {
    int root = open_root();
    if (root < 0) return kPathNotFound;
    std::string leaf_a, leaf_b;
    int dir_a = open_parent(root, from, &leaf_a);
    int dir_b = open_parent(root, to, &leaf_b);
    ::close(root);
    uint16_t err = 0;
    struct stat st;
    if (dir_a < 0 || dir_b < 0)
        err = kPathNotFound;
    else if (::fstatat(dir_a, leaf_a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
        err = kAccessDenied;
    else if (::renameat(dir_a, leaf_a.c_str(), dir_b, leaf_b.c_str()) != 0)
        err = error_from_errno(errno, kFileNotFound);
    if (dir_a >= 0) ::close(dir_a);
    if (dir_b >= 0) ::close(dir_b);
    return err;
}

std::string PosixDrive::where(const std::string& path) const {
    return base_ + "/" + path;
}

}  // namespace host
