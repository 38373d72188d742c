# Helpers shared by the installation tests.
fail() { echo "FAIL: $*" >&2; exit 1; }
expect() {  # expect TEXT OUTPUT
    grep -qF -- "$1" <<<"$2" || { printf '%s\n' "$2" >&2; fail "missing '$1'"; }
}
# Runs a command as an unprivileged user when we are root: p11-kit reads a user's own module
# configuration (~/.config/pkcs11/modules) only for users other than root.
as_user() {
    if [[ $(id -u) -eq 0 ]]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    else
        "$@"
    fi
}
# Every long option a program's --help names must appear in its manual page.
check_man_page() {  # check_man_page PAGE HELP-TEXT
    local page=$1 help=$2 text opt
    text=$(LC_ALL=C MANWIDTH=200 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page"
    [[ -z "$text" ]] || fail "man -l $page warns: $text"
    text=$(LC_ALL=C MANWIDTH=200 man -l "$page" 2>/dev/null | sed 's/\xe2\x80\x90/-/g')
    for opt in $(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
        grep -qF -- "$opt" <<<"$text" || fail "$(basename "$page") does not describe $opt"
    done
}
