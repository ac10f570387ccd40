# Installs what the engine needs: uv, tmux (from Homebrew, when Homebrew is there) and the engine.
# Runs under /bin/sh in the application's own terminal. The application fills in the address of uv's
# installer and the digest that installer must have before it runs the script; a download that does not
# match is never run. No step asks the user to type anything: the application's screens say what is left.
set -eu

uv_installer_url=__VELMORA_UV_INSTALLER_URL__
uv_installer_sha256=__VELMORA_UV_INSTALLER_SHA256__
uv_docs='https://docs.astral.sh/uv/'

step() {
    printf '\033[32m==>\033[0m %s\n' "$1"
}

install_uv() {
    # Without a pinned digest nothing downloaded could be checked, so nothing is downloaded.
    if [ -z "$uv_installer_sha256" ]; then
        echo "uv isn't installed, and this build of velmora has no pinned digest for uv's installer, so it won't download one. Please install uv yourself (${uv_docs}getting-started/installation/), then run the setup again." >&2
        exit 1
    fi
    step "installing uv (Python tool installer, $uv_docs)"
    installer=$(mktemp)
    trap 'rm -f "$installer"' EXIT
    curl --proto '=https' --tlsv1.2 -fsSL -o "$installer" "$uv_installer_url"
    digest=$(sha256sum "$installer")
    digest=${digest%% *}
    if [ "$digest" != "$uv_installer_sha256" ]; then
        rm -f "$installer"
        echo "the downloaded uv installer did not match its pinned SHA-256 digest (expected ${uv_installer_sha256:-none}, got $digest); nothing was run" >&2
        exit 1
    fi
    # --quiet keeps back the installer's closing hint: a command for a terminal the user never sees.
    sh "$installer" --quiet
    rm -f "$installer"
    trap - EXIT
    PATH="$HOME/.local/bin:$PATH"
    export PATH
}

if ! command -v uv >/dev/null 2>&1; then
    install_uv
fi

# The engine brings its own tmux; Homebrew's is only a fallback, and no other package manager is tried.
if ! command -v tmux >/dev/null 2>&1 && command -v brew >/dev/null 2>&1; then
    step "installing tmux"
    brew install tmux
fi

package=velmora
if [ -n "${VELMORA_VERSION:-}" ]; then
    package="velmora==$VELMORA_VERSION"
fi
if [ -n "${VELMORA_SOURCE:-}" ]; then
    package=$VELMORA_SOURCE
fi
step "installing $package"
uv tool install --upgrade --python '>=3.11' "$package"

tool_dir=$(uv tool dir --bin 2>/dev/null) || tool_dir=$HOME/.local/bin
# An empty answer would put the current directory on PATH.
if [ -z "$tool_dir" ]; then
    tool_dir=$HOME/.local/bin
fi
case ":$PATH:" in
    *":$tool_dir:"*) ;;
    *)
        PATH="$tool_dir:$PATH"
        export PATH
        ;;
esac

version_out=$(velmora --version 2>/dev/null) || version_out=
version=
case $version_out in
    *' '*)
        version=${version_out#* }
        version=${version%% *}
        ;;
esac
step "velmora $version is installed."
