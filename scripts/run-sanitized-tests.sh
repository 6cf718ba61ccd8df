#!/usr/bin/env bash
# The sanitizers' part of the test command on its own (scripts/run-tests.sh runs it among the rest): the
# threaded tests with ThreadSanitizer (build-tsan/), then the unit and integration tests, the fuzz targets'
# regression inputs and one end-to-end scenario with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-san/). See scripts/test-steps.sh for each step; it installs nothing itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/lib/steps.sh"
steps="$root/scripts/test-steps.sh"

# Races first: the smaller build, and a report here says the most about a failure anywhere else.
step "build: TSan, threaded tests" bash "$steps" build-tsan
step "tests: threaded, TSan" bash "$steps" test-tsan
step "build: ASan+UBSan, -O1" bash "$steps" build-sanitized
step "tests: unit and integration, ASan+UBSan" bash "$steps" test-sanitized
step "tests: update scenario, ASan+UBSan" bash "$steps" test-e2e-sanitized
