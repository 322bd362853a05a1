#!/usr/bin/env bash
# End-to-end tests: the built f20-updater as a separate process on its own Xvfb, driven with
# xdotool through its windows, against f20-sim on a pseudo-terminal.
#
#   e2e.sh CASE      CASE: full_update, refused_block, line_closed, settings_on_close
#
# F20_BUILD_DIR names the build folder with f20-updater, f20-pack and f20-sim. Each run packs a
# made-up image into a copy of the updater in a temporary folder of its own (kept, and named,
# when the case fails).
set -euo pipefail
case_name=${1:?usage: e2e.sh CASE}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${F20_BUILD_DIR:?F20_BUILD_DIR must name the build folder}

SESSION_WHO="e2e $case_name"
SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/f20-e2e-$case_name.XXXXXX")
# shellcheck source=../../scripts/lib/session.sh
source "$source_dir/scripts/lib/session.sh"
passed=0
on_exit() {
  session_cleanup
  if [ $passed -eq 1 ]; then
    rm -rf "$SESSION_DIR"
  else
    echo "e2e $case_name: FAILED; logs and files kept in $SESSION_DIR" >&2
  fi
}
trap on_exit EXIT
trap 'exit 130' INT TERM

work=$SESSION_DIR
image=$work/image.bin
before=$work/flash-before.bin
after=$work/flash-after.bin

check() {
  if ! eval "$1"; then
    session_dump_logs
    session_fail "check failed: $2"
  fi
}

# Packs the test image into $work/f20-updater. Blocks 5 and 6 are blank and are never sent;
# the unit starts with an older application that the new one covers wholly.
prepare_program() {
  "$source_dir/scripts/lib/make-image" TESTA 9.9.9t 24000 "$image" 5 6
  "$source_dir/scripts/lib/make-image" TEST0 1.0.0a 5000 "$before"
  session_pack "$build" "$image" "$work/f20-updater" >/dev/null
}

write_ini() {
  printf '[Setup]\nCommsPort=0\n[Ports]\nCOM1=%s\n' "$SIM_PTY" >"$work/F20.INI"
}

# Starts the simulator and the updater, opens "&Update F20", switches the unit on and waits
# until the installed header has been read and the dialog has had time to show
# "Ready to program". Sets DIALOG.
open_ready_dialog() {
  session_start_x
  session_start_sim "$build/f20-sim" --flash-in "$before" --flash-out "$after" "$@"
  write_ini
  session_start_updater "$work"
  session_open_update_dialog
  sleep 0.3
  session_sim on
  session_wait_sim 10 'entry sequence: programming mode'
  session_wait_sim 10 'read 0x00020000: 256 bytes'
  sleep 0.8
}

# Escape closes the dialog, the window manager's close request the main window; the program
# must then end by itself with status 0.
close_program() {
  session_alive "$UPD_PID" || session_fail "the updater is no longer running"
  session_key "$DIALOG" Escape
  session_wait_window_gone 10 "$DIALOG" "the update dialog to close on Escape"
  session_close_window "$MAIN_WIN"
  session_wait_updater_exit 15
  check '[ "$UPD_RC" -eq 0 ]' "the updater exited with status $UPD_RC"
}

# The update record beside F20.INI: its header and one line for the run, holding FIELDS.
check_record() {
  local record=$work/F20-updates.csv fields=$1
  check '[ -f "$record" ] && [ "$(wc -l <"$record")" -eq 2 ] && grep -qF ",$fields," "$record"' \
    "the update record should hold its header and one line with $fields: $(cat "$record" 2>&1)"
}

# The expected flash: FILE's first BYTES bytes over the flash as it was, 0xFF beyond both.
expected_flash() {
  local bytes=$1 out=$2
  session_padded "$before" "$out"
  dd if="$image" of="$out" bs=1 count="$bytes" conv=notrunc status=none
}

case_full_update() {
  prepare_program
  open_ready_dialog
  local blocks
  blocks=$(session_data_blocks "$image")
  check '[ "$blocks" -eq 22 ]' "the test image should have 22 blocks that are not blank, not $blocks"
  session_click_update_now
  session_wait_sim 30 '^f20-sim: block [0-9]+ at 0x[0-9A-F]+: written$' "$blocks"
  sleep 1
  check '[ "$(session_sim_count "^f20-sim: block ")" -eq "$blocks" ]' \
    "the updater sent $(session_sim_count "^f20-sim: block ") blocks, not the $blocks that hold data"
  check '! grep -qE "block [0-9]+ at 0x0002(14|18)00" "$work/sim.log"' \
    "a blank block (at 0x00021400 or 0x00021800) was sent"
  close_program
  session_stop_sim
  local summary=$SIM_SUMMARY
  check '[ "$summary" = "summary: blocks written $blocks, refused 0, bad sums 0, bytes read 256" ]' \
    "unexpected simulator summary: $summary"
  session_padded "$image" "$work/expected.bin"
  check 'cmp -s "$after" "$work/expected.bin"' "the unit's flash is not the image padded with 0xFF"
  check_record "TEST0,1.0.0a,TESTA,9.9.9t,New Firmware is loaded.,22"
}

case_refused_block() {
  prepare_program
  open_ready_dialog --refuse-block 3
  session_click_update_now
  session_wait_sim 10 '^f20-sim: block 3 at 0x00020800: refused \(fault\)$'
  # Had the run gone on, the next block would follow within milliseconds.
  sleep 1.5
  check '[ "$(session_sim_count "^f20-sim: block ")" -eq 3 ]' \
    "blocks were sent after the refused one: $(grep -E '^f20-sim: block ' "$work/sim.log" | tail -n 3 | tr '\n' ' ')"
  close_program
  session_stop_sim
  local summary=$SIM_SUMMARY
  check '[ "$summary" = "summary: blocks written 2, refused 1, bad sums 0, bytes read 256" ]' \
    "unexpected simulator summary: $summary"
  expected_flash 2048 "$work/expected.bin"
  check 'cmp -s "$after" "$work/expected.bin"' \
    "the unit's flash should hold the two acknowledged blocks over its old contents, and nothing else"
  check_record "TEST0,1.0.0a,TESTA,9.9.9t,Program write failed - please repeat,2"
}

case_line_closed() {
  prepare_program
  open_ready_dialog --close-after 4
  session_click_update_now
  session_wait_sim 10 '^f20-sim: line closed$'
  # The program waits for an acknowledgement that never comes, then gives up; neither while
  # waiting nor afterwards may it spin on the lost line.
  local cpu
  cpu=$(session_cpu_percent "$UPD_PID" 2) || session_fail "the updater died when the line closed"
  session_note "CPU while waiting for the lost acknowledgement: $cpu%"
  check '[ "$cpu" -lt 20 ]' "the updater used $cpu% of a core while waiting on a closed line"
  sleep 1
  cpu=$(session_cpu_percent "$UPD_PID" 2) || session_fail "the updater died after the line closed"
  session_note "CPU after the run ended: $cpu%"
  check '[ "$cpu" -lt 20 ]' "the updater used $cpu% of a core after the run on a closed line ended"
  check '[ -n "$(_session_find_window "F20 Firmware update")" ]' "the update dialog is gone"
  check '[ "$(session_sim_count "^f20-sim: block ")" -eq 4 ]' "blocks were received after the line closed"
  close_program
  session_stop_sim
  local summary=$SIM_SUMMARY
  check '[ "$summary" = "summary: blocks written 4, refused 0, bad sums 0, bytes read 256" ]' \
    "unexpected simulator summary: $summary"
}

# One start and close of the program with INI as its settings file; leaves the file behind as
# $work/F20.INI.
run_with_ini() {
  printf '%s' "$1" >"$work/F20.INI"
  session_start_updater "$work"
  sleep 0.5
  session_close_window "$MAIN_WIN"
  session_wait_updater_exit 15
  check '[ "$UPD_RC" -eq 0 ]' "the updater exited with status $UPD_RC"
}

case_settings_on_close() {
  "$source_dir/scripts/lib/make-image" TESTA 9.9.9t 2000 "$image"
  session_pack "$build" "$image" "$work/f20-updater" >/dev/null
  session_start_x
  session_start_sim "$build/f20-sim" --status-interval 0

  # A value in hexadecimal is read, the port it names opened, and written back in decimal;
  # every other line, including a key of the same name in another section, stays as it was.
  local original
  original="; F20 updater settings
[Other]
CommsPort=9
Colour = blue

[setup]
Window=1,2
CommsPort=0x3
Extra=keep me
[Ports]
COM4=$SIM_PTY
COM1=/dev/null
"
  run_with_ini "$original"
  printf '%s' "${original/CommsPort=0x3/CommsPort=3}" >"$work/expected.ini"
  check 'diff -u "$work/expected.ini" "$work/F20.INI" >&2' \
    "F20.INI should differ from the original only in \"CommsPort=3\""

  # No key in [Setup]: port 0 is used and "CommsPort=0" is added to [Setup].
  original="[Setup]
Other=1

[Ports]
COM1=$SIM_PTY
[Last]
Key=value
"
  run_with_ini "$original"
  check '[ "$(grep -ci "^CommsPort=" "$work/F20.INI")" -eq 1 ]' "F20.INI should hold one CommsPort line"
  check '[ "$(awk "/^\[/{s=\$0} /^CommsPort=/{print s \"|\" \$0}" "$work/F20.INI")" = "[Setup]|CommsPort=0" ]' \
    "F20.INI should hold CommsPort=0 in [Setup]: $(cat "$work/F20.INI")"
  check 'diff -u <(printf "%s" "$original") <(grep -v "^CommsPort=" "$work/F20.INI") >&2' \
    "F20.INI lost or changed other lines"
}

case "$case_name" in
full_update | refused_block | line_closed | settings_on_close) "case_$case_name" ;;
*) session_fail "unknown case $case_name" ;;
esac
passed=1
echo "e2e $case_name: passed"
