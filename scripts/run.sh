#!/usr/bin/env bash
# Runs the release binary in the foreground. Without DATABASE_URL it keeps a local PostgreSQL
# cluster under .data/ and points the service at its database "authsvc".
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DATABASE_URL:-}" ]]; then
  base=$(scripts/pg.sh start .data/pg)
  psql "$base" -tAc "SELECT 1 FROM pg_database WHERE datname = 'authsvc'" | grep -q 1 ||
    psql "$base" -qc "CREATE DATABASE authsvc"
  export DATABASE_URL="${base%/postgres}/authsvc"
  echo "using the local database $DATABASE_URL (stop it with: scripts/pg.sh stop .data/pg)" >&2
fi
exec build/release/authsvc
