/*
 * Answers the DOS services INT 21h and INT 2Fh, the default INT 23h and the INT 15h wait with
 * natives that work directly on the caller's registers. The constructor registers the natives,
 * then reset() points the vectors at them and sets up files, console and memory. INT 21h picks a
 * function by AH, copies data between emulated and host memory and leaves the work to the files,
 * console and memory objects. A program ends through end_process(), reached either by an exception
 * thrown from inside a call or by end_program() after its main has returned.
 */
#include "platform/dos.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/dos_console.h"
#include "platform/dos_files.h"
#include "platform/dos_memory.h"
#include "platform/keyboard.h"

namespace pc {

struct Dos::Impl {
    // Members are built in the order they are declared, so `cfg` and `console` must stay ahead of
    // `files` and `memory`, which take them as arguments. The console's callback holds `this`, so
    // an Impl must not be moved.
    Impl(Machine& m, DosConfig c, Keyboard& k)
        : machine(m),
          cfg(std::move(c)),
          console(m, k, [this](int status) { terminate(status); }),
          files(console, cfg.drive),
          memory(m, cfg) {}

    Machine& machine;
    DosConfig cfg;
    DosConsole console;
    DosFiles files;
    DosMemory memory;
    std::function<void(const std::string&)> title_sink;
    Ticks start = 0;
    FarPtr int21_at, int23_at, int2f_at, int15_at;  // where the natives are

    // --- emulated memory --------------------------------------------------
    // Transfers wrap at the end of the segment, as string instructions do.
    void copy_to_memory(uint16_t seg, uint16_t off, const uint8_t* src, size_t n) {
        while (n) {
            // The longest run up to the end of the segment: with off = FFF0h and n = 20h the first
            // pass moves 10h bytes, off becomes 0, and the second moves the other 10h from the
            // segment's start.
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
        // No NUL among the 128 bytes, so the longest name accepted has 127 characters. The callers
        // report this as kPathNotFound.
        return std::nullopt;
    }

    // --- the program's end ------------------------------------------------
    [[noreturn]] void terminate(int status) {
        // A CR that the console still holds back has to go out before the process state is torn
        // down. The exception then unwinds out of the interrupt, so nothing after a call to
        // terminate() runs.
        console.flush();
        end_process();
        throw ProgramExit{status};
    }
    // What DOS does when a program ends: its files are closed, its memory
    // is freed and the next program finds the standard handles open again.
    void end_process() {
        files.abandon_all();
        files.open_standard_handles();
        memory.free_program_blocks();
        console.forget_input();
        // The program may have put its own break handler here, which must not outlive it. The
        // other vectors are put back only by reset().
        machine.set_vector(0x23, int23_at);
    }

    // --- INT 21h ------------------------------------------------------------
    static void fail(Regs& r, uint16_t code) {
        r.ax = code;
        r.set_carry(true);
    }
    // AX = `value` and carry clear, or the error.
    static void answer(Regs& r, uint16_t err, uint16_t value) {
        // On an error `value` is dropped, so callers may pass a handle or count that was never
        // filled in.
        if (err) return fail(r, err);
        r.ax = value;
        r.set_carry(false);
    }

    void create_file(Regs& r) {
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        uint16_t h = 0;
        // Of the attributes in CX only bit 0, read-only in DOS, is passed on.
        uint16_t err = files.create(*name, r.cx & 1, &h);
        answer(r, err, h);
    }

    void open_file(Regs& r) {
        // The low three bits are the access: 0 read, 1 write, 2 both. The sharing bits above them
        // are ignored, so AL = 42h opens as 2.
        uint8_t access = r.al() & 7;
        if (access > 2) return fail(r, kInvalidAccess);
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        uint16_t h = 0;
        uint16_t err = files.open(*name, access, &h);
        answer(r, err, h);
    }

    void close_file(Regs& r) {
        if (uint16_t err = files.close(r.bx)) return fail(r, err);
        r.set_carry(false);
    }

    void read_file(Regs& r) {
        std::vector<uint8_t> buf(r.cx);
        size_t got = 0;
        // The data goes through a host buffer, so a failed read leaves the program's memory
        // untouched. After a short read only `got` bytes are copied.
        if (uint16_t err = files.read(r.bx, r, buf.data(), buf.size(), &got)) return fail(r, err);
        copy_to_memory(r.ds, r.dx, buf.data(), got);
        answer(r, 0, uint16_t(got));
    }

    void write_file(Regs& r) {
        std::vector<uint8_t> buf(r.cx);
        copy_from_memory(r.ds, r.dx, buf.data(), buf.size());
        size_t done = 0;
        // CX = 0 is not filtered out here: the call reaches files.write() with an empty buffer,
        // because to DOS it means truncate.
        uint16_t err = files.write(r.bx, buf.data(), buf.size(), &done);
        answer(r, err, uint16_t(done));
    }

    void delete_file(Regs& r) {
        auto name = read_name(r.ds, r.dx);
        if (!name) return fail(r, kPathNotFound);
        if (uint16_t err = files.remove(*name)) return fail(r, err);
        r.set_carry(false);
    }

    // 56h: DS:DX the old name, ES:DI the new.
    void rename_file(Regs& r) {
        auto from = read_name(r.ds, r.dx);
        auto to = read_name(r.es, r.di);
        if (!from || !to) return fail(r, kPathNotFound);
        if (uint16_t err = files.rename(*from, *to)) return fail(r, err);
        r.set_carry(false);
    }

    void seek_file(Regs& r) {
        // CX:DX is a signed distance: FFFFh:FFF0h is -16. The new position comes back in DX:AX; on
        // an error DX keeps its value.
        int32_t offset = int32_t((uint32_t(r.cx) << 16) | r.dx);
        uint32_t pos = 0;
        if (uint16_t err = files.seek(r.bx, r.al(), offset, &pos)) return fail(r, err);
        r.dx = uint16_t(pos >> 16);
        r.ax = uint16_t(pos);
        r.set_carry(false);
    }

    void mem_allocate(Regs& r) {
        uint16_t seg = 0, largest = 0;
        uint16_t err = memory.allocate(r.bx, &seg, &largest);
        answer(r, err, seg);
        // BX is the request going in and the largest free block coming out, but only for this
        // error. Programs ask for FFFFh paragraphs on purpose to learn the size.
        if (err == kNotEnoughMemory) r.bx = largest;
    }
    void mem_free(Regs& r) {
        if (uint16_t err = memory.free(r.es)) return fail(r, err);
        r.set_carry(false);
    }
    void mem_resize(Regs& r) {
        uint16_t largest = 0;
        if (uint16_t err = memory.resize(r.es, r.bx, &largest)) {
            fail(r, err);
            if (err == kNotEnoughMemory) r.bx = largest;
            return;
        }
        r.set_carry(false);
    }

    void time_of_day(Regs& r) {
        // The sum is taken in 64 bits and wraps at midnight: a start at 86399990 ms plus 20 ms
        // elapsed gives 10 ms, read as 00:00:00.01.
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
        // A pending break is handled before the function starts and may end the program here with
        // status 1. Exit is left out so that the program's own status is the one that counts.
        if (fn != 0x4C) console.check_break(r);
        switch (fn) {
            case 0x02: {
                uint8_t c = r.dl();
                console.write(&c, 1);
                r.set_al(c);
                break;
            }
            case 0x07:
            case 0x08:
                r.set_al(console.read(r));
                break;
            case 0x09: {
                std::string s;
                // The offset wraps within the segment, and the bound stops a string without '$'
                // after one full turn of 64 KiB.
                for (uint32_t i = 0; i < 0x10000; ++i) {
                    char c = char(machine.read8((uint32_t(r.ds) << 4) + uint16_t(r.dx + i)));
                    if (c == '$') break;
                    s += c;
                }
                console.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
                r.set_al('$');
                break;
            }
            case 0x0B:
                r.set_al(console.key_waiting() ? 0xFF : 0x00);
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
                // AL is the major version and AH the minor.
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
                // Needs no break, since terminate() never returns.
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

    // Also the last step of construction. The natives must be registered by then, because the
    // vectors and the PSP are filled from their addresses.
    void reset() {
        files.reset(cfg.disk_free_bytes);
        console.reset();
        start = machine.now();
        install_vectors();
        memory.init_arena();
        memory.build_environment();
        memory.build_psp(int23_at);
    }
};

Dos::Dos(Machine& m, DosConfig config, Keyboard& keyboard)
    : Device(m), impl_(std::make_unique<Impl>(m, std::move(config), keyboard)) {
    // The natives keep this reference, which stays good when `impl_` changes hands because the
    // Impl itself is on the heap.
    Impl& d = *impl_;
    d.int21_at = m.register_native(layout::kDosSeg, "INT 21h DOS", [&d](Regs& r) { d.int21(r); });
    // Before the program installs its own, a break ends the program.
    d.int23_at = m.register_native(layout::kDosSeg, "INT 23h default Ctrl-Break",
                                   [](Regs& r) { r.set_carry(true); });
    d.int2f_at = m.register_native(layout::kDosSeg, "INT 2Fh multiplex", [&d](Regs& r) {
        // DosConsole::read() makes this call between polls for a key, so a wait inside DOS idles
        // the machine the same way as a program's own. AL = 0 tells the caller that the call is
        // supported.
        if (r.ax == 0x1680) {
            d.machine.enable_interrupts();
            d.machine.idle();
            r.set_al(0x00);
        } else if (r.ax == 0x168E && r.dx == 0 && d.title_sink) {
            // The title is at most 79 characters and a terminating zero.
            std::string title;
            uint32_t at = FarPtr{r.di, r.es}.linear();
            // A longer title is cut at 79 characters, with no need for a zero to be found.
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
            // CX:DX is a 32-bit count of microseconds: 000Fh:4240h is 1000000, one second of
            // virtual time.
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
    impl_->files.abandon_all();
}

void Dos::reset() {
    impl_->reset();
}
void Dos::end_program() {
    // The same steps as terminate() without the exception, as there is no program left to unwind.
    impl_->console.flush();
    impl_->end_process();
}
const DosConfig& Dos::config() const {
    return impl_->cfg;
}
void Dos::set_stdout_sink(std::function<void(const char*, size_t)> sink) {
    impl_->console.set_sink(std::move(sink));
}

void Dos::set_title_sink(std::function<void(const std::string&)> sink) {
    impl_->title_sink = std::move(sink);
}

std::string Dos::host_path_for_create(const std::string& dos_name) const {
    return host_path_for_open(dos_name);
}

std::string Dos::host_path_for_open(const std::string& dos_name) const {
    DosName r = impl_->files.resolve(dos_name);
    // A missing file still has a place on the drive where it would be created, so that error alone
    // is let through.
    if ((r.error && r.error != kFileNotFound) || r.device != DosDevice::None) return std::string();
    return impl_->files.drive()->where(r.path);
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
    // Added in 32 bits, so the sum cannot wrap before it is capped. The defaults give 0100h +
    // FE00h = FF00h; a heap reaching 10000h becomes 0 in DI.
    uint32_t top = std::min<uint32_t>(0x10000, uint32_t(c.near_heap_start) + c.near_heap_bytes);
    r.di = uint16_t(top);  // 0: the top of the segment
    return r;
}

}  // namespace pc
