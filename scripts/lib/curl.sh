# shellcheck shell=bash
# Sourced by scripts/release: the static libcurl the release links, built
# from Debian's own curl source package and kept under $deps, where it is
# used again as long as the curl source version, the libraries it builds
# against, its options and this file stay the same.
#
# The caller sets deps (the cache directory) before sourcing it and defines
# say; set_curl_options sets curl_options, then prepare_curl prints the
# prefix of the finished build.

curl_script=${BASH_SOURCE[0]}

# --- Debian's curl source --------------------------------------------------
# Source packages come from deb-src entries for the same archives and suites
# as the machine's binary entries. They are written into an apt setup of
# this build tree's own, so that the machine's apt configuration and package
# lists stay as they are.
apt_dir=$deps/apt
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)

# deb822 stanzas (*.sources) whose Types name "deb", turned into "deb-src".
source_stanzas() {
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Enabled:[ \t]*no/ { next }
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ {
         sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$1"
}

# One-line entries (*.list): "deb ..." becomes "deb-src ...".
source_lines() {
  sed -n 's/^[ \t]*deb[ \t]\+/deb-src /p' "$1"
}

write_source_entries() {
  rm -rf "$apt_dir/sources.list.d" "$apt_dir/sources.list"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" \
           "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  local file
  [ -f /etc/apt/sources.list ] &&
    source_lines /etc/apt/sources.list >>"$apt_dir/sources.list"
  for file in /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] && source_lines "$file" >>"$apt_dir/sources.list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] &&
      source_stanzas "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
  done
  return 0
}

# Prints the version of Debian's curl source package.
curl_source_version() {
  apt-get "${apt_options[@]}" source --print-uris curl 2>/dev/null |
    sed -n "s/^'[^']*' curl_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

# Unpacks the source into $1 with Debian's patches for the OpenSSL flavour:
# all of them but the last two, which turn the tree into the GnuTLS and NSS
# flavours (Debian's own build takes them off the same way).
unpack_curl_source() {
  local version=$1 into=$2 work
  work=$deps/download
  rm -rf "$work" "$into"
  mkdir -p "$work"
  # apt checks the files against the archive's signed index; dpkg-source's
  # own look at the uploader's signature (no keyring for it here) is noise.
  if ! (cd "$work" &&
        apt-get "${apt_options[@]}" source -qq --download-only curl &&
        dpkg-source -x "curl_${version}.dsc" tree) >"$work.log" 2>&1; then
    tail -n 20 "$work.log" >&2
    exit 1
  fi
  local patch
  for patch in 99_nss.patch 90_gnutls.patch; do
    patch -s -R -p1 -d "$work/tree" <"$work/tree/debian/patches/$patch"
  done
  mv "$work/tree" "$into"
  rm -rf "$work"
}

# --- libcurl ---------------------------------------------------------------
# Only what the installer uses: HTTP and HTTPS (HTTP/1.1, and HTTP/2 where
# Debian ships a static libnghttp2), OpenSSL, zlib, proxies and their Basic
# authentication, and c-ares (Debian's static libcares) for host names. No CA
# locations of this machine are compiled in, and OpenSSL's configuration file
# is not loaded.
#
# c-ares instead of the threaded resolver: it reads /etc/hosts and
# /etc/resolv.conf itself and waits for DNS answers in libcurl's own poll
# loop, so a lookup needs no thread (a static glibc 2.36 starts threads with
# clone3, which container seccomp profiles before 2021 refuse with EPERM)
# and no NSS module of the target, and the request's time limit covers it.
set_curl_options() {
  curl_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF -DENABLE_CURLDEBUG=OFF -DENABLE_DEBUG=OFF
    -DHTTP_ONLY=ON
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
    -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
    -DENABLE_ARES=ON -DENABLE_THREADED_RESOLVER=OFF
    -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF
    -DENABLE_WEBSOCKETS=OFF -DENABLE_UNIX_SOCKETS=OFF
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON
  )
  local libdir
  libdir=/usr/lib/$(gcc -print-multiarch)
  # The static archive by its path: a plain search would find libcares.so.
  curl_options+=(-DCARES_LIBRARY="$libdir/libcares.a"
                 -DCARES_INCLUDE_DIR=/usr/include)
  if [ -f "$libdir/libnghttp2.a" ]; then
    curl_options+=(-DUSE_NGHTTP2=ON -DNGHTTP2_LIBRARY="$libdir/libnghttp2.a"
                   -DNGHTTP2_INCLUDE_DIR=/usr/include)
  else
    curl_options+=(-DUSE_NGHTTP2=OFF)
  fi
}

# What a libcurl build depends on; a change to any of it means a new build.
# The steps that make it are this file, so its digest stands for them.
curl_build_key() {
  {
    echo "$1"
    printf '%s\n' "${curl_options[@]}"
    gcc --version | head -n 1
    dpkg-query -W -f='${Package} ${Version}\n' libssl-dev zlib1g-dev \
      libnghttp2-dev libc-ares-dev libc6-dev binutils cmake ninja-build
    sha256sum <"$curl_script"
  } | sha256sum | cut -c1-16
}

# The source and build paths are mapped to fixed names in everything the
# compiler writes, and the archive has no dates, owners or modes: the same
# source gives the same libcurl.a wherever it is built.
build_curl() {
  local version=$1 prefix=$2 source=$deps/curl-source-$1
  if [ ! -f "$source/.unpacked" ]; then
    say "fetching Debian's curl source $version"
    unpack_curl_source "$version" "$source"
    touch "$source/.unpacked"
  fi
  say "building libcurl $version (static)"
  local work=$deps/curl-build
  rm -rf "$work" "$prefix"
  cmake -S "$source" -B "$work" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib "${curl_options[@]}" \
    -DCMAKE_C_FLAGS="-ffile-prefix-map=$source=curl -ffile-prefix-map=$work=curl-build" \
    -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_APPEND="<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_FINISH="<CMAKE_RANLIB> -D <TARGET>" \
    >"$work.log" 2>&1 ||
    { tail -n 30 "$work.log" >&2; exit 1; }
  cmake --build "$work" >>"$work.log" 2>&1 ||
    { tail -n 30 "$work.log" >&2; exit 1; }
  cmake --install "$work" >>"$work.log" 2>&1 ||
    { tail -n 30 "$work.log" >&2; exit 1; }
  # The headers libcurl was compiled against, for the manifest.
  ninja -C "$work" -t deps | sed -n 's/^ *\(\/usr\/.*\)/\1/p' | sort -u \
    >"$prefix/headers" || { echo "release: no header list" >&2; exit 1; }
  rm -rf "$work"
  touch "$prefix/.complete"
}

# Prints the prefix of a finished libcurl build, building it when needed.
# When the archive cannot be reached, the newest finished build is used.
prepare_curl() {
  write_source_entries
  local version=""
  if apt-get "${apt_options[@]}" update -qq >/dev/null 2>&1; then
    version=$(curl_source_version)
  fi
  if [ -z "$version" ]; then
    local cached
    cached=$(ls -dt "$deps"/curl-*-*/.complete 2>/dev/null | head -n 1)
    if [ -z "$cached" ]; then
      say "cannot fetch Debian's curl source (is a deb entry configured?)" >&2
      exit 1
    fi
    say "Debian's archive unreachable; using the cached libcurl" >&2
    dirname "$cached"
    return
  fi
  local prefix
  prefix=$deps/curl-$version-$(curl_build_key "$version")
  [ -f "$prefix/.complete" ] || build_curl "$version" "$prefix" >&2
  echo "$prefix"
}
