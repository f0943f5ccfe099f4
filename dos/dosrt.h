// The C runtime that the program links against, as a DOS compiler ships it:
// buffered files in text and binary mode, formatted output, console input,
// the near heap of the 64 KiB data segment, the far heap, the environment,
// exit and Ctrl-Break. Everything here is built on DOS and BIOS services
// (INT 21h, INT 15h, INT 1Ah, INT 2Fh) and the system timer's counter,
// reached through dos/pc.h as a DOS program reaches them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dos/types.h"

namespace dosrt {

// --- start-up ----------------------------------------------------------------
// The start-up code of an executable: takes the registers the loader set up
// (DS the data segment, ES the PSP, the near heap from SI up to DI, 0 for
// the top of the segment), sets up the heap, standard output and the clock,
// runs `main` with the environment and ends through exit with what it
// returns.
int start(const pc::Regs& entry, int argc, char** argv, int (*main)(int, char**, char**));
// Only the first part of start: for running pieces of a program.
void startup(const pc::Regs& entry);
// The start-up of an executable whose main is `Main`, as the loader calls it.
template <int (*Main)(int, char**, char**)>
int entry(const pc::Regs& registers, int argc, char** argv) {
    return start(registers, argc, argv, Main);
}

// --- files -------------------------------------------------------------------
// Names are DOS names ("SUB\\NAME.EXT"); modes are "r", "w", "a", each
// optionally with "t" (text, the default: "\n" is written as CR LF, CR LF or
// LF read back as "\n", Ctrl-Z ends the file) or "b" (bytes as they are) and
// "+" (update). A stream is a DOS handle with a 512-byte buffer; opening fails
// (nullptr) where DOS refuses the name or has no handle left. Using a stream
// that is not open is a MachineFault.
struct File;
File* fopen(const char* name, const char* mode);
int fclose(File* f);  // 0, or -1 when flushing failed
char* fgets(char* buf, int size, File* f);
int fgetc(File* f);  // -1 at the end
int fputc(int c, File* f);
int fputs(const char* s, File* f);
size_t fwrite(const void* data, size_t size, size_t count, File* f);
size_t fread(void* data, size_t size, size_t count, File* f);
int fprintf(File* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(File* f, const char* fmt, va_list ap);
int fflush(File* f);
int ferror(File* f);
int remove(const char* name);
// Standard output (DOS handle 1).
File* stdout_file();
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int puts(const char* s);

// --- console -----------------------------------------------------------------
// Reads one key without echo (INT 21h AH=07h): an extended key comes as 0,
// then its scan code on the next call. Waits (through the idle call) until a
// key is there.
int getch();
// A key is waiting (INT 21h AH=0Bh).
int kbhit();

// --- time --------------------------------------------------------------------
// Milliseconds since the program started, from the BIOS tick count and the
// system timer's counter within the tick.
uint32_t clock_ms();
// Busy wait asked for in time (INT 15h AH=86h).
void delay_us(uint32_t microseconds);
// The DOS idle call (INT 2Fh AX=1680h); every wait loop calls it on each turn.
void idle();

// --- memory ------------------------------------------------------------------
// The near heap lives in the data segment (first fit, a 4-byte header per
// block, blocks aligned to 16 bytes); malloc gives nullptr when a request does
// not fit, malloc(0) a smallest block. Freeing a pointer the heap did not hand
// out, or a heap whose headers were overwritten, is a MachineFault. The far
// heap is DOS memory (INT 21h AH=48h): farmalloc gives segment:0000 of a block
// of whole paragraphs, or nullptr.
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* p);
void* farmalloc(uint32_t size);
void farfree(void* p);
uint16_t data_segment();
// A pointer into the data segment as DS:offset, any other pointer into
// conventional memory as segment:offset with the offset below 16.
pc::FarPtr far_address(const void* p);
uint16_t near_offset(const void* p);  // offset within the data segment
void* near_ptr(uint16_t offset);

// --- process -----------------------------------------------------------------
// Flushes and closes every stream, then ends through INT 21h AH=4Ch (DOS
// throws pc::ProgramExit; see Dos::end_program for what it releases).
[[noreturn]] void exit(int status);
// Installs a Ctrl-Break handler on INT 23h: a handler that returns 0 ends the
// program, any other value lets it go on.
void ctrlbrk(int (*handler)());
// The environment strings, "NAME=value", ending with a null pointer.
char** environment();
// Interrupt vectors through DOS (INT 21h AH=35h / AH=25h).
pc::FarPtr getvect(uint8_t vector);
void setvect(uint8_t vector, pc::FarPtr handler);

}  // namespace dosrt
