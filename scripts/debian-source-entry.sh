#!/usr/bin/env bash
# Prints the source-archive entry (deb822) that matches the Debian archive this machine already
# installs binary packages from, so that a mirror or a local proxy configured there serves the
# source packages too.
#   scripts/debian-source-entry.sh CODENAME FILE...
# FILEs are apt source lists: one-line entries in sources.list and *.list, deb822 stanzas in
# *.sources. An archive counts when it is enabled and carries CODENAME (or "stable") with the
# main component. Prints one stanza per such archive, "present" when a source entry for one of
# them is already configured, and exits with status 1 when there is none.
set -euo pipefail
codename=$1
shift

# Each file becomes records "type|uri|suite|components|signed-by": the components separated by
# spaces, a signed-by key block with its lines joined by "\n".
records() {
  local file
  for file in "$@"; do
    [ -r "$file" ] || continue
    case "$file" in
      *.sources) deb822_records "$file" ;;
      *) one_line_records "$file" ;;
    esac
  done
}

one_line_records() {
  awk '
    { sub(/#.*/, "") }
    NF < 3 || ($1 != "deb" && $1 != "deb-src") { next }
    {
      type = $1; signed = ""; i = 2
      if ($2 ~ /^\[/) {
        options = ""
        for (; i <= NF; i++) {
          options = options " " $i
          if ($i ~ /\]$/) { i++; break }
        }
        gsub(/[\[\]]/, " ", options)
        n = split(options, parts, " ")
        for (k = 1; k <= n; k++) {
          if (parts[k] ~ /^signed-by=/) { signed = parts[k]; sub(/^signed-by=/, "", signed) }
        }
      }
      uri = $i; suite = $(i + 1); components = ""
      for (k = i + 2; k <= NF; k++) components = components (components == "" ? "" : " ") $k
      print type "|" uri "|" suite "|" components "|" signed
    }
  ' "$1"
}

deb822_records() {
  awk '
    function flush(   nt, nu, ns, a, b, c, types, uris, suites) {
      if (fields["enabled"] != "no") {
        nt = split(fields["types"], types, " ")
        nu = split(fields["uris"], uris, " ")
        ns = split(fields["suites"], suites, " ")
        for (a = 1; a <= nt; a++)
          for (b = 1; b <= nu; b++)
            for (c = 1; c <= ns; c++)
              print types[a] "|" uris[b] "|" suites[c] "|" fields["components"] "|" fields["signed-by"]
      }
      split("", fields)
      name = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      # A continuation line: a key block of Signed-By keeps its lines; elsewhere a space joins.
      line = $0; sub(/^[ \t]+/, "", line)
      if (name == "signed-by") fields[name] = fields[name] "\\n " line
      else if (name != "") fields[name] = fields[name] " " line
      next
    }
    {
      split($0, pair, ":")
      name = tolower(pair[1])
      value = substr($0, length(pair[1]) + 2)
      sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
      fields[name] = value
    }
    END { flush() }
  ' "$1"
}

matching=$(records "$@" | awk -F'|' -v codename="$codename" '
  ($3 == codename || $3 == "stable") && (" " $4 " ") ~ / main / && $2 !~ /^cdrom:/
')
if [ -z "$matching" ]; then
  exit 1
fi
if printf '%s\n' "$matching" | awk -F'|' '$1 == "deb-src" { found = 1 } END { exit !found }'; then
  echo present
  exit 0
fi
printf '%s\n' "$matching" | awk -F'|' '$1 == "deb" && !seen[$2 "|" $3]++' |
  while IFS='|' read -r _ uri suite _ signed; do
    echo "Types: deb-src"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    if [ -n "$signed" ]; then printf 'Signed-By: %b\n' "$signed"; fi
    echo
  done
