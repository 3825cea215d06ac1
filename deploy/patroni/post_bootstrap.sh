#!/bin/sh
# Run by Patroni once, on the first primary, after initdb: the service's database, owned by its
# role, so that the service creates its table there itself. Patroni runs this before it makes the
# roles of bootstrap.users, so the role is made here first, without a password or login, which
# bootstrap.users then gives it. Patroni passes a connection URL to the new cluster as $1.
set -eu
psql "$1" -v ON_ERROR_STOP=1 <<'SQL'
DO $$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'authsvc') THEN CREATE ROLE authsvc; END IF;
END $$;
CREATE DATABASE authsvc OWNER authsvc;
SQL
