// DOS: INT 21h (files on a drive, console, vectors, memory, the
// environment, exit), the Ctrl-Break interrupt 23h, the multiplex interrupt
// 2Fh with the idle call AX=1680h, and the BIOS wait INT 15h AH=86h.
//
// INT 21h functions: 02h, 09h console output; 07h, 08h console input without
// echo (an extended key as 0, then its scan code); 0Bh key waiting; 25h, 35h
// vectors; 2Ch time of day; 30h version; 3Ch create; 3Dh open; 3Eh close;
// 3Fh read; 40h write (CX=0 truncates); 41h delete; 42h seek; 56h rename;
// 48h, 49h, 4Ah memory (a chain of memory control blocks in the far heap
// area); 4Ch exit; 62h PSP. Errors set carry with AX = the DOS error code
// (platform/drive.h).
//
// The pieces: names (dos_names.h), handles and files (dos_files.h), the
// console (dos_console.h), memory, environment and PSP (dos_memory.h). The
// files are on a drive (drive.h) that the board hands DOS; the host's is a
// directory (platform/host/posix_drive.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive.h"
#include "platform/machine.h"

namespace pc {

class Keyboard;

struct DosConfig {
    // The drive DOS's files are on; without one, every name is error 3.
    std::shared_ptr<Drive> drive;
    // The host directory of the drive the board makes when `drive` is
    // empty ("" = the process's).
    std::string current_directory;
    // Environment strings "NAME=value" handed to the program. Strings that
    // do not fit the 2 KiB environment block are left out.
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
    // The time of day (INT 21h AH=2Ch) at power-on, in milliseconds after
    // midnight; it then runs with the virtual clock.
    uint32_t time_of_day_at_start_ms = 0;
    // Bytes that writes may still add to files before the disk is full
    // (a write then transfers fewer bytes than asked, as DOS does); -1 for
    // no limit.
    int64_t disk_free_bytes = -1;
};

class Dos : public Device {
  public:
    // Reads keys through INT 16h; asks `keyboard` about breaks and whether
    // keys can still come. Plugs itself into the machine as its DOS.
    Dos(Machine& m, DosConfig config, Keyboard& keyboard);
    ~Dos() override;
    const char* name() const override { return "DOS"; }
    // Closes every file, empties the far heap and puts the vectors back.
    void reset() override;
    // The program ends (INT 21h AH=4Ch, or a break that terminates): DOS
    // closes its files, frees its memory blocks and reopens the standard
    // handles for the next program, so that another program can run on the
    // same machine. Called by DOS itself at
    // the exit call; call it after a program's main returned without one.
    void end_program();
    const DosConfig& config() const;
    // Text written to standard output (handle 1) goes here; the host sets
    // it to the terminal. CR LF is passed on as LF. Without a sink the text
    // goes to the process's standard output.
    void set_stdout_sink(std::function<void(const char*, size_t)> sink);
    // The application title a program sets through INT 2Fh AX=168Eh DX=0
    // (ES:DI an ASCIZ string, as under a multitasking DOS host); without a
    // sink nobody answers the call.
    void set_title_sink(std::function<void(const std::string&)> sink);
    // Where a DOS name is on the drive (Drive::where): the existing entry
    // matched without regard to case, else the name as typed (creating and
    // opening find the same file). Empty when the name is refused (a drive
    // prefix, a device) or a directory on the way is missing.
    std::string host_path_for_create(const std::string& dos_name) const;
    std::string host_path_for_open(const std::string& dos_name) const;

    // Virtual time at which the program started (power-on or reset).
    Ticks program_start() const;
    // The registers the program starts with, as the loader sets them up
    // for an executable: DS its data segment, ES its PSP, and the near heap
    // between SI (the end of its static data) and DI (its stack; 0 for the
    // top of the segment).
    Regs entry_registers() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pc
