#!/bin/sh
# Makes the PostgreSQL 16 paths of a RedHat-family installation available on this machine,
# with the packaged PostgreSQL 15 standing in for 16:
#   /usr/pgsql-16/bin                            -> /usr/lib/postgresql/15/bin
#   /usr/lib/systemd/system/postgresql-16.service   the server's unit
#   the account "postgres"                         created when it is missing
# Run as root from its own directory. Running it again changes nothing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
server=/usr/lib/postgresql/15/bin

if [ ! -x "$server/postgres" ] || [ ! -x "$server/initdb" ]; then
  echo "Postgre_Installer: no PostgreSQL server in $server" >&2
  exit 1
fi

if ! id postgres >/dev/null 2>&1; then
  useradd --system --user-group --home-dir /var/lib/postgresql --shell /bin/sh postgres
  echo "Postgre_Installer: created the account postgres"
fi

# With its mode, as a package manager makes it whatever the umask (077 on hardened hosts).
install -d -m 0755 /usr/pgsql-16
if [ -e /usr/pgsql-16/bin ] && [ ! -L /usr/pgsql-16/bin ]; then
  echo "Postgre_Installer: /usr/pgsql-16/bin exists and is not a link, left as it is" >&2
else
  ln -sfnT "$server" /usr/pgsql-16/bin
fi

install -D -m 0644 "$here/postgresql-16.service" /usr/lib/systemd/system/postgresql-16.service
echo "Postgre_Installer: PostgreSQL 16 (sample) is installed"
