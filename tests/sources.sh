#!/bin/sh
# Every test source in tests/unit and tests/e2e is named in
# tests/CMakeLists.txt, so that a new file cannot go unbuilt and its tests
# unrun.
#
#   sources.sh TESTS-DIRECTORY
set -u
cd "$1" || exit 1
status=0
for f in unit/*.cpp e2e/*.cpp e2e/*/*.cpp; do
    if ! grep -Eq "(^|[ (])$f([ )]|$)" CMakeLists.txt; then
        echo "$f is not named in tests/CMakeLists.txt" >&2
        status=1
    fi
done
exit $status
