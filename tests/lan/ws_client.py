#!/usr/bin/python3
# A real WebSocket client for the LAN tests: runs the steps given as JSON and prints what it receives,
# one message per line, "<pong>" for an answered ping, "<closed>" when the server ends the connection.
import asyncio
import json
import sys

import websockets


async def run(url, steps):
    try:
        async with websockets.connect(url, open_timeout=5, ping_interval=None, compression=None) as ws:
            for step in steps:
                if "send" in step:
                    await ws.send(step["send"])
                elif "recv" in step:
                    print(await asyncio.wait_for(ws.recv(), step.get("timeout", 5)), flush=True)
                elif "ping" in step:
                    await asyncio.wait_for(await ws.ping(step["ping"].encode()), 5)
                    print("<pong>", flush=True)
    except websockets.ConnectionClosed:
        print("<closed>", flush=True)
    except asyncio.TimeoutError:
        print("<timeout>", flush=True)
    except websockets.InvalidStatusCode as e:
        print("<refused %d>" % e.status_code, flush=True)


asyncio.run(run(sys.argv[1], json.loads(sys.argv[2])))
