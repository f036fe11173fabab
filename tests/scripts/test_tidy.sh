#!/usr/bin/env bash
# Which sources scripts/tidy checks, in a repository of the test's own with commits dated
# around a pause: the latest round's, those since a ref's merge-base, a header's includers,
# what isn't committed yet, and every source when the checks or the compile flags change.
# Usage: test_tidy.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/src/core" "$repo/src/platform/win" "$repo/server"
cp "$source_dir/scripts/tidy" "$repo/scripts/tidy"
cd "$repo"
git init -q
git config user.name test
git config user.email test@example.org

# commit MESSAGE HOURS: everything as it stands, committed HOURS after the first commit.
start=1700000000
commit() {
    local when=$((start + $2 * 3600))
    git add -A
    GIT_AUTHOR_DATE="@$when +0000" GIT_COMMITTER_DATE="@$when +0000" git commit -q -m "$1"
}
# expect WHAT ARGS...: the sources `scripts/tidy --list ARGS` names, one a line, sorted.
expect() {
    local want got
    want="$(tr ' ' '\n' <<<"$1" | grep . | sort | tr '\n' ' ')"
    shift
    got="$(scripts/tidy --list "$@" 2>/dev/null)" || fail "scripts/tidy --list $* failed"
    got="$(grep . <<<"$got" | sort | tr '\n' ' ' || true)"
    [ "$got" = "$want" ] || fail "scripts/tidy --list $*: got '$got', want '$want'"
}

echo 'add_library(x STATIC src/core/a.cpp)' >CMakeLists.txt
echo 'Checks: -*' >.clang-tidy
echo '#include "core/a.h"' >src/core/a.cpp
echo '#pragma once' >src/core/a.h
echo '#pragma once' >src/core/lonely.h
echo '#include "core/lonely.h"' >src/core/user.cpp
echo 'int b;' >src/core/b.cpp
echo '#include "core/lonely.h"' >src/platform/win/win_only.cpp
echo 'int d;' >server/d.cpp
echo 'notes' >README.md
all="server/d.cpp src/core/a.cpp src/core/b.cpp src/core/user.cpp "
commit "the first round" 0
echo 'int b2;' >>src/core/b.cpp
commit "the first round goes on" 1

# No pause on the line yet: every source (never the other systems' files).
expect "$all"

# A pause of a day, then a round: a source, a header without a .cpp of its own (its includers,
# but not another system's file) and a file that is no source.
echo '// 2' >>src/core/a.cpp
commit "the second round" 25
round_start="$(git rev-parse HEAD)"
echo '// 2' >>src/core/lonely.h
echo 'more' >>README.md
commit "the second round goes on" 26
expect "src/core/a.cpp src/core/user.cpp "

# Since a ref's merge-base: only what came after it.
expect "src/core/user.cpp " "$round_start"

# A header with its own .cpp brings in that one; a deleted source is not named.
echo '// 3' >>src/core/a.h
git rm -q src/core/b.cpp
commit "the second round ends" 27
expect "src/core/user.cpp src/core/a.cpp " "$round_start"
all="server/d.cpp src/core/a.cpp src/core/user.cpp "

# What isn't committed yet counts too.
echo '// 4' >>server/d.cpp
expect "server/d.cpp src/core/user.cpp src/core/a.cpp " "$round_start"
git checkout -q server/d.cpp

# A source added to the build changes no flag; a compile option does, and .clang-tidy does.
echo 'target_sources(x PRIVATE src/core/user.cpp)' >>CMakeLists.txt
commit "a source more" 28
expect "src/core/user.cpp src/core/a.cpp " "$round_start"
echo 'target_compile_options(x PRIVATE -Wall)' >>CMakeLists.txt
commit "a warning more" 29
expect "$all" HEAD~1
echo 'Checks: -*,bugprone-*' >.clang-tidy
commit "a check more" 30
expect "$all" HEAD~1

# After the next pause, the round is only what came after it.
echo '// 5' >>src/core/user.cpp
commit "the third round" 60
expect "src/core/user.cpp "

# Files named are checked as they are; a name that is neither a file nor a commit is refused.
expect "src/core/a.cpp " src/core/a.cpp
if scripts/tidy --list no-such-thing 2>/dev/null; then
    fail "a name that is neither a file nor a commit was taken"
fi
echo "ok"
