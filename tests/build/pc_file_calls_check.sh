#!/bin/sh
# The emulated PC (platform/, the pc library) reaches host files only
# through its drive: none of its objects calls the C library's file-system
# functions (open, openat2 through syscall, rename, fsync, ...); those are
# the host's (platform/host/posix_drive.cpp).
#   pc_file_calls_check.sh LIBRARY...
set -eu
calls='open open64 openat openat64 creat close close_range read pread pread64 write pwrite pwrite64
lseek lseek64 fsync fdatasync sync syncfs ftruncate ftruncate64 truncate rename renameat renameat2
unlink unlinkat link linkat symlink symlinkat readlink readlinkat mkdir mkdirat rmdir mknod mknodat
stat stat64 lstat lstat64 fstat fstat64 fstatat fstatat64 statx __xstat __lxstat __fxstat
__fxstatat opendir fdopendir readdir readdir64 closedir scandir flock fcntl fcntl64 chmod fchmod
fchmodat chown fchown access faccessat realpath getcwd chdir fchdir dup dup2 dup3 syscall'
found=$(for lib in "$@"; do
    nm -u --format=just-symbols "$lib" | sed 's/@.*//' | sort -u | while read -r sym; do
        for c in $calls; do
            if [ "$sym" = "$c" ]; then echo "$lib: $sym"; fi
        done
    done
done)
if [ -n "$found" ]; then
    echo "the pc library makes file-system calls:"
    echo "$found"
    exit 1
fi
echo "the pc library makes no file-system call"
