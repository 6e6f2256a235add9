# Sourced by the scripts that build. Sets two arrays of CMake arguments:
#
# lean_cmake_args: an optimised build with line tables, which is all a
#   sanitizer report or a backtrace needs (full debug information made every
#   build a third slower).
# hardened_cmake_args: the compiler and linker flags of Debian's own packages
#   (dpkg-buildflags, every hardening feature on), for what the Debian
#   package holds. The path map dpkg-buildflags adds is left out: it names
#   the current folder, and would tie the compiler cache to one clone.
lean_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
_deb_flags() { dpkg-buildflags --get "$1" | sed 's/-f[a-z]*-prefix-map=[^ ]*//g; s/  */ /g'; }
hardened_cmake_args=(
  "-DCMAKE_C_FLAGS=$(_deb_flags CFLAGS) $(_deb_flags CPPFLAGS)"
  "-DCMAKE_CXX_FLAGS=$(_deb_flags CXXFLAGS) $(_deb_flags CPPFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(_deb_flags LDFLAGS)"
)
unset -f _deb_flags
