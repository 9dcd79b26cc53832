#!/usr/bin/python3
"""A small FTP server for tests, on pyftpdlib.

Serves --root read-only to anonymous users (unless --no-anonymous) and to
--user/--password on --host/--port; the first line on stdout is "listening HOST:PORT" (flushed),
with the port actually taken. Passive and active (PORT/EPRT) transfers both
work on loopback. Names are UTF-8. Fault modes shape file downloads (RETR):

  --refuse-login       every login is answered 530
  --stall-after N      N bytes of the file, then nothing; the data connection
                       stays open until the client goes away
  --close-after N      N bytes of the file, then the data connection is closed
                       before the end and the transfer answered 426

Each command is logged to stderr (and to --log FILE). SIGTERM or SIGINT stops the server, exit 0.
"""

import argparse
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import AuthenticationFailed, DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer

READ_ONLY = "elr"  # change folder, list, retrieve
log = logging.getLogger("ftpserver")


class RefusingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        raise AuthenticationFailed("Login refused.")


class FaultDTPHandler(DTPHandler):
    """A data connection that stops a download after a number of bytes."""

    stall_after = None
    close_after = None
    _stalled = False  # the limit was reached: nothing more is sent

    def _limit(self):
        # Only file downloads; listings and uploads go through untouched.
        if self.file_obj is None or self.receive:
            return None
        return self.stall_after if self.stall_after is not None else self.close_after

    def use_sendfile(self):
        # sendfile() would go around send(), where the bytes are counted.
        return self._limit() is None and super().use_sendfile()

    def send(self, data):
        limit = self._limit()
        if limit is None:
            return super().send(data)
        if self._stalled:
            return 0
        left = limit - self.tot_bytes_sent
        sent = super().send(data[:left]) if left > 0 else 0
        if self.tot_bytes_sent >= limit and not self._closed:
            self._stop_sending()
        return sent

    def _stop_sending(self):
        self._stalled = True
        # Only reads from now on: the peer closing is what ends a stall.
        self.modify_ioloop_events(self.ioloop.READ)
        self._wanted_io_events = self.ioloop.READ
        if self.stall_after is None:
            # Out of the send in progress, then closed short of the end.
            self.ioloop.call_later(0, self._abort, _errback=self.handle_error)
        else:
            log.info("stalled after %d bytes", self.tot_bytes_sent)

    def _abort(self):
        if not self._closed:
            sent = self.tot_bytes_sent
            log.info("closing the data connection after %d bytes", sent)
            self._resp = ("426 Connection closed; transfer aborted after %d bytes." % sent, logging.info)
            self.close()

    def readable(self):
        return self._stalled or super().readable()

    def handle_read(self):
        if not self._stalled:
            return super().handle_read()
        # A stalled download takes nothing from the client; recv() sees it go.
        try:
            self.recv(self.ac_in_buffer_size)
        except RetryError:
            pass
        return None

    handle_read_event = handle_read

    def writable(self):
        return not self._stalled and super().writable()


class LoggingFTPHandler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        shown = "PASS ******" if cmd == "PASS" else line
        log.info("%s:%s <- %s", self.remote_ip, self.remote_port, shown)
        return super().pre_process_command(line, cmd, arg)

    def respond(self, resp, *args, **kwargs):
        log.info("%s:%s -> %s", self.remote_ip, self.remote_port, resp)
        return super().respond(resp, *args, **kwargs)


def main():
    parser = argparse.ArgumentParser(description="FTP server for tests")
    parser.add_argument("--root", required=True, help="folder served read-only")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--user", help="a user with read access besides anonymous")
    parser.add_argument("--password", default="")
    parser.add_argument("--refuse-login", action="store_true", help="answer every login 530")
    parser.add_argument("--no-anonymous", action="store_true", help="only --user may log in")
    parser.add_argument("--log", metavar="FILE", help="the command log also goes to FILE")
    faults = parser.add_mutually_exclusive_group()
    faults.add_argument("--stall-after", type=int, metavar="BYTES",
                        help="downloads send BYTES, then nothing; the data connection stays open")
    faults.add_argument("--close-after", type=int, metavar="BYTES",
                        help="downloads send BYTES, then the data connection is closed and 426 answered")
    args = parser.parse_args()
    if not os.path.isdir(args.root):
        parser.error("--root %s is not a folder" % args.root)
    for name in ("stall_after", "close_after"):
        if getattr(args, name) is not None and getattr(args, name) < 0:
            parser.error("--%s needs a byte count of 0 or more" % name.replace("_", "-"))

    handlers = [logging.StreamHandler(sys.stderr)]
    if args.log:
        handlers.append(logging.FileHandler(args.log))
    logging.basicConfig(handlers=handlers, level=logging.INFO, format="ftpserver: %(message)s")
    # pyftpdlib's own lines at warning and above only; ours show the commands.
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)

    root = os.path.realpath(args.root)
    authorizer = RefusingAuthorizer() if args.refuse_login else DummyAuthorizer()
    if not args.no_anonymous:
        authorizer.add_anonymous(root, perm=READ_ONLY)
    if args.user:
        authorizer.add_user(args.user, args.password, root, perm=READ_ONLY)

    dtp = type("TestDTPHandler", (FaultDTPHandler,), {
        "stall_after": args.stall_after,
        "close_after": args.close_after,
        # A stall lasts until the client gives up, however long it waits.
        "timeout": 0 if args.stall_after is not None else DTPHandler.timeout,
    })
    handler = type("TestFTPHandler", (LoggingFTPHandler,), {
        "authorizer": authorizer,
        "dtp_handler": dtp,
        # Refused logins are answered at once, not after the usual delay.
        "auth_failed_timeout": 0,
        "banner": "ftpserver for tests ready.",
    })
    # Newer pyftpdlib takes the encoding as an attribute; older ones are UTF-8 only.
    if hasattr(FTPHandler, "encoding"):
        handler.encoding = "utf8"

    server = FTPServer((args.host, args.port), handler)
    host, port = server.address
    print("listening %s:%d" % (host, port), flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    try:
        while not stop:
            server.serve_forever(timeout=0.1, blocking=False, handle_exit=False)
    finally:
        server.close_all()
    log.info("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
