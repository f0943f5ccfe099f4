#include "platform/dos_names.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

namespace pc {

namespace {

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// The entry of directory `dir` that a DOS name component stands for: the
// exact name if it is there, else the first (in byte order) that differs
// only in case.
std::optional<std::string> match_entry(const Drive& drive, const std::string& dir,
                                       const std::string& name, bool want_dir) {
    auto fits = [&](const std::string& n) {
        Drive::Entry e = drive.entry(dir, n);
        return want_dir ? e == Drive::Entry::Directory : e != Drive::Entry::Missing;
    };
    if (fits(name)) return name;
    std::optional<std::string> best;
    for (const std::string& n : drive.list(dir)) {
        if (!same_nocase(n, name) || (best && n >= *best) || !fits(n)) continue;
        best = n;
    }
    return best;
}

// DOS devices: the name before any extension, in any directory.
DosDevice device_for(const std::string& component) {
    std::string stem = component.substr(0, component.find('.'));
    static const char* const kUnattached[] = {"PRN",  "AUX",  "COM1", "COM2", "COM3",
                                              "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    if (same_nocase(stem, "NUL")) return DosDevice::Null;
    if (same_nocase(stem, "CON")) return DosDevice::Console;
    for (const char* d : kUnattached)
        if (same_nocase(stem, d)) return DosDevice::Unattached;
    return DosDevice::None;
}

// Characters no DOS name component may hold.
bool valid_component(const std::string& c) {
    for (unsigned char ch : c)
        if (ch < 0x20 || std::strchr("\"*<>?|", ch)) return false;
    return true;
}

}  // namespace

bool same_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

DosName resolve_dos_name(const Drive* drive, const std::string& dos_name) {
    if (dos_name.find(':') != std::string::npos) return {"", kPathNotFound};  // no drives here
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= dos_name.size()) {
        size_t j = dos_name.find_first_of("\\/", i);
        if (j == std::string::npos) j = dos_name.size();
        std::string c = dos_name.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // The current directory is the root of the drive.
            if (parts.empty()) return {"", kPathNotFound};
            parts.pop_back();
            continue;
        }
        if (!valid_component(c)) return {"", kPathNotFound};
        parts.push_back(c);
    }
    if (parts.empty() || !drive || !drive->present()) return {"", kPathNotFound};
    std::string path;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        auto m = match_entry(*drive, path, parts[k], true);
        if (!m) return {"", kPathNotFound};
        path = join(path, *m);
    }
    // A device is in every directory, but only in one that is there.
    if (DosDevice dev = device_for(parts.back()); dev != DosDevice::None) {
        DosName r;
        r.device = dev;
        return r;
    }
    const std::string& last = parts.back();
    auto m = match_entry(*drive, path, last, false);
    DosName r;
    r.path = join(path, m ? *m : last);
    r.exists = m.has_value();
    if (!m) r.error = kFileNotFound;
    return r;
}

}  // namespace pc
