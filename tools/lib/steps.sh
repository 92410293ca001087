# Quiet steps for the setup and test scripts: each step prints one line; its full output goes to a
# log file that is shown when the step fails.
#   source tools/lib/steps.sh; step "Building the module" bash tools/build.sh
VESK_LOG_DIR=${VESK_LOG_DIR:-.logs}
mkdir -p "$VESK_LOG_DIR"

step() {
  local title=$1
  shift
  local log
  log="$VESK_LOG_DIR/$(printf '%s' "$title" | tr 'A-Z' 'a-z' | tr -cs 'a-z0-9' '-' | sed 's/-$//').log"
  local start=$SECONDS
  printf '%s ... ' "$title"
  if [ "${VESK_VERBOSE:-0}" = 1 ]; then
    echo
    local status=0
    "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
  else
    local status=0
    "$@" >"$log" 2>&1 || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    echo "failed (status $status, $((SECONDS - start)) s); its output ($log):"
    tail -n 80 "$log" | sed 's/^/  | /'
    return "$status"
  fi
  echo "ok ($((SECONDS - start)) s)"
}
