# shellcheck shell=bash disable=SC2034  # the helpers set globals for their callers
# Shared helpers of the fault tests; sourced, not run.  Every helper is
# bounded in time, and everything a test starts is stopped by its PID.

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "  $*"; }

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 0; }
  done
}

# fault_test_setup NAME BUILD_DIR: the preamble of every fault test.  Sets
# bin to the service binary of BUILD_DIR and work to a fresh scratch
# directory /tmp/ferro-NAME-*; skips when curl or sqlite3 is missing.
fault_test_setup() {
  local name=$1 build=$2
  [ -n "$build" ] || fail "usage: $(basename "$0") BUILD_DIR"
  bin=$(cd "$build" && pwd)/ferrowick_helper
  [ -x "$bin" ] || fail "no binary at $bin"
  need curl sqlite3
  work=$(mktemp -d "/tmp/ferro-$name-XXXXXX")
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))  # below the ephemeral range
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# wait_listening PORT PID [TENTHS]: true once PORT accepts connections, false
# when the process ended first or after TENTHS tenths of a second (default 100).
wait_listening() {
  local port=$1 pid=$2 tenths=${3:-100}
  for _ in $(seq 1 "$tenths"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# wait_exit PID [TENTHS]: waits for a child of this shell to end and sets
# exit_status to its status, or to "timeout".  (Not for use inside $(...):
# only the parent shell can collect its child.)
wait_exit() {
  local pid=$1 tenths=${2:-200}
  exit_status=timeout
  for _ in $(seq 1 "$tenths"); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      exit_status=$?
      return 0
    fi
    sleep 0.1
  done
}

# post PORT BODY [MAXTIME]: sets CODE to the HTTP status (000 when there was
# none) and BODY to the answer's body.
post() {
  local resp
  resp=$(curl -s -w '\n%{http_code}' --max-time "${3:-20}" -X POST --data-binary "$2" \
    "http://127.0.0.1:$1/v1/known-ips")
  CODE=${resp##*$'\n'}
  BODY=${resp%$'\n'*}
}

# post_code PORT BODY [MAXTIME]: the HTTP status only.
post_code() {
  curl -s -o /dev/null -w '%{http_code}' --max-time "${3:-20}" -X POST --data-binary "$2" \
    "http://127.0.0.1:$1/v1/known-ips"
}

# addr N: sets A to the address with number N (1 to 2^32-1) in its canonical
# text, 2001:db8::<hex>.  No subshell: the client loops call it often.
addr() {
  if [ $(($1 >> 16)) = 0 ]; then printf -v A '2001:db8::%x' "$1"
  else printf -v A '2001:db8::%x:%x' $(($1 >> 16)) $(($1 & 0xffff)); fi
}

LINE_RE='^\{"pattern":"[0-9a-f:.]+","tag":"known","type":"equals"\}$'

# check_scope_files DIR: every *.json holds only complete lines of the
# published form, each ending in a line feed.  Prints the number of lines.
# The files are checked as one stream (forks are slow when the machine is
# busy): a file missing its final line feed glues its last line to the next
# file's first one, which then fails the pattern; the stream's own last byte
# is checked on its own.
check_scope_files() {
  local dir=$1 all bad f
  all=$(mktemp)
  cat "$dir"/*.json >"$all" 2>/dev/null
  bad=$(grep -vE "$LINE_RE" "$all" | head -3)
  if [ -n "$bad" ] || { [ -s "$all" ] && [ "$(tail -c1 "$all" | od -An -tx1 | tr -d ' ')" != 0a ]; }; then
    for f in "$dir"/*.json; do
      if [ -s "$f" ] && [ "$(tail -c1 "$f" | od -An -tx1 | tr -d ' ')" != 0a ]; then
        echo "FAIL: $f does not end in a line feed: $(tail -c 80 "$f")" >&2
      fi
      grep -HvE "$LINE_RE" "$f" | head -3 | sed 's/^/FAIL: malformed line: /' >&2
    done
    rm -f "$all"
    exit 1
  fi
  wc -l <"$all"
  rm -f "$all"
}

# The published entries of DIR as "ip scope" lines, sorted.
published() {
  local f scope
  for f in "$1"/*.json; do
    [ -e "$f" ] || continue
    scope=$(basename "$f" .json)
    sed -E "s/^\{\"pattern\":\"([^\"]*)\".*/\1 $scope/" "$f"
  done | LC_ALL=C sort
}

# The stored entries of database DB as "ip scope" lines, sorted.
stored() {
  sqlite3 "$1" "select ip || ' ' || scope from known_ips" | LC_ALL=C sort
}

# wait_log FILE PATTERN SECONDS: true once FILE has a line matching the
# extended regular expression PATTERN.
wait_log() {
  local file=$1 pattern=$2 tenths=$(($3 * 10))
  for _ in $(seq 1 "$tenths"); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# fill DIR: fills the file system of DIR to the last block with DIR/filler.
fill() {
  dd if=/dev/zero of="$1/filler" bs=4k status=none 2>/dev/null
  dd if=/dev/zero of="$1/filler2" bs=512 status=none 2>/dev/null
  true
}
