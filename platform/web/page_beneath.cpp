// The page's lookup beneath a directory (platform/host/beneath.h): its
// file system holds the program's files only and no link that leads out,
// so refusing ".." and an absolute name is enough.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "platform/host/beneath.h"

namespace host {

int open_beneath(int root, const std::string& rel, int flags, mode_t mode) {
    const std::string r = "/" + rel + "/";
    if (!rel.empty() && (rel[0] == '/' || r.find("/../") != std::string::npos)) {
        errno = EXDEV;
        return -1;
    }
    return ::openat(root, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC, mode);
}

}  // namespace host
