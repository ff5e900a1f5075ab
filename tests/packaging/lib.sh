# Helpers shared by the packaging tests (sourced).

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect_link <path> <target>: path is a symbolic link whose text is target.
expect_link() {
    [ -L "$1" ] || fail "$1 is not a symbolic link"
    [ "$(readlink "$1")" = "$2" ] || fail "$1 points to $(readlink "$1"), expected $2"
}

# soname_of <shared library>
soname_of() {
    readelf -d "$1" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p'
}

# resolved_library <executable>: the file the loader picks for the library.
resolved_library() {
    ldd "$1" | sed -n 's/^[[:space:]]*libQOR_POS_SDK_CORE\.so\.1 => \([^ ]*\).*/\1/p'
}
