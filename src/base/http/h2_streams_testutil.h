// A hostile HTTP/2 client for tests, as a Python script (Debian's python3-h2): it opens
// connections to a Unix socket, starts streams on each, and prints what became of them.
#pragma once

#include <cstdlib>
#include <string>

namespace base::http::testutil {

// Arguments: socket path, connections, streams per connection, path, end_stream (0 or 1: the
// requests end their side at once, or never do), seconds to wait for the answers, seconds to
// hold the connections after printing. Prints one line once every stream has an answer or a
// reset, or the wait ends:
//   conns=C status200=N status401=N ... reset7=N endedreset0=N ... limited=N unanswered=N
// where resetK counts streams reset with error code K (7: REFUSED_STREAM) before an answer,
// endedresetK the 401 answers to requests left open that the server then reset (as it should:
// without it they stay unanswered), and limited the streams the server's
// SETTINGS_MAX_CONCURRENT_STREAMS kept the client from opening.
inline constexpr const char* kH2StreamsScript = R"PY(
import socket, sys, time, collections
import h2.connection, h2.config, h2.events, h2.exceptions
path, nconn, nstream, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
end_stream, wait, hold = sys.argv[5] == '1', float(sys.argv[6]), float(sys.argv[7])
counts = collections.Counter()
conns = []
for i in range(nconn):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(2)
    try:
        s.connect(path)
    except OSError:
        counts['dialfail'] += 1
        continue
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    conns.append([s, c, {}])
counts['conns'] = len(conns)
# The server's SETTINGS first, so that the client knows its bound.
for s, c, open_ in conns:
    try:
        data = s.recv(65536)
        if data:
            c.receive_data(data)
            s.sendall(c.data_to_send())
    except OSError:
        pass
hdrs = [(':method', 'GET'), (':path', target), (':scheme', 'http'), (':authority', 'larkspire-localapi')]
for s, c, open_ in conns:
    for j in range(nstream):
        try:
            sid = c.get_next_available_stream_id()
            c.send_headers(sid, hdrs, end_stream=end_stream)
            open_[sid] = True
        except h2.exceptions.TooManyStreamsError:
            counts['limited'] += 1
        except Exception:
            counts['sendfail'] += 1
    try:
        s.sendall(c.data_to_send())
    except OSError:
        pass
deadline = time.time() + wait
pending = sum(len(o) for _, _, o in conns)
while pending > 0 and time.time() < deadline:
    for s, c, open_ in conns:
        if not open_:
            continue
        s.settimeout(0.05)
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            data = b''
        if not data:
            for sid in list(open_):
                counts['connclosed'] += 1
                del open_[sid]
            continue
        for ev in c.receive_data(data):
            sid = getattr(ev, 'stream_id', None)
            if isinstance(ev, h2.events.ResponseReceived) and open_.get(sid) is True:
                status = dict((k.decode() if isinstance(k, bytes) else k, v) for k, v in ev.headers)[':status']
                counts['status' + (status.decode() if isinstance(status, bytes) else status)] += 1
                # A request whose side is still open waits for the server to end the stream.
                if end_stream or status not in (b'401', '401'):
                    del open_[sid]
                else:
                    open_[sid] = 'answered'
            elif isinstance(ev, h2.events.StreamReset) and sid in open_:
                counts[('endedreset%d' if open_[sid] == 'answered' else 'reset%d') % ev.error_code] += 1
                del open_[sid]
            elif isinstance(ev, h2.events.StreamEnded) and open_.get(sid) == 'answered':
                pass
        try:
            s.sendall(c.data_to_send())
        except OSError:
            pass
    pending = sum(len(o) for _, _, o in conns)
counts['unanswered'] = pending
print(' '.join('%s=%d' % kv for kv in sorted(counts.items())), flush=True)
time.sleep(hold)
)PY";

// A rapid-reset client, argv: host, port, streams, seconds, path, and optionally connections
// (1). Over a TCP connection it sends HEADERS and at once RST_STREAM(CANCEL) for each stream,
// in bursts, until it has sent them all, the time is up, or the server sends GOAWAY; then it
// reads what is left, and starts the next connection while time is left. Prints per connection
//   sent=N goaway=CODE
// with CODE the GOAWAY's error code (11: ENHANCE_YOUR_CALM), or -1 when none came.
inline constexpr const char* kH2RapidResetScript = R"PY(
import socket, sys, time, select, struct
import h2.connection, h2.config, h2.errors
host, port, total, secs, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
nconn = int(sys.argv[6]) if len(sys.argv) > 6 else 1
hdrs = [(':method', 'GET'), (':path', path), (':scheme', 'http'), (':authority', 'peer')]
deadline = time.time() + secs
def one():
    s = socket.create_connection((host, port), timeout=5)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding='utf-8'))
    c.initiate_connection()
    s.sendall(c.data_to_send())
    st = {'buf': b'', 'goaway': -1, 'closed': False}
    def pump(wait):
        # Reads what the server sent, frame by frame: SETTINGS are acknowledged, GOAWAY noted.
        while not st['closed'] and select.select([s], [], [], wait)[0]:
            wait = 0
            try:
                data = s.recv(65536)
            except OSError:
                data = b''
            if not data:
                st['closed'] = True
                return
            buf = st['buf'] + data
            while len(buf) >= 9:
                n = int.from_bytes(buf[:3], 'big')
                if len(buf) < 9 + n:
                    break
                typ, flags, payload = buf[3], buf[4], buf[9:9 + n]
                buf = buf[9 + n:]
                if typ == 4 and not flags & 1:
                    s.sendall(b'\x00\x00\x00\x04\x01\x00\x00\x00\x00')
                elif typ == 7 and n >= 8:
                    st['goaway'] = struct.unpack('>I', payload[4:8])[0]
            st['buf'] = buf
    sent = 0
    try:
        while sent < total and time.time() < deadline and st['goaway'] < 0 and not st['closed']:
            for _ in range(min(50, total - sent)):
                sid = c.get_next_available_stream_id()
                c.send_headers(sid, hdrs, end_stream=True)
                c.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
                sent += 1
            s.sendall(c.data_to_send())
            pump(0)
    except OSError:
        pass
    end = time.time() + 3
    while st['goaway'] < 0 and not st['closed'] and time.time() < end:
        pump(0.1)
    s.close()
    print('sent=%d goaway=%d' % (sent, st['goaway']), flush=True)
for i in range(nconn):
    if i > 0 and time.time() >= deadline:
        break
    one()
)PY";

// A shell command running the rapid-reset script with args (as above).
inline std::string H2RapidResetCommand(const std::string& args) {
  setenv("LK_H2_RESET_PY", kH2RapidResetScript, 1);
  return "/usr/bin/python3 -c 'import os; exec(os.environ[\"LK_H2_RESET_PY\"])' " + args;
}

// A shell command running the script with args (as above); the script travels in the
// environment, which setpriv and timeout pass on.
inline std::string H2StreamsCommand(const std::string& args) {
  setenv("LK_H2_STREAMS_PY", kH2StreamsScript, 1);
  return "/usr/bin/python3 -c 'import os; exec(os.environ[\"LK_H2_STREAMS_PY\"])' " + args;
}

}  // namespace base::http::testutil
