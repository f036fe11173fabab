#!/usr/bin/env bash
# scripts/models against a local HTTP server that serves byte ranges: a fresh download, a
# resumed one, a file that isn't the pinned one, a missing file and an unreachable host.
# Usage: test_models.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/www/org/repo" "$work/models"
head -c 3000000 /dev/urandom >"$work/www/org/repo/model.gguf"
head -c 1000 /dev/urandom >"$work/www/org/repo/other.gguf"
sha="$(sha256sum "$work/www/org/repo/model.gguf" | cut -c1-64)"
cat >"$work/server.py" <<'PY'
# Serves a folder with byte ranges and logs each request's Range header.
import http.server, os, re, sys
root, port_file, log = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        rng = self.headers.get("Range")
        with open(log, "a") as f:
            f.write(f"{self.path} {rng}\n")
        start = 0
        m = re.match(r"bytes=(\d+)-", rng or "")
        if m:
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        self.wfile.write(data[start:])
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
PY
python3 "$work/server.py" "$work/www" "$work/port" "$work/requests.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || fail "the test server did not start"
export ZELVORA_MODELS_BASE_URL="http://127.0.0.1:$(cat "$work/port")"
export ZELVORA_MODELS_DIR="$work/models"
export ZELVORA_MODELS_MANIFEST="$work/manifest"
models="$source_dir/scripts/models"
echo "answers model.gguf org/repo/model.gguf $sha 3000000 MIT a test model" >"$work/manifest"

# A fresh download: in place, checked, listed as present.
"$models" >"$work/out" 2>&1 || fail "a fresh download failed: $(cat "$work/out")"
cmp -s "$work/models/model.gguf" "$work/www/org/repo/model.gguf" || fail "the file differs"
[ ! -e "$work/models/model.gguf.part" ] || fail "a .part file was left"
listed="$("$models" --list)"
[ "$listed" = "answers: model.gguf, 3 MB, MIT, present - a test model" ] ||
    fail "--list says: $listed"
again="$("$models")"
grep -q "model.gguf is here and checked" <<<"$again" || fail "a second run fetched again: $again"

# Resumed: the first half is there, only the rest is asked for.
rm "$work/models/model.gguf"
head -c 1500000 "$work/www/org/repo/model.gguf" >"$work/models/model.gguf.part"
: >"$work/requests.log"
"$models" >"$work/out" 2>&1 || fail "a resumed download failed: $(cat "$work/out")"
grep -q "resuming at 1 MB of 3 MB" "$work/out" || fail "no resume said: $(cat "$work/out")"
grep -qx "/org/repo/model.gguf bytes=1500000-" "$work/requests.log" ||
    fail "the resume asked for: $(cat "$work/requests.log")"
cmp -s "$work/models/model.gguf" "$work/www/org/repo/model.gguf" || fail "the resumed file differs"

# Not the pinned file: refused, nothing left under either name.
echo "answers bad.gguf org/repo/other.gguf $sha 1000 MIT wrong" >"$work/manifest"
if "$models" >"$work/out" 2>&1; then fail "a wrong file was accepted"; fi
grep -q "bad.gguf: the download is not the pinned file (1000 bytes, SHA-256 " "$work/out" ||
    fail "the refusal says: $(cat "$work/out")"
[ ! -e "$work/models/bad.gguf" ] && [ ! -e "$work/models/bad.gguf.part" ] ||
    fail "a wrong file was kept"

# Missing on the server, and a host that can't be reached: a reason each, exit 1.
echo "answers gone.gguf org/repo/gone.gguf $sha 1000 MIT gone" >"$work/manifest"
if "$models" >"$work/out" 2>&1; then fail "a missing file was reported fetched"; fi
grep -q "gone.gguf: the server refused $ZELVORA_MODELS_BASE_URL/org/repo/gone.gguf" "$work/out" ||
    fail "a 404 says: $(cat "$work/out")"
if ZELVORA_MODELS_BASE_URL="http://127.0.0.1:9" "$models" >"$work/out" 2>&1; then
    fail "an unreachable host was reported fetched"
fi
grep -q "gone.gguf: could not reach http://127.0.0.1:9" "$work/out" ||
    fail "an unreachable host says: $(cat "$work/out")"

# The recommended list names a pinned file of each engine.
recommended="$(env -u ZELVORA_MODELS_MANIFEST "$models" --list)"
grep -q "^answers: .*\.gguf, 469 MB, Apache-2.0" <<<"$recommended" &&
    grep -q "^speech-to-text: ggml-base.bin, 141 MB, MIT" <<<"$recommended" ||
    fail "the recommended list: $recommended"
echo "models ok"
