#!/bin/sh
# make-pch.sh OUTPUT COMPILER FLAGS... HEADER
# Precompiles HEADER (a header outside the checkout) into OUTPUT so that the
# result is the same byte for byte in every clone: the compiler runs from the
# root and writes into /tmp (the header's and the output's folders are kept
# in the file), no timestamp is stored, and the file is then moved into
# place. A make-style dependency list goes beside OUTPUT, naming OUTPUT.
set -eu
out=$1
compiler=$2
shift 2
tmp=$(mktemp /tmp/pelk-pch.XXXXXX)
trap 'rm -f "${tmp}"' EXIT
"${compiler}" -x c++-header "$@" -Xclang -fno-pch-timestamp -working-directory=/ \
  -MD -MF "${out}.d" -MT "${out}" -o "${tmp}"
mv "${tmp}" "${out}"
trap - EXIT
