# Sourced by the benchmark scripts that serve files with a local nginx (bench/engine,
# bench/http). write_nginx_conf DIR PORT [DIRECTIVES] writes DIR/nginx.conf for a server of
# DIR/www on 127.0.0.1:PORT, with its pid, log and temporary files under DIR, and DIRECTIVES
# (nginx lines) added to its http block. The script keeps the pid of the nginx it starts in
# NGINX_PID; cleanup_nginx DIR, its exit trap, stops that nginx and removes DIR.

NGINX_PID=""
cleanup_nginx() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$1"
}

write_nginx_conf() {
  local dir=$1 port=$2 extra=${3:-}
  cat >"$dir/nginx.conf" <<CONF
worker_processes 8;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
$extra
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
}
CONF
}
