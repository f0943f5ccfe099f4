// The page's part of writing whole files (platform/host/whole_file_system.h):
// the page's file system is its own, with no other process in it, so there
// is nothing to lock and no stale part file of another run.
#include "platform/host/whole_file.h"
#include "platform/host/whole_file_system.h"

namespace host {

int rename_where_free(int, const char*, const char*) {
    return 1;
}

void lock_part(int) {}

void remove_stale_parts_once(int) {}

int remove_stale_parts(int) {
    return 0;
}

}  // namespace host
