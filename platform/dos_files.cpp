/*
 * Turns the handle numbers a program holds into slots of a fixed table and carries out its file
 * calls on them. A name is resolved first, then the slot either becomes a device or takes
 * ownership of the file object the drive hands back. Reads, writes and seeks branch on the slot's
 * kind. Write errors stay in the slot and decide at release whether a created file is kept, while
 * the free-space budget is shared by all handles.
 */
#include "platform/dos_files.h"

#include <algorithm>
#include <utility>

#include "platform/dos_console.h"

namespace pc {

DosFiles::DosFiles(DosConsole& console, std::shared_ptr<Drive> drive)
    : console_(console), drive_(std::move(drive)) {}

DosFiles::~DosFiles() {
    abandon_all();
}

void DosFiles::reset(int64_t disk_free_bytes) {
    // Runs over all 20 slots first, since the next call only overwrites slots 0 to 4.
    abandon_all();
    open_standard_handles();
    disk_free_ = disk_free_bytes;
}

void DosFiles::abandon_all() {
    for (auto& h : handles_) release(h, false);
}

void DosFiles::open_standard_handles() {
    for (int i = 0; i < 5; ++i) {
        handles_[i] = Handle{};
        handles_[i].kind = i < 3 ? Handle::Console : Handle::Null;  // AUX, PRN
        handles_[i].can_read = handles_[i].can_write = true;
    }
}

uint16_t DosFiles::release(Handle& h, bool commit) {
    uint16_t err = 0;
    if (h.kind == Handle::File && h.created) {
        err = h.write_error;
        // An abandoned file has no error of its own, so one is set here just to make the close
        // below drop the file; the return hides it again.
        if (!commit && !err) err = kWriteFault;
        const uint16_t closed = h.file->close(err == 0);
        if (!err) err = closed;
    } else if (h.kind == Handle::File) {
        err = h.file->close(true);
    }
    // The slot is emptied even when the close failed, so the handle is free again either way and a
    // second release does nothing.
    h = Handle{};
    return commit ? err : 0;
}

int DosFiles::free_handle() const {
    // The lowest free slot wins: a program that closes handle 1 and then opens a file gets handle
    // 1 back.
    for (int i = 0; i < kMaxHandles; ++i)
        if (handles_[i].kind == Handle::Closed) return i;
    return -1;
}

DosFiles::Handle* DosFiles::handle(uint16_t bx) {
    if (bx >= kMaxHandles || handles_[bx].kind == Handle::Closed) return nullptr;
    return &handles_[bx];
}

DosFiles::Handle::Kind DosFiles::kind_of(DosDevice device) {
    switch (device) {
        case DosDevice::Console:
            return Handle::Console;
        case DosDevice::Null:
            return Handle::Null;
        case DosDevice::Unattached:
            return Handle::Unattached;
        case DosDevice::None:
            break;
    }
    return Handle::Closed;
}

uint16_t DosFiles::create(const std::string& name, bool read_only, uint16_t* handle) {
    DosName res = resolve(name);
    // A missing entry is fine here, as it is about to be made. Without a drive the error is
    // kPathNotFound, so drive_ is not null further down.
    if (res.error && res.error != kFileNotFound) return res.error;
    int slot = free_handle();
    if (slot < 0) return kTooManyOpenFiles;
    Handle& h = handles_[size_t(slot)];
    if (res.device != DosDevice::None) {
        h.kind = kind_of(res.device);
        h.can_read = h.can_write = true;
    } else {
        std::unique_ptr<pc::DriveFile> file;
        // The slot is filled only after the drive succeeds; a failure leaves it closed and still
        // free.
        if (uint16_t err = drive_->create(res.path, res.exists, read_only, &file)) return err;
        h.kind = Handle::File;
        h.can_read = h.can_write = true;
        h.created = true;
        h.file = std::move(file);
    }
    *handle = uint16_t(slot);
    return 0;
}

uint16_t DosFiles::open(const std::string& name, uint8_t access, uint16_t* handle) {
    if (access > 2) return kInvalidAccess;
    DosName res = resolve(name);
    if (res.error) return res.error;
    int slot = free_handle();
    if (slot < 0) return kTooManyOpenFiles;
    const bool can_read = access != 1, can_write = access != 0;
    Handle& h = handles_[size_t(slot)];
    if (res.device != DosDevice::None) {
        h.kind = kind_of(res.device);
    } else {
        std::unique_ptr<pc::DriveFile> file;
        if (uint16_t err = drive_->open(res.path, can_read, can_write, &file)) return err;
        h.kind = Handle::File;
        h.file = std::move(file);
    }
    h.can_read = can_read;
    h.can_write = can_write;
    *handle = uint16_t(slot);
    return 0;
}

uint16_t DosFiles::close(uint16_t bx) {
    Handle* h = handle(bx);
    if (!h) return kInvalidHandle;
    return release(*h, true);
}

uint16_t DosFiles::read(uint16_t bx, const Regs& at, uint8_t* dst, size_t n, size_t* got) {
    *got = 0;
    Handle* h = handle(bx);
    if (!h) return kInvalidHandle;
    if (!h->can_read) return kAccessDenied;
    if (h->kind == Handle::Unattached) return kReadFault;
    // A Null handle matches neither test and returns success with 0 bytes, which is end of file.
    if (h->kind == Handle::Console) *got = console_.read_line(at, dst, n);
    if (h->kind == Handle::File) return h->file->read(dst, n, got);
    return 0;
}

uint16_t DosFiles::write(uint16_t bx, const uint8_t* src, size_t n, size_t* done) {
    *done = 0;
    Handle* h = handle(bx);
    if (!h) return kInvalidHandle;
    if (!h->can_write) return kAccessDenied;
    if (h->kind == Handle::Unattached) return kWriteFault;
    if (h->kind != Handle::File) {
        if (h->kind == Handle::Console) console_.write(src, n);
        *done = n;
        return 0;
    }
    // Position and size are taken before writing, because the growth of the file is worked out
    // from them.
    int64_t pos = 0, size = 0;
    if (h->file->seek(0, pc::DriveFile::Whence::Current, &pos) || h->file->size(&size))
        return kAccessDenied;
    // A write of nothing sets the file's length to the position.
    if (n == 0) return h->file->truncate() ? uint16_t(kAccessDenied) : uint16_t(0);
    size_t want = n;
    if (disk_free_ >= 0) {
        // Only bytes past the present end use up space. With size 100, position 90, 30 bytes
        // wanted and 5 free, growth would be 20, so the write is cut by 15 to 15 bytes and ends at
        // 105.
        int64_t grow = pos + int64_t(want) - size;
        if (grow > disk_free_)
            want = size_t(std::max<int64_t>(0, int64_t(want) - (grow - disk_free_)));
    }
    if (h->file->write(src, want, done)) {
        if (!h->write_error) h->write_error = kWriteFault;
        *done = 0;
        return kWriteFault;
    }
    // The call itself still succeeds with a short count; the error waits for the close, where
    // release looks at it only for created files.
    if (*done < n && !h->write_error) h->write_error = kDiskFull;
    // Overwriting inside the file gives a negative sum, clamped to 0 so that it does not add to
    // the budget.
    if (disk_free_ >= 0) disk_free_ -= std::max<int64_t>(0, pos + int64_t(*done) - size);
    return 0;
}

uint16_t DosFiles::seek(uint16_t bx, uint8_t whence, int32_t offset, uint32_t* pos) {
    *pos = 0;
    Handle* h = handle(bx);
    if (!h) return kInvalidHandle;
    if (whence > 2) return kInvalidFunction;
    if (h->kind != Handle::File) return 0;
    // Indexed by the caller's whence, so the order must stay 0, 1, 2; the check above keeps it in
    // range.
    static constexpr pc::DriveFile::Whence kWhence[] = {
        pc::DriveFile::Whence::Start, pc::DriveFile::Whence::Current, pc::DriveFile::Whence::End};
    int64_t at = 0;
    if (uint16_t err = h->file->seek(offset, kWhence[whence], &at)) return err;
    *pos = uint32_t(at);
    return 0;
}

uint16_t DosFiles::remove(const std::string& name) {
    DosName res = resolve(name);
    if (res.error) return res.error;
    // A device resolves without error but with an empty path, so it has to be turned away before
    // the drive is called.
    if (res.device != DosDevice::None) return kAccessDenied;
    return drive_->remove(res.path);
}

uint16_t DosFiles::rename(const std::string& from, const std::string& to) {
    DosName a = resolve(from), b = resolve(to);
    if (a.error) return a.error;
    if (b.error && b.error != kFileNotFound) return b.error;
    if (a.device != DosDevice::None || b.device != DosDevice::None) return kAccessDenied;
    // The exception lets a file be renamed onto itself, where the target exists only because it is
    // the source.
    if (b.exists && !same_nocase(a.path, b.path)) return kAccessDenied;
    return drive_->rename(a.path, b.path);
}

}  // namespace pc
