#!/usr/bin/env bash
# Fails when a tracked .cpp or .h file differs from the repo's .clang-format (clang-format -i FILE fixes it).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 -r -n 50 -P 2 clang-format --dry-run -Werror
echo "format-check: $(git ls-files '*.cpp' '*.h' | wc -l) files match .clang-format"
