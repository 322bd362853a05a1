# Shared by scripts/demo and tests/e2e: an X server of our own, the simulated unit, the updater
# as a separate process, and waits on what can be seen from outside (the simulator's log, window
# titles, open file descriptors). Source it, set SESSION_DIR to a folder for logs, and call
# session_cleanup from an EXIT trap. Every wait is bounded and fails with a message saying what
# did not happen.
#
# Set by the functions: DISPLAY, XVFB_PID, WM_PID, SIM_PID, SIM_IN (fd), SIM_PTY, SIM_SUMMARY,
# UPD_PID, UPD_RC, MAIN_WIN. Call the functions that set them directly, not inside $(...).

SESSION_WHO=${SESSION_WHO:-$(basename "$0")}
XVFB_PID="" WM_PID="" SIM_PID="" SIM_IN="" SIM_PTY="" UPD_PID=""

session_fail() {
  echo "$SESSION_WHO: $*" >&2
  exit 1
}

session_note() { echo "$SESSION_WHO: $*"; }

# Milliseconds since the epoch.
session_now() { echo $(($(date +%s%N) / 1000000)); }

# session_wait SECONDS WHAT COMMAND...: runs COMMAND every 100 ms until it succeeds; after
# SECONDS fails with "timed out after SECONDS s waiting for WHAT".
session_wait() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$(($(session_now) + seconds * 1000))
  until "$@"; do
    if [ "$(session_now)" -ge "$deadline" ]; then
      session_dump_logs
      session_fail "timed out after $seconds s waiting for $what"
    fi
    sleep 0.1
  done
}

session_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Tails of the logs, so a failed wait shows what the unit and the program were doing.
session_dump_logs() {
  local f
  for f in sim.log updater.log; do
    if [ -s "$SESSION_DIR/$f" ]; then
      echo "--- last lines of $SESSION_DIR/$f" >&2
      tail -n 15 "$SESSION_DIR/$f" >&2
    fi
  done
}

# Stops what this session started, newest first, and waits for each to go.
session_cleanup() {
  local pid
  if [ -n "$SIM_IN" ]; then
    echo quit >&"$SIM_IN" 2>/dev/null || true
    exec {SIM_IN}>&- || true
    SIM_IN=""
  fi
  for pid in "$UPD_PID" "$SIM_PID" "$WM_PID" "$XVFB_PID"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
  done
  for pid in "$UPD_PID" "$SIM_PID" "$WM_PID" "$XVFB_PID"; do
    [ -n "$pid" ] || continue
    local n=0
    while kill -0 "$pid" 2>/dev/null && [ $n -lt 30 ]; do
      sleep 0.1
      n=$((n + 1))
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  UPD_PID="" SIM_PID="" WM_PID="" XVFB_PID=""
}

# --- X server and window manager -----------------------------------------------------------

# Starts Xvfb on a display number it picks itself (-displayfd), so parallel sessions never
# collide, then a window manager, which the program's close requests go through.
session_start_x() {
  local tool
  for tool in Xvfb openbox xdotool wmctrl import xprop; do
    command -v "$tool" >/dev/null || session_fail "$tool is missing; run scripts/deps"
  done
  : >"$SESSION_DIR/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
    3>"$SESSION_DIR/display" >"$SESSION_DIR/xvfb.log" 2>&1 &
  XVFB_PID=$!
  session_wait 15 "Xvfb to start (see $SESSION_DIR/xvfb.log)" _session_x_ready
  DISPLAY=":$(head -n 1 "$SESSION_DIR/display")"
  export DISPLAY
  openbox --sm-disable >"$SESSION_DIR/wm.log" 2>&1 &
  WM_PID=$!
  session_wait 15 "the window manager to start (see $SESSION_DIR/wm.log)" \
    eval 'wmctrl -m >/dev/null 2>&1'
}

_session_x_ready() {
  session_alive "$XVFB_PID" || session_fail "Xvfb did not start: $(tail -n 3 "$SESSION_DIR/xvfb.log")"
  grep -q '^[0-9]' "$SESSION_DIR/display"
}

# --- the simulated unit ----------------------------------------------------------------------

# session_start_sim SIM-PROGRAM OPTIONS...: starts the simulator switched off, with its standard
# input on a FIFO kept open in fd SIM_IN, its log in sim.log and its standard output in sim.out.
session_start_sim() {
  local sim=$1
  shift
  rm -f "$SESSION_DIR/sim.in"
  mkfifo "$SESSION_DIR/sim.in"
  "$sim" --off "$@" <"$SESSION_DIR/sim.in" >"$SESSION_DIR/sim.out" 2>"$SESSION_DIR/sim.log" &
  SIM_PID=$!
  exec {SIM_IN}>"$SESSION_DIR/sim.in"
  session_wait 10 "the simulator to name its pseudo-terminal" _session_sim_ready
  SIM_PTY=$(head -n 1 "$SESSION_DIR/sim.out")
  case "$SIM_PTY" in
  /dev/*) ;;
  *) session_fail "the simulator printed '$SIM_PTY' instead of a device path" ;;
  esac
}

_session_sim_ready() {
  session_alive "$SIM_PID" || session_fail "the simulator stopped: $(tail -n 3 "$SESSION_DIR/sim.log")"
  [ "$(wc -l <"$SESSION_DIR/sim.out")" -ge 1 ]
}

# Sends one command (on, off, cycle, summary) to the simulator.
session_sim() { echo "$1" >&"$SIM_IN"; }

# How many lines of the simulator's log match the extended regular expression.
session_sim_count() { grep -cE "$1" "$SESSION_DIR/sim.log" || true; }

# session_wait_sim SECONDS REGEX [COUNT]: waits until COUNT (default 1) log lines match.
session_wait_sim() {
  session_wait "$1" "the simulated unit to log '$2' ${3:-1} time(s)" _session_sim_has "$2" "${3:-1}"
}
_session_sim_has() { [ "$(session_sim_count "$1")" -ge "$2" ]; }

# Like session_wait_sim, but returns 1 instead of failing.
session_wait_sim_poll() {
  local deadline=$(($(session_now) + $1 * 1000))
  until _session_sim_has "$2" "$3"; do
    [ "$(session_now)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Ends the simulator with "quit"; sets SIM_SUMMARY to its summary line (its last line of output).
session_stop_sim() {
  session_sim quit
  exec {SIM_IN}>&-
  SIM_IN=""
  session_wait 10 "the simulator to quit" eval '! kill -0 "$SIM_PID" 2>/dev/null'
  local rc=0
  wait "$SIM_PID" || rc=$?
  SIM_PID=""
  [ $rc -eq 0 ] || session_fail "the simulator exited with status $rc: $(tail -n 3 "$SESSION_DIR/sim.log")"
  SIM_SUMMARY=$(grep '^summary:' "$SESSION_DIR/sim.out" | tail -n 1)
}

# --- the updater ---------------------------------------------------------------------------

# session_pack BUILD-DIR IMAGE OUT: a copy of BUILD-DIR/f20-updater carrying IMAGE, as OUT.
session_pack() {
  "$1/f20-pack" "$1/f20-updater" "$2" -o "$3" || session_fail "f20-pack could not pack $2"
}

# session_start_updater DIR: starts DIR/f20-updater on our display (it reads DIR/F20.INI) and
# waits until its main window is shown and it holds the simulator's line open.
session_start_updater() {
  local dir=$1
  (cd "$dir" && unset QT_QPA_PLATFORM && QT_QPA_PLATFORM=xcb exec ./f20-updater) \
    >"$SESSION_DIR/updater.log" 2>&1 &
  UPD_PID=$!
  MAIN_WIN=$(session_wait_window 20 "Corvane Avionics Intercom firmware updater") || exit 1
  session_wait 10 "the updater to open $SIM_PTY" _session_holds_pty
}

_session_holds_pty() {
  local fd
  session_alive "$UPD_PID" || session_fail "the updater stopped: $(tail -n 3 "$SESSION_DIR/updater.log")"
  for fd in /proc/"$UPD_PID"/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$SIM_PTY" ] && return 0
  done
  return 1
}

# session_wait_window SECONDS TITLE: prints the id of the updater's visible window whose title
# is exactly TITLE, waiting for it to appear.
session_wait_window() {
  local seconds=$1 title=$2 deadline id
  deadline=$(($(session_now) + seconds * 1000))
  while :; do
    session_alive "$UPD_PID" || session_fail "the updater stopped while waiting for window '$title'"
    id=$(_session_find_window "$title")
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    if [ "$(session_now)" -ge "$deadline" ]; then
      session_dump_logs
      session_fail "timed out after $seconds s waiting for the window '$title'"
    fi
    sleep 0.1
  done
}

_session_find_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$UPD_PID" --name . 2>/dev/null); do
    if [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ]; then
      echo "$id"
      return 0
    fi
  done
}

# session_poll_window SECONDS TITLE: like session_wait_window, but prints nothing when the
# window does not appear in time.
session_poll_window() {
  local deadline id
  deadline=$(($(session_now) + $1 * 1000))
  while session_alive "$UPD_PID" && [ "$(session_now)" -lt "$deadline" ]; do
    id=$(_session_find_window "$2")
    [ -z "$id" ] || { echo "$id"; return 0; }
    sleep 0.1
  done
}

# Chooses "&Update F20" (Alt+U) in the main window; sets DIALOG to the update dialog's window.
# A key press that reaches the window before it takes the focus is lost, so it is repeated.
session_open_update_dialog() {
  local try
  for try in 1 2 3; do
    session_key "$MAIN_WIN" alt+u
    DIALOG=$(session_poll_window 4 "F20 Firmware update")
    [ -z "$DIALOG" ] || return 0
  done
  session_dump_logs
  session_fail "Alt+U did not open the window 'F20 Firmware update'"
}

# Clicks "Update now" (at 232,296, 75x25 in the update dialog) and waits until the first block
# reaches the unit. The button is enabled just after the header read; a click that came too
# early is repeated.
session_click_update_now() {
  local try
  eval "$(xdotool getwindowgeometry --shell "$DIALOG" | grep -E '^(WIDTH|HEIGHT)=[0-9]+$')"
  [ "$WIDTH" -ge 307 ] && [ "$HEIGHT" -ge 321 ] ||
    session_fail "the update dialog is ${WIDTH}x${HEIGHT}, too small to hold \"Update now\" at 232,296"
  for try in 1 2 3; do
    session_click "$DIALOG" $((232 + 37)) $((296 + 12))
    session_wait_sim_poll 3 '^f20-sim: block 1 at' 1 && return 0
  done
  session_dump_logs
  session_fail "clicking \"Update now\" sent no block to the unit"
}

# session_wait_window_gone SECONDS ID WHAT
session_wait_window_gone() {
  session_wait "$1" "$3" _session_window_gone "$2"
}
_session_window_gone() {
  ! xdotool search --onlyvisible --pid "$UPD_PID" --name . 2>/dev/null | grep -qx "$1"
}

# Gives a window the keyboard focus and types a key chord (e.g. alt+u, Escape) into it.
session_key() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"
  xdotool key --clearmodifiers "$2"
}

# session_click WINDOW X Y: a left click at X,Y inside the window's client area.
session_click() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool mousemove --sync --window "$1" "$2" "$3" click 1
}

# Asks the window manager to close the window, as its close box would.
session_close_window() { wmctrl -i -c "$1"; }

# session_shot WINDOW FILE: a PNG of the window's contents.
session_shot() {
  import -window "$1" "$2" || session_fail "could not take a screenshot of window $1"
}

# session_wait_updater_exit SECONDS: waits for the updater to end; sets UPD_RC to its exit status.
session_wait_updater_exit() {
  session_wait "$1" "the updater to exit" eval '! kill -0 "$UPD_PID" 2>/dev/null'
  UPD_RC=0
  wait "$UPD_PID" || UPD_RC=$?
  UPD_PID=""
}

# CPU time (user + system, in clock ticks) the process has used so far.
session_cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat") || return 1
  stat=${stat##*) }
  # Fields after the name start at the third (state); utime and stime are the 14th and 15th.
  set -- $stat
  echo $((${12} + ${13}))
}

# session_cpu_percent PID SECONDS: the share of one core the process used over SECONDS.
session_cpu_percent() {
  local before after hz
  hz=$(getconf CLK_TCK)
  before=$(session_cpu_ticks "$1") || return 1
  sleep "$2"
  after=$(session_cpu_ticks "$1") || return 1
  echo $(((after - before) * 100 / (hz * $2)))
}

# session_padded IMAGE OUT: the image as the unit's flash holds it, 0xFF up to 524,288 bytes.
session_padded() {
  local size
  size=$(stat -c %s "$1")
  { cat "$1"; head -c $((524288 - size)) /dev/zero | tr '\0' '\377'; } >"$2"
}

# Number of 1024-byte blocks of IMAGE that hold anything other than 0xFF: the blocks the
# updater sends.
session_data_blocks() {
  local size blocks i n=0
  size=$(stat -c %s "$1")
  blocks=$(((size + 1023) / 1024))
  for ((i = 0; i < blocks; i++)); do
    if [ "$(dd if="$1" bs=1024 skip="$i" count=1 2>/dev/null | tr -d '\377' | head -c 1 | wc -c)" -gt 0 ]; then
      n=$((n + 1))
    fi
  done
  echo "$n"
}
