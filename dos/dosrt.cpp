/*
 * Supplies C library services on top of DOS and BIOS interrupts: buffered streams, a near heap
 * inside the data segment, a clock, console input and process control. startup builds the one
 * Runtime, which the stream, heap and clock calls fetch through rt(), and exit flushes the streams
 * and drops it. Output passes from the public calls through to_writing and put_char into the
 * stream's buffer, then in flush_writes through the scratch area to DOS; input takes the reverse
 * path through peek_raw and get_char. The heap keeps its headers in the data segment itself, where
 * malloc walks them.
 */
#include "dos/dosrt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "dos/pc.h"
#include "dos/program_data.h"

namespace dosrt {

// A stream: a DOS handle with a buffer. The buffer is the runtime's own
// memory; every transfer to DOS goes through the scratch area in the data
// segment, since DOS reads and writes only real-mode memory.
struct File {
    uint16_t handle = 0;
    bool text = true;
    bool can_read = false;
    bool can_write = false;
    bool append = false;
    bool is_stdout = false;
    bool open = true;
    // One buffer serves both directions, so the mode says how pos and len are read; to_reading and
    // to_writing empty it before they change direction.
    enum Mode { Idle, Reading, Writing } mode = Idle;
    std::vector<uint8_t> buf;  // reading: [pos, len) not yet taken; writing: [0, len) pending
    size_t pos = 0;
    size_t len = 0;
    bool eof = false;
    bool error = false;
};

namespace {

constexpr size_t kBufferSize = 512;
// Smaller than a stream's buffer, so a full 512-byte buffer takes two DOS writes, and one read
// brings in 256 bytes at most.
constexpr uint16_t kScratchSize = 256;
// Near heap blocks: a 4-byte header (block size with bit 0 = in use, size of
// the block before) in front of a payload aligned to 16 bytes; blocks are
// whole multiples of 16 bytes.
constexpr uint32_t kHeader = 4;
constexpr uint32_t kGrain = 16;
constexpr uint16_t kInUse = 1;

struct Runtime {
    // The entry registers give the data segment in DS and the free range in SI up to DI, where a
    // DI of 0 stands for the full 64 KB.
    explicit Runtime(const pc::Regs& entry) {
        ds = entry.ds;
        uint32_t lo = entry.si;
        uint32_t hi = entry.di ? entry.di : 0x10000;
        if (hi < lo) hi = lo;
        // The runtime's static data sits below the heap when there is room,
        // else above it, else at its top.
        if (lo >= kScratchSize) {
            scratch = 0;
        } else if (hi + kScratchSize <= 0x10000) {
            scratch = uint16_t(hi);
        } else {
            hi = std::max(lo, hi - kScratchSize);
            scratch = uint16_t(hi);
        }
        // Headers sit 4 bytes below a multiple of 16 so that payloads land on one. A range of
        // 0x1000 to 0x2000 gives the first header at 0x100C, its payload at 0x1010 and a heap end
        // of 0x1FFC.
        heap_first = ((lo + kHeader + kGrain - 1) / kGrain) * kGrain - kHeader;
        heap_end = heap_first;
        if (hi > heap_first) heap_end = heap_first + (hi - heap_first) / kGrain * kGrain;
        if (heap_end - heap_first >= kGrain)
            put_header(heap_first, uint16_t(heap_end - heap_first), 0);

        auto out = std::make_unique<File>();
        out->handle = 1;
        out->can_write = true;
        out->is_stdout = true;
        out->buf.resize(kBufferSize);
        stdout_f = out.get();
        files.push_back(std::move(out));
    }

    uint16_t ds = 0;
    uint16_t scratch = 0;
    uint32_t heap_first = 0, heap_end = 0;
    std::vector<std::unique_ptr<File>> files;
    File* stdout_f = nullptr;
    std::vector<char*> env;
    bool env_built = false;
    // The clock: system timer clocks at start-up, and the last tick count
    // read, to count the days it wrapped at midnight.
    uint64_t clock_start = 0;
    uint32_t last_ticks = 0;
    uint64_t days = 0;

    uint8_t* at(uint32_t offset) { return pc::linear_ptr((uint32_t(ds) << 4) + (offset & 0xFFFF)); }
    uint16_t get16(uint32_t offset) { return uint16_t(at(offset)[0] | (at(offset + 1)[0] << 8)); }
    void set16(uint32_t offset, uint16_t v) {
        at(offset)[0] = uint8_t(v);
        at(offset + 1)[0] = uint8_t(v >> 8);
    }
    void put_header(uint32_t off, uint16_t size_and_flag, uint16_t prev) {
        set16(off, size_and_flag);
        set16(off + 2, prev);
    }

    [[noreturn]] static void damaged() {
        throw pc::MachineFault{"near heap damaged (a write past the end of a block?)"};
    }
    // Size of the block at `off`, checked against the heap's bounds.
    uint32_t block_size(uint32_t off) {
        // Walking the heap relies on this check: a size of 0 would loop forever, and one past
        // heap_end would lead outside the heap.
        uint32_t size = get16(off) & ~uint32_t(kGrain - 1);
        if (size < kGrain || off + size > heap_end) damaged();
        return size;
    }
    bool in_use(uint32_t off) { return get16(off) & kInUse; }
};

// The runtime's own state, set up by its start-up and dropped at exit.
PROGRAM_CACHE std::unique_ptr<Runtime> runtime;

Runtime& rt() {
    if (!runtime) throw pc::MachineFault{"the C runtime was used before its start-up"};
    return *runtime;
}

pc::Regs call_dos(pc::Regs r) {
    pc::int86(0x21, r);
    return r;
}

// The scratch area, filled with a name; false when the name is too long
// for DOS.
bool put_name(Runtime& s, const char* name) {
    size_t n = std::strlen(name);
    if (n >= 128) return false;
    std::memcpy(s.at(s.scratch), name, n + 1);
    return true;
}

// Expects put_name to have filled the scratch area, which nothing may overwrite in between; fopen
// relies on this when it makes a second call with the same name.
pc::Regs name_call(Runtime& s, uint16_t ax, uint16_t cx = 0) {
    pc::Regs r;
    r.ax = ax;
    r.cx = cx;
    r.ds = s.ds;
    r.dx = s.scratch;
    return call_dos(r);
}

// Writes all of `data`; false when DOS refused or the disk was full.
bool dos_write(Runtime& s, uint16_t handle, const uint8_t* data, size_t n) {
    while (n) {
        uint16_t k = uint16_t(std::min<size_t>(n, kScratchSize));
        std::memcpy(s.at(s.scratch), data, k);
        pc::Regs r;
        r.ax = 0x4000;
        r.bx = handle;
        r.cx = k;
        r.ds = s.ds;
        r.dx = s.scratch;
        r = call_dos(r);
        // DOS reports a full disk by writing fewer bytes than asked with carry clear, so the count
        // has to be compared as well.
        if (r.carry() || r.ax < k) return false;
        data += k;
        n -= k;
    }
    return true;
}

// Reads up to the scratch size; -1 on error.
long dos_read(Runtime& s, uint16_t handle, uint8_t* dst, size_t n) {
    uint16_t k = uint16_t(std::min<size_t>(n, kScratchSize));
    pc::Regs r;
    r.ax = 0x3F00;
    r.bx = handle;
    r.cx = k;
    r.ds = s.ds;
    r.dx = s.scratch;
    r = call_dos(r);
    if (r.carry()) return -1;
    std::memcpy(dst, s.at(s.scratch), r.ax);
    return r.ax;
}

// Origin 0 counts from the start, 1 from the current position and 2 from the end. The signed
// offset is split over CX:DX, so -5 goes out as 0xFFFF:0xFFFB.
bool dos_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    pc::Regs r;
    r.ax = uint16_t(0x4200 | origin);
    r.bx = handle;
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(offset);
    return !call_dos(r).carry();
}

bool dos_close(uint16_t handle) {
    pc::Regs r;
    r.ax = 0x3E00;
    r.bx = handle;
    return !call_dos(r).carry();
}

// Compares addresses before looking inside, so a pointer to a stream already closed and erased is
// refused without being read.
File* checked(Runtime& s, File* f) {
    for (auto& p : s.files)
        if (p.get() == f && f->open) return f;
    throw pc::MachineFault{"a stream that is not open was used"};
}

// An appending stream seeks to the end before each write, since reading may have moved the handle.
// Pending bytes are dropped even when the write fails; the sticky error flag is what tells later
// calls.
bool flush_writes(Runtime& s, File* f) {
    if (f->mode != File::Writing || f->len == 0) return !f->error;
    if (f->append && !dos_seek(f->handle, 2, 0)) f->error = true;
    if (!f->error && !dos_write(s, f->handle, f->buf.data(), f->len)) f->error = true;
    f->len = 0;
    return !f->error;
}

// Gives back what was read ahead, so that the handle stands where the
// program has read to.
void drop_read_ahead(File* f) {
    if (f->mode == File::Reading && f->len > f->pos)
        if (!dos_seek(f->handle, 1, -int32_t(f->len - f->pos))) f->error = true;
    f->pos = f->len = 0;
}

bool to_writing(Runtime& s, File* f) {
    if (!f->can_write) {
        f->error = true;
        return false;
    }
    if (f->mode == File::Reading) drop_read_ahead(f);
    f->mode = File::Writing;
    return !f->error;
}

bool to_reading(Runtime& s, File* f) {
    if (!f->can_read) {
        f->error = true;
        return false;
    }
    if (f->mode == File::Writing) {
        if (!flush_writes(s, f)) return false;
        f->pos = f->len = 0;
    }
    f->mode = File::Reading;
    return true;
}

bool put_raw(Runtime& s, File* f, uint8_t b) {
    if (f->len == f->buf.size() && !flush_writes(s, f)) return false;
    f->buf[f->len++] = b;
    return true;
}

bool put_char(Runtime& s, File* f, uint8_t c) {
    if (f->text && c == '\n' && !put_raw(s, f, '\r')) return false;
    return put_raw(s, f, c);
}

// Bytes without line-end translation; -1 at the end or on error.
int peek_raw(Runtime& s, File* f) {
    if (f->pos < f->len) return f->buf[f->pos];
    if (f->eof || f->error) return -1;
    long n = dos_read(s, f->handle, f->buf.data(), f->buf.size());
    if (n < 0) {
        f->error = true;
        return -1;
    }
    if (n == 0) {
        f->eof = true;
        return -1;
    }
    f->pos = 0;
    f->len = size_t(n);
    return f->buf[0];
}

int get_raw(Runtime& s, File* f) {
    int c = peek_raw(s, f);
    if (c >= 0) ++f->pos;
    return c;
}

int get_char(Runtime& s, File* f) {
    int c = get_raw(s, f);
    if (!f->text || c < 0) return c;
    if (c == 0x1A) {  // Ctrl-Z ends a text file
        f->eof = true;
        // Emptying the buffer is needed because peek_raw serves buffered bytes before it looks at
        // eof.
        f->pos = f->len;
        return -1;
    }
    // CR LF comes back as one newline, while a CR before anything else is passed on. The peek may
    // refill the buffer, so a pair split between two DOS reads is still joined.
    if (c == '\r' && peek_raw(s, f) == '\n') return get_raw(s, f);
    return c;
}

// --- the clock -----------------------------------------------------------------

constexpr uint64_t kTimerHz = 1193180;
constexpr uint32_t kClocksPerTick = 0x10000;  // the BIOS's rate
constexpr uint32_t kTicksPerDay = 0x1800B0;
constexpr uint32_t kBiosTicks = 0x046C;  // 0040:006C

uint32_t bios_ticks() {
    const uint8_t* t = pc::linear_ptr(kBiosTicks);
    return uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
}

// Timer clocks since midnight of the first day: the tick count, and where
// the counter stands within the tick. A tick that comes in between the two
// reads makes them read again.
uint64_t system_clocks(Runtime& s) {
    uint32_t ticks, again;
    uint8_t status, low, high;
    do {
        ticks = bios_ticks();
        pc::outp(0x43, 0xC2);  // read back counter 0: status, then count
        status = pc::inp(0x40);
        low = pc::inp(0x40);
        high = pc::inp(0x40);
        again = bios_ticks();
    } while (ticks != again);
    // A smaller tick count means midnight has passed. One wrap adds one day, so the clock must be
    // read at least once a day to stay right.
    if (ticks < s.last_ticks) ++s.days;
    s.last_ticks = ticks;
    // The BIOS runs counter 0 as a square wave: down by two, twice a tick,
    // the output high in the first half.
    const uint32_t count = (uint32_t(high) << 8 | low) ? (uint32_t(high) << 8 | low) : 0x10000;
    // With the output low and a count of 0x8000, 16384 clocks have gone by in the second half,
    // which makes 49152 of 65536 within the tick.
    uint32_t within = (kClocksPerTick - count) / 2;
    if (!(status & 0x80)) within += kClocksPerTick / 2;
    return (s.days * kTicksPerDay + ticks) * uint64_t(kClocksPerTick) + within;
}

// Standard output goes out at the end of every call, so that it keeps its
// order with what DOS itself prints.
int done(Runtime& s, File* f, int result) {
    if (f->is_stdout && !flush_writes(s, f)) return -1;
    return result;
}

int write_formatted(File* f, const char* fmt, va_list ap) {
    Runtime& s = rt();
    checked(s, f);
    char small[256];
    // The first formatting pass uses up its argument list, and a long text needs a second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return -1;
    std::vector<char> big;
    const char* text = small;
    // A result of exactly 256 needs the larger buffer too, because the terminator takes one more
    // byte.
    if (size_t(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        text = big.data();
    }
    if (!to_writing(s, f)) return -1;
    for (int i = 0; i < n; ++i)
        if (!put_char(s, f, uint8_t(text[i]))) {
            done(s, f, -1);
            return -1;
        }
    return done(s, f, n);
}

}  // namespace

// --- start-up ----------------------------------------------------------------

void startup(const pc::Regs& entry) {
    runtime = std::make_unique<Runtime>(entry);
    runtime->clock_start = system_clocks(*runtime);
}

int start(const pc::Regs& entry, int argc, char** argv, int (*main)(int, char**, char**)) {
    startup(entry);
    exit(main(argc, argv, environment()));
}

// --- files -------------------------------------------------------------------

File* fopen(const char* name, const char* mode) {
    Runtime& s = rt();
    if (!name || !mode) return nullptr;
    char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a') return nullptr;
    bool text = true, plus = false;
    for (const char* m = mode + 1; *m; ++m) {
        if (*m == 'b')
            text = false;
        else if (*m == 't')
            text = true;
        else if (*m == '+')
            plus = true;
        else
            return nullptr;
    }
    if (!put_name(s, name)) return nullptr;
    pc::Regs r;
    if (kind == 'r') {
        r = name_call(s, plus ? 0x3D02 : 0x3D00);
    } else if (kind == 'w') {
        r = name_call(s, 0x3C00, 0);
    } else {
        r = name_call(s, plus ? 0x3D02 : 0x3D01);
        // Error 2 is DOS's file not found: appending then creates the file. Other errors are
        // passed on, because a create call would empty an existing file.
        if (r.carry() && r.ax == 2) r = name_call(s, 0x3C00, 0);
    }
    if (r.carry()) return nullptr;
    auto f = std::make_unique<File>();
    f->handle = r.ax;
    f->text = text;
    f->can_read = kind == 'r' || plus;
    f->can_write = kind != 'r' || plus;
    f->append = kind == 'a';
    f->buf.resize(kBufferSize);
    if (f->append && !dos_seek(f->handle, 2, 0)) {
        dos_close(f->handle);
        return nullptr;
    }
    File* out = f.get();
    s.files.push_back(std::move(f));
    return out;
}

int fclose(File* f) {
    Runtime& s = rt();
    checked(s, f);
    bool ok = flush_writes(s, f);
    if (!dos_close(f->handle)) ok = false;
    if (f->is_stdout) {
        // The stream stays known (stdout_file() keeps answering), closed.
        f->open = false;
        return ok ? 0 : -1;
    }
    s.files.erase(
        std::find_if(s.files.begin(), s.files.end(), [f](auto& p) { return p.get() == f; }));
    return ok ? 0 : -1;
}

char* fgets(char* buf, int size, File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (size <= 0) return nullptr;
    if (!to_reading(s, f)) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = get_char(s, f);
        if (c < 0) break;
        buf[n++] = char(c);
        if (c == '\n') break;
    }
    // A size of 1 yields an empty string without reading. Otherwise no characters means the end of
    // the file, and an error discards a partial line as well.
    if (f->error || (n == 0 && size > 1)) return nullptr;
    buf[n] = '\0';
    return buf;
}

int fgetc(File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (!to_reading(s, f)) return -1;
    return get_char(s, f);
}

int fputc(int c, File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (!to_writing(s, f) || !put_char(s, f, uint8_t(c))) return done(s, f, -1);
    // The byte comes back unsigned, so 0xFF returns 255 and can't be taken for the failure value
    // -1.
    return done(s, f, uint8_t(c));
}

int fputs(const char* str, File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (!to_writing(s, f)) return -1;
    for (const char* p = str; *p; ++p)
        if (!put_char(s, f, uint8_t(*p))) return done(s, f, -1);
    return done(s, f, 0);
}

size_t fwrite(const void* data, size_t size, size_t count, File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    if (!to_writing(s, f)) return 0;
    auto* p = static_cast<const uint8_t*>(data);
    size_t total = size * count, n = 0;
    for (; n < total; ++n)
        if (!put_char(s, f, p[n])) break;
    if (done(s, f, 0) < 0) return 0;
    // Counts whole items the buffer accepted: ten bytes at size 4 make 2. A failed disk write may
    // show up only at a later fflush or fclose.
    return n / size;
}

size_t fread(void* data, size_t size, size_t count, File* f) {
    Runtime& s = rt();
    checked(s, f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    if (!to_reading(s, f)) return 0;
    auto* p = static_cast<uint8_t*>(data);
    size_t total = size * count, n = 0;
    while (n < total) {
        // Binary data is copied in bulk from the buffer; get_char below refills it when empty.
        // Text goes byte by byte for the CR LF and Ctrl-Z handling.
        if (!f->text && f->pos < f->len) {
            size_t k = std::min(total - n, f->len - f->pos);
            std::memcpy(p + n, f->buf.data() + f->pos, k);
            f->pos += k;
            n += k;
            continue;
        }
        int c = get_char(s, f);
        if (c < 0) break;
        p[n++] = uint8_t(c);
    }
    return n / size;
}

int fprintf(File* f, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = write_formatted(f, fmt, ap);
    va_end(ap);
    return n;
}

int vfprintf(File* f, const char* fmt, va_list ap) {
    return write_formatted(f, fmt, ap);
}

int fflush(File* f) {
    Runtime& s = rt();
    if (!f) {
        int result = 0;
        for (auto& p : s.files)
            if (p->open && p->mode == File::Writing && !flush_writes(s, p.get())) result = -1;
        return result;
    }
    checked(s, f);
    if (f->mode == File::Writing) return flush_writes(s, f) ? 0 : -1;
    if (f->mode == File::Reading) {
        drop_read_ahead(f);
        // Lets reading go on if the file has grown since its end was met.
        f->eof = false;
    }
    return f->error ? -1 : 0;
}

int ferror(File* f) {
    Runtime& s = rt();
    return checked(s, f)->error ? 1 : 0;
}

int remove(const char* name) {
    Runtime& s = rt();
    if (!name || !put_name(s, name)) return -1;
    return name_call(s, 0x4100).carry() ? -1 : 0;
}

File* stdout_file() {
    return rt().stdout_f;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = write_formatted(stdout_file(), fmt, ap);
    va_end(ap);
    return n;
}

int puts(const char* str) {
    File* out = stdout_file();
    if (fputs(str, out) < 0) return -1;
    return fputc('\n', out) < 0 ? -1 : 0;
}

// --- console -----------------------------------------------------------------

int getch() {
    // Waits for a key without echo. Keys with no character, such as the function keys, give 0
    // first and their scan code on the next call.
    pc::Regs r;
    r.ax = 0x0700;
    return call_dos(r).al();
}

int kbhit() {
    pc::Regs r;
    r.ax = 0x0B00;
    return call_dos(r).al() != 0;
}

// --- time --------------------------------------------------------------------

uint32_t clock_ms() {
    Runtime& s = rt();
    const uint64_t elapsed = system_clocks(s) - s.clock_start;
    // The result wraps after 2^32 ms, about 49.7 days, so compare times by unsigned subtraction.
    return uint32_t(elapsed * 1000 / kTimerHz);
}

void delay_us(uint32_t microseconds) {
    pc::Regs r;
    r.ax = 0x8600;
    r.cx = uint16_t(microseconds >> 16);
    r.dx = uint16_t(microseconds);
    pc::int86(0x15, r);
}

// Offers the rest of the time slice to a multitasking host such as Windows, for use in waiting
// loops.
void idle() {
    pc::Regs r;
    r.ax = 0x1680;
    pc::int86(0x2F, r);
}

// --- memory ------------------------------------------------------------------

void* malloc(size_t size) {
    // First fit: walks the blocks from the bottom and takes the first free one that is large
    // enough. Null means none was found or the size can't fit a 64 KB segment.
    Runtime& s = rt();
    if (size > 0xFFF0 - kHeader) return nullptr;
    // Payload and header are rounded up together: 12 bytes need a 16-byte block, 13 need 32, and 0
    // still gets 16.
    uint32_t need =
        std::max<uint32_t>(kGrain, (uint32_t(size) + kHeader + kGrain - 1) / kGrain * kGrain);
    for (uint32_t off = s.heap_first; off + kGrain <= s.heap_end;) {
        uint32_t sz = s.block_size(off);
        if (!s.in_use(off) && sz >= need) {
            uint16_t prev = s.get16(off + 2);
            if (sz - need >= kGrain) {
                s.put_header(off, uint16_t(need | kInUse), prev);
                s.put_header(off + need, uint16_t(sz - need), uint16_t(need));
                // The block after the split must record the size of its new lower neighbour, or
                // free couldn't step back to it.
                if (off + sz < s.heap_end) s.set16(off + sz + 2, uint16_t(sz - need));
            } else {
                s.put_header(off, uint16_t(sz | kInUse), prev);
            }
            return s.at(off + kHeader);
        }
        off += sz;
    }
    return nullptr;
}

void* calloc(size_t count, size_t size) {
    if (size && count > SIZE_MAX / size) return nullptr;
    void* p = dosrt::malloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

void free(void* p) {
    if (!p) return;
    Runtime& s = rt();
    uint32_t linear = pc::linear_of(p);
    uint32_t base = uint32_t(s.ds) << 4;
    uint32_t off = linear - base - kHeader;
    if (linear < base + kHeader || off < s.heap_first || off + kGrain > s.heap_end ||
        (off - s.heap_first) % kGrain != 0 || !s.in_use(off))
        throw pc::MachineFault{"free of a pointer that the near heap did not hand out"};
    uint32_t sz = s.block_size(off);
    uint16_t prev = s.get16(off + 2);
    // Join the free neighbours, so that big requests fit again.
    if (off + sz < s.heap_end && !s.in_use(off + sz)) sz += s.block_size(off + sz);
    // The size recorded for the block below must match that block's own header; a mismatch means a
    // header was overwritten.
    if (prev && (prev > off - s.heap_first || s.block_size(off - prev) != prev)) Runtime::damaged();
    // A 0x30 block at 0x100C with free neighbours of 0x20 below and 0x40 above becomes one of 0x90
    // at 0xFEC. No two free blocks stay adjacent, so one look each way is enough.
    if (prev && !s.in_use(off - prev)) {
        off -= prev;
        sz += prev;
        prev = s.get16(off + 2);
    }
    s.put_header(off, uint16_t(sz), prev);
    if (off + sz < s.heap_end) s.set16(off + sz + 2, uint16_t(sz));
}

void* farmalloc(uint32_t size) {
    // DOS allocates in 16-byte paragraphs: 100 bytes take 7, and 0 still takes 1.
    uint32_t paras = std::max<uint32_t>(1, (size + 15) / 16);
    if (paras > 0xFFFF) return nullptr;
    pc::Regs r;
    r.ax = 0x4800;
    r.bx = uint16_t(paras);
    r = call_dos(r);
    if (r.carry()) return nullptr;
    return pc::linear_ptr(uint32_t(r.ax) << 4);
}

void farfree(void* p) {
    if (!p) return;
    uint32_t linear = pc::linear_of(p);
    pc::Regs r;
    r.ax = 0x4900;
    r.es = uint16_t(linear >> 4);
    if ((linear & 0xF) || call_dos(r).carry())
        throw pc::MachineFault{"farfree of a pointer that farmalloc did not hand out"};
}

uint16_t data_segment() {
    return rt().ds;
}

// Prefers the data segment. Elsewhere below 1 MB the segment is as high as possible: linear
// 0x23456 becomes 0x2345:0x0006. Above that, segment 0xFFFF reaches only up to linear 0x10FFEF.
pc::FarPtr far_address(const void* p) {
    Runtime& s = rt();
    uint32_t linear = pc::linear_of(p);
    uint32_t base = uint32_t(s.ds) << 4;
    if (linear >= base && linear < base + 0x10000) return pc::FarPtr{uint16_t(linear - base), s.ds};
    if (linear < 0x100000) return pc::FarPtr{uint16_t(linear & 0xF), uint16_t(linear >> 4)};
    return pc::FarPtr{uint16_t(linear - 0xFFFF0), 0xFFFF};
}

uint16_t near_offset(const void* p) {
    Runtime& s = rt();
    uint32_t linear = pc::linear_of(p);
    uint32_t base = uint32_t(s.ds) << 4;
    if (linear < base || linear >= base + 0x10000)
        throw pc::MachineFault{"a near pointer outside the data segment"};
    return uint16_t(linear - base);
}

void* near_ptr(uint16_t offset) {
    return rt().at(offset);
}

// --- process -----------------------------------------------------------------

void exit(int status) {
    Runtime& s = rt();
    // As C's exit: every stream is flushed and closed.
    for (auto& f : s.files) {
        if (!f->open) continue;
        // Flushing has to come before the state is dropped, as it needs the scratch area's
        // address. A failed write doesn't change the exit status.
        flush_writes(s, f.get());
        if (!f->is_stdout) dos_close(f->handle);
    }
    // The program's state ends with it; DOS gives back the rest.
    runtime.reset();
    pc::Regs r;
    // Only the low 8 bits reach DOS, so a status of 256 ends as 0.
    r.ax = uint16_t(0x4C00 | (status & 0xFF));
    pc::int86(0x21, r);
    throw pc::MachineFault{"DOS returned from the exit call"};
}

void ctrlbrk(int (*handler)()) {
    // Carry set on return from INT 23h asks DOS to end the program, so a handler that returns 0
    // ends it and other values let it go on.
    pc::FarPtr routine = pc::make_far_routine(
        "Ctrl-Break handler", [handler](pc::Regs& r) { r.set_carry(handler() == 0); });
    setvect(0x23, routine);
}

// Built on the first call and kept. The pointers lead straight into DOS's environment block, and
// the array lasts until exit drops the Runtime.
char** environment() {
    Runtime& s = rt();
    if (!s.env_built) {
        pc::Regs r;
        r.ax = 0x6200;
        uint16_t psp = call_dos(r).bx;
        // The word at 0x2C of the PSP is the environment's segment; the strings there end with an
        // empty one.
        const uint8_t* psp_bytes = pc::linear_ptr((uint32_t(psp) << 4) + 0x2C);
        uint16_t env_seg = uint16_t(psp_bytes[0] | (psp_bytes[1] << 8));
        auto* p = reinterpret_cast<char*>(pc::linear_ptr(uint32_t(env_seg) << 4));
        while (*p) {
            s.env.push_back(p);
            p += std::strlen(p) + 1;
        }
        s.env.push_back(nullptr);
        s.env_built = true;
    }
    return s.env.data();
}

pc::FarPtr getvect(uint8_t vector) {
    pc::Regs r;
    r.ax = uint16_t(0x3500 | vector);
    r = call_dos(r);
    return pc::FarPtr{r.bx, r.es};
}

void setvect(uint8_t vector, pc::FarPtr handler) {
    pc::Regs r;
    r.ax = uint16_t(0x2500 | vector);
    r.ds = handler.segment;
    r.dx = handler.offset;
    call_dos(r);
}

}  // namespace dosrt
