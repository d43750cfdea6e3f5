#!/usr/bin/env bash
# Fails when a C++ source in the tree differs from what the project's .clang-format makes of it.
# Usage: bash scripts/check-format.sh        (bash scripts/check-format.sh --fix rewrites them)
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--fix" ]]; then
    clang-format -i "${files[@]}"
else
    clang-format --dry-run --Werror "${files[@]}"
fi
