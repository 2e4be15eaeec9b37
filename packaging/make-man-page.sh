#!/usr/bin/env bash
# Makes quarn-host(1) from the manual, so that the man page says what the
# manual says: the section "The stand-in host" of docs/quarn-host.md, less
# its subsection on the C++ library, becomes the page's DESCRIPTION and its
# subsections the page's sections (Options -> OPTIONS, Exit status -> EXIT
# STATUS, ...). Two-column tables become lists of terms, links their text,
# and build/bin/quarn-host the installed command's name. Only NAME, SYNOPSIS
# and SEE ALSO are written here. pandoc writes the roff. Fails when the
# manual lacks a section a man page must have.
#
# Usage: packaging/make-man-page.sh MANUAL VERSION OUTPUT
set -euo pipefail
manual=$1
version=$2
output=$3

required=("Options" "Exit status" "Statements" "Option files" "Files")
for section in "${required[@]}"; do
  if ! grep -qxF "### $section" "$manual"; then
    echo "make-man-page: $manual has no section '### $section'" >&2
    exit 1
  fi
done

markdown=$(mktemp)
trap 'rm -f "$markdown"' EXIT
{
  printf '%% QUARN-HOST(1) quarn %s | quarn manual\n\n' "$version"
  printf '# NAME\n\nquarn-host - run statements against the quarn plug-ins\n\n'
  printf '# SYNOPSIS\n\n**quarn-host** [*options*] [**-e** *STATEMENTS* | *SCRIPT*]\n\n'
  printf '**quarn-host** **\\-\\-version** | **\\-\\-help**\n\n'
  printf '# DESCRIPTION\n\n'
  awk '
    # The part of the manual about the command, without the synopsis line
    # (the page has its own) and without the library subsection.
    /^## / { inside = ($0 ~ /^## The stand-in host/); next }
    !inside { next }
    /^### The library$/ { skip = 1; next }
    /^### / { skip = 0; print "# " toupper(substr($0, 5)); next }
    skip { next }
    !synopsis_done && /^    build\/bin\/quarn-host \[options\]/ {
      synopsis_done = 1; next
    }
    # A two-column table: the heading and rule rows go, each row becomes a
    # term and its definition.
    /^\|/ {
      line = $0
      gsub(/\\\|/, "\001", line)
      n = split(line, cell, "|")
      if (n != 4) { print; next }
      if (!in_table) { in_table = 1; next }       # heading row
      if (cell[2] ~ /^-+$/) next                  # rule row
      term = cell[2]; text = cell[3]
      gsub(/^ +| +$/, "", term); gsub(/^ +| +$/, "", text)
      gsub(/\001/, "|", term); gsub(/\001/, "|", text)
      print term; print ""; print ":   " text; print ""
      next
    }
    { in_table = 0; print }
  ' "$manual" |
    sed -E -e 's/\[([^]]+)\]\([^)]*\)/\1/g' \
      -e 's#build/bin/quarn-host#quarn-host#g'
  printf '\n# SEE ALSO\n\nThe manuals of the plug-ins, dirgate.md.gz and veilix.md.gz in\n'
  printf '/usr/share/doc/quarn/docs/ (read them with zless), and quarn-host.md.gz\n'
  printf 'there, the manual this page is made from.\n'
} >"$markdown"
# Ragged right and no hyphenation: option names stay whole.
pandoc --standalone --from markdown-smart --to man "$markdown" |
  sed -e 's/^\.hy$/.nh/' -e '/^\.TH /a .ad l' >"$output"
