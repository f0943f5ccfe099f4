// A drive: where DOS keeps its files. DOS reads a name (separators, case,
// devices, ".." and the root) itself and hands the drive a path relative to
// the drive's root, "/" between components, each component an entry that is
// there with its spelling on the drive (or, for a file being created, the
// name as typed). The drive says what is there, opens, creates, removes and
// renames; every call answers with a DOS error code, 0 when it went through.
// platform/host/posix_drive.h is the drive of a host directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pc {

// The DOS error codes (AX after a call that set carry).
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

// An open file on a drive: reads and writes at one position.
class DriveFile {
  public:
    enum class Whence { Start, Current, End };

    // A file dropped without a close is closed; a created one goes, and
    // what had its name stays.
    virtual ~DriveFile() = default;
    // Up to `n` bytes from the position; fewer (*got) at the end of the
    // file. A failure is kReadFault.
    virtual uint16_t read(uint8_t* dst, size_t n, size_t* got) = 0;
    // `n` bytes at the position. A full disk takes fewer (*done < n) and
    // is no error, as on DOS; any other failure is kWriteFault.
    virtual uint16_t write(const uint8_t* src, size_t n, size_t* done) = 0;
    // Moves the position; *pos is the new one. A position before the start
    // is kInvalidFunction.
    virtual uint16_t seek(int64_t offset, Whence from, int64_t* pos) = 0;
    virtual uint16_t size(int64_t* bytes) = 0;
    // Sets the file's length to the position.
    virtual uint16_t truncate() = 0;
    // Closes the file. A created file takes its name only when `keep` and
    // all that was written reached the disk; otherwise it goes and what had
    // the name stays as it was.
    virtual uint16_t close(bool keep) = 0;
};

class Drive {
  public:
    // What an entry of a directory is. A link to a directory counts as a
    // directory; where it leads is checked when it is opened.
    enum class Entry { Missing, Directory, Other };

    virtual ~Drive() = default;
    // Whether the drive's root can be reached at all.
    virtual bool present() const = 0;
    // The entry `name` of directory `dir` ("" the root). Missing too when
    // the directory cannot be read.
    virtual Entry entry(const std::string& dir, const std::string& name) const = 0;
    // The names in directory `dir` (find first, find next), without "."
    // and ".."; none when it cannot be read.
    virtual std::vector<std::string> list(const std::string& dir) const = 0;
    // Opens the file at `path` for reading and/or writing. Only a regular
    // file is a file; a directory, a device node or a link that leads off
    // the drive is kAccessDenied.
    virtual uint16_t open(const std::string& path, bool read, bool write,
                          std::unique_ptr<DriveFile>* file) = 0;
    // Creates the file `path` empty, for reading and writing (`exists`: an
    // entry of that name was found). It is written beside the name and
    // takes it at a close that keeps it. A new file is read-only when
    // `read_only`; a file it replaces keeps its permissions.
    virtual uint16_t create(const std::string& path, bool exists, bool read_only,
                            std::unique_ptr<DriveFile>* file) = 0;
    // Removes the file (or link) at `path`.
    virtual uint16_t remove(const std::string& path) = 0;
    // Gives the file (or link) at `from` the name `to`.
    virtual uint16_t rename(const std::string& from, const std::string& to) = 0;
    // Where `path` is, for a message: a host path.
    virtual std::string where(const std::string& path) const = 0;
};

}  // namespace pc
