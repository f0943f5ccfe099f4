// What writing a whole file (platform/host/whole_file.h) asks of the file
// system beneath it, which the native host (whole_file_native.cpp) and the
// page (platform/web/page_whole_file.cpp) each provide: the page's file
// system is the page's alone, with no other process to leave part files or
// to race a rename.
#pragma once

namespace host {

// Renames `from` to `to` in directory `dir` only where `to` is free: 0
// done, -1 refused (errno says why), 1 where the file system has no such
// rename (the caller looks before it renames).
int rename_where_free(int dir, const char* from, const char* to);
// Marks a part file as being written, until it is closed.
void lock_part(int fd);
// Takes away the stale part files in a directory, the first time a run
// saves there.
void remove_stale_parts_once(int dir_fd);

}  // namespace host
