"""Local HTTP(S) and WebSocket peer for the net unit tests.

Usage: fixture_server.py CERT_DIR
Listens on 127.0.0.1 only, on free ports, and prints one line
"ready {json of ports}" once every listener is up. Runs until killed or until its
standard input closes (so it never outlives the test process).

Listeners:
  plain        HTTP + WebSocket routes below
  tls          the same over TLS, certificate for localhost and 127.0.0.1 (trusted CA)
  tls_name     the same over TLS, certificate for the name localhost only (trusted CA)
  tls_foreign  the same over TLS, certificate from a CA the client does not trust
  tls_no_resume  like tls, but it never lets a session be resumed (no tickets, no session cache)
  tls_rotating   like tls until GET /rotate?cert=NAME on the plain listener restarts it on the
               same port with a new TLS context (new ticket keys: earlier sessions are refused)
               and certificate NAME (server, name_only or foreign)
  raw          hand-written HTTP answers: /truncated, /truncated-chunked, /eof-body, /silent,
               /huge-length (announces 2^61 bytes), /stall-body (10 of 100 bytes, then
               silence), /trickle (20 bytes, one every 100 ms)

Redirects: /hops/{n} answers 302 to the relative "{n-1}" until n is 0, then 200 "arrived";
/redirect?to=URL answers 302 to URL. /echo says whether the TLS session was resumed.
"""
import asyncio
import json
import ssl
import sys

from aiohttp import WSMsgType, web


async def echo(request):
    body = await request.read()
    sni = None
    ssl_obj = request.transport.get_extra_info("ssl_object") if request.transport else None
    if ssl_obj is not None:
        sni = getattr(ssl_obj, "quillon_sni", None)
    return web.json_response({
        "resumed": bool(ssl_obj.session_reused) if ssl_obj is not None else None,
        "method": request.method,
        "raw_path": request.raw_path,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
        "sni": sni,
    })


async def status(request):
    code = int(request.match_info["code"])
    return web.Response(status=code, text=f"status {code}", headers={"X-Fixture": "yes"})


async def chunked(request):
    resp = web.StreamResponse(status=200)
    resp.enable_chunked_encoding()
    await resp.prepare(request)
    for part in ("alpha-", "beta-", "gamma"):
        await resp.write(part.encode())
        await asyncio.sleep(0.01)
    await resp.write_eof()
    return resp


def pattern(size):
    block = bytes(range(256))
    return (block * (size // 256 + 1))[:size]


async def large(request):
    size = int(request.query["size"])
    if request.query.get("chunked"):
        resp = web.StreamResponse(status=200)
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        data = pattern(size)
        for i in range(0, size, 1 << 20):
            await resp.write(data[i:i + (1 << 20)])
        await resp.write_eof()
        return resp
    return web.Response(body=pattern(size))


async def hops(request):
    n = int(request.match_info["n"])
    if n == 0:
        return web.Response(text="arrived")
    return web.Response(status=302, headers={"Location": str(n - 1)}, text="moved")


async def redirect(request):
    return web.Response(status=302, headers={"Location": request.query["to"]}, text="moved")


async def silent(request):
    await asyncio.sleep(3600)
    return web.Response(text="too late")


async def ws_denied(request):
    return web.Response(status=401, text="no entry")


async def ws_handler(request):
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    async for msg in ws:
        if msg.type == WSMsgType.PING:
            await ws.pong(msg.data)
        elif msg.type == WSMsgType.PONG:
            await ws.send_str("pong:" + msg.data.decode())
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
        elif msg.type == WSMsgType.TEXT:
            text = msg.data
            if text == "path":
                await ws.send_str(request.raw_path)
            elif text.startswith("ping-me:"):
                await ws.ping(text[len("ping-me:"):].encode())
            elif text == "close-me":
                await ws.close(code=1000, message=b"bye")
                break
            elif text == "drop":
                request.transport.abort()
                break
            elif text.startswith("burst:"):
                for i in range(int(text[6:])):
                    await ws.send_str(f"b{i}")
            elif text.startswith("big:"):
                await ws.send_str("x" * int(text[4:]))
            elif text.startswith("big-binary:"):
                await ws.send_bytes(b"y" * int(text[11:]))
            elif text.startswith("fill:"):
                count, size = (int(v) for v in text[5:].split(":"))
                for i in range(count):
                    await ws.send_str(f"{i:0{size}d}")
            elif text == "stall":
                # Stops reading: what the client writes from now on piles up in the kernel.
                request.transport.pause_reading()
            else:
                await ws.send_str(text)
    return ws


async def raw_client(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except Exception:
        writer.close()
        return
    path = head.split(b" ")[1].decode()
    if path == "/truncated":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
    elif path == "/truncated-chunked":
        writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nonly-part")
    elif path == "/eof-body":
        writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody until the end")
    elif path == "/silent":
        await asyncio.sleep(3600)
    elif path == "/huge-length":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2305843009213693952\r\n\r\n" + b"x" * 1000)
        await writer.drain()
        await asyncio.sleep(5)
    elif path == "/stall-body":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        await writer.drain()
        await asyncio.sleep(3600)
    elif path == "/trickle":
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")
        for i in range(20):
            await writer.drain()
            await asyncio.sleep(0.1)
            writer.write(b"abcdefghijklmnopqrst"[i:i + 1])
    await writer.drain()
    writer.close()


def tls_context(cert_dir, name, resumable=True):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    if not resumable:
        ctx.options |= ssl.OP_NO_TICKET
        ctx.num_tickets = 0
    ctx.load_cert_chain(f"{cert_dir}/{name}.pem", f"{cert_dir}/{name}.key")

    def remember_sni(ssl_obj, server_name, _ctx):
        ssl_obj.quillon_sni = server_name

    ctx.sni_callback = remember_sni
    return ctx


async def main(cert_dir):
    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/echo", echo)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_get("/chunked", chunked)
    app.router.add_get("/large", large)
    app.router.add_get("/silent", silent)
    app.router.add_get("/hops/{n}", hops)
    app.router.add_get("/redirect", redirect)
    app.router.add_get("/ws-denied", ws_denied)
    app.router.add_get("/ws/{tail:.*}", ws_handler)
    rotating = {}

    async def rotate(request):
        cert = request.query.get("cert", "server")
        # Only the listener goes: the connections it accepted (this request's among them) stay.
        rotating["server"].close()
        rotating["server"] = await asyncio.get_running_loop().create_server(
            runner.server, "127.0.0.1", rotating["port"], ssl=tls_context(cert_dir, cert))
        return web.Response(text="rotated")

    app.router.add_get("/rotate", rotate)
    runner = web.AppRunner(app)
    await runner.setup()

    ports = {}
    for key, ctx in (("plain", None),
                     ("tls", tls_context(cert_dir, "server")),
                     ("tls_name", tls_context(cert_dir, "name_only")),
                     ("tls_foreign", tls_context(cert_dir, "foreign")),
                     ("tls_no_resume", tls_context(cert_dir, "server", resumable=False))):
        site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await site.start()
        ports[key] = site._server.sockets[0].getsockname()[1]

    raw = await asyncio.start_server(raw_client, "127.0.0.1", 0)
    ports["raw"] = raw.sockets[0].getsockname()[1]

    rotating["server"] = await asyncio.get_running_loop().create_server(
        runner.server, "127.0.0.1", 0, ssl=tls_context(cert_dir, "server"))
    ports["tls_rotating"] = rotating["port"] = rotating["server"].sockets[0].getsockname()[1]

    print("ready " + json.dumps(ports), flush=True)
    # End together with the test process: its end closes our standard input.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1]))
    except KeyboardInterrupt:
        pass
