#!/usr/bin/python3
"""An independent control-API client (Debian's python3-websockets) for the tests.

Usage: ws_api_client.py PORT TOKEN            the request/update scenario on one connection
       ws_api_client.py PORT TOKEN limit      ten connections, then an eleventh that is turned away

Run with /usr/bin/python3, which sees Debian's packages. Prints "ok" and exits 0 when every check held;
otherwise prints what differed and exits 1. The test driving the harness pushes a snapshot with card 1's
"on" changed whenever it sees this client's level write as a "ws-api:set" event.
"""
import asyncio
import json
import sys

import websockets

TIMEOUT = 10


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


updates = []  # update messages that arrived while a reply was awaited; a push may come between the two


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), TIMEOUT)


async def reply_to(ws):
    while True:
        text = await recv(ws)
        if json.loads(text).get("method") != "update":
            return text
        updates.append(text)


async def next_update(ws):
    return updates.pop(0) if updates else await recv(ws)


async def exchange(ws, request, expected):
    await ws.send(request)
    reply = await reply_to(ws)
    check(reply == expected, f"{request} -> {reply}, expected {expected}")


async def scenario(port, token):
    async with websockets.connect(f"ws://127.0.0.1:{port}/audio", ping_interval=None, close_timeout=TIMEOUT,
                                  max_size=2**24) as ws:
        await exchange(ws, '{"msgID":1,"method":"get","path":"/general/_maxwebsockets"}',
                       '{"method":"get","msgID":1,"path":"/general/_maxwebsockets","payload":10,"success":true}')
        await exchange(ws, '{"msgID":2,"method":"set","path":"/audio/mixers/0/faders/2/on","payload":true}',
                       '{"error":{"code":1280,"message":"authentication required"},"method":"set","msgID":2,'
                       '"path":"/audio/mixers/0/faders/2/on","success":false}')
        await exchange(ws, '{"msgID":3,"method":"auth","token":%s}' % json.dumps(token),
                       '{"method":"auth","msgID":3,"success":true}')
        await exchange(ws, '{"msgID":4,"method":"subscribe","path":"/audio/mixers/0/faders"}',
                       '{"method":"subscribe","msgID":4,"path":"/audio/mixers/0/faders","success":true}')
        await ws.send('{"msgID":5,"method":"get","path":"/audio/mixers/0/faders/2"}')
        fader = await reply_to(ws)
        check('"_percent":50.0,' in fader and '"fader":-6.0,' in fader and '"id":2,' in fader, fader)

        # Text that is not JSON gets no answer; a ping gets its pong; the next reply is the next request's.
        await ws.send("hello")
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, TIMEOUT)
        await exchange(ws, '{"msgID":6,"method":"set","path":"/audio/mixers/0/faders/2/fader","payload":-12.0}',
                       '{"method":"set","msgID":6,"path":"/audio/mixers/0/faders/2/fader","payload":-12.0,'
                       '"success":true}')

        while True:
            message = json.loads(await next_update(ws))
            check(message.get("method") == "update" and set(message) == {"method", "payload"}, str(message))
            faders = message["payload"]["audio"]["mixers"]["0"]["faders"]
            if "on" in faders.get("1", {}):
                break
        await ws.close()
        check(ws.close_code == 1000, f"close code {ws.close_code}")


async def limit(port):
    clients = []
    try:
        for i in range(10):
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None)
            clients.append(ws)
            await exchange(ws, '{"method":"get","path":"/general/_api_version","msgID":%d}' % i,
                           '{"method":"get","msgID":%d,"path":"/general/_api_version","payload":"1.0.0",'
                           '"success":true}' % i)
        eleventh = await websockets.connect(f"ws://127.0.0.1:{port}/", ping_interval=None)
        try:
            await recv(eleventh)
            raise Failed("the eleventh connection was served")
        except websockets.ConnectionClosed as closed:
            check(closed.rcvd is not None and closed.rcvd.code == 1005, f"eleventh closed with {closed.rcvd}")
        await exchange(clients[0], '{"method":"get","path":"/general/_activewebsockets"}',
                       '{"method":"get","msgID":null,"path":"/general/_activewebsockets","payload":10,'
                       '"success":true}')
    finally:
        for ws in clients:
            await ws.close()


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "scenario"
    try:
        asyncio.run(limit(port) if mode == "limit" else scenario(port, token))
    except (Failed, asyncio.TimeoutError, websockets.WebSocketException, OSError) as error:
        print(f"FAILED: {type(error).__name__}: {error}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
