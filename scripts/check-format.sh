#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it (make format fixes it).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
