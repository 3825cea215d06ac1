#!/usr/bin/env bash
# Runs the release binary in the foreground, for local use:
# - without DATABASE_URL it keeps a PostgreSQL cluster under .data/ and uses its database "authsvc";
# - without JWT_KEY or JWT_KEY_FILE it signs with a random key made once for this checkout
#   (.data/jwt-key, as JWT_KEY_FILE), so registration and login work out of the box.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DATABASE_URL:-}" ]]; then
  base=$(scripts/pg.sh start .data/pg)
  psql "$base" -tAc "SELECT 1 FROM pg_database WHERE datname = 'authsvc'" | grep -q 1 ||
    psql "$base" -qc "CREATE DATABASE authsvc"
  export DATABASE_URL="${base%/postgres}/authsvc"
  echo "using the local database $DATABASE_URL (stop it with: scripts/pg.sh stop .data/pg)" >&2
fi

if [[ -z "${JWT_KEY:-}" && -z "${JWT_KEY_FILE:-}" ]]; then
  key_file=.data/jwt-key
  if [[ ! -s $key_file ]]; then
    mkdir -p .data
    (umask 077 && head -c 32 /dev/urandom | base64 > "$key_file")
  fi
  export JWT_KEY_FILE=$PWD/$key_file
  echo "signing tokens with the local development key in $key_file" >&2
fi
exec build/release/authsvc
