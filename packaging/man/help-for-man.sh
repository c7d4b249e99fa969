#!/bin/sh
# What help2man reads for a manual page: the program's own --version and help
# text, so that the page never says other than --help.  PROGRAM is the built
# tool; with --commands its --help-all is read and each command's block becomes
# a section of its own ("*NAME command*", help2man's custom section).  Example
# lines get help2man's "$ " so that each stays a line of its own, and other
# headings of the help ("Behaviour worth knowing:") become sections too.
#   help-for-man.sh PROGRAM [--commands] --help|--version
set -eu
program=$1
shift
helpFlag=--help
if [ "${1:-}" = --commands ]; then
  helpFlag=--help-all
  shift
fi
case "${1:-}" in
--version) exec "$program" --version ;;
--help) ;;
*)
  echo "help-for-man.sh: expected --help or --version, got '${1:-}'" >&2
  exit 2
  ;;
esac
text=$("$program" "$helpFlag") || {
  echo "help-for-man.sh: '$program $helpFlag' failed" >&2
  exit 1
}
printf '%s\n' "$text" | awk '
  /^[^ ].*:$/ { inCommands = 0; inExamples = 0 }
  /^Subcommands:$/ { inCommands = 1; next }
  /^Examples:$/ { inExamples = 1; print; next }
  /^[A-Z][a-z ]*:$/ && !/^(Options|Positionals):$/ { sub(/:$/, ""); print "*" $0 "*"; next }
  inExamples && /^  [^ $]/ { sub(/^  /, "  $ "); print; next }
  !inCommands { print; next }
  /^[a-z][a-z0-9-]*$/ { print "*" $0 " command*"; described = 0; next }
  /^  (Positionals|Options):$/ { next }
  /^  [^ ]/ && !described { sub(/^  /, ""); print; print ""; described = 1; next }
  { sub(/^  /, ""); print }
'
