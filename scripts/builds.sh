# Sourced by scripts/test and scripts/run: where their build folders go.
#
# Plug-ins never run as root: under a root daemon they run as the console user (nobody,
# for the tests), who must enter the build folder to start them. A clone in a folder
# closed to other users (root's home on Debian) keeps its builds in a folder of its own
# under /var/tmp instead, made by root and open to reading only.

# qnd_builds_folder ROOT USER: prints the folder that holds ROOT's build folders.
qnd_builds_folder() {
  local root="$1" user="$2"
  if [ "$(id -u)" != 0 ] || [ "$user" = root ] \
    || setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups test -x "$root" 2>/dev/null; then
    echo "$root"
    return
  fi
  local base=/var/tmp/qnd-builds
  # /var/tmp is everyone's: a folder another user made there first, or a link, would let
  # them change what root builds and runs.
  mkdir -p -m 755 "$base"
  if [ -L "$base" ] || [ "$(stat -c %u "$base")" != 0 ] || [ -n "$(find "$base" -maxdepth 0 -perm /022)" ]; then
    echo "$base is not root's own folder (or others may write to it): move it away and run again" >&2
    return 1
  fi
  (umask 022 && mkdir -p "$base$root")
  echo "$user cannot enter $root, where plug-ins would start from: building in $base$root" >&2
  echo "$base$root"
}
