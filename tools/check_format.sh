#!/bin/sh
# clang-format (.clang-format, Debian's clang-format 14) over every tracked
# *.cpp and *.h: shows where a file differs from its formatted self and
# fails on any difference.
#   tools/check_format.sh
# To format the tree instead:
#   git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i
set -eu
cd "$(dirname "$0")/.."
if git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    echo "clang-format: no differences"
else
    echo "clang-format: differences above; format with: git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i"
    exit 1
fi
