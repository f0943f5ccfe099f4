// DOS: INT 21h (files with the DOS-name-to-host-path mapping, console,
// vectors, memory, the environment, exit), the Ctrl-Break interrupt 23h, the
// multiplex interrupt 2Fh with the idle call AX=1680h, and the BIOS wait
// INT 15h AH=86h. Also holds the state of the program's C runtime
// (platform/dosrt.h): its near heap in the data segment and its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace pc {

struct DosConfig {
    // Host directory that DOS names are relative to ("" = the process's).
    std::string current_directory;
    // Environment strings "NAME=value" handed to the program.
    std::vector<std::string> environment;
    // The program's data segment and the size of its near heap in bytes
    // (tests make it small to make allocation fail).
    uint16_t data_segment = layout::kDefaultDataSeg;
    uint16_t near_heap_start = 0x0100;  // first offset the heap may use
    uint32_t near_heap_bytes = 0xFE00;
    // The far heap: paragraphs from `far_heap_segment` up to (not including)
    // `far_heap_end`.
    uint16_t far_heap_segment = layout::kDefaultFarHeapSeg;
    uint16_t far_heap_end = layout::kFarHeapEndSeg;
};

class Dos : public Device {
public:
    Dos(Machine& m, DosConfig config);
    ~Dos() override;
    const char* name() const override { return "DOS"; }
    const DosConfig& config() const;
    // Text written to standard output (handle 1) goes here; the host sets
    // it to the terminal. CR LF is passed on as LF.
    void set_stdout_sink(std::function<void(const char*, size_t)> sink);
    // The host path that a DOS name maps to for creating (as given) or for
    // opening an existing file (matched without regard to case). Empty when
    // the name is refused (a drive prefix).
    std::string host_path_for_create(const std::string& dos_name) const;
    std::string host_path_for_open(const std::string& dos_name) const;
};

}  // namespace pc
