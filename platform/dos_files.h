// DOS's files: the program's handles (the PSP's job file table of 20) and
// the file calls on them, over a drive. Handles 0-2 are the console, 3 and
// 4 (AUX, PRN) NUL. A name that is a device opens the device: NUL takes
// every write and reads as empty, CON is the console, the others have
// nothing attached (reads fail with 1Eh, writes with 1Dh).
//
// Creating writes beside the name; the file takes the name only when it is
// closed after every write went through. A write that fails is 1Dh (write
// fault); a full disk takes fewer bytes, as DOS does; the close then fails
// with the error (1Dh, or 27h disk full) and what had the name stays as it
// was. A created file the program never closes is dropped when it ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dos_names.h"
#include "platform/drive.h"
#include "platform/machine.h"

namespace pc {

class DosConsole;

class DosFiles {
  public:
    static constexpr int kMaxHandles = 20;

    // `drive` may be null (no drive: every name is error 3).
    DosFiles(DosConsole& console, std::shared_ptr<Drive> drive);
    ~DosFiles();
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    // The handles a program starts with: the console and NUL; every other
    // file closed (a created one abandoned). `disk_free_bytes`: bytes
    // writes may still add before the disk is full, -1 for no limit.
    void reset(int64_t disk_free_bytes);
    // Every file closed; a created one leaves what had its name as it was.
    void abandon_all();
    // The standard handles opened again, after abandon_all.
    void open_standard_handles();

    // The calls; each returns 0 or the DOS error.
    // 3Ch: `read_only` is attribute bit 0.
    uint16_t create(const std::string& name, bool read_only, uint16_t* handle);
    // 3Dh: `access` 0 read, 1 write, 2 both.
    uint16_t open(const std::string& name, uint8_t access, uint16_t* handle);
    uint16_t close(uint16_t handle);
    // 3Fh: the console reads an edited line (breaks checked against `at`).
    uint16_t read(uint16_t handle, const Regs& at, uint8_t* dst, size_t n, size_t* got);
    // 40h: writing nothing sets the file's length to the position.
    uint16_t write(uint16_t handle, const uint8_t* src, size_t n, size_t* done);
    // 42h: `whence` 0 start, 1 current, 2 end.
    uint16_t seek(uint16_t handle, uint8_t whence, int32_t offset, uint32_t* pos);
    // 41h.
    uint16_t remove(const std::string& name);
    // 56h: a name that is taken (in any case) is refused, as DOS does.
    uint16_t rename(const std::string& from, const std::string& to);

    // The name resolved against the drive.
    DosName resolve(const std::string& name) const { return resolve_dos_name(drive_.get(), name); }
    const Drive* drive() const { return drive_.get(); }

  private:
    struct Handle {
        enum Kind { Closed, Console, Null, Unattached, File } kind = Closed;
        bool can_read = false;
        bool can_write = false;
        bool created = false;  // takes its name at a close without error
        std::unique_ptr<pc::DriveFile> file;
        uint16_t write_error = 0;  // the first write that failed, kept for the close
    };

    static Handle::Kind kind_of(DosDevice device);
    // Closes a handle's file; a created one takes its name only when
    // `commit` and no write failed. Returns the DOS error.
    static uint16_t release(Handle& h, bool commit);
    int free_handle() const;
    Handle* handle(uint16_t bx);
    uint16_t device_handle(DosDevice device, bool can_read, bool can_write, uint16_t* handle);

    DosConsole& console_;
    std::shared_ptr<Drive> drive_;
    std::array<Handle, kMaxHandles> handles_;
    int64_t disk_free_ = -1;
};

}  // namespace pc
