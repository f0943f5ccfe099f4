// A path opened beneath a directory: `rel` may not lead out of `root` (a
// descriptor of the directory), by "..", an absolute name or a symbolic
// link; a link written as an absolute path to a place beneath the root is
// followed like a relative one. Natively the kernel sees to it (openat2,
// beneath.cpp); the page's file system has its own (platform/web).
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// openat(root, rel, flags, mode) kept beneath `root`; -1 with errno EXDEV
// for a path that leads out, ELOOP for too many links.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0);

}  // namespace host
