// DOS names: a name as a program gives it (backslash or slash between
// components) read against a drive. Names are relative to the current
// directory, which is also the drive's root (a leading backslash means the
// current directory, ".." cannot climb above it); a drive prefix or any
// other colon is refused (error 3), as are the characters no DOS name
// holds. Each component finds an existing entry without regard to case:
// the exact spelling first, else the first in byte order; a new file takes
// the name as typed. NUL, CON, PRN, AUX, COM1-COM4, LPT1-LPT3 and CLOCK$
// (any case, any extension) are devices in every directory that is there;
// behind one that is not, the name is error 3.
#pragma once

#include <cstdint>
#include <string>

#include "platform/drive.h"

namespace pc {

enum class DosDevice {
    None,
    Console,     // CON
    Null,        // NUL: takes every write, reads as empty
    Unattached,  // PRN, AUX, COMn, LPTn, CLOCK$: nothing attached
};

// A DOS name resolved on a drive: the path on the drive of the entry that
// is there (its spelling there) or of a new one (as typed), or the DOS
// error that refuses it; or a device.
struct DosName {
    std::string path;
    uint16_t error = 0;  // kFileNotFound: the directories are there, the entry is not
    bool exists = false;
    DosDevice device = DosDevice::None;
};

// `drive` may be null: no drive, every name is error 3.
DosName resolve_dos_name(const Drive* drive, const std::string& dos_name);

// Equal but for the case of ASCII letters.
bool same_nocase(const std::string& a, const std::string& b);

}  // namespace pc
