#!/usr/bin/python3
# Sends obs-websocket requests to a test's OBS and prints the answers as one JSON list.
#   obs_request.py PORT PASSWORD < [["RequestType", {data}], ...]
import asyncio
import base64
import hashlib
import json
import sys

import websockets


def digest(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


async def main():
    port, password = sys.argv[1], sys.argv[2]
    requests = json.loads(sys.stdin.read())
    async with websockets.connect("ws://127.0.0.1:" + port, subprotocols=["obswebsocket.json"]) as ws:
        hello = json.loads(await ws.recv())["d"]
        identify = {"rpcVersion": 1, "eventSubscriptions": 0}
        auth = hello.get("authentication")
        if auth:
            identify["authentication"] = digest(digest(password + auth["salt"]) + auth["challenge"])
        await ws.send(json.dumps({"op": 1, "d": identify}))
        await ws.recv()
        answers = []
        for i, (kind, data) in enumerate(requests):
            await ws.send(json.dumps({"op": 6, "d": {"requestType": kind, "requestId": str(i), "requestData": data}}))
            answers.append(json.loads(await ws.recv())["d"])
        print(json.dumps(answers))


asyncio.run(main())
