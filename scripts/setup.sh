#!/usr/bin/env bash
# Idempotent machine set-up for a fresh Debian 12 (run as root): packages, the locale, the Wine
# prefix, and the cross-built dependencies. Each step is skipped when its result is already there;
# every step says in one line what it did.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

log() { printf '[setup] %s\n' "$*"; }

# --- Debian packages -------------------------------------------------------------------
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 wine64 wine libwine xvfb cmake make googletest python3 locales
  # Wine's preloader reserves the address ranges Windows programs need before Linux places anything.
  # Without it the program break, placed at random up to 1 GB above the loader, lands over the shared
  # user data page (0x7ffe0000) in about one start in a few thousand, and that program ends at once with
  # exit code 1 ("failed to map the shared user data", silent under WINEDEBUG=-all).
  wine64-preloader
  # The compiler cache kept with the set-up's products ($VEL_DEPS/ccache): a fresh clone in another
  # folder reuses what was compiled before (scripts/env.sh makes its paths relative).
  ccache
  # The real peers the tests and the demo start on 127.0.0.1 (none runs as a system service).
  slapd ldap-utils krb5-kdc krb5-admin-server krb5-user python3-aiosmtpd openssl swaks
  # Active Directory's domain controller (provisioning needs samba-ad-provision's schema files).
  samba-ad-dc samba-ad-provision
  # The benchmarks' native replay of a run's round trips (bench/native): a Linux compiler and LDAP client.
  g++ libldap-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "Debian packages: installing ${#missing[@]} (${missing[*]}); a minute or more, by the network"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The peers' packages would start system daemons on their standard ports: the tests start
  # their own on free ports, so keep the package scripts from starting any service.
  policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$policy" ]; then rm -f "$policy"; fi
else
  log "Debian packages: all ${#PACKAGES[@]} present"
fi

# --- The locale env.sh names: without it Wine cannot store non-ASCII file names -----------
# Until here env.sh gave the C locale when this one was missing (apt's perl scripts warn about a
# missing locale); from here on the scripts' own, before the Wine prefix is made under it.
if ! locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8'; then
  log "locale en_US.UTF-8: generating"
  sed -i 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^en_US.UTF-8 UTF-8' /etc/locale.gen || echo 'en_US.UTF-8 UTF-8' >> /etc/locale.gen
  LANG=C locale-gen >/dev/null
else
  log "locale en_US.UTF-8: present"
fi
export LANG=en_US.UTF-8 LC_ALL=

mkdir -p "$VEL_DEPS" "$VEL_DEPS_PREFIX"
TOOLCHAIN="$VEL_ROOT/cmake/mingw-w64-x86_64.cmake"

# --- The Wine prefix the end-to-end sessions copy ---------------------------------------
# Made once and never run in: a suite in a session of its own (scripts/own_wine_session.sh) copies it,
# whatever the tests beside it do in theirs (a copy of a prefix in use caught files as they changed, and
# could carry another session's services). Made again when Wine's version changes. Built beside and
# renamed into place under a lock, so that set-ups run at once never see half a template.
# Wine's service manager gives a service's process 10 s to connect to it (ServicesPipeTimeout, read as
# text under Wine; Windows waits 30 s), then kills it and fails the start (1053): on two loaded cores a
# service's process took longer to start than that. The prefixes give it 60 s, as an administrator does
# for a slow host; the service itself connects as its first step.
wine_tuning="ServicesPipeTimeout=60000"
wine_tune() {
  WINEPREFIX="$1" "$VEL_WINE" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ /d 60000 /f \
    >/dev/null 2>&1
}
wine_version="$(/usr/lib/wine/wine64 --version 2>/dev/null || echo unknown)"
template_stamp="$wine_version $wine_tuning"
if [ "$(cat "$VEL_WINE_TEMPLATE/complete" 2>/dev/null)" != "$template_stamp" ]; then
  exec 8>"$VEL_WINE_TEMPLATE.lock"
  flock 8
  if [ "$(cat "$VEL_WINE_TEMPLATE/complete" 2>/dev/null)" != "$template_stamp" ]; then
    log "Wine prefix template $VEL_WINE_TEMPLATE: creating (about 15 s)"
    fresh="$VEL_WINE_TEMPLATE.new"
    rm -rf "$fresh"
    WINEPREFIX="$fresh" "$VEL_WINE" wineboot -i >/dev/null 2>&1 || true
    wine_tune "$fresh"
    WINEPREFIX="$fresh" /usr/lib/wine/wineserver -w || true
    [ -f "$fresh/system.reg" ] || { echo "setup: the Wine prefix template was not created" >&2; exit 1; }
    grep -q '"ServicesPipeTimeout"="60000"' "$fresh/system.reg" || { echo "setup: the Wine prefix template's service time-out was not set" >&2; exit 1; }
    echo "$template_stamp" >"$fresh/complete"
    if [ -d "$VEL_WINE_TEMPLATE" ]; then
      mv "$VEL_WINE_TEMPLATE" "$VEL_WINE_TEMPLATE.old"
    fi
    mv "$fresh" "$VEL_WINE_TEMPLATE"
    rm -rf "$VEL_WINE_TEMPLATE.old"
  else
    log "Wine prefix template $VEL_WINE_TEMPLATE: present (made by another set-up meanwhile)"
  fi
  exec 8>&-
else
  log "Wine prefix template $VEL_WINE_TEMPLATE: present"
fi

# --- Wine prefix (headless, crash debugger off through WINEDLLOVERRIDES) ----------------
# The build folder's own prefix is a copy of the template (a few seconds; wineboot takes 15).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "Wine prefix $WINEPREFIX: copying the template"
  rm -rf "$WINEPREFIX" "$WINEPREFIX.new"
  mkdir -p "$WINEPREFIX.new" && cp -a "$VEL_WINE_TEMPLATE/." "$WINEPREFIX.new/" && rm -f "$WINEPREFIX.new/complete" &&
    mv "$WINEPREFIX.new" "$WINEPREFIX"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "setup: Wine prefix was not created" >&2; exit 1; }
  echo "$wine_tuning" >"$WINEPREFIX/tuning"
elif [ "$(cat "$WINEPREFIX/tuning" 2>/dev/null)" != "$wine_tuning" ]; then
  # A prefix copied before the template had it: set in place (the service manager reads it when its
  # session starts), never copied again under a run that may be using it.
  log "Wine prefix $WINEPREFIX: setting $wine_tuning"
  wine_tune "$WINEPREFIX"
  echo "$wine_tuning" >"$WINEPREFIX/tuning"
else
  log "Wine prefix $WINEPREFIX: present"
fi

# --- GoogleTest, cross-built from Debian's sources ---------------------------------------
if [ ! -f "$VEL_DEPS_PREFIX/lib/cmake/GTest/GTestConfig.cmake" ]; then
  log "GoogleTest: cross-building (under a minute)"
  gt_build="$VEL_DEPS/build-googletest"
  rm -rf "$gt_build"
  cmake -S /usr/src/googletest -B "$gt_build" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DVEL_DEPS_PREFIX="$VEL_DEPS_PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$VEL_DEPS_PREFIX" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$gt_build" -j "$VEL_JOBS" >/dev/null
  cmake --install "$gt_build" >/dev/null
  rm -rf "$gt_build"
else
  log "GoogleTest: present"
fi

# --- OpenSSL, cross-built from Debian's source package (Debian has no mingw build) --------
# Static libraries and headers only. openssl.pc is the last file `make install_dev` writes:
# with it present the install is complete.
if [ ! -f "$VEL_DEPS_PREFIX/lib/libssl.a" ] || [ ! -f "$VEL_DEPS_PREFIX/lib/pkgconfig/openssl.pc" ]; then
  log "OpenSSL: cross-building from Debian's source package (3 to 8 minutes)"
  export DEBIAN_FRONTEND=noninteractive
  # dpkg-source (dpkg-dev) unpacks and patches the source; Configure is perl.
  for p in dpkg-dev perl; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends dpkg-dev perl >/dev/null
      break
    fi
  done
  # A stock Debian 12 has no deb-src entries, which apt-get source needs.
  if ! apt-get source --print-uris openssl/bookworm >/dev/null 2>&1; then
    cat >/etc/apt/sources.list.d/vel-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
  fi
  ssl_build="$VEL_DEPS/build-openssl"
  rm -rf "$ssl_build"
  mkdir -p "$ssl_build"
  # Prefer the security update; some mirrors lack its files (404), then take bookworm's.
  if ! (cd "$ssl_build" && apt-get source -qq openssl >/dev/null 2>&1); then
    rm -rf "$ssl_build" && mkdir -p "$ssl_build"
    (cd "$ssl_build" && apt-get source -qq openssl/bookworm >/dev/null 2>&1) ||
      { echo "setup: cannot fetch the openssl source package" >&2; exit 1; }
  fi
  ssl_src="$(find "$ssl_build" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*')"
  log "OpenSSL source: ${ssl_src##*/}"
  # CC=gcc-posix after the prefix: the same compiler variant as the toolchain file.
  # At most 6 jobs: leave cores to builds running beside the set-up. The build's warnings
  # go to a log, shown only on failure. LANG=C: Configure's perl needs no other locale.
  # (set -e does not apply inside an `if` condition: hence the && chain.)
  if ! (cd "$ssl_src" && export LANG=C &&
      ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- CC=gcc-posix \
        no-shared no-tests no-module --prefix="$VEL_DEPS_PREFIX" --libdir=lib &&
      make -j"$((VEL_JOBS < 6 ? VEL_JOBS : 6))" build_libs &&
      make install_dev) >"$ssl_build/build.log" 2>&1; then
    tail -n 40 "$ssl_build/build.log" >&2
    echo "setup: OpenSSL build failed (log: $ssl_build/build.log)" >&2
    exit 1
  fi
  rm -rf "$ssl_build"
else
  log "OpenSSL: present"
fi

# --- The tests' Active Directory domain, provisioned once; each domain controller a test starts
# copies it (testenv/samba_dc.h). Made again when its scripts or Samba's version change.
samba_template="$VEL_DEPS/samba-dc"
samba_stamp="$( (cat "$VEL_ROOT/testenv/peers/samba/make_template.py" "$VEL_ROOT/testenv/peers/samba/directory.py"
  dpkg-query -W -f='${Version}' samba-ad-dc) | sha256sum | cut -c1-16)"
if [ "$(cat "$samba_template/complete" 2>/dev/null)" != "$samba_stamp" ]; then
  log "Samba domain template: provisioning samba.test with 2,300 users (1 to 3 minutes)"
  started=$SECONDS
  /usr/bin/python3 "$VEL_ROOT/testenv/peers/samba/make_template.py" "$samba_template" "$samba_stamp"
  log "Samba domain template: made in $((SECONDS - started)) s"
else
  log "Samba domain template: present"
fi

# --- The benchmarks' native replay (a Linux program beside the build's Windows ones) ---------
replay_src="$VEL_ROOT/bench/native/native_replay.cpp"
replay_bin="$VEL_BUILD/native/vel_native_replay"
if [ ! -x "$replay_bin" ] || [ "$replay_src" -nt "$replay_bin" ]; then
  log "building the native replay"
  mkdir -p "$VEL_BUILD/native"
  g++ -O2 -std=c++17 -o "$replay_bin" "$replay_src" -lldap -llber
fi

log "ready (deps in $VEL_DEPS)"
