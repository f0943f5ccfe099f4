/*
 * Turns the environment variables of a run into a checked configuration, or into a refusal that
 * names the variable, the reason and what it accepts. read_run_config fetches the variables one
 * after another and hands the longer ones to a parser, which returns a value or puts its reason
 * into the error string. The order matters: the key script is judged against the input already
 * parsed, and sound devices and the display are asked about after the texts have been found sound.
 * The first refusal ends the reading, so a configuration comes out complete or not at all.
 */
#include "platform/host/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/message_text.h"
namespace host {

// These texts follow a reason and a semicolon in a refusal, so they start in lower case and have
// no full stop. The limits they name are repeated by hand from the parsers below: a change to one
// needs the other changed too.
const char* const kInputAccepts =
    "it takes mic, mic:NAME, monitor, monitor:NAME, list, file:PATH, tone:HZ[:LEVEL], "
    "sweep:HZ1:HZ2:SECONDS[:LEVEL], "
    "noise[:LEVEL], silence or demo, or two of them joined by | for left and right "
    "(LEVEL a fraction of full scale, 0 to 1)";
const char* const kVideoAccepts = "it takes window, fullscreen or none";
const char* const kScaleAccepts = "it takes integer or smooth";
const char* const kClockAccepts = "it takes realtime or fast";
const char* const kKeysAccepts =
    "it takes characters, {Enter} {Esc} {Space} {Backspace} {Tab} {Up} {Down} {Left} {Right} "
    "{F1}-{F10} {Ctrl-C}, {wait MS}, {shot}, {eof} (with a file input), {{ and }}";
const char* const kSbAccepts =
    "it takes BLASTER settings such as \"A220 I5 D1\": A base (hex, 100-3F0 in steps of 10), "
    "I interrupt (2-15), D DMA channel (0-3); H, T, P, M and E are accepted and have no effect";
const char* const kPasAccepts =
    "it takes settings such as \"A388 D1 I7 V1 T10\": A base (hex), D DMA channel (0-3, 5-7), "
    "I interrupt (2-15), V board version (0 original, 1-7 newer), T driver table entries "
    "(0-64), E and F feature probe bytes (hex), and the words NOCARD, NODRIVER and FAKE";
const char* const kTraceAccepts =
    "it takes the name of a file to write the bus trace to when the run ends, in a directory "
    "that exists and can be written";

// Used for text that came from the user or the host, so that messages show where a value begins
// and ends.
std::string quoted(const std::string& value) {
    return "\"" + pc::shown_value(value) + "\"";
}

// Only the message goes through one_line; the program's and the variable's names are put in as
// they are.
std::string refusal_line(const std::string& prog, const std::string& variable,
                         const std::string& message) {
    return prog + ": " + variable + ": " + pc::one_line(message);
}

namespace {

std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for a negative char, which a byte of UTF-8
    // can be.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Empty parts are kept: "440:" gives "440" and "", and an empty string gives one empty part. The
// callers count the parts, and number() then refuses an empty one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Runs of white space count as one separator and no empty word comes out, which is what lets
// parse_sb and parse_pas read the first character of each word unchecked.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The whole string must be the number: "440Hz" is refused because strtod stops before the end, and
// "inf" and "nan" because they are not finite.
std::optional<double> number(const std::string& s) {
    double v = 0;
    const char* end = s.data() + s.size();
    // strtod, held to what from_chars takes (no leading space or plus sign,
    // no hexadecimal): not every host's C++ library has from_chars for
    // doubles.
    if (s.empty() || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0])) ||
        s.find_first_of("xX") != std::string::npos)
        return std::nullopt;
    char* stop = nullptr;
    // strtod sets errno on a range error but does not clear it otherwise, so an old ERANGE would
    // make a plain "0" look like an underflow.
    errno = 0;
    v = std::strtod(s.c_str(), &stop);
    // Out of range: too large, or so small that nothing is left; a
    // subnormal value is a value.
    if (stop != end || !std::isfinite(v) || (errno == ERANGE && v == 0)) return std::nullopt;
    return v;
}

// from_chars takes a minus sign but no plus sign, leading space or 0x prefix. In base 16 "220"
// gives 544, while "0x220" stops at the x and is refused. Negative values do come through, so the
// callers check the lower bound as well.
std::optional<long> integer(const std::string& s, int base) {
    long v = 0;
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v, base);
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

// Reads one source, without any joining bar. For "tone:440:0.5" the head is "tone" and the rest
// "440:0.5", which splits into a frequency of 440 and a level of 0.5. On failure the reason is in
// *error and nothing is returned.
std::optional<SourceSpec> parse_source(const std::string& text, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<SourceSpec> {
        *error = why;
        return std::nullopt;
    };
    SourceSpec s;
    // Only the first colon separates, so a device name or a path may hold more of them. The head
    // is matched without regard to case; the rest keeps its case, since names and paths depend on
    // it.
    size_t colon = text.find(':');
    std::string head = lower(text.substr(0, colon));
    std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Tells "mic" from "mic:". The first leaves the name empty, which read_run_config takes as no
    // particular device; the second is an unfinished name and is refused.
    bool has_rest = colon != std::string::npos;

    // Sets the level of the source being built, or writes the reason itself. Callers therefore
    // return nullopt directly on false: going through fail would overwrite that reason.
    auto level_of = [&](const std::string& v, const char* what) -> bool {
        auto l = number(v);
        if (!l || *l < 0 || *l > 1) {
            *error = std::string("the level of ") + what + " must be a number from 0 to 1 (" +
                     quoted(v) + ")";
            return false;
        }
        s.level = *l;
        return true;
    };
    // Zero is refused along with negative values, and so is anything above 1e6. The output is
    // written only when the value is accepted.
    auto frequency = [&](const std::string& v, double* out) -> bool {
        auto f = number(v);
        if (!f || *f <= 0 || *f > 1e6) {
            *error = "a frequency must be a number of hertz above 0 (" + quoted(v) + ")";
            return false;
        }
        *out = *f;
        return true;
    };

    if (head == "mic") {
        s.kind = SourceSpec::Kind::Mic;
        if (has_rest && rest.empty()) return fail("mic: needs a device name");
        s.name = rest;
        return s;
    }
    if (head == "monitor") {
        s.kind = SourceSpec::Kind::Monitor;
        if (has_rest && rest.empty()) return fail("monitor: needs an output's name");
        s.name = rest;
        return s;
    }
    if (head == "file") {
        s.kind = SourceSpec::Kind::File;
        // A file has no default, so "file" and "file:" are refused alike.
        if (rest.empty()) return fail("file: needs a path");
        s.name = rest;
        return s;
    }
    if (head == "silence" || head == "demo") {
        if (has_rest) return fail(head + " takes no parameters");
        s.kind = head == "demo" ? SourceSpec::Kind::Demo : SourceSpec::Kind::Silence;
        return s;
    }
    if (head == "noise") {
        s.kind = SourceSpec::Kind::Noise;
        // Plain "noise" leaves the level as SourceSpec sets it; "noise:" has an empty level, which
        // is refused.
        if (has_rest && !level_of(rest, "noise")) return std::nullopt;
        return s;
    }
    if (head == "tone") {
        s.kind = SourceSpec::Kind::Tone;
        // "tone" alone has no parts and is answered with the usage, while "tone:" has one empty
        // part and is answered by the frequency check.
        auto p = has_rest ? split(rest, ':') : std::vector<std::string>{};
        if (p.empty() || p.size() > 2) return fail("tone takes tone:HZ or tone:HZ:LEVEL");
        if (!frequency(p[0], &s.hz1)) return std::nullopt;
        if (p.size() == 2 && !level_of(p[1], "tone")) return std::nullopt;
        return s;
    }
    if (head == "sweep") {
        s.kind = SourceSpec::Kind::Sweep;
        auto p = has_rest ? split(rest, ':') : std::vector<std::string>{};
        // The fourth part, the level, may be left out. No order is asked of the two frequencies,
        // so a sweep may run downwards.
        if (p.size() < 3 || p.size() > 4)
            return fail("sweep takes sweep:HZ1:HZ2:SECONDS or sweep:HZ1:HZ2:SECONDS:LEVEL");
        if (!frequency(p[0], &s.hz1) || !frequency(p[1], &s.hz2)) return std::nullopt;
        auto sec = number(p[2]);
        if (!sec || *sec <= 0 || *sec > 86400)
            return fail("the sweep time must be a number of seconds above 0 (" + quoted(p[2]) +
                        ")");
        s.seconds = *sec;
        if (p.size() == 4 && !level_of(p[3], "sweep")) return std::nullopt;
        return s;
    }
    return fail("unknown source " + quoted(text));
}

bool file_readable(const std::string& path, std::string* why) {
    // A stream (a FIFO, a pipe, "-" for standard input) is opened once, when
    // the run starts: a look at it now would eat its header.
    struct stat st;
    if (path == "-" || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) return true;
    return sound_file_decodes(path, why);
}

}  // namespace

// Finds out before the run whether the trace could be written at its end. The path is first
// followed to its real target, that is split into directory and name, and a file is then tried out
// in the directory. The trace file itself is neither created nor changed.
bool trace_file_writable(const std::string& path, std::string* error) {
    // The trace goes where the writer of whole files puts it: through a
    // link to the file it names; a regular file, or a new name, replaced by
    // a file written beside it; a stream or a terminal written straight into.
    std::string target = path;
    struct stat st;
    bool exists = false;
    // stat follows links, so from here on a link to an existing file is treated as that file. A
    // link that leads nowhere fails with ENOENT and is picked up by the lstat branch below.
    if (::stat(path.c_str(), &st) == 0) {
        exists = true;
        if (S_ISDIR(st.st_mode)) {
            *error = quoted(path) + " is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // Accepted without opening it: opening a FIFO to write waits for a reader, or fails at
            // once without one in nonblocking mode.
            if (S_ISFIFO(st.st_mode)) return true;
            // A terminal, or /dev/null; not a device that would fail the
            // writes (/dev/full) or one that is no place for text.
            struct stat null_st;
            // The device numbers are compared, not the paths, so another node or a link for the
            // null device is accepted as well.
            if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 &&
                st.st_rdev == null_st.st_rdev)
                return true;
            // Only a character device is opened, because isatty needs a descriptor. O_NONBLOCK
            // keeps the open from waiting on a line that is not ready, and O_NOCTTY keeps the
            // terminal from becoming the controlling one of this process. Other kinds, such as
            // sockets and block devices, keep -1 and are refused.
            const int fd = S_ISCHR(st.st_mode)
                               ? ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                               : -1;
            const bool terminal = fd >= 0 && ::isatty(fd);
            if (fd >= 0) ::close(fd);
            if (terminal) return true;
            *error = quoted(path) +
                     " is a device that does not take the trace (a terminal, /dev/null or a FIFO "
                     "does)";
            return false;
        }
        // The new file has to be made beside the real one, not beside the link. With a null buffer
        // realpath allocates the result, hence the free; if it fails, the path is used as given.
        char* real = ::realpath(path.c_str(), nullptr);
        if (real) {
            target = real;
            std::free(real);
        }
    } else if (errno == ENAMETOOLONG) {
        *error = "the name " + quoted(path) + " is too long";
        return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        *error = quoted(path) + ": " + std::strerror(errno);
        return false;
    } else if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to nothing yet: the file is made where it leads.
        char to[PATH_MAX];
        // readlink writes no terminating zero, so the returned length sets the end of the string.
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
        if (n > 0) {
            target.assign(to, size_t(n));
            const size_t at = path.rfind('/');
            // A relative link counts from the directory the link is in: "out/log" pointing to
            // "new" means "out/new". An absolute target is taken as it stands.
            if (target[0] != '/' && at != std::string::npos)
                target = path.substr(0, at + 1) + target;
        }
    }
    // "trace.txt" gives ".", "/trace.txt" gives "/" and "a/b/trace.txt" gives "a/b". The root is a
    // case of its own because cutting at position 0 would leave an empty directory.
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // An empty name comes from a path that ends in a slash and does not exist yet, such as
    // "logs/".
    if (name.empty() || name == "." || name == "..") {
        *error = quoted(path) + " is a directory";
        return false;
    }
    // This overwrites st, so what was learned about the path itself is kept in exists for the
    // check after the probe.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "no directory " + quoted(dir) + " for " + quoted(path);
        return false;
    }
    // The file beside the name is made now, a byte written and taken away
    // again. That finds what a look at the modes would not: a name too long
    // for it, a file system that is read-only or full, a quota. (Its name
    // has the shape of the writer's, with a serial of its own.)
    const std::string stem = dir + "/." + name + "." + std::to_string(::getpid()) + "-";
    // For "/tmp/t.log" and process 42 the first name tried is "/tmp/.t.log.42-0.part". O_EXCL
    // makes the open fail rather than touch a file that is already there, and the next serial is
    // then tried, up to 100 of them. Any other error would meet the next name too, so it ends the
    // loop.
    int fd = -1;
    std::string probe;
    for (int n = 0; fd < 0 && n < 100; ++n) {
        probe = stem;
        probe += std::to_string(n);
        probe += ".part";
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    bool ok = fd >= 0;
    // Kept at once, before a later call can change errno. It has a meaning only when the open
    // failed.
    int why = errno;
    if (ok) {
        const char byte = '\n';
        ok = ::write(fd, &byte, 1) == 1;
        why = errno;
        // Some file systems report a full disk or a quota only when the file is closed. If the
        // write had failed already, its error is the one that is kept.
        if (::close(fd) != 0 && ok) {
            ok = false;
            why = errno;
        }
        ::unlink(probe.c_str());
    }
    // A file that may be written in a directory where nothing may be made
    // is written in place.
    if (!ok && exists && (why == EACCES || why == EPERM) && ::access(target.c_str(), W_OK) == 0)
        return true;
    if (!ok) {
        *error = why == ENAMETOOLONG ? "the name " + quoted(path) + " is too long"
                                     : "no file can be made in " + quoted(dir) + " for " +
                                           quoted(path) + ": " + std::strerror(why);
        return false;
    }
    return true;
}

// One source fills the left side and leaves the right unset; two joined sources fill both. Each
// bar is tried as the joint from left to right, then the whole text as one source. So
// "tone:440|file:a|b.wav" joins at the first bar and keeps the second in the path.
std::optional<InputSpec> parse_input(const std::string& text, std::string* error) {
    std::string err;
    InputSpec in;
    // "|" joins two sources only where both sides are sources, so that a
    // path may hold one (file:a|b.wav).
    for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', bar + 1)) {
        std::string e1, e2;
        auto l = parse_source(text.substr(0, bar), &e1);
        auto r = l ? parse_source(text.substr(bar + 1), &e2) : std::nullopt;
        if (l && r) {
            in.left = *l;
            in.right = *r;
            return in;
        }
    }
    // Reached when no bar has a source on both sides. "file:a|b.wav" ends here, since "b.wav" is
    // no source of its own.
    if (auto whole = parse_source(text, &err)) {
        in.left = *whole;
        return in;
    }
    // From here on the text is refused, and what remains is to say which part is at fault. Without
    // a bar it is the reason the whole text gave.
    size_t bar = text.find('|');
    if (bar == std::string::npos) {
        *error = err;
        return std::nullopt;
    }
    std::string a = text.substr(0, bar), b = text.substr(bar + 1);
    if (b.find('|') != std::string::npos) {
        *error = "more than two sources joined by |";
        return std::nullopt;
    }
    auto l = parse_source(a, &err);
    if (!l) {
        *error = "left side: " + err;
        return std::nullopt;
    }
    // Parsed again for its reason alone. The left side is good here, so the right side must fail:
    // otherwise the loop above would have returned the pair at this same bar.
    parse_source(b, &err);
    *error = "right side: " + err;
    return std::nullopt;
}

// Settings may come in any order and case, and those left out keep the defaults of
// SoundBlasterConfig. The first bad word refuses the whole text.
std::optional<pc::SoundBlasterConfig> parse_sb(const std::string& text, std::string* error) {
    pc::SoundBlasterConfig c;
    std::string seen;
    for (const std::string& w : words(text)) {
        char key = char(std::toupper(static_cast<unsigned char>(w[0])));
        std::string v = w.substr(1);
        // Keys are compared in upper case, so "a220 A240" counts as a repeat rather than the later
        // one winning.
        if (seen.find(key) != std::string::npos) {
            *error = quoted(std::string(1, key)) + " is given twice";
            return std::nullopt;
        }
        seen += key;
        std::optional<long> n;
        switch (key) {
            case 'A':
                n = integer(v, 16);
                // The base is read as hexadecimal: "A220" gives 0x220, which is a multiple of
                // 0x10, while "A225" is refused. A lone "A" leaves an empty value, which integer()
                // refuses.
                if (!n || *n < 0x100 || *n > 0x3F0 || *n % 0x10 != 0) {
                    *error = "bad base " + quoted(w);
                    return std::nullopt;
                }
                c.base = uint16_t(*n);
                break;
            case 'I':
                n = integer(v, 10);
                if (!n || *n < 2 || *n > 15) {
                    *error = "bad interrupt " + quoted(w);
                    return std::nullopt;
                }
                c.irq = uint8_t(*n);
                break;
            case 'D':
                n = integer(v, 10);
                if (!n || *n < 0 || *n > 3) {
                    *error = "bad DMA channel " + quoted(w);
                    return std::nullopt;
                }
                c.dma = uint8_t(*n);
                break;
            case 'H':
            case 'T':
                // The 16-bit channel and the card type of newer cards: this
                // card records 8-bit only, so they change nothing.
                if (!integer(v, 10)) {
                    *error = "bad setting " + quoted(w);
                    return std::nullopt;
                }
                break;
            // The value must be hexadecimal, but is not kept.
            case 'P':
            case 'M':
            case 'E':
                if (!integer(v, 16)) {
                    *error = "bad setting " + quoted(w);
                    return std::nullopt;
                }
                break;
            default:
                *error = "unknown setting " + quoted(w);
                return std::nullopt;
        }
    }
    return c;
}

// Works like parse_sb, with three whole words besides the lettered settings. Those words are not
// entered in seen, so repeating one is harmless.
std::optional<pc::PasConfig> parse_pas(const std::string& text, std::string* error) {
    pc::PasConfig c;
    std::string seen;
    for (const std::string& w : words(text)) {
        // The words are looked for before the letters: "FAKE" would otherwise be read as setting F
        // with the value "AKE" and be refused.
        std::string word = lower(w);
        if (word == "nocard") {
            c.card_present = false;
            continue;
        }
        if (word == "nodriver") {
            c.driver_present = false;
            continue;
        }
        if (word == "fake") {
            c.version_writable = true;
            continue;
        }
        char key = char(std::toupper(static_cast<unsigned char>(w[0])));
        std::string v = w.substr(1);
        if (seen.find(key) != std::string::npos) {
            *error = quoted(std::string(1, key)) + " is given twice";
            return std::nullopt;
        }
        seen += key;
        std::optional<long> n;
        // Writes the reason and returns nullopt, so that a check in the switch can refuse in one
        // statement.
        auto bad = [&](const char* what) {
            *error = std::string("bad ") + what + " " + quoted(w);
            return std::nullopt;
        };
        switch (key) {
            case 'A':
                n = integer(v, 16);
                if (!n || *n <= 0 || *n > 0xFFFF) return bad("base");
                c.base = uint16_t(*n);
                break;
            case 'D':
                n = integer(v, 10);
                // Channel 4 is left out because on a PC it links the two DMA controllers and
                // serves no card.
                if (!n || *n < 0 || *n > 7 || *n == 4) return bad("DMA channel");
                c.dma = uint8_t(*n);
                break;
            case 'I':
                n = integer(v, 10);
                if (!n || *n < 2 || *n > 15) return bad("interrupt");
                c.irq = uint8_t(*n);
                break;
            case 'V':
                n = integer(v, 10);
                if (!n || *n < 0 || *n > 7) return bad("board version");
                c.board_version = uint8_t(*n);
                break;
            case 'T':
                n = integer(v, 10);
                if (!n || *n < 0 || *n > 64) return bad("driver table size");
                c.driver_table_entries = uint16_t(*n);
                break;
            case 'E':
                n = integer(v, 16);
                if (!n || *n < 0 || *n > 0xFF) return bad("feature probe byte");
                c.feature_ef8b = uint8_t(*n);
                break;
            case 'F':
                n = integer(v, 16);
                if (!n || *n < 0 || *n > 0xFF) return bad("feature probe byte");
                c.feature_ff8b = uint8_t(*n);
                break;
            default:
                *error = "unknown setting " + quoted(w);
                return std::nullopt;
        }
    }
    return c;
}

// The result holds either a configuration or an error. Variables that are not set leave the
// defaults of RunConfig, except for the input and the video mode, which are then chosen by what
// the host has.
ConfigResult read_run_config(const Environment& env, const HostProbe& probe) {
    ConfigResult result;
    // Joins the reason and the accepted values as "unknown clock "x"; it takes realtime or fast",
    // and returns the result so that a caller can refuse in one statement.
    auto refuse = [&](const char* variable, const std::string& what, const char* accepts) {
        result.error = ConfigError{variable, what + "; " + accepts};
        return result;
    };
    // A variable set to the empty string counts as not set.
    auto value = [&](const char* name) -> std::optional<std::string> {
        const char* v = env(name);
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    RunConfig cfg;
    std::string err;

    auto input_text = value("FREQTIDE_INPUT");
    // Handled before parse_input, which knows no source called list. Silence stands in as the
    // source because it needs no device, and the device checks further down are passed over.
    if (input_text && lower(*input_text) == "list") {
        cfg.list_devices = true;
        cfg.input.left.kind = SourceSpec::Kind::Silence;
    } else if (input_text) {
        auto in = parse_input(*input_text, &err);
        if (!in) return refuse("FREQTIDE_INPUT", err, kInputAccepts);
        cfg.input = *in;
        // The right side is null when there is one source, and the loop steps over it. A file that
        // cannot be read is thus refused here, not once the run has started.
        for (const SourceSpec* s :
             {&cfg.input.left, cfg.input.right ? &*cfg.input.right : nullptr}) {
            if (s && s->kind == SourceSpec::Kind::File && !file_readable(s->name, &err))
                return refuse("FREQTIDE_INPUT", "cannot read " + quoted(s->name) + ": " + err,
                              kInputAccepts);
        }
    }

    // Held apart from cfg until the display has been asked about, since a mode that was requested
    // and one that was not are treated differently there.
    std::optional<VideoMode> video;
    if (auto v = value("FREQTIDE_VIDEO")) {
        std::string l = lower(*v);
        if (l == "window")
            video = VideoMode::Window;
        else if (l == "fullscreen")
            video = VideoMode::Fullscreen;
        else if (l == "none")
            video = VideoMode::None;
        else
            return refuse("FREQTIDE_VIDEO", "unknown video mode " + quoted(*v), kVideoAccepts);
    }

    if (auto v = value("FREQTIDE_SCALE")) {
        std::string l = lower(*v);
        if (l == "integer")
            cfg.scale = ScaleMode::Integer;
        else if (l == "smooth")
            cfg.scale = ScaleMode::Smooth;
        else
            return refuse("FREQTIDE_SCALE", "unknown scaling " + quoted(*v), kScaleAccepts);
    }

    if (auto v = value("FREQTIDE_CLOCK")) {
        std::string l = lower(*v);
        if (l == "realtime")
            cfg.clock = pc::ClockMode::Realtime;
        else if (l == "fast")
            cfg.clock = pc::ClockMode::Fast;
        else
            return refuse("FREQTIDE_CLOCK", "unknown clock " + quoted(*v), kClockAccepts);
    }

    // Must come after the input has been parsed: a script with {eof} is accepted only if the left
    // or the right source is a file, as it would otherwise wait for an end that does not come.
    if (auto v = value("FREQTIDE_KEYS")) {
        auto keys = pc::parse_key_script(*v, &err);
        if (!keys) return refuse("FREQTIDE_KEYS", err, kKeysAccepts);
        cfg.keys = std::move(*keys);
        auto is_file = [](const SourceSpec& src) { return src.kind == SourceSpec::Kind::File; };
        bool file_input = is_file(cfg.input.left) || (cfg.input.right && is_file(*cfg.input.right));
        for (const pc::ScriptKey& k : cfg.keys)
            if (k.kind == pc::ScriptKey::Kind::EndOfInput && !file_input)
                return refuse("FREQTIDE_KEYS",
                              "{eof} waits for the end of a file, and FREQTIDE_INPUT names none",
                              kKeysAccepts);
    }

    if (auto v = value("FREQTIDE_SB")) {
        auto sb = parse_sb(*v, &err);
        if (!sb) return refuse("FREQTIDE_SB", err, kSbAccepts);
        cfg.sb = *sb;
    }

    if (auto v = value("FREQTIDE_PAS")) {
        auto pas = parse_pas(*v, &err);
        if (!pas) return refuse("FREQTIDE_PAS", err, kPasAccepts);
        cfg.pas = *pas;
    }

    if (auto v = value("FREQTIDE_TRACE")) {
        if (!trace_file_writable(*v, &err)) return refuse("FREQTIDE_TRACE", err, kTraceAccepts);
        // The path is stored as it was given, not as the check resolved it.
        cfg.trace_file = *v;
    }

    // Now the values that depend on what the host has.
    if (input_text && !cfg.list_devices) {
        // Names are compared exactly, case included. A source without a name passes as soon as the
        // host has at least one device of its kind.
        for (const SourceSpec* s :
             {&cfg.input.left, cfg.input.right ? &*cfg.input.right : nullptr}) {
            if (!s || (s->kind != SourceSpec::Kind::Mic && s->kind != SourceSpec::Kind::Monitor))
                continue;
            const bool mic = s->kind == SourceSpec::Kind::Mic;
            // The outputs probe may be left unset, which counts as a host without outputs.
            // capture_devices is called unchecked and must be set.
            std::vector<std::string> names =
                mic ? probe.capture_devices()
                    : (probe.outputs ? probe.outputs() : std::vector<std::string>{});
            if (names.empty())
                return refuse("FREQTIDE_INPUT",
                              mic ? "the host has no audio capture device"
                                  : "the host has no output whose sound can be recorded",
                              kInputAccepts);
            if (!s->name.empty() && std::find(names.begin(), names.end(), s->name) == names.end()) {
                std::string known;
                // The list names microphones and monitors alike, in the form the variable takes,
                // so that an entry can be copied from the message.
                for (const std::string& d : device_list(probe))
                    known += (known.empty() ? "" : ", ") + d;
                return refuse("FREQTIDE_INPUT",
                              std::string(mic ? "no capture device" : "no output") + " is named " +
                                  quoted(s->name) + " (the host has " + known + ")",
                              kInputAccepts);
            }
        }
    } else if (cfg.list_devices) {
    } else if (!probe.capture_devices().empty()) {
        cfg.input.left.kind = SourceSpec::Kind::Mic;
    } else {
        // Only an input that was not set falls back to the demo, with a note to say so; a
        // microphone asked for by name or by "mic" is refused above when there is none.
        cfg.input.left.kind = SourceSpec::Kind::Demo;
        cfg.note =
            "no audio capture device: playing the demo signal (set FREQTIDE_INPUT to choose)";
    }

    // A window or full screen that was asked for is refused without a display, while an unset
    // variable quietly falls back to none. The flag marks that fallback alone, so it is not set
    // when "none" was requested.
    if (video) {
        if (*video != VideoMode::None && !probe.display_reachable())
            return refuse("FREQTIDE_VIDEO",
                          "no display can be reached for " + quoted(*value("FREQTIDE_VIDEO")) +
                              " (DISPLAY or WAYLAND_DISPLAY)",
                          kVideoAccepts);
        cfg.video = *video;
    } else {
        cfg.video = probe.display_reachable() ? VideoMode::Window : VideoMode::None;
        cfg.headless_for_want_of_display = cfg.video == VideoMode::None;
    }

    result.config = std::move(cfg);
    return result;
}

// The entries can be given to FREQTIDE_INPUT as they are. Capture devices with an empty name are
// passed over, since "mic:" would be refused.
std::vector<std::string> device_list(const HostProbe& probe) {
    std::vector<std::string> lines;
    for (const std::string& d : probe.capture_devices())
        if (!d.empty()) lines.push_back("mic:" + d);
    if (probe.outputs)
        for (const std::string& o : probe.outputs()) lines.push_back("monitor:" + o);
    return lines;
}

// Maps an output's name to that of the capture device that records its sound: "Speakers" gives
// "Monitor of Speakers".
std::string monitor_device(const std::string& output) {
    return "Monitor of " + output;
}

}  // namespace host
