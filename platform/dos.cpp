#include "platform/dos.h"

#include <dirent.h>
#include <fcntl.h>
#ifndef __EMSCRIPTEN__
#include <linux/openat2.h>
#endif
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/keyboard.h"

namespace pc {

namespace {

constexpr int kMaxHandles = 20;  // the PSP's job file table

enum DosError : uint16_t {
    kInvalidFunction = 0x01,
    kFileNotFound = 0x02,
    kPathNotFound = 0x03,
    kTooManyOpenFiles = 0x04,
    kAccessDenied = 0x05,
    kInvalidHandle = 0x06,
    kArenaTrashed = 0x07,
    kNotEnoughMemory = 0x08,
    kInvalidBlock = 0x09,
    kInvalidAccess = 0x0C,
    kWriteFault = 0x1D,
    kReadFault = 0x1E,
    kDiskFull = 0x27,
};

struct Handle {
    // Unattached: a DOS device with nothing behind it (PRN, AUX, COMn...).
    enum Kind { Closed, Console, Null, Unattached, HostFile } kind = Closed;
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
    // A created file is written beside its name (`fd` is the file's) and
    // takes the name only at a close without error.
    WholeFile file;
    std::string final_name;
    uint16_t write_error = 0;  // the first write that failed, kept for the close

    static Handle of(Kind kind, int fd, bool can_read, bool can_write) {
        Handle h;
        h.kind = kind;
        h.fd = fd;
        h.can_read = can_read;
        h.can_write = can_write;
        return h;
    }
};

// A DOS name resolved beneath the mapped directory: the path relative to it
// of the entry that is there (its case as on the host) or of a new one (as
// typed), or the DOS error that refuses it; or a DOS device.
struct Resolved {
    std::string path;  // relative to the root of the mapping
    uint16_t error = 0;
    bool exists = false;
    Handle::Kind device = Handle::Closed;
};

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

bool same_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

#ifndef __EMSCRIPTEN__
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
#endif

// openat2 with RESOLVE_BENEATH: `rel` may not lead out of `root`, by "..",
// an absolute name or a symbolic link. A link written as an absolute path
// to a place beneath the root is followed like a relative one.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
#ifdef __EMSCRIPTEN__
    // A page's file system holds the program's files only and no link that
    // leads out: refusing ".." and an absolute name is enough.
    const std::string r = "/" + rel + "/";
    if (!rel.empty() && (rel[0] == '/' || r.find("/../") != std::string::npos)) {
        errno = EXDEV;
        return -1;
    }
    return ::openat(root, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC, mode);
#else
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
#endif
}

// The entry of directory `dir` (relative to `root`) that a DOS name component
// stands for: the exact name if it is there, else the first (in byte order)
// that differs only in case.
std::optional<std::string> match_entry(int root, const std::string& dir, const std::string& name,
                                       bool want_dir) {
    int dfd = open_beneath(root, dir, O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return std::nullopt;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return std::nullopt;
    }
    auto fits = [&](const std::string& n) {
        struct stat st;
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!want_dir) return true;
        // A link to a directory counts; where it leads is checked on opening.
        return S_ISDIR(st.st_mode) ||
               (S_ISLNK(st.st_mode) && ::fstatat(dfd, n.c_str(), &st, 0) == 0 &&
                S_ISDIR(st.st_mode));
    };
    std::optional<std::string> best;
    if (fits(name)) best = name;
    while (!best || *best != name) {
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string n = e->d_name;
        if (n == "." || n == ".." || !same_nocase(n, name) || !fits(n)) continue;
        if (!best || n < *best) best = n;
    }
    ::closedir(d);
    return best;
}

// DOS devices: the name before any extension, in any directory.
Handle::Kind device_for(const std::string& component) {
    std::string stem = component.substr(0, component.find('.'));
    static const char* const kUnattached[] = {"PRN",  "AUX",  "COM1", "COM2", "COM3",
                                              "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    if (same_nocase(stem, "NUL")) return Handle::Null;
    if (same_nocase(stem, "CON")) return Handle::Console;
    for (const char* d : kUnattached)
        if (same_nocase(stem, d)) return Handle::Unattached;
    return Handle::Closed;
}

uint16_t error_for_lookup(int e, uint16_t not_found) {
    if (e == EXDEV || e == ELOOP) return kAccessDenied;  // leads out of the mapping
    return error_from_errno(e, not_found);
}

// Characters no DOS name component may hold.
bool valid_component(const std::string& c) {
    for (unsigned char ch : c)
        if (ch < 0x20 || std::strchr("\"*<>?|", ch)) return false;
    return true;
}

}  // namespace

struct Dos::Impl {
    Impl(Machine& m, DosConfig c, Keyboard& k) : machine(m), cfg(std::move(c)), keyboard(k) {}

    Machine& machine;
    DosConfig cfg;
    Keyboard& keyboard;
    std::function<void(const char*, size_t)> sink;
    std::function<void(const std::string&)> title_sink;
    bool pending_cr = false;
    std::array<Handle, kMaxHandles> handles;
    std::optional<uint8_t> pending_scan;  // second half of an extended key
    std::string console_line;             // cooked console input not yet read
    Ticks start = 0;
    int64_t disk_free = -1;
    FarPtr int21_at, int23_at, int2f_at, int15_at;  // where the natives are

    // --- emulated memory --------------------------------------------------
    // Transfers wrap at the end of the segment, as string instructions do.
    void copy_to_memory(uint16_t seg, uint16_t off, const uint8_t* src, size_t n) {
        while (n) {
            size_t k = std::min<size_t>(n, 0x10000 - off);
            std::memcpy(machine.linear_ptr((uint32_t(seg) << 4) + off), src, k);
            off = uint16_t(off + k);
            src += k;
            n -= k;
        }
    }
    void copy_from_memory(uint16_t seg, uint16_t off, uint8_t* dst, size_t n) {
        while (n) {
            size_t k = std::min<size_t>(n, 0x10000 - off);
            std::memcpy(dst, machine.linear_ptr((uint32_t(seg) << 4) + off), k);
            off = uint16_t(off + k);
            dst += k;
            n -= k;
        }
    }
    // An ASCIZ name at seg:off (DOS takes at most 128 bytes with the NUL).
    std::optional<std::string> read_name(uint16_t seg, uint16_t off) {
        std::string s;
        for (int i = 0; i < 128; ++i) {
            char c = char(machine.read8((uint32_t(seg) << 4) + uint16_t(off + i)));
            if (!c) return s;
            s += c;
        }
        return std::nullopt;
    }

    // --- names ------------------------------------------------------------
    std::string base() const { return cfg.current_directory.empty() ? "." : cfg.current_directory; }

    // The mapped directory, for lookups beneath it; -1 when it is gone.
    int open_root() const { return ::open(base().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

    Resolved resolve(const std::string& dos_name) const {
        if (dos_name.find(':') != std::string::npos) return {"", kPathNotFound};  // no drives here
        std::vector<std::string> parts;
        size_t i = 0;
        while (i <= dos_name.size()) {
            size_t j = dos_name.find_first_of("\\/", i);
            if (j == std::string::npos) j = dos_name.size();
            std::string c = dos_name.substr(i, j - i);
            i = j + 1;
            if (c.empty() || c == ".") continue;
            if (c == "..") {
                // The current directory is the root of the mapping.
                if (parts.empty()) return {"", kPathNotFound};
                parts.pop_back();
                continue;
            }
            if (!valid_component(c)) return {"", kPathNotFound};
            parts.push_back(c);
        }
        if (parts.empty()) return {"", kPathNotFound};
        int root = open_root();
        if (root < 0) return {"", kPathNotFound};
        std::string path;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            auto m = match_entry(root, path, parts[k], true);
            if (!m) {
                ::close(root);
                return {"", kPathNotFound};
            }
            path = join(path, *m);
        }
        // A device is in every directory, but only in one that is there.
        if (Handle::Kind dev = device_for(parts.back()); dev != Handle::Closed) {
            ::close(root);
            Resolved r;
            r.device = dev;
            return r;
        }
        const std::string& last = parts.back();
        auto m = match_entry(root, path, last, false);
        ::close(root);
        Resolved r;
        r.path = join(path, m ? *m : last);
        r.exists = m.has_value();
        if (!m) r.error = kFileNotFound;
        return r;
    }

    // --- console ----------------------------------------------------------
    void emit(const char* data, size_t n) {
        if (!n) return;
        if (sink) {
            sink(data, n);
        } else {
            std::fwrite(data, 1, n, stdout);
            std::fflush(stdout);
        }
    }
    // CR LF goes out as LF; a CR is held until the next byte shows what it is.
    void console_write(const uint8_t* data, size_t n) {
        std::string out;
        out.reserve(n + 1);
        for (size_t i = 0; i < n; ++i) {
            char c = char(data[i]);
            if (pending_cr) {
                pending_cr = false;
                if (c != '\n') out += '\r';
            }
            if (c == '\r') {
                pending_cr = true;
                continue;
            }
            out += c;
        }
        emit(out.data(), out.size());
    }
    void console_flush() {
        if (pending_cr) {
            pending_cr = false;
            emit("\r", 1);
        }
    }

    // Ctrl-Break: INT 23h decides; carry set on return ends the program.
    void run_break(const Regs& at) {
        Regs b = at;
        b.set_carry(false);
        machine.software_interrupt(0x23, b);
        if (b.carry()) terminate(1);
    }
    void check_break(const Regs& at) {
        if (keyboard.take_ctrl_break()) run_break(at);
    }

    bool key_ready() {
        Regs q;
        q.ax = 0x0100;
        machine.software_interrupt(0x16, q);
        return !(q.flags & kFlagZero);
    }

    // One byte of console input without echo; waits through the idle call.
    uint8_t console_read(const Regs& at) {
        if (pending_scan) {
            uint8_t s = *pending_scan;
            pending_scan.reset();
            return s;
        }
        console_flush();
        Keyboard::KeyWait wait(keyboard);
        while (!key_ready()) {
            check_break(at);
            if (keyboard.starved())
                throw MachineFault{"waiting for a key that no source can deliver"};
            if (keyboard.waits_on_host()) {
                machine.wait_for_host_input();
                continue;
            }
            Regs idle;
            idle.ax = 0x1680;
            machine.software_interrupt(0x2F, idle);
        }
        Regs q;
        q.ax = 0x0000;
        machine.software_interrupt(0x16, q);
        if (q.al() == 0) pending_scan = q.ah();
        return q.al();
    }

    bool key_waiting() { return pending_scan.has_value() || key_ready(); }

    // Reading the console as a file: one edited line, echoed, ending in
    // CR LF. A closed keyboard is the end of the input.
    size_t console_read_line(const Regs& at, uint8_t* dst, size_t n) {
        if (console_line.empty()) {
            if (keyboard.closed()) return 0;
            std::string line;
            for (;;) {
                if (keyboard.closed()) break;
                uint8_t c = console_read(at);
                if (c == 0) {
                    console_read(at);  // extended keys do not edit a line
                    continue;
                }
                if (c == '\r') break;
                if (c == 0x1B) {
                    console_write(reinterpret_cast<const uint8_t*>("\\\r\n"), 3);
                    line.clear();
                } else if (c == '\b') {
                    if (!line.empty()) {
                        line.pop_back();
                        console_write(reinterpret_cast<const uint8_t*>("\b \b"), 3);
                    }
                } else {
                    line += char(c);
                    console_write(&c, 1);
                }
            }
            console_write(reinterpret_cast<const uint8_t*>("\r\n"), 2);
            console_line = line + "\r\n";
        }
        size_t k = std::min(n, console_line.size());
        std::memcpy(dst, console_line.data(), k);
        console_line.erase(0, k);
        return k;
    }

    // --- handles ----------------------------------------------------------
    // Closes a handle's host file. A created file takes its name only when
    // `commit` and everything written reached the disk (flushed and synced);
    // otherwise it goes and what had the name stays. Returns the DOS error.
    static uint16_t release(Handle& h, bool commit) {
        uint16_t err = 0;
        if (h.kind == Handle::HostFile && h.file.active()) {
            err = h.write_error;
            if (!commit && !err) err = kWriteFault;
            if (!err && h.file.finish() != 0) err = kWriteFault;
            if (!err)
                if (int e = h.file.place(h.final_name, true))
                    err = error_from_errno(e, kPathNotFound);
            // A file that did not take its name goes with the handle.
        } else if (h.kind == Handle::HostFile) {
            if (::close(h.fd) != 0 && errno != EINTR) err = kWriteFault;
        }
        h = Handle{};
        return commit ? err : 0;
    }
    // Files the program never closed are abandoned: a created one leaves
    // what had its name as it was.
    void close_all() {
        for (auto& h : handles) release(h, false);
    }
    void open_standard_handles() {
        for (int i = 0; i < 3; ++i) handles[i] = Handle::of(Handle::Console, -1, true, true);
        for (int i = 3; i < 5; ++i)
            handles[i] = Handle::of(Handle::Null, -1, true, true);  // AUX, PRN
    }
    int free_handle() const {
        for (int i = 0; i < kMaxHandles; ++i)
            if (handles[i].kind == Handle::Closed) return i;
        return -1;
    }
    Handle* handle(uint16_t bx) {
        if (bx >= kMaxHandles || handles[bx].kind == Handle::Closed) return nullptr;
        return &handles[bx];
    }

    [[noreturn]] void terminate(int status) {
        console_flush();
        end_process();
        throw ProgramExit{status};
    }
    // What DOS does when a program ends: its files are closed, its memory
    // is freed and the next program finds the standard handles open again.
    void end_process() {
        close_all();
        open_standard_handles();
        walk([&](Mcb& b) {
            if (b.owner == layout::kPspSeg) {
                b.owner = 0;
                put_mcb(b);
            }
            return false;
        });
        pending_scan.reset();
        console_line.clear();
        machine.set_vector(0x23, int23_at);
    }

    // --- memory control blocks ----------------------------------------------
    // Each block of the far heap area is preceded by a paragraph: 'M' (or 'Z'
    // for the last), the owner (0 = free) and the size in paragraphs.
    struct Mcb {
        uint16_t seg;
        uint8_t sig;
        uint16_t owner;
        uint16_t size;
    };
    Mcb mcb_at(uint16_t seg) {
        uint32_t at = uint32_t(seg) << 4;
        return Mcb{seg, machine.read8(at), machine.read16(at + 1), machine.read16(at + 3)};
    }
    void put_mcb(const Mcb& b) {
        uint32_t at = uint32_t(b.seg) << 4;
        machine.write8(at, b.sig);
        machine.write16(at + 1, b.owner);
        machine.write16(at + 3, b.size);
    }
    void new_mcb(uint16_t seg, uint8_t sig, uint16_t owner, uint16_t size) {
        uint32_t at = uint32_t(seg) << 4;
        std::memset(machine.linear_ptr(at), 0, 16);
        put_mcb(Mcb{seg, sig, owner, size});
    }
    bool arena_present() const { return cfg.far_heap_end > cfg.far_heap_segment; }
    // The block after `b`, checked; nullopt when the chain is broken.
    std::optional<Mcb> next_of(const Mcb& b) {
        uint32_t next = uint32_t(b.seg) + 1 + b.size;
        if (next >= cfg.far_heap_end) return std::nullopt;
        Mcb n = mcb_at(uint16_t(next));
        if (n.sig != 'M' && n.sig != 'Z') return std::nullopt;
        return n;
    }
    bool valid(const Mcb& b) const {
        if (b.sig != 'M' && b.sig != 'Z') return false;
        uint32_t end = uint32_t(b.seg) + 1 + b.size;
        return b.sig == 'Z' ? end == cfg.far_heap_end : end < cfg.far_heap_end;
    }
    // Joins free blocks that follow a free block `b`.
    bool merge_free_after(Mcb& b) {
        while (b.sig == 'M') {
            auto n = next_of(b);
            if (!n || !valid(*n)) return false;
            if (n->owner != 0) break;
            b.size = uint16_t(b.size + 1 + n->size);
            b.sig = n->sig;
            put_mcb(b);
        }
        return true;
    }
    // Cuts `b` to `paras`, the rest becoming a free block.
    void split(Mcb& b, uint16_t paras) {
        if (b.size <= paras) return;
        uint16_t rest = uint16_t(b.size - paras - 1);
        new_mcb(uint16_t(b.seg + 1 + paras), b.sig, 0, rest);
        b.sig = 'M';
        b.size = paras;
        put_mcb(b);
    }
    // Walks the chain: calls `fn` on each block until it returns true.
    // Returns kArenaTrashed for a broken chain, else 0.
    template <class Fn>
    uint16_t walk(Fn fn) {
        if (!arena_present()) return 0;
        Mcb b = mcb_at(cfg.far_heap_segment);
        for (;;) {
            if (!valid(b)) return kArenaTrashed;
            if (fn(b)) return 0;
            if (b.sig == 'Z') return 0;
            auto n = next_of(b);
            if (!n) return kArenaTrashed;
            b = *n;
        }
    }
    void init_arena() {
        if (!arena_present()) return;
        new_mcb(cfg.far_heap_segment, 'Z', 0,
                uint16_t(cfg.far_heap_end - cfg.far_heap_segment - 1));
    }

    void mem_allocate(Regs& r) {
        uint16_t want = r.bx;
        uint16_t largest = 0;
        std::optional<uint16_t> got;
        uint16_t err = walk([&](Mcb& b) {
            if (b.owner != 0) return false;
            if (!merge_free_after(b)) return false;  // the walk finds the break
            if (b.size >= want) {
                split(b, want);
                b.owner = layout::kPspSeg;
                put_mcb(b);
                got = uint16_t(b.seg + 1);
                return true;
            }
            largest = std::max(largest, b.size);
            return false;
        });
        if (err) return fail(r, err);
        if (!got) {
            fail(r, kNotEnoughMemory);
            r.bx = largest;
            return;
        }
        r.ax = *got;
        r.set_carry(false);
    }

    // The block whose data starts at `seg`, or an error.
    uint16_t find_block(uint16_t seg, Mcb* out) {
        bool found = false;
        uint16_t err = walk([&](Mcb& b) {
            if (uint16_t(b.seg + 1) == seg) {
                *out = b;
                found = true;
                return true;
            }
            return false;
        });
        if (err) return err;
        return found ? 0 : kInvalidBlock;
    }

    void mem_free(Regs& r) {
        Mcb b;
        if (uint16_t err = find_block(r.es, &b)) return fail(r, err);
        b.owner = 0;
        put_mcb(b);
        r.set_carry(false);
    }

    void mem_resize(Regs& r) {
        Mcb b;
        if (uint16_t err = find_block(r.es, &b)) return fail(r, err);
        uint16_t want = r.bx;
        if (want > b.size) {
            // Take in the free blocks that follow.
            uint32_t avail = b.size;
            Mcb cur = b;
            while (cur.sig == 'M') {
                auto n = next_of(cur);
                if (!n || !valid(*n)) return fail(r, kArenaTrashed);
                if (n->owner != 0) break;
                avail += 1 + n->size;
                cur = *n;
            }
            if (avail < want) {
                fail(r, kNotEnoughMemory);
                r.bx = uint16_t(avail);
                return;
            }
            Mcb last = cur;
            b.size = uint16_t(avail);
            b.sig = last.sig;
            put_mcb(b);
        }
        split(b, want);
        // A freed tail joins a free block behind it.
        if (auto n = next_of(b); n && n->owner == 0) {
            Mcb tail = *n;
            merge_free_after(tail);
        }
        r.set_carry(false);
    }

    // --- environment and PSP ------------------------------------------------
    void build_environment() {
        constexpr uint32_t kSize = uint32_t(layout::kPspSeg - layout::kEnvironmentSeg) << 4;
        uint8_t* env = machine.linear_ptr(uint32_t(layout::kEnvironmentSeg) << 4);
        std::memset(env, 0, kSize);
        uint32_t used = 0;
        for (const std::string& s : cfg.environment) {
            // Leave room for the closing NUL and the word after it.
            if (s.empty() || used + s.size() + 1 + 3 > kSize) continue;
            std::memcpy(env + used, s.c_str(), s.size() + 1);
            used += uint32_t(s.size()) + 1;
        }
        // The block ends with an empty string, then a word count of 0 (no
        // program name follows).
    }
    void build_psp() {
        uint32_t at = uint32_t(layout::kPspSeg) << 4;
        std::memset(machine.linear_ptr(at), 0, 256);
        machine.write8(at + 0, 0xCD);  // INT 20h
        machine.write8(at + 1, 0x20);
        machine.write16(at + 2, cfg.far_heap_end);  // first paragraph beyond the program's memory
        auto put_vector = [&](uint32_t off, FarPtr v) {
            machine.write16(at + off, v.offset);
            machine.write16(at + off + 2, v.segment);
        };
        put_vector(0x0E, int23_at);
        machine.write16(at + 0x2C, layout::kEnvironmentSeg);
        machine.write8(at + 0x81, 0x0D);  // empty command tail
    }

    // --- INT 21h ------------------------------------------------------------
    static void fail(Regs& r, uint16_t code) {
        r.ax = code;
        r.set_carry(true);
    }

    // The directory (beneath the root) and the name that a create replaces
    // or makes: a link that stays inside is followed to the file it names.
    uint16_t create_place(const Resolved& res, int root, std::string* dir, std::string* name,
                          std::optional<mode_t>* mode) {
        size_t slash = res.path.rfind('/');
        *dir = slash == std::string::npos ? "" : res.path.substr(0, slash);
        *name = slash == std::string::npos ? res.path : res.path.substr(slash + 1);
        if (!res.exists) return 0;
        // The name itself, when it is a plain file: its path is already
        // known, and another process may rename over it at any moment.
        struct stat st;
        int own = open_beneath(root, res.path, O_PATH | O_NOFOLLOW);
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
        // A link: where it leads. A file renamed over between the open and
        // the lookup reads back as deleted, so look again.
        for (int attempt = 0; attempt < 20; ++attempt) {
            uint16_t err = link_target(res, root, dir, name, mode);
            if (err != kRetry) return err;
        }
        return kAccessDenied;
    }
    static constexpr uint16_t kRetry = 0xFFFF;
    uint16_t link_target(const Resolved& res, int root, std::string* dir, std::string* name,
                         std::optional<mode_t>* mode) {
        int fd = open_beneath(root, res.path, O_PATH);
        if (fd < 0) {
            // A dangling link, or one that leads out of the mapping.
            return errno == ENOENT ? uint16_t(kAccessDenied)
                                   : error_for_lookup(errno, kPathNotFound);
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

    void create_file(Regs& r) {
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        Resolved res = resolve(*name);
        if (res.error && res.error != kFileNotFound) return fail(r, res.error);
        int slot = free_handle();
        if (slot < 0) return fail(r, kTooManyOpenFiles);
        if (res.device != Handle::Closed) {
            handles[slot] = Handle::of(res.device, -1, true, true);
            r.ax = uint16_t(slot);
            r.set_carry(false);
            return;
        }
        int root = open_root();
        if (root < 0) return fail(r, kPathNotFound);
        std::string dir, final_name;
        // A file it replaces keeps its permissions; a new one takes the
        // umask's.
        std::optional<mode_t> mode;
        uint16_t err = create_place(res, root, &dir, &final_name, &mode);
        int dir_fd = err ? -1 : open_beneath(root, dir, O_PATH | O_DIRECTORY);
        if (!err && dir_fd < 0) err = error_for_lookup(errno, kPathNotFound);
        ::close(root);
        if (err) return fail(r, err);
        // Beside the final name, in the same directory, so that the rename
        // that puts it in place is atomic.
        Handle h;
        if (int e = h.file.begin(dir_fd, final_name, mode, r.cx & 1))
            return fail(r, error_from_errno(e, kPathNotFound));
        h.kind = Handle::HostFile;
        h.fd = h.file.fd();
        h.can_read = h.can_write = true;
        h.final_name = final_name;
        handles[slot] = std::move(h);
        r.ax = uint16_t(slot);
        r.set_carry(false);
    }

    void open_file(Regs& r) {
        uint8_t access = r.al() & 7;
        if (access > 2) return fail(r, kInvalidAccess);
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        Resolved res = resolve(*name);
        if (res.error) return fail(r, res.error);
        int slot = free_handle();
        if (slot < 0) return fail(r, kTooManyOpenFiles);
        if (res.device != Handle::Closed) {
            handles[slot] = Handle::of(res.device, -1, access != 1, access != 0);
            r.ax = uint16_t(slot);
            r.set_carry(false);
            return;
        }
        int root = open_root();
        if (root < 0) return fail(r, kPathNotFound);
        static constexpr int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
        // Non-blocking so that a FIFO put under the name cannot hold DOS up;
        // only a regular file is a DOS file.
        int fd = open_beneath(root, res.path, kFlags[access] | O_NONBLOCK | O_NOCTTY);
        int e = errno;
        ::close(root);
        if (fd < 0)
            return fail(r,
                        e == EISDIR ? uint16_t(kAccessDenied) : error_for_lookup(e, kFileNotFound));
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return fail(r, kAccessDenied);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        handles[slot] = Handle::of(Handle::HostFile, fd, access != 1, access != 0);
        r.ax = uint16_t(slot);
        r.set_carry(false);
    }

    void close_file(Regs& r) {
        Handle* h = handle(r.bx);
        if (!h) return fail(r, kInvalidHandle);
        if (uint16_t err = release(*h, true)) return fail(r, err);
        r.set_carry(false);
    }

    void read_file(Regs& r) {
        Handle* h = handle(r.bx);
        if (!h) return fail(r, kInvalidHandle);
        if (!h->can_read) return fail(r, kAccessDenied);
        if (h->kind == Handle::Unattached) return fail(r, kReadFault);
        std::vector<uint8_t> buf(r.cx);
        size_t got = 0;
        if (h->kind == Handle::Console) {
            got = console_read_line(r, buf.data(), buf.size());
        } else if (h->kind == Handle::HostFile) {
            while (got < buf.size()) {
                ssize_t k = ::read(h->fd, buf.data() + got, buf.size() - got);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) return fail(r, kReadFault);
                if (k == 0) break;
                got += size_t(k);
            }
        }
        copy_to_memory(r.ds, r.dx, buf.data(), got);
        r.ax = uint16_t(got);
        r.set_carry(false);
    }

    void write_file(Regs& r) {
        Handle* h = handle(r.bx);
        if (!h) return fail(r, kInvalidHandle);
        if (!h->can_write) return fail(r, kAccessDenied);
        if (h->kind == Handle::Unattached) return fail(r, kWriteFault);
        std::vector<uint8_t> buf(r.cx);
        copy_from_memory(r.ds, r.dx, buf.data(), buf.size());
        if (h->kind == Handle::Console) {
            console_write(buf.data(), buf.size());
            r.ax = r.cx;
        } else if (h->kind == Handle::Null) {
            r.ax = r.cx;
        } else {
            off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
            struct stat st;
            if (pos < 0 || ::fstat(h->fd, &st) != 0) return fail(r, kAccessDenied);
            if (buf.empty()) {
                // A write of nothing sets the file's length to the position.
                if (::ftruncate(h->fd, pos) != 0) return fail(r, kAccessDenied);
                r.ax = 0;
                r.set_carry(false);
                return;
            }
            size_t n = buf.size();
            if (disk_free >= 0) {
                int64_t grow = int64_t(pos) + int64_t(n) - int64_t(st.st_size);
                if (grow > disk_free)
                    n = size_t(std::max<int64_t>(0, int64_t(n) - (grow - disk_free)));
            }
            size_t done = 0;
            while (done < n) {
                ssize_t k = ::write(h->fd, buf.data() + done, n - done);
                if (k < 0 && errno == EINTR) continue;
                // A full disk (or a file grown past its limit) takes fewer
                // bytes than asked, as DOS does; anything else is a fault.
                if (k < 0 && errno != ENOSPC && errno != EDQUOT && errno != EFBIG) {
                    if (!h->write_error) h->write_error = kWriteFault;
                    return fail(r, kWriteFault);
                }
                if (k <= 0) break;
                done += size_t(k);
            }
            if (done < buf.size() && !h->write_error) h->write_error = kDiskFull;
            if (disk_free >= 0)
                disk_free -=
                    std::max<int64_t>(0, int64_t(pos) + int64_t(done) - int64_t(st.st_size));
            r.ax = uint16_t(done);
        }
        r.set_carry(false);
    }

    void delete_file(Regs& r) {
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        Resolved res = resolve(*name);
        if (res.error) return fail(r, res.error);
        if (res.device != Handle::Closed) return fail(r, kAccessDenied);
        int root = open_root();
        if (root < 0) return fail(r, kPathNotFound);
        // The entry itself goes (a link, not what it names), from a directory
        // that lies beneath the root.
        size_t slash = res.path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : res.path.substr(0, slash);
        std::string leaf = slash == std::string::npos ? res.path : res.path.substr(slash + 1);
        int dir_fd = open_beneath(root, dir, O_PATH | O_DIRECTORY);
        int e = errno;
        ::close(root);
        if (dir_fd < 0) return fail(r, error_for_lookup(e, kPathNotFound));
        struct stat st;
        uint16_t err = 0;
        if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
             ::unlinkat(dir_fd, leaf.c_str(), 0) != 0))
            err = error_from_errno(errno, kFileNotFound);
        else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
            err = kAccessDenied;
        ::close(dir_fd);
        if (err) return fail(r, err);
        r.set_carry(false);
    }

    // The directory beneath the root (opened for *at calls) and the last
    // component of a resolved name.
    int open_parent(int root, const std::string& path, std::string* leaf) {
        size_t slash = path.rfind('/');
        *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        return open_beneath(root, slash == std::string::npos ? "" : path.substr(0, slash),
                            O_PATH | O_DIRECTORY);
    }

    // 56h: DS:DX the old name, ES:DI the new; a name that is taken (in any
    // case) is refused, as DOS does.
    void rename_file(Regs& r) {
        auto from = read_name(r.ds, r.dx);
        auto to = read_name(r.es, r.di);
        if (!from || !to) return fail(r, kPathNotFound);
        Resolved a = resolve(*from), b = resolve(*to);
        if (a.error) return fail(r, a.error);
        if (b.error && b.error != kFileNotFound) return fail(r, b.error);
        if (a.device != Handle::Closed || b.device != Handle::Closed) return fail(r, kAccessDenied);
        if (b.exists && !same_nocase(a.path, b.path)) return fail(r, kAccessDenied);
        int root = open_root();
        if (root < 0) return fail(r, kPathNotFound);
        std::string leaf_a, leaf_b;
        int dir_a = open_parent(root, a.path, &leaf_a);
        int dir_b = open_parent(root, b.path, &leaf_b);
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
        if (err) return fail(r, err);
        r.set_carry(false);
    }

    void seek_file(Regs& r) {
        Handle* h = handle(r.bx);
        if (!h) return fail(r, kInvalidHandle);
        if (r.al() > 2) return fail(r, kInvalidFunction);
        int32_t offset = int32_t((uint32_t(r.cx) << 16) | r.dx);
        off_t pos = 0;
        if (h->kind == Handle::HostFile) {
            static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            pos = ::lseek(h->fd, offset, kWhence[r.al()]);
            if (pos < 0) return fail(r, kInvalidFunction);
        }
        r.dx = uint16_t(uint32_t(pos) >> 16);
        r.ax = uint16_t(pos);
        r.set_carry(false);
    }

    void time_of_day(Regs& r) {
        uint64_t ms = (uint64_t(cfg.time_of_day_at_start_ms) +
                       uint64_t((machine.now() - start) / kMillisecond)) %
                      86400000u;
        r.set_ch(uint8_t(ms / 3600000));
        r.set_cl(uint8_t(ms / 60000 % 60));
        r.set_dh(uint8_t(ms / 1000 % 60));
        r.set_dl(uint8_t(ms / 10 % 100));
    }

    void int21(Regs& r) {
        // DOS takes interrupts while it works.
        machine.enable_interrupts();
        uint8_t fn = r.ah();
        if (fn != 0x4C) check_break(r);
        switch (fn) {
            case 0x02: {
                uint8_t c = r.dl();
                console_write(&c, 1);
                r.set_al(c);
                break;
            }
            case 0x07:
            case 0x08:
                r.set_al(console_read(r));
                break;
            case 0x09: {
                std::string s;
                for (uint32_t i = 0; i < 0x10000; ++i) {
                    char c = char(machine.read8((uint32_t(r.ds) << 4) + uint16_t(r.dx + i)));
                    if (c == '$') break;
                    s += c;
                }
                console_write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
                r.set_al('$');
                break;
            }
            case 0x0B:
                r.set_al(key_waiting() ? 0xFF : 0x00);
                break;
            case 0x19:
                r.set_al(2);
                break;  // drive C:
            case 0x25:
                machine.set_vector(r.al(), FarPtr{r.dx, r.ds});
                break;
            case 0x2C:
                time_of_day(r);
                break;
            case 0x30:
                r.ax = 0x0005;  // 5.0
                r.bx = 0;
                r.cx = 0;
                break;
            case 0x35: {
                FarPtr v = machine.get_vector(r.al());
                r.es = v.segment;
                r.bx = v.offset;
                break;
            }
            case 0x3C:
                create_file(r);
                break;
            case 0x3D:
                open_file(r);
                break;
            case 0x3E:
                close_file(r);
                break;
            case 0x3F:
                read_file(r);
                break;
            case 0x40:
                write_file(r);
                break;
            case 0x41:
                delete_file(r);
                break;
            case 0x42:
                seek_file(r);
                break;
            case 0x56:
                rename_file(r);
                break;
            case 0x48:
                mem_allocate(r);
                break;
            case 0x49:
                mem_free(r);
                break;
            case 0x4A:
                mem_resize(r);
                break;
            case 0x4C:
                terminate(r.al());
            case 0x62:
                r.bx = layout::kPspSeg;
                break;
            default:
                fail(r, kInvalidFunction);
                break;
        }
    }

    void install_vectors() {
        machine.set_vector(0x21, int21_at);
        machine.set_vector(0x23, int23_at);
        machine.set_vector(0x2F, int2f_at);
        machine.set_vector(0x15, int15_at);
    }

    void reset() {
        close_all();
        open_standard_handles();
        pending_cr = false;
        pending_scan.reset();
        console_line.clear();
        disk_free = cfg.disk_free_bytes;
        start = machine.now();
        install_vectors();
        init_arena();
        build_environment();
        build_psp();
    }
};

Dos::Dos(Machine& m, DosConfig config, Keyboard& keyboard)
    : Device(m), impl_(std::make_unique<Impl>(m, std::move(config), keyboard)) {
    Impl& d = *impl_;
    d.int21_at = m.register_native(layout::kDosSeg, "INT 21h DOS", [&d](Regs& r) { d.int21(r); });
    // Before the program installs its own, a break ends the program.
    d.int23_at = m.register_native(layout::kDosSeg, "INT 23h default Ctrl-Break",
                                   [](Regs& r) { r.set_carry(true); });
    d.int2f_at = m.register_native(layout::kDosSeg, "INT 2Fh multiplex", [&d](Regs& r) {
        if (r.ax == 0x1680) {
            d.machine.enable_interrupts();
            d.machine.idle();
            r.set_al(0x00);
        } else if (r.ax == 0x168E && r.dx == 0 && d.title_sink) {
            // The title is at most 79 characters and a terminating zero.
            std::string title;
            uint32_t at = FarPtr{r.di, r.es}.linear();
            for (int i = 0; i < 79; ++i) {
                uint8_t c = d.machine.read8(at + uint32_t(i));
                if (c == 0) break;
                title += char(c);
            }
            d.title_sink(title);
            r.ax = 1;
        }
        // Any other function: nobody here answers, registers stay as they are.
    });
    d.int15_at = m.register_native(layout::kBiosSeg, "INT 15h system services", [&d](Regs& r) {
        if (r.ah() == 0x86) {
            d.machine.enable_interrupts();
            d.machine.delay(Ticks((uint32_t(r.cx) << 16) | r.dx) * kMicrosecond);
            r.set_carry(false);
        } else {
            r.set_ah(0x86);  // function not supported
            r.set_carry(true);
        }
    });
    d.reset();
}

Dos::~Dos() {
    impl_->close_all();
}

void Dos::reset() {
    impl_->reset();
}
void Dos::end_program() {
    impl_->console_flush();
    impl_->end_process();
}
const DosConfig& Dos::config() const {
    return impl_->cfg;
}
void Dos::set_stdout_sink(std::function<void(const char*, size_t)> sink) {
    impl_->sink = std::move(sink);
}

void Dos::set_title_sink(std::function<void(const std::string&)> sink) {
    impl_->title_sink = std::move(sink);
}

std::string Dos::host_path_for_create(const std::string& dos_name) const {
    return host_path_for_open(dos_name);
}

std::string Dos::host_path_for_open(const std::string& dos_name) const {
    Resolved r = impl_->resolve(dos_name);
    if ((r.error && r.error != kFileNotFound) || r.device != Handle::Closed) return std::string();
    return impl_->base() + "/" + r.path;
}

Ticks Dos::program_start() const {
    return impl_->start;
}
Regs Dos::entry_registers() const {
    const DosConfig& c = impl_->cfg;
    Regs r;
    r.ds = c.data_segment;
    r.es = layout::kPspSeg;
    r.si = c.near_heap_start;
    uint32_t top = std::min<uint32_t>(0x10000, uint32_t(c.near_heap_start) + c.near_heap_bytes);
    r.di = uint16_t(top);  // 0: the top of the segment
    return r;
}

}  // namespace pc
