// Files written whole or not at all: a file is written beside the name it
// will take (a hidden ".NAME.PID-N.part" in the same directory) and takes
// the name only when everything reached the disk (flushed, synced, renamed
// in the same directory). Until then what had the name stays as it was; a
// file that fails or is dropped leaves nothing beside it. DOS saves (the host
// drive, posix_drive.h), screenshots and the bus trace all go this way.
//
// A part file is locked (flock) while it is being written. Left behind by a
// process that was killed, it is removed by the next process that writes a
// file in its directory: only a name of exactly that pattern, a regular
// file, whose process no longer exists and which nobody holds locked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace pc {
class Trace;
}

namespace host {

class WholeFile {
  public:
    WholeFile() = default;
    WholeFile(WholeFile&& other) noexcept;
    WholeFile& operator=(WholeFile&& other) noexcept;
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    // Drops a file that was never placed.
    ~WholeFile();

    // Begins the part file of `name` in the directory `dir_fd` (an O_PATH
    // descriptor serves), which this object takes over and closes. The file
    // takes `keep_mode` (the permissions of the file it replaces), or for a
    // new name 0666 less the process's umask; `read_only` takes the write
    // bits away. Returns 0 or the errno.
    int begin(int dir_fd, const std::string& name, std::optional<mode_t> keep_mode, bool read_only);
    // Whether a part file is there (begun, not yet placed or dropped).
    bool active() const { return dir_fd_ >= 0; }
    // The part file's descriptor while it is open for writing.
    int fd() const { return fd_; }

    // Syncs and closes the part file. Returns 0 or the errno.
    int finish();
    // Gives the finished file the name `name` in its directory, replacing a
    // file of that name when `replace`, else failing with EEXIST when the
    // name is taken (the part file then stays, to be placed under another
    // name or dropped). Returns 0 or the errno.
    int place(const std::string& name, bool replace);
    // Removes the part file; what has the name stays.
    void drop();

  private:
    int fd_ = -1;
    int dir_fd_ = -1;
    int slot_ = -1;  // its entry in the list of unfinished files
    std::string part_;
};

// Writes `size` bytes at `data` under the host path `path`, whole: beside
// it, then renamed into place, replacing what had the name when `replace`,
// else failing with EEXIST when the name is taken. A symbolic link is
// followed (the file it names is replaced, the link stays); a path that
// names something other than a regular file (/dev/stderr, a FIFO) is
// written straight into. Returns 0 or the errno.
int write_whole_file(const std::string& path, const void* data, size_t size, bool replace);

// Writes the bus trace's text to `path` the same way (replacing what had
// the name); on failure false, with the reason in `error`.
bool write_trace_file(const pc::Trace& trace, const std::string& path, std::string* error);

// Removes the part files in directory `dir_fd` that their processes left
// behind (see above). Returns how many went.
int remove_stale_parts(int dir_fd);

// Removes the files being written beside their names (begun, not yet
// placed), for a process that is ending on a signal. Async-signal-safe.
void discard_unfinished_files();

}  // namespace host
