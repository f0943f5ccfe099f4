#!/bin/sh
# Every writable global of the program's libraries is PROGRAM_STATE (put
# back at each start) or PROGRAM_CACHE (kept on purpose): a global in plain
# .data or .bss would keep what an earlier run left in it.
#   program_data_check.sh LIBRARY...
set -eu
found=$(for lib in "$@"; do
    objdump -t -C "$lib" | awk -v lib="$lib" '
        / O / && $4 ~ /^\.(data|bss|tdata|tbss)/ && $4 !~ /rel\.ro/ && $0 !~ /DW\.ref\./ {
            print lib ": " $0 }'
done)
if [ -n "$found" ]; then
    echo "program globals that are neither PROGRAM_STATE nor PROGRAM_CACHE:"
    echo "$found"
    exit 1
fi
echo "every writable program global is PROGRAM_STATE or PROGRAM_CACHE"
