// The drive of a host directory: DOS's files are the files beneath it.
// Every lookup stays beneath the directory (openat2 with RESOLVE_BENEATH):
// a symbolic link that leads out is refused (kAccessDenied); one written as
// an absolute path to a place beneath it counts as a relative one. Only
// regular files and directories are files; anything else under a name (a
// FIFO, a socket, a device node) is refused.
//
// A created file is written beside its name and takes the name only when
// it is closed after every write went through (flushed, synced, renamed in
// the same directory; see whole_file.h). A new file takes the umask (the
// read-only attribute takes the write bits away); a file replaced keeps its
// permissions. A link that stays inside is followed to the file it names,
// which is replaced while the link stays.
//
// The page's build uses this drive too, over its own file system (whose
// files the page keeps in its storage), with the page's lookup beneath the
// directory in place of the kernel's (beneath.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/drive.h"

namespace host {

class PosixDrive : public pc::Drive {
  public:
    // The drive of host directory `directory` ("" the process's current one).
    explicit PosixDrive(std::string directory);

    bool present() const override;
    Entry entry(const std::string& dir, const std::string& name) const override;
    std::vector<std::string> list(const std::string& dir) const override;
    uint16_t open(const std::string& path, bool read, bool write,
                  std::unique_ptr<pc::DriveFile>* file) override;
    uint16_t create(const std::string& path, bool exists, bool read_only,
                    std::unique_ptr<pc::DriveFile>* file) override;
    uint16_t remove(const std::string& path) override;
    uint16_t rename(const std::string& from, const std::string& to) override;
    std::string where(const std::string& path) const override;

  private:
    // The directory, for lookups beneath it; -1 when it is gone.
    int open_root() const;

    std::string base_;
};

}  // namespace host
