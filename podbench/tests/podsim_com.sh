# Sourced by the wine test scripts: starts podsim on a pseudo-terminal and maps a COM port of
# the wine prefix to it.  The caller sets podsim, winerun, port and work (a temporary
# directory it removes), and kills $pid on exit.

# Starts podsim; sets pid and pts.  Fails (with a message) when podsim does not come up.
podsim_start() {
  "$podsim" --control "$work/control" --no-stdin >"$work/podsim.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    [ -s "$work/podsim.out" ] && [ -p "$work/control" ] && break
    sleep 0.1
  done
  pts=$(head -n 1 "$work/podsim.out")
  case "$pts" in
    /dev/*) ;;
    *) echo "podsim did not start: $pts"; return 1 ;;
  esac
}

# Wine resolves \\.\COMn through the prefix's dosdevices/comn link, which its mount manager
# writes at start-up from the devices it finds and from HKLM\Software\Wine\Ports. The link is
# set here directly: it takes effect for a wine server that is already running (other tests may
# be using it, so it is not restarted), and writing the registry would cost a whole wine start,
# which is minutes for 32-bit wine under emulation. A COMn value left in the registry would
# replace the link at the next start, so one is removed first.
com_port_map() {
  prefix=$(sed -n 's/^export WINEPREFIX="\(.*\)"$/\1/p' "$winerun")
  if sed -n '/^\[Software\\\\Wine\\\\Ports\]/,/^\[/p' "$prefix/system.reg" 2>/dev/null | grep -qi "^\"COM$port\""; then
    "$winerun" reg delete 'HKLM\Software\Wine\Ports' /v COM$port /f >/dev/null 2>&1
  fi
  mkdir -p "$prefix/dosdevices"
  ln -sfn "$pts" "$prefix/dosdevices/com$port"
}

# A Linux path as wine sees it.
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
